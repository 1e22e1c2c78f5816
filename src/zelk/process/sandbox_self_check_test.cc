#include "zelk/process/sandbox_self_check.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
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
    const SupervisorRun confined = run(c.check, true);
    EXPECT_EQ(confined.report, c.report) << sandbox_self_check_argument(c.check);
    EXPECT_EQ(confined.out, c.out) << sandbox_self_check_argument(c.check);
    EXPECT_EQ(confined.exit_code, c.exit_code) << sandbox_self_check_argument(c.check);
  }
}

}  // namespace
}  // namespace zelk::process
