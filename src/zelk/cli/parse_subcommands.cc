// The sub-parsers of doctor, new, init, tool, mcp serve, registry, add and history.
#include <fmt/format.h>

#include <charconv>

#include "zelk/cli/parse.h"
#include "zelk/cli/parse_support.h"
#include "zelk/tools/tool_commands.h"
#include "zelk/workspace/add_repository.h"

namespace zelk::cli {

using namespace parse_detail;

namespace {

// Reads an unsigned decimal count for the --limit flags of registry and history, with nullopt for
// anything refused. One leading plus is allowed, so "+25" gives 25, while "++25", "-1", "1e3", "
// 5" and the empty string are refused. The callers word the error message themselves.
std::optional<uint64_t> parse_limit(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // Only digits reach from_chars, so what is caught here is overflow: 18446744073709551616 is one
  // more than a uint64_t can hold and gives nullopt.
  if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace

// The words authority and registry select a mode only as the first positional; anything else there
// is the path. "doctor ./authority" therefore checks a path of that name. --json may stand before
// or after the positional.
std::expected<DoctorArgs, std::string> parse_doctor_command(const ArgList& args) {
  DoctorArgs out;
  bool any_positional = false;
  for (size_t i = 1; i < args.size(); ++i) {
    auto text = arg_text(args, i, "doctor");
    if (!text) return std::unexpected(text.error());
    if (is_flag(*text)) {
      Flag flag = split_flag(*text);
      if (flag.name != "--json") return std::unexpected(fmt::format("unknown doctor flag {}", flag.name));
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      out.json = true;
      continue;
    }
    // Once a mode is chosen, any further positional is refused here, before the path rules below.
    // "doctor authority x" ends with this message, while "doctor x authority" ends with the one
    // about at most one path.
    if (out.mode != DoctorMode::kDefault)
      return std::unexpected(fmt::format("zelk doctor {} does not accept a path",
                                         out.mode == DoctorMode::kAuthority ? "authority" : "registry"));
    if (!any_positional && (*text == "authority" || *text == "registry")) {
      out.mode = *text == "authority" ? DoctorMode::kAuthority : DoctorMode::kRegistry;
    } else if (out.path) {
      return std::unexpected("zelk doctor accepts at most one path");
    } else {
      out.path = std::string(*text);
    }
    // Set for every positional that is accepted, so that a mode word after a path is not taken as
    // a mode.
    any_positional = true;
  }
  return out;
}

// The first positional is the package name and the second the directory. Both are gathered in
// locals and moved into the result only once the whole line has been accepted.
std::expected<NewArgs, std::string> parse_new_command(const ArgList& args) {
  NewArgs out;
  std::optional<std::string> name;
  std::optional<std::string> positional_dir;
  std::optional<std::string> flag_dir;
  // A third positional is only noted during the loop, so a bad flag later on the line is reported
  // in preference to the surplus argument.
  bool extra = false;
  for (size_t i = 1; i < args.size();) {
    auto text = arg_text(args, i, "new");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      if (!name) name = std::string(*text);
      else if (!positional_dir) positional_dir = std::string(*text);
      else extra = true;
      ++i;
      continue;
    }
    Flag flag = split_flag(*text);
    if (flag.name == "--dir" || flag.name == "--directory") {
      auto value = take_flag_value(args, i, flag.name, flag.inline_value);
      if (!value) return std::unexpected(value.error());
      flag_dir = std::move(value->value);
      i = value->next;
    } else if (flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      out.json = true;
      ++i;
    } else {
      return std::unexpected(fmt::format("unknown new flag {}", flag.name));
    }
  }
  if (extra) return std::unexpected("zelk new accepts at most one directory argument");
  if (!name) return std::unexpected("zelk new requires a package name");
  out.name = std::move(*name);
  // The directory flag wins over the positional directory wherever each stands: "new pkg a --dir
  // b" uses b. With neither, the directory stays unset.
  out.directory = flag_dir ? std::move(flag_dir) : std::move(positional_dir);
  return out;
}

// Takes options only; any positional word is refused, apart from one that directly follows a bare
// prefetch flag and is read as its value.
std::expected<InitArgs, std::string> parse_init_command(const ArgList& args) {
  InitArgs out;
  // The match is exact and case-sensitive, and every other text means false rather than an error.
  // Both "no" and "TRUE" turn prefetching off.
  auto prefetch_value = [](std::string_view v) { return v == "1" || v == "yes" || v == "true" || v == "official"; };
  for (size_t i = 1; i < args.size();) {
    auto text = arg_text(args, i, "init");
    if (!text) return std::unexpected(text.error());
    // Must come before the tests below, which would refuse the short form either as an unexpected
    // argument or as an unknown flag.
    if (*text == "-g") {
      out.global = true;
      ++i;
      continue;
    }
    if (!is_flag(*text)) return std::unexpected(fmt::format("unexpected init argument {}", *text));
    Flag flag = split_flag(*text);
    if (flag.name == "--global" || flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      (flag.name == "--global" ? out.global : out.json) = true;
      ++i;
    } else if (flag.name == "--prefetch" || flag.name == "--prefetch-official" || flag.name == "--prefetchOfficial") {
      // An inline value is final: the next argument is not looked at, even when the value is
      // empty, which counts as false.
      if (flag.inline_value) {
        out.prefetch_official = prefetch_value(*flag.inline_value);
        ++i;
        continue;
      }
      // The value is optional: the next argument is taken only when it does
      // not look like an option.
      bool takes_next = i + 1 < args.size() && is_utf8(args[i + 1]) &&
                        (args[i + 1].empty() || args[i + 1][0] != '-');
      // "init --prefetch no -g" consumes "no" and sets false. "init --prefetch --json" leaves
      // --json for the next round and sets true. An empty next argument is consumed as well and
      // means false.
      if (takes_next) {
        out.prefetch_official = prefetch_value(args[i + 1]);
        i += 2;
      } else {
        out.prefetch_official = true;
        ++i;
      }
    } else {
      return std::unexpected(fmt::format("unknown init flag {}", flag.name));
    }
  }
  return out;
}

// The subcommand has to be the first word after tool, so "tool --json build" is refused as an
// unknown subcommand. Flags and positionals after it are collected the same way for all three
// subcommands; the switch at the end decides which combinations the chosen one allows.
std::expected<ToolArgs, std::string> parse_tool_command(const ArgList& args) {
  ToolArgs out;
  auto sub = arg_text(args, 1, "tool");
  if (!sub) return std::unexpected(sub.error());
  if (*sub == "build") out.subcommand = ToolSubcommand::kBuild;
  else if (*sub == "search") out.subcommand = ToolSubcommand::kSearch;
  else if (*sub == "inspect") out.subcommand = ToolSubcommand::kInspect;
  else return std::unexpected(fmt::format("unknown tool subcommand {}", *sub));
  std::vector<std::string> positionals;
  for (size_t i = 2; i < args.size();) {
    auto text = arg_text(args, i, "tool");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      positionals.emplace_back(*text);
      ++i;
      continue;
    }
    Flag flag = split_flag(*text);
    // --all is accepted here even for search and inspect, whose own refusal follows in the switch.
    // A flag that is known but unsuitable thus gets a more exact message than "unknown tool flag".
    if (flag.name == "--all" || flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      (flag.name == "--all" ? out.all : out.json) = true;
      ++i;
    } else if (flag.name == "--source") {
      auto value = take_flag_value(args, i, flag.name, flag.inline_value);
      if (!value) return std::unexpected(value.error());
      out.source = std::move(value->value);
      i = value->next;
    } else {
      return std::unexpected(fmt::format("unknown tool flag {}", flag.name));
    }
  }
  switch (out.subcommand) {
    case ToolSubcommand::kBuild:
      if (out.source) return std::unexpected("zelk tool build does not accept --source");
      // Build needs exactly one kind of target: --all with no positional, or a single directory
      // without --all. tool_dir stays unset in the first case.
      if (out.all) {
        if (!positionals.empty()) return std::unexpected("zelk tool build accepts either --all or one tool directory");
      } else {
        if (positionals.size() != 1) return std::unexpected(std::string(tools::kBuildNeedsTarget));
        out.tool_dir = std::move(positionals[0]);
      }
      break;
    case ToolSubcommand::kSearch:
    case ToolSubcommand::kInspect: {
      bool search = out.subcommand == ToolSubcommand::kSearch;
      if (out.all)
        return std::unexpected(fmt::format("zelk tool {} does not accept --all", search ? "search" : "inspect"));
      // Search and inspect accept several words and pass them on as one query, so a query need not
      // be quoted. Testing the joined text rather than the word count also refuses a single empty
      // argument.
      std::string joined = join_blank(positionals);
      if (joined.empty())
        return std::unexpected(std::string(search ? tools::kSearchNeedsQuery : tools::kInspectNeedsReference));
      out.query = std::move(joined);
      break;
    }
  }
  return out;
}

// Accepts only the subcommand serve. Every positional after it is one more skill reference, kept
// in the order typed, and flags may stand between them.
std::expected<McpServeOptions, std::string> parse_mcp_command(const ArgList& args) {
  McpServeOptions out;
  auto sub = arg_text(args, 1, "mcp");
  if (!sub) return std::unexpected(sub.error());
  if (*sub != "serve") return std::unexpected(fmt::format("unknown mcp subcommand {}", *sub));
  for (size_t i = 2; i < args.size();) {
    auto text = arg_text(args, i, "mcp");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      out.skill_refs.emplace_back(*text);
      ++i;
      continue;
    }
    Flag flag = split_flag(*text);
    // Both flags need a value and keep the last one given.
    if (flag.name == "--receipt-dir" || flag.name == "--runner") {
      auto value = take_flag_value(args, i, flag.name, flag.inline_value);
      if (!value) return std::unexpected(value.error());
      (flag.name == "--runner" ? out.runner : out.receipt_dir) = std::move(value->value);
      i = value->next;
    } else if (flag.name == "--http-listen") {
      // This helper never refuses, so its result is used without a check. When it falls back to
      // the default address, next points at the argument it left unread, which the loop then
      // parses in the usual way.
      FlagValue value = parse_mcp_http_listen(args, i, flag.inline_value);
      out.http_listen = std::move(value.value);
      i = value.next;
    } else if (flag.name == "--http-allow-non-loopback") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      out.http_allow_non_loopback = true;
      ++i;
    } else {
      return std::unexpected(fmt::format("unknown mcp serve flag {}", flag.name));
    }
  }
  if (out.skill_refs.empty()) return std::unexpected("zelk mcp serve requires at least one skill reference.");
  return out;
}

// Reads the subcommand, then collects flags alike for all subcommands. Only the number of
// positionals depends on the subcommand and is checked after the loop. parse_add_command builds
// the same RegistryOptions for a skill reference, so a change to the fields used by install
// concerns both.
std::expected<RegistryOptions, std::string> parse_registry_command(const ArgList& args) {
  RegistryOptions out;
  auto sub = arg_text(args, 1, "registry");
  if (!sub) return std::unexpected(sub.error());
  if (*sub == "search") out.subcommand = RegistrySubcommand::kSearch;
  else if (*sub == "read") out.subcommand = RegistrySubcommand::kRead;
  else if (*sub == "resolve") out.subcommand = RegistrySubcommand::kResolve;
  else if (*sub == "install") out.subcommand = RegistrySubcommand::kInstall;
  else if (*sub == "publish") out.subcommand = RegistrySubcommand::kPublish;
  else return std::unexpected(fmt::format("unknown registry subcommand {}", *sub));
  // Kept for the message about the number of refs, which read, resolve and install share.
  std::string subword(*sub);
  std::vector<std::string> positionals;
  for (size_t i = 2; i < args.size();) {
    auto text = arg_text(args, i, "registry");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      positionals.emplace_back(*text);
      ++i;
      continue;
    }
    Flag flag = split_flag(*text);
    if (flag.name == "--upsert" || flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      (flag.name == "--upsert" ? out.upsert : out.json) = true;
      ++i;
      continue;
    }
    bool trust = flag.name == "--trust-tier" || flag.name == "--trustTier";
    // The trust tier is the one value flag here that may not be repeated; the others keep their
    // last value. The test runs before the value is read, so a second --trust-tier is refused as a
    // repeat even when its own value is missing or invalid.
    if (trust && out.trust_tier != TrustTier::kUnset)
      return std::unexpected(fmt::format("{} was provided more than once", flag.name));
    // A plain text flag points target at its field. It stays null for --limit and the trust tier,
    // which need converting; any other name is refused before a value is taken.
    std::optional<std::string>* target = nullptr;
    bool limit = flag.name == "--limit";
    if (flag.name == "--registry") target = &out.registry;
    else if (flag.name == "--registry-dir" || flag.name == "--registryDir") target = &out.registry_dir;
    else if (flag.name == "--version") target = &out.version;
    else if (flag.name == "--digest") target = &out.digest;
    else if (flag.name == "--to" || flag.name == "--destination") target = &out.to;
    else if (flag.name == "--installation-id" || flag.name == "--installationId") target = &out.installation_id;
    else if (flag.name == "--owner") target = &out.owner;
    else if (flag.name == "--profile") target = &out.profile;
    else if (!limit && !trust) return std::unexpected(fmt::format("unknown registry flag {}", flag.name));
    auto value = take_flag_value(args, i, flag.name, flag.inline_value);
    if (!value) return std::unexpected(value.error());
    i = value->next;
    if (target != nullptr) {
      *target = std::move(value->value);
    } else if (limit) {
      // Unset after this call means the text was refused, since a value was certainly given.
      out.limit = parse_limit(value->value);
      if (!out.limit) return std::unexpected("--limit must be a positive integer");
    } else {
      // Both spellings of first party are accepted; the match is otherwise exact, so "Verified" is
      // refused.
      const std::string& tier = value->value;
      if (tier == "first_party" || tier == "first-party") out.trust_tier = TrustTier::kFirstParty;
      else if (tier == "verified") out.trust_tier = TrustTier::kVerified;
      else if (tier == "community") out.trust_tier = TrustTier::kCommunity;
      else
        return std::unexpected(
            fmt::format("invalid registry trust tier {}; expected first_party, verified, or community", tier));
    }
  }
  // The positionals become the single target: one reference for read, resolve and install, one
  // markdown path for publish, and all words together for search.
  switch (out.subcommand) {
    case RegistrySubcommand::kRead:
    case RegistrySubcommand::kResolve:
    case RegistrySubcommand::kInstall:
      if (positionals.size() != 1) return std::unexpected(fmt::format("zelk registry {} requires exactly one ref", subword));
      out.target = std::move(positionals[0]);
      break;
    case RegistrySubcommand::kPublish:
      if (positionals.size() != 1)
        return std::unexpected("zelk registry publish requires exactly one skill markdown path");
      out.target = std::move(positionals[0]);
      break;
    case RegistrySubcommand::kSearch:
      if (positionals.empty()) return std::unexpected("zelk registry search requires a query");
      out.target = join_blank(positionals);
      break;
  }
  return out;
}

// One grammar serves two commands. The flags of both are gathered first, because the reference
// that decides between them may come last. After the loop, each kind of reference refuses the
// flags that belong to the other, and the result holds either AddArgs or RegistryOptions.
std::expected<CliCommand, std::string> parse_add_command(const ArgList& args) {
  std::optional<std::string> reference;
  std::optional<std::string> version, registry, digest, git_ref, to, api_base_url, installation_id;
  bool json = false;
  for (size_t i = 1; i < args.size();) {
    auto text = arg_text(args, i, "add");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      // Refused on sight, unlike the surplus argument of new, so this message wins over a bad flag
      // that comes later.
      if (reference) return std::unexpected("zelk add accepts exactly one ref or repository URL");
      reference = std::string(*text);
      ++i;
      continue;
    }
    Flag flag = split_flag(*text);
    if (flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      json = true;
      ++i;
      continue;
    }
    // Every flag left at this point takes a value. An unknown name returns in the chain below, so
    // target is not null when the value is stored.
    std::optional<std::string>* target = nullptr;
    if (flag.name == "--version") target = &version;
    else if (flag.name == "--registry") target = &registry;
    else if (flag.name == "--digest") target = &digest;
    else if (flag.name == "--ref") target = &git_ref;
    else if (flag.name == "--to" || flag.name == "--destination") target = &to;
    else if (flag.name == "--api-base-url" || flag.name == "--apiBaseUrl") target = &api_base_url;
    else if (flag.name == "--installation-id" || flag.name == "--installationId") target = &installation_id;
    else return std::unexpected(fmt::format("unknown add flag {}", flag.name));
    auto value = take_flag_value(args, i, flag.name, flag.inline_value);
    if (!value) return std::unexpected(value.error());
    *target = std::move(value->value);
    i = value->next;
  }
  if (!reference) return std::unexpected("zelk add requires a skill ref or repository URL");
  // A repository is indexed, not installed, so the install options have no meaning for it. Each
  // refusal names the flag to use instead where there is one, such as --ref in place of --version.
  if (workspace::is_repository_url(*reference)) {
    if (registry) return std::unexpected("zelk add <github-url> uses --api-base-url for the hosted index API, not --registry");
    if (version) return std::unexpected("zelk add <github-url> uses --ref for git refs, not --version");
    if (to || digest)
      return std::unexpected("zelk add <github-url> indexes the repository and does not support --to or --digest");
    if (installation_id) return std::unexpected("zelk add <github-url> does not accept --installation-id");
    // git_ref and api_base_url may both still be unset here; the parser fills in no default for
    // them.
    return CliCommand(AddArgs{std::move(*reference), std::move(git_ref), std::move(api_base_url), json});
  }
  // The reverse of the checks above: these two flags apply only to a repository URL.
  if (git_ref) return std::unexpected("zelk add <skill-ref> uses --version for registry versions, not --ref");
  if (api_base_url) return std::unexpected("zelk add <skill-ref> does not accept --api-base-url");
  // From here on, "add x --digest d" yields the same options as "registry install x --digest d".
  // Fields that add has no flag for, such as the trust tier and the limit, keep their defaults.
  RegistryOptions install;
  install.subcommand = RegistrySubcommand::kInstall;
  install.target = std::move(*reference);
  install.registry = std::move(registry);
  install.version = std::move(version);
  install.digest = std::move(digest);
  install.to = std::move(to);
  install.installation_id = std::move(installation_id);
  install.json = json;
  return CliCommand(std::move(install));
}

// Positional words may be mixed with flags: "history build --status s failed" collects build and
// failed as the query words and s as the status. Filter texts are stored as typed, without
// checking here that a status or a date makes sense.
std::expected<workspace::HistoryCommandOptions, std::string> parse_history_args(const ArgList& args) {
  workspace::HistoryCommandOptions out;
  // A reference into out, so the filters set through q are part of the returned value.
  runner::HistoryQueryOptions& q = out.query;
  std::vector<std::string> words;
  for (size_t i = 1; i < args.size();) {
    auto text = arg_text(args, i, "history");
    if (!text) return std::unexpected(text.error());
    if (!is_flag(*text)) {
      words.emplace_back(*text);
      ++i;
      continue;
    }
    Flag flag = split_flag(*text);
    if (flag.name == "--json") {
      if (auto refusal = refuse_inline_value(flag)) return std::unexpected(*refusal);
      out.json_output = true;
      ++i;
      continue;
    }
    std::optional<std::string>* target = nullptr;
    if (flag.name == "--skill") target = &q.skill;
    else if (flag.name == "--status") target = &q.status;
    else if (flag.name == "--source") target = &q.source;
    else if (flag.name == "--actor") target = &q.actor;
    else if (flag.name == "--since") target = &q.since;
    else if (flag.name == "--until") target = &q.until;
    else if (flag.name == "--receipt-dir") target = &out.receipt_dir;
    else if (flag.name == "--artifact-type" || flag.name == "--artifactType" || flag.name == "--artifact_type")
      target = &q.artifact_type;
    bool limit = flag.name == "--limit";
    // The name is checked before a value is asked for, so an unknown flag at the end of the line
    // is reported as unknown and not as missing its value.
    if (target == nullptr && !limit) return std::unexpected(fmt::format("unknown history flag {}", flag.name));
    auto value = take_flag_value(args, i, flag.name, flag.inline_value);
    if (!value) return std::unexpected(value.error());
    i = value->next;
    if (target != nullptr) {
      *target = std::move(value->value);
    } else {
      q.limit = parse_limit(value->value);
      // The text can still be quoted here because this branch, unlike the one above, does not move
      // it away.
      if (!q.limit) return std::unexpected(fmt::format("invalid --limit value '{}'", value->value));
    }
  }
  // With no positional words the query keeps its default and only the filters apply.
  if (!words.empty()) q.query = join_blank(words);
  return out;
}

}  // namespace zelk::cli
