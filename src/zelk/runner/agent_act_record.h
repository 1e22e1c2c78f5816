// Governed acts: a runner's act declaration turned into the record of one act
// (purpose, reason, targets, decision, effect, actor, authority, predecessor)
// and that record sealed into a receipt of its own. Graph runs seal their
// governed turn this way; agent runs will too.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/parser/skill_source.h"
#include "zelk/receipt/receipt.h"
#include "zelk/receipt/signing.h"

namespace zelk::runner {

struct AgentActRecord {
  std::string purpose;
  std::string legitimacy;
  std::string reason;
  std::vector<base::Reference> target_refs;  // zero or one tracking item
  std::vector<base::Reference> effect_refs;  // zero or one
  base::Reference actor_ref;
  std::vector<base::Reference> credential_refs;
  std::vector<base::Reference> authority_refs;  // zero or one grant
  std::optional<base::Reference> previous_ref;
  receipt::ActForm form = receipt::ActForm::kObservation;
  receipt::DecisionChoice choice = receipt::DecisionChoice::kClose;
};

// The input `key` when it is a string: trimmed, nothing when blank (the
// default is then not tried); else the trimmed default when it is not blank.
std::optional<std::string> input_text_or_default(const base::JsonObject& inputs, std::string_view key,
                                                 const std::optional<std::string>& default_text);

// A reference of `kind` to the trimmed text of the string input `key`, or nothing.
std::optional<base::Reference> input_reference(const base::JsonObject& inputs, std::string_view key,
                                               base::ReferenceKind kind);

// The decision a decision text selects (ASCII case ignored); unknown texts close.
receipt::DecisionChoice decision_choice_for(std::string_view text);

// The act of `act`, or nothing when no purpose can be found. `answer` is read
// for the reason, `effect` for the effect reference.
std::optional<AgentActRecord> build_agent_act_record(const parser::ActDeclaration& act, const base::JsonObject& inputs,
                                                     const base::JsonValue& answer,
                                                     const std::optional<base::JsonValue>& effect,
                                                     std::vector<base::Reference> credential_refs);

struct AgentActSeal {
  std::string reason_code;
  std::string summary;
  std::string run_segment;  // the sanitised run id
  std::string segment;      // names the act: "act_<segment>", "dec_<segment>"
  std::string sealed_at;    // RFC 3339
  bool closed = true;
  receipt::ClosureDisposition disposition = receipt::ClosureDisposition::kClosed;
  // Where the answer came from (an answers file), named by the act's criterion.
  std::vector<base::Reference> evidence_refs;
};

// The receipt of one act: one act, one decision, the record's actor and
// authority, sealed under `signing`; the error is the sealing's.
std::expected<receipt::Receipt, adapters::RuntimeError> seal_agent_act_receipt(
    const AgentActSeal& seal, const AgentActRecord& record, const receipt::ReceiptSigningContext& signing);

}  // namespace zelk::runner
