/*
 * Builds the name-keyed registry of effect families and the error value its operations return.
 * Registration takes the key from the family itself, so a lookup by that same name finds it again.
 * Both operations report failure as a returned EffectFamilyError, which keeps its parts separate
 * until message() formats them.
 */
#include "zelk/runner/effect_family.h"

#include <array>

#include <fmt/format.h>

#include "zelk/runner/payment_family.h"
#include "zelk/runner/payment_finality_supervisor.h"
#include "zelk/runner/provider_permission_family.h"

namespace zelk::runner {

EffectFamilyError EffectFamilyError::already_configured(std::string family) {
  return EffectFamilyError(Kind::kAlreadyConfigured, std::move(family));
}

EffectFamilyError EffectFamilyError::not_configured(std::string family) {
  return EffectFamilyError(Kind::kNotConfigured, std::move(family));
}

EffectFamilyError EffectFamilyError::invalid(std::string family, std::string message) {
  EffectFamilyError e(Kind::kInvalid, std::move(family));
  e.detail_ = std::move(message);
  return e;
}

EffectFamilyError EffectFamilyError::rejected(std::string family, kernel::AuthorityVerb verb, std::string reason) {
  EffectFamilyError e(Kind::kRejected, std::move(family));
  e.detail_ = std::move(reason);
  // Only this factory sets the verb; errors of the other kinds keep the default kRead, so verb()
  // tells nothing unless kind() is kRejected.
  e.verb_ = verb;
  return e;
}

EffectFamilyError EffectFamilyError::failed(std::string family, std::string phase, std::string message) {
  EffectFamilyError e(Kind::kFailed, std::move(family));
  e.detail_ = std::move(message);
  e.phase_ = std::move(phase);
  return e;
}

std::string EffectFamilyError::message() const {
  switch (kind_) {
    case Kind::kAlreadyConfigured: return fmt::format("effect family {} is already configured", family_);
    case Kind::kNotConfigured: return fmt::format("effect family {} is not configured", family_);
    case Kind::kInvalid: return fmt::format("effect family {} is invalid: {}", family_, detail_);
    case Kind::kRejected:
      return fmt::format("effect family {} rejected {}: {}", family_, authority_verb_variant_name(verb_), detail_);
    case Kind::kFailed: return fmt::format("effect family {} failed during {}: {}", family_, phase_, detail_);
  }
  // Reached only if kind_ holds no listed enumerator; the switch has no default, so compilers can
  // warn when a new Kind lacks a case.
  return {};
}

std::string_view authority_verb_variant_name(kernel::AuthorityVerb verb) {
  // Indexed by the enumerator's numeric value, so the order here must follow the order of
  // kernel::AuthorityVerb: value 13 gives "Commit".
  static constexpr std::array<std::string_view, 17> kNames = {
      "Read",   "Write",  "Comment", "Review",   "Approve", "Merge",   "Create",  "Update",    "Delete",
      "Execute", "Verify", "Estimate", "Prepare", "Commit",  "Reverse", "Publish", "SpawnChild"};
  // A value of 17 or more makes at() throw std::out_of_range instead of reading past the table.
  return kNames.at(static_cast<size_t>(verb));
}

EffectFamilyRegistry build_effect_families(const base::Environment& process_env) {
  EffectFamilyRegistry registry;
  // A fresh registry holds no name twice.
  (void)register_effect_family(registry, make_payment_family(configure_payment_finality_supervisor(process_env), process_env));
  (void)register_effect_family(registry, make_provider_permission_family());
  return registry;
}

const EffectFamilyRegistry& registry_or_empty(const EffectFamilyRegistry* registry) {
  // Static, so the returned reference stays valid after the call; every null caller shares this
  // one empty map.
  static const EffectFamilyRegistry kNoFamilies;
  return registry != nullptr ? *registry : kNoFamilies;
}

// `family` must not be null, as its name is read first. On a duplicate the registered family stays
// in place.
EffectResult<void> register_effect_family(EffectFamilyRegistry& registry, std::shared_ptr<const EffectFamily> family) {
  std::string name(family->family_name());
  if (registry.contains(name)) return std::unexpected(EffectFamilyError::already_configured(std::move(name)));
  registry.emplace(std::move(name), std::move(family));
  return {};
}

EffectResult<std::shared_ptr<const EffectFamily>> find_effect_family(const EffectFamilyRegistry& registry,
                                                                     std::string_view name) {
  // The map's default comparator takes only std::string keys, hence the temporary copy.
  auto it = registry.find(std::string(name));
  if (it == registry.end()) return std::unexpected(EffectFamilyError::not_configured(std::string(name)));
  return it->second;
}

}  // namespace zelk::runner
