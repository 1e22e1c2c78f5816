/*
 * Classifies environment variable names by prefix, suffix, exact name and secret word, and spots
 * command lines that pass program text to an interpreter. The name tests compare an upper-cased
 * copy with their tables, so a new entry must be written in upper case to match. The wider secret
 * test and the operator-only test both build on `is_secret_like_env_name`. `detect_inline_code`
 * reduces the command to a bare program name, follows `env` prefixes, picks the interpreter's rule
 * and scans the trimmed arguments by it.
 */
#include "zelk/kernel/env_names.h"

#include <array>
#include <span>

#include "zelk/base/unicode.h"

namespace zelk::kernel {

using base::ascii_lower;
using base::ascii_upper;

namespace {

// Expects upper-case text. A word counts anywhere in the name, not just between underscores, so
// "TOKENIZER_MODE" matches through TOKEN and "ZELK_SEEDLING" through SEED.
bool holds_secret_word(std::string_view upper) {
  static constexpr std::array<std::string_view, 9> kSecretWords = {
      "SECRET", "TOKEN", "PASSWORD", "API_KEY", "PRIVATE_KEY", "ACCESS_KEY", "SIGNING_KEY", "CREDENTIAL", "SEED"};
  for (std::string_view word : kSecretWords) {
    if (upper.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool is_secret_like_env_name(std::string_view name) {
  if (name.empty()) return false;
  const std::string upper = ascii_upper(name);
  // Catches names without a secret word, such as "ZELK_RECEIPT_SIGN_KID", which the word test at
  // the end would let through. The bare prefix matches too.
  if (upper.starts_with(kReceiptSigningEnvPrefix)) return true;
  // Secrets of other programs, such as "GITHUB_TOKEN", stop here; `names_secret_material` is the
  // test that includes them.
  if (!upper.starts_with("ZELK_")) return false;
  // These two hold credential material in JSON without naming it.
  if (upper == "ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON" || upper == "ZELK_HOSTED_CREDENTIAL_HANDLES_JSON") {
    return true;
  }
  return holds_secret_word(upper);
}

bool names_secret_material(std::string_view name) {
  // Both halves are needed: "ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON" holds no secret word, and
  // "DB_PASSWORD" lacks the reserved prefix.
  return is_secret_like_env_name(name) || holds_secret_word(ascii_upper(name));
}

bool is_operator_only_env_name(std::string_view name) {
  if (is_secret_like_env_name(name)) return true;
  const std::string upper = ascii_upper(name);
  for (std::string_view prefix : {"ZELK_SANDBOX_", "ZELK_REGISTRY_", "ZELK_RECEIPT_VERIFY_", "ZELK_PAYMENT_"}) {
    if (upper.starts_with(prefix)) return true;
  }
  // The suffixes apply without a ZELK_ prefix, so another program's "*_ALLOW_LOCAL_API" switch is
  // covered as well.
  for (std::string_view suffix : {"_ALLOW_PRIVATE_NETWORK", "_ALLOW_LOCAL_API"}) {
    if (upper.ends_with(suffix)) return true;
  }
  for (std::string_view exact : {"ZELK_PROVIDER_PERMISSION_GRANT_ID", "ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES",
                                 "ZELK_OFFICIAL_SKILLS_DIR", "ZELK_PUBLIC_API_BASE_URL", "ZELK_EFFECT_STATE_PATH"}) {
    if (upper == exact) return true;
  }
  return false;
}

namespace {

// How an interpreter takes program text: a flag that is one whole argument, a letter within a
// group of shell options, or a subcommand in first place.
enum class InlineRule { kFlag, kOptionCluster, kSubcommand };

// `flags` is a view, so it must point at storage that outlives the value, as the constant tables
// below do. Only the kFlag rule reads it; the others leave it empty.
struct Interpreter {
  InlineRule rule;
  std::span<const std::string_view> flags;
  bool lower_case_flag = false;
};

// Folds A to Z only; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Counts the digits starting at `at`. An `at` equal to the size gives 0, which is how "python3."
// with nothing after the dot is turned down.
size_t digit_run(std::string_view text, size_t at) {
  size_t end = at;
  while (end < text.size() && is_ascii_digit(text[end])) ++end;
  return end - at;
}

// "python", or "python" followed by digits or digits "." digits.
bool is_python_name(std::string_view program) {
  if (!program.starts_with("python")) return false;
  std::string_view suffix = program.substr(6);
  if (suffix.empty()) return true;
  size_t major = digit_run(suffix, 0);
  if (major == 0) return false;
  if (major == suffix.size()) return true;
  if (suffix[major] != '.') return false;
  size_t minor = digit_run(suffix, major + 1);
  // For "python3.12" the suffix is "3.12": major is 1, minor is 2, and 1 + 1 + 2 = 4 uses up the
  // suffix. For "3.12.1" the sum is still 4 but the size is 6, so the name is rejected.
  return minor > 0 && major + 1 + minor == suffix.size();
}

constexpr std::string_view kNodeFlags[] = {"-e", "--eval", "-p", "--print"};
constexpr std::string_view kPythonFlags[] = {"-c"};
constexpr std::string_view kScriptFlags[] = {"-e"};
constexpr std::string_view kPhpFlags[] = {"-r"};
constexpr std::string_view kPowerShellFlags[] = {"-c", "-command", "-encodedcommand"};
constexpr std::string_view kCmdFlags[] = {"/c", "/k"};

// Expects a name already normalised by `program_name`, since the comparisons are case-sensitive
// and take no path or extension.
std::optional<Interpreter> interpreter_for(std::string_view program) {
  if (program == "node" || program == "nodejs" || program == "bun") return Interpreter{InlineRule::kFlag, kNodeFlags};
  if (program == "pypy" || is_python_name(program)) return Interpreter{InlineRule::kFlag, kPythonFlags};
  if (program == "ruby" || program == "perl" || program == "lua") return Interpreter{InlineRule::kFlag, kScriptFlags};
  if (program == "php") return Interpreter{InlineRule::kFlag, kPhpFlags};
  if (program == "powershell" || program == "pwsh") return Interpreter{InlineRule::kFlag, kPowerShellFlags};
  if (program == "cmd") return Interpreter{InlineRule::kFlag, kCmdFlags, true};
  for (std::string_view shell : {"sh", "bash", "dash", "fish", "zsh", "ksh", "ash"}) {
    if (program == shell) return Interpreter{InlineRule::kOptionCluster, {}};
  }
  if (program == "deno") return Interpreter{InlineRule::kSubcommand, {}};
  return std::nullopt;
}

// Treats both slash kinds as separators on every platform: "C:\Tools\NODE.EXE" becomes "NODE.EXE",
// then "node.exe", then "node". Trailing separators go first, so "///" ends up empty, and at most
// one extension is removed.
std::string program_name(std::string_view command) {
  while (!command.empty() && (command.back() == '/' || command.back() == '\\')) command.remove_suffix(1);
  if (size_t slash = command.find_last_of("/\\"); slash != std::string_view::npos) command = command.substr(slash + 1);
  std::string name = base::to_lower_unicode(command);
  if (name.size() > 3) {
    for (std::string_view ext : {".exe", ".cmd", ".bat"}) {
      if (name.ends_with(ext)) {
        name.resize(name.size() - 4);
        break;
      }
    }
  }
  return name;
}

// Accepts NAME=value where the name starts with a letter or underscore and goes on with letters,
// digits or underscores. The value may be empty: "BAR=" passes, "1X=2" does not.
bool is_assignment(std::string_view arg) {
  size_t eq = arg.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  if (!is_ascii_letter(arg[0]) && arg[0] != '_') return false;
  for (size_t i = 1; i < eq; ++i) {
    if (!is_ascii_letter(arg[i]) && !is_ascii_digit(arg[i]) && arg[i] != '_') return false;
  }
  return true;
}

// True for one dash followed by letters alone, a lower-case `c` among them. "-lc" passes; "-C"
// fails on case, "-c1" on the digit and "--command" on the second dash.
bool is_shell_inline_cluster(std::string_view arg) {
  if (arg.size() < 2 || arg[0] != '-') return false;
  bool has_c = false;
  for (char c : arg.substr(1)) {
    if (!is_ascii_letter(c)) return false;
    if (c == 'c') has_c = true;
  }
  return has_c;
}

}  // namespace

std::optional<InlineCodeUse> detect_inline_code(const std::optional<std::string>& command,
                                                const std::vector<std::string>& args) {
  if (!command) return std::nullopt;
  std::string program = program_name(*command);
  std::vector<std::string> trimmed;
  trimmed.reserve(args.size());
  for (const std::string& arg : args) trimmed.emplace_back(base::trim_unicode(arg));
  // An `env` prefix hands the real command over after its assignments.
  while (program == "env") {
    // An empty argument would end the assignment scan and be taken for the command name, so these
    // are removed first.
    std::erase_if(trimmed, [](const std::string& arg) { return arg.empty(); });
    size_t first = 0;
    while (first < trimmed.size() && is_assignment(trimmed[first])) ++first;
    if (first == trimmed.size()) return std::nullopt;
    program = program_name(trimmed[first]);
    // Drops the assignments and the command, leaving the new program's own arguments. Each round
    // removes at least one, so nested `env` calls come to an end: {"A=1", "env", "node", "-p"}
    // leaves {"node", "-p"}, then {"-p"} with program "node".
    trimmed.erase(trimmed.begin(), trimmed.begin() + static_cast<std::ptrdiff_t>(first) + 1);
  }
  if (program.empty()) return std::nullopt;
  const std::optional<Interpreter> interpreter = interpreter_for(program);
  if (!interpreter) return std::nullopt;
  switch (interpreter->rule) {
    case InlineRule::kFlag:
      // A flag counts at any position but has to be the whole argument, so "-e=1" does not match
      // "-e".
      for (const std::string& arg : trimmed) {
        for (std::string_view flag : interpreter->flags) {
          if (!ascii_iequal(arg, flag)) continue;
          return InlineCodeUse{program, interpreter->lower_case_flag ? ascii_lower(arg) : arg};
        }
      }
      return std::nullopt;
    case InlineRule::kOptionCluster:
      for (const std::string& arg : trimmed) {
        if (is_shell_inline_cluster(arg)) return InlineCodeUse{program, arg};
      }
      return std::nullopt;
    case InlineRule::kSubcommand:
      // Position matters here: "deno run eval" is not a use, because "eval" is not the first
      // argument.
      if (!trimmed.empty() && ascii_iequal(trimmed[0], "eval")) return InlineCodeUse{program, trimmed[0]};
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace zelk::kernel
