// The baseline of the list benchmark, and its workspace:
//   list_workspace make <root> <skills>   writes <skills> skill packages, each
//       with an X.yaml execution profile and three fixture files
//   list_workspace load <root>             reads and validates every
//       skills/*/X.yaml with the definition parser, and nothing else
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "zelk/base/atomic_file.h"
#include "zelk/parser/runner_manifest.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProfile =
    "skill: {0}\n"
    "runners:\n"
    "  local:\n"
    "    type: cli-tool\n"
    "    command: ./run.sh\n"
    "    default: true\n"
    "    inputs: {{query: {{required: true, description: what to look for}}, limit: {{}}}}\n"
    "    zelk: {{post_run: {{reflect: auto}}, retry: {{max_attempts: 2}}}}\n"
    "  hosted:\n"
    "    source: {{type: http, url: 'https://api.example.test/{0}', method: post}}\n"
    "    risk: {{mutating: false}}\n"
    "harness:\n"
    "  cases:\n"
    "    - name: smoke\n"
    "      runner: local\n"
    "      inputs: {{query: bugs}}\n"
    "      expect: {{status: sealed}}\n"
    "    - {{name: bare, expect: {{}}}}\n";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

int make(const fs::path& root, int skills) {
  for (int i = 0; i < skills; ++i) {
    const std::string name = fmt::format("skill-{:03}", i);
    const fs::path dir = root / "skills" / name;
    // The template is formatted at run time, so a brace in it that is not doubled makes fmt throw
    // here instead of failing the build. {0} takes the name in two places, the skill line and the
    // hosted URL.
    write(dir / "X.yaml", fmt::format(fmt::runtime(kProfile), name));
    write(dir / "SKILL.md", fmt::format("---\nname: {}\n---\nBody\n", name));
    for (int f = 0; f < 3; ++f) write(dir / "fixtures" / fmt::format("case-{}.yaml", f), "inputs: {query: bugs}\n");
  }
  return 0;
}

int load(const fs::path& root) {
  size_t valid = 0;
  for (const auto& entry : fs::directory_iterator(root / "skills")) {
    auto text = zelk::base::read_regular_file(entry.path() / "X.yaml", 1u << 24);
    // An entry that fails any stage is skipped silently, so a printed count below the number of
    // skills is the only sign of it.
    if (!text) continue;
    auto loaded = zelk::parser::load_runner_manifest_yaml(*text);
    if (!loaded) continue;
    if (zelk::parser::validate_runner_manifest(std::move(*loaded))) ++valid;
  }
  std::printf("%zu\n", valid);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "make" && argc == 4) return make(argv[2], std::atoi(argv[3]));
  if (mode == "load" && argc == 3) return load(argv[2]);
  std::fprintf(stderr, "usage: list_workspace make <root> <skills> | load <root>\n");
  return 2;
}
