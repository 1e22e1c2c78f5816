// A graph checkpoint planted where a continued run reads it. Reading never
// loops, and refuses with exactly one of the checkpoint's texts: malformed
// (the reader's refusal with its position, or a step whose witness or receipt
// does not hold), another schema, run or runner, or a finished run; a run
// starting afresh refuses anything but a finished checkpoint with its own
// text, or with the one naming the other graph whose run waits there. A
// checkpoint the reader accepts keeps its text through a write and a read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "fuzz/fuzz_support.h"
#include "zelk/receipt/signing.h"
#include "zelk/receipt/store.h"
#include "zelk/runner/answers.h"
#include "zelk/runner/checkpoint.h"

using namespace zelk;

namespace {

constexpr std::string_view kRunId = "run";
constexpr std::string_view kRunner = "runner";
constexpr std::string_view kGraph = "graph";
constexpr std::string_view kSkill = "/skills/this";

const runner::GraphRunMaker& maker() {
  static const runner::GraphRunMaker made{std::string(kSkill), std::string(kRunner), std::string(kGraph)};
  return made;
}

std::string refusal(std::string_view text) { return adapters::SkillRunError::failed(std::string(text)).message(); }

// The resumer's texts with what this target knows filled in.
std::vector<std::string> resume_refusal_patterns(const std::string& path) {
  using fmt::runtime;
  return {
      refusal(
          fmt::format(runtime(runner::kCheckpointSchemaMismatchText), kRunId, runner::kGraphSkillStateSchema, "{}")),
      refusal(fmt::format(runtime(runner::kCheckpointRunIdMismatchText), kRunId, "{}")),
      refusal(fmt::format(runtime(runner::kCheckpointRunnerMismatchText), kRunId, kRunner, "{}")),
      refusal(fmt::format(runtime(runner::kCheckpointOtherSkillText), kRunId, "{}", kSkill, "{}", path)),
      refusal(fmt::format(runtime(runner::kGraphRunFinishedText), kRunId)),
  };
}

void check_malformed_cause(std::string_view cause, std::string_view text) {
  auto state = runner::parse_graph_skill_run_state(text);
  if (!state) {
    fuzz::require(cause == state.error().to_string(), "a malformed checkpoint names another cause", cause);
    fuzz::require(fuzz::is_json_reader_refusal(cause), "a malformed checkpoint without the reader's refusal", cause);
    return;
  }
  fuzz::require(fuzz::matches_pattern(cause, runner::kCheckpointWitnessMismatchText) ||
                    fuzz::matches_pattern(cause, runner::kCheckpointStepReceiptText),
                "a readable checkpoint is malformed for another cause", cause);
}

// The skill a fresh run's refusal names as the checkpoint's, which the text
// names twice: the one that renders `message` whole.
std::optional<std::string> other_skill_of(std::string_view message, const std::string& path) {
  const auto render = [&](std::string_view other) {
    return refusal(fmt::format(fmt::runtime(runner::kOtherSkillCheckpointText), kRunId, other, path, other, kSkill));
  };
  const std::string pattern = render("{}");
  if (!fuzz::matches_pattern(message, pattern)) return std::nullopt;
  const size_t head = pattern.find("{}");
  const std::string after = fmt::format("' at {};", path);
  for (size_t at = message.find(after, head); at != std::string_view::npos; at = message.find(after, at + 1)) {
    std::string other(message.substr(head, at - head));
    if (message == render(other)) return other;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const receipt::RunStore store(fuzz::scratch_dir());
  constexpr std::string_view kFileName = "run.graph-state.json";
  const std::filesystem::path path = fuzz::scratch_dir() / "runs" / kFileName;
  fuzz::plant(path, text);
  auto resumed = runner::read_graph_skill_run_state(store, kFileName, std::string(kRunId), maker(),
                                                    receipt::ReceiptSigningContext{});
  if (!resumed) {
    const std::string message = resumed.error().message();
    const std::string malformed =
        refusal(fmt::format(fmt::runtime(runner::kMalformedCheckpointText), path.string(), "{}"));
    if (auto cause = fuzz::hole_of(message, malformed)) {
      check_malformed_cause(*cause, text);
    } else {
      fuzz::require(fuzz::matches_one_of(message, resume_refusal_patterns(path.string())), "a refusal that is not the checkpoint's",
                    message);
    }
  }
  auto fresh = runner::check_fresh_graph_run(store, kFileName, std::string(kRunId), maker());
  if (!fresh) {
    const std::string message = fresh.error().message();
    const std::string other_graph = refusal(
        fmt::format(fmt::runtime(runner::kOtherGraphCheckpointText), kRunId, "{}", path.string(), kGraph));
    if (auto other = fuzz::hole_of(message, other_graph)) {
      fuzz::require(*other != kGraph, "a checkpoint of this very graph named as another's", message);
    } else if (auto other_one = other_skill_of(message, path.string())) {
      fuzz::require(*other_one != kSkill, "a checkpoint of this very skill named as another's", message);
    } else {
      fuzz::require(message ==
                        refusal(fmt::format(fmt::runtime(runner::kUnfinishedCheckpointText), kRunId, path.string())),
                    "a fresh run refused with another text", message);
    }
  }

  auto state = runner::parse_graph_skill_run_state(text);
  if (!state) {
    fuzz::require(state.error().has_position(), "a refusal without position", state.error().to_string());
    return 0;
  }
  auto written = runner::serialize_graph_skill_run_state(*state);
  if (!written) return 0;
  auto back = runner::parse_graph_skill_run_state(*written);
  fuzz::require(back.has_value(), "a written checkpoint is refused", *written);
  auto rewritten = runner::serialize_graph_skill_run_state(*back);
  fuzz::require(rewritten.has_value() && *rewritten == *written, "a checkpoint changes through a write and a read",
                *written);
  return 0;
}
