/*
 * Pins the command-line grammar by feeding word lists to parse_command_line and parse_history_args
 * and checking either the exact refusal text or the fields of the parsed result. Refusal tables go
 * through expect_refusals, which looks for the JSON or the plain failure in the CliCommand
 * variant; accepted lines go through parse_as, which unwraps the wanted alternative and records a
 * failure if another came back. History is read in two stages: the first parser hands its words on
 * untouched, and parse_history_args turns them into a query or an error string. Environment
 * variables come in as an explicit snapshot.
 */
#include "zelk/cli/parse.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zelk::cli {
namespace {

// One row of a refusal table. The json field stands last and has a default, so a row for a plain
// usage error can leave it out.
struct Refusal {
  ArgList args;
  std::string message;
  bool json = false;  // JsonFailure instead of UsageError
};

// Brackets around each word keep empty and blank arguments visible in a failure message: {"dev",
// "--lane", ""} prints as [dev][--lane][].
std::string describe(const ArgList& args) {
  std::string out;
  for (const auto& a : args) out += "[" + a + "]";
  return out;
}

// Parses every row with the same environment, which is empty unless the caller passes one.
// Messages are compared whole, so a change of wording in the parser must be matched in the tables.
// The helper returns void because the ASSERT macros it uses contain a plain return.
void expect_refusals(const std::vector<Refusal>& cases, const base::Environment& env = {}) {
  for (const auto& c : cases) {
    CliCommand command = parse_command_line(c.args, env);
    if (c.json) {
      auto* failure = std::get_if<JsonFailure>(&command);
      // A wrong alternative leaves a null pointer that the next lines would dereference, so this
      // check has to be fatal. It returns from the helper, which means the remaining rows of the
      // table are not run.
      ASSERT_NE(failure, nullptr) << describe(c.args) << " variant " << command.index();
      EXPECT_EQ(failure->message, c.message) << describe(c.args);
      // Code and status are not part of a row: every JSON refusal in the tables must carry
      // "invalid_args" and 64.
      EXPECT_EQ(failure->code, "invalid_args");
      EXPECT_EQ(failure->status, 64);
    } else {
      auto* usage = std::get_if<UsageError>(&command);
      ASSERT_NE(usage, nullptr) << describe(c.args) << " variant " << command.index();
      EXPECT_EQ(usage->message, c.message) << describe(c.args);
    }
  }
}

// Returns a copy of the wanted alternative, so the result outlives the local variant. T must be
// default constructible and copyable, and must be one of the variant's alternatives.
template <class T>
T parse_as(const ArgList& args, const base::Environment& env = {}) {
  CliCommand command = parse_command_line(args, env);
  // Reports the parser's own message when a line is refused unexpectedly. It does not return, so
  // the check for T below adds a second failure that shows the variant index.
  if (auto* usage = std::get_if<UsageError>(&command)) ADD_FAILURE() << describe(args) << ": " << usage->message;
  if (auto* failure = std::get_if<JsonFailure>(&command)) ADD_FAILURE() << describe(args) << ": " << failure->message;
  auto* value = std::get_if<T>(&command);
  if (value == nullptr) {
    ADD_FAILURE() << describe(args) << " gave variant " << command.index();
    // ASSERT cannot be used in a function that returns a value, so the failure is recorded and an
    // empty T goes back. The caller's later checks still run and may fail as a consequence; the
    // first failure is the one to read.
    return T{};
  }
  return *value;
}

// The top-level help and version words count only when they stand alone: "-h" gives Help, but "-h
// x" is refused as an unknown command in the table further down. An empty line also gives Help.
TEST(CommandLine, HelpAndVersionWordsOnlyAlone) {
  EXPECT_TRUE(std::holds_alternative<Help>(parse_command_line({}, {})));
  EXPECT_TRUE(std::holds_alternative<Help>(parse_command_line({"-h"}, {})));
  EXPECT_TRUE(std::holds_alternative<Help>(parse_command_line({"--help"}, {})));
  EXPECT_TRUE(std::holds_alternative<Version>(parse_command_line({"-V"}, {})));
  EXPECT_TRUE(std::holds_alternative<Version>(parse_command_line({"--version"}, {})));
  EXPECT_TRUE(std::holds_alternative<HistoryHelp>(parse_command_line({"history", "--since", "x", "--help"}, {})));
  EXPECT_TRUE(std::holds_alternative<VerifyHelp>(parse_command_line({"verify", "-h"}, {})));
  EXPECT_TRUE(std::holds_alternative<PublishHelp>(parse_command_line({"publish", "r.json", "--help"}, {})));
  // The help word wins even in the place where --input would look for its value, so the line is
  // not refused for a bad input.
  EXPECT_TRUE(std::holds_alternative<SkillHelp>(parse_command_line({"skill", "./s", "--input", "--help"}, {})));
  // Export answers with the general Help, and only when nothing follows the word: "export --help
  // codex" is refused because --help is then read as the target.
  EXPECT_TRUE(std::holds_alternative<Help>(parse_command_line({"export", "--help"}, {})));
}

// The payload holds the whole list, command word included, and nothing in it is checked at this
// stage. The "\xff" argument is not valid UTF-8 and still has to come through unchanged.
TEST(CommandLine, PassThroughCommandsKeepTheWholeList) {
  ArgList args{"verify", "--receipt", "x", "\xff"};
  EXPECT_EQ(parse_as<VerifyArgs>(args).args, args);
  ArgList history{"history", "query", "--json"};
  EXPECT_EQ(parse_as<HistoryArgs>(history).args, history);
}

// A row with more than one problem fixes which one is reported. For "kernel eval --input x"
// without --json the missing flag is named, and "kernel eval" alone also asks for --json before
// --input. Reordering the checks in a grammar therefore shows up here even if every message stays
// the same.
TEST(CommandLine, RefusesWithTheFirstProblemMet) {
  // Some rows depend on how a flag takes its value. In "mcp serve --http-listen s1" the word s1
  // becomes the address, which leaves no skill reference. "kernel eval --input --json" refuses
  // because a following flag is not accepted as the value. Grammars also differ on an unknown flag
  // with an inline value: "list --foo=1" complains about the value, "parser eval --bogus=1" about
  // the name. A refused value on --allowLocalApi is reported under the spelling --allow-local-api,
  // whereas --apiBaseUrl is named as typed.
  expect_refusals({
      {{"frobnicate"}, "unknown command frobnicate"},
      {{"Skill"}, "unknown command Skill"},
      {{"--version", "extra"}, "unknown command --version"},
      {{"-h", "x"}, "unknown command -h"},
      {{"--json"}, "unknown command --json"},
      {{"\xff"}, "unknown command <non-utf8>"},
      {{"\xff\xfe"}, "unknown command <non-utf8>"},
      {{"kernel"}, "kernel arguments must be UTF-8"},
      {{"kernel", "\xff"}, "kernel arguments must be UTF-8"},
      {{"kernel", "run"}, "unknown kernel subcommand run"},
      {{"payment", "admission"}, "payment admission arguments must be UTF-8"},
      {{"payment", "x"}, "unknown payment subcommand x"},
      {{"payment", "admission", "grant"}, "unknown payment admission subcommand grant"},
      {{"kernel", "eval"}, "zelk kernel eval requires --json"},
      {{"kernel", "eval", "--json"}, "zelk kernel eval requires --input <file|->"},
      {{"kernel", "eval", "--input", "a", "--input", "b", "--json"}, "zelk kernel eval accepts exactly one --input"},
      {{"kernel", "eval", "--input", "--json"}, "--input requires a value"},
      {{"kernel", "eval", "--json=1", "--input", "x"}, "--json does not take a value"},
      {{"kernel", "eval", "stray"}, "unexpected kernel eval argument stray"},
      {{"parser", "eval", "--input", "x"}, "zelk parser eval requires --json"},
      {{"parser", "eval", "--bogus=1"}, "unknown parser eval flag --bogus"},
      {{"payment", "admission", "issue", "--input", "x", "\xff"}, "payment admission issue arguments must be UTF-8"},
      {{"payment", "admission", "issue", "--input", "x"}, "zelk payment admission issue requires --json"},
      {{"skill", "add", "x", "--json"}, "zelk skill add has been removed; use zelk add <ref>", true},
      {{"skill", "add", "x"}, "zelk skill add has been removed; use zelk add <ref>"},
      {{"mcp", "--runner", "r", "serve", "s"}, "zelk mcp --runner must follow the serve subcommand"},
      {{"mcp", "--runner=r"}, "zelk mcp --runner must follow the serve subcommand"},
      {{"mcp", "start"}, "unknown mcp subcommand start"},
      {{"mcp", "serve"}, "zelk mcp serve requires at least one skill reference."},
      {{"mcp", "serve", "--http-listen", "s1"}, "zelk mcp serve requires at least one skill reference."},
      {{"mcp", "serve", "s1", "--receipt-dir"}, "--receipt-dir requires a value"},
      {{"mcp", "serve", "s1", "--http-allow-non-loopback=1"}, "--http-allow-non-loopback does not take a value"},
      {{"mcp", "serve", "s1", "--json"}, "unknown mcp serve flag --json"},
      {{"doctor", "--json", "--bogus"}, "unknown doctor flag --bogus"},
      {{"doctor", "--help"}, "unknown doctor flag --help"},
      {{"doctor", "registry", "x"}, "zelk doctor registry does not accept a path"},
      {{"doctor", "x", "authority"}, "zelk doctor accepts at most one path"},
      {{"new"}, "zelk new requires a package name"},
      {{"new", "--json"}, "zelk new requires a package name"},
      {{"new", "a", "b", "c"}, "zelk new accepts at most one directory argument"},
      {{"new", "a", "--force"}, "unknown new flag --force"},
      {{"new", "a", "--dir"}, "--dir requires a value"},
      {{"init", "-x"}, "unexpected init argument -x"},
      {{"init", "--prefetch=1", "extra"}, "unexpected init argument extra"},
      {{"init", "--global=1"}, "--global does not take a value"},
      {{"init", "--bogus"}, "unknown init flag --bogus"},
      {{"tool"}, "tool arguments must be UTF-8"},
      {{"tool", "make"}, "unknown tool subcommand make"},
      {{"tool", "build"}, "zelk tool build requires a tool directory or --all"},
      {{"tool", "build", "--all", "x"}, "zelk tool build accepts either --all or one tool directory"},
      {{"tool", "build", "d", "--source", "s"}, "zelk tool build does not accept --source"},
      {{"tool", "build", "--all=yes"}, "--all does not take a value"},
      {{"tool", "search", "--all", "q"}, "zelk tool search does not accept --all"},
      {{"tool", "search"}, "zelk tool search requires a query"},
      {{"tool", "inspect", "--json"}, "zelk tool inspect requires a tool reference"},
      {{"tool", "inspect", "--all"}, "zelk tool inspect does not accept --all"},
      {{"tool", "search", "q", "--x"}, "unknown tool flag --x"},
      {{"config"}, "zelk config requires set, get, or list"},
      {{"config", "drop"}, "unknown config subcommand drop"},
      {{"config", "set"}, "zelk config set requires a key and value"},
      {{"config", "set", "k"}, "zelk config set requires a value"},
      {{"config", "set", "agent.model"}, "zelk config set requires a value"},
      {{"config", "get"}, "zelk config get requires exactly one key"},
      {{"config", "list", "x"}, "zelk config list does not accept extra arguments"},
      {{"config", "get", "k", "--json=1"}, "--json does not take a value"},
      {{"config", "get", "k", "--yaml"}, "unknown config flag --yaml"},
      {{"policy"}, "policy arguments must be UTF-8"},
      {{"policy", "check", "p"}, "unknown policy subcommand check"},
      {{"policy", "lint", "a", "b"}, "zelk policy inspect|lint requires exactly one policy path"},
      {{"policy", "lint", "a", "--x=1"}, "unknown policy flag --x"},
      {{"publish"}, "zelk publish requires a receipt JSON path"},
      {{"publish", "a", "b"}, "zelk publish accepts exactly one receipt JSON path"},
      {{"publish", "r.json", "--allowLocalApi=1"}, "--allow-local-api does not take a value"},
      {{"publish", "r.json", "--bogus=1"}, "unknown publish flag --bogus"},
      {{"publish", "a.json", "--dry-run"}, "unknown publish flag --dry-run"},
      {{"publish", "r.json", "--apiBaseUrl"}, "--apiBaseUrl requires a value"},
      {{"login", "x"}, "unexpected login argument x"},
      {{"login", "--browser"}, "unknown login flag --browser"},
      {{"login", "--browser=1"}, "unknown login flag --browser"},
      {{"login", "--apiBaseUrl"}, "--apiBaseUrl requires a value"},
      {{"login", "--allowLocalApi=yes"}, "--allow-local-api does not take a value"},
      {{"dev", "--lane="}, "--lane must not be empty"},
      {{"dev", "--lane", ""}, "--lane must not be empty"},
      {{"dev", "a", "b"}, "zelk dev accepts at most one root path"},
      {{"dev", "--watch"}, "unknown dev flag --watch"},
      {{"export"}, "export arguments must be UTF-8"},
      {{"export", "--help", "codex"}, "zelk export target must be claude or codex, got --help"},
      {{"export", "cursor"}, "zelk export target must be claude or codex, got cursor"},
      {{"export", "claude", "--project=yes"}, "--project does not take a value"},
      {{"export", "claude", "--all"}, "unknown export flag --all"},
      {{"list", "tools", "skills"}, "zelk list accepts at most one kind"},
      {{"list", "things"}, "zelk list kind must be tools, skills, graphs, packets, or overlays"},
      {{"list", "--foo=1"}, "--foo does not take a value"},
      {{"list", "--foo"}, "unknown list flag --foo"},
      {{"list", "--ok-only", "--invalid-only"}, "zelk list accepts either --ok-only or --invalid-only"},
      {{"harness"}, "zelk harness requires a fixture path or skill package"},
      {{"harness", "--json"}, "zelk harness requires a fixture path or skill package"},
      {{"harness", "f.yaml", "--receipt-dir"}, "--receipt-dir requires a directory"},
      {{"harness", "f.yaml", "--json=x"}, "--json does not take a value"},
      {{"harness", "f.yaml", "--bail"}, "unknown harness flag --bail"},
      {{"harness", "\xff"}, "harness arguments must be UTF-8"},
  });
}

TEST(CommandLine, EvaluationCommandsTakeOneInput) {
  // A lone "-" is accepted as the input but leaves input_path unset, in the separate and the
  // inline form alike. Callers can therefore tell it from a file by testing the optional.
  EXPECT_FALSE(parse_as<KernelEvalArgs>({"kernel", "eval", "--input", "-", "--json"}).input_path);
  EXPECT_FALSE(parse_as<KernelEvalArgs>({"kernel", "eval", "--input=-", "--json"}).input_path);
  // The inline form can carry a value that looks like a flag. Written as two words, "--input
  // --json" is refused, so this is the way to name a file that starts with two dashes.
  EXPECT_EQ(parse_as<KernelEvalArgs>({"kernel", "eval", "--input=--json", "--json"}).input_path, "--json");
  EXPECT_EQ(parse_as<ParserEvalArgs>({"parser", "eval", "--json", "--input", "doc.json"}).input_path, "doc.json");
  auto payment = parse_as<PaymentAdmissionIssueArgs>({"payment", "admission", "issue", "--input", "r", "--json"});
  EXPECT_EQ(payment.input_path, "r");
  EXPECT_TRUE(payment.json);
}

// Covers the grammars whose words can change meaning with position or with the flag before them,
// and the fields that stay unset when a word is not given.
TEST(CommandLine, SubParsersFillTheirPayloads) {
  // The word "authority" selects the mode and is not stored as a path, while "./ws" in the same
  // position is a path.
  auto doctor = parse_as<DoctorArgs>({"doctor", "authority", "--json"});
  EXPECT_EQ(doctor.mode, DoctorMode::kAuthority);
  EXPECT_FALSE(doctor.path);
  EXPECT_TRUE(doctor.json);
  EXPECT_EQ(parse_as<DoctorArgs>({"doctor", "./ws"}).path, "./ws");

  // The directory can be given by position or by flag, and the flag wins: with "dir" and "--dir
  // other" the result is "other". --directory fills the same field.
  auto created = parse_as<NewArgs>({"new", "pkg", "dir", "--dir", "other"});
  EXPECT_EQ(created.name, "pkg");
  EXPECT_EQ(created.directory, "other");
  EXPECT_EQ(parse_as<NewArgs>({"new", "pkg", "dir"}).directory, "dir");
  EXPECT_EQ(parse_as<NewArgs>({"new", "pkg", "--directory=/abs"}).directory, "/abs");

  // The three booleans are the expected global, prefetch and json, in that order. --prefetch may
  // take the next word as its value: "official" turns it on and "no" turns it off, while "--json"
  // is left to be read as a flag and the bare form means on. In the last row "1" turns it on and
  // --prefetch-official=false turns it off again, so the later spelling wins.
  struct InitCase {
    ArgList args;
    bool global, prefetch, json;
  } init_cases[] = {
      {{"init", "-g", "--prefetch", "official"}, true, true, false},
      {{"init", "--prefetch", "--json"}, false, true, true},
      {{"init", "--prefetch", "no"}, false, false, false},
      {{"init", "--prefetch=0"}, false, false, false},
      {{"init", "--prefetchOfficial=yes", "--global"}, true, true, false},
      {{"init", "--prefetch"}, false, true, false},
      {{"init", "--prefetch", "1", "--prefetch-official=false"}, false, false, false},
  };
  // Row text is attached to each check because the loop would otherwise not show which command
  // line failed.
  for (const auto& c : init_cases) {
    auto init = parse_as<InitArgs>(c.args);
    EXPECT_EQ(init.global, c.global) << describe(c.args);
    EXPECT_EQ(init.prefetch_official, c.prefetch) << describe(c.args);
    EXPECT_EQ(init.json, c.json) << describe(c.args);
  }

  // Loose words of a search are joined with one blank, so "a" and "b" become the query "a b"; the
  // value of --source is not part of it.
  auto search = parse_as<ToolArgs>({"tool", "search", "a", "b", "--source", "s"});
  EXPECT_EQ(search.subcommand, ToolSubcommand::kSearch);
  EXPECT_EQ(search.query, "a b");
  EXPECT_EQ(search.source, "s");
  // --all and a directory exclude each other for a build, so tool_dir must stay unset here.
  auto build = parse_as<ToolArgs>({"tool", "build", "--all", "--json"});
  EXPECT_TRUE(build.all);
  EXPECT_FALSE(build.tool_dir);
  EXPECT_EQ(parse_as<ToolArgs>({"tool", "build", "tools/x"}).tool_dir, "tools/x");
}

TEST(CommandLine, McpServeListenAddressIsOptional) {
  struct Case {
    ArgList args;
    std::optional<std::string> listen;
    std::optional<std::string> runner;
    std::vector<std::string> refs;
  } cases[] = {
      {{"mcp", "serve", "s1", "--runner", "r"}, std::nullopt, "r", {"s1"}},
      {{"mcp", "serve", "s1", "--http-listen"}, "127.0.0.1:8080", std::nullopt, {"s1"}},
      {{"mcp", "serve", "s1", "--http-listen", "--runner", "r"}, "127.0.0.1:8080", "r", {"s1"}},
      {{"mcp", "serve", "s1", "--http-listen="}, "127.0.0.1:8080", std::nullopt, {"s1"}},
      {{"mcp", "serve", "--http-listen", "0.0.0.0:9", "s1", "s2"}, "0.0.0.0:9", std::nullopt, {"s1", "s2"}},
      {{"mcp", "serve", "s1", "--http-listen", "-"}, "-", std::nullopt, {"s1"}},
  };
  // All three fields are compared for every row, since a word wrongly taken as the address would
  // also go missing from the references.
  for (const auto& c : cases) {
    auto serve = parse_as<McpServeOptions>(c.args);
    EXPECT_EQ(serve.http_listen, c.listen) << describe(c.args);
    EXPECT_EQ(serve.runner, c.runner) << describe(c.args);
    EXPECT_EQ(serve.skill_refs, c.refs) << describe(c.args);
  }
}

// Covers the remaining top-level commands, mainly how positional words are shared out and what
// happens when two spellings fill one field.
TEST(CommandLine, TopLevelGrammarsFillTheirPayloads) {
  // The first word after "set" is the key and the rest are joined with a blank, giving "a b". The
  // trailing --json is taken out as a flag and does not end up in the value.
  auto set = parse_as<ConfigArgs>({"config", "set", "k", "a", "b", "--json"});
  EXPECT_EQ(set.action, ConfigAction::kSet);
  EXPECT_EQ(set.key, "k");
  EXPECT_EQ(set.value, "a b");
  EXPECT_TRUE(set.json);

  auto policy = parse_as<PolicyArgs>({"policy", "lint", "p.json"});
  EXPECT_EQ(policy.action, PolicyAction::kLint);
  EXPECT_EQ(policy.policy_path, "p.json");

  // The camel-case spellings fill the same fields as the dashed ones, and the inline and separate
  // forms can be mixed on one line.
  auto publish = parse_as<PublishArgs>({"publish", "r.json", "--apiBaseUrl=u", "--token", "-", "--allowLocalApi"});
  EXPECT_EQ(publish.receipt_path, "r.json");
  EXPECT_EQ(publish.api_base_url, "u");
  // For a token the "-" has no special meaning at this stage and is stored as typed, unlike the
  // input of the evaluation commands.
  EXPECT_EQ(publish.token, "-");
  EXPECT_TRUE(publish.allow_local_api);

  // --purpose and --for write to the same field, so "default", given last, replaces "publish".
  auto login = parse_as<LoginArgs>({"login", "--purpose", "publish", "--for", "default", "--provider=github"});
  EXPECT_EQ(login.purpose, "default");
  EXPECT_EQ(login.provider, "github");

  auto dev = parse_as<DevArgs>({"dev", "root", "--lane", "agent"});
  EXPECT_EQ(dev.root, "root");
  EXPECT_EQ(dev.lane, "agent");

  // The first word is the target; the words after it are references and keep their order.
  auto exported = parse_as<ExportArgs>({"export", "codex", "a", "b", "--project"});
  EXPECT_EQ(exported.target, ExportTarget::kCodex);
  EXPECT_EQ(exported.skill_refs, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(exported.project);

  // Repeating the filter in its other spelling is not a conflict. Only the pair --ok-only and
  // --invalid-only is refused, as the refusal table shows.
  auto list = parse_as<ListArgs>({"list", "graphs", "--ok-only", "--okOnly"});
  EXPECT_EQ(list.kind, ListKind::kGraphs);
  EXPECT_EQ(list.filter, ListFilter::kOkOnly);

  // --receipt-dir takes the next word whatever it looks like. Here it consumes "--json", so g.yaml
  // is still read as a second fixture.
  auto harness = parse_as<HarnessArgs>({"harness", "f.yaml", "--receipt-dir", "--json", "g.yaml"});
  EXPECT_EQ(harness.fixture_paths, (std::vector<std::string>{"f.yaml", "g.yaml"}));
  EXPECT_EQ(harness.receipt_dir, "--json");
  // A directory need not be UTF-8, so the byte passes through. The same byte in place of a fixture
  // path is refused.
  EXPECT_EQ(parse_as<HarnessArgs>({"harness", "f", "--receipt-dir", "\xff"}).receipt_dir, "\xff");
}

// A refusal comes back as JsonFailure once --json is on the line, even when the problem lies
// before it, as in "add a b --json". "--json=no" also selects it, although the value itself is
// what gets refused; "--jsonx" does not.
TEST(CommandLine, RegistryAndAddRefusalsHonourJsonMode) {
  // The value 18446744073709551616 is 2^64, one more than 64 bits can hold, so it must be refused
  // and not wrap to 0. --trustTier and --trust-tier count as one flag, which makes the second a
  // repeat. For "add", github.com/owner/repo is a repository, but github.com/owner has no second
  // segment and gets the message for a skill reference. With both --to and --installation-id on a
  // repository, --to is reported.
  expect_refusals({
      {{"registry"}, "registry arguments must be UTF-8"},
      {{"registry", "fetch", "x"}, "unknown registry subcommand fetch"},
      {{"registry", "search", "q", "--limit", "-1"}, "--limit must be a positive integer"},
      {{"registry", "search", "q", "--limit=abc"}, "--limit must be a positive integer"},
      {{"registry", "search", "q", "--limit=+"}, "--limit must be a positive integer"},
      {{"registry", "search", "q", "--limit", "18446744073709551616"}, "--limit must be a positive integer"},
      {{"registry", "read", "a", "b"}, "zelk registry read requires exactly one ref"},
      {{"registry", "install"}, "zelk registry install requires exactly one ref"},
      {{"registry", "publish"}, "zelk registry publish requires exactly one skill markdown path"},
      {{"registry", "search"}, "zelk registry search requires a query"},
      {{"registry", "install", "x", "--trustTier", "verified", "--trust-tier", "community"},
       "--trust-tier was provided more than once"},
      {{"registry", "install", "x", "--trust-tier", "gold"},
       "invalid registry trust tier gold; expected first_party, verified, or community"},
      {{"registry", "install", "x", "--upsert=1"}, "--upsert does not take a value"},
      {{"registry", "search", "--json", "--bogus"}, "unknown registry flag --bogus", true},
      {{"registry", "search", "--json=no", "--bogus"}, "--json does not take a value", true},
      {{"registry", "read", "a", "b", "--json"}, "zelk registry read requires exactly one ref", true},
      {{"add"}, "zelk add requires a skill ref or repository URL"},
      {{"add", "a", "b"}, "zelk add accepts exactly one ref or repository URL"},
      {{"add", "a", "b", "--json"}, "zelk add accepts exactly one ref or repository URL", true},
      {{"add", "a", "b", "--jsonx"}, "zelk add accepts exactly one ref or repository URL"},
      {{"add", "owner/name", "--ref", "main"}, "zelk add <skill-ref> uses --version for registry versions, not --ref"},
      {{"add", "https://github.com/owner/repo", "--registry", "r"},
       "zelk add <github-url> uses --api-base-url for the hosted index API, not --registry"},
      {{"add", "github.com/owner/repo", "--version", "1"}, "zelk add <github-url> uses --ref for git refs, not --version"},
      {{"add", "github.com/owner", "--api-base-url", "u"}, "zelk add <skill-ref> does not accept --api-base-url"},
      {{"add", "github.com/owner/repo", "--to", "d", "--installation-id", "i"},
       "zelk add <github-url> indexes the repository and does not support --to or --digest"},
      {{"add", "http://github.com/o/r", "--installationId", "i"},
       "zelk add <github-url> does not accept --installation-id"},
      {{"add", "x", "--mirror", "m"}, "unknown add flag --mirror"},
  });
}

// The "add" command has two results: a repository gives AddArgs, and anything else becomes a
// registry install in RegistryOptions.
TEST(CommandLine, RegistryOptionsAndAddClassification) {
  auto search = parse_as<RegistryOptions>({"registry", "search", "a", "b", "--limit", "5"});
  EXPECT_EQ(search.target, "a b");
  EXPECT_EQ(search.limit, 5u);
  // A leading plus sign is accepted before the digits, while "+" alone is refused in the table
  // above.
  EXPECT_EQ(parse_as<RegistryOptions>({"registry", "search", "q", "--limit", "+7"}).limit, 7u);
  EXPECT_EQ(parse_as<RegistryOptions>({"registry", "search", "q", "--limit", "0"}).limit, 0u);
  // The dashed "first-party" is accepted next to the "first_party" that the refusal text lists.
  EXPECT_EQ(parse_as<RegistryOptions>({"registry", "install", "x", "--trust-tier", "first-party"}).trust_tier,
            TrustTier::kFirstParty);
  // --destination fills the same field as --to, and --registryDir the same one as its dashed
  // spelling.
  auto publish = parse_as<RegistryOptions>(
      {"registry", "publish", "SKILL.md", "--registryDir", "d", "--destination", "t", "--upsert", "--owner", "o"});
  EXPECT_EQ(publish.subcommand, RegistrySubcommand::kPublish);
  EXPECT_EQ(publish.registry_dir, "d");
  EXPECT_EQ(publish.to, "t");
  EXPECT_EQ(publish.owner, "o");
  EXPECT_TRUE(publish.upsert);

  // "owner/name" is no repository address, so the line yields the same type as "registry install",
  // with that subcommand already set.
  auto install = parse_as<RegistryOptions>({"add", "owner/name", "--version", "1.0", "--json"});
  EXPECT_EQ(install.subcommand, RegistrySubcommand::kInstall);
  EXPECT_EQ(install.target, "owner/name");
  EXPECT_EQ(install.version, "1.0");
  EXPECT_TRUE(install.json);

  // Blanks around the address do not stop it from being recognised, yet the reference keeps them
  // as typed. Segments after owner and repository, here "tree/x", do not change the
  // classification.
  auto repo = parse_as<AddArgs>({"add", " github.com/owner/repo/tree/x ", "--ref", "main"});
  EXPECT_EQ(repo.reference, " github.com/owner/repo/tree/x ");
  EXPECT_EQ(repo.git_ref, "main");
  // Empty segments do not count towards owner and repository.
  EXPECT_EQ(parse_as<RegistryOptions>({"add", "github.com//owner/"}).target, "github.com//owner/");
}

TEST(SkillCommandLine, RefusalsInOrder) {
  // Only the snapshot counts: a variable set in the process but not in the
  // snapshot is not set, and one that is not UTF-8 is not set either.
  ::setenv("ZELK_TEST_PROCESS_ONLY", "s3cret", 1);
  // The entries are a usable secret, one that holds only blanks, and one that is not valid UTF-8.
  // The rows need all of them to tell the "not set" message from the "non-empty" one.
  const base::Environment env(base::Environment::Map{
      {"ZELK_TEST_SECRET", "s3cret"}, {"ZELK_TEST_BLANK_SECRET", "  "}, {"ZELK_TEST_NOT_UTF8", "\xff"}});
  // The secret is looked up before the pairing with --credential is checked: with a blank secret
  // and no credential the blank value is reported, with a usable one the missing credential is.
  // Flags the grammar does not know are read as inputs, so "--=x" fails for its empty key and not
  // as an unknown flag. "search" and "publish/" do not count as skill references to run, hence the
  // refusal of --digest and --registry. "--json=1" is enough to get the JSON form of a refusal.
  expect_refusals({
      {{"skill"}, "zelk skill requires a skill package path"},
      {{"skill", "a", "b"}, "unexpected zelk skill argument b"},
      {{"skill", "./s", "--receipt-dir"}, "missing value for zelk skill argument"},
      {{"skill", "./s", "\xff"}, "zelk skill arguments must be UTF-8"},
      {{"skill", "./s", "--receipt", "x"}, "retired zelk skill receipt option is not supported; use --receipt-dir"},
      {{"skill", "./s", "--receiptDir=x"}, "retired zelk skill receipt option is not supported; use --receipt-dir"},
      {{"skill", "./s", "--runner=  "}, "zelk skill --runner requires a non-empty value"},
      {{"skill", "./s", "--registry", " "}, "zelk skill --registry requires a non-empty value"},
      {{"skill", "./s", "--input=novalue"}, "zelk skill --input requires key=value or key value"},
      {{"skill", "./s", "--input", "k"}, "missing value for zelk skill argument"},
      {{"skill", "./s", "--=x"}, "zelk skill input key must be non-empty"},
      {{"skill", "./s", "--credential", "p:m:r"}, "zelk skill --credential requires --secret-env <ENV_VAR>"},
      {{"skill", "./s", "--secret-env", "ZELK_TEST_SECRET"},
       "zelk skill --secret-env requires --credential <provider>:<auth_mode>:<material_ref>"},
      {{"skill", "./s", "--credential", "p::r", "--secret-env", "ZELK_TEST_SECRET"},
       "zelk skill --credential requires <provider>:<auth_mode>:<material_ref>"},
      {{"skill", "./s", "--secret-env", "T=x"},
       "zelk skill --secret-env accepts an environment variable name, not an inline value"},
      {{"skill", "./s", "--secret-env= "}, "zelk skill --secret-env requires a non-empty env var name"},
      {{"skill", "./s", "--credential", "p:m:r", "--secret-env", "ZELK_TEST_UNSET_NAME"},
       "zelk skill --secret-env env var 'ZELK_TEST_UNSET_NAME' is not set"},
      {{"skill", "./s", "--credential", "p:m:r", "--secret-env", "ZELK_TEST_PROCESS_ONLY"},
       "zelk skill --secret-env env var 'ZELK_TEST_PROCESS_ONLY' is not set"},
      {{"skill", "./s", "--credential", "p:m:r", "--secret-env", "ZELK_TEST_NOT_UTF8"},
       "zelk skill --secret-env env var 'ZELK_TEST_NOT_UTF8' is not set"},
      {{"skill", "./s", "--secret-env", "ZELK_TEST_BLANK_SECRET"},
       "zelk skill --secret-env requires a non-empty secret value"},
      {{"skill", "search", "--digest", "d"},
       "zelk skill --registry and --digest are only supported when running a skill ref"},
      {{"skill", "publish/", "--registry", "r"},
       "zelk skill --registry and --digest are only supported when running a skill ref"},
      {{"skill", "./s", "--run-id", "r"}, "zelk skill --run-id requires --answers"},
      {{"skill", "./s", "--answers", "a.json"}, "zelk skill --answers requires --run-id"},
      {{"skill", "./s", "--run-id", "r", "--json"}, "zelk skill --run-id requires --answers", true},
      {{"skill", "./s", "--run-id", "r", "--json=1"}, "zelk skill --run-id requires --answers", true},
      {{"skill", "./s", "--input=novalue", "--json=x"}, "zelk skill --input requires key=value or key value", true},
  }, env);
}

TEST(SkillCommandLine, OptionsAndInputs) {
  using base::JsonValue;
  // Inputs come in several forms: "--input key=value", "--input key value" and a flag named after
  // the key. Dashes in a key become underscores, so my-key is stored as my_key. A value that
  // parses as JSON keeps its type, as 3, true and the object do; other text such as Ada stays a
  // string. "--input=kv=v=w" is split again at the next "=", giving kv and "v=w".
  auto opts = parse_as<SkillOptions>({"skill", "./s", "--input", "count=5", "--input", "name=Ada", "--input=kv=v=w",
                                      "--input", "my-key", "true", "--topic-name", "agents", "--limit", "3",
                                      "--empty=", "--json=true", "--runner", " r ", "--receipt-dir", "--json",
                                      "--non-interactive", "--obj", "{\"a\": [1]} ", "--input", "count=6"});
  EXPECT_EQ(opts.skill_ref, "./s");
  // count is given twice, first as 5 and at the end as 6; the later value replaces the earlier
  // one.
  EXPECT_EQ(opts.inputs.at("count"), JsonValue(6));
  EXPECT_EQ(opts.inputs.at("name"), JsonValue("Ada"));
  EXPECT_EQ(opts.inputs.at("kv"), JsonValue("v=w"));
  EXPECT_EQ(opts.inputs.at("my_key"), JsonValue(true));
  EXPECT_EQ(opts.inputs.at("topic_name"), JsonValue("agents"));
  EXPECT_EQ(opts.inputs.at("limit"), JsonValue(3));
  EXPECT_EQ(opts.inputs.at("empty"), JsonValue(""));
  // With an inline value, --json is an ordinary input called json and does not switch the output
  // mode.
  EXPECT_EQ(opts.inputs.at("json"), JsonValue(true));
  EXPECT_EQ(opts.inputs.at("obj"), JsonValue(base::JsonObject{{"a", base::JsonArray{JsonValue(1)}}}));
  // Ten inputs are given, and count repeats, so nine keys remain. The size also proves that
  // --runner, --receipt-dir and --non-interactive did not leak into the inputs.
  EXPECT_EQ(opts.inputs.size(), 9u);
  // The one bare --json on the line was consumed as the value of --receipt-dir, so the flag itself
  // was never seen.
  EXPECT_FALSE(opts.json);
  EXPECT_EQ(opts.runner, "r");
  EXPECT_EQ(opts.receipt_dir, "--json");

  // "./search" is a path and may carry --digest, whereas the bare word "search" may not. Run id
  // and answers are given together because either one alone is refused.
  auto cred = parse_as<SkillOptions>({"skill", "./search", "--digest", " d ", "--credential", "p:m:r:a, ,b:c",
                                      "--secret-env", " ZELK_TEST_SECRET ", "--run-id=r", "--answers", "a.json"},
                                     base::Environment(base::Environment::Map{{"ZELK_TEST_SECRET", " s3cret "}}));
  EXPECT_EQ(cred.digest, "d");
  ASSERT_TRUE(cred.credential);
  EXPECT_EQ(cred.credential->provider, "p");
  EXPECT_EQ(cred.credential->auth_mode, "m");
  EXPECT_EQ(cred.credential->material_ref, "r");
  // Text after the third colon is a comma-separated list. From "a, ,b:c" the blank entry is
  // dropped, the others are trimmed, and the colon inside "b:c" no longer separates anything.
  EXPECT_EQ(cred.credential->scopes, (std::vector<std::string>{"a", "b:c"}));
  EXPECT_EQ(cred.credential->secret_env_name, "ZELK_TEST_SECRET");
  // The variable's name is trimmed before the lookup, but its value must stay exactly as set,
  // blanks included.
  EXPECT_EQ(cred.credential->secret_value, " s3cret ");
  EXPECT_EQ(cred.run_id, "r");
  EXPECT_EQ(cred.answers, "a.json");
}

// Calls the second stage directly, with the command word still in front as the pass-through
// payload has it.
TEST(HistoryWords, ReadsTheQueryAndEveryFilter) {
  // Words that start with a single dash are query text, so "-x" and "-" join "deploy" and "prod"
  // even with flags between them. A value may start with one dash too, as "-closed" does. For
  // --skill and for the spellings of the artifact type, the last one given wins.
  auto parsed = parse_history_args({"history", "deploy", "-x", "prod", "--skill", "s1", "--skill=s2", "--status", "-closed",
                                    "--source=", "--actor", "a", "--artifactType", "t1", "--artifact_type=t2",
                                    "--since", "2026-01-01T00:00:00Z", "--until=u", "--receipt-dir", "dir", "--json",
                                    "--limit", "+5", "-"});
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  const runner::HistoryQueryOptions& q = parsed->query;
  EXPECT_EQ(q.query, "deploy -x prod -");
  EXPECT_EQ(q.skill, "s2");
  EXPECT_EQ(q.status, "-closed");
  // "--source=" sets an empty filter, which is different from leaving it unset.
  EXPECT_EQ(q.source, "");
  EXPECT_EQ(q.actor, "a");
  EXPECT_EQ(q.artifact_type, "t2");
  EXPECT_EQ(q.since, "2026-01-01T00:00:00Z");
  EXPECT_EQ(q.until, "u");
  EXPECT_EQ(q.limit, 5u);
  EXPECT_EQ(parsed->receipt_dir, "dir");
  EXPECT_TRUE(parsed->json_output);

  // With no words after the command, query and limit stay unset, so a caller can tell "not given"
  // from an empty text or a zero.
  auto bare = parse_history_args({"history"});
  ASSERT_TRUE(bare.has_value());
  EXPECT_FALSE(bare->query.query.has_value());
  EXPECT_FALSE(bare->query.limit.has_value());
  EXPECT_FALSE(bare->json_output);
  // 18446744073709551615 is the largest 64-bit value and must be accepted; the refusal table below
  // holds the next number up.
  EXPECT_EQ(parse_history_args({"history", "--limit=18446744073709551615", "--artifact-type", "x"})->query.limit,
            UINT64_MAX);
  EXPECT_EQ(parse_history_args({"history", "--limit", "0"})->query.limit, 0u);
}

// Messages repeat the flag or value as it was typed: --artifactType is not changed to its dashed
// spelling, and a bad limit is quoted, so an empty one shows as ''.
TEST(HistoryWords, RefusalsNameTheWordAsTyped) {
  // "--limit -5" takes "-5" as the value and fails on the number, while "--since --json" fails
  // earlier because a flag cannot be a value. "--" has two bytes and counts as a flag, unlike the
  // "-" accepted as query text above. For "--verbose=1" only the part before "=" is named. A
  // receipt directory that is not UTF-8 is refused as missing, where the harness command would
  // take it.
  struct Case {
    ArgList args;
    std::string message;
  } cases[] = {
      {{"history", "q", "\xff"}, "history arguments must be UTF-8"},
      {{"history", "--json=yes"}, "--json does not take a value"},
      {{"history", "--skill"}, "--skill requires a value"},
      {{"history", "--since", "--json"}, "--since requires a value"},
      {{"history", "--receipt-dir", "\xff"}, "--receipt-dir requires a value"},
      {{"history", "--artifactType"}, "--artifactType requires a value"},
      {{"history", "--limit", "-5"}, "invalid --limit value '-5'"},
      {{"history", "--limit="}, "invalid --limit value ''"},
      {{"history", "--limit", "+"}, "invalid --limit value '+'"},
      {{"history", "--limit", "1e3"}, "invalid --limit value '1e3'"},
      {{"history", "--limit", "18446744073709551616"}, "invalid --limit value '18446744073709551616'"},
      {{"history", "--limit"}, "--limit requires a value"},
      {{"history", "--verbose=1"}, "unknown history flag --verbose"},
      {{"history", "--"}, "unknown history flag --"},
      {{"history", "--artifact-types", "x"}, "unknown history flag --artifact-types"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_history_args(c.args);
    // This has to be fatal, because error() may only be called when no value is held.
    ASSERT_FALSE(parsed.has_value()) << c.message;
    EXPECT_EQ(parsed.error(), c.message);
  }
}

}  // namespace
}  // namespace zelk::cli
