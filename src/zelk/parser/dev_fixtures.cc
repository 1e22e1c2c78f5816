/*
 * Finds and reads the fixtures of a project and resolves the graph or tool each one targets.
 * dev_fixture_files walks the fixture places and returns sorted paths, read_dev_fixture turns one
 * such path into JSON, and dev_graph_target and dev_tool_manifest_path map a ref to a file. Files
 * and directories are reached through base's definition functions, each call passing a
 * DefinitionRead that says how the path is used. No state is kept between calls.
 */
#include "zelk/parser/dev_fixtures.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "zelk/base/atomic_file.h"
#include "zelk/base/definition_opener.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/tool_places.h"
#include "zelk/parser/yaml_json_document.h"

namespace zelk::parser {
namespace {

namespace fs = std::filesystem;

// What `zelk dev` reads in a fixture place: every entry, so the place is
// read whole; the tools' directories it lists on the way, only looked in.
constexpr base::DefinitionRead kFixturePlace{base::Naming::kLookedFor, base::Trust::kWhole, "fixture directory"};
constexpr base::DefinitionRead kLookedIn{base::Naming::kLookedFor, base::Trust::kNothing, "directory"};

// A failed stat counts as "not a regular file", so a dangling link is passed over and does not end
// the walk.
bool is_regular_following_links(const fs::path& path, const base::DefinitionRead& read = kLookedIn) {
  auto st = base::stat_definition(path, read);
  return st && S_ISREG(st->st_mode);
}
bool is_directory_following_links(const fs::path& path) {
  auto st = base::stat_definition(path, kLookedIn);
  return st && S_ISDIR(st->st_mode);
}

// Entry names of `dir` in listing order; a missing directory has none.
std::expected<std::vector<std::string>, FixtureWalkError> fixture_dir_names(const fs::path& dir,
                                                                            const base::DefinitionRead& read) {
  std::vector<std::string> names;
  auto listing = base::list_definition_directory(dir, read);
  if (!listing) {
    // Only absence is forgiven; any other listing error goes back with the directory it concerns.
    if (listing.error() == std::errc::no_such_file_or_directory) return names;
    return std::unexpected(FixtureWalkError{dir, listing.error()});
  }
  for (base::ListedEntry& entry : *listing) names.push_back(std::move(entry.name));
  return names;
}

// Returns whatever follows the last dot, in lower case, and leaves it to the caller to compare:
// "A.YML" gives "yml" and "a." gives an empty string. A name whose only dot is the first
// character, such as ".yaml", has no extension. ".." needs its own test because its last dot is at
// index 1.
std::optional<std::string> yaml_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return base::ascii_lower(name.substr(dot + 1));
}

// Component by component, each compared bytewise.
bool path_less(const fs::path& a, const fs::path& b) {
  // Comparing whole strings would put "a-b/x" before "a/x", since "-" sorts below "/". By
  // component "a" comes before "a-b", so the files of one directory tree stay together.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

std::expected<std::vector<fs::path>, FixtureWalkError> list_yaml_files(const fs::path& dir) {
  auto names = fixture_dir_names(dir, kFixturePlace);
  if (!names) return std::unexpected(names.error());
  std::vector<fs::path> out;
  for (const std::string& name : *names) {
    auto extension = yaml_extension(name);
    if (!extension || (*extension != "yaml" && *extension != "yml")) continue;
    // The stat comes after the extension test, so entries with other names are never looked at.
    if (is_regular_following_links(dir / name)) out.push_back(dir / name);
  }
  return out;
}

std::expected<std::vector<fs::path>, FixtureWalkError> dev_fixture_files(const fs::path& ws,
                                                                         const std::optional<fs::path>& root) {
  const fs::path from = root ? *root : ws;
  auto files = list_yaml_files(from / kFixturePlaceName);
  if (!files) return std::unexpected(files.error());
  // "<ws>/", "<ws>/." and "." name the workspace as much as no root does.
  const bool same_root = base::normalize_path_lexically(from) == ws;
  if (files->empty() || same_root) {
    // Each round replaces the list with the subdirectories one level down, so after
    // kToolPlaceDepth rounds only directories at exactly that depth remain. A missing tool place
    // lists no names and leaves no tools; a directory that cannot be listed ends the whole walk.
    std::vector<fs::path> tool_dirs{ws / kToolPlaceName};
    for (int depth = 0; depth < kToolPlaceDepth; ++depth) {
      std::vector<fs::path> below;
      for (const fs::path& dir : tool_dirs) {
        auto names = fixture_dir_names(dir, kLookedIn);
        if (!names) return std::unexpected(names.error());
        for (const std::string& name : *names) {
          if (is_directory_following_links(dir / name)) below.push_back(dir / name);
        }
      }
      tool_dirs = std::move(below);
    }
    // Sorted before reading, so that when several fixture places fail, the one reported does not
    // depend on listing order.
    std::stable_sort(tool_dirs.begin(), tool_dirs.end(), path_less);
    for (const fs::path& dir : tool_dirs) {
      auto more = list_yaml_files(dir / kFixturePlaceName);
      if (!more) return std::unexpected(more.error());
      files->insert(files->end(), more->begin(), more->end());
    }
  }
  // Sorts the root's own fixtures together with those of the tools, which were appended after
  // them.
  std::stable_sort(files->begin(), files->end(), path_less);
  return files;
}

std::expected<base::JsonValue, DevFixtureReadError> read_dev_fixture(const fs::path& path) {
  auto text = base::read_definition(path, kMaxDevFixtureBytes,
                                    {base::Naming::kLookedFor, base::Trust::kFile, "definition"});
  if (!text) return std::unexpected(DevFixtureReadError{text.error(), {}});
  // Bad encoding is reported through `read` with `parse` left empty, so a caller can tell it from
  // a YAML error, where `read` holds no error.
  if (!base::is_valid_utf8(*text)) {
    return std::unexpected(DevFixtureReadError{std::make_error_code(std::errc::illegal_byte_sequence), {}});
  }
  auto document = parse_yaml_json_document(*text);
  if (!document) return std::unexpected(DevFixtureReadError{{}, std::move(document.error())});
  return std::move(*document);
}

std::expected<std::optional<fs::path>, std::string> dev_graph_target(const fs::path& ws, const std::string& ref) {
  std::vector<fs::path> candidates;
  if (yaml_extension(fs::path(ref).filename().string())) {
    candidates = {ws / ref};
  } else {
    candidates = {ws / ref, ws / kGraphPlaceName / (ref + ".yaml"), ws / kGraphPlaceName / ref / "graph.yaml"};
  }
  // A ref with its extension names one path; else each is looked for. A
  // graph file found is a definition, reached by the ref's path.
  constexpr base::DefinitionRead read{base::Naming::kLookedFor, base::Trust::kFile, "definition"};
  std::vector<fs::path> found;
  for (const fs::path& candidate : candidates) {
    // This also passes over a directory, so a directory `<ws>/review` does not hide
    // `<ws>/graphs/review.yaml` for the ref "review".
    if (!is_regular_following_links(candidate, read)) continue;
    auto canonical = base::real_definition_path(candidate, read);
    // A candidate that passed the stat but cannot be resolved ends the search with nothing, even
    // if a later candidate exists.
    if (!canonical) return std::nullopt;
    // Compared by real path: two candidates that are links to one file count once and are not
    // refused as ambiguous.
    if (std::find(found.begin(), found.end(), *canonical) == found.end()) found.push_back(std::move(*canonical));
  }
  if (found.size() > 1) {
    return std::unexpected(fmt::format(
        "graph {} names both {} and {}; remove or rename the one not meant, or name the one meant by its path "
        "with its .yaml extension.",
        ref, base::path_text(found[0]), base::path_text(found[1])));
  }
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::optional<fs::path> dev_tool_manifest_path(const fs::path& ws, std::string_view ref) {
  fs::path manifest = ws / kToolPlaceName;
  size_t segments = 0;
  for (size_t at = 0; at <= ref.size();) {
    size_t dot = ref.find('.', at);
    // Setting `dot` to the end handles the last piece like the others and lets the loop stop. For
    // "acme.echo" the pieces are 0 to 4 and 5 to 9, and `at` then becomes 10, past the size.
    if (dot == std::string_view::npos) dot = ref.size();
    // Empty pieces are dropped and not counted: "a..b" has two segments, while "a." has one and
    // gives nothing.
    if (dot > at) {
      manifest /= ref.substr(at, dot - at);
      ++segments;
    }
    at = dot + 1;
  }
  if (segments < 2) return std::nullopt;
  return manifest / kToolManifestName;
}

}  // namespace zelk::parser
