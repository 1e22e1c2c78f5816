// A push built from a step's inputs instead of a request file: the outbox
// entry and its id, the token that names the push, the skipped push of an
// entry without a thread, and the assembly of a real push (payload, its
// hash, idempotency key, references) for the provider.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelk/adapters/thread_outbox_error.h"
#include "zelk/adapters/thread_outbox_provider.h"
#include "zelk/adapters/thread_outbox_records.h"
#include "zelk/base/json_value.h"
#include "zelk/process/credential_observation.h"

namespace zelk::adapters {

// The entry's "entry_id", trimmed; DynamicInputMissingString when it is not
// a string or blank.
std::expected<std::string, ThreadOutboxStepError> read_outbox_entry_id(const base::JsonObject& outbox_entry);

// The token that names a push: an id of ASCII letters and digits as it is;
// any other id reduced to letters, digits and single underscores ("entry"
// when nothing is left) followed by "_" and the first 12 hex digits of the
// SHA-256 of the trimmed id, so ids that reduce alike ("a/b", "a b", "a_b")
// still name different pushes. Never fails.
std::string sanitize_outbox_entry_id(std::string_view entry_id);

// The outcome of a dynamic push without a thread: nothing runs, and a
// skipped observation stands for the push. Fails on a missing or malformed
// outbox entry or a draft pull request that is not an object.
std::expected<ThreadOutboxProviderOutcome, ThreadOutboxStepError> prepare_outbox_entry(
    const ThreadOutboxProviderManifest& manifest, const base::JsonObject& inputs);

// A push assembled from the inputs, or the skipped outcome when they name no
// thread.
using DynamicPush = std::variant<ThreadOutboxProviderPush, ThreadOutboxProviderOutcome>;
std::expected<DynamicPush, ThreadOutboxStepError> build_dynamic_push(
    const ThreadOutboxProviderManifest& manifest, const base::JsonObject& inputs,
    const std::optional<process::CredentialDeliveryObservation>& delivery);

}  // namespace zelk::adapters
