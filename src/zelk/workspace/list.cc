/*
 * Scans a repository for tools, skills, graphs, packets and overlays and prints them as
 * tab-separated text or JSON. render_list_output normalizes the root, collect_list_items runs the
 * scans the request needs, which append to one shared vector, and the result is then sorted,
 * filtered and written. Two kinds of trouble stay apart: a bad manifest, profile or packet schema
 * becomes an invalid item with a code and the scan goes on, while a failed directory listing,
 * fixture count, or read of "package.json" or an overlay ends the run without a list.
 */
#include "zelk/workspace/list.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <map>

#include "zelk/base/atomic_file.h"
#include "zelk/base/command_input.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/parser/tool_manifest.h"
#include "zelk/receipt/directories.h"
#include "zelk/workspace/repository_listing.h"

namespace zelk::workspace {

namespace fs = std::filesystem;

namespace {

struct PackageZelkConfig {
  std::vector<std::string> packets;
};

// A "package.json" without a "zelk" member is normal and simply adds no packets.
struct PackageJson {
  std::optional<PackageZelkConfig> zelk;
};

// A schema may state its id in either member; scan_packets prefers "x-zelk-packet-id" and falls
// back to "$id".
struct PacketSchema {
  std::optional<std::string> packet_id;
  std::optional<std::string> id;
};

// The unnamed pointer only selects the overload by its type and is not read. The spec is built on
// first use and lives until exit, so the returned reference stays valid. Unknown members are
// skipped here and in the two specs below, because these files carry much that belongs to other
// tools.
const base::RecordSpec<PackageZelkConfig>& json_record_spec(const PackageZelkConfig*) {
  static const base::RecordSpec<PackageZelkConfig> spec("struct PackageZelkConfig",
                                                        {base::defaulted<&PackageZelkConfig::packets>("packets")},
                                                        base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

const base::RecordSpec<PackageJson>& json_record_spec(const PackageJson*) {
  static const base::RecordSpec<PackageJson> spec("struct PackageJson", {base::optional<&PackageJson::zelk>("zelk")},
                                                  base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

const base::RecordSpec<PacketSchema>& json_record_spec(const PacketSchema*) {
  static const base::RecordSpec<PacketSchema> spec(
      "struct PacketSchema",
      {base::optional<&PacketSchema::packet_id>("x-zelk-packet-id"), base::optional<&PacketSchema::id>("$id")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

// These codes are printed as they are in both output forms, so changing one changes what readers
// of the list see.
constexpr std::string_view kToolInvalid = "zelk.tool.manifest.invalid";
constexpr std::string_view kProfileInvalid = "zelk.skill.profile.invalid";
constexpr std::string_view kPackageInvalid = "zelk.packet.package.invalid";
constexpr std::string_view kPacketRefMissing = "zelk.packet.ref.missing";
constexpr std::string_view kSchemaInvalid = "zelk.packet.schema.invalid";
constexpr std::string_view kPacketIdMismatch = "zelk.packet.id.mismatch";
constexpr std::string_view kPacketIdCollision = "zelk.packet.id.collision";

using Items = std::vector<ListItem>;
using Scan = WalkResult;

// The three readers below drop the reason: a list reports only the code.
std::optional<parser::ToolManifestDefinition> read_tool_manifest(const fs::path& path) {
  // Reading, parsing and validation all end in the same empty result, which the caller turns into
  // one invalid item.
  auto text = read_authoring_text(path);
  if (!text) return std::nullopt;
  auto manifest = parser::parse_tool_manifest_json(*text);
  if (!manifest) return std::nullopt;
  auto definition = parser::validate_tool_manifest(*manifest);
  if (!definition) return std::nullopt;
  return std::move(*definition);
}

std::optional<parser::RunnerManifest> read_runner_manifest(const fs::path& path) {
  auto text = read_authoring_text(path);
  if (!text) return std::nullopt;
  auto loaded = parser::load_runner_manifest_yaml(*text);
  if (!loaded) return std::nullopt;
  // Validation takes over the loaded manifest, so `loaded` must not be used after this.
  auto manifest = parser::validate_runner_manifest(std::move(*loaded));
  if (!manifest) return std::nullopt;
  return std::move(*manifest);
}

// Success means only that the JSON has the right shape. A schema with neither id member still
// comes back and is dealt with in scan_packets.
std::optional<PacketSchema> read_packet_schema(const fs::path& path) {
  auto text = read_authoring_text(path);
  if (!text) return std::nullopt;
  auto schema = base::read_json_text<PacketSchema>(*text);
  if (!schema) return std::nullopt;
  return std::move(*schema);
}

// Leaves fixtures, scopes, emits, steps and the like unset, so the JSON of an invalid item shows
// its diagnostics and none of those members.
ListItem invalid_item(ListItemKind kind, std::string name, std::string path, std::string_view code) {
  ListItem item;
  item.kind = kind;
  item.name = std::move(name);
  item.path = std::move(path);
  item.status = ListItemStatus::kInvalid;
  item.diagnostics = std::vector<std::string>{std::string(code)};
  return item;
}

// Named emits take precedence even when the map is empty: an empty map next to a `wrap_as` of
// "report" gives no emits, not "report". An empty list is never returned, so "emits" is either
// left out or has entries.
std::optional<std::vector<ListEmit>> tool_emits(const std::optional<parser::ArtifactContract>& artifacts) {
  if (!artifacts) return std::nullopt;
  if (artifacts->named_emits) {
    if (artifacts->named_emits->empty()) return std::nullopt;
    std::vector<ListEmit> emits;
    for (const auto& [name, packet] : *artifacts->named_emits) emits.push_back(ListEmit{name, packet});
    return emits;
  }
  if (artifacts->wrap_as) return std::vector<ListEmit>{ListEmit{*artifacts->wrap_as, std::nullopt}};
  return std::nullopt;
}

// Expects tools/<group>/<tool>/manifest.json; a directory without that file is passed over in
// silence, since it does not claim to be a tool.
Scan scan_tools(const fs::path& root, Items& items) {
  return for_each_nested_directory(root / "tools", [&](const DirEntry& group, const DirEntry& tool) -> Scan {
    const fs::path manifest_path = tool.path / "manifest.json";
    // path access: zelk list reads the user's repository for a report
    if (!base::can_stat(manifest_path)) return {};
    const std::string relative = relative_display_path(root, manifest_path);
    auto tool_definition = read_tool_manifest(manifest_path);
    // The manifest's own name cannot be used here, so the directories supply one: a bad manifest
    // in tools/git/status is listed as "git.status".
    if (!tool_definition) {
      items.push_back(
          invalid_item(ListItemKind::kTool, fmt::format("{}.{}", group.name, tool.name), relative, kToolInvalid));
      return {};
    }
    // Unlike a bad manifest, a failed count ends the whole scan, because the number would
    // otherwise be wrong without any sign of it.
    auto fixtures = count_fixture_files(tool.path / "fixtures");
    if (!fixtures) return std::unexpected(fixtures.error());
    ListItem item;
    item.kind = ListItemKind::kTool;
    item.name = tool_definition->name;
    item.path = relative;
    item.fixtures = *fixtures;
    item.scopes = tool_definition->scopes;
    item.emits = tool_emits(tool_definition->artifacts);
    items.push_back(std::move(item));
    return {};
  });
}

// A profile gives one item, which is either a skill or a graph, so both kinds come from this
// single scan.
Scan scan_skills(const fs::path& root, Items& items) {
  auto profiles = skill_profile_paths(root);
  if (!profiles) return std::unexpected(profiles.error());
  for (const fs::path& profile : *profiles) {
    // A profile path without a parent belongs to the root itself, which then also supplies the
    // fallback name and the fixtures directory.
    const fs::path skill_dir = profile.has_parent_path() ? profile.parent_path() : root;
    const std::string dir_name = directory_name(skill_dir);
    const std::string relative = relative_display_path(root, profile);
    auto manifest = read_runner_manifest(profile);
    // Without a readable manifest there is no telling a graph from a skill, so the item is a
    // skill; a request for graphs alone therefore does not show it.
    if (!manifest) {
      items.push_back(invalid_item(ListItemKind::kSkill, dir_name, relative, kProfileInvalid));
      continue;
    }
    auto fixtures = count_fixture_files(skill_dir / "fixtures");
    if (!fixtures) return std::unexpected(fixtures.error());
    ListItem item;
    item.kind = ListItemKind::kSkill;
    // One graph runner is enough to make the item a graph, and steps add up over its graph
    // runners: graphs of 3 and 2 steps beside a plain runner give a graph with 5.
    uint64_t steps = 0;
    for (const auto& [name, runner] : manifest->runners) {
      if (!runner.source.graph) continue;
      item.kind = ListItemKind::kGraph;
      steps += runner.source.graph->steps.size();
    }
    // Set only for graphs, so a graph with no steps shows 0 while a skill has no "steps" member at
    // all.
    if (item.kind == ListItemKind::kGraph) item.steps = steps;
    item.name = manifest->skill.value_or(dir_name);
    item.path = relative;
    item.fixtures = *fixtures;
    // A missing list counts as 0 and not as unset, so valid skills and graphs carry the number
    // either way.
    item.harness_cases = manifest->harness_cases ? manifest->harness_cases->size() : 0;
    items.push_back(std::move(item));
  }
  return {};
}

// The files a "packets" entry names. In a pattern, the text between the last
// "/" and the "*" must begin the file name and the text after the "*" must
// end the file's path.
std::expected<std::vector<fs::path>, adapters::RuntimeError> packet_files(const fs::path& root, std::string entry) {
  // Only the first "*" is a wildcard; a later one stays in the suffix and is compared as a plain
  // character.
  const size_t star = entry.find('*');
  // Without a "*" the entry names one path. If that is missing the result is empty and not an
  // error, which the caller reports as a missing reference.
  if (star == std::string::npos) {
    // path access: zelk list reads the user's repository for a report
    if (base::can_stat(root / entry)) return std::vector<fs::path>{root / entry};
    return std::vector<fs::path>{};
  }
  // Swaps one character for one, so the position in `star` still holds. This must come before the
  // split, which looks only for "/".
  std::replace(entry.begin(), entry.end(), '\\', '/');
  // For "packets/v1-*.schema.json" this gives `before` "packets/v1-", suffix ".schema.json",
  // directory "packets/" and prefix "v1-". With no slash the directory is empty and the root
  // itself is listed.
  const std::string before = entry.substr(0, star);
  const std::string suffix = entry.substr(star + 1);
  const size_t slash = before.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : before.substr(0, slash + 1);
  const std::string prefix = slash == std::string::npos ? before : before.substr(slash + 1);
  auto entries = list_directory_sorted(root / directory);
  if (!entries) return std::unexpected(entries.error());
  std::vector<fs::path> files;
  for (const DirEntry& file : *entries) {
    // Looks only at files directly in that directory; there is no descent into subdirectories.
    if (!file.is_file || !file.name.starts_with(prefix)) continue;
    // The suffix test alone would let both ends claim the same letters: for "ab*ba" the file "aba"
    // starts with "ab" and ends with "ba", but its 3 characters are fewer than the 4 required, so
    // the length check below drops it.
    if (!slash_path_text(file.path).ends_with(suffix)) continue;
    // The prefix and the suffix may not share characters of the name.
    if (suffix.find('/') == std::string::npos && file.name.size() < prefix.size() + suffix.size()) continue;
    files.push_back(file.path);
  }
  // The order has an effect beyond looks: when two files share an id, scan_packets lets the first
  // one keep it.
  std::sort(files.begin(), files.end());
  return files;
}

// Reads the "packets" entries of the root "package.json", resolves each to files and checks the id
// in each file. No "package.json", or one without "zelk", is a repository without packets and not
// an error.
Scan scan_packets(const fs::path& root, Items& items) {
  const fs::path package_path = root / "package.json";
  // path access: zelk list reads the user's repository for a report
  if (!base::can_stat(package_path)) return {};
  // path access: zelk list reads the user's repository for a report
  auto bytes = base::read_regular_file(package_path, kMaxAuthoringFileBytes);
  // A file that exists but cannot be read ends the run, whereas one that reads as text but does
  // not parse becomes an invalid item further down.
  if (!bytes)
    return std::unexpected(
        adapters::RuntimeError::io("reading " + base::path_text(package_path), base::os_error_text(bytes.error())));
  // Bytes that are not UTF-8 are no text to read, not an invalid package.
  if (!base::is_valid_utf8(*bytes)) {
    return std::unexpected(adapters::RuntimeError::io("reading " + base::path_text(package_path),
                                                      base::InputError{base::InputError::Kind::kNotUtf8}.message()));
  }
  auto package = base::read_json_text<PackageJson>(*bytes);
  if (!package) {
    items.push_back(invalid_item(ListItemKind::kPacket, "package.json", "package.json", kPackageInvalid));
    return {};
  }
  if (!package->zelk) return {};
  // Lives outside the loop over entries, so an id is compared across the whole package and not
  // just within one pattern.
  std::map<std::string, std::string> paths_by_id;
  for (const std::string& entry : package->zelk->packets) {
    auto files = packet_files(root, entry);
    if (!files) return std::unexpected(files.error());
    // An entry that matches nothing is shown under its own text with the path "package.json", as
    // that is the file that names it.
    if (files->empty()) {
      items.push_back(invalid_item(ListItemKind::kPacket, entry, "package.json", kPacketRefMissing));
      continue;
    }
    for (const fs::path& file : *files) {
      const std::string relative = relative_display_path(root, file);
      auto schema = read_packet_schema(file);
      if (!schema) {
        items.push_back(invalid_item(ListItemKind::kPacket, relative, relative, kSchemaInvalid));
        continue;
      }
      // Refers into `schema` without a copy, so it is valid only within this turn of the loop.
      const std::optional<std::string>& id = schema->packet_id ? schema->packet_id : schema->id;
      // With no id to show, the item takes its path as its name.
      if (!id) {
        items.push_back(invalid_item(ListItemKind::kPacket, relative, relative, kPacketIdMismatch));
        continue;
      }
      // Remembers the first path for an id. Two entries that lead to the same relative path do not
      // collide; a different file with that id is reported, and the earlier item stays valid.
      auto [recorded, inserted] = paths_by_id.try_emplace(*id, relative);
      if (!inserted && recorded->second != relative) {
        items.push_back(invalid_item(ListItemKind::kPacket, *id, relative, kPacketIdCollision));
        continue;
      }
      ListItem item;
      item.kind = ListItemKind::kPacket;
      item.name = *id;
      item.path = relative;
      items.push_back(std::move(item));
    }
  }
  return {};
}

// The first "wraps:" line with a value; overlay files are not otherwise read.
std::optional<std::string> overlay_wraps(std::string_view text) {
  // Takes one line per turn. Both std::min calls serve a last line without a newline: for the 10
  // characters "wraps: git" `end` becomes 10 instead of npos, and 10 rather than 11 are removed,
  // which empties the text and ends the loop.
  while (!text.empty()) {
    const size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Because of this trim an indented "wraps:" line counts too; the nesting of the YAML plays no
    // part.
    line = base::trim_unicode(line);
    if (!line.starts_with("wraps:")) continue;
    // 6 is the length of "wraps:". A line with nothing after it is passed over and the search goes
    // on.
    const std::string_view value = base::trim_unicode(line.substr(6));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// Expects skills-overlays/<group>/<overlay>/X.yaml. There is no invalid overlay item: a file that
// cannot be read ends the run, and one without a wrapped name is listed as ok with no "wraps".
Scan scan_overlays(const fs::path& root, Items& items) {
  return for_each_nested_directory(root / "skills-overlays",
                                   [&](const DirEntry& group, const DirEntry& overlay) -> Scan {
                                     const fs::path file = overlay.path / "X.yaml";
                                     // path access: zelk list reads the user's repository for a report
                                     if (!base::can_stat(file)) return {};
                                     auto text = read_required_authoring_text(file);
                                     if (!text) return std::unexpected(text.error());
                                     ListItem item;
                                     item.kind = ListItemKind::kOverlay;
                                     item.name = fmt::format("{}/{}", group.name, overlay.name);
                                     item.path = relative_display_path(root, file);
                                     item.wraps = overlay_wraps(*text);
                                     items.push_back(std::move(item));
                                     return {};
                                   });
}

// The enum value is the index, so the table must keep the order of the enumerators, and a new one
// needs its text at the same place. The same holds for the source and requested-kind tables below.
std::string_view kind_text(ListItemKind kind) {
  static constexpr std::string_view kTexts[] = {"tool", "skill", "graph", "packet", "overlay"};
  return kTexts[static_cast<size_t>(kind)];
}

std::string_view source_text(ListItemSource source) {
  static constexpr std::string_view kTexts[] = {"local", "workspace", "dependencies", "built-in"};
  return kTexts[static_cast<size_t>(source)];
}

std::string_view status_text(ListItemStatus status) { return status == ListItemStatus::kOk ? "ok" : "invalid"; }

std::string_view requested_kind_text(ListRequestedKind kind) {
  static constexpr std::string_view kTexts[] = {"all", "tools", "skills", "graphs", "packets", "overlays"};
  return kTexts[static_cast<size_t>(kind)];
}

// Unset and empty differ in the output: an unset list writes no key, an empty one writes an empty
// array.
void write_texts(base::JsonWriter& w, std::string_view key, const std::optional<std::vector<std::string>>& texts) {
  if (!texts) return;
  w.key(key).begin_array();
  for (const std::string& text : *texts) w.string(text);
  w.end_array();
}

// A count of 0 is written; only an unset count is left out.
void write_count(base::JsonWriter& w, std::string_view key, const std::optional<uint64_t>& count) {
  if (count) w.key(key).unsigned_integer(*count);
}

// The order of the calls is the order of the members in the output. The first five are written for
// each item, the rest only when set.
void write_item(base::JsonWriter& w, const ListItem& item) {
  w.begin_object().member("kind", kind_text(item.kind)).member("name", item.name);
  w.member("source", source_text(item.source)).member("path", item.path).member("status", status_text(item.status));
  write_texts(w, "diagnostics", item.diagnostics);
  write_texts(w, "scopes", item.scopes);
  if (item.emits) {
    w.key("emits").begin_array();
    for (const ListEmit& emit : *item.emits) {
      w.begin_object().member("name", emit.name);
      if (emit.packet) w.member("packet", *emit.packet);
      w.end_object();
    }
    w.end_array();
  }
  write_count(w, "fixtures", item.fixtures);
  write_count(w, "harness_cases", item.harness_cases);
  write_count(w, "steps", item.steps);
  if (item.wraps) w.member("wraps", *item.wraps);
  w.end_object();
}

}  // namespace

// Runtime errors already carry their full text in `detail`, so they get no prefix.
std::string ListError::message() const {
  if (kind == Kind::kSerialize) return fmt::format("failed to serialize list output: {}", detail);
  return detail;
}

// The scans append in a fixed order and the first failure discards what was gathered. A request
// for skills also returns graphs, since scan_skills yields both and only a request for graphs is
// narrowed afterwards.
std::expected<std::vector<ListItem>, adapters::RuntimeError> collect_list_items(const fs::path& root,
                                                                                ListRequestedKind kind) {
  using K = ListRequestedKind;
  Items items;
  const bool all = kind == K::kAll;
  if (all || kind == K::kTools) {
    if (auto scanned = scan_tools(root, items); !scanned) return std::unexpected(scanned.error());
  }
  if (all || kind == K::kSkills || kind == K::kGraphs) {
    if (auto scanned = scan_skills(root, items); !scanned) return std::unexpected(scanned.error());
  }
  if (all || kind == K::kPackets) {
    if (auto scanned = scan_packets(root, items); !scanned) return std::unexpected(scanned.error());
  }
  if (all || kind == K::kOverlays) {
    if (auto scanned = scan_overlays(root, items); !scanned) return std::unexpected(scanned.error());
  }
  // Needed because scan_skills has added plain skills and invalid profiles along with the graphs.
  if (kind == K::kGraphs) {
    std::erase_if(items, [](const ListItem& item) { return item.kind != ListItemKind::kGraph; });
  }
  return items;
}

std::expected<std::string, ListError> render_list_output(const ListOptions& options, const fs::path& root) {
  // Done before the scan so that the item paths and the "root" member are built from the same form
  // of the path.
  const fs::path normalized = receipt::normalize_display_path(root.native());
  auto collected = collect_list_items(normalized, options.requested_kind);
  if (!collected) return std::unexpected(ListError{ListError::Kind::kRuntime, collected.error().message()});
  Items items = std::move(*collected);
  // Sorts by enum value and not by the printed word, so reordering the enumerators reorders the
  // list. Names compare byte by byte, with "B" before "a"; items equal in all three keep the order
  // of the scan, which stays the same between runs only because the sort is stable.
  std::stable_sort(items.begin(), items.end(), [](const ListItem& a, const ListItem& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.kind != b.kind) return a.kind < b.kind;
    return a.name < b.name;
  });
  // Drops items only after the scan, so a filter does not spare the work or the errors of
  // scanning.
  if (options.status_filter != ListStatusFilter::kNone) {
    const ListItemStatus kept =
        options.status_filter == ListStatusFilter::kOkOnly ? ListItemStatus::kOk : ListItemStatus::kInvalid;
    std::erase_if(items, [kept](const ListItem& item) { return item.status != kept; });
  }
  // Returns before the test for an empty list, so JSON output for nothing found is a full document
  // with an empty "items" array.
  if (options.json_output) {
    base::JsonWriter w(base::JsonWriter::Style::kPretty);
    w.begin_object().member("schema", "zelk.list.v1").member("root", slash_path_text(normalized));
    w.member("requested_kind", requested_kind_text(options.requested_kind));
    w.key("items").begin_array();
    for (const ListItem& item : items) write_item(w, item);
    w.end_array().end_object();
    auto text = w.finish();
    if (!text) return std::unexpected(ListError{ListError::Kind::kSerialize, text.error().message()});
    return std::move(*text);
  }
  // Comes after the filter, so this sentence also appears when items were found but none had the
  // wanted status.
  if (items.empty()) return std::string("No zelk authoring primitives found.\n");
  std::string out;
  for (const ListItem& item : items) {
    out += fmt::format("{}\t{}\t{}\t{}\n", kind_text(item.kind), status_text(item.status), item.name, item.path);
    // value_or returns a vector by value, which the loop keeps alive until it ends. Items without
    // diagnostics give an empty one and add no lines.
    for (const std::string& code : item.diagnostics.value_or(std::vector<std::string>{}))
      out += fmt::format("  diagnostic\t{}\n", code);
  }
  return out;
}

}  // namespace zelk::workspace
