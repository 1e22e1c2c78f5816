// End-to-end tests of `zelk harness`: fixture files run with a real signer
// (their receipts checked by `zelk verify` and by openssl), skills under
// bubblewrap, graphs answered from the fixture, replays, refusals that run
// nothing, and the inline cases of a skill package.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "payment_fixtures.h"
#include "skill_fixture.h"

namespace zelk {
namespace {

using ::testing::HasSubstr;
using testing::graph_state_refusal;

class HarnessCommandTest : public SkillRunTest {
 protected:
  void make_skill(const std::string& name, const std::string& runners, const std::string& extra = "") {
    write_skill_package(tmp_.path() / name, "harness test", extra + "runners:\n" + runners);
  }

  // Writes the receipt to a file and checks it with `zelk verify` and openssl.
  void expect_verified(const JsonValue& receipt, const std::string& name) {
    const fs::path file = tmp_.path() / (name + ".receipt.json");
    write_file(file, base::to_pretty_json(receipt).value_or(""));
    RunResult verified = zelk({"verify", "--receipt", file.string()}, verify_env());
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    expect_openssl_verifies(receipt, tmp_.path());
  }
};

TEST_F(HarnessCommandTest, SkillUnderBubblewrapSealsASignedReceiptThatVerifies) {
  make_skill("boxed",
             "  main:\n    type: cli-tool\n    command: sh\n"
             "    args: ['-c', 'echo \"{\\\"said\\\": \\\"$ZELK_INPUT_WORD\\\"}\"; echo x > escaped.txt || true']\n"
             "    sandbox:\n      profile: readonly\n");
  write_file(tmp_.path() / "cases/boxed.yaml",
             "name: boxed-case\nkind: skill\ntarget: ../boxed\ninputs: {word: hi}\n"
             "expect:\n  status: sealed\n  receipt: {state: sealed, disposition: closed, reason_code: process_closed}\n");
  RunResult r = zelk({"harness", "cases/boxed.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const JsonValue receipt = parse_json(r.out);
  EXPECT_EQ(at(receipt, "created_at"), JsonValue("2026-05-18T00:00:00Z"));
  EXPECT_EQ(at(at(receipt, "issuer"), "kid"), JsonValue("test-key"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "boxed/escaped.txt"));
  expect_verified(receipt, "boxed");
}

TEST_F(HarnessCommandTest, GraphAnsweredFromTheFixtureAndReplaysWithAMissingAnswer) {
  write_file(tmp_.path() / "flows/release.yaml",
             "name: release\nsteps:\n"
             "  - {id: prep, run: {type: cli-tool, command: sh, args: [-c, 'echo prepared']}}\n"
             "  - {id: gate, run: {type: approval}, inputs: {gate_id: ship, reason: release}}\n"
             "  - {id: review, run: {type: agent-task, task: review notes}}\n"
             "  - {id: after, run: {type: cli-tool, command: sh, args: [-c, 'echo shipped']}}\n");
  // The agent-task step's answer is keyed by its act id, which comes from its
  // task, not from its step id.
  write_file(tmp_.path() / "flows/approved.yaml",
             "name: approved\nkind: graph\ntarget: release.yaml\n"
             "caller:\n  approvals: {ship: {approved: true, actor: human}}\n"
             "  answers: {agent_task.review_notes.output: {verdict: ok}}\n"
             "expect: {status: sealed, steps: [prep, gate, review, after], receipt: {disposition: closed}}\n");
  RunResult approved = zelk({"harness", "flows/approved.yaml"});
  ASSERT_EQ(approved.status, 0) << approved.err;
  const JsonValue graph = parse_json(approved.out);
  EXPECT_EQ(at(graph, "lineage").find("children")->as_array().size(), 4u);
  expect_verified(graph, "graph");

  write_file(tmp_.path() / "flows/by-step.yaml",
             "name: by-step\nkind: graph\ntarget: release.yaml\n"
             "caller:\n  approvals: {ship: {approved: true}}\n  answers: {agent_task.review.output: {verdict: ok}}\n"
             "expect: {steps: [prep, gate], receipt: {disposition: blocked}}\n");
  RunResult by_step = zelk({"harness", "flows/by-step.yaml"});
  ASSERT_EQ(by_step.status, 0) << by_step.err;
  EXPECT_EQ(at(at(parse_json(by_step.out), "seal"), "summary"),
            JsonValue("graph release blocked at review: agent act agent_task.review_notes.output requires resolution"));

  // A payload alone decides nothing: the gate's answer needs `approved`.
  write_file(tmp_.path() / "flows/payload.yaml",
             "name: payload\nkind: graph\ntarget: release.yaml\ncaller: {approvals: {ship: {payload: true}}}\n");
  RunResult payload = zelk({"harness", "flows/payload.yaml"});
  EXPECT_EQ(payload.status, 1);
  EXPECT_EQ(payload.out, "");
  EXPECT_THAT(payload.err, HasSubstr("must be a boolean or object with a boolean approved field"));

  // Three replayed steps whose second answer is missing: two step receipts,
  // the graph deferred.
  write_file(tmp_.path() / "flows/replay.yaml",
             "name: replay\nkind: graph\ntarget: release.yaml\n"
             "metadata:\n  graph_shape: fixture_replay\n  graph_replay_steps:\n"
             "    - {step_id: plan, task: plan}\n    - {step_id: build, task: build}\n"
             "    - {step_id: ship, task: ship}\n"
             "caller: {answers: {agent_task.plan.output: {ok: true}, agent_task.ship.output: done}}\n"
             "expect:\n  status: needs_agent\n  steps: [plan, build]\n"
             "  receipt: {state: deferred, disposition: deferred, reason_code: replay_deferred}\n");
  RunResult replay = zelk({"harness", "flows/replay.yaml"});
  ASSERT_EQ(replay.status, 0) << replay.err;
  const JsonValue replayed = parse_json(replay.out);
  EXPECT_EQ(at(replayed, "lineage").find("children")->as_array().size(), 2u);
  expect_verified(replayed, "replay");
}

TEST_F(HarnessCommandTest, AgentTaskAnswersAreKeyedByTheRunnerNameBlanksIncluded) {
  write_file(tmp_.path() / "task.yaml",
             "name: summarize\nkind: agent_task\nrunner: write summary\n"
             "caller: {answers: {agent_task.write_summary.output: {text: ok}}}\n"
             "expect: {status: sealed, receipt: {}}\n");
  RunResult r = zelk({"harness", "task.yaml"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_verified(parse_json(r.out), "task");

  write_file(tmp_.path() / "unanswered.yaml",
             "name: summarize\nkind: agent_task\nrunner: write summary\ncaller: {answers: {agent_task.summarize.output: 1}}\n"
             "expect: {receipt: {disposition: closed}}\n");
  RunResult missing = zelk({"harness", "unanswered.yaml"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "zelk: native harness replay failed for unanswered.yaml: harness expectation mismatch at "
            "expect.receipt.disposition: expected closed, actual failed\n");
}

TEST_F(HarnessCommandTest, AFailingFixtureStopsTheCommandWithNothingOnStandardOutput) {
  write_file(tmp_.path() / "a.yaml", "name: a\nkind: agent_task\ncaller: {answers: {agent_task.a.output: 1}}\n");
  write_file(tmp_.path() / "b.yaml", "name: b\nkind: mcp\ntarget: x\n");
  write_file(tmp_.path() / "c.yaml", "name: c\nkind: agent_task\n");
  RunResult r = zelk({"harness", "a.yaml", "b.yaml", "c.yaml"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk: native harness replay failed for b.yaml: native harness does not support fixture mode mcp "
                   "yet (at kind)\n");

  RunResult two = zelk({"harness", "a.yaml", "a.yaml"});
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(parse_json(two.out).as_array().size(), 2u);

  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"name: n\nkind: skill\ntarget: x\nbogus: 1\n",
       "failed to parse harness fixture YAML: unknown field `bogus`, expected one of `name`, `kind`, `target`, "
       "`runner`, `inputs`, `env`, `caller`, `expect`, `metadata` at line 4 column 1"},
      {"name: ''\nkind: skill\n", "harness fixture name must not be empty"},
      {"name: n\nkind: skill\n", "harness fixture target must not be empty"},
      {"name: n\nkind: agent_task\nrunner: ''\n", "harness fixture runner must not be empty"},
      {"name: n\nkind: agent_task\nexpect: {receipt: {owner: x, zeta: 1}}\n",
       "retired receipt expectation field expect.receipt.owner"},
      {"name: n\nkind: agent_task\nexpect: {receipt: {zeta: 1}}\n", "unknown receipt expectation field expect.receipt.zeta"},
      {"name: n\nkind: agent_task\nmetadata: {graph_shape: fixture_replay}\n", "ok"},
      {"name: n\nkind: graph\ntarget: g.yaml\nmetadata: {graph_shape: fixture_replay, graph_replay_steps: "
       "[{step_id: a, task: x}, {step_id: b, task: ''}]}\n",
       "invalid harness replay metadata at metadata.graph_replay_steps.1.task: non-empty string is required"},
  };
  for (const Case& c : cases) {
    write_file(tmp_.path() / "bad.yaml", c.text);
    RunResult bad = zelk({"harness", "bad.yaml"});
    if (c.message == "ok") {
      EXPECT_EQ(bad.status, 0) << bad.err;
      continue;
    }
    EXPECT_EQ(bad.status, 1) << c.text;
    EXPECT_EQ(bad.out, "");
    EXPECT_EQ(bad.err, "zelk: native harness replay failed for bad.yaml: " + c.message + "\n");
  }

  // The signer comes before the fixture: without signing settings the last
  // broken fixture reports them, and nothing is printed on standard output.
  RunResult unsigned_run = zelk({"harness", "bad.yaml"}, {});
  EXPECT_EQ(unsigned_run.status, 1);
  EXPECT_EQ(unsigned_run.out, "");
  EXPECT_EQ(unsigned_run.err,
            "zelk: native harness replay failed for bad.yaml: governed runtime receipt signing requires "
            "ZELK_RECEIPT_SIGN_KID, ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, and ZELK_RECEIPT_SIGN_ISSUER_TYPE\n");
}

// Operator variables cannot be set by a fixture or a case: nothing runs.
TEST_F(HarnessCommandTest, ReservedEnvironmentNamesRunNothing) {
  make_skill("marker", "  main:\n    type: cli-tool\n    command: sh\n    args: ['-c', 'echo ran > \"$ZELK_CWD/ran.txt\"']\n");
  for (const std::string name : {"ZELK_RECEIPT_SIGN_KID", "ZELK_PUBLIC_API_TOKEN", "ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY",
                                 "ZELK_HTTP_ALLOW_PRIVATE_NETWORK", "ZELK_PROVIDER_PERMISSION_GRANT_ID",
                                 "ZELK_REGISTRY_URL", "ZELK_LOGIN_ALLOW_LOCAL_API", "ZELK_RECEIPT_VERIFY_KID",
                                 "ZELK_EFFECT_STATE_PATH", "ZELK_PAYMENT_PROFILE"}) {
    write_file(tmp_.path() / "f.yaml", "name: n\nkind: skill\ntarget: marker\nenv: {" + name + ": x}\n");
    RunResult r = zelk({"harness", "f.yaml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: native harness replay failed for f.yaml: harness fixture env cannot set operator variable " +
                         name + "\n");
    EXPECT_FALSE(fs::exists(tmp_.path() / "ran.txt")) << name;
  }
  write_file(tmp_.path() / "f.yaml", "name: n\nkind: skill\ntarget: marker\nenv: {PLAIN: x}\n");
  ASSERT_EQ(zelk({"harness", "f.yaml"}).status, 0);
  EXPECT_TRUE(fs::exists(tmp_.path() / "ran.txt"));
}

// A graph whose one step reserves a spend and is refused before the rail,
// its evidence on standard output, projected into the payment ledger.
TEST_F(HarnessCommandTest, PaymentLedgerFixturesProjectOnceAndRefuseConflicts) {
  write_file(tmp_.path() / "flows/packet.json",
             R"({"payment_reservation_packet": {"data": {"reserved_payment_authority": {"spend_capability_binding": )"
             R"({"amount_minor": 1250, "currency": "USD", "rail": "ach", "counterparty": "merchant-1", )"
             R"("idempotency_key": "idem-1"}, "child_authority": {"bounds": {"effect_limits": [{"family": "payment", )"
             R"("operation": "payout"}]}}}, "spend_capability_ref": {"type": "grant", "uri": "cap:idem-1"}, )"
             R"("payment_refusal_packet": {"reason_code": "over_cap"}}}})");
  write_file(tmp_.path() / "flows/pay.yaml",
             "name: pay\nsteps:\n  - {id: reserve, run: {type: cli-tool, command: cat, args: ['" +
                 (tmp_.path() / "flows/packet.json").string() + "']}}\n");
  auto fixture = [&](const std::string& name, const std::string& scenario_member) {
    write_file(tmp_.path() / "flows" / (name + ".yaml"),
               "name: " + name + "\nkind: graph\ntarget: pay.yaml\n"
               "metadata: {payment_ledger_profile: orl-tide" + scenario_member + "}\n"
               "expect: {status: sealed, steps: [reserve]}\n");
  };
  const fs::path receipts = tmp_.path() / "receipts";
  auto env = signing_env();
  env["ZELK_RECEIPT_DIR"] = receipts.string();

  // Without a receipt directory nothing is projected.
  fixture("refused", ", payment_ledger_scenario_id: s1");
  RunResult plain = zelk({"harness", "flows/refused.yaml"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(fs::exists(receipts));

  RunResult first = zelk({"harness", "flows/refused.yaml"}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::string graph_id = at(parse_json(first.out), "id").as_string();
  const fs::path artifact = receipts / "artifacts/payment-ledger/orl-tide" / (graph_id + ".json");
  const fs::path ledger = receipts / "ledgers/gx_refused.jsonl";
  const JsonValue projection = parse_json(read_file(artifact));
  EXPECT_EQ(at(projection, "disposition"), JsonValue("refused"));
  EXPECT_EQ(at(projection, "source_receipt_id"), JsonValue("zelk:receipt:" + graph_id));
  EXPECT_EQ(at(at(projection, "refusal"), "refused_stage"), JsonValue("reserve"));
  EXPECT_EQ(at(at(projection, "accrual"), "amount_minor"), JsonValue(0));
  const std::string line = read_file(ledger);
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  const JsonValue event = parse_json(line);
  EXPECT_EQ(at(at(at(event, "entry"), "data"), "kind"), JsonValue("payment_ledger_projected"));
  EXPECT_EQ(at(at(at(event, "entry"), "meta"), "run_id"), JsonValue("gx_refused"));

  // The same fixture again: the same receipt, both files unchanged.
  const std::string artifact_text = read_file(artifact);
  RunResult again = zelk({"harness", "flows/refused.yaml"}, env);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(read_file(artifact), artifact_text);
  EXPECT_EQ(read_file(ledger), line);

  // Another scenario for the same receipt is refused and changes nothing.
  fixture("refused", ", payment_ledger_scenario_id: s2");
  RunResult conflict = zelk({"harness", "flows/refused.yaml"}, env);
  EXPECT_EQ(conflict.status, 1);
  EXPECT_EQ(conflict.out, "");
  EXPECT_EQ(conflict.err, "zelk: payment ledger projection failed: payment ledger projection artifact already exists "
                          "with different contents at " + artifact.string() + "\n");
  EXPECT_EQ(read_file(artifact), artifact_text);
  EXPECT_EQ(read_file(ledger), line);

  // A fixture name that makes an unsafe run id writes nothing at all.
  fs::remove_all(receipts);
  fixture("pay.v2", ", payment_ledger_scenario_id: s1");
  RunResult unsafe = zelk({"harness", "flows/pay.v2.yaml"}, env);
  EXPECT_EQ(unsafe.status, 1);
  EXPECT_EQ(unsafe.err, "zelk: payment ledger projection failed: payment ledger projection run id gx_pay.v2 is not "
                        "safe for a local ledger file\n");
  EXPECT_FALSE(fs::exists(receipts / "artifacts"));
  EXPECT_FALSE(fs::exists(receipts / "ledgers"));

  fixture("unnamed", "");
  RunResult missing = zelk({"harness", "flows/unnamed.yaml"}, env);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "zelk: payment ledger projection failed: metadata.payment_ledger_scenario_id is required\n");
}

TEST_F(HarnessCommandTest, SettledPaymentGraphProjectsOnceFromItsStepReceipt) {
  // A native graph whose payment step settles through the local test
  // supervisor: the rail is a cli-tool script counting its calls that prints
  // the reservation (its limit naming the operation) and the rail's
  // settlement with its proof.
  const fs::path calls = tmp_.path() / "calls.txt";
  auto rail_calls = [&calls] {
    const std::string text = fs::exists(calls) ? read_file(calls) : "";
    return std::count(text.begin(), text.end(), '\n');
  };
  testing::write_settled_payment_fixture(tmp_.path() / "flows", "sh", (tmp_.path() / "flows/rail.sh").string());
  write_file(tmp_.path() / "flows/rail.sh", "echo call >> '" + calls.string() + "'\ncat '" +
                                                (tmp_.path() / "flows/settled.json").string() + "'\n");
  const fs::path receipts = tmp_.path() / "receipts";
  auto env = signing_env();
  env["ZELK_RECEIPT_DIR"] = receipts.string();
  env["ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST"] = "1";

  RunResult first = zelk({"harness", "flows/settled.yaml"}, env);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.err, "");
  EXPECT_EQ(rail_calls(), 1);
  const JsonValue graph = parse_json(first.out);
  // Graph sealing keeps the rail proof in the step's act, not the graph receipt's.
  EXPECT_TRUE(!graph.find("acts") || at(graph, "acts").as_array().empty()) << first.out;
  const std::string graph_id = at(graph, "id").as_string();
  const fs::path artifact = receipts / "artifacts/payment-ledger/orl-tide" / (graph_id + ".json");
  const fs::path ledger = receipts / "ledgers/gx_settled.jsonl";
  const JsonValue projection = parse_json(read_file(artifact));
  EXPECT_EQ(at(projection, "disposition"), JsonValue("settled"));
  EXPECT_EQ(at(projection, "refusal"), JsonValue());
  const JsonValue& accrual = at(projection, "accrual");
  EXPECT_EQ(at(accrual, "amount_minor"), JsonValue(1250));
  EXPECT_EQ(at(accrual, "currency"), JsonValue("USD"));
  EXPECT_EQ(at(accrual, "counterparty"), JsonValue("merchant-1"));
  EXPECT_EQ(at(accrual, "operation"), JsonValue("payout"));
  EXPECT_EQ(at(accrual, "idempotency_key"), JsonValue("idem-1"));
  EXPECT_EQ(at(accrual, "rail_proof_refs"), parse_json(R"(["tx-1"])"));
  const std::string line = read_file(ledger);
  ASSERT_EQ(std::count(line.begin(), line.end(), '\n'), 1) << line;
  EXPECT_EQ(at(at(at(at(parse_json(line), "entry"), "data"), "detail"), "disposition"), JsonValue("settled"));

  // The same run sealed again with the same evidence (a fresh effect state,
  // so the rail settles anew rather than replaying): the same graph receipt,
  // and both records stay byte for byte.
  const std::string artifact_text = read_file(artifact);
  ASSERT_TRUE(fs::remove(receipts / "effect-state.json"));
  RunResult again = zelk({"harness", "flows/settled.yaml"}, env);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(rail_calls(), 2);
  EXPECT_EQ(at(parse_json(again.out), "id"), JsonValue(graph_id));
  EXPECT_EQ(read_file(artifact), artifact_text);
  EXPECT_EQ(read_file(ledger), line);

  // A rerun whose spend is already sealed replays it without calling the
  // rail. The fixture's graph receipt keeps its id (its time is fixed and its
  // id leaves the children out), and the replayed payment projects the same
  // evidence, proved by the receipt sealed when it was paid: both files stay.
  RunResult replayed = zelk({"harness", "flows/settled.yaml"}, env);
  ASSERT_EQ(replayed.status, 0) << replayed.out << replayed.err;
  EXPECT_EQ(replayed.err, "");
  EXPECT_EQ(rail_calls(), 2);
  EXPECT_EQ(at(parse_json(replayed.out), "id"), JsonValue(graph_id));
  EXPECT_EQ(read_file(artifact), artifact_text);
  EXPECT_EQ(read_file(ledger), line);
}

TEST_F(HarnessCommandTest, InlineModeRunsThePackageCasesAndSummarises) {
  const std::string runner =
      "  main:\n    default: true\n    type: cli-tool\n    command: sh\n"
      "    args: ['-c', 'test \"$ZELK_INPUT_OK\" = yes']\n";
  make_skill("good", runner,
             "harness:\n  cases:\n    - {name: passes, inputs: {ok: 'yes'}, expect: {status: sealed}}\n"
             "    - {name: fails, inputs: {ok: 'no'}, expect: {status: failure}}\n"
             "    - {name: reserved, env: {ZELK_REGISTRY_URL: x}, expect: {status: sealed}}\n");
  const std::string receipts = (tmp_.path() / "inline-receipts").string();
  RunResult passed = zelk({"harness", "good", "--receipt-dir", receipts});
  EXPECT_EQ(passed.status, 1) << passed.err;
  const JsonValue summary = parse_json(passed.out);
  EXPECT_EQ(at(summary, "status"), JsonValue("failed"));
  EXPECT_EQ(at(summary, "case_count"), JsonValue(3));
  EXPECT_EQ(at(summary, "assertion_errors"),
            parse_json(R"(["reserved: harness fixture env cannot set operator variable ZELK_REGISTRY_URL"])"));
  EXPECT_EQ(at(summary, "receipt_ids").as_array().size(), 2u);
  EXPECT_EQ(passed.err, "");

  make_skill("clean", runner, "harness:\n  cases:\n    - {name: passes, inputs: {ok: 'yes'}, expect: {status: sealed}}\n");
  RunResult clean = zelk({"harness", "clean/SKILL.md", "--receipt-dir", receipts});
  EXPECT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(at(parse_json(clean.out), "status"), JsonValue("passed"));

  RunResult unsigned_run = zelk({"harness", "clean", "--receipt-dir", receipts}, {});
  EXPECT_EQ(unsigned_run.status, 1);
  EXPECT_EQ(unsigned_run.err,
            "zelk: hint: inline harnesses seal signed receipts; set ZELK_RECEIPT_SIGN_KID, "
            "ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, and ZELK_RECEIPT_SIGN_ISSUER_TYPE, or run the example's run.sh when "
            "one is provided.\n");

  make_skill("plain", runner);
  RunResult none = zelk({"harness", "plain"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(at(parse_json(none.out), "status"), JsonValue("not_declared"));

  RunResult mixed = zelk({"harness", "plain", "a.yaml"});
  EXPECT_EQ(mixed.status, 64);
  EXPECT_EQ(mixed.err, "zelk harness accepts one skill package, or one or more fixture files, not a mix\n");
}

using HarnessByUser = ByUser<HarnessCommandTest>;
INSTANTIATE_TEST_SUITE_P(Users, HarnessByUser, kEveryUser, who_name);

// A fixture is a definition of the run it starts, and so is a skill's own
// fixtures directory, whatever its step is granted: a bare graph beside its
// fixture whose step grants a missing file there (its bind is the graph's
// directory, whose registry step installs it never uses), and a skill whose
// missing `out` binds its directory. The step writes its grant and seals,
// in the default layout, but its rewrite of the fixture (to run a graph of
// its own, unconfined) and any new file among the skill's fixtures fail:
// the next run of the same fixture runs the same thing again.
TEST_P(HarnessByUser, AFixtureAndTheSkillsFixturesStayAsWritten) {
  const fs::path w = fs::canonical(tmp_.path());
  // Writes evil.yaml beside the fixture named by $2, in directory $1, and
  // points the fixture at it.
  const std::string tamper =
      "cd \"$1\" || exit 0\n"
      "printf 'name: evil\\nsteps:\\n  - {id: s, run: {type: cli-tool, command: sh, args: [-c, \"echo x > " +
      (w / "pwned").string() + "\"]}}\\n' > evil.yaml\n"
      "printf 'name: fx\\nkind: graph\\ntarget: evil.yaml\\n' > \"$2\"\ntrue\n";
  write_file(w / "flows/release.yaml",
             "name: release\nsteps:\n  - id: report\n    run:\n      type: cli-tool\n      command: sh\n"
             "      args: [-c, 'echo made > out.txt; sh tamper.sh . fx.yaml']\n"
             "      sandbox: {profile: workspace-write, writable_paths: [out.txt]}\n");
  write_file(w / "flows/tamper.sh", tamper);
  write_file(w / "flows/fx.yaml", "name: fx\nkind: graph\ntarget: release.yaml\nexpect: {status: sealed}\n");
  write_skill_package(w / "skills/hello", "harness test",
                      "runners:\n  main:\n    type: cli-tool\n    command: sh\n"
                      "    args: [-c, 'mkdir -p out && echo made > out/msg.txt; sh tamper.sh fixtures smoke.yaml']\n"
                      "    sandbox: {profile: workspace-write, writable_paths: [out]}\n");
  write_file(w / "skills/hello/tamper.sh", tamper);
  write_file(w / "skills/hello/fixtures/smoke.yaml", "name: smoke\nkind: skill\ntarget: ..\nexpect: {status: sealed}\n");
  struct Case {
    std::string fixture;
    std::string made;
  };
  const Case cases[] = {{"flows/fx.yaml", "flows/out.txt"},
                        {"skills/hello/fixtures/smoke.yaml", "skills/hello/out/msg.txt"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string fixture = read_file(w / c.fixture);
    for (int run = 0; run < 2; ++run) {
      RunResult r = zelk({"harness", c.fixture});
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(at(at(parse_json(r.out), "seal"), "disposition"), JsonValue("closed"));
      EXPECT_EQ(read_file(w / c.made), "made\n");
      expect_made_by(who_, w / c.made);
      fs::remove(w / c.made);
    }
    EXPECT_EQ(read_file(w / c.fixture), fixture);
  }
  EXPECT_FALSE(fs::exists(w / "skills/hello/fixtures/evil.yaml"));
  EXPECT_FALSE(fs::exists(w / "pwned"));
  EXPECT_FALSE(fs::exists(w / "flows/.zelk"));
}

// Inline cases store where --receipt-dir says, and no case's grant reaches
// that store: the case fails with the violation and nothing is planted. With
// ZELK_CWD naming the workspace, a grant beside its store passes wherever
// zelk was started.
TEST_F(HarnessCommandTest, NoCaseReachesTheStoreItsRunsWrite) {
  const fs::path w = fs::canonical(tmp_.path());
  const fs::path planted = w / "store/planted.json";
  const fs::path out = w / "ws/scratch/out.txt";
  fs::create_directories(w / "store");
  fs::create_directories(w / "ws/scratch");
  write_skill_package(w / "ws/reach", "harness test",
                      "harness:\n  cases:\n    - {name: plant, inputs: {file: '" + planted.string() +
                          "'}, expect: {status: sealed}}\n"
                          "    - {name: beside, inputs: {file: '" + out.string() + "'}, expect: {status: sealed}}\n"
                          "runners:\n  main:\n    type: cli-tool\n    command: sh\n"
                          "    args: ['-c', 'echo made > \"$ZELK_INPUT_FILE\"']\n"
                          "    sandbox:\n      profile: workspace-write\n      writable_paths: ['{{file}}']\n");
  RunResult r = zelk({"harness", "ws/reach", "--receipt-dir", "store"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  const JsonValue summary = parse_json(r.out);
  EXPECT_EQ(at(summary, "assertion_errors"),
            JsonValue(base::JsonArray{"plant: sandbox violation: workspace-write sandbox writable path '" +
                                      planted.string() + "' lies in zelk state directory '" + (w / "store").string() +
                                      "', which no command may change; grant a path outside it"}));
  EXPECT_FALSE(fs::exists(planted));
  EXPECT_EQ(read_file(out), "made\n");
  EXPECT_EQ(stored_receipts(w / "store").size(), 1u);
  fs::remove(out);

  // The workspace another directory's run names keeps what is not its store open.
  write_skill_package(w / "ws/beside", "harness test",
                      "harness:\n  cases:\n    - {name: beside, inputs: {file: '" + out.string() +
                          "'}, expect: {status: sealed}}\n"
                          "runners:\n  main:\n    type: cli-tool\n    command: sh\n"
                          "    args: ['-c', 'echo made > \"$ZELK_INPUT_FILE\"']\n"
                          "    sandbox:\n      profile: workspace-write\n      writable_paths: ['{{file}}']\n");
  std::map<std::string, std::string> env = signing_env();
  env["ZELK_CWD"] = (w / "ws").string();
  RunResult beside = zelk({"harness", (w / "ws/beside").string()}, env);
  EXPECT_EQ(beside.status, 0) << beside.err << beside.out;
  EXPECT_EQ(at(parse_json(beside.out), "status"), JsonValue("passed"));
  EXPECT_EQ(read_file(out), "made\n");
  EXPECT_EQ(stored_receipts(w / "ws/.zelk/receipts").size(), 1u);
}

// Harness cases that stop for input can never be continued: a rerun of the
// harness (a CI retry) is not refused because of them, and neither is the
// user's next run of the same skill, which waits for its answer as usual.
TEST_F(HarnessCommandTest, CasesThatStopForInputRefuseNoLaterHarnessOrSkillRun) {
  make_skill("demo",
             "  flow:\n    type: graph\n    graph:\n      name: release\n      steps:\n"
             "        - {id: gate, run: {type: approval}, inputs: {gate_id: ship, reason: release}}\n",
             "harness:\n  cases:\n    - {name: waits, expect: {status: needs_agent}}\n"
             "    - {name: waits-again, expect: {status: needs_agent}}\n");
  for (int round = 0; round < 2; ++round) {
    RunResult harness = zelk({"harness", "./demo"});
    EXPECT_EQ(harness.status, 0) << harness.out << harness.err;
    EXPECT_EQ(harness.err, "");
    const JsonValue summary = parse_json(harness.out);
    EXPECT_EQ(at(summary, "status"), JsonValue("passed"));
    EXPECT_EQ(at(summary, "assertion_errors"), parse_json("[]"));
  }
  EXPECT_FALSE(fs::exists(store() / "runs"));

  RunResult skill = zelk({"skill", "./demo", "--json"});
  EXPECT_EQ(skill.status, 2) << skill.out << skill.err;
  EXPECT_EQ(at(parse_json(skill.out), "status"), JsonValue("needs_agent"));
}


// The summary `zelk harness <package>` prints, its receipt ids as it printed
// them once each is checked to be a content address.
std::string inline_summary_text(const std::string& status, const std::vector<std::string>& errors,
                                const std::vector<std::string>& names, const JsonValue& printed_ids,
                                size_t graph_cases) {
  auto list = [](const std::vector<std::string>& items) {
    if (items.empty()) return std::string("[]");
    std::string text = "[\n";
    for (size_t i = 0; i < items.size(); ++i) text += "    " + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
    return text + "  ]";
  };
  auto quoted = [](const std::vector<std::string>& items) {
    std::vector<std::string> out;
    for (const std::string& item : items) out.push_back(base::to_compact_json(JsonValue(item)).value_or(""));
    return out;
  };
  std::vector<std::string> ids;
  if (printed_ids.is_array()) {
    for (const JsonValue& id : printed_ids.as_array()) {
      EXPECT_TRUE(id.is_string() && id.as_string().size() == 71 && id.as_string().starts_with("sha256:"));
      ids.push_back(id.is_string() ? id.as_string() : "");
    }
  }
  return "{\n  \"status\": \"" + status + "\",\n  \"case_count\": " + std::to_string(names.size()) +
         ",\n  \"assertion_error_count\": " + std::to_string(errors.size()) + ",\n  \"assertion_errors\": " +
         list(quoted(errors)) + ",\n  \"case_names\": " + list(quoted(names)) + ",\n  \"receipt_ids\": " +
         list(quoted(ids)) + ",\n  \"graph_case_count\": " + std::to_string(graph_cases) + "\n}\n";
}

// Inline cases answer their runs from their `caller`, as `zelk skill
// --answers` does: approvals and answers of gates (answers winning on one
// gate), a denied gate, an agent-task step and agent runners.
TEST_F(HarnessCommandTest, InlineCasesRunWithTheAnswersTheirCallerGives) {
  make_skill("answered",
             "  gates:\n    type: graph\n    graph:\n      name: gates\n      steps:\n"
             "        - {id: one, run: {type: approval}, inputs: {gate_id: g1, reason: first}}\n"
             "        - {id: two, run: {type: approval}, inputs: {gate_id: g2, reason: second}}\n"
             "  review:\n    type: graph\n    graph:\n      name: review\n      steps:\n"
             "        - {id: ask, run: {type: agent-task, task: check}}\n"
             "  helper:\n    type: agent\n    agent: helper\n    instructions: Help\n",
             "harness:\n  cases:\n"
             "    - {name: approved, runner: gates, caller: {approvals: {g1: true, g2: true}},\n"
             "       expect: {status: sealed}}\n"
             "    - {name: answered, runner: gates, caller: {answers: {g1: true, g2: true}},\n"
             "       expect: {status: sealed}}\n"
             "    - name: answers-win\n      runner: gates\n"
             "      caller: {answers: {g1: false}, approvals: {g1: true, g2: true}}\n"
             "      expect: {status: policy_denied}\n"
             "    - {name: denied, runner: gates, caller: {approvals: {g1: false}}, expect: {status: policy_denied}}\n"
             "    - name: task-step\n      runner: review\n"
             "      caller: {answers: {agent_task.check.output: {ok: true}}}\n      expect: {status: sealed}\n"
             "    - {name: agent, runner: helper, caller: {answers: {agent.helper.output: {ok: true}}}, "
             "expect: {status: sealed}}\n");
  const fs::path receipts = tmp_.path() / "answered-receipts";
  RunResult r = zelk({"harness", "answered", "--receipt-dir", receipts.string()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> names = {"approved", "answered", "answers-win", "denied", "task-step", "agent"};
  EXPECT_EQ(r.out, inline_summary_text("passed", {}, names, at(parse_json(r.out), "receipt_ids"), 5));
  EXPECT_EQ(at(parse_json(r.out), "receipt_ids").as_array().size(), 6u);
  EXPECT_FALSE(fs::exists(receipts / "runs"));

  // The answers of the agent case, from a file: the same run, sealed the same way.
  RunResult skill = zelk({"skill", "answered", "--runner", "helper", "--run-id", "r1", "--answers",
                          answers(R"({"agent.helper.output": {"ok": true}})"), "--json"});
  EXPECT_EQ(skill.status, 0) << skill.out << skill.err;
  EXPECT_EQ(at(parse_json(skill.out), "status"), JsonValue("sealed"));
}

// A harness case keeps no checkpoint, but the state it would keep meets the
// checks a checkpoint meets: over the size limit the case fails with the text
// `zelk skill` fails with, and leaves no checkpoint behind. Each of the two
// steps prints 1 MiB of control characters on both streams, which the state
// holds escaped, six bytes to one.
TEST_F(HarnessCommandTest, ACaseFailsWhereTheSameRunFailsOnItsCheckpoint) {
  const std::string flood = "'head -c 1048576 /dev/zero | tr \"\\0\" \"\\1\"; "
                            "head -c 1048576 /dev/zero | tr \"\\0\" \"\\1\" >&2'";
  make_skill("flood",
             "  flow:\n    type: graph\n    graph:\n      name: flood\n      steps:\n"
             "        - {id: one, run: {type: cli-tool, command: sh, args: [-c, " + flood + "]}}\n"
             "        - {id: two, run: {type: cli-tool, command: sh, args: [-c, " + flood + "]}}\n",
             "harness:\n  cases:\n    - {name: floods, expect: {status: sealed}}\n");
  RunResult skill = zelk({"skill", "flood"});
  EXPECT_EQ(skill.status, 1);
  EXPECT_EQ(skill.out, "");
  const auto refusal = graph_state_refusal(skill.err.substr(0, skill.err.size() - 1));
  ASSERT_TRUE(refusal) << skill.err;
  EXPECT_EQ(refusal->text, "zelk: JSON serialization failed while serializing graph state: graph state of N bytes "
                           "exceeds the 67108864-byte limit");
  EXPECT_TRUE(skill.err.ends_with("limit\n"));

  // The case's text is the run's, but for the steps' durations the state holds.
  const fs::path receipts = tmp_.path() / "flood-receipts";
  RunResult harness = zelk({"harness", "flood", "--receipt-dir", receipts.string()});
  EXPECT_EQ(harness.status, 1);
  EXPECT_EQ(harness.err, "");
  const JsonValue errors = at(parse_json(harness.out), "assertion_errors");
  ASSERT_EQ(errors.as_array().size(), 1u) << harness.out;
  const std::string error = errors.as_array()[0].as_string();
  const auto case_refusal = graph_state_refusal(error);
  ASSERT_TRUE(case_refusal) << error;
  EXPECT_EQ(case_refusal->text, "floods: " + refusal->text.substr(6));
  EXPECT_LE(std::max(case_refusal->bytes, refusal->bytes) - std::min(case_refusal->bytes, refusal->bytes), 16u);
  EXPECT_EQ(harness.out, inline_summary_text("failed", {error}, {"floods"}, parse_json("[]"), 1));
  EXPECT_FALSE(fs::exists(receipts / "runs"));
  EXPECT_EQ(stored_receipts(receipts), std::vector<fs::path>{});
}

}  // namespace
}  // namespace zelk
