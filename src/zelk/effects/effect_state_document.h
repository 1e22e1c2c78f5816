// The effect-state document and its two text forms: the pretty file the local
// store keeps, and the compact family state the hosted backend is sent. Both
// write every member of every record in declaration order (absent optionals as
// null) and every map by its keys' bytes, so equal states give equal bytes.
// The readers are strict and report refusals with " at line L column C".
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "zelk/base/json_content.h"
#include "zelk/base/json_reader.h"
#include "zelk/effects/effect_state_records.h"

namespace zelk::effects {

// A whole effect-state file: one document, then white space only. The
// schema version is read as any text; the loader judges it.
base::ReadResult<EffectStateDocument> read_effect_state_document(std::string_view text);

// One family state at the reader's position (missing collections are empty).
base::ReadResult<EffectFamilyState> read_effect_family_state(base::JsonReader& reader);

// The body of every reply of the hosted backend.
struct HostedFamilyResponse {
  EffectFamilyState state;
  uint64_t version = 0;
};
// A whole reply body: the response, then white space only.
base::ReadResult<HostedFamilyResponse> read_hosted_family_response(std::string_view text);

// A supervisor proof from parsed content (object or array of its twelve
// values), with the document's refusal texts and no position.
base::ReadResult<PaymentSupervisorProof> read_payment_supervisor_proof(const base::JsonContent& value);

// The pretty form and its final line feed. Fails with the writer's message:
// a non-finite number in recorded outputs, or outputs nested so deeply that
// the file could not be read back ("recursion limit exceeded").
std::expected<std::string, std::string> write_effect_state_document(const EffectStateDocument& document);

// {"expected_version":N,"state":<family state>} with no white space at all and
// no line feed. Fails as write_effect_state_document does.
std::expected<std::string, std::string> write_hosted_commit_body(uint64_t expected_version,
                                                                 const EffectFamilyState& state);

}  // namespace zelk::effects
