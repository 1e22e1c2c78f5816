#include "zelk/home/state_error.h"

#include <fmt/format.h>

#include "zelk/base/store_directory.h"

namespace zelk::home {

WorkspaceStateError WorkspaceStateError::io(std::string context, std::filesystem::path path,
                                            const std::error_code& ec) {
  return {Kind::kIo, std::move(context), std::move(path), ec.message()};
}

WorkspaceStateError WorkspaceStateError::directory(std::string context, std::filesystem::path path,
                                                   const base::StoreDirectoryError& error) {
  if (error.kind == base::StoreDirectoryError::Kind::kLink)
    return {Kind::kIo, std::move(context), std::move(path), base::symbolic_link_refusal(error.path)};
  return io(std::move(context), std::move(path), error.error);
}

WorkspaceStateError WorkspaceStateError::json(std::string context, std::filesystem::path path,
                                              std::string reader_message) {
  return {Kind::kJson, std::move(context), std::move(path), std::move(reader_message)};
}

WorkspaceStateError WorkspaceStateError::invalid_state(std::filesystem::path path, std::string reason) {
  return {Kind::kInvalidState, {}, std::move(path), std::move(reason)};
}

WorkspaceStateError WorkspaceStateError::non_empty_directory(std::filesystem::path path) {
  return {Kind::kNonEmptyDirectory, {}, std::move(path), {}};
}

std::string WorkspaceStateError::message() const {
  switch (kind) {
    case Kind::kIo:
    case Kind::kJson:
      return fmt::format("{} {}: {}", context, path.native(), detail);
    case Kind::kInvalidState:
      return fmt::format("{} is not a valid Zelk state: {}", path.native(), detail);
    case Kind::kNonEmptyDirectory:
      return fmt::format("Refusing to scaffold into non-empty directory: {}", path.native());
  }
  return detail;
}

}  // namespace zelk::home
