// Listing a directory by name alone: one readdir pass with the entry types the
// file system reports, no stat per entry, and the directory's descriptor for
// opening or removing entries relative to it. Directories of many thousand
// files are listed on every store write, so no path object is made per entry.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace zelk::base {

// What the directory entry says the file is; kUnknown when the file system
// does not tell (the caller then has to look).
enum class DirectoryEntryType { kRegular, kDirectory, kSymlink, kOther, kUnknown };

struct DirectoryEntry {
  std::string_view name;  // valid until the next call of next()
  DirectoryEntryType type = DirectoryEntryType::kUnknown;
};

class DirectoryListing {
 public:
  // Opens `dir`, following a link to a directory; the open's error otherwise.
  static std::expected<DirectoryListing, std::error_code> open(const std::filesystem::path& dir);
  // Lists the directory open as `dir_fd` through a descriptor of its own
  // (`dir_fd` stays the caller's).
  static std::expected<DirectoryListing, std::error_code> open_at(int dir_fd);

  DirectoryListing(DirectoryListing&& other) noexcept;
  DirectoryListing& operator=(DirectoryListing&& other) noexcept;
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;
  ~DirectoryListing();

  // The next entry in the order the file system gives, "." and ".." skipped;
  // nothing at the end; the error of a failed read.
  std::expected<std::optional<DirectoryEntry>, std::error_code> next();

  // The listed directory's descriptor, for openat and unlinkat on entry names.
  int fd() const;

 private:
  explicit DirectoryListing(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  // DIR*, kept out of this header
};

}  // namespace zelk::base
