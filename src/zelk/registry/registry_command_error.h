// The failure of a registry operation as the `registry` command and the
// skill install report it: one message and the exit status it ends with.
#pragma once

#include <string>

namespace zelk::registry {

struct RegistryCommandError {
  std::string message;
  int exit_code = 1;  // 64 for a usage error

  static RegistryCommandError failure(std::string message) { return {std::move(message), 1}; }
  static RegistryCommandError usage(std::string message) { return {std::move(message), 64}; }

  friend bool operator==(const RegistryCommandError&, const RegistryCommandError&) = default;
};

}  // namespace zelk::registry
