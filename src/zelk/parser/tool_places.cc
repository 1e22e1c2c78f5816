#include "zelk/parser/tool_places.h"

#include <algorithm>
#include <utility>

namespace zelk::parser {
namespace {

namespace fs = std::filesystem;

// `path` without its empty and inner "." names, so that "skills/g/" and
// "skills/./g" are spelled as "skills/g"; ".." is kept, as it leads from
// wherever a link before it went.
fs::path tidy_place_path(const fs::path& path) {
  fs::path out;
  bool first = true;
  for (const fs::path& name : path) {
    const bool leading = std::exchange(first, false);
    if (name.empty() || (name == "." && !leading)) continue;
    out /= name;
  }
  return out;
}

// Both spelled as tidy_place_path spells them, so that comparing their
// texts compares their names.
bool lies_at_or_below(const fs::path& path, const fs::path& top) {
  const std::string& p = path.native();
  const std::string& t = top.native();
  if (!p.starts_with(t)) return false;
  return p.size() == t.size() || t.ends_with('/') || p[t.size()] == '/';
}

void add_place(std::vector<fs::path>& places, fs::path place) {
  const auto same = [&](const fs::path& listed) { return listed.native() == place.native(); };
  if (std::none_of(places.begin(), places.end(), same)) places.push_back(std::move(place));
}

}  // namespace

std::vector<fs::path> skill_tool_places(const fs::path& skill_dir) {
  const fs::path dir = tidy_place_path(skill_dir);
  std::vector<fs::path> places{dir / kToolPlaceName};
  if (dir.has_relative_path() && dir.parent_path().filename() == "skills") {
    add_place(places, dir.parent_path().parent_path() / kToolPlaceName);
  }
  return places;
}

std::vector<fs::path> tool_places(const fs::path& skill_dir, const fs::path& project_root,
                                  const std::vector<fs::path>& added) {
  const fs::path dir = tidy_place_path(skill_dir);
  const fs::path root = tidy_place_path(project_root);
  const std::vector<fs::path> own = skill_tool_places(dir);
  std::vector<fs::path> places{own.front()};
  for (const fs::path& place : added) add_place(places, tidy_place_path(place));
  for (const fs::path& place : own) add_place(places, place);
  add_place(places, root / kToolPlaceName);
  if (!lies_at_or_below(dir, root)) return places;
  for (fs::path d = dir;;) {
    add_place(places, d / ".zelk" / kToolPlaceName);
    if (d.native() == root.native()) break;
    fs::path parent = d.parent_path();
    if (parent.empty() || parent.native() == d.native()) break;
    d = std::move(parent);
  }
  return places;
}

std::vector<fs::path> tool_places_up_to(const fs::path& skill_dir, const fs::path& top) {
  const fs::path dir = tidy_place_path(skill_dir);
  const fs::path last = tidy_place_path(top);
  std::vector<fs::path> places;
  if (!lies_at_or_below(dir, last)) return places;
  for (fs::path root = dir;; root = root.parent_path()) {
    for (fs::path& place : tool_places(dir, root)) {
      if (lies_at_or_below(place, last)) add_place(places, std::move(place));
    }
    if (root.native() == last.native() || !root.has_relative_path()) break;
  }
  return places;
}

std::optional<int> depth_in_tool_place(const fs::path& dir) {
  fs::path at = tidy_place_path(dir);
  for (int depth = 0; depth <= kToolPlaceDepth && at.has_relative_path(); ++depth) {
    if (at.filename() == kToolPlaceName) return depth;
    at = at.parent_path();
  }
  return std::nullopt;
}

const std::vector<std::vector<std::string>>& skill_place_names() {
  static const std::vector<std::vector<std::string>> split = [] {
    std::vector<std::vector<std::string>> places;
    for (std::string_view place : kSkillPlaces) {
      std::vector<std::string>& names = places.emplace_back();
      for (std::size_t start = 0; start < place.size();) {
        const std::size_t slash = std::min(place.find('/', start), place.size());
        names.emplace_back(place.substr(start, slash - start));
        start = slash + 1;
      }
    }
    return places;
  }();
  return split;
}

std::vector<std::vector<std::string>> skill_places_below(const fs::path& dir) {
  std::vector<std::string> names;  // the last first
  for (fs::path at = tidy_place_path(dir); at.has_relative_path(); at = at.parent_path()) {
    names.push_back(at.filename().string());
  }
  std::vector<std::vector<std::string>> found;
  for (const std::vector<std::string>& pattern : skill_place_names()) {
    // With the project root `above` names over `dir`, those names of the
    // pattern must be the last names of `dir`; the rest lie below it.
    for (std::size_t above = 0; above <= std::min(pattern.size(), names.size()); ++above) {
      bool matches = true;
      for (std::size_t i = 0; i < above && matches; ++i) {
        const std::string& name = names[above - 1 - i];
        matches = pattern[i] == "*" || pattern[i] == name;
      }
      std::vector<std::string> rest(pattern.begin() + static_cast<std::ptrdiff_t>(above), pattern.end());
      if (matches && std::find(found.begin(), found.end(), rest) == found.end()) found.push_back(std::move(rest));
    }
  }
  return found;
}

}  // namespace zelk::parser
