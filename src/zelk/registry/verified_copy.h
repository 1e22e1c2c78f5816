// Where a verified registry version runs from, and the bytes it runs. The
// version's SKILL.md and X.yaml are read once beneath the opened install
// directory, checked against the signed content and handed on as read. An
// install directory that someone other than the running user (or root) can
// change is never run from: the verified package is written into a private
// directory of the running user's, checked there, and run from that copy,
// which goes when its last holder lets it go.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/base/store_directory.h"

namespace zelk::registry {

// One file of a verified package, its path relative to the skill directory
// and its signed bytes.
struct VerifiedPackageFile {
  std::filesystem::path relative;
  std::string bytes;
};

// A private copy's directory, removed when this goes.
class PrivatePackageCopy;

struct RunnablePackage {
  std::filesystem::path skill_dir;             // the install's real path, or the private copy's
  // The install's real path, read from the directory opened, wherever the
  // version runs from: what a checkpoint and what is said name it by, so
  // that a run from a copy is the one skill its install is.
  std::filesystem::path verified_dir;
  std::string markdown;                        // SKILL.md as checked
  std::optional<std::string> runner_manifest;  // X.yaml as checked; none without one
  std::shared_ptr<const PrivatePackageCopy> copy;  // held while the run needs the copy
};

// Whether nobody but this process's user and root can change what lies at
// the opened `dir`: it, each directory above it up to "/", and each of
// `entries` below it (relative paths and every directory on their way) are
// open to no other user (base::where_open_to_others and
// base::why_open_to_others), the sticky bit allowed only above `dir`, and
// none of them is a link.
bool only_this_user_can_change(const base::StoreDirectory& dir, const std::vector<std::filesystem::path>& entries);

// The package installed at the opened `installed`, ready to run. `files` are
// the verified package (SKILL.md, X.yaml and the rest); `finish` lays
// trusted extras over a directory the package was written to (nothing: no
// extras), and `manifest_may_differ` says it may replace X.yaml. When only
// this user can change `installed`, it is run in place; otherwise a private
// copy is made in the process's temporary directory (TMPDIR of `env`, else
// /tmp), or in /tmp when that one is not the running user's alone. Either
// way SKILL.md and X.yaml are read once beneath the directory run from and
// compared with `files`; the copy's every file is. The message names what
// did not match or could not be made.
std::expected<RunnablePackage, std::string> runnable_registry_package(
    const base::StoreDirectory& installed, const std::vector<VerifiedPackageFile>& files, const base::Environment& env,
    const std::function<std::expected<void, std::string>(const base::StoreDirectory&)>& finish = {},
    bool manifest_may_differ = false);

}  // namespace zelk::registry
