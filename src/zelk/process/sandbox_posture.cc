/*
 * Builds a JSON record that sets a declared sandbox policy beside the enforcement chosen for it.
 * Without a declaration the record stays empty and the other arguments are ignored. Otherwise the
 * declared fields go in first, the enforcer's kind then selects the enforcement words and the
 * runtime entry, and the filesystem and network entries follow because they combine both sources.
 * It only reports: nothing here starts or probes an enforcer.
 */
#include "zelk/process/sandbox_posture.h"

#include "zelk/process/child_environment.h"

namespace zelk::process {
namespace {

using Kind = SandboxEnforcer::Kind;

base::JsonArray string_array(const std::vector<std::string>& texts) {
  base::JsonArray out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

// An enforcer can be present and still confine nothing (kDirect, kDeclaredPolicyOnly), so its kind
// is tested as well as its presence.
bool confines(const std::optional<SandboxEnforcer>& enforcer) {
  return enforcer && (enforcer->kind == Kind::kBubblewrap || enforcer->kind == Kind::kSandboxExec);
}

}  // namespace

base::JsonObject describe_sandbox_posture(const SandboxDecl& sandbox, const std::vector<std::string>& writable_paths,
                                          const std::optional<SandboxEnforcer>& enforcer, bool private_tmp) {
  if (!sandbox) return {};
  const bool unrestricted = sandbox->profile == kernel::SandboxProfile::kUnrestrictedLocalDev;
  const bool network = sandbox->network;
  base::JsonObject posture;
  // An undeclared escalation reads as not approved. `required` follows from the profile alone, so
  // the two values vary independently.
  posture["approval"] = base::JsonObject{{"approved", sandbox->approved_escalation.value_or(false)},
                                         {"required", unrestricted}};
  // The parser fills a default policy; the posture names only a declared one.
  if (auto declared = sandbox->raw.find("cwd_policy"); declared != sandbox->raw.end() && !declared->second.is_null()) {
    posture["cwd_policy"] = std::string(kernel::sandbox_cwd_policy_name(sandbox->cwd_policy));
  }
  // The mode tells a declared list from the default one even when the names agree; a declared but
  // empty list still reports "allowlist".
  posture["env"] = sandbox->env_allowlist
                       ? base::JsonObject{{"allowlist", string_array(*sandbox->env_allowlist)}, {"mode", "allowlist"}}
                       : base::JsonObject{{"allowlist", string_array(default_env_allowlist())},
                                          {"mode", "default-allowlist"}};

  // These words remain for a missing enforcer and for kDeclaredPolicyOnly, which fills only the
  // runtime entry; the other three kinds overwrite both.
  std::string network_enforcement = "not-enforced-local";
  std::string filesystem_enforcement = "not-enforced-local";
  base::JsonObject runtime;
  if (!enforcer) {
    runtime = {{"enforcer", "declared-policy-only"},
               {"reason", enforcement_unavailable_reason(kernel::sandbox_profile_name(sandbox->profile))}};
  } else {
    switch (enforcer->kind) {
      case Kind::kDirect:
        network_enforcement = filesystem_enforcement = "host-ambient";
        runtime = {{"enforcer", "direct"}};
        break;
      case Kind::kDeclaredPolicyOnly:
        runtime = {{"enforcer", "declared-policy-only"}, {"reason", enforcer->reason}};
        break;
      case Kind::kBubblewrap:
        network_enforcement = network ? "host-network-shared" : "isolated-namespace";
        filesystem_enforcement = "bubblewrap-mount-namespace";
        runtime = {{"command", enforcer->command}, {"enforcer", "bubblewrap"}};
        break;
      case Kind::kSandboxExec:
        network_enforcement = network ? "host-network-shared" : "isolated-namespace";
        filesystem_enforcement = "sandbox-exec-seatbelt";
        runtime = {{"command", enforcer->command}, {"enforcer", "sandbox-exec"}};
        break;
    }
  }
  // Under bubblewrap a kWorkspaceWrite profile reports writable_paths_enforced as true; run
  // directly, the same profile reports false, though its grants are still listed under
  // writable_paths.
  posture["filesystem"] = base::JsonObject{
      {"enforcement", filesystem_enforcement},
      {"private_tmp", private_tmp},
      {"readonly_paths", !unrestricted},
      {"writable_paths_enforced", confines(enforcer) && sandbox->profile == kernel::SandboxProfile::kWorkspaceWrite}};
  posture["network"] = base::JsonObject{{"declared", network}, {"enforcement", network_enforcement}};
  posture["profile"] = std::string(kernel::sandbox_profile_name(sandbox->profile));
  posture["require_enforcement"] = sandbox->require_enforcement.value_or(false);
  posture["runtime"] = std::move(runtime);
  posture["writable_paths"] = string_array(writable_paths);
  return posture;
}

}  // namespace zelk::process
