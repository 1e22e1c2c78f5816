/*
 * Checks each host through what its resolve call returns and, for the queueing hosts, what it
 * leaves in pending. Two builders make the requests: approval fills the records directly, while
 * agent_act parses a JSON text and then replaces the id. The fixture host is driven by a table of
 * documents and expected outcome strings, and the others by short sequences of calls. Written
 * requests are compared as compact JSON, so member order and omitted optional members count too.
 */
#include "zelk/runner/resolution_host.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/json_support.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

namespace zelk::runner {
namespace {

using zelk::testing::compact_json;
using zelk::testing::parse_json;

using base::JsonObject;
using base::JsonValue;

// Type and summary start out unset, and the tests that need them fill them in on the returned
// request. The reason is fixed as "release", which the expected JSON below repeats.
ResolutionRequest approval(std::string id, std::string gate) {
  return ResolutionRequest{adapters::ApprovalRequest{
      base::NonEmptyString::of(std::move(id)),
      ApprovalGate{base::NonEmptyString::of(std::move(gate)), base::NonEmptyString::of("release"), std::nullopt,
                   std::nullopt}}};
}

// Parsing a text spares the test from building the nested invocation by hand. Just the request's
// own id is replaced afterwards; the invocation inside keeps "x".
ResolutionRequest agent_act(std::string id) {
  auto request = adapters::read_resolution_request_text(
      R"({"kind": "agent_act", "id": "x", "invocation": {"id": "x", "source_type": "agent", "envelope": {)"
      R"("run_id": "zk_pending", "skill": "s", "instructions": "i", "inputs": {}, "allowed_tools": [],)"
      R"("current_context": [], "historical_context": [], "provenance": [], "trust_boundary": "t"}}})");
  EXPECT_TRUE(request.has_value());
  std::get<adapters::AgentActRequest>(request->body).id = base::NonEmptyString::of(std::move(id));
  return std::move(*request);
}

// How the harness answers, by answer document: an approval of request "r1"
// for gate "g1", and an agent act "a1".
TEST(HarnessFixtureHost, AnswersFromTheCaseDocument) {
  // One row feeds one document to a new host. The flag picks the request, act a1 or approval r1 at
  // gate g1, and the outcome string folds the three possible results into one comparable text.
  struct Case {
    const char* document;
    bool agent_act;
    std::string outcome;  // "none", "error: ...", or "<actor> <payload>"
  };
  // The rows cover both ids as keys, the bare boolean and object forms, the refusals and the order
  // of the two sections. A payload of true without a boolean approved is refused, and the string
  // "true" does not count as a boolean. The last row shows that an agent act ignores the approvals
  // section even when its id is there.
  const Case cases[] = {
      {R"({"approvals": {"g1": true}})", false, "Human true"},
      {R"({"approvals": {"r1": false}})", false, "Human false"},
      {R"({"approvals": {"g1": {"approved": false, "actor": "agent"}}})", false, "Agent false"},
      {R"({"approvals": {"g1": {"payload": true}}})", false,
       "error: receipt validation failed: harness fixture approval answer for request r1 gate g1: must be a boolean "
       "or object with a boolean approved field"},
      {R"({"approvals": {"g1": {"approved": "yes", "payload": true}}})", false,
       "error: receipt validation failed: harness fixture approval answer for request r1 gate g1: must be a boolean "
       "or object with a boolean approved field"},
      {R"({"approvals": {"g1": {"approved": true, "actor": "robot"}}})", false,
       "error: receipt validation failed: harness fixture approval answer for request r1 gate g1 has invalid actor"},
      {R"({"approvals": {"g1": "true"}})", false,
       "error: receipt validation failed: harness fixture approval answer for request r1 gate g1: must be a boolean "
       "or object with a boolean approved field"},
      // "answers" is looked at only when "approvals" names neither id.
      {R"({"approvals": {"other": true}, "answers": {"r1": false}})", false, "Human false"},
      {R"({"approvals": {"g1": true}, "answers": {"r1": false}})", false, "Human true"},
      {R"({"approvals": {}})", false, "none"},
      {R"({"answers": {"a1": {"verdict": "ok"}}})", true, R"(Agent {"verdict":"ok"})"},
      {R"({"approvals": {"a1": true}})", true, "none"},
  };
  for (const Case& c : cases) {
    // Names the document in a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.document);
    // The host keeps a reference to the document, so it has to be a named object that outlives the
    // host, not a temporary.
    const JsonObject document = parse_json(c.document).as_object();
    HarnessFixtureHost host(document);
    ResolutionOutcome outcome = host.resolve(c.agent_act ? agent_act("a1") : approval("r1", "g1"));
    std::string seen;
    if (!outcome) {
      // The outer expected is tested before the inner optional, because the optional exists only
      // when the call succeeded.
      seen = "error: " + outcome.error().message();
    } else if (!*outcome) {
      seen = "none";
    } else {
      seen = std::string(resolution_actor_display((*outcome)->actor)) + " " + compact_json((*outcome)->payload);
    }
    EXPECT_EQ(seen, c.outcome);
  }
}

TEST(SkillRunHost, AnswersKnownIdsAsTheAgentAndQueuesTheRestInWrittenForm) {
  // The host gets neither provenance nor a managed agent, so an agent act without a prepared
  // answer goes straight to the queue.
  SkillRunHost host(parse_json(R"({"ship": {"not": "checked here"}})").as_object());
  // An object is no approval decision, yet it comes back unchanged with the agent as actor: this
  // host matches by id and does not judge the value.
  ResolutionOutcome answered = host.resolve(approval("ship", "ship"));
  ASSERT_TRUE(answered.has_value() && answered->has_value());
  EXPECT_EQ((*answered)->actor, ResolutionActor::kAgent);
  EXPECT_EQ(compact_json((*answered)->payload), R"({"not":"checked here"})");
  EXPECT_TRUE(host.pending().empty());

  ResolutionRequest gated = approval("later", "later");
  ApprovalGate& gate = std::get<adapters::ApprovalRequest>(gated.body).gate;
  // An empty type is still a set one, so it has to appear in the written form as "type":"" and not
  // be left out.
  gate.type = "";
  gate.summary = parse_json(R"({"ticket": 4})").as_object();
  // Success here means just that the call did not fail; that the request stayed open shows in the
  // queue size below.
  ASSERT_TRUE(host.resolve(gated).has_value());
  ASSERT_TRUE(host.resolve(agent_act("agent.review.output")).has_value());
  ASSERT_EQ(host.pending().size(), 2u);
  EXPECT_EQ(host.pending()[0].id, "later");
  EXPECT_EQ(
      compact_json(host.pending()[0].request),
      R"({"gate":{"id":"later","reason":"release","summary":{"ticket":4},"type":""},"id":"later","kind":"approval"})");
  EXPECT_EQ(host.pending()[1].id, "agent.review.output");
  EXPECT_EQ(host.pending()[1].request.find("invocation")->find("source_type")->as_string(), "agent");
  // Clearing empties the queue but leaves the prepared answers in place, so the same host can
  // serve another pass.
  host.clear_pending();
  EXPECT_TRUE(host.pending().empty());
}

TEST(PendingQueueHost, KeepsEveryRequestInArrivalOrder) {
  PendingQueueHost host;
  // value() unwraps the successful call, and the inner has_value is false because the request
  // stays open. The second call repeats the same id to show that duplicates are kept.
  EXPECT_FALSE(host.resolve(approval("same", "g")).value().has_value());
  EXPECT_FALSE(host.resolve(approval("same", "g")).value().has_value());
  ASSERT_EQ(host.pending().size(), 2u);
  EXPECT_EQ(host.pending()[1].id(), "same");
}

TEST(HostRequestPackets, WrittenInOrderOrNotAtAll) {
  ResolutionRequest gated = approval("r1", "g1");
  std::get<adapters::ApprovalRequest>(gated.body).gate.summary = parse_json(R"({"n": 1})").as_object();
  // Approval and agent act are mixed in one list to show that the order of the requests, not their
  // kind, decides the order of the packets.
  auto packets = write_host_request_packets({gated, agent_act("a1")});
  ASSERT_TRUE(packets.has_value());
  ASSERT_EQ(packets->size(), 2u);
  EXPECT_EQ(compact_json((*packets)[0]),
            R"({"gate":{"id":"g1","reason":"release","summary":{"n":1}},"id":"r1","kind":"approval"})");
  EXPECT_EQ((*packets)[1].find("kind")->as_string(), "agent_act");
  // The envelope was read without a step_id, and the writer leaves the member out instead of
  // writing null.
  EXPECT_EQ((*packets)[1].find("invocation")->find("envelope")->find("step_id"), nullptr);

  // JSON has no form for infinity, so this summary can be built in memory but not written.
  std::get<adapters::ApprovalRequest>(gated.body).gate.summary =
      JsonObject{{"n", JsonValue(std::numeric_limits<double>::infinity())}};
  // The writable act comes first, so the failure arrives after one packet is already done, and the
  // result is still an error without a partial list.
  auto refused = write_host_request_packets({agent_act("a1"), gated});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "JSON serialization failed while serializing MCP host result: non-finite numbers are not valid JSON");
}

}  // namespace
}  // namespace zelk::runner
