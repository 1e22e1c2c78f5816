// What the tests of keeping share: reads scripted as a reader would make
// them through base's definition opener, the reads of a skill's own
// definition, and what a grant's binds keep of what was read, written as
// "dir:" and "ro:" entries (the functions defined here in the header serve
// the tests of the layers above too).
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/definition_opener.h"
#include "zelk/process/protected_paths.h"
#include "zelk/process/sandbox_paths.h"

namespace zelk::process::testing {

// What `run` answers when run by `uid` (its group alike, no other groups),
// in a child process of this one.
inline std::string as_user(uid_t uid, const std::function<std::string()>& run) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out = "could not become the user";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) out = run();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

// `expected` ("dir:" and "ro:" entries, or a refusal) in the order the
// binds are made: the directories kept in place, then what is kept
// read-only, each shallowest first and of one depth by name.
inline std::string in_bind_order(const std::string& expected) {
  if (!expected.starts_with("dir:") && !expected.starts_with("ro:")) return expected;
  std::vector<std::string> entries;
  for (std::size_t at = 0; at < expected.size();) {
    std::size_t space = expected.find(' ', at);
    if (space == std::string::npos) space = expected.size();
    entries.push_back(expected.substr(at, space - at));
    at = space + 1;
  }
  auto key = [](const std::string& entry) {
    const std::size_t colon = entry.find(':');
    const std::string path = entry.substr(colon + 1);
    return std::tuple(entry.starts_with("ro:"), std::count(path.begin(), path.end(), '/'), path);
  };
  std::sort(entries.begin(), entries.end(), [&](const std::string& a, const std::string& b) { return key(a) < key(b); });
  std::string out;
  for (const std::string& entry : entries) out += (out.empty() ? "" : " ") + entry;
  return out;
}

// A grant from `cwd`, what the run protects, and what its binds keep of it
// (as kept_by_grant writes it) or the refusal.
struct KeptCase {
  std::string grant;
  std::filesystem::path cwd;
  ProtectedPaths definitions;
  std::string expected;
};

// What the binds of `grant` (joined onto `cwd`, in the workspace `ws`, with
// `state` the run's state directories) leave of `definitions`: the
// directories kept in place ("dir:"), then the files bound read-only
// ("ro:"), each named relative to `ws` and held open where it lies; or the
// refusal.
inline std::string kept_by_grant(const std::string& grant, const std::filesystem::path& cwd,
                                 const std::filesystem::path& ws, const std::vector<std::filesystem::path>& state,
                                 const ProtectedPaths& definitions) {
  parser::SourceSandbox decl;
  decl.profile = kernel::SandboxProfile::kWorkspaceWrite;
  decl.writable_paths = {grant};
  auto got = resolve_sandbox_writable_paths(decl, {grant}, cwd, ws, state);
  if (!got) return got.error().message();
  auto binds = open_covered_definitions(definitions, *got);
  if (!binds) return binds.error().message();
  std::string out;
  for (const auto& [tag, list] : {std::pair{"dir:", &binds->fixed_dirs}, std::pair{"ro:", &binds->readonly_paths}}) {
    for (const OpenedDefinition& d : *list) {
      EXPECT_EQ(std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(d.opened.get())), d.path);
      out += (out.empty() ? "" : " ") + std::string(tag) + d.path.lexically_relative(ws).string();
    }
  }
  return out;
}

// One read: `path` reached (or listed, with `list`) under these terms.
struct ScriptedRead {
  std::filesystem::path path;
  base::Naming naming = base::Naming::kLookedFor;
  base::Trust trust = base::Trust::kNothing;
  std::string kind = "definition";
  bool list = false;
};

// A gathering that makes `reads`, in order.
std::shared_ptr<const DefinitionGathering> scripted_gathering(std::vector<ScriptedRead> reads);

// What a run of the skill in `skill_dir` keeps of its own, with the state
// directories `state`: its directory where it lies, its X.yaml and its
// SKILL.md as its loaders read them.
ProtectedPaths protecting_skill(std::vector<std::filesystem::path> state, const std::filesystem::path& skill_dir);

// A workspace `ws_` (with a directory `skill`) in a directory of the test's
// own, and the checks the tests of keeping make in it; `kept` answers what
// a grant keeps, as kept_by_grant writes it.
class KeepingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = std::filesystem::canonical(dir_.path()) / "ws";
    std::filesystem::create_directories(ws_ / "skill");
  }
  virtual std::string kept(const std::string& grant, const std::filesystem::path& cwd,
                           const ProtectedPaths& definitions) = 0;
  // Skill packages (X.yaml and SKILL.md) at each of `dirs` in the workspace.
  void write_skills(std::initializer_list<const char*> dirs) const {
    for (const char* dir : dirs) {
      zelk::testing::write_file(ws_ / dir / "X.yaml", "x");
      zelk::testing::write_file(ws_ / dir / "SKILL.md", "s");
    }
  }
  template <std::size_t N>
  void expect_kept(const KeptCase (&cases)[N]) {
    for (const KeptCase& c : cases) {
      EXPECT_EQ(kept(c.grant, c.cwd, c.definitions), in_bind_order(c.expected)) << c.grant << " from " << c.cwd;
    }
  }
  zelk::testing::TempDir dir_;
  std::filesystem::path ws_;
};

}  // namespace zelk::process::testing
