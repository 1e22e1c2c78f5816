// The answers of a hosted registry, read under a strict contract: every
// member the client uses is looked up by name and type-checked in a fixed
// order, and the first deviation is an error naming the route, the member's
// JSON path ("$.acquisition.package_files[2].path") and what was expected.
// Nothing of a faulty answer is returned. Also the client's error type and
// the helpers the routes use around the answers. Pure: no network here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/http_error.h"
#include "zelk/base/json_content.h"
#include "zelk/registry/version_record.h"

namespace zelk::registry {

struct RegistryClientError {
  enum class Kind { kTransport, kInvalidSkillId, kHttpStatus, kInvalidJson, kContract, kMissingInstallationId };
  Kind kind = Kind::kContract;
  std::optional<adapters::RuntimeHttpError> transport;  // kTransport
  std::string subject;  // the route label; kInvalidSkillId: the skill id passed in
  std::string path;     // kContract: the JSON path
  std::string detail;   // kContract: the expectation; kInvalidJson: the reader's message
  uint16_t status = 0;  // kHttpStatus

  static RegistryClientError from_transport(adapters::RuntimeHttpError error);
  static RegistryClientError invalid_skill_id(std::string skill_id);
  static RegistryClientError http_status(std::string route, uint16_t status);
  static RegistryClientError invalid_json(std::string route, std::string reader_message);
  static RegistryClientError missing_installation_id();

  // The transport's own text, or "registry route {} failed with HTTP {}",
  // "registry route {} returned invalid JSON: {}", "registry route {}
  // contract error at {}: {}", the skill id and installation id texts.
  std::string message() const;
};

// The Contract error of an answer.
RegistryClientError registry_contract_error(std::string route, std::string path, std::string expectation);

enum class RegistryProfileMode { kPortable, kProfiled };
// "portable", "profiled".
std::string_view registry_profile_mode_name(RegistryProfileMode mode);

struct RegistryTrustSignal {
  std::string id;
  std::string label;
  std::string status;
  std::string value;
  friend bool operator==(const RegistryTrustSignal&, const RegistryTrustSignal&) = default;
};

// One search hit.
struct RegistrySkillSummary {
  std::string skill_id;
  std::string name;
  std::optional<std::string> description;
  std::string owner;
  std::optional<std::string> version;
  std::optional<std::string> digest;
  std::optional<std::string> source;
  std::optional<std::string> source_label;
  std::string source_type;
  RegistryProfileMode profile_mode = RegistryProfileMode::kPortable;
  std::vector<std::string> runner_names;
  std::optional<std::string> profile_digest;
  std::optional<TrustTier> profile_trust_tier;
  std::vector<std::string> required_scopes;
  std::vector<std::string> tags;
  TrustTier trust_tier = TrustTier::kCommunity;
  std::vector<RegistryTrustSignal> trust_signals;
  std::string install_command;
  std::string run_command;
};

// The skill of a read answer.
struct RegistrySkillDetail {
  std::string skill_id;
  std::string owner;
  std::string name;
  std::optional<std::string> description;
  std::string version;
  std::string digest;
  std::optional<RegistrySignedManifest> signed_manifest;
  std::string markdown;
  std::optional<std::string> profile_digest;
  std::vector<RegistryPackageFile> package_files;
  std::optional<std::string> package_digest;
  std::vector<std::string> runner_names;
  std::string source_type;
  TrustTier trust_tier = TrustTier::kCommunity;
  std::vector<std::string> required_scopes;
  std::vector<std::string> tags;
  RegistryPublisher publisher;
  std::optional<RegistrySourceMetadata> source_metadata;
  std::vector<RegistryAttestation> attestations;
  std::string install_command;
  std::string run_command;
};

// The version an acquisition hands out.
struct RegistryAcquisition {
  std::string skill_id;
  std::string owner;
  std::string name;
  std::string version;
  std::string digest;
  std::optional<RegistrySignedManifest> signed_manifest;
  std::string markdown;
  std::optional<std::string> profile_document;
  std::optional<std::string> profile_digest;
  std::vector<RegistryPackageFile> package_files;
  std::optional<std::string> package_digest;
  std::vector<std::string> runner_names;
  TrustTier trust_tier = TrustTier::kCommunity;
  RegistryPublisher publisher;
  std::optional<RegistrySourceMetadata> source_metadata;
  std::vector<RegistryAttestation> attestations;
};

struct RegistryAcquireAnswer {
  uint64_t install_count = 0;
  RegistryAcquisition acquisition;
};

// Splits "<owner>/<name>" into its two parts, unchanged; InvalidSkillId with
// the whole input unless there are exactly two, both non-empty and neither
// "." nor "..".
std::expected<std::pair<std::string, std::string>, RegistryClientError> split_skill_id(std::string_view skill_id);

// One JSON document with white space after it, else InvalidJson with the
// reader's message and position.
std::expected<base::JsonContent, RegistryClientError> parse_registry_response_json(std::string_view route,
                                                                                  std::string_view body);

std::expected<std::vector<RegistrySkillSummary>, RegistryClientError> read_registry_search_results(
    std::string_view route, const base::JsonContent& answer);
std::expected<RegistrySkillDetail, RegistryClientError> read_registry_skill_response(std::string_view route,
                                                                                     const base::JsonContent& answer);
std::expected<RegistryAcquireAnswer, RegistryClientError> read_registry_acquire_response(
    std::string_view route, const base::JsonContent& answer);

}  // namespace zelk::registry
