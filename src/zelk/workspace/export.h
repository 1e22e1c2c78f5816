// `zelk export <claude|codex>`: writes one managed SKILL.md per collected
// skill into the agent host's skill folder, removes the host's managed
// documents that no skill produces any more, and for Codex keeps the managed
// rules block. Only documents whose last line is this host's generated marker
// are ever removed or replaced; a hand-written document in the way is kept
// and reported as a warning.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/workspace/export_documents.h"
#include "zelk/workspace/export_skills.h"

namespace zelk::workspace {

struct ExportOptions {
  ExportTarget target = ExportTarget::kClaude;
  std::vector<std::string> references;  // as typed, in order
  bool project = false;
  bool json = false;
};

struct ExportedEntry {
  std::string skill;  // the name of the folder holding the document
  std::string path;
};

struct ExportOutcome {
  std::string target;  // "claude" or "codex"
  std::string scope;   // "project" or "global"
  std::vector<ExportedEntry> exported;
  std::vector<std::string> pruned;  // byte order
  std::vector<std::string> warnings;
  std::optional<std::string> rules_file;
};

// The executable written into documents: ZELK_EXPORT_BIN when not blank
// (it must be absolute), else the running program's path.
std::expected<std::filesystem::path, ExportError> export_executable(const base::Environment& env);

// Runs the export from the working directory `cwd` with the snapshot `env`.
std::expected<ExportOutcome, ExportError> run_export_command(const ExportOptions& options,
                                                             const std::filesystem::path& cwd,
                                                             const base::Environment& env);

// The report: the pretty JSON document, or the text lines. Fails only with
// the JSON writer's message.
std::expected<std::string, std::string> render_export_report(const ExportOutcome& outcome, bool json);

}  // namespace zelk::workspace
