// The one opener of what a later run trusts: every file and directory the
// readers of definitions (skills, graphs, tools, adapter manifests, fixtures,
// export shims) open on their way goes through it. Plainly it opens as the
// system does. While a record is kept on the calling thread it walks each
// path from the root one name at a time, as the system resolves it, and
// records every directory it passes, every link it follows (wherever the
// link lies) and every name a link or a definition names that is missing,
// with what the reader made of the end: so what a sandbox grant must keep is
// what the readers themselves reached, for any kind of reference they follow.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zelk/base/directory_listing.h"
#include "zelk/base/file_io.h"

namespace zelk::base {

// How a reader came to a name, which decides what a missing one means.
enum class Naming {
  kLookedFor,   // looked for in a place, or named by a definition or a link
                // (a step's skill, a manifest path, a shim's source, a
                // fixture's target): a missing one is a name not made yet,
                // the command's to make, as a new one in a place is
  kLoaderPart,  // read by the loader of a definition's own directory (its
                // X.yaml, its SKILL.md, a file the run itself names)
  kRunStep,     // a part of the running skill, or of a skill its own steps
                // name by path: what a later step of this run executes
};

// What a reader makes of what it reached: what a later run trusts of it.
enum class Trust {
  kNothing,  // looked at only: a place probed, a directory listed
  kFile,     // a definition's bytes
  kPlace,    // a definition's own directory, which stays where it is
  kWhole,    // a directory whose every entry is read (a fixture place)
};

// One read's terms. `kind` is how a refusal names what the walk was on its
// way to ("definition", "fixture directory", ...).
struct DefinitionRead {
  Naming naming = Naming::kLookedFor;
  Trust trust = Trust::kNothing;
  std::string_view kind = "definition";
};

// A directory a walk passed or a link it followed (`at`: where the link
// itself lies), each named where it really lies (a real, absolute path;
// kept as text, as walks are recorded by the thousand).
struct PassedName {
  enum class Kind { kDirectory, kLink };
  Kind kind = Kind::kDirectory;
  std::string at;
};

// One recorded walk, its paths as text. `end`: kReached with `at` where the
// end really lies; kMissing (a loader's part or a run step's only) with `at`
// where the first missing name would lie and `last` whether it is the last
// name of the walk (so the directory that should hold it exists);
// kUnreadable with `at` the directory that could not be searched, listed or
// gone past and `error` (EACCES, or a stop of this walk's own: EMFILE,
// ENFILE, ENOMEM, EIO, ENAMETOOLONG, ...).
struct RecordedWalk {
  enum class End { kReached, kMissing, kUnreadable };
  std::string spelled;  // absolute, as the reader spelled it
  std::string kind;
  Naming naming = Naming::kLookedFor;
  Trust trust = Trust::kNothing;
  std::vector<PassedName> passed;  // those lying below the record's roots
  End end = End::kReached;
  std::string at;
  bool last = false;
  int error = 0;
};

// Whether a walk that stopped with `error` says nothing of what lies
// beyond: a missing name, a name below what is no directory, or links that
// lead on in a loop or past the system's limit. Any other stop (a directory
// that cannot be searched, or a shortage of this process's) leaves it
// unknown.
bool walk_ends_in_nothing(int error);

// What readers reached while it was kept, of what lies at or below `roots`
// (real, absolute directories): a walk is kept when it passed a name there,
// or ends there in what a later run trusts (a file, a place, a whole
// directory, a loader's or a run step's missing part, an unreadable
// directory). A walk that stopped on a shortage of its own (not
// walk_ends_in_nothing, nor EACCES) is kept wherever it stopped, as what
// lies beyond is unknown. Walks that only looked, those that end in
// nothing, and those that reach nothing below the roots, are dropped.
class DefinitionRecord {
 public:
  explicit DefinitionRecord(std::vector<std::filesystem::path> roots);
  ~DefinitionRecord();
  DefinitionRecord(const DefinitionRecord&) = delete;
  DefinitionRecord& operator=(const DefinitionRecord&) = delete;

  const std::vector<RecordedWalk>& walks() const;
  const std::vector<std::filesystem::path>& roots() const;
  // Closes the directories the walks held open to go on from; the walks
  // recorded stay.
  void release_directories();
  // True the first time `key` is asked under `what` ("skill", "place", ...):
  // so a gatherer reads each definition once however many roads reach it.
  bool first_visit(std::string_view what, std::string_view key);

  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

// While alive, the opener on this thread walks and records into `record`.
class RecordingDefinitionReads {
 public:
  explicit RecordingDefinitionReads(DefinitionRecord& record);
  ~RecordingDefinitionReads();
  RecordingDefinitionReads(const RecordingDefinitionReads&) = delete;
  RecordingDefinitionReads& operator=(const RecordingDefinitionReads&) = delete;

 private:
  DefinitionRecord* previous_;
};

// Whether a record is kept on this thread.
bool recording_definition_reads();

// Opens `path` (relative: from this process's directory) with `flags`,
// following links as open(2) does; the error number otherwise. O_CLOEXEC is
// always added.
std::expected<OwnedFd, int> open_definition(const std::filesystem::path& path, int flags, const DefinitionRead& read);

// stat(2) of `path`, links followed; the error number otherwise.
std::expected<struct stat, int> stat_definition(const std::filesystem::path& path, const DefinitionRead& read);

// lstat(2) of `path`: the directory it lies in reached as stat_definition
// reaches it (and recorded so), its last name not followed. For a probe
// that counts a link as the name it is.
std::expected<struct stat, int> lstat_definition(const std::filesystem::path& path, const DefinitionRead& read);

// Reads the regular file `path` whole, as base::read_regular_file does
// (other file types refused, at most `max_bytes`).
std::expected<std::string, std::error_code> read_definition(const std::filesystem::path& path, size_t max_bytes,
                                                            const DefinitionRead& read);

// An entry of a listed directory, its name owned.
struct ListedEntry {
  std::string name;
  DirectoryEntryType type = DirectoryEntryType::kUnknown;
};

// The entries of the directory `path` (a link to one followed), in the order
// the file system gives, "." and ".." left out; the open's or the read's
// error otherwise (a directory that cannot be listed is recorded as such).
std::expected<std::vector<ListedEntry>, std::error_code> list_definition_directory(const std::filesystem::path& path,
                                                                                   const DefinitionRead& read);

// Where `path` really lies (links followed, as fs::canonical finds it);
// the error otherwise.
std::expected<std::filesystem::path, std::error_code> real_definition_path(const std::filesystem::path& path,
                                                                          const DefinitionRead& read);

}  // namespace zelk::base
