/*
 * Decides whether the provider permission a step declares is covered by what the run's environment
 * grants, and turns an admission into evidence. Admission ends in one of three ways: an empty
 * result when there is nothing to check, a refusal that carries the verb, or an admission with an
 * authority witness and a context. That context is the link to the later evidence call, which
 * takes the grant id from the binding and does not read the environment again. The replay,
 * recovery and completion hooks succeed without doing anything.
 */
#include "zelk/runner/provider_permission_family.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelk/base/unicode.h"

namespace zelk::runner {
namespace {

using kernel::AuthorityVerb;

constexpr std::string_view kGrantIdVariable = "ZELK_PROVIDER_PERMISSION_GRANT_ID";
constexpr std::string_view kGrantedScopesVariable = "ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES";

// What admission hands to the step's evidence: the operator's grant and the
// scopes compared under it.
struct ProviderPermissionContext final : EffectFamilyContext {
  // Trimmed and never empty when set by admission, which refuses a blank operator grant before it
  // creates the context.
  std::string grant_id;
  std::vector<std::string> required_scopes;
  std::vector<std::string> granted_scopes;
};

// Only the verbs of acting on a provider count; any other text is the step's default.
AuthorityVerb admission_verb(const base::JsonObject& declaration, const parser::GraphStep& step) {
  static constexpr std::array<std::pair<std::string_view, AuthorityVerb>, 9> kProviderVerbs = {{
      {"read", AuthorityVerb::kRead},
      {"write", AuthorityVerb::kWrite},
      {"comment", AuthorityVerb::kComment},
      {"review", AuthorityVerb::kReview},
      {"merge", AuthorityVerb::kMerge},
      {"create", AuthorityVerb::kCreate},
      {"update", AuthorityVerb::kUpdate},
      {"delete", AuthorityVerb::kDelete},
      {"execute", AuthorityVerb::kExecute},
  }};
  // A mutating step without a usable verb counts as a write, any other step as a read.
  const AuthorityVerb fallback = step.mutating ? AuthorityVerb::kWrite : AuthorityVerb::kRead;
  auto it = declaration.find("verb");
  if (it == declaration.end() || !it->second.is_string()) return fallback;
  for (const auto& [name, verb] : kProviderVerbs) {
    // The match is exact and case-sensitive: "merge" gives kMerge, while "Merge" or "approve" ends
    // in the fallback and not in an error.
    if (name == it->second.as_string()) return verb;
  }
  return fallback;
}

// Keeps the strings of the declared list and skips other items, so [1, "y"] requires only y. If
// the list is absent, is not an array or yields no strings, the step's own scopes apply; declaring
// an empty list therefore does not waive them.
std::vector<std::string> required_scopes(const base::JsonObject& declaration, const parser::GraphStep& step) {
  std::vector<std::string> scopes;
  auto it = declaration.find("required_scopes");
  if (it != declaration.end() && it->second.is_array()) {
    for (const base::JsonValue& item : it->second.as_array()) {
      if (item.is_string()) scopes.push_back(item.as_string());
    }
  }
  if (scopes.empty()) scopes = step.scopes;
  return scopes;
}

// The operator's scopes: separated by commas, line feeds, tabs and spaces,
// order and repeats kept.
std::vector<std::string> granted_scopes(const RunEnvironment& env) {
  std::vector<std::string> scopes;
  const std::string_view value = env.get(kGrantedScopesVariable).value_or("");
  size_t start = 0;
  // For "a, b" the pieces are "a", an empty one between the comma and the space, and "b"; the
  // empty one is dropped. The last piece ends at size(), so start becomes size() + 1 and the loop
  // stops. A start equal to size() is still valid for substr and gives an empty piece.
  while (start <= value.size()) {
    size_t end = value.find_first_of(", \n\t", start);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view piece = base::trim_unicode(value.substr(start, end - start));
    if (!piece.empty()) scopes.emplace_back(piece);
    start = end + 1;
  }
  return scopes;
}

std::unexpected<EffectFamilyError> refused(AuthorityVerb verb, std::string message) {
  return std::unexpected(
      EffectFamilyError::rejected(std::string(kProviderPermissionFamilyName), verb, std::move(message)));
}

class ProviderPermissionFamily final : public EffectFamily {
 public:
  std::string_view family_name() const override { return kProviderPermissionFamilyName; }

  bool allows_runtime_index(const EffectStepView&) const override { return true; }

  EffectResult<std::optional<EffectReplayRecord>> replay_lookup(const EffectStepView&) const override {
    return std::optional<EffectReplayRecord>();
  }

  EffectResult<void> recovery_lookup(const EffectStepView&) const override { return {}; }

  // The order of the checks decides which refusal a step gets: self-attested scopes first, then an
  // absent operator grant, then a different grant, and missing scopes last. An empty optional is a
  // success that carries no admission, not a refusal.
  EffectResult<std::optional<EffectAdmission>> admit_effect(const EffectStepView& view) const override {
    const parser::GraphStep& step = view.step;
    if (!step.policy) return std::optional<EffectAdmission>();
    auto member = step.policy->find("provider_permission");
    if (member == step.policy->end() || !member->second.is_object()) return std::optional<EffectAdmission>();
    const base::JsonObject& declaration = member->second.as_object();
    const AuthorityVerb verb = admission_verb(declaration, step);
    // The key's presence is enough, so even an empty list is refused. This comes before the
    // required scopes are worked out, so a step that requires none is refused as well.
    if (declaration.contains("granted_scopes")) {
      return refused(verb,
                     "provider_permission.granted_scopes is self-attested by the graph policy; provide granted scopes "
                     "through the operator grant environment instead");
    }
    std::vector<std::string> required = required_scopes(declaration, step);
    if (required.empty()) return std::optional<EffectAdmission>();
    std::vector<std::string> granted = granted_scopes(view.env);
    // Each required scope must equal a granted one exactly; order, repeats and extra grants make
    // no difference. The result is held back until the grant id has been checked.
    const bool scopes_missing = std::ranges::any_of(
        required, [&granted](const std::string& scope) { return std::ranges::find(granted, scope) == granted.end(); });
    std::optional<std::string> required_grant;
    if (auto grant = declaration.find("grant_id"); grant != declaration.end() && grant->second.is_string()) {
      required_grant = grant->second.as_string();
    }
    // An unset variable and a blank one both end up empty here. The operator's id is trimmed but
    // the declared one is compared as written, so " g " in the environment satisfies a declared
    // "g", while a declared "g " cannot match.
    const std::string operator_grant(base::trim_unicode(view.env.get(kGrantIdVariable).value_or("")));
    if (operator_grant.empty()) {
      return refused(verb, fmt::format("provider permission requires explicit operator grant id in {}", kGrantIdVariable));
    }
    if (required_grant && *required_grant != operator_grant) {
      return refused(verb, fmt::format("step '{}' requires provider grant '{}', but operator grant '{}' was supplied",
                                       step.id, *required_grant, operator_grant));
    }
    if (scopes_missing) {
      return refused(verb, fmt::format("step '{}' requires scopes [{}], but grant '{}' only provides [{}]", step.id,
                                       fmt::join(required, ", "), operator_grant, fmt::join(granted, ", ")));
    }
    // The parent term names the operator's grant and the child term the step with its scopes: step
    // s requiring x and y under grant g gives "provider-permission:g" and
    // "provider-permission:s:x+y". The witness must be built before required is moved into the
    // context below.
    kernel::AuthorityAdmissionWitness witness{
        verb, fmt::format("provider-permission:{}", operator_grant),
        fmt::format("provider-permission:{}:{}", step.id, fmt::join(required, "+")), step.idempotency_key, std::nullopt};
    auto context = std::make_shared<ProviderPermissionContext>();
    context->grant_id = operator_grant;
    context->required_scopes = std::move(required);
    context->granted_scopes = std::move(granted);
    return std::optional<EffectAdmission>(
        EffectAdmission{std::move(witness), std::string(kProviderPermissionFamilyName), std::move(context)});
  }

  // This hook and those down to refresh_supervisor_proof accept any input and leave the skill
  // output unchanged.
  EffectResult<void> check_effect_output(const parser::GraphStep&, const EffectFamilyBinding&, adapters::SkillOutput&,
                                         const base::JsonObject&) const override {
    return {};
  }
  EffectResult<void> record_rail_result(const EffectCompletion&) const override { return {}; }
  EffectResult<void> persist_effect_state(const EffectCompletion&) const override { return {}; }
  EffectResult<void> record_replayed_proof(const parser::GraphStep&, const EffectReplayRecord&,
                                           adapters::SkillOutput&) const override {
    return {};
  }
  EffectResult<void> replay_outcome(const parser::GraphStep&, const EffectReplayRecord&, const receipt::Receipt&,
                                    const adapters::SkillOutput&, const std::vector<base::Reference>&) const override {
    return {};
  }
  EffectResult<void> refresh_supervisor_proof(adapters::SkillOutput&, const receipt::Receipt&) const override {
    return {};
  }

  EffectResult<std::vector<base::Reference>> evidence_refs(const EffectFamilyBinding& binding) const override {
    // The cast gives null both for an absent context and for one of another type, so a single
    // check covers the two. Only the grant id goes into the reference: grant g becomes
    // "zelk:grant:g".
    const auto* context = dynamic_cast<const ProviderPermissionContext*>(binding.context.get());
    if (context == nullptr) {
      return std::unexpected(EffectFamilyError::failed(std::string(kProviderPermissionFamilyName),
                                                       "authority grant evidence",
                                                       "provider_permission admission context is missing"));
    }
    return std::vector<base::Reference>{
        base::Reference{base::ReferenceKind::kGrant, base::NonEmptyString::of(fmt::format("zelk:grant:{}", context->grant_id))}};
  }

  // Replayed steps add no grant reference, since the grant is named only from an admission
  // context.
  EffectResult<std::vector<base::Reference>> replay_evidence_refs(const EffectReplayRecord&) const override {
    return std::vector<base::Reference>{};
  }
};

}  // namespace

std::shared_ptr<const EffectFamily> make_provider_permission_family() {
  return std::make_shared<ProviderPermissionFamily>();
}

}  // namespace zelk::runner
