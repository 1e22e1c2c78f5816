/*
 * Appends one set of protections to another in order, skipping items already there.
 */
#include "zelk/process/protected_paths.h"

#include <algorithm>

namespace zelk::process {

void merge_protected_paths(ProtectedPaths& into, const ProtectedPaths& more) {
  auto add = [](auto& to, const auto& from) {
    for (const auto& item : from) {
      if (std::find(to.begin(), to.end(), item) == to.end()) to.push_back(item);
    }
  };
  add(into.state_dirs, more.state_dirs);
  add(into.definition_files, more.definition_files);
  // Shared pointers compare by address, so separate gatherings with equal reads both stay.
  add(into.gatherings, more.gatherings);
}

}  // namespace zelk::process
