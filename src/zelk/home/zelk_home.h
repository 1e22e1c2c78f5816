// Where the per-user state lives: "config.json", the sealed secrets under
// "keys" and the other per-user files all sit below one home directory,
// chosen from ZELK_HOME or HOME. Nothing here touches that directory; the
// callers create what they need.
#pragma once

#include <filesystem>

#include "zelk/base/environment.h"

namespace zelk::home {

// ZELK_HOME when the snapshot holds it (any value, the empty text included):
// unchanged when it starts with "/", else joined onto ZELK_CWD, the workspace
// root of `cwd`, INIT_CWD or `cwd`, the first present. Otherwise HOME joined
// with ".zelk", and without HOME the relative "./.zelk". HOME is taken from
// the snapshot as raw bytes; "~" is not expanded. Never fails.
std::filesystem::path resolve_zelk_home(const base::Environment& env, const std::filesystem::path& cwd);

// The home's "config.json".
std::filesystem::path config_file_path(const std::filesystem::path& home);

}  // namespace zelk::home
