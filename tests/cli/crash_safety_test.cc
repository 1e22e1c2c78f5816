// zelk killed with SIGKILL in the middle of its writes: a seeded driver
// watches the receipt store and the runs directory with inotify and kills
// the run (its whole process group) a random moment after a temporary or
// lock file appears there, or at a random moment of the run, during plain
// skill runs, graph runs that checkpoint and graph runs that pay. After each
// kill the store verifies, every checkpoint reads, the effect state reads and
// its lock can be taken; after the next run no temporary file and no lock of
// the dead run is left.
//
// ZELK_CRASH_KILLS sets the number of kills (default 16, for CI; about 200
// locally: ZELK_CRASH_KILLS=200), ZELK_CRASH_SEED the seed (printed).
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <set>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cli/payment_fixture.h"
#include "cli/private_mounts.h"
#include "cli/skill_fixture.h"
#include "support/test_support.h"
#include "zelk/base/atomic_file.h"
#include "zelk/effects/local_effect_state_store.h"
#include "zelk/receipt/store.h"
#include "zelk/runner/checkpoint.h"
#include "zelk/runner/journal.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using testing::RunResult;

// How many writers a test that must stop one between its commit record and
// its last receipt starts before it gives up: on a loaded machine a writer
// often gets past its record before it is stopped.
constexpr int kWriterAttempts = 32;

long crash_env_number(const char* name, long fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::strtol(text, nullptr, 10);
}

enum class CrashRun { kSkill, kGraph, kPayment };

const char* crash_run_name(CrashRun run) {
  switch (run) {
    case CrashRun::kSkill:
      return "skill";
    case CrashRun::kGraph:
      return "graph";
    case CrashRun::kPayment:
      return "payment";
  }
  return "?";
}

// The names of the events the non-blocking inotify descriptor `watch` holds,
// once it holds any or `wait` has passed.
std::vector<std::string> watched_names(int watch, std::chrono::milliseconds wait) {
  pollfd p{watch, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(wait.count()));
  std::vector<std::string> names;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      names.emplace_back(event->len > 0 ? event->name : "");
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return names;
}

// When a run is killed: `after_events` temporary or lock files into it
// (then `delay` later), or, with no event count, `delay` after its start.
struct KillPlan {
  std::optional<int> after_events;
  std::chrono::microseconds delay{0};
};

// How a run under the driver ended.
struct DrivenRun {
  bool killed = false;
  int events = 0;  // temporary and lock files seen created
  steady_clock::duration took{};
};

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runs());
    write_file(root_ / "hello/SKILL.md", "---\nname: hello\ndescription: crash test\n---\n");
    write_file(root_ / "hello/X.yaml",
               "skill: hello\nrunners:\n  main:\n    type: cli-tool\n    command: sh\n    args: [-c, 'echo hi']\n");
    std::string steps;
    for (const char* id : {"one", "two", "three"})
      steps += std::string("        - {id: ") + id + ", run: {type: cli-tool, command: sh, args: [-c, 'echo " + id +
               "']}}\n";
    write_file(root_ / "flow/SKILL.md", "---\nname: flow\ndescription: crash test\n---\n");
    write_file(root_ / "flow/X.yaml",
               "skill: flow\nrunners:\n  main:\n    type: graph\n    graph:\n      name: flow\n      steps:\n" + steps);
  }

  fs::path store() const { return root_ / ".zelk/receipts"; }
  fs::path runs() const { return store() / "runs"; }
  fs::path effect_state() const { return store() / "effect-state.json"; }

  // The arguments of the next run of `kind`. Each run has inputs of its own,
  // so the unfinished checkpoint of a killed graph run, which holds its run
  // id, does not stand in the way; a payment run also gets a key and a
  // payment run id of its own, so that no spend cap or in-flight key does.
  std::vector<std::string> prepare(CrashRun kind) {
    const std::string input = "n=" + std::to_string(++runs_);
    switch (kind) {
      case CrashRun::kSkill:
        return {"skill", "./hello", "--input", input, "--json"};
      case CrashRun::kGraph:
        return {"skill", "./flow", "--input", input, "--json"};
      case CrashRun::kPayment: {
        const std::string key = "idem-" + std::to_string(++payments_);
        testing::PaymentStep step{"pay", key,
                                  effects::testing::payment_authority_json(1250, effects::testing::payment_limit_json(),
                                                                           key),
                                  "run-" + std::to_string(payments_)};
        testing::write_payment_skill(root_, {step});
        write_file(root_ / "packet.json", testing::settled_packet("1250", key));
        return {"skill", "./pay", "--input", input, "--json"};
      }
    }
    return {};
  }

  testing::RunOptions options() const {
    auto env = signing_env();
    env["ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST"] = "1";
    return {root_, std::move(env), std::nullopt, std::chrono::seconds(120)};
  }

  // Runs `args` and kills its process group as `plan` says (never, without a plan).
  DrivenRun drive(const std::vector<std::string>& args, const std::optional<KillPlan>& plan) {
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    EXPECT_GE(watch, 0);
    for (const fs::path& dir : {store(), runs()}) EXPECT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
    DrivenRun result;
    const auto started = steady_clock::now();
    const pid_t pid = testing::start_zelk(args, options());
    std::optional<steady_clock::time_point> kill_at;
    if (plan && !plan->after_events) kill_at = started + plan->delay;
    int status = 0;
    for (;;) {
      if (::waitpid(pid, &status, WNOHANG) == pid) break;
      if (kill_at && steady_clock::now() >= *kill_at) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        result.killed = true;
        break;
      }
      for (const std::string& name : watched_names(watch, std::chrono::milliseconds(1))) {
        if (base::parse_temporary_file_name(name) || name.ends_with(".lock")) {
          ++result.events;
          if (plan && plan->after_events && result.events == *plan->after_events && !kill_at)
            kill_at = steady_clock::now() + plan->delay;
        }
      }
    }
    result.took = steady_clock::now() - started;
    ::close(watch);
    return result;
  }

  // The store verifies: a graph run's receipts and its last checkpoint are
  // stored as one unit, so a kill leaves all of them or none.
  void expect_store_verifies() {
    RunResult verified = testing::run_zelk({"verify", "--receipt-dir", store().string()}, {root_, verify_env()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  }

  // The checkpoints in the runs directory, by file name.
  std::set<std::string> checkpoint_names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(runs())) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(runner::kCheckpointFileSuffix) && !name.starts_with('.')) names.insert(name);
    }
    return names;
  }

  // A graph run killed before it finished is continued from its checkpoint
  // and then finishes; one killed after storing its receipts has a finished
  // checkpoint and is refused as finished. Either way the store verifies.
  void expect_killed_graph_run_continues(const std::string& checkpoint) {
    auto state = runner::parse_graph_skill_run_state(testing::read_file(runs() / checkpoint));
    ASSERT_TRUE(state) << checkpoint;
    write_file(root_ / "answers.json", "{}");
    RunResult continued = testing::run_zelk(
        {"skill", "./flow", "--run-id", state->run_id, "--answers", (root_ / "answers.json").string(), "--json"},
        options());
    if (runner::journal_finished(state->checkpoint.journal)) {
      EXPECT_NE(continued.status, 0);
      EXPECT_NE((continued.out + continued.err).find("graph run " + state->run_id + " already finished"),
                std::string::npos)
          << continued.out << continued.err;
    } else {
      EXPECT_EQ(continued.status, 0) << continued.out << continued.err;
    }
    ++continued_graph_runs_;
    expect_store_verifies();
  }

  // What must hold whenever zelk has just died, killed or not.
  void expect_consistent_after_kill() {
    expect_store_verifies();
    for (const auto& entry : fs::directory_iterator(runs())) {
      const std::string name = entry.path().filename().string();
      if (!name.ends_with(runner::kCheckpointFileSuffix) || name.starts_with('.')) continue;
      auto state = runner::parse_graph_skill_run_state(testing::read_file(entry.path()));
      ASSERT_TRUE(state) << name << ": " << state.error().to_string();
      EXPECT_EQ(state->schema, runner::kGraphSkillStateSchema) << name;
    }
    auto document = effects::load_effect_state_document(effect_state());
    EXPECT_TRUE(document) << document.error().message();
    const auto locking = steady_clock::now();
    auto lock = effects::lock_effect_state_file(effect_state());
    EXPECT_TRUE(lock) << lock.error().message();
    // A dead holder's lock is taken over at once, not waited out.
    EXPECT_LT(steady_clock::now() - locking, effects::kEffectStateLockTimeout / 2);
  }

  // The temporary files, effect-state lock files and store commit records
  // anywhere in the store.
  std::vector<std::string> left_over_files() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(store())) {
      const std::string name = entry.path().filename().string();
      if (base::parse_temporary_file_name(name) || name == ".effect-state.json.lock" ||
          entry.path().parent_path().filename() == receipt::kStoreCommitDirName)
        left.push_back(name);
    }
    return left;
  }

  testing::TempDir tmp_;
  fs::path root_ = tmp_.path();
  int runs_ = 0;
  int continued_graph_runs_ = 0;
  int payments_ = 0;
};

TEST_F(CrashSafetyTest, KillsInsideStoreCheckpointAndEffectStateWritesLoseNothingAndLeaveNothing) {
  const long kills = crash_env_number("ZELK_CRASH_KILLS", 16);
  const unsigned seed = static_cast<unsigned>(crash_env_number("ZELK_CRASH_SEED", std::random_device{}()));
  std::printf("crash driver: %ld kills, ZELK_CRASH_SEED=%u\n", kills, seed);
  std::mt19937 random(seed);
  const CrashRun kinds[] = {CrashRun::kSkill, CrashRun::kGraph, CrashRun::kPayment};

  // One whole run of each kind tells how many files it creates and how long it takes.
  struct Calibration {
    int events;
    steady_clock::duration took;
  } calibration[3];
  for (CrashRun kind : kinds) {
    DrivenRun whole = drive(prepare(kind), std::nullopt);
    ASSERT_GT(whole.events, 0) << crash_run_name(kind);
    calibration[static_cast<int>(kind)] = {whole.events, whole.took};
  }
  ASSERT_TRUE(fs::exists(effect_state()));

  long killed = 0;
  for (long attempt = 0; killed < kills && attempt < kills * 3; ++attempt) {
    const CrashRun kind = kinds[attempt % 3];
    const Calibration& c = calibration[static_cast<int>(kind)];
    KillPlan plan;
    // Three kills in four land just after a file appears, in the write it begins.
    if (random() % 4 != 0) {
      plan.after_events = std::uniform_int_distribution<int>(1, c.events)(random);
      plan.delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random));
    } else {
      const auto span = std::chrono::duration_cast<std::chrono::microseconds>(c.took).count();
      plan.delay = std::chrono::microseconds(std::uniform_int_distribution<long>(0, span)(random));
    }
    SCOPED_TRACE(::testing::Message() << crash_run_name(kind) << " run, attempt " << attempt << ", kill after "
                                      << plan.after_events.value_or(0) << " files and " << plan.delay.count()
                                      << " us");
    const std::set<std::string> checkpoints_before = checkpoint_names();
    DrivenRun run = drive(prepare(kind), plan);
    if (run.killed) ++killed;
    expect_consistent_after_kill();
    if (kind == CrashRun::kGraph && run.killed) {
      std::set<std::string> started;
      std::ranges::set_difference(checkpoint_names(), checkpoints_before, std::inserter(started, started.end()));
      for (const std::string& checkpoint : started) expect_killed_graph_run_continues(checkpoint);
    }
    // The next run of the same kind finishes and sweeps what the dead one left.
    RunResult next = testing::run_zelk(prepare(kind), options());
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(left_over_files(), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(killed, kills);
  std::printf("crash driver: %d killed graph runs continued from their checkpoints\n", continued_graph_runs_);
}

// The states of the threads of `pid` from /proc, one letter each ("T" stopped).
std::string thread_states(pid_t pid) {
  std::string states;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = testing::read_file(task.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size()) states += stat[close + 2];
  }
  return states;
}

// The one child of `pid`, from /proc; 0 while it has none.
pid_t only_child(pid_t pid) {
  std::error_code ec;
  const fs::path children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  if (!fs::exists(children, ec)) return 0;
  return static_cast<pid_t>(std::strtol(testing::read_file(children).c_str(), nullptr, 10));
}

// The commit records in `records`, by name.
std::vector<std::string> commit_records(const fs::path& records) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(records, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with('.') && name.ends_with(".json")) names.push_back(name);
  }
  return names;
}

// A graph skill `g` of 24 steps in `root`: its 25 receipts come into the
// store as one unit, through one commit record.
void write_long_graph(const fs::path& root) {
  std::string steps;
  for (int i = 0; i < 24; ++i)
    steps += "        - {id: s" + std::to_string(i) + ", run: {type: cli-tool, command: sh, args: [-c, 'echo " +
             std::to_string(i) + "']}}\n";
  write_file(root / "g/SKILL.md", "---\nname: g\ndescription: crash test\n---\n");
  write_file(root / "g/X.yaml", "skill: g\nrunners:\n  main:\n    type: graph\n    graph:\n      name: g\n      steps:\n" +
                                    steps);
}

// Starts `argv` in `root` with the signing environment and `extra_env`, in
// a process group of its own, its standard input on /dev/null and its
// output, both streams, in `output`.
pid_t spawn_signing_run(const std::vector<std::string>& argv_words, const fs::path& root, const fs::path& output,
                        const std::map<std::string, std::string>& extra_env = {}) {
  std::map<std::string, std::string> env = signing_env();
  env.insert(extra_env.begin(), extra_env.end());
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["HOME"] = (root / ".home").string();
  std::vector<std::string> env_store;
  for (const auto& [k, v] : env) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store = argv_words;
  std::vector<char*> argv;
  for (std::string& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, root.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()), 0);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A fresh store at `store` with its commit directory, and an inotify
// descriptor (non-blocking) that reports what is renamed into the store.
int watch_fresh_store(const fs::path& store) {
  fs::create_directories(store / receipt::kStoreCommitDirName);
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (watch >= 0 && ::inotify_add_watch(watch, store.c_str(), IN_MOVED_TO) < 0) {
    ::close(watch);
    return -1;
  }
  return watch;
}

// Stops `pid` and waits (a bounded while) until every thread of it has stopped.
void stop_whole(pid_t pid) {
  ::kill(pid, SIGSTOP);
  const auto stopping = steady_clock::now() + std::chrono::seconds(30);
  for (std::string states = thread_states(pid);
       !states.empty() && states.find_first_not_of('T') != std::string::npos && steady_clock::now() < stopping;
       states = thread_states(pid))
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// zelk as pid 1 of its own pid namespace, as a container's entrypoint runs,
// killed while a store write of a long graph holds its commit record: every
// process outside has a pid 1, so only the lock the dead writer held on its
// record tells that it is gone. Verification carries the record out, says so,
// and the store verifies; nothing of the record is left.
TEST(CrashSafety, ARecordLeftByPidOneOfANamespaceIsCarriedOutByVerify) {
  testing::TempDir tmp;
  const fs::path root = tmp.path();
  write_long_graph(root);

  // The run stores its receipts as one unit at its end, through one record:
  // once 3 of them are in place it is stopped, and killed when its record is
  // still there once every thread of it has stopped. A run that got past its
  // record first is tried again in a store of its own.
  fs::path store;
  fs::path records;
  std::string left;
  int receipts = 0;
  for (int attempt = 0; attempt < kWriterAttempts && left.empty(); ++attempt) {
    store = root / ("rd" + std::to_string(attempt));
    records = store / receipt::kStoreCommitDirName;
    const int watch = watch_fresh_store(store);
    ASSERT_GE(watch, 0);
    const pid_t unshare = spawn_signing_run({"/usr/bin/unshare", "--pid", "--fork", "--kill-child", "--", ZELK_BINARY,
                                             "skill", "./g", "--receipt-dir", store.string()},
                                            root, "/dev/null");
    ASSERT_GT(unshare, 0);

    receipts = 0;
    int status = 0;
    bool exited = false;
    const auto deadline = steady_clock::now() + std::chrono::seconds(120);
    while (left.empty() && steady_clock::now() < deadline) {
      if (::waitpid(unshare, &status, WNOHANG) == unshare) {
        exited = true;
        break;
      }
      for (const std::string& name : watched_names(watch, std::chrono::milliseconds(100)))
        if (name.starts_with("sha256:")) ++receipts;
      if (receipts < 3) continue;
      const pid_t zelk = only_child(unshare);
      if (zelk == 0) continue;
      ::kill(-unshare, SIGSTOP);
      stop_whole(zelk);
      const std::vector<std::string> names = commit_records(records);
      if (names.size() == 1) {
        left = names[0];
        ::kill(zelk, SIGKILL);
        ::kill(-unshare, SIGKILL);
      } else {
        ::kill(zelk, SIGCONT);
        ::kill(-unshare, SIGCONT);
        break;
      }
    }
    if (!exited) {
      ::kill(-unshare, SIGKILL);
      ::waitpid(unshare, &status, 0);
    }
    ::close(watch);
  }
  ASSERT_FALSE(left.empty()) << "no record was caught in " << receipts << " receipts";
  // The writer's pid inside its namespace, and digits that say it held the record.
  EXPECT_EQ(left.size(), std::string("1-.json").size() + base::kHeldTemporarySuffixDigits) << left;
  EXPECT_EQ(commit_records(records), std::vector<std::string>{left});

  RunResult verified = testing::run_zelk({"verify", "--receipt-dir", store.string()}, {root, verify_env()});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_TRUE(verified.out.ends_with("verification: ok\n")) << verified.out;
  EXPECT_EQ(verified.err, "warning: carried out receipt store commit " + (records / left).string() +
                              " left by a writer that is gone\n");
  EXPECT_EQ(commit_records(records), std::vector<std::string>{});
}

// A writer that runs out of space or of descriptors while it puts a unit in
// place fails with what it lacked and keeps its record: nothing it sealed is
// lost. The writer of a long graph is stopped once its first receipt is in
// place, the disk is filled or its descriptor limit lowered, and it is let
// go. Once space is back, or from a process with its descriptors, verify
// carries the record out, and the store verifies with all 25 receipts and
// the run's last checkpoint.
TEST(CrashSafety, AWriterThatRunsOutOfSpaceOrDescriptorsKeepsItsRecord) {
  testing::TempDir tmp;
  const fs::path root = tmp.path();
  auto mounts = testing::PrivateMounts::enter();
  if (!mounts) GTEST_SKIP() << "needs root for a mount namespace of its own";
  write_long_graph(root);
  enum class Lack { kSpace, kDescriptors };
  struct Case {
    const char* name;
    Lack lack;
    std::string error;  // the run's failure
  };
  const Case cases[] = {
      {"no space", Lack::kSpace, "zelk: receipt store cannot be written: No space left on device\n"},
      {"no descriptors", Lack::kDescriptors, "zelk: receipt store cannot be written: Too many open files\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path disk = root / ("disk-" + std::to_string(&c - cases));
    ASSERT_FALSE(mounts->tmpfs(disk, 16 << 20));
    const fs::path output = root / ("output-" + std::to_string(&c - cases));
    fs::path store;
    fs::path records;
    bool caught = false;
    int status = 0;
    // A writer that got past its record before it was stopped is run again
    // into a store of its own.
    for (int attempt = 0; attempt < kWriterAttempts && !caught; ++attempt) {
      store = disk / ("rd" + std::to_string(attempt));
      records = store / receipt::kStoreCommitDirName;
      const int watch = watch_fresh_store(store);
      ASSERT_GE(watch, 0);
      // A leak check at the end of a process left without descriptors
      // cannot read what it needs, and would fail it.
      const std::map<std::string, std::string> no_leak_check = {{"ASAN_OPTIONS", "detect_leaks=0"}};
      const pid_t zelk =
          spawn_signing_run({ZELK_BINARY, "skill", "./g", "--receipt-dir", store.string()}, root, output,
                            c.lack == Lack::kDescriptors ? no_leak_check : std::map<std::string, std::string>{});
      ASSERT_GT(zelk, 0);
      bool receipt_in_place = false;
      const auto deadline = steady_clock::now() + std::chrono::seconds(120);
      while (!receipt_in_place && steady_clock::now() < deadline) {
        if (::waitpid(zelk, &status, WNOHANG) == zelk) break;
        for (const std::string& name : watched_names(watch, std::chrono::milliseconds(5)))
          receipt_in_place = receipt_in_place || name.starts_with("sha256:");
      }
      ::close(watch);
      if (!receipt_in_place) {
        ::kill(-zelk, SIGKILL);
        ::waitpid(zelk, &status, 0);
        continue;
      }
      stop_whole(zelk);
      // The receipt it was writing when stopped may still land: the lack
      // shows only where one more after it is missing.
      caught = commit_records(records).size() == 1 && stored_receipts(store).size() + 1 < 25;
      if (caught) {
        if (c.lack == Lack::kSpace) {
          ASSERT_TRUE(testing::fill_file_system(disk, "filler"));
        } else {
          const rlimit none{3, 3};
          ASSERT_EQ(::prlimit(zelk, RLIMIT_NOFILE, &none, nullptr), 0);
        }
      }
      ::kill(zelk, SIGCONT);
      const auto ending = steady_clock::now() + std::chrono::seconds(120);
      while (::waitpid(zelk, &status, WNOHANG) != zelk) {
        if (steady_clock::now() >= ending) {
          ::kill(-zelk, SIGKILL);
          ::waitpid(zelk, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(caught) << "no writer was stopped between its record and its last receipt";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    EXPECT_EQ(testing::read_file(output), c.error);
    const std::vector<std::string> left = commit_records(records);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_LT(stored_receipts(store).size(), 25u);

    if (c.lack == Lack::kSpace) fs::remove(disk / "filler");
    RunResult verified = testing::run_zelk({"verify", "--receipt-dir", store.string()}, {root, verify_env()});
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_TRUE(verified.out.ends_with(" (25 receipts): ok\nverification: ok\n")) << verified.out;
    EXPECT_EQ(verified.err, "warning: carried out receipt store commit " + (records / left[0]).string() +
                                " left by a writer that is gone\n");
    EXPECT_EQ(commit_records(records), std::vector<std::string>{});
    EXPECT_EQ(stored_receipts(store).size(), 25u);
    // The run's last checkpoint came in with its receipts: the run is finished.
    std::vector<fs::path> checkpoints;
    for (const auto& entry : fs::directory_iterator(store / "runs"))
      if (!entry.path().filename().string().starts_with('.')) checkpoints.push_back(entry.path());
    ASSERT_EQ(checkpoints.size(), 1u);
    auto state = runner::parse_graph_skill_run_state(testing::read_file(checkpoints[0]));
    ASSERT_TRUE(state) << state.error().to_string();
    EXPECT_TRUE(runner::journal_finished(state->checkpoint.journal));
    mounts->unmount(disk);
  }
}

// The README's ship skill (build, an approval, publish), in `root`.
void write_ship(const fs::path& root) {
  write_file(root / "ship/SKILL.md", "---\nname: ship\ndescription: crash test\n---\n");
  write_file(root / "ship/X.yaml",
             "skill: ship\nrunners:\n  main:\n    type: graph\n    graph:\n      name: ship\n      steps:\n"
             "        - {id: build, run: {type: cli-tool, command: sh, args: [-c, 'echo built']}}\n"
             "        - {id: ask, run: {type: approval}, inputs: {gate_id: release, reason: ship it}}\n"
             "        - {id: publish, run: {type: cli-tool, command: sh, args: [-c, 'echo published']}}\n");
  write_file(root / "answers.json", "{\"release\": true}");
}

// The approved continuation of a waiting ship run is killed once its commit
// record is in place, and one receipt the record names is damaged in the
// store: the record can never be carried out. It puts no checkpoint in
// place, and verify names the file that differs and what the user must do.
// A later run under the same id (the user removed the checkpoint to start
// again) waits for its approval and continues with it: no verify puts the
// dead run's checkpoint over it. Once the file is mended, the record is
// carried out, and still leaves the later run's checkpoint as it stands.
TEST(CrashSafety, ARecordThatCannotBeCarriedOutRewindsNoLaterRun) {
  testing::TempDir tmp;
  const fs::path root = tmp.path();
  write_ship(root);
  const std::string answers = (root / "answers.json").string();
  const testing::RunOptions options{root, signing_env(), std::nullopt, std::chrono::seconds(120)};
  fs::path store, records, checkpoint;
  std::string run_id, left;
  for (int attempt = 0; attempt < kWriterAttempts && left.empty(); ++attempt) {
    store = root / ("rd" + std::to_string(attempt));
    records = store / receipt::kStoreCommitDirName;
    fs::create_directories(records);
    RunResult waiting = testing::run_zelk({"skill", "./ship", "--receipt-dir", store.string(), "--json"}, options);
    ASSERT_EQ(waiting.status, 2) << waiting.out << waiting.err;
    auto document = base::deserialize_json_value(waiting.out);
    ASSERT_TRUE(document) << waiting.out;
    run_id = at(*document, "run_id").as_string();
    checkpoint = store / "runs" / (run_id + std::string(runner::kCheckpointFileSuffix));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, records.c_str(), IN_MOVED_TO), 0);
    const pid_t zelk = spawn_signing_run({ZELK_BINARY, "skill", "./ship", "--run-id", run_id, "--answers", answers,
                                          "--receipt-dir", store.string()},
                                         root, "/dev/null");
    ASSERT_GT(zelk, 0);
    int status = 0;
    bool ended = false;
    const auto deadline = steady_clock::now() + std::chrono::seconds(120);
    while (!ended && steady_clock::now() < deadline) {
      if (::waitpid(zelk, &status, WNOHANG) == zelk) {
        ended = true;
        break;
      }
      const std::vector<std::string> names = watched_names(watch, std::chrono::milliseconds(5));
      if (std::ranges::none_of(names, [](const std::string& n) { return !n.starts_with('.') && n.ends_with(".json"); }))
        continue;
      stop_whole(zelk);
      const std::vector<std::string> held = commit_records(records);
      if (held.size() == 1) left = held[0];
      ::kill(-zelk, SIGKILL);
      ::waitpid(zelk, &status, 0);
      ended = true;
    }
    if (!ended) {
      ::kill(-zelk, SIGKILL);
      ::waitpid(zelk, &status, 0);
    }
    ::close(watch);
  }
  ASSERT_FALSE(left.empty()) << "no continuation was caught holding its record";
  const fs::path record = records / left;

  // One receipt the record names is damaged, or put there damaged.
  auto record_document = base::deserialize_json_value(read_file(record));
  ASSERT_TRUE(record_document);
  const base::JsonValue& first = at(*record_document, "receipts").as_array().at(0);
  const fs::path damaged = store / at(first, "file").as_string();
  write_file(damaged, at(first, "text").as_string() + "\n");

  auto verify = [&] { return testing::run_zelk({"verify", "--receipt-dir", store.string()}, {root, verify_env()}); };
  const std::string conflict = "warning: receipt store commit " + record.string() +
                               " cannot be carried out: the receipt file " + damaged.string() +
                               " differs from the receipt the commit holds under its name; no store write or zelk "
                               "verify carries the commit out until that file is repaired or removed\n";
  const std::string before = read_file(checkpoint);
  RunResult refused = verify();
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.err.find(conflict), std::string::npos) << refused.err;
  EXPECT_EQ(read_file(checkpoint), before);
  EXPECT_TRUE(fs::exists(record));

  // The user starts again under the same run id.
  fs::remove(checkpoint);
  RunResult again = testing::run_zelk({"skill", "./ship", "--receipt-dir", store.string()}, options);
  EXPECT_EQ(again.status, 2) << again.out << again.err;
  const std::string later = read_file(checkpoint);
  RunResult still_refused = verify();
  EXPECT_EQ(still_refused.status, 1) << still_refused.out;
  EXPECT_NE(still_refused.err.find(conflict), std::string::npos) << still_refused.err;
  EXPECT_EQ(read_file(checkpoint), later);
  RunResult approved = testing::run_zelk(
      {"skill", "./ship", "--run-id", run_id, "--answers", answers, "--receipt-dir", store.string()}, options);
  EXPECT_EQ(approved.status, 0) << approved.out << approved.err;
  EXPECT_NE(approved.out.find("status: sealed"), std::string::npos) << approved.out;
  const std::string finished = read_file(checkpoint);

  // The user removes the damaged file: the record is carried out, and the
  // later run's checkpoint stays.
  fs::remove(damaged);
  RunResult mended = verify();
  EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
  EXPECT_EQ(mended.err, "warning: receipt store commit " + record.string() + " leaves " + checkpoint.string() +
                            " as it stands: that file was written after the commit was made\n"
                            "warning: carried out receipt store commit " + record.string() +
                            " left by a writer that is gone\n");
  EXPECT_EQ(read_file(checkpoint), finished);
  EXPECT_FALSE(fs::exists(record));
}

}  // namespace
}  // namespace zelk
