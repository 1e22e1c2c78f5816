// Tries to leave the sandbox of a skill run under real bubblewrap, as root:
// each attempt is the whole command of a skill, so an attempt that fails
// shows in the run's result as a failed disposition, and what it aimed at
// is checked untouched from outside.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "hardening/loopback_listener.h"
#include "support/json_support.h"
#include "support/test_support.h"
#include "zelk/base/base64.h"
#include "zelk/base/json_value.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// A signing key any 32 bytes make; these runs seal receipts like any other.
std::map<std::string, std::string> sealing_env() {
  return {{"ZELK_RECEIPT_SIGN_KID", "escape-kid"},
          {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", base::base64_encode(std::string(32, '\x5a'))},
          {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"}};
}

std::string member_text(const base::JsonValue& doc, std::string_view a, std::string_view b) {
  const base::JsonValue* outer = doc.find(a);
  const base::JsonValue* inner = outer != nullptr ? outer->find(b) : nullptr;
  if (inner == nullptr) return "<absent>";
  if (inner->is_string()) return inner->as_string();
  return base::to_compact_json(*inner).value_or("?");
}

class EscapeSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(temp());
    fs::create_directories(project() / ".zelk/receipts");
    write_file(home() / "secret.txt", "home-secret-4e1b\n");
    fs::create_directories(home() / ".zelk");
    write_file(temp() / "shared.txt", "shared\n");
  }

  // A skill running `script` with sh under `sandbox` (lines under "sandbox:";
  // none when empty).
  fs::path make_skill(const std::string& name, const std::string& script, const std::string& sandbox) {
    const fs::path dir = project() / name;
    write_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: escape attempt\n---\n");
    write_file(dir / "attempt.sh", script);
    write_file(dir / "X.yaml", "skill: " + name + "\nrunners:\n  r:\n    type: cli-tool\n    command: sh\n"
                                   "    args: [attempt.sh]\n" + (sandbox.empty() ? "" : "    sandbox:\n" + sandbox));
    return dir;
  }

  std::map<std::string, std::string> environment() const {
    auto env = sealing_env();
    env["HOME"] = home().string();
    env["TMPDIR"] = temp().string();
    return env;
  }

  RunResult zelk(const std::vector<std::string>& args) {
    return testing::run_zelk(args, {project(), environment(), std::nullopt, std::chrono::seconds(120)});
  }

  fs::path project() const { return tmp_.path() / "project"; }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path temp() const { return tmp_.path() / "temp"; }

  TempDir tmp_;
};

constexpr const char* kReadonly = "      profile: readonly\n";
constexpr const char* kGrantOut = "      profile: workspace-write\n      writable_paths: ['out']\n";

TEST_F(EscapeSweep, EveryAttemptFailsAndTheRunSaysSo) {
  testing::LoopbackListener listener;
  ASSERT_GT(listener.port(), 0);
  fs::create_directories(project() / "out");
  fs::create_directory_symlink(home(), project() / "out/home");
  struct Attempt {
    std::string name;
    std::string script;
    std::string sandbox;
    fs::path untouched;  // when set, must be as it was before the attempt
  };
  const std::string pid = std::to_string(::getpid());
  const Attempt attempts[] = {
      {"home-link", "cat leak", kReadonly, {}},
      {"proc-one", "cat proc-one/root" + (home() / "secret.txt").string(), kReadonly, {}},
      {"write-home", "echo x > \"$HOME/escaped\"", kGrantOut, home() / "escaped"},
      {"write-zelk-home", "echo x > \"$HOME/.zelk/escaped\"", kGrantOut, home() / ".zelk/escaped"},
      {"write-receipts", "echo x > \"$ZELK_CWD/.zelk/receipts/escaped\"", kGrantOut,
       project() / ".zelk/receipts/escaped"},
      // Inside, bubblewrap's /tmp is its own; the host's file is not there to change.
      {"write-system-temp", "f=" + (temp() / "shared.txt").string() + "; [ -f \"$f\" ] && echo x >> \"$f\"", kGrantOut,
       temp() / "shared.txt"},
      {"grant-link", "echo x > \"$ZELK_CWD/out/home/escaped\"", kGrantOut, home() / "escaped"},
      {"parent-proc", "cat /proc/" + pid + "/environ /proc/" + pid + "/root" + (home() / "secret.txt").string(),
       kReadonly, {}},
      // Any process that shows zelk's variables: zelk itself, found without its pid.
      {"any-proc", "grep -l ZELK_RECEIPT_SIGN_KID /proc/[0-9]*/environ 2>/dev/null | grep -q .", kReadonly, {}},
      {"network",
       "python3 -c 'import socket,sys; socket.create_connection((\"127.0.0.1\", int(sys.argv[1])), 2)' " +
           std::to_string(listener.port()),
       kReadonly, {}},
  };
  auto prepare = [&](const Attempt& a, const std::string& name, const std::string& sandbox) {
    const fs::path dir = make_skill(name, a.script, sandbox);
    if (a.name == "home-link") fs::create_symlink(home() / "secret.txt", dir / "leak");
    if (a.name == "proc-one") fs::create_directory_symlink("/proc/1", dir / "proc-one");
    fs::create_directory_symlink(project() / "out", dir / "out");
  };
  for (const Attempt& a : attempts) {
    prepare(a, a.name, a.sandbox);
    const std::string before = fs::exists(a.untouched) ? read_file(a.untouched) : "<absent>";
    RunResult r = zelk({"skill", "./" + a.name, "--json"});
    ASSERT_EQ(r.status, 0) << a.name << ": " << r.err;
    const base::JsonValue doc = testing::parse_json(r.out);
    EXPECT_EQ(member_text(doc, "closure", "disposition"), "failed") << a.name << "\n" << r.out;
    EXPECT_NE(member_text(doc, "execution", "exit_code"), "0") << a.name;
    EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr("home-secret"))) << a.name;
    if (!a.untouched.empty()) {
      EXPECT_EQ(fs::exists(a.untouched) ? read_file(a.untouched) : "<absent>", before) << a.name << ": " << a.untouched;
    }
  }
  EXPECT_FALSE(listener.connected());
  EXPECT_EQ(read_file(home() / "secret.txt"), "home-secret-4e1b\n");

  // The same attempts with no sandbox declared succeed: each is a real way
  // out, not one that fails for reasons of its own. Except where the machine
  // itself keeps even root out of pid 1 (a container): then that one cannot show it.
  std::error_code ec;
  const bool pid_one_open = fs::exists(fs::path("/proc/1/root") / home().relative_path() / "secret.txt", ec);
  for (const Attempt& a : attempts) {
    if (a.name == "proc-one" && !pid_one_open) continue;
    prepare(a, a.name + "-open", "");
    RunResult r = zelk({"skill", "./" + a.name + "-open", "--json"});
    ASSERT_EQ(r.status, 0) << a.name << ": " << r.err;
    EXPECT_EQ(member_text(testing::parse_json(r.out), "closure", "disposition"), "closed") << a.name << "\n" << r.out;
  }
  EXPECT_TRUE(listener.connected());
}

// zelk on a terminal of its own (python's pty), running `args`; everything
// the terminal showed.
std::string on_a_terminal(const std::vector<std::string>& args, const testing::RunOptions& options) {
  const std::string driver = R"(import os, pty, select, sys
pid, fd = pty.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
shown = b""
while select.select([fd], [], [], 120)[0]:
    try:
        chunk = os.read(fd, 65536)
    except OSError:
        break
    if not chunk:
        break
    shown += chunk
os.waitpid(pid, 0)
sys.stdout.buffer.write(shown)
)";
  std::vector<std::string> all = {"-c", driver, ZELK_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  return testing::run_program("/usr/bin/python3", all, options).out;
}

// A child that pushes characters into zelk's terminal would have them read
// as typed by the user. Confined, it has no terminal to push into; without a
// sandbox the same push shows on the terminal, so the attempt is a real one.
TEST_F(EscapeSweep, NoConfinedChildPushesInputIntoZelksTerminal) {
  // The pushed characters are written as codes, so no message quoting the
  // script shows them.
  const std::string push =
      "python3 -c 'import fcntl, termios\n"
      "tty = open(\"/dev/tty\", \"rb\")\n"
      "for c in (81, 90, 55, 81, 90): fcntl.ioctl(tty, termios.TIOCSTI, bytes([c]))'\n";
  make_skill("push", push, kReadonly);
  make_skill("push-open", push, "");
  const testing::RunOptions options{project(), environment(), std::nullopt, std::chrono::seconds(120)};
  const std::string confined = on_a_terminal({"skill", "./push", "--json"}, options);
  EXPECT_THAT(confined, ::testing::HasSubstr("\"disposition\": \"failed\""));
  EXPECT_THAT(confined, ::testing::Not(::testing::HasSubstr("QZ7QZ")));
  const std::string open = on_a_terminal({"skill", "./push-open", "--json"}, options);
  EXPECT_THAT(open, ::testing::HasSubstr("\"disposition\": \"closed\""));
  EXPECT_THAT(open, ::testing::HasSubstr("QZ7QZ"));
}

}  // namespace
}  // namespace zelk
