// Front end of `zelk verify`: its own option parser, the choice between
// receipt, notary and store mode, the bounded reading of the input, and the
// exit statuses (0 valid, 1 not valid or failed, 64 usage).
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "zelk/base/command_input.h"
#include "zelk/base/unicode.h"
#include "zelk/cli/commands.h"
#include "zelk/cli/failure_output.h"
#include "zelk/receipt/notary.h"
#include "zelk/receipt/verify.h"

namespace zelk::cli {
namespace {

namespace fs = std::filesystem;
using receipt::kVerifyInputCap;
using receipt::VerifyError;
using receipt::VerifyResult;

// Stands for `-` as its own alternative, which keeps standard input apart from every path string:
// a file that is really named `-` can still be given as `./-`.
struct StdinInput {};
using VerifyInput = std::variant<StdinInput, std::string>;

// Filled by parse_verify_args and read by run_mode. After a successful parse the mode is
// unambiguous: `notary` set, `receipt` set, or neither, which means store mode with an optional id
// and directory.
struct VerifyOptions {
  std::optional<std::string> receipt_id;
  std::optional<std::string> receipt_dir;
  std::optional<VerifyInput> receipt;
  std::optional<VerifyInput> notary;
  std::vector<std::string> notary_keys;
  bool allow_local_development_signatures = false;
  bool json = false;
};

// Errors of this kind become status 64 and `invalid_args` in run_verify; the other kinds end in
// status 1.
VerifyError usage(std::string text) { return VerifyError{VerifyError::Kind::kUsage, std::move(text)}; }

// Only the exact word `-` selects standard input. An empty value is refused because join_to_cwd
// would turn it into the current directory itself.
std::expected<VerifyInput, VerifyError> parse_verify_input_value(std::string_view value) {
  if (value == "-") return StdinInput{};
  if (value.empty()) return std::unexpected(usage("--receipt requires a path or -"));
  return std::string(value);
}

// Removes the prefix as often as it leads the word: `--receipt=--receipt=a` gives `a`. `prefix`
// must not be empty, or the loop would not end. The result is a view into `word`, so callers copy
// it before they store it.
std::string_view strip_repeated(std::string_view word, std::string_view prefix) {
  while (word.starts_with(prefix)) word.remove_prefix(prefix.size());
  return word;
}

std::expected<VerifyOptions, VerifyError> parse_verify_args(const ArgList& args) {
  VerifyOptions o;
  // Starts at 1, so `args[0]` is read neither as an option nor as an id. The body advances `i`
  // once more when an option takes its value from the next word.
  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (!base::is_valid_utf8(word)) return std::unexpected(usage("arguments must be valid UTF-8"));
    // Shared by both spellings of the receipt and notary options. The slot is assigned only after
    // the value has passed its checks, and a repeated option replaces the earlier value.
    auto input_value = [&](std::string_view value, std::optional<VerifyInput>& slot) -> std::expected<void, VerifyError> {
      if (!base::is_valid_utf8(value)) return std::unexpected(usage("--receipt path must be valid UTF-8"));
      auto input = parse_verify_input_value(value);
      if (!input) return std::unexpected(input.error());
      slot = std::move(*input);
      return {};
    };
    if (word == "--json") {
      o.json = true;
    } else if (word == "--allow-local-development-signatures") {
      o.allow_local_development_signatures = true;
    } else if (word == "--receipt" || word == "--notary") {
      bool receipt = word == "--receipt";
      if (i + 1 >= args.size())
        return std::unexpected(usage(receipt ? "--receipt requires a path or -" : "--notary requires a path or -"));
      // The next word is the value whatever it looks like, so `--receipt --json` names a file
      // called `--json`. The bounds check above has to come first, since `++i` indexes `args`.
      if (auto ok = input_value(args[++i], receipt ? o.receipt : o.notary); !ok) return std::unexpected(ok.error());
    } else if (word.starts_with("--receipt=") || word.starts_with("--notary=")) {
      bool receipt = word.starts_with("--receipt=");
      std::string_view value = strip_repeated(word, receipt ? "--receipt=" : "--notary=");
      if (auto ok = input_value(value, receipt ? o.receipt : o.notary); !ok) return std::unexpected(ok.error());
    } else if (word == "--notary-key") {
      if (i + 1 >= args.size()) return std::unexpected(usage("--notary-key requires a trusted public key PEM path"));
      // Keys add up in the order given, while a repeated `--receipt`, `--notary` or
      // `--receipt-dir` keeps just its last value.
      o.notary_keys.push_back(args[++i]);
    } else if (word.starts_with("--notary-key=")) {
      std::string_view value = strip_repeated(word, "--notary-key=");
      if (value.empty()) return std::unexpected(usage("--notary-key requires a trusted public key PEM path"));
      o.notary_keys.emplace_back(value);
    } else if (word == "--receipt-dir") {
      if (i + 1 >= args.size()) return std::unexpected(usage("--receipt-dir requires a directory"));
      o.receipt_dir = args[++i];
    } else if (word.starts_with("--")) {
      // Has to stay behind the known flags, which also begin with `--`. `--receipt-dir=x` and
      // `--json=x` end here too, as those options have no `=` form.
      return std::unexpected(usage(fmt::format("unknown verify flag {}", word)));
    } else {
      if (o.receipt_id) return std::unexpected(usage("verify accepts at most one receipt id"));
      o.receipt_id = std::string(word);
    }
  }
  // Conflicts are checked after the loop so that the order of the options does not matter. The
  // first check that fails gives the message: `--notary n --receipt r` without a key reports the
  // combination, not the missing key.
  if (o.receipt && (o.receipt_id || o.receipt_dir))
    return std::unexpected(usage("--receipt cannot be combined with a receipt id or --receipt-dir"));
  if (o.notary && (o.receipt || o.receipt_id || o.receipt_dir))
    return std::unexpected(usage("--notary cannot be combined with --receipt, a receipt id, or --receipt-dir"));
  if (o.notary && o.notary_keys.empty())
    return std::unexpected(usage("--notary requires at least one external trusted public key via --notary-key"));
  if (o.notary && o.allow_local_development_signatures)
    return std::unexpected(usage("--allow-local-development-signatures is only valid for receipt verification"));
  if (!o.notary && !o.notary_keys.empty()) return std::unexpected(usage("--notary-key requires --notary"));
  return o;
}

// Counts as a usage error, so input over the cap ends with status 64, while a failed read ends
// with 1.
VerifyError too_large() { return usage(fmt::format("--receipt input exceeds {} bytes", kVerifyInputCap)); }

// Notary keys are a few hundred bytes of PEM; the limit keeps a wrong path
// (a device, an endless pipe) from being read without end.
constexpr size_t kNotaryKeyFileCap = 64 * 1024;

// Operating-system errors are shown here without their number.
std::string input_error_text(const base::InputError& error) {
  return error.kind == base::InputError::Kind::kSystem ? error.error.message() : error.message();
}

// Relative paths are joined to the directory the caller passes in, without folding dots: `/work`
// and `../k.pem` give `/work/../k.pem`.
fs::path join_to_cwd(const std::string& text, const fs::path& cwd) {
  return text.starts_with('/') ? fs::path(text) : cwd / text;
}

// The receipt or notary input, one byte past the cap at most.
std::expected<std::string, VerifyError> read_verify_receipt_input(const VerifyInput& input, const fs::path& cwd) {
  std::optional<fs::path> path;
  // An empty `path` stands for standard input, both in the read below and in the choice of the
  // error text.
  if (const auto* text = std::get_if<std::string>(&input)) path = join_to_cwd(*text, cwd);
  // path access: the receipt file the user named on the command line
  auto bytes = base::read_command_input(path, kVerifyInputCap, base::InputEncoding::kBytes);
  if (bytes) return std::move(*bytes);
  if (bytes.error().kind == base::InputError::Kind::kTooLarge) return std::unexpected(too_large());
  const std::string why = input_error_text(bytes.error());
  if (!path) return std::unexpected(VerifyError{VerifyError::Kind::kIo, fmt::format("failed to read receipt from stdin: {}", why)});
  return std::unexpected(
      VerifyError{VerifyError::Kind::kIo, fmt::format("failed to read receipt {}: {}", path->string(), why)});
}

// The trusted notary keys, in command-line order; the first file that cannot
// be read or is no Ed25519 public key ends the command.
std::expected<std::vector<std::string>, VerifyError> read_notary_keys(const std::vector<std::string>& paths,
                                                                      const fs::path& cwd) {
  std::vector<std::string> keys;
  for (const auto& text : paths) {
    fs::path path = join_to_cwd(text, cwd);
    // path access: the notary key file the user named on the command line
    auto pem = base::read_command_input(path, kNotaryKeyFileCap, base::InputEncoding::kUtf8);
    if (!pem)
      return std::unexpected(VerifyError{VerifyError::Kind::kIo, fmt::format("failed to read notary key {}: {}", path.string(),
                                                                              input_error_text(pem.error()))});
    auto key = receipt::parse_notary_public_key_pem(*pem);
    if (!key)
      return std::unexpected(VerifyError{VerifyError::Kind::kKey,
                                         fmt::format("invalid notary key {}: {}", path.string(), key.error().message())});
    keys.push_back(std::move(*key));
  }
  return keys;
}

// A store's report is written while its trees are verified; `written` turns
// false when that output fails.
VerifyResult run_mode(const VerifyOptions& o, Io& io, const fs::path& cwd, bool& written) {
  if (o.notary) {
    // The document is read before the keys, so its error is the one reported when both are
    // unreadable.
    auto bytes = read_verify_receipt_input(*o.notary, cwd);
    if (!bytes) return std::unexpected(bytes.error());
    auto keys = read_notary_keys(o.notary_keys, cwd);
    if (!keys) return std::unexpected(keys.error());
    return receipt::verify_notary_document(*bytes, *keys, o.json);
  }
  if (o.receipt) {
    auto bytes = read_verify_receipt_input(*o.receipt, cwd);
    if (!bytes) return std::unexpected(bytes.error());
    return receipt::verify_receipt_document(*bytes, io.env(), o.allow_local_development_signatures, o.json);
  }
  // The braces fill StoreVerifyOptions by position, so their order must match its declaration.
  // Warnings go to the error stream, which leaves standard output to the report.
  receipt::StoreVerifyOptions store{o.receipt_id, o.receipt_dir, o.allow_local_development_signatures, o.json,
                                    [&io](const std::string& warning) { io.write_err(fmt::format("warning: {}\n", warning)); }};
  return receipt::verify_receipt_store(store, io.env(), cwd, [&](std::string_view piece) {
    // Assigns and returns the same value: the verifier learns that the piece was not written, and
    // run_verify learns it through `written`.
    return written = io.write_out(piece);
  });
}

}  // namespace

int run_verify(const VerifyArgs& args, Io& io) {
  // Scanned apart from the parser, which stops at its first error: `--bogus --json` fails before
  // `--json` is parsed, yet is still reported as JSON. `--json=` counts here although the parser
  // refuses it, so that refusal comes out as JSON too.
  bool json_failures = false;
  for (const auto& word : args.args)
    if (word == "--json" || word.starts_with("--json=")) json_failures = true;
  auto cwd = io.current_dir();
  if (!cwd) {
    io.print_error(fmt::format("failed to resolve cwd: {}", cwd.error().message()));
    return 1;
  }
  // Starts true because receipt and notary mode leave it alone; their text goes out only through
  // the final write_out.
  bool written = true;
  // The lambda folds parse errors and verification errors into one result, so status and output
  // format are decided in one place.
  VerifyResult result = [&]() -> VerifyResult {
    auto options = parse_verify_args(args.args);
    if (!options) return std::unexpected(options.error());
    return run_mode(*options, io, *cwd, written);
  }();
  // Evaluated from left to right: once store output has failed, nothing more is written. The text
  // of a verification that ran but did not pass is still printed, and then `failed` makes the
  // status 1.
  if (result) return written && io.write_out(result->text) && !result->failed ? 0 : 1;
  bool is_usage = result.error().kind == VerifyError::Kind::kUsage;
  int status = is_usage ? 64 : 1;
  if (json_failures) return print_failure_json(io, result.error().message(), is_usage ? "invalid_args" : "runtime_error", status);
  io.print_error(result.error().message());
  return status;
}

}  // namespace zelk::cli
