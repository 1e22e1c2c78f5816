// End-to-end runs of `zelk history` over real stores: receipts of a `zelk
// skill` run, graph runs sealed by the receipt library, planted run ledgers,
// and the failures with their exact texts. History only reads: every run is
// checked to leave the files as they were.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/base64.h"
#include "zelk/receipt/graph_receipt.h"
#include "zelk/receipt/store.h"
#include "zelk/receipt/store_testing.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using receipt::ClosureDisposition;
using receipt::Receipt;
using testing::RunResult;
using testing::TempDir;
using testing::read_file;
using testing::run_zelk;
using testing::write_file;

// One signing key for `zelk skill` and the planted receipts, and its public
// half for the history's verifier.
const receipt::ConfiguredReceiptSigner& signer() {
  // Built on the first call and then shared for the whole process, so receipts planted by one test
  // and the public key handed to the verifier come from the same key pair.
  static const receipt::ConfiguredReceiptSigner s = receipt::testing::test_signer();
  return s;
}

std::map<std::string, std::string> history_signing_env() {
  // The seed is 32 bytes of value 5, in base64. It must belong to the same key pair as signer():
  // the skill run signs with this seed, while history checks with signer()'s public key and is
  // expected to report "verified".
  return {{"ZELK_RECEIPT_SIGN_KID", "test-key"},
          {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", base::base64_encode(std::string(32, '\x05'))},
          {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"}};
}

std::map<std::string, std::string> history_verify_env() {
  // The key id must equal the one receipts are signed under. The public key is taken from signer()
  // instead of being written out, so it follows any change of the test key.
  return {{"ZELK_RECEIPT_VERIFY_KID", "test-key"},
          {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64",
           base::base64_encode(signer().verifier->keys().front().public_key)}};
}

// Every file below `root` with its content, so a run that writes, removes or
// changes anything shows up as a difference.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  // With the error_code overloads a missing root gives an empty map instead of an exception, so a
  // run can be compared even when nothing has been stored yet.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Keys are relative to the root, so a failed comparison prints short paths.
    const std::string rel = fs::relative(it->path(), root).string();
    // Only regular files are read. Other entries are recorded by their type number, which makes a
    // newly created empty directory visible and keeps the snapshot from blocking on the FIFO that
    // one test plants.
    files[rel] = it->is_regular_file() ? read_file(it->path()) : "<" + std::to_string(static_cast<int>(it->status().type())) + ">";
  }
  return files;
}

// Mirrors the shortened id in the text listing. For an id of the form sha256:<hex> that is the
// seven-character prefix plus five digits. A shorter id would come back whole.
std::string short_id(const std::string& id) { return id.substr(0, 12); }

// googletest builds a new fixture object for each test, so each test starts with its own TempDir
// and no store. Tests plant data first and then call history(), which compares the directory
// before and after the command.
class HistoryCommandTest : public ::testing::Test {
 protected:
  // The place history looks when no --receipt-dir or environment setting names another one. The
  // directory does not exist until a test plants something.
  fs::path store() const { return tmp_.path() / ".zelk/receipts"; }

  // Runs zelk history and checks that nothing under the directory changed.
  RunResult history(std::vector<std::string> args, std::map<std::string, std::string> env = history_verify_env()) {
    // args is a by-value copy, so the subcommand can be put in front without touching the caller's
    // list.
    args.insert(args.begin(), "history");
    auto before = snapshot(tmp_.path());
    // The time limit keeps a command that hangs from stalling the suite. Callers that pass {} as
    // env run without a verify key.
    RunResult r = run_zelk(args, {tmp_.path(), std::move(env), std::nullopt, std::chrono::seconds(60)});
    // EXPECT is needed here because an ASSERT cannot return from a function with a result. The
    // run's result still reaches the caller after a mismatch.
    EXPECT_EQ(snapshot(tmp_.path()), before) << "history changed files";
    return r;
  }

  // A graph run sealed as the graph loop seals it: the steps' receipts
  // re-sealed under the graph receipt, all of them stored.
  std::vector<Receipt> plant_graph_run(const std::string& run, const std::vector<std::pair<std::string, std::string>>& steps,
                                       const std::string& closed_at, receipt::GraphClosure outcome) {
    // One context serves the step seals, the graph seal and the store writes, so all receipts of a
    // run carry the same signer.
    auto context = signer().context();
    std::vector<Receipt> receipts;
    for (const auto& [step, created_at] : steps) {
      receipt::ReceiptSkeletonInput in = receipt::testing::step_skeleton(run, step);
      // Set before sealing, so that the seal covers the chosen time. The text is kept as given,
      // including its offset.
      in.created_at = created_at;
      receipts.push_back(receipt::build_unsigned_receipt(std::move(in)));
      EXPECT_TRUE(receipt::seal_receipt(receipts.back(), context).has_value());
    }
    receipt::GraphSealInput input{.run_id = run, .closed_at = closed_at, .outcome = std::move(outcome)};
    // Pointers into the vector are taken only after it holds all steps, since a push_back during
    // the first loop could move the elements and leave earlier pointers dangling.
    for (size_t i = 0; i < receipts.size(); ++i) input.steps.push_back({steps[i].first, &receipts[i]});
    auto graph = receipt::seal_graph_receipt(std::move(input), context);
    EXPECT_TRUE(graph.has_value()) << graph.error().message();
    // The graph receipt goes last, so callers find step i at index i and the graph at index
    // steps.size(). This push may move the elements, which is fine because the graph seal has
    // already finished with the pointers.
    receipts.push_back(*graph);
    // Storing waits until the graph seal has re-sealed the steps. Written earlier, the files would
    // not match the receipts returned to the test, whose ids are compared with the output.
    for (const auto& r : receipts) EXPECT_TRUE(receipt::write_receipt_to_store(store(), r, context).has_value());
    return receipts;
  }

  TempDir tmp_;
};

TEST_F(HistoryCommandTest, EmptyStoreInTextAndJson) {
  RunResult text = history({});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out,
            "\n  No receipts yet. Try a run first:\n  zelk skill <skill-dir> --json\n  zelk harness <fixture.yaml> --json\n\n");
  // No verify key is given here: an empty store has nothing to verify, so the query still
  // succeeds.
  RunResult json = history({"--json"}, {});
  EXPECT_EQ(json.status, 0);
  EXPECT_EQ(json.out,
            "{\n  \"projector_id\": \"zelk-runtime.local-history.v1\",\n  \"store_label\": \".zelk/receipts\",\n"
            "  \"receipts\": [],\n  \"pendingRuns\": []\n}\n");
  // Looking at a missing store must not create it.
  EXPECT_FALSE(fs::exists(tmp_.path() / ".zelk"));

  // A query counts, filters alone do not.
  EXPECT_EQ(history({"deploy", "now", "--skill", "x"}).out,
            "\n  No receipts matched deploy now.\n  Try zelk history to see every local run.\n\n");
  // A filter that matches nothing in an empty store gives the same first-run hint as no arguments
  // at all, whereas the two query words above are joined with a space and quoted back.
  EXPECT_EQ(history({"--skill", "x"}).out, text.out);
}

TEST_F(HistoryCommandTest, GraphRunsLatestFirstWithTheirVerification) {
  auto run1 = plant_graph_run("run1", {{"build", "2026-03-01T10:00:00.000Z"}, {"test", "2026-03-01T10:01:00.000Z"}},
                              "2026-03-01T10:02:00.000Z", {"graph_closed", "graph completed", ClosureDisposition::kClosed});
  // Written in another offset: 12:00+02:00 is the same instant as run1's build step.
  auto run2 = plant_graph_run("run2", {{"deploy", "2026-03-01T12:00:00+02:00"}}, "2026-03-01T10:00:30.000Z",
                              {"graph_blocked", "approval gate denied", ClosureDisposition::kBlocked});
  // The indexes follow the order plant_graph_run returns: steps as given, then the graph.
  const Receipt& build = run1[0];
  const Receipt& test = run1[1];
  const Receipt& graph1 = run1[2];
  const Receipt& deploy = run2[0];
  const Receipt& graph2 = run2[1];

  RunResult text = history({});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // In UTC the times are 10:02 for graph1, 10:01 for test, 10:00:30 for graph2 and 10:00 for both
  // deploy and build. Sorting the raw strings would put deploy first because it is written as
  // 12:00. A blocked graph does not change its step, which stays closed.
  EXPECT_EQ(text.out, "\n  history  5 receipt(s)\n\n"
                      "  closed  hrn_run1_graph  verified  " + short_id(graph1.id.str()) + "\n"
                      "  closed  hrn_run1_test  verified  " + short_id(test.id.str()) + "\n"
                      "  blocked  hrn_run2_graph  verified  " + short_id(graph2.id.str()) + "\n"
                      "  closed  hrn_run2_deploy  verified  " + short_id(deploy.id.str()) + "\n"
                      "  closed  hrn_run1_build  verified  " + short_id(build.id.str()) + "\n"
                      "\n  next  zelk history <receipt-id> --json\n");

  // Without a verify key nothing signed with a key can be verified.
  RunResult unkeyed = history({"--status", "Blocked"}, {});
  // The receipt is still listed when it cannot be verified, only marked invalid. The filter value
  // "Blocked" also shows that status matching ignores case.
  EXPECT_EQ(unkeyed.out, "\n  history  1 receipt(s)\n\n  blocked  hrn_run2_graph  invalid  " +
                             short_id(graph2.id.str()) + "\n\n  next  zelk history <receipt-id> --json\n");

  // The limit applies after sorting, so 2 keeps the two latest of the five. "RUN" matches every
  // name here because --skill looks for part of the name and ignores case.
  RunResult json = history({"--json", "--limit", "2", "--skill", "RUN"});
  EXPECT_EQ(json.status, 0) << json.err;
  auto row = [](const Receipt& r, const std::string& name, const std::string& status, const std::string& state,
                const std::string& summary) {
    // The name appears twice, as name and as harness_id. The status and the harness state are
    // separate values: a receipt can be "closed" while its harness is "sealed". The time is
    // printed as the receipt holds it, not converted.
    return "    {\n      \"id\": \"" + r.id.str() + "\",\n      \"receipt_ref\": \"zelk:receipt:" + r.id.str() +
           "\",\n      \"name\": \"" + name + "\",\n      \"status\": \"" + status + "\",\n      \"created_at\": \"" +
           r.created_at.str() + "\",\n      \"harness_id\": \"" + name + "\",\n      \"harness_state\": \"" + state +
           "\",\n      \"summary\": \"" + summary +
           "\",\n      \"source_type\": \"ci\",\n      \"actors\": [\n        \"zelk:principal:local_runtime\"\n"
           "      ],\n      \"artifact_types\": [],\n      \"verification\": {\n        \"status\": \"verified\"\n"
           "      }\n    }";
  };
  EXPECT_EQ(json.out, "{\n  \"projector_id\": \"zelk-runtime.local-history.v1\",\n  \"store_label\": \".zelk/receipts\",\n"
                      "  \"receipts\": [\n" +
                          row(graph1, "hrn_run1_graph", "closed", "sealed", "graph completed") + ",\n" +
                          row(test, "hrn_run1_test", "closed", "sealed", "done") +
                          "\n  ],\n  \"pendingRuns\": []\n}\n");

  // Filters end to end; the bounds are inclusive and compare instants.
  struct Case {
    std::vector<std::string> args;
    // Expected names in the order of the probe list in the loop below, not in the order of the
    // output.
    std::vector<std::string> names;
  } cases[] = {
      {{"graph"}, {"hrn_run1_graph", "hrn_run2_graph"}},
      {{"--status", "closed", "--skill", "run2"}, {"hrn_run2_deploy"}},
      {{"--source", "ci", "--actor", "ZELK:PRINCIPAL:LOCAL_RUNTIME", "--limit", "+1"}, {"hrn_run1_graph"}},
      {{"--since", "2026-03-01T12:00:30+02:00", "--until=2026-03-01T10:01:00Z"}, {"hrn_run1_test", "hrn_run2_graph"}},
      {{"--until", "2026-03-01T10:00:00Z"}, {"hrn_run2_deploy", "hrn_run1_build"}},
      {{"--artifact-type", "artifact"}, {}},
  };
  // In the --since case 12:00:30+02:00 is 10:00:30Z, exactly graph2's time, and the --until bound
  // is exactly test's, so both stay while graph1 at 10:02 and the two steps at 10:00 drop out. The
  // --until 10:00:00Z case keeps deploy although its text says 12:00. The artifact filter matches
  // nothing because these receipts have no artifact types.
  for (const auto& c : cases) {
    RunResult r = history(c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> names;
    for (const Receipt* receipt : {&graph1, &test, &graph2, &deploy, &build}) {
      const std::string name = receipt->subject.ref.uri.str();
      // The two spaces on each side are the column gaps of a listing row, so a name counts only as
      // a whole column and not as part of a longer one.
      if (r.out.find("  " + name + "  ") != std::string::npos) names.push_back(name);
    }
    EXPECT_EQ(names, c.names) << c.args.front();
  }
}

TEST_F(HistoryCommandTest, ListsTheReceiptOfASkillRun) {
  write_file(tmp_.path() / "echo/SKILL.md", "---\nname: echo\ndescription: test skill\n---\n");
  write_file(tmp_.path() / "echo/X.yaml",
             "skill: echo\nrunners:\n  r:\n    type: cli-tool\n    command: echo\n    args: [hi]\n");
  // Called directly and not through history(), since this command is meant to write into the
  // directory.
  RunResult run = run_zelk({"skill", "./echo", "--json"}, {tmp_.path(), history_signing_env(), std::nullopt});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(store()))
    if (e.path().filename().string().starts_with("sha256:")) files.push_back(e.path());
  // Must stop the test on failure, because files[0] is used right after.
  ASSERT_EQ(files.size(), 1u);
  // The file name is the receipt id plus .json, so dropping the extension gives the id.
  const std::string id = files[0].stem().string();
  // The harness name is chosen by the skill run, so the test reads it from the stored receipt
  // instead of assuming it.
  auto stored = receipt::read_stored_receipt(read_file(files[0]), files[0], id);
  ASSERT_TRUE(stored.has_value());

  RunResult r = history({});
  EXPECT_EQ(r.status, 0) << r.err;
  // "verified" here ties the two environments together: a receipt signed from the seed passes
  // against the public key taken from signer().
  EXPECT_EQ(r.out, "\n  history  1 receipt(s)\n\n  closed  " + stored->subject.ref.uri.str() + "  verified  " +
                       short_id(id) + "\n\n  next  zelk history <receipt-id> --json\n");
}

TEST_F(HistoryCommandTest, WaitingRunsFromTheLedgers) {
  auto run1 = plant_graph_run("run1", {{"build", "2026-03-01T10:00:00.000Z"}}, "2026-03-01T10:02:00.000Z",
                  {"graph_closed", "graph completed", ClosureDisposition::kClosed});
  // Builds one ledger line. detail and meta are raw JSON, not strings to be quoted; an empty
  // detail leaves the key out, while meta is always written. The newline matters because a ledger
  // holds one entry per line.
  auto event = [](const std::string& kind, const std::string& detail, const std::string& meta) {
    return "{\"entry\":{\"type\":\"run_event\",\"data\":{\"kind\":\"" + kind + "\"" +
           (detail.empty() ? "" : ",\"detail\":" + detail) + "},\"meta\":" + meta + "}}\n";
  };
  // What is shown for a run is gathered from several entries: the start time comes from the first
  // line, the skill name, runner and steps from the second.
  write_file(store() / "ledgers/rx_review-1.jsonl",
             event("run_started", "", "{\"created_at\":\"2026-03-01T09:00:00Z\"}") +
                 event("step_waiting_resolution",
                       "{\"resume_skill_ref\":\"./skills/review me\",\"selected_runner\":\"graph\",\"step_ids\":[\"gate\"],"
                       "\"step_labels\":[\"Approve the release\"]}",
                       "{\"producer\":{\"skill\":\"review\"}}"));
  // Has neither a producer nor step labels, so the listing falls back to the run id as name and to
  // the step id "ask".
  write_file(store() / "ledgers/gx_wait.jsonl",
             event("resolution_requested", "{\"step_ids\":[\"ask\"]}", "{\"created_at\":\"2026-03-01T11:00:00Z\"}"));
  // The second line cannot be parsed. Such a run is still listed as waiting, with an empty step
  // column.
  write_file(store() / "ledgers/rx_broken.jsonl", event("run_started", "", "{}") + "not json\n");
  // The later run_completed ends the wait, so four readable ledgers give only 3 needs_agent.
  write_file(store() / "ledgers/rx_finished.jsonl",
             event("resolution_requested", "", "{}") + event("run_completed", "", "{}"));
  // Names that are no run ledger's are never read.
  write_file(store() / "ledgers/hrn_run1_graph.jsonl", "\xff");
  // The invalid byte is a probe: in a ledger that is read it fails the whole query, as rx_binary
  // shows below, so the success that follows proves these two names were skipped.
  write_file(store() / "ledgers/rx_run1.jsonl.bak", "\xff");

  RunResult r = history({"--receipt-dir", ".zelk/receipts"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Waiting runs come before receipts, latest start first: gx_wait at 11:00, review at 09:00, then
  // rx_broken, which has no time. Only review recorded a skill reference, so only it gets a full
  // command, with the path quoted because of its space and the given --receipt-dir repeated. The
  // others get the general advice.
  EXPECT_EQ(r.out,
            "\n  history  2 receipt(s), 3 needs_agent\n\n"
            "  *  gx_wait  needs_agent  ask  gx_wait\n"
            "     next  write answers.json, then rerun the original skill with --run-id gx_wait --answers answers.json\n"
            "  *  review  needs_agent  Approve the release  rx_review-1\n"
            "     next  zelk skill './skills/review me' --runner graph --receipt-dir .zelk/receipts --run-id rx_review-1 "
            "--answers answers.json\n"
            "  *  rx_broken  needs_agent    rx_broken\n"
            "     next  write answers.json, then rerun the original skill with --run-id rx_broken --answers answers.json\n"
            "  closed  hrn_run1_graph  verified  " + short_id(run1[1].id.str()) + "\n"
            "  closed  hrn_run1_build  verified  " + short_id(run1[0].id.str()) + "\n"
            "\n  next  write answers.json, then rerun one of the commands above\n");

  // The text listing says needs_agent, but the status to filter by is "paused", in any case. The
  // bound equals the start of rx_review-1, which stays in because the limit is inclusive. The
  // closed receipts drop out.
  RunResult paused = history({"--status", "PAUSED", "--json", "--since", "2026-03-01T09:00:00Z"});
  EXPECT_EQ(paused.status, 0) << paused.err;
  // Missing values are not all treated alike: gx_wait has no resumeSkillRef key at all, yet its
  // selectedRunner is null and its stepLabels an empty list.
  EXPECT_EQ(paused.out, R"({
  "projector_id": "zelk-runtime.local-history.v1",
  "store_label": ".zelk/receipts",
  "receipts": [],
  "pendingRuns": [
    {
      "id": "gx_wait",
      "name": "gx_wait",
      "kind": "zelk.receipt.v1",
      "status": "paused",
      "startedAt": "2026-03-01T11:00:00Z",
      "selectedRunner": null,
      "stepIds": [
        "ask"
      ],
      "stepLabels": [],
      "ledgerVerification": {
        "status": "valid"
      }
    },
    {
      "id": "rx_review-1",
      "name": "review",
      "kind": "zelk.receipt.v1",
      "status": "paused",
      "startedAt": "2026-03-01T09:00:00Z",
      "resumeSkillRef": "./skills/review me",
      "selectedRunner": "graph",
      "stepIds": [
        "gate"
      ],
      "stepLabels": [
        "Approve the release"
      ],
      "ledgerVerification": {
        "status": "valid"
      }
    }
  ]
}
)");
  RunResult broken = history({"broken", "--json"});
  EXPECT_NE(broken.out.find("\"reason\": \"line 2 is not valid JSON: expected ident at line 1 column 2\""),
            std::string::npos)
      << broken.out;
  // Pending runs have no source; a limit never removes them.
  EXPECT_EQ(history({"--source", "ci"}).out.find("needs_agent"), std::string::npos);
  EXPECT_NE(history({"--limit", "0"}).out.find("  history  0 receipt(s), 3 needs_agent\n"), std::string::npos);

  // Planted last because it makes each later query in this directory fail. Unlike bad JSON, which
  // marks a single run, bytes that are not UTF-8 end the whole command.
  write_file(store() / "ledgers/rx_binary.jsonl", "\xff\xfe");
  RunResult failed = history({});
  EXPECT_EQ(failed.status, 1);
  // No receipts are printed before the failure, although the store holds two good ones.
  EXPECT_EQ(failed.out, "");
  EXPECT_EQ(failed.err, "zelk: failed to read local run ledgers\n");
}

TEST_F(HistoryCommandTest, RefusalsWithTheirTextsAndStatuses) {
  // With a receipt in the store, a command that went on despite the error would print a listing,
  // so the empty output checked below means something.
  plant_graph_run("run1", {{"build", "2026-03-01T10:00:00.000Z"}}, "2026-03-01T10:02:00.000Z",
                  {"graph_closed", "graph completed", ClosureDisposition::kClosed});
  auto with = [](std::map<std::string, std::string> env, std::map<std::string, std::string> more) {
    // insert_or_assign is needed to replace a key that env already has; insert would keep the old
    // value.
    for (auto& [name, value] : more) env.insert_or_assign(name, value);
    return env;
  };
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // 64 is for arguments that cannot be parsed, 1 for timestamps and key settings that are
    // refused afterwards.
    int status;
    std::string err;
  } cases[] = {
      {"unknown flag", {"--bogus=1"}, history_verify_env(), 64, "zelk: unknown history flag --bogus\n"},
      {"missing value", {"--skill"}, history_verify_env(), 64, "zelk: --skill requires a value\n"},
      {"flag as value", {"--until", "--json"}, history_verify_env(), 64, "zelk: --until requires a value\n"},
      {"negative limit", {"--limit", "-5"}, history_verify_env(), 64, "zelk: invalid --limit value '-5'\n"},
      {"empty limit", {"--limit="}, history_verify_env(), 64, "zelk: invalid --limit value ''\n"},
      {"json with a value", {"--json=1"}, history_verify_env(), 64, "zelk: --json does not take a value\n"},
      {"not UTF-8", {"\xff"}, history_verify_env(), 64, "zelk: history arguments must be UTF-8\n"},
      {"bad since", {"--since", " yesterday ", "--until", "x"}, history_verify_env(), 1,
       "zelk: invalid since timestamp 'yesterday': expected RFC 3339 timestamp\n"},
      {"bad until", {"--until", "2026-02-30T00:00:00Z"}, history_verify_env(), 1,
       "zelk: invalid until timestamp '2026-02-30T00:00:00Z': expected RFC 3339 timestamp\n"},
      {"only the key id", {}, {{"ZELK_RECEIPT_VERIFY_KID", "test-key"}}, 1,
       "zelk: ZELK_RECEIPT_VERIFY_KID and ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 must be set together\n"},
      {"blank key id", {}, with(history_verify_env(), {{"ZELK_RECEIPT_VERIFY_KID", "  "}}), 1,
       "zelk: ZELK_RECEIPT_VERIFY_KID and ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 must be set together\n"},
      {"malformed key", {}, with(history_verify_env(), {{"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", "%%"}}), 1,
       "zelk: ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 is not valid Ed25519 public key material\n"},
  };
  // In the "bad since" case both bounds are wrong and only since is reported, with its surrounding
  // spaces trimmed. A key id of blanks counts as not set, so it gives the same message as a
  // missing half of the pair. February 30 has the right form but is no real date.
  for (const auto& c : cases) {
    RunResult r = history(c.args, c.env);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // Help wins over a bad argument before it: the same --limit -5 alone ends with 64.
  RunResult help = history({"--limit", "-5", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("zelk history\n\nUsage:\n")) << help.out;
}

TEST_F(HistoryCommandTest, AnUnreadableReceiptFailsTheQuery) {
  plant_graph_run("run1", {{"build", "2026-03-01T10:00:00.000Z"}}, "2026-03-01T10:02:00.000Z",
                  {"graph_closed", "graph completed", ClosureDisposition::kClosed});
  // The name has the form of a real receipt file, sha256: with 64 hex digits, so history must read
  // it and cannot skip it as a stray file.
  const fs::path bad = store() / ("sha256:" + std::string(64, 'b') + ".json");
  struct Case {
    const char* name;
    std::string content;
    std::string err;
  } cases[] = {
      {"malformed", "{\"schema\": ", "zelk: receipt JSON is malformed: EOF while parsing a value at line 1 column 11\n"},
      {"no schema", "{}", "zelk: receipt has unsupported schema: <missing>\n"},
      {"wrong shape", "{\"schema\":\"zelk.receipt.v1\",\"id\":1}",
       "zelk: receipt shape is invalid: invalid type: integer `1`, expected a string at line 1 column 34\n"},
  };
  // The columns count characters of the content: the malformed text is 11 long and ends where a
  // value should begin, and in the wrong shape the number 1 is character 34.
  for (const auto& c : cases) {
    write_file(bad, c.content);
    // Both output forms must fail alike, with nothing on standard output, even though a good
    // receipt lies beside the bad one.
    for (bool json : {false, true}) {
      RunResult r = history(json ? std::vector<std::string>{"--json"} : std::vector<std::string>{});
      EXPECT_EQ(r.status, 1) << c.name;
      EXPECT_EQ(r.out, "") << c.name;
      EXPECT_EQ(r.err, c.err) << c.name;
    }
  }
  // A FIFO in a receipt's name is refused at once instead of waiting for a writer.
  fs::remove(bad);
  // mkfifo fails if the path exists, which is why the regular file is removed first.
  ASSERT_EQ(::mkfifo(bad.c_str(), 0600), 0);
  RunResult fifo = history({});
  EXPECT_FALSE(fifo.timed_out);
  EXPECT_EQ(fifo.status, 1);
  EXPECT_EQ(fifo.err, "zelk: receipt is unreadable: not a regular file\n");
  fs::remove(bad);

  // The directory has to go before a plain file can take its name.
  fs::remove_all(store());
  write_file(store(), "not a directory");
  RunResult file_store = history({});
  EXPECT_EQ(file_store.status, 1);
  EXPECT_EQ(file_store.err, "zelk: receipt store path is not a directory\n");
}

TEST_F(HistoryCommandTest, StoreLabelsFollowTheReceiptDirectory) {
  // Runs history with --json and returns the store label from its output. Status 0 is expected
  // even for directories that do not exist.
  auto label = [&](std::vector<std::string> args, std::map<std::string, std::string> env) {
    args.push_back("--json");
    RunResult r = history(args, std::move(env));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string key = "\"store_label\": \"";
    size_t at = r.out.find(key);
    // Returned so that a missing label shows up as a failed comparison; going on with npos would
    // cut at a meaningless position.
    if (at == std::string::npos) return std::string("<none>");
    at += key.size();
    return r.out.substr(at, r.out.find('"', at) - at);
  };
  EXPECT_EQ(label({}, {}), ".zelk/receipts");
  // The path is normalized before it is compared, so the detour through .. yields the default
  // label.
  EXPECT_EQ(label({"--receipt-dir", ".zelk/receipts/../receipts"}, {}), ".zelk/receipts");
  // The store lies outside the working directory "sub" but inside the project directory, so the
  // label is its path relative to the project, here just "receipts".
  EXPECT_EQ(label({}, {{"ZELK_CWD", (tmp_.path() / "sub").string()}, {"ZELK_PROJECT_DIR", (tmp_.path() / ".zelk").string()},
                       {"ZELK_RECEIPT_DIR", (tmp_.path() / ".zelk/receipts").string()}}),
            "zelk-project:receipts");
  const std::string external = label({"--receipt-dir", "/var/empty/zelk-history-test"}, {});
  EXPECT_TRUE(external.starts_with("external-receipt-store:")) << external;
  // The label shows 16 characters in place of the path of a store outside both directories.
  EXPECT_EQ(external.size(), std::string("external-receipt-store:").size() + 16);
  // Another spelling of the same directory must give the same 16 characters, so they depend on the
  // normalized path and stay the same from run to run.
  EXPECT_EQ(label({"--receipt-dir", "/var/empty/x/../zelk-history-test"}, {}), external);
}

}  // namespace
}  // namespace zelk
