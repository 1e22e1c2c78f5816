#include "zelk/harness/publish_gate.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::harness {
namespace {

using zelk::testing::TempDir;
using zelk::testing::write_file;

const std::string kRunners = "runners:\n  main: {default: true, type: cli-tool, command: echo}\n";

TEST(PublishGate, PassesPackagesWithoutCasesAndRefusesTheOthers) {
  auto none = run_publish_harness(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, "not_declared");
  EXPECT_EQ(none->case_count, 0u);

  struct Case {
    std::string profile;
    std::string result;  // "not_declared" or the message, {} for the directory
  } cases[] = {
      {kRunners, "not_declared"},
      {kRunners + "harness: {cases: []}\n", "not_declared"},
      {kRunners + "harness: {cases: [{name: smoke, expect: {status: sealed}}]}\n",
       "running a package's harness cases before publishing is not available in this build"},
      {"runners: [\n", "inline harness failed for {}: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / "X.yaml", c.profile);
    auto summary = run_publish_harness(dir.path());
    std::string expected = c.result;
    if (size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, dir.path().string());
    const std::string shown = summary ? summary->status : summary.error().message;
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(shown.starts_with(expected)) << shown;
    } else {
      EXPECT_EQ(shown, expected);
    }
    if (!summary) {
      EXPECT_EQ(summary.error().exit_code, 1);
    }
  }
}

}  // namespace
}  // namespace zelk::harness
