// Credential delivery for a run: hosted credential handles named in
// ZELK_HOSTED_CREDENTIAL_HANDLES_JSON (only recorded; nothing secret passes
// through this process) or one local provision delivered to children as an
// environment variable. Either way the run gets an observation of what was
// delivered; a material reference is only ever shown as its hash.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/base/record_fwd.h"
#include "zelk/base/reference.h"
#include "zelk/process/credential_observation.h"

namespace zelk::process {

inline constexpr std::string_view kHostedCredentialHandlesVariable = "ZELK_HOSTED_CREDENTIAL_HANDLES_JSON";

// The credential context of a run, lent to every adapter request.
struct CredentialDelivery {
  std::optional<CredentialDeliveryObservation> observation;
  base::Environment::Map process_env;  // variable -> credential value; empty unless provisioned locally
};

// A secret the operator provides for one run (the `skill` command's credential options).
struct LocalCredentialProvision {
  std::string provider;
  std::string auth_mode;
  std::string env_name;      // the child variable that receives the secret
  std::string material_ref;  // never written anywhere except as its hash
  std::string secret_value;
};

struct HostedCredentialHandle {
  base::Reference credential_ref;  // must be of type "credential"
  std::string provider;
  CredentialPurpose purpose = CredentialPurpose::kProviderApi;
};
const base::RecordSpec<HostedCredentialHandle>& json_record_spec(const HostedCredentialHandle*);

class CredentialDeliveryError {
 public:
  enum class Kind {
    kBindingDenied,
    kProviderMismatch,
    kMaterialNotFound,
    kMaterialRefMismatch,
    kMissingRole,
    kEmptyMaterial,
    kInvalidEnvName,
    kUnsupportedDeliveryMode,
    kProcessEnvBoundaryUnsupported,
    kHostedCredentialHandlesInvalid,
    kHostedCredentialHandlesMixed,
    kHostedCredentialRefType,
  };
  // `values` are the message's placeholders in order (BindingDenied: the reasons).
  CredentialDeliveryError(Kind kind, std::vector<std::string> values = {}) : kind_(kind), values_(std::move(values)) {}
  Kind kind() const { return kind_; }
  std::string message() const;

 private:
  Kind kind_;
  std::vector<std::string> values_;
};

// Resolves the run's credentials from its environment map and the optional
// local provision. Fails with the message the run driver shows inside
// "skill run failed: {}"; neither the secret nor the material reference is
// ever part of it.
std::expected<CredentialDelivery, std::string> resolve_run_credentials(
    const base::Environment& env, const std::optional<LocalCredentialProvision>& provision);

// The refusal of a process boundary that cannot carry process-env credentials
// ("credential process-env delivery is not supported across the '<boundary>' boundary").
CredentialDeliveryError process_env_boundary_unsupported(std::string boundary);

}  // namespace zelk::process
