// The payment fixtures the end-to-end tests run: a graph whose one step
// prints a payment's packets, and the harness fixture that projects the
// run's payment ledger ("orl-tide", scenario s1).
#pragma once

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "zelk/effects/payment_testing.h"

namespace zelk::testing {

// Writes into `flows` a payment that settles: the rail skill `rail`, run as
// `command` with `argument`, which prints settled.json (the reservation of
// 1250 USD by ach to merchant-1 under idempotency key idem-1, its limit
// naming the operation, and the rail's settlement with its proof tx-1); the
// graph paid.yaml that pays through it; and the fixture settled.yaml.
inline void write_settled_payment_fixture(const std::filesystem::path& flows, const std::string& command,
                                          const std::string& argument) {
  write_file(flows / "settled.json",
             R"({"payment_reservation_packet": {"data": {"reserved_payment_authority": )" +
                 effects::testing::payment_authority_json(
                     1250, effects::testing::payment_limit_json(R"(,"operation":"payout")")) +
                 R"(, "spend_capability_ref": {"type": "grant", "uri": "cap:idem-1"}}}, )"
                 R"("effect_evidence_packet": {"data": {"rail_result": {"status": "fulfilled", "rail": "ach", )"
                 R"("amount_minor": 1250, "currency": "USD", "counterparty": "merchant-1"}, )"
                 R"("rail_proof": {"proof_ref": "tx-1", "idempotency_key": "idem-1"}}}})");
  write_file(flows / "rail/SKILL.md", "---\nname: rail\ndescription: payment rail\n---\n");
  write_file(flows / "rail/X.yaml", "skill: rail\nrunners:\n  main:\n    type: cli-tool\n    command: " + command +
                                        "\n    args: ['" + argument + "']\n");
  write_file(flows / "paid.yaml",
             "name: paid\nsteps:\n  - id: pay\n    skill: rail\n    inputs: "
             R"({"idempotency": {"key": "idem-1"}, "spend_capability_ref": {"type": "grant", "uri": "cap:idem-1"}, )"
             R"("run_id": "run-1", "reserved_payment_authority": )" +
                 effects::testing::payment_authority_json() + "}\n");
  write_file(flows / "settled.yaml",
             "name: settled\nkind: graph\ntarget: paid.yaml\n"
             "metadata: {payment_ledger_profile: orl-tide, payment_ledger_scenario_id: s1}\n"
             "expect: {status: sealed, steps: [pay]}\n");
}

// Writes into `flows` a payment refused over its cap before any rail call:
// refused.json, the graph pay.yaml whose one step prints it, and the
// fixture refused.yaml.
inline void write_refused_payment_fixture(const std::filesystem::path& flows) {
  write_file(flows / "refused.json",
             R"({"payment_reservation_packet": {"data": {"reserved_payment_authority": {"spend_capability_binding": )"
             R"({"amount_minor": 1250, "currency": "USD", "rail": "ach", "counterparty": "merchant-1", )"
             R"("idempotency_key": "idem-1"}, "child_authority": {"bounds": {"effect_limits": [{"family": )"
             R"("payment", "operation": "payout"}]}}}, "spend_capability_ref": {"type": "grant", "uri": )"
             R"("cap:idem-1"}, "payment_refusal_packet": {"reason_code": "over_cap"}}}})");
  write_file(flows / "pay.yaml", "name: pay\nsteps:\n  - {id: reserve, run: {type: cli-tool, command: cat, "
                                 "args: ['" + (flows / "refused.json").string() + "']}}\n");
  write_file(flows / "refused.yaml",
             "name: refused\nkind: graph\ntarget: pay.yaml\n"
             "metadata: {payment_ledger_profile: orl-tide, payment_ledger_scenario_id: s1}\n"
             "expect: {status: sealed, steps: [reserve]}\n");
}

}  // namespace zelk::testing
