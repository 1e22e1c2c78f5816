// Front end of `zelk kernel eval`: reads one kernel document (at most one byte
// past the size limit, so endless input cannot exhaust memory), holds it to the
// structural limits, decodes it and prints the kernel's answer.
#include <string>

#include "zelk/base/json_content.h"
#include "zelk/cli/commands.h"
#include "zelk/cli/eval_front_end.h"
#include "zelk/cli/kernel_input_limits.h"
#include "zelk/kernel/dispatch.h"
#include "zelk/kernel/kernel_input.h"

namespace zelk::cli {

namespace {

std::expected<base::JsonValue, EvalCommandError> evaluate(const std::string& text) {
  auto document = base::parse_json_content(text);
  if (!document) return std::unexpected(eval_evaluation_failure("invalid_document", document.error().to_string()));
  if (auto limit = check_kernel_input_limits(*document)) return std::unexpected(eval_evaluation_failure("invalid_input", *limit));
  if (auto kind = check_kernel_input_kind(*document)) return std::unexpected(eval_evaluation_failure("invalid_input", *kind));
  auto input = kernel::read_kernel_document(*document);
  if (!input) return std::unexpected(eval_evaluation_failure("invalid_input", input.error().to_string()));
  auto result = kernel::is_policy_input(*input) ? kernel::dispatch_policy_input(*input)
                                                : kernel::dispatch_state_machine_input(*input);
  if (!result) return std::unexpected(eval_evaluation_failure(result.error().code, result.error().message));
  return std::move(*result);
}

}  // namespace

int run_kernel_eval(const KernelEvalArgs& args, Io& io) {
  const EvalFrame frame{EvalCommand::kKernel, args.input_path, args.json, kKernelInputMaxBytes,
                        eval_evaluation_failure("invalid_input", kernel_input_size_message())};
  return run_eval_front_end(frame, evaluate, io);
}

}  // namespace zelk::cli
