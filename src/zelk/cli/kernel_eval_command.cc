// Front end of `zelk kernel eval`: reads one kernel document (at most one byte
// past the size limit, so endless input cannot exhaust memory), holds it to the
// structural limits, decodes it and prints the kernel's answer.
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
#include "zelk/cli/kernel_input_limits.h"
#include "zelk/kernel/dispatch.h"
#include "zelk/kernel/kernel_input.h"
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

// Reads at most kKernelInputMaxBytes + 1 bytes of `fd`; errno text on failure.
std::expected<std::string, std::string> read_bounded(int fd) {
  std::string text;
  const size_t cap = kKernelInputMaxBytes + 1;
  text.resize(cap);
  size_t used = 0;
  while (used < cap) {
    const ssize_t n = ::read(fd, text.data() + used, cap - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(process::IoFailure::from_os(errno).text);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  text.resize(used);
  // Past the limit the text is cut, possibly inside a character: only a
  // malformed sequence before the cut makes it unreadable.
  const size_t valid = base::utf8_valid_prefix(text);
  if (valid != text.size() && (used <= kKernelInputMaxBytes || text.size() - valid >= 4)) {
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  }
  return text;
}

std::filesystem::path resolve_input_path(const std::string& input, Io& io, const std::filesystem::path& cwd) {
  if (input.starts_with('/')) return input;
  const base::Environment& env = io.env();
  if (auto v = env.get("ZELK_CWD")) return std::filesystem::path(std::string(*v)) / input;
  if (auto v = env.get("INIT_CWD")) return std::filesystem::path(std::string(*v)) / input;
  return cwd / input;
}

std::expected<std::string, EvalCommandError> read_input(const KernelEvalArgs& args, Io& io,
                                                        const std::filesystem::path& cwd) {
  if (!args.input_path) {
    auto text = read_bounded(STDIN_FILENO);
    if (!text) return std::unexpected(failure(Kind::kReadStdin, text.error()));
    return std::move(*text);
  }
  const std::filesystem::path path = resolve_input_path(*args.input_path, io, cwd);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(failure(Kind::kReadInput, process::IoFailure::from_os(errno).text, path));
  auto text = read_bounded(fd);
  ::close(fd);
  if (!text) return std::unexpected(failure(Kind::kReadInput, text.error(), path));
  return std::move(*text);
}

std::expected<base::JsonValue, EvalCommandError> evaluate(const std::string& text) {
  if (text.size() > kKernelInputMaxBytes) return std::unexpected(evaluation("invalid_input", kernel_input_size_message()));
  auto document = base::parse_json_content(text);
  if (!document) return std::unexpected(evaluation("invalid_document", document.error().to_string()));
  if (auto limit = check_kernel_input_limits(*document)) return std::unexpected(evaluation("invalid_input", *limit));
  if (auto kind = check_kernel_input_kind(*document)) return std::unexpected(evaluation("invalid_input", *kind));
  auto input = kernel::read_kernel_document(*document);
  if (!input) return std::unexpected(evaluation("invalid_input", input.error().to_string()));
  auto result = kernel::is_policy_input(*input) ? kernel::dispatch_policy_input(*input)
                                                : kernel::dispatch_state_machine_input(*input);
  if (!result) return std::unexpected(evaluation(result.error().code, result.error().message));
  return std::move(*result);
}

}  // namespace

int run_kernel_eval(const KernelEvalArgs& args, Io& io) {
  auto run = [&]() -> std::expected<std::string, EvalCommandError> {
    auto cwd = io.current_dir();
    if (!cwd) return std::unexpected(failure(Kind::kCurrentDirectory, process::IoFailure::from_os(cwd.error()).text));
    io.env();
    if (!args.json) return std::unexpected(failure(Kind::kInvalidArgs, "zelk kernel eval requires --json"));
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
  if (!doc) return print_eval_error(io, EvalCommand::kKernel, doc.error(), args.json);
  return io.write_out(*doc) ? 0 : 1;
}

}  // namespace zelk::cli
