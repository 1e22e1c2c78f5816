/*
 * Starts the supervisor in a forked child and gathers its output and exit code. Strings and
 * pointer arrays are built before the fork, leaving the child only system calls to make before
 * execve. The parent then closes its write ends, reads the pipes in turn and reaps the child last.
 */
#include "zelk/process/supervisor_testing.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/process/supervisor.h"

namespace zelk::process::testing {
namespace {

// The bounding set goes first, because dropping from it needs CAP_SETPCAP, which the capset call
// clears. The loop ends at the first number the kernel does not know, where PR_CAPBSET_READ fails.
bool drop_every_capability() {
  for (int cap = 0; ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  return ::syscall(SYS_capset, &header, none) == 0;
}

}  // namespace

SupervisorRun run_supervisor(const std::vector<std::string>& args, const std::vector<std::string>& env,
                             bool without_capabilities) {
  SupervisorRun run;
  use_embedded_supervisor(true);
  const std::optional<int> program = supervisor_program().value_or(std::nullopt);
  if (!program) {
    ADD_FAILURE() << "no supervisor program";
    return run;
  }
  std::vector<std::string> words = {std::string(kWaitStatusReporterPath)};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  std::vector<std::string> entries = env;
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  int pipes[3][2];  // report, out, err
  for (auto& p : pipes) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe2 failed";
      return run;
    }
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (without_capabilities && !drop_every_capability()) ::_exit(90);
    // Each moved out of the way of the descriptors they become, then placed.
    int sources[] = {pipes[1][1], pipes[2][1], pipes[0][1], *program};
    // A pipe end may already be numbered 1 to 4, and placing another there would close it. The
    // dup2 copies lack close-on-exec, so they survive execve.
    for (int& source : sources) {
      source = ::fcntl(source, F_DUPFD_CLOEXEC, 10);
      if (source < 0) ::_exit(91);
    }
    for (int target = 1; target <= 4; ++target) {
      if (::dup2(sources[target - 1], target) != target) ::_exit(91);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(92);
  }
  for (auto& p : pipes) ::close(p[1]);
  using namespace std::chrono_literals;
  run.out = zelk::testing::read_until_closed(pipes[1][0], 20s).value_or("<still open>");
  run.err = zelk::testing::read_until_closed(pipes[2][0], 20s).value_or("<still open>");
  run.report = zelk::testing::read_until_closed(pipes[0][0], 20s).value_or("<still open>");
  for (auto& p : pipes) ::close(p[0]);
  int status = 0;
  // With a failed fork pid is -1, which waitpid would take as any child; a death by signal leaves
  // exit_code at -1.
  if (pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  return run;
}

}  // namespace zelk::process::testing
