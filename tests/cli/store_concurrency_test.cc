// Many zelk processes writing at once: 8 workers of 50 `zelk skill` runs
// each into one receipt store leave an index that lists every receipt
// exactly once, in order (but for a run that waited past its turn for the
// index lock, as a busy machine may make it, whose entry the next store
// adds). One run is then made late for certain, by a lock held past its
// wait, and one more run after it leaves every receipt listed; 8 workers
// paying against one effect-state file lose no spend and never pass the
// period cap between them. zelk verify run over and over beside writers of
// long graph runs never fails but with a cause.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/payment_fixture.h"
#include "cli/skill_fixture.h"
#include "support/test_support.h"
#include "zelk/effects/local_effect_state_store.h"
#include "zelk/receipt/store_index.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RunResult;

constexpr int kConcurrentWorkers = 8;

// Runs `work(worker)` for every worker on threads of its own, all at once.
template <class Work>
void run_workers_at_once(Work work) {
  std::vector<std::thread> threads;
  for (int worker = 0; worker < kConcurrentWorkers; ++worker) threads.emplace_back(work, worker);
  for (auto& thread : threads) thread.join();
}

TEST(StoreConcurrency, ConcurrentSkillRunsLeaveAnIndexOfEveryReceiptOnceInOrder) {
  constexpr int kRunsEach = 50;
  testing::TempDir tmp;
  const fs::path store = tmp.path() / ".zelk/receipts";
  testing::write_file(tmp.path() / "hello/SKILL.md", "---\nname: hello\ndescription: concurrency test\n---\n");
  testing::write_file(tmp.path() / "hello/X.yaml",
                      "skill: hello\nrunners:\n  main:\n    type: cli-tool\n    command: /bin/true\n");
  std::vector<int> failures(kConcurrentWorkers, 0);
  std::vector<std::string> first_failure(kConcurrentWorkers);
  std::vector<std::set<std::string>> late(kConcurrentWorkers);
  run_workers_at_once([&](int worker) {
    for (int run = 0; run < kRunsEach; ++run) {
      // Two runs alike in everything down to the millisecond would seal one receipt.
      const std::string input = "run=" + std::to_string(worker) + "-" + std::to_string(run);
      RunResult r = testing::run_zelk({"skill", "./hello", "--input", input},
                                      {tmp.path(), signing_env(), std::nullopt, std::chrono::seconds(120)});
      // Any other warning (an index that could not follow) is a failure here too.
      if (r.status != 0 || !only_index_lock_waits(r.err)) {
        if (failures[worker]++ == 0) first_failure[worker] = r.out + r.err;
      } else if (!r.err.empty()) {
        late[worker].insert(printed_receipt_id(r.out) + ".json");
      }
    }
  });
  std::set<std::string> late_files;
  for (int worker = 0; worker < kConcurrentWorkers; ++worker) {
    EXPECT_EQ(failures[worker], 0) << "worker " << worker << ": " << first_failure[worker];
    late_files.insert(late[worker].begin(), late[worker].end());
  }

  // The store's receipt files, sorted, and the files and ids the index lists, in its order.
  auto stored_files = [&] {
    std::set<std::string> files;
    for (const fs::path& file : stored_receipts(store)) files.insert(file.filename().string());
    return std::vector<std::string>(files.begin(), files.end());
  };
  auto indexed = [&](std::vector<std::string>& listed, std::vector<std::string>& ids) {
    auto index = receipt::read_receipt_store_index(testing::read_file(store / "index.json"));
    ASSERT_TRUE(index);
    for (const auto& entry : index->entries) {
      listed.push_back(entry.file_name);
      ids.push_back(entry.receipt_id);
    }
  };
  EXPECT_EQ(stored_files().size(), size_t{kConcurrentWorkers * kRunsEach});
  std::vector<std::string> listed, ids;
  indexed(listed, ids);
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  expect_index_lists_the_store(listed, stored_files(), late_files);

  // Another store write holds the index lock past the wait (as flock on the
  // lock file does from outside): the run stores its receipt all the same,
  // says so, and leaves the index as it was.
  const std::string index_before = testing::read_file(store / "index.json");
  const int holder = ::open((store / receipt::kStoreIndexLockName).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  RunResult late_run = testing::run_zelk({"skill", "./hello", "--input", "run=late"},
                                         {tmp.path(), signing_env(), std::nullopt, std::chrono::seconds(120)});
  ::close(holder);
  EXPECT_EQ(late_run.status, 0) << late_run.out << late_run.err;
  EXPECT_EQ(late_run.err,
            "warning: receipt store index is stale: index.json.lock stayed locked by another store write for 5000 ms\n");
  const std::string late_file = printed_receipt_id(late_run.out) + ".json";
  EXPECT_TRUE(fs::exists(store / late_file)) << late_run.out;
  EXPECT_EQ(testing::read_file(store / "index.json"), index_before);

  // The next store write, alone, brings the index up to every receipt, the
  // late ones included.
  RunResult last = testing::run_zelk({"skill", "./hello", "--input", "run=last"},
                                     {tmp.path(), signing_env(), std::nullopt, std::chrono::seconds(120)});
  EXPECT_EQ(last.status, 0) << last.out << last.err;
  EXPECT_EQ(last.err, "");
  const std::vector<std::string> files = stored_files();
  EXPECT_EQ(files.size(), size_t{kConcurrentWorkers * kRunsEach + 2});
  listed.clear();
  ids.clear();
  indexed(listed, ids);
  SCOPED_TRACE("after one more run");
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_NE(std::ranges::find(listed, late_file), listed.end());
  expect_index_lists_the_store(listed, files, {});

  RunResult verified = testing::run_zelk({"verify", "--receipt-dir", store.string()}, {tmp.path(), verify_env()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// zelk verify run over and over beside writers of long graph runs, as a CI
// check beside jobs: it reads the store under the lock the writers hold
// while they put a unit in place, so it never judges half a unit. Every
// verify passes, or names the writer at work that it could not wait out.
TEST(StoreConcurrency, VerifyBesideWritersFailsOnlyWithACause) {
  constexpr int kWriters = 4, kRunsEach = 6;
  testing::TempDir tmp;
  const fs::path store = tmp.path() / ".zelk/receipts";
  std::string steps;
  for (int i = 0; i < 24; ++i)
    steps += "        - {id: s" + std::to_string(i) + ", run: {type: cli-tool, command: /bin/true}}\n";
  testing::write_file(tmp.path() / "g/SKILL.md", "---\nname: g\ndescription: concurrency test\n---\n");
  testing::write_file(tmp.path() / "g/X.yaml",
                      "skill: g\nrunners:\n  main:\n    type: graph\n    graph:\n      name: g\n      steps:\n" + steps);
  const testing::RunOptions writing{tmp.path(), signing_env(), std::nullopt, std::chrono::seconds(120)};
  ASSERT_EQ(testing::run_zelk({"skill", "./g", "--input", "run=first"}, writing).status, 0);

  std::atomic<bool> writing_done{false};
  int verifies = 0;
  std::vector<std::string> causeless;
  std::thread verifier([&] {
    while (!writing_done.load()) {
      RunResult r = testing::run_zelk({"verify", "--receipt-dir", store.string()},
                                      {tmp.path(), verify_env(), std::nullopt, std::chrono::seconds(120)});
      ++verifies;
      if (r.status != 0 && r.err.find("still at work") == std::string::npos) causeless.push_back(r.out + r.err);
    }
  });
  std::vector<std::string> failed_writes;
  std::mutex failed_mutex;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int run = 0; run < kRunsEach; ++run) {
        RunResult r = testing::run_zelk(
            {"skill", "./g", "--input", "run=" + std::to_string(w) + "-" + std::to_string(run)}, writing);
        if (r.status != 0) {
          std::lock_guard lock(failed_mutex);
          failed_writes.push_back(r.out + r.err);
        }
      }
    });
  }
  for (auto& writer : writers) writer.join();
  writing_done = true;
  verifier.join();
  EXPECT_EQ(failed_writes, std::vector<std::string>{});
  EXPECT_GT(verifies, 0);
  EXPECT_EQ(causeless, std::vector<std::string>{});
  std::printf("%d verifies beside %d writers\n", verifies, kWriters);
  RunResult last = testing::run_zelk({"verify", "--receipt-dir", store.string()}, {tmp.path(), verify_env()});
  EXPECT_EQ(last.status, 0) << last.out << last.err;
}

TEST(StoreConcurrency, ConcurrentSpendsAgainstOneEffectStateLoseNoneAndKeepThePeriodCap) {
  constexpr int kPaymentsEach = 3;
  constexpr uint64_t kSpend = 1250, kPeriodCap = 10'000;  // room for 8 of the 24 spends
  testing::TempDir tmp;
  const fs::path state = tmp.path() / "shared/effect-state.json";
  const std::string limit = effects::testing::payment_limit_json(
      R"(,"max_per_period_units":)" + std::to_string(kPeriodCap) + R"(,"period":"monthly")");
  auto root_of = [&](int worker, int payment) {
    return tmp.path() / ("w" + std::to_string(worker) + "-" + std::to_string(payment));
  };
  for (int worker = 0; worker < kConcurrentWorkers; ++worker) {
    for (int payment = 0; payment < kPaymentsEach; ++payment) {
      const std::string key = "idem-" + std::to_string(worker) + "-" + std::to_string(payment);
      testing::write_payment_skill(root_of(worker, payment),
                                   {{"pay", key, effects::testing::payment_authority_json(kSpend, limit, key),
                                     "run-" + key}});
      testing::write_file(root_of(worker, payment) / "packet.json",
                          testing::settled_packet(std::to_string(kSpend), key));
    }
  }
  std::vector<int> paid(kConcurrentWorkers, 0);
  std::vector<std::vector<std::string>> refusals(kConcurrentWorkers);
  run_workers_at_once([&](int worker) {
    for (int payment = 0; payment < kPaymentsEach; ++payment) {
      auto env = signing_env();
      env["ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST"] = "1";
      env["ZELK_EFFECT_STATE_PATH"] = state.string();
      // Inputs of its own give each run a run id of its own, and so a run cap of its own.
      const std::string input = "payment=" + std::to_string(worker) + "-" + std::to_string(payment);
      RunResult r = testing::run_zelk({"skill", "./pay", "--input", input, "--json"},
                                      {root_of(worker, payment), env, std::nullopt, std::chrono::seconds(120)});
      // A refused spend still ends the run normally, with its graph receipt sealed as blocked.
      auto document = base::deserialize_json_value(r.out);
      const base::JsonValue closure = document ? at(*document, "closure") : base::JsonValue();
      if (r.status == 0 && at(closure, "disposition") == base::JsonValue("closed")) {
        ++paid[worker];
      } else {
        refusals[worker].push_back(at(closure, "summary").is_string() ? at(closure, "summary").as_string()
                                                                       : r.out + r.err);
      }
    }
  });

  size_t rail_calls = 0, total_paid = 0;
  for (int worker = 0; worker < kConcurrentWorkers; ++worker) {
    total_paid += static_cast<size_t>(paid[worker]);
    for (const std::string& refusal : refusals[worker]) EXPECT_THAT(refusal, HasSubstr("would exceed max_per_period_units"));
    for (int payment = 0; payment < kPaymentsEach; ++payment) {
      const fs::path calls = root_of(worker, payment) / "calls.txt";
      if (fs::exists(calls)) rail_calls += static_cast<size_t>(std::ranges::count(testing::read_file(calls), '\n'));
    }
  }
  EXPECT_EQ(total_paid, kPeriodCap / kSpend);
  EXPECT_EQ(rail_calls, total_paid);

  auto document = effects::load_effect_state_document(state);
  ASSERT_TRUE(document) << document.error().message();
  const effects::EffectFamilyState& payment = document->families.at("payment");
  EXPECT_EQ(payment.idempotency_entries.size(), total_paid);
  EXPECT_EQ(payment.run_spend_ledger.size(), total_paid);
  uint64_t sealed = 0;
  for (const auto& [window, entry] : payment.period_spend_ledger) sealed += entry.sealed_minor;
  EXPECT_EQ(sealed, total_paid * kSpend);
}

}  // namespace
}  // namespace zelk
