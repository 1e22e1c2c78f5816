// The built-in fixture catalog: four tools of a fixture MCP server (echo,
// fail, sleep, env), described only, so that `tool search` and `tool inspect`
// can show imported tools without any outside catalog. Nothing runs them, and
// tool resolution for runs never consults this catalog. The commands switch it
// on with ZELK_ENABLE_FIXTURE_TOOL_CATALOG=1.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::tools {

struct FixtureToolInput {
  std::string_view name;
  std::string_view type;
  std::optional<std::string_view> description;
  bool required = false;
};

struct FixtureTool {
  std::string_view catalog_id;
  std::string_view catalog_label;
  std::string_view source_type;
  std::string_view namespace_;
  std::string_view name;
  std::string_view external_name;
  std::optional<std::string_view> description;
  std::vector<std::string_view> tags;
  std::vector<FixtureToolInput> inputs;

  // namespace "." name, e.g. "fixture.echo".
  std::string dotted_name() const;
  // catalog_id "/" dotted name, e.g. "fixture-mcp/fixture.echo".
  std::string tool_id() const;
  // catalog_id ":" dotted name, e.g. "fixture-mcp:fixture.echo".
  std::string catalog_ref() const;
};

// The four entries in catalog order: echo, fail, sleep, env.
std::vector<FixtureTool> list_fixture_tools();

// The first entry whose dotted name, "<catalog>/<dotted>", "<catalog>:<dotted>"
// or external name equals the reference, trimmed of white space and with ASCII
// letters lower-cased; nothing when none does.
std::optional<FixtureTool> find_fixture_tool(std::string_view reference);

// The switch: ZELK_ENABLE_FIXTURE_TOOL_CATALOG is exactly "1".
bool fixture_catalog_enabled(std::optional<std::string_view> value);

// Whether search and inspect consult the catalog: it is enabled, and the
// source filter is absent or blank, or names "catalog" or "fixture-mcp"
// (trimmed, any ASCII case).
bool fixture_catalog_consulted(bool enabled, const std::optional<std::string>& source_filter);

}  // namespace zelk::tools
