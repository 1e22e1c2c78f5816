// Front end of `zelk parser eval`: reads one parser evaluation document,
// screens its operation name, decodes it and prints the definition parser's
// answer in the evaluation output document.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "zelk/base/json_content.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/cli/command_errors.h"
#include "zelk/cli/commands.h"
#include "zelk/cli/failure_output.h"
#include "zelk/parser/eval.h"
#include "zelk/process/process_error.h"

namespace zelk::cli {
namespace {

using Kind = EvalCommandError::Kind;

EvalCommandError failure(Kind kind, std::string detail, std::string path = {}) {
  return EvalCommandError{kind, std::move(path), std::move(detail), {}};
}

EvalCommandError evaluation(std::string_view code, std::string message) {
  return EvalCommandError{Kind::kEvaluation, {}, std::move(message), std::string(code)};
}

// Reads all of `fd` as UTF-8 text; the system error text on failure.
std::expected<std::string, std::string> read_all(int fd) {
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(process::IoFailure::from_os(errno).text);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  if (!base::is_valid_utf8(text)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

std::expected<std::string, EvalCommandError> read_input(const ParserEvalArgs& args, Io& io,
                                                        const std::filesystem::path& cwd) {
  if (!args.input_path) {
    auto text = read_all(STDIN_FILENO);
    if (!text) return std::unexpected(failure(Kind::kReadStdin, text.error()));
    return std::move(*text);
  }
  std::filesystem::path path = *args.input_path;
  if (!args.input_path->starts_with('/')) {
    const base::Environment& env = io.env();
    if (auto v = env.get("ZELK_CWD")) path = std::filesystem::path(std::string(*v)) / *args.input_path;
    else if (auto v = env.get("INIT_CWD")) path = std::filesystem::path(std::string(*v)) / *args.input_path;
    else path = cwd / *args.input_path;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(Kind::kReadInput, process::IoFailure::from_os(errno).text, path));
  auto text = read_all(fd);
  ::close(fd);
  if (!text) return std::unexpected(failure(Kind::kReadInput, text.error(), path));
  return std::move(*text);
}

std::expected<base::JsonValue, EvalCommandError> evaluate(const std::string& text) {
  // Text after the first value is judged only once the document has been
  // decoded, as part of decoding it.
  base::JsonReader reader(text);
  auto document = base::read_json_content(reader);
  if (!document) return std::unexpected(evaluation("invalid_document", document.error().to_string()));
  if (auto unsupported = parser::unsupported_parser_kind(*document)) {
    return std::unexpected(evaluation("invalid_input", *unsupported));
  }
  auto input = parser::read_parser_document(*document);
  if (!input) return std::unexpected(evaluation("invalid_input", input.error().to_string()));
  if (auto end = reader.end_document(); !end) return std::unexpected(evaluation("invalid_input", end.error().to_string()));
  auto result = parser::eval_parser_input(*input);
  if (!result) return std::unexpected(evaluation(result.error().code, result.error().message));
  return std::move(*result);
}

}  // namespace

int run_parser_eval(const ParserEvalArgs& args, Io& io) {
  auto run = [&]() -> std::expected<std::string, EvalCommandError> {
    auto cwd = io.current_dir();
    if (!cwd) return std::unexpected(failure(Kind::kCurrentDirectory, process::IoFailure::from_os(cwd.error()).text));
    io.env();
    if (!args.json) return std::unexpected(failure(Kind::kInvalidArgs, "zelk parser eval requires --json"));
    auto text = read_input(args, io, *cwd);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = evaluate(*text);
    if (!value) return std::unexpected(std::move(value.error()));
    base::JsonWriter writer(base::JsonWriter::Style::kPretty);
    writer.begin_object().member("status", "success").key("result").begin_object();
    writer.member("kind", "output").member("value", *value).end_object().end_object();
    auto doc = writer.finish();
    if (!doc) return std::unexpected(failure(Kind::kSerializeOutput, doc.error().message()));
    return std::move(*doc);
  };
  auto doc = run();
  if (!doc) return print_eval_error(io, EvalCommand::kParser, doc.error(), args.json);
  return io.write_out(*doc) ? 0 : 1;
}

}  // namespace zelk::cli
