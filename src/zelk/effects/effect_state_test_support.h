// Shared by the effect-state tests: sample records, and the python hosted
// backend (tests/support/effect_state_peer.py) on an ephemeral loopback port,
// its files in a directory of the test's.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/json_content.h"
#include "zelk/effects/effect_state_records.h"
#include "zelk/effects/effect_state_rules.h"
#include "zelk/process/python_peer_testing.h"

namespace zelk::effects::testing {

// Fixes the first two parts of the key, so two sample records share a key exactly when their texts
// are equal.
inline EffectIdempotencyKey key_of(std::string key) { return {"rail-x", "payee", std::move(key)}; }

// Only the key and the amount vary. With an amount of 40 the intent agrees with proof() for the
// same key on rail, counterparty, currency, capability and act, so a test can make a mismatch by
// changing the amount alone.
inline EffectFinalityIntent intent(std::string key, uint64_t amount) {
  return EffectFinalityIntent{.idempotency_key = key_of(std::move(key)),
                              .rail = "rail-x",
                              .amount_minor = amount,
                              .currency = "USD",
                              .counterparty = "payee",
                              .spend_capability_ref = "cap:1",
                              .act_id = "act_pay"};
}

// Takes the key as plain text, because the proof holds only that text and not the three-part key
// that key_of() builds. The amount is fixed at 40, the figure that entry(), mutation() and plan()
// use too.
inline PaymentSupervisorProof proof(std::string key) {
  return PaymentSupervisorProof{.verifier_id = "zelk.payment_rail_supervisor.local.v1",
                                .proof_ref = "proof:1",
                                .rail = "rail-x",
                                .counterparty = "payee",
                                .amount_minor = 40,
                                .currency = "USD",
                                .idempotency_key = std::move(key),
                                .spend_capability_ref = "cap:1",
                                .act_id = "act_pay",
                                .receipt_ref = "receipt:1",
                                .receipt_digest = "sha256:00",
                                .evidence_digest = "sha256:11"};
}

// Builds an entry that agrees with its own proof: both carry the same key text, receipt reference,
// receipt digest, proof reference, amount and currency. A test that changes one of these on one
// side only gets an inconsistent record.
inline EffectIdempotencyEntry entry(std::string key, base::JsonObject outputs = {}) {
  // The key is copied here, not moved, because proof(key) below still needs its text.
  return EffectIdempotencyEntry{.idempotency_key = key_of(key),
                                .receipt_ref = "receipt:1",
                                .receipt_created_at = "2024-03-01T00:00:00Z",
                                .receipt_digest = "sha256:00",
                                .rail_proof_ref = "proof:1",
                                .supervisor_proof = proof(key),
                                .amount_minor = 40,
                                .currency = "USD",
                                .outputs = std::move(outputs)};
}

// Status and recovery state are taken separately and not checked against each other, so a test can
// build any pairing, including ones that do not belong together.
inline EffectMutation mutation(std::string key, EffectMutationStatus status, EffectRecoveryState state) {
  return EffectMutation{.idempotency_key = key_of(std::move(key)),
                        .rail = "rail-x",
                        .amount_minor = 40,
                        .currency = "USD",
                        .counterparty = "payee",
                        .status = status,
                        .proof_ref = "proof:1",
                        .recovery_state = state};
}

// The capability is a parameter, unlike the fixed "cap:1" of the other samples, so a test can let
// two keys claim one capability or give each key its own.
inline EffectCapabilityConsumption consumption(std::string capability, std::string key) {
  return EffectCapabilityConsumption{.capability_ref = std::move(capability),
                                     .idempotency_key = key_of(std::move(key)),
                                     .receipt_ref = "receipt:1",
                                     .recovery_state = EffectRecoveryState::kSealed};
}

// Shares the authority "auth-1" with period_scope(), so a plan holding both scopes names a single
// authority.
inline PaymentRunSpendScope run_scope(uint64_t cap, std::string run_id = "run-1") {
  return PaymentRunSpendScope{.run_id = std::move(run_id), .authority_ref = "auth-1", .max_per_run_units = cap};
}

// The defaults describe one daily window. Passing another window_start gives a scope that differs
// from the default one only in its window.
inline PaymentPeriodSpendScope period_scope(uint64_t cap, std::string window_start = "2024-03-01",
                                            std::string period = "daily") {
  return PaymentPeriodSpendScope{.authority_ref = "auth-1",
                                 .period = std::move(period),
                                 .window_start = std::move(window_start),
                                 .max_per_period_units = cap};
}

// Either scope may be nullopt, so the run limit and the period limit can be tried alone, together
// or not at all. The amount stays 40, and the caps passed to the scopes are chosen against that
// figure.
inline PaymentSpendPlan plan(std::string key, std::optional<PaymentRunSpendScope> run,
                             std::optional<PaymentPeriodSpendScope> period) {
  return PaymentSpendPlan{.idempotency_key = key_of(std::move(key)),
                          .spend_capability_ref = "cap:1",
                          .rail = "rail-x",
                          .counterparty = "payee",
                          .currency = "USD",
                          .act_id = "act_pay",
                          .run_scope = std::move(run),
                          .period_scope = std::move(period),
                          .family = "payment",
                          .amount_minor = 40};
}

// The python backend, killed with its process group when the object goes.
class HostedPeer {
 public:
  // Starts the peer and takes the port from its first output line: "ready 43121" gives 43121. Any
  // line without that prefix leaves port_ at 0.
  explicit HostedPeer(std::filesystem::path dir) : dir_(std::move(dir)), peer_("effect_state_peer.py", {dir_.string()}) {
    const std::string& seen = peer_.first_line();
    if (seen.starts_with("ready ")) port_ = std::stoi(seen.substr(6));
    // EXPECT is used because gtest's fatal assertions cannot be used in a constructor. The test is
    // marked as failed but goes on, with port 0.
    EXPECT_NE(port_, 0) << "peer did not start: " << seen;
  }

  int port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }

  // The backend configuration for this peer; `endpoint_path` follows the port.
  std::string backend_json(const std::string& token = "tok-secret", const std::string& endpoint_path = "",
                           const std::string& host = "127.0.0.1") const {
    return R"({"kind":"hosted_transactional","tenant_id":"t1","store_ref":"zelk:hosted-effect-state",)"
           R"("endpoint_url":"http://)" +
           host + ":" + std::to_string(port_) + endpoint_path + R"(","bearer_token":")" + token +
           R"(","allowed_families":["payment"]})";
  }

  // The actions the next requests take, in order (see the peer's usage text).
  void script(const std::string& json_list) const {
    // The directory is the one the peer got as its argument, which is how the two sides share the
    // file.
    zelk::testing::write_file(dir_ / "script.json", json_list);
  }
  // Every request received so far, byte for byte.
  std::vector<std::string> requests() const {
    std::vector<std::string> out;
    // Without a log file the answer is an empty list, so a test can check that nothing was sent.
    if (!std::filesystem::exists(dir_ / "log.jsonl")) return out;
    const std::string log = zelk::testing::read_file(dir_ / "log.jsonl");
    size_t start = 0;
    while (start < log.size()) {
      const size_t end = log.find('\n', start);
      // Each line of the log is one request written as a JSON string. Parsing undoes the escapes,
      // so the line breaks inside a request come back as real ones.
      auto line = base::parse_json_content(log.substr(start, end - start));
      // An unreadable line fails the test but is then skipped, so the remaining requests are still
      // returned.
      EXPECT_TRUE(line.has_value());
      if (line) out.push_back(line->as_string());
      start = end + 1;
    }
    return out;
  }
  // What the backend stores, as its file holds it ("" before any commit).
  std::string stored() const {
    const auto path = dir_ / "state.json";
    return std::filesystem::exists(path) ? zelk::testing::read_file(path) : std::string();
  }

 private:
  // Must stay declared before peer_: members are initialised in declaration order, and the
  // arguments of peer_ read dir_.
  std::filesystem::path dir_;
  process::testing::PythonPeer peer_;
  // Stays 0 until the constructor has read a port, which is what its check relies on.
  int port_ = 0;
};

}  // namespace zelk::effects::testing
