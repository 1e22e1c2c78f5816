// What a workspace grant (`["."]`) keeps beside 1, 100 and 1000 skills in
// `skills/*`, each with X.yaml, SKILL.md and fixtures/: the cost of judging
// the grant and gathering, with zelk's own readers, what a later run would
// read there (the run's project is the workspace), and the
// mounts that asks of bubblewrap (counter "mounts": one per directory kept
// in place and per path kept read-only, besides the grant's own bind). The
// cost should grow no faster than linearly with the skills.
#include <filesystem>
#include <unistd.h>

#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "zelk/process/sandbox_paths.h"
#include "zelk/runner/definition_gathering.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// A workspace with `skills` skills, made once per size and removed at exit.
class Workspace {
 public:
  explicit Workspace(int skills) {
    root_ = fs::temp_directory_path() / ("zelk-bench-kept-" + std::to_string(::getpid()) + "-" + std::to_string(skills));
    fs::remove_all(root_);
    for (int i = 0; i < skills; ++i) {
      const fs::path dir = root_ / "skills" / ("s" + std::to_string(i));
      write(dir / "X.yaml", "skill: s\n");
      write(dir / "SKILL.md", "---\nname: s\ndescription: d\n---\n");
      write(dir / "fixtures/smoke.yaml", "name: smoke\n");
    }
    root_ = fs::canonical(root_);
  }
  ~Workspace() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
};

void BM_KeptUnderAWorkspaceGrant(benchmark::State& state) {
  const Workspace ws(static_cast<int>(state.range(0)));
  parser::SourceSandbox sandbox;
  sandbox.profile = kernel::SandboxProfile::kWorkspaceWrite;
  sandbox.writable_paths = {"."};
  const process::SandboxDecl decl = sandbox;
  size_t mounts = 0;
  const process::ProtectedPaths run{
      {}, {}, {runner::gather_run_definitions(runner::GatheredRun{ws.root(), ws.root() / "skills/s0", {}, {}, {}})}};
  for (auto _ : state) {
    auto grants = process::resolve_sandbox_writable_paths(decl, {"."}, ws.root(), ws.root(), {});
    if (!grants) {
      state.SkipWithError(grants.error().message().c_str());
      return;
    }
    auto binds = process::open_covered_definitions(run, *grants);
    if (!binds) {
      state.SkipWithError(binds.error().message().c_str());
      return;
    }
    mounts = grants->size() + binds->fixed_dirs.size() + binds->readonly_paths.size();
    benchmark::DoNotOptimize(binds);
  }
  state.counters["mounts"] = static_cast<double>(mounts);
  state.counters["skills"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_KeptUnderAWorkspaceGrant)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
