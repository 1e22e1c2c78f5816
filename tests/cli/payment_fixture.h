// A graph skill whose steps spend through a payment rail that is a cli-tool
// script: it counts its calls in calls.txt and answers with packet.json, both
// beside the skill. Shared by the payment tests and the crash and
// concurrency tests that pay.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/test_support.h"
#include "zelk/effects/payment_testing.h"

namespace zelk::testing {

// The rail's answer when it settles: fulfilled, with a proof for `key`.
inline std::string settled_packet(std::string_view amount = "1250", std::string_view key = "idem-1") {
  return R"({"effect_evidence_packet": {"data": {"rail_result": {"status": "fulfilled", "rail": "ach", "amount_minor": )" +
         std::string(amount) +
         R"(, "currency": "USD", "counterparty": "merchant-1"}, "rail_proof": {"proof_ref": "tx-1", "idempotency_key": ")" +
         std::string(key) + R"("}}}})";
}

// One payment step: its id, its idempotency key and the authority it spends under.
struct PaymentStep {
  std::string id;
  std::string key = "idem-1";
  std::string authority = effects::testing::payment_authority_json();
  std::string run_id = "run-1";
  std::string context;  // a YAML flow mapping wiring earlier outputs in, or empty
};

// Writes the rail script and the skills "rail" and "pay" (the graph of
// `steps`) under `root`; run it as `zelk skill ./pay` from `root`.
inline void write_payment_skill(const std::filesystem::path& root, const std::vector<PaymentStep>& steps) {
  write_file(root / "rail.sh",
             "echo call >> '" + (root / "calls.txt").string() + "'\ncat '" + (root / "packet.json").string() + "'\n");
  write_file(root / "pay/rail/SKILL.md", "---\nname: rail\ndescription: payment rail\n---\n");
  write_file(root / "pay/rail/X.yaml", "skill: rail\nrunners:\n  main:\n    type: cli-tool\n    command: sh\n"
                                       "    args: ['" + (root / "rail.sh").string() + "']\n");
  // "source" prints what an earlier step could hand a payment step; it runs
  // first only in graphs whose payment steps wire its outputs in.
  write_file(root / "source.json",
             "{\"run_id\": \"run-9\", \"authority\": " + effects::testing::payment_authority_json() + "}\n");
  write_file(root / "pay/source/SKILL.md", "---\nname: source\ndescription: earlier step\n---\n");
  write_file(root / "pay/source/X.yaml", "skill: source\nrunners:\n  main:\n    type: cli-tool\n    command: cat\n"
                                         "    args: ['" + (root / "source.json").string() + "']\n");
  const bool wired = std::any_of(steps.begin(), steps.end(), [](const PaymentStep& s) { return !s.context.empty(); });
  std::string lines = wired ? "        - {id: source, skill: source}\n" : "";
  for (const PaymentStep& step : steps) {
    lines += "        - {id: " + step.id + ", skill: rail, inputs: " + R"({"idempotency": {"key": ")" + step.key +
             R"("}, "spend_capability_ref": {"type": "grant", "uri": "cap:)" + step.key +
             R"("}, "run_id": ")" + step.run_id + R"(", "reserved_payment_authority": )" + step.authority + "}" +
             (step.context.empty() ? "" : ", context: " + step.context) + "}\n";
  }
  write_file(root / "pay/SKILL.md", "---\nname: pay\ndescription: payment test\n---\n");
  write_file(root / "pay/X.yaml", "skill: pay\nrunners:\n  flow:\n    type: graph\n    graph:\n      name: payments\n"
                                  "      steps:\n" + lines);
}

}  // namespace zelk::testing
