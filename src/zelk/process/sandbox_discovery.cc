#include "zelk/process/sandbox_discovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "zelk/base/file_io.h"
#include "zelk/parser/tool_places.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;

// A directory discovery reads, as spelled, held open (O_PATH); `linked`
// when a name on the way may have been a link, so that the spelling may not
// be where it lies.
struct SeenDir {
  fs::path path;
  UniqueFd fd;
  bool linked = false;
};

// A name in a directory, with its type as the listing tells it.
struct ListedName {
  std::string name;
  unsigned char type = DT_UNKNOWN;
};

// Reads a bind's directories from their descriptors, following links as
// lookup does, and notes each directory it cannot read instead of taking it
// for empty.
class DefinitionDiscovery {
 public:
  explicit DefinitionDiscovery(DiscoveredDefinitions& out) : out_(out) {}

  // The directory `name` in `dir` (a link that leads to one included), of
  // the `type` a listing told; nothing when there is none. When `dir` cannot
  // be searched, it is noted.
  std::optional<SeenDir> open_dir(const SeenDir& dir, const fs::path& name, unsigned char type = DT_UNKNOWN) {
    UniqueFd fd(::openat(dir.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) return SeenDir{dir.path / name, std::move(fd), dir.linked || type != DT_DIR};
    if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) note(dir, errno);
    return std::nullopt;
  }

  // The type of `name` in `dir`, a link not followed, as a listing tells it.
  unsigned char type_of(const SeenDir& dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    return S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
  }

  // Where `dir` really lies: its spelling, unless a link may be on the way.
  std::optional<fs::path> real_path(const SeenDir& dir) {
    if (!dir.linked) return dir.path;
    auto real = base::descriptor_path(dir.fd.get());
    if (real) return std::move(*real);
    note(dir, real.error());
    return std::nullopt;
  }

  // The directory `name` in `dir` (a link that leads to one included),
  // told `linked` only when a link led there; nothing when there is none.
  // When `dir` cannot be searched, it is noted.
  std::optional<SeenDir> open_named(const SeenDir& dir, const fs::path& name) {
    UniqueFd fd(::openat(dir.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) note(dir, errno);
      return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) return SeenDir{dir.path / name, std::move(fd), dir.linked};
    if (S_ISLNK(st.st_mode)) return open_dir(dir, name, DT_LNK);
    return std::nullopt;
  }

  // The directory `relative` ("a/b", "" for `dir` itself) names below
  // `dir`, opened one name at a time as the system opens it: ".." leads
  // from wherever a link before it went.
  std::optional<SeenDir> open_below(const SeenDir& dir, std::string_view relative) {
    std::optional<SeenDir> at;
    for (std::size_t start = 0; start < relative.size();) {
      const std::size_t slash = std::min(relative.find('/', start), relative.size());
      const fs::path name(relative.substr(start, slash - start));
      start = slash + 1;
      if (name.empty() || name == ".") continue;
      std::optional<SeenDir> next = open_named(at ? *at : dir, name);
      if (!next) return std::nullopt;
      if (name == "..") next->linked = true;
      at = std::move(next);
    }
    if (at) return at;
    return SeenDir{dir.path, duplicate(dir.fd.get()), dir.linked};
  }

  // The names in `dir` that may name a directory (a link, or an entry of a
  // type not told, included), sorted; none when it cannot be listed (it is
  // noted).
  std::vector<ListedName> list(const SeenDir& dir) {
    std::vector<ListedName> names;
    UniqueFd readable(::openat(dir.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable.valid()) {
      note(dir, errno);
      return names;
    }
    while (true) {
      const ssize_t n = ::getdents64(readable.get(), listing_.data(), listing_.size());
      if (n < 0) {
        note(dir, errno);
        return {};
      }
      if (n == 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* entry = reinterpret_cast<const dirent64*>(listing_.data() + at);
        at += entry->d_reclen;
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_LNK && entry->d_type != DT_UNKNOWN) continue;
        names.push_back(ListedName{std::string(name), entry->d_type});
      }
    }
    std::sort(names.begin(), names.end(), [](const ListedName& a, const ListedName& b) { return a.name < b.name; });
    return names;
  }

  // Whether `dir` holds an entry `name`, a link counted as one; nothing when
  // that cannot be told (`dir` is noted).
  std::optional<bool> holds(const SeenDir& dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    note(dir, errno);
    return std::nullopt;
  }

  // A skill: a directory holding X.yaml or SKILL.md.
  bool is_skill(const SeenDir& dir) {
    for (const char* name : kSkillNames) {
      std::optional<bool> held = holds(dir, name);
      if (!held || *held) return held.value_or(false);
    }
    return false;
  }

  // The tools `levels` names below `dir`, a place or a directory in one: for
  // each, its manifest and, where `fixtures`, its fixture directory.
  void add_tools(const SeenDir& dir, int levels, bool fixtures) {
    if (levels > 0) {
      for (const ListedName& entry : list(dir)) {
        if (std::optional<SeenDir> below = open_dir(dir, entry.name, entry.type)) add_tools(*below, levels - 1, fixtures);
      }
      return;
    }
    const std::string manifest(parser::kToolManifestName);
    if (holds(dir, manifest.c_str()).value_or(false)) out_.files.push_back(dir.path / manifest);
    if (fixtures && open_dir(dir, parser::kFixturePlaceName)) {
      out_.fixture_dirs.push_back(dir.path / parser::kFixturePlaceName);
    }
  }

  UniqueFd duplicate(int fd) { return UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)); }

 private:
  void note(const SeenDir& dir, int error) {
    fs::path real = dir.path;
    if (dir.linked) {
      if (auto read = base::descriptor_path(dir.fd.get())) real = std::move(*read);
    }
    out_.unreadable.push_back({dir.path, error, std::move(real)});
  }

  DiscoveredDefinitions& out_;
  std::vector<char> listing_ = std::vector<char>(32768);
};

// The names that lead from `base` to `path` ("" when they are the same),
// both real, absolute paths; nothing when `path` does not lie there.
std::optional<std::string_view> names_below(const fs::path& path, const fs::path& base) {
  const std::string_view p = path.native();
  const std::string_view b = base.native();
  if (!p.starts_with(b)) return std::nullopt;
  if (p.size() == b.size()) return std::string_view();
  if (b.ends_with('/')) return p.substr(b.size());
  if (p[b.size()] != '/') return std::nullopt;
  return p.substr(b.size() + 1);
}

// Whether a place's tools are also where `zelk dev` reads their fixtures:
// a directory's `tools`, not its `.zelk/tools`.
bool place_holds_dev_fixtures(const fs::path& place) { return place.parent_path().filename() != ".zelk"; }

// Whether `dir` is a tool's directory in a place whose tools' fixtures
// `zelk dev` reads: kToolPlaceDepth names below such a place.
bool is_dev_tool_dir(const fs::path& dir) {
  fs::path place = dir;
  for (int i = 0; i < parser::kToolPlaceDepth; ++i) place = place.parent_path();
  return place.filename() == parser::kToolPlaceName && place_holds_dev_fixtures(place);
}

// Reads what a later run's lookup reads for one project, from where the
// project really lies, following every link as lookup does, and hands on
// what of it really lies in a bind, spelled through the links that led
// there. Where a bind's own discovery reads a directory, it is left to it.
class LinkedDiscovery {
 public:
  LinkedDiscovery(const std::vector<WritableGrant>& grants, DiscoveredDefinitions& found)
      : read_(found), grants_(grants), found_(found) {}

  void discover(const fs::path& project, const std::vector<ResolvedPlace>& run_places) {
    // path access: the run's project, where a later run's lookup starts
    UniqueFd fd(::open(project.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return;
    auto real = base::descriptor_path(fd.get());
    if (!real) return;
    project_ = SeenDir{std::move(*real), std::move(fd)};
    const std::size_t found_by_binds = found_.skills.size();
    // The skills at the project's skill places, each with its places.
    for (const std::vector<std::string>& names : parser::skill_place_names()) {
      expand(SeenDir{project_.path, read_.duplicate(project_.fd.get())}, names);
    }
    // The project's own places.
    for (const fs::path& place : parser::tool_places(project_.path, project_.path)) visit_place(place, false, nullptr);
    // Those of each skill a bind's discovery found, outside that bind or
    // wherever a link led the skill.
    for (std::size_t i = 0; i < found_by_binds; ++i) {
      const DiscoveredDefinitions::Skill& skill = found_.skills[i];
      const bool bind_reads = names_below(skill.real, skill.bind).has_value();
      for (const fs::path& place : parser::tool_places(skill.real, project_.path)) {
        if (bind_reads && names_below(place, skill.bind)) continue;
        visit_place(place, skill.linked, nullptr);
      }
    }
    // The run's places, as the run spells them; one that really lies in a
    // bind is read there by the bind's discovery.
    for (const ResolvedPlace& place : run_places) {
      if (place.spelled.filename() != parser::kToolPlaceName || in_bind(place.real)) continue;
      fs::path spelled = place.spelled;
      if (std::optional<std::string_view> below = names_below(place.spelled, project)) {
        spelled = project_.path / *below;
      }
      visit_place(spelled, false, nullptr);
    }
  }

 private:
  // Whether `real`, where something really lies, lies in a bind.
  bool in_bind(const fs::path& real) const {
    return std::any_of(grants_.begin(), grants_.end(), [&](const WritableGrant& g) {
      return names_below(real, g.source).has_value();
    });
  }

  // Whether a bind's own discovery reads `dir`: reached from the project
  // without a link, in a bind that lies in the project, which reads every
  // skill place in it for the project's root and the places of those skills.
  bool bind_reads(const SeenDir& dir) const {
    if (dir.linked) return false;
    return std::any_of(grants_.begin(), grants_.end(), [&](const WritableGrant& g) {
      return g.unmade.empty() && names_below(dir.path, g.source) && names_below(g.source, project_.path);
    });
  }

  void expand(SeenDir dir, std::span<const std::string> rest) {
    if (bind_reads(dir)) return;
    if (rest.empty()) {
      if (skills_seen_.insert(dir.path.native()).second && read_.is_skill(dir)) add_skill(std::move(dir));
    } else if (rest.front() != "*") {
      if (std::optional<SeenDir> below = read_.open_named(dir, rest.front())) expand(std::move(*below), rest.subspan(1));
    } else {
      for (const ListedName& entry : read_.list(dir)) {
        std::optional<SeenDir> below = read_.open_dir(dir, entry.name, entry.type);
        if (below) expand(std::move(*below), rest.subspan(1));
      }
    }
  }

  // A skill: kept as one where it really lies in a bind; else its files
  // and fixtures where a link leads them into one. Then its places, read
  // from where it really lies, as lookup reads them.
  void add_skill(SeenDir dir) {
    std::optional<fs::path> real = read_.real_path(dir);
    if (!real) return;
    if (in_bind(*real)) {
      found_.skill_dirs.push_back(dir.path);
    } else {
      for (const char* name : kSkillNames) add_file(dir, name);
      add_fixtures(dir);
    }
    const SeenDir at{*real, std::move(dir.fd), dir.linked};
    for (const fs::path& place : parser::tool_places(*real, project_.path)) visit_place(place, at.linked, &at);
  }

  // Reads the tools in the place spelled `place`, where `linked` tells
  // that a link led to what it was spelled from; `from`, a skill's
  // directory, where it lies below one.
  void visit_place(const fs::path& place, bool linked, const SeenDir* from) {
    if (!places_seen_.insert({place.native(), linked}).second) return;
    std::optional<SeenDir> dir;
    if (std::optional<std::string_view> below = from ? names_below(place, from->path) : std::nullopt) {
      dir = read_.open_below(*from, *below);
    } else if (std::optional<std::string_view> in_project = names_below(place, project_.path)) {
      dir = read_.open_below(project_, *in_project);
    } else {
      // A place outside the project, opened from the root (or this
      // process's directory) one name at a time as the system opens it.
      const fs::path start = place.is_absolute() ? fs::path("/") : fs::path(".");
      // path access: where a place outside the project starts
      UniqueFd base(::open(start.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!base.valid()) return;
      dir = read_.open_below(SeenDir{place.is_absolute() ? start : fs::path(), std::move(base), true},
                         place.relative_path().native());
    }
    if (!dir) return;
    dir->linked = dir->linked || linked;
    add_tools(*dir, parser::kToolPlaceDepth, place_holds_dev_fixtures(place));
  }

  // The tools `levels` names below `dir`: each one's manifest and, where
  // `fixtures`, its fixture directory, where they really lie in a bind.
  void add_tools(const SeenDir& dir, int levels, bool fixtures) {
    if (bind_reads(dir)) return;
    if (levels > 0) {
      for (const ListedName& entry : read_.list(dir)) {
        if (std::optional<SeenDir> below = read_.open_dir(dir, entry.name, entry.type)) {
          add_tools(*below, levels - 1, fixtures);
        }
      }
      return;
    }
    add_file(dir, std::string(parser::kToolManifestName).c_str());
    if (fixtures) add_fixtures(dir);
  }

  // The file `name` in `dir` (a link followed), where it really lies in a
  // bind; a link that leads nowhere yet is handed on too, as the walk that
  // keeps it tells whether a command could make what it leads to.
  void add_file(const SeenDir& dir, const char* name) {
    struct stat st {};
    if (::fstatat(dir.fd.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!dir.linked && !S_ISLNK(st.st_mode)) {
      if (in_bind(dir.path / name)) found_.files.push_back(dir.path / name);
      return;
    }
    UniqueFd fd(::openat(dir.fd.get(), name, O_PATH | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) {
        found_.files.push_back(dir.path / name);
      } else if (errno != ENOTDIR && errno != ELOOP) {
        found_.unreadable.push_back({dir.path, errno, read_.real_path(dir).value_or(dir.path)});
      }
      return;
    }
    auto real = base::descriptor_path(fd.get());
    if (real && in_bind(*real)) found_.files.push_back(dir.path / name);
  }

  // The fixture directory of `dir` (a link followed), where it really lies
  // in a bind.
  void add_fixtures(const SeenDir& dir) {
    const std::string name(parser::kFixturePlaceName);
    struct stat st {};
    if (::fstatat(dir.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!dir.linked && !S_ISLNK(st.st_mode)) {
      if (S_ISDIR(st.st_mode) && in_bind(dir.path / name)) found_.fixture_dirs.push_back(dir.path / name);
      return;
    }
    std::optional<SeenDir> fixtures = read_.open_named(dir, parser::kFixturePlaceName);
    if (!fixtures) return;
    std::optional<fs::path> real = read_.real_path(*fixtures);
    if (real && in_bind(*real)) found_.fixture_dirs.push_back(fixtures->path);
  }

  DefinitionDiscovery read_;
  const std::vector<WritableGrant>& grants_;
  DiscoveredDefinitions& found_;
  SeenDir project_;
  std::set<std::string, std::less<>> skills_seen_;
  std::set<std::pair<std::string, bool>> places_seen_;
};

}  // namespace

void discover_linked_definitions(const fs::path& project, const std::vector<ResolvedPlace>& places,
                                 const std::vector<WritableGrant>& grants, DiscoveredDefinitions& found) {
  if (grants.empty()) return;
  LinkedDiscovery(grants, found).discover(project, places);
}

void discover_definitions(const WritableGrant& grant, const std::vector<fs::path>& skill_dirs,
                          const std::vector<ResolvedPlace>& run_places, DiscoveredDefinitions& found) {
  if (!grant.unmade.empty()) return;
  DefinitionDiscovery read(found);
  struct stat st {};
  if (::fstat(grant.opened.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const SeenDir root{grant.source, read.duplicate(grant.opened.get())};
  if (!root.fd.valid()) {
    found.unreadable.push_back({grant.source, errno, grant.source});
    return;
  }
  // Skills, each with its real path, from which lookup walks.
  std::vector<std::pair<SeenDir, fs::path>> skills;
  std::set<std::string, std::less<>> discovered_skills;
  auto add_skill = [&](SeenDir dir, bool discovered) {
    if (discovered && (!discovered_skills.insert(dir.path.native()).second || !read.is_skill(dir))) return;
    std::optional<fs::path> real = read.real_path(dir);
    if (!real) return;
    if (discovered) found.skill_dirs.push_back(dir.path);
    found.skills.push_back({*real, root.path, *real != dir.path});
    skills.emplace_back(std::move(dir), std::move(*real));
  };
  // The run's own skills, where they lie in the bind, come first.
  for (const fs::path& dir : skill_dirs) {
    auto real = resolve_sandbox_path(dir, "opening definition");
    if (!real) continue;
    if (std::optional<std::string_view> below = names_below(*real, root.path)) {
      if (std::optional<SeenDir> opened = read.open_below(root, *below)) add_skill(std::move(*opened), false);
    }
  }
  // Then every skill place in the bind, whatever the project's root.
  std::function<void(SeenDir, std::span<const std::string>)> expand = [&](SeenDir dir,
                                                                          std::span<const std::string> rest) {
    if (rest.empty()) {
      add_skill(std::move(dir), true);
    } else if (rest.front() != "*") {
      std::optional<SeenDir> below = read.open_dir(dir, rest.front(), read.type_of(dir, rest.front()));
      if (below) expand(std::move(*below), rest.subspan(1));
    } else {
      for (const ListedName& entry : read.list(dir)) {
        std::optional<SeenDir> below = read.open_dir(dir, entry.name, entry.type);
        if (below) expand(std::move(*below), rest.subspan(1));
      }
    }
  };
  for (const std::vector<std::string>& place : parser::skill_places_below(root.path)) {
    expand(SeenDir{root.path, read.duplicate(root.fd.get())}, place);
  }
  // The fixture place of the bind's root where it is the run's project or
  // one of its skills, a link there included, and the bind itself where it
  // is a fixture place zelk's own roads read: a skill's or a tool's (those
  // in the bind are kept with their skill or tool below, and the run's
  // project's with the run's places). Any other directory called so is the
  // command's, as granted.
  const bool holds_run_fixtures = std::any_of(run_places.begin(), run_places.end(), [&](const ResolvedPlace& place) {
    return place.spelled.filename() == parser::kFixturePlaceName && place.holder == root.path;
  });
  if (holds_run_fixtures && read.open_dir(root, parser::kFixturePlaceName)) {
    found.fixture_dirs.push_back(root.path / parser::kFixturePlaceName);
  }
  if (root.path.filename() == parser::kFixturePlaceName) {
    const SeenDir above{root.path.parent_path(), UniqueFd(::openat(root.fd.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC))};
    if (!above.fd.valid()) {
      found.unreadable.push_back({above.path, errno, above.path});
    } else if (read.is_skill(above) || is_dev_tool_dir(above.path)) {
      found.fixture_dirs.push_back(root.path);
    }
  }
  // A grant of a place, or of a namespace or tool in one, keeps what is in it.
  if (std::optional<int> depth = parser::depth_in_tool_place(root.path)) {
    fs::path place = root.path;
    for (int i = 0; i < *depth; ++i) place = place.parent_path();
    read.add_tools(root, parser::kToolPlaceDepth - *depth, place_holds_dev_fixtures(place));
  }
  // The places lookup reads for the bind's root as a project's, then for
  // each skill (the run's own first), from the skill up to the bind's root.
  std::set<std::string, std::less<>> places;
  auto add_places = [&](const SeenDir& from, const fs::path& real) {
    for (const fs::path& place : parser::tool_places_up_to(real, root.path)) {
      if (!places.insert(place.native()).second) continue;
      const std::optional<std::string_view> in_skill = names_below(place, real);
      const std::optional<std::string_view> in_root = names_below(place, root.path);
      std::optional<SeenDir> opened = in_skill ? read.open_below(from, *in_skill) : read.open_below(root, *in_root);
      if (opened) read.add_tools(*opened, parser::kToolPlaceDepth, place_holds_dev_fixtures(place));
    }
  };
  add_places(root, root.path);
  for (const auto& [dir, real] : skills) add_places(dir, real);
  // The run's own places, wherever a link on their way leads them: one the
  // bind holds is read as found there.
  // The bind may also lie in one of them: a grant in a fixture place is
  // judged as one in any, and one of a namespace or a tool keeps what is in it.
  for (const ResolvedPlace& place : run_places) {
    const fs::path kind = place.spelled.filename();
    const bool dev_fixtures = place_holds_dev_fixtures(place.spelled);
    if (std::optional<std::string_view> above = names_below(root.path, place.real); above && !above->empty()) {
      if (kind == parser::kFixturePlaceName) found.fixture_dirs.push_back(place.real);
      const auto depth = std::count(above->begin(), above->end(), '/') + 1;
      if (kind == parser::kToolPlaceName && depth <= parser::kToolPlaceDepth &&
          places.insert(root.path.native()).second) {
        read.add_tools(root, parser::kToolPlaceDepth - static_cast<int>(depth), dev_fixtures);
      }
      continue;
    }
    const std::optional<std::string_view> in_root = names_below(place.real, root.path);
    if (!in_root) continue;
    std::optional<SeenDir> opened = read.open_below(root, *in_root);
    if (!opened) continue;
    if (kind == parser::kFixturePlaceName) {
      found.fixture_dirs.push_back(opened->path);
    } else if (kind == parser::kToolPlaceName && places.insert(opened->path.native()).second) {
      read.add_tools(*opened, parser::kToolPlaceDepth, dev_fixtures);
    }
  }
  // A directory that could not be read is kept whole, but which skills lie
  // in it is not known: what lookup reads for any skill there, from it up
  // to the bind's root, is kept as for one found. What it notes in turn is
  // taken up too; each place is read once, so this ends.
  for (std::size_t i = 0; i < found.unreadable.size(); ++i) {
    const fs::path real = found.unreadable[i].real;
    if (!names_below(real, root.path)) continue;
    for (const fs::path& place : parser::tool_places_up_to(real, root.path)) {
      if (names_below(place, real) || !places.insert(place.native()).second) continue;
      const std::optional<std::string_view> in_root = names_below(place, root.path);
      if (!in_root) continue;
      if (std::optional<SeenDir> opened = read.open_below(root, *in_root)) {
        read.add_tools(*opened, parser::kToolPlaceDepth, place_holds_dev_fixtures(place));
      }
    }
  }
}

}  // namespace zelk::process
