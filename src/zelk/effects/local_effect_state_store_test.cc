// The local effect-state file: where it is, what a damaged file gives, the
// permission bits of what it writes, and its lock between processes (a live
// holder makes others wait, a killed holder's lock is taken over at once).
#include "zelk/effects/local_effect_state_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "zelk/base/atomic_file.h"
#include "zelk/effects/effect_state_test_support.h"

namespace zelk::effects {
namespace {

namespace fs = std::filesystem;
using namespace zelk::effects::testing;
using zelk::testing::permission_bits;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// The contention test has two writers record this many intents of 1 each, so it expects 2 x 25 =
// 50 intents and a reserved total of 50.
constexpr int kRecordsPerWriter = 25;

// A failed load is reported as a test failure, but the caller still gets a store, holding an empty
// document, so it can use the pointer without a null check. The load takes no lock, so what the
// store holds may be out of date as soon as another writer finishes.
std::unique_ptr<LocalEffectStateStore> open_local(const fs::path& path) {
  auto document = load_effect_state_document(path);
  EXPECT_TRUE(document.has_value()) << document.error().message();
  return std::make_unique<LocalEffectStateStore>(path, document ? std::move(*document) : EffectStateDocument{});
}

// Records intents "<prefix>-<i>" of 1 each, opening a store for every one as
// the payment family does. The number of failures.
int record_intents(const fs::path& path, const std::string& prefix) {
  int failures = 0;
  for (int i = 0; i < kRecordsPerWriter; ++i) {
    // The copy loaded here may already be behind the other process's writes. That does no harm,
    // because the change itself is made on a fresh read under the lock.
    auto store = open_local(path);
    if (!store->record_finality_intent("payment", intent(prefix + "-" + std::to_string(i), 1), run_scope(1000),
                                       std::nullopt)) {
      ++failures;
    }
  }
  return failures;
}

// A child process that runs `body` and exits with its result.
pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  // _exit skips exit handlers, stdio flushing and the destructors of objects copied from the
  // parent, such as the test's TempDir. With a plain return the child would go on to run the rest
  // of the parent's test. Only the low 8 bits of the result survive, which is enough for a failure
  // count of at most 25.
  if (pid == 0) ::_exit(body());
  return pid;
}

// Waits for the child and folds both ways of ending into one number, as shells do: a child that
// returned 1 gives 1, one killed by SIGKILL (9) gives 128 + 9 = 137. Waiting also reaps the child.
// Until then a killed process remains as a zombie whose pid still exists.
int exit_code(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(LocalEffectStateStore, ResolvesItsPathFromTheEnvironment) {
  // The cases fix the precedence and the meaning of blank. The state path wins over the receipt
  // directory, and a path of only spaces falls through to it. " /x" is not blank and is used
  // untrimmed; as it begins with a space and not "/", it counts as relative and gives "/work/ /x".
  struct Case {
    base::Environment::Map env;
    std::optional<std::string> expected;
  } cases[] = {
      {{{"ZELK_EFFECT_STATE_PATH", "state/fx.json"}, {"ZELK_RECEIPT_DIR", "/r"}}, "/work/state/fx.json"},
      {{{"ZELK_EFFECT_STATE_PATH", "/abs/fx.json"}}, "/abs/fx.json"},
      {{{"ZELK_EFFECT_STATE_PATH", " /x"}}, "/work/ /x"},
      {{{"ZELK_EFFECT_STATE_PATH", "   "}, {"ZELK_RECEIPT_DIR", "/r"}}, "/r/effect-state.json"},
      {{{"ZELK_RECEIPT_DIR", "receipts"}}, "/work/receipts/effect-state.json"},
      {{{"ZELK_RECEIPT_DIR", ""}}, std::nullopt},
      {{{"ZELK_RECEIPT_DIR", " \t"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto path = resolve_effect_state_path(base::Environment(c.env), "/work");
    EXPECT_EQ(path ? std::optional(path->string()) : std::nullopt, c.expected);
  }
}

TEST(LocalEffectStateStore, LoadsAMissingFileAsEmptyAndRefusesDamagedOnes) {
  TempDir dir;
  // More than one directory level is missing, so the check on the parent below shows that loading
  // made no directory on the way to its empty document.
  const fs::path missing = dir.path() / "no" / "such" / "effect-state.json";
  auto empty = load_effect_state_document(missing);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, EffectStateDocument{});
  EXPECT_FALSE(fs::exists(missing.parent_path()));

  const fs::path path = dir.path() / "effect-state.json";
  // The last two cases fix the order of the checks: an unsupported version is reported as such
  // only when the document has its required fields. Without `families` the same version gives a
  // parse error, placed at column 41, the closing brace of that 41-character text.
  struct Case {
    std::string content;
    std::string message;
  } cases[] = {
      {"", "failed to parse effect state " + path.string() + ": EOF while parsing a value at line 1 column 0"},
      {R"({"schema_version":"zelk.effect_state.v2","families":{}})",
       "effect state " + path.string() + " has unsupported schema version zelk.effect_state.v2"},
      {R"({"schema_version":"zelk.effect_state.v2"})",
       "failed to parse effect state " + path.string() + ": missing field `families` at line 1 column 41"},
  };
  for (const auto& c : cases) {
    write_file(path, c.content);
    auto loaded = load_effect_state_document(path);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().message(), c.message);
  }
  fs::remove(path);
  // A directory under the state file's name exists but cannot be read as a file, so it must give
  // ReadFailed and not pass for a missing, empty state. Only the start of the message is compared,
  // which leaves the reason after it open.
  fs::create_directory(path);
  auto unreadable = load_effect_state_document(path);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), EffectStateError::Kind::kReadFailed);
  EXPECT_TRUE(unreadable.error().message().starts_with("failed to read effect state " + path.string() + ": "));

  // std::filesystem gives "/" as its own parent, so a test for an empty parent path alone would
  // not catch this case.
  auto no_parent = lock_effect_state_file("/");
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().message(), "effect state path / has no parent directory");
}

TEST(LocalEffectStateStore, WritesPrivateFilesUnderAnOpenUmaskAndClearsDeadWritersTemporaries) {
  TempDir dir;
  const fs::path path = dir.path() / "a" / "b" / "effect-state.json";
  // With nothing masked, the bits seen below are the ones the code asked for; a usual umask could
  // hide a mode that is too wide. The setting belongs to the whole process, so it is put back once
  // the files are written.
  const mode_t old_umask = ::umask(0);
  {
    // The block ends the lock's life before the store writes. If it were still held,
    // record_finality_intent below would wait out the whole timeout and fail.
    auto lock = lock_effect_state_file(path);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    EXPECT_EQ(lock->lock_path(), dir.path() / "a" / "b" / ".effect-state.json.lock");
    EXPECT_EQ(permission_bits(lock->lock_path()), 0600u);
    EXPECT_EQ(read_file(lock->lock_path()), std::to_string(::getpid()) + "\n");
  }
  EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / ".effect-state.json.lock"));

  // The two temporary names differ only in the pid, so the pid alone must decide which file is
  // removed.
  const fs::path dead_temp =
      path.parent_path() / base::temporary_file_name("effect-state.json", zelk::testing::dead_pid(), "1");
  const fs::path live_temp = path.parent_path() / base::temporary_file_name("effect-state.json", ::getpid(), "1");
  write_file(dead_temp, "half");
  write_file(live_temp, "half");

  auto store = open_local(path);
  ASSERT_TRUE(store->record_finality_intent("payment", intent("k1", 5), run_scope(10), std::nullopt));
  ::umask(old_umask);
  EXPECT_EQ(permission_bits(dir.path() / "a"), 0700u);
  EXPECT_EQ(permission_bits(dir.path() / "a" / "b"), 0700u);
  EXPECT_EQ(permission_bits(path), 0600u);
  EXPECT_FALSE(fs::exists(dead_temp));
  // A temporary file with a running process's pid may still be in the middle of a write, so
  // clearing it could break that writer's rename.
  EXPECT_TRUE(fs::exists(live_temp));
}

TEST(LocalEffectStateStore, LookupsAnswerFromTheStoresOwnCopy) {
  TempDir dir;
  const fs::path path = dir.path() / "effect-state.json";
  // Opened while the file is missing, so this store's copy is empty. It stays so after another
  // store writes, because a look-up answers from memory and does not read the file again.
  auto early = open_local(path);
  ASSERT_TRUE(open_local(path)->record_idempotency_entry("payment", entry("k1")));
  EXPECT_EQ(early->get_idempotency_entry("payment", key_of("k1")), nullptr);
  auto late = open_local(path);
  ASSERT_NE(late->get_idempotency_entry("payment", key_of("k1")), nullptr);
  EXPECT_EQ(*late->get_idempotency_entry("payment", key_of("k1")), entry("k1"));
}

TEST(LocalEffectStateStore, RefusesAStateItCouldNotReadBackAndKeepsTheFile) {
  TempDir dir;
  const fs::path path = dir.path() / "effect-state.json";
  auto store = open_local(path);
  ASSERT_TRUE(store->record_idempotency_entry("payment", entry("k1")));
  const std::string before = read_file(path);
  // JSON has no form for NaN, so the failure comes while the text is being made, before the state
  // file is replaced.
  auto refused = store->record_idempotency_entry("payment", entry("k2", {{"x", base::JsonValue(std::nan(""))}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "failed to serialize effect state " + path.string() + ": non-finite numbers are not valid JSON");
  EXPECT_EQ(read_file(path), before);
  // The store's own copy must change only after a successful write. Otherwise a look-up would
  // report an entry that the file does not hold.
  EXPECT_EQ(store->get_idempotency_entry("payment", key_of("k2")), nullptr);
}

// A state file that is a symbolic link is neither read nor written through:
// the first load and a change are refused naming the link, and the file it
// leads to and the link stay as they were. A state whose directory is
// reached through a link (a store kept elsewhere) loads as it is.
TEST(LocalEffectStateStore, AStateFileThatIsALinkIsNeitherReadNorWrittenThrough) {
  TempDir dir;
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  {
    auto other = open_local(elsewhere);
    ASSERT_TRUE(other->record_idempotency_entry("payment", entry("k1")));
  }
  const std::string before = read_file(elsewhere);
  const fs::path path = dir.path() / "store" / "effect-state.json";
  fs::create_directories(path.parent_path());
  fs::create_symlink(elsewhere, path);
  // The path appears twice: first as the state being read, then as the link named in the reason.
  const std::string refusal = "failed to read effect state " + path.string() + ": " + path.string() +
                              " is a symbolic link, which store writes and zelk verify never follow";
  auto loaded = load_effect_state_document(path);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), refusal);
  // A store that loaded its state before the link was put in its place.
  auto store = std::make_unique<LocalEffectStateStore>(path, EffectStateDocument{});
  // Here the refusal must come from the fresh read made under the lock, since building the store
  // directly skipped the load that would have refused earlier.
  auto refused = store->record_idempotency_entry("payment", entry("k2"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), refusal);
  EXPECT_EQ(read_file(elsewhere), before);
  EXPECT_TRUE(fs::is_symlink(path));
  // The failed change must also release its lock, or the next writer would find it still there.
  EXPECT_FALSE(fs::exists(path.parent_path() / ".effect-state.json.lock"));

  // Only the directory is reached through a link here; the state file inside is a regular copy, so
  // the load must succeed.
  const fs::path kept = dir.path() / "kept";
  fs::create_directories(kept);
  fs::copy_file(elsewhere, kept / "effect-state.json");
  fs::create_directory_symlink(kept, dir.path() / "through");
  auto through = load_effect_state_document(dir.path() / "through" / "effect-state.json");
  ASSERT_TRUE(through.has_value()) << through.error().message();
  EXPECT_NE(through->families.find("payment"), through->families.end());
}

TEST(LocalEffectStateStore, TwoContendingProcessesLoseNoRecord) {
  TempDir dir;
  const fs::path path = dir.path() / "effect-state.json";
  // The child is forked before the parent opens a store, so the two share no store object or lock
  // descriptor and meet only through the files.
  const pid_t child = fork_child([&] { return record_intents(path, "child"); });
  EXPECT_EQ(record_intents(path, "parent"), 0);
  EXPECT_EQ(exit_code(child), 0);

  auto document = load_effect_state_document(path);
  ASSERT_TRUE(document.has_value());
  const EffectFamilyState& state = document->families.at("payment");
  // The prefixes keep the keys apart ("child-0", "parent-0"), so a write based on a stale read
  // would show as fewer than 50 intents.
  EXPECT_EQ(state.finality_intents.size(), 2u * kRecordsPerWriter);
  // Every intent uses the same run scope, so the first ledger entry is expected to hold the whole
  // sum. This catches a lost update to the total even if the intents themselves were all kept.
  EXPECT_EQ(state.run_spend_ledger.begin()->second.reserved_minor, 2u * kRecordsPerWriter);
  EXPECT_FALSE(fs::exists(dir.path() / ".effect-state.json.lock"));
}

TEST(LocalEffectStateStore, AKilledHoldersLockIsTakenOverAtOnce) {
  TempDir dir;
  const fs::path path = dir.path() / "effect-state.json";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  // The child sends its byte only after it has the lock, then sleeps with the lock held. SIGKILL
  // runs no destructor, so the lock file is left behind with the dead holder's pid in it.
  const pid_t holder = fork_child([&] {
    auto lock = lock_effect_state_file(path);
    if (!lock) return 1;
    (void)::write(ready[1], "x", 1);
    ::pause();
    return 0;
  });
  char byte = 0;
  // Blocks until the holder has the lock; killing it sooner could leave no lock file to take over.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  ::close(ready[1]);
  EXPECT_EQ(read_file(dir.path() / ".effect-state.json.lock"), std::to_string(holder) + "\n");
  ::kill(holder, SIGKILL);
  // Besides checking how the holder ended, this reaps it, so its pid no longer names a process
  // when the writer below looks for the holder.
  EXPECT_EQ(exit_code(holder), 128 + SIGKILL);
  // Dated an hour ahead, the lock never grows old during the wait: only
  // seeing that its holder is dead lets a writer in before the wait runs out.
  const timespec ahead[2] = {{::time(nullptr) + 3600, 0}, {::time(nullptr) + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / ".effect-state.json.lock").c_str(), ahead, 0), 0);

  auto store = open_local(path);
  auto recorded = store->record_finality_intent("payment", intent("k1", 1), std::nullopt, std::nullopt);
  EXPECT_TRUE(recorded.has_value()) << recorded.error().message();
  EXPECT_FALSE(fs::exists(dir.path() / ".effect-state.json.lock"));

  // A holder that died before writing its pid leaves an empty lock; once it
  // is older than the wait it is taken over too.
  write_file(dir.path() / ".effect-state.json.lock", "");
  // An empty lock names no pid to check, so its age has to decide. Ten seconds is twice the
  // 5-second wait, well past the limit.
  const timespec old_times[2] = {{::time(nullptr) - 10, 0}, {::time(nullptr) - 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir.path() / ".effect-state.json.lock").c_str(), old_times, 0), 0);
  EXPECT_TRUE(store->record_finality_intent("payment", intent("k2", 1), std::nullopt, std::nullopt));
}

TEST(LocalEffectStateStore, ALiveHolderMakesAWriterTimeOutAndLeavesTheFileAsItWas) {
  TempDir dir;
  const fs::path path = dir.path() / "effect-state.json";
  auto store = open_local(path);
  ASSERT_TRUE(store->record_finality_intent("payment", intent("k1", 1), std::nullopt, std::nullopt));
  const std::string before = read_file(path);
  // Held until the end of the test by this same process, whose pid is plainly alive. A flock
  // belongs to the open file and not to the process, so a second open in one process conflicts
  // just as another process's would.
  auto held = lock_effect_state_file(path);
  ASSERT_TRUE(held.has_value());

  // The steady clock does not jump when the system time is set, so the lower bound below holds.
  // This test therefore takes at least five seconds.
  const auto started = std::chrono::steady_clock::now();
  auto waited = store->record_finality_intent("payment", intent("k2", 1), std::nullopt, std::nullopt);
  ASSERT_FALSE(waited.has_value());
  EXPECT_GE(std::chrono::steady_clock::now() - started, kEffectStateLockTimeout);
  EXPECT_EQ(waited.error().message(), "failed to lock effect state " + path.string() + ": timed out waiting for lock " +
                                          (dir.path() / ".effect-state.json.lock").string());
  EXPECT_EQ(read_file(path), before);
  // A look-up needs no lock.
  EXPECT_NE(store->get_finality_intent("payment", key_of("k1")), nullptr);
}

}  // namespace
}  // namespace zelk::effects
