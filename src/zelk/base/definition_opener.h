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
  kLookedFor,   // looked for in a place: a new one there is the command's to make
  kNamed,       // named by a definition by its path (a step's skill, a manifest
                // path, a shim's source, a fixture's target)
  kLoaderPart,  // read by the loader of a definition's own directory (its
                // X.yaml, its SKILL.md, a file the run itself names)
};

// What a reader makes of what it reached: what a later run trusts of it.
enum class Trust {
  kNothing,  // looked at only: a place probed, a directory listed
  kFile,     // a definition's bytes
  kPlace,    // a definition's own directory, which stays where it is
  kWhole,    // a directory whose every entry is read (a fixture place)
};

// One read's terms. `kind` is how a refusal names what the walk was on its
// way to ("definition", "fixture directory", ...); `named_by` the
// definition that names a kNamed name, as spelled (the thread's current
// DefinitionNamer when null), borrowed for the read.
struct DefinitionRead {
  Naming naming = Naming::kLookedFor;
  Trust trust = Trust::kNothing;
  std::string_view kind = "definition";
  const std::filesystem::path* named_by = nullptr;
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
// end really lies; kMissing with `at` where the missing name would lie,
// `named_by` the link or definition that names it (empty for a loader's
// part, whose directory is `spelled`'s parent); kUnreadable with `at` the
// directory that could not be searched or listed and `error`.
struct RecordedWalk {
  enum class End { kReached, kMissing, kUnreadable };
  std::string spelled;  // absolute, as the reader spelled it
  std::string kind;
  Trust trust = Trust::kNothing;
  std::vector<PassedName> passed;  // those lying below the record's roots
  End end = End::kReached;
  std::string at;
  std::string named_by;
  int error = 0;
};

// What readers reached while it was kept, of what lies at or below `roots`
// (real, absolute directories): a walk is kept when it passed a name there,
// or ends there in what a later run trusts (a file, a place, a whole
// directory, a named missing name, an unreadable directory). Walks that
// only looked, and those that reach nothing below the roots, are dropped.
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

// While alive, a kNamed read on this thread with no `named_by` of its own
// is named by `definition` (as spelled): the definition whose reference a
// reader follows.
class DefinitionNamer {
 public:
  explicit DefinitionNamer(std::filesystem::path definition);
  ~DefinitionNamer();
  DefinitionNamer(const DefinitionNamer&) = delete;
  DefinitionNamer& operator=(const DefinitionNamer&) = delete;

 private:
  std::filesystem::path definition_;
  const std::filesystem::path* previous_;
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
