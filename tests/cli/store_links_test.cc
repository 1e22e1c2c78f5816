// Root writing into or reading a store another user owns (a `sudo zelk` in
// a user's project): every file it makes, writes, gives away or reads there
// is reached below the store's one descriptor, following no link. However
// the user plants or swaps links in the store, or swaps the store itself,
// nothing outside the store is made, written or given to that user, and
// nothing outside it is read, shown or copied in.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "payment_fixtures.h"
#include "skill_fixture.h"
#include "zelk/receipt/store_index.h"

namespace zelk {
namespace {

using testing::describe_tree;

const std::string kLinkRefusal = " is a symbolic link, which store writes and zelk verify never follow";

// Swaps names of one directory with their partners (a link each, made by the
// test) by RENAME_EXCHANGE, over and over, until stopped: the swaps of a user
// who wants a root process to write where the links lead. Each name ends as
// it began.
class NameSwapper {
 public:
  // Pairs of names below the directory open as `dir_fd`.
  explicit NameSwapper(std::vector<std::pair<int, std::string>> names) : names_(std::move(names)) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        for (const auto& [dir_fd, name] : names_) {
          const std::string swap = name + ".swap";
          if (::renameat2(dir_fd, name.c_str(), dir_fd, swap.c_str(), RENAME_EXCHANGE) == 0) swapped_[name] ^= true;
        }
        swaps_.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;
  ~NameSwapper() { stop(); }

  // Stops swapping and puts every name back; how many rounds there were.
  long stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    for (const auto& [dir_fd, name] : names_) {
      if (!swapped_[name]) continue;
      EXPECT_EQ(::renameat2(dir_fd, name.c_str(), dir_fd, (name + ".swap").c_str(), RENAME_EXCHANGE), 0) << name;
      swapped_[name] = false;
    }
    return swaps_.load();
  }

 private:
  std::vector<std::pair<int, std::string>> names_;
  std::map<std::string, bool> swapped_;
  std::atomic<bool> stop_{false};
  std::atomic<long> swaps_{0};
  std::thread thread_;
};

// The entries of `tree` (as describe_tree gives it) owned by user 65534.
std::vector<std::string> entries_of_nobody(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> found;
  for (const auto& [name, what] : tree)
    if (what.starts_with("65534:")) found.push_back(name);
  return found;
}

// The directory of user 65534 with a graph skill and payment fixtures in it,
// and beside it a directory of root's holding files of its own, where the
// links the user plants lead.
class RootInAnotherUsersStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "writes as root into a store of another user";
    open_to_other_users(tmp_.path());
    fs::create_directories(home());
    write_file(owner() / "g/SKILL.md", "---\nname: g\ndescription: store links test\n---\n");
    write_file(owner() / "g/X.yaml",
               "skill: g\nrunners:\n  main:\n    type: graph\n    graph:\n      name: g\n      steps:\n"
               "        - {id: one, run: {type: cli-tool, command: sh, args: [-c, 'echo one']}}\n"
               "        - {id: two, run: {type: cli-tool, command: sh, args: [-c, 'echo two']}}\n");
    testing::write_settled_payment_fixture(owner() / "flows", "cat", (owner() / "flows/settled.json").string());
    testing::write_refused_payment_fixture(owner() / "flows");
    give_to_nobody(owner());
    write_file(rootdir() / "secret", "root's own");
    ::chmod((rootdir() / "secret").c_str(), 0600);
    write_file(rootdir() / "notes/plan", "root's plan");
  }

  fs::path owner() const { return tmp_.path() / "owner"; }
  fs::path home() const { return owner() / ".home"; }
  fs::path rootdir() const { return tmp_.path() / "rootdir"; }

  // The environment of a fixture run into `store`.
  static std::map<std::string, std::string> fixture_env(const fs::path& store) {
    auto env = signing_env();
    env["ZELK_RECEIPT_DIR"] = store.string();
    env["ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST"] = "1";
    return env;
  }

  RunResult as_root(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                    const fs::path& cwd) const {
    return testing::run_zelk(args, {cwd, env, std::nullopt, std::chrono::seconds(120)});
  }
  RunResult as_owner(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const fs::path& cwd) const {
    return run_zelk_as_nobody(args, cwd, env, home());
  }

  // The owner's `zelk verify` of `store` finds it whole.
  void expect_the_owner_verifies(const fs::path& store) const {
    RunResult verified = as_owner({"verify", "--receipt-dir", store.string()}, verify_env(), owner());
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.err, "");
    EXPECT_TRUE(verified.out.ends_with("verification: ok\n")) << verified.out;
  }

  TempDir tmp_;
};

const std::set<fs::path> kLedgerDirs = {"artifacts", "artifacts/payment-ledger", "artifacts/payment-ledger/orl-tide",
                                        "ledgers"};

// A link the owner planted in the store where root's run would make or
// write a directory is refused naming it, before anything is written
// through it: root's run fails with that line, the directory the link leads
// to is left exactly as it was, and nothing of the owner's appears outside
// the store. Once the link is gone, the owner's next run and `zelk verify`
// find the store whole.
TEST_F(RootInAnotherUsersStore, ALinkPlantedInTheStoreIsRefusedAndNothingIsWrittenThroughIt) {
  enum class Run { kGraph, kSettledFixture };
  struct Case {
    const char* name;
    Run run;
    std::vector<fs::path> links;  // below the store, each leading to root's directory
    std::string err;              // "{}" for the first link's path
  };
  const Case cases[] = {
      {"the runs directory, of a graph run", Run::kGraph, {"runs"},
       "zelk: runtime I/O failed while reading {}: {}" + kLinkRefusal + "\n"},
      {"the payment ledger's rail and ledgers directories, of a settled payment fixture", Run::kSettledFixture,
       {"artifacts/payment-ledger/orl-tide", "ledgers"},
       "zelk: payment ledger projection failed: payment ledger projection artifact I/O failed at {}: {}" +
           kLinkRefusal + "\n"},
      {"the ledgers directory, of a settled payment fixture", Run::kSettledFixture, {"ledgers"},
       "zelk: payment ledger projection failed: payment ledger projection event I/O failed at {}: {}" + kLinkRefusal +
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path store = owner() / ("store-" + std::to_string(&c - cases));
    auto run = [&](bool root) {
      if (c.run == Run::kGraph) {
        const std::vector<std::string> args = {"skill", "./g", "--receipt-dir", store.string()};
        return root ? as_root(args, signing_env(), owner()) : as_owner(args, signing_env(), owner());
      }
      const std::vector<std::string> args = {"harness", "flows/settled.yaml"};
      return root ? as_root(args, fixture_env(store), owner()) : as_owner(args, fixture_env(store), owner());
    };
    // The owner's store, made by the owner's first run of the graph.
    ASSERT_EQ(as_owner({"skill", "./g", "--input", "n=0", "--receipt-dir", store.string()}, signing_env(), owner())
                  .status,
              0);
    for (const fs::path& link : c.links) {
      // The directories above the link as a ledger write makes them: private.
      for (fs::path above = link.parent_path(); !above.empty(); above = above.parent_path()) {
        fs::create_directories(store / above);
        fs::permissions(store / above, fs::perms::owner_all);
      }
      fs::remove_all(store / link);
      fs::create_directory_symlink(rootdir(), store / link);
    }
    give_to_nobody(store);
    const auto outside = describe_tree(rootdir());
    const size_t receipts = stored_receipts(store).size();

    RunResult ran = run(true);
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    std::string err = c.err;
    for (int i = 0; i < 2; ++i) err.replace(err.find("{}"), 2, (store / c.links.front()).string());
    EXPECT_EQ(ran.err, err);
    EXPECT_EQ(describe_tree(rootdir()), outside);
    EXPECT_EQ(stored_receipts(store).size(), receipts);

    for (const fs::path& link : c.links) fs::remove(store / link);
    expect_every_store_file_of_nobody(store, c.run == Run::kGraph ? std::set<fs::path>{} : kLedgerDirs);
    RunResult next = run(false);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.err, "");
    expect_the_owner_verifies(store);
  }
}

// The owner swaps the project's default store for a link to root's
// directory and back, over and over, while root runs a graph there twenty
// times. Each run writes only into the store it opened: a run that opened
// the link writes root's own files into root's directory, which it took for
// its store, and one that opened the owner's store gives every file it makes
// there to the owner; nothing of the owner's appears outside the store, and
// what root's directory held stays as it was.
TEST_F(RootInAnotherUsersStore, AStoreSwappedForALinkDuringRootsRunsGetsOnlyWhatRunsThatOpenedItWrite) {
  const fs::path project = owner() / "proj";
  fs::create_directories(project);
  fs::copy(owner() / "g", project / "g", fs::copy_options::recursive);
  give_to_nobody(project);
  const fs::path store = project / ".zelk/receipts";
  ASSERT_EQ(as_owner({"skill", "./g", "--input", "n=0"}, signing_env(), project).status, 0);
  fs::create_directory_symlink(rootdir(), project / ".zelk/receipts.swap");
  const auto outside = describe_tree(rootdir());

  const base::OwnedFd zelk_dir(::open((project / ".zelk").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(zelk_dir.valid());
  NameSwapper swapper({{zelk_dir.get(), "receipts"}});
  for (int i = 1; i <= 20; ++i) as_root({"skill", "./g", "--input", "n=" + std::to_string(i)}, signing_env(), project);
  EXPECT_GT(swapper.stop(), 20);
  fs::remove(project / ".zelk/receipts.swap");

  const auto after = describe_tree(rootdir());
  EXPECT_EQ(entries_of_nobody(after), std::vector<std::string>{});
  for (const auto& [name, what] : outside) EXPECT_EQ(after.at(name), what) << name;
  expect_every_store_file_of_nobody(store);
  RunResult next = as_owner({"skill", "./g", "--input", "n=21"}, signing_env(), project);
  EXPECT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(next.err, "");
  expect_the_owner_verifies(store);
}

// The race: while root stores graph runs and payment ledgers into a store of
// the owner's, the owner swaps the store's runs, commit, ledgers and rail
// directories for links to root's directory, and the store itself for a
// link to another directory of root's, a fixed number of rounds. No file
// outside the store changes owner, mode or content: root's directory is left
// exactly as it was, the other one gets nothing of the owner's, and every
// file in the store is the owner's.
TEST_F(RootInAnotherUsersStore, SwappingAStoresDirectoriesAndTheStoreForLinksChangesNothingOutsideIt) {
  const fs::path store = owner() / "rd";
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  write_file(elsewhere / "kept", "root's other file");
  // The owner's store with every directory a root run writes in.
  ASSERT_EQ(as_owner({"skill", "./g", "--input", "n=0", "--receipt-dir", store.string()}, signing_env(), owner())
                .status,
            0);
  ASSERT_EQ(as_owner({"harness", "flows/refused.yaml"}, fixture_env(store), owner()).status, 0);
  fs::create_directories(store / receipt::kStoreCommitDirName);
  give_to_nobody(store);
  const std::vector<std::string> inside = {"runs", std::string(receipt::kStoreCommitDirName), "ledgers",
                                           "artifacts/payment-ledger/orl-tide"};
  for (const std::string& name : inside) fs::create_directory_symlink(rootdir(), store / (name + ".swap"));
  fs::create_directory_symlink(elsewhere, owner() / "rd.swap");
  const auto outside = describe_tree(rootdir());
  const auto other = describe_tree(elsewhere);

  const base::OwnedFd store_fd(::open(store.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const base::OwnedFd rail_fd(
      ::open((store / "artifacts/payment-ledger").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const base::OwnedFd owner_fd(::open(owner().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(store_fd.valid() && rail_fd.valid() && owner_fd.valid());
  int refused = 0;
  {
    NameSwapper swapper({{store_fd.get(), "runs"},
                         {store_fd.get(), std::string(receipt::kStoreCommitDirName)},
                         {store_fd.get(), "ledgers"},
                         {rail_fd.get(), "orl-tide"},
                         {owner_fd.get(), "rd"}});
    for (int round = 1; round <= 10; ++round) {
      for (RunResult ran :
           {as_root({"skill", "./g", "--input", "n=" + std::to_string(round), "--receipt-dir", store.string()},
                    signing_env(), owner()),
            as_root({"harness", "flows/refused.yaml"}, fixture_env(store), owner())}) {
        if (ran.err.find(kLinkRefusal) != std::string::npos) ++refused;
      }
    }
    EXPECT_GT(swapper.stop(), 10);
  }
  // Root was refused somewhere: the swaps did meet its runs.
  EXPECT_GT(refused, 0);
  for (const std::string& name : inside) fs::remove(store / (name + ".swap"));
  fs::remove(owner() / "rd.swap");

  EXPECT_EQ(describe_tree(rootdir()), outside);
  const auto after = describe_tree(elsewhere);
  EXPECT_EQ(entries_of_nobody(after), std::vector<std::string>{});
  EXPECT_EQ(after.at("kept"), other.at("kept"));
  expect_every_store_file_of_nobody(store, kLedgerDirs);
  expect_the_owner_verifies(store);
}

// The files of root's that the owner's links lead to, each holding text
// ("TOPSECRET-…") that nothing root prints or writes may show: a receipt of
// a schema of its own, a ledger of a run waiting, an effect state, and the
// checkpoint of root's own graph waiting for approval, whose first step
// printed a file only root may read.
struct RootsPrivateFiles {
  fs::path receipt;       // a file in a receipt's place
  fs::path ledgers;       // a ledgers directory of one waiting run
  fs::path ledger;        // that run's ledger
  fs::path effect_state;  // an effect state of a schema version of its own
  fs::path checkpoint;    // root's waiting run's checkpoint
  std::string run_id;     // that run's id
};

// The files below `dir` (links not followed) that hold "TOPSECRET".
std::vector<std::string> files_holding_a_secret(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_symlink() || !entry.is_regular_file()) continue;
    if (read_file(entry.path()).find("TOPSECRET") != std::string::npos) found.push_back(entry.path().string());
  }
  return found;
}

// Each place below a store where root reads (the checkpoint a continuation
// resumes from, a receipt file verify and history read and a store write's
// index rebuild lists, the ledgers directory and a ledger of the history,
// the effect state a payment run loads first) made by the owner a link to
// a file of root's: root's command refuses the link, naming it (the history
// says only that the ledgers failed, as it does for any ledger it cannot
// read), shows nothing of what it leads to on either stream, writes nothing
// there, and puts nothing of it into the store. Once the link is gone, the owner's next
// run, `zelk verify`, the continuation of their own waiting graph and
// `rm -rf .zelk` all work as the owner.
TEST_F(RootInAnotherUsersStore, ALinkPlantedWhereRootReadsIsRefusedAndNothingReadThroughItIsShown) {
  RootsPrivateFiles roots;
  roots.receipt = rootdir() / "receipt.json";
  write_file(roots.receipt, R"({"schema": "TOPSECRET-schema"})");
  roots.ledgers = rootdir() / "ledgers";
  roots.ledger = roots.ledgers / "gx_roots.jsonl";
  write_file(roots.ledger, R"({"entry": {"type": "run_event", "data": {"kind": "resolution_requested"}, )"
                           R"("meta": {"producer": {"skill": "TOPSECRET-skill"}}}})" "\n");
  roots.effect_state = rootdir() / "effect-state.json";
  write_file(roots.effect_state, R"({"schema_version": "TOPSECRET-version", "families": {}})");
  write_file(rootdir() / "build-output", "TOPSECRET-step-output");
  for (const fs::path& file : {roots.receipt, roots.ledger, roots.effect_state, rootdir() / "build-output"})
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(roots.ledgers, fs::perms::owner_all);
  write_file(rootdir() / "ship/SKILL.md", "---\nname: ship\ndescription: store links test\n---\n");
  write_file(rootdir() / "ship/X.yaml",
             "skill: ship\nrunners:\n  main:\n    type: graph\n    graph:\n      name: ship\n      steps:\n"
             "        - {id: build, run: {type: cli-tool, command: cat, args: ['" +
                 (rootdir() / "build-output").string() + "']}}\n"
             "        - {id: ship, run: {type: approval}, inputs: {gate_id: ship, reason: release}}\n");
  write_file(rootdir() / "answers.json", R"({"ship": true})");
  // Root's own graph, waiting for its approval in root's own private store.
  const fs::path roots_store = rootdir() / "store";
  fs::create_directories(roots_store);
  fs::permissions(roots_store, fs::perms::owner_all);
  RunResult waiting = as_root({"skill", "./ship", "--receipt-dir", roots_store.string(), "--json"}, signing_env(),
                              rootdir());
  ASSERT_EQ(waiting.status, 2) << waiting.out << waiting.err;
  roots.run_id = testing::parse_json(waiting.out).as_object().at("run_id").as_string();
  for (const auto& entry : fs::directory_iterator(roots_store / receipt::kStoreRunsDirName)) roots.checkpoint = entry.path();
  ASSERT_THAT(read_file(roots.checkpoint), ::testing::HasSubstr("TOPSECRET-step-output"));

  const std::string receipt_name = "sha256:" + std::string(64, 'a') + ".json";
  enum class Road { kContinue, kVerify, kStoreWrite, kHistory, kPaymentFixture };
  struct Case {
    const char* name;
    Road road;
    fs::path link;    // below the store; empty for root's checkpoint's name below runs
    fs::path target;  // root's file or directory
    int status;
    std::string err;  // "{}" for the link's path
    std::string out;  // a line standard output holds, "{}" for the link's path; empty: none looked for
  };
  const std::string refusal = "{}" + kLinkRefusal;
  const Case cases[] = {
      {"a continuation through a checkpoint that is a link", Road::kContinue, {}, roots.checkpoint, 1,
       "zelk: runtime I/O failed while reading {}: " + refusal + "\n", ""},
      {"verify through a receipt file that is a link", Road::kVerify, receipt_name, roots.receipt, 1, "",
       "unreadable {}: unreadable: " + refusal + "\n"},
      {"a store write's index rebuild through a receipt file that is a link", Road::kStoreWrite, receipt_name,
       roots.receipt, 0, "warning: receipt store index leaves out {}: receipt is unreadable: " + refusal + "\n", ""},
      {"history through a receipt file that is a link", Road::kHistory, receipt_name, roots.receipt, 1,
       "zelk: receipt is unreadable: " + refusal + "\n", ""},
      {"history through a ledgers directory that is a link", Road::kHistory, "ledgers", roots.ledgers, 1,
       "zelk: failed to read local run ledgers\n", ""},
      {"history through a ledger that is a link", Road::kHistory, "ledgers/gx_planted.jsonl", roots.ledger, 1,
       "zelk: failed to read local run ledgers\n", ""},
      {"a payment fixture's first load of an effect state that is a link", Road::kPaymentFixture,
       std::string(receipt::kStoreEffectStateFileName), roots.effect_state, 1,
       "zelk: native harness replay failed for flows/settled.yaml: effect state failed while state replay lookup: "
       "failed to read effect state {}: " + refusal + "\n",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The owner's project: a run stored in its default store, and a graph
    // of theirs waiting for its approval.
    const fs::path project = owner() / ("reads-" + std::to_string(&c - cases));
    const fs::path store = project / ".zelk/receipts";
    fs::create_directories(project);
    fs::copy(owner() / "g", project / "g", fs::copy_options::recursive);
    write_file(project / "gate/SKILL.md", "---\nname: gate\ndescription: store links test\n---\n");
    write_file(project / "gate/X.yaml",
               "skill: gate\nrunners:\n  main:\n    type: graph\n    graph:\n      name: gate\n      steps:\n"
               "        - {id: one, run: {type: cli-tool, command: sh, args: [-c, 'echo one']}}\n"
               "        - {id: ship, run: {type: approval}, inputs: {gate_id: ship, reason: release}}\n");
    write_file(project / "answers.json", R"({"ship": true})");
    give_to_nobody(project);
    ASSERT_EQ(as_owner({"skill", "./g", "--input", "n=0"}, signing_env(), project).status, 0);
    // Inputs of its own give it a run id other than root's graph's.
    RunResult owners_waiting = as_owner({"skill", "./gate", "--input", "n=0", "--json"}, signing_env(), project);
    ASSERT_EQ(owners_waiting.status, 2) << owners_waiting.out << owners_waiting.err;
    const std::string owners_run = testing::parse_json(owners_waiting.out).as_object().at("run_id").as_string();

    const fs::path link = store / (c.link.empty() ? fs::path(receipt::kStoreRunsDirName) / roots.checkpoint.filename()
                                                  : c.link);
    // A ledgers directory of the owner's is private, as a ledger write makes it.
    if (fs::create_directories(link.parent_path())) fs::permissions(link.parent_path(), fs::perms::owner_all);
    fs::create_symlink(c.target, link);
    give_to_nobody(project);
    const auto outside = describe_tree(rootdir());
    const std::vector<fs::path> receipts = stored_receipts(store);

    RunResult ran;
    switch (c.road) {
      case Road::kContinue:
        ran = as_root({"skill", "./ship", "--receipt-dir", store.string(), "--run-id", roots.run_id, "--answers",
                       (rootdir() / "answers.json").string()},
                      signing_env(), rootdir());
        break;
      case Road::kVerify:
        ran = as_root({"verify"}, verify_env(), project);
        break;
      case Road::kStoreWrite:
        ran = as_root({"skill", "./g", "--input", "n=1"}, signing_env(), project);
        break;
      case Road::kHistory:
        ran = as_root({"history"}, {}, project);
        break;
      case Road::kPaymentFixture:
        ran = as_root({"harness", "flows/settled.yaml"}, fixture_env(store), owner());
        break;
    }
    auto with_link = [&](std::string text) {
      for (size_t at; (at = text.find("{}")) != std::string::npos;) text.replace(at, 2, link.string());
      return text;
    };
    EXPECT_EQ(ran.status, c.status) << ran.out << ran.err;
    EXPECT_EQ(ran.err, with_link(c.err));
    if (!c.out.empty()) EXPECT_THAT(ran.out, ::testing::HasSubstr(with_link(c.out)));
    EXPECT_EQ(ran.out.find("TOPSECRET"), std::string::npos) << ran.out;
    EXPECT_EQ(ran.err.find("TOPSECRET"), std::string::npos) << ran.err;
    EXPECT_EQ(describe_tree(rootdir()), outside);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(files_holding_a_secret(owner()), std::vector<std::string>{});
    if (c.road != Road::kStoreWrite) EXPECT_EQ(stored_receipts(store), receipts);

    // The owner takes the link away, and finds their project whole.
    fs::remove(link);
    expect_every_store_file_of_nobody(store, kLedgerDirs);
    RunResult next = as_owner({"skill", "./g", "--input", "n=2"}, signing_env(), project);
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.err, "");
    expect_the_owner_verifies(store);
    RunResult continued =
        as_owner({"skill", "./gate", "--run-id", owners_run, "--answers", "answers.json"}, signing_env(), project);
    EXPECT_EQ(continued.status, 0) << continued.out << continued.err;
    EXPECT_EQ(continued.err, "");
    testing::RunOptions nobody{project, {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::chrono::seconds(60)};
    nobody.user = kNobody;
    RunResult removed = testing::run_program("/bin/rm", {"-rf", ".zelk"}, nobody);
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_FALSE(fs::exists(project / ".zelk"));
  }
}

}  // namespace
}  // namespace zelk
