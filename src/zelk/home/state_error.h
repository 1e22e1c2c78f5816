// The error of the small state files that identify an installation and a
// project ("install.json" in the home, "project.json" in a project) and of
// the workspace commands that create them.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace zelk::base {
struct StoreDirectoryError;
}

namespace zelk::home {

struct WorkspaceStateError {
  enum class Kind { kIo, kJson, kInvalidState, kNonEmptyDirectory };
  Kind kind;
  std::string context;  // io, json: what was being done ("reading scaffold target")
  std::filesystem::path path;
  std::string detail;   // io: system error text; json: the reader or writer error; invalid state: why

  static WorkspaceStateError io(std::string context, std::filesystem::path path, const std::error_code& ec);
  // A directory that could not be opened or made below a state directory:
  // Io at `path`, its detail the system's text or, for a link met, the
  // refusal naming the link.
  static WorkspaceStateError directory(std::string context, std::filesystem::path path,
                                       const base::StoreDirectoryError& error);
  static WorkspaceStateError json(std::string context, std::filesystem::path path, std::string reader_message);
  static WorkspaceStateError invalid_state(std::filesystem::path path, std::string reason);
  static WorkspaceStateError non_empty_directory(std::filesystem::path path);

  // "{context} {path}: {detail}", "{path} is not a valid Zelk state: {detail}"
  // or "Refusing to scaffold into non-empty directory: {path}".
  std::string message() const;
};

}  // namespace zelk::home
