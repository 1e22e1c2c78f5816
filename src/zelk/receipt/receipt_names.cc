/*
 * Supplies the written names of the receipt enumerations, with one json_enum_names overload
 * generated per type by a macro. The argument's type picks the overload and its value is ignored.
 * Each overload returns a view of a constant array, in which a name's position ties it to its
 * enumerator.
 */
#include "zelk/receipt/receipt_names.h"

#include <array>

namespace zelk::receipt {

// The array is static because the returned span only points at it; an ordinary local would be gone
// once the function returned. std::to_array takes its length from the arguments, so adding a name
// needs no count to be changed.
#define ZELK_RECEIPT_ENUM_NAMES(Type, ...)                                          \
  std::span<const std::string_view> json_enum_names(Type) {                         \
    static constexpr auto kNames = std::to_array<std::string_view>({__VA_ARGS__}); \
    return kNames;                                                                  \
  }

// List order is part of the meaning. In ReceiptIssuerType "ci" is at index 2, so putting a new
// name before it without moving the enumerator likewise would shift "ci" and "verifier" onto the
// wrong values. The schema name comes from a shared constant, which must be usable at compile time
// because the array is constexpr.
ZELK_RECEIPT_ENUM_NAMES(ReceiptSchema, kReceiptSchemaName)
ZELK_RECEIPT_ENUM_NAMES(SignatureAlgorithm, "Ed25519")
ZELK_RECEIPT_ENUM_NAMES(CommitmentAlgorithm, "sha256")
ZELK_RECEIPT_ENUM_NAMES(SubsetProofResult, "subset")
ZELK_RECEIPT_ENUM_NAMES(VerificationSchema, "zelk.verification.v1")
ZELK_RECEIPT_ENUM_NAMES(ReceiptIssuerType, "local", "hosted", "ci", "verifier")
ZELK_RECEIPT_ENUM_NAMES(CommitmentScope, "input", "output", "stdout", "stderr", "error")
ZELK_RECEIPT_ENUM_NAMES(DecisionChoice, "open", "continue", "spawn_child", "escalate", "defer", "close", "decline",
                        "monitor")
ZELK_RECEIPT_ENUM_NAMES(ActForm, "revision", "reply", "review", "observation", "verification")
ZELK_RECEIPT_ENUM_NAMES(CriterionStatus, "verified", "failed", "pending", "not_applicable", "unknown")
ZELK_RECEIPT_ENUM_NAMES(VerificationCheckStatus, "passed", "failed", "pending", "not_applicable", "missing")
ZELK_RECEIPT_ENUM_NAMES(ClosureDisposition, "closed", "deferred", "superseded", "declined", "blocked", "failed",
                        "killed", "timed_out")
ZELK_RECEIPT_ENUM_NAMES(AuthorityResourceFamily, "github_repo", "workspace", "filesystem", "network", "deployment",
                        "credential", "effect", "artifact", "harness", "publication")
ZELK_RECEIPT_ENUM_NAMES(AuthorityVerb, "read", "write", "comment", "review", "approve", "merge", "create", "update",
                        "delete", "execute", "verify", "estimate", "prepare", "commit", "reverse", "publish",
                        "spawn_child")
ZELK_RECEIPT_ENUM_NAMES(AuthorityCapability, "filesystem_read", "filesystem_write", "network_egress", "secret_read",
                        "process_spawn", "provider_mutation", "public_publication", "child_harness_spawn",
                        "effect_single_use_capability")
ZELK_RECEIPT_ENUM_NAMES(AuthorityConditionPredicate, "signal_verified", "decision_selected", "host_posture_valid",
                        "approval_present", "within_time_window", "within_budget", "sandbox_enforced",
                        "effect_proof_present", "effect_recovery_available")
ZELK_RECEIPT_ENUM_NAMES(SubsetRelation, "equal", "subset")
ZELK_RECEIPT_ENUM_NAMES(AuthorizationForm, "single_use_capability", "external_signer")
ZELK_RECEIPT_ENUM_NAMES(EffectGuardKind, "receipt_before_success", "non_replay")

#undef ZELK_RECEIPT_ENUM_NAMES

}  // namespace zelk::receipt
