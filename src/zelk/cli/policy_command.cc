// Front end of `zelk policy inspect|lint <policy.json> [--json]`: reads one
// operational policy, lints it and prints its report as text or JSON. The two
// subcommands differ only in the action word; both exit 1 when the report has
// findings. Failures go to standard error as text, in JSON mode too.
#include <algorithm>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/command_input.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/cli/command_errors.h"
#include "zelk/cli/commands.h"
#include "zelk/kernel/operational_policy.h"
#include "zelk/kernel/operational_policy_lint.h"

namespace zelk::cli {
namespace {

namespace fs = std::filesystem;
using kernel::OperationalPolicyAction;
using kernel::OperationalPolicyReport;
using Kind = PolicyCommandError::Kind;

// Policies are small documents; anything larger is refused unread.
constexpr size_t kMaxPolicyBytes = size_t{16} << 20;

// A finished report together with the exit status that goes with it. A policy that fails its
// checks still ends up here, with status 1, because the command did its work; PolicyCommandError
// is for runs that produce no report.
struct PolicyOutput {
  std::string text;
  int exit_status = 0;
};

// ZELK_CWD when set (even empty), else INIT_CWD when set, else the process directory.
std::string policy_base_directory(const base::Environment& env, const fs::path& cwd) {
  if (auto value = env.get("ZELK_CWD")) return std::string(*value);
  if (auto value = env.get("INIT_CWD")) return std::string(*value);
  return cwd.string();
}

// Joins by text alone: "." and ".." parts stay as typed. With base "/work" or "/work/",
// "ci/p.json" becomes "/work/ci/p.json"; the check for a trailing slash keeps the separator from
// being doubled.
fs::path resolve_policy_path(std::string_view path, const base::Environment& env, const fs::path& cwd) {
  if (path.starts_with('/')) return fs::path(std::string(path));
  const std::string base = policy_base_directory(env, cwd);
  // An empty base, as from an empty ZELK_CWD, must not reach the join below, which would turn
  // "p.json" into "/p.json" at the root. The path stays relative instead.
  if (base.empty()) return fs::path(std::string(path));
  return fs::path(base.ends_with('/') ? base + std::string(path) : base + "/" + std::string(path));
}

// The components a path is compared by: the root, then each name; empty names
// and "." after the first component are no components.
std::vector<std::string> path_components(const fs::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path) {
    const std::string text = part.string();
    // Iterating "/work/" yields "/", "work" and an empty last part; dropping that part lets it
    // compare equal to "/work". ".." is kept and not resolved, so the comparison is purely
    // lexical.
    if (text.empty() || (text == "." && !out.empty())) continue;
    out.push_back(text);
  }
  return out;
}

// Shortens the path for the report: relative to the base directory when it lies beneath it, else
// just the last name. With base "/work", "/work/ci/p.json" is shown as "ci/p.json" and
// "/etc/p.json" as "p.json".
std::string display_policy_path(const fs::path& resolved, const base::Environment& env, const fs::path& cwd) {
  const std::vector<std::string> path = path_components(resolved);
  const std::vector<std::string> base = path_components(fs::path(policy_base_directory(env, cwd)));
  // The size test must come first, since this form of std::equal reads as many elements from path
  // as base has. Comparing whole components keeps "/work" from matching "/workshop/p.json".
  if (base.size() <= path.size() && std::equal(base.begin(), base.end(), path.begin())) {
    std::string remainder;
    for (size_t i = base.size(); i < path.size(); ++i) {
      // An empty base matches every path, so the first component here can be the root "/". It
      // already ends in a slash, and adding another would give "//etc/p.json".
      if (!remainder.empty() && !remainder.ends_with('/')) remainder += '/';
      remainder += path[i];
    }
    // Changes only the text that is shown; the file itself is opened through the resolved path.
    std::replace(remainder.begin(), remainder.end(), '\\', '/');
    return base::utf8_lossy(remainder);
  }
  // A path that ends in the root or in ".." has no file name worth showing, so it falls through
  // and is printed whole.
  if (!path.empty() && path.back() != "/" && path.back() != "..") return base::utf8_lossy(path.back());
  return base::utf8_lossy(resolved.string());
}

// Commas without spaces keep the list a single word on its report line. An empty list gives an
// empty string, so that line simply ends in "actions=".
std::string joined_actions(const std::vector<OperationalPolicyAction>& actions) {
  std::string out;
  for (OperationalPolicyAction action : actions) {
    if (!out.empty()) out += ',';
    out += kernel::operational_policy_action_word(action);
  }
  return out;
}

std::string joined(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& value : values) {
    if (!out.empty()) out += ',';
    out += value;
  }
  return out;
}

// Collects the report as lines and joins them at the end. The empty first and last entries put a
// blank line before and after the report. A section with no entries is left out entirely, though
// its count still appears as 0 among the labels.
std::string render_policy_text(std::string_view action, std::string_view status, std::string_view path,
                               const OperationalPolicyReport& report) {
  std::vector<std::string> lines;
  lines.emplace_back();
  lines.push_back(fmt::format("  {}  policy {}  {}", status == "success" ? "ok" : "fail", action, status));
  auto label = [&](std::string_view name, const std::string& value) {
    // Pads the name to nine columns. The longest label, "findings", has eight letters, so the
    // values line up; a label of more than nine letters would push its value out of the column.
    lines.push_back(fmt::format("  {:<9} {}", name, value));
  };
  label("path", std::string(path));
  label("policy", report.policy_id);
  label("schema", std::string(kernel::kOperationalPolicySchema));
  label("sources", std::to_string(report.sources.size()));
  label("targets", std::to_string(report.targets.size()));
  label("runners", std::to_string(report.runners.size()));
  label("findings", std::to_string(report.findings.size()));
  if (!report.sources.empty()) {
    lines.emplace_back();
    lines.emplace_back("  sources");
    for (const auto& s : report.sources) {
      // The publish mode is shown only for a source that requires a thread. The JSON report writes
      // both fields separately, so there the mode is present either way.
      const std::string thread =
          s.source_thread_required ? std::string(base::enum_name(s.publish_mode)) : std::string("not-required");
      lines.push_back(fmt::format("  - {}: {}; locators={}; thread={}; actions={}", s.source_id, s.provider,
                                  s.locator_count, thread, joined_actions(s.allowed_actions)));
    }
  }
  if (!report.targets.empty()) {
    lines.emplace_back();
    lines.emplace_back("  targets");
    for (const auto& t : report.targets) {
      lines.push_back(fmt::format("  - {}: runners={}; available={}; owners={}; actions={}", t.repo,
                                  joined(t.runner_ids), t.available_runner_count, t.owner_count,
                                  joined_actions(t.allowed_actions)));
    }
  }
  if (!report.findings.empty()) {
    lines.emplace_back();
    lines.emplace_back("  findings");
    for (const auto& f : report.findings) lines.push_back(fmt::format("  - {} {}: {}", f.code, f.path, f.message));
  }
  lines.emplace_back();
  std::string text;
  // Newlines go between lines, not after them, so the last, empty entry adds nothing by itself.
  // The newline appended on return is what completes the closing blank line.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += '\n';
    text += lines[i];
  }
  return text + "\n";
}

// Writes a key and its array into whichever object is open, so the caller must have begun one and
// not yet ended it. The same holds for write_texts and write_findings.
void write_actions(base::JsonWriter& w, const std::vector<OperationalPolicyAction>& actions) {
  w.key("allowed_actions").begin_array();
  for (OperationalPolicyAction action : actions) w.string(kernel::operational_policy_action_word(action));
  w.end_array();
}

void write_texts(base::JsonWriter& w, std::string_view name, const std::vector<std::string>& values) {
  w.key(name).begin_array();
  for (const auto& value : values) w.string(value);
  w.end_array();
}

void write_findings(base::JsonWriter& w, const std::vector<kernel::OperationalPolicyFinding>& findings) {
  w.key("findings").begin_array();
  for (const auto& f : findings) w.begin_object().member("code", f.code).member("path", f.path).member("message", f.message).end_object();
  w.end_array();
}

// Streams the document in output order: moving a call moves the field, and each begin needs its
// matching end. No result is checked along the way; a write error reaches the caller through
// finish().
base::WriteResult<std::string> render_policy_json(std::string_view action, std::string_view status,
                                                  std::string_view path, const OperationalPolicyReport& report) {
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object().member("action", action).member("status", status).member("path", path);
  w.key("policy").begin_object();
  w.member("policy_id", report.policy_id).member("schema_version", kernel::kOperationalPolicySchema);
  w.member("valid", report.valid);
  // The findings are written twice: here inside "policy", and again at the top level once that
  // object is closed. Both come from the same list, so they agree.
  write_findings(w, report.findings);
  w.key("sources").begin_array();
  for (const auto& s : report.sources) {
    w.begin_object().member("source_id", s.source_id).member("provider", s.provider);
    w.key("locator_count").unsigned_integer(s.locator_count);
    write_actions(w, s.allowed_actions);
    w.member("source_thread_required", s.source_thread_required).member("publish_mode", base::enum_name(s.publish_mode));
    w.end_object();
  }
  w.end_array();
  w.key("runners").begin_array();
  for (const auto& r : report.runners) {
    w.begin_object().member("runner_id", r.runner_id).member("kind", r.kind).member("state", base::enum_name(r.state));
    write_texts(w, "target_repos", r.target_repos);
    write_actions(w, r.allowed_actions);
    w.member("kivlor_required", r.kivlor_required).end_object();
  }
  w.end_array();
  w.key("targets").begin_array();
  for (const auto& t : report.targets) {
    w.begin_object().member("repo", t.repo);
    write_texts(w, "runner_ids", t.runner_ids);
    w.member("default_owner_route", t.default_owner_route).key("owner_count").unsigned_integer(t.owner_count);
    write_actions(w, t.allowed_actions);
    w.member("kivlor_required", t.kivlor_required);
    w.key("available_runner_count").unsigned_integer(t.available_runner_count).end_object();
  }
  w.end_array();
  const auto& o = report.outcomes;
  w.key("outcomes").begin_object().member("observe_provider", o.observe_provider);
  w.member("verification_required", o.verification_required);
  w.member("close_source_issue", base::enum_name(o.close_source_issue));
  w.member("publish_final_source_thread_update", o.publish_final_source_thread_update).end_object();
  const auto& p = report.permissions;
  w.key("permissions").begin_object().member("auto_merge", p.auto_merge);
  w.member("mutate_target_repo", p.mutate_target_repo);
  w.member("require_human_merge_gate", p.require_human_merge_gate).end_object();
  // Closes "policy". Anything written after this belongs to the outer object, beside "action",
  // "status" and "path".
  w.end_object();
  write_findings(w, report.findings);
  w.end_object();
  return w.finish();
}

// Resolves, reads, parses, validates and renders, stopping at the first step that fails. Nothing
// is printed here; run_policy writes either the text or the error message.
std::expected<PolicyOutput, PolicyCommandError> run_policy_command(const PolicyArgs& args,
                                                                   const base::Environment& env,
                                                                   const fs::path& cwd) {
  const fs::path path = resolve_policy_path(args.policy_path, env, cwd);
  // Errors name the full resolved path, so that the user sees which file was tried. The report
  // uses the shorter form from display_policy_path.
  const std::string shown = base::utf8_lossy(path.string());
  // path access: the policy file the user named on the command line
  auto text = base::read_command_input(path, kMaxPolicyBytes, base::InputEncoding::kUtf8);
  if (!text) return std::unexpected(PolicyCommandError{.kind = Kind::kRead, .path = shown, .detail = text.error().message()});
  auto policy = kernel::read_operational_policy(*text);
  if (!policy) {
    return std::unexpected(
        PolicyCommandError{.kind = Kind::kInvalidJson, .path = shown, .detail = policy.error().to_string()});
  }
  auto report = kernel::validate_operational_policy(*policy);
  // An error here means that no report could be made, and it carries a code and a location instead
  // of the file path. Findings are different: they are part of a report and do not take this
  // branch.
  if (!report) {
    return std::unexpected(PolicyCommandError{.kind = Kind::kValidation,
                                              .detail = report.error().message,
                                              .code = report.error().code,
                                              .location = report.error().path});
  }
  // The status word and the exit status both derive from report->valid, so they cannot disagree.
  // The number of findings is printed but not consulted here.
  const std::string_view status = report->valid ? "success" : "failure";
  const std::string_view action = args.action == PolicyAction::kLint ? "lint" : "inspect";
  const std::string display = display_policy_path(path, env, cwd);
  PolicyOutput out{.exit_status = report->valid ? 0 : 1};
  if (args.json) {
    auto json = render_policy_json(action, status, display, *report);
    if (!json) return std::unexpected(PolicyCommandError{.kind = Kind::kSerialize, .detail = json.error().message()});
    out.text = std::move(*json);
  } else {
    out.text = render_policy_text(action, status, display, *report);
  }
  return out;
}

}  // namespace

// The process directory is fetched first, so failing to get it ends the command even when the
// policy path is absolute.
int run_policy(const PolicyArgs& args, Io& io) {
  auto cwd = io.current_dir();
  if (!cwd) {
    io.print_error(fmt::format("failed to resolve cwd: {}", base::os_error_text(cwd.error())));
    return 1;
  }
  auto output = run_policy_command(args, io.env(), *cwd);
  if (!output) {
    io.print_error(output.error().message());
    return 1;
  }
  // A report that could not be written out gives 1, even for a valid policy.
  return io.write_out(output->text) ? output->exit_status : 1;
}

}  // namespace zelk::cli
