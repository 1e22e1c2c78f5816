/*
 * Pins the order of the fixture catalog, the spellings its tools answer to, and the rules for
 * switching it on and selecting it. The last test covers something separate, how the tool commands
 * choose a toolkit version from the environment.
 */
#include "zelk/tools/fixture_catalog.h"

#include <gtest/gtest.h>

#include "zelk/tools/tool_commands.h"

namespace zelk::tools {
namespace {

TEST(FixtureCatalog, ListsFourToolsAndFindsThemByAnyOfTheirNames) {
  std::vector<std::string> names;
  for (const FixtureTool& tool : list_fixture_tools()) names.push_back(tool.dotted_name());
  EXPECT_EQ(names, (std::vector<std::string>{"fixture.echo", "fixture.fail", "fixture.sleep", "fixture.env"}));
  // The no-break space after echo shows that trimming goes beyond ASCII white space. The reference
  // starting with "catalog:" finds nothing because a spelling must match as a whole and no extra
  // prefix is stripped.
  struct Case {
    std::string reference;
    std::optional<std::string> found;
  } cases[] = {
      {"FIXTURE.ECHO", "fixture.echo"},
      {"Fixture-MCP:fixture.echo", "fixture.echo"},
      {"fixture-mcp/fixture.fail", "fixture.fail"},
      {" \techo\u00a0", "fixture.echo"},
      {"env", "fixture.env"},
      {"catalog:fixture-mcp:fixture.echo", std::nullopt},
      {"fixture-mcp.echo", std::nullopt},
      {"mcp.echo", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto tool = find_fixture_tool(c.reference);
    EXPECT_EQ(tool ? std::optional<std::string>(tool->dotted_name()) : std::nullopt, c.found) << c.reference;
  }
}

TEST(FixtureCatalog, IsConsultedOnlyWhenSwitchedOnAndSelected) {
  EXPECT_TRUE(fixture_catalog_enabled("1"));
  // The switch value is not trimmed, unlike the source filter, so "1 " leaves the catalog off.
  for (std::optional<std::string_view> off : {std::optional<std::string_view>(), std::optional<std::string_view>(""),
                                              std::optional<std::string_view>("true"),
                                              std::optional<std::string_view>("01"),
                                              std::optional<std::string_view>("1 ")}) {
    EXPECT_FALSE(fixture_catalog_enabled(off));
  }
  for (const char* source : {" Fixture-MCP ", "CATALOG", "", "  "}) {
    EXPECT_TRUE(fixture_catalog_consulted(true, std::string(source))) << source;
    EXPECT_FALSE(fixture_catalog_consulted(false, std::string(source))) << source;
  }
  EXPECT_TRUE(fixture_catalog_consulted(true, std::nullopt));
  // "all" gets no special meaning, and "mcp" is refused although it is the tools' source type: the
  // filter matches the catalog, not the kind of tool.
  EXPECT_FALSE(fixture_catalog_consulted(true, std::string("all")));
  EXPECT_FALSE(fixture_catalog_consulted(true, std::string("mcp")));
}

TEST(ToolCommands, ToolkitVersionLosesItsCaretsAndFallsBack) {
  // Only leading carets go, so "1^2" stays whole. A toolkit variable that is set shuts out the
  // package variable even when nothing is left of it: "^^" beside a package version of "3" gives
  // 0.1.4, not 3.
  struct Case {
    base::Environment::Map env;
    std::string want;
  } cases[] = {
      {{}, "0.1.4"},
      {{{"ZELK_AUTHORING_TOOLKIT_VERSION", "^^2.0.1"}}, "2.0.1"},
      {{{"ZELK_AUTHORING_PACKAGE_VERSION", "^3.1.0"}}, "3.1.0"},
      {{{"ZELK_AUTHORING_TOOLKIT_VERSION", "^^"}, {"ZELK_AUTHORING_PACKAGE_VERSION", "3"}}, "0.1.4"},
      {{{"ZELK_AUTHORING_TOOLKIT_VERSION", ""}, {"ZELK_AUTHORING_PACKAGE_VERSION", "3"}}, "0.1.4"},
      {{{"ZELK_AUTHORING_TOOLKIT_VERSION", "1^2"}}, "1^2"},
  };
  for (const auto& c : cases) EXPECT_EQ(toolkit_version(base::Environment(c.env)), c.want);
}

}  // namespace
}  // namespace zelk::tools
