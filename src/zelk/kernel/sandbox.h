// Sandbox declarations of skills that run local programs: their defaults,
// whether they need the caller's explicit approval, and their admission.
// Pure functions; the definition parser and the process runner share them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::kernel {

enum class SandboxProfile { kReadonly, kWorkspaceWrite, kNetwork, kUnrestrictedLocalDev };
enum class SandboxCwdPolicy { kSkillDirectory, kWorkspace, kCustom };

// The wire names in declaration order, for the record toolkit.
std::span<const std::string_view> json_enum_names(SandboxProfile);
std::span<const std::string_view> json_enum_names(SandboxCwdPolicy);

// The wire names: "readonly", "workspace-write", "network", "unrestricted-local-dev".
std::string_view sandbox_profile_name(SandboxProfile profile);
// The profile of a wire name (exact match), or nothing.
std::optional<SandboxProfile> parse_sandbox_profile(std::string_view name);
// The wire names: "skill-directory", "workspace", "custom".
std::string_view sandbox_cwd_policy_name(SandboxCwdPolicy policy);
// The cwd policy of a wire name (exact match), or nothing.
std::optional<SandboxCwdPolicy> parse_sandbox_cwd_policy(std::string_view name);

// A sandbox as a skill declares it; absent members take their defaults on normalisation.
struct SandboxDeclaration {
  SandboxProfile profile = SandboxProfile::kReadonly;
  std::optional<SandboxCwdPolicy> cwd_policy;
  std::optional<std::vector<std::string>> env_allowlist;
  std::optional<bool> network;
  std::optional<std::vector<std::string>> writable_paths;
  std::optional<bool> require_enforcement;
};

// A declaration with every default filled in. The allow-list stays absent
// when none was declared: "no list" and "an empty list" mean different things.
struct NormalizedSandbox {
  SandboxProfile profile = SandboxProfile::kReadonly;
  SandboxCwdPolicy cwd_policy = SandboxCwdPolicy::kSkillDirectory;
  std::optional<std::vector<std::string>> env_allowlist;
  bool network = false;
  std::vector<std::string> writable_paths;
  bool require_enforcement = true;
};

// Fills the defaults: cwd skill-directory, network only for the network
// profile, no writable paths, enforcement unless unrestricted-local-dev.
// No declaration gives a readonly, enforced sandbox. Never fails.
NormalizedSandbox normalize_sandbox_declaration(const std::optional<SandboxDeclaration>& declaration);

// True when the normalised profile is unrestricted-local-dev.
bool sandbox_requires_approval(const std::optional<SandboxDeclaration>& declaration);

// The writable paths that are empty or have a ".." segment (split at "/" and "\"), in order.
std::vector<std::string> unsafe_writable_paths(const std::vector<std::string>& paths);

enum class SandboxAdmissionStatus { kAllow, kApprovalRequired, kDeny };

// "allow", "approval_required" or "deny".
std::string_view sandbox_admission_status_name(SandboxAdmissionStatus status);

// The answer of `admit_sandbox`; `reasons` is never empty.
struct SandboxAdmission {
  SandboxAdmissionStatus status = SandboxAdmissionStatus::kDeny;
  std::vector<std::string> reasons;
};

// Admits or refuses a declaration. Either flag lets an unrestricted-local-dev
// sandbox through; a denial lists every failed check in check order.
SandboxAdmission admit_sandbox(const std::optional<SandboxDeclaration>& declaration, bool approved_escalation,
                               bool skip_escalation);

}  // namespace zelk::kernel
