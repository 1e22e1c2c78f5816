// The two identities that tie the program's activity together: one
// installation id per home, kept in "install.json", and one project id per
// project, kept in "project.json" of the project's ".zelk" directory. An id
// is "inst_" or "proj_" followed by a random version-4 UUID text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/base/json_writer.h"
#include "zelk/base/store_directory.h"
#include "zelk/home/state_error.h"

namespace zelk::registry {

struct NewInstallIdentities {
  std::string project_id;       // "proj_<uuid>"
  std::string installation_id;  // "inst_<uuid>"
  std::string created_at;       // the time now
};

// Two ids drawn independently and the time now. Never fails.
NewInstallIdentities new_install_identities();

// 16 random bytes as a UUID text (below). Never fails.
std::string new_uuid_v4_text();

// `bytes` with the version 4 and RFC 4122 variant bits set, as 32 lowercase
// hexadecimal digits in the groups 8-4-4-4-12.
std::string uuid_v4_text(std::array<uint8_t, 16> bytes);

// "install.json": written in this member order.
struct ZelkInstallState {
  uint8_t version = 1;
  std::string installation_id;
  std::string created_at;
};

// "project.json": written in this member order.
struct ZelkProjectState {
  uint8_t version = 1;
  std::string project_id;
  std::string created_at;
};

struct LoadedInstallState {
  ZelkInstallState state;
  bool created = false;  // this call wrote the file
};

struct LoadedProjectState {
  ZelkProjectState state;
  bool created = false;
};

// The home opened as it stands (links on the way to it followed), made
// first when missing, with the missing directories given to the owner of
// the nearest one that exists (root making a user's home makes it theirs).
// What stands in the way of the home fails as reading install.json there
// would ("reading install state {path}: {why}"); a directory that cannot be
// made "creating global home directory {home}: {why}".
std::expected<base::StoreDirectory, home::WorkspaceStateError> open_install_home(const std::filesystem::path& home);
// The same for a project's ".zelk", with "reading project state" and
// "creating project directory".
std::expected<base::StoreDirectory, home::WorkspaceStateError> open_project_state_directory(
    const std::filesystem::path& project_zelk_dir);

// Reads install.json of `home`, following no link (a link is refused naming
// it); when there is none, creates it holding `installation_id` and
// `created_at`, given to the home's owner. The file comes into place
// complete, mode 600, by a rename that never replaces: of creators racing
// for it exactly one writes, and every other one reads and returns the
// winner's state. An existing file is never rewritten. Extra members are
// ignored; a missing, repeated or mistyped member or trailing text is a
// JSON failure, version other than 1 or an empty id or time an invalid state.
std::expected<LoadedInstallState, home::WorkspaceStateError> load_or_create_install_state(
    const base::StoreDirectory& home, std::string_view installation_id, std::string_view created_at);
// The same in the home at `home`, opened (and made) by open_install_home.
std::expected<LoadedInstallState, home::WorkspaceStateError> load_or_create_install_state(
    const std::filesystem::path& home, std::string_view installation_id, std::string_view created_at);

// The same rules for project.json in a project's opened ".zelk", and in the
// one at `project_zelk_dir` opened by open_project_state_directory.
std::expected<LoadedProjectState, home::WorkspaceStateError> load_or_create_project_state(
    const base::StoreDirectory& project_zelk_dir, std::string_view project_id, std::string_view created_at);
std::expected<LoadedProjectState, home::WorkspaceStateError> load_or_create_project_state(
    const std::filesystem::path& project_zelk_dir, std::string_view project_id, std::string_view created_at);

// The member "version": 1, which both state documents write first.
void write_state_version_field(base::JsonWriter& writer);

}  // namespace zelk::registry
