#include "zelk/registry/install_identity.h"

#include <cerrno>
#include <optional>
#include <system_error>

#include "zelk/base/atomic_file.h"
#include "zelk/base/clock.h"
#include "zelk/base/digest.h"
#include "zelk/base/record.h"
#include "zelk/base/temp_files.h"
#include "zelk/base/unicode.h"

namespace zelk::registry {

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
  std::string_view id_member;
  std::string_view reading;   // the action of every read failure
  std::string_view creating;  // the action of a failed directory creation
  std::string_view reason;    // why a well-formed document is not a valid state
};

constexpr StateDocument kInstallDocument{"install.json", "installation_id", "reading install state",
                                         "creating global home directory",
                                         "expected version 1, installation_id, and created_at"};
constexpr StateDocument kProjectDocument{"project.json", "project_id", "reading project state",
                                         "creating project directory",
                                         "expected version 1, project_id, and created_at"};

template <class State, std::string State::*Id>
class StateFile {
 public:
  StateFile(const fs::path& dir, const StateDocument& doc) : dir_(dir), path_(dir / doc.file_name), doc_(doc) {}

  // The state in the file; nothing when there is no file.
  std::expected<std::optional<State>, WorkspaceStateError> read() const {
    auto text = base::read_regular_file(path_, kMaxStateFileBytes);
    if (!text) {
      if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
      return std::unexpected(WorkspaceStateError::io(std::string(doc_.reading), path_, text.error()));
    }
    if (!base::is_valid_utf8(*text))
      return std::unexpected(WorkspaceStateError::io(std::string(doc_.reading), path_,
                                                     std::make_error_code(std::errc::illegal_byte_sequence)));
    auto state = base::read_json_text<State>(*text);
    if (!state)
      return std::unexpected(WorkspaceStateError::json(std::string(doc_.reading), path_, state.error().to_string()));
    if (state->version != 1 || ((*state).*Id).empty() || state->created_at.empty())
      return std::unexpected(WorkspaceStateError::invalid_state(path_, std::string(doc_.reason)));
    return std::move(*state);
  }

  // The file's state, or a new one holding `id` and `created_at` written by
  // this call (true) or by a creator that came first (false).
  std::expected<std::pair<State, bool>, WorkspaceStateError> load_or_create(std::string_view id,
                                                                            std::string_view created_at) const {
    auto existing = read();
    if (!existing) return std::unexpected(std::move(existing.error()));
    if (*existing) return std::pair{std::move(**existing), false};

    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(WorkspaceStateError::io(std::string(doc_.creating), dir_, ec));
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
    if (!*winner)
      return std::unexpected(WorkspaceStateError::io(std::string(doc_.reading), path_,
                                                     std::make_error_code(std::errc::no_such_file_or_directory)));
    return std::pair{std::move(**winner), false};
  }

 private:
  fs::path dir_;
  fs::path path_;
  const StateDocument& doc_;
};

}  // namespace

std::string uuid_v4_text(std::array<uint8_t, 16> bytes) {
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
  ids.project_id = "proj_" + new_uuid_v4_text();
  ids.installation_id = "inst_" + new_uuid_v4_text();
  ids.created_at = base::format_rfc3339_now();
  return ids;
}

void write_state_version_field(base::JsonWriter& writer) { writer.key("version").unsigned_integer(1); }

std::expected<LoadedInstallState, home::WorkspaceStateError> load_or_create_install_state(
    const fs::path& home, std::string_view installation_id, std::string_view created_at) {
  auto loaded = StateFile<ZelkInstallState, &ZelkInstallState::installation_id>(home, kInstallDocument)
                    .load_or_create(installation_id, created_at);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return LoadedInstallState{std::move(loaded->first), loaded->second};
}

std::expected<LoadedProjectState, home::WorkspaceStateError> load_or_create_project_state(
    const fs::path& project_zelk_dir, std::string_view project_id, std::string_view created_at) {
  auto loaded = StateFile<ZelkProjectState, &ZelkProjectState::project_id>(project_zelk_dir, kProjectDocument)
                    .load_or_create(project_id, created_at);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return LoadedProjectState{std::move(loaded->first), loaded->second};
}

}  // namespace zelk::registry
