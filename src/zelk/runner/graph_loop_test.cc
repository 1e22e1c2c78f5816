/*
 * Runs whole graphs through the loop and checks what comes out: step runs, journal, sync points,
 * receipts and errors. Graphs are written as YAML text and read by the real parser, while the
 * skills and tools they name are files laid out in a temporary directory. The fixture's one run
 * context is shared by the runs of a test, so a policy, adapter table or setting changed for one
 * run holds for the next until it is changed back. A run from main returns nothing but its error
 * when it fails, so tests that inspect a stopped run call run_graph on a state they own. The last
 * two tests need no run and check the concurrency setting and input binding alone.
 */
#include "zelk/runner/graph_loop.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/json_value_read.h"
#include "zelk/parser/yaml_loader.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/runner/adapter_steps.h"
#include "zelk/runner/effect_family_testing.h"
#include "zelk/runner/fanout.h"
#include "zelk/runner/step_run_testing.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using adapters::RuntimeError;
using base::JsonObject;
using base::JsonValue;
using kernel::SequentialGraphStatus;
using kernel::SequentialGraphStepStatus;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Uses EXPECT rather than ASSERT because a function that returns a value cannot use ASSERT's bare
// return. Text that does not load or validate marks the test failed and yields an empty graph, so
// the caller goes on and may report further mismatches that all stem from the bad YAML.
parser::GraphDefinition graph_of(const std::string& yaml) {
  auto document = parser::load_graph_yaml(yaml);
  EXPECT_TRUE(document.has_value()) << (document ? "" : document.error().message());
  // A document that failed to load is replaced by an empty object, because dereferencing an
  // expected that holds an error is undefined behaviour.
  auto graph = parser::validate_graph(document ? *document : JsonObject{});
  EXPECT_TRUE(graph.has_value()) << (graph ? "" : graph.error().message());
  return graph ? *graph : parser::GraphDefinition{};
}

// A cli-tool step running `script` under /bin/sh, in YAML flow form.
std::string shell_step(const std::string& id, const std::string& script, const std::string& extra = "") {
  // The script sits between YAML single quotes, which keep backslashes as they are but end at the
  // next single quote, so a script must not contain one. `extra` goes inside the flow mapping and
  // therefore has to start with a comma, as in ", fanout_group: g".
  return "  - {id: " + id + ", run: {type: cli-tool, command: /bin/sh, args: [-c, '" + script + "']}" + extra + "}\n";
}

// Keeps the order in which events were appended, so comparing the whole list checks the sequence
// of events as well as their presence.
std::vector<std::string> journal_messages(const GraphRunState& state) {
  std::vector<std::string> messages;
  for (const JournalEntry& entry : state.journal.entries) messages.push_back(entry.event.message);
  return messages;
}

// Gives each run as "id#attempt" in the order the runs were appended. A step tried three times
// appears as flaky#1, flaky#2 and flaky#3.
std::vector<std::string> run_step_ids(const GraphRunState& state) {
  std::vector<std::string> ids;
  for (const StepRun& run : state.step_runs) ids.push_back(run.step_id + "#" + std::to_string(run.attempt));
  return ids;
}

// An unknown id records a failure before the fallback is returned, so a misspelt id cannot pass a
// check that expects kPending.
SequentialGraphStepStatus status_of(const GraphRunState& state, const std::string& id) {
  for (const auto& step : state.state.steps)
    if (step.step_id == id) return step.status;
  ADD_FAILURE() << "no step " << id;
  return SequentialGraphStepStatus::kPending;
}

// GoogleTest builds a new fixture for each test, so the directory and context changes of one test
// do not reach another. Within a test they add up from run to run.
class GraphLoop : public ::testing::Test {
 protected:
  GraphLoop() {
    // A fixed time makes the run's timestamps predictable, so a step's completed_at can be
    // compared with it exactly.
    context_.run_timestamp = "2024-05-01T10:00:00.000Z";
    // The run environment starts with PATH alone, which the scripts need to find sleep, touch and
    // cat. Settings such as ZELK_MAX_FANOUT_CONCURRENCY are unset unless a test adds them,
    // whatever the environment of the test process holds.
    context_.env = base::Environment(base::Environment::Map{{"PATH", "/usr/bin:/bin"}});
  }

  // Resolves symbolic links in the temporary path, so that paths built from it are absolute and in
  // their real form. fs::canonical throws when the path does not exist, so the directory has to be
  // there first.
  fs::path base_dir() const { return fs::canonical(dir_.path()); }

  // A nested skill directory whose one runner is a local command.
  void make_cli_skill(const std::string& name, const std::string& script) {
    // The skill's directory bears its name, and that is how a graph refers to it: "skill: first"
    // from the base directory, "../first" from a graph in a sibling directory.
    write_file(dir_.path() / name / "SKILL.md", "---\nname: " + name + "\ndescription: test\n---\n");
    // As in shell_step, the script is placed in YAML single quotes and must not contain one.
    write_file(dir_.path() / name / "X.yaml", "skill: " + name +
                                                  "\nrunners:\n  main:\n    type: cli-tool\n"
                                                  "    command: /bin/sh\n    args: ['-c', '" +
                                                  script + "']\n");
  }

  // Runs with the context as the test has set it up to this point. On an error the state is gone
  // with the result, so a test that needs the journal or step runs of a stopped run cannot use
  // this.
  std::expected<GraphRunResult, RuntimeError> run(const parser::GraphDefinition& graph, ResolutionHost& host) {
    return run_graph_from_main(context_, base_dir(), graph, host);
  }

  TempDir dir_;
  GraphRunContext context_;
  // Leaves requests unanswered: an approval put to this host ends as "requires resolution", which
  // blocks a plain step and fails a fanout branch.
  SilentResolutionHost silent_;
};

TEST_F(GraphLoop, StepsRunInOrderReadEarlierOutputsAndSealOneGraphReceipt) {
  // The shell removes the backslashes and prints {"count": 2}, which becomes the step's outputs.
  // The next step's context maps plan.count to the input `prior`, its command reads that as
  // ZELK_INPUT_PRIOR, and so it prints "got 2".
  const auto graph = graph_of("name: pipeline\nsteps:\n" + shell_step("plan", R"(echo {\"count\": 2})") +
                              shell_step("act", "echo got $ZELK_INPUT_PRIOR", ", context: {prior: plan.count}"));
  auto result = run(graph, silent_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->state.state.status, SequentialGraphStatus::kSucceeded);
  EXPECT_EQ(run_step_ids(result->state), (std::vector<std::string>{"plan#1", "act#1"}));
  EXPECT_EQ(result->state.step_runs[1].output.stdout_text, "got 2\n");
  EXPECT_EQ(journal_messages(result->state),
            (std::vector<std::string>{"step plan started", "step plan completed", "step act started",
                                      "step act completed", "graph pipeline completed"}));
  EXPECT_EQ(result->receipt.seal.reason_code.str(), "graph_closed");
  ASSERT_TRUE(result->receipt.lineage.has_value());
  // The graph receipt has one child for each of the two step runs.
  EXPECT_EQ(result->receipt.lineage->children.size(), 2u);
  // Every transition of the run carries the one run timestamp.
  for (const auto& step : result->state.state.steps) EXPECT_EQ(step.completed_at, context_.run_timestamp);
}

TEST_F(GraphLoop, AStepLimitReturnsAfterEachStepAndThePassAfterTheLastCompletes) {
  const auto graph = graph_of("name: g\nsteps:\n" + shell_step("a", "true") + shell_step("b", "true"));
  context_.policy.step_limit = 1;
  GraphRunState state = build_graph_plan_inputs(graph);
  std::vector<SequentialGraphStatus> statuses;
  // Pass 1 runs a and pass 2 runs b, each returning with the graph still running because the limit
  // stops the loop before the planner can declare the end. Pass 3 finds no step left, runs nothing
  // and completes the graph, so the step run counts are 1, 2 and 2.
  for (int pass = 0; pass < 3; ++pass) {
    auto ran = run_graph(state, context_, base_dir(), graph, silent_);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    statuses.push_back(state.state.status);
    EXPECT_EQ(state.step_runs.size(), std::min(pass + 1, 2));
  }
  EXPECT_EQ(statuses,
            (std::vector<SequentialGraphStatus>{SequentialGraphStatus::kRunning, SequentialGraphStatus::kRunning,
                                                SequentialGraphStatus::kSucceeded}));
  // A limit of zero is reached before the first step: the call succeeds and not even a start event
  // is journaled.
  context_.policy.step_limit = 0;
  GraphRunState untouched = build_graph_plan_inputs(graph);
  ASSERT_TRUE(run_graph(untouched, context_, base_dir(), graph, silent_).has_value());
  EXPECT_TRUE(untouched.journal.entries.empty());
}

// The first branch waits for the second one's mark, so it can only succeed
// when both run at once; the results are still applied in branch order.
TEST_F(GraphLoop, ParallelWavesApplyResultsInBranchOrder) {
  // The path is absolute, so both scripts mean the same file whatever directory each one runs in.
  const fs::path mark = base_dir() / "second-done";
  // The wait is bounded: 100 turns of 0.05 seconds are about 5 seconds of sleep. If the mark has
  // not appeared by then, the closing `test -e` fails the branch, so a loss of parallelism shows
  // up as a failed test and not as a hang.
  make_cli_skill("first", "i=0; while [ ! -e " + mark.string() +
                              " ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; "
                              "test -e " +
                              mark.string() + " && echo first");
  make_cli_skill("second", "touch " + mark.string() + "; echo second");
  make_cli_skill("third", "echo third");
  const auto graph = graph_of(
      "name: waves\nfanout: {groups: {all: {strategy: all}}}\nsteps:\n"
      "  - {id: one, skill: first, fanout_group: all}\n  - {id: two, skill: second, fanout_group: all}\n"
      "  - {id: three, skill: third, fanout_group: all}\n");
  context_.policy.fanout_mode = FanoutMode::kParallelWaves;
  // A limit of two is the least that lets the first two branches overlap. The third then has to
  // wait for a later wave, so the test also covers a group larger than the limit.
  context_.env.set("ZELK_MAX_FANOUT_CONCURRENCY", "2");
  auto result = run(graph, silent_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(run_step_ids(result->state), (std::vector<std::string>{"one#1", "two#1", "three#1"}));
  EXPECT_EQ(result->state.step_runs[0].output.stdout_text, "first\n");
  // All three starts come before the first completion, even that of the third branch, which does
  // not fit in the first wave. The completions follow branch order, although `second` must create
  // its mark before `first` can finish.
  EXPECT_EQ(
      journal_messages(result->state),
      (std::vector<std::string>{"step one started", "step two started", "step three started", "step one completed",
                                "step two completed", "step three completed", "graph waves completed"}));
  ASSERT_EQ(result->state.sync_points.size(), 1u);
  EXPECT_EQ(result->state.sync_points[0].branch_receipts.size(), 3u);
}

// A nested graph runs under its run's fanout mode: its branches too can only
// succeed together.
TEST_F(GraphLoop, NestedGraphsTakeTheirRunsFanoutMode) {
  const fs::path mark = base_dir() / "second-done";
  make_cli_skill("first", "i=0; while [ ! -e " + mark.string() +
                              " ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done; "
                              "test -e " +
                              mark.string());
  make_cli_skill("second", "touch " + mark.string());
  // Skill paths in a nested graph are resolved from that graph's own directory, hence "../first"
  // to reach the sibling skills.
  write_file(dir_.path() / "inner" / "X.yaml",
             "skill: inner\nrunners:\n  main:\n    type: graph\n    graph:\n      name: inner\n"
             "      fanout: {groups: {all: {strategy: all}}}\n      steps:\n"
             "        - {id: one, skill: ../first, fanout_group: all}\n"
             "        - {id: two, skill: ../second, fanout_group: all}\n");
  context_.policy.fanout_mode = FanoutMode::kParallelWaves;
  context_.env.set("ZELK_MAX_FANOUT_CONCURRENCY", "2");
  auto result = run(graph_of("name: outer\nsteps:\n  - {id: sub, skill: inner}\n"), silent_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The outer step's standard output is the nested run's summary as JSON. Under strategy `all` a
  // "Succeeded" there means that both inner branches succeeded, which needs them to overlap.
  const JsonValue nested = *base::deserialize_json_value(result->state.step_runs.at(0).output.stdout_text);
  EXPECT_EQ(*nested.find("graph_status"), JsonValue("Succeeded"));
}

TEST_F(GraphLoop, SkillRunsRunBranchesOneAtATimeWhateverTheConcurrency) {
  make_cli_skill("first", "test -e marker || { echo missing >&2; exit 1; }");
  make_cli_skill("second", "touch marker");
  const auto graph = graph_of(
      "name: seq\nfanout: {groups: {g: {strategy: any}}}\nsteps:\n"
      "  - {id: one, skill: first, fanout_group: g}\n"
      "  - {id: two, skill: second, fanout_group: g}\n");
  context_.env.set("ZELK_MAX_FANOUT_CONCURRENCY", "8");
  auto result = run(graph, silent_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // One at a time, in branch order: the first branch never sees the second's file.
  EXPECT_EQ(result->state.step_runs[0].output.stderr_text, "missing\n");
  // Strategy `any` is satisfied by one success, so a failed branch keeps its failed status while
  // the graph as a whole succeeds.
  EXPECT_EQ(status_of(result->state, "one"), SequentialGraphStepStatus::kFailed);
  EXPECT_EQ(status_of(result->state, "two"), SequentialGraphStepStatus::kSucceeded);
}

TEST_F(GraphLoop, ApprovalsFailClosed) {
  // `error` is the exact message that ends the run, or nothing when the gate is approved. `events`
  // is the full journal up to that point, so a blocked gate is expected to show its start and no
  // completion.
  struct Case {
    const char* name;
    const char* answers;  // the harness answer document
    std::optional<std::string> error;
    std::vector<std::string> events;
  };
  // Refusals come in two kinds. A denied or unanswered gate is a block, while an answer of the
  // wrong shape, here the text "yes", is an invalid configuration and is not read as consent.
  const Case cases[] = {
      {"approved",
       R"({"approvals": {"ship": true}})",
       std::nullopt,
       {"step gate started", "step gate completed", "graph approvals completed"}},
      {"denied",
       R"({"approvals": {"ship": {"approved": false, "actor": "agent"}}})",
       "graph step 'gate' is blocked: approval ship denied",
       {"step gate started"}},
      {"unanswered", "{}", "graph step 'gate' is blocked: approval ship requires resolution", {"step gate started"}},
      {"not a boolean",
       R"({"approvals": {"ship": "yes"}})",
       "graph step 'gate' has invalid run configuration: receipt validation failed: harness fixture approval answer "
       "for request ship gate ship: must be a boolean or object with a boolean approved field",
       {"step gate started"}},
  };
  const auto graph = graph_of(
      "name: approvals\nsteps:\n  - {id: gate, run: {type: approval}, inputs: {gate_id: ship, reason: release}}\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const JsonObject answers = base::deserialize_json_value(c.answers)->as_object();
    HarnessFixtureHost host(answers);
    GraphRunState state = build_graph_plan_inputs(graph);
    // The state is kept outside the call, so the journal and step runs can be examined after an
    // error.
    auto ran = run_graph(state, context_, base_dir(), graph, host);
    if (c.error) {
      ASSERT_FALSE(ran.has_value());
      EXPECT_EQ(ran.error().message(), *c.error);
      // A gate that does not pass leaves no step run behind. Its start event is the one trace in
      // the state checked here.
      EXPECT_TRUE(state.step_runs.empty());
      EXPECT_EQ(journal_messages(state), c.events);
      continue;
    }
    // Only the approved case gets here. The graph is run a second time from a fresh state, this
    // time through to its end and its sealed receipt, and the result is what the checks below
    // read.
    auto result = run(graph, host);
    ASSERT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(journal_messages(result->state), c.events);
    const JsonValue& data = *result->state.step_runs[0].outputs.at("approval").find("data");
    EXPECT_EQ(*data.find("status"), JsonValue("approved"));
    // The answer was a bare `true`, which names no actor, and the recorded actor is then "human".
    // The object form can name one, as the denied case does.
    EXPECT_EQ(*data.find("actor"), JsonValue("human"));
  }
}

TEST_F(GraphLoop, AnApprovalInABranchThatIsNotApprovedIsAFailedBranch) {
  const auto graph = graph_of(
      "name: branches\nfanout: {groups: {g: {strategy: any}}}\nsteps:\n"
      "  - {id: ask, run: {type: approval}, inputs: {gate_id: ship, reason: r}, fanout_group: g}\n" +
      shell_step("work", "echo done", ", fanout_group: g"));
  auto result = run(graph, silent_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(status_of(result->state, "ask"), SequentialGraphStepStatus::kFailed);
  // The error that would end the run in a plain step becomes the standard error of the failed
  // branch. The other branch still runs, and its single success satisfies strategy `any`.
  EXPECT_EQ(result->state.step_runs[0].output.stderr_text,
            "graph step 'ask' is blocked: approval ship requires resolution");
  ASSERT_EQ(result->state.sync_points.size(), 1u);
  EXPECT_EQ(result->state.sync_points[0].success_count, 1u);
}

TEST_F(GraphLoop, AFailingStepIsRetriedUntilItsLimitThenEndsTheRun) {
  const auto graph =
      graph_of("name: retry\nsteps:\n" + shell_step("flaky", "echo nope >&2; exit 1", ", retry: {max_attempts: 3}"));
  GraphRunState state = build_graph_plan_inputs(graph);
  auto ran = run_graph(state, context_, base_dir(), graph, silent_);
  ASSERT_FALSE(ran.has_value());
  // Standard error is passed on as written, so the newline that echo adds is part of the message.
  EXPECT_EQ(ran.error().message(), "skill 'flaky' failed: nope\n");
  // max_attempts counts the first try too: 3 means one try and two retries, not three retries.
  // Each attempt keeps its own step run.
  EXPECT_EQ(run_step_ids(state), (std::vector<std::string>{"flaky#1", "flaky#2", "flaky#3"}));
  EXPECT_EQ(state.state.steps[0].attempts, 3u);
  // Entry 0 is the start of the first attempt, so entry 1 is that attempt's closing event. A
  // failed attempt closes with a warning.
  EXPECT_EQ(state.journal.entries[1].event.type, ExecutionEventType::kWarning);
}

TEST_F(GraphLoop, WhenSkippedFanoutMembersNeverRunAndAWhollySkippedGroupProceeds) {
  // `mode` prints the kind "quick", so of the guarded steps only `fast` meets its condition. That
  // leaves group `some` with one of its two members and group `none` with no member at all.
  const auto graph =
      graph_of("name: skip\nfanout: {groups: {some: {strategy: all}, none: {strategy: all}}}\nsteps:\n" +
               shell_step("mode", R"(echo {\"kind\": \"quick\"})") +
               shell_step("fast", "echo fast", ", fanout_group: some, when: {field: mode.kind, equals: quick}") +
               shell_step("slow", "echo slow", ", fanout_group: some, when: {field: mode.kind, equals: thorough}") +
               shell_step("deep", "echo deep", ", fanout_group: none, when: {field: mode.kind, equals: thorough}") +
               shell_step("done", "echo finished"));
  auto result = run(graph, silent_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(run_step_ids(result->state), (std::vector<std::string>{"mode#1", "fast#1", "done#1"}));
  EXPECT_EQ(status_of(result->state, "slow"), SequentialGraphStepStatus::kSkipped);
  EXPECT_EQ(status_of(result->state, "deep"), SequentialGraphStepStatus::kSkipped);
  // Only `some` reaches a sync point, and it counts the one branch that was left, not the two
  // declared. The emptied group adds no sync point and does not hold up `done`.
  ASSERT_EQ(result->state.sync_points.size(), 1u);
  EXPECT_EQ(result->state.sync_points[0].branch_count, 1u);
}

TEST_F(GraphLoop, AGuardThatDoesNotHoldBlocksItsStepBeforeItStarts) {
  const auto graph = graph_of(
      "name: guarded\npolicy: {guards: [{step: ship, field: check.verdict, equals: ok}]}\n"
      "steps:\n" +
      shell_step("check", R"(echo {\"verdict\": \"bad\"})") + shell_step("ship", "echo shipped"));
  GraphRunState state = build_graph_plan_inputs(graph);
  auto ran = run_graph(state, context_, base_dir(), graph, silent_);
  ASSERT_FALSE(ran.has_value());
  // The expected value is printed as JSON, which is why ok stands in quotes here.
  EXPECT_EQ(ran.error().message(), R"(graph step 'ship' is blocked: guard 'ship' expected "ok")");
  // The guard is checked before the step starts, so the step stays pending and is not marked
  // failed. `check` itself succeeded; it is its output that stops `ship`.
  EXPECT_EQ(status_of(state, "ship"), SequentialGraphStepStatus::kPending);
}

TEST_F(GraphLoop, BlockedRunsAreSealedOnlyUnderTheirPolicy) {
  const auto graph = graph_of("name: stop\nsteps:\n" + shell_step("a", "true") +
                              "  - {id: gate, run: {type: approval}, inputs: {gate_id: g, reason: r}}\n");
  // With the policy as the fixture leaves it, the stop comes back as a GraphBlocked error and no
  // receipt is returned.
  auto unsealed = run(graph, silent_);
  ASSERT_FALSE(unsealed.has_value());
  EXPECT_EQ(unsealed.error().kind(), RuntimeError::Kind::kGraphBlocked);
  context_.policy.seal_on_block = true;
  auto sealed = run(graph, silent_);
  // Once stops are sealed, a blocked run comes back as a result and not as an error. Callers then
  // have to read the seal's reason code to tell it from a finished run.
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_EQ(sealed->receipt.seal.reason_code.str(), "graph_blocked");
  // The seal's summary carries the reason for the stop, while the journal message below names just
  // the step.
  EXPECT_EQ(sealed->receipt.seal.summary.str(), "graph stop blocked at gate: approval g requires resolution");
  EXPECT_EQ(journal_messages(sealed->state).back(), "graph stop blocked at gate");
}

TEST_F(GraphLoop, UnbuiltStepKindsAndAdaptersAreRefusedByName) {
  struct Case {
    std::string step;
    std::string error;
  };
  write_file(dir_.path() / "remote" / "X.yaml",
             "skill: remote\nrunners:\n  main:\n    type: a2a\n    agent_card_url: https://example.test/card\n    task: t\n");
  const Case cases[] = {
      // A host that answers nothing leaves the act blocked under the graph's key.
      {"{id: s, run: {type: agent-task}}", "graph step 's' is blocked: agent act agent_task.g.output requires resolution"},
      {"{id: s, skill: remote}",
       "unsupported source kind 'a2a'"},
      {"{id: s, run: {type: Tool}}", "graph step 's' uses unsupported run type 'Tool'"},
  };
  context_.policy.adapters = &skill_run_adapter_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    // graph_of accepts all three graphs, since it would fail the test otherwise. The refusals
    // therefore come from running the step and not from reading the graph.
    auto result = run(graph_of("name: g\nsteps:\n  - " + c.step + "\n"), silent_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
}

// Tool steps run their catalog tool directly, in every context: the tool's
// artifact contract reshapes its standard output before the step's outputs
// are mapped, and a tool that cannot run gives a failed step.
TEST_F(GraphLoop, ToolStepsRunTheirCatalogToolAndItsArtifactContract) {
  const fs::path tools = base_dir() / "tools";
  // Puts a tool's manifest at ns/<dir>/manifest.json under the tool root, where the name
  // "ns.<dir>" finds it. `source` and `zelk` are pasted in as raw JSON and have to be complete
  // values.
  auto add_tool = [&](const std::string& dir, const std::string& source, const std::string& zelk) {
    write_file(tools / "ns" / dir / "manifest.json",
               R"({"name":")" + dir + R"(","source":)" + source + R"(,"inputs":{},"zelk":)" + zelk + "}");
  };
  // `wrap_as` keeps the printed fields and adds the whole output under the given name: {"n":1}
  // gains "result":{"data":{"n":1}}.
  add_tool("wrap", R"({"type":"cli-tool","command":"/bin/sh","args":["-c","printf '{\"n\":1}'"]})",
           R"({"artifacts":{"wrap_as":"result"}})");
  // `named_emits` wraps only the fields it lists. Here `a` turns into {"data":1}, and `b`, which
  // is not listed, passes through unchanged.
  add_tool("named", R"({"type":"cli-tool","command":"/bin/sh","args":["-c","printf '{\"a\":1,\"b\":2}'"]})",
           R"({"artifacts":{"named_emits":{"a":"first"}}})");
  add_tool("remote", R"({"type":"mcp","server":{"command":"/bin/true"},"tool":"t"})", "{}");
  context_.env.set("ZELK_TOOL_ROOTS", tools.string());

  auto reshaped = run(graph_of("name: g\nsteps:\n  - {id: w, tool: ns.wrap}\n  - {id: n, tool: ns.named}\n"), silent_);
  ASSERT_TRUE(reshaped.has_value()) << reshaped.error().message();
  EXPECT_EQ(reshaped->state.state.status, SequentialGraphStatus::kSucceeded);
  ASSERT_EQ(reshaped->state.step_runs.size(), 2u);
  EXPECT_EQ(reshaped->state.step_runs[0].skill, "tool:ns.wrap");
  EXPECT_EQ(reshaped->state.step_runs[0].output.stdout_text, R"({"n":1,"result":{"data":{"n":1}}})");
  EXPECT_EQ(reshaped->state.step_runs[1].output.stdout_text, R"({"a":{"data":1},"b":2})");
  EXPECT_EQ(reshaped->receipt.lineage->children.size(), 2u);

  // A failed step ends a run from main with its standard error.
  const std::pair<std::string, std::string> failing[] = {
      {"ns.missing", "Imported tool 'ns.missing' was not found in configured tool catalogs."},
      {"ns.remote", "Resolved catalog tool 'remote' uses the mcp adapter, which this runtime does not run itself."},
  };
  for (const auto& [tool, stderr_text] : failing) {
    SCOPED_TRACE(tool);
    auto failed = run(graph_of("name: g\nsteps:\n  - {id: t, tool: " + tool + "}\n"), silent_);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "skill 't' failed: " + stderr_text);
  }
}

// A nested skill served by an external adapter runs through the adapter
// table; a host-resolution frame puts its request to the run's host, whose
// answer is recorded beside it.
TEST_F(GraphLoop, ExternalAdapterSkillsRunThroughTheTableAndAskTheHost) {
  const fs::path skill = base_dir() / "ext";
  write_file(skill / "SKILL.md", "---\nname: ext\ndescription: test\n---\n");
  write_file(skill / "X.yaml", "skill: ext\nrunners:\n  main:\n    type: external-adapter\n"
                               "    external_adapter_manifest_path: adapter/manifest.json\n");
  const std::string frame =
      R"({"schema":"zelk.external_adapter.host_resolution.v1","protocol_version":"zelk.external_adapter.v1",)"
      R"("frame_id":"f1","invocation_id":"external_adapter.main.invoke","adapter_id":"acme.ask",)"
      R"("request":{"kind":"approval","id":"q1","gate":{"id":"deploy","reason":"ship"}},"requested_at":"t"})";
  // The script reads its whole input before it prints, so the side that writes the request does
  // not meet a closed pipe. The frame is passed as an argument to '%s', which keeps printf from
  // interpreting percent signs or backslashes in it, and its single quotes mean the frame must
  // contain none.
  write_file(skill / "adapter" / "run.sh", "cat > /dev/null\nprintf '%s' '" + frame + "'\n");
  write_file(skill / "adapter" / "manifest.json",
             R"({"schema":"zelk.external_adapter.manifest.v1","protocol_version":"zelk.external_adapter.v1",)"
             R"("adapter_id":"acme.ask","name":"Ask","version":"1","supported_source_types":["external-adapter"],)"
             R"("transport":{"kind":"process","command":"/bin/sh","args":[")" +
                 (skill / "adapter" / "run.sh").string() +
                 R"("]},"timeouts":{"startup_ms":1,"invocation_ms":20000},)"
                 R"("sandbox_intent":{"profile":"readonly","network":false,"cwd_policy":"skill-directory"}})");
  context_.policy.adapters = &skill_run_adapter_table();
  const auto graph = graph_of("name: g\nsteps:\n  - {id: ask, skill: ext}\n");
  // The step's output is a failure (the adapter did not finish), which ends
  // this run; the host has seen the request and, when it answered, the answer.
  const JsonObject answers = base::deserialize_json_value(R"({"approvals":{"deploy":true}})")->as_object();
  const JsonObject none;
  // Each expected event is its kind, message and payload joined by spaces. The payload's keys come
  // out sorted, so the request reads gate, id, kind although the frame sends kind first.
  const std::pair<const JsonObject*, std::vector<std::string>> hosts[] = {
      {&answers,
       {R"(resolution_requested external adapter step 'ask' requested host resolution {"payload":{"gate":)"
        R"({"id":"deploy","reason":"ship"},"id":"q1","kind":"approval"},"step_id":"ask"})",
        R"(resolution_resolved external adapter step 'ask' host resolution resolved )"
        R"({"payload":{"actor":"human","payload":true},"step_id":"ask"})"}},
      {&none,
       {R"(resolution_requested external adapter step 'ask' requested host resolution {"payload":{"gate":)"
        R"({"id":"deploy","reason":"ship"},"id":"q1","kind":"approval"},"step_id":"ask"})"}},
  };
  for (const auto& [document, expected] : hosts) {
    testing::RecordingHost host(*document);
    auto result = run(graph, host);
    ASSERT_FALSE(result.has_value());
    // The error is the same whether or not the host answered, because the answer does not resume
    // the adapter within this run. The recorded events alone tell the two cases apart.
    EXPECT_EQ(result.error().message(), "skill 'ask' failed: external adapter requested host resolution");
    std::vector<std::string> resolution_events;
    for (const std::string& event : host.events) {
      // Other events, such as the start of the step, are left out so that the comparison covers
      // just the request and its answer, in that order.
      if (event.starts_with("resolution_")) resolution_events.push_back(event);
    }
    EXPECT_EQ(resolution_events, expected);
  }
}

// Local commands and nested http and mcp skills alike get the run's child
// environment map, the command's own snapshot (its TMPDIR and
// proxies) and the run's credentials.
TEST_F(GraphLoop, EveryAdapterRequestCarriesTheRunsEnvironmentMapsStateDirectoriesAndCredentials) {
  std::vector<adapters::AdapterRequest> seen;
  // Stands in for three adapters: it starts no process and opens no connection, but keeps the
  // request as the loop built it. The commands, URLs and paths in this test therefore need not
  // exist.
  auto capture = [&](adapters::AdapterRequest request) -> AdapterResult {
    seen.push_back(std::move(request));
    adapters::SkillOutput output;
    output.stdout_text = "ok";
    return output;
  };
  const AdapterTable table = {{"cli-tool", capture}, {"http", capture}, {"mcp", capture}};
  // The policy holds a plain pointer, so the table has to outlive the runs that use it.
  context_.policy.adapters = &table;
  // These variables differ from those of the run environment, so a request that mixed up the two
  // maps would fail one of the comparisons below.
  context_.command_env =
      base::Environment(base::Environment::Map{{"HTTPS_PROXY", "http://proxy.test:3128"}, {"TMPDIR", "/srv/tmp"}});
  context_.credential.process_env = {{"API_TOKEN", "token-value"}};
  context_.protected_paths = {{"/work/project/.zelk", "/work/store"}, {"/work/tools/t/manifest.json"}, {}};
  write_file(dir_.path() / "remote" / "X.yaml",
             "skill: remote\nrunners:\n  main:\n    type: http\n    url: https://example.test/x\n");
  write_file(dir_.path() / "server" / "X.yaml",
             "skill: server\nrunners:\n  main:\n    type: mcp\n    server:\n      command: srv\n    tool: t\n");
  const auto graph = graph_of("name: g\nsteps:\n" + shell_step("local", "true") +
                              "  - {id: remote, skill: remote}\n  - {id: server, skill: server}\n");
  auto result = run(graph, silent_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The loop below indexes `kinds` by position, so the count has to be settled first. The requests
  // arrive in step order: local, remote, server.
  ASSERT_EQ(seen.size(), 3u);
  const parser::SourceKind kinds[] = {parser::SourceKind::kCliTool, parser::SourceKind::kHttp,
                                      parser::SourceKind::kMcp};
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].source.type, kinds[i]);
    EXPECT_EQ(seen[i].env.vars(), context_.env.vars());
    EXPECT_EQ(seen[i].command_env.vars(), context_.command_env.vars());
    EXPECT_EQ(seen[i].protected_paths, context_.protected_paths);
    EXPECT_EQ(seen[i].credential.process_env, context_.credential.process_env);
  }
}

// A cli-tool step runs under its own run.sandbox when it declares one, else
// under the sandbox its graph's runner declares, else unconfined. A nested
// graph's steps are its own runner's: they take its sandbox, or none, never
// the outer graph's.
TEST_F(GraphLoop, CliToolStepsRunUnderTheirOwnSandboxElseTheirGraphs) {
  std::vector<adapters::AdapterRequest> seen;
  auto capture = [&](adapters::AdapterRequest request) -> AdapterResult {
    seen.push_back(std::move(request));
    return adapters::SkillOutput{};
  };
  const AdapterTable table = {{"cli-tool", capture}};
  context_.policy.adapters = &table;
  // `sandbox` is inserted between two lines of the runner's YAML. It must be a whole line,
  // indented by four spaces and ending in a newline, or be empty to declare none.
  auto nested_graph = [&](const std::string& name, const std::string& sandbox) {
    write_file(dir_.path() / name / "X.yaml", "skill: " + name + "\nrunners:\n  main:\n    type: graph\n" + sandbox +
                                                  "    graph:\n      name: " + name + "\n      steps:\n        - "
                                                  "{id: deep, run: {type: cli-tool, command: 'true'}}\n");
  };
  nested_graph("boxed", "    sandbox: {profile: network}\n");
  nested_graph("bare", "");
  const auto graph = graph_of(
      "name: g\nsteps:\n"
      "  - {id: own, run: {type: cli-tool, command: 'true',\n"
      "                   sandbox: {profile: workspace-write, writable_paths: [out]}}}\n"
      "  - {id: plain, run: {type: cli-tool, command: 'true'}}\n"
      "  - {id: boxed, skill: boxed}\n  - {id: bare, skill: bare}\n");
  // Empties `seen` after reading it, so each call reports just the requests made since the call
  // before. Without that the second comparison would also see the first run's steps.
  auto profiles = [&] {
    std::vector<std::string> out;
    for (const adapters::AdapterRequest& r : seen) {
      const std::string_view profile =
          r.source.sandbox ? kernel::sandbox_profile_name(r.source.sandbox->profile) : std::string_view("none");
      out.push_back(r.name + ":" + std::string(profile));
    }
    seen.clear();
    return out;
  };
  parser::SourceSandbox readonly;
  readonly.profile = kernel::SandboxProfile::kReadonly;
  context_.graph_sandbox = readonly;
  ASSERT_TRUE(run(graph, silent_).has_value());
  // With a readonly outer sandbox, `own` keeps its own profile and `plain` takes the graph's. The
  // two `deep` steps come from the nested graphs in step order: `boxed` gives network, and `bare`
  // stays at none although the outer graph is readonly.
  EXPECT_EQ(profiles(),
            (std::vector<std::string>{"own:workspace-write", "plain:readonly", "deep:network", "deep:none"}));
  context_.graph_sandbox.reset();
  ASSERT_TRUE(run(graph, silent_).has_value());
  // Without the outer sandbox only `plain` changes, from readonly to none. The other three do not
  // depend on it.
  EXPECT_EQ(profiles(), (std::vector<std::string>{"own:workspace-write", "plain:none", "deep:network", "deep:none"}));

  // A step's declared sandbox is never dropped: one that cannot be read
  // (here a step not checked by the graph reader) refuses the step.
  parser::GraphStep odd;
  odd.id = "odd";
  odd.run = JsonObject{{"type", "cli-tool"}, {"command", "true"}, {"sandbox", JsonObject{{"profile", "sealed"}}}};
  auto refused = cli_tool_step_command(odd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "graph step 'odd' has invalid run configuration: run.sandbox.profile must be readonly, workspace-write, "
            "network, or unrestricted-local-dev.");
}

// The receipts a run stores are its own: a nested graph step's come from the
// runner, and an adapter's output naming receipts in its metadata, even a
// genuinely signed one of another run, adds nothing and fails nothing.
TEST_F(GraphLoop, OnlyTheRunnerNamesNestedGraphReceiptsWhateverAnAdapterReturns) {
  auto foreign = receipt::receipt_to_json_value(testing::sealed_step_run("elsewhere", {}).receipt);
  ASSERT_TRUE(foreign);
  const std::string foreign_id = foreign->find("id")->as_string();
  auto forging = [&](adapters::AdapterRequest) -> AdapterResult {
    adapters::SkillOutput output;
    output.stdout_text = "ok";
    // The first element is no valid receipt and the second is a valid one from another run. If
    // this metadata were taken as receipts, the first would cause an error or the second would add
    // a foreign id, and the checks below look for both.
    output.metadata[std::string(kNestedGraphReceiptsKey)] =
        base::JsonArray{JsonValue(JsonObject{{"schema", "x"}}), *foreign};
    return output;
  };
  const AdapterTable table = {{"cli-tool", forging}, {"http", forging}, {"mcp", forging}};
  context_.policy.adapters = &table;
  write_file(dir_.path() / "remote" / "X.yaml",
             "skill: remote\nrunners:\n  main:\n    type: http\n    url: https://example.test/x\n");
  write_file(dir_.path() / "inner" / "X.yaml",
             "skill: inner\nrunners:\n  main:\n    type: graph\n    graph:\n      name: inner\n      steps:\n"
             "        - {id: in, run: {type: cli-tool, command: /bin/true}}\n");
  const auto graph =
      graph_of("name: g\nsteps:\n" + shell_step("local", "true") + "  - {id: remote, skill: remote}\n  - {id: sub, skill: inner}\n");
  auto result = run(graph, silent_);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->state.step_runs.size(), 3u);
  const StepRun& sub = result->state.step_runs[2];
  // The inner step goes through the forging adapter as well, yet the count stays at two, so its
  // metadata adds nothing at that level either.
  ASSERT_EQ(sub.nested_graph_receipts.size(), 2u);  // the inner step's receipt and the inner graph's

  auto stored = graph_receipts_to_store(result->state.step_runs, result->receipt);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  auto ids_of = [](const std::vector<receipt::Receipt>& receipts) {
    std::vector<std::string> ids;
    for (const receipt::Receipt& r : receipts) ids.push_back(r.id.str());
    return ids;
  };
  const std::vector<std::string> own = ids_of(stored->own), nested = ids_of(stored->nested);
  // Step receipts come first, in step order, and the graph receipt last. The `sub` step's own
  // receipt belongs here, while those of the graph it ran are listed apart in `nested`.
  EXPECT_EQ(own, (std::vector<std::string>{result->state.step_runs[0].receipt.id.str(),
                                           result->state.step_runs[1].receipt.id.str(), sub.receipt.id.str(),
                                           result->receipt.id.str()}));
  EXPECT_EQ(nested, (std::vector<std::string>{sub.nested_graph_receipts[0].find("id")->as_string(),
                                              sub.nested_graph_receipts[1].find("id")->as_string()}));
  EXPECT_EQ(std::ranges::count(own, foreign_id) + std::ranges::count(nested, foreign_id), 0);
}

// An effect family's refusal on authority grounds is the run's denial: sealed
// as "authority_denied" where the policy seals stops, a failed branch in a
// fanout group, and a step it replays is sealed under the graph like any other.
TEST_F(GraphLoop, EffectFamiliesDenyStepsAndReplayThemInsideTheRun) {
  testing::CallLog log = std::make_shared<std::vector<std::string>>();
  auto family = std::make_shared<testing::TestEffectFamily>("pay", log);
  // Makes the family's recovery lookup refuse with a rejection. The registry shares ownership of
  // this same object, so the changes made to `failures` and `replay` further down take effect in
  // later runs without registering it again.
  family->failures = {
      {"recovery_lookup", EffectFamilyError::rejected("pay", kernel::AuthorityVerb::kCommit, "in flight")}};
  EffectFamilyRegistry families;
  ASSERT_TRUE(register_effect_family(families, family).has_value());
  context_.effect_families = &families;
  // The command adds one line to `charges` each time it really runs, so the file counts executions
  // and tells a replayed step from a repeated one.
  make_cli_skill("charge", "echo charged >> charges; echo {\\\"ok\\\": true}");

  const auto plain = graph_of("name: g\nsteps:\n  - {id: s, skill: charge}\n");
  auto unsealed = run(plain, silent_);
  ASSERT_FALSE(unsealed.has_value());
  EXPECT_EQ(unsealed.error().message(), "authority Commit denied graph step 's': in flight");
  context_.policy.seal_on_block = true;
  auto denied = run(plain, silent_);
  ASSERT_TRUE(denied.has_value()) << denied.error().message();
  EXPECT_EQ(denied->receipt.seal.reason_code.str(), "authority_denied");
  EXPECT_EQ(denied->receipt.seal.summary.str(), "graph g denied Commit at s: in flight");
  EXPECT_EQ(denied->receipt.seal.disposition, receipt::ClosureDisposition::kBlocked);
  // A denial is announced in the journal as a block. The verb and the reason are found in the
  // seal's summary.
  EXPECT_EQ(journal_messages(denied->state).back(), "graph g blocked at s");

  const auto grouped = graph_of(
      "name: g\nfanout: {groups: {b: {strategy: any}}}\nsteps:\n  - {id: s, skill: charge, fanout_group: b}\n" +
      shell_step("other", "echo other", ", fanout_group: b"));
  GraphRunState branches = build_graph_plan_inputs(grouped);
  // run_graph hands the stop back as an error even though seal_on_block is still on, since sealing
  // is done by run_graph_from_main.
  auto halted = run_graph(branches, context_, base_dir(), grouped, silent_);
  ASSERT_FALSE(halted.has_value());
  // Strategy `any` needs one success and the count is 0 of 2, so the group cannot pass and the run
  // stops at planning. The denial itself is kept in the branch's standard error.
  EXPECT_EQ(halted.error().message(), "graph step 's' failed planning: 0/2 branches succeeded; required 1");
  EXPECT_EQ(branches.step_runs.at(0).output.stderr_text, "authority Commit denied graph step 's': in flight");
  // Three denied runs have passed by now and the file does not exist, so the refusal comes before
  // the command is started.
  EXPECT_FALSE(fs::exists(dir_.path() / "charge" / "charges"));

  // The first run's sealed step is what a later run replays.
  family->failures.clear();
  auto first = run(plain, silent_);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  GraphRunState fresh = build_graph_plan_inputs(plain);
  context_.policy.step_limit = 1;
  ASSERT_TRUE(run_graph(fresh, context_, base_dir(), plain, silent_).has_value());
  const StepRun& sealed = fresh.step_runs.at(0);
  // The record names the sealed receipt by id and digest and carries the standard output the step
  // printed. A replay can thus answer for the step without running its command.
  family->replay = EffectReplayRecord{sealed.receipt.id.str(),
                                      context_.run_timestamp,
                                      sealed.receipt.digest.str(),
                                      "pay",
                                      JsonObject{{"stdout", sealed.output.stdout_text}},
                                      nullptr};
  context_.policy.step_limit.reset();
  auto replayed = run(plain, silent_);
  ASSERT_TRUE(replayed.has_value()) << replayed.error().message();
  // The replay answers with this run's own receipt, which names the sealed one.
  const receipt::Receipt& answered = replayed->state.step_runs.at(0).receipt;
  EXPECT_NE(answered.id, sealed.receipt.id);
  ASSERT_FALSE(answered.authority.grant_refs.empty());
  EXPECT_EQ(answered.authority.grant_refs.back().uri.str(), "zelk:receipt:" + sealed.receipt.id.str());
  EXPECT_EQ(replayed->receipt.lineage->children.size(), 1u);
  // There are two lines for three runs: the one from main and the step-limited one each ran the
  // command, and the replayed one did not.
  EXPECT_EQ(zelk::testing::read_file(dir_.path() / "charge" / "charges"), "charged\ncharged\n");
}

TEST(FanoutConcurrency, ReadsALimitFromOneToSixtyFour) {
  // Values above the cap are cut to it, so 65 gives 64, but a number too large to parse counts as
  // unreadable and gives 1. A leading plus sign and leading zeros are accepted, a leading space is
  // not, and zero and negative numbers fall back to 1.
  const std::pair<std::optional<std::string>, uint32_t> cases[] = {
      {std::nullopt, 1},
      {"0", 1},
      {"word", 1},
      {"-3", 1},
      {" 4", 1},
      {"+8", 8},
      {"65", 64},
      {"007", 7},
      {"", 1},
      {"+", 1},
      {"99999999999999999999", 1},
  };
  for (const auto& [value, expected] : cases) {
    // A new environment for each case lets the first one test a variable that is not set at all.
    base::Environment env;
    if (value) env.set("ZELK_MAX_FANOUT_CONCURRENCY", *value);
    EXPECT_EQ(fanout_concurrency(env), expected) << value.value_or("<unset>");
  }
}

TEST(BindGraphStepInputs, DeclaredInputsReadTheSuppliedOnes) {
  // The declarations cover the separate outcomes. `a` keeps the number type of 7, and `b`, a value
  // that is nothing but a template, yields "n". In `c` the template is surrounded by other text
  // and stays as written. `e` drops the element that does not resolve and becomes [7].
  const auto graph = graph_of(
      "name: g\nsteps:\n  - {id: s, run: {type: cli-tool, command: x}, inputs: {a: $input.req.id, b: '{{ req.name }}', "
      "c: 'x {{ req.id }}', d: $input.missing, e: [$input.req.id, $input.none]}}\n");
  const JsonObject inputs =
      base::deserialize_json_value(R"({"req": {"id": 7, "name": "n"}, "d": 1, "z": 0})")->as_object();
  const auto bound = bind_graph_step_inputs(graph, inputs);
  // Supplied inputs that no declaration mentions, `req` and `z`, pass through. `d` is missing
  // although 1 was supplied for it: its declaration resolves to nothing, and that removes the
  // supplied value instead of falling back to it.
  EXPECT_EQ(JsonValue(bound.steps[0].inputs),
            *base::deserialize_json_value(
                R"({"a": 7, "b": "n", "c": "x {{ req.id }}", "e": [7], "req": {"id": 7, "name": "n"}, "z": 0})"));
}

}  // namespace
}  // namespace zelk::runner
