// The external adapter manifest ("zelk.external_adapter.manifest.v1"): which
// adapter a step starts, which source types it serves, how it is reached, its
// time limits, the credentials it declares and the sandbox it expects; and
// the loader that finds a step's manifest inline in its source block or as a
// file below the skill directory.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/external_adapter_error.h"
#include "zelk/base/json_value.h"
#include "zelk/base/record_fwd.h"
#include "zelk/base/reference.h"
#include "zelk/base/text_values.h"
#include "zelk/process/credential_observation.h"

namespace zelk::adapters {

// Fixed tags: a single name each, so another version is refused by reading.
enum class ExternalAdapterManifestSchema { kV1 };
std::span<const std::string_view> json_enum_names(ExternalAdapterManifestSchema);
enum class ExternalAdapterProtocolVersion { kV1 };
std::span<const std::string_view> json_enum_names(ExternalAdapterProtocolVersion);

enum class ExternalAdapterTransportKind { kProcess, kHttp };
std::span<const std::string_view> json_enum_names(ExternalAdapterTransportKind);

struct ExternalAdapterTransport {
  ExternalAdapterTransportKind kind = ExternalAdapterTransportKind::kProcess;
  std::optional<base::NonEmptyString> command;
  std::optional<std::vector<std::string>> args;  // empty texts allowed
  std::optional<base::NonEmptyString> endpoint;
  friend bool operator==(const ExternalAdapterTransport&, const ExternalAdapterTransport&) = default;
};
const base::RecordSpec<ExternalAdapterTransport>& json_record_spec(const ExternalAdapterTransport*);

struct ExternalAdapterTimeouts {
  uint64_t startup_ms = 0;  // checked to be positive, otherwise unused
  uint64_t invocation_ms = 0;
  friend bool operator==(const ExternalAdapterTimeouts&, const ExternalAdapterTimeouts&) = default;
};
const base::RecordSpec<ExternalAdapterTimeouts>& json_record_spec(const ExternalAdapterTimeouts*);

struct ExternalAdapterCredentialNeed {
  process::CredentialPurpose purpose = process::CredentialPurpose::kProviderApi;
  base::NonEmptyString provider;
  std::optional<std::vector<base::Reference>> scope_refs;
  bool required = false;
  friend bool operator==(const ExternalAdapterCredentialNeed&, const ExternalAdapterCredentialNeed&) = default;
};
const base::RecordSpec<ExternalAdapterCredentialNeed>& json_record_spec(const ExternalAdapterCredentialNeed*);

struct ExternalAdapterSandboxIntent {
  base::NonEmptyString profile;  // interpreted by the process runner
  bool network = false;
  base::NonEmptyString cwd_policy;  // interpreted by the process runner
  std::optional<std::vector<base::NonEmptyString>> writable_paths;
  friend bool operator==(const ExternalAdapterSandboxIntent&, const ExternalAdapterSandboxIntent&) = default;
};
const base::RecordSpec<ExternalAdapterSandboxIntent>& json_record_spec(const ExternalAdapterSandboxIntent*);

struct ExternalAdapterManifest {
  ExternalAdapterManifestSchema schema = ExternalAdapterManifestSchema::kV1;
  ExternalAdapterProtocolVersion protocol_version = ExternalAdapterProtocolVersion::kV1;
  base::NonEmptyString adapter_id;
  base::NonEmptyString name;
  base::NonEmptyString version;
  std::vector<base::NonEmptyString> supported_source_types;
  ExternalAdapterTransport transport;
  ExternalAdapterTimeouts timeouts;
  std::optional<std::vector<ExternalAdapterCredentialNeed>> credential_needs;
  ExternalAdapterSandboxIntent sandbox_intent;
  std::optional<base::JsonObject> metadata;
  friend bool operator==(const ExternalAdapterManifest&, const ExternalAdapterManifest&) = default;
};
const base::RecordSpec<ExternalAdapterManifest>& json_record_spec(const ExternalAdapterManifest*);

// Reads a manifest from the text of a whole JSON document (white space around
// it allowed); the refusal names the member or value at fault, positioned.
base::ReadResult<ExternalAdapterManifest> read_external_adapter_manifest(std::string_view text);

// The largest manifest file the loader reads.
inline constexpr size_t kExternalAdapterManifestFileLimit = 16 * 1024 * 1024;

// Finds the step's manifest in its source members: "external_adapter_manifest"
// (inline), "external_adapter"."manifest" (inline),
// "external_adapter_manifest_path", "external_adapter"."manifest_path", the
// first present one deciding. A path must stay below `skill_dir` (compared on
// canonical paths) and name a regular file of at most 16 MiB. Fails with the
// loader's step errors; reads at most one file and changes nothing.
std::expected<ExternalAdapterManifest, ExternalAdapterStepError> load_external_adapter_manifest(
    const base::JsonObject& source, const std::filesystem::path& skill_dir);

// The manifest file that load_external_adapter_manifest reads for `source`
// (joined onto `skill_dir` as written), or none for an inline manifest or
// none at all: a definition the run trusts.
std::optional<std::filesystem::path> external_adapter_manifest_file(const base::JsonObject& source,
                                                                    const std::filesystem::path& skill_dir);

}  // namespace zelk::adapters
