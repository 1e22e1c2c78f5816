// Test helper: an effect family whose answers a test sets member by member,
// which writes every call it receives to a shared log ("<family>.<operation>")
// and keeps a small proof in step output metadata the way a settling family
// does, so graph sealing's refresh can be seen re-deriving it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/base/digest.h"
#include "zelk/runner/effect_family.h"

namespace zelk::runner::testing {

using CallLog = std::shared_ptr<std::vector<std::string>>;

// The metadata members of the test family's proof: the evidence text, and a
// proof tying the evidence's digest to the receipt that sealed the step.
inline constexpr const char* kTestEvidenceKey = "test_evidence";
inline constexpr const char* kTestProofKey = "test_proof";

inline std::string test_evidence_digest(const std::string& evidence, const std::string& receipt_id,
                                        const std::string& receipt_digest) {
  return base::sha256_prefixed_hex(evidence + "\n" + receipt_id + "\n" + receipt_digest);
}

inline base::JsonObject test_proof(const std::string& evidence, const std::string& receipt_id,
                                   const std::string& receipt_digest) {
  return base::JsonObject{{"evidence_digest", test_evidence_digest(evidence, receipt_id, receipt_digest)},
                          {"receipt_digest", receipt_digest},
                          {"receipt_ref", receipt_id}};
}

class TestEffectFamily : public EffectFamily {
 public:
  TestEffectFamily(std::string name, CallLog log) : name_(std::move(name)), log_(std::move(log)) {}

  bool allow_index = true;
  std::optional<EffectReplayRecord> replay;
  std::optional<EffectAdmission> admission;
  std::vector<base::Reference> evidence;
  std::vector<base::Reference> replay_evidence;
  // With evidence set, the rail-result hook stores it and its proof in the output's metadata.
  std::optional<std::string> rail_evidence;
  // A failure for the operation of that name.
  std::map<std::string, EffectFamilyError> failures;

  std::string_view family_name() const override { return name_; }

  bool allows_runtime_index(const EffectStepView&) const override {
    called("allows_runtime_index");
    return allow_index;
  }
  EffectResult<std::optional<EffectReplayRecord>> replay_lookup(const EffectStepView&) const override {
    if (auto failed = fail("replay_lookup")) return std::unexpected(*failed);
    return replay;
  }
  EffectResult<void> recovery_lookup(const EffectStepView&) const override { return result("recovery_lookup"); }
  EffectResult<std::optional<EffectAdmission>> admit_effect(const EffectStepView&) const override {
    if (auto failed = fail("admit_effect")) return std::unexpected(*failed);
    return admission;
  }
  EffectResult<void> check_effect_output(const parser::GraphStep&, const EffectFamilyBinding&,
                                         adapters::SkillOutput& output, const base::JsonObject& outputs) const override {
    output.metadata["test_checked_outputs"] = base::JsonValue(outputs);
    return result("check_effect_output");
  }
  EffectResult<void> record_rail_result(const EffectCompletion& completion) const override {
    if (rail_evidence) {
      completion.output.metadata[kTestEvidenceKey] = *rail_evidence;
      completion.output.metadata[kTestProofKey] =
          test_proof(*rail_evidence, completion.receipt.id.str(), completion.receipt.digest.str());
    }
    return result("record_rail_result");
  }
  EffectResult<void> persist_effect_state(const EffectCompletion&) const override {
    return result("persist_effect_state");
  }
  EffectResult<void> record_replayed_proof(const parser::GraphStep&, const EffectReplayRecord&,
                                           adapters::SkillOutput& output) const override {
    output.metadata["test_replayed"] = true;
    return result("record_replayed_proof");
  }
  EffectResult<void> replay_outcome(const parser::GraphStep&, const EffectReplayRecord&, const receipt::Receipt&,
                                    const adapters::SkillOutput&, const std::vector<base::Reference>&) const override {
    return result("replay_outcome");
  }
  // Refuses evidence that no longer matches the digest sealed with it, then
  // ties the proof to the re-sealed receipt.
  EffectResult<void> refresh_supervisor_proof(adapters::SkillOutput& output,
                                              const receipt::Receipt& receipt) const override {
    if (auto failed = fail("refresh_supervisor_proof")) return std::unexpected(*failed);
    const base::JsonValue* proof = output.metadata.contains(kTestProofKey) ? &output.metadata.at(kTestProofKey) : nullptr;
    const base::JsonValue* held = output.metadata.contains(kTestEvidenceKey) ? &output.metadata.at(kTestEvidenceKey) : nullptr;
    if (proof == nullptr || held == nullptr) return {};
    const std::string evidence = held->as_string();
    const std::string sealed = test_evidence_digest(evidence, proof->find("receipt_ref")->as_string(),
                                                    proof->find("receipt_digest")->as_string());
    if (sealed != proof->find("evidence_digest")->as_string()) {
      return std::unexpected(EffectFamilyError::failed(name_, "refreshing supervisor proof metadata",
                                                       "stored evidence does not match the sealed evidence_digest"));
    }
    output.metadata[kTestProofKey] = test_proof(evidence, receipt.id.str(), receipt.digest.str());
    return {};
  }
  EffectResult<std::vector<base::Reference>> evidence_refs(const EffectFamilyBinding&) const override {
    if (auto failed = fail("evidence_refs")) return std::unexpected(*failed);
    return evidence;
  }
  EffectResult<std::vector<base::Reference>> replay_evidence_refs(const EffectReplayRecord&) const override {
    if (auto failed = fail("replay_evidence_refs")) return std::unexpected(*failed);
    return replay_evidence;
  }

 private:
  void called(const std::string& operation) const { log_->push_back(name_ + "." + operation); }
  std::optional<EffectFamilyError> fail(const std::string& operation) const {
    called(operation);
    auto it = failures.find(operation);
    return it == failures.end() ? std::nullopt : std::optional<EffectFamilyError>(it->second);
  }
  EffectResult<void> result(const std::string& operation) const {
    if (auto failed = fail(operation)) return std::unexpected(*failed);
    return {};
  }

  std::string name_;
  CallLog log_;
};

}  // namespace zelk::runner::testing
