/*
 * Holds the command line's help pages as compile-time text and hands them out through small
 * accessor functions. The pages are fixed strings with nothing filled in at run time, so a usage
 * line that appears both in the main page and on a command's own page is written out twice and has
 * to be changed in both. Compile-time checks tie the API address quoted in the publish page to the
 * constant in the home library. The version line is the exception: it is put together from the
 * program name and version on first use.
 */
#include "zelk/cli/usage.h"

#include "zelk/home/public_api.h"

namespace zelk::cli {
namespace {

// The compiler joins adjacent literals into one string and adds nothing between them, so each line
// must carry its own "\n"; without it, two commands would run together on one line.
constexpr std::string_view kMain =
    "zelk\n"
    "\n"
    "Usage:\n"
    "  zelk <command> [args]\n"
    "  zelk --help\n"
    "  zelk --version\n"
    "\n"
    "Commands:\n"
    "  zelk new <name> [--directory dir] [--json]\n"
    "  zelk init [-g|--global] [--prefetch official] [--json]\n"
    "  zelk verify [receipt-id] [--receipt-dir dir] [--receipt <path|->] [--notary <path|-> --notary-key trusted.pem] [--json]\n"
    "  zelk history [query] [--skill s] [--status s] [--source s] [--actor a] [--artifact-type t] [--since iso] [--until iso] [--receipt-dir dir] [--json]\n"
    "  zelk list [tools|skills|graphs|packets|overlays] [--ok-only|--invalid-only] [--json]\n"
    "  zelk login [--provider github|google|gitlab] [--for default|publish] [--api-base-url url] [--allow-local-api] [--json]\n"
    "  zelk config set|get|list [agent.provider|agent.model|agent.api_key|public.api_token] [value] [--json]\n"
    "  zelk policy inspect|lint <policy.json> [--json]\n"
    "  zelk publish <receipt.json> [--api-base-url url] [--token token] [--allow-local-api] [--json]\n"
    "  zelk kernel eval --input <file|-> --json\n"
    "  zelk payment admission issue --input <file|-> --json\n"
    "  zelk parser eval --input <file|-> --json\n"
    "  zelk doctor [path|authority|registry] [--json]\n"
    "  zelk dev [root] [--lane lane] [--json]\n"
    "  zelk export <claude|codex> [skill-ref...] [--project] [--json]\n"
    "  zelk mcp serve <skill-ref...> [--receipt-dir dir] [--http-listen [addr]] [--http-allow-non-loopback]\n"
    "  zelk skill <skill-ref|owner/name@version|skill-dir|SKILL.md> [--registry url|path] [--digest sha256] [--input key=value] [--runner name] [--flag value] [--receipt-dir dir] [--run-id id --answers file] [--json]\n"
    "  zelk add <skill-ref|github-url> [--registry url|path] [--version version] [--ref git-ref] [--digest sha256] [--to dir] [--installation-id id] [--api-base-url url] [--json]\n"
    "  zelk harness <fixture.yaml...|skill-dir|SKILL.md> [--receipt-dir dir] [--json]\n"
    "  zelk tool build <tool-dir>|--all [--json]\n"
    "  zelk tool search <query> [--source source] [--json]\n"
    "  zelk tool inspect <ref> [--source source] [--json]\n"
    "  zelk registry search|read|resolve|install|publish ... --json\n";

// The usage line repeats the history entry of kMain word for word. An option added here belongs in
// three places: that entry, this usage line and the list below it.
constexpr std::string_view kHistory =
    "zelk history\n"
    "\n"
    "Usage:\n"
    "  zelk history [query] [--skill s] [--status s] [--source s] [--actor a] [--artifact-type t] [--since iso] [--until iso] [--receipt-dir dir] [--json]\n"
    "\n"
    "Options:\n"
    "  --skill s\n"
    "  --status s\n"
    "  --source s\n"
    "  --actor a\n"
    "  --artifact-type t\n"
    "  --since iso\n"
    "  --until iso\n"
    "  --receipt-dir dir\n"
    "  --json\n";

// The --api-base-url line is checked at compile time further down, so rewording its default
// address breaks the build until the check is changed too.
constexpr std::string_view kPublish =
    "zelk publish\n"
    "\n"
    "Usage:\n"
    "  zelk publish <receipt.json> [--api-base-url url] [--token token] [--allow-local-api] [--json]\n"
    "\n"
    "Options:\n"
    "  --api-base-url url  Public API base URL (default: ZELK_PUBLIC_API_BASE_URL or https://api.zelk.dev)\n"
    "  --token token       Public API token (default: ZELK_PUBLIC_API_TOKEN or zelk login)\n"
    "  --allow-local-api   Allow loopback/private public API URLs for local dogfood only\n"
    "  --json              Print the raw notary response as JSON\n";

// The usage line puts --run-id and --answers inside one pair of brackets to show that they go
// together; the list below gives each its own line.
constexpr std::string_view kSkill =
    "zelk skill\n"
    "\n"
    "Usage:\n"
    "  zelk skill <skill-ref|owner/name@version|skill-dir|SKILL.md> [--registry url|path] [--digest sha256] [--input key=value] [--runner name] [--flag value] [--receipt-dir dir] [--run-id id --answers file] [--json]\n"
    "\n"
    "Options:\n"
    "  --registry url|path\n"
    "  --digest sha256\n"
    "  --runner name\n"
    "  --input key=value\n"
    "  --flag value\n"
    "  --receipt-dir dir\n"
    "  --run-id id\n"
    "  --answers file\n"
    "  --json\n";

// As with the skill page, --notary and --notary-key share one pair of brackets in the usage line,
// marking them as a pair.
constexpr std::string_view kVerify =
    "zelk verify\n"
    "\n"
    "Usage:\n"
    "  zelk verify [receipt-id] [--receipt-dir dir] [--receipt <path|->] [--notary <path|-> --notary-key trusted.pem] [--json]\n"
    "\n"
    "Options:\n"
    "  --receipt-dir dir\n"
    "  --receipt <path|->\n"
    "  --notary <path|->\n"
    "  --notary-key trusted.pem\n"
    "  --json\n";

// The publish text spells the default URL out; keep the two in step.
static_assert(kPublish.find("or https://api.zelk.dev)") != std::string_view::npos);
static_assert(home::kDefaultPublicApiBaseUrl == "https://api.zelk.dev");

}  // namespace

// These views point into string literals, which live as long as the program, so callers may keep
// them and have nothing to free.
std::string_view main_usage_text() { return kMain; }
std::string_view history_usage_text() { return kHistory; }
std::string_view publish_usage_text() { return kPublish; }
std::string_view skill_usage_text() { return kSkill; }
std::string_view verify_usage_text() { return kVerify; }
std::string_view version_text() {
  // Static because the function returns a view: a plain local string would be destroyed on return
  // and leave the view dangling. It is built once, on the first call, and the language makes that
  // initialisation safe across threads. The newline is included, as in the usage pages.
  static const std::string text = std::string(kProgramName) + " " + std::string(kProgramVersion) + "\n";
  return text;
}

}  // namespace zelk::cli
