// The command-line parser over any argument list, words that are not UTF-8
// included (the input's NUL bytes separate the words). The same words give
// the same command each time; a refusal is a usage text on standard error,
// or the JSON failure document, with exit status 64.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "fuzz/fuzz_support.h"
#include "zelk/cli/dispatch.h"
#include "zelk/cli/parse.h"

namespace {

using namespace zelk;

constexpr size_t kMaxWords = 64;

cli::ArgList split_words(std::string_view bytes) {
  cli::ArgList words;
  while (words.size() < kMaxWords) {
    const size_t end = bytes.find('\0');
    words.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return words;
}

// Commands whose whole effect is printing a fixed text or a refusal: safe to
// run here, and their output must not change from one parse to the next.
bool prints_only(const cli::CliCommand& c) {
  return std::visit(
      [](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        return std::is_same_v<T, cli::UsageError> || std::is_same_v<T, cli::JsonFailure> ||
               std::is_same_v<T, cli::Help> || std::is_same_v<T, cli::HistoryHelp> ||
               std::is_same_v<T, cli::PublishHelp> || std::is_same_v<T, cli::SkillHelp> ||
               std::is_same_v<T, cli::VerifyHelp> || std::is_same_v<T, cli::Version>;
      },
      c);
}

struct Printed {
  int status;
  std::string out;
  std::string err;
};

Printed print(cli::CliCommand c, const base::Environment& env) {
  cli::Io io = cli::Io::captured(env, fuzz::scratch_dir());
  const int status = cli::run_command(std::move(c), io);
  return {status, io.captured_out(), io.captured_err()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const cli::ArgList words = split_words(std::string_view(reinterpret_cast<const char*>(data), size));
  base::Environment env;
  env.set("FUZZ_SECRET", "s3cret-value");
  const cli::CliCommand first = cli::parse_command_line(words, env);
  const cli::CliCommand second = cli::parse_command_line(words, env);
  fuzz::require(first.index() == second.index(), "two parses of one command line differ");
  if (!prints_only(first)) return 0;
  const Printed a = print(first, env);
  const Printed b = print(second, env);
  fuzz::require(a.status == b.status && a.out == b.out && a.err == b.err, "two parses print differently");
  if (const auto* usage = std::get_if<cli::UsageError>(&first)) {
    fuzz::require(!usage->message.empty(), "an empty usage text");
    fuzz::require(a.status == 64, "a usage refusal without status 64");
    fuzz::require(a.out.empty() && a.err == "zelk: " + usage->message + "\n", "a usage refusal printed otherwise", a.err);
  } else if (const auto* failure = std::get_if<cli::JsonFailure>(&first)) {
    fuzz::require(!failure->message.empty(), "an empty refusal");
    fuzz::require(a.status == 64, "a JSON refusal without status 64");
    fuzz::require(fuzz::one_json_document(a.out), "a JSON refusal that is not one JSON document", a.out);
  } else {
    fuzz::require(a.status == 0 && !a.out.empty(), "a help text not printed");
  }
  return 0;
}
