// Front end of `zelk parser eval`: reads one parser evaluation document,
// screens its operation name, decodes it and prints the definition parser's
// answer in the evaluation output document.
#include <string>

#include "zelk/base/json_content.h"
#include "zelk/base/json_reader.h"
#include "zelk/cli/commands.h"
#include "zelk/cli/eval_front_end.h"
#include "zelk/parser/eval.h"

namespace zelk::cli {
namespace {

// Definition documents are small; the limit only keeps endless or runaway
// input from exhausting memory.
constexpr size_t kParserInputMaxBytes = 16 * 1024 * 1024;

std::expected<base::JsonValue, EvalCommandError> evaluate(const std::string& text) {
  // Text after the first value is judged only once the document has been
  // decoded, as part of decoding it.
  base::JsonReader reader(text);
  auto document = base::read_json_content(reader);
  if (!document) return std::unexpected(eval_evaluation_failure("invalid_document", document.error().to_string()));
  if (auto unsupported = parser::unsupported_parser_kind(*document)) {
    return std::unexpected(eval_evaluation_failure("invalid_input", *unsupported));
  }
  auto input = parser::read_parser_document(*document);
  if (!input) return std::unexpected(eval_evaluation_failure("invalid_input", input.error().to_string()));
  if (auto end = reader.end_document(); !end) {
    return std::unexpected(eval_evaluation_failure("invalid_input", end.error().to_string()));
  }
  auto result = parser::eval_parser_input(*input);
  if (!result) return std::unexpected(eval_evaluation_failure(result.error().code, result.error().message));
  return std::move(*result);
}

}  // namespace

int run_parser_eval(const ParserEvalArgs& args, Io& io) {
  return run_eval_front_end({EvalCommand::kParser, args.input_path, args.json, kParserInputMaxBytes, std::nullopt},
                            evaluate, io);
}

}  // namespace zelk::cli
