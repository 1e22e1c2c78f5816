/*
 * Checks parser evaluation from decoding to written output. The first two tests feed JSON texts
 * through parse_json_content into the input reader, the kind screen and the document reader. The
 * third runs already built inputs through eval_parser_input and compares failure codes and
 * messages. The last loads and validates a graph, then inspects the object written for it. The
 * tests share no state, and the first three walk tables in which a new case is one more row.
 */
#include "zelk/parser/eval.h"

#include <gtest/gtest.h>

#include <string>

#include "zelk/parser/eval_results.h"
#include "zelk/parser/yaml_loader.h"

namespace zelk::parser {
namespace {

// Accepted rows give the index of the expected ParserInput alternative, so reordering the variant
// means changing these numbers as well as the numeric kinds.
TEST(ParserInput, DecodesByKindAndRefusesWhatTheOperationCannotTake) {
  struct Case {
    const char* json;
    int variant;  // -1: refused
  };
  // The rows pair near misses. A null "zelk" is accepted, but a null "mode" or "field" is refused.
  // An unknown member is ignored, and "Markdown" does not count as a repeat of "markdown", while a
  // second "yaml" is an error. In array form the kind comes first and the fields follow in order:
  // trailing optional ones may be missing, but a missing required one or a surplus element is
  // refused.
  const Case cases[] = {
      {R"({"yaml": "a: 1", "kind": "parser.validateGraphYaml"})", 2},
      {R"({"kind": "parser.validateSkillMarkdown", "markdown": "", "Markdown": 1, "input": 5})", 0},
      {R"({"kind": "parser.validateSkillMarkdown", "markdown": "", "mode": "lenient"})", 0},
      {R"({"kind": "parser.validateSkillMarkdown", "markdown": "", "mode": null})", -1},
      {R"({"kind": "parser.validateSkillMarkdown", "markdown": "", "mode": "Strict"})", -1},
      {R"({"kind": "Parser.validateGraphYaml", "yaml": ""})", -1},
      {R"({"kind": "validateGraphYaml", "yaml": ""})", -1},
      {R"({"kind": "parser.validateGraphYaml", "yaml": "", "yaml": ""})", -1},
      {R"({"kind": "parser.validateSkillArtifactContract", "artifacts": null, "artifacts": 1})", -1},
      {R"({"kind": "parser.validateSkillArtifactContract"})", 5},
      {R"({"kind": "parser.validateSkillArtifactContract", "field": null})", -1},
      {R"({"kind": "parser.resolvePostRunReflectPolicy", "field": null})", -1},
      {R"({"kind": "parser.validateSkillSource", "source": null})", -1},
      {R"({"kind": "parser.validateSkillSource", "source": [], "zelk": null})", -1},
      {R"({"kind": "parser.validateSkillSource", "source": {}, "zelk": null})", 4},
      {R"({"kind": "parser.validateSkillInstall"})", -1},
      {R"({"kind": "parser.validateSkillInstall", "markdown": "", "origin": {"source": "s", "ref": "r"}})", -1},
      {R"({"kind": "parser.validateSkillInstall", "markdown": "",
           "origin": {"source": "s", "source_label": "l", "ref": "r", "trust_tier": "any", "x": 1}})", 8},
      {R"({"kind": "parser.validateSkillInstall", "markdown": "",
           "origin": {"source": "s", "source_label": "l", "ref": "r", "runner_names": [1]}})", -1},
      {R"({"kind": 2, "yaml": ""})", 2},
      {R"({"kind": 9})", -1},
      {R"({"kind": -1})", -1},
      {R"({"kind": 2.5})", -1},
      {R"(["parser.validateGraphYaml", "a: 1"])", 2},
      {R"(["parser.validateGraphYaml"])", -1},
      {R"(["parser.validateSkillArtifactContract"])", 5},
      {R"(["parser.resolvePostRunReflectPolicy"])", 7},
      {R"(["parser.validateSkillSource", {}])", 4},
      {R"(["parser.validateSkillArtifactContract", null, "f", 1])", -1},
      {R"([8, "", ["s", "l", "r"]])", -1},
      {R"([])", -1},
      {R"("parser.validateGraphYaml")", -1},
  };
  for (const Case& c : cases) {
    auto content = base::parse_json_content(c.json);
    // The text itself must parse, even with repeated keys, so that a later refusal is known to
    // come from read_parser_input.
    ASSERT_TRUE(content.has_value()) << c.json;
    auto input = read_parser_input(*content);
    if (c.variant < 0) {
      EXPECT_FALSE(input.has_value()) << c.json;
    } else {
      // ASSERT leaves the test at once, which keeps index() from being called on a failed result;
      // the EXPECT checks let the remaining rows run.
      ASSERT_TRUE(input.has_value()) << c.json << " -> " << input.error().to_string();
      EXPECT_EQ(static_cast<int>(input->index()), c.variant) << c.json;
    }
  }
}

TEST(ParserInput, ScreensUnknownKindTextsBeforeDecoding) {
  struct Case {
    const char* json;
    std::optional<std::string> message;
  };
  // An "input" that is not an object does not hide an outer kind, as the row with 5 shows. Only
  // kind texts are screened: the number 7 and an array document pass without a message.
  const Case cases[] = {
      {R"({"kind": "parser.nope"})", "unsupported parser input kind 'parser.nope'"},
      {R"({"input": {"kind": "parser.nope"}, "other": 1})", "unsupported parser input kind 'parser.nope'"},
      {R"({"input": 5, "kind": "parser.nope"})", "unsupported parser input kind 'parser.nope'"},
      {R"({"kind": 7})", std::nullopt},
      {R"({"kind": "parser.validateGraphYaml"})", std::nullopt},
      {R"([{"kind": "x"}])", std::nullopt},
  };
  for (const Case& c : cases) {
    auto content = base::parse_json_content(c.json);
    ASSERT_TRUE(content.has_value());
    EXPECT_EQ(unsupported_parser_kind(*content), c.message) << c.json;
  }
  // The kind is known but "yaml" is missing, so neither the enveloped nor the bare reading fits.
  // The reader then answers with its general message instead of naming the missing field.
  auto document = base::parse_json_content(R"({"input": {"kind": "parser.validateGraphYaml"}})");
  auto refused = read_parser_document(*document);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "data did not match any variant of untagged enum ParserDocument");
}

TEST(ParserEval, ConvertsLoaderAndValidatorFailuresToTheirCodes) {
  struct Case {
    ParserInput input;
    std::string code;
    std::string message;
  };
  // The same broken markdown gives "parse_error" when validated alone but "validation_error" as
  // part of an install, with the same message. The graph text is valid YAML and fails only for
  // lack of steps. The last row shows that the given field name opens the message.
  const Case cases[] = {
      {ValidateSkillMarkdownInput{"no frontmatter"}, "parse_error",
       "skill: Skill markdown must start with YAML frontmatter delimited by ---."},
      {ValidateSkillInstallInput{"no frontmatter", {}}, "validation_error",
       "skill: Skill markdown must start with YAML frontmatter delimited by ---."},
      {ValidateGraphYamlInput{"name: g\n"}, "validation_error", "steps must be an array."},
      {ValidateToolManifestJsonInput{"[1]"}, "parse_error", "tool_manifest: Tool manifest JSON must parse to an object."},
      {ValidateSkillArtifactContractInput{base::JsonValue(5), "runners.a.artifacts"}, "validation_error",
       "runners.a.artifacts must be an object."},
  };
  for (const Case& c : cases) {
    auto result = eval_parser_input(c.input);
    // Must hold before error() is read, because calling it on a successful result is undefined.
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(ParserEval, WritesOptionalMembersOnlyWhenPresent) {
  // One step and one group with a single gate, leaving out label, context skills, backoff, minimum
  // success and guards so that their absence can be checked.
  auto graph = load_graph_yaml(
      "name: g\nfanout: {groups: {g: {threshold_gates: [{step: a, field: f, above: 0.5, action: pause}]}}}\n"
      "steps: [{id: a, skill: s, fanout_group: g, retry: {max_attempts: 2}}]\n");
  ASSERT_TRUE(graph.has_value());
  auto validated = validate_graph(*graph);
  ASSERT_TRUE(validated.has_value()) << validated.error().message();
  base::JsonValue written = write_graph_object(*validated);
  const base::JsonObject& step = written.find("steps")->as_array()[0].as_object();
  EXPECT_FALSE(step.contains("contextSkills"));
  EXPECT_FALSE(step.contains("label"));
  // Compares the whole object, so an unexpected backoffMs would fail too. The literal is uint64_t
  // to build the expected number from an unsigned 64-bit value.
  EXPECT_EQ(step.at("retry"), base::JsonValue(base::JsonObject{{"maxAttempts", uint64_t{2}}}));
  const base::JsonValue& group = written.find("fanoutGroups")->as_object().at("g");
  EXPECT_FALSE(group.as_object().contains("minSuccess"));
  // Exact comparison works here because 0.5 has an exact binary representation.
  EXPECT_EQ(group.find("thresholdGates")->as_array()[0].find("above")->as_number().as_float(), 0.5);
  EXPECT_FALSE(written.as_object().contains("policy"));
}

}  // namespace
}  // namespace zelk::parser
