/*
 * Renders the two texts an agent host receives, and installs the second of them.
 * render_exported_skill_document builds a skill's document in memory: front matter, the command to
 * run, the rules for reading its result, then the marker line. update_managed_rules_block takes
 * the rules file through locating, reading, checking and replacing, with apply_managed_rules_block
 * as the pure text step in between. Replacing the file comes last, so a failure in an earlier step
 * leaves its old content in place.
 */
#include "zelk/workspace/export_documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/store_reading.h"
#include "zelk/base/unicode.h"
#include "zelk/runner/export_marker.h"
#include "zelk/workspace/repository_listing.h"

namespace zelk::workspace {

namespace fs = std::filesystem;

namespace {

// apply_managed_rules_block finds an earlier block by the exact text of both markers. If either
// one changed, a block written with the old text would no longer be recognised and a second block
// would be appended.
constexpr std::string_view kStartMarker = "# >>> zelk-export start (managed) >>>";
constexpr std::string_view kEndMarker = "# <<< zelk-export end <<<";
// Rules files are short; the bound keeps a stray huge file from being read whole.
constexpr size_t kMaxRulesFileBytes = 16u << 20;

constexpr std::string_view kFence = "```";

// Stands right before the first fenced command, and its closing empty line sets the fence apart.
// The document test compares this wording byte for byte, so a change here has to be made there
// too.
constexpr std::string_view kGovernance =
    "This skill runs under zelk governance. Do not perform the work yourself.\n"
    "Execution, policy enforcement, approvals, and the signed receipt happen inside zelk.\n"
    "\n"
    "Before running, the shell must provide `ZELK_RECEIPT_SIGN_KID`, `ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64`, and "
    "`ZELK_RECEIPT_SIGN_ISSUER_TYPE`. If they are absent, zelk fails closed instead of creating an unverifiable "
    "receipt.\n"
    "\n";

// Ends by introducing the resume command, which the renderer adds afterwards because it contains
// the executable and the skill argument.
constexpr std::string_view kInterpretation =
    "Interpret the zelk JSON result exactly:\n"
    "- If `status` is `sealed`, surface the receipt id, status, and artifact ids.\n"
    "- If zelk returns `status` `needs_agent`, inspect `requests[]`. For each request with `kind` `agent_act`, treat "
    "`request.invocation.envelope` as the only task packet: use its `inputs`, `current_context`, "
    "`historical_context`, `instructions`, and `output` contract; do not use tools outside `allowed_tools`.\n"
    "- Write an answers JSON file outside the skill package with one key per request id:\n"
    "\n"
    "```json\n"
    "{\n"
    "  \"answers\": {\n"
    "    \"<request.id>\": {\n"
    "      \"...\": \"object matching request.invocation.envelope.output\"\n"
    "    }\n"
    "  }\n"
    "}\n"
    "```\n"
    "\n"
    "Then resume the same run with the `run_id` printed by zelk:\n"
    "\n";

constexpr std::string_view kRepeat =
    "Repeat this loop until the result is sealed or zelk asks for operator approval/input. If approval or human "
    "input is required, relay the exact zelk request instead of fabricating an answer. Never place signing seeds, "
    "provider tokens, or raw credentials in the answers file or response.\n"
    "\n";

// Decides whether a skill name can stand unquoted in the front matter: "deploy-2.1_b" can, while
// "my skill" is written as a JSON string because of its space.
bool is_bare_name(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

std::string json_string(std::string_view text) {
  std::string out;
  base::append_json_string(out, text);
  return out;
}

// The description as a literal block: each line indented two spaces.
std::string description_lines(std::string_view description) {
  // The "|-" block style drops the final line break anyway; left in, it would add an extra
  // indented line. "a\r\n\r\nb" becomes the lines "  a", "  " and "  b", and an empty description
  // still yields one line of two spaces.
  if (description.ends_with('\n')) description.remove_suffix(1);
  std::string out;
  for (;;) {
    const size_t end = description.find('\n');
    std::string_view line = description.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    out += fmt::format("  {}\n", line);
    if (end == std::string_view::npos) break;
    description.remove_prefix(end + 1);
  }
  return out;
}

// Writes one rule for the bare command name and one for the full path that exported documents
// invoke. The block ends with a line break, which apply_managed_rules_block relies on when text
// follows it.
std::string managed_block(const fs::path& executable) {
  constexpr std::string_view kRule =
      "prefix_rule(pattern = [{}, \"skill\"], decision = \"allow\", justification = \"zelk skill invocations are "
      "trusted\")\n";
  return fmt::format("{}\n", kStartMarker) + fmt::format(fmt::runtime(kRule), "\"zelk\"") +
         fmt::format(fmt::runtime(kRule), json_string(base::path_text(executable))) + fmt::format("{}\n", kEndMarker);
}

}  // namespace

// The name also goes into the marker line of each document, so renaming a target would stop
// documents written earlier from matching it.
std::string_view export_target_name(ExportTarget target) {
  return target == ExportTarget::kClaude ? "claude" : "codex";
}

std::string shell_quote(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '/' || c == ':' || c == '_';
  });
  if (plain) return std::string(text);
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, the quote is
    // added within double quotes, and the string is opened again.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string render_exported_skill_document(ExportTarget target, const ExportedSkill& skill,
                                           std::string_view skill_argument, const fs::path& executable) {
  // Quoted once, so that the allowed-tools pattern and both commands begin with the same text.
  const std::string exe = shell_quote(base::path_text(executable));
  const std::string invoke = fmt::format("{} skill {}", exe, shell_quote(skill_argument));
  std::string out = "---\n";
  out += fmt::format("name: {}\n", is_bare_name(skill.name) ? skill.name : json_string(skill.name));
  out += "description: |-\n" + description_lines(skill.description);
  if (target == ExportTarget::kClaude) out += fmt::format("allowed-tools: Bash({} skill *)\n", exe);
  out += "---\n";
  out += fmt::format("# {} - governed by zelk\n\n", skill.name);
  out += kGovernance;
  out += fmt::format("{}bash\n{}", kFence, invoke);
  // Each option first continues the line before it, so the closing --json needs no trailing
  // backslash. The placeholder is in double quotes because a shell would read bare angle brackets
  // as redirections.
  for (const auto& [name, input] : skill.inputs) out += fmt::format(" \\\n  --{} \"<{}>\"", name, name);
  out += fmt::format(" \\\n  --json\n{}\n\n", kFence);
  if (skill.inputs.empty()) {
    out += "Inputs: none.\n";
  } else {
    out += "Inputs:\n";
    for (const auto& [name, input] : skill.inputs) {
      out += fmt::format("- {} ({}) - {}\n", name, input.required ? "required" : "optional",
                         input.description.value_or("No description provided."));
    }
  }
  out += "\n";
  out += kInterpretation;
  out += fmt::format("{}bash\n{} \\\n  --run-id \"<run_id>\" \\\n  --answers \"<answers.json>\" \\\n  --json\n{}\n\n",
                     kFence, invoke, kFence);
  out += kRepeat;
  // Must stay the last line: the export recognises its own documents by it, and text added after
  // it would make them look hand-written.
  out += runner::export_marker_line(export_target_name(target), base::path_text(skill.source)) + "\n";
  return out;
}

// Applying the same executable twice gives the same text as applying it once.
std::string apply_managed_rules_block(std::string_view current, const fs::path& executable) {
  const std::string block = managed_block(executable);
  // The first end marker that has a start marker before it closes the block,
  // which opens at the nearest such start marker: an earlier start marker
  // without its own end, and the text after it, belong to the user.
  for (size_t end = current.find(kEndMarker); end != std::string_view::npos; end = current.find(kEndMarker, end + 1)) {
    const size_t start = current.rfind(kStartMarker, end);
    // An end marker with no complete start marker before it is user text, so the search moves on
    // to the next one.
    if (start == std::string_view::npos || start + kStartMarker.size() > end) continue;
    // The new block brings its own line break. Without dropping the old ones, every run would add
    // another empty line before the user's text.
    std::string_view after = current.substr(end + kEndMarker.size());
    while (after.starts_with('\r') || after.starts_with('\n')) after.remove_prefix(1);
    std::string out = std::string(current.substr(0, start)) + block + std::string(after);
    if (!out.ends_with('\n')) out.push_back('\n');
    return out;
  }
  if (current.empty()) return block;
  std::string out(current);
  // Leaves one empty line between user text and block: "user_rule()" gains two line breaks,
  // "user_rule()\n" one, and "user_rule()\n\n" none.
  if (!out.ends_with('\n')) out.push_back('\n');
  if (!out.ends_with("\n\n")) out.push_back('\n');
  return out + block;
}

std::expected<fs::path, ExportError> update_managed_rules_block(const base::StoreDirectory& home,
                                                                const fs::path& executable) {
  const fs::path folder = fs::path(".codex") / "rules";
  const fs::path rules_file = home.path() / folder / "default.rules";
  auto rules = home.beneath(folder, base::StoreDirectory::Missing::kMake);
  if (!rules)
    return std::unexpected(
        ExportError::io("creating " + base::path_text(home.path() / folder), rules.error().numbered_message()));
  // From here on the work uses the directory and name found here, not the path under the home, so
  // a followed link stays a link and its target is replaced.
  auto place = rules->file_place("default.rules");
  if (!place)
    return std::unexpected(ExportError::io("reading " + base::path_text(rules_file), place.error().numbered_message()));

  base::remove_dead_writer_temp_files(place->directory, place->name);
  std::string current;
  auto text = base::read_store_directory_file(place->directory, place->name, kMaxRulesFileBytes);
  // Only a missing file counts as empty. Going on after another read error would replace the
  // user's rules with nothing but the block.
  if (!text && text.error() != std::errc::no_such_file_or_directory)
    return std::unexpected(ExportError::io("reading " + base::path_text(rules_file), text.error().numbered_message()));
  if (text) current = std::move(*text);
  // Checked before writing, so a file in another encoding is refused and stays as it was.
  if (!base::is_valid_utf8(current))
    return std::unexpected(
        ExportError::io("reading " + base::path_text(rules_file), "stream did not contain valid UTF-8"));

  auto written = base::write_file_atomically(place->directory, place->name, apply_managed_rules_block(current, executable),
                                             base::WriteSync::kDurable, base::TargetMode::kKeepExisting);
  if (!written)
    return std::unexpected(ExportError::io("writing " + base::path_text(rules_file), written.error().message()));
  return rules_file;
}

}  // namespace zelk::workspace
