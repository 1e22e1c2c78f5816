/*
 * Checks the publish gate against real skill directories written to temporary folders, running
 * their cases through sh. The first test covers the outcomes of run_publish_harness, the second
 * calls add_publish_harness_signer alone on hand-made environments, and the third looks for traces
 * left after a passing run. The last one changes TMPDIR for the whole process, so it must not
 * share a process with tests running in parallel.
 */
#include "zelk/harness/publish_gate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <set>

#include "support/test_support.h"
#include "zelk/base/base64.h"

namespace zelk::harness {
namespace {

using zelk::testing::TempDir;
using zelk::testing::write_file;

// The runner's exit status follows the input `ok`: `yes` makes the shell test succeed and `no`
// makes it fail, so a row picks its outcome through its inputs alone.
const std::string kRunners =
    "runners:\n"
    "  main: {default: true, type: cli-tool, command: sh, args: ['-c', 'test \"$ZELK_INPUT_OK\" = yes']}\n";

TEST(PublishGate, RunsTheCasesAndStopsThePublishOnAFailedOne) {
  // Without a directory the gate answers before it touches the file system or the environment.
  auto none = run_publish_harness(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, "not_declared");
  EXPECT_EQ(none->case_count, 0u);

  struct Case {
    std::string profile;
    std::string result;  // the summary's status, or the message ({} for the directory)
  } cases[] = {
      {kRunners, "not_declared"},
      {kRunners + "harness: {cases: []}\n", "not_declared"},
      {kRunners + "harness: {cases: [{name: good, inputs: {ok: 'yes'}, expect: {status: sealed}}]}\n", "passed"},
      {kRunners +
           "harness: {cases: [{name: bad, inputs: {ok: 'no'}, expect: {status: sealed}},"
           " {name: worse, inputs: {ok: 'no'}, expect: {status: needs_agent}}]}\n",
       "Harness failed for {}: bad: expected status sealed, got failure; worse: expected status needs_agent, got "
       "failure"},
      {"runners: [\n", "inline harness failed for {}: "},
      // The staged copy is the cases' workspace, wherever the publish runs:
      // a grant in it passes as it does under `zelk harness`.
      {"runners:\n  main: {default: true, type: cli-tool, command: sh, args: ['-c', 'mkdir -p out && echo ok > "
       "out/f'],\n         sandbox: {profile: workspace-write, writable_paths: [out]}}\n"
       "harness: {cases: [{name: granted, expect: {status: sealed}}]}\n",
       "passed"},
  };
  // Each row gets a directory of its own, so a file written by one case, such as out/f, cannot
  // help another.
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "SKILL.md", "---\nname: gated\ndescription: gated skill\n---\n");
    write_file(dir.path() / "X.yaml", c.profile);
    auto summary = run_publish_harness(dir.path());
    std::string expected = c.result;
    // Only the first {} is replaced, which suffices because no expected text holds more than one.
    if (size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir.path().string());
    const std::string shown = summary ? summary->status : summary.error().message;
    // An expectation ending in ": " is matched as a prefix, since the parser's own words follow
    // it; the row with the unclosed runners list is the one that uses this.
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(shown.starts_with(expected)) << shown;
    } else {
      EXPECT_EQ(shown, expected);
    }
    if (summary && summary->status == "passed") {
      // Both passing rows declare a single case, hence one receipt id; a row with two cases would
      // need another number.
      EXPECT_EQ(summary->receipt_ids.size(), 1u);
    }
    if (!summary) {
      EXPECT_EQ(summary.error().exit_code, 1);
    }
  }
}

TEST(PublishGate, SignsWithFreshRandomKeysOnlyWhenNothingIsConfigured) {
  const std::string kid = "ZELK_RECEIPT_SIGN_KID";
  const std::string seed = "ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64";
  const std::string issuer = "ZELK_RECEIPT_SIGN_ISSUER_TYPE";
  // Blank values (White_Space included) configure nothing: the gate's own
  // signer replaces them, and every other variable stays as it was.
  const base::Environment::Map unconfigured[] = {
      {},
      {{"PATH", "/bin"}},
      {{kid, "  "}},
      {{seed, ""}, {"PATH", "/bin"}},
      {{issuer, "\t\n"}},
      {{kid, "\xc2\xa0"}, {seed, " "}, {issuer, ""}},
  };
  // Collects the seed made for each environment; a repeated seed would leave the set smaller than
  // the table.
  std::set<std::string> seeds;
  for (const auto& vars : unconfigured) {
    base::Environment env(vars);
    const std::string made = add_publish_harness_signer(env);
    SCOPED_TRACE(vars.size());
    auto bytes = base::base64_decode_padded(made);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 32u);
    // Encoding the decoded bytes again must give the same text, which shows that the seed is in
    // canonical padded form.
    EXPECT_EQ(base::base64_encode(*bytes), made);
    seeds.insert(made);
    // The expected map starts from the input, so a lost or altered PATH fails the comparison as
    // surely as a wrong signer value.
    base::Environment::Map expected = vars;
    expected[kid] = "zelk-publish-harness-local";
    expected[seed] = made;
    expected[issuer] = "ci";
    EXPECT_EQ(env.vars(), expected);
  }
  EXPECT_EQ(seeds.size(), std::size(unconfigured));

  // One signing variable with a value is the operator's choice: nothing is
  // added and nothing changed, whatever the other two hold.
  const base::Environment::Map configured[] = {
      {{kid, "mine"}},
      {{seed, "c2VlZA=="}},
      {{issuer, "ci"}, {"PATH", "/bin"}},
      {{kid, " mine "}, {seed, " "}, {issuer, ""}},
  };
  for (const auto& vars : configured) {
    base::Environment env(vars);
    // The empty return tells the caller that no seed was generated.
    EXPECT_EQ(add_publish_harness_signer(env), "") << vars.size();
    EXPECT_EQ(env.vars(), vars);
  }
}

TEST(PublishGate, LeavesNoReceiptDirectoryAndNoSigningVariableBehind) {
  TempDir tmp;
  TempDir dir;
  write_file(dir.path() / "SKILL.md", "---\nname: gated\ndescription: gated skill\n---\n");
  write_file(dir.path() / "X.yaml",
             kRunners + "harness: {cases: [{name: good, inputs: {ok: 'yes'}, expect: {status: sealed}}]}\n");
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // The gate takes its environment snapshot inside this call, so TMPDIR has to be set before it
  // and can be cleared right after.
  auto summary = run_publish_harness(dir.path());
  ::unsetenv("TMPDIR");
  ASSERT_TRUE(summary) << summary.error().message;
  EXPECT_EQ(summary->status, "passed");
  // A temporary directory made under TMPDIR and not removed would show up here.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  // Reads the real process environment, which the gate's snapshot must not have altered; the check
  // presumes that the variable was not set when the test began.
  EXPECT_EQ(std::getenv("ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64"), nullptr);
}

}  // namespace
}  // namespace zelk::harness
