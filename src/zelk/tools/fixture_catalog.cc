/*
 * Builds a fixed list of fixture tools and finds entries in it by any of their spellings. Every
 * lookup makes the list afresh and compares lower-cased names, so there is no shared state to keep
 * in step. The entries hold string views, which stay valid because they point at string literals.
 */
#include "zelk/tools/fixture_catalog.h"

#include "zelk/base/unicode.h"

namespace zelk::tools {
namespace {

using base::ascii_lower;

// The name is used twice, as the name and as the external name, which is why plain "echo" finds
// fixture.echo. Pass literals only, as the views are stored and not copied.
FixtureTool fixture_tool(std::string_view name, std::string_view description, std::vector<FixtureToolInput> inputs) {
  return FixtureTool{"fixture-mcp", "Fixture MCP Catalog", "mcp", "fixture", name, name, description, {"fixture", "mcp"},
                     std::move(inputs)};
}

}  // namespace

std::string FixtureTool::dotted_name() const { return std::string(namespace_) + "." + std::string(name); }
std::string FixtureTool::tool_id() const { return std::string(catalog_id) + "/" + dotted_name(); }
std::string FixtureTool::catalog_ref() const { return std::string(catalog_id) + ":" + dotted_name(); }

std::vector<FixtureTool> list_fixture_tools() {
  return {
      fixture_tool("echo", "Echo a message through the fixture MCP server.",
                   {{"message", "string", "Message to echo.", true}}),
      fixture_tool("fail", "Return a fixture MCP error for testing.", {{"message", "string", std::nullopt, false}}),
      fixture_tool("sleep", "Never respond, for timeout testing.", {}),
      fixture_tool("env", "Return a single fixture server environment variable.",
                   {{"name", "string", std::nullopt, true}}),
  };
}

std::optional<FixtureTool> find_fixture_tool(std::string_view reference) {
  const std::string key = ascii_lower(base::trim_unicode(reference));
  if (key.empty()) return std::nullopt;
  // The loop keeps the fresh vector alive until it ends, so a match can be moved out of it.
  for (FixtureTool& tool : list_fixture_tools()) {
    for (const std::string& candidate :
         {tool.dotted_name(), tool.tool_id(), tool.catalog_ref(), std::string(tool.external_name)}) {
      if (ascii_lower(candidate) == key) return std::move(tool);
    }
  }
  return std::nullopt;
}

// An absent value compares unequal to "1", so it needs no check of its own.
bool fixture_catalog_enabled(std::optional<std::string_view> value) { return value == "1"; }

bool fixture_catalog_consulted(bool enabled, const std::optional<std::string>& source_filter) {
  // The switch comes first: naming the catalog in the filter does not turn it on.
  if (!enabled) return false;
  if (!source_filter) return true;
  const std::string source = ascii_lower(base::trim_unicode(*source_filter));
  return source.empty() || source == "catalog" || source == "fixture-mcp";
}

}  // namespace zelk::tools
