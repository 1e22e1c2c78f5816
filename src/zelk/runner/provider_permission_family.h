// The provider-permission effect family: a step that acts on an outside
// provider declares the grant and scopes it needs in its policy's
// `provider_permission`; only the operator grants them, through
// ZELK_PROVIDER_PERMISSION_GRANT_ID and ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES
// of the run's environment map. A step that claims its own granted scopes is
// refused. The family keeps no state and writes nothing.
#pragma once

#include <memory>

#include "zelk/runner/effect_family.h"

namespace zelk::runner {

inline constexpr std::string_view kProviderPermissionFamilyName = "provider_permission";

std::shared_ptr<const EffectFamily> make_provider_permission_family();

}  // namespace zelk::runner
