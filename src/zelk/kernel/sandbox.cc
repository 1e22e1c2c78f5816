/*
 * Decides whether a skill's declared sandbox may run. A declaration is first normalised so that
 * later checks see concrete values, then admit_sandbox gathers every reason to refuse it, and only
 * when there is none does it look at the approval flags. The functions keep no state between
 * calls, and the name tables tie the enums to their wire names in both directions.
 */
#include "zelk/kernel/sandbox.h"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "zelk/kernel/env_names.h"
#include "zelk/kernel/policy_decision.h"

namespace zelk::kernel {

namespace {

// Indexed by the enum's numeric value, and the index is cast back when parsing, so the order must
// match the enumerators of SandboxProfile; reordering one alone would silently change wire names.
constexpr std::array<std::string_view, 4> kProfileNames = {"readonly", "workspace-write", "network",
                                                          "unrestricted-local-dev"};
constexpr std::array<std::string_view, 3> kCwdPolicyNames = {"skill-directory", "workspace", "custom"};

// Compares whole segments, so "..x" passes while "a/.." and "a\..\b" are flagged. Only the text is
// examined, not the file system.
bool is_unsafe_path(std::string_view path) {
  if (path.empty()) return true;
  size_t start = 0;
  while (true) {
    size_t end = path.find_first_of("/\\", start);
    std::string_view segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "..") return true;
    if (end == std::string_view::npos) return false;
    // For a path ending in a separator, start now equals the path's size, which substr accepts;
    // the last segment is then empty and the loop ends.
    start = end + 1;
  }
}

}  // namespace

// The unnamed parameter only selects the overload; its value is not read.
std::span<const std::string_view> json_enum_names(SandboxProfile) { return kProfileNames; }
std::span<const std::string_view> json_enum_names(SandboxCwdPolicy) { return kCwdPolicyNames; }

std::string_view sandbox_profile_name(SandboxProfile profile) {
  return kProfileNames[static_cast<size_t>(profile)];
}

std::optional<SandboxProfile> parse_sandbox_profile(std::string_view name) {
  for (size_t i = 0; i < kProfileNames.size(); ++i) {
    if (kProfileNames[i] == name) return static_cast<SandboxProfile>(i);
  }
  return std::nullopt;
}

std::string_view sandbox_cwd_policy_name(SandboxCwdPolicy policy) {
  return kCwdPolicyNames[static_cast<size_t>(policy)];
}

std::optional<SandboxCwdPolicy> parse_sandbox_cwd_policy(std::string_view name) {
  for (size_t i = 0; i < kCwdPolicyNames.size(); ++i) {
    if (kCwdPolicyNames[i] == name) return static_cast<SandboxCwdPolicy>(i);
  }
  return std::nullopt;
}

NormalizedSandbox normalize_sandbox_declaration(const std::optional<SandboxDeclaration>& declaration) {
  NormalizedSandbox out;
  if (!declaration) return out;
  const SandboxDeclaration& d = *declaration;
  out.profile = d.profile;
  out.cwd_policy = d.cwd_policy.value_or(SandboxCwdPolicy::kSkillDirectory);
  out.env_allowlist = d.env_allowlist;
  // A declared value wins over the profile's default, so a network profile that declares false
  // ends up with network false.
  out.network = d.network.value_or(d.profile == SandboxProfile::kNetwork);
  out.writable_paths = d.writable_paths.value_or(std::vector<std::string>{});
  out.require_enforcement = d.require_enforcement.value_or(d.profile != SandboxProfile::kUnrestrictedLocalDev);
  return out;
}

// Goes through normalisation so that a missing declaration counts as readonly and needs no
// approval.
bool sandbox_requires_approval(const std::optional<SandboxDeclaration>& declaration) {
  return normalize_sandbox_declaration(declaration).profile == SandboxProfile::kUnrestrictedLocalDev;
}

std::vector<std::string> unsafe_writable_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const std::string& path : paths) {
    if (is_unsafe_path(path)) out.push_back(path);
  }
  return out;
}

std::string_view sandbox_admission_status_name(SandboxAdmissionStatus status) {
  switch (status) {
    case SandboxAdmissionStatus::kAllow: return "allow";
    case SandboxAdmissionStatus::kApprovalRequired: return "approval_required";
    case SandboxAdmissionStatus::kDeny: return "deny";
  }
  // Reached only for a value outside the enumerators, which then reads as a denial rather than an
  // admission.
  return "deny";
}

SandboxAdmission admit_sandbox(const std::optional<SandboxDeclaration>& declaration, bool approved_escalation,
                               bool skip_escalation) {
  const NormalizedSandbox sandbox = normalize_sandbox_declaration(declaration);
  // Filled by independent checks, so one declaration can yield several entries, and a single entry
  // is enough for denial.
  std::vector<std::string> reasons;
  if (sandbox.env_allowlist) {
    // Names are gathered first so that they share one reason instead of producing one each.
    std::vector<std::string> reserved;
    for (const std::string& name : *sandbox.env_allowlist) {
      if (is_secret_like_env_name(name)) reserved.push_back(name);
    }
    if (!reserved.empty()) {
      reasons.push_back(
          fmt::format("sandbox env_allowlist contains reserved zelk environment variable(s): {}", join_texts(reserved)));
    }
  }
  switch (sandbox.profile) {
    case SandboxProfile::kWorkspaceWrite: {
      std::vector<std::string> unsafe = unsafe_writable_paths(sandbox.writable_paths);
      if (!unsafe.empty()) {
        reasons.push_back(fmt::format("workspace-write sandbox has unsafe writable path(s): {}", join_texts(unsafe)));
      }
      break;
    }
    case SandboxProfile::kNetwork:
      if (!sandbox.writable_paths.empty()) {
        reasons.push_back(
            "network sandbox cannot declare writable paths; use unrestricted-local-dev for combined local write "
            "and network access");
      }
      break;
    case SandboxProfile::kUnrestrictedLocalDev:
      break;
    case SandboxProfile::kReadonly:
      if (!sandbox.writable_paths.empty()) reasons.push_back("readonly sandbox cannot declare writable paths");
      if (sandbox.network) reasons.push_back("readonly sandbox cannot declare network access");
      break;
  }
  // Tested before the approval flags, so neither flag can override a failed check.
  if (!reasons.empty()) return {SandboxAdmissionStatus::kDeny, std::move(reasons)};
  if (sandbox.profile != SandboxProfile::kUnrestrictedLocalDev || approved_escalation || skip_escalation) {
    return {SandboxAdmissionStatus::kAllow,
            {fmt::format("sandbox profile '{}' admitted", sandbox_profile_name(sandbox.profile))}};
  }
  // Only an unrestricted-local-dev sandbox with no failed check and neither flag set gets here.
  return {SandboxAdmissionStatus::kApprovalRequired,
          {"unrestricted-local-dev sandbox requires explicit caller approval"}};
}

}  // namespace zelk::kernel
