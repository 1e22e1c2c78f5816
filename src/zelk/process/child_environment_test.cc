/*
 * Exercises the building of a local child's environment and the temporary directories behind it,
 * against real directories, modes and locks. Tests pass an environment map and inputs to
 * build_child_environment, or a sandbox to create_sandbox_temp_dir, and collect the directories
 * made in a vector of held ones. Those entries are the locks: while they live a sweep spares the
 * directories, and clearing the vector stands in for the death of a run. The sweep is reached by
 * making another run directory in the same place, so the leftover tests set up their names first
 * and make that directory last. Checks on another user's directory need root.
 */
#include "zelk/process/child_environment.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;
using kernel::SandboxProfile;
using zelk::testing::dead_pid;
using zelk::testing::TempDir;

// The profile is one for which create_sandbox_temp_dir makes a directory, provided the enforcer is
// present and not direct. Without `allowlist` the declaration adds no names to the default ones.
parser::SourceSandbox readonly_sandbox(std::optional<std::vector<std::string>> allowlist = std::nullopt) {
  parser::SourceSandbox s;
  s.profile = SandboxProfile::kReadonly;
  s.env_allowlist = std::move(allowlist);
  return s;
}

// The paths of the held directories a run made, in order.
std::vector<fs::path> paths_of(const std::vector<base::HeldTempDir>& dirs) {
  std::vector<fs::path> paths;
  for (const base::HeldTempDir& dir : dirs) paths.push_back(dir.path);
  return paths;
}

// The expected map is compared whole, so a variable that slips through fails the test as surely as
// a missing one. The seed, PROVIDER_TOKEN and OTHER are in the run's map but on no list, and so
// must not appear.
TEST(ChildEnvironment, OnlyAllowListedNamesWorkspaceAndInputsReachTheChild) {
  base::Environment run(base::Environment::Map{{"PATH", "/bin"},
                                               {"HOME", "/home/u"},
                                               {"ZELK_CWD", "/work"},
                                               {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", "seed"},
                                               {"PROVIDER_TOKEN", "t"},
                                               {"OTHER", "o"}});
  std::vector<base::HeldTempDir> cleanup;
  // Each key tries one rule of input_variable_name. "--x--y--" gives X_Y: separators before the
  // first kept character are dropped, the two between x and y become one "_", and those at the end
  // are never written. The last key has no ASCII letter or digit, which leaves the bare
  // "ZELK_INPUT_". A null value renders as an empty string, yet its variable is still set.
  base::JsonObject inputs = {{"name", "ada"}, {"--x--y--", true}, {"n", nullptr}, {"\xc3\xa9\xc3\xa8", 1}};
  // The document is far below the limit for a variable, so no directory is made: "/unused" is not
  // touched and `cleanup` stays empty.
  auto env = build_child_environment(std::nullopt, run, "/unused", inputs, cleanup);
  ASSERT_TRUE(env.has_value()) << env.error().message();
  EXPECT_EQ(*env, (base::Environment::Map{{"HOME", "/home/u"},
                                          {"PATH", "/bin"},
                                          {"ZELK_CWD", "/work"},
                                          {"ZELK_INPUTS_JSON", "{\"--x--y--\":true,\"n\":null,\"name\":\"ada\",\"\xc3\xa9\xc3\xa8\":1}"},
                                          {"ZELK_INPUT_", "1"},
                                          {"ZELK_INPUT_N", ""},
                                          {"ZELK_INPUT_NAME", "ada"},
                                          {"ZELK_INPUT_X_Y", "true"}}));
  EXPECT_TRUE(cleanup.empty());

  // A declared name is copied when the run's map has it and skipped without an error when it does
  // not, so ABSENT yields no variable, not an empty one.
  auto declared = build_child_environment(readonly_sandbox(std::vector<std::string>{"PROVIDER_TOKEN", "ABSENT"}), run,
                                          "/unused", {}, cleanup);
  ASSERT_TRUE(declared.has_value());
  EXPECT_EQ(declared->at("PROVIDER_TOKEN"), "t");
  EXPECT_FALSE(declared->contains("ABSENT"));
  EXPECT_FALSE(declared->contains("OTHER"));
}

// Each case must end in an error with the exact message, since the message tells the user which
// name or which pair of keys to change.
TEST(ChildEnvironment, RefusesReservedNamesAndCollidingKeys) {
  std::vector<base::HeldTempDir> cleanup;
  struct Case {
    SandboxDecl decl;
    base::JsonObject inputs;
    const char* expected;
  };
  // In the first case PATH passes and the loop stops at zelk_api_token, so the later reserved name
  // is not reported; the lower-case spelling shows that case does not get a name past the check.
  // In the last, "-" and "_" are both separators, so both keys become MY_KEY, and the message
  // names the key visited first before the second.
  const Case cases[] = {
      {readonly_sandbox(std::vector<std::string>{"PATH", "zelk_api_token", "ZELK_RECEIPT_SIGN_KID"}), {},
       "sandbox violation: sandbox env_allowlist cannot include reserved zelk environment variable zelk_api_token"},
      {readonly_sandbox(std::vector<std::string>{"ZELK_HOSTED_CREDENTIAL_HANDLES_JSON"}), {},
       "sandbox violation: sandbox env_allowlist cannot include reserved zelk environment variable "
       "ZELK_HOSTED_CREDENTIAL_HANDLES_JSON"},
      {std::nullopt, {{"my-key", 1}, {"my_key", 2}},
       "sandbox violation: input keys my-key and my_key collide on environment variable ZELK_INPUT_MY_KEY"},
  };
  for (const Case& c : cases) {
    // The environment is empty, so the reserved names are refused for being declared, not for
    // having a value.
    auto env = build_child_environment(c.decl, base::Environment(), "/unused", c.inputs, cleanup);
    ASSERT_FALSE(env.has_value());
    EXPECT_EQ(env.error().message(), c.expected);
  }
}

TEST(ChildEnvironment, SizeLimitsMoveLargeInputsOutOfVariables) {
  TempDir dir;
  base::Environment run(base::Environment::Map{{"TMPDIR", dir.path().string()}});
  // The bytes that {"k":""} takes around the value, 8 in all. A value of 49,152 - 8 = 49,144
  // letters therefore makes a document of exactly 49,152 bytes; the letters used need no escaping,
  // which would add to the size.
  const std::size_t overhead = std::string("{\"k\":\"\"}").size();
  std::vector<base::HeldTempDir> cleanup;

  // The limit is inclusive: a document of exactly 49,152 bytes still travels in the variable. Its
  // one input is too long for a variable of its own and is left out without an error, as the
  // document still carries it.
  auto at_limit = build_child_environment(
      std::nullopt, run, "/unused", {{"k", std::string(kInputsJsonVariableLimit - overhead, 'a')}}, cleanup);
  ASSERT_TRUE(at_limit.has_value());
  EXPECT_EQ(at_limit->at("ZELK_INPUTS_JSON").size(), kInputsJsonVariableLimit);
  EXPECT_FALSE(at_limit->contains("ZELK_INPUT_K"));  // far above 8,192 bytes

  // The per-input limit is inclusive too, and counts the rendered value without the quotes it has
  // in the document: 8,192 letters are kept.
  auto var_limit = build_child_environment(std::nullopt, run, "/unused",
                                           {{"k", std::string(kInputVariableLimit, 'a')}}, cleanup);
  ASSERT_TRUE(var_limit.has_value());
  EXPECT_EQ(var_limit->at("ZELK_INPUT_K").size(), kInputVariableLimit);
  EXPECT_TRUE(cleanup.empty());

  // One letter more than at the limit, 49,145, makes 49,153 bytes, the smallest document that goes
  // to a file.
  const std::string big(kInputsJsonVariableLimit - overhead + 1, 'b');
  auto over = build_child_environment(std::nullopt, run, "/unused", {{"k", big}}, cleanup);
  ASSERT_TRUE(over.has_value());
  EXPECT_FALSE(over->contains("ZELK_INPUTS_JSON"));
  fs::path file = over->at("ZELK_INPUTS_PATH");
  EXPECT_EQ(file.filename(), "inputs.json");
  // The file's directory lies directly in the run's TMPDIR, not in "/unused": when the map names a
  // temporary directory, that one is preferred to the process's own.
  EXPECT_EQ(file.parent_path().parent_path(), dir.path());
  EXPECT_TRUE(file.parent_path().filename().string().starts_with("zelk-cli-inputs-"));
  EXPECT_EQ(zelk::testing::read_file(file), "{\"k\":\"" + big + "\"}");
  // The inputs may hold private values, so both the directory and the file must be closed to other
  // users; the mask keeps just the permission bits.
  struct stat st {};
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Exactly one entry: the two calls within the limits added nothing, and the caller learns of the
  // directory to remove through this vector.
  EXPECT_EQ(paths_of(cleanup), std::vector<fs::path>{file.parent_path()});

  // Without TMPDIR, TMP or TEMP in the run's map the file goes to the process's own temporary directory.
  TempDir system_temp;
  std::vector<base::HeldTempDir> fallback_cleanup;
  auto fallback = build_child_environment(std::nullopt, base::Environment(), system_temp.path(), {{"k", big}},
                                          fallback_cleanup);
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fs::path(fallback->at("ZELK_INPUTS_PATH")).parent_path().parent_path(), system_temp.path());
}

TEST(ChildEnvironment, PrivateTempDirIsMadeForConfinedRunsOnly) {
  // The process's temporary directory, not the run's TMPDIR, holds it.
  TempDir system_temp;
  base::Environment working(base::Environment::Map{{"TMPDIR", "/run-map-tmp"}});
  std::vector<base::HeldTempDir> cleanup;
  // Without a declaration there is nothing to confine, which is decided before the enforcer is
  // looked at. An empty optional is a success here, distinct from an error.
  auto none = create_sandbox_temp_dir(std::nullopt, std::nullopt, system_temp.path(), working, cleanup);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  parser::SourceSandbox unrestricted;
  unrestricted.profile = SandboxProfile::kUnrestrictedLocalDev;
  auto direct =
      create_sandbox_temp_dir(unrestricted, SandboxEnforcer::direct(), system_temp.path(), working, cleanup);
  ASSERT_TRUE(direct.has_value());
  EXPECT_FALSE(direct->has_value());
  EXPECT_TRUE(cleanup.empty());

  // The calls that made no directory must leave the map alone, or the child would lose the TMPDIR
  // its run chose.
  EXPECT_EQ(working.get("TMPDIR"), "/run-map-tmp");
  auto made = create_sandbox_temp_dir(readonly_sandbox(), SandboxEnforcer::declared_policy_only("r"),
                                      system_temp.path(), working, cleanup);
  ASSERT_TRUE(made.has_value() && made->has_value());
  fs::path tmp = **made;
  EXPECT_TRUE(tmp.filename().string().starts_with("zelk-local-sandbox-"));
  EXPECT_EQ(tmp.parent_path(), system_temp.path());
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) EXPECT_EQ(working.get(name), tmp.string());
  EXPECT_EQ(paths_of(cleanup), std::vector<fs::path>{tmp});
  // A large inputs file then lands inside it, in a directory held as its
  // own; removing both, the outer first, fails nothing and leaves nothing.
  auto env = build_child_environment(readonly_sandbox(), working, system_temp.path(),
                                     {{"k", std::string(kInputsJsonVariableLimit, 'c')}}, cleanup);
  ASSERT_TRUE(env.has_value());
  // No private_dir is passed, so the inputs directory gets its place from `working`, whose TMPDIR
  // now names the private directory. That is why it has an entry of its own in `cleanup`.
  EXPECT_TRUE(path_is_within(env->at("ZELK_INPUTS_PATH"), tmp));
  EXPECT_EQ(env->at("TMPDIR"), tmp.string());
  ASSERT_EQ(cleanup.size(), 2u);
  // Removing the outer directory takes the inner one with it, so the second removal finds its
  // directory gone already and must still succeed.
  for (base::HeldTempDir& dir : cleanup) {
    auto removed = base::remove_held_temp_dir(dir);
    EXPECT_TRUE(removed.has_value()) << removed.error().message();
  }
  EXPECT_TRUE(fs::is_empty(system_temp.path()));
}

// `name` with the pid between the purpose and the time replaced by `pid`.
// The private directory lies in a TMPDIR another user may own, who can
// rename it aside and put a link to a directory of the run's user at its
// name: the large inputs file still goes beneath the directory its maker
// holds, and nothing lands where the link leads.
TEST(ChildEnvironment, LargeInputsGoBeneathThePrivateDirectoryItsMakerHolds) {
  TempDir system_temp;
  base::Environment working;
  std::vector<base::HeldTempDir> cleanup;
  auto made = create_sandbox_temp_dir(readonly_sandbox(), SandboxEnforcer::declared_policy_only("r"),
                                      system_temp.path(), working, cleanup);
  ASSERT_TRUE(made.has_value() && made->has_value());
  const fs::path tmp = **made;
  // The descriptor is borrowed: the entry in `cleanup` still owns it and has to outlive the call
  // that uses it.
  const PrivateDirAt at{tmp, cleanup.back().fd()};
  const fs::path aside = system_temp.path() / "aside";
  const fs::path owners = system_temp.path() / "owners";
  fs::create_directory(owners);
  // A descriptor follows the directory, not its name, so after the rename it leads to `aside`,
  // while a lookup by path would go through the link into `owners`.
  fs::rename(tmp, aside);
  fs::create_directory_symlink(owners, tmp);

  const std::string big(kInputsJsonVariableLimit, 'c');
  auto env = build_child_environment(readonly_sandbox(), working, system_temp.path(), {{"k", big}}, cleanup,
                                     at);
  ASSERT_TRUE(env.has_value()) << env.error().message();
  // The variable is composed from the path in `at`, so it still carries the name that is now a
  // link; the next check finds the file itself under `aside`.
  EXPECT_EQ(env->at("ZELK_INPUTS_PATH"), (tmp / "zelk-cli-inputs/inputs.json").string());
  EXPECT_EQ(zelk::testing::read_file(aside / "zelk-cli-inputs/inputs.json"), R"({"k":")" + big + R"("})");
  EXPECT_TRUE(fs::is_empty(owners));
  // The inner directory gets no entry of its own, since removing the private directory takes it
  // along.
  EXPECT_EQ(paths_of(cleanup), std::vector<fs::path>{tmp});

  // Its removal goes beneath the same descriptor: the directory renamed
  // aside goes with everything in it, the link at its name stays, and
  // where the link leads is left as it was.
  auto removed = base::remove_held_temp_dir(cleanup.back());
  EXPECT_TRUE(removed.has_value()) << removed.error().message();
  EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
  EXPECT_TRUE(fs::is_symlink(tmp));
  EXPECT_TRUE(fs::is_empty(owners));
}

// The search starts after the dash that follows the purpose, because the purpose has dashes
// itself. For "zelk-cli-inputs-12-34-ab" and pid 7 it finds the dash after 12 and keeps "-34-ab",
// giving "zelk-cli-inputs-7-34-ab". `name` must begin with `purpose`.
std::string with_writer(const std::string& name, std::string_view purpose, pid_t pid) {
  std::size_t pid_end = name.find('-', purpose.size() + 1);
  return std::string(purpose) + "-" + std::to_string(pid) + name.substr(pid_end);
}

// A run's making of its private directory in `dir`, which first sweeps
// what killed runs left there; the directory made goes at once.
void sweep_by_making_a_run_dir(const fs::path& dir) {
  std::vector<base::HeldTempDir> made;
  base::Environment working;
  auto sandbox_dir =
      create_sandbox_temp_dir(readonly_sandbox(), SandboxEnforcer::declared_policy_only("r"), dir, working, made);
  ASSERT_TRUE(sandbox_dir.has_value() && sandbox_dir->has_value());
  // Removes just what this call made, so whatever else has vanished from `dir` was taken by the
  // sweep. A failed ASSERT above leaves this helper but not the calling test.
  for (base::HeldTempDir& held : made) EXPECT_TRUE(base::remove_held_temp_dir(held));
}

TEST(LeftoverRunDirectories, OnlyOwnDirectoriesOfDeadWritersNamedExactlySoAreRemoved) {
  TempDir dir;
  const pid_t dead = dead_pid();
  const std::string d = std::to_string(dead);
  const std::string live = std::to_string(::getpid());

  // The names the run really makes, moved to a writer that is gone, which
  // no longer holds them.
  std::vector<base::HeldTempDir> cleanup;
  auto large = build_child_environment(std::nullopt, base::Environment(), dir.path(),
                                       {{"k", std::string(kInputsJsonVariableLimit, 'x')}}, cleanup);
  ASSERT_TRUE(large.has_value());
  const fs::path inputs_dir = fs::path(large->at("ZELK_INPUTS_PATH")).parent_path();
  const std::string made_inputs = with_writer(inputs_dir.filename().string(), "zelk-cli-inputs", dead);
  // Renamed while still held: making the sandbox directory below sweeps this one too, and without
  // the hold a directory named for a dead writer would go too early.
  fs::rename(inputs_dir, dir.path() / made_inputs);
  base::Environment unused;
  auto sandbox_dir = create_sandbox_temp_dir(readonly_sandbox(), SandboxEnforcer::declared_policy_only("r"), dir.path(),
                                             unused, cleanup);
  ASSERT_TRUE(sandbox_dir.has_value() && sandbox_dir->has_value());
  const std::string made_sandbox = with_writer((*sandbox_dir)->filename().string(), "zelk-local-sandbox", dead);
  fs::rename(**sandbox_dir, dir.path() / made_sandbox);
  // Lets go of both directories without deleting them, which leaves them as a killed run would.
  // The link made below still needs the sandbox one to exist.
  cleanup.clear();

  const fs::path outside = dir.path() / "outside";
  zelk::testing::write_file(outside / "keep.txt", "keep");
  // The sweep has to remove this link as an entry and not follow it; keep.txt, checked at the end,
  // would show it if it did.
  fs::create_directory_symlink(outside, dir.path() / made_sandbox / "link");
  const std::string hex = "0123456789abcdef";
  struct Entry {
    std::string name;
    enum { kDir, kFile, kLink, kForeignDir } kind;
    bool removed;
  };
  // The names ending in `hex` have the 16-digit random part of runs without a lock and go by their
  // pid, so the live one stays. A time of 0 is valid. The foreign directory, link and file have
  // well-formed names and stay for what they are. The others each break one rule: upper-case
  // digits, 17 or 15 digits, a pid with a leading zero, a time that is no number, no time at all,
  // or another purpose.
  const Entry entries[] = {
      {made_inputs, Entry::kDir, true},
      {made_sandbox, Entry::kDir, true},
      {"zelk-local-sandbox-" + d + "-0-" + hex, Entry::kDir, true},
      {"zelk-local-sandbox-" + live + "-1-" + hex, Entry::kDir, false},
      {"zelk-cli-inputs-" + d + "-1-" + hex, Entry::kForeignDir, false},
      {"zelk-cli-inputs-" + d + "-2-" + hex, Entry::kLink, false},
      {"zelk-cli-inputs-" + d + "-3-" + hex, Entry::kFile, false},
      {"zelk-local-sandbox-" + d + "-1-0123456789ABCDEF", Entry::kDir, false},
      {"zelk-local-sandbox-" + d + "-1-" + hex + "0", Entry::kDir, false},
      {"zelk-local-sandbox-" + d + "-1-" + hex.substr(1), Entry::kDir, false},
      {"zelk-local-sandbox-0" + d + "-1-" + hex, Entry::kDir, false},
      {"zelk-local-sandbox-" + d + "-x-" + hex, Entry::kDir, false},
      {"zelk-local-sandbox-" + d + "-" + hex, Entry::kDir, false},
      {"zelk-other-" + d + "-1-" + hex, Entry::kDir, false},
      {"xzelk-cli-inputs-" + d + "-1-" + hex, Entry::kDir, false},
  };
  for (const Entry& e : entries) {
    const fs::path path = dir.path() / e.name;
    // The two directories renamed above are in place already and must keep their contents.
    if (fs::exists(path)) continue;
    switch (e.kind) {
      case Entry::kDir:
        fs::create_directory(path);
        break;
      case Entry::kForeignDir:
        fs::create_directory(path);
        // Only root can give a directory away. For other users it stays their own, so its entry is
        // left out of the checks below.
        if (::geteuid() == 0) {
          ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
        }
        break;
      case Entry::kLink:
        fs::create_directory_symlink(outside, path);
        break;
      case Entry::kFile:
        zelk::testing::write_file(path, "file");
        break;
    }
  }

  sweep_by_making_a_run_dir(dir.path());
  for (const Entry& e : entries) {
    if (e.kind == Entry::kForeignDir && ::geteuid() != 0) continue;
    // Looks at the name itself, since following a link would report on `outside` instead.
    EXPECT_EQ(fs::symlink_status(dir.path() / e.name).type() == fs::file_type::not_found, e.removed) << e.name;
  }
  EXPECT_EQ(zelk::testing::read_file(outside / "keep.txt"), "keep");
}

// A run holds its directories for its life, and the kernel lets go when it
// dies: a sweep takes them exactly when that hold is gone, whatever pid their
// names carry (this process's, 1, or one that is gone, as every other run's
// pid looks from a pid namespace of its own). A link or a file under such a
// name is left alone, and so is another user's directory.
TEST(LeftoverRunDirectories, DirectoriesOfRunsAreSweptByTheirLockNotTheirPid) {
  struct Case {
    const char* name;
    pid_t writer;
    bool held;
  };
  // Each pid appears once held and once let go, so a sweep that went by the pid would get at least
  // one of each pair wrong.
  const Case cases[] = {
      {"this process, held", ::getpid(), true}, {"this process, let go", ::getpid(), false},
      {"pid 1, held", 1, true},                 {"pid 1, let go", 1, false},
      {"gone, held", dead_pid(), true},         {"gone, let go", dead_pid(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<base::HeldTempDir> cleanup;
    base::Environment working;
    auto made = create_sandbox_temp_dir(readonly_sandbox(), SandboxEnforcer::declared_policy_only("r"), dir.path(),
                                        working, cleanup);
    ASSERT_TRUE(made.has_value() && made->has_value());
    auto large = build_child_environment(std::nullopt, base::Environment(), dir.path(),
                                         {{"k", std::string(kInputsJsonVariableLimit, 'x')}}, cleanup);
    ASSERT_TRUE(large.has_value());
    const fs::path inputs_dir = fs::path(large->at("ZELK_INPUTS_PATH")).parent_path();
    std::vector<fs::path> named;
    for (const auto& [made_path, purpose] :
         {std::pair{**made, "zelk-local-sandbox"}, std::pair{inputs_dir, "zelk-cli-inputs"}}) {
      const fs::path path = dir.path() / with_writer(made_path.filename().string(), purpose, c.writer);
      // The lock belongs to the open descriptor, so a new name does not end the hold.
      if (path != made_path) fs::rename(made_path, path);
      named.push_back(path);
    }
    // Destroying the entries closes their descriptors, and the locks go with them as they would
    // when a process dies.
    if (!c.held) cleanup.clear();
    sweep_by_making_a_run_dir(dir.path());
    for (const fs::path& path : named) EXPECT_EQ(fs::exists(path), c.held) << path.filename();
  }

  TempDir dir;
  // Pid 1, time 1 and a random part of the held length: a well-formed name that is judged by its
  // lock. Nothing holds these entries, so it is their kind, or their owner, that must save them.
  const std::string held_form = "-1-1-" + std::string(base::kHeldTemporarySuffixDigits, 'a');
  const fs::path outside = dir.path() / "outside";
  zelk::testing::write_file(outside / "keep.txt", "keep");
  fs::create_directory_symlink(outside, dir.path() / ("zelk-local-sandbox" + held_form));
  zelk::testing::write_file(dir.path() / ("zelk-cli-inputs" + held_form), "file");
  const fs::path theirs = dir.path() / ("zelk-local-sandbox-2-1-" + std::string(base::kHeldTemporarySuffixDigits, 'b'));
  fs::create_directory(theirs);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  }
  sweep_by_making_a_run_dir(dir.path());
  EXPECT_TRUE(fs::is_symlink(dir.path() / ("zelk-local-sandbox" + held_form)));
  EXPECT_EQ(zelk::testing::read_file(outside / "keep.txt"), "keep");
  EXPECT_EQ(zelk::testing::read_file(dir.path() / ("zelk-cli-inputs" + held_form)), "file");
  // Without root the directory still belongs to the test's user and nobody holds it, so it is fair
  // game for the sweep and nothing is expected of it.
  if (::geteuid() == 0) {
    EXPECT_TRUE(fs::exists(theirs));
  }
}

}  // namespace
}  // namespace zelk::process
