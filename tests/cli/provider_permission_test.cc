// Provider permission in graph runs of `zelk skill`: a step that declares the
// grant and scopes it acts under runs only when the operator's environment
// grants them, names the grant in its receipt, and never runs when it claims
// its own granted scopes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "cli/skill_fixture.h"
#include "support/test_support.h"

namespace zelk {
namespace {

class ProviderPermissionTest : public ::testing::Test {
 protected:
  // A graph skill whose one mutating step "post" touches a marker file under `policy`.
  void make_skill(const std::string& policy) {
    write_file(root_ / "post/SKILL.md", "---\nname: post\ndescription: provider permission test\n---\n");
    write_file(root_ / "post/X.yaml",
               "skill: post\nrunners:\n  flow:\n    type: graph\n    graph:\n      name: posting\n      steps:\n"
               "        - {id: post, mutation: true, policy: " + policy +
                   ", run: {type: cli-tool, command: sh, args: [-c, 'echo posted >> " + marker().string() + "']}}\n");
  }

  RunResult run(const std::map<std::string, std::string>& grant) {
    auto env = signing_env();
    for (const auto& [name, value] : grant) env[name] = value;
    return testing::run_zelk({"skill", "./post", "--json"},
                             {root_, std::move(env), std::nullopt, std::chrono::seconds(120)});
  }

  fs::path marker() const { return root_ / "posted.txt"; }

  // Whether any stored receipt names `uri`.
  bool stored_receipt_names(const std::string& uri) const {
    for (const fs::path& file : stored_receipts(root_ / ".zelk/receipts")) {
      if (read_file(file).find("\"" + uri + "\"") != std::string::npos) return true;
    }
    return false;
  }

  TempDir tmp_;
  fs::path root_ = tmp_.path();
};

const std::map<std::string, std::string> kOperatorGrant = {{"ZELK_PROVIDER_PERMISSION_GRANT_ID", "g-1"},
                                                           {"ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES", "threads.read threads.write"}};

TEST_F(ProviderPermissionTest, RunsUnderTheOperatorsGrantAndNamesItInTheReceipt) {
  make_skill("{provider_permission: {grant_id: g-1, required_scopes: [threads.write]}}");
  RunResult granted = run(kOperatorGrant);
  ASSERT_EQ(granted.status, 0) << granted.out << granted.err;
  EXPECT_EQ(read_file(marker()), "posted\n");
  EXPECT_TRUE(stored_receipt_names("zelk:grant:g-1"));
}

TEST_F(ProviderPermissionTest, RefusesWithoutTheOperatorsGrantAndRunsNothing) {
  struct Case {
    const char* name;
    std::string policy;
    std::map<std::string, std::string> grant;
    std::string refusal;
  };
  const Case cases[] = {
      {"no operator grant", "{provider_permission: {required_scopes: [threads.write]}}", {},
       "graph posting denied Write at post: provider permission requires explicit operator grant id in "
       "ZELK_PROVIDER_PERMISSION_GRANT_ID"},
      {"another grant", "{provider_permission: {grant_id: g-2, required_scopes: [threads.write]}}", kOperatorGrant,
       "graph posting denied Write at post: step 'post' requires provider grant 'g-2', but operator grant "
       "'g-1' was supplied"},
      {"a scope not granted", "{provider_permission: {verb: comment, required_scopes: [threads.admin]}}",
       kOperatorGrant,
       "graph posting denied Comment at post: step 'post' requires scopes [threads.admin], but grant 'g-1' "
       "only provides [threads.read, threads.write]"},
      {"self-attested scopes", "{provider_permission: {granted_scopes: [threads.write]}}", kOperatorGrant,
       "graph posting denied Write at post: provider_permission.granted_scopes is self-attested by the graph "
       "policy; provide granted scopes through the operator grant environment instead"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make_skill(c.policy);
    // A refused step seals the graph as blocked, with the refusal as its summary.
    RunResult refused = run(c.grant);
    ASSERT_EQ(refused.status, 0) << refused.err;
    const base::JsonValue closure = at(parse_json(refused.out), "closure");
    EXPECT_EQ(at(closure, "disposition"), base::JsonValue("blocked"));
    EXPECT_EQ(at(closure, "summary"), base::JsonValue(c.refusal));
    EXPECT_FALSE(fs::exists(marker()));
  }
}

}  // namespace
}  // namespace zelk
