#include "zelk/process/sandbox_self_check.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;

HiddenHostPath identity_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return HiddenHostPath{path, st.st_dev, st.st_ino};
}

// The host path the reporter must not see is one no bind covers; a bind of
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

TEST(SandboxSelfCheck, TheReportersArgumentReadsBack) {
  const SandboxSelfCheck with{HiddenHostPath{"/etc/pass:wd", 2049, 131}};
  EXPECT_EQ(sandbox_self_check_argument(with), "--self-check=2049:131:/etc/pass:wd");
  EXPECT_EQ(read_sandbox_self_check_argument(sandbox_self_check_argument(with)), with);
  EXPECT_EQ(sandbox_self_check_argument(SandboxSelfCheck{}), "--self-check");
  EXPECT_EQ(read_sandbox_self_check_argument("--self-check"), SandboxSelfCheck{});
  for (const char* other : {"/bin/sh", "--self-checking", "--self-check=", "--self-check=1:2:", "--self-check=x:2:/a",
                            "--self-check=1:/a"}) {
    EXPECT_EQ(read_sandbox_self_check_argument(other), std::nullopt) << other;
  }
}

// On the host the posture never holds: a process there may hold or gain
// capabilities, and sees the host's own files. With every capability gone
// (as bubblewrap leaves the reporter), the host file decides.
TEST(SandboxSelfCheck, TheHostsPostureIsRefused) {
  zelk::testing::TempDir dir;
  const std::string file = (fs::canonical(dir.path()) / "host-file").string();
  zelk::testing::write_file(file, "x");
  const SandboxSelfCheck seen{identity_of(file)};
  const std::optional<std::string> refused = refuse_sandbox_posture(seen);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(*refused == "holds capabilities" || *refused == "may gain capabilities") << *refused;
  if (::geteuid() != 0) GTEST_SKIP() << "dropping the bounding set needs root";

  int results[2];
  ASSERT_EQ(::pipe(results), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) ::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) ::_exit(2);
    SandboxSelfCheck elsewhere = seen;
    elsewhere.hidden->inode += 1;  // something else lies at that path
    const std::string text = refuse_sandbox_posture(seen).value_or("holds") + "|" +
                             refuse_sandbox_posture(elsewhere).value_or("holds") + "|" +
                             refuse_sandbox_posture(SandboxSelfCheck{}).value_or("holds");
    (void)!::write(results[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(results[1]);
  const std::string text = zelk::testing::read_until(results[0], "\n", std::chrono::seconds(10));
  ::close(results[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(text, "sees the host's " + file + "|holds|holds");
}

}  // namespace
}  // namespace zelk::process
