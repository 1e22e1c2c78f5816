// The `skill` command line. Unlike the other grammars, every option that is
// not one of the skill command's own becomes a named input of the skill, so a
// skill's inputs can be written as ordinary options.
#include <fmt/format.h>

#include "zelk/base/record.h"
#include "zelk/cli/parse.h"
#include "zelk/cli/parse_support.h"

namespace zelk::cli {

using namespace parse_detail;

namespace {

// Every argument that parse_skill_args reads comes through here, so the bounds and UTF-8 checks
// precede any use of the text. Callers pass i + 1 or i + 2 unchecked: an option that stands last
// on the line gets the "missing value" refusal from here. A value is taken even when it begins
// with two dashes.
Parsed<std::string> skill_arg_at(const ArgList& args, size_t index) {
  if (index >= args.size()) return std::unexpected("missing value for zelk skill argument");
  if (!is_utf8(args[index])) return std::unexpected("zelk skill arguments must be UTF-8");
  return args[index];
}

// Values that read as one JSON document are kept as JSON; anything else is
// the text itself.
base::JsonValue read_input_value(std::string_view text) {
  // For example, 3 becomes a number and "true" without quotes a boolean, while a word such as
  // hello does not parse and stays a string. To pass the text 3, the argument itself has to
  // contain the JSON quotes.
  auto value = base::deserialize_json_value(text);
  if (value) return std::move(*value);
  return base::JsonValue(std::string(text));
}

// Both --input and free options store their values through this function, so they share one key
// spelling. The key "--max-items" with value "3" is stored as max_items with the number 3. Blanks
// are trimmed before the dashes are removed, not after.
Parsed<void> insert_skill_input(SkillOptions& out, std::string_view raw_key, std::string_view value) {
  std::string_view key = trim_white_space(raw_key);
  while (key.starts_with("--")) key.remove_prefix(2);
  // Reached by a key that is blank or consists of pairs of dashes only, as in "--=x".
  if (key.empty()) return std::unexpected("zelk skill input key must be non-empty");
  std::string normalised(key);
  for (char& c : normalised)
    if (c == '-') c = '_';
  // A repeated key replaces the earlier value. Because dashes were already turned into
  // underscores, --max-items 3 followed by --max_items 4 leaves one input with the value 4.
  out.inputs.insert_or_assign(std::move(normalised), read_input_value(value));
  return {};
}

// The parsed --credential value, held until the end of parsing, when it is joined with the secret
// into one SkillCredentialOption.
struct Credential {
  std::string provider, auth_mode, material_ref;
  std::vector<std::string> scopes;
};

// Splits at the first three colons at most, so the fourth piece keeps any further colons.
// "p:token:m:a, b,,c:d" gives provider p, auth mode token, material reference m and the scopes a,
// b and c:d. A material reference therefore cannot contain a colon itself.
Parsed<Credential> parse_skill_credential_arg(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (pieces.size() < 3) {
    size_t colon = text.find(':', start);
    if (colon == std::string_view::npos) break;
    pieces.push_back(text.substr(start, colon - start));
    start = colon + 1;
  }
  // The remainder after the last split is a piece too: "p:token:m" finds two colons and gets its
  // third piece here. With three colons, this is the scope list, which may be empty.
  pieces.push_back(text.substr(start));
  if (pieces.size() < 3 || pieces[0].empty() || pieces[1].empty() || pieces[2].empty())
    return std::unexpected("zelk skill --credential requires <provider>:<auth_mode>:<material_ref>");
  Credential out{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2]), {}};
  if (pieces.size() == 4) {
    std::string_view scopes = pieces[3];
    size_t s = 0;
    while (true) {
      size_t comma = scopes.find(',', s);
      // When no comma is left, npos serves as the length and substr takes the rest of the list.
      std::string_view item = trim_white_space(scopes.substr(s, comma == std::string_view::npos ? comma : comma - s));
      if (!item.empty()) out.scopes.emplace_back(item);
      if (comma == std::string_view::npos) break;
      s = comma + 1;
    }
  }
  return out;
}

struct SecretEnv {
  std::string name;
  std::string value;
};

// Takes the name of a variable and looks its value up in the snapshot, so the secret itself is not
// written on the command line. Text with an equals sign is refused first, before any lookup, and
// that message does not repeat the text.
Parsed<SecretEnv> parse_skill_secret_env_arg(std::string_view text, const base::Environment& env) {
  if (text.find('=') != std::string_view::npos)
    return std::unexpected("zelk skill --secret-env accepts an environment variable name, not an inline value");
  std::string name(trim_white_space(text));
  if (name.empty()) return std::unexpected("zelk skill --secret-env requires a non-empty env var name");
  auto value = env.text(name);
  if (!value) return std::unexpected(fmt::format("zelk skill --secret-env env var '{}' is not set", name));
  // The trimmed form is used only to detect a blank secret; the value returned below keeps its
  // surrounding white space. The name, by contrast, is returned trimmed.
  if (trim_white_space(*value).empty())
    return std::unexpected("zelk skill --secret-env requires a non-empty secret value");
  return SecretEnv{std::move(name), std::string(*value)};
}

// True when `ref`, read as a path, is a single component naming one of the
// registry subcommand words (a leading "./" or "/" adds a component).
bool names_registry_subcommand(std::string_view ref) {
  // "add", "add/" and "add/." each come down to one component and match. "./add" and "/add" have
  // two, so a path written that way can still name a directory called add. An empty reference has
  // none and does not match.
  std::vector<std::string_view> components;
  if (ref.starts_with('/')) components.push_back("/");
  size_t start = 0;
  while (start <= ref.size()) {
    size_t slash = ref.find('/', start);
    std::string_view part = ref.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Only a leading "." counts as a component of its own; later ones vanish.
    bool leading = start == 0;
    if (!part.empty() && (part != "." || leading)) components.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (components.size() != 1) return false;
  std::string_view only = components[0];
  return only == "add" || only == "search" || only == "inspect" || only == "publish" || only == "validate";
}

// kNone marks an option that is not in kValueOptions and so becomes an input of the skill.
enum class ValueOption { kNone, kReceiptDir, kRunId, kAnswers, kRunner, kDigest, kRegistry, kCredential, kSecretEnv };

struct OptionName {
  std::string_view name;
  ValueOption option;
};

// An option listed here needs a matching case in the switch of parse_skill_args. Taking a name out
// of this table would turn that option into a skill input instead of an error.
constexpr OptionName kValueOptions[] = {
    {"--receipt-dir", ValueOption::kReceiptDir}, {"--run-id", ValueOption::kRunId},
    {"--answers", ValueOption::kAnswers},        {"--runner", ValueOption::kRunner},
    {"--digest", ValueOption::kDigest},          {"--registry", ValueOption::kRegistry},
    {"--credential", ValueOption::kCredential},  {"--secret-env", ValueOption::kSecretEnv},
};

}  // namespace

// Walks the arguments once, with each branch advancing i past what it consumed. Rules that involve
// two options are checked after the loop, since the options may come in any order.
std::expected<SkillOptions, std::string> parse_skill_args(const ArgList& args, const base::Environment& env) {
  SkillOptions out;
  bool have_ref = false;
  std::optional<Credential> credential;
  std::optional<SecretEnv> secret;
  for (size_t i = 1; i < args.size();) {
    auto arg_or = skill_arg_at(args, i);
    if (!arg_or) return std::unexpected(arg_or.error());
    // This view points into arg_or, which lives for one iteration; anything kept longer has to be
    // copied into a string.
    std::string_view arg = *arg_or;
    if (!is_flag(arg)) {
      if (have_ref) return std::unexpected(fmt::format("unexpected zelk skill argument {}", arg));
      out.skill_ref = std::string(arg);
      have_ref = true;
      ++i;
      continue;
    }
    std::string_view body = arg.substr(2);
    std::string_view bare = body.substr(0, body.find('='));
    // Refused here because these names would otherwise pass as free options and become skill
    // inputs.
    if (bare == "receipt" || bare == "receiptDir")
      return std::unexpected("retired zelk skill receipt option is not supported; use --receipt-dir");

    if (arg == "--json") {
      out.json = true;
      ++i;
      continue;
    }
    // Accepted without setting anything. Without this branch it would be read as a free option and
    // swallow the next argument as its value.
    if (arg == "--non-interactive") {
      ++i;
      continue;
    }
    if (arg == "--input" || arg.starts_with("--input=")) {
      std::string key, value;
      if (arg != "--input") {
        std::string_view text = arg.substr(8);
        // The first equals sign ends the key, so --input=url=a=b gives the key url and the value
        // a=b.
        size_t eq = text.find('=');
        if (eq == std::string_view::npos) return std::unexpected("zelk skill --input requires key=value or key value");
        key = text.substr(0, eq);
        value = text.substr(eq + 1);
        i += 1;
      } else {
        auto next = skill_arg_at(args, i + 1);
        if (!next) return std::unexpected(next.error());
        size_t eq = next->find('=');
        // "--input k=v" uses two arguments and "--input k v" three.
        if (eq != std::string::npos) {
          key = next->substr(0, eq);
          value = next->substr(eq + 1);
          i += 2;
        } else {
          auto after = skill_arg_at(args, i + 2);
          if (!after) return std::unexpected(after.error());
          key = std::move(*next);
          value = std::move(*after);
          i += 3;
        }
      }
      if (auto inserted = insert_skill_input(out, key, value); !inserted) return std::unexpected(inserted.error());
      continue;
    }

    ValueOption option = ValueOption::kNone;
    std::string value;
    std::string_view shown_name;
    for (const auto& [name, kind] : kValueOptions) {
      if (arg == name) {
        auto next = skill_arg_at(args, i + 1);
        if (!next) return std::unexpected(next.error());
        value = std::move(*next);
        // The name must match in full or be followed by an equals sign, so --runner-x=1 does not
        // match --runner and goes on to become the input runner_x.
        i += 2;
      } else if (arg.size() > name.size() && arg.starts_with(name) && arg[name.size()] == '=') {
        value = std::string(arg.substr(name.size() + 1));
        i += 1;
      } else {
        continue;
      }
      option = kind;
      shown_name = name;
      break;
    }

    // Used for the runner, digest and registry, which are stored trimmed and may not be blank. The
    // receipt directory, run id and answers are stored exactly as typed.
    auto non_blank = [&](std::optional<std::string>& member) -> Parsed<void> {
      std::string_view trimmed = trim_white_space(value);
      if (trimmed.empty()) return std::unexpected(fmt::format("zelk skill {} requires a non-empty value", shown_name));
      member = std::string(trimmed);
      return {};
    };
    Parsed<void> applied;
    switch (option) {
      case ValueOption::kReceiptDir:
        out.receipt_dir = std::move(value);
        break;
      case ValueOption::kRunId:
        out.run_id = std::move(value);
        break;
      case ValueOption::kAnswers:
        out.answers = std::move(value);
        break;
      case ValueOption::kRunner:
        applied = non_blank(out.runner);
        break;
      case ValueOption::kDigest:
        applied = non_blank(out.digest);
        break;
      case ValueOption::kRegistry:
        applied = non_blank(out.registry);
        break;
      case ValueOption::kCredential: {
        auto parsed = parse_skill_credential_arg(value);
        if (!parsed) return std::unexpected(parsed.error());
        // A later --credential replaces the earlier one whole, scopes included.
        credential = std::move(*parsed);
        break;
      }
      case ValueOption::kSecretEnv: {
        auto parsed = parse_skill_secret_env_arg(value, env);
        if (!parsed) return std::unexpected(parsed.error());
        secret = std::move(*parsed);
        break;
      }
      // Without an equals sign the next argument is always the value, so there is no bare on/off
      // form.
      case ValueOption::kNone: {
        // A free option names an input of the skill.
        size_t eq = arg.find('=');
        std::string key, input;
        if (eq != std::string_view::npos) {
          key = arg.substr(0, eq);
          input = arg.substr(eq + 1);
          i += 1;
        } else {
          auto next = skill_arg_at(args, i + 1);
          if (!next) return std::unexpected(next.error());
          key = arg;
          input = std::move(*next);
          i += 2;
        }
        applied = insert_skill_input(out, key, input);
        break;
      }
    }
    if (!applied) return std::unexpected(applied.error());
  }

  if (credential && !secret) return std::unexpected("zelk skill --credential requires --secret-env <ENV_VAR>");
  if (secret && !credential)
    return std::unexpected("zelk skill --secret-env requires --credential <provider>:<auth_mode>:<material_ref>");
  // The two checks above leave both values set or both unset, so testing one is enough before
  // reading both.
  if (credential) {
    out.credential = SkillCredentialOption{std::move(credential->provider), std::move(credential->auth_mode),
                                           std::move(credential->material_ref), std::move(credential->scopes),
                                           std::move(secret->name), std::move(secret->value)};
  }
  if (!have_ref) return std::unexpected("zelk skill requires a skill package path");
  // Applies only when one of the two options was given; a reference named add is accepted without
  // them.
  if ((out.registry || out.digest) && names_registry_subcommand(out.skill_ref))
    return std::unexpected("zelk skill --registry and --digest are only supported when running a skill ref");
  if (out.run_id && !out.answers) return std::unexpected("zelk skill --run-id requires --answers");
  if (out.answers && !out.run_id) return std::unexpected("zelk skill --answers requires --run-id");
  return out;
}

}  // namespace zelk::cli
