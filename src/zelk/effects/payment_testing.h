// A payment authority that admits one spend, for tests: an operator's
// parent grant, its child term for act "act_pay", the decision selecting
// its harness, the subset proof and the single-use capability bound to a
// 1,250-cent spend of USD to "merchant-1" on rail "ach" under key "idem-1".
#pragma once

#include <string>

#include "zelk/base/json_value.h"
#include "zelk/base/json_value_read.h"

namespace zelk::effects::testing {

// Both arguments are spliced in without escaping, so they must not contain quotes or backslashes.
inline std::string payment_reference_json(std::string_view type, std::string_view uri) {
  return "{\"type\":\"" + std::string(type) + "\",\"uri\":\"" + std::string(uri) + "\"}";
}

// `extra` lands just before the closing brace, so it must be empty or start with a comma, as in
// `,"note":"x"`. The default spend of 1250 fits under both the per-call limit of 5000 and the
// per-run limit of 8000.
inline std::string payment_limit_json(std::string_view extra = "") {
  return R"({"family":"payment","unit":"USD","max_per_call_units":5000,"max_per_run_units":8000,)"
         R"("channels":["ach"],"peer":"merchant-1","idempotency_required":true,)"
         R"("authorization_form":"single_use_capability","single_use_capability":true)" +
         std::string(extra) + "}";
}

// `verbs` and `limit` are raw JSON, an array such as ["commit"] and an object, while `term_id` is
// plain text that gets its quotes here.
inline std::string payment_term_json(std::string_view term_id, std::string_view verbs, std::string_view limit) {
  return "{\"term_id\":\"" + std::string(term_id) + "\",\"principal_ref\":" +
         payment_reference_json("principal", "principal:ops") +
         ",\"resource_ref\":" + payment_reference_json("grant", "grant:payments") +
         ",\"resource_family\":\"effect\",\"verbs\":" + std::string(verbs) + ",\"bounds\":{\"effect_limits\":[" +
         std::string(limit) + "]},\"capabilities\":[\"effect_single_use_capability\"],\"issued_by_ref\":" +
         payment_reference_json("principal", "principal:root") + "}";
}

// The whole `reserved_payment_authority` object; `binding_amount` is the bound spend.
inline std::string payment_authority_json(uint64_t binding_amount = 1250,
                                          std::string_view child_limit = payment_limit_json(),
                                          std::string_view key = "idem-1", std::string_view act = "act_pay") {
  // This reference is used for both child_harness_ref members, but selected_harness_ref below
  // spells it out again; change the two together to keep them equal.
  const std::string harness = payment_reference_json("harness", "harness:child");
  // The parent keeps the default limit whatever `child_limit` is, so a test can give the child a
  // different limit while the subset proof still says "subset".
  return "{\"parent_authority\":" + payment_term_json("parent", R"(["estimate","commit"])", payment_limit_json()) +
         ",\"child_authority\":" + payment_term_json("child", R"(["commit"])", child_limit) +
         R"(,"reservation_decision":{"decision_id":"decision-1","choice":"open","inputs":{},)"
         R"("proposed_intent":{"purpose":"pay","legitimacy":"invoice"},"justification":{"summary":"due"},)"
         R"("selected_harness_ref":{"type":"harness","uri":"harness:child"}},"subset_proof":{"parent_authority_ref":)" +
         payment_reference_json("grant", "grant:payments") +
         R"(,"comparison_algorithm":"term-subset","result":"subset","compared_terms":[{"child_term_id":"child","parent_term_id":"parent","relation":"subset"}],"checked_at":"2026-01-01T00:00:00Z"},"child_harness_ref":)" +
         harness + ",\"spend_capability_binding\":{\"child_harness_ref\":" + harness +
         R"(,"act_id":")" + std::string(act) + R"(","reservation_decision_id":"decision-1","idempotency_key":")" +
         std::string(key) +
         R"(","amount_minor":)" +
         std::to_string(binding_amount) + R"(,"currency":"USD","counterparty":"merchant-1","rail":"ach"}})";
}

inline base::JsonObject payment_authority_object(uint64_t binding_amount = 1250,
                                                 std::string_view child_limit = payment_limit_json()) {
  // The parse result is dereferenced without a check, so `child_limit` must be valid JSON.
  // Returning by value keeps the object alive after the parsed temporary is gone.
  return base::deserialize_json_value(payment_authority_json(binding_amount, child_limit))->as_object();
}

}  // namespace zelk::effects::testing
