// `zelk harness` replaying a 50-step fixture_replay graph against sealing
// the same 51 receipts (50 step receipts and the graph receipt) with the
// same signer: the replay (reading the fixture, looking up the answers,
// checking and printing) should cost at most 1.5 times the sealing. Counter
// "x_seal" is that ratio, the sealing timed in the same process just before.
// The native run of a 50-step graph of /bin/true is shown beside it, with
// counter "x_replay" its ratio to the replay.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>

#include "zelk/base/base64.h"
#include "zelk/base/temp_files.h"
#include "zelk/harness/fixture_run.h"
#include "zelk/harness/harness_case.h"
#include "zelk/receipt/graph_receipt.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/runner/step_receipt.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Compares harness runs with direct sealing, using one temporary directory and one signing key for
// the whole process. The first use of the shared setup writes the replay and native fixtures;
// later uses only read it. Each harness benchmark runs its fixture once untimed to check it,
// measures its reference cost, then times its own loop with a second clock so that it can report a
// ratio as a counter.
constexpr int kSteps = 50;

struct Setup {
  fs::path dir;
  zelk::base::Environment env;
};

// The function-local static is built on the first call, so every benchmark sees the same files and
// key.
const Setup& setup() {
  static const Setup s = [] {
    Setup out;
    out.dir = *zelk::base::create_private_temp_dir(fs::temp_directory_path(), "zelk-bench-harness-");
    out.env = zelk::base::Environment::snapshot();
    out.env.set("ZELK_RECEIPT_SIGN_KID", "bench");
    out.env.set("ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci");
    // The seed is random for each process: signatures differ between runs, but replay and direct
    // sealing within a run use the same key.
    out.env.set("ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", zelk::base::base64_encode(zelk::base::random_bytes(32)));
    std::ofstream replay(out.dir / "replay.yaml");
    replay << "name: replay\nkind: graph\ntarget: graph.yaml\nmetadata:\n  graph_shape: fixture_replay\n"
              "  graph_replay_steps:\n";
    for (int i = 0; i < kSteps; ++i) replay << "    - {step_id: s" << i << ", task: t" << i << "}\n";
    replay << "caller:\n  answers:\n";
    // Answer keys follow the task names above: step s3 has task t3 and is answered by
    // "agent_task.t3.output" with {step: 3}.
    for (int i = 0; i < kSteps; ++i) replay << "    agent_task.t" << i << ".output: {step: " << i << "}\n";
    std::ofstream graph(out.dir / "graph.yaml");
    graph << "name: native\nsteps:\n";
    for (int i = 0; i < kSteps; ++i) graph << "  - {id: s" << i << ", run: {type: cli-tool, command: /bin/true}}\n";
    std::ofstream native(out.dir / "native.yaml");
    native << "name: native\nkind: graph\ntarget: graph.yaml\n";
    // The file streams are closed as the lambda returns, so the fixtures are complete on disk
    // before a caller can run them.
    return out;
  }();
  return s;
}

double run_fixture_ns(const char* name, int rounds) {
  // Calling setup() here, ahead of the clock, keeps its one-time work out of the mean.
  zelk::harness::FixtureRunOptions options{setup().env, nullptr, {}};
  auto start = Clock::now();
  for (int i = 0; i < rounds; ++i) benchmark::DoNotOptimize(zelk::harness::run_harness_fixture(setup().dir / name, options));
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

// Returns the mean time of a round. The signer is loaded before the clock starts, so only making
// the answers and sealing the receipts is counted.
double seal_51_ns(int rounds) {
  zelk::base::Environment env = setup().env;
  auto signer = zelk::receipt::load_receipt_signer(env);
  const zelk::receipt::ReceiptSigningContext signing = signer->context();
  auto start = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    std::vector<zelk::receipt::Receipt> receipts;
    receipts.reserve(kSteps);
    for (int i = 0; i < kSteps; ++i) {
      zelk::adapters::SkillOutput answer;
      // Mirrors the replay fixture's answers: step 3 gets {"step":3} and the request id
      // "agent_task.t3.output".
      answer.stdout_text = "{\"step\":" + std::to_string(i) + "}";
      answer.exit_code = 0;
      answer.metadata["agent_request_id"] = "agent_task.t" + std::to_string(i) + ".output";
      const auto material = zelk::runner::extract_step_artifacts_and_signals(answer);
      zelk::runner::StepReceiptRequest request{"process_closed", "agent-task replayed", "replay", "s" + std::to_string(i),
                                               &answer, std::string(zelk::harness::kHarnessRunTimestamp)};
      receipts.push_back(*zelk::runner::seal_step_receipt(request, material, {}, signing));
    }
    zelk::receipt::GraphSealInput input;
    input.run_id = "replay";
    // The graph input holds pointers into the vector, so they are taken only after the last
    // push_back; a reallocation would leave them dangling. The vector must also outlive the graph
    // sealing below.
    for (int i = 0; i < kSteps; ++i) input.steps.push_back({"s" + std::to_string(i), &receipts[i]});
    input.closed_at = std::string(zelk::harness::kHarnessRunTimestamp);
    input.outcome = {"replay_closed", "graph replay replayed through fixture harness"};
    benchmark::DoNotOptimize(zelk::receipt::seal_graph_receipt(std::move(input), signing));
  }
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / rounds;
}

void BM_HarnessReplay50Steps(benchmark::State& state) {
  // Checks the fixture once, since the timed loop does not look at its results.
  if (!zelk::harness::run_harness_fixture(setup().dir / "replay.yaml", {setup().env, nullptr, {}})) {
    state.SkipWithError("replay fixture failed");
    return;
  }
  const double seal_ns = seal_51_ns(20);
  auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelk::harness::run_harness_fixture(setup().dir / "replay.yaml", {setup().env, nullptr, {}}));
  }
  const double replay_ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  // With 20 ms for the sealing and 30 ms for the replay this gives 1.5, the limit of the target.
  state.counters["x_seal"] = replay_ns / seal_ns;
}
BENCHMARK(BM_HarnessReplay50Steps)->Unit(benchmark::kMillisecond);

void BM_Seal51Receipts(benchmark::State& state) {
  // Each iteration also copies the environment and loads the signer, which the time behind
  // "x_seal" leaves out, so the two sealing figures can differ.
  for (auto _ : state) benchmark::DoNotOptimize(seal_51_ns(1));
}
BENCHMARK(BM_Seal51Receipts)->Unit(benchmark::kMillisecond);

void BM_HarnessNative50Steps(benchmark::State& state) {
  if (!zelk::harness::run_harness_fixture(setup().dir / "native.yaml", {setup().env, nullptr, {}})) {
    state.SkipWithError("native fixture failed");
    return;
  }
  // The replay is timed afresh here, so this benchmark gives its ratio even when filtered to run
  // alone.
  const double replay_ns = run_fixture_ns("replay.yaml", 10);
  auto start = Clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(zelk::harness::run_harness_fixture(setup().dir / "native.yaml", {setup().env, nullptr, {}}));
  }
  const double native_ns =
      std::chrono::duration<double, std::nano>(Clock::now() - start).count() / static_cast<double>(state.iterations());
  state.counters["x_replay"] = native_ns / replay_ns;
}
BENCHMARK(BM_HarnessNative50Steps)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
