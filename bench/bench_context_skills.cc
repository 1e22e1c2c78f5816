// Cost of an agent-task step's context: resolving 12 context skills of
// 262,140 bytes in all (each SKILL.md read as a regular file, parsed and
// validated, digested, turned into a context entry) and writing the act's
// request with them as compact JSON. Target: at most what python3 takes to
// read, hash and json.dumps the same texts (context_skills_vs_python.sh).
// `bench_context_skills --write-skills=DIR` lays the skills out for it.
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "zelk/adapters/agent_request.h"
#include "zelk/base/json_writer.h"
#include "zelk/runner/agent_context_skills.h"

namespace {

namespace fs = std::filesystem;
using namespace zelk;

constexpr int kSkills = 12;
constexpr size_t kSkillBytes = runner::kMaxContextSkillsTotalBytes / kSkills;

std::vector<std::string> write_skills(const fs::path& dir) {
  std::vector<std::string> entries;
  for (int i = 0; i < kSkills; ++i) {
    const std::string name = "ctx" + std::to_string(i);
    std::string text = "---\nname: " + name + "\ndescription: context skill " + std::to_string(i) + "\n---\n";
    const std::string line = "Prefer small functions; name things for what they do.\n";
    while (text.size() + line.size() <= kSkillBytes) text += line;
    text.append(kSkillBytes - text.size(), '.');
    fs::create_directories(dir / name);
    std::ofstream(dir / name / "SKILL.md", std::ios::binary) << text;
    entries.push_back(name);
  }
  return entries;
}

void BM_ResolveTwelveContextSkillsAndWriteRequest(benchmark::State& state) {
  const fs::path dir = fs::temp_directory_path() / ("zelk-bench-context-" + std::to_string(::getpid()));
  const std::vector<std::string> entries = write_skills(dir);
  base::Environment env;
  size_t bytes = 0;
  for (auto _ : state) {
    auto context = runner::check_context_skill_limits("review", entries, dir, env, "2024-05-01T10:00:00.000Z");
    if (!context) {
      state.SkipWithError(context.error().message().c_str());
      break;
    }
    adapters::AgentStepSource source;
    source.skill_name = "checks";
    source.task = "review";
    source.context = std::move(*context);
    source.skill_directory = dir;
    source.environment = env;
    auto request = adapters::build_step_agent_act_request(source, adapters::AgentActSourceType::kAgentTask,
                                                          "agent_task.review.output");
    auto written = adapters::write_resolution_request(*request);
    auto text = base::to_compact_json(*written);
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["request_bytes"] = static_cast<double>(bytes);
  fs::remove_all(dir);
}
BENCHMARK(BM_ResolveTwelveContextSkillsAndWriteRequest)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--write-skills=", 15) == 0) {
      write_skills(argv[i] + 15);
      return 0;
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
