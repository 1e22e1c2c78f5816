// Turns a leniently read version payload into the validated record the
// store hands out: members checked in one fixed order (the first failure is
// the answer), defaults filled, catalogue labels normalised, package files
// checked and sorted, the package digest settled, and the trust
// attestations derived from the publisher and the source.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/registry/store_error.h"
#include "zelk/registry/version_record.h"

namespace zelk::registry {

std::expected<RegistrySkillVersion, RegistryStoreError> validate_registry_version_payload(
    RegistrySkillVersionPayload payload);

// The text of a member that must be given and not empty (white space counts
// as content), else InvalidVersionPayload at `field_path` with "missing required field".
std::expected<std::string, RegistryStoreError> require_registry_field(std::optional<std::string> value,
                                                                      std::string_view field_path);

// The files sorted by path (stable), or the message of the first bad path or
// repeated path, for the field "registry_version.package_files".
std::expected<std::vector<RegistryPackageFile>, std::string> normalize_package_files(
    std::vector<RegistryPackageFile> files);

// The attestation the publisher gives a version: "declared" for community,
// else "verified".
std::vector<RegistryAttestation> publisher_attestation(const RegistryPublisher& publisher, TrustTier tier,
                                                       const std::string& created_at);

// The attestation of the version's source repository; none without source metadata.
std::vector<RegistryAttestation> source_attestation(const std::optional<RegistrySourceMetadata>& source,
                                                    const std::string& created_at);

// One list in order of first appearance of each "kind:id", with the value of
// its last appearance.
std::vector<RegistryAttestation> merge_registry_attestations(const std::vector<std::vector<RegistryAttestation>>& lists);

}  // namespace zelk::registry
