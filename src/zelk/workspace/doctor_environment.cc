/*
 * Turns the operator's environment into two doctor reports, one on authority and one on the
 * registry. Each helper builds one finding from the same parts: a stable id, a severity, a message
 * for people and a JSON evidence object for programs, plus a manual repair where the operator has
 * something to set. The two collectors at the end call the helpers in a fixed order and hand the
 * list to make_doctor_report. The helpers share no state; they depend only on the environment
 * snapshot and the working directory passed in. Values are judged by presence, so an info finding
 * does not prove that a key or grant works.
 */
#include "zelk/workspace/doctor_environment.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/effects/hosted_effect_state_store.h"
#include "zelk/effects/local_effect_state_store.h"
#include "zelk/home/zelk_home.h"
#include "zelk/registry/official_skills.h"
#include "zelk/registry/registry_target.h"
#include "zelk/registry/trust_keys.h"

namespace zelk::workspace {

namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

constexpr std::string_view kEffectStatePathVariable = "ZELK_EFFECT_STATE_PATH";
// Used twice for the same finding, as the `consequence` evidence and inside the message, so both
// change together.
constexpr std::string_view kEffectStateConsequence =
    "Cross-run spend caps, payment idempotency, and effect replay recovery are not durable without a configured "
    "state path.";

// Present and not blank after trimming: an operator who exported an empty
// or blank value has not configured anything.
bool is_configured(const base::Environment& env, std::string_view name) {
  // The lookup result is tested before it is dereferenced, so an unset variable and one holding
  // only white space both give false.
  auto value = env.get(name);
  return value && !base::trim_unicode(*value).empty();
}

base::JsonArray text_array(const Names& names) {
  base::JsonArray out;
  for (const std::string& name : names) out.emplace_back(name);
  return out;
}

// Keeps the order of the list, so messages name the variables in the order in which the caller
// declared them.
std::string joined(const Names& names) { return fmt::format("{}", fmt::join(names, ", ")); }

// Builds the one kind of repair used here: advice for a person, never an automatic edit. The
// description must be a complete sentence with its own full stop, because the list of variables is
// appended as a second sentence. For one name the text reads "Set X in the operator environment.
// Required env vars: X."
DoctorRepair operator_env_repair(std::string id, const Names& names, std::string_view description, DoctorRisk risk) {
  DoctorRepair repair;
  repair.id = std::move(id);
  repair.kind = DoctorRepairKind::kManual;
  repair.confidence = DoctorConfidence::kHigh;
  repair.risk = risk;
  // Not a file path: it marks the process environment as the place to change.
  repair.path = "environment";
  repair.contents = fmt::format("{} Required env vars: {}.", description, joined(names));
  repair.requires_human_review = true;
  return repair;
}

// A set of variables that counts as configured only when each of them has a value. The members are
// views, so the text behind them must outlive the group; the callers pass string literals. When
// key_id_name is set it must also appear in names, because the success message dereferences its
// value without a further check.
struct EnvGroup {
  std::string_view id;
  std::string_view title;
  std::vector<std::string_view> names;
  std::optional<std::string_view> key_id_name;
};

// Splits the group into the full list, which goes into the evidence, and the missing names, which
// go into the message and the repair. With only the key variable of the verification group set,
// the evidence still lists both names but the operator is told to set just
// ZELK_RECEIPT_VERIFY_KID.
DoctorDiagnostic authority_env_diagnostic(const base::Environment& env, const EnvGroup& group) {
  Names all;
  Names missing;
  for (std::string_view name : group.names) {
    all.emplace_back(name);
    if (!is_configured(env, name)) missing.emplace_back(name);
  }
  base::JsonObject evidence{{"env_vars", text_array(all)}, {"configured", missing.empty()}};
  if (group.key_id_name) evidence.emplace("key_id_env", std::string(*group.key_id_name));
  if (missing.empty()) {
    // The dereference relies on missing being empty, which proves that the key id variable has a
    // value. The value is shown as stored, without trimming, and invalid UTF-8 is replaced so that
    // the report stays valid text.
    const std::string message = group.key_id_name ? fmt::format("{} configured; key id: {}.", group.title,
                                                                base::utf8_lossy(*env.get(*group.key_id_name)))
                                                  : fmt::format("{} configured.", group.title);
    return environment_diagnostic("authority", group.id, DoctorSeverity::kInfo, std::string(group.title), message,
                                  std::move(evidence));
  }
  DoctorDiagnostic d = environment_diagnostic("authority", group.id, DoctorSeverity::kWarning, std::string(group.title),
                                              fmt::format("{} not configured; set {}.", group.title, joined(missing)),
                                              std::move(evidence));
  // The repair id is the finding id plus a suffix, for example
  // `zelk.authority.signer.configure_env`, so renaming a group also renames its repair.
  d.repairs.push_back(operator_env_repair(fmt::format("{}.configure_env", group.id), missing,
                                          fmt::format("Set {} in the operator environment.", joined(missing)),
                                          DoctorRisk::kSensitive));
  return d;
}

// Decides between the hosted backend and the state file, in that order. A configured hosted
// variable settles the finding when its descriptor loads or fails to load. The file path is
// examined when the variable is blank or unset, or when loading succeeds but yields no backend.
DoctorDiagnostic effect_state_diagnostic(const base::Environment& env, const fs::path& cwd) {
  constexpr std::string_view kId = "zelk.authority.effect_state";
  const std::string hosted_name(effects::kHostedBackendVariable);
  if (is_configured(env, hosted_name)) {
    auto backend = effects::load_hosted_effect_state_backend(env);
    base::JsonObject evidence{{"env_vars", text_array({std::string(kEffectStatePathVariable), hosted_name})},
                              {"configured", true}};
    // Two tests for two layers: the first asks whether loading succeeded, the second whether it
    // produced a backend. Success without a backend matches neither branch and goes on to the file
    // path below.
    if (backend && *backend) {
      evidence.emplace("backend", "hosted_transactional");
      evidence.emplace("transport", "configured");
      return environment_diagnostic("authority", kId, DoctorSeverity::kInfo, "Hosted effect state transport",
                                    fmt::format("{} is configured with a hosted transactional transport.", hosted_name),
                                    std::move(evidence));
    }
    // A broken descriptor is an error and not a warning, because execution refuses it instead of
    // falling back to the local file. The loader's own message is kept as evidence, while the main
    // message stays fixed.
    if (!backend) {
      evidence.emplace("consequence",
                       "Native zelk refuses incomplete hosted transactional effect-state descriptors before local "
                       "file fallback.");
      evidence.emplace("error", backend.error().message());
      DoctorDiagnostic d = environment_diagnostic(
          "authority", kId, DoctorSeverity::kError, "Effect state path",
          fmt::format("{} is configured without a complete hosted effect-state transport. Unset it for local "
                      "file-backed execution, or pass endpoint_url, bearer_token, and allowed_families from the "
                      "hosted runtime service.",
                      hosted_name),
          std::move(evidence));
      // The advice below spells out the variable name, while hosted_name comes from a constant of
      // the effects library. The two must be kept equal by hand.
      d.repairs.push_back(
          operator_env_repair("zelk.authority.effect_state.configure_hosted_transport", {hosted_name},
                              "Pass a complete native-hosted effect-state transport descriptor, or unset "
                              "ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON for local file-backed execution.",
                              DoctorRisk::kHigh));
      return d;
    }
  }
  // The two results are kept apart because a path can be resolved without this variable. With only
  // ZELK_RECEIPT_DIR set to /var/receipts, the resolver gives /var/receipts/effect-state.json, but
  // `configured` stays false.
  const bool path_configured = is_configured(env, kEffectStatePathVariable);
  const std::optional<fs::path> resolved = effects::resolve_effect_state_path(env, cwd);
  base::JsonObject evidence{{"env_vars", text_array({std::string(kEffectStatePathVariable)})},
                            {"configured", path_configured}};
  if (resolved) evidence.emplace("resolved_path", base::path_text(*resolved));
  // A fallback path alone is not enough for an info finding: it goes on to the warning, which
  // names the path so that the operator can see where state would go.
  if (path_configured && resolved) {
    return environment_diagnostic(
        "authority", kId, DoctorSeverity::kInfo, "Effect state path",
        fmt::format("Effect state path configured; resolved path: {}.", base::path_text(*resolved)),
        std::move(evidence));
  }
  evidence.emplace("consequence", std::string(kEffectStateConsequence));
  const std::string message =
      resolved ? fmt::format("Effect state path not configured; set {}. {} Current fallback resolves to: {}.",
                             kEffectStatePathVariable, kEffectStateConsequence, base::path_text(*resolved))
               : fmt::format("Effect state path not configured; set {}. {}", kEffectStatePathVariable,
                             kEffectStateConsequence);
  // The message was formatted before this call, so moving the evidence out here cannot affect it.
  DoctorDiagnostic d = environment_diagnostic("authority", kId, DoctorSeverity::kWarning, "Effect state path", message,
                                              std::move(evidence));
  d.repairs.push_back(operator_env_repair(
      "zelk.authority.effect_state.configure_env", {std::string(kEffectStatePathVariable)},
      "Set ZELK_EFFECT_STATE_PATH to a durable writable state file for cross-run effect accounting.",
      DoctorRisk::kLow));
  return d;
}

// Reports where a cache directory would be and which variable moves it. The severity is info in
// each case, since the directory is not looked up on disk and its absence is no finding.
DoctorDiagnostic registry_path_diagnostic(std::string_view id, std::string_view title, const fs::path& dir,
                                          std::string_view variable) {
  const std::string path = base::path_text(dir);
  return environment_diagnostic("registry", id, DoctorSeverity::kInfo, std::string(title),
                                fmt::format("{} resolves to {}.", title, path),
                                base::JsonObject{{"path", path}, {"env_vars", text_array({std::string(variable)})}});
}

base::JsonObject trust_policy(const registry::ManifestTrustKey& key) {
  const bool official = !key.scope;
  return base::JsonObject{
      {"key_id", key.key_id},
      {"scope", official ? "official_zelk" : "third_party"},
      {"allowed_namespace", official ? std::string("zelk/*") : fmt::format("{}/*", key.scope->owner)},
      {"allowed_source", official ? std::string(registry::kOfficialAuthorityText) : key.scope->source},
      {"can_grant_first_party", official},
  };
}

// An operator key needs four pieces: key id, owner, key text and a registry source. All four give
// the configured message, none gives the built-in message, and one to three give a warning with a
// repair. A registry source alone already counts as partial, so an operator who sets just
// ZELK_REGISTRY_URL sees the warning.
DoctorDiagnostic trust_keys_diagnostic(const base::Environment& env) {
  constexpr std::string_view kKeyId = "ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID";
  constexpr std::string_view kKeyBase64 = "ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64";
  constexpr std::string_view kOwner = "ZELK_REGISTRY_MANIFEST_TRUST_OWNER";
  const Names variables{std::string(kKeyId), std::string(kKeyBase64), std::string(kOwner), "ZELK_REGISTRY_URL",
                        "ZELK_REGISTRY_DIR"};
  // Resolved once and used for two purposes: as the fourth piece of the presence test and as the
  // source handed to the key loader.
  const std::optional<registry::RegistrySourceAuthority> authority = registry::resolve_registry_source_authority(env);
  const bool present[] = {is_configured(env, kKeyId), is_configured(env, kOwner), is_configured(env, kKeyBase64),
                          authority.has_value()};
  const bool all = present[0] && present[1] && present[2] && present[3];
  const bool partial = !all && (present[0] || present[1] || present[2] || present[3]);

  // The list starts with the built-in key, so it has content to report in the partial and unset
  // cases, where no operator key is loaded.
  std::vector<registry::ManifestTrustKey> keys;
  if (auto official = registry::official_manifest_trust_key()) keys.push_back(std::move(*official));
  std::string message;
  if (all) {
    // A successful load replaces the list instead of adding to it, because the loaded list already
    // includes the built-in key. When loading fails the starting list stays, so `key_ids` shows
    // which keys are in effect while `operator_key_configured` tells only that the four pieces are
    // present.
    if (auto loaded = registry::load_manifest_trust_keys(env, authority)) keys = std::move(*loaded);
    message = fmt::format("Registry manifest trust key configured; key id: {}.", base::utf8_lossy(*env.get(kKeyId)));
  } else if (partial) {
    message = fmt::format("Registry manifest trust key is partially configured; set {}, {}, {}, and a registry source.",
                          kKeyId, kKeyBase64, kOwner);
  } else {
    message =
        fmt::format("Using built-in registry trust keys. Set {}, {}, {}, and a registry source to add an operator key.",
                    kKeyId, kKeyBase64, kOwner);
  }
  base::JsonArray key_ids;
  base::JsonArray policies;
  // Both arrays are filled in the same pass, so entry i of `key_ids` and entry i of `trust_policy`
  // describe the same key.
  for (const registry::ManifestTrustKey& key : keys) {
    key_ids.emplace_back(key.key_id);
    policies.emplace_back(trust_policy(key));
  }
  DoctorDiagnostic d = environment_diagnostic("registry", "zelk.registry.trust_keys",
                                              partial ? DoctorSeverity::kWarning : DoctorSeverity::kInfo,
                                              "Registry trust keys", std::move(message),
                                              base::JsonObject{{"key_ids", std::move(key_ids)},
                                                               {"trust_policy", std::move(policies)},
                                                               {"operator_key_configured", all},
                                                               {"partial_operator_config", partial},
                                                               {"env_vars", text_array(variables)}});
  if (partial) {
    // Names the whole set and not just the missing pieces, unlike the authority groups, because
    // the values belong together and are to be set as one.
    d.repairs.push_back(operator_env_repair(
        "zelk.registry.trust_keys.configure_env", variables,
        "Set the registry manifest trust key id, public key, allowed owner namespace, and registry source together.",
        DoctorRisk::kSensitive));
  }
  return d;
}

// The identity matters only for a remote target. For a local one the finding is info whether or
// not the variable is set, and the evidence still records both facts. Only a remote target without
// an identity gives the warning and the repair.
DoctorDiagnostic installation_id_diagnostic(const base::Environment& env, bool remote) {
  constexpr std::string_view kId = "zelk.registry.installation_id";
  const bool configured = is_configured(env, "ZELK_INSTALLATION_ID");
  base::JsonObject evidence{
      {"remote_target", remote}, {"configured", configured}, {"env_vars", text_array({"ZELK_INSTALLATION_ID"})}};
  constexpr std::string_view kTitle = "Registry install identity";
  if (!remote) {
    return environment_diagnostic(
        "registry", kId, DoctorSeverity::kInfo, std::string(kTitle),
        "Remote registry install identity is not required for the selected local registry target.",
        std::move(evidence));
  }
  if (configured) {
    return environment_diagnostic("registry", kId, DoctorSeverity::kInfo, std::string(kTitle),
                                  "Remote registry install identity configured.", std::move(evidence));
  }
  DoctorDiagnostic d = environment_diagnostic(
      "registry", kId, DoctorSeverity::kWarning, std::string(kTitle),
      "Remote registry install identity not configured; set ZELK_INSTALLATION_ID before remote registry install.",
      std::move(evidence));
  d.repairs.push_back(operator_env_repair("zelk.registry.installation_id.configure_env", {"ZELK_INSTALLATION_ID"},
                                          "Set ZELK_INSTALLATION_ID before remote registry install so acquisition "
                                          "is bound to an installation principal.",
                                          DoctorRisk::kLow));
  return d;
}

}  // namespace

// The order of the calls is the order of the findings in the report, and the tests pick findings
// by index, so a new one is best added at the end.
DoctorReport collect_authority_diagnostics(const base::Environment& env, const fs::path& cwd) {
  std::vector<DoctorDiagnostic> findings;
  // The key id variable appears both in the list and as the key id name: the first makes it
  // required, the second puts its value in the message.
  findings.push_back(authority_env_diagnostic(
      env, EnvGroup{"zelk.authority.signer",
                    "Receipt signer",
                    {"ZELK_RECEIPT_SIGN_KID", "ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", "ZELK_RECEIPT_SIGN_ISSUER_TYPE"},
                    "ZELK_RECEIPT_SIGN_KID"}));
  findings.push_back(authority_env_diagnostic(
      env, EnvGroup{"zelk.authority.verify_key",
                    "Receipt verification key",
                    {"ZELK_RECEIPT_VERIFY_KID", "ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64"},
                    "ZELK_RECEIPT_VERIFY_KID"}));
  findings.push_back(effect_state_diagnostic(env, cwd));
  // No key id name here, so the success message is plain and the evidence has no `key_id_env`.
  findings.push_back(authority_env_diagnostic(
      env, EnvGroup{"zelk.authority.provider_grant",
                    "Provider permission grant",
                    {"ZELK_PROVIDER_PERMISSION_GRANT_ID", "ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES"},
                    std::nullopt}));
  // The second argument leaves `failed` false even when a finding is an error; the counts still
  // include it.
  return make_doctor_report(std::move(findings), false);
}

DoctorReport collect_registry_diagnostics(const base::Environment& env, const fs::path& cwd) {
  // Both optional arguments stay empty, so the choice rests on the environment and the working
  // directory alone.
  const registry::RegistryTarget target = registry::resolve_registry_target(std::nullopt, std::nullopt, env, cwd);
  const std::string description = registry::describe_registry_target(target);
  std::vector<DoctorDiagnostic> findings;
  findings.push_back(
      environment_diagnostic("registry", "zelk.registry.target", DoctorSeverity::kInfo, "Registry target",
                             fmt::format("Registry target selected: {}.", description),
                             base::JsonObject{{"source", std::string(registry::registry_source_word(target))},
                                              {"description", description},
                                              {"source_fingerprint", registry::registry_target_label(target)}}));
  findings.push_back(registry_path_diagnostic("zelk.registry.official_cache", "Official skill cache",
                                              registry::official_skills_cache_dir(env, cwd),
                                              "ZELK_OFFICIAL_SKILLS_DIR"));
  findings.push_back(registry_path_diagnostic("zelk.registry.global_cache", "Registry skill cache",
                                              home::resolve_zelk_home(env, cwd) / "registry-skills", "ZELK_HOME"));
  findings.push_back(trust_keys_diagnostic(env));
  // The target chosen at the top decides whether an identity is needed, so the first and last
  // findings cannot contradict each other.
  findings.push_back(installation_id_diagnostic(env, std::holds_alternative<registry::RemoteRegistryTarget>(target)));
  return make_doctor_report(std::move(findings), false);
}

}  // namespace zelk::workspace
