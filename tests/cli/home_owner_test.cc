// Root running zelk with an ordinary user's home, or in that user's project
// (a `sudo -E zelk`, or CI running as root over a checkout): what it makes in
// the zelk home and in the project's state directories is that user's from
// the start, and a link inside the home leads nothing of root's out of it.
// After each of root's runs the user's own runs, `zelk verify`, the
// continuation of a waiting graph, `config set`, `init -g`, search and the
// removal of what zelk made all work as that user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "skill_fixture.h"
#include "zelk/registry/registry_testing.h"

namespace zelk {
namespace {

using testing::describe_tree;

const std::string kLinkRefusal = " is a symbolic link, which store writes and zelk verify never follow";

// A directory of user 65534 that serves as that user's HOME, with a project
// in it; root and the user run zelk there with HOME set to it.
class RootInAnotherUsersHome : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root in another user's home";
    open_to_other_users(tmp_.path());
  }

  // A fresh HOME of user 65534 named `name`, holding an empty project.
  fs::path fresh_user(const std::string& name) const {
    const fs::path user = tmp_.path() / name;
    fs::create_directories(user / "project");
    give_to_nobody(user);
    return user;
  }

  static testing::RunOptions options(const fs::path& user, const fs::path& cwd, std::map<std::string, std::string> env,
                                     std::optional<std::string> input) {
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = user.string();
    return {cwd, std::move(env), std::move(input), std::chrono::seconds(120)};
  }
  static RunResult as_root(const fs::path& user, const std::vector<std::string>& args, const fs::path& cwd,
                           std::map<std::string, std::string> env = {}, std::optional<std::string> input = {}) {
    return testing::run_program(ZELK_BINARY, args, options(user, cwd, std::move(env), std::move(input)));
  }
  static RunResult as_owner(const fs::path& user, const std::vector<std::string>& args, const fs::path& cwd,
                            std::map<std::string, std::string> env = {}, std::optional<std::string> input = {}) {
    testing::RunOptions o = options(user, cwd, std::move(env), std::move(input));
    o.user = kNobody;
    return testing::run_program(ZELK_BINARY, args, o);
  }

  TempDir tmp_;
};

// The user keeps the home's `keys` as a link to a directory of root's that
// anyone may write in (a stand-in for /tmp), with their sealed token in it.
// Root's `config set` of a secret and root's read of the sealed token (a
// publish) refuse the link by name: the directory keeps its mode and gets no
// file. Without the link, the user's own `config set` works and they remove
// their home.
TEST_F(RootInAnotherUsersHome, AKeysLinkInTheHomeLeadsNothingOutOfIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;  // "{keys}" for the link, "{sealed}" for the sealed token's name
  };
  const Case cases[] = {
      {"config set of a secret",
       {"config", "set", "agent.api_key", "-"},
       "sk-of-root\n",
       "zelk: {keys}" + kLinkRefusal + "\n"},
      {"a publish with the sealed token",
       {"publish", "receipt.json", "--api-base-url", "http://127.0.0.1:9", "--allow-local-api"},
       std::nullopt,
       "zelk publish: zelk local agent key corrupted or unreadable at {keys}/{sealed}: {keys}" + kLinkRefusal + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path user = fresh_user("user-" + std::to_string(&c - cases));
    const fs::path home = user / ".zelk";
    const fs::path shared = tmp_.path() / ("shared-" + std::to_string(&c - cases));
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    RunResult sealed = as_owner(user, {"config", "set", "public.api_token", "-"}, user, {}, "tok-of-the-user\n");
    ASSERT_EQ(sealed.status, 0) << sealed.err;
    std::string sealed_name;
    for (const auto& entry : fs::directory_iterator(home / "keys")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("local_public_api_token_")) sealed_name = name;
      fs::rename(entry.path(), shared / name);
    }
    ASSERT_FALSE(sealed_name.empty());
    fs::remove(home / "keys");
    fs::create_directory_symlink(shared, home / "keys");
    testing::write_file(user / "receipt.json", "{}");
    give_to_nobody(user);
    const auto before = describe_tree(shared);

    RunResult ran = as_root(user, c.args, user, {}, c.input);
    EXPECT_EQ(ran.status, 1) << ran.out;
    std::string err = c.err;
    for (size_t at; (at = err.find("{keys}")) != std::string::npos;) err.replace(at, 6, (home / "keys").string());
    for (size_t at; (at = err.find("{sealed}")) != std::string::npos;) err.replace(at, 8, sealed_name);
    EXPECT_EQ(ran.err, err);
    EXPECT_EQ(describe_tree(shared), before);
    struct stat st {};
    ASSERT_EQ(::stat(shared.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, S_IFDIR | 01777);
    EXPECT_EQ(st.st_uid, 0u);

    fs::remove(home / "keys");
    RunResult own = as_owner(user, {"config", "set", "agent.api_key", "-"}, user, {}, "sk-of-the-user\n");
    EXPECT_EQ(own.status, 0) << own.err;
    expect_all_of_nobody(user);
    expect_the_owner_removes(home);
  }
}

// The graph of the README's ship skill, its build step granted the
// workspace it runs in.
void write_granted_ship(const fs::path& project) {
  testing::write_file(project / "ship/SKILL.md", "---\nname: ship\ndescription: home owner test\n---\n");
  testing::write_file(project / "ship/X.yaml",
                      "skill: ship\nrunners:\n  main:\n    type: graph\n    graph:\n      name: ship\n      steps:\n"
                      "        - id: build\n          run:\n            type: cli-tool\n            command: sh\n"
                      "            args: [-c, 'echo built']\n"
                      "            sandbox: {profile: workspace-write, cwd_policy: workspace, writable_paths: ['.']}\n"
                      "        - {id: ask, run: {type: approval}, inputs: {gate_id: release, reason: ship it}}\n"
                      "        - {id: publish, run: {type: cli-tool, command: sh, args: [-c, 'echo published']}}\n");
  testing::write_file(project / "answers.json", "{\"release\": true}");
}

// The README's skill in skills/rep, granted the workspace it runs in.
void write_granted_rep(const fs::path& project) {
  testing::write_file(project / "skills/rep/SKILL.md",
                      "---\nname: rep\ndescription: writes a report into the workspace\n---\n");
  testing::write_file(project / "skills/rep/X.yaml",
                      "skill: rep\nrunners:\n  r:\n    type: cli-tool\n    command: sh\n"
                      "    args: [-c, 'echo done > report.txt']\n    sandbox:\n      profile: workspace-write\n"
                      "      cwd_policy: workspace\n      writable_paths: [\".\"]\n");
}

// Root runs a skill that grants the workspace in a user's project that has
// no `.zelk` yet: the state directories the sandbox keeps (the project's
// `.zelk` and its receipt store, the home) are made as the user's, so the
// store root fills is theirs. The user then verifies it, runs on in it (or
// continues the graph root left waiting), and removes it.
TEST_F(RootInAnotherUsersHome, ARootGrantInAUsersNewProjectLeavesItsStateTheirs) {
  if (const std::string why = why_who_cannot_run(Who::kNobody); !why.empty()) GTEST_SKIP() << why;
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> write;
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {"a skill in skills/rep granted the workspace", write_granted_rep, {"skill", "skills/rep"}, 0},
      {"a graph whose granted first step comes before an approval",
       write_granted_ship,
       {"skill", "./ship", "--json"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path user = fresh_user("user-" + std::to_string(&c - cases));
    const fs::path project = user / "project";
    c.write(project);
    give_to_nobody(user);

    RunResult ran = as_root(user, c.args, project, signing_env());
    ASSERT_EQ(ran.status, c.status) << ran.out << ran.err;
    expect_all_of_nobody(project / ".zelk");
    // What the command wrote in its grant is its own, root's.
    fs::remove(project / "report.txt");

    RunResult verified = as_owner(user, {"verify"}, project, verify_env());
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    EXPECT_TRUE(verified.out.ends_with("verification: ok\n")) << verified.out;
    std::vector<std::string> next = {"skill", "skills/rep", "--input", "n=1"};
    if (c.status == 2) {
      const std::string run_id = at(parse_json(ran.out), "run_id").as_string();
      next = {"skill", "./ship", "--run-id", run_id, "--answers", (project / "answers.json").string()};
    }
    RunResult continued = as_owner(user, next, project, signing_env());
    EXPECT_EQ(continued.status, 0) << continued.out << continued.err;
    EXPECT_EQ(continued.err, "");
    expect_all_of_nobody(user);
    expect_the_owner_removes(project / ".zelk");
  }
}

// Operator trust in the signer of acme's skills, and the receipt signer.
std::map<std::string, std::string> trusting(const registry::testing::OpensslSigner& signer,
                                            std::map<std::string, std::string> env = {}) {
  env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", signer.public_key_base64());
  env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "acme-key");
  env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme");
  for (const auto& [name, value] : signing_env()) env.emplace(name, value);
  return env;
}

// Every road by which root fills a user's home or project outside the
// receipt store: what it makes there is the user's, whose own next command
// then works, and who removes the home and the project's `.zelk`.
TEST_F(RootInAnotherUsersHome, WhatRootInstallsInAUsersHomeOrProjectIsTheirs) {
  const registry::testing::OpensslSigner signer;
  struct Case {
    const char* name;
    // Prepares the user's directory (the user's HOME) before root's run.
    std::function<void(const fs::path& user)> prepare;
    std::vector<std::string> args;               // root's, then the user's own
    bool in_project;                             // run in the project, else in HOME
    std::vector<std::vector<std::string>> next;  // the user's next commands
    bool store_in_home = false;                  // ZELK_REGISTRY_DIR names "store" in HOME
  };
  auto no_preparation = [](const fs::path&) {};
  auto signed_home_registry = [&](const fs::path& user) {
    registry::testing::store_signed_unsigned_and_tampered(signer, user / ".zelk/registry");
  };
  auto graph_with_a_registry_step = [&](const fs::path& user) {
    registry::testing::store_signed_unsigned_and_tampered(signer, user / "store");
    testing::write_file(user / "project/flow/SKILL.md", "---\nname: flow\ndescription: nested registry step\n---\n");
    testing::write_file(user / "project/flow/X.yaml",
                        "skill: flow\nrunners:\n  main:\n    type: graph\n    graph:\n      name: flow\n"
                        "      steps:\n        - {id: tool, skill: 'registry:acme/tool@1.0.0'}\n");
  };
  auto package = [](const fs::path& user) {
    testing::write_file(user / "project/pkg/SKILL.md", std::string(registry::testing::kSkillMarkdown));
    testing::write_file(user / "project/pkg/X.yaml", std::string(registry::testing::kProfile));
  };
  const Case cases[] = {
      {"init -g", no_preparation, {"init", "-g"}, false, {{"init", "-g"}, {"config", "set", "agent.model", "m"}}},
      {"init -g --prefetch official",
       no_preparation,
       {"init", "-g", "--prefetch", "official"},
       false,
       {{"init", "-g", "--prefetch", "official"}}},
      {"init in the project", no_preparation, {"init"}, true, {{"init"}}},
      {"a signed version from the home's registry",
       signed_home_registry,
       {"skill", "acme/tool@1.0.0"},
       true,
       {{"skill", "acme/tool@1.0.0"}, {"verify"}}},
      {"a graph's registry step",
       graph_with_a_registry_step,
       {"skill", "./flow"},
       true,
       {{"skill", "./flow", "--input", "again=1"}, {"verify"}},
       true},
      {"a publish into the home's registry",
       package,
       {"registry", "publish", "pkg", "--owner", "acme", "--version", "1.0.0"},
       true,
       {{"registry", "search", "tool"}, {"registry", "publish", "pkg", "--owner", "acme", "--version", "1.0.1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path user = fresh_user("user-" + std::to_string(&c - cases));
    c.prepare(user);
    give_to_nobody(user);
    const fs::path cwd = c.in_project ? user / "project" : user;
    auto env = trusting(signer, verify_env());
    if (c.store_in_home) env["ZELK_REGISTRY_DIR"] = (user / "store").string();

    RunResult ran = as_root(user, c.args, cwd, env);
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    expect_all_of_nobody(user);
    for (const auto& args : c.next) {
      RunResult own = as_owner(user, args, cwd, env);
      EXPECT_EQ(own.status, 0) << args.back() << ": " << own.out << own.err;
      if (args[0] == "registry" && args[1] == "search") {
        EXPECT_NE(own.out.find("  - acme/tool@1.0.0\n"), std::string::npos) << own.out;
      }
    }
    expect_all_of_nobody(user);
    expect_the_owner_removes(user / ".zelk");
    if (fs::exists(user / "project/.zelk")) expect_the_owner_removes(user / "project/.zelk");
  }
}

// A link the user put inside their home or their project's `.zelk`, where
// root's run would install, publish, read state or make a directory, leads
// to a directory of root's. Root's run refuses it by name before anything
// is read or written through it, prints nothing of what lies behind it, and
// the directory it leads to is left exactly as it was.
TEST_F(RootInAnotherUsersHome, ALinkInsideTheHomeOrProjectStateLeadsNothingOutOfIt) {
  const registry::testing::OpensslSigner signer;
  const fs::path rootdir = tmp_.path() / "rootdir";
  testing::write_file(rootdir / "install.json",
                      "{\"version\": 1, \"installation_id\": \"inst_of_root\", \"created_at\": \"t\"}");
  testing::write_file(rootdir / "config.json", "{\"agent\": {\"model\": \"root's model\"}}");
  ::chmod((rootdir / "install.json").c_str(), 0600);
  ::chmod((rootdir / "config.json").c_str(), 0600);
  struct Case {
    const char* name;
    fs::path link;  // below HOME, leading to root's directory or, for a file, to root's file of that name
    std::vector<std::string> args;
    bool in_project;
    std::string err;  // "{}" stands for the link's path
  };
  const std::string refusal = "{}" + kLinkRefusal;
  const Case cases[] = {
      {"the home's registry-skills, by a run of a signed version",
       ".zelk/registry-skills",
       {"skill", "acme/tool@1.0.0"},
       true,
       "zelk: io error at {}: " + refusal + "\n"},
      {"the project's registry-step-skills, by a graph's registry step",
       "project/.zelk/registry-step-skills",
       {"skill", "./flow"},
       true,
       "zelk: graph step 'tool' has invalid run configuration: nested skill registry ref 'registry:acme/tool@1.0.0' "
       "failed admission: io error at {}: " +
           refusal + "\n"},
      {"the home's registry, by a publish",
       ".zelk/registry",
       {"registry", "publish", "pkg", "--owner", "acme", "--version", "1.0.0"},
       true,
       // The version is looked up before the store is made, so the link is
       // met reading.
       "\n  ✗  io error while reading {}: " + refusal + "\n\n"},
      {"the home's official-skills, by init -g --prefetch",
       ".zelk/official-skills",
       {"init", "-g", "--prefetch", "official"},
       false,
       "zelk: creating official skills cache {}: " + refusal + "\n"},
      {"the home's install.json, by init -g",
       ".zelk/install.json",
       {"init", "-g"},
       false,
       "zelk: reading install state {}: " + refusal + "\n"},
      {"the home's config.json, by config list",
       ".zelk/config.json",
       {"config", "list"},
       false,
       "zelk: " + refusal + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path user = fresh_user("user-" + std::to_string(&c - cases));
    const fs::path project = user / "project";
    registry::testing::store_signed_unsigned_and_tampered(signer, user / ".zelk/registry");
    registry::testing::store_signed_unsigned_and_tampered(signer, user / "store");
    testing::write_file(project / "flow/SKILL.md", "---\nname: flow\ndescription: nested registry step\n---\n");
    testing::write_file(project / "flow/X.yaml",
                        "skill: flow\nrunners:\n  main:\n    type: graph\n    graph:\n      name: flow\n"
                        "      steps:\n        - {id: tool, skill: 'registry:acme/tool@1.0.0'}\n");
    testing::write_file(project / "pkg/SKILL.md", std::string(registry::testing::kSkillMarkdown));
    testing::write_file(project / "pkg/X.yaml", std::string(registry::testing::kProfile));
    const fs::path link = user / c.link;
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    const bool file = link.extension() == ".json";
    fs::create_symlink(file ? rootdir / link.filename() : rootdir, link);
    give_to_nobody(user);
    const auto before = describe_tree(rootdir);
    auto env = trusting(signer);
    if (c.args[1] == "./flow") env["ZELK_REGISTRY_DIR"] = (user / "store").string();

    RunResult ran = as_root(user, c.args, c.in_project ? project : user, env);
    EXPECT_EQ(ran.status, 1) << ran.out;
    std::string err = c.err;
    for (size_t at; (at = err.find("{}")) != std::string::npos;) err.replace(at, 2, link.string());
    EXPECT_EQ(ran.err, err);
    EXPECT_EQ(ran.out.find("root"), std::string::npos) << ran.out;
    EXPECT_EQ(describe_tree(rootdir), before);
  }
}

}  // namespace
}  // namespace zelk
