// The shared frame of the JSON-in/JSON-out evaluation commands (`kernel eval`,
// `parser eval`, `payment admission issue`): reading the input from a file or standard input, the --json
// requirement, the success document and the failure output.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "zelk/base/json_value.h"
#include "zelk/cli/command_errors.h"
#include "zelk/cli/io.h"

namespace zelk::cli {

// A failure of the frame itself (arguments, reading, writing).
EvalCommandError eval_failure(EvalCommandError::Kind kind, std::string detail, std::string path = {});
// A failure of the evaluation, with its JSON failure code.
EvalCommandError eval_evaluation_failure(std::string_view code, std::string message);

struct EvalFrame {
  EvalCommand command;
  const std::optional<std::string>& input_path;  // absent: standard input
  bool json;
  // At most this many bytes plus one are read, so endless input cannot
  // exhaust memory. Longer input fails with `too_large` when given, else as
  // an unreadable input.
  size_t max_input_bytes;
  std::optional<EvalCommandError> too_large;
};

using Evaluator = std::function<std::expected<base::JsonValue, EvalCommandError>(const std::string& text)>;

// Runs one evaluation command: reads the input (a relative path resolves
// against ZELK_CWD, INIT_CWD, then the working directory), evaluates it and
// prints {"status": "success", "result": {"kind": "output", "value": ...}}.
// Returns the exit status; failures are printed by print_eval_error.
int run_eval_front_end(const EvalFrame& frame, const Evaluator& evaluate, Io& io);

// The whole success document (pretty, with its trailing newline) of a
// command whose result is not one value of the evaluation shape.
using DocumentEvaluator = std::function<std::expected<std::string, EvalCommandError>(const std::string& text)>;

// The same frame, printing the document `evaluate` renders.
int run_eval_document_front_end(const EvalFrame& frame, const DocumentEvaluator& evaluate, Io& io);

}  // namespace zelk::cli
