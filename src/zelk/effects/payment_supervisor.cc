/*
 * Answers payment finality requests with settlement evidence or a typed error. The factories at
 * the end choose the implementation: the process environment selects either the local test
 * supervisor or one that refuses as not configured, and an unusable manifest gets one that repeats
 * its stored reason. Only the local test supervisor looks at the payload, through the typed
 * readers defined before it, whose errors its invoke passes on unchanged. No supervisor changes
 * after construction, so one call cannot affect the next.
 */
#include "zelk/effects/payment_supervisor.h"

#include <utility>

#include <fmt/format.h>

namespace zelk::effects {
namespace {

using SupervisorKind = PaymentFinalitySupervisorError::Kind;

// Returning std::unexpected rather than a full std::expected lets the same helper serve functions
// with different value types.
std::unexpected<PaymentFinalitySupervisorError> supervisor_error(SupervisorKind kind, std::string message = {}) {
  return std::unexpected(PaymentFinalitySupervisorError{kind, std::move(message), {}, {}});
}

class NotConfiguredSupervisor : public PaymentFinalitySupervisor {
 public:
  std::expected<PaymentFinalityEvidence, PaymentFinalitySupervisorError> invoke(const PaymentFinalityRequest&) const override {
    return supervisor_error(SupervisorKind::kNotConfigured);
  }
};

// A manifest was named but could not be read as one: every request is
// refused with the stored reason, and the file is not read again.
class UnusableSupervisor : public PaymentFinalitySupervisor {
 public:
  explicit UnusableSupervisor(std::string reason) : reason_(std::move(reason)) {}
  std::expected<PaymentFinalityEvidence, PaymentFinalitySupervisorError> invoke(const PaymentFinalityRequest&) const override {
    return supervisor_error(SupervisorKind::kInvalidEvidence, reason_);
  }

 private:
  std::string reason_;
};


// Null means the member is absent; a member holding JSON null still gives a pointer. The pointer
// refers into `payload`, so it must not outlive it.
const base::JsonValue* payload_member(const base::JsonObject& payload, std::string_view name) {
  auto it = payload.find(std::string(name));
  return it == payload.end() ? nullptr : &it->second;
}

std::unexpected<PaymentFinalitySupervisorError> payload_type_error(std::string_view name, std::string_view expected,
                                                                   const base::JsonValue& got) {
  return supervisor_error(SupervisorKind::kInvalidEvidence,
                          fmt::format("payment finality supervisor payload field {} must be {}, got {}", name,
                                      expected, payment_json_kind_name(got)));
}

// Reads a required member. JSON null counts as present, so it is reported as a wrong type and not
// as missing; an empty string is accepted.
std::expected<std::string, PaymentFinalitySupervisorError> local_text(const base::JsonObject& payload,
                                                                      std::string_view name) {
  const base::JsonValue* value = payload_member(payload, name);
  if (!value) {
    return supervisor_error(SupervisorKind::kInvalidEvidence,
                            fmt::format("payment finality supervisor payload is missing {}", name));
  }
  if (!value->is_string()) return payload_type_error(name, "string", *value);
  return value->as_string();
}

// Absent and null both read as no value, but any other non-string is an error, so a malformed
// optional field is not silently dropped.
std::expected<std::optional<std::string>, PaymentFinalitySupervisorError> local_optional_text(
    const base::JsonObject& payload, std::string_view name) {
  const base::JsonValue* value = payload_member(payload, name);
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return payload_type_error(name, "string", *value);
  return std::optional<std::string>(value->as_string());
}

std::expected<uint64_t, PaymentFinalitySupervisorError> local_amount(const base::JsonObject& payload) {
  const base::JsonValue* value = payload_member(payload, "amount_minor");
  if (!value) {
    return supervisor_error(SupervisorKind::kInvalidEvidence, "payment finality supervisor payload is missing amount_minor");
  }
  if (value->is_number()) {
    const base::JsonNumber& n = value->as_number();
    if (n.kind() == base::JsonNumber::Kind::kUnsigned) return n.as_unsigned();
    // A non-negative number may be stored as signed, so both integer kinds are accepted: 1250
    // passes either way, while -5 falls through to the type error.
    if (n.kind() == base::JsonNumber::Kind::kSigned && n.as_signed() >= 0) return static_cast<uint64_t>(n.as_signed());
  }
  return payload_type_error("amount_minor", "unsigned integer", *value);
}

class LocalTestSupervisor : public PaymentFinalitySupervisor {
 public:
  std::expected<PaymentFinalityEvidence, PaymentFinalitySupervisorError> invoke(
      const PaymentFinalityRequest& request) const override {
    const base::JsonObject& p = request.payload;
    auto status = local_optional_text(p, "skill_settlement_status");
    if (!status) return std::unexpected(std::move(status.error()));
    // An absent status is an empty optional, which never equals the literal, so it is denied too.
    // This is the one refusal here of kind kDenied; bad fields give kInvalidEvidence.
    if (*status != "fulfilled") {
      return supervisor_error(SupervisorKind::kDenied, fmt::format("payment rail result status {} is not fulfilled",
                                                                   debug_optional_text(*status)));
    }
    PaymentSupervisorSettlementEvidence e;
    e.verifier_id = std::string(kLocalPaymentVerifierId);
    // Each pair ties a payload name to the member of `e` it fills. The reading order decides which
    // error is reported when several fields are bad: these three, the amount, then the currency
    // and the key.
    for (auto [name, out] : {std::pair{"proof_ref", &e.proof_ref}, std::pair{"rail", &e.rail},
                             std::pair{"counterparty", &e.counterparty}}) {
      auto text = local_text(p, name);
      if (!text) return std::unexpected(std::move(text.error()));
      *out = std::move(*text);
    }
    auto amount = local_amount(p);
    if (!amount) return std::unexpected(std::move(amount.error()));
    e.amount_minor = *amount;
    for (auto [name, out] : {std::pair{"currency", &e.currency}, std::pair{"idempotency_key", &e.idempotency_key}}) {
      auto text = local_text(p, name);
      if (!text) return std::unexpected(std::move(text.error()));
      *out = std::move(*text);
    }
    // These go in a loop of their own because their targets are optional strings, and their
    // absence does not refuse the request.
    for (auto [name, out] : {std::pair{"payment_admission_id", &e.payment_admission_id},
                             std::pair{"money_movement_id", &e.money_movement_id},
                             std::pair{"kernel_token_digest", &e.kernel_token_digest}}) {
      auto text = local_optional_text(p, name);
      if (!text) return std::unexpected(std::move(text.error()));
      *out = std::move(*text);
    }
    // The payload has no separate locator or event reference, so both come from the proof
    // reference: "p-7" gives locator "p-7" and event "zelk-pay:test:p-7".
    e.proof_locator = e.proof_ref;
    e.proof_status = "fulfilled";
    e.settlement_status = "fulfilled";
    e.provider_event_ref = fmt::format("zelk-pay:test:{}", e.proof_ref);
    return PaymentFinalityEvidence{request.family, encode_settlement_evidence(e)};
  }
};

}  // namespace

std::shared_ptr<const PaymentFinalitySupervisor> local_payment_finality_supervisor(const base::Environment& process_env) {
  // An unset variable compares as an empty optional, so unset, "" and "true" all lead to the
  // refusing supervisor.
  if (process_env.get("ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST") == std::optional<std::string_view>("1")) {
    return std::make_shared<LocalTestSupervisor>();
  }
  return std::make_shared<NotConfiguredSupervisor>();
}

std::shared_ptr<const PaymentFinalitySupervisor> unusable_payment_finality_supervisor(std::string message) {
  return std::make_shared<UnusableSupervisor>(std::move(message));
}

}  // namespace zelk::effects
