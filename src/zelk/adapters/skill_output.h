// The result record of adapters and step handlers: how a step's process or
// adapter call ended and what it wrote.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "zelk/base/json_value.h"

namespace zelk::adapters {

enum class SkillOutputStatus { kSuccess, kFailure };

struct SkillOutput {
  SkillOutputStatus status = SkillOutputStatus::kSuccess;
  std::string stdout_text;
  std::string stderr_text;
  std::optional<int32_t> exit_code;  // absent when a signal ended the process
  uint64_t duration_ms = 0;
  base::JsonObject metadata;  // the sandbox posture and other named facts
};

}  // namespace zelk::adapters
