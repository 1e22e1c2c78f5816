// End-to-end runs of `zelk skill` over agent and agent-task runners and
// agent-task graph steps: the needs-agent stop (exit 2) with its request,
// reruns answered from an answers file in both forms (the file's digest in
// the receipt), dispositions other than closed, a declared act that `zelk
// verify` accepts, the per-graph act keys with their collision mend across a
// resume, and context-skill refusals.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/skill_fixture.h"
#include "support/test_support.h"
#include "zelk/base/digest.h"

namespace zelk {
namespace {

using ::testing::HasSubstr;

// Drives `zelk skill` against packages written under the test's temporary directory and checks
// exit status, report and stored receipts. The usual path has two passes: a run without answers
// ends with status 2 and reports a run id and a request id, then a rerun with `--run-id` and
// `--answers` supplies a value keyed by that request id and seals the act. Runs within one test
// share the receipt store, so a store check placed after them covers what they left there
// together.
class AgentSkillTest : public SkillRunTest {
 protected:
  // `runners` is pasted unchanged below the `runners:` line, so it must bring its own two-space
  // YAML indentation. `name` may be a nested path such as `flow/helper`, and writing the same name
  // again must replace the earlier definition, as the refusal loop at the end relies on.
  void make_skill(const std::string& name, const std::string& runners) {
    write_skill_package(tmp_.path() / name, "agent test", "runners:\n" + runners);
  }
};

// The space in the runner name matters: the tests expect it as an underscore in the act key,
// `agent.Review_Bot.output`.
const std::string kReviewer = "  Review Bot:\n    type: agent\n    instructions: Review the change\n";

TEST_F(AgentSkillTest, WithNobodyToAnswerTheRunStopsForAnAgent) {
  make_skill("rev", kReviewer);
  RunResult text = zelk({"skill", "./rev", "--input", "pr=12"});
  EXPECT_EQ(text.status, 2) << text.err;
  EXPECT_EQ(text.err, "");
  // The run id is the act key with `run_` in front and its dots turned into dashes:
  // `agent.Review_Bot.output` gives `run_agent-Review_Bot-output`. Scripts may paste the `next`
  // line, so the text is compared in full.
  EXPECT_EQ(text.out,
            "status: needs_agent\nrun_id: run_agent-Review_Bot-output\npending_requests: 1\n"
            "- agent_act: agent.Review_Bot.output\n"
            "next: resolve the request, then rerun: zelk skill ./rev --run-id run_agent-Review_Bot-output --answers "
            "answers.json\n");

  // The input differs from the text run (7, not 12), yet the same run id is expected below: it
  // follows the act, not the inputs.
  const JsonValue doc = run_json({"skill", "./rev", "--input", "pr=7"}, 2);
  EXPECT_EQ(at(doc, "status"), JsonValue("needs_agent"));
  EXPECT_EQ(at(doc, "run_id"), JsonValue("run_agent-Review_Bot-output"));
  ASSERT_EQ(at(doc, "requests").as_array().size(), 1u);
  const JsonValue& request = at(doc, "requests").as_array()[0];
  EXPECT_EQ(at(request, "kind"), JsonValue("agent_act"));
  EXPECT_EQ(at(request, "id"), JsonValue("agent.Review_Bot.output"));
  const JsonValue& envelope = at(at(request, "invocation"), "envelope");
  EXPECT_EQ(at(envelope, "instructions"), JsonValue("Review the change"));
  // `pr=7` from the command line must arrive as the JSON number 7, not as the string "7".
  EXPECT_EQ(at(envelope, "inputs"), parse_json(R"({"pr": 7})"));
  // The envelope holds `zk_pending`, not the id a rerun takes; that one is the report's top-level
  // `run_id`.
  EXPECT_EQ(at(envelope, "run_id"), JsonValue("zk_pending"));
  // Two stopped runs leave no state on disk, so a rerun of a single runner has to work from the
  // run id and the answers file alone.
  EXPECT_FALSE(fs::exists(tmp_.path() / ".zelk"));
}

TEST_F(AgentSkillTest, AnswersFilesInBothFormsSealTheActWithTheFilesDigest) {
  make_skill("rev", kReviewer);
  // No stopped run comes first in this test; the id can be written down in advance because it
  // follows from the act key.
  const std::string id = "run_agent-Review_Bot-output";
  const std::string wrapped = R"({"answers": {"agent.Review_Bot.output": {"verdict": "ok"}}})";
  // The string under `answers` must not make this file pass for the wrapped form: the act key
  // beside it is the one to be read.
  const std::string bare = R"({"agent.Review_Bot.output": {"verdict": "fine"}, "answers": "not a table"})";
  for (const std::string& file : {wrapped, bare}) {
    SCOPED_TRACE(file);
    const JsonValue doc = run_json({"skill", "./rev", "--run-id", id, "--answers", answers(file)}, 0);
    EXPECT_EQ(at(doc, "status"), JsonValue("sealed"));
    EXPECT_EQ(at(at(doc, "closure"), "reason_code"), JsonValue("agent_act_closed"));
    const std::string receipt_text = read_file(store() / (at(doc, "receipt_id").as_string() + ".json"));
    // The digest covers the file's whole text, wrapper included, not the extracted answer. The
    // compact fragment also pins the order of the receipt's fields.
    EXPECT_THAT(receipt_text, HasSubstr(R"({"type":"artifact","uri":")" + base::sha256_prefixed_hex(file) +
                                        R"(","label":"answers file"})"));
  }
  // Getting "fine" proves the value came from the top-level key. The run also repeats an id and an
  // answers file already used in the loop, which must still succeed.
  EXPECT_EQ(at(at(run_json({"skill", "./rev", "--run-id", id, "--answers", answers(bare)}, 0), "payload"), "verdict"),
            JsonValue("fine"));
  expect_store_verifies();

  // Once an answers file is given to a single runner, a missing key is a failure with status 1,
  // not another needs-agent stop.
  const std::pair<std::string, std::string> refused[] = {
      {"[]", "zelk: skill run failed: answers file must be a JSON object\n"},
      {R"({"answers": {}})", "zelk: skill run failed: answers file did not include agent.Review_Bot.output\n"},
  };
  for (const auto& [file, err] : refused) {
    RunResult r = zelk({"skill", "./rev", "--run-id", id, "--answers", answers(file)});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, err);
  }
  // `--run-id` without `--answers` is a usage error, hence 64 rather than the 1 of a run that
  // failed.
  RunResult alone = zelk({"skill", "./rev", "--run-id", id});
  EXPECT_EQ(alone.status, 64);
  EXPECT_EQ(alone.err, "zelk: zelk skill --run-id requires --answers\n");
}

TEST_F(AgentSkillTest, ADeferredActIsSealedNotAnError) {
  // The act key comes from the task text, not from the runner `t` or the agent `triager`: in
  // `triage issue #12` the space and `#` together become one underscore, giving `triage_issue_12`.
  make_skill("triage", "  t:\n    type: agent-task\n    agent: triager\n    task: 'triage issue #12'\n");
  // The answer's `closure.disposition` sets how the act ends. Deferring is a valid outcome, so
  // status 0 is expected.
  const JsonValue doc =
      run_json({"skill", "./triage", "--run-id", "r1", "--answers",
                answers(R"({"agent_task.triage_issue_12.output": {"closure": {"disposition": "deferred"}}})")},
               0);
  EXPECT_EQ(at(doc, "status"), JsonValue("sealed"));
  EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("deferred"));
  EXPECT_EQ(at(at(doc, "closure"), "reason_code"), JsonValue("agent_act_deferred"));
  // The disposition still shows in the execution's stderr text, although the command itself
  // succeeds.
  EXPECT_EQ(at(at(doc, "execution"), "stderr"), JsonValue("agent act closed with deferred"));
  expect_store_verifies();
}

TEST_F(AgentSkillTest, ADeclaredActIsSealedAsThatActAndVerifies) {
  // Each `*_from` entry names the field to read a value from. Here `decision` and `ticket` are
  // given as inputs while `why` is in the answer, so the lookup has to cover both sources.
  make_skill("rev", "  r:\n    type: agent\n    act:\n      purpose: Review the change\n"
                    "      decision_from: decision\n      reason_from: why\n      target_from: ticket\n");
  const JsonValue doc = run_json({"skill", "./rev", "--input", "decision=declined", "--input", "ticket=T-1",
                                  "--run-id", "r1", "--answers", answers(R"({"agent.r.output": {"why": "too big"}})")},
                                 0);
  const JsonValue& receipt = at(doc, "receipt");
  const JsonValue& decision = at(receipt, "decisions").as_array().at(0);
  // The input word `declined` is normalised to the receipt's choice `decline`.
  EXPECT_EQ(at(decision, "choice"), JsonValue("decline"));
  EXPECT_EQ(at(at(decision, "justification"), "summary"), JsonValue("too big"));
  const JsonValue& act = at(receipt, "acts").as_array().at(0);
  // The act id is `act_` plus the runner name, here `r`.
  EXPECT_EQ(at(act, "id"), JsonValue("act_r"));
  EXPECT_EQ(at(at(receipt, "seal"), "summary"), JsonValue("agent act sealed (closed)"));
  expect_store_verifies();
}

// Both agent-task steps share the task `review`, so their keys would be equal without a mend. The
// last step is an ordinary command, which lets the graph finish once the acts are answered.
const std::string kChecks =
    "  flow:\n    type: graph\n    graph:\n      name: checks\n      steps:\n"
    "        - {id: check, run: {type: agent-task, task: review}}\n"
    "        - {id: check_2, run: {type: agent-task, task: review}}\n"
    "        - {id: done, run: {type: cli-tool, command: sh, args: [-c, 'echo done']}}\n";

// Three passes under one run id: stop at `check`, answer it and stop at `check_2`, then answer
// both and seal.
TEST_F(AgentSkillTest, AgentTaskStepsWaitAndResumeUnderTheirRunsKeys) {
  make_skill("flow", kChecks);
  const JsonValue first = run_json({"skill", "./flow"}, 2);
  const std::string run_id = at(first, "run_id").as_string();
  const JsonValue& request = at(first, "requests").as_array().at(0);
  EXPECT_EQ(at(request, "id"), JsonValue("agent_task.review.output"));
  EXPECT_EQ(at(at(request, "invocation"), "source_type"), JsonValue("agent-task"));

  // The second step's key is taken by the first: it gets its step id.
  const std::string one = R"({"agent_task.review.output": {"ok": 1}})";
  // In a graph, a key absent from the answers file is not a failure as it is for a single runner:
  // the run moves past the answered step and stops with status 2 for the next one.
  const JsonValue second = run_json({"skill", "./flow", "--run-id", run_id, "--answers", answers(one)}, 2);
  EXPECT_EQ(at(at(second, "requests").as_array().at(0), "id"), JsonValue("agent_task.review.check_2.output"));

  const std::string both = R"({"agent_task.review.output": {"ok": 1}, "agent_task.review.check_2.output": {"ok": 2}})";
  const JsonValue done = run_json({"skill", "./flow", "--run-id", run_id, "--answers", answers(both)}, 0);
  EXPECT_EQ(at(done, "status"), JsonValue("sealed"));
  const JsonValue& outputs = at(at(done, "payload"), "step_outputs");
  // An object answer becomes the step's stdout as compact JSON, so `{"ok": 2}` is read back
  // without the space.
  EXPECT_EQ(at(at(outputs, "check_2"), "stdout"), JsonValue(R"({"ok":2})"));

  // Each answered step's receipt names the answers file it was read from:
  // the first step the file of the second pass, the second step the last.
  std::string stored;
  // The receipts are joined into one string, so the checks below show that both digests are
  // stored, not which receipt holds which. Finding the first digest after the last pass means the
  // earlier receipt was kept.
  for (const fs::path& path : stored_receipts(store())) stored += read_file(path);
  EXPECT_THAT(stored, HasSubstr(base::sha256_prefixed_hex(one)));
  EXPECT_THAT(stored, HasSubstr(base::sha256_prefixed_hex(both)));
  expect_store_verifies();
}

TEST_F(AgentSkillTest, ANestedAgentSkillStepWaitsForItsAct) {
  // The helper package lies inside `flow` because the step's `skill: helper` is a path relative to
  // the graph's own package.
  make_skill("flow/helper", "  main:\n    type: agent\n    agent: reviewer\n    instructions: Help out\n");
  write_file(tmp_.path() / "flow/ctx/SKILL.md", "---\nname: ctx\ndescription: house style\n---\nUse tabs.\n");
  make_skill("flow", "  flow:\n    type: graph\n    graph:\n      name: g\n      steps:\n"
                     "        - {id: ask, skill: helper, context_skills: [ctx]}\n");
  const JsonValue first = run_json({"skill", "./flow"}, 2);
  const JsonValue& request = at(first, "requests").as_array().at(0);
  // The key uses the skill name `helper`, not the step id `ask`, the runner `main` or the agent
  // `reviewer`.
  EXPECT_EQ(at(request, "id"), JsonValue("agent.helper.output"));
  const JsonValue& envelope = at(at(request, "invocation"), "envelope");
  EXPECT_EQ(at(envelope, "instructions"), JsonValue("Help out"));
  const JsonValue& context = at(envelope, "current_context").as_array().at(0);
  // The context skill is passed on as the whole SKILL.md, front matter included.
  EXPECT_EQ(at(at(context, "data"), "content"), JsonValue("---\nname: ctx\ndescription: house style\n---\nUse tabs.\n"));
  EXPECT_EQ(at(at(context, "meta"), "step_id"), JsonValue("ask"));

  const JsonValue done = run_json({"skill", "./flow", "--run-id", at(first, "run_id").as_string(), "--answers",
                                   answers(R"({"agent.helper.output": "helped"})")},
                                  0);
  // A string answer is stored as JSON too, so the expected stdout keeps its double quotes.
  EXPECT_EQ(at(at(at(at(done, "payload"), "step_outputs"), "ask"), "stdout"), JsonValue(R"("helped")"));
  expect_store_verifies();
}

TEST_F(AgentSkillTest, ManagedAgentConfigurationDecidesWhoAnswers) {
  make_skill("rev", kReviewer);
  // A distinctive value, so that a plain text search shows whether the key turns up in the output.
  const std::string key = "sk-e2e-KEY-0f3a9c";
  auto env = signing_env();
  // Points the configuration directory into the temporary directory, so a config.json of the
  // person running the tests has no influence.
  env["ZELK_HOME"] = (tmp_.path() / "home").string();
  env["ZELK_AGENT_PROVIDER"] = "other";
  env["ZELK_AGENT_MODEL"] = "m";
  env["ZELK_AGENT_API_KEY"] = key;
  // A provider the managed agent does not drive leaves the act to the caller.
  RunResult other = zelk({"skill", "./rev", "--json"}, env);
  EXPECT_EQ(other.status, 2) << other.err;
  EXPECT_EQ(at(parse_json(other.out), "status"), JsonValue("needs_agent"));
  EXPECT_EQ((other.out + other.err).find(key), std::string::npos);

  // A config.json that cannot be read fails the run even when the
  // environment names everything, and nothing is stored.
  write_file(tmp_.path() / "home" / "config.json", "{");
  env["ZELK_AGENT_PROVIDER"] = "anthropic";
  RunResult broken = zelk({"skill", "./rev"}, env);
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  // Just the start is compared, since the JSON parser's own message follows the colon.
  EXPECT_TRUE(broken.err.starts_with("zelk: skill run failed: managed agent config error: " +
                                     (tmp_.path() / "home" / "config.json").string() + " is not valid JSON: "))
      << broken.err;
  EXPECT_EQ(broken.err.find(key), std::string::npos);
  EXPECT_FALSE(fs::exists(store()));
}

TEST_F(AgentSkillTest, ContextSkillRefusalsEndTheRunBeforeAnyRequest) {
  write_file(tmp_.path() / "outside" / "SKILL.md", "---\nname: outside\ndescription: d\n---\n");
  // The package directory has to exist before the link can be made in it; `make_skill` fills it
  // later, inside the loop.
  fs::create_directories(tmp_.path() / "flow");
  fs::create_directory_symlink(tmp_.path() / "outside", tmp_.path() / "flow" / "link");
  std::string thirteen;
  // Builds `c0, c1, ... c12`, which is 13 names, one above the limit of 12. None of them exists on
  // disk, so the count must be checked before any lookup.
  for (int i = 0; i < 13; ++i) thirteen += (i ? ", c" : "c") + std::to_string(i);
  const std::pair<std::string, std::string> cases[] = {
      {"[" + thirteen + "]", "context_skills declares 13 skills; the maximum is 12"},
      {"[link]", "context skill 'link' must be a relative path or registry ref"},
  };
  for (const auto& [list, error] : cases) {
    make_skill("flow", "  flow:\n    type: graph\n    graph:\n      name: g\n      steps:\n"
                       "        - {id: s, run: {type: agent-task}, context_skills: " + list + "}\n");
    // The step has an unanswered agent task, which would normally give status 2; status 1 shows
    // that the context skills are checked first.
    RunResult r = zelk({"skill", "./flow"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "zelk: graph step 's' has invalid run configuration: " + error + "\n");
  }
}

}  // namespace
}  // namespace zelk
