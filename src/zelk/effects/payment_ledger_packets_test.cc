/*
 * Feeds small JSON texts to the packet readers and compares what comes back with one expected text
 * per case. Each table row is parsed into step outputs, read, and flattened to a string, so a
 * value, an absent packet and a refusal are all checked by the same comparison. The refusal texts
 * are spelled out in full, which ties these cases to the wording of the error messages as well as
 * to the choice of error. The last test calls the two settlement cross-checks directly on
 * hand-built evidence. The cases share no state but constant fragments, so their order does not
 * matter.
 */
#include "zelk/effects/payment_ledger_packets.h"

#include <gtest/gtest.h>

#include "zelk/base/json_value_read.h"

namespace zelk::effects {
namespace {

using base::JsonObject;

// A text that does not parse fails the test without stopping it, and the empty object returned
// lets the remaining cases run. The text must hold an object, since as_object is called on
// whatever was parsed.
JsonObject ledger_outputs(const std::string& json) {
  auto value = base::deserialize_json_value(json);
  EXPECT_TRUE(value.has_value()) << json;
  return value ? value->as_object() : JsonObject{};
}

// A reservation packet whose binding is `binding` (members inside the
// braces) and whose payment limits are `limits`, nested as the runner writes it.
std::string reservation_json(const std::string& binding, const std::string& limits,
                             const std::string& extra_data = "") {
  // The limits become siblings of the binding inside reserved_payment_authority, while the extra
  // data lands beside spend_capability_ref. A comma is written before the limits, so they may not
  // be empty; extra data must bring its own leading comma.
  return R"({"payment_reservation_packet": {"data": {"reserved_payment_authority": {"spend_capability_binding": {)" +
         binding + "}, " + limits + R"(}, "spend_capability_ref": {"type": "grant", "uri": "cap:idem-1"})" +
         extra_data + "}}}";
}

// Members only, without the outer braces, so that a case can place them in the nested binding or
// in the top-level one.
constexpr const char* kBinding =
    R"("amount_minor": 1250, "currency": "USD", "rail": "ach", "counterparty": "merchant-1", "idempotency_key": "idem-1")";
// The operation in the expected texts comes from here and not from the binding: "payout" is found
// in the limit whose family is "payment".
constexpr const char* kChildLimit =
    R"("child_authority": {"bounds": {"effect_limits": [{"family": "payment", "operation": "payout"}]}})";

// The amount is pasted in as raw JSON, so 250.0, 1e20 or a quoted "250" reaches the parser just as
// written. The other members repeat those of kBinding, which leaves the amount as the one thing
// that varies.
std::string binding_with_amount(const std::string& amount) {
  return R"("amount_minor": )" + amount +
         R"(, "currency": "USD", "rail": "ach", "counterparty": "merchant-1", "idempotency_key": "idem-1")";
}

// Folds the three outcomes into one text: the refusal's message, "none" for an absent packet, or
// the seven members joined by spaces. The outer result must be tested before the optional within
// it.
std::string reservation_outcome(const LedgerResult<std::optional<PaymentReservationEvidence>>& read) {
  if (!read) return read.error().message();
  if (!*read) return "none";
  const PaymentReservationEvidence& r = **read;
  return std::to_string(r.amount_minor) + " " + r.currency + " " + r.rail + " " + r.counterparty + " " + r.operation +
         " " + r.idempotency_key + " " + r.spend_capability_ref;
}

// Several rows lack more than one member, which fixes the order of the checks: with amount, rail
// and counterparty all absent the amount is named, and with a good amount the empty currency is
// named before the absent counterparty.
TEST(PaymentLedgerPackets, ReadsReservationsAndRefusesTheirFirstBadMember) {
  const std::string full = "1250 USD ach merchant-1 payout idem-1 cap:idem-1";
  struct Case {
    const char* name;
    std::string outputs;
    std::string expected;
  };
  // The float rows sit on both sides of the uint64_t limit. Doubles just below 2^64 are 2048
  // apart, so 18446744073709549568 is the last one that fits, and the next, 18446744073709551616,
  // is 2^64 itself and must be refused. In the parent row the http limit and the bare "x" are
  // passed over until the payment limit gives "refund".
  const Case cases[] = {
      {"no packet", R"({"other": {"data": {}}})", "none"},
      {"packet without a binding", R"({"payment_reservation_packet": {"data": {"spend_capability_ref": {}}}})", "none"},
      {"nested binding", reservation_json(kBinding, kChildLimit), full},
      {"nested binding given as a string falls back to the top-level one",
       R"({"payment_reservation_packet": {"data": {"reserved_payment_authority": {"spend_capability_binding": "x", )" +
           std::string(kChildLimit) + R"(}, "spend_capability_binding": {)" + kBinding +
           R"(}, "spend_capability_ref": {"type": "grant", "uri": "cap:idem-1"}}}})",
       full},
      {"float amount that is whole", reservation_json(binding_with_amount("250.0"), kChildLimit),
       "250 USD ach merchant-1 payout idem-1 cap:idem-1"},
      {"largest float below 2^64", reservation_json(binding_with_amount("18446744073709549568.0"), kChildLimit),
       "18446744073709549568 USD ach merchant-1 payout idem-1 cap:idem-1"},
      {"float amount of 2^64 is refused, not capped",
       reservation_json(binding_with_amount("18446744073709551616.0"), kChildLimit),
       "payment ledger projection evidence field spend_capability_binding.amount_minor has an invalid value"},
      {"float amount of 1e20", reservation_json(binding_with_amount("1e20"), kChildLimit),
       "payment ledger projection evidence field spend_capability_binding.amount_minor has an invalid value"},
      {"negative amount", reservation_json(binding_with_amount("-1"), kChildLimit),
       "payment ledger projection evidence field spend_capability_binding.amount_minor has an invalid value"},
      {"fractional amount", reservation_json(binding_with_amount("2.5"), kChildLimit),
       "payment ledger projection evidence field spend_capability_binding.amount_minor has an invalid value"},
      {"amount as a string", reservation_json(binding_with_amount("\"250\""), kChildLimit),
       "payment ledger projection evidence field spend_capability_binding.amount_minor has an invalid value"},
      {"absent amount", reservation_json(R"("currency": "USD")", kChildLimit),
       "payment ledger projection evidence is missing spend_capability_binding.amount_minor"},
      {"empty currency is missing",
       reservation_json(R"("amount_minor": 1, "currency": "", "rail": "ach")", kChildLimit),
       "payment ledger projection evidence is missing spend_capability_binding.currency"},
      {"limit only under the parent",
       reservation_json(kBinding,
                        R"("child_authority": {"bounds": {"effect_limits": [{"family": "http", "operation": "get"}]}},)"
                        R"( "parent_authority": {"bounds": {"effect_limits": ["x", {"family": "payment", "operation": "refund"}]}})"),
       "1250 USD ach merchant-1 refund idem-1 cap:idem-1"},
      {"no payment limit", reservation_json(kBinding, R"("child_authority": {})"),
       "payment ledger projection evidence is missing reserved_payment_authority.*.bounds.effect_limits[].operation"},
      {"capability reference without uri",
       R"({"payment_reservation_packet": {"data": {"spend_capability_binding": {)" + std::string(kBinding) +
           R"(}, "reserved_payment_authority": {)" + kChildLimit + R"(}, "spend_capability_ref": "cap:idem-1"}}})",
       "payment ledger projection evidence is missing spend_capability_ref.uri"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonObject outputs = ledger_outputs(c.outputs);
    auto read = read_payment_reservation_packet(outputs);
    EXPECT_EQ(reservation_outcome(read), c.expected);
    // The presence check must agree with the full read on every row: true or false just as a
    // reservation was read or not, and the very same error when the read refuses.
    auto has = has_payment_reservation_packet(outputs);
    if (read) {
      EXPECT_EQ(has.value(), read->has_value());
    } else {
      EXPECT_EQ(has.error(), read.error());
    }
  }
}

// The proof claim decides whether there is a settlement at all: a complete result alone reads as
// "none", while a claim alone is refused for its missing result. Rows lacking both amount and
// currency show that the amount is checked first.
TEST(PaymentLedgerPackets, ReadsSettlementsOnlyWithARailProofClaim) {
  const std::string proof = R"("rail_proof": {"proof_ref": "tx-1", "idempotency_key": "idem-1"})";
  const std::string result = R"("rail_result": {"amount_minor": 1250, "currency": "USD", "rail": "ach"})";
  struct Case {
    const char* name;
    std::string data;
    JsonObject metadata;
    std::string expected;
  };
  // The last row puts a string where the metadata should hold a proof object. Such a proof is
  // refused with the parser's text inside the mismatch message, and is not treated as absent.
  const Case cases[] = {
      {"a complete result without a proof claim", result, {}, "none"},
      {"a proof claim and a result", result + ", " + proof, {}, "1250 USD ach tx-1 idem-1 no proof"},
      {"a proof claim without a result", proof, {},
       "payment ledger projection evidence is missing effect_evidence_packet.data.rail_result"},
      {"a result without a currency",
       R"("rail_result": {"amount_minor": 1, "rail": "ach"}, )" + proof, {},
       "payment ledger projection evidence is missing rail_result.currency"},
      {"a result without an amount", R"("rail_result": {"rail": "ach"}, )" + proof, {},
       "payment ledger projection evidence is missing rail_result.amount_minor"},
      {"an amount of 1e20", R"("rail_result": {"amount_minor": 1e20}, )" + proof, {},
       "payment ledger projection evidence field rail_result.amount_minor has an invalid value"},
      {"a claim without a proof ref", result + R"(, "rail_proof": {"idempotency_key": "idem-1"})", {},
       "payment ledger projection evidence is missing rail_proof.proof_ref"},
      {"a malformed supervisor proof", result + ", " + proof,
       JsonObject{{std::string(kSupervisorProofKey), base::JsonValue("x")}},
       "settlement evidence supervisor proof mismatch: payment rail supervisor proof is invalid: invalid type: string "
       "\"x\", expected struct PaymentSupervisorProof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_rail_result_packet(ledger_outputs(R"({"effect_evidence_packet": {"data": {)" + c.data + "}}}"),
                                        c.metadata);
    std::string got;
    if (!read) {
      got = read.error().message();
    } else if (!*read) {
      got = "none";
    } else {
      // The ending tells whether a supervisor proof was read. Reading succeeds without one; it is
      // check_settlement_supervisor_proof that demands it later.
      const PaymentSettlementEvidence& s = **read;
      got = std::to_string(s.amount_minor) + " " + s.currency + " " + s.rail + " " + s.proof_ref + " " +
            s.idempotency_key + (s.supervisor_proof ? " proof" : " no proof");
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST(PaymentLedgerPackets, ReadsRefusalsAndPaidToolResults) {
  struct Case {
    const char* name;
    std::string outputs;
    std::string expected;
  };
  // The row with two refusals shows that the separate output is taken whole: the result is "own
  // false true", with nothing merged from the nested one. The string "true" counts as false, and
  // an empty reason code counts as missing.
  const Case cases[] = {
      {"nothing", "{}", "none"},
      {"nested in the reservation packet",
       R"({"payment_reservation_packet": {"data": {"payment_refusal_packet": {"reason_code": "cap", "rail_call_performed": true}}}})",
       "cap true false"},
      {"a separate output wins",
       R"({"payment_refusal_packet": {"data": {"reason_code": "own", "ledger_spend_recorded": true}},)"
       R"( "payment_reservation_packet": {"data": {"payment_refusal_packet": {"reason_code": "nested"}}}})",
       "own false true"},
      {"flags given as strings are false",
       R"({"payment_refusal_packet": {"data": {"reason_code": "r", "rail_call_performed": "true"}}})", "r false false"},
      {"no reason code", R"({"payment_refusal_packet": {"data": {"reason_code": ""}}})",
       "payment ledger projection evidence is missing payment_refusal_packet.reason_code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_payment_refusal_packet(ledger_outputs(c.outputs));
    // The flags are printed in a fixed order, first whether the rail was called and then whether a
    // spend was recorded, so "cap true false" means a call without a recorded spend.
    std::string got = !read    ? read.error().message()
                      : !*read ? "none"
                               : (*read)->reason_code + ((*read)->rail_call_performed ? " true" : " false") +
                                     ((*read)->ledger_spend_recorded ? " true" : " false");
    EXPECT_EQ(got, c.expected);
  }

  // A plain string is no object and so gives no evidence. Once the output is an object the
  // reference must be its direct member: one nested under "data" is not found, and the read is
  // refused.
  EXPECT_EQ(read_paid_tool_result(ledger_outputs(R"({"paid_echo_result": "tx-1"})")).value(), std::nullopt);
  EXPECT_EQ(read_paid_tool_result(ledger_outputs(R"({"paid_echo_result": {"payment_proof_ref": "tx-1"}})")).value(),
            PaidToolEvidence{"tx-1"});
  EXPECT_EQ(read_paid_tool_result(ledger_outputs(R"({"paid_echo_result": {"data": {"payment_proof_ref": "x"}}})"))
                .error()
                .message(),
            "payment ledger projection evidence is missing paid_echo_result.payment_proof_ref");
}

TEST(PaymentLedgerPackets, PaidToolsMustCarryTheSettlementsProofRef) {
  // With no paid tools there is nothing to contradict the settlement, so an empty list passes.
  // Repeated references pass too, as long as each equals the settlement's.
  EXPECT_EQ(check_paid_tool_proof_refs({}, "tx-1"), std::nullopt);
  EXPECT_EQ(check_paid_tool_proof_refs({{"tx-1"}, {"tx-1"}}, "tx-1"), std::nullopt);
  auto refused = check_paid_tool_proof_refs({{"tx-1"}, {"tx-2"}}, "tx-1");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message(), "paid tool evidence proof ref tx-2 has no matching settlement proof");

  // The two empty optionals are the supervisor proof and its evidence. The default reservation
  // agrees with none of the settlement's amounts or texts, so the message also shows that a
  // missing proof is reported ahead of any such difference.
  const PaymentSettlementEvidence unproved{1, "USD", "ach", "tx-1", "idem-1", std::nullopt, std::nullopt};
  auto missing = check_settlement_supervisor_proof(unproved, PaymentReservationEvidence{}, "act_pay", "r", "d");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->message(), "settlement evidence proof ref tx-1 is missing supervisor proof");
}

}  // namespace
}  // namespace zelk::effects
