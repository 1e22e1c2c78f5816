// The context an agent act carries besides its own id and task: the agent
// context envelope with its context entries and provenance, and the records
// inside it (profile files, quality profile, execution location and the
// output contract). Readers work on parsed JSON, because the request holding
// an envelope is parsed whole before its kind is known; they refuse unknown
// and repeated members and report the first missing required one. Writers
// build JsonValue objects, whose members print sorted by name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record_fwd.h"
#include "zelk/base/text_values.h"

namespace zelk::adapters {

struct ProfileFile {
  base::NonEmptyString root_path;
  base::NonEmptyString path;
  base::NonEmptyString sha256;  // any non-empty text
  std::string content;          // may be empty
  friend bool operator==(const ProfileFile&, const ProfileFile&) = default;
};
const base::RecordSpec<ProfileFile>& json_record_spec(const ProfileFile*);

struct AgentContextProfiles {
  std::optional<ProfileFile> memory;
  std::optional<ProfileFile> conventions;
  friend bool operator==(const AgentContextProfiles&, const AgentContextProfiles&) = default;
};
const base::RecordSpec<AgentContextProfiles>& json_record_spec(const AgentContextProfiles*);

// The one place a quality profile is taken from: "SKILL.md#quality-profile".
enum class QualityProfileSource { kSkillMdQualityProfile };
std::span<const std::string_view> json_enum_names(QualityProfileSource);

struct QualityProfile {
  QualityProfileSource source = QualityProfileSource::kSkillMdQualityProfile;
  base::NonEmptyString sha256;
  std::string content;
  friend bool operator==(const QualityProfile&, const QualityProfile&) = default;
};
const base::RecordSpec<QualityProfile>& json_record_spec(const QualityProfile*);

struct ExecutionLocation {
  base::NonEmptyString skill_directory;
  // An empty list is kept apart from an absent one.
  std::optional<std::vector<base::NonEmptyString>> tool_roots;
  friend bool operator==(const ExecutionLocation&, const ExecutionLocation&) = default;
};
const base::RecordSpec<ExecutionLocation>& json_record_spec(const ExecutionLocation*);

// The JSON type of an output's value: "string", "number", "integer",
// "boolean", "array", "object", "null".
enum class OutputFieldType { kString, kNumber, kInteger, kBoolean, kArray, kObject, kNull };
std::span<const std::string_view> json_enum_names(OutputFieldType);

struct OutputFieldSpec {
  std::optional<OutputFieldType> type;
  std::optional<std::string> description;
  std::optional<bool> required;  // true, false or not stated
  std::optional<base::NonEmptyString> wrap_as;
  std::optional<std::vector<std::string>> enum_values;  // the member `enum`
  friend bool operator==(const OutputFieldSpec&, const OutputFieldSpec&) = default;
};
const base::RecordSpec<OutputFieldSpec>& json_record_spec(const OutputFieldSpec*);

// One declared output: a bare type or a spec, written back in the form read.
// Every refusal of either form is "data did not match any variant of
// untagged enum OutputField".
struct OutputField {
  std::variant<OutputFieldType, OutputFieldSpec> form;
  friend bool operator==(const OutputField&, const OutputField&) = default;
  static base::ReadResult<OutputField> read_json(base::JsonReader& reader);
  static base::ReadResult<OutputField> read_json(const base::JsonContent& content);
};

// Output name (any text) to its declaration, in byte order of the names.
using OutputContract = std::map<std::string, OutputField>;

struct ContextArtifactProducer {
  base::NonEmptyString skill;
  base::NonEmptyString runner;
  friend bool operator==(const ContextArtifactProducer&, const ContextArtifactProducer&) = default;
};
const base::RecordSpec<ContextArtifactProducer>& json_record_spec(const ContextArtifactProducer*);

struct ContextArtifactMeta {
  base::NonEmptyString artifact_id;
  base::NonEmptyString run_id;
  std::optional<base::NonEmptyString> step_id;
  ContextArtifactProducer producer;
  base::NonEmptyString created_at;  // only its presence is checked
  base::NonEmptyString hash;
  uint64_t size_bytes = 0;
  std::optional<base::NonEmptyString> parent_artifact_id;
  std::optional<base::NonEmptyString> receipt_id;
  bool redacted = false;  // required: there is no default
  friend bool operator==(const ContextArtifactMeta&, const ContextArtifactMeta&) = default;
};
const base::RecordSpec<ContextArtifactMeta>& json_record_spec(const ContextArtifactMeta*);

// The entry format's only version, "1".
enum class ContextEntryVersion { k1 };
std::span<const std::string_view> json_enum_names(ContextEntryVersion);

struct ContextEntry {
  std::optional<base::NonEmptyString> type;
  ContextEntryVersion version = ContextEntryVersion::k1;
  base::JsonObject data;
  ContextArtifactMeta meta;
  friend bool operator==(const ContextEntry&, const ContextEntry&) = default;
};
const base::RecordSpec<ContextEntry>& json_record_spec(const ContextEntry*);

struct ProvenanceEntry {
  base::NonEmptyString input;
  base::NonEmptyString output;
  // Plain texts: the empty one is kept.
  std::optional<std::string> from_step;
  std::optional<std::string> artifact_id;
  std::optional<std::string> receipt_id;
  friend bool operator==(const ProvenanceEntry&, const ProvenanceEntry&) = default;
};
const base::RecordSpec<ProvenanceEntry>& json_record_spec(const ProvenanceEntry*);

struct AgentContextEnvelope {
  base::NonEmptyString run_id;
  std::optional<base::NonEmptyString> step_id;
  base::NonEmptyString skill;
  base::NonEmptyString instructions;
  base::JsonObject inputs;
  std::vector<base::NonEmptyString> allowed_tools;  // empty: no tool allowed
  std::vector<ContextEntry> current_context;
  std::vector<ContextEntry> historical_context;
  std::vector<ProvenanceEntry> provenance;
  std::optional<AgentContextProfiles> context;
  std::optional<ProfileFile> voice_profile;
  std::optional<QualityProfile> quality_profile;
  std::optional<ExecutionLocation> execution_location;
  std::optional<OutputContract> output;  // a present empty contract is written as {}
  base::NonEmptyString trust_boundary;
  friend bool operator==(const AgentContextEnvelope&, const AgentContextEnvelope&) = default;
};
const base::RecordSpec<AgentContextEnvelope>& json_record_spec(const AgentContextEnvelope*);

// Readers over parsed JSON; the error is the innermost refusal, without a path.
base::ReadResult<AgentContextEnvelope> read_agent_context_envelope(const base::JsonContent& value);
base::ReadResult<std::vector<ContextEntry>> read_context_entries(const base::JsonContent& value);
base::ReadResult<std::vector<ProvenanceEntry>> read_provenance_entries(const base::JsonContent& value);
// The declared outputs of a source, as an output contract ("a map" for a
// value that is no object).
base::ReadResult<OutputContract> read_output_contract(const base::JsonContent& value);

// Writers. The envelope's and the entries' fail only on a non-finite number
// in `inputs` or a `data` object; the others cannot fail.
base::WriteResult<base::JsonValue> agent_context_envelope_to_json(const AgentContextEnvelope& envelope);
base::WriteResult<base::JsonValue> context_entries_to_json(const std::vector<ContextEntry>& entries);
base::JsonValue provenance_entries_to_json(const std::vector<ProvenanceEntry>& entries);
base::JsonValue agent_context_profiles_to_json(const AgentContextProfiles& profiles);
base::JsonValue profile_file_to_json(const ProfileFile& file);
base::JsonValue quality_profile_to_json(const QualityProfile& profile);
base::JsonValue execution_location_to_json(const ExecutionLocation& location);
base::JsonValue output_contract_to_json(const OutputContract& contract);

}  // namespace zelk::adapters
