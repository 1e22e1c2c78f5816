// The admission witness that accompanies every report of a step's success:
// which step ran under which receipt, and the authority step that admitted it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk/base/reference.h"

namespace zelk::kernel {

// The authority verbs, in their declared order.
enum class AuthorityVerb {
  kRead, kWrite, kComment, kReview, kApprove, kMerge, kCreate, kUpdate, kDelete,
  kExecute, kVerify, kEstimate, kPrepare, kCommit, kReverse, kPublish, kSpawnChild
};

std::span<const std::string_view> json_enum_names(AuthorityVerb);

// Carried with a witness; the state machines never look inside it.
struct AuthorityAdmissionWitness {
  AuthorityVerb verb = AuthorityVerb::kRead;
  std::string parent_term_id;
  std::string child_term_id;
  std::optional<std::string> idempotency_key;
  std::optional<base::Reference> capability_ref;
};

struct StepAdmissionWitness {
  std::string step_id;
  std::string receipt_id;
  std::optional<AuthorityAdmissionWitness> authority;
};

}  // namespace zelk::kernel
