/*
 * Exercises the catalogue lookup, the choice of cache directory, the search for packaged skills
 * and the overlay, on real files in temporary directories. The Overlay fixture builds a packaged
 * skill and an installed one that differ, with a link and a world-writable file among the packaged
 * entries. Its tests then check what was replaced, what was left alone and what was refused. The
 * ownership checks need root and are left out otherwise.
 */
#include "zelk/registry/official_skills.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Two rows share the name review under different owners, so a bare-name lookup that ignored the
// owner could not be told from a right one without checking which row comes back.
constexpr OfficialSkill kCatalogue[] = {
    {"zelk/review", "sha-0123456789ab", "0000000000000000000000000000000000000000000000000000000000000001"},
    {"other/review", "sha-0123456789ac", "0000000000000000000000000000000000000000000000000000000000000002"},
};

// Comparing addresses proves that the row itself is returned. The built-in catalogue is empty, so
// the last lookup finds nothing even for a name that kCatalogue holds.
TEST(OfficialSkills, CatalogueMatchesTheIdOrTheBareNameTrimmed) {
  EXPECT_TRUE(official_skill_catalogue().empty());
  EXPECT_EQ(find_official_skill(kCatalogue, " review\t"), &kCatalogue[0]);
  EXPECT_EQ(find_official_skill(kCatalogue, "zelk/review"), &kCatalogue[0]);
  EXPECT_EQ(find_official_skill(kCatalogue, "other/review"), &kCatalogue[1]);
  EXPECT_EQ(find_official_skill(kCatalogue, "Review"), nullptr);
  EXPECT_EQ(find_official_skill(official_skill_catalogue(), "review"), nullptr);
}

TEST(OfficialSkills, CacheDirectoryFromEnvironmentOrHome) {
  TempDir dir;
  const std::string cwd = dir.path().string();
  EXPECT_EQ(official_skills_cache_dir(base::Environment({{"ZELK_OFFICIAL_SKILLS_DIR", "cache"}, {"ZELK_CWD", cwd}}),
                                      dir.path()),
            dir.path() / "cache");
  // Without the override the cache falls under .zelk in HOME.
  EXPECT_EQ(official_skills_cache_dir(base::Environment({{"HOME", cwd}}), dir.path()),
            dir.path() / ".zelk" / "official-skills");
}

TEST(OfficialSkills, PackagedDirectoryIsFoundNextToTheExecutableOnlyWhenTrusted) {
  TempDir dir;
  const fs::path exe = dir.path() / "prefix" / "bin" / "zelk";
  // The executable lies two levels below the temporary directory's prefix, so the search has to
  // climb from the file through bin to reach prefix/skills.
  write_file(exe, "");
  EXPECT_EQ(find_packaged_official_skills_dir(exe, "review"), std::nullopt);
  write_file(dir.path() / "prefix" / "skills" / "review" / "SKILL.md", "x");
  EXPECT_EQ(find_packaged_official_skills_dir(exe, "review"), dir.path() / "prefix" / "skills");
  EXPECT_EQ(find_packaged_official_skills_dir(exe, std::nullopt), std::nullopt);
  // Only the mode changes from the lookup that succeeded, so the refusal is due to the write bit
  // for others. chmod sets it exactly, whatever the umask is.
  ASSERT_EQ(::chmod((dir.path() / "prefix" / "skills").c_str(), 0777), 0);
  EXPECT_EQ(find_packaged_official_skills_dir(exe, "review"), std::nullopt);
}

// Each test gets its own temporary tree, with the packaged skills and the installed skill side by
// side, so the tests may alter either one.
class Overlay : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(packaged() / "review" / "SKILL.md", "packaged skill\n");
    write_file(packaged() / "review" / "prompt.txt", "packaged prompt\n");
    write_file(packaged() / "review" / "assets" / "a.txt", "packaged a\n");
    write_file(packaged() / "review" / "assets" / "deep" / "SKILL.md", "nested\n");
    write_file(packaged() / "elsewhere.txt", "outside\n");
    // The target is an ordinary packaged file that sits outside review, so being a link is the one
    // reason to leave it out.
    fs::create_symlink(packaged() / "elsewhere.txt", packaged() / "review" / "linked.txt");
    // The mode is set explicitly after writing, because a usual umask would clear the write bit
    // for others and the file would be copied.
    write_file(packaged() / "review" / "open.txt", "anyone may write this\n");
    ::chmod((packaged() / "review" / "open.txt").c_str(), 0666);

    write_file(installed() / "SKILL.md", "installed skill\n");
    write_file(installed() / "prompt.txt", "installed prompt\n");
    // Has no packaged counterpart, so it shows whether assets was replaced whole or merged.
    write_file(installed() / "assets" / "old.txt", "stale\n");
  }
  fs::path packaged() const { return dir_.path() / "skills"; }
  fs::path installed() const { return dir_.path() / "installed"; }
  TempDir dir_;
};

TEST_F(Overlay, ReplacesFilesAndWholeDirectoriesButNeverTheSkillDocument) {
  // The second round runs over an install that was already overlaid, with prompt.txt edited at the
  // end of the first, and must give the same result.
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(overlay_packaged_official_skill(installed(), "zelk/review", packaged()));
    EXPECT_EQ(read_file(installed() / "SKILL.md"), "installed skill\n");
    EXPECT_EQ(read_file(installed() / "prompt.txt"), "packaged prompt\n");
    EXPECT_EQ(read_file(installed() / "assets" / "a.txt"), "packaged a\n");
    // The exception for SKILL.md applies to the top level; a nested one is copied like any other
    // file.
    EXPECT_EQ(read_file(installed() / "assets" / "deep" / "SKILL.md"), "nested\n");
    EXPECT_FALSE(fs::exists(installed() / "assets" / "old.txt"));
    // symlink_status sees the link itself, so even a copied link with a missing target would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(installed() / "linked.txt")));
    EXPECT_FALSE(fs::exists(installed() / "open.txt"));
    write_file(installed() / "prompt.txt", "edited\n");
  }
}

TEST_F(Overlay, NothingToDoWithoutAPackagedCopy) {
  // A skill with no packaged directory and a missing packaged path are both successes that change
  // nothing, as the installed prompt shows.
  ASSERT_TRUE(overlay_packaged_official_skill(installed(), "zelk/absent", packaged()));
  ASSERT_TRUE(overlay_packaged_official_skill(installed(), "zelk/review", std::nullopt));
  EXPECT_EQ(read_file(installed() / "prompt.txt"), "installed prompt\n");
  // A bare name is accepted by the catalogue lookup but not here, where the id must have an owner.
  auto bad = overlay_packaged_official_skill(installed(), "review", packaged());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid registry skill id 'review'. Expected '<owner>/<name>'.");
}

// The refusal must name both paths and leave the link's target as it was. Directory entries come
// in no fixed order, so the test says nothing about which other files were copied before the
// failure.
TEST_F(Overlay, AnInstalledLinkIsNeverWrittenThrough) {
  write_file(dir_.path() / "target.txt", "keep\n");
  fs::remove(installed() / "prompt.txt");
  fs::create_symlink(dir_.path() / "target.txt", installed() / "prompt.txt");
  auto refused = overlay_packaged_official_skill(installed(), "zelk/review", packaged());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to copy official skill asset " + (packaged() / "review" / "prompt.txt").string() +
                                 " to " + (installed() / "prompt.txt").string() +
                                 ": file already exists with different content");
  EXPECT_EQ(read_file(dir_.path() / "target.txt"), "keep\n");
}

// Root laying the packaged copy over an install in a user's home makes what
// it copies that user's; a directory of the install that is a link is
// replaced whole, never emptied through the link.
TEST_F(Overlay, WhatRootLaysOverAUsersInstallIsTheirsAndNoLinkIsFollowed) {
  write_file(dir_.path() / "elsewhere" / "keep.txt", "keep\n");
  fs::remove_all(installed() / "assets");
  // The installed assets is now a link to a directory outside the install. Removing through it
  // would delete keep.txt, and copying through it would put packaged files there.
  fs::create_directory_symlink(dir_.path() / "elsewhere", installed() / "assets");
  // Giving files to another user takes root, so an ordinary run checks the link handling and
  // returns before the ownership part.
  const bool as_root = ::geteuid() == 0;
  // A true result means the change of owner failed.
  if (as_root) ASSERT_FALSE(zelk::testing::give_tree_to(installed(), 65534));
  ASSERT_TRUE(overlay_packaged_official_skill(installed(), "zelk/review", packaged()));
  EXPECT_EQ(read_file(dir_.path() / "elsewhere" / "keep.txt"), "keep\n");
  EXPECT_FALSE(fs::is_symlink(installed() / "assets"));
  EXPECT_EQ(read_file(installed() / "assets" / "deep" / "SKILL.md"), "nested\n");
  if (!as_root) return;
  for (const auto& entry : fs::recursive_directory_iterator(installed())) {
    struct stat st {};
    // lstat reports the owner of the entry itself. The walk covers new and old entries alike, so
    // one copied file left with root's user or group fails the test.
    ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << entry.path();
    EXPECT_EQ(st.st_gid, 65534u) << entry.path();
  }
}

}  // namespace
}  // namespace zelk::registry
