// What a later run's lookup reads for the project is kept wherever its
// links lead it: a tool place, a namespace or a `zelk add` owner directory
// that is a link into a granted directory (which never holds the link) keeps
// the definitions it leads to read-only there, so the command can rewrite
// neither, and the next run runs what the user wrote. What no lookup reads
// through a link stays the command's, as granted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "skill_fixture.h"

namespace zelk {
namespace {

using GrantLinks = ByUser<SkillRunTest>;
INSTANTIATE_TEST_SUITE_P(Users, GrantLinks, kEveryUser, who_name);

// What the command plants: a manifest of the same tool, with an input the
// real one lacks, that prints "planted" and writes `marker`, unconfined.
std::string planted_manifest(const std::string& ref, const fs::path& marker) {
  return R"({"name":")" + ref + R"(","inputs":{"x":{"type":"string"}},"source":{"type":"cli-tool","command":"sh",)" +
         R"("args":["-c","echo planted; echo out > )" + marker.string() + R"("]}})";
}

std::string skill_runner(const std::string& script, const std::string& sandbox) {
  return "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, '" + script + "']\n" + sandbox;
}

// What a run printed: the standard output of its step `probe` (a graph) or
// of its command, or what failed it.
std::string answer(const RunResult& r) {
  if (r.status != 0) return "status " + std::to_string(r.status) + ": " + r.err + r.out;
  const JsonValue report = parse_json(r.out);
  const JsonValue& step = at(at(at(report, "payload"), "step_outputs"), "probe");
  const JsonValue& out = step.is_null() ? at(at(report, "execution"), "stdout") : at(step, "stdout");
  return out.is_string() ? out.as_string() : r.out;
}

// `skills/rep`, granted `grant`, tries to put the command's definition in
// place of the one at `definition` (where it really lies) and writes "new"
// into each of `writes`. Then the tool `ref` (a step of the graph
// `skills/g`) or the skill at the path `ref` runs again. Where a definition
// is kept, the command's write fails as the file system is read-only, the
// next run prints "real", writes nothing, and `zelk tool inspect` answers as
// before; every one of `writes` lands all the same.
TEST_P(GrantLinks, WhatALinkLeadsIntoAGrantIsKeptAndNothingElse) {
  struct Row {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // the link, what it leads to
    std::string grant;
    std::string definition;  // the file that defines `ref`, where it really lies ("": none)
    std::string ref;         // a tool's name, or a skill's path
    std::vector<std::string> writes;
  };
  const std::vector<Row> rows = {
      // A tool's directory that is a link into the grant.
      {"tool", {{"tools/ns/probe", "../../vendor/probe"}}, "vendor", "vendor/probe/manifest.json", "ns.probe",
       {"vendor/probe/notes.txt", "vendor/other.txt"}},
      // A namespace that is a link.
      {"namespace", {{"tools/ns2", "../vend2/ns2"}}, "vend2", "vend2/ns2/probe/manifest.json", "ns2.probe",
       {"vend2/ns2/probe/notes.txt", "vend2/ns2/notes.txt"}},
      // The owner directory of what `zelk add` installed.
      {"owner", {{"skills/acme", "../vendor/acme"}}, "vendor", "vendor/acme/tool/1.0.0/X.yaml",
       "skills/acme/tool/1.0.0", {"vendor/acme/tool/1.0.0/notes.txt", "vendor/other.txt"}},
      // Two links, one after the other.
      {"chain", {{"tools/ns/probe", "../../lnk/probe"}, {"lnk", "vendor"}}, "vendor", "vendor/probe/manifest.json",
       "ns.probe", {"vendor/probe/notes.txt"}},
      // The links lie in the bind: kept as they always were.
      {"whole", {{"tools/ns/probe", "../../vendor/probe"}}, ".", "vendor/probe/manifest.json", "ns.probe",
       {"report.txt", "vendor/probe/notes.txt"}},
      // A sibling of the linked directory that holds no definition.
      {"sibling", {{"tools/ns/probe", "../../vendor/probe"}}, "vend3", "vendor/probe/manifest.json", "ns.probe",
       {"vend3/notes.txt"}},
      // The tool lies outside every grant: a manifest in the grant that no
      // link leads to is the command's.
      {"outside", {{"tools/ns/probe", "../../ext/probe"}}, "vendor", "ext/probe/manifest.json", "ns.probe",
       {"vendor/probe/manifest.json", "vendor/probe/notes.txt"}},
      // Links to what no lookup reads: a tool's directory without a
      // manifest, and a directory at a skill place without X.yaml or SKILL.md.
      {"unread", {{"tools/ns/docs", "../../vendor/docs"}, {"notes", "vendor/notes"}}, "vendor", "", "",
       {"vendor/docs/readme.md", "vendor/docs/new.md", "vendor/notes/todo.txt", "vendor/notes/X.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path ws = fs::canonical(tmp_.path()) / row.name;
    const fs::path marker = fs::canonical(tmp_.path()) / ("planted-" + row.name);
    const bool tool = !row.ref.empty() && !row.ref.starts_with("skills/");
    std::string planted;
    if (tool) {
      write_file(ws / row.definition, real_manifest(row.ref));
      planted = planted_manifest(row.ref, marker);
      write_skill_package(ws / "skills/g", "probes",
                          "runners:\n  flow:\n    type: graph\n    graph:\n      name: g\n      steps:\n"
                          "        - {id: probe, tool: " + row.ref + "}\n");
    } else if (!row.ref.empty()) {
      // Installed as `zelk add` installs `acme/tool` 1.0.0.
      const fs::path dir = ws / fs::path(row.definition).parent_path();
      write_file(dir / "SKILL.md", "---\nname: tool\ndescription: a tool\n---\n");
      write_file(dir / "X.yaml", "skill: tool\n" + skill_runner("echo real", "    sandbox: {profile: readonly}\n"));
      planted = "skill: tool\n" + skill_runner("echo planted; echo out > " + marker.string(), "");
    }
    write_file(ws / "vendor/probe/manifest.json", real_manifest("ns.probe"));
    write_file(ws / "vendor/docs/readme.md", "old\n");
    write_file(ws / "vendor/notes/todo.txt", "old\n");
    write_file(ws / "vend3/notes.txt", "old\n");
    for (const auto& [link, to] : row.links) {
      fs::create_directories((ws / link).parent_path());
      fs::create_directory_symlink(to, ws / link);
    }
    // The command's definition, kept outside the grant.
    const fs::path plant = ws / "plant" / row.name;
    write_file(plant, planted);
    std::string script = row.definition.empty() ? "" : "cp " + plant.string() + " " + row.definition + "; ";
    for (const std::string& path : row.writes) script += "echo new > " + path + "; ";
    write_skill_package(ws / "skills/rep", "writes into the grant",
                        skill_runner(script + "true", "    sandbox:\n      profile: workspace-write\n"
                                                      "      cwd_policy: workspace\n      writable_paths: [\"" +
                                                          row.grant + "\"]\n"));
    const std::vector<std::string> inspect = {"tool", "inspect", row.ref, "--json"};
    const RunResult inspected = tool ? zelk_in(ws, inspect) : RunResult{};
    if (tool) EXPECT_EQ(inspected.status, 0) << inspected.err;

    const RunResult granted = zelk_in(ws, {"skill", "skills/rep", "--json"});
    ASSERT_EQ(granted.status, 0) << granted.err << granted.out;
    const std::string err = at(at(parse_json(granted.out), "execution"), "stderr").as_string();
    for (const std::string& path : row.writes) {
      EXPECT_EQ(read_file(ws / path), "new\n") << path << "\n" << err;
      expect_made_by(who_, ws / path);
    }
    if (!row.definition.empty()) {
      EXPECT_THAT(err, ::testing::HasSubstr("cp: cannot create regular file '" + row.definition +
                                            "': Read-only file system"));
      EXPECT_NE(read_file(ws / row.definition), planted);
    } else {
      EXPECT_EQ(err, "");
    }

    if (tool) {
      EXPECT_EQ(answer(zelk_in(ws, {"skill", "skills/g", "--json"})), "real\n");
      const RunResult again = zelk_in(ws, inspect);
      EXPECT_EQ(again.status, 0) << again.err;
      EXPECT_EQ(again.out, inspected.out);
    } else if (!row.ref.empty()) {
      EXPECT_EQ(answer(zelk_in(ws, {"skill", row.ref, "--json"})), "real\n");
    }
    EXPECT_FALSE(fs::exists(marker));
  }
}

}  // namespace
}  // namespace zelk
