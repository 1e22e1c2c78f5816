/*
 * Lists directories of a checkout in a fixed order and builds the fixture count, the two-level
 * walk and the profile search on that listing. All three therefore treat a missing directory as
 * empty and hand any other listing failure to the caller. The path functions turn paths into
 * display text with "/" between components, and the read functions return whole files as checked
 * UTF-8.
 */
#include "zelk/workspace/repository_listing.h"

#include <algorithm>
#include <system_error>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"

namespace zelk::workspace {

namespace fs = std::filesystem;

namespace {

adapters::RuntimeError io_failure(std::string_view action, const fs::path& path, const std::error_code& ec) {
  return adapters::RuntimeError::io(std::string(action) + " " + base::path_text(path), base::os_error_text(ec));
}

// An empty first part yields a leading slash: "" and "a" give "/a", while "" alone gives "".
std::string join_components(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// A dot at position 0 starts a hidden name, not an extension, so ".yaml" does not count while
// "a.b.YML" does.
bool has_fixture_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string extension(name.substr(dot + 1));
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return extension == "yaml" || extension == "yml";
}

}  // namespace

std::expected<std::vector<DirEntry>, adapters::RuntimeError> list_directory_sorted(const fs::path& dir) {
  std::error_code ec;
  // path access: lists a directory of the user's repository for zelk list and zelk doctor
  fs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<DirEntry>{};
    return std::unexpected(io_failure("reading directory", dir, ec));
  }
  std::vector<DirEntry> entries;
  // path access: lists a directory of the user's repository for zelk list and zelk doctor
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // The type the listing reported; only entries of unknown type cost a stat.
    const bool link = entry.is_symlink(ec);
    // Type queries on an entry follow links, hence the link test first. Checking ec before each
    // query keeps a later success from clearing an earlier error.
    const bool dir = !ec && !link && entry.is_directory(ec);
    const bool file = !ec && !link && entry.is_regular_file(ec);
    if (ec) return std::unexpected(io_failure("reading file type", entry.path(), ec));
    entries.push_back(DirEntry{base::path_text(entry.path().filename()), entry.path(), dir, file});
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if finished;
  // only ec tells the two apart.
  if (ec) return std::unexpected(io_failure("reading directory", dir, ec));
  // std::string compares chars as unsigned bytes, so "B" comes before "a" and non-ASCII names come
  // after ASCII ones.
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

std::string slash_path_text(const fs::path& path) {
  std::vector<std::string> parts;
  for (const fs::path& component : path) {
    // A trailing slash yields an empty last component, so "/a/./b/" becomes "/a/b".
    if (component == "." || component.empty()) continue;
    parts.push_back(component == "/" ? std::string() : base::path_text(component));
  }
  return join_components(parts);
}

std::string relative_display_path(const fs::path& root, const fs::path& path) {
  auto rest = path.begin();
  auto base = root.begin();
  while (base != root.end() && rest != path.end() && *base == *rest) {
    ++base;
    ++rest;
  }
  // A partial match is discarded: with root "/w/repo", "/w/repo/skills" gives "skills", but
  // "/w/other" starts over and gives "w/other".
  if (base != root.end()) rest = path.begin();
  std::vector<std::string> parts;
  for (; rest != path.end(); ++rest) {
    if (*rest == "/" || rest->empty()) continue;
    parts.push_back(base::path_text(*rest));
  }
  return join_components(parts);
}

std::expected<uint64_t, adapters::RuntimeError> count_fixture_files(const fs::path& dir) {
  auto entries = list_directory_sorted(dir);
  if (!entries) return std::unexpected(entries.error());
  // Links have is_file false, so a linked fixture is not counted.
  return static_cast<uint64_t>(std::count_if(
      entries->begin(), entries->end(), [](const DirEntry& e) { return e.is_file && has_fixture_extension(e.name); }));
}

// Inner directories are listed only when reached, so visits may already have happened when a later
// listing fails. An error from visit stops the walk and is returned unchanged.
WalkResult for_each_nested_directory(const fs::path& top,
                                     const std::function<WalkResult(const DirEntry& a, const DirEntry& b)>& visit) {
  auto groups = list_directory_sorted(top);
  if (!groups) return std::unexpected(groups.error());
  for (const DirEntry& group : *groups) {
    if (!group.is_dir) continue;
    auto members = list_directory_sorted(group.path);
    if (!members) return std::unexpected(members.error());
    for (const DirEntry& member : *members) {
      if (!member.is_dir) continue;
      if (auto visited = visit(group, member); !visited) return visited;
    }
  }
  return {};
}

std::expected<std::vector<fs::path>, adapters::RuntimeError> skill_profile_paths(const fs::path& root) {
  std::vector<fs::path> profiles;
  // path access: the skills of the user's repository, for zelk list and zelk doctor
  if (base::can_stat(root / "X.yaml")) profiles.push_back(root / "X.yaml");
  auto skills = list_directory_sorted(root / "skills");
  if (!skills) return std::unexpected(skills.error());
  // is_dir is not checked, so a linked skill directory is searched too; a plain file has no X.yaml
  // below it and drops out.
  for (const DirEntry& entry : *skills) {
    // path access: the skills of the user's repository, for zelk list and zelk doctor
    if (base::can_stat(entry.path / "X.yaml")) profiles.push_back(entry.path / "X.yaml");
  }
  std::sort(profiles.begin(), profiles.end());
  return profiles;
}

std::string directory_name(const fs::path& dir) {
  const fs::path last = dir.filename();
  if (last.empty() || last == "." || last == "..") return ".";
  return base::path_text(last);
}

// The error carries only the reason, without the path; read_required_authoring_text adds that. The
// size limit passed on is 16 << 20, or 16,777,216 bytes.
std::expected<std::string, std::string> read_authoring_text(const fs::path& path) {
  // path access: an authoring file of the user's repository, for zelk list and zelk doctor
  auto bytes = base::read_regular_file(path, kMaxAuthoringFileBytes);
  if (!bytes) return std::unexpected(base::os_error_text(bytes.error()));
  if (!base::is_valid_utf8(*bytes)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return std::move(*bytes);
}

std::expected<std::string, adapters::RuntimeError> read_required_authoring_text(const fs::path& path) {
  auto text = read_authoring_text(path);
  if (!text) return std::unexpected(adapters::RuntimeError::io("reading " + base::path_text(path), text.error()));
  return std::move(*text);
}

}  // namespace zelk::workspace
