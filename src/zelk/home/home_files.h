// File access shared by the home's readers and writers: bounded UTF-8 reads
// and private (0600) whole-file replacement, with failures as the system's
// own text, which is what LocalConfigError shows.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/base/command_input.h"
#include "zelk/base/store_directory.h"

namespace zelk::home {

// The whole file as UTF-8 text, at most `max_bytes` bytes, through the one
// bounded command-input reader (a FIFO is never waited on).
std::expected<std::string, base::InputError> read_utf8_file(const std::filesystem::path& path, size_t max_bytes);

// True when the read failed because nothing exists at the path.
bool is_missing(const base::InputError& error);

// The directory `directory` of the home, opened once as it stands (made
// first when missing, `bits` before the umask, with the missing directories
// above it given to the owner of the nearest existing one, as
// base::StoreDirectory::open_or_make makes them): what is written there is
// written below that descriptor and belongs to the directory's owner. Fails
// with the system's text, or naming a link put where a directory is made.
std::expected<base::StoreDirectory, std::string> open_home_directory(const std::filesystem::path& directory,
                                                                     mode_t bits);

// Replaces `path` with `text` through a 0600 temporary file and a rename, so
// no reader ever sees a partial file or wider permission bits. Missing
// parents are created first. In a directory of another user, written by a
// process that may give files away (root), the file is that user's. Fails
// with the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace zelk::home
