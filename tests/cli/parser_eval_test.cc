// `zelk parser eval`: golden answers for every operation and its refusals,
// the envelope and bare forms, and where a relative input path is read from.
//
// Where the goldens come from: each expected document was first recorded from
// the program's output. The goldens listed in kIndependentlyChecked are also
// worked out from the documented rules by check_eval_goldens.py (beside this
// file; it shares no code with zelk), and a test below runs it over them: the
// reading of the input (empty text, trailing text, unknown, numeric and
// out-of-range kinds, a missing member), the quality profile section, the
// post-run reflect policy, an absent artifact contract, skill documents
// without frontmatter and the YAML pre-scan. These refusals were checked by
// hand against the documented order of checks and message of their operation:
// runner_manifest_not_object, runner_manifest_undeclared_runner,
// graph_context_crosses_branches, tool_manifest_trailing,
// tool_manifest_agent_source, skill_source_reserved_env and
// skill_markdown_missing_name. The remaining successful results are recorded
// only.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;

fs::path golden_dir() { return fs::path(ZELK_SOURCE_DIR) / "tests/cli/parser_eval"; }

TEST(CliParserEval, AnswersEachGoldenDocument) {
  struct Case {
    const char* name;
    int status;
  };
  const Case cases[] = {
      {"skill_markdown", 0},
      {"skill_markdown_lenient_envelope", 0},
      {"skill_markdown_no_frontmatter", 1},
      {"skill_markdown_missing_name", 1},
      {"runner_manifest", 0},
      {"runner_manifest_undeclared_runner", 1},
      {"runner_manifest_not_object", 1},
      {"graph", 0},
      {"graph_ambiguous", 1},
      {"graph_context_crosses_branches", 1},
      {"tool_manifest", 0},
      {"tool_manifest_trailing", 1},
      {"tool_manifest_agent_source", 1},
      {"skill_source", 0},
      {"skill_source_reserved_env", 1},
      {"artifact_contract", 0},
      {"artifact_contract_absent", 0},
      {"quality_profile", 0},
      {"quality_profile_absent", 0},
      {"reflect_policy_default", 0},
      {"reflect_policy_invalid", 1},
      {"skill_install", 0},
      {"skill_install_no_frontmatter", 1},
      {"unsupported_kind_envelope", 1},
      {"numeric_kind_selects_operation", 0},
      {"numeric_kind_out_of_range", 1},
      {"missing_member", 1},
      {"two_documents", 1},
      {"empty", 1},
  };
  for (const Case& c : cases) {
    std::string input = read_file(golden_dir() / (std::string(c.name) + ".input.json"));
    RunResult r = run_zelk({"parser", "eval", "--input", "-", "--json"}, {.stdin_text = input});
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, read_file(golden_dir() / (std::string(c.name) + ".expected.json"))) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

const std::vector<std::string> kIndependentlyChecked = {
    "empty",
    "two_documents",
    "unsupported_kind_envelope",
    "numeric_kind_selects_operation",
    "numeric_kind_out_of_range",
    "missing_member",
    "quality_profile",
    "quality_profile_absent",
    "reflect_policy_default",
    "reflect_policy_invalid",
    "artifact_contract_absent",
    "skill_markdown_no_frontmatter",
    "skill_install_no_frontmatter",
    "graph_ambiguous",
};

TEST(CliParserEval, GoldensAgreeWithTheIndependentChecker) {
  RunResult r = check_eval_goldens("parser", kIndependentlyChecked);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

TEST(CliParserEval, EnvelopeAndBareFormsGiveTheSameAnswer) {
  const std::string bare = R"({"kind": "parser.validateGraphYaml", "yaml": "name: g\nsteps: [{id: a, tool: fs.read}]\n"})";
  RunResult direct = run_zelk({"parser", "eval", "--input", "-", "--json"}, {.stdin_text = bare});
  RunResult wrapped =
      run_zelk({"parser", "eval", "--input=-", "--json"}, {.stdin_text = R"({"extra": 1, "input": )" + bare + "}"});
  // The envelope's input lacks "yaml", so this one succeeds through the bare form.
  RunResult fallback = run_zelk({"parser", "eval", "--input", "-", "--json"},
                                {.stdin_text = R"({"input": {"kind": "parser.validateGraphYaml"}, )" + bare.substr(1)});
  EXPECT_EQ(direct.status, 0) << direct.out;
  EXPECT_EQ(wrapped.out, direct.out);
  EXPECT_EQ(fallback.out, direct.out);
}

TEST(CliParserEval, ResolvesRelativeInputPaths) {
  TempDir dir;
  const std::string doc = R"({"kind": "parser.extractSkillQualityProfile", "body": "## Quality Profile\nX"})";
  write_file(dir.path() / "zc/in.json", doc);
  write_file(dir.path() / "ic/in.json", doc);
  write_file(dir.path() / "wd/in.json", doc);
  struct Case {
    std::map<std::string, std::string> env;
  };
  const Case cases[] = {
      {{{"ZELK_CWD", (dir.path() / "zc").string()}, {"INIT_CWD", (dir.path() / "ic").string()}}},
      {{{"INIT_CWD", (dir.path() / "ic").string()}}},
      {{}},
  };
  for (const Case& c : cases) {
    RunResult r = run_zelk({"parser", "eval", "--input", "in.json", "--json"}, {.cwd = dir.path() / "wd", .env = c.env});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"content\": \"X\""), std::string::npos) << r.out;
  }
  RunResult missing = run_zelk({"parser", "eval", "--input", "nope.json", "--json"}, {.cwd = dir.path()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "{\n  \"status\": \"error\",\n  \"code\": \"read_input\",\n  \"message\": \"failed to read parser input " +
                             (dir.path() / "nope.json").string() + ": No such file or directory (os error 2)\"\n}\n");
}

TEST(CliParserEval, RefusesInputThatIsNotUtf8) {
  RunResult r = run_zelk({"parser", "eval", "--input", "-", "--json"}, {.stdin_text = std::string("{\"a\": \"\xff\"}")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"code\": \"read_stdin\""), std::string::npos) << r.out;
}

}  // namespace
}  // namespace zelk::testing
