#include "zelk/process/protected_paths.h"

#include <algorithm>

namespace zelk::process {

void merge_protected_paths(ProtectedPaths& into, const ProtectedPaths& more) {
  auto add = [](std::vector<std::filesystem::path>& to, const std::vector<std::filesystem::path>& from) {
    for (const std::filesystem::path& p : from) {
      if (std::find(to.begin(), to.end(), p) == to.end()) to.push_back(p);
    }
  };
  add(into.state_dirs, more.state_dirs);
  add(into.skill_dirs, more.skill_dirs);
  add(into.definition_files, more.definition_files);
  add(into.places, more.places);
  add(into.projects, more.projects);
}

}  // namespace zelk::process
