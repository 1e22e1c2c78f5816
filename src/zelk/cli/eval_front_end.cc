#include "zelk/cli/eval_front_end.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/cli/failure_output.h"
#include "zelk/process/process_error.h"

namespace zelk::cli {

namespace {

using Kind = EvalCommandError::Kind;

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Reads `fd` to its end, or to max_bytes + 1 bytes when a limit is given;
// the system error text on failure.
std::expected<std::string, std::string> read_text(int fd, std::optional<size_t> max_bytes) {
  std::string text;
  const size_t cap = max_bytes ? *max_bytes + 1 : SIZE_MAX;
  char buffer[65536];
  while (text.size() < cap) {
    const size_t want = std::min(sizeof buffer, cap - text.size());
    const ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(process::IoFailure::from_os(errno).text);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  const size_t valid = base::utf8_valid_prefix(text);
  if (valid == text.size()) return text;
  // Past the limit the text is cut, possibly inside a character: only a
  // malformed sequence before the cut makes it unreadable.
  const bool cut = max_bytes && text.size() > *max_bytes;
  if (!cut || text.size() - valid >= 4) return std::unexpected(std::string(kNotUtf8));
  return text;
}

std::filesystem::path resolve_input_path(const std::string& input, Io& io, const std::filesystem::path& cwd) {
  if (input.starts_with('/')) return input;
  const base::Environment& env = io.env();
  if (auto v = env.get("ZELK_CWD")) return std::filesystem::path(std::string(*v)) / input;
  if (auto v = env.get("INIT_CWD")) return std::filesystem::path(std::string(*v)) / input;
  return cwd / input;
}

std::expected<std::string, EvalCommandError> read_input(const EvalFrame& frame, Io& io,
                                                        const std::filesystem::path& cwd) {
  if (!frame.input_path) {
    auto text = read_text(STDIN_FILENO, frame.max_input_bytes);
    if (!text) return std::unexpected(eval_failure(Kind::kReadStdin, text.error()));
    return std::move(*text);
  }
  const std::filesystem::path path = resolve_input_path(*frame.input_path, io, cwd);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(eval_failure(Kind::kReadInput, process::IoFailure::from_os(errno).text, path));
  auto text = read_text(fd, frame.max_input_bytes);
  ::close(fd);
  if (!text) return std::unexpected(eval_failure(Kind::kReadInput, text.error(), path));
  return std::move(*text);
}

std::string_view command_word(EvalCommand command) {
  return command == EvalCommand::kKernel ? "kernel" : "parser";
}

}  // namespace

EvalCommandError eval_failure(Kind kind, std::string detail, std::string path) {
  return EvalCommandError{kind, std::move(path), std::move(detail), {}};
}

EvalCommandError eval_evaluation_failure(std::string_view code, std::string message) {
  return EvalCommandError{Kind::kEvaluation, {}, std::move(message), std::string(code)};
}

int run_eval_front_end(const EvalFrame& frame, const Evaluator& evaluate, Io& io) {
  auto run = [&]() -> std::expected<std::string, EvalCommandError> {
    auto cwd = io.current_dir();
    if (!cwd) return std::unexpected(eval_failure(Kind::kCurrentDirectory, process::IoFailure::from_os(cwd.error()).text));
    io.env();
    if (!frame.json) {
      return std::unexpected(eval_failure(Kind::kInvalidArgs, fmt::format("zelk {} eval requires --json", command_word(frame.command))));
    }
    auto text = read_input(frame, io, *cwd);
    if (!text) return std::unexpected(std::move(text.error()));
    auto value = evaluate(*text);
    if (!value) return std::unexpected(std::move(value.error()));
    base::JsonWriter writer(base::JsonWriter::Style::kPretty);
    writer.begin_object().member("status", "success").key("result").begin_object();
    writer.member("kind", "output").member("value", *value).end_object().end_object();
    auto doc = writer.finish();
    if (!doc) return std::unexpected(eval_failure(Kind::kSerializeOutput, doc.error().message()));
    return std::move(*doc);
  };
  auto doc = run();
  if (!doc) return print_eval_error(io, frame.command, doc.error(), frame.json);
  return io.write_out(*doc) ? 0 : 1;
}

}  // namespace zelk::cli
