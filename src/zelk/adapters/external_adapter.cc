/*
 * Runs a skill through an external adapter process. The entry point loads the manifest, builds an
 * invocation from the request, runs the process with the manifest file protected, and turns the
 * response into a SkillOutput. The steps share one error type, which the entry point folds into a
 * single RuntimeError naming the skill. The name sanitizer and the environment screen both feed
 * the invocation.
 */
#include "zelk/adapters/external_adapter.h"

#include <limits>

#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/kernel/env_names.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;
using AdapterStepError = ExternalAdapterStepError;

// Upper case, because they are looked up in an upper-cased name. They match anywhere in it, so
// ZELK_MONKEY is screened out for its KEY.
constexpr std::string_view kScreenedWords[] = {"SECRET", "TOKEN", "KEY", "PASSWORD", "CREDENTIAL"};

// The range check has to come first: cut down to a char, U+0141 would turn into 0x41 and pass as
// the letter A.
bool is_kept_name_char(char32_t c) {
  return c < 0x80 && (base::is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_');
}

// An identifier member of the source block: its text, none when absent, or
// SourceMetadataNotString for any other value (null included).
std::expected<std::optional<std::string>, AdapterStepError> source_identifier(const JsonObject& source,
                                                                              std::string_view member) {
  auto it = source.find(std::string(member));
  if (it == source.end()) return std::optional<std::string>();
  if (!it->second.is_string())
    return std::unexpected(AdapterStepError::source_metadata_not_string(std::string(member)));
  return std::optional<std::string>(it->second.as_string());
}

// The working directory as text: the skill directory when none is given, an absolute path
// unchanged, and anything else joined to the skill directory. With /skills/a, "sub" gives
// /skills/a/sub. The join does not resolve ".." parts.
std::string invocation_cwd(const std::optional<std::string>& source_cwd, const fs::path& skill_dir) {
  if (!source_cwd) return base::path_text(skill_dir);
  if (source_cwd->starts_with('/')) return *source_cwd;
  if (source_cwd->empty()) return base::path_text(skill_dir / "");
  return base::path_text(skill_dir / *source_cwd);
}

base::Reference adapter_reference(base::ReferenceKind type, std::string uri) {
  return base::Reference{.type = type, .uri = base::NonEmptyString::of(std::move(uri))};
}

std::string_view adapter_status_name(ExternalAdapterResponseStatus status) { return base::enum_name(status); }

// Fails only when one of the four identifiers in the source block is not a string. Optional
// members are set only when there is something to put in them, so an absent member and an empty
// one stay distinct for the adapter.
std::expected<ExternalAdapterInvocation, AdapterStepError> build_step_invocation(const AdapterRequest& request,
                                                                                 std::string adapter_id) {
  const JsonObject& source = request.source.raw;
  const std::string sanitized = sanitize_external_adapter_name(request.name);
  std::string ids[4];  // invocation_id, run_id, step_id, skill_ref, read in that order
  // Same order as ids, since the loop pairs them by index. A request named "My Tool" gets
  // external_adapter.My_Tool.invoke, run_My_Tool and My_Tool, while skill_ref keeps the name as it
  // is.
  const std::pair<std::string_view, std::string> fallbacks[4] = {
      {"invocation_id", "external_adapter." + sanitized + ".invoke"},
      {"run_id", "run_" + sanitized},
      {"step_id", sanitized},
      {"skill_ref", request.name},
  };
  for (size_t i = 0; i < 4; ++i) {
    auto value = source_identifier(source, fallbacks[i].first);
    if (!value) return std::unexpected(value.error());
    // The fallback covers only an absent member; an empty string in the source is kept as given.
    ids[i] = value->value_or(fallbacks[i].second);
  }
  // The run id is copied rather than moved because the harness reference below reads it again.
  ExternalAdapterInvocation invocation{
      .invocation_id = std::move(ids[0]),
      .adapter_id = std::move(adapter_id),
      .run_id = ids[1],
      .step_id = std::move(ids[2]),
      .source_type = "external-adapter",
      .skill_ref = std::move(ids[3]),
      .harness_ref = adapter_reference(base::ReferenceKind::kHarness, "zelk:harness:" + ids[1]),
      .host_ref = adapter_reference(base::ReferenceKind::kHost, "zelk:host:runtime"),
  };
  invocation.cwd = invocation_cwd(request.source.cwd, request.skill_dir);
  if (auto receipt_dir = request.env.get("ZELK_RECEIPT_DIR")) invocation.receipt_dir = base::utf8_lossy(*receipt_dir);
  auto screened = screen_ambient_secret_env(request.env);
  if (!screened.empty()) {
    JsonObject env;
    for (auto& [name, value] : screened) env.emplace(std::move(name), std::move(value));
    invocation.env = std::move(env);
  }
  // The invocation carries references with their provider and purpose; the credential values in
  // process_env are not read here.
  const auto& observation = request.credential.observation;
  if (observation && !observation->credential_refs.empty()) {
    std::vector<ExternalAdapterCredentialReference> refs;
    for (const base::Reference& ref : observation->credential_refs) {
      refs.push_back(ExternalAdapterCredentialReference{ref, observation->provider, observation->purpose});
    }
    invocation.credential_refs = std::move(refs);
  }
  invocation.inputs = request.inputs;
  // This is the overlay alone, not merged with the inputs.
  if (!request.input_overlay.empty()) invocation.resolved_inputs = request.input_overlay;
  return invocation;
}

}  // namespace

// Reduces a name to ASCII letters, digits, "-" and "_". "..Web  Search v1.2!" first becomes
// "..Web_Search_v1.2_", is trimmed to "Web_Search_v1.2" and ends as "Web_Search_v1-2".
std::string sanitize_external_adapter_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  // The index has no step of its own; decode_utf8 moves it past each character.
  for (size_t i = 0; i < name.size();) {
    const char32_t c = base::decode_utf8(name, i);
    if (is_kept_name_char(c)) {
      out.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      // A run of replaced characters gives one underscore. An underscore already in the name ends
      // the run, so "a _b" becomes "a__b".
      out.push_back('_');
      in_run = true;
    }
  }
  const auto trimmed = [](char c) { return c == '-' || c == '.' || c == '_'; };
  size_t start = 0;
  size_t end = out.size();
  while (start < end && trimmed(out[start])) ++start;
  while (end > start && trimmed(out[end - 1])) --end;
  out = out.substr(start, end - start);
  // Reached by an empty name and by one made only of trimmed or replaced characters, such as
  // "!!!". The result is therefore never empty.
  if (out.empty()) return "skill";
  // Inner dots go too, so the name adds no further dots to the dotted invocation id.
  for (char& c : out) {
    if (c == '.') c = '-';
  }
  return out;
}

// Keeps variables whose name starts with ZELK_, in that exact case, and looks like no secret. Only
// names are judged, not values. The word check ignores ASCII case, so ZELK_api_token is dropped as
// well.
std::vector<std::pair<std::string, std::string>> screen_ambient_secret_env(const base::Environment& env) {
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& [name, value] : env.vars()) {
    if (!name.starts_with("ZELK_") || kernel::is_secret_like_env_name(name)) continue;
    const std::string upper = base::ascii_upper(name);
    bool screened = false;
    for (std::string_view word : kScreenedWords) screened = screened || upper.find(word) != std::string::npos;
    if (!screened) kept.emplace_back(base::utf8_lossy(name), base::utf8_lossy(value));
  }
  return kept;
}

// The status follows the adapter's own verdict: anything but completed is a failure, and neither
// exit code changes that.
std::expected<SkillOutput, AdapterStepError> external_adapter_step_output(ExternalAdapterProcessResult result,
                                                                          const process::CredentialDelivery& delivery) {
  ExternalAdapterResponse& response = result.response;
  SkillOutput output;
  output.status = response.status == ExternalAdapterResponseStatus::kCompleted ? SkillOutputStatus::kSuccess
                                                                               : SkillOutputStatus::kFailure;
  // Text wins over structured output whenever it is present, even if empty. With neither, stdout
  // stays empty.
  if (response.stdout_text) {
    output.stdout_text = std::move(*response.stdout_text);
  } else if (response.output) {
    auto text = base::to_compact_json(JsonValue(*response.output));
    if (!text)
      return std::unexpected(AdapterStepError::json("serializing external adapter output", text.error().message()));
    output.stdout_text = std::move(*text);
  }
  output.stderr_text = std::move(response.stderr_text).value_or("");
  if (response.exit_code) {
    const int64_t code = *response.exit_code;
    // The response carries 64 bits and the output 32. A code such as 2147483648 is refused rather
    // than wrapped to a negative number.
    if (code < std::numeric_limits<int32_t>::min() || code > std::numeric_limits<int32_t>::max()) {
      return std::unexpected(AdapterStepError::response_exit_code_out_of_range(code));
    }
    output.exit_code = static_cast<int32_t>(code);
  }
  output.duration_ms = result.duration_ms;
  // The adapter's metadata goes in first, so the members written below replace any it sent under
  // the same names.
  output.metadata = std::move(response.metadata).value_or(JsonObject{});
  output.metadata["adapter_id"] = response.adapter_id;
  output.metadata["external_adapter_status"] = std::string(adapter_status_name(response.status));
  // The exit code of the adapter process itself, kept apart from output.exit_code, which is the
  // one the response claims.
  output.metadata["process_exit_code"] = static_cast<int64_t>(result.exit_code);
  process::attach_credential_delivery_observations(output.metadata, delivery.observation);
  return output;
}

std::expected<SkillOutput, RuntimeError> invoke_external_adapter(AdapterRequest request) {
  // Checked outside the step below, so a wrong source kind keeps its own error instead of being
  // reported as a failed skill.
  if (request.source.type != parser::SourceKind::kExternalAdapter) {
    return std::unexpected(
        RuntimeError::unsupported_adapter(std::string(parser::source_kind_name(request.source.type))));
  }
  // Called on the spot; it lets each step return early with the shared step error, which is
  // converted in one place afterwards.
  auto step = [&]() -> std::expected<SkillOutput, AdapterStepError> {
    auto manifest = load_external_adapter_manifest(request.source.raw, request.skill_dir);
    if (!manifest) return std::unexpected(manifest.error());
    auto invocation = build_step_invocation(request, manifest->adapter_id.str());
    if (!invocation) return std::unexpected(invocation.error());
    // The manifest read is a definition the adapter's process may not change.
    process::ProtectedPaths protected_paths = request.protected_paths;
    // Added to a copy of the request's protected paths, and before the launch, since the
    // protection is handed over with the run.
    if (auto file = external_adapter_manifest_file(request.source.raw, request.skill_dir)) {
      process::merge_protected_paths(protected_paths, process::ProtectedPaths{{}, {std::move(*file)}, {}});
    }
    auto result = run_external_adapter_process(*manifest, *invocation, request.credential, request.command_env,
                                               protected_paths);
    if (!result) return std::unexpected(AdapterStepError(result.error()));
    return external_adapter_step_output(std::move(*result), request.credential);
  }();
  // Only the message text of the step error survives here; callers cannot tell the failing step by
  // type.
  if (!step) return std::unexpected(RuntimeError::skill_failed(request.name, step.error().message()));
  return std::move(*step);
}

}  // namespace zelk::adapters
