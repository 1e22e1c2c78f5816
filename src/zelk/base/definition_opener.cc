#include "zelk/base/definition_opener.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <optional>
#include <unordered_set>
#include <unordered_map>
#include <utility>

#include "zelk/base/atomic_file.h"

namespace zelk::base {
namespace fs = std::filesystem;

namespace {

// Looks a string-keyed map up by a view, making no string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
template <typename Value>
using TextMap = std::unordered_map<std::string, Value, TextHash, std::equal_to<>>;

// How many directories a record holds open at the most, inside one walk
// too: a quarter of what this process may open when it is made (the rest is
// its callers'), and never past 4096.
std::size_t held_directories_cap() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 64;
  return std::clamp<std::size_t>(static_cast<std::size_t>(files.rlim_cur / 4), 16, 4096);
}

}  // namespace

struct DefinitionRecord::State {
  std::vector<fs::path> roots;
  const std::size_t held_cap = held_directories_cap();
  std::vector<RecordedWalk> walks;
  std::unordered_set<std::string> visits;
  std::unordered_set<std::string> walked;
  // A directory already walked to, by the spelling that led there: where
  // it really lies, and what of the walk there lies below the roots.
  struct Reached {
    std::string real;
    std::vector<PassedName> passed;
    struct stat st;
  };
  TextMap<Reached> dirs;
  // Directories held open (O_PATH) by where they really lie, so that a walk
  // goes on from one without resolving its path again; all closed, between
  // walks, when there are more than held_directories_cap().
  TextMap<int> held;
  // What a directory listed, by where it really lies: each is listed once.
  TextMap<std::vector<ListedEntry>> listed;

  ~State() { release_held(); }
  void release_held() {
    for (const auto& [real, fd] : held) ::close(fd);
    held.clear();
  }

  bool within_roots(std::string_view path) const {
    for (const fs::path& root : roots) {
      const std::string_view r = root.native();
      if (!path.starts_with(r)) continue;
      if (path.size() == r.size() || r.ends_with('/') || path[r.size()] == '/') return true;
    }
    return false;
  }
};

namespace {

thread_local DefinitionRecord* current_record = nullptr;

constexpr int kMaxLinksFollowed = 40;

// A name still to walk, and whether a link's target named it (not a name
// of the path as spelled).
struct PendingName {
  std::string name;
  bool from_link = false;
};

// Where a walk ended: the directory holding the end (held by the record)
// and its name there ("" when the end is a directory the names ran out at,
// itself held then), what stat(2) says of it, and where it really lies; or
// the error that stopped it.
struct WalkEnd {
  int holder = -1;
  std::string name;
  struct stat st {};
  std::string real;
  int error = 0;
};

std::string parent_of(std::string_view real) {
  const std::size_t slash = real.find_last_of('/');
  if (slash == std::string_view::npos || slash == 0) return "/";
  return std::string(real.substr(0, slash));
}

fs::path absolute_spelling(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code ec;
  const fs::path here = fs::current_path(ec);
  return ec ? path : here / path;
}

bool keeps(Trust trust) { return trust != Trust::kNothing; }

// Holds `fd`, the directory that really lies at `real`, letting go of every
// other first when the record holds as many as it may: so no walk holds more,
// however many directories it passes. The caller goes on from `fd` alone.
void hold(DefinitionRecord::State& state, const std::string& real, int fd) {
  if (state.held.size() >= state.held_cap) state.release_held();
  state.held.emplace(real, fd);
}

// The directory that really lies at `real`, held open by the record; -1
// with errno when it cannot be opened.
int held_directory(DefinitionRecord::State& state, const std::string& real) {
  if (auto found = state.held.find(real); found != state.held.end()) return found->second;
  // path access: a directory a walk reached before, named where it really lies
  const int fd = ::open(real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) hold(state, real, fd);
  return fd;
}

// Walks `spelled` as the system resolves it, recording into `state` what
// the read's terms keep.
WalkEnd walk(DefinitionRecord::State& state, const fs::path& spelled_path, const DefinitionRead& read) {
  // The path as spelled, absolute, without empty and "." names; each
  // name's end in it, so that a prefix is a view of it.
  std::string relative_text;
  if (spelled_path.is_relative()) relative_text = absolute_spelling(spelled_path).native();
  const std::string_view given = spelled_path.is_relative() ? std::string_view(relative_text) : spelled_path.native();
  std::string spelled;
  spelled.reserve(given.size() + 1);
  spelled.push_back('/');
  thread_local std::vector<std::size_t> ends;
  ends.clear();
  for (std::size_t at = 0; at < given.size();) {
    std::size_t slash = given.find('/', at);
    if (slash == std::string_view::npos) slash = given.size();
    const std::string_view name = given.substr(at, slash - at);
    at = slash + 1;
    if (name.empty() || name == ".") continue;
    if (spelled.size() > 1) spelled.push_back('/');
    spelled.append(name);
    ends.push_back(spelled.size());
  }
  auto name_at = [&](std::size_t i) {
    const std::size_t from = i == 0 ? 1 : ends[i - 1] + 1;
    return std::string_view(spelled).substr(from, ends[i] - from);
  };

  WalkEnd out;
  int dir = -1;
  std::string real = "/";
  std::vector<PassedName> passed;
  std::size_t start = 0;
  for (std::size_t i = ends.size(); i > 0; --i) {
    auto found = state.dirs.find(std::string_view(spelled).substr(0, ends[i - 1]));
    if (found == state.dirs.end()) continue;
    dir = held_directory(state, found->second.real);
    if (dir < 0) break;
    real = found->second.real;
    passed = found->second.passed;
    out.st = found->second.st;
    start = i;
    break;
  }
  int start_error = 0;
  if (dir < 0) {
    real = "/";
    passed.clear();
    start = 0;
    dir = held_directory(state, real);
    if (dir < 0) start_error = errno;
  }
  // The names still to walk, the next last; a link's target names are
  // pushed in its place.
  std::vector<PendingName> rest;
  rest.reserve(ends.size() - start + 4);
  for (std::size_t i = ends.size(); i > start; --i) rest.push_back(PendingName{std::string(name_at(i - 1)), false});
  std::size_t consumed = start;

  auto finish = [&](RecordedWalk::End end, std::string at, bool last, int error) {
    bool kept = false;
    switch (end) {
      case RecordedWalk::End::kReached:
        kept = keeps(read.trust) && (!passed.empty() || state.within_roots(at));
        break;
      case RecordedWalk::End::kMissing:
        // What the walk passed on its way to nothing is kept for nothing:
        // only a loader's or a run step's part says where it lies.
        kept = state.within_roots(at) || state.within_roots(parent_of(at));
        break;
      case RecordedWalk::End::kUnreadable:
        // What lies past a stop of this walk's own is unknown, wherever it is.
        kept = state.within_roots(at) || error != EACCES;
        break;
    }
    if (!kept) return;
    std::string key = spelled;
    key.push_back('\0');
    key.push_back(static_cast<char>('0' + static_cast<int>(read.naming)));
    key.push_back(static_cast<char>('0' + static_cast<int>(read.trust)));
    key.push_back(static_cast<char>('0' + static_cast<int>(end)));
    key.append(read.kind);
    if (!state.walked.insert(std::move(key)).second) return;
    RecordedWalk record;
    record.spelled = spelled;
    record.kind = std::string(read.kind);
    record.naming = read.naming;
    record.trust = read.trust;
    if (end != RecordedWalk::End::kMissing) record.passed = std::move(passed);
    record.end = end;
    record.at = std::move(at);
    record.last = last;
    record.error = error;
    state.walks.push_back(std::move(record));
  };
  // A missing name, `last` when nothing below it was left to walk: a name
  // not made yet, which only a loader's or a run step's part records.
  auto missing = [&](std::string at, bool last) {
    if (read.naming == Naming::kLookedFor) return;
    finish(RecordedWalk::End::kMissing, std::move(at), last, 0);
  };
  // A stop on the way that says nothing of what lies beyond: the directory
  // the walk could not go past (`real`, where it stands) is recorded.
  auto stopped = [&](int error) {
    out.error = error;
    if (walk_ends_in_nothing(error)) return;
    finish(RecordedWalk::End::kUnreadable, real, false, error);
  };
  if (start_error != 0) {
    stopped(start_error);
    return out;
  }
  // `real` with `name` appended, and back.
  auto enter = [&](std::string_view name) {
    const std::size_t size = real.size();
    if (size > 1) real.push_back('/');
    real.append(name);
    return size;
  };

  int followed = 0;
  while (!rest.empty()) {
    PendingName next = std::move(rest.back());
    rest.pop_back();
    if (!next.from_link) ++consumed;
    if (next.name == "..") {
      const std::string from = real;
      real = parent_of(real);
      out.st = {};
      dir = held_directory(state, real);
      if (dir < 0) {
        const int error = errno;
        real = from;
        stopped(error);
        return out;
      }
      continue;
    }
    struct stat st {};
    const std::size_t above = enter(next.name);
    if (::fstatat(dir, next.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      const int error = errno;
      if (error == ENOENT) {
        out.error = error;
        missing(std::move(real), rest.empty());
      } else {
        real.resize(above);
        stopped(error);
      }
      return out;
    }
    if (S_ISLNK(st.st_mode)) {
      std::string at = real;
      real.resize(above);
      if (state.within_roots(real)) passed.push_back(PassedName{PassedName::Kind::kLink, at});
      if (++followed > kMaxLinksFollowed) {
        stopped(ELOOP);
        return out;
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(dir, next.name.c_str(), target, sizeof target);
      if (n < 0 || static_cast<std::size_t>(n) == sizeof target) {
        stopped(n < 0 ? errno : ENAMETOOLONG);
        return out;
      }
      const std::string_view to(target, static_cast<std::size_t>(n));
      if (to.starts_with('/')) {
        const std::string from = real;
        real = "/";
        out.st = {};
        dir = held_directory(state, real);
        if (dir < 0) {
          const int error = errno;
          real = from;
          stopped(error);
          return out;
        }
      }
      const std::size_t bottom = rest.size();
      for (std::size_t from = 0; from < to.size();) {
        std::size_t slash = to.find('/', from);
        if (slash == std::string_view::npos) slash = to.size();
        const std::string_view part = to.substr(from, slash - from);
        from = slash + 1;
        if (part.empty() || part == ".") continue;
        rest.push_back(PendingName{std::string(part), true});
      }
      std::reverse(rest.begin() + static_cast<std::ptrdiff_t>(bottom), rest.end());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (state.within_roots(real)) passed.push_back(PassedName{PassedName::Kind::kDirectory, real});
      int below = -1;
      if (auto found = state.held.find(real); found != state.held.end()) {
        below = found->second;
      } else {
        below = ::openat(dir, next.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (below < 0) {
          const int error = errno;
          real.resize(above);
          stopped(error);
          return out;
        }
        hold(state, real, below);
      }
      dir = below;
      out.st = st;
      if (rest.empty() || !rest.back().from_link) {
        const std::string_view prefix = std::string_view(spelled).substr(0, ends[consumed - 1]);
        if (state.dirs.find(prefix) == state.dirs.end()) {
          state.dirs.emplace(std::string(prefix), DefinitionRecord::State::Reached{real, passed, st});
        }
      }
      continue;
    }
    if (!rest.empty()) {
      // Nothing lies below what is not a directory: the next name is missing.
      out.error = ENOTDIR;
      enter(rest.back().name);
      missing(std::move(real), rest.size() == 1);
      return out;
    }
    out.holder = dir;
    out.name = std::move(next.name);
    out.st = st;
    out.real = real;
    finish(RecordedWalk::End::kReached, std::move(real), false, 0);
    return out;
  }
  // The names ran out at a directory: one reached before, or the root.
  if (!S_ISDIR(out.st.st_mode) && ::fstat(dir, &out.st) != 0) {
    stopped(errno);
    return out;
  }
  out.holder = dir;
  out.real = real;
  finish(RecordedWalk::End::kReached, std::move(real), false, 0);
  return out;
}

// The end of a walk opened with `flags`, where it lies.
std::expected<OwnedFd, int> reopen(const WalkEnd& end, int flags) {
  OwnedFd fd(end.name.empty() ? ::openat(end.holder, ".", flags | O_CLOEXEC)
                              : ::openat(end.holder, end.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(errno);
  return fd;
}

}  // namespace

DefinitionRecord::DefinitionRecord(std::vector<fs::path> roots) : state_(std::make_unique<State>()) {
  state_->roots = std::move(roots);
}
DefinitionRecord::~DefinitionRecord() = default;

const std::vector<RecordedWalk>& DefinitionRecord::walks() const { return state_->walks; }
const std::vector<fs::path>& DefinitionRecord::roots() const { return state_->roots; }

void DefinitionRecord::release_directories() {
  state_->release_held();
  state_->dirs.clear();
  state_->listed.clear();
}

bool DefinitionRecord::first_visit(std::string_view what, std::string_view key) {
  std::string entry(what);
  entry.push_back('\0');
  entry.append(key);
  return state_->visits.insert(std::move(entry)).second;
}

RecordingDefinitionReads::RecordingDefinitionReads(DefinitionRecord& record)
    : previous_(std::exchange(current_record, &record)) {}
RecordingDefinitionReads::~RecordingDefinitionReads() { current_record = previous_; }

bool recording_definition_reads() { return current_record != nullptr; }

bool walk_ends_in_nothing(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

std::expected<OwnedFd, int> open_definition(const fs::path& path, int flags, const DefinitionRead& read) {
  if (current_record == nullptr) {
    // path access: the one opener of definitions, on a reader's behalf
    OwnedFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(errno);
    return fd;
  }
  const WalkEnd end = walk(current_record->state(), path, read);
  if (end.error != 0) return std::unexpected(end.error);
  return reopen(end, flags);
}

std::expected<struct stat, int> stat_definition(const fs::path& path, const DefinitionRead& read) {
  struct stat st {};
  if (current_record == nullptr) {
    // path access: the one opener of definitions, on a reader's behalf
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return st;
  }
  const WalkEnd end = walk(current_record->state(), path, read);
  if (end.error != 0) return std::unexpected(end.error);
  return end.st;
}

std::expected<std::string, std::error_code> read_definition(const fs::path& path, size_t max_bytes,
                                                            const DefinitionRead& read) {
  if (current_record == nullptr) return read_regular_file(path, max_bytes);
  auto opened = open_definition(path, O_RDONLY | O_NONBLOCK, read);
  if (!opened) return std::unexpected(std::error_code(opened.error(), std::generic_category()));
  return read_open_regular_file(opened->get(), max_bytes);
}

namespace {

// The entries of the directory open as `dir` (O_PATH will do), "." and
// ".." left out; the open's or the read's error otherwise.
std::expected<std::vector<ListedEntry>, std::error_code> list_entries(int dir) {
  OwnedFd readable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!readable.valid()) return std::unexpected(last_error());
  std::vector<ListedEntry> entries;
  alignas(dirent64) char buffer[16384];
  while (true) {
    const ssize_t n = ::getdents64(readable.get(), buffer, sizeof buffer);
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) return entries;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      DirectoryEntryType type = DirectoryEntryType::kUnknown;
      switch (entry->d_type) {
        case DT_REG: type = DirectoryEntryType::kRegular; break;
        case DT_DIR: type = DirectoryEntryType::kDirectory; break;
        case DT_LNK: type = DirectoryEntryType::kSymlink; break;
        case DT_UNKNOWN: type = DirectoryEntryType::kUnknown; break;
        default: type = DirectoryEntryType::kOther; break;
      }
      entries.push_back(ListedEntry{std::string(name), type});
    }
  }
}

}  // namespace

std::expected<std::vector<ListedEntry>, std::error_code> list_definition_directory(const fs::path& path,
                                                                                   const DefinitionRead& read) {
  if (current_record == nullptr) {
    auto listing = DirectoryListing::open(path);
    if (!listing) return std::unexpected(listing.error());
    std::vector<ListedEntry> entries;
    while (true) {
      auto entry = listing->next();
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) return entries;
      entries.push_back(ListedEntry{std::string((*entry)->name), (*entry)->type});
    }
  }
  DefinitionRecord::State& state = current_record->state();
  const WalkEnd end = walk(state, path, read);
  if (end.error != 0) return std::unexpected(std::error_code(end.error, std::generic_category()));
  if (!S_ISDIR(end.st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  if (auto found = state.listed.find(end.real); found != state.listed.end()) return found->second;
  auto entries = list_entries(end.holder);
  if (entries) {
    state.listed.emplace(end.real, *entries);
    return entries;
  }
  // A directory that cannot be listed is never taken for empty.
  if (state.within_roots(end.real) || entries.error().value() != EACCES) {
    RecordedWalk walked;
    walked.spelled = absolute_spelling(path).native();
    walked.kind = std::string(read.kind);
    walked.naming = read.naming;
    walked.trust = read.trust;
    walked.end = RecordedWalk::End::kUnreadable;
    walked.at = end.real;
    walked.error = entries.error().value();
    state.walks.push_back(std::move(walked));
  }
  return std::unexpected(entries.error());
}

std::expected<struct stat, int> lstat_definition(const fs::path& path, const DefinitionRead& read) {
  struct stat st {};
  if (current_record == nullptr) {
    // path access: the one opener of definitions, on a reader's behalf
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(errno);
    return st;
  }
  const fs::path name = path.filename();
  if (name.empty() || name == "." || name == "..") return stat_definition(path, read);
  const WalkEnd end = walk(current_record->state(), path.parent_path(), read);
  if (end.error != 0) return std::unexpected(end.error);
  if (!S_ISDIR(end.st.st_mode)) return std::unexpected(ENOTDIR);
  if (::fstatat(end.holder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errno);
  return st;
}

std::expected<fs::path, std::error_code> real_definition_path(const fs::path& path, const DefinitionRead& read) {
  if (current_record == nullptr) {
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);  // path access: the one opener of definitions, on a reader's behalf
    if (ec) return std::unexpected(ec);
    return real;
  }
  const WalkEnd end = walk(current_record->state(), path, read);
  if (end.error != 0) return std::unexpected(std::error_code(end.error, std::generic_category()));
  return fs::path(end.real);
}

}  // namespace zelk::base
