#include "zelk/base/definition_opener.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "zelk/base/atomic_file.h"

namespace zelk::base {
namespace fs = std::filesystem;

struct DefinitionRecord::State {
  std::vector<fs::path> roots;
  std::vector<RecordedWalk> walks;
  std::set<std::string, std::less<>> visits;
  std::set<std::string, std::less<>> walked;
  // A directory already walked to, by the spelling that led there: where
  // it really lies, and what of the walk there lies below the roots.
  struct Reached {
    std::string real;
    std::vector<PassedName> passed;
  };
  std::unordered_map<std::string, Reached> dirs;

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
thread_local const fs::path* current_namer = nullptr;

constexpr int kMaxLinksFollowed = 40;

// A name still to walk, and the link whose target named it (an index into
// the walk's links; none for a name of the path as spelled).
struct PendingName {
  std::string name;
  int link = -1;
};

// Where a walk ended: the end held open (O_PATH), the directory holding it
// and its name there ("" when the end is a directory the names ran out at),
// and where it really lies; or the error that stopped it.
struct WalkEnd {
  OwnedFd end;
  OwnedFd holder;
  std::string name;
  std::string real;
  int error = 0;
};

std::string joined(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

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

// Walks `spelled` as the system resolves it, recording into `state` what
// the read's terms keep.
WalkEnd walk(DefinitionRecord::State& state, const fs::path& spelled_path, const DefinitionRead& read) {
  const fs::path spelled = absolute_spelling(spelled_path);
  RecordedWalk record;
  record.spelled = spelled;
  record.kind = std::string(read.kind);
  record.trust = read.trust;

  // The names as spelled, and the spelling of each prefix of them.
  std::vector<std::string> names;
  std::vector<std::size_t> prefix_ends;
  std::string text = "/";
  for (const fs::path& part : spelled.relative_path()) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    if (text.size() > 1) text.push_back('/');
    text.append(name);
    names.push_back(name);
    prefix_ends.push_back(text.size());
  }

  WalkEnd out;
  OwnedFd dir;
  std::string real = "/";
  std::size_t start = 0;
  for (std::size_t i = names.size(); i > 0; --i) {
    auto found = state.dirs.find(text.substr(0, prefix_ends[i - 1]));
    if (found == state.dirs.end()) continue;
    // path access: a directory this walk reached before, named where it really lies
    dir.reset(::open(found->second.real.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) break;
    real = found->second.real;
    record.passed = found->second.passed;
    start = i;
    break;
  }
  if (!dir.valid()) {
    // path access: every walk of a definition's path starts at the root
    dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    real = "/";
    record.passed.clear();
    start = 0;
    if (!dir.valid()) {
      out.error = errno;
      return out;
    }
  }
  std::deque<PendingName> rest;
  for (std::size_t i = start; i < names.size(); ++i) rest.push_back(PendingName{names[i], -1});
  std::size_t consumed = start;
  std::vector<std::string> links;

  auto finish = [&](RecordedWalk::End end, std::string at, fs::path named_by, int error) {
    record.end = end;
    record.at = std::move(at);
    record.named_by = std::move(named_by);
    record.error = error;
    bool kept = false;
    switch (end) {
      case RecordedWalk::End::kReached:
        kept = keeps(read.trust) && (!record.passed.empty() || state.within_roots(record.at.native()));
        break;
      case RecordedWalk::End::kMissing:
        kept = !record.passed.empty() || state.within_roots(record.at.native()) ||
               state.within_roots(parent_of(record.at.native()));
        break;
      case RecordedWalk::End::kUnreadable:
        kept = state.within_roots(record.at.native());
        break;
    }
    if (!kept) return;
    std::string key = record.spelled.native();
    key.push_back('\0');
    key.push_back(static_cast<char>('0' + static_cast<int>(read.trust)));
    key.push_back(static_cast<char>('0' + static_cast<int>(end)));
    key.append(record.kind);
    if (!state.walked.insert(std::move(key)).second) return;
    state.walks.push_back(std::move(record));
  };
  // A missing name: kept where a link or a definition names it.
  auto missing = [&](const std::string& at, int link) {
    if (link >= 0) {
      finish(RecordedWalk::End::kMissing, at, links[static_cast<std::size_t>(link)], 0);
    } else if (read.naming == Naming::kNamed) {
      fs::path by = read.named_by != nullptr ? *read.named_by : fs::path();
      if (by.empty() && current_namer != nullptr) by = *current_namer;
      if (by.empty()) by = spelled;
      finish(RecordedWalk::End::kMissing, at, std::move(by), 0);
    } else if (read.naming == Naming::kLoaderPart) {
      finish(RecordedWalk::End::kMissing, at, {}, 0);
    }
  };

  int followed = 0;
  while (!rest.empty()) {
    PendingName next = std::move(rest.front());
    rest.pop_front();
    if (next.link < 0) ++consumed;
    if (next.name == "..") {
      dir.reset(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!dir.valid()) {
        out.error = errno;
        return out;
      }
      real = parent_of(real);
      continue;
    }
    const std::string at = joined(real, next.name);
    OwnedFd fd(::openat(dir.get(), next.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
      out.error = errno;
      if (out.error == ENOENT) {
        missing(at, next.link);
      } else {
        finish(RecordedWalk::End::kUnreadable, real, {}, out.error);
      }
      return out;
    }
    if (S_ISLNK(st.st_mode)) {
      if (state.within_roots(real)) record.passed.push_back(PassedName{PassedName::Kind::kLink, at});
      if (++followed > kMaxLinksFollowed) {
        out.error = ELOOP;
        return out;
      }
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(fd.get(), "", target.data(), target.size());
      if (n < 0 || static_cast<std::size_t>(n) == target.size()) {
        out.error = n < 0 ? errno : ENAMETOOLONG;
        return out;
      }
      target.resize(static_cast<std::size_t>(n));
      const fs::path to(target);
      if (to.is_absolute()) {
        // path access: a link to an absolute path is walked from the root
        dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!dir.valid()) {
          out.error = errno;
          return out;
        }
        real = "/";
      }
      links.push_back(at);
      const int index = static_cast<int>(links.size()) - 1;
      std::vector<PendingName> more;
      for (const fs::path& part : to.relative_path()) {
        if (part.empty() || part == ".") continue;
        more.push_back(PendingName{part.native(), index});
      }
      rest.insert(rest.begin(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (state.within_roots(at)) record.passed.push_back(PassedName{PassedName::Kind::kDirectory, at});
      dir = std::move(fd);
      real = at;
      if (rest.empty() || rest.front().link < 0) {
        state.dirs.try_emplace(text.substr(0, prefix_ends[consumed - 1]),
                               DefinitionRecord::State::Reached{real, record.passed});
      }
      continue;
    }
    if (!rest.empty()) {
      // Nothing lies below what is not a directory: the next name is missing.
      out.error = ENOTDIR;
      missing(joined(at, rest.front().name), rest.front().link);
      return out;
    }
    out.end = std::move(fd);
    out.holder = std::move(dir);
    out.name = next.name;
    out.real = at;
    finish(RecordedWalk::End::kReached, at, {}, 0);
    return out;
  }
  out.end = OwnedFd(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  out.holder = std::move(dir);
  out.real = real;
  finish(RecordedWalk::End::kReached, real, {}, 0);
  return out;
}

// The end of a walk opened with `flags`, where it lies.
std::expected<OwnedFd, int> reopen(const WalkEnd& end, int flags) {
  OwnedFd fd(end.name.empty() ? ::openat(end.holder.get(), ".", flags | O_CLOEXEC)
                              : ::openat(end.holder.get(), end.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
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

bool DefinitionRecord::first_visit(std::string_view what, std::string_view key) {
  std::string entry(what);
  entry.push_back('\0');
  entry.append(key);
  return state_->visits.insert(std::move(entry)).second;
}

RecordingDefinitionReads::RecordingDefinitionReads(DefinitionRecord& record)
    : previous_(std::exchange(current_record, &record)) {}
RecordingDefinitionReads::~RecordingDefinitionReads() { current_record = previous_; }

DefinitionNamer::DefinitionNamer(fs::path definition)
    : definition_(std::move(definition)), previous_(std::exchange(current_namer, &definition_)) {}
DefinitionNamer::~DefinitionNamer() { current_namer = previous_; }

bool recording_definition_reads() { return current_record != nullptr; }

std::expected<OwnedFd, int> open_definition(const fs::path& path, int flags, const DefinitionRead& read) {
  if (current_record == nullptr) {
    // path access: the one opener of definitions, on a reader's behalf
    OwnedFd fd(::open(path.c_str(), flags | O_CLOEXEC));
    if (!fd.valid()) return std::unexpected(errno);
    return fd;
  }
  const WalkEnd end = walk(current_record->state(), path, read);
  if (end.error != 0) return std::unexpected(end.error);
  if ((flags & O_PATH) != 0 && (flags & O_DIRECTORY) == 0) return OwnedFd(::fcntl(end.end.get(), F_DUPFD_CLOEXEC, 0));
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
  if (::fstat(end.end.get(), &st) != 0) return std::unexpected(errno);
  return st;
}

std::expected<std::string, std::error_code> read_definition(const fs::path& path, size_t max_bytes,
                                                            const DefinitionRead& read) {
  if (current_record == nullptr) return read_regular_file(path, max_bytes);
  auto opened = open_definition(path, O_RDONLY | O_NONBLOCK, read);
  if (!opened) return std::unexpected(std::error_code(opened.error(), std::generic_category()));
  return read_open_regular_file(opened->get(), max_bytes);
}

std::expected<std::vector<ListedEntry>, std::error_code> list_definition_directory(const fs::path& path,
                                                                                   const DefinitionRead& read) {
  std::expected<DirectoryListing, std::error_code> listing = std::unexpected(std::error_code());
  std::optional<std::string> real;
  if (current_record == nullptr) {
    listing = DirectoryListing::open(path);
  } else {
    const WalkEnd end = walk(current_record->state(), path, read);
    if (end.error != 0) return std::unexpected(std::error_code(end.error, std::generic_category()));
    real = end.real;
    auto dir = reopen(end, O_RDONLY | O_DIRECTORY);
    if (dir) {
      listing = DirectoryListing::open_at(dir->get());
    } else {
      listing = std::unexpected(std::error_code(dir.error(), std::generic_category()));
    }
  }
  std::vector<ListedEntry> entries;
  std::error_code failed;
  if (!listing) {
    failed = listing.error();
  } else {
    while (true) {
      auto entry = listing->next();
      if (!entry) {
        failed = entry.error();
        break;
      }
      if (!*entry) break;
      entries.push_back(ListedEntry{std::string((*entry)->name), (*entry)->type});
    }
  }
  if (!failed) return entries;
  if (real) {
    // A directory that cannot be listed is never taken for empty.
    DefinitionRecord::State& state = current_record->state();
    if (state.within_roots(*real)) {
      RecordedWalk walked;
      walked.spelled = absolute_spelling(path);
      walked.kind = std::string(read.kind);
      walked.trust = read.trust;
      walked.end = RecordedWalk::End::kUnreadable;
      walked.at = *real;
      walked.error = failed.value();
      state.walks.push_back(std::move(walked));
    }
  }
  return std::unexpected(failed);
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
