/*
 * Runs one thread-outbox step: a source block names a manifest and an operation, and the outcome
 * becomes the step's output. Control passes from the adapter entry, which checks the source kind
 * and copies the process settings, to the driver, which checks the block, loads the manifest and
 * chooses the push or fetch path. Each path loads or builds its request and hands it to a gate
 * with the same settings, so the working directory must be set before either runs; a push that is
 * skipped returns its outcome without the gate. Errors travel up as ThreadOutboxStepError and
 * become a RuntimeError at the entry.
 */
#include "zelk/adapters/thread_outbox_step.h"

#include <fmt/format.h>

#include "zelk/adapters/thread_outbox_push.h"
#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/process/sandbox_paths.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;
using SE = ThreadOutboxStepError::Kind;
using base::JsonObject;
using base::JsonValue;

constexpr std::string_view kBlockName = "thread_outbox_provider";
// These names serve both as keys looked up in the block and as the member named in errors, so
// changing one changes the messages too.
constexpr std::string_view kManifestPath = "manifest_path";
constexpr std::string_view kPushPath = "push_path";
constexpr std::string_view kFetchPath = "fetch_path";
// Manifest and request files are small documents; a larger file is refused
// as unreadable rather than read into memory.
constexpr size_t kDocumentLimit = 16 * 1024 * 1024;
// One key for both places the observation is written: the standard output object and the metadata.
constexpr std::string_view kObservationKey = "thread_outbox_provider_observation";

// Used for paths that fail to resolve as well as files that fail to read, so a missing document is
// reported here before it is ever opened.
ThreadOutboxStepError unreadable(std::string_view member, const fs::path& path, const std::error_code& error) {
  return ThreadOutboxStepError::of(SE::kFileUnreadable, std::string(member), base::path_text(path),
                                   base::os_error_text(error));
}

// The context holds one placeholder, filled with the member name. fmt::runtime is needed because
// the format string arrives as an argument and cannot be checked at compile time.
ThreadOutboxStepError json_failure(std::string_view context, std::string_view member, std::string error) {
  return ThreadOutboxStepError::of(SE::kJson, fmt::format(fmt::runtime(context), member), std::move(error));
}

// The member only labels the error: a skill directory that cannot be resolved is reported under
// the path member being handled. fs::canonical follows links and fails when the directory does not
// exist.
std::expected<fs::path, ThreadOutboxStepError> canonical_skill_dir(const fs::path& skill_dir, std::string_view member) {
  std::error_code ec;
  // path access: the skill directory being run, resolved to keep its documents below it
  fs::path canonical = fs::canonical(skill_dir, ec);
  if (ec) return std::unexpected(unreadable(member, skill_dir, ec));
  return canonical;
}

// Reads, parses and decodes one document of the skill; an object holding
// "expected" stands for that member's value.
template <class Record>
std::expected<Record, ThreadOutboxStepError> load_thread_outbox_document(
    const fs::path& skill_dir, std::string_view member, std::string_view relative,
    base::ReadResult<Record> (*read)(const base::JsonContent&)) {
  // Resolving comes first, so nothing is opened until the path is known to lie below the skill
  // directory.
  auto path = resolve_skill_relative_path(skill_dir, member, relative);
  if (!path) return std::unexpected(path.error());
  // path access: a document of the skill being run, checked to lie below its directory
  auto bytes = base::read_regular_file(*path, kDocumentLimit);
  if (!bytes) return std::unexpected(unreadable(member, *path, bytes.error()));
  auto parsed = base::deserialize_json_value(*bytes);
  if (!parsed)
    return std::unexpected(json_failure("parsing thread-outbox-provider {} file", member, parsed.error().to_string()));
  JsonValue document = std::move(*parsed);
  // The copy is built before the assignment because the pointer refers into the document being
  // replaced. Members beside "expected" are dropped here and never reach the reader.
  if (const JsonValue* expected = document.find("expected"); expected != nullptr) document = JsonValue(*expected);
  // Read as the value it parsed to, not as text again.
  auto content = base::json_value_to_content(document);
  if (!content) {
    return std::unexpected(json_failure("serializing thread-outbox-provider {} frame", member, content.error().message));
  }
  // The caller's reader fixes the Record type and checks the members. Its refusals say
  // "validating", which tells a wrong shape from text that is not JSON, reported above as
  // "parsing".
  auto record = read(*content);
  if (!record) {
    return std::unexpected(
        json_failure("validating thread-outbox-provider {} frame", member, record.error().to_string()));
  }
  return std::move(*record);
}

// The match is exact and case-sensitive: "Push" and an empty string are both refused, with the
// text quoted in the error.
std::expected<ThreadOutboxProviderOperation, ThreadOutboxStepError> parse_operation(const std::string& text) {
  if (text == "push") return ThreadOutboxProviderOperation::kPush;
  if (text == "fetch") return ThreadOutboxProviderOperation::kFetch;
  return std::unexpected(ThreadOutboxStepError::of(SE::kInvalidOperation, text));
}

// Turns a gate's failure type into the step's error type, so push and fetch can return the gate's
// result directly.
std::expected<ThreadOutboxProviderOutcome, ThreadOutboxStepError> gate_result(
    std::expected<ThreadOutboxProviderOutcome, ThreadOutboxProviderFailure> result) {
  if (!result) return std::unexpected(ThreadOutboxStepError(std::move(result.error())));
  return std::move(*result);
}

// A push has two sources. With push_path the request is loaded from that file and the step's
// inputs are not consulted; without it the request is built from the inputs.
std::expected<ThreadOutboxProviderOutcome, ThreadOutboxStepError> run_push(
    const AdapterRequest& request, ProviderProcessSettings& settings, const JsonObject& block,
    const ThreadOutboxProviderManifest& manifest) {
  auto push_path = read_optional_source_string(block, kPushPath);
  if (!push_path) return std::unexpected(push_path.error());
  // This tests whether the member is present, not whether it has text: an empty push_path still
  // enters the branch and is refused as a blank path, rather than falling back to the dynamic
  // push.
  if (*push_path) {
    auto push =
        load_thread_outbox_document(request.skill_dir, kPushPath, **push_path, &read_thread_outbox_provider_push);
    if (!push) return std::unexpected(push.error());
    return gate_result(check_thread_outbox_push_gate(settings, manifest, *push, request.credential));
  }
  auto built = build_dynamic_push(manifest, request.inputs, request.credential.observation);
  if (!built) return std::unexpected(built.error());
  // The builder returns either a push to send or a finished outcome. The second case ends the step
  // here, with no provider run.
  if (auto* skipped = std::get_if<ThreadOutboxProviderOutcome>(&*built)) return std::move(*skipped);
  return gate_result(check_thread_outbox_push_gate(settings, manifest, std::get<ThreadOutboxProviderPush>(*built),
                                                   request.credential));
}

std::expected<ThreadOutboxProviderOutcome, ThreadOutboxStepError> run_fetch(
    const AdapterRequest& request, ProviderProcessSettings& settings, const JsonObject& block,
    const ThreadOutboxProviderManifest& manifest) {
  auto fetch_path = read_optional_source_string(block, kFetchPath);
  if (!fetch_path) return std::unexpected(fetch_path.error());
  // Unlike a push, a fetch cannot be built from the inputs, so a missing path is an error.
  if (!*fetch_path) {
    return std::unexpected(ThreadOutboxStepError::of(SE::kMissingSourceField, std::string(kFetchPath)));
  }
  auto fetch =
      load_thread_outbox_document(request.skill_dir, kFetchPath, **fetch_path, &read_thread_outbox_provider_fetch);
  if (!fetch) return std::unexpected(fetch.error());
  return gate_result(check_thread_outbox_fetch_gate(settings, manifest, *fetch, request.credential));
}

}  // namespace

std::expected<std::string, ThreadOutboxStepError> read_required_source_string(const JsonObject& block,
                                                                              std::string_view member) {
  auto value = read_optional_source_string(block, member);
  if (!value) return std::unexpected(value.error());
  // Only absence is refused. An empty string passes and is left to the caller, which is why an
  // empty operation is reported as an invalid operation and not as a missing field.
  if (!*value) return std::unexpected(ThreadOutboxStepError::of(SE::kMissingSourceField, std::string(member)));
  return std::move(**value);
}

// Callers test the result twice: the outer expected for a member of the wrong type, then the inner
// optional for an absent one.
std::expected<std::optional<std::string>, ThreadOutboxStepError> read_optional_source_string(const JsonObject& block,
                                                                                             std::string_view member) {
  auto it = block.find(std::string(member));
  if (it == block.end()) return std::optional<std::string>();
  if (!it->second.is_string()) {
    return std::unexpected(ThreadOutboxStepError::of(SE::kSourceFieldNotString, std::string(member)));
  }
  return std::optional<std::string>(it->second.as_string());
}

// Works in two stages. The text is checked first, without touching the file system; then the
// joined path is resolved and compared with the resolved skill directory, which catches links that
// the text cannot show.
std::expected<fs::path, ThreadOutboxStepError> resolve_skill_relative_path(const fs::path& skill_dir,
                                                                           std::string_view member,
                                                                           std::string_view relative) {
  auto not_relative = [&] {
    return ThreadOutboxStepError::of(SE::kPathNotRelative, std::string(member), std::string(relative));
  };
  // The blank test must stay first: it also covers the empty string, on which front() would be
  // undefined.
  if (base::trim_unicode(relative).empty() || relative.front() == '/') return std::unexpected(not_relative());
  if (relative == "." || relative.starts_with("./")) return std::unexpected(not_relative());
  // Compares whole pieces between slashes. "sub//../x" yields "sub", an empty piece and then "..",
  // which is refused, while a name such as "..x" passes. On the last piece find gives npos, so
  // substr takes all that is left and the loop ends.
  for (std::string_view rest = relative; !rest.empty();) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return std::unexpected(not_relative());
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
  auto base_dir = canonical_skill_dir(skill_dir, member);
  if (!base_dir) return std::unexpected(base_dir.error());
  const fs::path joined = *base_dir / fs::path(std::string(relative));
  std::error_code ec;
  // path access: a document the skill names, to be kept below its directory
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return std::unexpected(unreadable(member, joined, ec));
  // Both sides are canonical here, so the comparison is between real locations. It has to follow
  // fs::canonical: a link inside the skill directory looks harmless until it is resolved.
  if (!process::path_is_within(canonical, *base_dir)) {
    return std::unexpected(ThreadOutboxStepError::of(SE::kPathEscapesSkillDirectory, std::string(relative),
                                                     std::string(member), base::path_text(skill_dir)));
  }
  return canonical;
}

// Takes the outcome by value so its output and stderr text can be moved out. The observation
// reference stays valid because that member is only read.
std::expected<SkillOutput, ThreadOutboxStepError> write_thread_outbox_observation(ThreadOutboxProviderOutcome outcome) {
  const ThreadOutboxProviderObservation& observation = outcome.observation;
  const JsonValue observed = thread_outbox_observation_to_json(observation);
  JsonValue shown = observed;
  if (outcome.output) {
    JsonObject output = std::move(*outcome.output);
    // Assignment replaces a member of the same name already in the provider's output, so the
    // observation shown is the one in the outcome.
    output[std::string(kObservationKey)] = observed;
    shown = JsonValue(std::move(output));
  }
  auto text = base::to_compact_json(shown);
  if (!text) {
    return std::unexpected(ThreadOutboxStepError::of(SE::kJson, "serializing thread-outbox-provider adapter stdout",
                                                     text.error().message()));
  }
  SkillOutput out;
  // Failures have left as errors before this point, so an outcome is written as a success, with
  // its exit code copied beside it.
  out.status = SkillOutputStatus::kSuccess;
  out.stdout_text = std::move(*text);
  out.stderr_text = std::move(outcome.stderr_text);
  out.exit_code = outcome.exit_code;
  out.duration_ms = outcome.duration_ms;
  out.metadata[std::string(kObservationKey)] = observed;
  out.metadata["thread_outbox_provider_operation"] = std::string(operation_name(observation.operation));
  // The optional entries are left out when the observation lacks them, not written as null. A
  // delivery list that is present but empty still gives an empty array.
  if (observation.provider_locator) {
    out.metadata["thread_outbox_provider_locator"] = observation.provider_locator->locator.str();
  }
  if (observation.provider_event_id_hash) {
    out.metadata["thread_outbox_provider_event_hash"] = observation.provider_event_id_hash->str();
  }
  if (observation.delivery_observations) {
    base::JsonArray deliveries;
    for (const auto& delivery : *observation.delivery_observations) {
      deliveries.push_back(process::serialize_credential_delivery_observation(delivery));
    }
    out.metadata[std::string(process::kCredentialDeliveryObservationsMember)] = std::move(deliveries);
  }
  return out;
}

// The order of checks decides which error a block with several mistakes reports: the block itself,
// manifest_path, the operation, the types of both request paths, and only then the files.
std::expected<SkillOutput, ThreadOutboxStepError> drive_thread_outbox_provider(const AdapterRequest& request,
                                                                               ProviderProcessSettings& settings) {
  auto found = request.source.raw.find(std::string(kBlockName));
  if (found == request.source.raw.end()) return std::unexpected(ThreadOutboxStepError::of(SE::kMissingSource));
  if (!found->second.is_object()) return std::unexpected(ThreadOutboxStepError::of(SE::kSourceNotObject));
  const JsonObject& block = found->second.as_object();

  auto manifest_path = read_required_source_string(block, kManifestPath);
  if (!manifest_path) return std::unexpected(manifest_path.error());
  auto operation_text = read_required_source_string(block, "operation");
  if (!operation_text) return std::unexpected(operation_text.error());
  auto operation = parse_operation(*operation_text);
  if (!operation) return std::unexpected(operation.error());
  // Both paths are read before the manifest, so a malformed one is reported
  // first; each operation then looks only at its own.
  if (auto push_path = read_optional_source_string(block, kPushPath); !push_path) {
    return std::unexpected(push_path.error());
  }
  if (auto fetch_path = read_optional_source_string(block, kFetchPath); !fetch_path) {
    return std::unexpected(fetch_path.error());
  }

  auto manifest = load_thread_outbox_document(request.skill_dir, kManifestPath, *manifest_path,
                                              &read_thread_outbox_provider_manifest);
  if (!manifest) return std::unexpected(manifest.error());
  auto working_directory = canonical_skill_dir(request.skill_dir, kManifestPath);
  if (!working_directory) return std::unexpected(working_directory.error());
  // Both gates receive these settings, so the directory has to be in place before the operation is
  // run below.
  settings.working_directory = std::move(*working_directory);

  // parse_operation yields only push or fetch, so whatever is not a fetch is a push.
  auto outcome = *operation == ThreadOutboxProviderOperation::kFetch ? run_fetch(request, settings, block, *manifest)
                                                                     : run_push(request, settings, block, *manifest);
  if (!outcome) return std::unexpected(outcome.error());
  return write_thread_outbox_observation(std::move(*outcome));
}

std::expected<SkillOutput, RuntimeError> run_thread_outbox_provider_adapter(AdapterRequest request) {
  if (request.source.type != parser::SourceKind::kThreadOutboxProvider) {
    return std::unexpected(
        RuntimeError::unsupported_adapter(std::string(parser::source_kind_name(request.source.type))));
  }
  // The working directory is left unset here; the driver fills it in once the manifest has loaded.
  ProviderProcessSettings settings;
  settings.sandbox = request.source.sandbox;
  settings.env = request.env;
  settings.command_env = request.command_env;
  settings.protected_paths = request.protected_paths;
  auto output = drive_thread_outbox_provider(request, settings);
  // The error's message is passed on with the skill's name, but its kind is not, so callers see a
  // single failure kind for a step that went wrong.
  if (!output) return std::unexpected(RuntimeError::skill_failed(request.name, output.error().message()));
  return std::move(*output);
}

}  // namespace zelk::adapters
