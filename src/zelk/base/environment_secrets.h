// Secrets a command takes from its own environment and does not hand down.
// Removing them from the environment is not enough: /proc/<pid>/environ shows
// the block the process started with, which unsetenv and setenv never touch,
// so a child (root's children above all) could read them there.
#pragma once

#include <expected>
#include <functional>
#include <string_view>
#include <system_error>

namespace zelk::base {

// Marks the process not dumpable (no ptrace and no /proc/<pid>/ memory or
// environ reads by other non-root users), then overwrites with '*' the value
// of every variable in the process's original environment block whose name
// `is_secret` accepts; names and lengths stay, so the block keeps its shape.
// Copies already taken (the environment snapshot) are untouched. Call it
// before any child starts. Fails with the system's error when the block
// cannot be located (/proc/self/stat unreadable) or the flag cannot be set;
// each step is tried whatever the other gives.
std::expected<void, std::error_code> hide_environment_secrets(const std::function<bool(std::string_view)>& is_secret);

// Hides every value of the process's original environment block, as above,
// after pointing `environ` at copies of its entries, so this process reads
// its environment (getenv, the snapshot) unchanged while no other process
// sees a value through /proc/<pid>/environ. A command's secrets go by names
// nobody can list in advance (provider keys, --secret-env variables), and
// any unconfined child of root could read the block. Call it first thing in
// main; fails as hide_environment_secrets does.
std::expected<void, std::error_code> hide_process_environment();

}  // namespace zelk::base
