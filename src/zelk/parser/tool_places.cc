#include "zelk/parser/tool_places.h"

#include <algorithm>
#include <utility>

namespace zelk::parser {
namespace {

namespace fs = std::filesystem;

// `path` without its empty and inner "." names, so that "skills/g/" and
// "skills/./g" are spelled as "skills/g"; ".." is kept, as it leads from
// wherever a link before it went. Worked on as text: places are asked for
// every skill a sandbox keeps, and path objects are dear.
std::string tidy_place_path(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  const bool absolute = path.starts_with('/');
  if (absolute) out.push_back('/');
  bool first = !absolute;
  for (std::size_t at = absolute ? 1 : 0; at <= path.size();) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    const std::string_view name = std::string_view(path).substr(at, slash - at);
    at = slash + 1;
    if (name.empty()) continue;
    const bool leading = std::exchange(first, false);
    if (name == "." && !leading) continue;
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(name);
  }
  return out;
}

// `dir` and `name` joined as fs::path joins them.
std::string join(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// The parent as fs::path::parent_path gives it, of a tidy path: "/" for
// "/a" and for "/", "" for a single relative name.
std::string parent_of(const std::string& path) {
  if (path == "/") return path;
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string_view last_name(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
}

// Both spelled as tidy_place_path spells them, so that comparing their
// texts compares their names.
bool lies_at_or_below(const std::string& p, const std::string& t) {
  if (!p.starts_with(t)) return false;
  return p.size() == t.size() || t.ends_with('/') || p[t.size()] == '/';
}

void add_place(std::vector<std::string>& places, std::string place) {
  if (std::find(places.begin(), places.end(), place) == places.end()) places.push_back(std::move(place));
}

std::vector<std::string> own_places(const std::string& dir) {
  std::vector<std::string> places{join(dir, kToolPlaceName)};
  const std::string parent = parent_of(dir);
  if (dir != "/" && !dir.empty() && last_name(parent) == "skills" && parent != dir) {
    add_place(places, join(parent_of(parent), kToolPlaceName));
  }
  return places;
}

std::vector<std::string> places_of(const std::string& dir, const std::string& root,
                                   const std::vector<fs::path>& added) {
  const std::vector<std::string> own = own_places(dir);
  std::vector<std::string> places{own.front()};
  for (const fs::path& place : added) add_place(places, tidy_place_path(place.native()));
  for (const std::string& place : own) add_place(places, place);
  add_place(places, join(root, kToolPlaceName));
  if (!lies_at_or_below(dir, root)) return places;
  for (std::string d = dir;;) {
    add_place(places, join(join(d, ".zelk"), kToolPlaceName));
    if (d == root) break;
    std::string parent = parent_of(d);
    if (parent.empty() || parent == d) break;
    d = std::move(parent);
  }
  return places;
}

std::vector<fs::path> as_paths(std::vector<std::string> places) {
  return std::vector<fs::path>(std::make_move_iterator(places.begin()), std::make_move_iterator(places.end()));
}

}  // namespace

std::vector<fs::path> skill_tool_places(const fs::path& skill_dir) {
  return as_paths(own_places(tidy_place_path(skill_dir.native())));
}

std::vector<fs::path> tool_places(const fs::path& skill_dir, const fs::path& project_root,
                                  const std::vector<fs::path>& added) {
  return as_paths(places_of(tidy_place_path(skill_dir.native()), tidy_place_path(project_root.native()), added));
}

std::vector<fs::path> tool_places_up_to(const fs::path& skill_dir, const fs::path& top) {
  const std::string dir = tidy_place_path(skill_dir.native());
  const std::string last = tidy_place_path(top.native());
  std::vector<std::string> places;
  if (!lies_at_or_below(dir, last)) return {};
  for (std::string root = dir;; root = parent_of(root)) {
    for (std::string& place : places_of(dir, root, {})) {
      if (lies_at_or_below(place, last)) add_place(places, std::move(place));
    }
    if (root == last || root == "/" || root.empty()) break;
  }
  return as_paths(std::move(places));
}

std::vector<std::string> project_place_names(const ProjectPlace& place) {
  std::vector<std::string> names;
  for (std::size_t start = 0; start < place.names.size();) {
    const std::size_t slash = std::min(place.names.find('/', start), place.names.size());
    names.emplace_back(place.names.substr(start, slash - start));
    start = slash + 1;
  }
  return names;
}

std::vector<PlaceMeeting> places_meeting(const fs::path& dir) {
  std::vector<std::string> last;  // the names of `dir`, the last first
  for (std::string at = tidy_place_path(dir.native()); !at.empty() && at != "/";) {
    last.emplace_back(last_name(at));
    at = parent_of(at);
  }
  std::vector<PlaceMeeting> found;
  for (const ProjectPlace& place : kProjectPlaces) {
    std::vector<std::string> pattern = project_place_names(place);
    const std::size_t to_place = pattern.size();
    pattern.resize(to_place + static_cast<std::size_t>(place.depth), "*");
    // With the project `above` names over `dir`, those names of the pattern
    // must be the last names of `dir`; the rest of the way to the place
    // lies below it, or `dir` lies that far into the place.
    for (std::size_t above = 0; above <= std::min(pattern.size(), last.size()); ++above) {
      bool matches = true;
      for (std::size_t i = 0; i < above && matches; ++i) {
        const std::string& name = last[above - 1 - i];
        matches = pattern[i] == "*" || pattern[i] == name;
      }
      if (!matches) continue;
      PlaceMeeting meeting{&place, above, {}, 0};
      if (above <= to_place) {
        meeting.below.assign(pattern.begin() + static_cast<std::ptrdiff_t>(above),
                             pattern.begin() + static_cast<std::ptrdiff_t>(to_place));
      } else {
        meeting.inside = static_cast<int>(above - to_place);
      }
      found.push_back(std::move(meeting));
    }
  }
  return found;
}

}  // namespace zelk::parser
