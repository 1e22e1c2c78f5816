/*
 * Runs an evaluation as one chain of reading, evaluating and printing, in which the first failure
 * stops the rest. run_eval_front_end wraps its evaluator in a function that builds the success
 * document and passes it to run_eval_document_front_end, so both entry points share the same
 * checks and failure output. Standard output receives nothing until the whole document exists.
 */
#include "zelk/cli/eval_front_end.h"

#include <filesystem>

#include <fmt/format.h>

#include "zelk/base/command_input.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/cli/failure_output.h"

namespace zelk::cli {

namespace {

using EvalKind = EvalCommandError::Kind;

// An absolute path is returned without consulting the environment. Otherwise the first variable
// that is set wins: "a.json" with ZELK_CWD=/w and INIT_CWD=/i gives /w/a.json. Whether the file
// exists is not checked here.
std::filesystem::path resolve_input_path(const std::string& input, Io& io, const std::filesystem::path& cwd) {
  if (input.starts_with('/')) return input;
  const base::Environment& env = io.env();
  if (auto v = env.get("ZELK_CWD")) return std::filesystem::path(std::string(*v)) / input;
  if (auto v = env.get("INIT_CWD")) return std::filesystem::path(std::string(*v)) / input;
  return cwd / input;
}

std::expected<std::string, EvalCommandError> read_input(const EvalFrame& frame, Io& io,
                                                        const std::filesystem::path& cwd) {
  std::optional<std::filesystem::path> path;
  if (frame.input_path) path = resolve_input_path(*frame.input_path, io, cwd);
  // path access: the file the user named on the command line
  auto text = base::read_command_input(path, frame.max_input_bytes, base::InputEncoding::kUtf8);
  if (text) return std::move(*text);
  // Tested before the source is considered, so a command's own size error is the same for a file
  // and for standard input.
  if (text.error().kind == base::InputError::Kind::kTooLarge && frame.too_large) return std::unexpected(*frame.too_large);
  if (!path) return std::unexpected(eval_failure(EvalKind::kReadStdin, text.error().message()));
  return std::unexpected(eval_failure(EvalKind::kReadInput, text.error().message(), path->string()));
}

}  // namespace

// The struct takes path before detail, the reverse of the parameters. Both are strings, so
// swapping them would still compile.
EvalCommandError eval_failure(EvalKind kind, std::string detail, std::string path) {
  return EvalCommandError{kind, std::move(path), std::move(detail), {}};
}

EvalCommandError eval_evaluation_failure(std::string_view code, std::string message) {
  return EvalCommandError{EvalKind::kEvaluation, {}, std::move(message), std::string(code)};
}

int run_eval_document_front_end(const EvalFrame& frame, const DocumentEvaluator& evaluate, Io& io) {
  auto run = [&]() -> std::expected<std::string, EvalCommandError> {
    auto cwd = io.current_dir();
    if (!cwd) return std::unexpected(eval_failure(EvalKind::kCurrentDirectory, base::os_error_text(cwd.error())));
    io.env();
    // Checked before any input is read, so a call without --json fails at once and does not wait
    // on standard input.
    if (!frame.json) return std::unexpected(eval_failure(EvalKind::kInvalidArgs, eval_requires_json_message(frame.command)));
    auto text = read_input(frame, io, *cwd);
    if (!text) return std::unexpected(std::move(text.error()));
    return evaluate(*text);
  };
  auto doc = run();
  // When --json was missing, frame.json is false, so that failure is printed as plain text.
  if (!doc) return print_eval_error(io, frame.command, doc.error(), frame.json);
  return io.write_out(*doc) ? 0 : 1;
}

int run_eval_front_end(const EvalFrame& frame, const Evaluator& evaluate, Io& io) {
  // Holds evaluate by reference, which is enough because the function is only called before this
  // one returns.
  auto document = [&](const std::string& text) -> std::expected<std::string, EvalCommandError> {
    auto value = evaluate(text);
    if (!value) return std::unexpected(std::move(value.error()));
    base::JsonWriter writer(base::JsonWriter::Style::kPretty);
    writer.begin_object().member("status", "success").key("result").begin_object();
    writer.member("kind", "output").member("value", *value).end_object().end_object();
    auto doc = writer.finish();
    if (!doc) return std::unexpected(eval_failure(EvalKind::kSerializeOutput, doc.error().message()));
    return std::move(*doc);
  };
  return run_eval_document_front_end(frame, document, io);
}

}  // namespace zelk::cli
