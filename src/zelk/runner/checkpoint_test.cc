/*
 * Exercises the checkpoint document of a graph run: its exact text, what the reader accepts and
 * refuses, and how the file is written, replaced and cleaned up on disk. Most data starts as a
 * sample state with freshly sealed receipts, goes through the serializer to text, is parsed back
 * and serialized again, so that equal bytes and equal members together show nothing was lost. The
 * reading cases instead start from a compact hand-written document and change it by text
 * replacement. The disk tests use a temporary directory and compare it before and after a call, so
 * a refused write must leave the earlier checkpoint and the directory listing as they were.
 */
#include "zelk/runner/checkpoint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/atomic_file.h"
#include "zelk/base/json_value_read.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/runner/checkpoint_testing.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using zelk::testing::read_file;
using zelk::testing::run_program;
using zelk::testing::TempDir;
using zelk::testing::write_file;
using testing::signing;

// A failed serialization is recorded without stopping the test, and the empty string returned then
// makes a later comparison or parse fail as well.
std::string serialized(const GraphSkillRunState& state) {
  auto text = serialize_graph_skill_run_state(state);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// Lists full paths at every depth, subdirectories included. Directory iteration has no defined
// order, so the names are sorted to let two listings be compared as vectors.
std::vector<std::string> directory_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) names.push_back(entry.path().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Arrays inside arrays, `levels` of them counting the outermost.
base::JsonValue deep_value(size_t levels) {
  // The innermost empty array is already one level, so the loop starts at 1: deep_value(3) wraps
  // twice and gives [[[]]]. Asking for 0 gives the same single array as asking for 1.
  base::JsonValue value = base::JsonArray{};
  for (size_t i = 1; i < levels; ++i) value = base::JsonArray{std::move(value)};
  return value;
}

// Compares the whole text, so a change in indentation, member order or the treatment of absent
// values shows here. The raw string ends right at the closing brace, which is what rules out a
// final newline.
TEST(GraphCheckpoint, FreshRunIsWrittenPrettyInDeclaredOrderWithoutFinalNewline) {
  GraphSkillRunState state;
  state.run_id = "run_1";
  state.runner_name = "main";
  state.skill_dir = "/skills/a";
  state.checkpoint.graph_name = "g";
  state.checkpoint.state.graph_id = "g";
  state.checkpoint.state.steps = {testing::step_state("a", kernel::SequentialGraphStepStatus::kPending, 0)};
  // The two kinds of emptiness differ: graph_inputs, sync_points and the journal entries are
  // written although empty, while the step's unset startedAt, completedAt, receiptId, outputs and
  // error leave no trace. The schema appears without the test setting it.
  EXPECT_EQ(serialized(state), R"({
  "schema": "zelk.graph_skill_state.v1",
  "run_id": "run_1",
  "runner_name": "main",
  "graph_inputs": {},
  "checkpoint": {
    "graph_name": "g",
    "state": {
      "graphId": "g",
      "status": "pending",
      "steps": [
        {
          "stepId": "a",
          "status": "pending",
          "attempts": 0
        }
      ]
    },
    "steps": [],
    "sync_points": [],
    "journal": {
      "entries": []
    }
  },
  "skill_dir": "/skills/a"
})");
}

TEST(GraphCheckpoint, EveryMemberReadsBackAsWritten) {
  GraphSkillRunState state = testing::sample_state(signing());
  // The sample gives this successful attempt an exit code of 0 and a sandbox entry in its
  // metadata. Both are removed so that the null and the empty-object forms occur in the text.
  state.checkpoint.steps[1].output.exit_code.reset();
  state.checkpoint.steps[1].output.metadata.clear();
  const std::string text = serialized(state);
  // Absent values that are written as null or as an empty object.
  for (const char* member : {R"("exit_code": null,)", R"("metadata": {})", R"("runner": null,)",
                             R"("fanout_group": null,)"}) {
    EXPECT_THAT(text, HasSubstr(member));
  }
  auto back = parse_graph_skill_run_state(text);
  ASSERT_TRUE(back) << back.error().to_string();
  // The writer is fixed, so an equal rewrite means nothing was lost or changed.
  EXPECT_EQ(serialized(*back), text);

  // An equal rewrite cannot reveal a member the writer itself dropped, since it would be absent
  // from both texts. Comparing with the state the text was made from closes that gap.
  const GraphCheckpoint& c = back->checkpoint;
  EXPECT_EQ(back->graph_inputs, state.graph_inputs);
  // Two graph steps give three runs, because the retried step "a" keeps its failed attempt as run
  // 0 beside the successful run 1; the fanout branch "b" is run 2.
  ASSERT_EQ(c.steps.size(), 3u);
  EXPECT_EQ(c.steps[0].output.status, adapters::SkillOutputStatus::kFailure);
  EXPECT_EQ(c.steps[0].output.exit_code, -9);
  EXPECT_EQ(c.steps[0].output.stderr_text, "boom \"quoted\"\n");
  EXPECT_EQ(c.steps[0].runner, std::nullopt);
  EXPECT_EQ(c.steps[1].output.exit_code, std::nullopt);
  EXPECT_TRUE(c.steps[1].output.metadata.empty());
  EXPECT_EQ(c.steps[2].fanout_group, "fan");
  EXPECT_EQ(c.steps[1].outputs, state.checkpoint.steps[1].outputs);
  EXPECT_EQ(c.steps[1].receipt, state.checkpoint.steps[1].receipt);
  const auto& authority = c.steps[2].admission_witness.authority;
  ASSERT_TRUE(authority);
  EXPECT_EQ(authority->verb, kernel::AuthorityVerb::kSpawnChild);
  EXPECT_EQ(authority->capability_ref, state.checkpoint.steps[2].admission_witness.authority->capability_ref);
  EXPECT_EQ(c.state.steps[0].outputs, state.checkpoint.state.steps[0].outputs);
  // The sample sets times on step "a" alone, so step "b" shows that a member left out of the text
  // comes back as absent.
  EXPECT_EQ(c.state.steps[1].started_at, std::nullopt);
  EXPECT_EQ(c.sync_points, state.checkpoint.sync_points);
  EXPECT_EQ(c.journal, state.checkpoint.journal);
}

// A nested graph's receipts survive a checkpoint in their step's metadata;
// the same member in what an adapter returned is not carried over.
TEST(GraphCheckpoint, NestedGraphReceiptsAreKeptOnlyFromTheRunnersOwnRecord) {
  GraphSkillRunState state = testing::sample_state(signing());
  auto nested = receipt::receipt_to_json_value(state.checkpoint.steps[0].receipt);
  ASSERT_TRUE(nested);
  const std::string key(kNestedGraphReceiptsKey);
  // Two routes to the same metadata key: run 1 holds the receipts in the member meant for them,
  // while run 2 has the key planted in its output metadata, as an adapter could return it.
  state.checkpoint.steps[1].nested_graph_receipts = base::JsonArray{*nested};
  state.checkpoint.steps[2].output.metadata[key] = base::JsonArray{base::JsonValue(base::JsonObject{{"schema", "x"}})};
  const std::string text = serialized(state);
  auto back = parse_graph_skill_run_state(text);
  ASSERT_TRUE(back) << back.error().to_string();
  const auto& steps = back->checkpoint.steps;
  EXPECT_EQ(steps[1].nested_graph_receipts, base::JsonArray{*nested});
  // The state's metadata for run 1 never held the key, so equality here means the reader moved the
  // receipts out into their own member rather than leaving a copy behind.
  EXPECT_EQ(steps[1].output.metadata, state.checkpoint.steps[1].output.metadata);
  EXPECT_TRUE(steps[2].nested_graph_receipts.empty());
  EXPECT_FALSE(steps[2].output.metadata.contains(key));
  // What was read back has no planted key, so equal text means the writer had already dropped it
  // from run 2, not just the reader.
  EXPECT_EQ(serialized(*back), text);
  // On disk the receipts are a member of the step's metadata.
  auto document = base::deserialize_json_value(text);
  ASSERT_TRUE(document);
  // Follows the document as plain JSON instead of through the checkpoint reader, which would hide
  // where the receipts are stored.
  const base::JsonValue& written = document->as_object().at("checkpoint").as_object().at("steps").as_array()[1];
  EXPECT_EQ(written.as_object().at("output").as_object().at("metadata").as_object().at(key),
            base::JsonValue(base::JsonArray{*nested}));
}

// Reads the file with an independent JSON parser, so the member order is checked without relying
// on this program's own reader.
TEST(GraphCheckpoint, PythonReadsTheFileWithMembersInDeclaredOrder) {
  TempDir dir;
  const fs::path path = dir.path() / "runs" / "run_1.graph-state.json";
  ASSERT_TRUE(testing::write_checkpoint_at(path, testing::sample_state(signing())));
  const std::string text = read_file(path);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');

  // The hook runs for each object and stores its member names, in file order, under "__order__"
  // beside the members themselves, so nested objects can still be reached by name. Run 2 is chosen
  // because it carries a runner, a fanout group and an authority. Journal entry 3 has no data and
  // entry 0 has some, which shows both shapes of an event.
  const char* script = R"(
import json, sys
doc = json.load(open(sys.argv[1]), object_pairs_hook=lambda pairs: {"__order__": [k for k, _ in pairs], **dict(pairs)})
c = doc["checkpoint"]
run = c["steps"][2]
for keys in (doc, c, c["state"], c["state"]["steps"][0], run, run["output"], run["admission_witness"],
             run["admission_witness"]["authority"], run["admission_witness"]["authority"]["capabilityRef"],
             c["sync_points"][0], c["journal"]["entries"][3]["event"], c["journal"]["entries"][0]["event"]):
    print(",".join(keys["__order__"]))
print(",".join(run["receipt"]["__order__"][:3]))
)";
  // With -c, Python puts the arguments after the script into sys.argv from index 1, so argv[1] is
  // the checkpoint's path. A member missing from the document raises KeyError and gives a non-zero
  // status, with the traceback in result.err.
  auto result = run_program("/usr/bin/python3", {"-c", script, path.string()}, {});
  ASSERT_EQ(result.status, 0) << result.err;
  // One line for each object printed by the script, in the order of its loop, then the first three
  // members of the receipt. The sample has no skill_dir and no step error, so neither name
  // appears.
  EXPECT_EQ(result.out,
            "schema,run_id,runner_name,graph_inputs,checkpoint\n"
            "graph_name,state,steps,sync_points,journal\n"
            "graphId,status,steps\n"
            "stepId,status,attempts,startedAt,completedAt,receiptId,outputs\n"
            "step_id,attempt,skill,runner,fanout_group,output,outputs,receipt,admission_witness\n"
            "status,stdout,stderr,exit_code,duration_ms,metadata\n"
            "stepId,receiptId,authority\n"
            "verb,parentTermId,childTermId,idempotencyKey,capabilityRef\n"
            "type,uri,provider,locator,label,observed_at,proof_kind\n"
            "group_id,strategy,decision,rule_fired,reason,branch_count,success_count,failure_count,"
            "required_successes,branch_receipts,gate\n"
            "type,message\n"
            "type,message,data\n"
            "schema,id,created_at\n");
}

// A compact document of one step, edited by each reading case.
std::string reading_base() {
  // The edits look for exact pieces of this text, so a change in its spacing, member order or
  // values must be carried over to the cases that name the piece. The receipt is sealed afresh and
  // spliced in, because it cannot be written by hand.
  auto receipt_text = receipt::write_receipt_json(receipt::testing::sealed_step(signing(), "a"));
  return std::string(
             R"({"schema":"zelk.graph_skill_state.v1","run_id":"r","runner_name":"main","checkpoint":{"graph_name":"g",)"
             R"("state":{"graphId":"g","status":"running","steps":[{"stepId":"a","status":"succeeded","attempts":1}]},)"
             R"("steps":[{"step_id":"a","attempt":1,"skill":"s","output":{"status":"Success","stdout":"","stderr":"",)"
             R"("exit_code":null,"duration_ms":0,"metadata":{}},"outputs":{},"receipt":)") +
         *receipt_text +
         R"(,"admission_witness":{"stepId":"a","receiptId":"w"}}],"sync_points":[],"journal":{"entries":[]}}})";
}

// One change to the base document and its expected outcome. An accepted case may inspect the state
// it produced; a refused one names a piece of the error text.
struct ReadingCase {
  const char* name;
  // Pairs of old and new text, applied in order, each to the first match in what the earlier edits
  // left. An empty old text appends the new text to the end of the document.
  std::vector<std::pair<std::string, std::string>> edits;
  const char* refusal;  // empty: accepted
  // Null where being accepted is the whole expectation, and in refused cases, which have no state
  // to inspect.
  std::function<void(const GraphSkillRunState&)> check;
};

// The text of `members` goes in straight before the closing brace, so it must be empty or begin
// with a comma, as ,"z":1 does. With an empty argument, branch_receipts and gate are missing from
// the record.
std::string sync_point(const std::string& members) {
  return R"({"group_id":"fan","strategy":"all","decision":"proceed","rule_fired":"all","reason":"ok",)"
         R"("branch_count":1,"success_count":1,"failure_count":0,"required_successes":1)" +
         members + "}";
}

TEST(GraphCheckpoint, ReadsByTheRulesOfEveryRecord) {
  using S = GraphSkillRunState;
  // With the document and graph_inputs around them: the most levels a
  // checkpoint may have, and one more.
  const size_t most = kMaxGraphStateLevels - 2;
  // The edit places these arrays at graph_inputs.d, inside two objects. With a limit of 134, 132
  // arrays give 132 + 2 = 134 levels and are accepted; 133 arrays give 135 and are refused.
  const std::string deepest = std::string(most, '[') + std::string(most, ']');
  const std::string too_deep = std::string(most + 1, '[') + std::string(most + 1, ']');
  // The array-form cases need two edits each, one for the opening and one for the matching final
  // bracket. Positions stand in for names there, so graph_inputs has to be given as {} to keep
  // checkpoint in fifth place.
  const std::vector<ReadingCase> cases = {
      {"optional members missing", {}, "",
       [](const S& s) {
         // The base document leaves out graph_inputs, runner, fanout_group and skill_dir, but
         // gives exit_code as an explicit null. Missing inputs read as an empty object, and the
         // others as absent.
         EXPECT_TRUE(s.graph_inputs.empty());
         EXPECT_EQ(s.checkpoint.steps[0].runner, std::nullopt);
         EXPECT_EQ(s.checkpoint.steps[0].fanout_group, std::nullopt);
         EXPECT_EQ(s.checkpoint.steps[0].output.exit_code, std::nullopt);
         EXPECT_EQ(s.skill_dir, std::nullopt);
       }},
      {"the skill whose run it is",
       {{R"("runner_name":"main",)", R"("runner_name":"main","skill_dir":"/skills/a",)"}}, "",
       [](const S& s) { EXPECT_EQ(s.skill_dir, "/skills/a"); }},
      // Written last, so the array form of a document before it still reads.
      {"the document's array form without the skill",
       {{R"({"schema":"zelk.graph_skill_state.v1","run_id":"r","runner_name":"main","checkpoint":)",
         R"(["zelk.graph_skill_state.v1","r","main",{},)"},
        {R"("journal":{"entries":[]}}})", R"("journal":{"entries":[]}}])"}},
       "", [](const S& s) { EXPECT_EQ(s.skill_dir, std::nullopt); }},
      {"the document's array form with the skill",
       {{R"({"schema":"zelk.graph_skill_state.v1","run_id":"r","runner_name":"main","checkpoint":)",
         R"(["zelk.graph_skill_state.v1","r","main",{},)"},
        {R"("journal":{"entries":[]}}})", R"("journal":{"entries":[]}},"/skills/a"])"}},
       "", [](const S& s) { EXPECT_EQ(s.skill_dir, "/skills/a"); }},
      {"graph inputs",
       {{R"("runner_name":"main",)", R"("runner_name":"main","graph_inputs":{"b":[1],"a":null},)"}}, "",
       [](const S& s) { EXPECT_EQ(s.graph_inputs.size(), 2u); }},
      {"unknown members in every record",
       {{R"({"schema")", R"({"later":{"x":[1]},"schema")"},
        {R"({"graph_name")", R"({"z":1,"graph_name")"},
        {R"({"graphId")", R"({"z":1,"graphId")"},
        {R"({"stepId":"a","status")", R"({"z":1,"stepId":"a","status")"},
        {R"({"step_id")", R"({"z":1,"step_id")"},
        {R"({"status":"Success")", R"({"z":1,"status":"Success")"},
        {R"({"stepId":"a","receiptId")", R"({"z":1,"stepId":"a","receiptId")"},
        {R"("sync_points":[])", R"("sync_points":[)" + sync_point(R"(,"z":1)") + "]"},
        {R"({"entries":[]})", R"({"z":1,"entries":[]})"}},
       "", [](const S& s) { EXPECT_EQ(s.checkpoint.sync_points.size(), 1u); }},
      {"step state members given as null",
       {{R"("attempts":1})",
         R"("attempts":1,"startedAt":null,"completedAt":null,"receiptId":null,"outputs":null,"error":null})"}},
       "",
       [](const S& s) {
         // An explicit null reads the same as a missing member for these five, although the writer
         // leaves such members out rather than writing null.
         const auto& step = s.checkpoint.state.steps[0];
         EXPECT_FALSE(step.started_at || step.completed_at || step.receipt_id || step.outputs || step.error);
       }},
      {"negative exit code", {{R"("exit_code":null)", R"("exit_code":-2147483648)"}}, "",
       [](const S& s) { EXPECT_EQ(s.checkpoint.steps[0].output.exit_code, std::numeric_limits<int32_t>::min()); }},
      {"array form", {{R"({"status":"Success","stdout":"","stderr":"","exit_code":null,"duration_ms":0,"metadata":{}})",
                       R"(["Failure","out","err",3,5,{"k":true}])"}},
       "",
       [](const S& s) {
         // Values are taken by position in the order the members are written: status, stdout,
         // stderr, exit_code, duration_ms, metadata. So 3 becomes the exit code and 5 the
         // duration, and reordering the members would change what such a document means.
         const auto& output = s.checkpoint.steps[0].output;
         EXPECT_EQ(output.status, adapters::SkillOutputStatus::kFailure);
         EXPECT_EQ(output.stderr_text, "err");
         EXPECT_EQ(output.exit_code, 3);
         EXPECT_EQ(output.duration_ms, 5u);
       }},
      {"sync point defaults", {{R"("sync_points":[])", R"("sync_points":[)" + sync_point("") + "]"}}, "",
       [](const S& s) {
         EXPECT_TRUE(s.checkpoint.sync_points[0].branch_receipts.empty());
         EXPECT_EQ(s.checkpoint.sync_points[0].gate, std::nullopt);
       }},
      {"capability reference null",
       {{R"("receiptId":"w"})",
         R"("receiptId":"w","authority":{"verb":"read","parentTermId":"p","childTermId":"c","capabilityRef":null}})"}},
       "",
       [](const S& s) {
         // A failed ASSERT in this lambda returns from the lambda alone, so it guards the two
         // lines after it and the loop still goes on to the next case.
         const auto& authority = s.checkpoint.steps[0].admission_witness.authority;
         ASSERT_TRUE(authority);
         EXPECT_EQ(authority->capability_ref, std::nullopt);
         EXPECT_EQ(authority->idempotency_key, std::nullopt);
       }},
      {"white space after the document", {{"", " \n\t"}}, "", nullptr},
      {"nesting of 134 levels", {{R"("runner_name":"main",)", R"("runner_name":"main","graph_inputs":{"d":)" + deepest + "},"}},
       "", nullptr},
      {"nesting of 135 levels", {{R"("runner_name":"main",)", R"("runner_name":"main","graph_inputs":{"d":)" + too_deep + "},"}},
       "recursion limit exceeded", nullptr},
      {"anything after the document", {{"", " {}"}}, "trailing characters", nullptr},
      {"lower-case output status", {{R"("status":"Success")", R"("status":"success")"}}, "unknown variant `success`",
       nullptr},
      {"capitalised graph status", {{R"("status":"running")", R"("status":"Running")"}}, "unknown variant `Running`",
       nullptr},
      {"graph status of a step", {{R"("status":"running")", R"("status":"skipped")"}}, "unknown variant `skipped`",
       nullptr},
      {"step status of a graph", {{R"("status":"succeeded")", R"("status":"paused")"}}, "unknown variant `paused`",
       nullptr},
      {"verb by its variant name",
       {{R"("receiptId":"w"})", R"("receiptId":"w","authority":{"verb":"SpawnChild","parentTermId":"p","childTermId":"c"}})"}},
       "unknown variant `SpawnChild`", nullptr},
      {"attempt beyond 32 bits", {{R"("attempt":1)", R"("attempt":4294967296)"}},
       "invalid value: integer `4294967296`", nullptr},
      {"exit code beyond 32 bits", {{R"("exit_code":null)", R"("exit_code":2147483648)"}},
       "invalid value: integer `2147483648`", nullptr},
      {"negative duration", {{R"("duration_ms":0)", R"("duration_ms":-1)"}}, "invalid value: integer `-1`", nullptr},
      {"fractional attempt", {{R"("attempt":1)", R"("attempt":1.5)"}}, "floating point `1.5`", nullptr},
      {"repeated member", {{R"("skill":"s")", R"("skill":"s","skill":"t")"}}, "duplicate field `skill`", nullptr},
      {"required member missing", {{R"("outputs":{},)", ""}}, "missing field `outputs`", nullptr},
      {"no schema", {{R"("schema":"zelk.graph_skill_state.v1",)", ""}}, "missing field `schema`", nullptr},
      {"empty sync-point group", {{R"("sync_points":[])", R"("sync_points":[)" + sync_point("") + "]"}, {R"("group_id":"fan")", R"("group_id":"")"}},
       "string must be non-empty", nullptr},
      {"metadata not an object", {{R"("metadata":{})", R"("metadata":null)"}}, "expected a map", nullptr},
  };
  // Built once and copied for each case, so the edits of one case do not reach the next.
  const std::string base = reading_base();
  for (const ReadingCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = base;
    for (const auto& [from, to] : c.edits) {
      if (from.empty()) {
        text += to;
        continue;
      }
      const size_t at = text.find(from);
      // Without this, an edit whose text no longer occurs would leave the document unchanged, and
      // a case expecting acceptance could pass without testing its change. A failure here ends the
      // test, so later cases do not run.
      ASSERT_NE(at, std::string::npos) << from;
      // Later edits see this result. The empty group case relies on that: its first edit inserts a
      // sync point with group "fan", and its second empties that name.
      text.replace(at, from.size(), to);
    }
    auto state = parse_graph_skill_run_state(text);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(state) << state.error().to_string();
      if (c.check) c.check(*state);
    } else {
      ASSERT_FALSE(state);
      // Only the stated part of the message has to match, which leaves the wording around it free.
      EXPECT_THAT(state.error().to_string(), HasSubstr(c.refusal));
    }
  }
}

TEST(GraphCheckpoint, WritesAPrivateFileAndTheSameDocumentTwiceGivesTheSameBytes) {
  TempDir dir;
  // Neither receipts nor runs exists yet, so the first write also has to create the directories.
  const fs::path path = dir.path() / "receipts" / "runs" / "run_1.graph-state.json";
  const GraphSkillRunState state = testing::sample_state(signing());
  ASSERT_TRUE(testing::write_checkpoint_at(path, state));
  const std::string first = read_file(path);
  EXPECT_EQ(first, serialized(state));
  // Reading and writing for the owner, and nothing for group or others.
  EXPECT_EQ(zelk::testing::permission_bits(path), 0600u);
  // The second write goes over an existing file, so this covers replacing a checkpoint as well as
  // creating one.
  ASSERT_TRUE(testing::write_checkpoint_at(path, state));
  EXPECT_EQ(read_file(path), first);
  // The listing holds the checkpoint alone, so neither write left a temporary file beside it.
  EXPECT_EQ(directory_names(dir.path() / "receipts" / "runs"), std::vector<std::string>{path.string()});
}

TEST(GraphCheckpoint, DocumentTheReaderRefusesIsNotWrittenAndThePreviousOneIsKept) {
  // With the document and graph_inputs around it: one level more than a
  // checkpoint may have.
  base::JsonValue deep = deep_value(kMaxGraphStateLevels - 1);
  // Each case changes a copy of a good state into one that must be refused, and names a piece of
  // the reason expected.
  struct Case {
    const char* name;
    std::function<void(GraphSkillRunState&)> spoil;
    const char* detail;
  };
  // The oversized input alone is exactly as long as the limit of 67108864 bytes, so the rest of
  // the document is what takes the text past it. The deep value has 133 arrays for a limit of 134,
  // and the two objects around them make 135 levels.
  const Case cases[] = {
      {"empty sync-point text",
       [](GraphSkillRunState& s) { s.checkpoint.sync_points[0].rule_fired = base::RecordAccess::make<base::NonEmptyString>(); },
       "string must be non-empty at line"},
      {"nesting past 134 levels", [&](GraphSkillRunState& s) { s.graph_inputs["deep"] = deep; },
       "recursion limit exceeded at line"},
      {"larger than a checkpoint may be",
       [](GraphSkillRunState& s) { s.graph_inputs["big"] = std::string(kMaxGraphStateBytes, 'x'); },
       "bytes exceeds the 67108864-byte limit"},
      {"non-finite number",
       [](GraphSkillRunState& s) { s.checkpoint.steps[1].outputs["x"] = std::numeric_limits<double>::infinity(); },
       "non-finite numbers are not valid JSON"},
  };
  TempDir dir;
  const fs::path path = dir.path() / "runs" / "run_1.graph-state.json";
  const GraphSkillRunState good = testing::sample_state(signing());
  // A good checkpoint has to be in place before the listing and the bytes are recorded, or there
  // would be nothing for a refused write to damage.
  ASSERT_TRUE(testing::write_checkpoint_at(path, good));
  const std::string before = read_file(path);
  const auto names = directory_names(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from the good state each time, so that each refusal comes from one defect alone.
    GraphSkillRunState bad = good;
    c.spoil(bad);
    auto written = testing::write_checkpoint_at(path, bad);
    ASSERT_FALSE(written);
    // The error is a JSON one rather than an I/O one, and with the unchanged bytes and listing
    // below it shows the refusal leaves no mark on disk, not even a temporary file.
    EXPECT_EQ(written.error().kind(), adapters::RuntimeError::Kind::kJson);
    EXPECT_THAT(written.error().message(), HasSubstr("JSON serialization failed while serializing graph state: "));
    EXPECT_THAT(written.error().message(), HasSubstr(c.detail));
    EXPECT_EQ(read_file(path), before);
    EXPECT_EQ(directory_names(dir.path()), names);
  }
  // One level less is written and read back.
  GraphSkillRunState deepest = good;
  // Taking the first element strips the outermost array, so 133 arrays become 132. With the two
  // objects around them that is 134 levels, exactly the limit.
  deepest.graph_inputs["deep"] = base::JsonValue(deep.as_array()[0]);
  EXPECT_TRUE(testing::write_checkpoint_at(path, deepest));
}

// Whatever a reader accepted elsewhere, 127 levels deep with its own value
// counted, is written wherever the run keeps it and read back unchanged.
TEST(GraphCheckpoint, ValuesAtTheReadersLimitAreWrittenAndReadBackWhereverTheyLie) {
  const base::JsonValue deepest = deep_value(base::JsonReader::kDefaultDepth - 1);
  // `place` puts the deep value at one spot of the sample state. Some spots are optionals that are
  // dereferenced without a check, so the sample must keep giving step "a" its outputs and the sync
  // point its gate.
  struct Case {
    const char* name;
    std::function<void(GraphSkillRunState&)> place;
  };
  // The receipts of a nested graph lie deepest. Document, checkpoint, steps, run, output, metadata
  // and the receipts array make 7 levels, and the value's own 127 bring it to 134, the most a
  // checkpoint may have. Adding a level around any of these would need a higher limit.
  const Case cases[] = {
      {"graph input", [&](GraphSkillRunState& s) { s.graph_inputs["deep"] = deepest; }},
      {"kernel step outputs", [&](GraphSkillRunState& s) { (*s.checkpoint.state.steps[0].outputs)["deep"] = deepest; }},
      {"step output metadata", [&](GraphSkillRunState& s) { s.checkpoint.steps[1].output.metadata["deep"] = deepest; }},
      {"receipts of a nested graph",
       [&](GraphSkillRunState& s) {
         s.checkpoint.steps[1].nested_graph_receipts = base::JsonArray{deepest, deepest};
       }},
      {"step outputs", [&](GraphSkillRunState& s) { s.checkpoint.steps[1].outputs["deep"] = deepest; }},
      {"sync-point gate", [&](GraphSkillRunState& s) { (*s.checkpoint.sync_points[0].gate)["values"] = deepest; }},
      {"journal data", [&](GraphSkillRunState& s) { s.checkpoint.journal.entries[0].event.data = deepest; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state and directory for each case keep one deep value in the document at a time, so a
    // failure points to the spot named in the trace.
    GraphSkillRunState state = testing::sample_state(signing());
    c.place(state);
    TempDir dir;
    const fs::path path = dir.path() / "runs" / "run_1.graph-state.json";
    auto written = testing::write_checkpoint_at(path, state);
    ASSERT_TRUE(written) << written.error().message();
    auto back = parse_graph_skill_run_state(read_file(path));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(serialized(*back), read_file(path));
    // The spots are compared in each case, not just the one that was filled, so a value that came
    // back in the wrong place would be noticed.
    EXPECT_EQ(back->graph_inputs, state.graph_inputs);
    EXPECT_EQ(back->checkpoint.state.steps[0].outputs, state.checkpoint.state.steps[0].outputs);
    EXPECT_EQ(back->checkpoint.steps[1].output.metadata, state.checkpoint.steps[1].output.metadata);
    EXPECT_EQ(back->checkpoint.steps[1].outputs, state.checkpoint.steps[1].outputs);
    EXPECT_EQ(back->checkpoint.steps[1].nested_graph_receipts, state.checkpoint.steps[1].nested_graph_receipts);
    EXPECT_EQ(back->checkpoint.sync_points, state.checkpoint.sync_points);
    EXPECT_EQ(back->checkpoint.journal, state.checkpoint.journal);
  }
}

// Writing no longer sweeps the runs directory; the sweep, once a run, takes
// only the temporary checkpoints of writers that died before their rename.
TEST(GraphCheckpoint, TheSweepRemovesOnlyTemporaryCheckpointsOfDeadWriters) {
  TempDir dir;
  const fs::path runs = dir.path() / "runs";
  // Three files that differ in what the sweep looks at: a checkpoint's temporary file from a dead
  // process, one from this process, which is certainly alive, and a dead process's temporary file
  // for a name that is not a checkpoint's.
  const fs::path dead = runs / base::temporary_file_name("r.graph-state.json", zelk::testing::dead_pid(), "1");
  const fs::path live = runs / base::temporary_file_name("r.graph-state.json", ::getpid(), "2");
  const fs::path other = runs / base::temporary_file_name("r.json", zelk::testing::dead_pid(), "3");
  for (const fs::path& file : {dead, live, other}) write_file(file, "{");

  ASSERT_TRUE(testing::write_checkpoint_at(runs / "r.graph-state.json", testing::sample_state(signing())));
  // Checked between the write and the sweep, since afterwards it could not be told which of them
  // removed the file.
  EXPECT_TRUE(fs::exists(dead));

  // The store is given as the directory above runs, where the sweep then looks for the files.
  ASSERT_TRUE(remove_dead_checkpoint_writer_files(receipt::RunStore(dir.path())));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_TRUE(fs::exists(runs / "r.graph-state.json"));
}

// A runs directory that is a symbolic link is refused, naming it, by the
// sweep a run starts with and by the write: nothing is written, made or
// removed where it leads (not even a dead writer's temporary checkpoint).
TEST(GraphCheckpoint, ARunsDirectoryThatIsALinkIsNeverFollowed) {
  TempDir dir;
  const fs::path store = dir.path() / "receipts";
  const fs::path runs = store / "runs";
  const fs::path elsewhere = dir.path() / "elsewhere";
  // Just the kind of file the sweep removes, placed behind the link, so a sweep that followed the
  // link would show up as a missing file.
  write_file(elsewhere / base::temporary_file_name("r.graph-state.json", zelk::testing::dead_pid(), "1"), "{");
  fs::create_directories(store);
  // A relative link target is resolved from the directory holding the link, so "../elsewhere" in
  // receipts leads to the sibling directory made above. The name runs must still be free here,
  // which is why only the store was created.
  fs::create_directory_symlink("../elsewhere", runs);
  const auto before = zelk::testing::describe_tree(elsewhere);
  const receipt::RunStore run_store(store);
  const std::string link = runs.string() + " is a symbolic link, which store writes and zelk verify never follow";

  auto swept = remove_dead_checkpoint_writer_files(run_store);
  ASSERT_FALSE(swept);
  EXPECT_EQ(swept.error().message(), "runtime I/O failed while reading " + runs.string() + ": " + link);
  auto written = write_graph_checkpoint(run_store, "r.graph-state.json", testing::sample_state(signing()));
  ASSERT_FALSE(written);
  // The reason is the same as for the sweep; the step named before it differs, "creating" here and
  // "reading" there.
  EXPECT_EQ(written.error().message(), "runtime I/O failed while creating " + runs.string() + ": " + link);
  // Taken after both calls, so this one comparison covers the sweep and the write.
  EXPECT_EQ(zelk::testing::describe_tree(elsewhere), before);
}

TEST(GraphCheckpoint, WriteFailuresNameTheirStepAndLeaveNothingBehind) {
  TempDir dir;
  const GraphSkillRunState state = testing::sample_state(signing());

  // A regular file where a parent directory is needed makes creating the runs directory fail with
  // ENOTDIR, which is 20 on Linux. The message names the directory that could not be made, not the
  // checkpoint.
  write_file(dir.path() / "blocker", "a file where a directory is needed");
  const fs::path under_file = dir.path() / "blocker" / "runs" / "r.graph-state.json";
  auto created = testing::write_checkpoint_at(under_file, state);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(),
            "runtime I/O failed while creating " + (dir.path() / "blocker" / "runs").string() +
                ": Not a directory (os error 20)");

  // A directory in the checkpoint's place cannot be replaced by a file.
  const fs::path taken = dir.path() / "runs" / "r.graph-state.json";
  // Puts a non-empty directory at the checkpoint's own path. The failure then comes at the last
  // step, the rename, with EISDIR, which is 21 on Linux, when the temporary file already exists.
  write_file(taken / "inside", "x");
  auto replaced = testing::write_checkpoint_at(taken, state);
  ASSERT_FALSE(replaced);
  const std::string message = replaced.error().message();
  // The temporary name goes on with a part that differs between writers, so the message is
  // compared only up to that point and its ending is checked separately.
  const std::string prefix =
      "runtime I/O failed while replacing " + taken.string() + " with " + (dir.path() / "runs").string() + "/.r.graph-state.json.tmp.";
  EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
  EXPECT_THAT(message, HasSubstr(": Is a directory (os error 21)"));
  // The directory and its content are still there and no temporary file is listed, so a failed
  // rename cleans up after itself. The parent path sorts first because it is a prefix of the
  // other.
  EXPECT_EQ(directory_names(dir.path() / "runs"), (std::vector<std::string>{taken.string(), (taken / "inside").string()}));
}

}  // namespace
}  // namespace zelk::runner
