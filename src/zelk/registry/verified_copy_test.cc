#include "zelk/registry/verified_copy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
constexpr unsigned kOther = 65534;
using zelk::testing::read_file;
using zelk::testing::write_file;

const std::vector<VerifiedPackageFile> kFiles = {
    {"SKILL.md", "---\nname: hello\n---\n"},
    {"X.yaml", "skill: hello\n"},
    {"scripts/run.sh", "echo hello\n"},
};

// `kFiles` written at `dir`, modes 0755 and 0644, this process's.
void write_package(const fs::path& dir) {
  for (const auto& file : kFiles) write_file(dir / file.relative, file.bytes);
  for (const fs::path& d : {dir, dir / "scripts"}) ::chmod(d.c_str(), 0755);
  for (const auto& file : kFiles) ::chmod((dir / file.relative).c_str(), 0644);
}

std::vector<fs::path> entries() {
  std::vector<fs::path> out;
  for (const auto& file : kFiles) out.push_back(file.relative);
  return out;
}

base::StoreDirectory opened(const fs::path& dir) {
  auto o = base::StoreDirectory::open(dir);
  EXPECT_TRUE(o) << dir;
  return std::move(*o);
}

// The install and its files writable by the group `gid` (umask 002 gives
// 0775 and 0664), the directory with `mode`.
std::function<void(const fs::path&, const fs::path&)> group_writable(gid_t gid, mode_t mode) {
  return [gid, mode](const fs::path&, const fs::path& dir) {
    for (const fs::path& path : {dir, dir / "scripts"}) {
      ASSERT_EQ(::chown(path.c_str(), static_cast<uid_t>(-1), gid), 0) << path;
      ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    for (const auto& file : kFiles) {
      ASSERT_EQ(::chown((dir / file.relative).c_str(), static_cast<uid_t>(-1), gid), 0) << file.relative;
      ASSERT_EQ(::chmod((dir / file.relative).c_str(), 0664), 0) << file.relative;
    }
  };
}

// Each way another user could change an install, from its directory, a
// directory above it or a file below it, and the ways that leave it this
// user's alone (a sticky directory above, root's or this user's); a group
// that lists this user alone but is not their private group is another's.
TEST(VerifiedCopy, OnlyThisUserCanChangeJudgesTheDirectoryEachOneAboveAndEachEntry) {
  struct Case {
    std::string name;
    bool needs_root;  // gives a file away
    std::function<void(const fs::path& above, const fs::path& dir)> change;
    bool alone;
  };
  std::vector<Case> cases = {
      {"as installed", false, [](const fs::path&, const fs::path&) {}, true},
      {"a sticky directory above anyone writes in", false,
       [](const fs::path& above, const fs::path&) { ::chmod(above.c_str(), 01777); }, true},
      {"a directory above anyone writes in", false,
       [](const fs::path& above, const fs::path&) { ::chmod(above.c_str(), 0777); }, false},
      {"installed at umask 002 with nogroup's (gid 65534), which users share", true, group_writable(65534, 0775),
       false},
      {"a directory below anyone writes in", false,
       [](const fs::path&, const fs::path& dir) { ::chmod((dir / "scripts").c_str(), 0757); }, false},
      {"a file anyone writes", false,
       [](const fs::path&, const fs::path& dir) { ::chmod((dir / "scripts/run.sh").c_str(), 0666); }, false},
      {"a file that is a link to one of this user's", false,
       [](const fs::path& above, const fs::path& dir) {
         write_file(above / "mine.sh", "echo mine\n");
         fs::remove(dir / "scripts/run.sh");
         fs::create_symlink(above / "mine.sh", dir / "scripts/run.sh");
       },
       false},
      {"a directory above of another user's", true,
       [](const fs::path& above, const fs::path&) { ASSERT_EQ(::chown(above.c_str(), kOther, kOther), 0); }, false},
      {"the directory of another user's", true,
       [](const fs::path&, const fs::path& dir) { ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0); }, false},
      {"X.yaml of another user's", true,
       [](const fs::path&, const fs::path& dir) { ASSERT_EQ(::chown((dir / "X.yaml").c_str(), kOther, kOther), 0); },
       false},
  };
  if (const auto& groups = zelk::testing::throwaway_groups()) {
    cases.push_back({"installed at umask 002 with a group that lists this user alone, named otherwise and not "
                     "their primary group",
                     true, group_writable(groups->own, 0775), false});
    cases.push_back({"the same, setgid", true, group_writable(groups->own, 02775), false});
    cases.push_back({"installed at umask 002 with a group with a second member", true,
                     group_writable(groups->shared, 0775), false});
    cases.push_back({"in a team's setgid directory", true, group_writable(groups->shared, 02775), false});
    cases.push_back({"with a group that lists this user alone but is another user's primary group", true,
                     group_writable(groups->primary, 0775), false});
  } else {
    std::cout << "the cases of groups made for them are not run: " << groups.error() << "\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir tmp;
    const fs::path above = tmp.path() / "above";
    const fs::path dir = above / "hello";
    write_package(dir);
    ::chmod(above.c_str(), 0755);
    ::chmod(tmp.path().c_str(), 0755);
    c.change(above, dir);
    EXPECT_EQ(only_this_user_can_change(opened(dir), entries()), c.alone);
  }
}

// An install only this user can change runs in place from the bytes read
// there; one that differs from the verified package is refused by name.
TEST(VerifiedCopy, AnInstallOfThisUsersRunsInPlaceFromTheBytesChecked) {
  TempDir tmp;
  ::chmod(tmp.path().c_str(), 0755);
  write_package(tmp.path() / "hello");
  // Reached through a link, it runs by the path it really has.
  fs::create_directory_symlink(tmp.path() / "hello", tmp.path() / "link");
  auto runnable = runnable_registry_package(opened(tmp.path() / "link"), kFiles, base::Environment{});
  ASSERT_TRUE(runnable) << runnable.error();
  EXPECT_EQ(runnable->skill_dir, fs::canonical(tmp.path() / "hello"));
  EXPECT_EQ(runnable->copy, nullptr);
  EXPECT_EQ(runnable->markdown, kFiles[0].bytes);
  EXPECT_EQ(runnable->runner_manifest, kFiles[1].bytes);

  for (const char* name : {"SKILL.md", "X.yaml"}) {
    SCOPED_TRACE(name);
    write_package(tmp.path() / "hello");
    write_file(tmp.path() / "hello" / name, "planted\n");
    auto refused = runnable_registry_package(opened(tmp.path() / "hello"), kFiles, base::Environment{});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), (tmp.path() / "hello" / name).string() +
                                   " does not hold the verified content of the registry version");
  }
}

// An install another user can change is never run: the verified package is
// written into a private directory of this user's in TMPDIR (in /tmp when
// TMPDIR is not this user's alone), read back, and removed with its holder.
TEST(VerifiedCopy, AnInstallOthersCanChangeRunsFromAPrivateCopyThatGoesWithItsHolder) {
  for (const bool shared_tmpdir : {false, true}) {
    SCOPED_TRACE(shared_tmpdir ? "TMPDIR anyone writes in" : "TMPDIR of this user's");
    TempDir tmp;
    ::chmod(tmp.path().c_str(), 0755);
    const fs::path install = tmp.path() / "hello";
    write_package(install);
    write_file(install / "scripts/run.sh", "planted\n");
    ::chmod(install.c_str(), 0777);
    const fs::path tmpdir = tmp.path() / "tmp";
    fs::create_directories(tmpdir);
    ::chmod(tmpdir.c_str(), shared_tmpdir ? 0777 : 0700);
    base::Environment env;
    env.set("TMPDIR", tmpdir.string());
    auto runnable = runnable_registry_package(opened(install), kFiles, env);
    ASSERT_TRUE(runnable) << runnable.error();
    ASSERT_NE(runnable->copy, nullptr);
    EXPECT_EQ(runnable->skill_dir.parent_path(), shared_tmpdir ? fs::canonical("/tmp") : fs::canonical(tmpdir));
    EXPECT_TRUE(runnable->skill_dir.filename().string().starts_with("zelk-verified-package-"));
    struct stat st {};
    ASSERT_EQ(::stat(runnable->skill_dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    for (const auto& file : kFiles) EXPECT_EQ(read_file(runnable->skill_dir / file.relative), file.bytes);
    EXPECT_EQ(read_file(install / "scripts/run.sh"), "planted\n");  // the user's install is left as it is
    EXPECT_EQ(runnable->runner_manifest, kFiles[1].bytes);
    const fs::path copy = runnable->skill_dir;
    runnable->copy.reset();
    EXPECT_FALSE(fs::exists(fs::symlink_status(copy))) << copy;
  }
}

}  // namespace
}  // namespace zelk::registry
