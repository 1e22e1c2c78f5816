#include "zelk/base/temp_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "zelk/base/digest.h"
#include "zelk/base/directory_listing.h"
#include "zelk/base/file_io.h"

namespace zelk::base {
namespace {

// The random part of a private directory's name: 8 bytes as hexadecimal.
constexpr std::size_t kPrivateTempDirDigits = 16;

// Creates `parent`/`prefix`<`digits` random hexadecimal digits> with mode
// 0700 (parents created as needed), trying other names while one exists or
// while `keep` gives up the directory just made.
std::expected<std::filesystem::path, std::error_code> make_temp_dir(
    const std::filesystem::path& parent, std::string_view prefix, std::size_t digits,
    const std::function<bool(const std::filesystem::path&)>& keep) {
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return std::unexpected(ec);
  constexpr int kAttempts = 8;
  std::error_code last;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::filesystem::path candidate = parent / (std::string(prefix) + random_hex(digits / 2));
    if (::mkdir(candidate.c_str(), 0700) != 0) {
      last = last_error();
      if (errno != EEXIST) break;
      continue;
    }
    if (keep(candidate)) return candidate;
    last = std::make_error_code(std::errc::no_such_file_or_directory);
  }
  return std::unexpected(last);
}

// Locks the directory its maker has just created and opened as `hold`;
// false when a sweep took it first (it holds the lock to remove it, or has
// removed it) or the name no longer leads to a directory of this user. A
// file system without locks leaves it unheld: no sweep can take it there
// either.
bool lock_new_temp_dir(const HeldFile& hold) {
  struct stat st {};
  if (hold.fd() < 0 || ::fstat(hold.fd(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (::flock(hold.fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  return ::fstat(hold.fd(), &st) == 0 && st.st_nlink != 0;
}

}  // namespace

std::string random_bytes(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    ssize_t n = getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail on a kernel that has it once the pool is ready;
      // reading the device keeps the bytes unpredictable if it ever does.
      int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      ssize_t m = ::read(fd, raw.data() + filled, bytes - filled);
      ::close(fd);
      if (m <= 0) std::abort();
      n = m;
    }
    filled += static_cast<std::size_t>(n);
  }
  return raw;
}

std::string random_hex(std::size_t bytes) { return hex_lower(random_bytes(bytes)); }

std::filesystem::path system_temp_dir(const Environment& process_env) {
  auto dir = process_env.get("TMPDIR");
  if (dir && !dir->empty()) return std::string(*dir);
  return "/tmp";
}

std::expected<std::filesystem::path, std::error_code> create_private_temp_dir(const std::filesystem::path& parent,
                                                                              std::string_view prefix) {
  return make_temp_dir(parent, prefix, kPrivateTempDirDigits, [](const std::filesystem::path&) { return true; });
}

std::expected<HeldTempDir, std::error_code> create_held_temp_dir(const std::filesystem::path& parent,
                                                                 std::string_view prefix) {
  HeldFile hold;
  auto made = make_temp_dir(parent, prefix, kHeldTemporarySuffixDigits, [&](const std::filesystem::path& dir) {
    hold = HeldFile(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return lock_new_temp_dir(hold);
  });
  if (!made) return std::unexpected(made.error());
  return HeldTempDir{std::move(*made), std::move(hold)};
}

void remove_left_temp_dirs(const std::filesystem::path& parent,
                           const std::function<std::optional<TempDirMaker>(std::string_view name)>& maker_of) {
  auto listing = DirectoryListing::open(parent.empty() ? std::filesystem::path(".") : parent);
  if (!listing) return;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    const std::optional<TempDirMaker> maker = maker_of((*entry)->name);
    if (!maker) continue;
    const std::string name((*entry)->name);
    if (maker->held) {
      if (auto hold = take_released_file(listing->fd(), name, S_IFDIR)) (void)remove_path_tree(parent / name);
    } else if (left_by_gone_writer(listing->fd(), name, maker->pid, S_IFDIR)) {
      (void)remove_path_tree(parent / name);
    }
  }
}

std::expected<void, std::error_code> create_private_file(const std::filesystem::path& path, std::string_view content) {
  return create_new_file(path, content, 0600);
}

std::expected<void, std::error_code> remove_path_tree(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return std::unexpected(ec);
  if (status.type() == std::filesystem::file_type::directory) {
    std::filesystem::remove_all(path, ec);
  } else {
    std::filesystem::remove(path, ec);
  }
  if (ec) return std::unexpected(ec);
  return {};
}

}  // namespace zelk::base
