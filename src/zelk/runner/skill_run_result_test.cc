/*
 * Checks the waiting form of the run result as it is built, documents of several shapes as they
 * are read back, and the text lines rendered from them. The inputs are hand-written JSON and the
 * expectations are mostly whole texts, so a change of member order, line order or wording in the
 * tested functions fails here.
 */
#include "zelk/runner/skill_run_result.h"

#include <gtest/gtest.h>

#include "zelk/base/json_writer.h"

namespace zelk::runner {
namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

TEST(NeedsAgentResult, SetsIdAndDefaultsKind) {
  // A request that is not an object contributes no members, so the element holds just the act id
  // and the default kind.
  JsonValue from_text = build_needs_agent_result("run_1", "agent.x.output", JsonValue("not an object"));
  EXPECT_EQ(base::to_compact_json(from_text).value(),
            R"({"requests":[{"id":"agent.x.output","kind":"agent_act"}],"run_id":"run_1","schema":"zelk.skill_run.v1","status":"needs_agent"})");
  // The act id replaces the request's own "old", while a kind that is already there survives the
  // default and unrelated members pass through.
  JsonValue own_kind =
      build_needs_agent_result("r", "act", JsonValue(JsonObject{{"id", "old"}, {"kind", "approval"}, {"x", 1}}));
  const auto& element = own_kind.find("requests")->as_array().at(0);
  EXPECT_EQ(*element.find("id"), JsonValue("act"));
  EXPECT_EQ(*element.find("kind"), JsonValue("approval"));
  EXPECT_EQ(*element.find("x"), JsonValue(1));
}

TEST(ReadRunResult, ClassifiesStatusAndCollectsIdsAndRequests) {
  // Serves as both input and expectation: the plain string in the middle must come back too, in
  // its place, so reading does not filter by type.
  const JsonArray requests{JsonObject{{"id", "act-1"}, {"kind", "agent_act"}}, "second", JsonObject{{"id", "act-3"}}};
  struct Case {
    JsonValue document;
    SkillRunStatus status;
    std::vector<std::string> receipt_ids;
    JsonArray pending_requests;
  };
  // Status words match exactly ("Sealed" is kOther), a receipt id counts only as a string, and
  // requests only as an array. A waiting run may carry a receipt id and an empty request list and
  // still be kNeedsAgent.
  const Case cases[] = {
      {JsonObject{{"status", "sealed"}, {"receipt_id", "sha256:ab"}}, SkillRunStatus::kSealed, {"sha256:ab"}, {}},
      {JsonObject{{"status", "needs_agent"}, {"requests", requests}}, SkillRunStatus::kNeedsAgent, {}, requests},
      {JsonObject{{"status", "needs_agent"}, {"receipt_id", "sha256:cd"}, {"requests", JsonArray{}}},
       SkillRunStatus::kNeedsAgent,
       {"sha256:cd"},
       {}},
      {JsonObject{{"status", "failure"}, {"receipt_id", "sha256:ef"}, {"requests", JsonObject{{"id", "x"}}}},
       SkillRunStatus::kOther,
       {"sha256:ef"},
       {}},
      {JsonObject{{"status", "Sealed"}}, SkillRunStatus::kOther, {}, {}},
      {JsonObject{{"receipt_id", 5}, {"requests", "act-1"}}, SkillRunStatus::kOther, {}, {}},
      {JsonValue(JsonArray{JsonObject{{"receipt_id", "sha256:ab"}}}), SkillRunStatus::kOther, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(base::to_compact_json(c.document).value_or("?"));
    SkillRunOutcome outcome = read_run_result(c.document);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.receipt_ids, c.receipt_ids);
    // The two fallbacks differ on purpose: if neither side could be serialized, "?" against "!"
    // fails instead of passing as equal.
    EXPECT_EQ(base::to_compact_json(JsonValue(outcome.pending_requests)).value_or("?"),
              base::to_compact_json(JsonValue(c.pending_requests)).value_or("!"));
    EXPECT_EQ(outcome.document, c.document);
  }
}

TEST(RenderSkillRunText, WritesTheLinesInTheirOrder) {
  // The members are given in another order than the expected lines, which shows that the renderer
  // fixes the order itself.
  JsonObject provenance{{"trust_state", "trusted"}, {"skill_id", "acme/x"}, {"version", "1.0"}};
  JsonObject sealed{{"status", "sealed"},
                    {"skill_name", "demo"},
                    {"run_id", "run_1"},
                    {"receipt_id", "sha256:aa"},
                    {"registry_provenance", provenance},
                    {"payload", JsonObject{{"forecast_packet", JsonObject{{"summary", "from packet"}}}}},
                    {"closure", JsonObject{{"summary", "closure summary"}}}};
  // The packet's summary wins over the closure's, and without pending requests there is no "next:"
  // line.
  EXPECT_EQ(render_skill_run_text(sealed, RerunHint{"./demo", {}, {}, {}}),
            "status: sealed\nskill: demo\nrun_id: run_1\nreceipt_id: sha256:aa\nregistry:\n  skill_id: acme/x\n"
            "  version: 1.0\n  trust_state: trusted\nsummary: from packet\n");

  JsonObject waiting{{"run_id", "run 2"},
                     {"requests", JsonArray{JsonObject{{"kind", "agent_act"}, {"id", "a1"}}, JsonObject{}, 7}}};
  // The count covers all three elements, yet the 7 gets no line of its own. The blank runner adds
  // no option to the hint, and values with a space are quoted for the shell.
  EXPECT_EQ(render_skill_run_text(waiting, RerunHint{"my skill", std::string(" "), std::nullopt, std::nullopt}),
            "status: unknown\nrun_id: run 2\npending_requests: 3\n- agent_act: a1\n- <unknown>: <unknown>\n"
            "next: resolve the request, then rerun: zelk skill 'my skill' --run-id 'run 2' --answers answers.json\n");

  EXPECT_EQ(render_skill_run_text(JsonValue(JsonArray{1, "a"}), RerunHint{"x", {}, {}, {}}), "[1,\"a\"]\n");
  // With no payload to take a summary from, the closure's is shown.
  EXPECT_EQ(render_skill_run_text(JsonObject{{"status", "failure"}, {"closure", JsonObject{{"summary", "s"}}}},
                                  RerunHint{"x", {}, {}, {}}),
            "status: failure\nsummary: s\n");
}

}  // namespace
}  // namespace zelk::runner
