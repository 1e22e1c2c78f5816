// How the workspace commands that inspect a checkout (`list`, and the
// doctor's structure checks) walk it: directory listings in byte order of
// names, paths shown relative to the root with "/" between components, and
// the count of fixture files. A listing or read that fails ends the walk
// with a runtime I/O error.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "zelk/adapters/runtime_error.h"

namespace zelk::workspace {

struct DirEntry {
  std::string name;  // invalid UTF-8 replaced by U+FFFD
  std::filesystem::path path;
  // From the entry's own type, links not followed: a link is neither.
  bool is_dir = false;
  bool is_file = false;
};

// The entries of `dir` ("." and ".." excluded) by name in byte order; an
// empty list when `dir` does not exist. Failures: "reading directory {}" and
// "reading file type {}".
std::expected<std::vector<DirEntry>, adapters::RuntimeError> list_directory_sorted(const std::filesystem::path& dir);

// `path` as text: components joined by "/", "." components left out, a root
// as the empty first component, invalid UTF-8 replaced ("." alone gives "").
std::string slash_path_text(const std::filesystem::path& path);

// `path` relative to `root` when it starts with it component-wise, else the
// whole path, with root components skipped, "." and ".." kept, names with
// invalid UTF-8 replaced, joined by "/". `root` itself gives "".
std::string relative_display_path(const std::filesystem::path& root, const std::filesystem::path& path);

// Regular files directly in `dir` whose extension is "yaml" or "yml" in any
// ASCII case; 0 when `dir` does not exist.
std::expected<uint64_t, adapters::RuntimeError> count_fixture_files(const std::filesystem::path& dir);

using WalkResult = std::expected<void, adapters::RuntimeError>;

// Visits each directory <b> inside each directory <a> of `top`, both in name
// order: the two-level layout of tools and of overlays.
WalkResult for_each_nested_directory(const std::filesystem::path& top,
                                     const std::function<WalkResult(const DirEntry& a, const DirEntry& b)>& visit);

// The execution profiles of a checkout: "X.yaml" in `root` and in each entry
// of `root`/skills, where they exist, sorted by path.
std::expected<std::vector<std::filesystem::path>, adapters::RuntimeError> skill_profile_paths(
    const std::filesystem::path& root);

// The last component of `dir` when it is a name, else ".".
std::string directory_name(const std::filesystem::path& dir);

// Authoring files (manifests, profiles, schemas, source files) are small; the
// bound keeps a stray huge file from being read whole.
inline constexpr size_t kMaxAuthoringFileBytes = 16u << 20;

// An authoring file as UTF-8 text, or the system's text of why it is not one.
std::expected<std::string, std::string> read_authoring_text(const std::filesystem::path& path);

// read_authoring_text with its failure as the walk's error "reading {path}".
std::expected<std::string, adapters::RuntimeError> read_required_authoring_text(const std::filesystem::path& path);

}  // namespace zelk::workspace
