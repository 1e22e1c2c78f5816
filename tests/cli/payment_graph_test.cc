// Payment steps in graph runs of `zelk skill`, against a rail that is a
// cli-tool script counting its calls: a spend is made once and replayed
// after, an outcome the rail left open blocks its key without a second rail
// call, caps and authorities fail closed, and nothing commits without the
// local test supervisor's switch.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/payment_fixture.h"
#include "cli/skill_fixture.h"
#include "support/test_support.h"
#include "zelk/base/json_writer.h"
#include "zelk/effects/payment_rail.h"
#include "zelk/effects/payment_testing.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using base::JsonValue;
using ::testing::HasSubstr;
using testing::read_file;
using testing::RunResult;
using testing::TempDir;
using testing::PaymentStep;
using testing::settled_packet;
using testing::write_file;

// A finality supervisor speaking the external-adapter protocol: it checks
// the invocation zelk sends, then answers with the evidence `answer` (a
// Python expression over the invocation's inputs `p`), or exits with 3 when
// `answer` is None.
std::string stub_supervisor(std::string_view answer) {
  return R"(import json, sys
doc = json.loads(sys.stdin.read())
p = doc["inputs"]
if doc["invocation_id"] != "payment_finality.tx-1.invoke" or doc["step_id"] != "payment_finality" \
        or p.get("effect_family") != "payment" or doc["harness_ref"]["uri"] != "zelk:harness:payment_finality.tx-1":
    sys.exit(5)
answer = )" + std::string(answer) + R"(
if answer is None:
    sys.exit(3)
print(json.dumps({"schema": "zelk.external_adapter.response.v1", "protocol_version": "zelk.external_adapter.v1",
                  "invocation_id": doc["invocation_id"], "adapter_id": doc["adapter_id"], "status": "completed",
                  "observed_at": "2026-01-01T00:00:00Z", "output": answer}))
)";
}

// The evidence a supervisor vouching for the request gives, with `verifier`
// and `status` as its verifier id and settlement status.
std::string stub_evidence(std::string_view verifier, std::string_view status) {
  return R"({"payment_finality_evidence": {"verifier_id": ")" + std::string(verifier) +
         R"(", "proof_ref": p["proof_ref"], "rail": p["rail"], "counterparty": p["counterparty"],)"
         R"( "amount_minor": p["amount_minor"], "currency": p["currency"], "idempotency_key": p["idempotency_key"],)"
         R"( "settlement_status": ")" + std::string(status) + R"(", "dropped": True}})";
}

class PaymentGraphTest : public ::testing::Test {
 protected:
  // A graph skill whose steps each spend through the nested skill "rail", a
  // cli-tool script that counts its calls and prints packet.json.
  void make_skill(const std::vector<PaymentStep>& steps) { testing::write_payment_skill(root_, steps); }

  RunResult run(const std::string& topic, bool local_test = true, std::map<std::string, std::string> extra = {},
                std::vector<std::string> extra_args = {}) {
    auto env = signing_env();
    if (local_test) env["ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST"] = "1";
    env.merge(extra);
    std::vector<std::string> args{"skill", "./pay", "--input", "topic=" + topic, "--json"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    return testing::run_zelk(args, {root_, std::move(env), std::nullopt, std::chrono::seconds(120)});
  }

  // The uris of the grant references of every stored receipt that has some.
  static std::vector<std::vector<std::string>> grant_uris(const fs::path& store) {
    std::vector<std::vector<std::string>> all;
    for (const fs::path& file : stored_receipts(store)) {
      std::vector<std::string> uris;
      const JsonValue receipt = parse_json(read_file(file));
      const JsonValue& grants = at(at(receipt, "authority"), "grant_refs");
      if (!grants.is_array()) continue;
      for (const JsonValue& ref : grants.as_array()) uris.push_back(at(ref, "uri").as_string());
      if (!uris.empty()) all.push_back(std::move(uris));
    }
    std::sort(all.begin(), all.end());
    return all;
  }

  // The closure summary of a run that ended refused (its graph receipt is
  // sealed as blocked), or its output when the run did not get that far.
  static std::string refusal(const RunResult& r) {
    auto doc = base::deserialize_json_value(r.out);
    if (!doc) return r.out + r.err;
    if (at(*doc, "error").is_object()) return at(at(*doc, "error"), "message").as_string();
    EXPECT_EQ(at(at(*doc, "closure"), "disposition"), JsonValue("blocked")) << r.out;
    return at(at(*doc, "closure"), "summary").is_string() ? at(at(*doc, "closure"), "summary").as_string() : r.out;
  }

  size_t rail_calls() const {
    if (!fs::exists(calls())) return 0;
    const std::string text = read_file(calls());
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  fs::path calls() const { return root_ / "calls.txt"; }
  fs::path packet() const { return root_ / "packet.json"; }
  fs::path state_file() const { return root_ / ".zelk/receipts/effect-state.json"; }

  TempDir tmp_;
  fs::path root_ = tmp_.path();
};

TEST_F(PaymentGraphTest, SpendsOnceAndAnswersTheRepeatFromItsSealedEntry) {
  make_skill({{"pay"}});
  write_file(packet(), settled_packet());
  RunResult first = run("a");
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(rail_calls(), 1u);
  // No store was configured: the run's receipt directory holds the state.
  const JsonValue state = parse_json(read_file(state_file()));
  const JsonValue& payment = at(at(state, "families"), "payment");
  EXPECT_EQ(at(payment, "idempotency_entries").as_object().size(), 1u);
  EXPECT_EQ(fs::status(state_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::string sealed_receipt =
      at(at(payment, "idempotency_entries").as_object().begin()->second, "receipt_ref").as_string();
  // The spend's receipt grants under the child term's resource and the capability it used up.
  EXPECT_EQ(grant_uris(root_ / ".zelk/receipts"),
            (std::vector<std::vector<std::string>>{{"grant:payments", "cap:idem-1"}}));

  // The repeat, a graph run of its own, is answered from the sealed entry:
  // the rail is not called again, and its receipts sit beside the first
  // run's in the one store, all verifying.
  RunResult second = run("b");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_EQ(at(at(parse_json(second.out), "closure"), "disposition"), JsonValue("closed")) << second.out;
  EXPECT_EQ(rail_calls(), 1u);
  const JsonValue after = parse_json(read_file(state_file()));
  EXPECT_EQ(at(at(at(after, "families"), "payment"), "idempotency_entries"), at(payment, "idempotency_entries"));
  // Two step receipts and two graph receipts; the sealed one is named by its
  // graph (a child) and by the replay's receipt (a grant).
  const auto receipts = stored_receipts(root_ / ".zelk/receipts");
  EXPECT_EQ(receipts.size(), 4u);
  size_t naming_sealed = 0;
  for (const fs::path& file : receipts) {
    if (read_file(file).find("zelk:receipt:" + sealed_receipt) != std::string::npos) ++naming_sealed;
  }
  EXPECT_EQ(naming_sealed, 2u);
  EXPECT_EQ(grant_uris(root_ / ".zelk/receipts"),
            (std::vector<std::vector<std::string>>{{"grant:payments", "cap:idem-1"},
                                                   {"grant:payments", "cap:idem-1", "zelk:receipt:" + sealed_receipt}}));
  RunResult verified = testing::run_zelk({"verify"}, {root_, verify_env(), std::nullopt, std::chrono::seconds(60)});
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("verification: ok\n"));
}

TEST_F(PaymentGraphTest, BlocksAKeyWhoseOutcomeTheRailLeftOpen) {
  make_skill({{"pay"}});
  // A result without a proof: the rail has not said how it ended.
  write_file(packet(), R"({"effect_evidence_packet": {"data": {"rail_result": {"status": "pending"}}}})");
  RunResult first = run("a");
  EXPECT_THAT(refusal(first), HasSubstr("payment rail result status Some(\"pending\") is not fulfilled"));
  EXPECT_EQ(rail_calls(), 1u);

  RunResult escalate = run("b");
  EXPECT_THAT(refusal(escalate),
              HasSubstr("payment idempotency key idem-1 has an in-flight rail mutation; recovery escalated without "
                        "issuing a second rail mutation"));
  RunResult blocked = run("c");
  EXPECT_THAT(refusal(blocked),
              HasSubstr("payment idempotency key idem-1 has an escalated rail mutation; resolve it before retrying"));
  EXPECT_EQ(rail_calls(), 1u);
}

TEST_F(PaymentGraphTest, TreatsAnIntentWithoutOutcomeAsInFlight) {
  make_skill({{"pay"}});
  // The rail dies before answering: the intent stays open with nothing after it.
  write_file(packet(), "not json at all {");
  RunResult first = run("a");
  EXPECT_THAT(refusal(first), HasSubstr("payment rail packet is required for supervisor proof"));
  EXPECT_EQ(rail_calls(), 1u);
  write_file(packet(), settled_packet());
  RunResult retry = run("b");
  EXPECT_THAT(refusal(retry), HasSubstr("recovery escalated without issuing a second rail mutation"));
  EXPECT_EQ(rail_calls(), 1u);
}

TEST_F(PaymentGraphTest, RefusesWhatMustFailClosed) {
  using effects::testing::payment_authority_json;
  using effects::testing::payment_limit_json;
  struct Case {
    std::string name;
    std::vector<PaymentStep> steps;
    std::string packet;
    bool local_test;
    std::string message;
    size_t calls;
  } cases[] = {
      {"no_test_switch", {{"pay"}}, settled_packet(), false,
       "supervisor-verified rail proof is required: payment finality supervisor is not configured", 1},
      {"amount_beyond_64_bits", {{"pay"}}, settled_packet("1e20"), true,
       "payment packet field rail_result.amount_minor has an invalid value", 1},
      {"no_payment_limit",
       {{"pay", "idem-1", payment_authority_json(1250, R"({"family":"other","unit":"USD","channels":["ach"]})")}},
       settled_packet(), true, "payment spend requires an effect authority with a payment limit", 0},
      // What a step may spend, and the run its run cap counts, are the caller's own.
      {"authority_from_earlier_step",
       {{"pay", "idem-1", payment_authority_json(), "run-1", "{reserved_payment_authority: source.authority}"}},
       settled_packet(), true,
       "reserved_payment_authority must be the step's own input, not an earlier step's output, before payment rail "
       "execution", 0},
      {"run_id_from_earlier_step", {{"pay", "idem-1", payment_authority_json(), "run-1", "{run_id: source.run_id}"}},
       settled_packet(), true,
       "run_id must be the step's own input, not an earlier step's output, before payment rail execution", 0},
      {"run_cap",
       {{"pay", "idem-1", payment_authority_json(5000)},
        {"pay_again", "idem-2", payment_authority_json(5000, payment_limit_json(), "idem-2", "act_pay_again")}},
       settled_packet("5000"), true, "would exceed max_per_run_units", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = tmp_.path() / c.name;
    make_skill(c.steps);
    write_file(packet(), c.packet);
    EXPECT_THAT(refusal(run("a", c.local_test)), HasSubstr(c.message));
    EXPECT_EQ(rail_calls(), c.calls);
  }
}

TEST_F(PaymentGraphTest, AnExternalSupervisorVouchesForTheCommitOrItFailsClosed) {
  const std::string local = std::string(effects::kLocalPaymentVerifierId);
  struct Case {
    std::string name;
    std::optional<std::string> answer;  // none: no manifest file at all
    std::string message;                // empty: the commit is made
  } cases[] = {
      {"settles", stub_evidence(local, "fulfilled"), ""},
      {"declines", stub_evidence(local, "declined"), "payment rail result status Some(\"declined\") is not fulfilled"},
      {"fails", "None", "external adapter payment finality supervisor failed: "},
      {"another_verifier", stub_evidence("acme.verifier", "fulfilled"),
       "payment rail supervisor proof field verifier_id mismatch: expected " + local + ", got acme.verifier"},
      {"bare_output", "{\"proof_ref\": 1}", "payment finality supervisor evidence is invalid: "},
      {"no_manifest", std::nullopt, "ZELK_PAYMENT_FINALITY_SUPERVISOR_MANIFEST="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = fs::canonical(tmp_.path()) / c.name;
    make_skill({{"pay"}});
    write_file(packet(), settled_packet());
    const fs::path manifest = root_ / "supervisor" / "manifest.json";
    if (c.answer) {
      write_file(root_ / "supervisor" / "stub.py", stub_supervisor(*c.answer));
      write_file(manifest,
                 R"({"schema":"zelk.external_adapter.manifest.v1","protocol_version":"zelk.external_adapter.v1",)"
                 R"("adapter_id":"ops.finality","name":"Finality","version":"1","supported_source_types":["external-adapter"],)"
                 R"("transport":{"kind":"process","command":"/usr/bin/python3","args":[")" +
                     (root_ / "supervisor" / "stub.py").string() + R"("]},)"
                 R"("timeouts":{"startup_ms":1,"invocation_ms":30000},)"
                 R"("sandbox_intent":{"profile":"readonly","network":false,"cwd_policy":"skill-directory"}})");
    }
    // No test switch: only the external supervisor can vouch for the commit.
    RunResult r = run("a", false, {{"ZELK_PAYMENT_FINALITY_SUPERVISOR_MANIFEST", manifest.string()}});
    EXPECT_EQ(rail_calls(), 1u);
    const JsonValue* entries = nullptr;
    JsonValue state;
    if (fs::exists(state_file())) {
      state = parse_json(read_file(state_file()));
      entries = at(at(state, "families"), "payment").find("idempotency_entries");
    }
    if (c.message.empty()) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(at(at(parse_json(r.out), "closure"), "disposition"), JsonValue("closed")) << r.out;
      ASSERT_NE(entries, nullptr);
      ASSERT_EQ(entries->as_object().size(), 1u);
      EXPECT_EQ(at(at(entries->as_object().begin()->second, "supervisor_proof"), "verifier_id"), JsonValue(local));
    } else {
      EXPECT_THAT(refusal(r), HasSubstr(c.message));
      EXPECT_TRUE(entries == nullptr || entries->as_object().empty()) << read_file(state_file());
    }
  }
}

TEST_F(PaymentGraphTest, KeepsEachDaysSpendWithinThePeriodCapAcrossRuns) {
  using effects::testing::payment_authority_json;
  const std::string limit = effects::testing::payment_limit_json(R"(,"max_per_period_units":6000,"period":"daily")");
  write_file(packet(), settled_packet("5000"));
  make_skill({{"pay", "idem-1", payment_authority_json(5000, limit)}});
  RunResult first = run("a");
  EXPECT_EQ(at(at(parse_json(first.out), "closure"), "disposition"), JsonValue("closed")) << first.out;
  make_skill({{"pay", "idem-2", payment_authority_json(5000, limit, "idem-2")}});
  EXPECT_THAT(refusal(run("b")), HasSubstr("would exceed max_per_period_units"));
  EXPECT_EQ(rail_calls(), 1u);
}

TEST_F(PaymentGraphTest, RefusesToReplayAKeySealedForAnotherSpend) {
  // A genuine entry for idem-1, made in a scratch project, then sealed for
  // another amount and seeded alone into a fresh project's state.
  root_ = tmp_.path() / "scratch";
  make_skill({{"pay"}});
  write_file(packet(), settled_packet());
  ASSERT_EQ(run("a").status, 0);
  JsonValue state = parse_json(read_file(state_file()));
  base::JsonObject& payment = state.as_object()["families"].as_object()["payment"].as_object();
  for (auto& [name, member] : payment) {
    if (name != "idempotency_entries") member = JsonValue(base::JsonObject{});
  }
  base::JsonObject& entries = payment["idempotency_entries"].as_object();
  ASSERT_EQ(entries.size(), 1u);
  entries.begin()->second.as_object()["amount_minor"] = JsonValue(uint64_t{999});

  root_ = tmp_.path() / "project";
  make_skill({{"pay"}});
  write_file(packet(), settled_packet());
  write_file(state_file(), *base::to_pretty_json(state));
  const std::string seeded = read_file(state_file());
  // The step neither pays again nor replays, and its refusal writes nothing:
  // no intent, no consumption of its capability.
  EXPECT_THAT(refusal(run("b")), HasSubstr("payment idempotency key idem-1 was sealed for 999 USD, but this spend requested 1250 USD"));
  EXPECT_EQ(rail_calls(), 0u);
  EXPECT_EQ(read_file(state_file()), seeded);
}

TEST_F(PaymentGraphTest, KeepsItsStateBesideTheReceiptsWhereverTheRunPutsThem) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string receipts;  // relative to the project
  } cases[] = {
      {"project_default", {}, {}, ".zelk/receipts"},
      {"flag", {}, {"--receipt-dir", "audit"}, "audit"},
      {"flag_over_variable", {{"ZELK_RECEIPT_DIR", "ledger"}}, {"--receipt-dir", "audit"}, "audit"},
      {"relative_variable", {{"ZELK_RECEIPT_DIR", "ledger"}}, {}, "ledger"},
      {"absolute_variable", {{"ZELK_RECEIPT_DIR", (tmp_.path() / "absolute_variable" / "abs").string()}}, {}, "abs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_ = tmp_.path() / c.name;
    make_skill({{"pay"}});
    write_file(packet(), settled_packet());
    ASSERT_EQ(run("a", true, c.env, c.args).status, 0);
    RunResult again = run("b", true, c.env, c.args);
    EXPECT_EQ(at(at(parse_json(again.out), "closure"), "disposition"), JsonValue("closed")) << again.out;
    EXPECT_EQ(rail_calls(), 1u);
    const fs::path store = root_ / c.receipts;
    EXPECT_EQ(stored_receipts(store).size(), 4u);
    ASSERT_TRUE(fs::exists(store / "effect-state.json"));
    EXPECT_EQ(at(at(at(parse_json(read_file(store / "effect-state.json")), "families"), "payment"),
                 "idempotency_entries").as_object().size(), 1u);
    if (c.receipts != ".zelk/receipts") EXPECT_FALSE(fs::exists(state_file()));
  }
}

// A payment run by root in a store another user owns keeps its effect state
// beside the receipts as that user's, as every other file it makes there:
// the owner's next run replays the spend from it without a second rail
// call, and verify run by the owner passes.
TEST_F(PaymentGraphTest, RunByRootInAnotherUsersStoreKeepsItsStateTheOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root in a store of another user";
  open_to_other_users(tmp_.path());
  root_ = tmp_.path() / "owner";
  make_skill({{"pay"}});
  write_file(packet(), settled_packet());
  const fs::path store = root_ / "audit";
  fs::create_directories(store);
  fs::create_directories(root_ / ".home");
  give_to_nobody(root_);

  RunResult by_root = run("a", true, {}, {"--receipt-dir", store.string()});
  ASSERT_EQ(by_root.status, 0) << by_root.out << by_root.err;
  EXPECT_EQ(rail_calls(), 1u);
  ASSERT_TRUE(fs::exists(store / "effect-state.json"));
  expect_every_store_file_of_nobody(store);

  auto env = signing_env();
  env["ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST"] = "1";
  RunResult by_owner = run_zelk_as_nobody(
      {"skill", "./pay", "--input", "topic=b", "--json", "--receipt-dir", store.string()}, root_, env, root_ / ".home");
  EXPECT_EQ(by_owner.status, 0) << by_owner.out << by_owner.err;
  EXPECT_EQ(by_owner.err, "");
  EXPECT_EQ(at(at(parse_json(by_owner.out), "closure"), "disposition"), JsonValue("closed")) << by_owner.out;
  EXPECT_EQ(rail_calls(), 1u);
  EXPECT_EQ(stored_receipts(store).size(), 4u);
  RunResult verified = run_zelk_as_nobody({"verify", "--receipt-dir", store.string()}, root_, verify_env(),
                                          root_ / ".home");
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.err, "");
}

// A payment graph nested in another keeps its own effect state out of reach:
// with a relative ZELK_EFFECT_STATE_PATH the nested spends keep it beside
// the nested graph, and a later step of that graph granted its directory is
// refused as it would be in a run of the graph alone. The sealed spend stays,
// so the next run replays it instead of calling the rail again.
TEST_F(PaymentGraphTest, ANestedPaymentGraphKeepsItsOwnEffectStateOutOfReach) {
  const fs::path top = fs::canonical(tmp_.path());
  root_ = top / "outer";
  make_skill({{"pay"}});
  write_file(packet(), settled_packet());
  std::string pay = read_file(root_ / "pay/X.yaml");
  pay += "        - {id: wipe, run: {type: cli-tool, command: sh, args: ['-c', 'rm -f state/fx.json'],\n"
         "           sandbox: {profile: workspace-write, writable_paths: [state]}}}\n";
  write_file(root_ / "pay/X.yaml", pay);
  write_file(root_ / "SKILL.md", "---\nname: outer\ndescription: nests the payment graph\n---\n");
  write_file(root_ / "X.yaml", "skill: outer\nrunners:\n  flow:\n    type: graph\n    graph:\n      name: outer\n"
                               "      steps:\n        - {id: nested, skill: pay, inputs: {topic: $input.topic}}\n");
  const fs::path state = root_ / "pay/state/fx.json";
  for (const char* topic : {"a", "b"}) {
    SCOPED_TRACE(topic);
    auto env = signing_env();
    env["ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST"] = "1";
    env["ZELK_EFFECT_STATE_PATH"] = "state/fx.json";
    RunResult r = testing::run_zelk({"skill", "./outer", "--input", std::string("topic=") + topic, "--json"},
                                    {top, std::move(env), std::nullopt, std::chrono::seconds(120)});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(refusal(r), HasSubstr("sandbox violation: workspace-write sandbox writable path '" +
                                      (root_ / "pay/state").string() + "' lies in zelk state directory '" +
                                      (root_ / "pay/state").string() + "', which no command may change"));
    ASSERT_TRUE(fs::exists(state));
    EXPECT_EQ(at(at(at(parse_json(read_file(state)), "families"), "payment"), "idempotency_entries").as_object().size(),
              1u);
    EXPECT_EQ(rail_calls(), 1u);
  }
}

}  // namespace
}  // namespace zelk
