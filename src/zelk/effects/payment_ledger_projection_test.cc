/*
 * Runs payment ledger projections against a temporary directory and compares the files they leave,
 * or the error text, with expectations written out by hand. A LedgerRun starts as a consistent
 * settled run; a test edits its receipts, outputs or metadata, calls project() or project_error(),
 * and then reads the artifact and the ledger back. The same amount, proof reference and
 * idempotency key recur in the reservation, the settlement, the rail proof and the supervisor
 * proof, so changing one of them alone is enough to provoke a refusal. The supervisor proof
 * records a receipt's id and digest at the moment prove() runs, so a test that swaps in another
 * receipt has to prove again or expect a mismatch. The last test works on event values alone and
 * touches no files.
 */
#include "zelk/effects/payment_ledger_projection.h"

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_value_read.h"
#include "zelk/receipt/seal.h"

namespace zelk::effects {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using receipt::Receipt;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// A parse failure is recorded without ending the test, and an empty object is returned so that the
// error value is never dereferenced.
JsonObject projection_outputs(const std::string& json) {
  auto value = base::deserialize_json_value(json);
  EXPECT_TRUE(value.has_value()) << json;
  return value ? value->as_object() : JsonObject{};
}

// Sets only the kind and the uri. A typed rail proof also needs a locator and a proof kind, which
// make_graph adds itself.
base::Reference ledger_reference(base::ReferenceKind kind, const std::string& uri) {
  return base::Reference{kind, base::NonEmptyString::of(uri)};
}

// Derives every identifying value from the name, so expected texts can be literals: "pay" gives id
// sha256:pay, digest sha256:digestpay and subject subject:pay.
Receipt step_receipt(const std::string& name) {
  Receipt r = receipt::build_unsigned_receipt(receipt::ReceiptSkeletonInput{
      .id = "sha256:" + name,
      .subject_kind = "skill",
      .run_id = "run",
      .step_id = name,
      .created_at = "2026-05-18T00:00:00Z",
      .seal = receipt::Seal{receipt::ClosureDisposition::kClosed, base::NonEmptyString::of("done"),
                            base::NonEmptyString::of("done"), base::DateTimeString::of("2026-05-18T00:00:00Z"),
                            base::DateTimeString::of("2026-05-18T00:00:00Z"), {}},
  });
  r.id = base::NonEmptyString::of("sha256:" + name);
  // The digest is a fixed text, not computed from the contents. Changing the acts later leaves it
  // as it is, and a test that wants a resealed receipt has to assign another digest.
  r.digest = base::NonEmptyString::of("sha256:digest" + name);
  r.subject.ref = ledger_reference(base::ReferenceKind::kHarness, "subject:" + name);
  return r;
}

// The binding supplies the amount, currency, rail, counterparty and idempotency key of the
// artifact's accrual, and the effect limit supplies its operation, "payout". The capability
// reference is a sibling of the reserved authority inside data and ends up last in evidence_refs.
const std::string kReservation =
    R"({"payment_reservation_packet": {"data": {"reserved_payment_authority": {"spend_capability_binding": {)"
    R"("amount_minor": 1250, "currency": "USD", "rail": "ach", "counterparty": "merchant-1", "idempotency_key": "idem-1"},)"
    R"( "child_authority": {"bounds": {"effect_limits": [{"family": "payment", "operation": "payout"}]}}},)"
    R"( "spend_capability_ref": {"type": "grant", "uri": "cap:idem-1"}}}})";

// The amount is spliced in as bare JSON, so "1251" becomes a number. The counterparty here differs
// from the reserved "merchant-1" on purpose: the settled artifact is expected to show the reserved
// one.
std::string settlement_json(const std::string& amount = "1250") {
  return R"({"effect_evidence_packet": {"data": {"rail_result": {"status": "fulfilled", "rail": "ach", "amount_minor": )" +
         amount + R"(, "currency": "USD", "counterparty": "elsewhere"},)"
                  R"( "rail_proof": {"proof_ref": "tx-1", "idempotency_key": "idem-1"}}}})";
}

// A run of two steps, "reserve" and "pay", sealed under one graph receipt
// whose act act_pay carries the typed rail proof, the supervisor proof of
// the spend kept in the pay step's metadata.
struct LedgerRun {
  // The member initializers have already built both step receipts and the graph receipt by now, so
  // prove() can tie the supervisor proof to a finished graph_.
  LedgerRun() {
    reserve_.outputs = projection_outputs(kReservation);
    pay_.outputs = projection_outputs(settlement_json());
    prove(evidence());
  }

  // Owns the texts, objects and receipt that a PaymentLedgerStep merely borrows, so edits made
  // between two projections are seen by the next one.
  struct LedgerTestStep {
    std::string id;
    Receipt receipt;
    JsonObject outputs;
    std::string stdout_text;
    JsonObject metadata;
  };

  // Reads the step receipts as they are at the time of the call. After a step receipt is replaced
  // the graph has to be made again, or its lineage still names the old child and the projection
  // refuses the new one.
  Receipt make_graph(const std::string& name) {
    Receipt g = step_receipt(name);
    g.seal.disposition = receipt::ClosureDisposition::kClosed;
    g.lineage = receipt::Lineage{};
    for (const LedgerTestStep* step : {&reserve_, &pay_}) {
      g.lineage->children.push_back(
          ledger_reference(base::ReferenceKind::kReceipt, "zelk:receipt:" + step->receipt.id.str()));
    }
    // The rail proof is recognised by more than its uri: the cases below that drop the locator or
    // change the proof kind are refused as if tx-1 were not there at all.
    base::Reference proof = ledger_reference(base::ReferenceKind::kVerification, "tx-1");
    proof.locator = base::NonEmptyString::of("idem-1");
    proof.proof_kind = base::ReferenceProofKind::kEffectEvidence;
    // The act id has to equal the "act_pay" of the claim in prove(). The proof sits in the
    // binding's verification_refs, where the refusal cases reach in to alter it.
    g.acts = {receipt::ReceiptAct{
        .id = base::NonEmptyString::of("act_pay"),
        .intent = receipt::Intent{base::NonEmptyString::of("pay"), base::NonEmptyString::of("invoice"), {}, {}, {}},
        .summary = base::NonEmptyString::of("paid"),
        .criterion_bindings = {receipt::CriterionBinding{base::NonEmptyString::of("paid"), {}, {}, {proof}, {}}},
        .closure = receipt::Closure{receipt::ClosureDisposition::kClosed, base::NonEmptyString::of("done"),
                                    base::NonEmptyString::of("done"), base::DateTimeString::of("2026-05-18T00:00:00Z")},
    }};
    return g;
  }

  // Agrees with the reservation in amount, currency, rail, counterparty and key, and with the
  // claim in prove(). Tests that want a disagreement change a copy.
  static PaymentSupervisorSettlementEvidence evidence() {
    PaymentSupervisorSettlementEvidence e;
    e.verifier_id = kLocalPaymentVerifierId;
    e.proof_ref = "tx-1";
    e.rail = "ach";
    e.counterparty = "merchant-1";
    e.amount_minor = 1250;
    e.currency = "USD";
    e.idempotency_key = "idem-1";
    return e;
  }

  // Keeps the supervisor's proof of `e` for `holder` (the current graph
  // receipt when none), and `e` itself.
  void prove(const PaymentSupervisorSettlementEvidence& e, const Receipt* holder = nullptr) {
    // The default is resolved at the call, so after graph_ is replaced a plain prove(evidence())
    // ties the proof to the new receipt.
    if (holder == nullptr) holder = &graph_;
    // The claim takes the holder's id and digest as they are now. Giving the holder another digest
    // afterwards leaves the stored proof naming the old one, which the resealing case relies on.
    const PaymentProofClaim claim{"tx-1",       "ach",          "merchant-1",      "USD",
                                  "idem-1",     "cap:idem-1",   "act_pay",         holder->id.str(),
                                  holder->digest.str(), 1250};
    auto proof = build_payment_supervisor_proof(e, claim);
    // A failed assertion leaves only this function, not the test, so the metadata then keeps
    // whatever proof it had before.
    ASSERT_TRUE(proof.has_value()) << proof.error().message();
    // The proof and its evidence are stored under separate keys, which lets one case edit the
    // evidence alone and the replay test erase it while keeping the proof.
    pay_.metadata[std::string(kSupervisorProofKey)] = encode_payment_supervisor_proof(*proof);
    pay_.metadata[std::string(kSupervisorEvidenceKey)] = encode_settlement_evidence(e);
  }

  // Moves the act with the typed rail proof off the graph receipt into the
  // receipt of `step`, as graph sealing leaves it.
  void move_rail_proof_to(LedgerTestStep& step) {
    // Replaces any acts the step had. A moved-from vector is only promised to be valid, so the
    // clear() that follows is what makes the graph receipt certain to carry no rail proof.
    step.receipt.acts = std::move(graph_.acts);
    graph_.acts.clear();
  }

  // Builds a fresh input from the current members on each call, with a fixed creation time. Two
  // calls without an edit between them therefore describe the same event, which the test of
  // repeated projection depends on.
  LedgerResult<void> project(const std::string& run_id = "gx_pay", const std::string& scenario = "s1") {
    PaymentLedgerProjectionInput input{dir(), run_id, "2026-05-18T00:00:00Z", &graph_, {}, scenario};
    // Reserve comes before pay because the input is read in run order. The pointers lead into this
    // LedgerRun, which outlives the call.
    for (const LedgerTestStep* step : {&reserve_, &pay_}) {
      input.steps.push_back({step->id, &step->outputs, step->stdout_text, &step->metadata, &step->receipt});
    }
    return write_payment_ledger_projection(input);
  }

  // Folds success into the text "projected", so one string comparison covers both outcomes and a
  // wrong one prints its message. A skipped run also reads "projected", so tests of skipping must
  // look at the files too.
  std::string project_error(const std::string& run_id = "gx_pay") {
    auto projected = project(run_id);
    return projected ? "projected" : projected.error().message();
  }

  // Nothing in the fixture creates this directory. Its absence after a call therefore shows that
  // the projection wrote neither an artifact nor a ledger.
  fs::path dir() const { return tmp_.path() / "receipts"; }
  // The file is named after the graph receipt's id, so the default is sha256:graph.json and a
  // second graph receipt of the same run gets a file of its own.
  fs::path artifact(const std::string& name = "graph") const {
    return dir() / "artifacts/payment-ledger/orl-tide" / ("sha256:" + name + ".json");
  }
  // Fixed to the default run id of project(); a projection under another run id would not show up
  // here.
  fs::path ledger() const { return dir() / "ledgers/gx_pay.jsonl"; }

  TempDir tmp_;
  // Members are initialized in declaration order, and make_graph reads reserve_ and pay_. Both
  // have to stay declared above graph_, or it would read receipts that are not yet constructed.
  LedgerTestStep reserve_{"reserve", step_receipt("reserve"), {}, {}, {}};
  LedgerTestStep pay_{"pay", step_receipt("pay"), {}, {}, {}};
  Receipt graph_ = make_graph("graph");
};

// The detail text of the settled projection below, in declaration order.
std::string settled_detail(const std::string& artifact_path) {
  // The event's hash and size_bytes are taken over this text, with kind first. The ledger line
  // stores the same members in sorted order, with disposition first, so hashing the detail as it
  // appears in the line gives another digest. The path goes in unescaped, which holds as long as
  // it has no character that JSON escapes.
  return R"({"kind":"payment_ledger_projected","payment_profile":"orl-tide",)"
         R"("projection_artifact_id":"orl-tide:zelk:receipt:sha256:graph","projection_artifact_path":")" +
         artifact_path +
         R"(","source_receipt_id":"zelk:receipt:sha256:graph","scenario_id":"s1","disposition":"settled"})";
}

TEST(PaymentLedgerProjection, SettledRunWritesItsArtifactAndOneEventOnce) {
  LedgerRun t;
  ASSERT_EQ(t.project_error(), "projected");
  // The reserve step supplies the accrual, yet its receipt is not among evidence_refs here. In the
  // refused run below, where that step also carries the refusal, it is listed.
  EXPECT_EQ(read_file(t.artifact()),
            "{\n"
            "  \"schema_version\": \"zelk.payment_ledger_projection.v1\",\n"
            "  \"payment_profile\": \"orl-tide\",\n"
            "  \"scenario_id\": \"s1\",\n"
            "  \"source_receipt_id\": \"zelk:receipt:sha256:graph\",\n"
            "  \"disposition\": \"settled\",\n"
            "  \"accrual\": {\n"
            "    \"amount_minor\": 1250,\n"
            "    \"currency\": \"USD\",\n"
            "    \"rail\": \"ach\",\n"
            "    \"counterparty\": \"merchant-1\",\n"
            "    \"operation\": \"payout\",\n"
            "    \"idempotency_key\": \"idem-1\",\n"
            "    \"rail_proof_refs\": [\n"
            "      \"tx-1\"\n"
            "    ]\n"
            "  },\n"
            "  \"refusal\": null,\n"
            "  \"evidence_refs\": [\n"
            "    \"subject:pay\",\n"
            "    \"zelk:receipt:sha256:pay\",\n"
            "    \"cap:idem-1\"\n"
            "  ]\n"
            "}\n");
  const std::string path = t.artifact().string();
  const std::string detail = settled_detail(path);
  // Keys are in sorted order at every level. The artifact id is the hash of the source receipt id
  // alone, while hash and size_bytes come from the detail text in its declared order.
  const std::string line =
      R"({"entry":{"data":{"detail":{"disposition":"settled","kind":"payment_ledger_projected","payment_profile":"orl-tide",)"
      R"("projection_artifact_id":"orl-tide:zelk:receipt:sha256:graph","projection_artifact_path":")" +
      path +
      R"(","scenario_id":"s1","source_receipt_id":"zelk:receipt:sha256:graph"},"kind":"payment_ledger_projected",)"
      R"("status":"completed","step_id":null},"meta":{"artifact_id":"ax_payment_ledger_projected_)" +
      base::sha256_hex("zelk:receipt:sha256:graph") + R"(","created_at":"2026-05-18T00:00:00Z","hash":")" +
      base::sha256_prefixed_hex(detail) +
      R"(","parent_artifact_id":"orl-tide:zelk:receipt:sha256:graph","producer":{"runner":"graph","skill":"orl-tide"},)"
      R"("receipt_id":"zelk:receipt:sha256:graph","redacted":false,"run_id":"gx_pay","size_bytes":)" +
      std::to_string(detail.size()) + R"(,"step_id":null},"type":"run_event","version":"1"}})" + "\n";
  EXPECT_EQ(read_file(t.ledger()), line);

  // Again with the same evidence: nothing changes.
  const std::string artifact_text = read_file(t.artifact());
  ASSERT_EQ(t.project_error(), "projected");
  EXPECT_EQ(read_file(t.artifact()), artifact_text);
  EXPECT_EQ(read_file(t.ledger()), line);

  // Another scenario for the same receipt is another artifact: refused.
  auto other = t.project("gx_pay", "s2");
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(),
            "payment ledger projection artifact already exists with different contents at " + path);
  EXPECT_EQ(read_file(t.artifact()), artifact_text);

  // A new graph receipt of the same run: its own artifact, a second line.
  t.graph_ = t.make_graph("graph2");
  // The stored proof still names sha256:graph. Without proving again, the projection for graph2
  // would be refused with a receipt_ref mismatch.
  t.prove(LedgerRun::evidence());
  ASSERT_EQ(t.project_error(), "projected");
  EXPECT_TRUE(fs::exists(t.artifact("graph2")));
  const std::string both = read_file(t.ledger());
  // The old line has to survive as an exact prefix, which shows that the second event is appended
  // and the ledger is not rewritten.
  EXPECT_EQ(both.substr(0, line.size()), line);
  EXPECT_EQ(std::count(both.begin(), both.end(), '\n'), 2);
}

// The pay step keeps its valid settlement throughout, so the refused artifact comes from
// precedence and not from a lack of settlement evidence.
TEST(PaymentLedgerProjection, RefusalFoundInStandardOutputWinsOverASettlement) {
  LedgerRun t;
  // With its outputs empty, the step's standard output is the only place left that holds its
  // reservation and refusal.
  t.reserve_.outputs.clear();
  // The last three braces of the reservation close data, the packet and the root. Cutting them
  // leaves the text open inside data, and the four braces at the end close the refusal, data, the
  // packet and the root again. The refusal is thus nested in the reservation's data and has no
  // data wrapper of its own.
  t.reserve_.stdout_text =
      kReservation.substr(0, kReservation.size() - 3) +
      R"(, "payment_refusal_packet": {"reason_code": "over_cap", "rail_call_performed": true}}}})";
  ASSERT_EQ(t.project_error(), "projected");
  // The accrual keeps the reserved terms but counts nothing: the amount is 0 instead of 1250 and
  // rail_proof_refs is empty, although the settlement names tx-1. rail_call_performed is true as
  // in the packet, while ledger_spend_recorded stays false.
  EXPECT_EQ(read_file(t.artifact()),
            "{\n"
            "  \"schema_version\": \"zelk.payment_ledger_projection.v1\",\n"
            "  \"payment_profile\": \"orl-tide\",\n"
            "  \"scenario_id\": \"s1\",\n"
            "  \"source_receipt_id\": \"zelk:receipt:sha256:graph\",\n"
            "  \"disposition\": \"refused\",\n"
            "  \"accrual\": {\n"
            "    \"amount_minor\": 0,\n"
            "    \"currency\": \"USD\",\n"
            "    \"rail\": \"ach\",\n"
            "    \"counterparty\": \"merchant-1\",\n"
            "    \"operation\": \"payout\",\n"
            "    \"idempotency_key\": \"idem-1\",\n"
            "    \"rail_proof_refs\": []\n"
            "  },\n"
            "  \"refusal\": {\n"
            "    \"reason_code\": \"over_cap\",\n"
            "    \"refused_stage\": \"reserve\",\n"
            "    \"rail_call_performed\": true,\n"
            "    \"ledger_spend_recorded\": false\n"
            "  },\n"
            "  \"evidence_refs\": [\n"
            "    \"subject:reserve\",\n"
            "    \"zelk:receipt:sha256:reserve\",\n"
            "    \"subject:pay\",\n"
            "    \"zelk:receipt:sha256:pay\",\n"
            "    \"cap:idem-1\"\n"
            "  ]\n"
            "}\n");
  EXPECT_NE(read_file(t.ledger()).find(R"("disposition":"refused")"), std::string::npos);
}

// A skip is a success, not an error: the call returns normally and not even the receipt directory
// appears.
TEST(PaymentLedgerProjection, SkippedRunsWriteNothing) {
  LedgerRun t;
  const std::function<void(LedgerRun&)> skips[] = {
      [](LedgerRun& t) { t.graph_.seal.disposition = receipt::ClosureDisposition::kFailed; },
      [](LedgerRun& t) { t.graph_.seal.disposition = receipt::ClosureDisposition::kDeferred; },
      // A refusal or settlement alone starts nothing.
      [](LedgerRun& t) {
        // The pay step still has its settlement, so this run holds both a refusal and a settlement
        // and is skipped purely because no reservation is left.
        t.reserve_.outputs = projection_outputs(R"({"payment_refusal_packet": {"data": {"reason_code": "r"}}})");
      },
      // Standard output that is an array is no evidence.
      [](LedgerRun& t) {
        t.reserve_.outputs.clear();
        // The text between the brackets is the complete reservation that works elsewhere; only the
        // type of the outermost value differs.
        t.reserve_.stdout_text = "[" + kReservation + "]";
      },
  };
  for (const auto& skip : skips) {
    // One run is shared by all the cases, so what a case changes has to be restored first. The
    // standard output is not restored, which does no harm while the case that sets it is the last
    // one.
    t.reserve_.outputs = projection_outputs(kReservation);
    t.graph_.seal.disposition = receipt::ClosureDisposition::kClosed;
    skip(t);
    EXPECT_EQ(t.project_error(), "projected");
    EXPECT_FALSE(fs::exists(t.dir()));
  }
}

// Each case spoils a fresh, valid run and expects the exact message. As checking stops at the
// first failure, the message also pins down which check caught it.
TEST(PaymentLedgerProjection, RefusesEvidenceThatDoesNotHoldTogetherAndWritesNothing) {
  const std::string kProofFieldMismatch =
      "settlement evidence supervisor proof mismatch: payment rail supervisor proof field ";
  struct Case {
    const char* name;
    std::function<void(LedgerRun&)> edit;
    std::string expected;
  };
  const Case cases[] = {
      {"a step receipt the graph does not reference",
       [](LedgerRun& t) { t.graph_.lineage->children.pop_back(); },
       "child receipt sha256:pay is not referenced by graph receipt sha256:graph"},
      {"a settled amount other than the reserved one",
       [](LedgerRun& t) { t.pay_.outputs = projection_outputs(settlement_json("1251")); },
       "settlement evidence does not match reservation evidence"},
      {"a rail proof reference without its locator",
       [](LedgerRun& t) {
         t.graph_.acts[0].criterion_bindings[0].verification_refs[0].locator.reset();
       },
       "settlement evidence proof ref tx-1 is not present as a typed payment rail proof on receipt sha256:graph"},
      {"a rail proof of effect finality",
       [](LedgerRun& t) {
         t.graph_.acts[0].criterion_bindings[0].verification_refs[0].proof_kind =
             base::ReferenceProofKind::kEffectFinality;
       },
       "settlement evidence proof ref tx-1 is not present as a typed payment rail proof on receipt sha256:graph"},
      {"no supervisor proof", [](LedgerRun& t) { t.pay_.metadata.clear(); },
       "settlement evidence proof ref tx-1 is missing supervisor proof"},
      {"stored evidence edited after the proof",
       [](LedgerRun& t) {
         PaymentSupervisorSettlementEvidence e = LedgerRun::evidence();
         // The supervisor proof holds a digest of the evidence it was built from. Changing any
         // field of the stored copy alone makes the two disagree, even one that the reservation
         // does not mention.
         e.provider_event_ref = "evt-edited";
         t.pay_.metadata[std::string(kSupervisorEvidenceKey)] = encode_settlement_evidence(e);
       },
       "settlement evidence supervisor proof mismatch: payment rail supervisor proof is invalid: stored supervisor "
       "evidence does not match the sealed evidence_digest"},
      {"a paid tool with another proof",
       [](LedgerRun& t) {
         // The settlement proves tx-1, so a paid tool that reports tx-9 has no settlement to stand
         // on, although everything else in the run still agrees.
         t.pay_.outputs["paid_echo_result"] = base::JsonObject{{"payment_proof_ref", base::JsonValue("tx-9")}};
       },
       "paid tool evidence proof ref tx-9 has no matching settlement proof"},
      {"a settlement without a proof claim and no refusal",
       [](LedgerRun& t) { t.pay_.outputs.clear(); },
       "payment ledger projection requires a rail settlement or refusal evidence packet"},
      // Graph sealing keeps the rail proof in the settling step's act: the
      // supervisor proof must then be tied to that step's receipt.
      {"the proof in the act of a step that did not settle",
       [](LedgerRun& t) {
         // Here the rail proof and the supervisor proof agree with each other, both on the reserve
         // receipt. The run is still refused, since only the graph receipt and the receipt of the
         // step that settled are searched, and the message names the graph receipt.
         t.move_rail_proof_to(t.reserve_);
         t.prove(LedgerRun::evidence(), &t.reserve_.receipt);
       },
       "settlement evidence proof ref tx-1 is not present as a typed payment rail proof on receipt sha256:graph"},
      {"the proof in the settling step, the supervisor proof tied to the graph receipt",
       [](LedgerRun& t) { t.move_rail_proof_to(t.pay_); },
       kProofFieldMismatch + "receipt_ref mismatch: expected sha256:pay, got sha256:graph"},
      {"the proof in the settling step, the supervisor proof tied to another step",
       [](LedgerRun& t) {
         t.move_rail_proof_to(t.pay_);
         t.prove(LedgerRun::evidence(), &t.reserve_.receipt);
       },
       kProofFieldMismatch + "receipt_ref mismatch: expected sha256:pay, got sha256:reserve"},
      {"the proof in the settling step, sealed again after its supervisor proof",
       [](LedgerRun& t) {
         t.move_rail_proof_to(t.pay_);
         t.prove(LedgerRun::evidence(), &t.pay_.receipt);
         // The id stays sha256:pay, so the receipt_ref comparison passes and the failure comes
         // from the digest: sha256:resealed against the recorded sha256:digestpay.
         t.pay_.receipt.digest = base::NonEmptyString::of("sha256:resealed");
       },
       kProofFieldMismatch + "receipt_digest mismatch: expected sha256:resealed, got sha256:digestpay"},
      {"the proof on the graph receipt, the supervisor proof tied to the settling step",
       [](LedgerRun& t) { t.prove(LedgerRun::evidence(), &t.pay_.receipt); },
       kProofFieldMismatch + "receipt_ref mismatch: expected sha256:graph, got sha256:pay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerRun fresh;
    c.edit(fresh);
    EXPECT_EQ(fresh.project_error(), c.expected);
    // Even the directory must not exist, so every one of these checks has to run before the first
    // write.
    EXPECT_FALSE(fs::exists(fresh.dir()));
  }
}

// Where the rail proof was found does not change what is projected: the artifact is still named
// after the graph receipt and gives it as its source.
TEST(PaymentLedgerProjection, FindsTheRailProofInTheSettlingStepsReceipt) {
  LedgerRun t;
  t.move_rail_proof_to(t.pay_);
  t.prove(LedgerRun::evidence(), &t.pay_.receipt);
  ASSERT_EQ(t.project_error(), "projected");
  const base::JsonValue projection = *base::deserialize_json_value(read_file(t.artifact()));
  EXPECT_EQ(*projection.find("disposition"), base::JsonValue("settled"));
  EXPECT_EQ(*projection.find("source_receipt_id"), base::JsonValue("zelk:receipt:sha256:graph"));
  const std::string ledger = read_file(t.ledger());
  EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 1);
}

// A later run whose spend was already sealed answers the pay step with a
// receipt of its own that names the sealed one; the supervisor proof, kept
// from the sealing and without evidence to re-derive it, is tied to that
// sealed receipt. A new graph receipt gets its own artifact, naming the
// sealed receipt as the paying run did, and a further line of the ledger;
// a step receipt that names no sealed receipt, or another, is refused.
TEST(PaymentLedgerProjection, AReplayedSpendIsProvedByTheSealedReceiptItsStepNames) {
  // An empty error marks the case that must succeed; the others give the exact refusal.
  struct Case {
    const char* name;
    std::function<base::Reference(const Receipt& sealed)> named;  // what the answer names
    std::string error;
  } cases[] = {
      {"the sealed receipt",
       [](const Receipt& sealed) { return sealed_effect_receipt_reference(sealed.id.str(), sealed.digest.str()); }, ""},
      {"no sealed receipt", [](const Receipt&) { return ledger_reference(base::ReferenceKind::kGrant, "cap:idem-1"); },
       "settlement evidence supervisor proof mismatch: payment rail supervisor proof field receipt_ref mismatch: "
       "expected sha256:pay-again, got sha256:pay"},
      {"another digest",
       [](const Receipt& sealed) { return sealed_effect_receipt_reference(sealed.id.str(), "sha256:other"); },
       "settlement evidence supervisor proof mismatch: payment rail supervisor proof field receipt_ref mismatch: "
       "expected sha256:pay-again, got sha256:pay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerRun t;
    t.move_rail_proof_to(t.pay_);
    t.prove(LedgerRun::evidence(), &t.pay_.receipt);
    ASSERT_EQ(t.project_error(), "projected");
    const std::string first = read_file(t.artifact());
    const std::string first_line = read_file(t.ledger());

    // A copy is needed because the next line replaces the step's receipt, while the acts and the
    // named reference are still taken from the sealed one.
    const Receipt sealed = t.pay_.receipt;
    t.pay_.receipt = step_receipt("pay-again");
    // With the act copied, the typed rail proof is found on the new receipt too. What remains to
    // be shown is why a supervisor proof naming sha256:pay may stand for sha256:pay-again.
    t.pay_.receipt.acts = sealed.acts;
    // The grant reference is the only link from the new receipt back to the sealed one. It has to
    // give both id and digest: a right id with another digest is refused just like no link.
    t.pay_.receipt.authority.grant_refs.push_back(c.named(sealed));
    t.pay_.metadata.erase(std::string(kSupervisorEvidenceKey));
    // Made after the step's receipt was replaced, so that the lineage names pay-again. make_graph
    // also puts the rail proof act back on the graph, and clearing it forces the lookup to the
    // step's receipt.
    t.graph_ = t.make_graph("graph-again");
    t.graph_.acts.clear();
    if (!c.error.empty()) {
      EXPECT_EQ(t.project_error(), c.error);
      EXPECT_FALSE(fs::exists(t.artifact("graph-again")));
      // The first projection's line must stay alone and unchanged: a refused replay adds nothing
      // to a ledger that already exists.
      EXPECT_EQ(read_file(t.ledger()), first_line);
      continue;
    }
    ASSERT_EQ(t.project_error(), "projected");
    // Only the source receipt and the step's subject change. The entry zelk:receipt:sha256:pay is
    // left as it was, because the artifact must go on naming the sealed receipt and not pay-again.
    // The counts 12 and 11 are the lengths of the texts being replaced.
    std::string expected = first;
    expected.replace(expected.find("sha256:graph"), 12, "sha256:graph-again");
    expected.replace(expected.find("subject:pay"), 11, "subject:pay-again");
    EXPECT_EQ(read_file(t.artifact("graph-again")), expected);
    EXPECT_EQ(read_file(t.artifact()), first);
    const std::string lines = read_file(t.ledger());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2);
    EXPECT_TRUE(lines.starts_with(first_line));
  }
}

TEST(PaymentLedgerProjection, UnsafeRunIdsWriteNothing) {
  LedgerRun t;
  // Covers the empty id, a dot, a path separator, a climb to the parent directory, a space and a
  // letter outside ASCII.
  for (const char* run_id : {"", "gx_a.b", "gx/a", "../gx", "gx a", "gx_é"}) {
    SCOPED_TRACE(run_id);
    // The id is put into the message as it stands, so the empty one leaves two spaces in a row:
    // "run id  is not safe".
    EXPECT_EQ(t.project_error(run_id),
              fmt::format("payment ledger projection run id {} is not safe for a local ledger file", run_id));
    EXPECT_FALSE(fs::exists(t.dir()));
  }
  EXPECT_EQ(ensure_safe_ledger_run_id("gx_Run-9"), std::nullopt);
}

TEST(PaymentLedgerProjection, ReadsTheLinesAlreadyInTheLedger) {
  LedgerRun t;
  ASSERT_EQ(t.project_error(), "projected");
  const std::string line = read_file(t.ledger());
  const std::string foreign = R"({"entry":{"type":"run_event","data":{"kind":"other"}}})";
  // Blank lines, carriage returns and other events are passed over.
  write_file(t.ledger(), "\n  \n" + foreign + "\r\n" + line.substr(0, line.size() - 1) + "\r\n");
  const std::string before = read_file(t.ledger());
  ASSERT_EQ(t.project_error(), "projected");
  EXPECT_EQ(read_file(t.ledger()), before);

  // A last line without its line feed keeps a line of its own.
  write_file(t.ledger(), foreign);
  ASSERT_EQ(t.project_error(), "projected");
  // The line feed that foreign lacks is added before the event; without it the two objects would
  // share one line and later reads of the ledger would fail to parse.
  EXPECT_EQ(read_file(t.ledger()), foreign + "\n" + line);

  // The matching event stands on the second line, yet the call fails, so an unreadable line is not
  // passed over in search of a match.
  write_file(t.ledger(), "not json\n" + line);
  // Searching backwards from position 0 can only match at the start, so this compares the prefix
  // and leaves the parser's own wording open.
  EXPECT_EQ(t.project_error().rfind("payment ledger projection event JSON failed at " + t.ledger().string() + ": ", 0), 0u);

  std::string edited = line;
  // The literal is 16 characters long. The source receipt and artifact id stay the same, so the
  // line still counts as this projection's event and its changed content is refused instead of
  // being joined by a second event.
  edited.replace(edited.find("\"redacted\":false"), 16, "\"redacted\":true");
  write_file(t.ledger(), edited);
  EXPECT_EQ(t.project_error(),
            "payment ledger projection event already exists with different contents at " + t.ledger().string());
  EXPECT_EQ(read_file(t.ledger()), edited);
}

// A ledger file that is a link, or that has another name too, is never
// written through: the event is refused naming why, and the file it leads
// to, or shares its content with, stays as it was.
TEST(PaymentLedgerProjection, ALedgerThatIsALinkOrHasAnotherNameIsNeverWrittenThrough) {
  struct Case {
    const char* name;
    bool hard_link;
    std::string why;  // "{}" for the ledger's path
  };
  const Case cases[] = {
      {"a symbolic link", false, "{} is a symbolic link, which store writes and zelk verify never follow"},
      {"a file of two names", true, "Too many links (os error 31)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerRun t;
    const fs::path elsewhere = t.tmp_.path() / "elsewhere.jsonl";
    const std::string foreign = R"({"entry":{"type":"run_event","data":{"kind":"other"}}})" "\n";
    // The file has to exist before the loop goes on, because a hard link can only be made to an
    // existing file. It holds a valid foreign event, so the refusal cannot be blamed on its
    // contents.
    write_file(elsewhere, foreign);
    // No projection has run yet, so the ledger's directory does not exist and neither kind of link
    // could be created in it.
    fs::create_directories(t.ledger().parent_path());
    if (c.hard_link) {
      fs::create_hard_link(elsewhere, t.ledger());
    } else {
      fs::create_symlink(elsewhere, t.ledger());
    }
    std::string why = c.why;
    // The temporary path is known only at run time, so it is filled in here. The text of the hard
    // link case has no placeholder and stays as it is.
    if (const size_t at = why.find("{}"); at != std::string::npos) why.replace(at, 2, t.ledger().string());
    EXPECT_EQ(t.project_error(),
              "payment ledger projection event I/O failed at " + t.ledger().string() + ": " + why);
    EXPECT_EQ(read_file(elsewhere), foreign);
  }
}

TEST(PaymentLedgerEvent, MatchesOnlyWrappedProjectionEventsOfTheSameArtifact) {
  const PaymentLedgerEventSubject subject{"orl-tide:zelk:receipt:r", "/x.json", "zelk:receipt:r", "s", true};
  const base::JsonValue event = build_payment_ledger_event("run", "t", subject, payment_ledger_event_detail(subject));
  EXPECT_TRUE(payment_ledger_event_matches(event, subject));
  EXPECT_EQ(event.find("entry")->find("data")->find("detail")->find("disposition")->as_string(), "refused");
  EXPECT_EQ(*event.find("entry")->find("version"), base::JsonValue("1"));
  // The inner entry holds all the same data, but without the outer "entry" member it does not
  // count as a ledger event.
  EXPECT_FALSE(payment_ledger_event_matches(*event.find("entry"), subject));
  PaymentLedgerEventSubject other = subject;
  other.projection_artifact_id = "orl-tide:zelk:receipt:q";
  // The source receipt is the same in both subjects, so a differing artifact id alone is enough to
  // prevent a match.
  EXPECT_FALSE(payment_ledger_event_matches(event, other));
  // The artifact id depends on the source receipt alone.
  const base::JsonValue again = build_payment_ledger_event("other-run", "t", subject, "{}");
  EXPECT_EQ(*again.find("entry")->find("meta")->find("artifact_id"),
            *event.find("entry")->find("meta")->find("artifact_id"));
}

}  // namespace
}  // namespace zelk::effects
