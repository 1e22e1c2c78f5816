// End-to-end runs of `zelk skill` over graph runners: one step per pass with
// a checkpoint between passes, approvals that stop the run until answered,
// continuation with --run-id and --answers, a run killed in the middle of a
// step, nested skills (one of them under bubblewrap), and every stored tree
// checked by `zelk verify` in store mode.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "cli/skill_fixture.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using ::testing::HasSubstr;

// A cli-tool step running `script` under sh, in YAML flow form.
std::string shell_step(const std::string& id, const std::string& script, const std::string& extra = "") {
  return "        - {id: " + id + ", run: {type: cli-tool, command: sh, args: [-c, '" + script + "']}" + extra + "}\n";
}

std::string approval_step(const std::string& id, const std::string& gate, const std::string& extra = "") {
  return "        - {id: " + id + ", run: {type: approval}, inputs: {gate_id: " + gate + ", reason: release}" + extra +
         "}\n";
}

class GraphSkillTest : public SkillRunTest {
 protected:
  // A skill whose runner "flow" is the graph named `graph_name` with `steps`
  // (lines of shell_step and approval_step) and any further graph members.
  fs::path make_graph_skill(const std::string& name, const std::string& graph_name, const std::string& steps,
                            const std::string& graph_members = "") {
    const fs::path dir = tmp_.path() / name;
    write_skill_package(dir, "graph test",
                        "runners:\n  flow:\n    type: graph\n    graph:\n      name: " + graph_name + "\n" +
                            graph_members + "      steps:\n" + steps);
    return dir;
  }

  fs::path checkpoint(const std::string& run_id) const { return store() / "runs" / (run_id + ".graph-state.json"); }

  // The store holds the receipts of exactly these ids, and its index lists
  // exactly them, in id order.
  void expect_store_holds_and_lists(std::vector<std::string> ids) const {
    std::sort(ids.begin(), ids.end());
    std::vector<std::string> stored;
    for (const fs::path& file : stored_receipts(store())) stored.push_back(file.stem().string());
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(stored, ids);
    std::vector<std::string> listed;
    const JsonValue index = parse_json(read_file(store() / "index.json"));
    for (const JsonValue& entry : at(index, "entries").as_array()) listed.push_back(at(entry, "receipt_id").as_string());
    EXPECT_EQ(listed, ids);
  }

  // Every file under the test directory but the home directory, with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(tmp_.path())) {
      const std::string rel = fs::relative(entry.path(), tmp_.path()).string();
      if (rel.starts_with(".home") || !entry.is_regular_file()) continue;
      out[rel] = read_file(entry.path());
    }
    return out;
  }
};

std::vector<std::string> journal_types(const JsonValue& checkpoint_document) {
  std::vector<std::string> types;
  const JsonValue& entries = at(at(at(checkpoint_document, "checkpoint"), "journal"), "entries");
  if (!entries.is_array()) return types;
  for (const JsonValue& entry : entries.as_array()) types.push_back(at(at(entry, "event"), "type").as_string());
  return types;
}

// A skill named relative to the working directory, with a trailing "/" or
// "/.", is the same directory as its absolute name: its tool steps find the
// project's ".zelk/tools" either way.
TEST_F(GraphSkillTest, ToolStepsFindProjectToolsHoweverTheSkillIsNamed) {
  const fs::path dir = make_graph_skill("demo", "demo", "        - {id: probe, tool: ns.probe}\n");
  write_file(tmp_.path() / ".zelk/tools/ns/probe/manifest.json",
             R"({"name":"ns.probe","source":{"type":"cli-tool","command":"/bin/echo","args":["found"],)"
             R"("sandbox":{"profile":"readonly"}}})");
  for (const std::string& spelling : {std::string("./demo"), std::string("demo/"), std::string("./demo/."), dir.string()}) {
    RunResult r = zelk({"skill", spelling, "--json"});
    ASSERT_EQ(r.status, 0) << spelling << "\n" << r.err << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(at(at(at(at(parse_json(r.out), "payload"), "step_outputs"), "probe"), "stdout"), JsonValue("found\n"))
        << spelling;
  }
}

// "link/../demo" is the demo beside the link's target, which the run reads:
// its tool step runs the tool beside that skill, never the one in the demo
// beside the link. A skill read from outside the project (here the project is
// "cwd", and the link leads out of it) gets no project tools at all.
TEST_F(GraphSkillTest, ToolStepsRunTheToolsBesideTheDirectoryTheSkillIsReadFrom) {
  auto probe = [](const fs::path& skill_dir, const std::string& word) {
    write_file(skill_dir / ".zelk/tools/ns/probe/manifest.json",
               R"({"name":"ns.probe","source":{"type":"cli-tool","command":"/bin/echo","args":[")" + word +
                   R"("],"sandbox":{"profile":"readonly"}}})");
  };
  const std::string steps = "        - {id: probe, tool: ns.probe}\n";
  probe(make_graph_skill("real/demo", "demo", steps), "real");
  probe(make_graph_skill("demo", "demo", steps), "decoy");
  fs::create_directories(tmp_.path() / "real/sub");
  fs::create_symlink("real/sub", tmp_.path() / "link");
  RunResult inside = zelk({"skill", "link/../demo", "--json"});
  ASSERT_EQ(inside.status, 0) << inside.err << inside.out;
  EXPECT_EQ(inside.err, "");
  EXPECT_EQ(at(at(at(at(parse_json(inside.out), "payload"), "step_outputs"), "probe"), "stdout"), JsonValue("real\n"));

  const fs::path cwd = tmp_.path() / "cwd";
  probe(make_graph_skill("cwd/demo", "demo", steps), "decoy");
  fs::create_symlink("../real/sub", cwd / "link");
  RunResult outside = testing::run_zelk({"skill", "link/../demo", "--json"},
                                        {cwd, signing_env(), std::nullopt, std::chrono::seconds(120)});
  EXPECT_EQ(outside.status, 1) << outside.err << outside.out;
  EXPECT_EQ(outside.err, "");
  EXPECT_EQ(outside.out, "{\n  \"error\": {\n    \"code\": \"skill_error\",\n    \"message\": \"skill 'probe' failed: "
                         "Imported tool 'ns.probe' was not found in configured tool catalogs.\"\n  },\n"
                         "  \"status\": \"failure\"\n}\n");
}

TEST_F(GraphSkillTest, TwoStepGraphSealsOverItsStepReceiptsAndVerifies) {
  make_graph_skill("demo", "pipeline",
                   shell_step("plan", R"(echo {\"count\": 2})") +
                       shell_step("act", "echo got $ZELK_INPUT_PRIOR", ", context: {prior: plan.count}"));
  const JsonValue doc = run_json({"skill", "./demo", "--input", "topic=x"}, 0);
  EXPECT_EQ(at(doc, "status"), JsonValue("sealed"));
  EXPECT_EQ(at(at(doc, "closure"), "reason_code"), JsonValue("graph_closed"));
  EXPECT_EQ(at(at(doc, "closure"), "summary"), JsonValue("graph pipeline completed"));
  const JsonValue& payload = at(doc, "payload");
  EXPECT_EQ(at(payload, "graph_status"), JsonValue("Succeeded"));
  EXPECT_EQ(at(at(at(payload, "step_outputs"), "act"), "stdout"), JsonValue("got 2\n"));
  ASSERT_EQ(at(payload, "steps").as_array().size(), 2u);
  EXPECT_EQ(stored_receipts(store()).size(), 3u);
  expect_store_verifies();

  // The generated run id is the runner's name and the inputs' digest.
  const std::string run_id = at(doc, "run_id").as_string();
  RunResult digest = testing::run_program("/bin/sh", {"-c", R"(printf '%s' '{"topic":"x"}' | sha256sum)"}, {});
  EXPECT_EQ(run_id, "run_flow_" + digest.out.substr(0, 12));

  // The last checkpoint stays, its journal ending with the sealing event.
  const JsonValue state = parse_json(read_file(checkpoint(run_id)));
  EXPECT_EQ(journal_types(state), (std::vector<std::string>{"step_started", "step_completed", "step_started",
                                                            "step_completed", "completed"}));
  EXPECT_EQ(at(at(at(state, "checkpoint"), "state"), "status"), JsonValue("succeeded"));

  // A finished run's checkpoint is no bar to running it afresh: it is replaced.
  const JsonValue again = run_json({"skill", "./demo", "--input", "topic=x"}, 0);
  EXPECT_EQ(at(again, "run_id"), JsonValue(run_id));
  EXPECT_EQ(at(at(again, "payload"), "graph_status"), JsonValue("Succeeded"));
  EXPECT_EQ(journal_types(parse_json(read_file(checkpoint(run_id)))), journal_types(state));
  EXPECT_EQ(stored_receipts(store()).size(), 6u);
  expect_store_verifies();
}

// A graph run's receipts come into the store as one unit, listed in
// index.json by one write of it (one rename onto it), beside what the store
// already held.
TEST_F(GraphSkillTest, AGraphRunsReceiptsAreIndexedWithOneIndexWrite) {
  make_graph_skill("demo", "pipeline", shell_step("a", "true") + shell_step("b", "true") + shell_step("c", "true"));
  const JsonValue first = run_json({"skill", "./demo", "--input", "n=1"}, 0);
  EXPECT_EQ(at(at(first, "payload"), "graph_status"), JsonValue("Succeeded"));
  ASSERT_EQ(stored_receipts(store()).size(), 4u);

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, store().c_str(), IN_MOVED_TO), 0);
  RunResult second = zelk({"skill", "./demo", "--input", "n=2", "--json"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.err, "");
  EXPECT_EQ(at(at(parse_json(second.out), "payload"), "graph_status"), JsonValue("Succeeded"));
  // The kernel queues an event before the rename returns: all are there.
  int index_writes = 0, receipt_writes = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string_view name = event->len > 0 ? std::string_view(event->name) : std::string_view();
      if (name == "index.json") ++index_writes;
      if (name.starts_with("sha256:")) ++receipt_writes;
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(receipt_writes, 4);
  EXPECT_EQ(index_writes, 1);

  std::vector<std::string> stored;
  for (const fs::path& file : stored_receipts(store())) stored.push_back(file.stem().string());
  std::sort(stored.begin(), stored.end());
  ASSERT_EQ(stored.size(), 8u);
  std::vector<std::string> listed;
  const JsonValue index = parse_json(read_file(store() / "index.json"));
  for (const JsonValue& entry : at(index, "entries").as_array())
    listed.push_back(at(entry, "receipt_id").as_string());
  EXPECT_EQ(listed, stored);
  expect_store_verifies();
}

TEST_F(GraphSkillTest, AnUnansweredApprovalWaitsAndAnAnswerContinuesWithoutRerunningEarlierSteps) {
  make_graph_skill("rel", "release",
                   shell_step("prep", "echo ran >> prep.log; echo prepared") + approval_step("gate", "ship") +
                       shell_step("publish", "echo published"));
  const JsonValue waiting = run_json({"skill", "./rel"}, 2);
  EXPECT_EQ(at(waiting, "status"), JsonValue("needs_agent"));
  const std::string run_id = at(waiting, "run_id").as_string();
  ASSERT_EQ(at(waiting, "requests").as_array().size(), 1u);
  const JsonValue& request = at(waiting, "requests").as_array()[0];
  EXPECT_EQ(at(request, "kind"), JsonValue("approval"));
  EXPECT_EQ(at(request, "id"), JsonValue("ship"));
  EXPECT_EQ(at(request, "gate"), parse_json(R"({"id": "ship", "reason": "release"})"));
  EXPECT_TRUE(stored_receipts(store()).empty());

  // The text form names the request and how to continue.
  const std::string saved = read_file(checkpoint(run_id));
  RunResult fresh = zelk({"skill", "./rel"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err, "zelk: skill run failed: graph run " + run_id + " has an unfinished checkpoint at " +
                           checkpoint(run_id).string() +
                           "; continue it with --run-id and --answers, or remove it to start again\n");
  EXPECT_EQ(read_file(checkpoint(run_id)), saved);

  const JsonValue done =
      run_json({"skill", "./rel", "--run-id", run_id, "--answers", answers(R"({"ship": true})")}, 0);
  EXPECT_EQ(at(done, "status"), JsonValue("sealed"));
  EXPECT_EQ(at(at(done, "payload"), "graph_status"), JsonValue("Succeeded"));
  EXPECT_EQ(read_file(tmp_.path() / "rel/prep.log"), "ran\n");
  EXPECT_EQ(stored_receipts(store()).size(), 4u);
  expect_store_verifies();

  RunResult again = zelk({"skill", "./rel", "--run-id", run_id, "--answers", answers("{}")});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "zelk: skill run failed: graph run " + run_id + " already finished\n");
}

TEST_F(GraphSkillTest, ADeniedApprovalSealsABlockedRun) {
  make_graph_skill("rel", "release", shell_step("prep", "echo prepared") + approval_step("gate", "ship"));
  const std::string run_id = at(run_json({"skill", "./rel"}, 2), "run_id").as_string();
  const JsonValue doc = run_json(
      {"skill", "./rel", "--run-id", run_id, "--answers", answers(R"({"answers": {"ship": false}})")}, 0);
  EXPECT_EQ(at(doc, "status"), JsonValue("sealed"));
  EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("blocked"));
  EXPECT_EQ(at(at(doc, "closure"), "reason_code"), JsonValue("graph_blocked"));
  EXPECT_EQ(at(at(doc, "closure"), "summary"), JsonValue("graph release blocked at gate: approval ship denied"));
  EXPECT_EQ(at(at(doc, "payload"), "graph_status"), JsonValue("Running"));
  EXPECT_EQ(stored_receipts(store()).size(), 2u);
  expect_store_verifies();
}

TEST_F(GraphSkillTest, AnApprovalInABranchThatNobodyAnswersIsAFailedBranch) {
  make_graph_skill(
      "fan", "fan",
      approval_step("ask", "ship", ", fanout_group: g") + shell_step("work", "echo done", ", fanout_group: g"),
      "      fanout: {groups: {g: {strategy: any}}}\n");
  const JsonValue doc = run_json({"skill", "./fan"}, 0);
  EXPECT_EQ(at(at(doc, "payload"), "graph_status"), JsonValue("Succeeded"));
  EXPECT_EQ(at(at(at(at(doc, "payload"), "step_outputs"), "ask"), "stderr"),
            JsonValue("graph step 'ask' is blocked: approval ship requires resolution"));
  expect_store_verifies();
}

TEST_F(GraphSkillTest, AnIdenticallyFailingRetriedBranchIsStoredOnceUnderContinue) {
  make_graph_skill("fan", "fan",
                   shell_step("flaky", "echo broken >&2; exit 1", ", fanout_group: g, retry: {max_attempts: 2}") +
                       shell_step("steady", "echo fine", ", fanout_group: g"),
                   "      fanout: {groups: {g: {strategy: any, on_branch_failure: continue}}}\n");
  const JsonValue doc = run_json({"skill", "./fan"}, 0);
  const auto& steps = at(at(doc, "payload"), "steps").as_array();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(at(steps[0], "receipt_id"), at(steps[2], "receipt_id"));  // both attempts of flaky, one content
  EXPECT_EQ(stored_receipts(store()).size(), 3u);
  expect_store_verifies();
}

TEST_F(GraphSkillTest, ConditionsGuardsContextAndEmitsShapeTheRun) {
  make_graph_skill("shape", "shape",
                   shell_step("scan", R"(echo {\"issue\": {\"id\": 7}, \"mode\": \"quick\"})",
                              ", artifacts: {named_emits: {issue: {}}}") +
                       shell_step("deep", "echo deep", ", when: {field: scan.mode, equals: thorough}") +
                       shell_step("file", "echo filed $ZELK_INPUT_ISSUE", ", context: {issue: scan.issue.data.id}"),
                   "      policy: {guards: [{step: file, field: scan.mode, equals: quick}]}\n");
  const JsonValue doc = run_json({"skill", "./shape"}, 0);
  const JsonValue& payload = at(doc, "payload");
  EXPECT_EQ(at(at(at(payload, "step_outputs"), "scan"), "issue"), parse_json(R"({"data": {"id": 7}})"));
  EXPECT_EQ(at(at(at(payload, "step_outputs"), "file"), "stdout"), JsonValue("filed 7\n"));
  EXPECT_EQ(at(at(payload, "step_outputs"), "deep"), JsonValue());
  expect_store_verifies();

  make_graph_skill("guarded", "guarded",
                   shell_step("scan", R"(echo {\"mode\": \"quick\"})") + shell_step("ship", "echo shipped"),
                   "      policy: {guards: [{step: ship, field: scan.mode, equals: thorough}]}\n");
  const JsonValue blocked = run_json({"skill", "./guarded"}, 0);
  EXPECT_EQ(at(at(blocked, "closure"), "summary"),
            JsonValue(R"(graph guarded blocked at ship: guard 'ship' expected "thorough")"));

  make_graph_skill("reserved", "reserved",
                   shell_step("scan", R"(echo {\"status\": 1})", ", artifacts: {wrap_as: stdout}"));
  RunResult refused = zelk({"skill", "./reserved"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "zelk: graph step 'scan' has invalid run configuration: artifact output name \"stdout\" is reserved\n");
}

using GraphByUser = ByUser<GraphSkillTest>;
INSTANTIATE_TEST_SUITE_P(Users, GraphByUser, kEveryUser, who_name);

// A graph runner's declared sandbox confines its cli-tool steps, and so does
// a step's own run.sandbox: such a step cannot write beside the skill nor
// see the host's processes, and its record beside its receipt shows the
// posture that applied. A runner that declares none leaves its steps
// unconfined, and their posture empty.
TEST_P(GraphByUser, CliToolStepsRunUnderTheirGraphsOrTheirOwnDeclaredSandbox) {
  const std::string probe = "echo x > beside.txt 2>/dev/null && echo wrote; test -e /proc/" +
                            std::to_string(::getpid()) + " && echo host-proc; echo done";
  auto package = [&](const std::string& name, const std::string& runner_sandbox, const std::string& step_sandbox) {
    const fs::path dir = tmp_.path() / name;
    write_skill_package(dir, "graph test",
                        "runners:\n  flow:\n    type: graph\n" + runner_sandbox +
                            "    graph:\n      name: " + name + "\n      steps:\n" + shell_step("probe", probe, "") );
    if (!step_sandbox.empty()) {
      std::string yaml = read_file(dir / "X.yaml");
      yaml.replace(yaml.find("]}"), 2, "], sandbox: " + step_sandbox + "}");
      write_file(dir / "X.yaml", yaml);
    }
    return dir;
  };
  const std::string readonly_posture =
      R"({"approval":{"approved":false,"required":false},"env":{"allowlist":["PATH","HOME","TMPDIR","TMP","TEMP",)"
      R"("SystemRoot","WINDIR","COMSPEC","PATHEXT"],"mode":"default-allowlist"},"filesystem":{"enforcement":)"
      R"("bubblewrap-mount-namespace","private_tmp":true,"readonly_paths":true,"writable_paths_enforced":false},)"
      R"("network":{"declared":false,"enforcement":"isolated-namespace"},"profile":"readonly",)"
      R"("require_enforcement":false,"runtime":{"command":"/usr/bin/bwrap","enforcer":"bubblewrap"},)"
      R"("writable_paths":[]})";
  struct Case {
    std::string name;
    std::string runner_sandbox;
    std::string step_sandbox;
    std::string stdout_text;
    std::string posture;
  };
  const Case cases[] = {
      {"graphbox", "    sandbox: {profile: readonly}\n", "", "done\n", readonly_posture},
      {"stepbox", "", "{profile: readonly}", "done\n", readonly_posture},
      {"open", "", "", "wrote\nhost-proc\ndone\n", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = package(c.name, c.runner_sandbox, c.step_sandbox);
    const JsonValue doc = run_json({"skill", "./" + c.name}, 0);
    EXPECT_EQ(at(at(at(at(doc, "payload"), "step_outputs"), "probe"), "stdout"), JsonValue(c.stdout_text));
    EXPECT_EQ(fs::exists(dir / "beside.txt"), c.posture == "{}");
    if (c.posture == "{}") expect_made_by(who_, dir / "beside.txt");
    const JsonValue state = parse_json(read_file(checkpoint(at(doc, "run_id").as_string())));
    const JsonValue& step = at(at(state, "checkpoint"), "steps").as_array().at(0);
    EXPECT_EQ(at(at(step, "receipt"), "id"), at(at(at(doc, "payload"), "steps").as_array().at(0), "receipt_id"));
    EXPECT_EQ(at(at(step, "output"), "metadata"), parse_json(c.posture));
  }
}

TEST_F(GraphSkillTest, NestedSkillsRunAsStepsAndTheirReceiptsAreStored) {
  write_file(tmp_.path() / "outer/boxed/SKILL.md", "---\nname: boxed\ndescription: nested\n---\n");
  write_file(tmp_.path() / "outer/boxed/X.yaml",
             "skill: boxed\nrunners:\n  main:\n    type: cli-tool\n    command: sh\n"
             "    args: ['-c', 'cat SKILL.md >/dev/null && echo read-ok; echo x > escaped.txt || echo confined']\n"
             "    sandbox:\n      profile: readonly\n");
  write_file(tmp_.path() / "outer/inner/SKILL.md", "---\nname: inner\ndescription: nested graph\n---\n");
  write_file(tmp_.path() / "outer/inner/X.yaml",
             "skill: inner\nrunners:\n  main:\n    type: graph\n    graph:\n      name: inner\n      steps:\n" +
                 shell_step("one", "echo one") + shell_step("two", "echo two $ZELK_INPUT_WHO"));
  make_graph_skill("outer", "outer",
                   "        - {id: box, skill: boxed}\n"
                   "        - {id: sub, skill: inner, inputs: {who: me}}\n");
  const JsonValue doc = run_json({"skill", "./outer"}, 0);
  const JsonValue& outputs = at(at(doc, "payload"), "step_outputs");
  EXPECT_EQ(at(at(outputs, "box"), "stdout"), JsonValue("read-ok\nconfined\n"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "outer/boxed/escaped.txt"));
  const JsonValue nested = parse_json(at(at(outputs, "sub"), "stdout").as_string());
  EXPECT_EQ(at(nested, "graph_status"), JsonValue("Succeeded"));
  EXPECT_EQ(at(at(at(nested, "step_outputs"), "two"), "stdout"), JsonValue("two me\n"));
  const std::string nested_receipt = at(nested, "graph_receipt_id").as_string();
  EXPECT_TRUE(fs::exists(store() / (nested_receipt + ".json")));
  // Outer: two steps and the graph; inner: two steps and its graph.
  EXPECT_EQ(stored_receipts(store()).size(), 6u);
  expect_store_verifies();
}

// A graph receipt's id leaves its children out, so a nested graph of the
// run's own graph name, or two nested graphs of one name, seal graph
// receipts of one id. The run stores its own receipts and every nested tree
// that fits beside them; a nested tree whose graph receipt id is already
// held is left out, and the store verifies.
TEST_F(GraphSkillTest, NestedGraphsSharingAGraphNameStoreATreeThatVerifies) {
  auto nested_graph = [&](const fs::path& dir, const std::string& step) {
    write_skill_package(dir, "nested graph",
                        "runners:\n  main:\n    type: graph\n    graph:\n      name: flow\n      steps:\n" +
                            shell_step(step, "echo " + step));
  };
  struct Case {
    std::string name, graph_name, steps;
    std::vector<std::string> stored_nested;  // the steps whose nested trees are stored
  };
  const Case cases[] = {
      {"inside", "flow", "        - {id: sub, skill: inner}\n", {}},
      {"siblings", "outer", "        - {id: a, skill: inner}\n        - {id: b, skill: other}\n", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    const fs::path dir = make_graph_skill(c.name, c.graph_name, c.steps);
    nested_graph(dir / "inner", "one");
    nested_graph(dir / "other", "two");
    RunResult r = zelk({"skill", dir.string(), "--json"});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    EXPECT_EQ(r.err, "");
    const JsonValue doc = parse_json(r.out);
    EXPECT_EQ(at(at(doc, "payload"), "graph_status"), JsonValue("Succeeded"));

    // The run's own receipts, and the nested trees that fit.
    std::vector<std::string> expected = {at(doc, "receipt_id").as_string()};
    std::set<std::string> nested_ids;
    for (const JsonValue& step : at(at(doc, "payload"), "steps").as_array()) {
      expected.push_back(at(step, "receipt_id").as_string());
      const std::string step_id = at(step, "step_id").as_string();
      const JsonValue nested = parse_json(at(at(at(at(doc, "payload"), "step_outputs"), step_id), "stdout").as_string());
      EXPECT_EQ(at(nested, "graph_status"), JsonValue("Succeeded"));
      nested_ids.insert(at(nested, "graph_receipt_id").as_string());
      if (std::ranges::find(c.stored_nested, step_id) == c.stored_nested.end()) continue;
      expected.push_back(at(nested, "graph_receipt_id").as_string());
      for (const JsonValue& inner : at(nested, "steps").as_array()) expected.push_back(at(inner, "receipt_id").as_string());
    }
    // Every nested graph receipt here shares one id, the run's own in the first case.
    EXPECT_EQ(nested_ids.size(), 1u);
    if (c.graph_name == "flow") EXPECT_EQ(*nested_ids.begin(), at(doc, "receipt_id").as_string());
    expect_store_holds_and_lists(expected);
    // The run's own graph receipt is the one under its id.
    EXPECT_EQ(parse_json(read_file(store() / (at(doc, "receipt_id").as_string() + ".json"))), at(doc, "receipt"));

    RunResult verified = zelk({"verify"}, verify_env());
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_EQ(verified.err, "");
    EXPECT_THAT(verified.out, ::testing::EndsWith("verification: ok\n"));
    EXPECT_EQ(verified.out.find("INVALID"), std::string::npos) << verified.out;
  }
}

// A nested graph of the run's graph name sealed apart from the run's own
// graph receipt (before a pause, or with another ending) has a graph receipt
// of its own id over a step "work" whose id the run's own "work" holds: its
// tree is left out whole, by every road a run ends. The store holds the
// run's own tree (and a nested step's failed attempt, a tree of its own),
// the index lists exactly that, and `zelk verify` accepts it.
TEST_F(GraphSkillTest, NestedTreesAreStoredWholeOrNotAtAllByEveryRoad) {
  const std::string work = shell_step("work", "echo work");
  const std::string gated = work + "        - {id: sub, skill: inner}\n" + approval_step("gate", "g1");
  auto nested_graph = [&](const fs::path& dir, const std::string& steps) {
    write_skill_package(dir, "nested graph",
                        "runners:\n  main:\n    type: graph\n    graph:\n      name: flow\n      steps:\n" + steps);
  };
  struct Case {
    std::string name, steps, graph_members, inner_steps;
    std::string answers;          // the continuation's after the pause; none: a harness case without one
    std::string summary;          // of the run's graph receipt
    bool failed_attempt = false;  // the nested "work" failed once, and that receipt is stored
  };
  const std::string completed = "graph flow completed";
  const Case cases[] = {
      {"approved", gated, "", work, R"({"g1": true})", completed},
      {"denied", gated, "", work, R"({"g1": false})", "graph flow blocked at gate: approval g1 denied"},
      {"three-levels", gated, "", work + "        - {id: sub, skill: deeper}\n", R"({"g1": true})", completed},
      {"fanout",
       work + "        - {id: a, skill: inner, fanout_group: g}\n        - {id: b, skill: other, fanout_group: g}\n" +
           approval_step("gate", "g1"),
       "      fanout: {groups: {g: {strategy: all}}}\n", work, R"({"g1": true})", completed},
      {"retried", gated, "",
       shell_step("work", "if [ -e tried ]; then echo work; else touch tried; exit 1; fi", ", retry: {max_attempts: 2}"),
       R"({"g1": true})", completed, true},
      {"harness", gated, "", work, "", "graph flow blocked at gate: approval g1 denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(store());
    const fs::path dir = make_graph_skill(c.name, "flow", c.steps, c.graph_members);
    nested_graph(dir / "inner", c.inner_steps);
    nested_graph(dir / "other", work);
    nested_graph(dir / "inner/deeper", work);

    JsonValue run_receipt;
    std::vector<std::string> extra;  // stored receipts outside the run's own tree
    if (c.answers.empty()) {
      write_file(dir / "X.yaml", read_file(dir / "X.yaml") +
                                     "harness:\n  cases:\n    - {name: denied, caller: {approvals: {g1: false}}, "
                                     "expect: {status: policy_denied}}\n");
      RunResult r = zelk({"harness", dir.string(), "--receipt-dir", store().string()});
      ASSERT_EQ(r.status, 0) << r.err << r.out;
      EXPECT_EQ(r.err, "");
      const JsonValue ids = at(parse_json(r.out), "receipt_ids");
      ASSERT_EQ(ids.as_array().size(), 1u) << r.out;
      run_receipt = parse_json(read_file(store() / (ids.as_array()[0].as_string() + ".json")));
    } else {
      const std::string run_id = at(run_json({"skill", dir.string()}, 2), "run_id").as_string();
      const JsonValue doc = run_json({"skill", dir.string(), "--run-id", run_id, "--answers", answers(c.answers)}, 0);
      run_receipt = at(doc, "receipt");
      EXPECT_EQ(parse_json(read_file(store() / (at(run_receipt, "id").as_string() + ".json"))), run_receipt);
      if (c.failed_attempt) {
        const JsonValue nested =
            parse_json(at(at(at(at(doc, "payload"), "step_outputs"), "sub"), "stdout").as_string());
        const JsonValue& attempts = at(nested, "steps");
        ASSERT_EQ(attempts.as_array().size(), 2u);
        EXPECT_EQ(at(attempts.as_array()[0], "status"), JsonValue("failure"));
        extra.push_back(at(attempts.as_array()[0], "receipt_id").as_string());
      }
    }
    EXPECT_EQ(at(at(run_receipt, "seal"), "summary"), JsonValue(c.summary));

    const std::string run_receipt_id = at(run_receipt, "id").as_string();
    std::vector<std::string> expected = {run_receipt_id};
    for (const JsonValue& child : at(at(run_receipt, "lineage"), "children").as_array())
      expected.push_back(at(child, "uri").as_string().substr(std::string("zelk:receipt:").size()));
    const size_t tree_size = expected.size();
    expected.insert(expected.end(), extra.begin(), extra.end());
    expect_store_holds_and_lists(expected);

    std::map<std::string, size_t> trees = {{run_receipt_id, tree_size}};
    for (const std::string& id : extra) trees.emplace(id, 1);
    std::string report = "receipt dir: " + store().string() + "\nsignature mode: production\n";
    for (const auto& [root, count] : trees)
      report += "tree " + root + " (" + std::to_string(count) + (count == 1 ? " receipt" : " receipts") + "): ok\n";
    RunResult verified = zelk({"verify", "--receipt-dir", store().string()}, verify_env());
    EXPECT_EQ(verified.status, 0);
    EXPECT_EQ(verified.err, "");
    EXPECT_EQ(verified.out, report + "verification: ok\n");
  }
}

// A step's answer as deep as the JSON reader allows is kept in the
// checkpoint, deeper by the levels the checkpoint puts around it, and the
// run seals and verifies.
TEST_F(GraphSkillTest, AnAnswerNestedAsDeepAsTheReaderAllowsIsCheckpointedAndSealed) {
  const fs::path dir = make_graph_skill("deep", "deep", shell_step("answer", "cat answer.json") + shell_step("after", "echo done"));
  write_file(dir / "answer.json", std::string(127, '[') + std::string(127, ']') + "\n");
  RunResult run = zelk({"skill", "./deep"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr("status: sealed\n"));
  EXPECT_EQ(stored_receipts(store()).size(), 3u);
  const size_t at_id = run.out.find("run_id: ");
  ASSERT_NE(at_id, std::string::npos) << run.out;
  const std::string run_id = run.out.substr(at_id + 8, run.out.find('\n', at_id) - at_id - 8);
  const std::string saved = read_file(checkpoint(run_id));
  // The answer, 127 levels deep, lies seven levels down in the checkpoint.
  EXPECT_THAT(saved, HasSubstr("\"skill_claim\": [\n" + std::string(14, ' ') + "["));
  expect_store_verifies();
}

TEST_F(GraphSkillTest, UnbuiltKindsAndBadStepConfigurationsAreRefusedByName) {
  write_file(tmp_.path() / "kinds/remote/X.yaml",
             "skill: remote\nrunners:\n  main:\n    type: a2a\n    agent_card_url: https://example.test/card\n    task: t\n");
  const std::pair<std::string, std::string> cases[] = {
      {"        - {id: s, skill: remote}\n",
       "unsupported source kind 'a2a'"},
      {"        - {id: s, run: {type: cli-tool, args: [x]}}\n",
       "graph step 's' has invalid run configuration: run.command is required for a cli-tool step"},
      {"        - {id: s, run: {type: approval}, inputs: {gate_id: g}}\n",
       "graph step 's' has invalid run configuration: reason input is required"},
      {"        - {id: s, run: {type: Approval}}\n", "graph step 's' uses unsupported run type 'Approval'"},
  };
  for (const auto& [step, error] : cases) {
    SCOPED_TRACE(step);
    make_graph_skill("kinds", "kinds", step);
    RunResult r = zelk({"skill", "./kinds"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: " + error + "\n");
    EXPECT_FALSE(fs::exists(store()));
  }

  // Registry references: the registry setting is asked for first, then the store.
  make_graph_skill("kinds", "kinds", "        - {id: s, skill: 'registry:acme/triage'}\n");
  RunResult unset = zelk({"skill", "./kinds"});
  EXPECT_EQ(unset.err,
            "zelk: graph step 's' has invalid run configuration: nested skill 'registry:acme/triage' is a registry "
            "ref, but ZELK_REGISTRY_DIR is not configured\n");
  auto env = signing_env();
  env["ZELK_REGISTRY_DIR"] = (tmp_.path() / "registry").string();
  RunResult set = zelk({"skill", "./kinds"}, env);
  EXPECT_EQ(set.err,
            "zelk: graph step 's' has invalid run configuration: nested skill registry ref 'registry:acme/triage' was "
            "not found\n");
  EXPECT_FALSE(fs::exists(store()));
}

// zelk is killed while the second of three steps runs: the checkpoint it
// wrote after the first step is a complete document, and a continuation runs
// the rest without running the first step again.
TEST_F(GraphSkillTest, ARunKilledInTheMiddleOfAStepContinuesFromItsCheckpoint) {
  make_graph_skill("slow", "slow",
                   shell_step("first", "echo ran >> first.log") +
                       shell_step("second", "if [ ! -e resumed ]; then echo $$ > step.pid; sleep 60; fi; echo second") +
                       shell_step("third", "echo third"));
  const fs::path dir = tmp_.path() / "slow";
  std::thread running([&] {
    std::map<std::string, std::string> env = signing_env();
    env["ZELK"] = ZELK_BINARY;
    testing::run_program("/bin/sh", {"-c", "echo $$ > zelk.pid; exec \"$ZELK\" skill ./slow"},
                         {tmp_.path(),
                          [&] {
                            auto all = env;
                            all["PATH"] = "/usr/bin:/bin";
                            all["HOME"] = (tmp_.path() / ".home").string();
                            return all;
                          }(),
                          std::nullopt, std::chrono::seconds(120)});
  });
  for (int i = 0; i < 400 && !fs::exists(dir / "step.pid"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(dir / "step.pid"));
  const pid_t zelk_pid = std::stoi(read_file(tmp_.path() / "zelk.pid"));
  const pid_t step_group = getpgid(std::stoi(read_file(dir / "step.pid")));
  ASSERT_EQ(kill(zelk_pid, SIGKILL), 0);
  ASSERT_GT(step_group, 0);
  running.join();
  // The step's process group ended with zelk (killed here only when it did not).
  for (int i = 0; i < 1000 && kill(-step_group, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (kill(-step_group, 0) == 0) {
    ADD_FAILURE() << "the step's process group outlived zelk";
    kill(-step_group, SIGKILL);
  }

  fs::path saved;
  for (const auto& entry : fs::directory_iterator(store() / "runs")) saved = entry.path();
  const std::string run_id = saved.filename().string().substr(0, saved.filename().string().find(".graph-state.json"));
  const std::string bytes = read_file(saved);
  EXPECT_EQ(bytes.back(), '}');
  const std::string script =
      "import json, sys\n"
      "doc = json.load(open(sys.argv[1]))\n"
      "print(list(doc), list(doc['checkpoint']), [s['step_id'] for s in doc['checkpoint']['steps']])\n";
  RunResult loaded = testing::run_program("/usr/bin/python3", {"-c", script, saved.string()}, {});
  EXPECT_EQ(loaded.out,
            "['schema', 'run_id', 'runner_name', 'graph_inputs', 'checkpoint', 'skill_dir'] "
            "['graph_name', 'state', 'steps', 'sync_points', 'journal'] ['first']\n")
      << loaded.err;

  RunResult fresh = zelk({"skill", "./slow"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err, "zelk: skill run failed: graph run " + run_id + " has an unfinished checkpoint at " +
                           saved.string() + "; continue it with --run-id and --answers, or remove it to start again\n");
  EXPECT_EQ(read_file(saved), bytes);

  write_file(dir / "resumed", "");
  const JsonValue doc = run_json({"skill", "./slow", "--run-id", run_id, "--answers", answers("{}")}, 0);
  EXPECT_EQ(at(at(doc, "payload"), "graph_status"), JsonValue("Succeeded"));
  EXPECT_EQ(read_file(dir / "first.log"), "ran\n");
  expect_store_verifies();
}

// Two graphs of a project under runners of one name, run with the same
// inputs, get the same generated run id. While one waits for an answer, a
// fresh run of the other is refused with a refusal that names the waiting
// graph and how to run beside it; following that advice, it runs.
TEST_F(GraphSkillTest, AWaitingRunOfAnotherGraphIsNamedWithTheWayToRunBesideIt) {
  make_graph_skill("a", "flowa", approval_step("gate", "ship"));
  make_graph_skill("b", "flowb", approval_step("gate", "ship"));
  const std::string run_id = at(run_json({"skill", "./a"}, 2), "run_id").as_string();
  const auto before = files();
  RunResult refused = zelk({"skill", "./b"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "zelk: skill run failed: graph run " + run_id + " has an unfinished checkpoint of graph 'flowa' at " +
                             checkpoint(run_id).string() +
                             "; to run graph 'flowb' beside it, give this skill's runner a name of its own: the "
                             "generated run id is made from the runner name and the inputs\n");
  EXPECT_EQ(files(), before);

  const fs::path profile = tmp_.path() / "b/X.yaml";
  std::string text = read_file(profile);
  text.replace(text.find("  flow:\n"), 8, "  review:\n");
  write_file(profile, text);
  const JsonValue beside = run_json({"skill", "./b"}, 2);
  EXPECT_EQ(at(beside, "status"), JsonValue("needs_agent"));
  EXPECT_NE(at(beside, "run_id").as_string(), run_id);
  const JsonValue done = run_json(
      {"skill", "./a", "--run-id", run_id, "--answers", answers(R"({"ship": true})")}, 0);
  EXPECT_EQ(at(done, "status"), JsonValue("sealed"));
}

// A checkout whose path changes between jobs moves its skill: the waiting
// run is then another skill's. Both refusals say the way out, and write
// nothing: from its old path the run continues; removing its checkpoint
// lets the moved skill start again.
TEST_F(GraphSkillTest, AMovedSkillIsToldHowToContinueOrRestartItsWaitingRun) {
  make_graph_skill("job-1/ship", "ship", shell_step("build", "echo built") + approval_step("gate", "ship"));
  const std::string run_id = at(run_json({"skill", "./job-1/ship"}, 2), "run_id").as_string();
  const std::string old_path = fs::canonical(tmp_.path() / "job-1/ship").string();
  fs::rename(tmp_.path() / "job-1", tmp_.path() / "job-2");
  const std::string new_path = fs::canonical(tmp_.path() / "job-2/ship").string();
  const std::string approve = answers(R"({"ship": true})");
  const auto before = files();

  RunResult fresh = zelk({"skill", "./job-2/ship"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err, "zelk: skill run failed: graph run " + run_id + " has an unfinished checkpoint of skill '" +
                           old_path + "' at " + checkpoint(run_id).string() + "; continue it by running skill '" +
                           old_path + "' from that path, or remove the checkpoint to start again; to run skill '" +
                           new_path +
                           "' beside it, give this skill's runner a name of its own: the generated run id is made "
                           "from the runner name and the inputs\n");
  RunResult continued = zelk({"skill", "./job-2/ship", "--run-id", run_id, "--answers", approve});
  EXPECT_EQ(continued.status, 1);
  EXPECT_EQ(continued.err, "zelk: skill run failed: graph run " + run_id + " belongs to skill '" + old_path +
                               "': only that skill can continue it, not skill '" + new_path + "'; run it from '" +
                               old_path + "', or remove the checkpoint at " + checkpoint(run_id).string() +
                               " to start again\n");
  EXPECT_EQ(files(), before);

  // Either way out works: from its old path the run continues ...
  fs::rename(tmp_.path() / "job-2", tmp_.path() / "job-1");
  EXPECT_EQ(at(run_json({"skill", "./job-1/ship", "--run-id", run_id, "--answers", approve}, 0), "status"),
            JsonValue("sealed"));
  // ... and once the checkpoint of its next waiting run is removed, the
  // moved skill starts again.
  EXPECT_EQ(at(run_json({"skill", "./job-1/ship"}, 2), "run_id"), JsonValue(run_id));
  fs::rename(tmp_.path() / "job-1", tmp_.path() / "job-2");
  EXPECT_EQ(zelk({"skill", "./job-2/ship"}).status, 1);
  fs::remove(checkpoint(run_id));
  EXPECT_EQ(at(run_json({"skill", "./job-2/ship"}, 2), "run_id"), JsonValue(run_id));
  EXPECT_EQ(at(parse_json(read_file(checkpoint(run_id))), "skill_dir"), JsonValue(new_path));
  expect_store_verifies();
}

// Two skills whose runners share a name and whose graphs share one too, run
// with the same inputs, share a run id. While one waits for its answer, the
// other may neither start afresh nor continue it: both refusals name the
// skill whose run it is, and write nothing. That skill, however it is named,
// continues it.
TEST_F(GraphSkillTest, AWaitingRunIsContinuedOnlyByTheSkillThatMadeIt) {
  make_graph_skill("a", "same", shell_step("prep", "echo prepared") + approval_step("gate", "ship"));
  make_graph_skill("b", "same", shell_step("prep", "echo prepared") + approval_step("gate", "ship"));
  const std::string run_id = at(run_json({"skill", "./a"}, 2), "run_id").as_string();
  const std::string a = fs::canonical(tmp_.path() / "a").string();
  const std::string b = fs::canonical(tmp_.path() / "b").string();
  EXPECT_EQ(at(parse_json(read_file(checkpoint(run_id))), "skill_dir"), JsonValue(a));
  const std::string approve = answers(R"({"ship": true})");
  const auto before = files();

  RunResult fresh = zelk({"skill", "./b"});
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err, "zelk: skill run failed: graph run " + run_id + " has an unfinished checkpoint of skill '" + a +
                           "' at " + checkpoint(run_id).string() + "; continue it by running skill '" + a +
                           "' from that path, or remove the checkpoint to start again; to run skill '" + b +
                           "' beside it, give this skill's runner a name of its own: the generated run id is made "
                           "from the runner name and the inputs\n");
  EXPECT_EQ(files(), before);
  RunResult continued = zelk({"skill", "./b", "--run-id", run_id, "--answers", approve});
  EXPECT_EQ(continued.status, 1);
  EXPECT_EQ(continued.err, "zelk: skill run failed: graph run " + run_id + " belongs to skill '" + a +
                               "': only that skill can continue it, not skill '" + b + "'; run it from '" + a +
                               "', or remove the checkpoint at " + checkpoint(run_id).string() + " to start again\n");
  EXPECT_EQ(files(), before);

  const JsonValue done =
      run_json({"skill", (tmp_.path() / "a/").string(), "--run-id", run_id, "--answers", approve}, 0);
  EXPECT_EQ(at(done, "status"), JsonValue("sealed"));
  EXPECT_EQ(at(at(done, "closure"), "summary"), JsonValue("graph same completed"));
  EXPECT_EQ(stored_receipts(store()).size(), 3u);
  expect_store_verifies();
}

TEST_F(GraphSkillTest, BadContinuationsAreRefusedAndWriteNothing) {
  make_graph_skill("rel", "release", shell_step("prep", "echo prepared") + approval_step("gate", "ship"));
  const std::string run_id = at(run_json({"skill", "./rel"}, 2), "run_id").as_string();
  const std::string path = checkpoint(run_id).string();
  const std::string answers_path = (tmp_.path() / "answers.json").string();
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> answers_text;
    std::string error;
    int status = 1;
  };
  const Case cases[] = {
      {{"--run-id", run_id}, std::nullopt, "zelk skill --run-id requires --answers", 64},
      {{"--answers", answers_path}, "{}", "zelk skill --answers requires --run-id", 64},
      {{"--run-id", run_id, "--answers", answers_path}, "[1]", "skill run failed: answers file must be a JSON object"},
      {{"--run-id", run_id, "--answers", answers_path},
       R"({"answers": null})",
       "skill run failed: answers field must be a JSON object"},
      {{"--run-id", "other", "--answers", answers_path},
       "{}",
       "runtime I/O failed while reading " + checkpoint("other").string() + ": No such file or directory (os error 2)"},
      {{"--run-id", run_id, "--answers", (tmp_.path() / "missing.json").string()},
       std::nullopt,
       "runtime I/O failed while reading " + (tmp_.path() / "missing.json").string() +
           ": No such file or directory (os error 2)"},
      {{"--run-id", run_id, "--answers", answers_path, "--runner", "other"},
       "{}",
       "skill run failed: graph state runner_name mismatch for run " + run_id + ": expected other, got flow"},
  };
  // A second runner of the same graph under another name.
  const fs::path profile = tmp_.path() / "rel/X.yaml";
  std::string text = read_file(profile);
  const std::string graph_part = text.substr(text.find("    type: graph"));
  text.replace(text.find("  flow:\n"), 8, "  flow:\n    default: true\n");
  text += "  other:\n" + graph_part;
  write_file(profile, text);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    fs::remove(answers_path);
    if (c.answers_text) write_file(answers_path, *c.answers_text);
    const auto before = files();
    std::vector<std::string> args = {"skill", "./rel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = zelk(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "zelk: " + c.error + "\n");
    EXPECT_EQ(files(), before);
  }

  // A graph renamed under its checkpoint, and a checkpoint that is not one.
  const std::string saved = read_file(path);
  write_file(answers_path, "{}");
  write_file(profile, text.replace(text.find("name: release"), 13, "name: renamed"));
  RunResult renamed = zelk({"skill", "./rel", "--run-id", run_id, "--answers", answers_path});
  EXPECT_EQ(renamed.err, "zelk: checkpoint graph 'release' cannot resume graph 'renamed'\n");
  EXPECT_EQ(read_file(path), saved);
  write_file(path, saved.substr(0, saved.size() - 1));
  RunResult malformed = zelk({"skill", "./rel", "--run-id", run_id, "--answers", answers_path});
  EXPECT_EQ(malformed.status, 1);
  EXPECT_THAT(malformed.err, HasSubstr("zelk: skill run failed: graph state file " + path +
                                       " is malformed; the run cannot resume safely without a valid checkpoint: "));
  EXPECT_FALSE(fs::exists(store()) && !stored_receipts(store()).empty());
}

}  // namespace
}  // namespace zelk
