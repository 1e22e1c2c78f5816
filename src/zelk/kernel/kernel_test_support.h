// Test helper: evaluates a kernel document given as JSON text and answers the
// compact JSON text of the result, or "error: <message>" when reading fails.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "zelk/base/json_content.h"
#include "zelk/base/json_writer.h"
#include "zelk/kernel/dispatch.h"
#include "zelk/kernel/kernel_input.h"

namespace zelk::kernel::testing {

inline std::string evaluate_text(std::string_view json) {
  auto content = base::parse_json_content(json);
  if (!content) return "error: " + content.error().to_string();
  auto input = read_kernel_input(*content);
  if (!input) return "error: " + input.error().to_string();
  auto result = is_policy_input(*input) ? dispatch_policy_input(*input) : dispatch_state_machine_input(*input);
  if (!result) return "error: " + result.error().message;
  auto text = base::to_compact_json(*result);
  return text ? *text : "error: " + text.error().message();
}

struct EvalCase {
  const char* label;
  const char* input;
  const char* expected;
};

inline void run_cases(std::initializer_list<EvalCase> cases) {
  for (const EvalCase& c : cases) EXPECT_EQ(evaluate_text(c.input), c.expected) << c.label;
}

}  // namespace zelk::kernel::testing
