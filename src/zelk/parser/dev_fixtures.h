// The fixtures `zelk dev` runs for a project and what they target, read
// through base's definition opener, so that what a sandbox grant keeps of
// them is what `zelk dev` reads. The fixture places are those of
// parser/tool_places.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zelk/base/json_value.h"

namespace zelk::parser {

// The largest dev fixture file read.
inline constexpr size_t kMaxDevFixtureBytes = 16u << 20;

// A directory of the walk that could not be listed.
struct FixtureWalkError {
  std::filesystem::path dir;
  std::error_code error;
};

// The regular files of `dir` (links followed) whose extension is yaml or
// yml in any case, in listing order; a missing directory gives none.
std::expected<std::vector<std::filesystem::path>, FixtureWalkError> list_yaml_files(const std::filesystem::path& dir);

// The fixtures `zelk dev` runs for the project in `ws` with fixtures taken
// from `root` (the project itself when it is none): the fixture place of
// `root`, and, when that holds none or `root` is the project, each tool's
// fixture place in the project's tool place. Sorted by path, component by
// component, each compared bytewise.
std::expected<std::vector<std::filesystem::path>, FixtureWalkError> dev_fixture_files(
    const std::filesystem::path& ws, const std::optional<std::filesystem::path>& root = std::nullopt);

// A dev fixture that could not be read: `read` when the file could not be
// read (or is not UTF-8), else the reader's message in `parse`.
struct DevFixtureReadError {
  std::error_code read;
  std::string parse;
};

// Reads one dev fixture file as one JSON value (parser/yaml_json_document),
// at most kMaxDevFixtureBytes.
std::expected<base::JsonValue, DevFixtureReadError> read_dev_fixture(const std::filesystem::path& path);

// The graph file a fixture's `target: {kind: graph, ref: <ref>}` runs in
// the project `ws`, named where it lies: `<ws>/<ref>` for a ref with a yaml
// extension, else the regular file (links followed) of `<ws>/<ref>`,
// `<ws>/graphs/<ref>.yaml` and `<ws>/graphs/<ref>/graph.yaml`. Nothing when
// none is found; the refusal when two of them are different files, as one
// planted where the ref is tried first could otherwise shadow the one meant.
std::expected<std::optional<std::filesystem::path>, std::string> dev_graph_target(const std::filesystem::path& ws,
                                                                                 const std::string& ref);

// The manifest a tool fixture's `target: {kind: tool, ref: <ref>}` runs in
// the project `ws`: `<ws>/tools/<namespace>/<tool>/manifest.json`, one name
// for each dot-separated piece of the ref; nothing for a ref of fewer than
// two pieces.
std::optional<std::filesystem::path> dev_tool_manifest_path(const std::filesystem::path& ws, std::string_view ref);

}  // namespace zelk::parser
