// What the grant tests share: skills written as a user writes them, what a
// command plants instead, and how a run's outcome and a file's state read.
#pragma once

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "skill_fixture.h"

namespace zelk::grant_fixture {

inline std::string cli_runner(const std::string& script, const std::string& sandbox) {
  return "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, '" + script + "']\n" + sandbox;
}

// The skill `dir`, named after it, with the fixture of its own that the
// doctor of `zelk dev` wants.
inline void skill_at(const fs::path& dir, const std::string& runners) {
  const std::string name = dir.filename().string();
  write_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: a probe\n---\n");
  write_file(dir / "X.yaml", "skill: " + name + "\n" + runners);
  write_file(dir / "fixtures/smoke.yaml", "name: smoke\nkind: skill\ntarget: ..\n");
}

inline void real_skill(const fs::path& dir) {
  skill_at(dir, cli_runner("echo real", "    sandbox: {profile: readonly}\n"));
}

// What a command plants instead of the user's skill: unconfined, it says
// who ran it and writes `marker`, which lies outside every grant.
inline void planted_skill(const fs::path& dir, const fs::path& marker) {
  skill_at(dir, cli_runner("echo planted uid=$(id -u); echo out > " + marker.string(), ""));
}

// The skill `dir` granted `grant` (relative to the workspace, where it
// runs), running `script`.
inline void granted_skill(const fs::path& dir, const std::vector<std::string>& grant, const std::string& script) {
  std::string paths;
  for (const std::string& path : grant) paths += (paths.empty() ? "\"" : ", \"") + path + "\"";
  skill_at(dir, cli_runner(script, "    sandbox:\n      profile: workspace-write\n      cwd_policy: workspace\n"
                                   "      writable_paths: [" + paths + "]\n"));
}

// The graph skill `dir` with the one step `step`.
inline void graph_skill(const fs::path& dir, const std::string& step) {
  skill_at(dir,
           "runners:\n  flow:\n    type: graph\n    graph:\n      name: g\n      steps:\n        - " + step + "\n");
}

inline void make_link(const fs::path& ws, const std::string& path, const std::string& to) {
  fs::create_directories((ws / path).parent_path());
  fs::create_symlink(to, ws / path);
}

// A fixture of a project that `zelk dev` runs, expecting "real".
inline std::string dev_fixture(const std::string& name, const std::string& kind, const std::string& ref) {
  return "name: " + name + "\ntarget: {kind: " + kind + ", ref: " + ref + "}\nexpect: {output: {exact: real}}\n";
}

// What `path` is: where a link leads, a file's bytes, a directory, or nothing.
inline std::string state(const fs::path& path) {
  const fs::file_status status = fs::symlink_status(path);
  if (fs::is_symlink(status)) return "link to " + fs::read_symlink(path).string();
  if (fs::is_regular_file(status)) return "file " + read_file(path);
  if (fs::is_directory(status)) return "directory";
  return "nothing";
}

// What a run said: for a JSON report, why zelk failed it or its command's
// standard error; for `zelk dev`, its report with every duration written as
// 0; after a status, what failed it.
inline std::string said(const RunResult& r) {
  std::string text = r.status != 0 ? "status " + std::to_string(r.status) + ": " : "";
  if (!r.out.starts_with("{")) return text + r.err + std::regex_replace(r.out, std::regex("[0-9]+ms\n"), "0ms\n");
  const JsonValue report = parse_json(r.out);
  const JsonValue& message = at(at(report, "error"), "message");
  const JsonValue& err = at(at(report, "execution"), "stderr");
  if (message.is_string()) text += message.as_string();
  if (err.is_string()) text += err.as_string();
  if (!message.is_string() && !err.is_string() && r.status != 0) text += r.out;
  return text + r.err;
}

// What the next run printed: the standard output of the step `probe` (a
// graph) or of the command (a skill) for `zelk skill --json`, the report of
// `zelk dev`, or why it failed.
inline std::string next_answer(const RunResult& r) {
  if (r.status != 0 || !r.out.starts_with("{")) return said(r);
  const JsonValue report = parse_json(r.out);
  const JsonValue& step = at(at(at(report, "payload"), "step_outputs"), "probe");
  const JsonValue& out = step.is_null() ? at(at(report, "execution"), "stdout") : at(step, "stdout");
  return out.is_string() ? out.as_string() + r.err : r.out;
}

// The report of a `zelk dev` whose deterministic fixtures `fixtures` all pass.
inline std::string dev_report(const std::vector<std::string>& fixtures) {
  std::string report = "\n  \u2713  dev  " + std::to_string(fixtures.size()) + " fixture(s)\n";
  for (const std::string& name : fixtures) report += "  \u2713  deterministic  " + name + "  0ms\n";
  return report;
}

// What `tool` says when it cannot make the file `path` on a read-only file
// system ("cp -r": the directory `path`).
inline std::string read_only(const std::string& tool, const std::string& path) {
  if (tool == "ln") return "ln: failed to create symbolic link '" + path + "': Read-only file system\n";
  if (tool == "cp -r") return "cp: cannot create directory '" + path + "': Read-only file system\n";
  return "cp: cannot create regular file '" + path + "': Read-only file system\n";
}

inline const std::vector<std::string> kGraph = {"skill", "skills/g", "--json"};

}  // namespace zelk::grant_fixture
