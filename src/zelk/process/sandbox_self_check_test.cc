#include "zelk/process/sandbox_self_check.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/process/supervisor_protocol.h"
#include "zelk/process/supervisor_testing.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;
using zelk::process::testing::run_supervisor;
using zelk::process::testing::SupervisorRun;

HiddenHostPath identity_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return HiddenHostPath{path, st.st_dev, st.st_ino};
}

// The host path the supervisor must not see is one no bind covers; a bind of
// "/" lies beneath the sandbox's own /tmp.
TEST(SandboxSelfCheck, NamesAHostPathNoBindCovers) {
  const std::vector<fs::path> own = {"/proc", "/dev", "/tmp"};
  struct Case {
    std::vector<fs::path> binds;
    std::optional<std::string> hidden;
  };
  const Case cases[] = {
      {{"/usr", "/bin", "/work/ws"}, "/etc/passwd"},
      {{"/usr", "/etc/ssl"}, "/etc/passwd"},
      {{"/usr", "/etc"}, "/tmp"},
      {{"/"}, "/tmp"},
      {{"/", "/tmp/ws"}, "/tmp"},
      {{"/", "/tmp"}, std::nullopt},
      {{"/etc/passwd", "/tmp"}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<HiddenHostPath> got = hidden_host_path(c.binds, own);
    EXPECT_EQ(got ? std::optional(got->path) : std::nullopt, c.hidden) << c.binds.back();
    if (got) {
      EXPECT_EQ(*got, identity_of(got->path));
    }
  }
}

// The supervisor reads the argument zelk writes, a path holding ':' too,
// and starts nothing on one it cannot read.
TEST(SandboxSelfCheck, TheReportersArgumentReadsBack) {
  const SandboxSelfCheck with{HiddenHostPath{"/etc/pass:wd", 2049, 131}};
  EXPECT_EQ(sandbox_self_check_argument(with), "--self-check=2049:131:/etc/pass:wd");
  EXPECT_EQ(sandbox_self_check_argument(SandboxSelfCheck{}), "--self-check");
  for (const char* other : {"--self-check=", "--self-check=1:2:", "--self-check=x:2:/a", "--self-check=1:/a"}) {
    const SupervisorRun run =
        run_supervisor({"zelk-wait-status", other, "--", "/bin/sh", "-c", "echo ran"}, {"PATH=/usr/bin:/bin"});
    EXPECT_EQ(run.exit_code, 1) << other;
    EXPECT_EQ(run.report, "") << other;
    EXPECT_EQ(run.out, "") << other;
    EXPECT_EQ(run.err, "zelk-wait-status: no command to run\n") << other;
  }
}

// Writes `text` into the file `path` names, whole: whether it could.
bool write_whole(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// What `body` returns, run in a child process with a user and a mount
// namespace of its own in which the caller is root (its mounts private, so
// nothing bound there reaches the host); nothing where the system makes no
// such namespaces. `body` runs the supervisor, which inherits them.
// With `first`, `body` runs in a process namespace of its own too, whose
// /proc shows only its processes: its first, as bubblewrap's in a sandbox,
// runs `first` (which says whether it could set itself up) and waits, while
// `body` runs in its child once that is done.
std::optional<SupervisorRun> in_namespaces_of_its_own(const std::function<SupervisorRun()>& body,
                                                      const std::function<bool()>& first = nullptr) {
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return std::nullopt;
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | (first ? CLONE_NEWPID : 0)) != 0 ||
        !write_whole("/proc/self/setgroups", "deny") ||
        !write_whole("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !write_whole("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n") ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::_exit(77);
    }
    if (first) {
      const pid_t one = ::fork();
      if (one < 0) ::_exit(77);
      int status = 0;
      if (one > 0) ::_exit(::waitpid(one, &status, 0) == one && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
      int ready[2];
      if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0 ||
          ::pipe2(ready, O_CLOEXEC) != 0) {
        ::_exit(77);
      }
      const pid_t child = ::fork();
      if (child < 0) ::_exit(77);
      if (child > 0) {
        ::close(ready[0]);
        const char told = first() ? '1' : '0';
        const bool wrote = ::write(ready[1], &told, 1) == 1;
        ::close(ready[1]);
        ::_exit(wrote && ::waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : 1);
      }
      ::close(ready[1]);
      char told = '0';
      if (::read(ready[0], &told, 1) != 1 || told != '1') ::_exit(1);
      ::close(ready[0]);
    }
    const SupervisorRun run = body();
    std::string record(reinterpret_cast<const char*>(&run.exit_code), sizeof run.exit_code);
    for (const std::string* part : {&run.report, &run.out, &run.err}) {
      const uint32_t size = static_cast<uint32_t>(part->size());
      record.append(reinterpret_cast<const char*>(&size), sizeof size).append(*part);
    }
    const bool told = ::write(pipe[1], record.data(), record.size()) == static_cast<ssize_t>(record.size());
    ::_exit(told ? 0 : 1);
  }
  ::close(pipe[1]);
  using namespace std::chrono_literals;
  const std::string record = zelk::testing::read_until_closed(pipe[0], 60s).value_or("");
  ::close(pipe[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 77) {
    return std::nullopt;
  }
  SupervisorRun run;
  size_t at = 0;
  auto take = [&](void* into, size_t size) {
    if (record.size() - at < size) return false;
    std::memcpy(into, record.data() + at, size);
    at += size;
    return true;
  };
  EXPECT_TRUE(take(&run.exit_code, sizeof run.exit_code)) << "the child told nothing";
  for (std::string* part : {&run.report, &run.out, &run.err}) {
    uint32_t size = 0;
    if (!take(&size, sizeof size) || record.size() - at < size) break;
    part->assign(record, at, size);
    at += size;
  }
  return run;
}

// On the host the posture never holds: a process there may hold or gain
// capabilities, and sees the host's own files. With every capability gone
// (as bubblewrap leaves the supervisor), the host file decides. Refused, the
// command never runs.
TEST(SandboxSelfCheck, TheHostsPostureIsRefused) {
  zelk::testing::TempDir dir;
  const std::string file = (fs::canonical(dir.path()) / "host:file").string();
  zelk::testing::write_file(file, "x");
  const SandboxSelfCheck seen{identity_of(file)};
  SandboxSelfCheck elsewhere = seen;
  elsewhere.hidden->inode += 1;  // something else lies at that path
  auto run = [&](const SandboxSelfCheck& check, bool without_capabilities) {
    return run_supervisor(
        {"zelk-wait-status", sandbox_self_check_argument(check), "--", "/bin/sh", "-c", "echo ran"},
        {"PATH=/usr/bin:/bin"}, without_capabilities);
  };
  const SupervisorRun host = run(seen, false);
  EXPECT_TRUE(host.report == "refused holds capabilities\n" || host.report == "refused may gain capabilities\n")
      << host.report;
  EXPECT_EQ(host.err, "zelk-wait-status: sandbox posture refused: " + host.report.substr(8));
  EXPECT_EQ(host.out, "");
  EXPECT_EQ(host.exit_code, 1);
  if (::geteuid() != 0) GTEST_SKIP() << "dropping the bounding set needs root";

  struct Case {
    SandboxSelfCheck check;
    std::string report;
    std::string out;
    int exit_code;
  };
  const Case cases[] = {
      {seen, "refused sees the host's " + file + "\n", "", 1},
      {elsewhere, "started\n0\n", "ran\n", 0},
      {SandboxSelfCheck{}, "started\n0\n", "ran\n", 0},
  };
  for (const Case& c : cases) {
    // In a process namespace of its own, as in a sandbox: the host's other
    // processes (another sandbox's among them) are none of its business.
    const std::optional<SupervisorRun> alone = in_namespaces_of_its_own([&] { return run(c.check, true); },
                                                                        [] { return true; });
    if (!alone) GTEST_SKIP() << "no user, mount and process namespaces of its own here";
    const SupervisorRun& confined = *alone;
    EXPECT_EQ(confined.report, c.report) << sandbox_self_check_argument(c.check);
    EXPECT_EQ(confined.out, c.out) << sandbox_self_check_argument(c.check);
    EXPECT_EQ(confined.exit_code, c.exit_code) << sandbox_self_check_argument(c.check);
  }
}

// Hands the supervisor the plan `plan` on descriptor 22, to keep `kept_dir`
// whole (descriptor 20) with its X.yaml read-only over it (21), and enters
// `kept_dir`: whether all of that could be done.
bool hand_over_plan_keeping(const fs::path& kept_dir, const std::string& plan) {
  const int memory = ::memfd_create("plan", 0);
  return memory >= 0 && ::write(memory, plan.data(), plan.size()) == static_cast<ssize_t>(plan.size()) &&
         ::dup2(::open(kept_dir.c_str(), O_PATH | O_DIRECTORY), 20) == 20 &&
         ::dup2(::open((kept_dir / "X.yaml").c_str(), O_PATH), 21) == 21 && ::dup2(memory, 22) == 22 &&
         ::chdir(kept_dir.c_str()) == 0;
}

// The supervisor of a sandbox keeps its binds after bubblewrap entered the
// working directory: here it binds that directory onto itself and a file in
// it read-only over itself, as it keeps a skill's directory and definition
// inside a grant. What it starts stands where the binds leave it, so the
// file is read-only by its relative name, through /proc/self/cwd and
// through a relative link the command makes, as by its full name, while
// the rest of the directory stays the command's. The self-check proves it;
// a working directory whose path leads nowhere (removed) is refused, and
// the command never runs.
TEST(SandboxSelfCheck, TheCommandStandsWhereTheBindsLeaveIt) {
  zelk::testing::TempDir dir;
  const fs::path kept_dir = fs::canonical(dir.path()) / "skill";
  zelk::testing::write_file(kept_dir / "X.yaml", "profile\n");
  const std::string script =
      "ln -s X.yaml link; for way in X.yaml \"$PWD/X.yaml\" /proc/self/cwd/X.yaml link; do "
      "if (echo planted >> \"$way\") 2>/dev/null; then echo \"wrote $way\"; else echo \"kept $way\"; fi; done; "
      "echo made > made.txt";
  const std::optional<SupervisorRun> bound = in_namespaces_of_its_own([&] {
    const std::string plan = std::string(1, ZELK_KEEP_FIXED) + kept_dir.string() + '\0' + ZELK_KEEP_READONLY +
                             (kept_dir / "X.yaml").string() + '\0';
    if (!hand_over_plan_keeping(kept_dir, plan)) return SupervisorRun{};
    return run_supervisor({"zelk-wait-status", "--keep-binds=22:20", "--self-check", "--", "/bin/sh", "-c", script},
                          {"PATH=/usr/bin:/bin", "PWD=" + kept_dir.string()});
  });
  if (!bound) GTEST_SKIP() << "no user and mount namespaces of its own here";
  EXPECT_EQ(bound->report, "started\n0\n") << bound->err;
  const std::string full = kept_dir.string() + "/X.yaml";
  EXPECT_EQ(bound->out, "kept X.yaml\nkept " + full + "\nkept /proc/self/cwd/X.yaml\nkept link\n");
  EXPECT_EQ(bound->exit_code, 0);
  EXPECT_EQ(zelk::testing::read_file(kept_dir / "X.yaml"), "profile\n");
  EXPECT_EQ(zelk::testing::read_file(kept_dir / "made.txt"), "made\n");
  EXPECT_EQ(fs::read_symlink(kept_dir / "link"), "X.yaml");

  const fs::path gone = fs::canonical(dir.path()) / "gone";
  fs::create_directories(gone);
  const std::optional<SupervisorRun> removed = in_namespaces_of_its_own([&] {
    if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) return SupervisorRun{};
    return run_supervisor({"zelk-wait-status", "--self-check", "--", "/bin/sh", "-c", "echo ran"},
                          {"PATH=/usr/bin:/bin"}, true);
  });
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(removed->report, "refused holds a working directory its path does not lead to\n");
  EXPECT_EQ(removed->err,
            "zelk-wait-status: sandbox posture refused: holds a working directory its path does not lead to\n");
  EXPECT_EQ(removed->out, "");
  EXPECT_EQ(removed->exit_code, 1);
}

// Lets go of every capability this process holds (not of its bounding set,
// so a program it starts as root holds them again), as bubblewrap's first
// process does: whether it could.
bool hold_no_capability() {
  struct {
    uint32_t version;
    int pid;
  } header = {0x20080522, 0};  // _LINUX_CAPABILITY_VERSION_3
  uint32_t none[6] = {};
  return ::syscall(SYS_capset, &header, none) == 0;
}

// Another process in the sandbox (here its first, as bubblewrap's) that
// stands in a directory a bind then covers, or holds one open, would lead
// the command beneath what is kept through /proc: the self-check refuses
// and the command never runs. The first process standing in "/", the
// supervisor enters the directory the plan names after the binds, where the
// command starts.
TEST(SandboxSelfCheck, AProcessStandingBeneathAKeptBindIsRefused) {
  zelk::testing::TempDir dir;
  const fs::path kept_dir = fs::canonical(dir.path()) / "skill";
  zelk::testing::write_file(kept_dir / "X.yaml", "profile\n");
  fs::create_directories(kept_dir / "sub");
  struct Case {
    std::string stands_in;
    std::optional<fs::path> holds_open;
    bool plan_enters;
    std::string report;
    std::string out;
  };
  const std::string refused = "refused process 1 holds ";
  const Case cases[] = {
      {kept_dir.string(), std::nullopt, false, refused + "a working directory its path does not lead to\n", ""},
      {kept_dir.string(), std::nullopt, true, refused + "a working directory its path does not lead to\n", ""},
      {"/", kept_dir / "sub", true, refused + "a directory descriptor its path does not lead to\n", ""},
      {"/", kept_dir, true, refused + "a directory descriptor its path does not lead to\n", ""},
      {"/", std::nullopt, true, "started\n0\n", kept_dir.string() + "\nkept\n"},
      {"/", fs::path("/usr"), true, "started\n0\n", kept_dir.string() + "\nkept\n"},
  };
  const std::string script = "pwd; if (echo planted >> X.yaml) 2>/dev/null; then echo wrote; else echo kept; fi";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stands_in + (c.holds_open ? " holding " + c.holds_open->string() : "") +
                 (c.plan_enters ? " entering" : ""));
    // The first process stands where the row says, holds what it says open
    // and lets go of every capability, as bubblewrap's does.
    const auto first = [&] {
      return ::chdir(c.stands_in.c_str()) == 0 &&
             (!c.holds_open || ::open(c.holds_open->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) >= 0) &&
             hold_no_capability();
    };
    const std::optional<SupervisorRun> run = in_namespaces_of_its_own(
        [&] {
          std::string plan = std::string(1, ZELK_KEEP_FIXED) + kept_dir.string() + '\0' + ZELK_KEEP_READONLY +
                             (kept_dir / "X.yaml").string() + '\0';
          if (c.plan_enters) plan += std::string(1, ZELK_KEEP_ENTER) + kept_dir.string() + '\0';
          if (!hand_over_plan_keeping(kept_dir, plan)) return SupervisorRun{};
          return run_supervisor(
              {"zelk-wait-status", "--keep-binds=22:20", "--self-check", "--", "/bin/sh", "-c", script},
              {"PATH=/usr/bin:/bin"});
        },
        first);
    if (!run) GTEST_SKIP() << "no user, mount and process namespaces of its own here";
    EXPECT_EQ(run->report, c.report) << run->err;
    EXPECT_EQ(run->out, c.out);
    if (c.report.starts_with("refused")) {
      EXPECT_EQ(run->err, "zelk-wait-status: sandbox posture refused: " + c.report.substr(8));
      EXPECT_EQ(run->exit_code, 1);
    }
    EXPECT_EQ(zelk::testing::read_file(kept_dir / "X.yaml"), "profile\n");
  }
}

}  // namespace
}  // namespace zelk::process
