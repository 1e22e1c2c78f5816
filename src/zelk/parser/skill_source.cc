/*
 * Turns the JSON of a source block into a checked SkillSource and stops at the first violation,
 * which PARSER_TRY hands straight back to the caller. validate_skill_source drives the work: it
 * reads the members shared by all kinds, resolves the type text to a SourceKind, then calls the
 * helpers with that kind. A helper whose block belongs to another kind returns nothing without
 * looking at it, while kind_member still checks the type of a text its kind does not need. The
 * order of the reads decides which fault is reported when a block has several, so moving a step
 * changes the visible errors.
 */
#include "zelk/parser/skill_source.h"

#include <fmt/format.h>

#include <array>

#include "zelk/base/json_content.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/kernel/env_names.h"
#include "zelk/parser/field_readers.h"

namespace zelk::parser {
namespace {

using base::JsonObject;
using base::JsonValue;

// Indexed by the numeric value of SourceKind, so the order must match the enum: "a2a" sits at
// index 3 because kA2a is 3. A new kind needs its name at the same position and a larger array
// size; a name left out would become an empty text that parse_source_kind could match.
constexpr std::array<std::string_view, 11> kSourceKindNames = {
    "cli-tool", "mcp",   "catalog", "a2a", "agent", "agent-task", "harness-hook",
    "graph",    "http",  "external-adapter", "thread-outbox-provider"};

// A member that the kind `required` needs, else an optional text.
FieldResult<std::optional<std::string>> kind_member(const JsonObject& source, std::string_view key, SourceKind kind,
                                                    std::initializer_list<SourceKind> required) {
  // The full path goes into the error text, so key "tool" is reported as "source.tool".
  std::string path = fmt::format("source.{}", key);
  for (SourceKind k : required) {
    if (k == kind) {
      PARSER_TRY(text, read_required_string(kSkillLabel, member(source, key), path));
      return std::optional<std::string>(std::move(*text));
    }
  }
  // For the other kinds the member may be absent, but a wrong type is still refused: an agent
  // source with catalog_ref 5 fails with "source.catalog_ref must be a string."
  return read_optional_string(kSkillLabel, member(source, key), path);
}

// read_optional_string, but an absent, null or empty text is the missing `path`.
FieldResult<std::string> required_text(const JsonValue* value, const std::string& path) {
  return read_required_string(kSkillLabel, value, path);
}

// For kinds other than mcp the member is not even type-checked, so a cli-tool source with server 5
// passes. An mcp source without the block gets an InvalidField, whereas a missing command inside
// it gets a MissingField.
FieldResult<std::optional<SourceServer>> validate_mcp_server_block(const JsonObject& source, SourceKind kind) {
  if (kind != SourceKind::kMcp) return std::nullopt;
  PARSER_TRY(server, read_required_object(kSkillLabel, member(source, "server"), "source.server"));
  SourceServer out;
  PARSER_TRY(command, required_text(member(**server, "command"), "source.server.command"));
  out.command = std::move(*command);
  PARSER_TRY(args, read_optional_string_list(kSkillLabel, member(**server, "args"), "source.server.args"));
  // Absent args leave the list empty, so a caller cannot tell absent from an empty list here.
  if (*args) out.args = std::move(**args);
  PARSER_TRY(cwd, read_optional_string(kSkillLabel, member(**server, "cwd"), "source.server.cwd"));
  out.cwd = std::move(*cwd);
  return out;
}

// Errors of validate_graph pass through unchanged, so they name graph members such as "steps"
// without a "source.graph" prefix.
FieldResult<std::optional<GraphDefinition>> validate_graph_source(const JsonObject& source, SourceKind kind) {
  if (kind != SourceKind::kGraph) return std::nullopt;
  PARSER_TRY(graph, read_required_object(kSkillLabel, member(source, "graph"), "source.graph"));
  PARSER_TRY(definition, validate_graph(**graph));
  return std::move(*definition);
}

FieldResult<std::optional<SourceHttp>> validate_http_source(const JsonObject& source, SourceKind kind) {
  if (kind != SourceKind::kHttp) return std::nullopt;
  SourceHttp http;
  PARSER_TRY(url, required_text(member(source, "url"), "source.url"));
  http.url = std::move(*url);
  PARSER_TRY(method, read_optional_string(kSkillLabel, member(source, "method"), "source.method"));
  // An empty text counts as given and is refused below; only an absent or null method leaves the
  // field unset.
  if (*method) {
    // The upper-case copy serves the comparison alone. "post" is accepted as POST, yet the text as
    // written is what gets stored and quoted in the error.
    const std::string upper = base::ascii_upper(**method);
    if (upper != "GET" && upper != "POST" && upper != "PUT" && upper != "PATCH" && upper != "DELETE") {
      return invalid_skill_field(fmt::format("source.method {} is not supported; use GET, POST, PUT, PATCH, or DELETE.", **method));
    }
    http.method = std::move(*method);
  }
  // Tests for presence only, so a JSON null reaches the object check and is refused instead of
  // counting as absent. An empty object is accepted and yields a present, empty map.
  if (const JsonValue* headers = member(source, "headers")) {
    if (!headers->is_object()) return invalid_skill_field("source.headers must be an object of header name to value.");
    std::map<std::string, std::string> map;
    for (const auto& [name, value] : headers->as_object()) {
      // Values are not converted to text: a header value of 1 is an error that names the header.
      if (!value.is_string()) return invalid_skill_field(fmt::format("source.headers.{} must be a string.", name));
      map.emplace(name, value.as_string());
    }
    http.headers = std::move(map);
  }
  PARSER_TRY(allow, read_optional_bool(kSkillLabel, member(source, "allow_private_network"), "source.allow_private_network"));
  http.allow_private_network = *allow;
  return http;
}

std::unexpected<FieldError> malformed_act(const std::string& reason) {
  return invalid_skill_field(fmt::format("source.act is malformed: {}", reason));
}

}  // namespace

// Indexes without a bounds check, so the kind must be one of the declared enumerators.
std::string_view source_kind_name(SourceKind kind) { return kSourceKindNames[static_cast<size_t>(kind)]; }

// Compares case-sensitively and turns the matching index back into the enumerator, the inverse of
// source_kind_name. "CLI-TOOL" matches nothing.
std::optional<SourceKind> parse_source_kind(std::string_view text) {
  for (size_t i = 0; i < kSourceKindNames.size(); ++i) {
    if (kSourceKindNames[i] == text) return static_cast<SourceKind>(i);
  }
  return std::nullopt;
}

std::string_view input_mode_name(InputMode mode) {
  switch (mode) {
    case InputMode::kArgs: return "args";
    case InputMode::kStdin: return "stdin";
    case InputMode::kNone: return "none";
  }
  // Reached only by a value outside the three enumerators; the switch has no default, so compilers
  // can warn when a new mode is not handled.
  return "none";
}

// Checks the members one after another into a SandboxDeclaration, then lets the kernel fill in
// what was left open. Unknown members raise no error and survive only in `raw`.
FieldResult<std::optional<SourceSandbox>> validate_sandbox_block(const JsonValue* value) {
  if (!value) return std::nullopt;
  PARSER_TRY(block, read_required_object(kSkillLabel, value, "sandbox"));
  const JsonObject& object = **block;

  PARSER_TRY(profile_text, read_optional_string(kSkillLabel, member(object, "profile"), "sandbox.profile"));
  // Absent, null and empty are all reported as missing, while a non-text value has already failed
  // in the read above.
  if (!*profile_text || (*profile_text)->empty()) return std::unexpected(FieldError::missing("sandbox.profile"));
  auto profile = kernel::parse_sandbox_profile(**profile_text);
  if (!profile) return invalid_skill_field("sandbox.profile must be readonly, workspace-write, network, or unrestricted-local-dev.");

  kernel::SandboxDeclaration declaration;
  declaration.profile = *profile;
  PARSER_TRY(cwd_text, read_optional_string(kSkillLabel, member(object, "cwd_policy"), "sandbox.cwd_policy"));
  // A null policy is left for normalisation to default, but an empty text is given and therefore
  // must parse.
  if (*cwd_text) {
    declaration.cwd_policy = kernel::parse_sandbox_cwd_policy(**cwd_text);
    if (!declaration.cwd_policy) return invalid_skill_field("sandbox.cwd_policy must be skill-directory, workspace, or custom.");
  }
  PARSER_TRY(allowlist, read_optional_string_list(kSkillLabel, member(object, "env_allowlist"), "sandbox.env_allowlist"));
  if (*allowlist) {
    // Runs before `network` is read, so a reserved name is reported ahead of a bad network value.
    // The first offending name in list order is the one quoted.
    for (const std::string& name : **allowlist) {
      if (kernel::is_secret_like_env_name(name)) {
        return invalid_skill_field(fmt::format("sandbox.env_allowlist cannot include reserved zelk environment variable {}.", name));
      }
    }
  }
  // Moves the optional itself, which keeps an absent allowlist distinct from an empty one.
  declaration.env_allowlist = std::move(*allowlist);
  PARSER_TRY(network, read_optional_bool(kSkillLabel, member(object, "network"), "sandbox.network"));
  declaration.network = *network;
  PARSER_TRY(writable, read_optional_string_list(kSkillLabel, member(object, "writable_paths"), "sandbox.writable_paths"));
  // Here absent and empty become the same empty list.
  declaration.writable_paths = writable->value_or(std::vector<std::string>{});
  PARSER_TRY(enforcement,
             read_optional_bool(kSkillLabel, member(object, "require_enforcement"), "sandbox.require_enforcement"));
  declaration.require_enforcement = *enforcement;

  // Settles the defaults that depend on the profile: with `network` absent, the network profile
  // gives true and readonly gives false, while an explicit false on the network profile stays
  // false.
  kernel::NormalizedSandbox normalized = kernel::normalize_sandbox_declaration(declaration);
  SourceSandbox sandbox;
  sandbox.profile = normalized.profile;
  sandbox.cwd_policy = normalized.cwd_policy;
  sandbox.env_allowlist = std::move(normalized.env_allowlist);
  sandbox.writable_paths = std::move(normalized.writable_paths);
  sandbox.network = normalized.network;
  // Taken from the declaration and not from the normalised result, so an undeclared value stays
  // absent.
  sandbox.require_enforcement = *enforcement;
  sandbox.raw = object;
  return sandbox;
}

// Found by argument-dependent lookup, so it lives in the record's namespace.
// Every member is an optional text; other members are ignored.
const base::RecordSpec<ActDeclaration>& json_record_spec(const ActDeclaration*) {
  using A = ActDeclaration;
  // Built once, on the first call. The order of the members is part of the format: an act may also
  // be written as an array of 17 texts matched by position, so the first goes to form and the last
  // to effect_step. The struct name appears in error messages.
  static const base::RecordSpec<A> spec(
      "struct ActDeclaration",
      {base::optional<&A::form>("form"), base::optional<&A::form_from>("form_from"),
       base::optional<&A::purpose>("purpose"), base::optional<&A::purpose_from>("purpose_from"),
       base::optional<&A::legitimacy>("legitimacy"), base::optional<&A::legitimacy_from>("legitimacy_from"),
       base::optional<&A::reason_from>("reason_from"), base::optional<&A::target_from>("target_from"),
       base::optional<&A::decision_from>("decision_from"), base::optional<&A::effect_from>("effect_from"),
       base::optional<&A::effect_type>("effect_type"), base::optional<&A::effect_prefix>("effect_prefix"),
       base::optional<&A::actor_from>("actor_from"), base::optional<&A::authority_from>("authority_from"),
       base::optional<&A::previous_from>("previous_from"), base::optional<&A::reason_step>("reason_step"),
       base::optional<&A::effect_step>("effect_step")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

// Converts the JSON value to the generic content form and reads the record from it; a failure in
// either step is wrapped by malformed_act. A null pointer means no act, but a JSON null is a value
// and fails as a malformed one.
FieldResult<std::optional<ActDeclaration>> read_act_declaration(const JsonValue* value) {
  if (!value) return std::nullopt;
  auto content = base::json_value_to_content(*value);
  if (!content) return malformed_act(content.error().message);
  auto act = base::read_json<ActDeclaration>(*content);
  if (!act) return malformed_act(act.error().message);
  return std::move(*act);
}

// `source` must already be an object; `zelk` may be null.
FieldResult<SkillSource> validate_skill_source(const JsonObject& source, const JsonObject* zelk) {
  SkillSource out;
  PARSER_TRY(type_text, read_optional_string(kSkillLabel, member(source, "type"), "source.type"));
  // Only presence is checked here. Whether the text names a known kind is decided after args,
  // input_mode and timeout_seconds, so type "shell" with args 5 reports the args.
  if (!*type_text || (*type_text)->empty()) return std::unexpected(FieldError::missing("source.type"));
  PARSER_TRY(args, read_optional_string_list(kSkillLabel, member(source, "args"), "source.args"));
  if (*args) out.args = std::move(**args);
  PARSER_TRY(mode, read_optional_string(kSkillLabel, member(source, "input_mode"), "source.input_mode"));
  // The texts are matched exactly: "STDIN" and an empty text are both refused.
  if (*mode) {
    if (**mode == "args") out.input_mode = InputMode::kArgs;
    else if (**mode == "stdin") out.input_mode = InputMode::kStdin;
    else if (**mode == "none") out.input_mode = InputMode::kNone;
    else return invalid_skill_field("source.input_mode must be args, stdin, or none.");
  }
  PARSER_TRY(timeout, read_optional_unsigned(kSkillLabel, member(source, "timeout_seconds"), "source.timeout_seconds"));
  out.timeout_seconds = *timeout;

  auto kind = parse_source_kind(**type_text);
  if (!kind) return invalid_skill_field(fmt::format("source.type {} is not a supported source type.", **type_text));
  out.type = *kind;
  // Makes the command mandatory for cli-tool; this `command` lives only in the branch, and the
  // read after it stores the value for every kind that may have one.
  if (*kind == SourceKind::kCliTool) {
    PARSER_TRY(command, required_text(member(source, "command"), "source.command"));
  } else if ((*kind == SourceKind::kAgentTask || *kind == SourceKind::kHarnessHook) &&
             (source.contains("command") || source.contains("args"))) {
    return invalid_skill_field(fmt::format("{} sources must not declare source.command or source.args.", **type_text));
  }
  PARSER_TRY(command, read_optional_string(kSkillLabel, member(source, "command"), "source.command"));
  out.command = std::move(*command);
  PARSER_TRY(cwd, read_optional_string(kSkillLabel, member(source, "cwd"), "source.cwd"));
  out.cwd = std::move(*cwd);

  const JsonValue* sandbox = member(source, "sandbox");
  // A null sandbox in the source counts as not given and falls back to the zelk block. The chosen
  // block is used whole, with no merging of members, and a null in the zelk block is then refused
  // by validate_sandbox_block.
  if (!given(sandbox)) sandbox = member(zelk, "sandbox");
  PARSER_TRY(checked_sandbox, validate_sandbox_block(sandbox));
  out.sandbox = std::move(*checked_sandbox);

  // From here each helper is called for every kind and decides by itself whether its block
  // applies. For mcp the server is checked before the tool, so a block lacking both reports the
  // server.
  PARSER_TRY(server, validate_mcp_server_block(source, *kind));
  out.server = std::move(*server);
  PARSER_TRY(catalog_ref, kind_member(source, "catalog_ref", *kind, {SourceKind::kCatalog}));
  out.catalog_ref = std::move(*catalog_ref);
  PARSER_TRY(tool, kind_member(source, "tool", *kind, {SourceKind::kMcp}));
  out.tool = std::move(*tool);
  PARSER_TRY(arguments, read_optional_object(kSkillLabel, member(source, "arguments"), "source.arguments"));
  if (*arguments) out.arguments = **arguments;
  PARSER_TRY(card, kind_member(source, "agent_card_url", *kind, {SourceKind::kA2a}));
  out.agent_card_url = std::move(*card);
  PARSER_TRY(identity, read_optional_string(kSkillLabel, member(source, "agent_identity"), "source.agent_identity"));
  out.agent_identity = std::move(*identity);
  PARSER_TRY(agent, kind_member(source, "agent", *kind, {SourceKind::kAgentTask}));
  out.agent = std::move(*agent);
  // The only text needed by two kinds. For a2a, a missing agent_card_url is reported first.
  PARSER_TRY(task, kind_member(source, "task", *kind, {SourceKind::kA2a, SourceKind::kAgentTask}));
  out.task = std::move(*task);
  PARSER_TRY(hook, kind_member(source, "hook", *kind, {SourceKind::kHarnessHook}));
  out.hook = std::move(*hook);
  PARSER_TRY(outputs, read_optional_object(kSkillLabel, member(source, "outputs"), "source.outputs"));
  if (*outputs) out.outputs = **outputs;
  PARSER_TRY(graph, validate_graph_source(source, *kind));
  out.graph = std::move(*graph);
  PARSER_TRY(http, validate_http_source(source, *kind));
  out.http = std::move(*http);
  PARSER_TRY(act, read_act_declaration(member(source, "act")));
  out.act = std::move(*act);
  // Keeps the whole block, including members that were ignored for this kind.
  out.raw = source;
  return out;
}

}  // namespace zelk::parser
