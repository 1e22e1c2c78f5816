/*
 * Turns the loose JSON inputs of a step into a typed push request, or into a finished "skipped"
 * outcome when no thread was given. Both ways start by validating the outbox entry and its id, and
 * both derive their observable ids from the same sanitized token, so the same entry gets the same
 * ids on a repeat. With a thread, a locator is chosen, the selected inputs are serialized once,
 * and the hash of that text goes into the request beside it. Nothing here starts a provider;
 * problems with the inputs come back as step errors.
 */
#include "zelk/adapters/thread_outbox_push.h"

#include <fmt/format.h>

#include <algorithm>

#include "zelk/base/clock.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"

namespace zelk::adapters {
namespace {

using SE = ThreadOutboxStepError::Kind;
using base::JsonObject;
using base::JsonValue;

constexpr std::string_view kOutboxEntry = "outbox_entry";
constexpr std::string_view kThread = "thread";
constexpr std::string_view kDraftPullRequest = "draft_pull_request";
constexpr std::string_view kThreadLocator = "thread_locator";
constexpr std::string_view kDefaultProfileId = "provider-api-env";
// Twelve hex digits keep 48 bits of the digest, enough to tell slugs apart while the ids stay
// short.
constexpr size_t kEntryDigestDigits = 12;

// Null means the input is absent; an input that is present with a JSON null yields a pointer to
// that null, so callers test for both where they mean the same. The pointer refers into `inputs`
// and lasts only as long as that object is unchanged.
const JsonValue* find_input(const JsonObject& inputs, std::string_view name) {
  auto it = inputs.find(std::string(name));
  return it == inputs.end() ? nullptr : &it->second;
}

// The outbox entry object: absent or null is missing, another kind is wrong.
std::expected<const JsonObject*, ThreadOutboxStepError> read_outbox_entry(const JsonObject& inputs) {
  const JsonValue* entry = find_input(inputs, kOutboxEntry);
  if (entry == nullptr || entry->is_null()) {
    return std::unexpected(ThreadOutboxStepError::of(SE::kDynamicInputMissing, std::string(kOutboxEntry)));
  }
  if (!entry->is_object()) {
    return std::unexpected(
        ThreadOutboxStepError::of(SE::kDynamicInputWrongType, std::string(kOutboxEntry), "an object"));
  }
  return &entry->as_object();
}

// A "thread_locator" member that is a string not blank after trimming.
std::optional<std::string> usable_thread_locator(const JsonObject& object) {
  auto it = object.find(std::string(kThreadLocator));
  // A locator of the wrong kind is treated like an absent one, not as an error, so the caller can
  // go on to its next source.
  if (it == object.end() || !it->second.is_string()) return std::nullopt;
  std::string_view trimmed = base::trim_unicode(it->second.as_string());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Sets only the kind and the uri; a caller that needs a provider or locator fills them in
// afterwards. Callers pass a fixed or prefixed text, or a locator already known not to be blank.
base::Reference plain_reference(base::ReferenceKind type, std::string uri) {
  return base::Reference{.type = type, .uri = base::NonEmptyString::of(std::move(uri))};
}

}  // namespace

// An absent, non-string or blank id gives one and the same error. Otherwise the trimmed text is
// returned, so " e1 " and "e1" name the same entry in all that is derived from it.
std::expected<std::string, ThreadOutboxStepError> read_outbox_entry_id(const JsonObject& outbox_entry) {
  auto it = outbox_entry.find("entry_id");
  if (it != outbox_entry.end() && it->second.is_string()) {
    std::string_view trimmed = base::trim_unicode(it->second.as_string());
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::unexpected(
      ThreadOutboxStepError::of(SE::kDynamicInputMissingString, std::string(kOutboxEntry), "entry_id"));
}

// Makes an id token of ASCII letters, digits and "_". A purely alphanumeric id is returned
// unchanged; any other gets a slug plus a digest, because slugs alone collide: "a-b" and "a.b"
// both become "a_b" and differ only in the digits that follow. A changed id always contains "_",
// so it cannot equal an unchanged one.
std::string sanitize_outbox_entry_id(std::string_view entry_id) {
  const bool plain = !entry_id.empty() &&
                     std::all_of(entry_id.begin(), entry_id.end(), [](char c) { return base::is_ascii_alnum(c); });
  if (plain) return std::string(entry_id);
  std::string slug;
  bool replaced = false;
  for (size_t i = 0; i < entry_id.size();) {
    const char c = entry_id[i];
    if (base::is_ascii_alnum(c)) {
      slug.push_back(c);
      replaced = false;
      ++i;
      continue;
    }
    // A run of replaced characters gives a single "_": "--a--b!" becomes "_a_b_".
    if (!replaced) slug.push_back('_');
    replaced = true;
    base::decode_utf8(entry_id, i);  // one character, however many bytes
  }
  // Strips the outer underscores: for "_a_b_" first is 1 and the last kept index is 3, so three
  // characters remain, "a_b". A slug of underscores only becomes empty and takes the fallback word
  // below.
  const size_t first = slug.find_first_not_of('_');
  slug = first == std::string::npos ? std::string() : slug.substr(first, slug.find_last_not_of('_') - first + 1);
  if (slug.empty()) slug = "entry";
  // The digest covers the trimmed original and not the slug, since the slug has already lost what
  // tells two ids apart.
  const std::string digest = base::sha256_hex(base::trim_unicode(entry_id));
  return fmt::format("{}_{}", slug, digest.substr(0, kEntryDigestDigits));
}

// Builds the outcome of a push that has nowhere to go, without running a provider: exit code 0, no
// duration, status skipped. It validates the entry itself, so it can also be called directly.
std::expected<ThreadOutboxProviderOutcome, ThreadOutboxStepError> prepare_outbox_entry(
    const ThreadOutboxProviderManifest& manifest, const JsonObject& inputs) {
  auto entry = read_outbox_entry(inputs);
  if (!entry) return std::unexpected(entry.error());
  auto entry_id = read_outbox_entry_id(**entry);
  if (!entry_id) return std::unexpected(entry_id.error());

  JsonObject output{{std::string(kOutboxEntry), **entry},
                    {std::string(kThread), nullptr},
                    {"push", JsonObject{{"status", "skipped"}, {"reason", "thread not provided"}}}};
  // An absent or null draft is left out of the output, while one of another kind than an object
  // fails the step.
  if (const JsonValue* draft = find_input(inputs, kDraftPullRequest); draft != nullptr && !draft->is_null()) {
    if (!draft->is_object()) {
      return std::unexpected(
          ThreadOutboxStepError::of(SE::kDynamicInputWrongType, std::string(kDraftPullRequest), "an object"));
    }
    output[std::string(kDraftPullRequest)] = *draft;
  }
  const std::string token = sanitize_outbox_entry_id(*entry_id);
  // No provider locator is set, which the identity rules demand only of an accepted push. The key
  // holds the entry id as given, for example "thread-outbox:acme:missing-thread:e1", whereas a
  // later push to locator "t" uses "thread-outbox:acme:t:e1"; the skip therefore does not use up
  // the key of the real push.
  ThreadOutboxProviderObservation observation{
      .observation_id = base::NonEmptyString::of(fmt::format("thread_obs_skipped_{}", token)),
      .adapter_id = manifest.adapter_id,
      .provider = manifest.provider,
      .operation = ThreadOutboxProviderOperation::kPush,
      .request_id = base::NonEmptyString::of(fmt::format("thread_push_{}", token)),
      .status = ThreadOutboxObservationStatus::kSkipped,
      .idempotency = {.key = base::NonEmptyString::of(
                          fmt::format("thread-outbox:{}:missing-thread:{}", manifest.provider.str(), *entry_id)),
                      .status = ThreadOutboxIdempotencyStatus::kSkipped},
      .observed_at = base::DateTimeString::of(base::format_rfc3339_now())};
  return ThreadOutboxProviderOutcome{.output = std::move(output),
                                     .observation = std::move(observation),
                                     .stderr_text = {},
                                     .exit_code = 0,
                                     .duration_ms = 0};
}

// Returns either alternative of DynamicPush: a skipped outcome where the thread is absent or null,
// else a request ready to send. The entry is checked before the thread, so a bad entry is an error
// even when there would be nothing to push.
std::expected<DynamicPush, ThreadOutboxStepError> build_dynamic_push(
    const ThreadOutboxProviderManifest& manifest, const JsonObject& inputs,
    const std::optional<process::CredentialDeliveryObservation>& delivery) {
  auto entry = read_outbox_entry(inputs);
  if (!entry) return std::unexpected(entry.error());
  auto entry_id = read_outbox_entry_id(**entry);
  if (!entry_id) return std::unexpected(entry_id.error());
  const JsonValue* thread = find_input(inputs, kThread);
  if (thread == nullptr || thread->is_null()) {
    auto skipped = prepare_outbox_entry(manifest, inputs);
    if (!skipped) return std::unexpected(skipped.error());
    return DynamicPush(std::move(*skipped));
  }
  if (!thread->is_object()) {
    return std::unexpected(ThreadOutboxStepError::of(SE::kDynamicInputWrongType, std::string(kThread), "an object"));
  }
  // The entry's own locator wins over the thread's, and the thread is consulted only if the entry
  // has no usable one. With neither, the error names the thread input.
  std::optional<std::string> locator = usable_thread_locator(**entry);
  if (!locator) locator = usable_thread_locator(thread->as_object());
  if (!locator) {
    return std::unexpected(
        ThreadOutboxStepError::of(SE::kDynamicInputMissingString, std::string(kThread), std::string(kThreadLocator)));
  }

  // Only these six inputs reach the provider; any other input of the step stays out of the
  // payload. A listed input that is present is copied as it is, null included.
  JsonObject payload;
  for (std::string_view name : {kThread, kOutboxEntry, kDraftPullRequest, std::string_view("fixture"),
                                std::string_view("workspace_path"), std::string_view("next_status")}) {
    if (const JsonValue* value = find_input(inputs, name)) payload[std::string(name)] = *value;
  }
  auto body = base::to_compact_json(JsonValue(std::move(payload)));
  if (!body) {
    return std::unexpected(
        ThreadOutboxStepError::of(SE::kJson, "serializing dynamic thread provider payload", body.error().message()));
  }
  // Hashes the very text that is sent as the body, and must run before the body is moved into the
  // request below. A second serialization could not be relied on to match the hash in the same
  // way.
  const std::string content_hash = base::sha256_prefixed_hex(*body);
  const std::string& provider = manifest.provider.str();

  // Both conditions are needed for an issue reference: a "github" manifest with a locator of
  // another scheme still gets the generic provider thread kind.
  const bool github = provider == "github" && locator->starts_with("github://");
  base::Reference thread_ref =
      plain_reference(github ? base::ReferenceKind::kGithubIssue : base::ReferenceKind::kProviderThread, *locator);
  thread_ref.provider = manifest.provider;
  thread_ref.locator = base::NonEmptyString::of(*locator);

  // The first credential need for this provider decides the profile, so the order in the manifest
  // matters when several match. The default stays if there are no needs or none match.
  std::string profile_id(kDefaultProfileId);
  if (manifest.credential_needs) {
    for (const ThreadOutboxProviderCredentialNeed& need : *manifest.credential_needs) {
      if (need.provider.str() == provider) {
        profile_id = need.profile_id.str();
        break;
      }
    }
  }
  std::vector<base::Reference> credential_delivery_refs;
  // Without a delivery observation both this list and the profile's credential_refs below stay
  // empty; with one, the receipt points to it by its observation id.
  if (delivery) {
    credential_delivery_refs.push_back(
        plain_reference(base::ReferenceKind::kReceipt,
                        fmt::format("zelk:credential_delivery_observation:{}", delivery->observation_id.str())));
  }

  // The key names the destination and entry, while content_hash tells a changed payload from a
  // repeat under the same key. The clock enters only requested_at, outside the hashed body, so the
  // same inputs give the same key and hash on a retry. push_id uses the sanitized token, but
  // outbox_entry_id keeps the trimmed id itself.
  ThreadOutboxProviderPush push{
      .push_id = base::NonEmptyString::of(fmt::format("thread_push_{}", sanitize_outbox_entry_id(*entry_id))),
      .adapter_id = manifest.adapter_id,
      .provider = manifest.provider,
      .outbox_entry_id = base::NonEmptyString::of(*entry_id),
      .thread_locator = {.provider = manifest.provider,
                         .thread_ref = std::move(thread_ref),
                         .locator = base::NonEmptyString::of(*locator)},
      .idempotency = {.key = base::NonEmptyString::of(
                          fmt::format("thread-outbox:{}:{}:{}", provider, *locator, *entry_id)),
                      .content_hash = base::NonEmptyString::of(content_hash)},
      .payload = {.format = ThreadOutboxPayloadFormat::kJson,
                  .body = base::NonEmptyString::of(std::move(*body)),
                  .body_sha256 = base::NonEmptyString::of(content_hash),
                  .redaction_refs = std::vector{plain_reference(base::ReferenceKind::kRedactionPolicy,
                                                                "zelk:redaction_policy:provider-output")}},
      .provider_profile = {.provider = manifest.provider,
                           .purpose = process::CredentialPurpose::kProviderApi,
                           .profile_id = base::NonEmptyString::of(std::move(profile_id)),
                           .delivery_mode = process::CredentialDeliveryMode::kProcessEnv,
                           .credential_refs = delivery ? delivery->credential_refs : std::vector<base::Reference>{}},
      .credential_delivery_refs = std::move(credential_delivery_refs),
      .receipt_context = {.harness_ref = plain_reference(base::ReferenceKind::kHarness,
                                                         "zelk:harness:thread-outbox-provider-dynamic"),
                          .host_ref = plain_reference(base::ReferenceKind::kHost, "zelk:host:local-cli")},
      .requested_at = base::DateTimeString::of(base::format_rfc3339_now())};
  return DynamicPush(std::move(push));
}

}  // namespace zelk::adapters
