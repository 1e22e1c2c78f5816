// Which skill packages `zelk export` publishes and what it knows of each:
// the references given on the command line (local paths, then official skill
// names) or, without references, the working directory's own skills; each
// package's SKILL.md and optional X.yaml read through the definition parser,
// its name and inputs checked to be safe as a path segment and as flags.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zelk::workspace {

// The failure of `zelk export`.
struct ExportError {
  enum class Kind { kIo, kInvalidRequest, kDefinition, kUnsupported };
  Kind kind = Kind::kIo;
  std::string text;    // kIo: what was being done ("writing <path>"); otherwise the message
  std::string system;  // kIo: the operating system's text

  static ExportError io(std::string context, std::string system_text);
  static ExportError invalid_request(std::string message);
  static ExportError definition(std::string message);
  static ExportError unsupported(std::string message);

  // kIo: "{context}: {system}"; otherwise the message.
  std::string message() const;
  // 64 for an invalid request, 1 otherwise.
  int exit_status() const { return kind == Kind::kInvalidRequest ? 64 : 1; }
};

struct ExportedInput {
  std::optional<std::string> description;
  bool required = false;
};

struct ExportedSkill {
  std::string name;
  std::string description;       // "Run this skill through zelk governance." when the skill has none
  std::filesystem::path source;  // the package directory, canonical
  std::map<std::string, ExportedInput> inputs;
};

struct ExportSkillSources {
  std::vector<std::filesystem::path> official_roots;  // searched in order
  std::filesystem::path project_root;                 // canonical working directory
  std::vector<std::string> references;                // as typed; empty: scan the project
};

// The entries of `dir` by path; none when it does not exist. Failure:
// "reading {dir}".
std::expected<std::vector<std::filesystem::path>, ExportError> export_directory_entries(
    const std::filesystem::path& dir);

// The package directory `path` names: its parent when the last component is
// "SKILL.md" in any ASCII case, else `path`; only when SKILL.md (exact case)
// exists there.
std::optional<std::filesystem::path> find_skill_package(const std::filesystem::path& path);

// A reference resolved to a canonical package directory: a local path (below
// "skills" first, then the project root), else an official skill name in the
// roots. Unresolvable and ambiguous references are invalid requests.
std::expected<std::filesystem::path, ExportError> resolve_export_skill_reference(
    const std::string& reference, const std::filesystem::path& project_root,
    const std::vector<std::filesystem::path>& official_roots);

// The skills to export, sorted by name (stable). Reads only; the first error
// ends the collection.
std::expected<std::vector<ExportedSkill>, ExportError> collect_export_skills(const ExportSkillSources& sources);

}  // namespace zelk::workspace
