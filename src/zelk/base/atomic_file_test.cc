/*
 * Checks atomic file writing on real files: that a target holds old or new content and no mixture,
 * that failures leave no temporary file, and that links are replaced or refused but not written
 * through. Tests that touch files work in a TempDir of their own and judge the outcome from
 * outside, by content, permission bits, owner and leftover names. Sweeping and locking are tested
 * with pids known to be dead, with separately opened descriptors, and with forked children that
 * act as another user or are killed. Some tests change process-wide state such as the umask and
 * restore it before they end. Checks that need files of another user run only as root, with 65534
 * as the other uid and gid.
 */
#include "zelk/base/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Matches the ".tmp." infix instead of parsing the name, so even a temporary file with a malformed
// pid or suffix would be noticed. It does not descend into subdirectories.
bool has_temp_file(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(".tmp.") != std::string::npos) return true;
  return false;
}

TEST(AtomicFile, WritesPrivateFileAndReplacesExistingTarget) {
  TempDir dir;
  // The first round creates the target and the second replaces it, so the same checks cover both
  // cases.
  for (const char* content : {"first", "second, longer"}) {
    ASSERT_TRUE(write_file_atomically_by_path(dir.path(), "a.json", content, WriteSync::kDurable));
    EXPECT_EQ(read_file(dir.path() / "a.json"), content);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "a.json").c_str(), &st), 0);
  // The mask drops the file type bits; 600 comes from the default TargetMode::kPrivate.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(has_temp_file(dir.path()));
}

TEST(AtomicFile, ReplacesALinkItselfAndASharedFileFollowsTheUmask) {
  TempDir dir;
  write_file(dir.path() / "elsewhere", "kept");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "a.json");
  // With this umask a shared file gets 666 less 027, which is 640: the group loses write and
  // others lose everything. The umask belongs to the whole process, so it is put back before the
  // ASSERT below, which could return early and leave it changed for later tests.
  const mode_t old_mask = ::umask(027);
  auto written = write_file_atomically_by_path(dir.path(), "a.json", "new", WriteSync::kDurable, TargetMode::kShared);
  ::umask(old_mask);
  ASSERT_TRUE(written);
  EXPECT_FALSE(fs::is_symlink(dir.path() / "a.json"));
  EXPECT_EQ(read_file(dir.path() / "a.json"), "new");
  // Had the write gone through the link, this file would hold the new bytes.
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "kept");
  EXPECT_EQ(zelk::testing::permission_bits(dir.path() / "a.json"), 0640u);
}

TEST(AtomicFile, FailedRenameReportsTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  // A file cannot be renamed over a directory, so the write gets as far as a filled temporary file
  // and fails only when putting it in place. That is why the step below is kReplace and not
  // kWrite.
  fs::create_directory(dir.path() / "taken");
  write_file(dir.path() / "taken" / "inside", "x");
  auto result = write_file_atomically_by_path(dir.path(), "taken", "bytes", WriteSync::kNone);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().path, dir.path() / "taken");
  EXPECT_EQ(result.error().error, std::errc::is_a_directory);
  EXPECT_EQ(result.error().message(), "Is a directory");
  EXPECT_EQ(result.error().step, AtomicWriteError::Step::kReplace);
  // The error still names the temporary file although it has been removed, so only its path is
  // examined here, not the file.
  EXPECT_EQ(result.error().temporary.parent_path(), dir.path());
  EXPECT_TRUE(result.error().temporary.filename().string().starts_with(".taken.tmp."));
  EXPECT_FALSE(has_temp_file(dir.path()));
}

// The sweep takes a file apart by the same reading as TemporaryNamesTellTheirTargetAndWriter
// and removes only what a gone writer left for a wanted target: no other
// target's file, no link (nor what it points to), no directory, nothing of
// another user's (tests run as root, which may hand a file to nobody).
TEST(AtomicFile, RemovesOnlyTheTemporaryFilesOfWritersThatDied) {
  const std::string d = std::to_string(zelk::testing::dead_pid());
  const std::string self = std::to_string(::getpid());
  // One directory entry and whether each of the two sweeps should remove it: the sweep for
  // "a.json" alone, and the sweep whose filter accepts every target. The suffixes are short, so
  // these files are judged by pid and not by lock. The name ending in "-5x" is not a temporary
  // name, since x is no hexadecimal digit, and so survives both sweeps.
  struct Entry {
    std::string name;
    enum { kFile, kLink, kDirectory, kForeign } kind;
    bool removed_for_one_target;
    bool removed_for_every_target;
  } entries[] = {
      {".a.json.tmp." + d + "-5", Entry::kFile, true, true},
      {".a.json.tmp." + self + "-5", Entry::kFile, false, false},
      {".b.json.tmp." + d + "-5", Entry::kFile, false, true},
      {".a.json.tmp." + d + "-5x", Entry::kFile, false, false},
      {".a.json.tmp." + d + "-6", Entry::kLink, false, false},
      {".a.json.tmp." + d + "-7", Entry::kDirectory, false, false},
      {".a.json.tmp." + d + "-8", Entry::kForeign, false, false},
      {"a.json", Entry::kFile, false, false},
  };
  // A sweep changes the directory, so each kind of sweep gets a new one filled with the same
  // entries.
  for (bool every_target : {false, true}) {
    SCOPED_TRACE(every_target ? "every target" : "one target");
    TempDir dir;
    for (const auto& e : entries) {
      const fs::path path = dir.path() / e.name;
      if (e.kind == Entry::kFile || e.kind == Entry::kForeign) write_file(path, "half");
      if (e.kind == Entry::kForeign && ::geteuid() == 0) ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
      // The link points at the foreign entry "-8", which is made later in this loop; a link may be
      // created before its target exists. A sweep that followed the link would touch a file it
      // must leave alone.
      if (e.kind == Entry::kLink) fs::create_symlink(dir.path() / (".a.json.tmp." + d + "-8"), path);
      if (e.kind == Entry::kDirectory) fs::create_directory(path);
    }
    if (every_target) {
      remove_dead_writer_temp_files_by_path(dir.path(), [](std::string_view) { return true; });
    } else {
      remove_dead_writer_temp_files_by_path(dir.path(), "a.json");
    }
    for (const auto& e : entries) {
      const bool removed = every_target ? e.removed_for_every_target : e.removed_for_one_target;
      // symlink_status looks at the entry itself, so a remaining link counts as present whatever
      // has become of its target.
      EXPECT_EQ(!fs::exists(fs::symlink_status(dir.path() / e.name)), removed) << e.name;
    }
  }
}

TEST(AtomicFile, MissingDirectoryIsAnIoError) {
  TempDir dir;
  // The missing directory is not created by a plain write. It fails before a temporary file can be
  // made, hence the step kWrite.
  auto result = write_file_atomically_by_path(dir.path() / "absent", "a", "b", WriteSync::kNone);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(result.error().step, AtomicWriteError::Step::kWrite);
}

// Building and parsing are inverse to each other. Among the refused names, "..tmp.1-2" has an
// empty target, ".a.tmp.1-" an empty suffix, "-2F" an uppercase digit, and the last a suffix of 33
// digits where 32 is the limit.
TEST(AtomicFile, TemporaryNamesTellTheirTargetAndWriter) {
  const std::string made = temporary_file_name("sha256:ab.json", 4242, "0f9a");
  EXPECT_EQ(made, ".sha256:ab.json.tmp.4242-0f9a");
  auto parsed = parse_temporary_file_name(made);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->target, "sha256:ab.json");
  EXPECT_EQ(parsed->pid, 4242);
  // A target may itself contain ".tmp.", so the split is at the last one: "a.tmp.b" is the target
  // and 7 the pid. Splitting at the first would leave "b.tmp.7" where the pid should be.
  auto nested = parse_temporary_file_name(".a.tmp.b.tmp.7-1");
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->target, "a.tmp.b");
  // A pid of 0 or below would make a liveness probe address a process group.
  for (const char* other : {"index.json", "index.json.lock", "a.tmp.1-2", "..tmp.1-2", ".a.tmp.0-2", ".a.tmp.-1-2",
                            ".a.tmp.1", ".a.tmp.1-", ".a.tmp.x-2", ".a.tmp.1-2x", ".a.tmp.1-2F", ".a.tmp.12345678901-2",
                            ".a.tmp.1-0123456789abcdef0123456789abcdef0"})
    EXPECT_FALSE(parse_temporary_file_name(other)) << other;
}

// While the pieces are written, the only new name in the directory is the
// temporary file, named for its target and this process; a failing fill
// leaves the old target and no temporary file.
TEST(AtomicFile, WriteInPiecesNamesItsTemporaryFileAndUndoesAFailedFill) {
  TempDir dir;
  write_file(dir.path() / "index.json", "old");
  // Lists every name except the target, so an unexpected extra file shows up as well as a
  // temporary one.
  auto temporaries = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename() != "index.json") names.push_back(entry.path().filename().string());
    return names;
  };
  std::vector<std::string> seen;
  auto written = write_file_atomically_in_pieces_by_path(
      dir.path(), "index.json",
      [&](AtomicFileSink& out) -> std::expected<void, std::error_code> {
        // Taken from inside the fill, the only moment at which a caller's code runs while the
        // temporary file exists under its name.
        seen = temporaries();
        // The three pieces must land in order and without gaps to give the content checked below,
        // {"a":1}.
        for (std::string_view piece : {"{\"a\":", "1", "}"})
          if (auto w = out.write(piece); !w) return w;
        return {};
      },
      WriteSync::kNone);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_file(dir.path() / "index.json"), "{\"a\":1}");
  ASSERT_EQ(seen.size(), 1u);
  auto parsed = parse_temporary_file_name(seen[0]);
  ASSERT_TRUE(parsed) << seen[0];
  EXPECT_EQ(parsed->target, "index.json");
  EXPECT_EQ(parsed->pid, static_cast<long>(::getpid()));
  EXPECT_EQ(temporaries(), std::vector<std::string>{});

  // This fill fails after some bytes have already been written, so the test shows that a partly
  // filled file is dropped and not renamed.
  auto failed = write_file_atomically_in_pieces_by_path(
      dir.path(), "index.json",
      [](AtomicFileSink& out) -> std::expected<void, std::error_code> {
        (void)out.write("partial");
        return std::unexpected(std::make_error_code(std::errc::io_error));
      },
      WriteSync::kNone);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error, std::errc::io_error);
  // The failure is reported for the target, although the bytes were going to the temporary file.
  EXPECT_EQ(failed.error().path, dir.path() / "index.json");
  EXPECT_EQ(read_file(dir.path() / "index.json"), "{\"a\":1}");
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
}

// Only a pid no process has is a gone writer: a live one, even another
// user's, is not, and 0 or -1 would make the probe address process groups.
TEST(AtomicFile, WriterIsGoneOnlyWhenNoProcessHasThePid) {
  const long dead = zelk::testing::dead_pid();
  struct Case {
    long pid;
    bool gone;
  };
  // For 0 and -1 the answer is false, the cautious one: a caller that deletes what gone writers
  // left then deletes nothing.
  for (const Case& c : {Case{dead, true}, Case{static_cast<long>(::getpid()), false}, Case{1, false}, Case{0, false},
                        Case{-1, false}}) {
    EXPECT_EQ(writer_is_gone(c.pid), c.gone) << c.pid;
  }
  if (::geteuid() == 0) {
    // Another user's live process answers the probe with EPERM: a child
    // turned nobody asks about its root parent (exit 0: not gone, 2: gone).
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves by _exit on both paths, so it does not run the parent's exit handlers or
    // flush its copied output buffers. Status 1 means it could not change its user, which keeps
    // that apart from a wrong answer.
    if (child == 0) {
      if (::setuid(65534) != 0) ::_exit(1);
      ::_exit(writer_is_gone(static_cast<long>(::getppid())) ? 2 : 0);
    }
    int status = -1;
    ::waitpid(child, &status, 0);
    // WIFEXITED comes first because the exit status has a meaning only for a child that ended by
    // itself; one killed by a signal must not pass.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// A temporary file whose 32 random digits say its writer holds it locked is
// left over exactly when its lock is free, whatever process has the pid in
// its name (pid 1 of every pid namespace, a reused pid, this one); the
// shorter names of writers from before the lock are judged by their pid.
TEST(AtomicFile, HeldTemporaryFilesAreSweptByTheirLockNotTheirPid) {
  // Exactly kHeldTemporarySuffixDigits hexadecimal digits, which is what marks a name as held; the
  // suffix "0f" below is valid but too short for that.
  const std::string held(32, 'a');
  const std::string dead = std::to_string(zelk::testing::dead_pid());
  struct Case {
    std::string name;
    bool locked;
    bool removed;
  };
  // The first three cases set pid and lock against each other: a live pid with a free lock is
  // removed, a dead pid with a taken lock stays. In the last two no lock is taken and the pid
  // decides, so pid 1 keeps its file and the dead pid loses it.
  const Case cases[] = {
      {".t.tmp.1-" + held, false, true},
      {".t.tmp." + std::to_string(::getpid()) + "-" + held, false, true},
      {".t.tmp." + dead + "-" + held, true, false},
      {".t.tmp.1-0f", false, false},
      {".t.tmp." + dead + "-0f", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(dir.path() / c.name, "partial");
    // An flock lock belongs to the open file description, not to the process. A lock taken through
    // this descriptor therefore also shuts out the sweep, which opens the file anew, although both
    // run in this process. Opening for reading is enough for an exclusive flock.
    const int writer = c.locked ? ::open((dir.path() / c.name).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (c.locked) {
      ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    }
    remove_dead_writer_temp_files_by_path(dir.path(), "t");
    EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed);
    // Closed only after the check, because closing the descriptor frees the lock.
    if (writer >= 0) ::close(writer);
  }
}

// Writers here hold their temporary files locked from their first byte: a
// sweep while the write is at work leaves the file alone, and the file's
// name says it is held.
TEST(AtomicFile, AWriterHoldsItsTemporaryFileWhileItWrites) {
  TempDir dir;
  std::string seen;
  auto written = write_file_atomically_in_pieces_by_path(
      dir.path(), "index.json",
      [&](AtomicFileSink& out) -> std::expected<void, std::error_code> {
        // The directory was empty before the write, so the one name found is the temporary file.
        for (const auto& entry : fs::directory_iterator(dir.path())) seen = entry.path().filename().string();
        // Sweeps for the very target being written. Were the temporary file removed here, the
        // later rename would have nothing to move and the write would fail.
        remove_dead_writer_temp_files_by_path(dir.path(), "index.json");
        return out.write("{}");
      },
      WriteSync::kNone);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(read_file(dir.path() / "index.json"), "{}");
  auto parsed = parse_temporary_file_name(seen);
  ASSERT_TRUE(parsed) << seen;
  EXPECT_TRUE(parsed->held) << seen;
}

// A held file is taken over only once every holder let go, by its writer's
// close or its death by SIGKILL, and then by one taker at a time; another
// user's file never.
TEST(AtomicFile, AHeldFileIsTakenOverOnlyOnceItsHolderLetsGo) {
  TempDir dir;
  auto opened = StoreDirectory::open(dir.path());
  ASSERT_TRUE(opened);
  const StoreDirectory& directory = *opened;
  const int dir_fd = directory.fd();
  {
    // The hold lives until the end of this block; its destruction closes the descriptor and frees
    // the lock, which the take after the block relies on.
    auto hold = write_held_file_atomically(directory, "mine.json", "{}", WriteSync::kNone);
    ASSERT_TRUE(hold) << hold.error().message();
    EXPECT_EQ(read_file(dir.path() / "mine.json"), "{}");
    // The lock follows the open file through its rename, so it is met under the final name too.
    // The attempt fails even in the holder's own process, since it uses another open of the file.
    EXPECT_FALSE(take_released_file(dir_fd, "mine.json"));
  }
  // Kept in a variable so that the lock stays taken; a discarded result would free it at once and
  // let the next attempt succeed.
  auto taken = take_released_file(dir_fd, "mine.json");
  EXPECT_TRUE(taken);
  EXPECT_FALSE(take_released_file(dir_fd, "mine.json"));

  // The child sends one byte once it holds its file, so the parent does not look before the lock
  // exists. The parent closes its own writing end before reading: if the child exits early, the
  // read then meets end of file instead of blocking forever.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto hold = write_held_file_atomically(directory, "child.json", "{}", WriteSync::kNone);
    if (!hold || ::write(ready[1], "x", 1) != 1) ::_exit(1);
    // The child must stay alive with `hold` in scope, so that it is SIGKILL, and not a destructor,
    // that frees the lock.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool wrote = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  // Only recorded here and asserted after the child has been killed and reaped. A failing ASSERT
  // before that would return from the test and leave the child paused for good. The wait also
  // makes sure the kernel has closed the child's descriptors before its file is taken below.
  const bool held_while_alive = !take_released_file(dir_fd, "child.json");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(wrote);
  EXPECT_TRUE(held_while_alive);
  EXPECT_TRUE(take_released_file(dir_fd, "child.json"));

  // Nobody holds this file's lock, so its owner is the only reason to refuse it.
  if (::geteuid() == 0) {
    write_file(dir.path() / "theirs.json", "{}");
    ASSERT_EQ(::chown((dir.path() / "theirs.json").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(take_released_file(dir_fd, "theirs.json"));
  }
  ::close(dir_fd);
}

TEST(AtomicFile, CreateAcceptsIdenticalContentAndRefusesDifferentContent) {
  TempDir dir;
  EXPECT_EQ(create_file_atomically_by_path(dir.path(), "r.json", "abc", WriteSync::kNone), CreateOutcome::kWritten);
  EXPECT_EQ(create_file_atomically_by_path(dir.path(), "r.json", "abc", WriteSync::kNone),
            CreateOutcome::kIdenticalExists);
  // One of the same length, one shorter and one longer: comparing only sizes, or only the common
  // beginning, would let one of them pass as identical.
  for (const char* other : {"abd", "ab", "abcd"}) {
    auto result = create_file_atomically_by_path(dir.path(), "r.json", other, WriteSync::kNone);
    ASSERT_FALSE(result) << other;
    EXPECT_EQ(result.error().kind, AtomicWriteError::Kind::kConflict);
  }
  EXPECT_EQ(read_file(dir.path() / "r.json"), "abc");
}

TEST(AtomicFile, RacingCreatorsOfOneNameNeverBothWin) {
  // With equal contents the losers must report kIdenticalExists; with different ones they must
  // fail with kConflict. Either way exactly one thread may report kWritten.
  for (bool same_content : {true, false}) {
    TempDir dir;
    constexpr int kWriters = 8;
    // Sized before the threads start, and each thread assigns only its own element, so no lock is
    // needed; the results are read after all threads are joined.
    std::vector<std::expected<CreateOutcome, AtomicWriteError>> results(kWriters, CreateOutcome::kWritten);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      // `i` is captured by value because the loop goes on changing it while the threads run. All
      // writers share one pid, so only the random digits keep their temporary names apart.
      writers.emplace_back([&, i] {
        std::string content = same_content ? "one content" : "content " + std::to_string(i);
        results[i] = create_file_atomically_by_path(dir.path(), "key", content, WriteSync::kNone);
      });
    }
    for (auto& w : writers) w.join();
    int written = 0;
    for (int i = 0; i < kWriters; ++i) {
      if (results[i] && *results[i] == CreateOutcome::kWritten) {
        ++written;
        if (!same_content) {
          // The thread that reports kWritten must be the one whose bytes are in the file; a later
          // writer replacing them would show here.
          EXPECT_EQ(read_file(dir.path() / "key"), "content " + std::to_string(i));
        }
      } else if (same_content) {
        EXPECT_EQ(results[i], CreateOutcome::kIdenticalExists);
      } else {
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().kind, AtomicWriteError::Kind::kConflict);
      }
    }
    EXPECT_EQ(written, 1) << (same_content ? "same content" : "different content");
    EXPECT_FALSE(has_temp_file(dir.path()));
  }
}

TEST(AtomicFile, CreateNeverOpensOrReplacesALinkInTheWay) {
  TempDir dir;
  // The same bytes as are written below: if the link were followed, the call would report
  // kIdenticalExists instead of a conflict.
  write_file(dir.path() / "elsewhere", "abc");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "r.json");
  auto result = create_file_atomically_by_path(dir.path(), "r.json", "abc", WriteSync::kNone);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AtomicWriteError::Kind::kConflict);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "r.json"));
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "abc");
}

TEST(AtomicFile, ReadRegularFileRefusesFifosDirectoriesAndOversizedFiles) {
  TempDir dir;
  write_file(dir.path() / "small", "12345");
  // No process has this FIFO open for writing, so an ordinary blocking open for reading would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with 4.
  EXPECT_EQ(read_regular_file(dir.path() / "small", 5), "12345");
  EXPECT_EQ(read_regular_file(dir.path() / "small", 4).error(), std::errc::file_too_large);
  EXPECT_EQ(read_regular_file(dir.path() / "fifo", 10).error(), std::errc::invalid_argument);
  EXPECT_EQ(read_regular_file(dir.path(), 10).error(), std::errc::is_a_directory);
  EXPECT_EQ(read_regular_file(dir.path() / "nope", 10).error(), std::errc::no_such_file_or_directory);
}


TEST(AtomicFile, ReplacingCanKeepTheReplacedFilesMode) {
  TempDir dir;
  write_file(dir.path() / "v.json", "old");
  // Bits that differ from the 600 of a private write, so keeping them can be told from falling
  // back to that default.
  ASSERT_EQ(::chmod((dir.path() / "v.json").c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomically_by_path(dir.path(), "v.json", "new", WriteSync::kNone, TargetMode::kKeepExisting));
  EXPECT_EQ(read_file(dir.path() / "v.json"), "new");
  EXPECT_EQ(zelk::testing::permission_bits(dir.path() / "v.json"), 0640u);
  // There is no earlier file whose bits could be kept, so the new one is private.
  ASSERT_TRUE(
      write_file_atomically_by_path(dir.path(), "fresh.json", "x", WriteSync::kNone, TargetMode::kKeepExisting));
  EXPECT_EQ(zelk::testing::permission_bits(dir.path() / "fresh.json"), 0600u);
}

TEST(AtomicFileBelow, CreatesMissingDirectoriesAndComparesExistingFiles) {
  TempDir dir;
  EXPECT_EQ(create_file_below(dir.path(), "a/b/c.txt", "abc", WriteSync::kNone), CreateOutcome::kWritten);
  EXPECT_EQ(read_file(dir.path() / "a/b/c.txt"), "abc");
  EXPECT_EQ(create_file_below(dir.path(), "a/b/c.txt", "abc", WriteSync::kNone), CreateOutcome::kIdenticalExists);
  auto different = create_file_below(dir.path(), "a/b/c.txt", "abd", WriteSync::kNone);
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().kind, AtomicWriteError::Kind::kConflict);
  EXPECT_EQ(read_file_below_by_path(dir.path(), "a/b/c.txt", 3).value(), std::optional<std::string>("abc"));
  EXPECT_EQ(read_file_below_by_path(dir.path(), "a/b/c.txt", 2).error(), std::errc::file_too_large);
  // Absence is an empty result and not an error, whether a directory on the way is missing, as
  // here, or the root itself, as in the next line.
  EXPECT_EQ(read_file_below_by_path(dir.path(), "a/x/c.txt", 10).value(), std::nullopt);
  EXPECT_EQ(read_file_below_by_path(dir.path() / "absent", "c.txt", 10).value(), std::nullopt);
  // "a/../b" would stay below the root, yet is refused for its ".." piece; the empty path names no
  // file at all.
  for (const char* bad : {"../escape", "a/../b", "/abs", ""}) {
    auto refused = create_file_below(dir.path(), bad, "x", WriteSync::kNone);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().error, std::errc::invalid_argument) << bad;
  }
  EXPECT_FALSE(has_temp_file(dir.path() / "a/b"));
}

TEST(AtomicFileBelow, FollowsNoLinkOnTheWayNorAtTheTarget) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "c.txt", "abc");
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a");
  // The link leads to a directory that exists and holds a readable c.txt, so following it would
  // succeed; the failures below can only come from refusing the link.
  fs::create_directory_symlink(outside, root / "a/linked");
  fs::create_symlink(outside / "c.txt", root / "a/target.txt");
  ASSERT_EQ(::mkfifo((root / "a/fifo").c_str(), 0600), 0);

  auto through_parent = create_file_below(root, "a/linked/new.txt", "n", WriteSync::kNone);
  ASSERT_FALSE(through_parent);
  EXPECT_EQ(through_parent.error().error, std::errc::not_a_directory);
  // The path in the error is the link that stopped the walk, not the file asked for.
  EXPECT_EQ(through_parent.error().path, root / "a/linked");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(read_file_below_by_path(root, "a/linked/c.txt", 10).error(), std::errc::not_a_directory);

  // The file behind this link already holds "abc", so a followed link would look like identical
  // content.
  auto onto_link = create_file_below(root, "a/target.txt", "abc", WriteSync::kNone);
  ASSERT_FALSE(onto_link);
  EXPECT_EQ(onto_link.error().kind, AtomicWriteError::Kind::kConflict);
  // A link at the file itself gives ELOOP, while one in place of a directory on the way gave
  // ENOTDIR above.
  EXPECT_EQ(read_file_below_by_path(root, "a/target.txt", 10).error(), std::errc::too_many_symbolic_link_levels);

  auto onto_fifo = create_file_below(root, "a/fifo", "x", WriteSync::kNone);
  ASSERT_FALSE(onto_fifo);
  EXPECT_EQ(onto_fifo.error().kind, AtomicWriteError::Kind::kConflict);
  EXPECT_EQ(read_file_below_by_path(root, "a/fifo", 10).error(), std::errc::invalid_argument);
  EXPECT_EQ(read_file(outside / "c.txt"), "abc");
}

TEST(AtomicFileBelow, ReplacesOnlyRegularFilesAndMakesDirectoriesFollowingNoLink) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "c.txt", "abc");
  const fs::path root = dir.path() / "root";
  // `root` does not exist yet. Its parent is passed as the root, so this one call makes both
  // "root" and "a" on the way to the file.
  ASSERT_TRUE(replace_file_below(root.parent_path(), "root/a/new.txt", "one", WriteSync::kNone));
  EXPECT_EQ(zelk::testing::permission_bits(root / "a/new.txt"), 0600u);
  // Moves the bits away from the 600 of a new file, so that the 644 found after the replacement
  // must have been kept.
  ASSERT_EQ(::chmod((root / "a/new.txt").c_str(), 0644), 0);
  ASSERT_TRUE(replace_file_below(root, "a/new.txt", "two", WriteSync::kNone));
  EXPECT_EQ(read_file(root / "a/new.txt"), "two");
  EXPECT_EQ(zelk::testing::permission_bits(root / "a/new.txt"), 0644u);
  EXPECT_FALSE(has_temp_file(root / "a"));

  fs::create_directory_symlink(outside, root / "linked");
  fs::create_symlink(outside / "c.txt", root / "a/target.txt");
  ASSERT_EQ(::mkfifo((root / "a/fifo").c_str(), 0600), 0);
  fs::create_directories(root / "a/dir");
  auto through_parent = replace_file_below(root, "linked/c.txt", "x", WriteSync::kNone);
  ASSERT_FALSE(through_parent);
  EXPECT_EQ(through_parent.error().error, std::errc::not_a_directory);
  // Unlike write_file_atomically, which replaces a link by the file, this refuses everything but a
  // regular file: here a link, a FIFO and a directory.
  for (const char* target : {"a/target.txt", "a/fifo", "a/dir"}) {
    auto refused = replace_file_below(root, target, "x", WriteSync::kNone);
    ASSERT_FALSE(refused) << target;
    EXPECT_EQ(refused.error().kind, AtomicWriteError::Kind::kConflict) << target;
  }
  EXPECT_EQ(read_file(outside / "c.txt"), "abc");
  EXPECT_TRUE(fs::is_symlink(root / "a/target.txt"));

  // "a/dir" is there already and only x and y are made, so an existing directory on the way is no
  // error.
  ASSERT_TRUE(create_directories_below(root, "a/dir/x/y"));
  EXPECT_TRUE(fs::is_directory(root / "a/dir/x/y"));
  auto linked_dir = create_directories_below(root, "linked/z");
  ASSERT_FALSE(linked_dir);
  EXPECT_EQ(linked_dir.error().error, std::errc::not_a_directory);
  EXPECT_FALSE(fs::exists(outside / "z"));
}

// Root writing into another user's directory gives that user what each
// writer makes there, files and the directories made on the way, before
// they have their names; a link in the way (the target of a replacing write)
// is replaced, and what it points at stays as it was. In this process's own
// directory nothing is given away.
TEST(AtomicFileOwner, WritersGiveWhatTheyMakeToTheOwnerTheyAreGiven) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives files to another user";
  TempDir dir;
  const fs::path others = dir.path() / "others";
  fs::create_directories(others);
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  auto mine = StoreDirectory::open(dir.path());
  ASSERT_TRUE(mine);
  // No owner means that files need not be given away: the directory belongs to this process's own
  // user.
  EXPECT_EQ(mine->owner(), std::nullopt);
  auto opened = StoreDirectory::open(others);
  ASSERT_TRUE(opened);
  const StoreDirectory& store = *opened;
  ASSERT_EQ(store.owner(), (FileOwner{65534, 65534}));
  // Stays root's and outside the store. The link to it is the first case's target, and the checks
  // after the loop show that neither its owner nor its content changed.
  write_file(dir.path() / "roots", "root's");
  fs::create_symlink(dir.path() / "roots", others / "linked");

  struct Case {
    const char* name;
    fs::path made;  // what the write makes, below `others`
    // Runs one writer and tells whether it succeeded; it captures `store` by reference, which
    // outlives the cases.
    std::function<bool()> write;
  };
  const Case cases[] = {
      {"write_file_atomically over a link", "linked",
       [&] { return write_file_atomically(store, "linked", "x", WriteSync::kNone, TargetMode::kPrivate).has_value(); }},
      {"write_file_atomically_in_pieces", "pieces",
       [&] {
         // Uses kShared, so giving the file away is also tested with permission bits other than
         // the private ones.
         return write_file_atomically_in_pieces(
                    store, "pieces", [](AtomicFileSink& out) { return out.write("x"); }, WriteSync::kNone,
                    TargetMode::kShared)
             .has_value();
       }},
      {"create_file_atomically", "created",
       [&] { return create_file_atomically(store, "created", "x", WriteSync::kDurable).has_value(); }},
      {"write_held_file_atomically", "held",
       [&] { return write_held_file_atomically(store, "held", "x", WriteSync::kNone).has_value(); }},
      {"replace_regular_file below directories made", "a/b/replaced",
       [&] {
         // kMake creates "a" and "b" first; the write goes through the directory this returns, and
         // is skipped when that failed.
         auto below = store.beneath("a/b", StoreDirectory::Missing::kMake);
         return below && replace_regular_file(*below, "replaced", "x", WriteSync::kNone).has_value();
       }},
      {"directories made below", "c/d",
       [&] { return store.beneath("c/d", StoreDirectory::Missing::kMake).has_value(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.write());
    fs::path path = others;
    // Checks every level and not just the last: for "a/b/replaced" it visits a, then a/b, then the
    // file, so a directory on the way left as root's would be caught.
    for (const auto& piece : c.made) {
      path /= piece;
      struct stat st {};
      // lstat examines the entry itself. Together with the type check below it proves that
      // "linked" is now a regular file and no longer a link.
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, 65534u) << path;
      EXPECT_EQ(st.st_gid, 65534u) << path;
      EXPECT_TRUE(S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) << path;
    }
  }
  struct stat roots {};
  ASSERT_EQ(::lstat((dir.path() / "roots").c_str(), &roots), 0);
  EXPECT_EQ(roots.st_uid, 0u);
  EXPECT_EQ(read_file(dir.path() / "roots"), "root's");

  // Without an owner, a write into the same directory keeps what it makes.
  ASSERT_TRUE(write_file_atomically_by_path(others, "kept", "x", WriteSync::kNone));
  struct stat kept {};
  ASSERT_EQ(::lstat((others / "kept").c_str(), &kept), 0);
  EXPECT_EQ(kept.st_uid, 0u);
}

// Directories made below the nearest one that exists are its owner's when
// that is another user (and are made with the bits asked for), reached as a
// link or not; below this process's own directory they stay this process's,
// reached through a link in another user's directory too. A directory
// already there is left as it is.
TEST(AtomicFileOwner, DirectoriesMadeGoToTheOwnerOfTheNearestExistingOne) {
  if (::geteuid() != 0) GTEST_SKIP() << "gives directories to another user";
  TempDir dir;
  const fs::path others = dir.path() / "others";
  // Made by root, and the chown below changes only `others` itself, so "roots" remains root's
  // inside another user's directory.
  fs::create_directories(others / "roots");
  ASSERT_EQ(::chown(others.c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(others, dir.path() / "linked");
  // One request with the first directory it should make; `uid` is the expected owner and, as both
  // ids are equal here, the expected group too.
  struct Case {
    const char* name;
    fs::path asked;  // what is asked for
    fs::path made;   // the first directory made, and the last
    uid_t uid;
  };
  const Case cases[] = {
      {"below another user's directory", others / "a/b", others / "a", 65534},
      {"with a trailing slash and a dot", others / "c/./d/", others / "c", 65534},
      {"below this process's own directory", dir.path() / "mine/e", dir.path() / "mine", 0},
      {"below a link to another user's directory", dir.path() / "linked/f/g", others / "f", 65534},
      {"below a directory of this process's in another user's", others / "roots/h", others / "roots/h", 0},
  };
  // 0750 shares no bit with 022, so the mode asked for arrives unchanged and can be compared
  // exactly, whatever umask the test was started with.
  const mode_t mask = ::umask(022);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(create_directories_for_ancestor_owner(c.asked, 0750));
    // The second call finds everything in place and must succeed without changing owner or mode,
    // which are checked only after it.
    ASSERT_TRUE(create_directories_for_ancestor_owner(c.asked, 0750));
    // Normalizing turns "c/./d/" into "c/d/", the directory really made. Checking the first and
    // the last one made shows that ownership was given along the whole new chain.
    for (const fs::path& path : {c.made, c.asked.lexically_normal()}) {
      struct stat st {};
      ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_uid, c.uid) << path;
      EXPECT_EQ(st.st_gid, c.uid) << path;
      // Compares the whole mode, so a wrong file type or an unexpected set-id or sticky bit fails
      // as well.
      EXPECT_EQ(st.st_mode, S_IFDIR | 0750) << path;
    }
  }
  ::umask(mask);
  // Making "h" inside it must not have changed the owner of the directory that was already there.
  struct stat st {};
  ASSERT_EQ(::lstat((others / "roots").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  // An ordinary file where a directory is needed stops the walk with ENOTDIR.
  write_file(others / "file", "x");
  auto in_file = create_directories_for_ancestor_owner(others / "file/i", 0700);
  ASSERT_FALSE(in_file);
  EXPECT_EQ(in_file.error(), std::errc::not_a_directory);
  // "mine" exists because the third case above made it. The link lies in another user's directory
  // but leads to one of root's, and it is the directory reached that decides: j stays root's.
  fs::create_directory_symlink(dir.path() / "mine", others / "planted");
  auto through_link = create_directories_for_ancestor_owner(others / "planted/j/k", 0700);
  EXPECT_TRUE(through_link);
  ASSERT_EQ(::lstat((dir.path() / "mine/j").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
}

}  // namespace
}  // namespace zelk::base
