/*
 * Loads the installation and project identities from their state files, or creates them on first
 * use. Both kinds share one path: a directory is opened or made, then StateFile, set up with a
 * StateDocument and a pointer to the id member, reads the file. When there is none it writes a new
 * one, and reads again if another creator got there first. Reading goes through the record specs
 * and writing through a JsonWriter, so a change to the members must be made in both.
 */
#include "zelk/registry/install_identity.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "zelk/base/atomic_file.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/store_reading.h"
#include "zelk/base/clock.h"
#include "zelk/base/digest.h"
#include "zelk/base/record.h"
#include "zelk/base/temp_files.h"
#include "zelk/base/unicode.h"

namespace zelk::registry {

// The parameter is unnamed and unused: its type alone picks the overload. The quoted struct name
// shows up in the message for a document that is not an object. Every member listed is required,
// so adding one here makes existing files fail as missing a field.
const base::RecordSpec<ZelkInstallState>& json_record_spec(const ZelkInstallState*) {
  static const base::RecordSpec<ZelkInstallState> spec(
      "struct ZelkInstallState",
      {base::required<&ZelkInstallState::version>("version"),
       base::required<&ZelkInstallState::installation_id>("installation_id"),
       base::required<&ZelkInstallState::created_at>("created_at")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

const base::RecordSpec<ZelkProjectState>& json_record_spec(const ZelkProjectState*) {
  static const base::RecordSpec<ZelkProjectState> spec(
      "struct ZelkProjectState",
      {base::required<&ZelkProjectState::version>("version"),
       base::required<&ZelkProjectState::project_id>("project_id"),
       base::required<&ZelkProjectState::created_at>("created_at")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

namespace {

namespace fs = std::filesystem;
using home::WorkspaceStateError;

// A state file is three short members; the bound keeps a stray huge file
// from being read whole.
constexpr size_t kMaxStateFileBytes = 1u << 20;

// What differs between the two state documents.
struct StateDocument {
  std::string_view file_name;
  // The key used when writing; it has to match the name in the record spec, which is the one used
  // when reading.
  std::string_view id_member;
  std::string_view reading;   // the action of every read failure
  std::string_view creating;  // the action of a failed directory creation
  std::string_view reason;    // why a well-formed document is not a valid state
  // The home follows its owner's own links; a project's `.zelk`, which a
  // cloned repository can carry links in, none.
  base::StoreDirectory::Links links;
};

constexpr StateDocument kInstallDocument{"install.json", "installation_id", "reading install state",
                                         "creating global home directory",
                                         "expected version 1, installation_id, and created_at",
                                         base::StoreDirectory::Links::kOwnersOwn};
constexpr StateDocument kProjectDocument{"project.json", "project_id", "reading project state",
                                         "creating project directory",
                                         "expected version 1, project_id, and created_at",
                                         base::StoreDirectory::Links::kRefuse};

// Id points to the id member of State, so one body serves both installation_id and project_id.
template <class State, std::string State::*Id>
class StateFile {
 public:
  // Only borrows the directory, which must outlive this object. The joined path serves the
  // messages; reading and creating go through the directory handle and the bare file name.
  StateFile(const base::StoreDirectory& dir, const StateDocument& doc)
      : dir_(dir), path_(dir.path() / doc.file_name), doc_(doc) {}

  // The state in the file, read following no link; nothing when there is no file.
  std::expected<std::optional<State>, WorkspaceStateError> read() const {
    auto text = base::read_store_directory_file(dir_, doc_.file_name, kMaxStateFileBytes);
    if (!text) {
      // A missing file alone counts as no state. Any other failure is returned, as taking it for
      // absence would lead load_or_create to write a new identity.
      if (text.error().kind == base::StoreDirectoryError::Kind::kIo &&
          text.error().error == std::errc::no_such_file_or_directory)
        return std::nullopt;
      return std::unexpected(WorkspaceStateError::directory(std::string(doc_.reading), path_, text.error()));
    }
    // Checked before parsing, so bad bytes are told as an illegal byte sequence and not as a JSON
    // error with a position.
    if (!base::is_valid_utf8(*text))
      return std::unexpected(WorkspaceStateError::io(std::string(doc_.reading), path_,
                                                     std::make_error_code(std::errc::illegal_byte_sequence)));
    auto state = base::read_json_text<State>(*text);
    if (!state)
      return std::unexpected(WorkspaceStateError::json(std::string(doc_.reading), path_, state.error().to_string()));
    // The document parsed, so its members are present and typed; what is left is their values.
    // Version 2 fails here, while 300 has already failed as not fitting a uint8_t. Only emptiness
    // is tested: an id of one space passes.
    if (state->version != 1 || ((*state).*Id).empty() || state->created_at.empty())
      return std::unexpected(WorkspaceStateError::invalid_state(path_, std::string(doc_.reason)));
    return std::move(*state);
  }

  // The file's state, or a new one holding `id` and `created_at` written by
  // this call (true) or by a creator that came first (false).
  std::expected<std::pair<State, bool>, WorkspaceStateError> load_or_create(std::string_view id,
                                                                            std::string_view created_at) const {
    // Reading comes first, so once a file exists the arguments are ignored. A file that cannot be
    // read or is invalid ends the call and is not replaced by a new identity.
    auto existing = read();
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) return std::pair{std::move(**existing), false};

    State fresh;
    fresh.*Id = std::string(id);
    fresh.created_at = std::string(created_at);
    base::JsonWriter writer(base::JsonWriter::Style::kPretty);
    writer.begin_object();
    write_state_version_field(writer);
    writer.member(doc_.id_member, fresh.*Id).member("created_at", fresh.created_at).end_object();
    auto text = writer.finish();
    if (!text) return std::unexpected(WorkspaceStateError::json("serializing state", path_, text.error().message()));

    auto created = base::create_file_atomically(dir_, doc_.file_name, *text, base::WriteSync::kDurable);
    if (created) return std::pair{std::move(fresh), *created == base::CreateOutcome::kWritten};
    if (created.error().kind != base::AtomicWriteError::Kind::kConflict)
      return std::unexpected(WorkspaceStateError::io("writing state", path_, created.error().error));
    // Another creator's file came into place first: its state is the one.
    auto winner = read();
    if (!winner) return std::unexpected(std::move(winner.error()));
    // The file that caused the conflict is gone again by now. This is reported as a missing file
    // instead of trying to create once more, so the call ends after one attempt.
    if (!*winner)
      return std::unexpected(WorkspaceStateError::io(std::string(doc_.reading), path_,
                                                     std::make_error_code(std::errc::no_such_file_or_directory)));
    return std::pair{std::move(**winner), false};
  }

 private:
  const base::StoreDirectory& dir_;
  fs::path path_;
  const StateDocument& doc_;
};

// `dir` opened as it stands, made first when missing for the owner of the
// nearest directory that exists. What stands in the way is told as the read
// of the state file would tell it, and a link where a directory is to be
// made as making one there fails.
std::expected<base::StoreDirectory, WorkspaceStateError> open_state_directory(const fs::path& dir,
                                                                              const StateDocument& doc) {
  // Opening comes first and makes nothing, so a failure other than absence is told in terms of the
  // state file: for a home below a regular file, the message names install.json and says Not a
  // directory.
  auto opened = base::StoreDirectory::open(dir, doc.links);
  if (opened) return std::move(*opened);
  if (opened.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(WorkspaceStateError::directory(std::string(doc.reading), dir / doc.file_name, opened.error()));
  auto made = base::StoreDirectory::open_or_make(dir, 0777, doc.links);
  if (made) return std::move(*made);
  // A dangling link lands here: the open above found nothing behind it, yet its name is taken. It
  // is told as file_exists, the answer mkdir gives for such a name.
  if (made.error().kind == base::StoreDirectoryError::Kind::kLink)
    return std::unexpected(
        WorkspaceStateError::io(std::string(doc.creating), dir, std::make_error_code(std::errc::file_exists)));
  return std::unexpected(WorkspaceStateError::directory(std::string(doc.creating), dir, made.error()));
}

}  // namespace

std::string uuid_v4_text(std::array<uint8_t, 16> bytes) {
  // Byte 6 supplies the first digit of the third group: 0xff becomes 0x4f. Byte 8 opens the fourth
  // group with its top two bits forced to 10, so 0xff becomes 0xbf and 0x00 becomes 0x80.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = base::hex_lower(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string new_uuid_v4_text() {
  const std::string random = base::random_bytes(16);
  std::array<uint8_t, 16> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(random[i]);
  return uuid_v4_text(bytes);
}

NewInstallIdentities new_install_identities() {
  NewInstallIdentities ids;
  // Each id takes its own draw, so the two UUID parts are unrelated, while one time serves both.
  ids.project_id = "proj_" + new_uuid_v4_text();
  ids.installation_id = "inst_" + new_uuid_v4_text();
  ids.created_at = base::format_rfc3339_now();
  return ids;
}

// The number must stay the one StateFile::read accepts; otherwise a file just written would be
// refused as invalid on the next load.
void write_state_version_field(base::JsonWriter& writer) { writer.key("version").unsigned_integer(1); }

std::expected<base::StoreDirectory, home::WorkspaceStateError> open_install_home(const fs::path& home) {
  return open_state_directory(home, kInstallDocument);
}

std::expected<base::StoreDirectory, home::WorkspaceStateError> open_project_state_directory(
    const fs::path& project_zelk_dir) {
  return open_state_directory(project_zelk_dir, kProjectDocument);
}

std::expected<LoadedInstallState, home::WorkspaceStateError> load_or_create_install_state(
    const base::StoreDirectory& home, std::string_view installation_id, std::string_view created_at) {
  auto loaded = StateFile<ZelkInstallState, &ZelkInstallState::installation_id>(home, kInstallDocument)
                    .load_or_create(installation_id, created_at);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return LoadedInstallState{std::move(loaded->first), loaded->second};
}

std::expected<LoadedInstallState, home::WorkspaceStateError> load_or_create_install_state(
    const fs::path& home, std::string_view installation_id, std::string_view created_at) {
  // The opened directory stays alive for the whole nested call, which borrows it.
  auto opened = open_install_home(home);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return load_or_create_install_state(*opened, installation_id, created_at);
}

std::expected<LoadedProjectState, home::WorkspaceStateError> load_or_create_project_state(
    const base::StoreDirectory& project_zelk_dir, std::string_view project_id, std::string_view created_at) {
  auto loaded = StateFile<ZelkProjectState, &ZelkProjectState::project_id>(project_zelk_dir, kProjectDocument)
                    .load_or_create(project_id, created_at);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return LoadedProjectState{std::move(loaded->first), loaded->second};
}

std::expected<LoadedProjectState, home::WorkspaceStateError> load_or_create_project_state(
    const fs::path& project_zelk_dir, std::string_view project_id, std::string_view created_at) {
  // As with the home, the directory is opened under its own document, so failures carry the
  // project's wording and links are refused.
  auto opened = open_project_state_directory(project_zelk_dir);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return load_or_create_project_state(*opened, project_id, created_at);
}

}  // namespace zelk::registry
