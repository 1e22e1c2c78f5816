/*
 * Looks up official skills by id or bare name, picks their cache directory, and lays packaged
 * files over an installed skill. The packaged directory is searched for upward from the
 * executable; the overlay then takes the skill's subdirectory, passes each entry through
 * is_trusted_packaged_entry, and copies files singly and directories recursively. Reads use plain
 * paths, while writes go through an open StoreDirectory. Failures travel up as finished message
 * texts, and the first one stops the work without undoing earlier copies.
 */
#include "zelk/registry/official_skills.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/file_owners.h"
#include "zelk/base/store_tree.h"
#include "zelk/base/unicode.h"
#include "zelk/home/zelk_home.h"
#include "zelk/registry/local_store.h"
#include "zelk/registry/refs.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;

// No official skill ships with this build.
constexpr std::array<OfficialSkill, 0> kOfficialSkillCatalogue{};

// A conflict, such as a link standing where a regular file is to be replaced, has its own message;
// for the other kinds the system error is the useful text.
std::string write_error_text(const base::AtomicWriteError& error) {
  return error.kind == base::AtomicWriteError::Kind::kConflict ? error.message() : base::os_error_text(error.error);
}

// Lists a directory, with the first failure as `read_failure` or `entry_failure`.
std::expected<std::vector<fs::directory_entry>, std::string> list(const fs::path& dir, std::string_view read_failure,
                                                                 std::string_view entry_failure) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);  // path access: packaged skills beside the program, not a store
  if (ec)
    return std::unexpected(fmt::format(fmt::runtime(read_failure), base::path_text(dir), base::os_error_text(ec)));
  // The listing is gathered in full before it is returned, so a directory that can't be read to
  // its end is reported before the caller copies any of its entries.
  std::vector<fs::directory_entry> entries;
  // path access: packaged skills beside the program, not a store
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop can finish as if it
  // had seen everything. This check is what keeps a partial listing from passing as a complete
  // one.
  if (ec)
    return std::unexpected(fmt::format(fmt::runtime(entry_failure), base::path_text(dir), base::os_error_text(ec)));
  return entries;
}

// Copies one packaged regular file over `name` of the installed directory
// `into` (a link or another kind of file there is refused, never written
// through).
std::expected<void, std::string> copy_file(const fs::path& source, const base::StoreDirectory& into,
                                           const std::string& name) {
  auto fail = [&](const std::string& detail) {
    return std::unexpected(fmt::format("failed to copy official skill asset {} to {}: {}", base::path_text(source),
                                       base::path_text(into.path() / name), detail));
  };
  // path access: a packaged file beside the program, not a store
  auto bytes = base::read_regular_file(source, kMaxStoreFileBytes);
  // The whole file is read, up to kMaxStoreFileBytes, before the destination is touched, so a
  // failed read leaves the installed file as it was.
  if (!bytes) return fail(base::os_error_text(bytes.error()));
  auto written = base::replace_regular_file(into, name, *bytes, base::WriteSync::kNone);
  if (!written) return fail(write_error_text(written.error()));
  return {};
}

}  // namespace

std::span<const OfficialSkill> official_skill_catalogue() { return kOfficialSkillCatalogue; }

// The result points into `catalogue` and is valid only as long as its rows are. Comparison is
// case-sensitive, and a reference that matches no row gives null.
const OfficialSkill* find_official_skill(std::span<const OfficialSkill> catalogue, std::string_view reference) {
  const std::string_view trimmed = base::trim_unicode(reference);
  for (const auto& row : catalogue) {
    // substr(5) drops "zelk/", and starts_with guarantees those five characters are there. The
    // bare name works for that owner alone: "review" finds zelk/review, while other/review needs
    // its full id.
    if (row.skill_id == trimmed || (row.skill_id.starts_with("zelk/") && row.skill_id.substr(5) == trimmed)) return &row;
  }
  return nullptr;
}

fs::path official_skills_cache_dir(const base::Environment& env, const fs::path& cwd) {
  if (auto dir = env.get("ZELK_OFFICIAL_SKILLS_DIR")) return base::resolve_workspace_path(*dir, env, cwd);
  return home::resolve_zelk_home(env, cwd) / "official-skills";
}

bool is_trusted_packaged_entry(const fs::path& path) {
  // lstat looks at the entry itself, so a link is refused whatever it points to, and an entry that
  // can't be examined counts as untrusted.
  struct stat st {};
  // path access: a packaged entry beside the program, not a store
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  // The mode test looks at the write bit for others: 0644 passes, while 0666 has the bit 0002 set
  // and is refused whoever owns the entry.
  return (base::counts_as_root(st.st_uid) || st.st_uid == ::geteuid()) && (st.st_mode & S_IWOTH) == 0;
}

std::optional<fs::path> find_packaged_official_skills_dir(const fs::path& executable,
                                                          std::optional<std::string_view> probe) {
  if (!probe) return std::nullopt;
  // For prefix/bin/zelk this tries zelk/skills, then bin/skills, then prefix/skills below.
  for (fs::path dir = executable;; dir = dir.parent_path()) {
    std::error_code ec;
    // The first directory holding the probe settles the search: if it isn't trusted the answer is
    // nothing, and no ancestor further up is tried. An error while looking counts as not found and
    // the climb goes on.
    const fs::path skills = dir / "skills";
    // path access: finding the skills packaged beside the program
    if (fs::exists(skills / std::string(*probe) / "SKILL.md", ec))
      return is_trusted_packaged_entry(skills) ? std::optional(skills) : std::nullopt;
    // Tested after the probe so that the topmost directory is tried too. An absolute path ends at
    // the root, which is its own parent, and a relative one ends when it becomes empty.
    if (dir == dir.parent_path() || dir.empty()) return std::nullopt;
  }
}

std::expected<void, std::string> copy_official_skill_assets(const fs::path& source, const base::StoreDirectory& root,
                                                            const fs::path& relative) {
  // Made before the source is listed, so an empty packaged directory still appears in the install.
  auto made = root.beneath(relative, base::StoreDirectory::Missing::kMake);
  if (!made)
    return std::unexpected(fmt::format("failed to create official skill asset directory {}: {}",
                                       base::path_text(root.path() / relative), made.error().numbered_message()));
  auto entries = list(source, "failed to read official skill asset directory {}: {}",
                      "failed to read official skill asset entry {}: {}");
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    std::error_code ec;
    // symlink_status doesn't follow links, so a link is never taken for the file or directory
    // behind it.
    const fs::file_status status = entry.symlink_status(ec);
    if (ec)
      return std::unexpected(fmt::format("failed to stat official skill asset {}: {}", base::path_text(entry.path()),
                                         base::os_error_text(ec)));
    // Untrusted entries are passed over silently, while one that can't be examined has already
    // ended the copy with an error.
    if (!is_trusted_packaged_entry(entry.path())) continue;
    const fs::path name = entry.path().filename();
    if (status.type() == fs::file_type::directory) {
      // The handle just opened becomes the root of the next level and the entry's name its
      // relative path, so each level starts from an open directory. Entries that are neither
      // directories nor regular files are ignored.
      if (auto copied = copy_official_skill_assets(entry.path(), *made, name); !copied) return copied;
    } else if (status.type() == fs::file_type::regular) {
      if (auto copied = copy_file(entry.path(), *made, name.string()); !copied) return copied;
    }
  }
  return {};
}

std::expected<void, std::string> overlay_packaged_official_skill(const base::StoreDirectory& installed_skill_dir,
                                                                 std::string_view skill_id,
                                                                 const std::optional<fs::path>& packaged) {
  // Parsed before `packaged` is looked at, so a malformed id is an error even when there is
  // nothing to copy.
  auto parts = parse_registry_skill_id(skill_id);
  if (!parts) return std::unexpected(parts.error().message());
  if (!packaged) return {};
  // Only the name part selects the directory: zelk/review reads packaged/review.
  const fs::path source = *packaged / std::string(parts->name);
  struct stat st {};
  // Any failure here means there is no packaged copy, which is success. stat follows links, so a
  // link gets past this line and is refused by the next.
  if (::stat(source.c_str(), &st) != 0) return {};  // path access: a packaged skill beside the program, not a store
  if (!is_trusted_packaged_entry(source)) return {};
  auto entries = list(source, "failed to read packaged official skill {}: {}",
                      "failed to read packaged official skill entry {}: {}");
  if (!entries) return std::unexpected(entries.error());
  for (const auto& entry : *entries) {
    const std::string name = entry.path().filename().string();
    // The installed skill document is kept. This holds at the top level only;
    // copy_official_skill_assets copies a SKILL.md found deeper down.
    if (name == "SKILL.md") continue;
    std::error_code ec;
    const fs::file_status status = entry.symlink_status(ec);
    if (ec)
      return std::unexpected(fmt::format("failed to stat packaged official skill entry {}: {}",
                                         base::path_text(entry.path()), base::os_error_text(ec)));
    if (!is_trusted_packaged_entry(entry.path())) continue;
    if (status.type() == fs::file_type::regular) {
      if (auto copied = copy_file(entry.path(), installed_skill_dir, name); !copied) return copied;
    } else if (status.type() == fs::file_type::directory) {
      // copy_official_skill_assets merges into what exists, so the old directory must go first or
      // its stale files would survive. The trust check above comes before the removal, so an
      // untrusted packaged directory leaves the installed one in place.
      if (auto removed = base::remove_tree_below(installed_skill_dir, name); !removed)
        return std::unexpected(fmt::format("failed to replace official skill asset directory {}: {}",
                                           base::path_text(installed_skill_dir.path() / name),
                                           base::os_error_text(removed.error())));
      if (auto copied = copy_official_skill_assets(entry.path(), installed_skill_dir, name); !copied) return copied;
    }
  }
  return {};
}

std::expected<void, std::string> overlay_packaged_official_skill(const fs::path& installed_skill_dir,
                                                                 std::string_view skill_id,
                                                                 const std::optional<fs::path>& packaged) {
  // Opened before anything else is checked, so a directory that can't be opened is an error even
  // when no packaged copy exists.
  auto opened = base::StoreDirectory::open(installed_skill_dir);
  if (!opened)
    return std::unexpected(fmt::format("failed to replace official skill asset directory {}: {}",
                                       base::path_text(installed_skill_dir), opened.error().numbered_message()));
  return overlay_packaged_official_skill(*opened, skill_id, packaged);
}

}  // namespace zelk::registry
