#include "zelk/process/local_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelk/base/json_writer.h"
#include "zelk/process/sandbox_posture.h"
#include "zelk/process/supervisor.h"
#include "zelk/process/wait_status_report.h"
#include "zelk/process/protected_paths_testing.h"
#include "support/test_support.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;
using kernel::SandboxProfile;
using zelk::testing::TempDir;

// A skill directory inside a workspace, with the run environment pointing at
// it, and a process snapshot whose TMPDIR is the fixture's own.
class LocalProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = fs::canonical(dir_.path()) / "ws";
    fs::create_directories(skill_dir());
    env_ = base::Environment(base::Environment::Map{
        {"PATH", "/usr/bin:/bin"}, {"HOME", ws_.string()}, {"ZELK_CWD", ws_.string()}, {"SECRET_ELSEWHERE", "x"}});
    fs::create_directories(system_temp());
    command_env_ = base::Environment(base::Environment::Map{{"TMPDIR", system_temp().string()}});
  }
  fs::path skill_dir() const { return ws_ / "skill"; }
  // A run of the skill in the workspace that stores into its .zelk/receipts.
  ProtectedPaths protected_paths() const {
    return testing::protecting_skill({ws_ / ".zelk", ws_ / ".zelk/receipts"}, skill_dir());
  }
  fs::path system_temp() const { return fs::canonical(dir_.path()) / "tmp"; }

  parser::SkillSource shell(std::string script, std::optional<SandboxProfile> profile = SandboxProfile::kReadonly,
                            std::vector<std::string> writable = {}) {
    parser::SkillSource s;
    s.type = parser::SourceKind::kCliTool;
    s.command = "/bin/sh";
    s.args = {"-c", std::move(script)};
    if (profile) {
      parser::SourceSandbox sb;
      sb.profile = *profile;
      sb.writable_paths = std::move(writable);
      sb.network = profile == SandboxProfile::kNetwork;
      sb.approved_escalation = true;
      s.sandbox = sb;
    }
    return s;
  }

  // What the cli-tool runner asks of a run, with a 20-second timeout.
  static ProcessSpawnRequest cli_tool_request() {
    ProcessSpawnRequest request;
    request.label = "cli-tool";
    request.timeout = std::chrono::seconds(20);
    request.capture_limit = 1 << 16;
    return request;
  }

  CapturedProcessOutput run(const parser::SkillSource& source, base::JsonObject inputs = {}) {
    return run_in(source, skill_dir(), protected_paths(), std::move(inputs));
  }
  // `source` of the skill in `skill`, for a run that protects `guarded`.
  CapturedProcessOutput run_in(const parser::SkillSource& source, const fs::path& skill, const ProtectedPaths& guarded,
                               base::JsonObject inputs = {}) {
    auto prepared = prepare_local_process(source, skill, inputs, env_, command_env_, guarded);
    EXPECT_TRUE(prepared.has_value()) << prepared.error().message();
    if (!prepared) return {};
    auto out = run_prepared_process(*prepared, cli_tool_request());
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out ? *out : CapturedProcessOutput{};
  }

  // group/sk in the workspace, with X.yaml ("profile") and SKILL.md ("doc").
  fs::path grouped_skill() const {
    const fs::path sk = ws_ / "group/sk";
    zelk::testing::write_file(sk / "X.yaml", "profile\n");
    zelk::testing::write_file(sk / "SKILL.md", "doc\n");
    return sk;
  }

  TempDir dir_;
  fs::path ws_;
  base::Environment env_;
  base::Environment command_env_;
};

TEST_F(LocalProcess, BubblewrapConfinesWritesToTheGrants) {
  fs::create_directories(ws_ / "out");
  // Outside the binds a write may land in the sandbox's own scratch root, but
  // never on the host.
  const fs::path outside = ws_.parent_path() / "outside";
  auto out = run(shell("echo granted > ../out/file && echo ok; echo denied > ../root-file || echo refused-root;"
                       " mkdir -p '" + ws_.parent_path().string() + "' 2>/dev/null; echo x > '" + outside.string() +
                           "' 2>/dev/null; true",
                       SandboxProfile::kWorkspaceWrite, {"../out"}));
  EXPECT_EQ(out.wait_status, 0) << out.stderr_stream.bytes;
  EXPECT_EQ(out.stdout_stream.bytes, "ok\nrefused-root\n");
  EXPECT_EQ(zelk::testing::read_file(ws_ / "out" / "file"), "granted\n");
  EXPECT_FALSE(fs::exists(ws_ / "root-file"));
  EXPECT_FALSE(fs::exists(outside));

  // Readonly: the skill directory can be read but not written.
  zelk::testing::write_file(skill_dir() / "data.txt", "readable");
  auto readonly = run(shell("cat data.txt; echo x > new.txt || echo refused"));
  EXPECT_EQ(readonly.stdout_stream.bytes, "readablerefused\n");
  EXPECT_FALSE(fs::exists(skill_dir() / "new.txt"));
}

TEST_F(LocalProcess, PrivateTempDirIsWritableAndRemovedAfterwards) {
  auto out = run(shell("echo t > \"$TMPDIR/f\" && cat \"$TMPDIR/f\" && echo \"$TMPDIR\""));
  EXPECT_EQ(out.wait_status, 0) << out.stderr_stream.bytes;
  std::string tmpdir = out.stdout_stream.bytes.substr(2);
  tmpdir.pop_back();
  EXPECT_TRUE(fs::path(tmpdir).filename().string().starts_with("zelk-local-sandbox-"));
  EXPECT_EQ(fs::path(tmpdir).parent_path(), system_temp());
  EXPECT_FALSE(fs::exists(tmpdir));
  EXPECT_TRUE(out.cleanup_errors.empty());
}

TEST_F(LocalProcess, NetworkIsOffUnlessTheProfileAsksForIt) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string probe = "exec 3<>/dev/tcp/127.0.0.1/" + std::to_string(ntohs(addr.sin_port)) +
                            " 2>/dev/null && echo connected || echo no-network";
  auto source = [&](SandboxProfile profile) {
    parser::SkillSource s = shell("", profile);
    s.command = "/bin/bash";
    s.args = {"-c", probe};
    return s;
  };
  EXPECT_EQ(run(source(SandboxProfile::kReadonly)).stdout_stream.bytes, "no-network\n");
  EXPECT_EQ(run(source(SandboxProfile::kNetwork)).stdout_stream.bytes, "connected\n");
  ::close(listener);
}

TEST_F(LocalProcess, ChildSeesOnlyItsOwnEnvironmentAndExpandedArguments) {
  parser::SkillSource s = shell("printf '%s|' \"$1\" \"$ZELK_INPUT_NAME\" \"${SECRET_ELSEWHERE-unset}\" \"$ZELK_CWD\"; echo",
                                std::nullopt);
  s.args.push_back("zelk");
  s.args.push_back("{{ env.HOME }}/{{name}}");
  s.command = "/bin/sh";
  auto out = run(s, {{"name", "ada"}});
  EXPECT_EQ(out.stdout_stream.bytes, ws_.string() + "/ada|ada|unset|" + ws_.string() + "|\n");
}

TEST_F(LocalProcess, PreparationOrderAndCleanupOnFailure) {
  parser::SkillSource no_command = shell("", SandboxProfile::kReadonly, {"x"});
  no_command.command.reset();
  parser::SkillSource contradictory = shell("", SandboxProfile::kReadonly, {"x"});
  contradictory.cwd = "/";
  parser::SkillSource cwd_first = shell("", SandboxProfile::kWorkspaceWrite, {"/etc"});
  cwd_first.cwd = "/";
  struct Case {
    parser::SkillSource source;
    base::JsonObject inputs;
    std::string expected;
  };
  const Case cases[] = {
      {no_command, {}, "cli-tool source is missing command"},
      {contradictory, {}, "sandbox violation: readonly sandbox cannot declare writable paths"},
      {cwd_first, {}, "sandbox violation: sandbox cwd '/' is outside skill directory '" + skill_dir().string() + "'"},
      {shell(""), {{"a-b", 1}, {"a_b", 2}},
       "sandbox violation: input keys a-b and a_b collide on environment variable ZELK_INPUT_A_B"},
  };
  auto sandbox_dirs = [&] {
    int n = 0;
    for (const auto& e : fs::directory_iterator(system_temp())) {
      n += e.path().filename().string().starts_with("zelk-local-sandbox-" + std::to_string(::getpid()) + "-");
    }
    return n;
  };
  const int before = sandbox_dirs();
  for (const Case& c : cases) {
    auto got = prepare_local_process(c.source, skill_dir(), c.inputs, env_, command_env_, protected_paths());
    ASSERT_FALSE(got.has_value()) << c.expected;
    EXPECT_EQ(got.error().message(), c.expected);
  }
  EXPECT_EQ(sandbox_dirs(), before);

  // Discarded without being run: its temporary directory goes too.
  {
    auto prepared = prepare_local_process(shell("true"), skill_dir(), {}, env_, command_env_, protected_paths());
    ASSERT_TRUE(prepared.has_value());
    EXPECT_EQ(sandbox_dirs(), before + 1);
  }
  EXPECT_EQ(sandbox_dirs(), before);
}

TEST_F(LocalProcess, WithoutADeclarationNothingIsWrappedAndThePostureIsEmpty) {
  parser::SkillSource s = shell("", std::nullopt);
  s.args = {"{{ env.HOME }}"};
  auto prepared = prepare_local_process(s, skill_dir(), {}, env_, command_env_, protected_paths());
  ASSERT_TRUE(prepared.has_value());
  EXPECT_EQ(prepared->program, "/bin/sh");
  EXPECT_EQ(prepared->args, std::vector<std::string>{ws_.string()});
  EXPECT_TRUE(prepared->metadata.empty());
  EXPECT_TRUE(prepared->cleanup_dirs.empty());
  EXPECT_EQ(prepared->env.count("TMPDIR"), 0u);
}

TEST_F(LocalProcess, AnMcpServerStartsExactlyAsDeclaredWithoutInputs) {
  parser::SkillSource s;
  s.type = parser::SourceKind::kMcp;
  EXPECT_EQ(prepare_mcp_sandbox(s, skill_dir(), env_, command_env_, protected_paths()).error().message(),
            "cli-tool source is missing command");
  s.server = parser::SourceServer{"/bin/echo", {"{{name}}", "{{ env.HOME }}"}, std::nullopt};
  auto plain = prepare_mcp_sandbox(s, skill_dir(), env_, command_env_, protected_paths());
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(plain->program, "/bin/echo");
  EXPECT_EQ(plain->args, (std::vector<std::string>{"{{name}}", "{{ env.HOME }}"}));
  EXPECT_EQ(plain->env, (base::Environment::Map{{"HOME", ws_.string()}, {"PATH", "/usr/bin:/bin"},
                                                {"ZELK_CWD", ws_.string()}}));

  // The writable-path templates see the environment but no input.
  fs::create_directories(ws_ / "out");
  parser::SkillSource confined = shell("", SandboxProfile::kWorkspaceWrite, {"{{ env.HOME }}/out", "{{name}}"});
  confined.server = s.server;
  auto wrapped = prepare_mcp_sandbox(confined, skill_dir(), env_, command_env_, protected_paths());
  ASSERT_TRUE(wrapped.has_value()) << wrapped.error().message();
  EXPECT_EQ(wrapped->program, "/usr/bin/bwrap");
  EXPECT_EQ(std::vector<std::string>(wrapped->args.end() - 3, wrapped->args.end()),
            (std::vector<std::string>{"/bin/echo", "{{name}}", "{{ env.HOME }}"}));
  EXPECT_EQ(wrapped->metadata.at("writable_paths"), base::JsonValue(base::JsonArray{(ws_ / "out").string()}));
  for (const auto& [name, value] : wrapped->env) EXPECT_FALSE(name.starts_with("ZELK_INPUT")) << name;
  EXPECT_EQ(wrapped->env.count("TMPDIR"), 1u);
}

TEST(SandboxPosture, RecordsDeclarationBesideEnforcement) {
  auto decl = [](SandboxProfile profile, bool network = false) {
    parser::SourceSandbox s;
    s.profile = profile;
    s.network = network;
    return s;
  };
  auto text = [](const base::JsonObject& o) { return *base::to_compact_json(base::JsonValue(o)); };
  const std::string default_env =
      R"("env":{"allowlist":["PATH","HOME","TMPDIR","TMP","TEMP","SystemRoot","WINDIR","COMSPEC","PATHEXT"],"mode":"default-allowlist"})";
  EXPECT_EQ(text(describe_sandbox_posture(decl(SandboxProfile::kReadonly), {},
                                          SandboxEnforcer::sandbox_exec("/usr/bin/sandbox-exec"), true)),
            R"({"approval":{"approved":false,"required":false},)" + default_env +
                R"(,"filesystem":{"enforcement":"sandbox-exec-seatbelt","private_tmp":true,"readonly_paths":true,"writable_paths_enforced":false},)"
                R"("network":{"declared":false,"enforcement":"isolated-namespace"},"profile":"readonly","require_enforcement":false,)"
                R"("runtime":{"command":"/usr/bin/sandbox-exec","enforcer":"sandbox-exec"},"writable_paths":[]})");

  parser::SourceSandbox dev = decl(SandboxProfile::kUnrestrictedLocalDev);
  dev.approved_escalation = true;
  dev.env_allowlist = std::vector<std::string>{};
  dev.raw["cwd_policy"] = "workspace";
  dev.cwd_policy = kernel::SandboxCwdPolicy::kWorkspace;
  EXPECT_EQ(text(describe_sandbox_posture(dev, {"out/{{x}}"}, SandboxEnforcer::direct(), false)),
            R"({"approval":{"approved":true,"required":true},"cwd_policy":"workspace","env":{"allowlist":[],"mode":"allowlist"},)"
            R"("filesystem":{"enforcement":"host-ambient","private_tmp":false,"readonly_paths":false,"writable_paths_enforced":false},)"
            R"("network":{"declared":false,"enforcement":"host-ambient"},"profile":"unrestricted-local-dev","require_enforcement":false,)"
            R"("runtime":{"enforcer":"direct"},"writable_paths":["out/{{x}}"]})");

  base::JsonObject bwrap = describe_sandbox_posture(decl(SandboxProfile::kWorkspaceWrite, true), {"out"},
                                                    SandboxEnforcer::bubblewrap("/usr/bin/bwrap"), true);
  EXPECT_EQ(text(bwrap.at("filesystem").as_object()),
            R"({"enforcement":"bubblewrap-mount-namespace","private_tmp":true,"readonly_paths":true,"writable_paths_enforced":true})");
  EXPECT_EQ(text(bwrap.at("network").as_object()), R"({"declared":true,"enforcement":"host-network-shared"})");

  base::JsonObject policy_only = describe_sandbox_posture(decl(SandboxProfile::kWorkspaceWrite), {"out"},
                                                          SandboxEnforcer::declared_policy_only("why"), true);
  EXPECT_EQ(text(policy_only.at("runtime").as_object()), R"({"enforcer":"declared-policy-only","reason":"why"})");
  EXPECT_FALSE(policy_only.at("filesystem").as_object().at("writable_paths_enforced").as_bool());
  EXPECT_TRUE(describe_sandbox_posture(std::nullopt, {"x"}, SandboxEnforcer::direct(), true).empty());
}

// What is bound is the directory that was judged: a name swapped for a link
// into the store between the check and the start binds nothing new. The
// sandbox binds the judged directory's descriptor, and bubblewrap, seeing
// its mount point moved, does not start: the command never runs, and the
// run says what bubblewrap said, not that there is none.
TEST_F(LocalProcess, WhatIsBoundIsTheDirectoryThatWasJudged) {
  fs::create_directories(ws_ / "scratch/d");
  fs::create_directories(ws_ / ".zelk/receipts");
  use_embedded_supervisor(true);
  auto prepared = prepare_local_process(
      shell("echo x > ../scratch/d/planted.json; echo done", SandboxProfile::kWorkspaceWrite,
            {"../scratch/d/planted.json"}),
      skill_dir(), {}, env_, command_env_, protected_paths());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  fs::rename(ws_ / "scratch/d", ws_ / "scratch/judged");
  fs::create_directory_symlink("../.zelk/receipts", ws_ / "scratch/d");
  auto out = run_prepared_process(*prepared, cli_tool_request());
  use_embedded_supervisor(false);
  EXPECT_FALSE(fs::exists(ws_ / ".zelk/receipts/planted.json"));
  EXPECT_FALSE(fs::exists(ws_ / "scratch/judged/planted.json"));
  ASSERT_FALSE(out.has_value()) << out->stdout_stream.bytes;
  EXPECT_TRUE(out.error().message().starts_with(
      "sandbox violation: bubblewrap /usr/bin/bwrap could not set up the sandbox (exit status: 1): bwrap: "))
      << out.error().message();
  EXPECT_EQ(out.error().message().find("ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY"), std::string::npos);
}

// A grant whose missing tail is longer than one name binds its nearest
// existing directory, as judged; the sandbox starts and the command makes
// the rest.
TEST_F(LocalProcess, AGrantSeveralNamesDeepInMissingDirectoriesIsBoundAsJudged) {
  fs::create_directories(ws_ / "scratch");
  use_embedded_supervisor(true);
  auto out = run(shell("mkdir -p ../scratch/a && echo x > ../scratch/a/b.txt && echo done",
                       SandboxProfile::kWorkspaceWrite, {"../scratch/a/b.txt"}));
  use_embedded_supervisor(false);
  EXPECT_EQ(out.wait_status, 0) << out.stderr_stream.bytes;
  EXPECT_EQ(out.stdout_stream.bytes, "done\n");
  EXPECT_EQ(zelk::testing::read_file(ws_ / "scratch/a/b.txt"), "x\n");
}

// A grant that does not exist yet makes its own parent writable and nothing
// above it, and the running skill's definition never: whatever a command
// writes beside its grant, its X.yaml and SKILL.md stay as they were (so no
// command rewrites its own sandbox for a later run), while it still makes
// what it was granted.
TEST_F(LocalProcess, AMissingGrantOpensNothingAboveItsParentNorTheSkillsDefinition) {
  struct Case {
    std::string grant;
    std::string script;
    fs::path made;           // what the command makes, with "ok\n"
    fs::path kept;           // beside the grant: stays absent or as it was
  };
  const std::string tamper = "; echo hacked >> X.yaml; echo hacked >> SKILL.md; mv X.yaml gone.yaml; true";
  const Case cases[] = {
      {"build", "mkdir build && echo ok > build/f" + tamper, skill_dir() / "build/f", skill_dir() / "gone.yaml"},
      {"build/out", "echo ok > build/out; echo x > stray" + tamper, skill_dir() / "build/out", skill_dir() / "stray"},
      {"../src/gen/x", "echo ok > ../src/gen/x; echo changed > ../src/main.c" + tamper, ws_ / "src/gen/x",
       ws_ / "src/main.c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant);
    fs::remove_all(skill_dir());
    fs::remove_all(ws_ / "src");
    fs::create_directories(skill_dir());
    zelk::testing::write_file(skill_dir() / "X.yaml", "profile\n");
    zelk::testing::write_file(skill_dir() / "SKILL.md", "doc\n");
    zelk::testing::write_file(ws_ / "src/main.c", "int main;\n");
    auto out = run(shell(c.script, SandboxProfile::kWorkspaceWrite, {c.grant}));
    EXPECT_EQ(out.wait_status, 0) << out.stderr_stream.bytes;
    EXPECT_EQ(zelk::testing::read_file(c.made), "ok\n");
    EXPECT_EQ(zelk::testing::read_file(skill_dir() / "X.yaml"), "profile\n");
    EXPECT_EQ(zelk::testing::read_file(skill_dir() / "SKILL.md"), "doc\n");
    if (c.kept == ws_ / "src/main.c") {
      EXPECT_EQ(zelk::testing::read_file(c.kept), "int main;\n");
    } else {
      EXPECT_FALSE(fs::exists(c.kept));
    }
  }
}

// A grant that binds the directory a skill lies in leaves the way to its
// definition in place: the command can neither move nor remove the skill's
// directory (it is bound onto itself), nor change, move or replace its
// X.yaml and SKILL.md; what else it writes there it keeps.
TEST_F(LocalProcess, AGrantAboveTheSkillLeavesTheWayToItsDefinitionInPlace) {
  const fs::path sk = grouped_skill();
  const std::string script =
      "cd .. && echo ok > notes.txt; mv sk sk.old; rmdir sk; rm -rf sk; mv sk/X.yaml sk/gone.yaml; "
      "echo hacked > sk/X.yaml; ln -sf /etc/passwd sk/SKILL.md; true";
  const CapturedProcessOutput out =
      run_in(shell(script, SandboxProfile::kWorkspaceWrite, {"../notes.txt"}), sk,
             testing::protecting_skill({ws_ / ".zelk", ws_ / ".zelk/receipts"}, sk));
  EXPECT_EQ(out.wait_status, 0) << out.stderr_stream.bytes;
  EXPECT_THAT(out.stderr_stream.bytes, ::testing::HasSubstr("cannot move 'sk' to 'sk.old': Device or resource busy"));
  EXPECT_EQ(zelk::testing::read_file(ws_ / "group/notes.txt"), "ok\n");
  EXPECT_EQ(zelk::testing::read_file(sk / "X.yaml"), "profile\n");
  EXPECT_EQ(zelk::testing::read_file(sk / "SKILL.md"), "doc\n");
  EXPECT_FALSE(fs::is_symlink(sk / "SKILL.md"));
  EXPECT_FALSE(fs::exists(ws_ / "group/sk.old"));
}

// A supervisor whose system withholds what keeping binds takes (here a
// bubblewrap that leaves out every --cap-add, so the supervisor holds no
// capability) says so by its exit status, and the same sandbox starts once
// more with bubblewrap binding what is kept, under a system-call filter of
// its own: the command runs, cannot change the definition, and makes no
// Unix socket.
TEST_F(LocalProcess, ASupervisorDeniedTheCapabilityToKeepBindsLeavesThemToBubblewrap) {
  TempDir stand_ins;
  const fs::path started = fs::canonical(stand_ins.path()) / "started";
  const fs::path withholding = fs::canonical(stand_ins.path()) / "bwrap";
  zelk::testing::write_file(withholding,
                            "#!/bin/sh\ncase \"$*\" in *--keep-binds=*) echo supervisor;; *) echo bubblewrap;; esac >> '" +
                                started.string() +
                                "'\nfor a; do shift; case \"$skip:$a\" in :--cap-add) skip=y;; y:*) skip=;; *) set -- "
                                "\"$@\" \"$a\";; esac; done\nexec /usr/bin/bwrap \"$@\"\n");
  ::chmod(withholding.c_str(), 0755);
  const fs::path sk = grouped_skill();
  const std::string script =
      "echo ok > ../notes.txt; echo hacked > X.yaml || echo kept; python3 -c 'import socket; "
      "socket.socket(socket.AF_UNIX)' 2>/dev/null || echo no-socket";
  use_embedded_supervisor(true);
  auto prepared = prepare_local_process(shell(script, SandboxProfile::kWorkspaceWrite, {"../notes.txt"}), sk, {}, env_,
                                        command_env_, testing::protecting_skill({ws_ / ".zelk", ws_ / ".zelk/receipts"}, sk),
                                        EnforcerSearch{{withholding.string()}, {}});
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  auto out = run_prepared_process(*prepared, cli_tool_request());
  use_embedded_supervisor(false);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_stream.bytes, "kept\nno-socket\n") << out->stderr_stream.bytes;
  EXPECT_EQ(out->wait_status, 0);
  EXPECT_EQ(zelk::testing::read_file(started), "supervisor\nbubblewrap\n");
  EXPECT_EQ(zelk::testing::read_file(ws_ / "group/notes.txt"), "ok\n");
  EXPECT_EQ(zelk::testing::read_file(sk / "X.yaml"), "profile\n");
}

// A seatbelt profile cannot keep a directory in place: under sandbox-exec a
// grant that covers a definition is refused, and one beside it is not.
TEST_F(LocalProcess, SandboxExecRefusesAGrantOverADefinition) {
  zelk::testing::write_file(skill_dir() / "X.yaml", "profile\n");
  zelk::testing::write_file(skill_dir() / "SKILL.md", "doc\n");
  fs::create_directories(ws_ / "out");
  const fs::path seatbelt = fs::canonical(dir_.path()) / "sandbox-exec";
  zelk::testing::write_file(seatbelt, "#!/bin/sh\ncase \"$2\" in *'allow default'*) exit 0;; esac; exit 1\n");
  ::chmod(seatbelt.c_str(), 0755);
  const EnforcerSearch search{{}, {seatbelt.string()}};
  auto prepare = [&](const std::string& grant) {
    return prepare_local_process(shell("true", SandboxProfile::kWorkspaceWrite, {grant}), skill_dir(), {}, env_,
                                 command_env_, protected_paths(), search);
  };
  EXPECT_EQ(prepare(".").error().message(), "sandbox violation: sandbox-exec cannot keep protected path '" +
                                                (skill_dir() / "SKILL.md").string() +
                                                "' in place under a workspace-write grant; grant a path that does "
                                                "not cover it");
  auto beside = prepare("../out");
  ASSERT_TRUE(beside.has_value()) << beside.error().message();
  EXPECT_EQ(beside->program, seatbelt.string());
}

// Without network a command cannot make a Unix socket to reach a host
// process listening in a directory it sees; socket pairs still work. The
// network profile changes nothing.
TEST_F(LocalProcess, WithoutNetworkNoUnixSocketReachesTheHost) {
  const fs::path socket_path = ws_ / "host.sock";
  const int listener = zelk::testing::listen_on_unix_socket(socket_path);
  ASSERT_GE(listener, 0);
  auto python = [&](SandboxProfile profile) {
    parser::SkillSource s = shell("", profile);
    s.command = "/usr/bin/python3";
    s.args = {"-c", zelk::testing::kUnixSocketProbe, socket_path.string()};
    return s;
  };
  use_embedded_supervisor(true);
  for (bool with_reporter : {true, false}) {
    SCOPED_TRACE(with_reporter ? "through the reporter" : "bubblewrap's own child");
    const CapturedProcessOutput readonly = run(python(SandboxProfile::kReadonly));
    EXPECT_EQ(readonly.stdout_stream.bytes, "pair p\nrefused " + std::to_string(EACCES) + "\n")
        << readonly.stderr_stream.bytes;
    EXPECT_EQ(zelk::testing::first_pending_message(listener), "nothing");
    const CapturedProcessOutput network = run(python(SandboxProfile::kNetwork));
    EXPECT_EQ(network.stdout_stream.bytes, "pair p\nconnected\n") << network.stderr_stream.bytes;
    EXPECT_EQ(zelk::testing::first_pending_message(listener), "hi");
    use_embedded_supervisor(false);
  }
  ::close(listener);
}

// A sandbox that does not prove itself runs nothing: a bubblewrap that
// cannot start, or one that leaves the command the host's posture (the
// reporter then refuses before starting it). Either way the run follows
// the rules for a sandbox nothing enforces: required enforcement refuses,
// the declared-policy-only switch runs the command unconfined (and its
// posture says so), anything else refuses naming the switch.
TEST_F(LocalProcess, ASandboxThatDoesNotProveItselfFollowsTheEnforcementRules) {
  TempDir stand_ins;
  auto stand_in = [&](const std::string& name, const std::string& body) {
    const fs::path path = fs::canonical(stand_ins.path()) / name;
    zelk::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path.string();
  };
  const std::string cannot_start = stand_in("broken", "echo \"bwrap: Can't find source path /x\" >&2; exit 1");
  const std::string unconfined = stand_in("lax", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"");
  const std::string r = "local sandbox profile 'workspace-write' requires Linux bubblewrap or macOS sandbox-exec for "
                        "filesystem and network enforcement";
  struct Case {
    bool required;
    std::optional<std::string> allow;
    std::string expected;
  };
  const Case cases[] = {
      {true, "local", "sandbox violation: " + r},
      {false, "local", "ran"},
      {false, std::nullopt,
       "sandbox violation: " + r +
           "; set ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY=local only for scoped local development runs that may "
           "proceed without OS sandbox enforcement"},
  };
  fs::create_directories(ws_ / "out");
  use_embedded_supervisor(true);
  for (const std::string& bubblewrap : {cannot_start, unconfined}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(bubblewrap + " " + c.allow.value_or("<unset>"));
      fs::remove(ws_ / "out/ran");
      parser::SkillSource source =
          shell("echo ran > ../out/ran; echo ran", SandboxProfile::kWorkspaceWrite, {"../out"});
      source.sandbox->require_enforcement = c.required;
      base::Environment env = env_;
      if (c.allow) env.set("ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY", *c.allow);
      auto prepared = prepare_local_process(source, skill_dir(), {}, env, command_env_, protected_paths(),
                                            EnforcerSearch{{bubblewrap}, {}});
      ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
      EXPECT_EQ(prepared->program, bubblewrap);
      auto out = run_prepared_process(*prepared, cli_tool_request());
      if (c.expected != "ran") {
        ASSERT_FALSE(out.has_value());
        EXPECT_EQ(out.error().message(), c.expected);
        EXPECT_FALSE(fs::exists(ws_ / "out/ran"));
        continue;
      }
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(out->stdout_stream.bytes, "ran\n") << out->stderr_stream.bytes;
      EXPECT_EQ(zelk::testing::read_file(ws_ / "out/ran"), "ran\n");
      EXPECT_EQ(prepared->program, "/bin/sh");
      EXPECT_EQ(*base::to_compact_json(prepared->metadata.at("runtime")),
                R"({"enforcer":"declared-policy-only","reason":")" + r + R"("})");
      EXPECT_EQ(prepared->metadata.at("filesystem").as_object().at("enforcement"),
                base::JsonValue("not-enforced-local"));
    }
  }
  use_embedded_supervisor(false);
}

// Under bubblewrap the command is not our child: bubblewrap passes a death by
// signal on as exit status 128+N. With this program's reporter in the
// sandbox the command's own wait status comes back, and an exit with that
// same code stays an exit.
TEST_F(LocalProcess, ASandboxedCommandEndsAsItReallyDidThroughTheReporter) {
  struct Case {
    const char* script;
    bool signaled;
    int code;  // the signal or the exit status
  };
  const Case cases[] = {{"kill -9 $$", true, SIGKILL}, {"kill -TERM $$", true, SIGTERM}, {"exit 137", false, 137}};
  use_embedded_supervisor(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const CapturedProcessOutput out = run(shell(c.script));
    EXPECT_EQ(WIFSIGNALED(out.wait_status), c.signaled) << out.wait_status;
    EXPECT_EQ(c.signaled ? WTERMSIG(out.wait_status) : WEXITSTATUS(out.wait_status), c.code) << out.wait_status;
  }
  // Without a reporter all bubblewrap can tell is the shell's number.
  use_embedded_supervisor(false);
  const CapturedProcessOutput plain = run(shell("kill -9 $$"));
  EXPECT_TRUE(WIFEXITED(plain.wait_status) && WEXITSTATUS(plain.wait_status) == 137) << plain.wait_status;
}

// The supervisor in the sandbox killed before it told how its command
// ended (here by the command): the run says so as for an unconfined
// command's, with the signal bubblewrap passed on as 128+N.
TEST_F(LocalProcess, ASupervisorKilledInItsSandboxIsNamedWithItsSignal) {
  use_embedded_supervisor(true);
  const CapturedProcessOutput out = run(shell("echo ran; kill -9 $PPID; sleep 100"));
  use_embedded_supervisor(false);
  EXPECT_EQ(out.stdout_stream.bytes, "ran\n");
  EXPECT_EQ(out.supervisor_killed_by, std::optional<int>(SIGKILL));
  EXPECT_TRUE(WIFSIGNALED(out.wait_status) && WTERMSIG(out.wait_status) == SIGKILL) << out.wait_status;
  EXPECT_EQ(out.stderr_stream.bytes, killed_supervisor_text(SIGKILL) + "\n");
}

// A system that refuses to run the supervisor only when a start execs it
// (an exec-time policy) does so after the command was prepared to run
// through it: that sandbox then runs as it would have been prepared without
// one, as bubblewrap's own child once bubblewrap passed its probe runs,
// confined all the same, with bubblewrap's status.
TEST_F(LocalProcess, ASandboxWhoseSupervisorTheSystemRefusesRunsUnderBubblewrapAlone) {
  fs::create_directories(ws_ / "out");
  use_embedded_supervisor(true);
  auto prepared = prepare_local_process(
      shell("cat /proc/$PPID/comm; echo granted > ../out/file; echo x > new.txt 2>/dev/null || echo refused; kill -9 $$",
            SandboxProfile::kWorkspaceWrite, {"../out"}),
      skill_dir(), {}, env_, command_env_, protected_paths());
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  ASSERT_TRUE(prepared->wait_status_reporter);
  EXPECT_TRUE(supervisor_cannot_run(EACCES));
  auto out = run_prepared_process(*prepared, cli_tool_request());
  use_embedded_supervisor(false);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_stream.bytes, "bwrap\nrefused\n") << out->stderr_stream.bytes;
  EXPECT_TRUE(WIFEXITED(out->wait_status) && WEXITSTATUS(out->wait_status) == 137) << out->wait_status;
  EXPECT_EQ(zelk::testing::read_file(ws_ / "out/file"), "granted\n");
  EXPECT_FALSE(fs::exists(skill_dir() / "new.txt"));
  EXPECT_FALSE(prepared->wait_status_reporter);
  EXPECT_EQ(prepared->program, "/usr/bin/bwrap");
}

// Nothing is created inside the sandbox for the reporter: a workspace of "/"
// binds the host's root read-only, where nothing could be, and a writable
// grant on /run leaves the host's /run as it was. Either way the reporter
// tells of the kill.
TEST_F(LocalProcess, TheReporterNeedsNothingCreatedInTheSandbox) {
  auto names_in = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  };
  use_embedded_supervisor(true);
  env_.set("ZELK_CWD", "/");
  struct Case {
    SandboxProfile profile;
    std::vector<std::string> writable;
  };
  for (const Case& c : {Case{SandboxProfile::kReadonly, {}}, Case{SandboxProfile::kWorkspaceWrite, {"/run"}}}) {
    SCOPED_TRACE(c.writable.empty() ? "readonly" : "/run writable");
    const std::set<std::string> before = names_in("/run");
    const CapturedProcessOutput out = run(shell("echo ran; kill -9 $$", c.profile, c.writable));
    EXPECT_EQ(out.stdout_stream.bytes, "ran\n") << out.stderr_stream.bytes;
    EXPECT_TRUE(WIFSIGNALED(out.wait_status) && WTERMSIG(out.wait_status) == SIGKILL) << out.wait_status;
    EXPECT_EQ(names_in("/run"), before);
  }
  use_embedded_supervisor(false);
}

// zelk killed at once after starting a sandbox, or once the command runs:
// bubblewrap, the command and all it started (in its group or out of it)
// end with it. The sandbox is the one
// a run of a skill below `root` would start; this runs in a fork of the test.
int start_sandbox_then_die(const fs::path& root, const std::string& mark, bool at_once) {
  use_embedded_supervisor(true);
  const fs::path ws = root / "ws";
  const base::Environment env(
      base::Environment::Map{{"PATH", "/usr/bin:/bin"}, {"HOME", ws.string()}, {"ZELK_CWD", ws.string()}});
  const base::Environment command_env(base::Environment::Map{{"TMPDIR", (root / "tmp").string()}});
  parser::SkillSource source;
  source.type = parser::SourceKind::kCliTool;
  source.command = "/bin/sh";
  source.args = {"-c", "sleep 100 & (setsid sleep 100 &); setsid sleep 100 & echo ready > ../out/ready; wait"};
  parser::SourceSandbox sandbox;
  sandbox.profile = SandboxProfile::kWorkspaceWrite;
  sandbox.writable_paths = std::vector<std::string>{"../out"};
  sandbox.approved_escalation = true;
  source.sandbox = sandbox;
  const base::JsonObject inputs{{"mark", base::JsonValue(mark)}};
  auto prepared =
      prepare_local_process(source, ws / "skill", inputs, env, command_env, {{ws / ".zelk", ws / ".zelk/receipts"}});
  if (!prepared) return 10;
  const ChildSpec spec = prepared->child_spec();
  if (!spec.wait_status_reporter) return 11;
  auto child = ChildProcess::spawn(spec);
  if (!child) return 12;
  zelk::testing::write_file(root / "pid", std::to_string(child->pid()));
  for (int i = 0; !at_once && i < 1000 && !fs::exists(ws / "out/ready"); ++i) ::usleep(10000);
  ::kill(::getpid(), SIGKILL);
  return 13;
}

TEST(LocalProcessDeathTest, ASandboxEndsWithTheProcessThatStartedItHoweverSoonItDies) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const bool at_once : {true, false}) {
    TempDir dir;
    const fs::path root = fs::canonical(dir.path());
    fs::create_directories(root / "ws/skill");
    fs::create_directories(root / "ws/out");
    fs::create_directories(root / "tmp");
    const std::string mark = zelk::testing::unique_mark();
    EXPECT_EXIT(start_sandbox_then_die(root, mark, at_once), ::testing::KilledBySignal(SIGKILL), "") << at_once;
    // bubblewrap itself ends at once; what it had begun may still come up
    // for a moment, and must then go.
    const std::string bwrap_environment = "/proc/" + zelk::testing::read_file(root / "pid") + "/environ";
    for (int i = 0; i < 1000 && !zelk::testing::read_file(bwrap_environment).empty(); ++i) ::usleep(10000);
    EXPECT_EQ(zelk::testing::read_file(bwrap_environment), "") << at_once;
    std::vector<pid_t> left =
        zelk::testing::processes_with_environment_after("ZELK_INPUT_MARK=" + mark, std::chrono::seconds(10));
    if (left.empty()) {
      ::usleep(300000);
      left = zelk::testing::processes_with_environment_after("ZELK_INPUT_MARK=" + mark, std::chrono::seconds(10));
    }
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_EQ(left, std::vector<pid_t>{}) << at_once;
  }
}

// The reporter says "started" as the command starts; a sandbox that did not
// start, or refused its posture, never says it.
TEST(WaitStatusReport, TellsWhetherTheCommandStarted) {
  struct Case {
    std::string written;
    bool started;
    std::string status;
  };
  const Case cases[] = {{"started\n9\n", true, "9\n"},
                        {"started\n", true, ""},
                        {"refused holds capabilities\n", false, "refused holds capabilities\n"},
                        {"", false, ""},
                        {"9\n", false, "9\n"}};
  for (const Case& c : cases) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.written.data(), c.written.size()), static_cast<ssize_t>(c.written.size()));
    ::close(fds[1]);
    const WaitStatusReport told = read_wait_status_report(fds[0]);
    EXPECT_EQ(told.started, c.started) << c.written;
    EXPECT_EQ(told.status, c.status) << c.written;
    ::close(fds[0]);
  }
  // Waiting for the start reads its line and no further.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "started\n0\n", 10), 10);
  EXPECT_TRUE(wait_for_command_start(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  char rest[8] = {};
  EXPECT_EQ(::read(fds[0], rest, sizeof rest), 2);
  EXPECT_EQ(std::string(rest), "0\n");
  ::close(fds[1]);
  EXPECT_FALSE(wait_for_command_start(fds[0], std::chrono::steady_clock::now() + std::chrono::seconds(10)));
  ::close(fds[0]);
}

// A report is believed only where bubblewrap's own exit status agrees with it.
TEST(WaitStatusReport, BelievesOnlyAReportThatAgreesWithTheSandbox) {
  const int exited_137 = 137 << 8;
  struct Case {
    int outer;
    std::string reported;
    int believed;
  };
  const Case cases[] = {
      {exited_137, "9\n", 9},                    // killed by SIGKILL
      {exited_137, std::to_string(exited_137) + "\n", exited_137},
      {exited_137, "15\n", exited_137},          // SIGTERM would have been 143
      {0, "9\n", 0},
      {exited_137, "", exited_137},
      {exited_137, "nine\n", exited_137},
      {exited_137, "9 \n", exited_137},
      {exited_137, "4735\n", exited_137},         // a stopped child is no ending
      {9, "9\n", 9},                             // bubblewrap itself was killed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(reconcile_reported_wait_status(c.outer, c.reported), c.believed) << c.outer << " " << c.reported;
  }
}

}  // namespace
}  // namespace zelk::process
