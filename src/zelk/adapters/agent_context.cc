/*
 * Converts the context of an agent act between parsed JSON and the structs of the header. Reading
 * is driven by tables: a json_record_spec overload ties a struct's fields to JSON member names and
 * says which are required, and the read functions further down name just the target type. Writing
 * is done by hand, so a new field needs a line in its table and another in its writer. Writers
 * that carry free-form JSON objects check them first and can fail; the rest return a plain value.
 * OutputField is the exception to the tables, since it has two JSON forms that are tried in turn.
 */
#include "zelk/adapters/agent_context.h"

#include "zelk/base/record.h"

namespace zelk::adapters {
namespace {

using base::JsonContent;
using base::JsonObject;
using base::JsonValue;
using base::ReadResult;

// These texts are what stands in the JSON. Like the two arrays below, the list follows the order
// of the enumerators in the header, so an enumerator added there needs its text at the same
// position here.
constexpr std::string_view kQualityProfileSourceNames[] = {"SKILL.md#quality-profile"};
constexpr std::string_view kOutputFieldTypeNames[] = {"string", "number", "integer", "boolean",
                                                      "array",  "object", "null"};
// The version is a text in JSON, "1" in quotes, and not a number.
constexpr std::string_view kContextEntryVersionNames[] = {"1"};

// The bare-type form of an output field: a type name, or an object whose one
// member names a type and holds null (an empty object does not do here).
ReadResult<OutputField> read_bare_output_type(const JsonContent& c) {
  // This test keeps a one-member spec from being taken for a bare type: {"type":"string"} has a
  // non-null value and is refused here, which leaves it to read_output_field_spec. {"string":null}
  // passes on to the enum reader.
  if (c.is_object() && c.as_object().size() == 1 && !c.as_object()[0].second.is_null()) {
    return std::unexpected(base::content_invalid_type(c.as_object()[0].second, "unit"));
  }
  auto type = base::read_json<OutputFieldType>(c);
  if (!type) return std::unexpected(std::move(type.error()));
  return OutputField{*type};
}

// The second form. No member of OutputFieldSpec is required, so an empty object, which the bare
// form turns down, is read here as a spec with nothing set.
ReadResult<OutputField> read_output_field_spec(const JsonContent& c) {
  auto spec = base::read_json<OutputFieldSpec>(c);
  if (!spec) return std::unexpected(std::move(spec.error()));
  return OutputField{std::move(*spec)};
}

// An absent text becomes a null value, so the member stays in the written object. Writers that
// leave absent members out test the optional themselves instead of calling this.
JsonValue optional_text(const std::optional<base::NonEmptyString>& text) {
  return text ? JsonValue(text->str()) : JsonValue();
}

// Keeps the order and any duplicates; an empty list gives an empty array, not null.
JsonValue text_list(const std::vector<base::NonEmptyString>& texts) {
  base::JsonArray out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.emplace_back(t.str());
  return out;
}

// Copies the object before checking it, so the caller's struct is left as it was. Checking here,
// before the value is put into a larger one, lets the surrounding object be assembled without
// further error handling.
base::WriteResult<JsonValue> checked_object(const JsonObject& object) {
  JsonValue value(object);
  if (auto ok = base::check_json_writable(value); !ok) return std::unexpected(ok.error());
  return value;
}

// All ten members are written every time, with null for an absent step_id, parent_artifact_id or
// receipt_id. The envelope differs: it leaves an absent step_id out.
JsonValue context_artifact_meta_to_json(const ContextArtifactMeta& meta) {
  return JsonObject{
      {"artifact_id", meta.artifact_id.str()},
      {"run_id", meta.run_id.str()},
      {"step_id", optional_text(meta.step_id)},
      {"producer", JsonObject{{"skill", meta.producer.skill.str()}, {"runner", meta.producer.runner.str()}}},
      {"created_at", meta.created_at.str()},
      {"hash", meta.hash.str()},
      {"size_bytes", meta.size_bytes},
      {"parent_artifact_id", optional_text(meta.parent_artifact_id)},
      {"receipt_id", optional_text(meta.receipt_id)},
      {"redacted", meta.redacted},
  };
}

// Keeps the form in which the field was declared: a bare kNumber is written as "number", while a
// spec that states just that type is written as {"type":"number"}. Folding the two together would
// break the round trip.
JsonValue output_field_to_json(const OutputField& field) {
  if (const auto* type = std::get_if<OutputFieldType>(&field.form)) {
    return std::string(base::enum_name(*type));
  }
  const auto& spec = std::get<OutputFieldSpec>(field.form);
  JsonObject out;
  // Each test asks whether the member was stated, not what it holds. A `required` of false is
  // therefore written as false, and an empty `enum` list as [], while unset members are left out.
  if (spec.type) out.emplace("type", std::string(base::enum_name(*spec.type)));
  if (spec.description) out.emplace("description", *spec.description);
  if (spec.required) out.emplace("required", *spec.required);
  if (spec.wrap_as) out.emplace("wrap_as", spec.wrap_as->str());
  if (spec.enum_values) out.emplace("enum", base::JsonArray(spec.enum_values->begin(), spec.enum_values->end()));
  return out;
}

}  // namespace

// In these three functions the argument's type selects the overload and its value is never looked
// at. The spans point at arrays with static storage, so callers may keep them.
std::span<const std::string_view> json_enum_names(QualityProfileSource) { return kQualityProfileSourceNames; }
std::span<const std::string_view> json_enum_names(OutputFieldType) { return kOutputFieldTypeNames; }
std::span<const std::string_view> json_enum_names(ContextEntryVersion) { return kContextEntryVersionNames; }

// The pointer has no name and is never read; its type alone picks the overload, so a null pointer
// will do. The table is a function-local static, built on the first call and shared by later ones,
// which makes the returned reference good for the rest of the program. The other json_record_spec
// functions work the same way.
const base::RecordSpec<ProfileFile>& json_record_spec(const ProfileFile*) {
  using R = ProfileFile;
  // Each line binds a field to its JSON name. The name is part of the wire format and has to agree
  // with the one profile_file_to_json writes.
  static const base::RecordSpec<R> spec("struct ProfileFile", {
                                                                  base::required<&R::root_path>("root_path"),
                                                                  base::required<&R::path>("path"),
                                                                  base::required<&R::sha256>("sha256"),
                                                                  base::required<&R::content>("content"),
                                                              });
  return spec;
}

const base::RecordSpec<AgentContextProfiles>& json_record_spec(const AgentContextProfiles*) {
  using R = AgentContextProfiles;
  // Both members are optional, so {} is a valid value with neither profile, and
  // agent_context_profiles_to_json writes that state back as {}.
  static const base::RecordSpec<R> spec("struct AgentContextProfiles", {
                                                                           base::optional<&R::memory>("memory"),
                                                                           base::optional<&R::conventions>("conventions"),
                                                                       });
  return spec;
}

const base::RecordSpec<QualityProfile>& json_record_spec(const QualityProfile*) {
  using R = QualityProfile;
  static const base::RecordSpec<R> spec("struct QualityProfile", {
                                                                     base::required<&R::source>("source"),
                                                                     base::required<&R::sha256>("sha256"),
                                                                     base::required<&R::content>("content"),
                                                                 });
  return spec;
}

const base::RecordSpec<ExecutionLocation>& json_record_spec(const ExecutionLocation*) {
  using R = ExecutionLocation;
  // An absent tool_roots leaves the optional unset, while [] sets it to an empty list;
  // execution_location_to_json keeps the two apart.
  static const base::RecordSpec<R> spec("struct ExecutionLocation",
                                        {
                                            base::required<&R::skill_directory>("skill_directory"),
                                            base::optional<&R::tool_roots>("tool_roots"),
                                        });
  return spec;
}

const base::RecordSpec<OutputFieldSpec>& json_record_spec(const OutputFieldSpec*) {
  using R = OutputFieldSpec;
  // The JSON member is called "enum", a reserved word in C++, hence the different field name
  // enum_values. Adding a required member here would make {} stop being a valid output field.
  static const base::RecordSpec<R> spec("struct OutputFieldSpec", {
                                                                      base::optional<&R::type>("type"),
                                                                      base::optional<&R::description>("description"),
                                                                      base::optional<&R::required>("required"),
                                                                      base::optional<&R::wrap_as>("wrap_as"),
                                                                      base::optional<&R::enum_values>("enum"),
                                                                  });
  return spec;
}

// The value is first read whole into a JsonContent, because two forms may have to be tried on it
// and input taken from the reader cannot be taken again.
ReadResult<OutputField> OutputField::read_json(base::JsonReader& reader) {
  auto content = base::read_json_content(reader);
  if (!content) return std::unexpected(std::move(content.error()));
  return read_json(*content);
}

ReadResult<OutputField> OutputField::read_json(const JsonContent& content) {
  // The bare type comes first and the spec second. "string" is settled by the first reader;
  // {"type":"string"} fails there and is settled by the second. The readers' own errors give way
  // to one general refusal, so their wording does not reach the caller.
  return base::read_untagged<OutputField>(content, "OutputField", {read_bare_output_type, read_output_field_spec});
}

const base::RecordSpec<ContextArtifactProducer>& json_record_spec(const ContextArtifactProducer*) {
  using R = ContextArtifactProducer;
  static const base::RecordSpec<R> spec("struct ContextArtifactProducer", {
                                                                              base::required<&R::skill>("skill"),
                                                                              base::required<&R::runner>("runner"),
                                                                          });
  return spec;
}

const base::RecordSpec<ContextArtifactMeta>& json_record_spec(const ContextArtifactMeta*) {
  using R = ContextArtifactMeta;
  // size_bytes and redacted have initial values in the struct, but they are required here, so a
  // document without them is refused and not read as 0 or false.
  static const base::RecordSpec<R> spec("struct ContextArtifactMeta",
                                        {
                                            base::required<&R::artifact_id>("artifact_id"),
                                            base::required<&R::run_id>("run_id"),
                                            base::optional<&R::step_id>("step_id"),
                                            base::required<&R::producer>("producer"),
                                            base::required<&R::created_at>("created_at"),
                                            base::required<&R::hash>("hash"),
                                            base::required<&R::size_bytes>("size_bytes"),
                                            base::optional<&R::parent_artifact_id>("parent_artifact_id"),
                                            base::optional<&R::receipt_id>("receipt_id"),
                                            base::required<&R::redacted>("redacted"),
                                        });
  return spec;
}

const base::RecordSpec<ContextEntry>& json_record_spec(const ContextEntry*) {
  using R = ContextEntry;
  // The version must be stated although the struct starts out with k1. `data` is typed as an
  // object, so an entry whose data is an array or a plain text does not fit.
  static const base::RecordSpec<R> spec("struct ContextEntry", {
                                                                   base::optional<&R::type>("type"),
                                                                   base::required<&R::version>("version"),
                                                                   base::required<&R::data>("data"),
                                                                   base::required<&R::meta>("meta"),
                                                               });
  return spec;
}

const base::RecordSpec<ProvenanceEntry>& json_record_spec(const ProvenanceEntry*) {
  using R = ProvenanceEntry;
  // input and output refuse an empty text through their type. The three optional members are plain
  // strings, so "" is a value of its own, distinct from absent.
  static const base::RecordSpec<R> spec("struct ProvenanceEntry", {
                                                                      base::required<&R::input>("input"),
                                                                      base::required<&R::output>("output"),
                                                                      base::optional<&R::from_step>("from_step"),
                                                                      base::optional<&R::artifact_id>("artifact_id"),
                                                                      base::optional<&R::receipt_id>("receipt_id"),
                                                                  });
  return spec;
}

const base::RecordSpec<AgentContextEnvelope>& json_record_spec(const AgentContextEnvelope*) {
  using R = AgentContextEnvelope;
  // The list members are required even when they have nothing to say: a run without tools has to
  // state "allowed_tools": [], and leaving the member out is an error.
  static const base::RecordSpec<R> spec("struct AgentContextEnvelope",
                                        {
                                            base::required<&R::run_id>("run_id"),
                                            base::optional<&R::step_id>("step_id"),
                                            base::required<&R::skill>("skill"),
                                            base::required<&R::instructions>("instructions"),
                                            base::required<&R::inputs>("inputs"),
                                            base::required<&R::allowed_tools>("allowed_tools"),
                                            base::required<&R::current_context>("current_context"),
                                            base::required<&R::historical_context>("historical_context"),
                                            base::required<&R::provenance>("provenance"),
                                            base::optional<&R::context>("context"),
                                            base::optional<&R::voice_profile>("voice_profile"),
                                            base::optional<&R::quality_profile>("quality_profile"),
                                            base::optional<&R::execution_location>("execution_location"),
                                            base::optional<&R::output>("output"),
                                            base::required<&R::trust_boundary>("trust_boundary"),
                                        });
  return spec;
}

ReadResult<AgentContextEnvelope> read_agent_context_envelope(const JsonContent& value) {
  return base::read_json<AgentContextEnvelope>(value);
}

// The result is either the whole list or an error, so one bad entry costs the caller all entries.
ReadResult<std::vector<ContextEntry>> read_context_entries(const JsonContent& value) {
  return base::read_json<std::vector<ContextEntry>>(value);
}

ReadResult<std::vector<ProvenanceEntry>> read_provenance_entries(const JsonContent& value) {
  return base::read_json<std::vector<ProvenanceEntry>>(value);
}

// The target is a map, not a record: the names are free, and each value goes through
// OutputField::read_json with its two forms.
ReadResult<OutputContract> read_output_contract(const JsonContent& value) {
  return base::read_json<OutputContract>(value);
}

// Stops at the first entry whose data cannot be written and returns that error; the entries
// converted so far are dropped, so a caller never sees a partial array.
base::WriteResult<JsonValue> context_entries_to_json(const std::vector<ContextEntry>& entries) {
  base::JsonArray out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    auto data = checked_object(entry.data);
    if (!data) return std::unexpected(data.error());
    out.push_back(JsonObject{
        {"type", optional_text(entry.type)},
        {"version", std::string(base::enum_name(entry.version))},
        {"data", std::move(*data)},
        {"meta", context_artifact_meta_to_json(entry.meta)},
    });
  }
  return JsonValue(std::move(out));
}

// Here absent members are left out, whereas context_entries_to_json writes null for an absent
// type. A present but empty text is still written, as "".
JsonValue provenance_entries_to_json(const std::vector<ProvenanceEntry>& entries) {
  base::JsonArray out;
  out.reserve(entries.size());
  for (const auto& entry : entries) {
    JsonObject o{{"input", entry.input.str()}, {"output", entry.output.str()}};
    if (entry.from_step) o.emplace("from_step", *entry.from_step);
    if (entry.artifact_id) o.emplace("artifact_id", *entry.artifact_id);
    if (entry.receipt_id) o.emplace("receipt_id", *entry.receipt_id);
    out.emplace_back(std::move(o));
  }
  return out;
}

JsonValue profile_file_to_json(const ProfileFile& file) {
  return JsonObject{
      {"root_path", file.root_path.str()},
      {"path", file.path.str()},
      {"sha256", file.sha256.str()},
      {"content", file.content},
  };
}

JsonValue agent_context_profiles_to_json(const AgentContextProfiles& profiles) {
  JsonObject out;
  if (profiles.memory) out.emplace("memory", profile_file_to_json(*profiles.memory));
  if (profiles.conventions) out.emplace("conventions", profile_file_to_json(*profiles.conventions));
  return out;
}

JsonValue quality_profile_to_json(const QualityProfile& profile) {
  return JsonObject{
      {"source", std::string(base::enum_name(profile.source))},
      {"sha256", profile.sha256.str()},
      {"content", profile.content},
  };
}

JsonValue execution_location_to_json(const ExecutionLocation& location) {
  JsonObject out{{"skill_directory", location.skill_directory.str()}};
  // Tests presence, not size: an empty list is written as [], and an absent one leaves no member.
  if (location.tool_roots) out.emplace("tool_roots", text_list(*location.tool_roots));
  return out;
}

// The names come from a map and are therefore unique, so emplace cannot drop a field. An empty
// contract gives {}.
JsonValue output_contract_to_json(const OutputContract& contract) {
  JsonObject out;
  for (const auto& [name, field] : contract) out.emplace(name, output_field_to_json(field));
  return out;
}

// The three parts that can fail are converted first, so an error returns before the envelope is
// put together. If several are bad, the error is that of the inputs, then the current context,
// then the historical context.
base::WriteResult<JsonValue> agent_context_envelope_to_json(const AgentContextEnvelope& e) {
  auto inputs = checked_object(e.inputs);
  if (!inputs) return std::unexpected(inputs.error());
  auto current = context_entries_to_json(e.current_context);
  if (!current) return std::unexpected(current.error());
  auto historical = context_entries_to_json(e.historical_context);
  if (!historical) return std::unexpected(historical.error());

  JsonObject out{
      {"run_id", e.run_id.str()},
      {"skill", e.skill.str()},
      {"instructions", e.instructions.str()},
      {"inputs", std::move(*inputs)},
      {"allowed_tools", text_list(e.allowed_tools)},
      {"current_context", std::move(*current)},
      {"historical_context", std::move(*historical)},
      {"provenance", provenance_entries_to_json(e.provenance)},
      {"trust_boundary", e.trust_boundary.str()},
  };
  // From here on, optional members are added only when present. Presence alone counts: an output
  // contract with no fields still gives "output": {}, and profiles with neither file give
  // "context": {}.
  if (e.step_id) out.emplace("step_id", e.step_id->str());
  if (e.context) out.emplace("context", agent_context_profiles_to_json(*e.context));
  if (e.voice_profile) out.emplace("voice_profile", profile_file_to_json(*e.voice_profile));
  if (e.quality_profile) out.emplace("quality_profile", quality_profile_to_json(*e.quality_profile));
  if (e.execution_location) out.emplace("execution_location", execution_location_to_json(*e.execution_location));
  if (e.output) out.emplace("output", output_contract_to_json(*e.output));
  return JsonValue(std::move(out));
}

}  // namespace zelk::adapters
