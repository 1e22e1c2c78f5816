// The one way files come into place: a complete temporary file in the target's
// directory, renamed over the target, so readers see the old file or the whole
// new one and never a partial write.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zelk::base {

// An atomic write that failed. `path` is the target (never the temporary
// file); `error` the failing step's system error.
struct AtomicWriteError {
  enum class Kind { kIo, kConflict };
  // Where a kIo failure happened: making or filling the temporary file, or
  // putting it in place (the rename and the directory flush after it).
  enum class Step { kWrite, kReplace };
  Kind kind = Kind::kIo;
  std::filesystem::path path;
  std::error_code error;
  Step step = Step::kWrite;
  std::filesystem::path temporary;  // the temporary file, removed again by now

  // The system error text, for messages such as "receipt store is unreadable: {}".
  std::string message() const;
};

enum class WriteSync { kNone, kDurable };

// Writes `bytes` to `directory`/`file_name` through ".<name>.tmp.<pid>-<nanos>",
// created exclusively with permission bits 600. kDurable flushes the file
// before the rename and the directory after it. An existing target is
// replaced. On failure the temporary file is removed.
std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& directory,
                                                            std::string_view file_name, std::string_view bytes,
                                                            WriteSync sync);

enum class CreateOutcome { kWritten, kIdenticalExists };

// Like write_file_atomically, but a target that already exists is never
// replaced, not even by a writer racing this one for the same name: identical
// content in a regular file is success (kIdenticalExists, nothing written);
// different content, or a link or other file type in the way, fails with
// Kind::kConflict.
std::expected<CreateOutcome, AtomicWriteError> create_file_atomically(const std::filesystem::path& directory,
                                                                      std::string_view file_name,
                                                                      std::string_view bytes, WriteSync sync);

// Reads a whole regular file, refusing other file types (FIFOs and devices
// would block or never end) and files over `max_bytes` (EFBIG).
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, size_t max_bytes);

}  // namespace zelk::base
