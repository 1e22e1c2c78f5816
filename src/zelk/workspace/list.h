// `zelk list`: what the workspace in a directory holds for authors (tool
// manifests, skill and graph execution profiles, packet schemas named in
// package.json, skill overlays), each with a status and, when invalid, a
// diagnostic code. Reads only; prints "zelk.list.v1" JSON or tab-separated
// text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelk/adapters/runtime_error.h"

namespace zelk::workspace {

enum class ListRequestedKind { kAll, kTools, kSkills, kGraphs, kPackets, kOverlays };
enum class ListStatusFilter { kNone, kOkOnly, kInvalidOnly };

struct ListOptions {
  bool json_output = false;
  ListStatusFilter status_filter = ListStatusFilter::kNone;
  ListRequestedKind requested_kind = ListRequestedKind::kAll;
};

// Declaration order is sort order.
enum class ListItemKind { kTool, kSkill, kGraph, kPacket, kOverlay };
enum class ListItemSource { kLocal, kWorkspace, kDependencies, kBuiltIn };
enum class ListItemStatus { kOk, kInvalid };

struct ListEmit {
  std::string name;
  std::optional<std::string> packet;
};

struct ListItem {
  ListItemKind kind = ListItemKind::kTool;
  std::string name;
  ListItemSource source = ListItemSource::kLocal;
  std::string path;
  ListItemStatus status = ListItemStatus::kOk;
  std::optional<std::vector<std::string>> diagnostics;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::vector<ListEmit>> emits;
  std::optional<uint64_t> fixtures;
  std::optional<uint64_t> harness_cases;
  std::optional<uint64_t> steps;
  std::optional<std::string> wraps;
};

struct ListError {
  enum class Kind { kRuntime, kSerialize };
  Kind kind = Kind::kRuntime;
  std::string detail;  // the runtime error's text or the writer's
  // The runtime error's own text, or "failed to serialize list output: {}".
  std::string message() const;
};

// The items under `root` in scan order (tools, skills, packets, overlays),
// only the sections `kind` needs. Problems inside a manifest, profile or
// schema become invalid items; a directory or required file that cannot be
// read is the error.
std::expected<std::vector<ListItem>, adapters::RuntimeError> collect_list_items(const std::filesystem::path& root,
                                                                                ListRequestedKind kind);

// The whole output for `root`: items sorted by source, kind and name (stable),
// filtered by status, as the JSON document or the text listing.
std::expected<std::string, ListError> render_list_output(const ListOptions& options, const std::filesystem::path& root);

}  // namespace zelk::workspace
