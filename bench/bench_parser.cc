// Loading and validating definition documents: a typical skill (SKILL.md and
// an X.yaml with three runners) and a 500-step graph. `--write-fixtures DIR`
// writes the same documents to DIR for the side-by-side comparison in
// bench/parser.sh, so both sides read identical bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "zelk/parser/graph.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/parser/skill_document.h"
#include "zelk/parser/yaml_loader.h"

namespace {

// Holds a skill text and a runner manifest, generates a graph, and times loading plus validating
// them with zelk's parser. Each iteration starts again from the text, so nothing parsed carries
// over to the next. write_fixtures saves the same in-memory texts that the benchmarks use, and
// main chooses between saving and measuring. The two constants describe one skill and both carry
// the name triage-issues.
const std::string kSkillMarkdown = R"(---
name: triage-issues
description: Sort incoming issues into the team's queues
retry: {max_attempts: 2}
risk: {mutating: false, level: low}
inputs:
  query: {type: string, required: true, description: Issues to look at}
  limit: {type: integer, default: 20}
  label: {type: string, description: Label to apply}
source:
  type: cli-tool
  command: ./triage.sh
  args: [--format, json]
  timeout_seconds: 120
  input_mode: stdin
  sandbox:
    profile: workspace-write
    env_allowlist: [PATH, HOME, LANG]
    writable_paths: [out, tmp]
zelk:
  allowed_tools: [issues.list, issues.label, fs.read]
  artifacts: {emits: [report], named_emits: {summary: triage.summary}}
  idempotency: {key: triage-run}
execution:
  disposition: completed
  surface_refs:
    - {type: github_repo, uri: 'https://example.test/acme/app', label: app}
---
# Triage issues

Reads open issues and files each into a queue.

## Quality Profile

Every issue gets exactly one queue label.
### Checks
- labels exist in the repository
## Usage
Run with a query.
)";

// The runners use different layouts: local states its type and command directly, while hosted and
// pipeline nest theirs under source. The harness cases refer to local and hosted by name, so
// renaming a runner means changing its case too. In the pipeline, sort reads fetch's items and
// label reads sort's queues.
const std::string kRunnerManifest = R"(skill: triage-issues
runners:
  local:
    type: cli-tool
    command: ./triage.sh
    args: [--format, json]
    default: true
    timeout_seconds: 120
    sandbox: {profile: workspace-write, writable_paths: [out]}
    zelk:
      post_run: {reflect: auto}
      retry: {max_attempts: 2}
    inputs:
      query: {type: string, required: true}
  hosted:
    source:
      type: http
      url: 'https://api.example.test/triage'
      method: POST
      headers: {accept: application/json}
    risk: {mutating: false}
    execution: {disposition: completed, outcome_state: complete}
  pipeline:
    source:
      type: graph
      graph:
        name: triage-pipeline
        steps:
          - {id: fetch, tool: issues.list}
          - {id: sort, skill: triage-core, context: {issues: fetch.items}}
          - {id: label, tool: issues.label, context: {queues: sort.queues}, mutation: true}
harness:
  cases:
    - name: smoke
      runner: local
      inputs: {query: 'is:open'}
      env: {MODE: test}
      expect: {status: sealed, receipt: {kind: receipt, status: sealed, skill_name: triage-issues}}
    - name: hosted
      runner: hosted
      expect: {status: sealed}
catalog: {kind: skill, audience: builder, visibility: public, role: canonical}
)";

// Steps come in blocks of ten, and count should be a multiple of ten: 25 would declare only groups
// g0 and g1, yet s21 to s24 would name g2. The guard refers to s5, so that step exists only from a
// count of 6 upwards.
std::string graph_with_steps(int count) {
  std::string text = "name: big-graph\nowner: platform\nfanout:\n  groups:\n";
  for (int g = 0; g < count / 10; ++g) {
    // The gate watches the first member of its group: for g = 2 it names s21, which the step loop
    // places in g2.
    text += "    g" + std::to_string(g) + ": {strategy: all, threshold_gates: [{step: s" + std::to_string(g * 10 + 1) +
            ", field: score, above: 0.8, action: pause}]}\n";
  }
  text += "policy:\n  guards:\n    - {step: s5, field: s0.ok, equals: true}\nsteps:\n";
  for (int i = 0; i < count; ++i) {
    std::string id = "s" + std::to_string(i);
    text += "  - id: " + id + "\n";
    if (i % 3 == 0) {
      text += "    tool: tools.step" + std::to_string(i) + "\n";
    } else {
      text += "    skill: skill-" + std::to_string(i) + "\n";
    }
    // Slots 1 to 4 join the block's group, and slot 0 links back to the block before. For example,
    // s23 has slot 3 and joins g2, while s20 takes its context from s19; s0 has no predecessor and
    // gets no context.
    int slot = i % 10;
    if (slot >= 1 && slot <= 4) text += "    fanout_group: g" + std::to_string(i / 10) + "\n";
    if (slot == 0 && i > 0) text += "    context: {previous: s" + std::to_string(i - 1) + ".out}\n";
    text += "    inputs: {n: " + std::to_string(i) + ", label: step " + std::to_string(i) + "}\n";
    text += "    retry: {max_attempts: 2, backoff_ms: 100}\n    scopes: [repo.read]\n";
  }
  return text;
}

const std::string& graph_500() {
  static const std::string text = graph_with_steps(500);
  return text;
}

void BM_LoadValidateSkill(benchmark::State& state) {
  using namespace zelk::parser;
  for (auto _ : state) {
    auto doc = parse_skill_markdown(kSkillMarkdown);
    auto skill = validate_skill_profile(*doc, SkillValidationMode::kStrict);
    auto manifest_doc = load_runner_manifest_yaml(kRunnerManifest);
    // The loaded document is moved into validation and not used again, which works because each
    // iteration loads its own.
    auto manifest = validate_runner_manifest(std::move(*manifest_doc));
    if (!skill || !manifest) state.SkipWithError("fixture refused");
    benchmark::DoNotOptimize(manifest);
  }
}
BENCHMARK(BM_LoadValidateSkill);

void BM_LoadValidateGraph500(benchmark::State& state) {
  using namespace zelk::parser;
  for (auto _ : state) {
    auto doc = load_graph_yaml(graph_500());
    auto graph = validate_graph(*doc);
    if (!graph) state.SkipWithError(graph.error().message().c_str());
    benchmark::DoNotOptimize(graph);
  }
}
BENCHMARK(BM_LoadValidateGraph500);

// Binary mode avoids newline translation, so the bytes stay as held in memory. Each temporary
// stream is flushed and closed at the end of its statement.
void write_fixtures(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "SKILL.md", std::ios::binary) << kSkillMarkdown;
  std::ofstream(dir / "X.yaml", std::ios::binary) << kRunnerManifest;
  std::ofstream(dir / "graph.yaml", std::ios::binary) << graph_500();
}

}  // namespace

int main(int argc, char** argv) {
  // Only the exact form with one separate directory argument saves files; anything else goes on to
  // the benchmark library.
  if (argc == 3 && std::strcmp(argv[1], "--write-fixtures") == 0) {
    write_fixtures(argv[2]);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
