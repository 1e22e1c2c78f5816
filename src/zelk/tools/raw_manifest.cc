/*
 * Describes the JSON form of the manifest blocks as tables that tie member names to struct fields,
 * and hands the texts to the shared record reader. A table is chosen by overload, from the type of
 * the pointer or enum argument, so a block nested in another is read by its own table. The order
 * of entries is part of the format, since the array form assigns values by position. A `required`
 * member must be present, an `optional` one may be absent or null, and a `defaulted` one may be
 * absent but not null.
 */
#include "zelk/tools/raw_manifest.h"

#include "zelk/base/record.h"

namespace zelk::tools {

namespace {
// The names stand in the order of the enumerators of ToolSourceType, and position is the only link
// between the two. Inserting or moving one without the other would give a source the wrong type.
// The same holds for the input modes below.
constexpr std::string_view kSourceTypeNames[] = {"cli-tool", "mcp", "a2a", "catalog", "http"};
constexpr std::string_view kInputModeNames[] = {"args", "stdin", "none"};
}  // namespace

// The argument's value is ignored; its type picks the overload. The span points at a static array,
// so it stays valid for the whole run.
std::span<const std::string_view> json_enum_names(ToolSourceType) { return kSourceTypeNames; }
std::span<const std::string_view> json_enum_names(ToolInputMode) { return kInputModeNames; }

// Declared ahead of the definitions so that a table can refer to another block's table wherever
// that one is defined. The pointer is unnamed and never read, so a null one serves.
const base::RecordSpec<ToolSandbox>& json_record_spec(const ToolSandbox*);
const base::RecordSpec<ToolMcpServer>& json_record_spec(const ToolMcpServer*);
const base::RecordSpec<ToolSource>& json_record_spec(const ToolSource*);
const base::RecordSpec<ToolInput>& json_record_spec(const ToolInput*);
const base::RecordSpec<ToolOutputBinding>& json_record_spec(const ToolOutputBinding*);
const base::RecordSpec<ToolOutput>& json_record_spec(const ToolOutput*);
const base::RecordSpec<ToolRetryPolicy>& json_record_spec(const ToolRetryPolicy*);
const base::RecordSpec<ToolIdempotencyPolicy>& json_record_spec(const ToolIdempotencyPolicy*);
const base::RecordSpec<RuntimeCommand>& json_record_spec(const RuntimeCommand*);
const base::RecordSpec<RawToolManifest>& json_record_spec(const RawToolManifest*);

namespace {

using base::defaulted;
using base::optional;
using base::RecordOptions;
using base::RecordSpec;
using base::required;
using base::UnknownMembers;

// The output block and its bindings read a whole object before refusing a
// member they do not know, and have no array form.
RecordOptions refuse_unknown_after_read() { return RecordOptions{UnknownMembers::kRefuseAfterRead, {}, nullptr, false}; }

}  // namespace

// The table is a function-local static, built on the first call and shared afterwards, as in the
// functions below. No RecordOptions are given, so an unknown member such as `cwdPolicy` is refused
// with the list of known names.
const RecordSpec<ToolSandbox>& json_record_spec(const ToolSandbox*) {
  static const RecordSpec<ToolSandbox> spec("struct ToolSandbox", {
      required<&ToolSandbox::profile>("profile"),
      optional<&ToolSandbox::cwd_policy>("cwd_policy"),
      defaulted<&ToolSandbox::env_allowlist>("env_allowlist"),
      optional<&ToolSandbox::network>("network"),
      defaulted<&ToolSandbox::writable_paths>("writable_paths"),
      optional<&ToolSandbox::require_enforcement>("require_enforcement"),
  });
  return spec;
}

// A server takes no `env`: that member is refused as unknown, unlike in a runtime command.
const RecordSpec<ToolMcpServer>& json_record_spec(const ToolMcpServer*) {
  static const RecordSpec<ToolMcpServer> spec("struct ToolMcpServer", {
      required<&ToolMcpServer::command>("command"),
      defaulted<&ToolMcpServer::args>("args"),
      optional<&ToolMcpServer::cwd>("cwd"),
  });
  return spec;
}

// Unknown members go to `extra` unchecked instead of being refused, so `"timeoutSeconds": "x"` is
// kept as a payload and leaves timeout_seconds unset. The array form has no names and must reach
// all 17 positions, because the last entries are optional and not defaulted.
const RecordSpec<ToolSource>& json_record_spec(const ToolSource*) {
  static const RecordSpec<ToolSource> spec(
      "struct ToolSource",
      {
          required<&ToolSource::type>("type"),
          optional<&ToolSource::command>("command"),
          defaulted<&ToolSource::args>("args"),
          optional<&ToolSource::cwd>("cwd"),
          optional<&ToolSource::input_mode>("input_mode"),
          optional<&ToolSource::timeout_seconds>("timeout_seconds"),
          optional<&ToolSource::sandbox>("sandbox"),
          optional<&ToolSource::server>("server"),
          optional<&ToolSource::catalog_ref>("catalog_ref"),
          optional<&ToolSource::tool>("tool"),
          optional<&ToolSource::arguments>("arguments"),
          optional<&ToolSource::agent_card_url>("agent_card_url"),
          optional<&ToolSource::agent_identity>("agent_identity"),
          optional<&ToolSource::url>("url"),
          optional<&ToolSource::method>("method"),
          optional<&ToolSource::headers>("headers"),
          optional<&ToolSource::allow_private_network>("allow_private_network"),
      },
      RecordOptions{UnknownMembers::kKeep, {}, &base::keep_in<&ToolSource::extra>});
  return spec;
}

// In the second entry the first `required` is the helper from base and the other two name the
// input's own flag, which an author has to write out even when it is false.
const RecordSpec<ToolInput>& json_record_spec(const ToolInput*) {
  static const RecordSpec<ToolInput> spec("struct ToolInput", {
      required<&ToolInput::type>("type"),
      required<&ToolInput::required>("required"),
      optional<&ToolInput::description>("description"),
      optional<&ToolInput::default_value>("default"),
      optional<&ToolInput::artifact>("artifact"),
  });
  return spec;
}

// `extra` has no entry here, so reading never fills it. Because unknown members are refused only
// after the whole object is read, a bad value in a known member is reported first.
const RecordSpec<ToolOutputBinding>& json_record_spec(const ToolOutputBinding*) {
  static const RecordSpec<ToolOutputBinding> spec("struct ToolOutputBinding",
                                                  {
                                                      optional<&ToolOutputBinding::packet>("packet"),
                                                      optional<&ToolOutputBinding::wrap_as>("wrap_as"),
                                                  },
                                                  refuse_unknown_after_read());
  return spec;
}

// With `{"zz": 1, "aa": 2}` the refusal names `zz`, the first unknown member in the text, not the
// first in key order.
const RecordSpec<ToolOutput>& json_record_spec(const ToolOutput*) {
  static const RecordSpec<ToolOutput> spec("struct ToolOutput",
                                           {
                                               optional<&ToolOutput::packet>("packet"),
                                               optional<&ToolOutput::wrap_as>("wrap_as"),
                                               defaulted<&ToolOutput::named_emits>("named_emits"),
                                               defaulted<&ToolOutput::outputs>("outputs"),
                                           },
                                           refuse_unknown_after_read());
  return spec;
}

// Only the form is checked: a max_attempts of 0 reads without complaint, and any limit on the
// count has to be applied by the caller.
const RecordSpec<ToolRetryPolicy>& json_record_spec(const ToolRetryPolicy*) {
  static const RecordSpec<ToolRetryPolicy> spec("struct ToolRetryPolicy",
                                                {required<&ToolRetryPolicy::max_attempts>("max_attempts")});
  return spec;
}

// An empty block `{}` is valid and gives a policy without a key, which differs from a manifest
// that has no idempotency block.
const RecordSpec<ToolIdempotencyPolicy>& json_record_spec(const ToolIdempotencyPolicy*) {
  static const RecordSpec<ToolIdempotencyPolicy> spec("struct ToolIdempotencyPolicy",
                                                      {optional<&ToolIdempotencyPolicy::key>("key")});
  return spec;
}

// As the last entry, `env` is defaulted, so the array form may stop after `cwd`. `cwd` itself is
// optional and needs its place: `["node"]` lets `args` default and is then refused with length 2,
// the index of the missing `cwd`.
const RecordSpec<RuntimeCommand>& json_record_spec(const RuntimeCommand*) {
  static const RecordSpec<RuntimeCommand> spec("struct RuntimeCommand", {
      required<&RuntimeCommand::command>("command"),
      defaulted<&RuntimeCommand::args>("args"),
      optional<&RuntimeCommand::cwd>("cwd"),
      defaulted<&RuntimeCommand::env>("env"),
  });
  return spec;
}

// Skipping unknown members is what lets a normalised file be read again, since its `schema`,
// hashes and `toolkit_version` have no entry here. The entry order differs from the order in which
// the normalised file is written; it serves the 13-element array form, so a new entry changes that
// form as well.
const RecordSpec<RawToolManifest>& json_record_spec(const RawToolManifest*) {
  static const RecordSpec<RawToolManifest> spec("struct RawToolManifest",
                                                {
                                                    defaulted<&RawToolManifest::name>("name"),
                                                    optional<&RawToolManifest::version>("version"),
                                                    optional<&RawToolManifest::description>("description"),
                                                    required<&RawToolManifest::source>("source"),
                                                    defaulted<&RawToolManifest::inputs>("inputs"),
                                                    optional<&RawToolManifest::output>("output"),
                                                    defaulted<&RawToolManifest::scopes>("scopes"),
                                                    optional<&RawToolManifest::risk>("risk"),
                                                    optional<&RawToolManifest::runtime>("runtime"),
                                                    optional<&RawToolManifest::retry>("retry"),
                                                    optional<&RawToolManifest::idempotency>("idempotency"),
                                                    optional<&RawToolManifest::mutating>("mutating"),
                                                    optional<&RawToolManifest::zelk>("zelk"),
                                                },
                                                base::skip_unknown());
  return spec;
}

// Content is not judged: an empty name or an input type of any spelling passes.
base::ReadResult<RawToolManifest> parse_raw_tool_manifest(std::string_view text) {
  return base::read_json_text<RawToolManifest>(text);
}

base::ReadResult<JsonPayload> parse_json_payload_document(std::string_view text) {
  return base::deserialize_json_value(text);
}

// Uses the same table as the manifest's `runtime` block, so a command read on its own obeys the
// same member rules.
base::ReadResult<RuntimeCommand> read_runtime_command(std::string_view text) {
  return base::read_json_text<RuntimeCommand>(text);
}

}  // namespace zelk::tools
