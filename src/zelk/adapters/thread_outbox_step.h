// The thread-outbox provider step, from the adapter table's entry to the
// step output: the source block, the manifest and request files below the
// skill directory, the dynamic push, the gate and provider run, and the
// observation written into the step's output and metadata.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/adapters/adapter_request.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/adapters/thread_outbox_error.h"
#include "zelk/adapters/thread_outbox_provider.h"

namespace zelk::adapters {

// The adapter table's "thread-outbox-provider" entry: another source kind is
// UnsupportedAdapter; a failed step is SkillFailed with the skill's name.
std::expected<SkillOutput, RuntimeError> run_thread_outbox_provider_adapter(AdapterRequest request);

// One step under `settings` (its working directory becomes the canonical
// skill directory).
std::expected<SkillOutput, ThreadOutboxStepError> drive_thread_outbox_provider(const AdapterRequest& request,
                                                                               ProviderProcessSettings& settings);

// The text member `member` of the thread-outbox block: MissingSourceField
// when absent, SourceFieldNotString when not a string (null included).
std::expected<std::string, ThreadOutboxStepError> read_required_source_string(const base::JsonObject& block,
                                                                              std::string_view member);
// As above, with absence giving nothing.
std::expected<std::optional<std::string>, ThreadOutboxStepError> read_optional_source_string(
    const base::JsonObject& block, std::string_view member);

// The canonical path of `relative` below the canonical skill directory:
// refused when blank, absolute, starting with "./" or holding "..", when it
// cannot be resolved, and when it leads out (through a link too).
std::expected<std::filesystem::path, ThreadOutboxStepError> resolve_skill_relative_path(
    const std::filesystem::path& skill_dir, std::string_view member, std::string_view relative);

// The step output of an outcome: the observation (inside the reply's output
// object when there is one) as compact standard output, and the observation
// with its operation, locator, event hash and delivery observations in the
// metadata.
std::expected<SkillOutput, ThreadOutboxStepError> write_thread_outbox_observation(ThreadOutboxProviderOutcome outcome);

}  // namespace zelk::adapters
