// Kernel evaluation against reading its input: admitting a local skill and
// planning a 500-step graph, each beside parsing the same document.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>
#include <string>

#include "zelk/base/json_content.h"
#include "zelk/base/json_writer.h"
#include "zelk/kernel/dispatch.h"
#include "zelk/kernel/kernel_input.h"

namespace {

// Times the kernel on JSON documents in two ways: parsing the text alone, and the whole way from
// text through dispatch to compact output. One document is read from the source tree under
// ZELK_SOURCE_DIR, the other is generated by graph_document. Both texts are complete before
// read_only or evaluate starts its loop, so file access and string building are not timed.
std::string golden(const char* name) {
  std::ifstream in(std::string(ZELK_SOURCE_DIR) + "/tests/cli/kernel_eval/" + name + ".input.json");
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The state list and the definition list name the same ids in the same order. For steps = 3,
// step-0 and step-1 are succeeded with one attempt, step-2 is pending with none, and each step
// after step-0 names the one before it in contextFrom.
std::string graph_document(int steps) {
  std::string states;
  std::string definitions;
  for (int i = 0; i < steps; ++i) {
    const std::string id = "step-" + std::to_string(i);
    const bool done = i < steps - 1;
    // The std::string wrapper is needed because two string literals cannot be joined with +.
    states += (i ? "," : "") + std::string(R"({"stepId":")") + id + R"(","status":")" +
              (done ? "succeeded" : "pending") + R"(","attempts":)" + (done ? "1" : "0") + "}";
    definitions += (i ? "," : "") + std::string(R"({"id":")") + id + R"(")" +
                   (i ? R"(,"contextFrom":["step-)" + std::to_string(i - 1) + R"("])" : "") + "}";
  }
  return R"({"kind":"state-machine.planSequentialGraphTransition","state":{"graphId":"g","status":"running","steps":[)" +
         states + R"(]},"steps":[)" + definitions + "]}";
}

void read_only(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    auto content = zelk::base::parse_json_content(text);
    benchmark::DoNotOptimize(content);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void evaluate(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // Parsing is repeated inside the loop, so subtracting the read_only time leaves reading the
    // kernel document, dispatch and writing.
    auto content = zelk::base::parse_json_content(text);
    auto input = zelk::kernel::read_kernel_document(*content);
    auto result = zelk::kernel::is_policy_input(*input) ? zelk::kernel::dispatch_policy_input(*input)
                                                        : zelk::kernel::dispatch_state_machine_input(*input);
    auto out = zelk::base::to_compact_json(*result);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_ReadAdmitLocalSkillDocument(benchmark::State& state) { read_only(state, golden("admit_local_skill")); }
void BM_EvaluateAdmitLocalSkill(benchmark::State& state) { evaluate(state, golden("admit_local_skill")); }
void BM_ReadPlan500Document(benchmark::State& state) { read_only(state, graph_document(500)); }
void BM_EvaluatePlan500(benchmark::State& state) { evaluate(state, graph_document(500)); }

BENCHMARK(BM_ReadAdmitLocalSkillDocument);
BENCHMARK(BM_EvaluateAdmitLocalSkill);
BENCHMARK(BM_ReadPlan500Document);
BENCHMARK(BM_EvaluatePlan500);

}  // namespace

BENCHMARK_MAIN();
