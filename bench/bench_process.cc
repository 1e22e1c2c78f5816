// Cost of starting a local command through the process layer (preparation,
// resource-limit wrapper, capture loop, cleanup) against starting it bare,
// with and without bubblewrap. Targets: unconfined <= 1.5x a bare
// fork/exec/wait of /bin/true; with bubblewrap <= 1.3x bubblewrap's own run
// of the same command plus its two probes (run one after the other, and run
// at the same time as the process layer does).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <benchmark/benchmark.h>

#include "zelk/process/capture.h"
#include "zelk/process/local_process.h"
#include "zelk/process/sandbox_enforcer.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;

// Starts `program` bare; a quiet child has its standard streams on /dev/null,
// as the probes do.
pid_t bare_start(const char* program, const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv = {const_cast<char*>(program)};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      int null = open("/dev/null", O_RDWR);
      for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
    }
    execve(program, argv.data(), envp);
    _exit(127);
  }
  return pid;
}

int bare_wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

int bare_run(const char* program, const std::vector<std::string>& args, bool quiet = false) {
  return bare_wait(bare_start(program, args, quiet));
}

struct Fixture {
  fs::path skill = fs::temp_directory_path() / "zelk-bench-process-skill";
  base::Environment env{base::Environment::Map{{"PATH", "/usr/bin:/bin"}, {"ZELK_CWD", skill.string()}}};
  Fixture() { fs::create_directories(skill); }
};

parser::SkillSource true_source(bool sandboxed) {
  parser::SkillSource s;
  s.type = parser::SourceKind::kCliTool;
  s.command = "/bin/true";
  if (sandboxed) s.sandbox = parser::SourceSandbox{};
  return s;
}

void run_through_process_layer(benchmark::State& state, bool sandboxed) {
  Fixture f;
  parser::SkillSource source = true_source(sandboxed);
  for (auto _ : state) {
    auto prepared = process::prepare_local_process(source, f.skill, {}, f.env, f.env, process::ProtectedPaths{});
    if (!prepared) {
      state.SkipWithError(prepared.error().message().c_str());
      return;
    }
    process::ProcessSpawnRequest request;
    request.label = "cli-tool";
    request.timeout = std::chrono::seconds(60);
    request.capture_limit = 1048576;
    auto out = process::run_prepared_process(*prepared, std::move(request));
    if (!out || out->wait_status != 0) state.SkipWithError("run failed");
  }
}

void BM_BareForkExecWaitTrue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(bare_run("/bin/true", {}));
}
BENCHMARK(BM_BareForkExecWaitTrue)->Unit(benchmark::kMicrosecond);

// The floor the resource-limit wrapper sets: /bin/sh applying the limits and
// exec'ing /bin/true, started bare.
void BM_BareWrapperTrue(benchmark::State& state) {
  std::vector<std::string> command = process::wrap_with_resource_limits(process::current_resource_limits(), "/bin/true", {});
  std::vector<std::string> args(command.begin() + 1, command.end());
  for (auto _ : state) benchmark::DoNotOptimize(bare_run("/bin/sh", args));
}
BENCHMARK(BM_BareWrapperTrue)->Unit(benchmark::kMicrosecond);

void BM_CliToolTrueUnconfined(benchmark::State& state) { run_through_process_layer(state, false); }
BENCHMARK(BM_CliToolTrueUnconfined)->Unit(benchmark::kMicrosecond);

// bubblewrap by itself: the two probes and the wrapped command, as bare runs;
// the probes one after the other (argument 0) or at the same time (1).
void BM_BubblewrapTrueWithProbes(benchmark::State& state) {
  const bool paired = state.range(0) == 1;
  Fixture f;
  process::CommandToWrap command;
  command.program = "/bin/true";
  command.cwd = f.skill;
  command.skill_dir = f.skill;
  command.workspace = f.skill;
  command.enforcer = process::SandboxEnforcer::bubblewrap("/usr/bin/bwrap");
  process::WrappedCommand wrapped = process::apply_sandbox_enforcer(command);
  std::vector<std::string> probe = {"--unshare-all", "--die-with-parent", "--proc", "/proc", "--dev", "/dev",
                                    "--tmpfs", "/tmp"};
  for (std::string p : {"/usr", "/bin", "/sbin", "/lib", "/lib64"}) probe.insert(probe.end(), {"--ro-bind-try", p, p});
  std::vector<std::string> allow = probe, deny = probe;
  allow.insert(allow.end(), {"--", "/usr/bin/true"});
  deny.insert(deny.end(), {"--", "/bin/cat", "/etc/passwd"});
  for (auto _ : state) {
    if (paired) {
      pid_t a = bare_start("/usr/bin/bwrap", allow, true);
      pid_t d = bare_start("/usr/bin/bwrap", deny, true);
      bare_wait(a);
      bare_wait(d);
    } else {
      bare_run("/usr/bin/bwrap", allow, true);
      bare_run("/usr/bin/bwrap", deny, true);
    }
    benchmark::DoNotOptimize(bare_run("/usr/bin/bwrap", wrapped.args));
  }
}
BENCHMARK(BM_BubblewrapTrueWithProbes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CliToolTrueBubblewrap(benchmark::State& state) { run_through_process_layer(state, true); }
BENCHMARK(BM_CliToolTrueBubblewrap)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
