// Writing a graph checkpoint (serialise, read back, durable atomic replace)
// against writing and flushing a file of the same size in the same
// directory. Targets: at 10 steps at most 3 plain writes ("plain_writes"),
// and the time per byte ("ns_per_byte") at 50, 100 and 200 steps within 1.5x
// of each other, since each write rewrites the whole document; with the
// flushes taking a fixed few milliseconds, "cpu_ns_per_byte" (this thread's
// processor time) shows the part that grows with the document. The files go
// to a fresh directory under ZELK_BENCH_DIR, else the working directory, so
// the flushes reach the disk that checkpoints would.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "zelk/base/file_io.h"
#include "zelk/runner/checkpoint.h"
#include "zelk/runner/checkpoint_testing.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;
using Clock = std::chrono::steady_clock;

class BenchDir {
 public:
  BenchDir() {
    const char* root = std::getenv("ZELK_BENCH_DIR");
    std::string pattern = (fs::path(root != nullptr ? root : ".") / ".bench-checkpoint-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data()) != nullptr ? fs::path(pattern) : fs::path();
  }
  ~BenchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A run of `steps` succeeded steps as the loop leaves it: a step state, a
// step record with its sealed receipt and two journal entries per step.
runner::GraphSkillRunState run_of(int steps) {
  static const receipt::ConfiguredReceiptSigner signer = receipt::testing::test_signer();
  runner::GraphSkillRunState state = runner::testing::sample_state(signer.context());
  runner::GraphCheckpoint& checkpoint = state.checkpoint;
  checkpoint.state.steps.clear();
  checkpoint.steps.clear();
  checkpoint.journal.entries.clear();
  for (int i = 0; i < steps; ++i) {
    const std::string id = "step_" + std::to_string(i);
    runner::StepRun run = runner::testing::step_run(signer.context(), id, 1);
    auto step = runner::testing::step_state(id, kernel::SequentialGraphStepStatus::kSucceeded, 1);
    step.started_at = step.completed_at = "2024-05-01T10:00:00.000Z";
    step.receipt_id = run.receipt.id.str();
    step.outputs = run.outputs;
    checkpoint.state.steps.push_back(std::move(step));
    checkpoint.steps.push_back(std::move(run));
    const base::JsonObject data{{"act_id", "act_" + id}, {"kind", "act_started"}, {"step_id", id}};
    checkpoint.journal.entries.push_back(
        {runner::ExecutionEvent{runner::ExecutionEventType::kStepStarted, "step " + id + " started", data}});
    checkpoint.journal.entries.push_back(
        {runner::ExecutionEvent{runner::ExecutionEventType::kStepCompleted, "step " + id + " completed", data}});
  }
  return state;
}

double thread_cpu_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e9 + static_cast<double>(t.tv_nsec);
}

bool write_and_flush(const fs::path& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool ok = base::write_all(fd, bytes).has_value() && ::fsync(fd) == 0;
  return ::close(fd) == 0 && ok;
}

void BM_CheckpointWrite(benchmark::State& state) {
  const runner::GraphSkillRunState document = run_of(static_cast<int>(state.range(0)));
  auto text = runner::serialize_graph_skill_run_state(document);
  BenchDir dir;
  if (!text || dir.path().empty()) {
    state.SkipWithError("no checkpoint text or bench directory");
    return;
  }
  const fs::path checkpoint = dir.path() / "runs" / "run.graph-state.json";
  fs::create_directories(checkpoint.parent_path());

  constexpr int kPlainRounds = 50;
  const auto plain_start = Clock::now();
  for (int i = 0; i < kPlainRounds; ++i) {
    if (!write_and_flush(dir.path() / "runs" / "plain.json", *text)) {
      state.SkipWithError("plain write failed");
      return;
    }
  }
  const double plain_ns = std::chrono::duration<double, std::nano>(Clock::now() - plain_start).count() / kPlainRounds;

  // Opened once, as a run opens its store.
  const receipt::RunStore store(dir.path());
  const double cpu_start = thread_cpu_ns();
  const auto start = Clock::now();
  for (auto _ : state) {
    if (auto written = runner::write_graph_checkpoint(store, checkpoint.filename().native(), document); !written) {
      state.SkipWithError(written.error().message().c_str());
      return;
    }
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  const double cpu_ns = (thread_cpu_ns() - cpu_start) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(text->size());
  state.counters["cpu_ns_per_byte"] = cpu_ns / static_cast<double>(text->size());
  state.counters["plain_writes"] = ns / plain_ns;
  state.counters["ns_per_byte"] = ns / static_cast<double>(text->size());
}
BENCHMARK(BM_CheckpointWrite)->Arg(10)->Arg(50)->Arg(100)->Arg(200)->Unit(benchmark::kMicrosecond);

// The processor part alone: the text and its read-back.
void BM_CheckpointText(benchmark::State& state) {
  const runner::GraphSkillRunState document = run_of(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto text = runner::serialize_graph_skill_run_state(document);
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_CheckpointText)->Arg(10)->Arg(20)->Arg(50)->Arg(100)->Arg(200)->Arg(400)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
