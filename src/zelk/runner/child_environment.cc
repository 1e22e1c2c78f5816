#include "zelk/runner/child_environment.h"

#include <string>
#include <system_error>
#include <vector>

#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/tool_places.h"

namespace zelk::runner {
namespace {

// The places that go with the skill, those that exist now.
std::vector<std::filesystem::path> skill_tool_roots(const std::filesystem::path& skill_dir) {
  std::vector<std::filesystem::path> roots = parser::skill_tool_places(skill_dir);
  // path access: the tool places beside the skill being run, handed to the sandbox as binds
  std::erase_if(roots, [](const std::filesystem::path& root) { return !base::directory_exists(root); });
  return roots;
}

}  // namespace

base::Environment build_skill_child_environment(const ChildRunContext& context,
                                                const std::filesystem::path& skill_dir,
                                                const base::Environment& process_env) {
  base::Environment env = context.env;
  for (std::string_view name : {"PATH", "SystemRoot", "PATHEXT"}) {
    if (env.contains(name)) continue;
    if (auto value = process_env.text(name)) env.set(std::string(name), std::string(*value));
  }
  const std::string cwd_text = base::utf8_lossy(context.cwd.string());
  // The run's own directory, which zelk chose and the user did not: the
  // map says so to zelk's own tool lookup.
  if (!env.contains("ZELK_CWD")) env.set_added("ZELK_CWD", cwd_text);
  if (!env.contains("ZELK_PROJECT_DIR")) env.set("ZELK_PROJECT_DIR", cwd_text);

  std::string joined;
  bool joinable = true;
  for (const auto& root : skill_tool_roots(skill_dir)) {
    const std::string text = base::utf8_lossy(root.string());
    if (text.find(':') != std::string::npos) {
      joinable = false;
      break;
    }
    if (!joined.empty()) joined.push_back(':');
    joined += text;
  }
  // Places of the project that zelk chose, not roots the user configured:
  // the map says so to zelk's own lookup, in this run and in every run
  // nested in it.
  if (joinable && !joined.empty() && !env.contains("ZELK_TOOL_ROOTS")) env.set_added("ZELK_TOOL_ROOTS", joined);
  return env;
}

}  // namespace zelk::runner
