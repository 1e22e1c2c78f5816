#include "zelk/registry/verified_copy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/temp_files.h"

namespace zelk::registry {

class PrivatePackageCopy {
 public:
  explicit PrivatePackageCopy(base::HeldTempDir held) : held_(std::move(held)) {}
  PrivatePackageCopy(const PrivatePackageCopy&) = delete;
  PrivatePackageCopy& operator=(const PrivatePackageCopy&) = delete;
  // Removed beneath its descriptor; what fails to go is swept as a killed
  // run's.
  ~PrivatePackageCopy() { (void)base::remove_held_temp_dir(held_); }
  const std::filesystem::path& path() const { return held_.path; }
  int fd() const { return held_.fd(); }

 private:
  base::HeldTempDir held_;
};

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCopyPrefix = "zelk-verified-package-";
// SKILL.md and X.yaml are small; the bound keeps a stray huge file from being read whole.
constexpr size_t kMaxDocumentBytes = 16u << 20;

// The maker of a private copy named "<prefix><pid>-<random>", else nothing.
std::optional<base::TempDirMaker> copy_maker(std::string_view name) {
  if (!name.starts_with(kCopyPrefix)) return std::nullopt;
  name.remove_prefix(kCopyPrefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  long pid = 0;
  auto parsed = std::from_chars(name.data(), name.data() + dash, pid);
  if (parsed.ec != std::errc() || parsed.ptr != name.data() + dash || pid <= 0) return std::nullopt;
  const std::string_view random = name.substr(dash + 1);
  if (random.size() != base::kHeldTemporarySuffixDigits ||
      !std::ranges::all_of(random, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  return base::TempDirMaker{pid, true};
}

const VerifiedPackageFile* find_file(const std::vector<VerifiedPackageFile>& files, const fs::path& relative) {
  auto it = std::ranges::find_if(files, [&](const VerifiedPackageFile& f) { return f.relative == relative; });
  return it == files.end() ? nullptr : &*it;
}

std::string not_verified(const base::StoreDirectory& dir, const fs::path& relative) {
  return fmt::format("{} does not hold the verified content of the registry version",
                     base::path_text(dir.path() / relative));
}

// The file read once beneath `dir`; with `expected`, only those bytes pass.
std::expected<std::optional<std::string>, std::string> read_checked(const base::StoreDirectory& dir,
                                                                    const fs::path& relative,
                                                                    const VerifiedPackageFile* expected) {
  auto read = base::read_file_below(dir, relative, expected ? expected->bytes.size() : kMaxDocumentBytes);
  if (!read) {
    if (expected) return std::unexpected(not_verified(dir, relative));
    return std::unexpected(fmt::format("failed to read {}: {}", base::path_text(dir.path() / relative),
                                       base::os_error_text(read.error())));
  }
  if (expected && (!*read || **read != expected->bytes)) return std::unexpected(not_verified(dir, relative));
  return std::move(*read);
}

// Writes the verified files into the copy, then lays `finish` over them.
std::expected<void, std::string> write_copy(const base::StoreDirectory& copy,
                                            const std::vector<VerifiedPackageFile>& files,
                                            const std::function<std::expected<void, std::string>(
                                                const base::StoreDirectory&)>& finish) {
  for (const VerifiedPackageFile& file : files) {
    std::optional<base::StoreDirectory> below;
    if (!file.relative.parent_path().empty()) {
      auto made = copy.beneath(file.relative.parent_path(), base::StoreDirectory::Missing::kMake, 0700);
      if (!made)
        return std::unexpected(fmt::format("failed to make a private copy of the registry version in {}: {}",
                                           base::path_text(copy.path()), made.error().numbered_message()));
      below = std::move(*made);
    }
    auto written = base::create_file_atomically(below ? *below : copy, file.relative.filename().string(), file.bytes,
                                                base::WriteSync::kNone);
    if (!written)
      return std::unexpected(fmt::format("failed to make a private copy of the registry version in {}: {}",
                                         base::path_text(copy.path()), written.error().message()));
  }
  if (finish) return finish(copy);
  return {};
}

}  // namespace

bool only_this_user_can_change(const base::StoreDirectory& dir, const std::vector<fs::path>& entries) {
  if (base::where_open_to_others(dir.fd(), dir.path(), false)) return false;
  for (const fs::path& entry : entries) {
    fs::path reached;
    for (const fs::path& piece : entry) {
      reached /= piece;
      struct stat st {};
      if (::fstatat(dir.fd(), reached.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
      if (S_ISLNK(st.st_mode) || base::why_open_to_others(st, false)) return false;
    }
  }
  return true;
}

std::expected<RunnablePackage, std::string> runnable_registry_package(
    const base::StoreDirectory& installed, const std::vector<VerifiedPackageFile>& files, const base::Environment& env,
    const std::function<std::expected<void, std::string>(const base::StoreDirectory&)>& finish,
    bool manifest_may_differ) {
  std::vector<fs::path> entries;
  for (const VerifiedPackageFile& file : files) entries.push_back(file.relative);
  RunnablePackage runnable;
  std::optional<base::StoreDirectory> copy_dir;
  // The path the install really has, never a name that reached it through
  // a link someone else could point elsewhere: where it runs in place (each
  // of its pieces is one of the directories judged, and none is a link),
  // and what names it wherever it runs.
  auto real = base::descriptor_path(installed.fd());
  runnable.verified_dir = real ? *real : installed.path();
  const bool in_place = real && only_this_user_can_change(installed, entries);
  if (!in_place) {
    const fs::path wanted = base::system_temp_dir(env);
    // path access: the process's temporary directory, opened and judged as a parent of zelk's own directories
    auto held = base::make_own_temp_dir(wanted, fmt::format("{}{}-", kCopyPrefix, ::getpid()), copy_maker);
    if (!held && held.error().kind == base::StoreDirectoryError::Kind::kOpenToOthers)
      return std::unexpected(
          fmt::format("failed to make a private copy of the registry version: {}", held.error().numbered_message()));
    if (!held)
      return std::unexpected(fmt::format("failed to make a private copy of the registry version in {}: {}",
                                         base::path_text(held.error().path), held.error().numbered_message()));
    auto copy = std::make_shared<const PrivatePackageCopy>(std::move(*held));
    // Written beneath the descriptor its maker holds, never its name again.
    base::OwnedFd held_copy(::fcntl(copy->fd(), F_DUPFD_CLOEXEC, 0));
    if (!held_copy.valid())
      return std::unexpected(fmt::format("failed to make a private copy of the registry version in {}: {}",
                                         base::path_text(copy->path()), base::os_error_text(errno)));
    std::optional<base::StoreDirectory> opened;
    opened.emplace(std::move(held_copy), copy->path(), std::nullopt, ::geteuid());
    if (auto written = write_copy(*opened, files, finish); !written) return std::unexpected(written.error());
    // The copy is checked as written: every file finish may not replace.
    for (const VerifiedPackageFile& file : files) {
      if (manifest_may_differ && file.relative != "SKILL.md") continue;
      if (auto checked = read_checked(*opened, file.relative, &file); !checked) return std::unexpected(checked.error());
    }
    runnable.skill_dir = copy->path();
    runnable.copy = std::move(copy);
    copy_dir = std::move(*opened);
  } else {
    runnable.skill_dir = runnable.verified_dir;
  }
  const base::StoreDirectory& run_dir = copy_dir ? *copy_dir : installed;

  auto markdown = read_checked(run_dir, "SKILL.md", find_file(files, "SKILL.md"));
  if (!markdown) return std::unexpected(markdown.error());
  if (!*markdown) return std::unexpected(not_verified(run_dir, "SKILL.md"));
  runnable.markdown = std::move(**markdown);
  const VerifiedPackageFile* manifest = find_file(files, "X.yaml");
  auto runner_manifest = read_checked(run_dir, "X.yaml", manifest_may_differ ? nullptr : manifest);
  if (!runner_manifest) return std::unexpected(runner_manifest.error());
  if (manifest || manifest_may_differ) runnable.runner_manifest = std::move(*runner_manifest);
  return runnable;
}

}  // namespace zelk::registry
