#include "zelk/parser/dev_fixtures.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "zelk/base/atomic_file.h"
#include "zelk/base/directory_listing.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/tool_places.h"
#include "zelk/parser/yaml_json_document.h"

namespace zelk::parser {
namespace {

namespace fs = std::filesystem;

bool is_regular_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);  // path access: a fixture or target in the user's project, walked for zelk dev
}
bool is_directory_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);  // path access: a fixture place in the user's project, walked for zelk dev
}

// Entry names of `dir` in listing order; a missing directory has none.
std::expected<std::vector<std::string>, FixtureWalkError> fixture_dir_names(const fs::path& dir) {
  std::vector<std::string> names;
  auto listing = base::DirectoryListing::open(dir);  // path access: a fixture place in the user's project, listed for zelk dev
  if (!listing) {
    if (listing.error() == std::errc::no_such_file_or_directory) return names;
    return std::unexpected(FixtureWalkError{dir, listing.error()});
  }
  while (true) {
    auto entry = listing->next();
    if (!entry) return std::unexpected(FixtureWalkError{dir, entry.error()});
    if (!*entry) return names;
    names.emplace_back((*entry)->name);
  }
}

std::optional<std::string> yaml_extension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
  return base::ascii_lower(name.substr(dot + 1));
}

// Component by component, each compared bytewise.
bool path_less(const fs::path& a, const fs::path& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

}  // namespace

std::expected<std::vector<fs::path>, FixtureWalkError> list_yaml_files(const fs::path& dir) {
  auto names = fixture_dir_names(dir);
  if (!names) return std::unexpected(names.error());
  std::vector<fs::path> out;
  for (const std::string& name : *names) {
    auto extension = yaml_extension(name);
    if (!extension || (*extension != "yaml" && *extension != "yml")) continue;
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
    std::vector<fs::path> tool_dirs{ws / kToolPlaceName};
    for (int depth = 0; depth < kToolPlaceDepth; ++depth) {
      std::vector<fs::path> below;
      for (const fs::path& dir : tool_dirs) {
        auto names = fixture_dir_names(dir);
        if (!names) return std::unexpected(names.error());
        for (const std::string& name : *names) {
          if (is_directory_following_links(dir / name)) below.push_back(dir / name);
        }
      }
      tool_dirs = std::move(below);
    }
    std::stable_sort(tool_dirs.begin(), tool_dirs.end(), path_less);
    for (const fs::path& dir : tool_dirs) {
      auto more = list_yaml_files(dir / kFixturePlaceName);
      if (!more) return std::unexpected(more.error());
      files->insert(files->end(), more->begin(), more->end());
    }
  }
  std::stable_sort(files->begin(), files->end(), path_less);
  return files;
}

std::expected<base::JsonValue, DevFixtureReadError> read_dev_fixture(const fs::path& path) {
  auto text = base::read_regular_file(path, kMaxDevFixtureBytes);  // path access: a fixture of the user's project, read for zelk dev
  if (!text) return std::unexpected(DevFixtureReadError{text.error(), {}});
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
    candidates = {ws / ref, ws / "graphs" / (ref + ".yaml"), ws / "graphs" / ref / "graph.yaml"};
  }
  std::vector<fs::path> found;
  for (const fs::path& candidate : candidates) {
    if (!is_regular_following_links(candidate)) continue;
    std::error_code error;
    fs::path canonical = fs::canonical(candidate, error);  // path access: a graph a fixture targets in the user's project, named where it lies
    if (error) return std::nullopt;
    if (std::find(found.begin(), found.end(), canonical) == found.end()) found.push_back(std::move(canonical));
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

std::vector<fs::path> dev_fixture_graph_files(const fs::path& ws) {
  std::vector<fs::path> graphs;
  auto files = dev_fixture_files(ws);
  if (!files) return graphs;
  for (const fs::path& file : *files) {
    auto document = read_dev_fixture(file);
    if (!document || !document->is_object()) continue;
    const base::JsonValue* target = document->find("target");
    if (target == nullptr || !target->is_object()) continue;
    const base::JsonValue* kind = target->find("kind");
    const base::JsonValue* ref = target->find("ref");
    if (kind == nullptr || !kind->is_string() || kind->as_string() != "graph") continue;
    if (ref == nullptr || !ref->is_string()) continue;
    auto graph = dev_graph_target(ws, ref->as_string());
    if (!graph || !*graph) continue;
    if (std::find(graphs.begin(), graphs.end(), **graph) == graphs.end()) graphs.push_back(std::move(**graph));
  }
  return graphs;
}

}  // namespace zelk::parser
