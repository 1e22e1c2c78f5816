/*
 * Checks the loading side of graph run continuation against real files in temporary directories,
 * comparing refusals with their message text, since those messages are what a user acts on. Most
 * checkpoint tests start from one signed sample state, write it where the store expects it, change
 * a single thing and expect one particular refusal. The same stored state is put to both entry
 * points, a continuation and a fresh start, because they must judge a waiting run consistently.
 * The last tests skip the disk and turn a checkpoint into run state for a graph built from bare
 * step ids.
 */
#include "zelk/runner/answers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/runner/checkpoint_testing.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;
using testing::signing;

// The checkpoint of run "run_1" in the runs directory of a store.
constexpr std::string_view kName = "run_1.graph-state.json";

// Who runs: the skill at `skill`, with runner `runner` of graph `graph`.
GraphRunMaker maker(std::string runner = "main", std::string graph = "g", std::string skill = "/skills/a") {
  // The helper takes runner, graph, skill while the struct lists the skill first, so a call such
  // as maker("main", "flowb") changes the graph and keeps the default skill.
  return GraphRunMaker{std::move(skill), std::move(runner), std::move(graph)};
}

// The two success shapes differ in what happens to neighbouring members: beside an `answers`
// member "note" is dropped, while in a bare object "note" is itself taken as an answer. A present
// but null `answers` counts as a wrong type and does not fall back to the bare reading.
TEST(AnswersFile, ReadsTheBareOrWrappedMapAndRefusesEverythingElse) {
  struct Case {
    const char* name;
    // The FIFO row has no content either, because the loop creates its node separately. Rows
    // expected to succeed must set this, since their provenance check dereferences it.
    std::optional<std::string> content;  // none: no file
    base::JsonObject answers;
    // An empty refusal marks a row that must succeed.
    std::string refusal;  // with "{}" for the path
  };
  const std::vector<Case> cases = {
      {"wrapped", R"({"answers": {"a1": true}, "note": "x"})", {{"a1", true}}, ""},
      {"bare", R"({"a1": true, "note": "x"})", {{"a1", true}, {"note", "x"}}, ""},
      {"wrapped empty", R"({"answers": {}})", {}, ""},
      {"answers null", R"({"answers": null})", {}, "skill run failed: answers field must be a JSON object"},
      {"answers a list", R"({"answers": [true]})", {}, "skill run failed: answers field must be a JSON object"},
      {"array", "[]", {}, "skill run failed: answers file must be a JSON object"},
      {"empty", "", {}, "JSON serialization failed while parsing answers file {}: EOF while parsing a value at line 1 column 0"},
      {"not UTF-8", "{\"a\": \"\xff\"}", {}, "runtime I/O failed while reading {}: stream did not contain valid UTF-8"},
      {"missing", std::nullopt, {}, "runtime I/O failed while reading {}: No such file or directory (os error 2)"},
      {"FIFO without a writer", std::nullopt, {},
       "JSON serialization failed while parsing answers file {}: EOF while parsing a value at line 1 column 0"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir.path() / (std::string(c.name) + ".json")).string();
    if (c.content) write_file(path, *c.content);
    // Nothing ever opens the other end of this FIFO, so a reader that waited for a writer would
    // hang the test. The expected result is the same parse error as for an empty file.
    if (std::string_view(c.name).starts_with("FIFO")) ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    auto answers = read_answers_file(path);
    if (c.refusal.empty()) {
      ASSERT_TRUE(answers) << answers.error().message();
      EXPECT_EQ(answers->answers, c.answers);
      // The digest covers the file's raw bytes and not the extracted map, so a wrapped and a bare
      // file with equal answers still have different references.
      EXPECT_EQ(base::reference_to_json(answers->provenance),
                base::JsonValue(base::JsonObject{{"label", "answers file"},
                                                 {"type", "artifact"},
                                                 {"uri", base::sha256_prefixed_hex(*c.content)}}));
    } else {
      ASSERT_FALSE(answers);
      std::string expected = c.refusal;
      // Just the first placeholder is replaced, which is enough because each expected text holds
      // at most one.
      if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path);
      EXPECT_EQ(answers.error().message(), expected);
    }
  }
}

// The rows pin both halves of the path. For the directory, the flag wins over ZELK_RECEIPT_DIR,
// which wins over the project default, and a relative flag is resolved against "/w/p". For the
// name, "My Run!" becomes "My_Run" and "a.b" becomes "a-b", while "!!!" leaves nothing and yields
// the bare suffix ".graph-state.json".
TEST(GraphRunsStatePath, SanitisedRunIdUnderTheRunsDirectoryOfTheReceiptDirectory) {
  struct Case {
    const char* name;
    std::optional<std::string> receipt_dir;
    base::Environment::Map env;
    std::string run_id;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"project default", std::nullopt, {}, "My Run!", "/w/p/.zelk/receipts/runs/My_Run.graph-state.json"},
      {"flag", "/flag", {{"ZELK_RECEIPT_DIR", "/env"}}, "run_1", "/flag/runs/run_1.graph-state.json"},
      {"relative flag", "rel", {}, "run_1", "/w/p/rel/runs/run_1.graph-state.json"},
      {"environment", std::nullopt, {{"ZELK_RECEIPT_DIR", "/env"}}, "a.b", "/env/runs/a-b.graph-state.json"},
      {"nothing left of the id", std::nullopt, {}, "!!!", "/w/p/.zelk/receipts/runs/.graph-state.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillRunRequest request;
    request.receipt_dir = c.receipt_dir;
    const ChildRunContext context{"/w/p", base::Environment(c.env)};
    EXPECT_EQ(graph_runs_state_path(resolve_run_store(request, context).receipt_dir, c.run_id), fs::path(c.expected));
  }
}

// Puts a valid signed checkpoint on disk before each test. `text_` must mirror the file's bytes at
// all times, because read_error compares the two after a refusal; a test that writes a different
// document has to assign `text_` as well.
class ReadGraphState : public ::testing::Test {
 protected:
  void SetUp() override {
    text_ = *serialize_graph_skill_run_state(testing::sample_state(signing_));
    write_file(path_, text_);
  }
  // Replaces the first `from` of the stored document.
  void edit(const std::string& from, const std::string& to) {
    // The assertion leaves this helper alone and not the calling test, so a pattern that is not
    // found records a failure and the test carries on with the file unchanged.
    const size_t at = text_.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text_.replace(at, from.size(), to);
    write_file(path_, text_);
  }
  std::string read_error(const std::string& run_id = "run_1", const std::string& runner = "main",
                         const receipt::ReceiptSigningContext* context = nullptr) {
    // A null context means the key the sample was signed with. The graph and skill keep maker's
    // defaults, so a caller varies just the run id, the runner or the key.
    auto state = read_graph_skill_run_state(store_, kName, run_id, maker(runner), context ? *context : signing_);
    EXPECT_FALSE(state);
    // Reading never changes the file.
    EXPECT_EQ(read_file(path_), text_);
    // An unexpected success has already been recorded as a failure above; the empty string avoids
    // asking a successful result for its error.
    return state ? std::string() : state.error().message();
  }
  // Builds the text shared by refusals of a checkpoint that cannot be relied on, from parse errors
  // to receipt failures, so that tests spell out just the cause.
  std::string malformed(const std::string& cause) const {
    return "skill run failed: graph state file " + path_.string() +
           " is malformed; the run cannot resume safely without a valid checkpoint: " + cause;
  }

  receipt::ReceiptSigningContext signing_ = signing();
  // Must stay declared before `store_` and `path_`, whose initialisers call dir_.path(); members
  // are initialised in declaration order.
  TempDir dir_;
  const receipt::RunStore store_{dir_.path()};
  fs::path path_ = dir_.path() / "runs" / "run_1.graph-state.json";
  std::string text_;
};

TEST_F(ReadGraphState, AcceptsTheRunsOwnCheckpoint) {
  auto state = read_graph_skill_run_state(store_, kName, "run_1", maker(), signing_);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->checkpoint.steps.size(), 3u);
  // Serialising the state again must give the same bytes, which shows that reading lost or
  // reordered nothing that the writer emits.
  EXPECT_EQ(*serialize_graph_skill_run_state(*state), text_);
}

TEST_F(ReadGraphState, RefusesAMissingOrMalformedFile) {
  fs::remove(path_);
  auto missing = read_graph_skill_run_state(store_, kName, "run_1", maker(), signing_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "runtime I/O failed while reading " + path_.string() + ": No such file or directory (os error 2)");
  // A FIFO in the checkpoint's place is refused without waiting for a writer.
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  // Unlike an answers file, where a FIFO reads as empty input, a checkpoint that is a FIFO is
  // refused outright with EINVAL.
  auto fifo = read_graph_skill_run_state(store_, kName, "run_1", maker(), signing_);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(),
            "runtime I/O failed while reading " + path_.string() + ": Invalid argument (os error 22)");
  // Opening a FIFO for writing can block until a reader appears, so it is removed before a regular
  // file is put back under the same name.
  fs::remove(path_);
  write_file(path_, text_);
  // With the brace turned into a bracket, the first key becomes an array element and the colon
  // after it is what the parser rejects. The line and column in the expected text therefore depend
  // on the layout the serialiser produces.
  edit("\"checkpoint\": {", "\"checkpoint\": [");
  EXPECT_EQ(read_error(), malformed("expected `,` or `]` at line 10 column 17"));
}

// Each call is wrong in as many ways as possible, so the message shows which check comes first.
// With schema, run id and runner all wrong the schema is reported; with the schema restored the
// run id is; with the run id right as well, the runner is.
TEST_F(ReadGraphState, RefusesAnotherSchemaRunOrRunnerInThatOrder) {
  edit("zelk.graph_skill_state.v1", "zelk.graph_skill_state.v2");
  EXPECT_EQ(read_error("other", "other"),
            "skill run failed: graph state schema mismatch for run other: expected zelk.graph_skill_state.v1, got "
            "zelk.graph_skill_state.v2");
  edit("zelk.graph_skill_state.v2", "zelk.graph_skill_state.v1");
  // The id is compared and quoted as given, not in its sanitised form. The file is still found
  // because its name is passed separately as kName.
  EXPECT_EQ(read_error("My Run!", "other"), "skill run failed: graph state run_id mismatch: expected My Run!, got run_1");
  EXPECT_EQ(read_error("run_1", "other"),
            "skill run failed: graph state runner_name mismatch for run run_1: expected other, got main");
}

TEST_F(ReadGraphState, RefusesToContinueAFinishedRun) {
  GraphSkillRunState finished = testing::sample_state(signing_);
  // A completed event at the end of the journal is what marks the run as finished; the rest of the
  // state is the valid sample, so no earlier check can be the one that refuses it.
  finished.checkpoint.journal.entries.push_back(
      {ExecutionEvent{ExecutionEventType::kCompleted, "graph g completed", std::nullopt}});
  text_ = *serialize_graph_skill_run_state(finished);
  write_file(path_, text_);
  EXPECT_EQ(read_error(), "skill run failed: graph run run_1 already finished");
}

TEST_F(ReadGraphState, RefusesAnEditedStepReceiptNamingTheStep) {
  // The expected id comes from a second build of the sample, which relies on sample_state giving
  // the same receipts for the same signing context.
  const receipt::Receipt first = testing::sample_state(signing_).checkpoint.steps[0].receipt;
  // The first matching summary belongs to step a's first attempt. Changing it leaves the stored
  // receipt id as it was, so the id no longer matches the content. The digest expected for the
  // edited content is left out of the comparison, hence StartsWith.
  edit("\"summary\": \"done\"", "\"summary\": \"done, honestly\"");
  EXPECT_THAT(read_error(), StartsWith(malformed("step a attempt 1: receipt proof is invalid for " + first.id.str() +
                                                 ": receipt id must match content address: expected sha256:")));
}

// The file is untouched here, so the receipts still match their content addresses; what fails is
// the comparison of the signing key. This separates a change of key from a change of content.
TEST_F(ReadGraphState, RefusesReceiptsSignedUnderAnotherKey) {
  const receipt::ReceiptSigningContext other = signing('\x06');
  const std::string message = read_error("run_1", "main", &other);
  EXPECT_THAT(message, StartsWith(malformed("step a attempt 1: receipt proof is invalid for ")));
  EXPECT_THAT(message, HasSubstr("SignatureKeyHashMismatch"));
}

TEST_F(ReadGraphState, RefusesAWitnessThatNamesAnotherReceipt) {
  const GraphSkillRunState state = testing::sample_state(signing_);
  // Index 1 is step a's second attempt and index 2 is step b, as the run index in the resume test
  // also shows.
  const std::string a = state.checkpoint.steps[1].receipt.id.str();
  const std::string b = state.checkpoint.steps[2].receipt.id.str();
  // Just the witness's reference is redirected. Step b's own receipt keeps its id and a valid
  // proof, so the refusal has to come from comparing the witness with the receipt.
  edit("\"receiptId\": \"" + b + "\"", "\"receiptId\": \"" + a + "\"");
  EXPECT_EQ(read_error(), malformed("step b attempt 1: its admission witness names step b and receipt " + a +
                                    ", not its receipt " + b));
}

// Takes one path through four states in turn: absent, waiting, unreadable and finished. The first
// and last let a fresh run start.
TEST(FreshGraphRun, OnlyANotFinishedCheckpointIsRefused) {
  TempDir dir;
  const fs::path path = dir.path() / "runs" / "run_1.graph-state.json";
  // Not even the runs directory exists yet, and that counts as no checkpoint and not as a read
  // failure.
  EXPECT_TRUE(check_fresh_graph_run(receipt::RunStore(dir.path()), kName, "run_1", maker()));

  GraphSkillRunState state = testing::sample_state(signing());
  const std::string refusal = "skill run failed: graph run run_1 has an unfinished checkpoint at " + path.string() +
                              "; continue it with --run-id and --answers, or remove it to start again";
  ASSERT_TRUE(testing::write_checkpoint_at(path, state));
  auto waiting = check_fresh_graph_run(receipt::RunStore(dir.path()), kName, "run_1", maker());
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().message(), refusal);

  write_file(path, "not a checkpoint");
  // A file that cannot be parsed cannot be shown to be finished, so it is protected with the same
  // words as a waiting run and not silently replaced.
  auto unreadable = check_fresh_graph_run(receipt::RunStore(dir.path()), kName, "run_1", maker());
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), refusal);

  state.checkpoint.journal.entries.push_back(
      {ExecutionEvent{ExecutionEventType::kCompleted, "graph g completed", std::nullopt}});
  ASSERT_TRUE(testing::write_checkpoint_at(path, state));
  EXPECT_TRUE(check_fresh_graph_run(receipt::RunStore(dir.path()), kName, "run_1", maker()));
}

// A waiting run of another graph under the same id cannot be continued by
// this one: the refusal names that graph and how to run beside it, for a
// checkpoint whose run is still waiting, never for a finished one.
TEST(FreshGraphRun, AWaitingCheckpointOfAnotherGraphIsRefusedByName) {
  TempDir dir;
  const fs::path path = dir.path() / "runs" / "run_1.graph-state.json";
  GraphSkillRunState state = testing::sample_state(signing());
  ASSERT_TRUE(testing::write_checkpoint_at(path, state));
  struct Case {
    const char* graph;
    std::string refusal;
  };
  // The two texts give different ways out. Continuing is offered when the graph is the same, while
  // another graph is told to use a runner name of its own, since it could not resume this
  // checkpoint.
  const Case cases[] = {
      {"flowb", "skill run failed: graph run run_1 has an unfinished checkpoint of graph 'g' at " + path.string() +
                    "; to run graph 'flowb' beside it, give this skill's runner a name of its own: the generated run "
                    "id is made from the runner name and the inputs"},
      {"g", "skill run failed: graph run run_1 has an unfinished checkpoint at " + path.string() +
                "; continue it with --run-id and --answers, or remove it to start again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.graph);
    auto refused = check_fresh_graph_run(receipt::RunStore(dir.path()), kName, "run_1", maker("main", c.graph));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), c.refusal);
  }
  state.checkpoint.journal.entries.push_back(
      {ExecutionEvent{ExecutionEventType::kCompleted, "graph g completed", std::nullopt}});
  // Once the run is finished, its graph's name no longer matters and the file may be replaced.
  ASSERT_TRUE(testing::write_checkpoint_at(path, state));
  EXPECT_TRUE(check_fresh_graph_run(receipt::RunStore(dir.path()), kName, "run_1", maker("main", "flowb")));
}

// A waiting run is its skill's alone: a fresh run or a continuation by
// another skill of the same graph is refused, naming that skill. A
// checkpoint that names no skill, as those written before it was recorded,
// is judged as it always was; one of another graph is named by its graph;
// another skill's finished run is replaced, or refused as finished.
TEST(FreshGraphRun, AWaitingRunIsContinuedOnlyByTheSkillThatMadeIt) {
  TempDir dir;
  const fs::path path = dir.path() / "runs" / "run_1.graph-state.json";
  const receipt::ReceiptSigningContext context = signing();
  const std::string unfinished = "skill run failed: graph run run_1 has an unfinished checkpoint at " + path.string() +
                                 "; continue it with --run-id and --answers, or remove it to start again";
  struct Case {
    const char* name;
    // None leaves the checkpoint's skill unset, which must behave like a match for both entry
    // points.
    std::optional<std::string> made_by;
    bool finished;
    std::string graph;         // of the skill that runs
    std::string fresh;         // a fresh run's refusal; empty: it may start
    std::string continuation;  // a continuation's refusal; empty: it may continue
  };
  const Case cases[] = {
      {"this skill", "/skills/a", false, "g", unfinished, ""},
      {"another skill", "/skills/b", false, "g",
       "skill run failed: graph run run_1 has an unfinished checkpoint of skill '/skills/b' at " + path.string() +
           "; continue it by running skill '/skills/b' from that path, or remove the checkpoint to start again; to "
           "run skill '/skills/a' beside it, give this skill's runner a name of its own: the generated run id is "
           "made from the runner name and the inputs",
       "skill run failed: graph run run_1 belongs to skill '/skills/b': only that skill can continue it, not skill "
       "'/skills/a'; run it from '/skills/b', or remove the checkpoint at " + path.string() + " to start again"},
      {"no skill recorded", std::nullopt, false, "g", unfinished, ""},
      {"another skill's other graph", "/skills/b", false, "flowb",
       "skill run failed: graph run run_1 has an unfinished checkpoint of graph 'g' at " + path.string() +
           "; to run graph 'flowb' beside it, give this skill's runner a name of its own: the generated run id is "
           "made from the runner name and the inputs",
       ""},
      {"another skill's finished run", "/skills/b", true, "g", "",
       "skill run failed: graph run run_1 already finished"},
  };
  // Both entry points are run on the same saved file, so each row shows how one checkpoint is
  // treated by a fresh run and by a continuation. In the row with another graph the fresh run is
  // refused by graph name, yet reading for a continuation succeeds, because the graph names are
  // compared later by resume_graph_state.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphSkillRunState state = testing::sample_state(context);
    // The state is rebuilt for each row, so neither the skill nor a completed event carries over
    // from the row before.
    state.skill_dir = c.made_by;
    if (c.finished) {
      state.checkpoint.journal.entries.push_back(
          {ExecutionEvent{ExecutionEventType::kCompleted, "graph g completed", std::nullopt}});
    }
    ASSERT_TRUE(testing::write_checkpoint_at(path, state));
    const std::string saved = read_file(path);
    auto fresh = check_fresh_graph_run(receipt::RunStore(dir.path()), kName, "run_1", maker("main", c.graph));
    EXPECT_EQ(fresh ? std::string() : fresh.error().message(), c.fresh);
    auto continued = read_graph_skill_run_state(receipt::RunStore(dir.path()), kName, "run_1", maker("main", c.graph), context);
    EXPECT_EQ(continued ? std::string() : continued.error().message(), c.continuation);
    // Neither call may alter the file, even where the fresh run is allowed to start: the check
    // itself replaces nothing.
    EXPECT_EQ(read_file(path), saved);
  }
}

// A symbolic link in the checkpoint's place, or in the runs directory's, is
// never read through, whatever it leads to (here a checkpoint this very
// run could continue): a continuation and a fresh run are both refused
// naming the link, and what it leads to stays as it was.
TEST(GraphRunCheckpoint, ALinkInTheCheckpointsPlaceIsNeverReadThrough) {
  TempDir dir;
  const receipt::ReceiptSigningContext context = signing();
  const fs::path elsewhere = dir.path() / "elsewhere" / "runs";
  ASSERT_TRUE(testing::write_checkpoint_at(elsewhere / "run_1.graph-state.json", testing::sample_state(context)));
  const std::string saved = read_file(elsewhere / "run_1.graph-state.json");
  // The store has its own root, so the real checkpoint can be reached from it through the link
  // alone.
  const fs::path store = dir.path() / "store";
  const fs::path checkpoint = store / "runs" / "run_1.graph-state.json";
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
  };
  const Case cases[] = {
      {"the runs directory", store / "runs", elsewhere},
      {"the checkpoint", checkpoint, elsewhere / "run_1.graph-state.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the first row this creates just the store root, as the link takes the place of "runs".
    // For the second it creates a real "runs" directory, so that the checkpoint file is the one
    // link on the path.
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    // The message names two paths: the checkpoint being read and the link that stopped it. They
    // differ in the first row, where the link is the directory, and coincide in the second.
    const std::string refusal = "runtime I/O failed while reading " + checkpoint.string() + ": " + c.link.string() +
                                " is a symbolic link, which store writes and zelk verify never follow";
    auto continued = read_graph_skill_run_state(receipt::RunStore(store), kName, "run_1", maker(), context);
    EXPECT_EQ(continued ? std::string() : continued.error().message(), refusal);
    auto fresh = check_fresh_graph_run(receipt::RunStore(store), kName, "run_1", maker());
    EXPECT_EQ(fresh ? std::string() : fresh.error().message(), refusal);
    // Removes the link and not its target. The second row needs the name "runs" free for a real
    // directory.
    fs::remove(c.link);
  }
  EXPECT_EQ(read_file(elsewhere / "run_1.graph-state.json"), saved);
}

// Builds steps that carry nothing but an id, which is enough to check definitions and positions.
parser::GraphDefinition graph(const std::string& name, std::vector<std::string> ids) {
  parser::GraphDefinition g;
  g.name = name;
  for (auto& id : ids) {
    parser::GraphStep step;
    step.id = std::move(id);
    g.steps.push_back(std::move(step));
  }
  return g;
}

TEST(ResumeGraphState, RebuildsTheRunStateFromTheCheckpointAndTheGraphsCurrentSteps) {
  GraphCheckpoint checkpoint = testing::sample_state(signing()).checkpoint;
  // Copied beforehand for the comparison below. The checkpoint itself is passed by copy, so it
  // stays usable for the second call with the renamed graph.
  const ExecutionJournal journal = checkpoint.journal;
  // A step added to the graph since the checkpoint is planned from its current steps.
  auto state = resume_graph_state(graph("g", {"a", "b", "c"}), checkpoint);
  ASSERT_TRUE(state) << state.error().message();
  EXPECT_EQ(state->graph_id, "g");
  EXPECT_EQ(state->step_runs.size(), 3u);
  // Step a has runs at indexes 0 and 1 and the later one wins, giving 1; step b's single run is at
  // index 2. Step c has not run and is absent.
  EXPECT_EQ(state->step_run_index, (std::map<std::string, size_t>{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(state->steps.definitions.size(), 3u);
  EXPECT_EQ(state->steps.positions.at("c"), 2u);
  // The checkpoint knows two steps, so c has a definition and a position but no state entry yet.
  EXPECT_EQ(state->state.steps.size(), 2u);
  EXPECT_EQ(state->sync_points, checkpoint.sync_points);
  EXPECT_EQ(state->journal, journal);
  EXPECT_TRUE(state->resolved_skills.empty());

  // Dropping step c would be no obstacle, since the steps are not compared; the name "h" alone
  // causes the refusal.
  auto renamed = resume_graph_state(graph("h", {"a", "b"}), checkpoint);
  ASSERT_FALSE(renamed);
  EXPECT_EQ(renamed.error().kind(), adapters::RuntimeError::Kind::kCheckpointGraphMismatch);
  EXPECT_EQ(renamed.error().message(), "checkpoint graph 'g' cannot resume graph 'h'");
}

// Both maps use the same key with different values, so the result shows which map was chosen. An
// empty stored map counts as having none and yields the request's inputs.
TEST(ResumeGraphState, StoredInputsWinUnlessThereAreNone) {
  GraphSkillRunState state;
  const base::JsonObject given{{"topic", "command line"}};
  EXPECT_EQ(resumed_graph_inputs(state, given), given);
  state.graph_inputs = base::JsonObject{{"topic", "stored"}};
  EXPECT_EQ(resumed_graph_inputs(state, given), state.graph_inputs);
}

}  // namespace
}  // namespace zelk::runner
