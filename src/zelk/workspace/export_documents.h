// What `zelk export` writes: the managed SKILL.md that tells an agent host to
// run a skill through `zelk skill`, ending with the generated marker line,
// and the managed block of command rules in the Codex rules file, whose other
// content belongs to the user.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/base/store_directory.h"
#include "zelk/workspace/export_skills.h"

namespace zelk::workspace {

enum class ExportTarget { kClaude, kCodex };

// "claude" or "codex".
std::string_view export_target_name(ExportTarget target);

// `text` unchanged when it is empty or made only of ASCII letters, digits and
// "-", ".", "/", ":", "_"; else between single quotes, each ' written '"'"'.
std::string shell_quote(std::string_view text);

// The whole document for `skill`, invoking it as `skill_argument` through
// `executable`. Never fails.
std::string render_exported_skill_document(ExportTarget target, const ExportedSkill& skill,
                                           std::string_view skill_argument, const std::filesystem::path& executable);

// `current` with the managed block for `executable` in place: the first block
// (an end marker with the nearest start marker before it) is replaced, the
// line breaks right after it dropped; without one the block is appended after
// an empty line. Text outside a block is never removed.
std::string apply_managed_rules_block(std::string_view current, const std::filesystem::path& executable);

// The rules file of `home` (the opened directory holding the host folders):
// ".codex/rules/default.rules". Its directories are made beneath `home`,
// for its owner; the file is read (missing: empty), the block applied, and
// the file replaced through a temporary file and a rename that keeps its
// permission bits, in the directory it lies in, so that it stays its
// owner's. A link is followed, and stays a link, only as `home`'s links()
// rule has it (StoreDirectory::file_place); another link is refused. Returns
// the file's path. Failures: "creating {}", "reading {}", "writing {}".
std::expected<std::filesystem::path, ExportError> update_managed_rules_block(const base::StoreDirectory& home,
                                                                             const std::filesystem::path& executable);

}  // namespace zelk::workspace
