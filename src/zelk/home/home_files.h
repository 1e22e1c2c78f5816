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

namespace zelk::home {

// The whole file as UTF-8 text, at most `max_bytes` bytes, through the one
// bounded command-input reader (a FIFO is never waited on).
std::expected<std::string, base::InputError> read_utf8_file(const std::filesystem::path& path, size_t max_bytes);

// True when the read failed because nothing exists at the path.
bool is_missing(const base::InputError& error);

// Replaces `path` with `text` through a 0600 temporary file and a rename, so
// no reader ever sees a partial file or wider permission bits. Missing
// parents are created first. Fails with the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text);

}  // namespace zelk::home
