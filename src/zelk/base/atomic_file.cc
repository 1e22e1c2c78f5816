#include "zelk/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>

#include <fmt/format.h>

#include "zelk/base/file_io.h"

namespace zelk::base {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now so that a failing close is seen by the caller.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

uint64_t nanos_since_epoch() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

int full_sync(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

}  // namespace

std::string AtomicWriteError::message() const {
  if (kind == Kind::kConflict) return "file already exists with different content";
  return error.message();
}

namespace {

enum class Placement { kReplace, kNoReplace };

// Puts `temp` in place of `target`. Without replacing, an existing target
// fails with EEXIST, decided by the file system in one step, so two creators
// racing for one name can never both win.
int place_file(const std::filesystem::path& temp, const std::filesystem::path& target, Placement placement) {
  if (placement == Placement::kReplace) return ::rename(temp.c_str(), target.c_str());
  if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without RENAME_NOREPLACE: a hard link never replaces either.
  if (::link(temp.c_str(), target.c_str()) != 0) return -1;
  ::unlink(temp.c_str());
  return 0;
}

std::expected<void, AtomicWriteError> write_through_temp_file(const std::filesystem::path& directory,
                                                              std::string_view file_name, std::string_view bytes,
                                                              WriteSync sync, Placement placement) {
  std::filesystem::path target = directory / std::string(file_name);
  std::filesystem::path temp =
      directory / fmt::format(".{}.tmp.{}-{}", file_name, static_cast<long>(::getpid()), nanos_since_epoch());
  using Step = AtomicWriteError::Step;
  auto error = [&](std::error_code ec, Step step) {
    return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::kIo, target, ec, step, temp});
  };
  auto fail = [&](std::error_code ec, Step step) -> std::expected<void, AtomicWriteError> {
    ::unlink(temp.c_str());
    return error(ec, step);
  };

  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.valid()) return error(last_error(), Step::kWrite);
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error(), Step::kWrite);
  if (sync == WriteSync::kDurable && full_sync(fd.get()) != 0) return fail(last_error(), Step::kWrite);
  if (fd.close() != 0) return fail(last_error(), Step::kWrite);
  if (place_file(temp, target, placement) != 0) return fail(last_error(), Step::kReplace);
  if (sync == WriteSync::kDurable) {
    Fd dir(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return error(last_error(), Step::kReplace);
    if (full_sync(dir.get()) != 0) return error(last_error(), Step::kReplace);
  }
  return {};
}

// Identical content in a regular file at `target` is success; anything else,
// a link or another kind of file included, is a conflict and never opened.
std::expected<CreateOutcome, AtomicWriteError> compare_existing(const std::filesystem::path& target,
                                                                std::string_view bytes) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0)
    return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::kIo, target, last_error()});
  if (!S_ISREG(st.st_mode)) return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::kConflict, target, {}});
  auto existing = read_regular_file(target, bytes.size() + 1);
  if (!existing) {
    if (existing.error() == std::errc::file_too_large)
      return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::kConflict, target, {}});
    return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::kIo, target, existing.error()});
  }
  if (*existing != bytes) return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::kConflict, target, {}});
  return CreateOutcome::kIdenticalExists;
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomically(const std::filesystem::path& directory,
                                                            std::string_view file_name, std::string_view bytes,
                                                            WriteSync sync) {
  return write_through_temp_file(directory, file_name, bytes, sync, Placement::kReplace);
}

std::expected<CreateOutcome, AtomicWriteError> create_file_atomically(const std::filesystem::path& directory,
                                                                      std::string_view file_name,
                                                                      std::string_view bytes, WriteSync sync) {
  std::filesystem::path target = directory / std::string(file_name);
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0) return compare_existing(target, bytes);
  if (errno != ENOENT) return std::unexpected(AtomicWriteError{AtomicWriteError::Kind::kIo, target, last_error()});
  auto written = write_through_temp_file(directory, file_name, bytes, sync, Placement::kNoReplace);
  if (written) return CreateOutcome::kWritten;
  // Another writer created the name between the check and the rename.
  if (written.error().error == std::errc::file_exists) return compare_existing(target, bytes);
  return std::unexpected(written.error());
}

std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
  // O_NONBLOCK keeps open() from waiting on a FIFO; the type check below
  // refuses it before any read.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // The file may grow between fstat and read.
  auto out = read_up_to(fd.get(), max_bytes + 1);
  if (!out) return std::unexpected(out.error());
  if (out->size() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return out;
}

}  // namespace zelk::base
