// Private temporary files and directories: a directory gets a fresh random
// name and mode 0700 and is never an existing path; a file inside one is
// created exclusively, without following links, with mode 0600. Every
// temporary path of the system is made here so no caller can get this wrong.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "zelk/base/environment.h"

namespace zelk::base {

// Creates `parent`/`prefix`<random suffix> with mode 0700 (parents created as
// needed). A name that already exists is never reused: another random name is
// tried a few times, then the error is returned.
std::expected<std::filesystem::path, std::error_code> create_private_temp_dir(const std::filesystem::path& parent,
                                                                              std::string_view prefix);

// Creates the file `path` with mode 0600 and writes `content` to it. Fails when
// anything already exists at `path`, a symbolic link included.
std::expected<void, std::error_code> create_private_file(const std::filesystem::path& path, std::string_view content);

// `bytes` random bytes from the operating system.
std::string random_bytes(std::size_t bytes);
// The same as lowercase hexadecimal.
std::string random_hex(std::size_t bytes);

// The process's own temporary directory: TMPDIR of `process_env` (the
// command's snapshot of the process environment) when set and not empty, else /tmp.
std::filesystem::path system_temp_dir(const Environment& process_env);

// Removes `path`: a link or file is unlinked, a directory with everything below it.
std::expected<void, std::error_code> remove_path_tree(const std::filesystem::path& path);

}  // namespace zelk::base
