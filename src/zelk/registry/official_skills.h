// The official skills: a catalogue of bare names pinned to a version and a
// digest (empty in this build), the cache their installs go to, and the
// packaged copies that ship next to the installed program, whose files are
// laid over an installed official skill. Packaged files are taken only from
// directories that nobody but root or the running user can change.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk/base/environment.h"
#include "zelk/base/store_directory.h"

namespace zelk::registry {

struct OfficialSkill {
  std::string_view skill_id;  // "zelk/<name>"
  std::string_view version;   // "sha-" and 12 hex digits
  std::string_view digest;    // 64 hex digits
};

// The catalogue built into the program.
std::span<const OfficialSkill> official_skill_catalogue();

// The first row whose id is `reference` trimmed, or "zelk/" followed by it.
const OfficialSkill* find_official_skill(std::span<const OfficialSkill> catalogue, std::string_view reference);

// ZELK_OFFICIAL_SKILLS_DIR resolved against the workspace, else the home's
// "official-skills".
std::filesystem::path official_skills_cache_dir(const base::Environment& env, const std::filesystem::path& cwd);

// The packaged skills next to `executable`: the first of the executable and
// its ancestors A whose A/skills/<probe>/SKILL.md exists gives A/skills, and
// only when that directory is trusted (below). Nothing without a probe.
std::optional<std::filesystem::path> find_packaged_official_skills_dir(const std::filesystem::path& executable,
                                                                      std::optional<std::string_view> probe);

// Whether an entry may be taken from the packaged skills: not a link, owned
// by root or the running user, not writable by others.
bool is_trusted_packaged_entry(const std::filesystem::path& path);

// Lays the packaged copy of `skill_id` (packaged/<name>) over the installed
// skill directory: every trusted top-level file but SKILL.md replaces its
// namesake, every trusted directory replaces the installed one whole.
// Nothing happens without a packaged copy. Below the installed directory no
// link is followed, only regular files are replaced, and what is made is
// the directory's owner's. The first failure ends it with its message; what
// was copied stays.
std::expected<void, std::string> overlay_packaged_official_skill(const base::StoreDirectory& installed_skill_dir,
                                                                 std::string_view skill_id,
                                                                 const std::optional<std::filesystem::path>& packaged);
// The same for the installed directory at `installed_skill_dir`, opened as it stands.
std::expected<void, std::string> overlay_packaged_official_skill(const std::filesystem::path& installed_skill_dir,
                                                                 std::string_view skill_id,
                                                                 const std::optional<std::filesystem::path>& packaged);

// Copies the trusted files and directories of `source` into
// `root`/`relative` (made when missing, reached following no link),
// keeping what is already there and not in `source`.
std::expected<void, std::string> copy_official_skill_assets(const std::filesystem::path& source,
                                                            const base::StoreDirectory& root,
                                                            const std::filesystem::path& relative);

}  // namespace zelk::registry
