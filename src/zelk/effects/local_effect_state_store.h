// The local effect-state store: every family's state in one JSON file
// ("effect-state.json" unless configured otherwise), private to its owner
// (file 0600, directories 0700). Writers exclude each other through a lock
// file beside it, ".<name>.lock": created exclusively, held with a flock
// and carrying the holder's pid (both before the name appears, where the
// system allows it), so a waiter can tell a dead holder's lock from a live
// one and take it over instead of waiting for a person to delete it. Every change is made on a fresh read under the lock and put in place
// by a durable atomic rename; readers take no lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/environment.h"
#include "zelk/base/file_io.h"
#include "zelk/base/store_directory.h"
#include "zelk/effects/effect_state_store.h"

namespace zelk::effects {

// ZELK_EFFECT_STATE_PATH when it is not blank (used untrimmed; relative to
// `base_dir` unless it begins with "/"), else ZELK_RECEIPT_DIR (likewise)
// joined with "effect-state.json", else nothing. Never fails.
std::optional<std::filesystem::path> resolve_effect_state_path(const base::Environment& environment,
                                                               const std::filesystem::path& base_dir);

// The document in the file, read below its directory as it stands now (the
// directory's path may lead there through links), as the directory overload
// below reads it; a missing file or directory is a new, empty document
// (nothing is created). ReadFailed, ParseFailed or UnsupportedSchemaVersion.
EffectStateResult<EffectStateDocument> load_effect_state_document(const std::filesystem::path& path);

// The directory of a state file as one operation works in it: opened once
// (made first when missing, 0700, with the missing directories above it
// given to the owner of the nearest existing one), its lock file, temporary
// files and state file reached below that descriptor, following no link,
// and what is made there given to the directory's owner.
struct EffectStateDirectory {
  base::StoreDirectory directory;
  std::string file_name;
  std::filesystem::path path;  // the state file, as messages name it
};
// NoParentDirectory or CreateDirectoryFailed (a link where a directory is
// made named as one).
EffectStateResult<EffectStateDirectory> open_effect_state_directory(const std::filesystem::path& path);
// The document in the state file of that directory, a regular file read
// below its descriptor; a missing file is a new, empty document. A symbolic
// link in the file's place is never read through, whatever it leads to:
// ReadFailed naming it. ReadFailed, ParseFailed or UnsupportedSchemaVersion.
EffectStateResult<EffectStateDocument> load_effect_state_document(const EffectStateDirectory& state);

// The held lock of one state file. Releasing it removes the lock file, then
// closes it.
class EffectStateLock {
 public:
  EffectStateLock(EffectStateLock&& other) noexcept;
  EffectStateLock& operator=(EffectStateLock&&) = delete;
  EffectStateLock(const EffectStateLock&) = delete;
  ~EffectStateLock();

  const std::filesystem::path& lock_path() const { return lock_path_; }

 private:
  friend EffectStateResult<EffectStateLock> lock_effect_state_file(const EffectStateDirectory& state);
  EffectStateLock(std::filesystem::path lock_path, base::OwnedFd directory, std::string name, int fd)
      : lock_path_(std::move(lock_path)), directory_(std::move(directory)), name_(std::move(name)), fd_(fd) {}

  std::filesystem::path lock_path_;
  base::OwnedFd directory_;  // where the lock file is, by its name
  std::string name_;
  int fd_ = -1;
};

// How long a writer waits for the lock, and how often it looks again.
inline constexpr std::chrono::milliseconds kEffectStateLockTimeout{5000};
inline constexpr std::chrono::milliseconds kEffectStateLockPoll{10};

// Takes the lock of the state file at `path`, creating its directory. Waits
// while a live process holds it, taking over a lock whose holder has died;
// after kEffectStateLockTimeout fails with LockFailed "timed out waiting for
// lock <lock file>". NoParentDirectory, CreateDirectoryFailed, LockFailed.
EffectStateResult<EffectStateLock> lock_effect_state_file(const std::filesystem::path& path);
// The same in a state file's directory already open.
EffectStateResult<EffectStateLock> lock_effect_state_file(const EffectStateDirectory& state);

// Writes the document's pretty form in place of `path` (temporary file, full
// sync, rename, directory sync), after removing temporary files of writers
// that died. NoParentDirectory, CreateDirectoryFailed, SerializeFailed,
// WriteFailed; the old file stays whole on failure.
EffectStateResult<void> save_effect_state_document(const std::filesystem::path& path,
                                                   const EffectStateDocument& document);
// The same in a state file's directory already open.
EffectStateResult<void> save_effect_state_document(const EffectStateDirectory& state,
                                                   const EffectStateDocument& document);

class LocalEffectStateStore final : public EffectStateStore {
 public:
  LocalEffectStateStore(std::filesystem::path path, EffectStateDocument document)
      : path_(std::move(path)), document_(std::move(document)) {}

  const std::filesystem::path& path() const { return path_; }
  // The document as read at opening, or as this store last wrote it.
  const EffectStateDocument& document() const { return document_; }

  EffectStateResult<void> update_family_state(std::string_view family, const FamilyStateChange& change) override;
  const EffectFamilyState* cached_family_state(std::string_view family) const override;

 private:

  std::filesystem::path path_;
  EffectStateDocument document_;
};

}  // namespace zelk::effects
