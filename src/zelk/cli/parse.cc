/*
 * Turns the argument list into a single CliCommand value and runs nothing itself.
 * parse_command_line() chooses a parser by the first word; that parser walks the remaining
 * arguments and gives back either a filled struct or a refusal message. The usage_or helpers then
 * turn the message into a UsageError, or a JsonFailure for the commands that honour JSON mode.
 * Flags that carry a value share take_flag_value(), which also reports where the walk goes on. No
 * state is kept between calls, and a parser stops at the first argument it refuses.
 */
#include "zelk/cli/parse.h"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "zelk/cli/command_errors.h"
#include "zelk/cli/parse_support.h"

namespace zelk::cli {

using namespace parse_detail;

namespace {

// Used when the listen flag comes without an address, or with an empty one after the equals sign.
constexpr std::string_view kDefaultHttpListen = "127.0.0.1:8080";

// An exact match, so "--help=x" is not a request for help.
bool is_help_word(std::string_view arg) { return arg == "-h" || arg == "--help"; }
bool is_version_word(std::string_view arg) { return arg == "-V" || arg == "--version"; }

// The three evaluation-style commands share one grammar; this table holds
// the words and texts that differ.
struct EvalGrammar {
  std::string_view command;  // "kernel eval"
  std::string_view label;    // label of the later arguments
};

// Reads the flags from index start on and fills an Args, which needs the members input_path and
// json. Both --json and --input are mandatory; --json may be repeated, --input may not. The
// grammar supplies only the words for the messages.
template <class Args>
Parsed<Args> parse_eval_flags(const ArgList& args, size_t start, EvalGrammar g) {
  Args out;
  bool input_given = false;
  bool json = false;
  // The loop has no step of its own, because --input uses up one argument or two and each branch
  // has to move i itself.
  for (size_t i = start; i < args.size();) {
    auto text = arg_text(args, i, g.label);
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) return std::unexpected(fmt::format("unexpected {} argument {}", g.command, *text));
    Flag flag = split_flag(*text);
    if (flag.name == "--input") {
      // Tested before the value is read, so a second --input is refused as a repeat even when its
      // value is missing.
      if (input_given) return std::unexpected(fmt::format("zelk {} accepts exactly one --input", g.command));
      auto value = take_flag_value(args, i, flag.name, flag.inline_value);
      if (!value) return std::unexpected(value.error());
      input_given = true;
      // "-" leaves input_path as Args starts it, which is how the caller learns that no file was
      // named. That is why input_given is kept apart: an untouched path does not mean the flag was
      // absent.
      if (value->value != "-") out.input_path = std::move(value->value);
      i = value->next;
    } else if (flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      json = true;
      ++i;
    } else {
      return std::unexpected(fmt::format("unknown {} flag {}", g.command, flag.name));
    }
  }
  // Checked ahead of the input, so a command line with neither flag is told about --json first.
  if (!json) return std::unexpected(fmt::format("zelk {} requires --json", g.command));
  if (!input_given) return std::unexpected(fmt::format("zelk {} requires --input <file|->", g.command));
  out.json = true;
  return out;
}

// `kernel eval` and `parser eval`: one subcommand word.
template <class Args>
Parsed<Args> parse_two_word_eval(const ArgList& args, std::string_view word) {
  auto sub = arg_text(args, 1, word);
  if (!sub) return std::unexpected(sub.error());
  if (*sub != "eval") return std::unexpected(fmt::format("unknown {} subcommand {}", word, *sub));
  // EvalGrammar holds views only, so this string has to stay alive until parse_eval_flags()
  // returns.
  std::string command = fmt::format("{} eval", word);
  return parse_eval_flags<Args>(args, 2, {command, word});
}

// Requires the words "admission" and "issue" at positions 1 and 2, each with its own message, then
// leaves the flags from index 3 to the parser shared with the eval commands.
Parsed<PaymentAdmissionIssueArgs> parse_payment_command(const ArgList& args) {
  auto second = arg_text(args, 1, "payment");
  if (!second) return std::unexpected(second.error());
  if (*second != "admission") return std::unexpected(fmt::format("unknown payment subcommand {}", *second));
  auto third = arg_text(args, 2, "payment admission");
  if (!third) return std::unexpected(third.error());
  if (*third != "issue") return std::unexpected(fmt::format("unknown payment admission subcommand {}", *third));
  return parse_eval_flags<PaymentAdmissionIssueArgs>(args, 3, {"payment admission issue", "payment admission issue"});
}

// `config` and `policy`: positionals after the subcommand word, and `--json`
// as their only flag.
struct PositionalsAndJson {
  std::vector<std::string> positionals;
  bool json = false;
};

// Starts at index 2, past the command and its subcommand word. Flags and positionals may be mixed
// in any order; how many positionals are right is left to the caller.
Parsed<PositionalsAndJson> scan_positionals_and_json(const ArgList& args, std::string_view label) {
  PositionalsAndJson out;
  for (size_t i = 2; i < args.size(); ++i) {
    auto text = arg_text(args, i, label);
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      out.positionals.emplace_back(*text);
      continue;
    }
    Flag flag = split_flag(*text);
    if (flag.name != "--json") return std::unexpected(fmt::format("unknown {} flag {}", label, flag.name));
    if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
    out.json = true;
  }
  return out;
}

Parsed<ConfigArgs> parse_config_command(const ArgList& args) {
  ConfigArgs out;
  // A subcommand that is not UTF-8 gets the same answer as a missing one, which keeps its bytes
  // out of the "unknown config subcommand" message below.
  if (args.size() < 2 || !is_utf8(args[1])) return std::unexpected("zelk config requires set, get, or list");
  std::string_view action = args[1];
  if (action == "set") out.action = ConfigAction::kSet;
  else if (action == "get") out.action = ConfigAction::kGet;
  else if (action == "list") out.action = ConfigAction::kList;
  else return std::unexpected(fmt::format("unknown config subcommand {}", action));
  // Done only once the action is known, so a wrong subcommand is reported before a wrong flag.
  auto scanned = scan_positionals_and_json(args, "config");
  if (!scanned) return std::unexpected(scanned.error());
  out.json = scanned->json;
  std::vector<std::string>& positionals = scanned->positionals;
  switch (out.action) {
    case ConfigAction::kSet:
      // No positional and a lone key are told apart, so that the message names what is still
      // needed.
      if (positionals.empty()) return std::unexpected("zelk config set requires a key and value");
      if (positionals.size() == 1) return std::unexpected("zelk config set requires a value");
      out.key = positionals[0];
      // Whatever follows the key belongs to the value: `config set k a b` stores k as the key and
      // gives join_blank the words a and b, so a value of several words needs no quoting.
      out.value = join_blank(std::vector<std::string>(positionals.begin() + 1, positionals.end()));
      break;
    case ConfigAction::kGet:
      // Unlike set, extra words are refused here, since there is no value they could belong to.
      if (positionals.size() != 1) return std::unexpected("zelk config get requires exactly one key");
      out.key = positionals[0];
      break;
    case ConfigAction::kList:
      if (!positionals.empty()) return std::unexpected("zelk config list does not accept extra arguments");
      break;
  }
  return out;
}

// Same shape as the config parser, but both actions take a single path, so one count check and one
// message serve for the two.
Parsed<PolicyArgs> parse_policy_command(const ArgList& args) {
  PolicyArgs out;
  auto action = arg_text(args, 1, "policy");
  if (!action) return std::unexpected(action.error());
  if (*action == "inspect") out.action = PolicyAction::kInspect;
  else if (*action == "lint") out.action = PolicyAction::kLint;
  else return std::unexpected(fmt::format("unknown policy subcommand {}", *action));
  auto scanned = scan_positionals_and_json(args, "policy");
  if (!scanned) return std::unexpected(scanned.error());
  out.json = scanned->json;
  std::vector<std::string>& positionals = scanned->positionals;
  if (positionals.size() != 1) return std::unexpected("zelk policy inspect|lint requires exactly one policy path");
  out.policy_path = std::move(positionals[0]);
  return out;
}

// Builds the error object just to take its message, so the wording stays with PublishCommandError.
// The flag matters only for kinds that mention one.
std::string publish_refusal(PublishCommandError::Kind kind, std::string_view flag = {}) {
  return PublishCommandError{kind, {}, std::string(flag)}.message();
}

Parsed<PublishArgs> parse_publish_command(const ArgList& args) {
  PublishArgs out;
  // Kept apart from receipt_path so that the second positional is recognised whatever the first
  // one contained.
  bool have_path = false;
  for (size_t i = 1; i < args.size();) {
    auto text = arg_text(args, i, "publish");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      if (have_path) return std::unexpected(publish_refusal(PublishCommandError::Kind::kTooManyReceiptPaths));
      out.receipt_path = std::string(*text);
      have_path = true;
      ++i;
      continue;
    }
    Flag flag = split_flag(*text);
    if (flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      out.json = true;
      ++i;
    } else if (flag.name == "--allow-local-api" || flag.name == "--allowLocalApi") {
      // The camel-case spelling is accepted too, but the refusal is given the hyphenated name.
      if (auto refusal = refuse_inline_value(flag, "--allow-local-api")) return std::unexpected(*refusal);
      out.allow_local_api = true;
      ++i;
    } else if (flag.name == "--token" || flag.name == "--api-base-url" || flag.name == "--apiBaseUrl") {
      // flag.name is passed as typed, so a missing value is reported under the spelling the user
      // chose. When one of these flags is repeated, the last value stays.
      auto value = take_flag_value(args, i, flag.name, flag.inline_value);
      if (!value) return std::unexpected(value.error());
      (flag.name == "--token" ? out.token : out.api_base_url) = std::move(value->value);
      i = value->next;
    } else {
      return std::unexpected(publish_refusal(PublishCommandError::Kind::kUnknownFlag, flag.name));
    }
  }
  // Can only be known after the whole line is read, so an unknown flag is reported ahead of a
  // missing path.
  if (!have_path) return std::unexpected(publish_refusal(PublishCommandError::Kind::kMissingReceiptPath));
  return out;
}

Parsed<LoginArgs> parse_login_command(const ArgList& args) {
  LoginArgs out;
  for (size_t i = 1; i < args.size();) {
    auto text = arg_text(args, i, "login");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) return std::unexpected(fmt::format("unexpected login argument {}", *text));
    Flag flag = split_flag(*text);
    // Points at the field a value flag fills, so the three fields share one reading step. It stays
    // null for the flags without a value, which are handled further down.
    std::optional<std::string>* target = nullptr;
    if (flag.name == "--provider") target = &out.provider;
    else if (flag.name == "--for" || flag.name == "--purpose") target = &out.purpose;
    else if (flag.name == "--api-base-url" || flag.name == "--apiBaseUrl") target = &out.api_base_url;
    if (target != nullptr) {
      auto value = take_flag_value(args, i, flag.name, flag.inline_value);
      if (!value) return std::unexpected(value.error());
      *target = std::move(value->value);
      // take_flag_value() has already counted the argument or arguments used; the continue keeps
      // the step at the end of the loop from skipping another one.
      i = value->next;
      continue;
    }
    if (flag.name == "--allow-local-api" || flag.name == "--allowLocalApi") {
      if (auto refusal = refuse_inline_value(flag, "--allow-local-api")) return std::unexpected(*refusal);
      out.allow_local_api = true;
    } else if (flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      out.json = true;
    } else {
      return std::unexpected(
          LoginCommandError{LoginCommandError::Kind::kUnknownFlag, std::string(flag.name)}.message());
    }
    // Reached only by the flags without a value, which take up exactly one argument.
    ++i;
  }
  return out;
}

Parsed<DevArgs> parse_dev_command(const ArgList& args) {
  DevArgs out;
  for (size_t i = 1; i < args.size();) {
    auto text = arg_text(args, i, "dev");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      // The root is optional, and its presence in the struct is itself the record that one was
      // given.
      if (out.root) return std::unexpected("zelk dev accepts at most one root path");
      out.root = std::string(*text);
      ++i;
      continue;
    }
    Flag flag = split_flag(*text);
    if (flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      out.json = true;
      ++i;
    } else if (flag.name == "--lane") {
      auto value = take_flag_value(args, i, flag.name, flag.inline_value);
      if (!value) return std::unexpected(value.error());
      // take_flag_value() lets an empty value through, as in `--lane=`, so the emptiness has to be
      // caught here.
      if (value->value.empty()) return std::unexpected("--lane must not be empty");
      out.lane = std::move(value->value);
      i = value->next;
    } else {
      return std::unexpected(fmt::format("unknown dev flag {}", flag.name));
    }
  }
  return out;
}

Parsed<ExportArgs> parse_export_command(const ArgList& args) {
  ExportArgs out;
  // The target word must come directly after the command; flags and skill references follow it in
  // any order. A line without references is accepted, with skill_refs left empty.
  auto target = arg_text(args, 1, "export");
  if (!target) return std::unexpected(target.error());
  if (*target == "claude") out.target = ExportTarget::kClaude;
  else if (*target == "codex") out.target = ExportTarget::kCodex;
  else return std::unexpected(fmt::format("zelk export target must be claude or codex, got {}", *target));
  for (size_t i = 2; i < args.size(); ++i) {
    auto text = arg_text(args, i, "export");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      out.skill_refs.emplace_back(*text);
      continue;
    }
    Flag flag = split_flag(*text);
    if (flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      out.json = true;
    } else if (flag.name == "--project") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      out.project = true;
    } else {
      return std::unexpected(fmt::format("unknown export flag {}", flag.name));
    }
  }
  return out;
}

Parsed<ListArgs> parse_list_command(const ArgList& args) {
  // The words accepted as a kind. The refusal below spells them out by hand, so a new entry needs
  // its word added there too.
  static constexpr std::array<std::pair<std::string_view, ListKind>, 5> kKinds{{{"tools", ListKind::kTools},
                                                                               {"skills", ListKind::kSkills},
                                                                               {"graphs", ListKind::kGraphs},
                                                                               {"packets", ListKind::kPackets},
                                                                               {"overlays", ListKind::kOverlays}}};
  ListArgs out;
  for (size_t i = 1; i < args.size(); ++i) {
    auto text = arg_text(args, i, "list");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      // kNone means that no kind has been given yet. The same test after the lookup then shows
      // that the word matched nothing in the table.
      if (out.kind != ListKind::kNone) return std::unexpected("zelk list accepts at most one kind");
      for (const auto& [word, kind] : kKinds)
        if (*text == word) out.kind = kind;
      if (out.kind == ListKind::kNone)
        return std::unexpected("zelk list kind must be tools, skills, graphs, packets, or overlays");
      continue;
    }
    Flag flag = split_flag(*text);
    // Done once for the whole loop body, since no flag of this command takes a value.
    if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
    ListFilter wanted = ListFilter::kNone;
    if (flag.name == "--json") {
      out.json = true;
      // Leaves before the filter tests; otherwise --json would end up in the unknown-flag branch.
      continue;
    }
    if (flag.name == "--ok-only" || flag.name == "--okOnly") wanted = ListFilter::kOkOnly;
    else if (flag.name == "--invalid-only" || flag.name == "--invalidOnly") wanted = ListFilter::kInvalidOnly;
    else return std::unexpected(fmt::format("unknown list flag {}", flag.name));
    // Repeating one filter is harmless, mixing them is not: after --ok-only the filter is kOkOnly,
    // so --invalid-only arrives with a different wanted value and is refused.
    if (out.filter != ListFilter::kNone && out.filter != wanted)
      return std::unexpected("zelk list accepts either --ok-only or --invalid-only");
    out.filter = wanted;
  }
  return out;
}

// Collects one or more fixture paths, mixed freely with flags. The paths have to pass arg_text(),
// while a receipt directory given as its own argument does not.
Parsed<HarnessArgs> parse_harness_command(const ArgList& args) {
  constexpr std::string_view kMissing = "zelk harness requires a fixture path or skill package";
  HarnessArgs out;
  for (size_t i = 1; i < args.size();) {
    auto text = arg_text(args, i, "harness");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      out.fixture_paths.emplace_back(*text);
      ++i;
      continue;
    }
    Flag flag = split_flag(*text);
    if (flag.name == "--receipt-dir") {
      // The directory is an operating-system path: taken as given, even when
      // it is not UTF-8 or looks like a flag.
      if (flag.inline_value) {
        out.receipt_dir = std::string(*flag.inline_value);
        ++i;
      } else {
        // Does not use take_flag_value(), which would turn down a flag-like or non-UTF-8 argument.
        // With `--receipt-dir --json` the directory is therefore "--json"; only the end of the
        // line counts as a missing value.
        if (i + 1 >= args.size()) return std::unexpected("--receipt-dir requires a directory");
        out.receipt_dir = args[i + 1];
        i += 2;
      }
    } else if (flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      ++i;
    } else {
      return std::unexpected(fmt::format("unknown harness flag {}", flag.name));
    }
  }
  if (out.fixture_paths.empty()) return std::unexpected(std::string(kMissing));
  return out;
}

// Refusals that are always UsageError.
template <class T>
CliCommand usage_or(Parsed<T> parsed) {
  if (!parsed) return UsageError{std::move(parsed.error())};
  // The struct's type decides which command the CliCommand holds, so no separate tag is needed.
  return CliCommand(std::move(*parsed));
}

// Refusals of `skill`, `add` and `registry` honour JSON mode.
template <class T>
CliCommand usage_or_json(const ArgList& args, Parsed<T> parsed) {
  if (!parsed) return usage_or_json_failure(args, std::move(parsed.error()));
  return CliCommand(std::move(*parsed));
}

// Looks only at the arguments ahead of the first "serve". `mcp --runner x serve` gives true; `mcp
// serve --runner x` stops at once and gives false. Without a "serve" the whole line is searched.
bool runner_before_serve(const ArgList& args) {
  for (size_t i = 1; i < args.size() && args[i] != "serve"; ++i) {
    std::string_view arg = args[i];
    if (arg == "--runner" || arg.starts_with("--runner=")) return true;
  }
  return false;
}

}  // namespace

// Returns the value together with the index of the next argument to read. For a flag at index 3,
// `--input a.json` gives 5 and `--input=a.json` gives 4. Callers must set their index from it
// rather than step by one.
std::expected<FlagValue, std::string> take_flag_value(const ArgList& args, size_t index, std::string_view flag_name,
                                                      std::optional<std::string_view> inline_value) {
  // An inline value is taken unchecked, even when empty or shaped like a flag. This is the way to
  // pass a value that the check below would mistake for the next flag.
  if (inline_value) return FlagValue{std::string(*inline_value), index + 1};
  if (index + 1 < args.size()) {
    std::string_view next = args[index + 1];
    // The next argument is left alone if it is itself a flag, so `--lane --json` is refused for
    // want of a value instead of swallowing --json.
    if (is_utf8(next) && !is_flag(next)) return FlagValue{std::string(next), index + 2};
  }
  return std::unexpected(fmt::format("{} requires a value", flag_name));
}

// Searches the whole line after the command word without regard to meaning, so a help word counts
// even where it stands in the place of another flag's value.
bool has_help_flag(const ArgList& args) {
  for (size_t i = 1; i < args.size(); ++i)
    if (is_help_word(args[i])) return true;
  return false;
}

// Searches the raw arguments, because a failed parse leaves no struct to ask. Both "--json" and a
// refused form such as "--json=1" count, so a caller who wanted JSON still gets the refusal as
// JSON.
CliCommand usage_or_json_failure(const ArgList& args, std::string message) {
  for (std::string_view arg : args) {
    if (!is_utf8(arg)) continue;
    if (arg == "--json" || arg.starts_with("--json=")) return JsonFailure{std::move(message), "invalid_args", 64};
  }
  return UsageError{std::move(message)};
}

// The address is optional, so this cannot fail, unlike take_flag_value(). When the next argument
// is missing, not UTF-8 or another flag, the default address is used and the walk goes on at index
// + 1, leaving that argument to be read in its own right.
FlagValue parse_mcp_http_listen(const ArgList& args, size_t index, std::optional<std::string_view> inline_value) {
  if (inline_value) {
    return {inline_value->empty() ? std::string(kDefaultHttpListen) : std::string(*inline_value), index + 1};
  }
  if (index + 1 < args.size()) {
    std::string_view next = args[index + 1];
    if (is_utf8(next) && !is_flag(next)) return {std::string(next), index + 2};
  }
  return {std::string(kDefaultHttpListen), index + 1};
}

// Matches the first word exactly and returns from the branch that fits. The tests made inside a
// branch before its parser runs, for help, a removed subcommand or a misplaced flag, take
// precedence over whatever that parser would report.
CliCommand parse_command_line(ArgList args, const base::Environment& env) {
  if (args.empty()) return Help{};
  // These words count only when they stand alone. With anything after it, "--version" is treated
  // as a command name and ends as an unknown command.
  if (args.size() == 1) {
    if (is_help_word(args[0])) return Help{};
    if (is_version_word(args[0])) return Version{};
  }
  // A reference into args, so it must not be read once args has been moved; the branches that move
  // it return in the same statement.
  const std::string& word = args[0];
  if (word == "history") {
    // Asked before any parsing, so help is shown even when the rest of the line would be refused.
    if (has_help_flag(args)) return HistoryHelp{};
    // The whole list is passed on, command word included; its arguments are not examined here
    // beyond the search for help.
    return HistoryArgs{std::move(args)};
  }
  if (word == "verify") {
    if (has_help_flag(args)) return VerifyHelp{};
    return VerifyArgs{std::move(args)};
  }
  if (word == "skill") {
    if (has_help_flag(args)) return SkillHelp{};
    // Caught ahead of parse_skill_args(), which would otherwise be handed "add" as an ordinary
    // argument.
    if (args.size() > 1 && args[1] == "add")
      return usage_or_json_failure(args, "zelk skill add has been removed; use zelk add <ref>");
    return usage_or_json(args, parse_skill_args(args, env));
  }
  if (word == "publish") {
    if (has_help_flag(args)) return PublishHelp{};
    return usage_or(parse_publish_command(args));
  }
  if (word == "export") {
    // Help is recognised only as the sole argument; `export claude --help` goes on to the export
    // parser.
    if (args.size() == 2 && is_help_word(args[1])) return Help{};
    return usage_or(parse_export_command(args));
  }
  if (word == "mcp") {
    // Comes before the mcp parser so that a misplaced --runner gets this specific message.
    if (runner_before_serve(args)) return UsageError{"zelk mcp --runner must follow the serve subcommand"};
    return usage_or(parse_mcp_command(args));
  }
  if (word == "add") {
    auto parsed = parse_add_command(args);
    // Follows the same JSON-aware path as usage_or_json(), written out here for the result of
    // parse_add_command().
    if (!parsed) return usage_or_json_failure(args, std::move(parsed.error()));
    return std::move(*parsed);
  }
  // The last branch whose refusals honour JSON mode. Those below use usage_or(), so they give a
  // UsageError even when --json is on the line.
  if (word == "registry") return usage_or_json(args, parse_registry_command(args));
  if (word == "doctor") return usage_or(parse_doctor_command(args));
  if (word == "new") return usage_or(parse_new_command(args));
  if (word == "init") return usage_or(parse_init_command(args));
  if (word == "tool") return usage_or(parse_tool_command(args));
  if (word == "parser") return usage_or(parse_two_word_eval<ParserEvalArgs>(args, "parser"));
  if (word == "kernel") return usage_or(parse_two_word_eval<KernelEvalArgs>(args, "kernel"));
  if (word == "payment") return usage_or(parse_payment_command(args));
  if (word == "config") return usage_or(parse_config_command(args));
  if (word == "policy") return usage_or(parse_policy_command(args));
  if (word == "login") return usage_or(parse_login_command(args));
  if (word == "dev") return usage_or(parse_dev_command(args));
  if (word == "list") return usage_or(parse_list_command(args));
  if (word == "harness") return usage_or(parse_harness_command(args));
  // The word is repeated in the message only if it is valid UTF-8; otherwise a placeholder keeps
  // raw bytes out of the text.
  return UsageError{fmt::format("unknown command {}", is_utf8(word) ? std::string_view(word) : "<non-utf8>")};
}

}  // namespace zelk::cli
