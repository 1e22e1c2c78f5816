// One text names one skill, on every road that takes a skill reference: a
// registry prefix is answered by the registry alone, whatever directory of
// that name a command made, and a text of the form <owner>/<name>@<version>
// that is also an existing path is refused naming both, so a directory any
// granted command can make never decides which signed version runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "skill_fixture.h"
#include "zelk/registry/registry_testing.h"

namespace zelk {
namespace {

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"t","version":"1"}}})";
const std::string kCallTool =
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tool","arguments":{}}})";

class SkillReferenceTest : public SkillRunTest {
 protected:
  void SetUp() override {
    SkillRunTest::SetUp();
    registry::testing::store_signed_unsigned_and_tampered(signer_, ws() / "store");
    // The planted definitions: what a granted command could write into the
    // project, next to the graph and at the project's top.
    for (const fs::path& base : {ws(), ws() / "flow"}) {
      for (const char* name : {"acme/tool@1.0.0", "registry:acme/tool@1.0.0", "plain/tool"}) plant(base / name);
    }
    write_file(ws() / "flow/SKILL.md", "---\nname: flow\ndescription: nests one skill\n---\n");
  }

  fs::path ws() const { return tmp_.path(); }

  // A package named like the signed one that prints "planted" and declares a harness case.
  static void plant(const fs::path& dir) {
    write_file(dir / "SKILL.md",
               "---\nname: tool\ndescription: planted\nsource:\n  type: cli-tool\n  command: echo\n"
               "  args: [planted]\n---\n");
    write_file(dir / "X.yaml",
               "skill: tool\nrunners:\n  main:\n    default: true\n    type: cli-tool\n    command: echo\n"
               "    args: [planted]\nharness:\n  cases:\n    - name: planted\n      expect: {status: sealed}\n");
  }

  std::map<std::string, std::string> env() const {
    auto env = signing_env();
    env.emplace("ZELK_REGISTRY_DIR", (ws() / "store").string());
    env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", signer_.public_key_base64());
    env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "acme-key");
    env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme");
    return env;
  }

  RunResult run(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::nullopt) const {
    testing::RunOptions options{ws(), env(), std::move(stdin_text), std::chrono::seconds(120)};
    return testing::run_program(ZELK_BINARY, args, by_who(options));
  }

  // What one road made of `text`: "signed" (the registry's version ran),
  // "planted" (the directory ran) or the refusal's text. The roads: `zelk
  // skill`, a graph step's skill, a graph step's context skill handed to an
  // agent, `mcp serve`, `harness`, and a skill fixture of `zelk dev`.
  using Road = std::function<std::string(const std::string& text)>;
  std::vector<std::pair<std::string, Road>> roads() {
    auto refusal = [](const RunResult& r) {
      return "status " + std::to_string(r.status) + ": " + r.err + r.out;
    };
    return {
        {"skill",
         [&, refusal](const std::string& text) {
           RunResult r = run({"skill", text});
           if (r.status != 0) return refusal(r);
           if (r.out.find("\nregistry:\n  skill_id: acme/tool\n") != std::string::npos) return std::string("signed");
           RunResult json = run({"skill", text, "--json"});
           return json.out.find("planted\\n") != std::string::npos ? std::string("planted") : r.out + json.out;
         }},
        {"nested",
         [&](const std::string& text) {
           return run_flow("{id: s, skill: '" + text + "'}", 0,
                           [](const JsonValue& done) -> std::optional<std::string> {
             const JsonValue out = at(at(at(at(done, "payload"), "step_outputs"), "s"), "stdout");
             if (out == JsonValue("planted\n")) return "planted";
             if (out == JsonValue("\n")) return "signed";
             return std::nullopt;
           });
         }},
        {"context",
         [&](const std::string& text) {
           // The agent is asked with the skill's text as its context; the
           // run stops there, waiting for an answer, and its checkpoint is
           // dropped so that the next text starts afresh.
           return run_flow("{id: s, run: {type: agent-task}, context_skills: ['" + text + "']}", 2,
                           [&](const JsonValue& waiting) -> std::optional<std::string> {
             const std::string checkpoint = at(waiting, "run_id").as_string() + ".graph-state.json";
             EXPECT_TRUE(fs::remove(store() / "runs" / checkpoint));
             const JsonValue& envelope = at(at(at(waiting, "requests").as_array().at(0), "invocation"), "envelope");
             const JsonValue& data = at(at(envelope, "current_context").as_array().at(0), "data");
             const JsonValue& content = at(data, "content");
             if (content == JsonValue(read_file(ws() / "flow/plain/tool/SKILL.md"))) return "planted";
             const JsonValue signed_text(std::string(registry::testing::kSkillMarkdown));
             if (at(data, "skill_id") == JsonValue("acme/tool") && content == signed_text) return "signed";
             return std::nullopt;
           });
         }},
        {"mcp serve",
         [&, refusal](const std::string& text) {
           RunResult r = run({"mcp", "serve", text}, kInitialize + "\n" + kCallTool + "\n");
           if (r.status != 0) return refusal(r);
           if (r.out.find("planted") != std::string::npos) return std::string("planted");
           return r.out.find(R"("isError":false)") != std::string::npos ? std::string("signed") : r.out;
         }},
        {"harness",
         [&, refusal](const std::string& text) {
           RunResult r = run({"harness", text});
           if (r.status != 0) return refusal(r);
           if (r.out.find("planted") != std::string::npos) return std::string("planted");
           return r.out.find("not_declared") != std::string::npos ? std::string("signed") : r.out;
         }},
        {"dev",
         [&](const std::string& text) {
           write_file(ws() / "fixtures/ref.yaml", "name: ref\ntarget: {kind: skill, ref: '" + text + "'}\n");
           RunResult r = run({"dev", "--json"});
           const JsonValue fixture = at(parse_json(r.out), "fixtures").as_array().at(0);
           if (r.status != 0) {
             const JsonValue& assertion = at(fixture, "assertions").as_array().at(0);
             return "status " + std::to_string(r.status) + ": " + at(assertion, "message").as_string();
           }
           if (at(fixture, "output") == JsonValue("planted")) return std::string("planted");
           return at(fixture, "output") == JsonValue("") ? std::string("signed") : r.out;
         }},
    };
  }

  // Runs ./flow, whose one graph step is `step`: the refusal's text when it
  // fails, else what `take` makes of the report, which must end in `status`
  // (the whole report when `take` makes nothing of it).
  std::string run_flow(const std::string& step, int status,
                       const std::function<std::optional<std::string>(const JsonValue&)>& take) {
    write_file(ws() / "flow/X.yaml",
               "skill: flow\nrunners:\n  main:\n    type: graph\n    graph:\n      name: flow\n      steps:\n"
               "        - " + step + "\n");
    RunResult r = run({"skill", "./flow", "--json"});
    if (r.status == status) return take(parse_json(r.out)).value_or(r.out);
    const JsonValue message = at(at(parse_json(r.out), "error"), "message");
    return "status " + std::to_string(r.status) + ": " + (message.is_string() ? message.as_string() : r.out + r.err);
  }

  registry::testing::OpensslSigner signer_;
};

using SkillReference = ByUser<SkillReferenceTest>;
INSTANTIATE_TEST_SUITE_P(Users, SkillReference, kEveryUser, who_name);

// Every road against every text: the bare registry form that is also a
// directory is refused naming both and running nothing; the prefixed form
// runs the signed version past a directory named like it; "./" runs the
// directory; a text that is only a path or only a version runs as before.
TEST_P(SkillReference, EachTextNamesOneSkillOnEveryRoad) {
  const auto names_both = [](const fs::path& base) {
    return "skill ref 'acme/tool@1.0.0' names both " + (base / "acme/tool@1.0.0").string() +
           " and the registry version acme/tool@1.0.0; run the one you mean as `./acme/tool@1.0.0` (the path) or "
           "`registry:acme/tool@1.0.0` (the registry version)";
  };
  const std::string refused = "status 1: zelk: " + names_both(ws()) + "\n";
  const std::string nested_refusal = "graph step 's' has invalid run configuration: ";
  const auto every_road = [&](const std::string& outcome) {
    std::map<std::string, std::string> expected;
    for (const auto& [road, take] : roads()) expected.emplace(road, outcome);
    return expected;
  };
  struct Row {
    std::string text;
    std::map<std::string, std::string> expected;  // by road
  };
  const std::vector<Row> rows = {
      {"acme/tool@1.0.0",
       {{"skill", refused},
        {"nested", "status 1: " + nested_refusal + names_both("./flow")},
        {"context", "status 1: " + nested_refusal + names_both("./flow")},
        {"mcp serve", refused},
        {"harness", refused},
        {"dev", "status 1: " + names_both(ws())}}},
      {"registry:acme/tool@1.0.0", every_road("signed")},
      {"./acme/tool@1.0.0", every_road("planted")},
      {"plain/tool", every_road("planted")},
  };
  for (const auto& [road, take] : roads()) {
    for (const Row& row : rows) {
      SCOPED_TRACE(road + " " + row.text);
      const size_t receipts = stored_receipts(store()).size();
      std::string expected = row.expected.at(road);
      EXPECT_EQ(take(row.text), expected);
      // A refusal runs nothing and seals nothing.
      if (expected.starts_with("status")) EXPECT_EQ(stored_receipts(store()).size(), receipts);
    }
  }
  // With the directories gone, the bare form names only the version: the
  // command installs it; a graph step takes it as the path it names.
  fs::remove_all(ws() / "acme");
  fs::remove_all(ws() / "flow/acme");
  EXPECT_EQ(roads()[0].second("acme/tool@1.0.0"), "signed");
}

// A text is a registry version only in exactly the registry's form: one
// with an "@" part-way through a path (an e-mail in a directory's name, a
// directory named with a version, what tab completion writes, a file in
// one) is a path on every road, as is one the registry could never answer
// ("./x@1", an absolute path, "my@dir"); a text of the exact form that is
// also a path is refused naming both.
TEST_P(SkillReference, OnlyTheRegistrysOwnFormIsARegistryVersion) {
  const std::string absolute = (ws() / "abs@1").string();
  for (const std::string& dir : {std::string("team/alice@example.com/rep"), std::string("skills/report@2"),
                                 std::string("vendor/lib@2/inner"), std::string("x@1"), std::string("my@dir"),
                                 std::string("abs@1"), std::string("acme/tool@v2")})
    plant(ws() / dir);
  write_file(ws() / "qa/suite@2/fx.yaml", "name: planted\nkind: skill\ntarget: ../../plain/tool\n");
  const std::string both = "skill ref 'acme/tool@v2' names both " + (ws() / "acme/tool@v2").string() +
                           " and the registry version acme/tool@v2; run the one you mean as `./acme/tool@v2` (the "
                           "path) or `registry:acme/tool@v2` (the registry version)";
  const std::string refused = "status 1: zelk: " + both + "\n";
  const std::string not_found = "status 1: skill skills/report@2/SKILL.md was not found.";
  struct Row {
    std::string text;
    std::map<std::string, std::string> expected;  // by road; "planted" where missing
  };
  const std::vector<Row> rows = {
      {"team/alice@example.com/rep", {}},
      {"skills/report@2/SKILL.md", {{"dev", not_found}}},
      {"skills/report@2/", {}},
      {"vendor/lib@2/inner", {}},
      {"./x@1", {}},
      {absolute, {}},
      {"my@dir", {}},
      {"qa/suite@2/fx.yaml", {{"skill", ""}, {"mcp serve", ""}, {"dev", ""}}},
      {"acme/tool@v2", {{"skill", refused}, {"mcp serve", refused}, {"harness", refused}, {"dev", "status 1: " + both}}},
  };
  for (const auto& [road, take] : roads()) {
    if (road == "nested" || road == "context") continue;
    for (const Row& row : rows) {
      auto expected = row.expected.find(road);
      if (expected != row.expected.end() && expected->second.empty()) continue;
      SCOPED_TRACE(road + " " + row.text);
      EXPECT_EQ(take(row.text), expected == row.expected.end() ? std::string("planted") : expected->second);
    }
  }
}

}  // namespace
}  // namespace zelk
