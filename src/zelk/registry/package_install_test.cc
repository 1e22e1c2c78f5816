/*
 * Runs installs into a temporary directory and compares the tree, bytes, timestamps, owners and
 * error texts they leave with what is expected. The fixture supplies the destination and options,
 * and local_candidate a package that a test takes as it is or alters before calling
 * install_registry_package. Refusal tests either spoil the candidate or first plant a file, link
 * or FIFO, then check that the disk stayed as it was. Cases that plant something clear the old
 * install first, so that leftovers cannot decide the next result. The last test needs no install
 * and covers loading a SKILL.md, choosing default runners and the texts of nested registry steps.
 */
#include "zelk/registry/package_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;
using testing::local_candidate;

// Every entry below `root`, as "path" lines, directories marked with "/".
std::vector<std::string> tree(const fs::path& root) {
  // An absent root gives an empty list, the same as an empty directory, so tests that care about
  // absence ask fs::exists as well.
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  // The iterator does not descend into directory links by default, so a planted link is one entry
  // and what lies behind it is not listed.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    // is_directory() follows links, so the second test is what keeps a link to a directory without
    // the "/". A link replaced by a real directory therefore changes the list.
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    out.push_back(rel);
  }
  // Directory order is unspecified; sorting by bytes allows comparison with literal lists, where
  // ".zelk/" comes before "SKILL.md" and "docs/" last.
  std::sort(out.begin(), out.end());
  return out;
}

// Modification time of the entry itself, as lstat does not follow a link, down to nanoseconds so
// that a quick rewrite shows.
struct timespec mtime(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mtim;
}

// gtest builds a new fixture for each test, so each starts with its own directory. dest() is only
// a path here: nothing creates it, and tests that expect it absent after a refusal rely on that.
class PackageInstall : public ::testing::Test {
 protected:
  fs::path dest() const { return dir_.path() / "dest"; }
  // Where skill_directory puts the default candidate: one directory for each piece of "acme/tool",
  // then the version.
  fs::path skill_dir() const { return dest() / "acme/tool/1.0.0"; }
  // opened_root is not given, so the destination itself is the directory the install opens, and
  // the path from root to destination is empty.
  RegistryInstallOptions options() const { return {dest(), {}, std::nullopt}; }
  TempDir dir_;
};

// The first install must write and the second must find all four files in place. The expected tree
// has nine entries, five directories and four files, with the profile state and X.yaml there
// because the candidate carries a profile document.
TEST_F(PackageInstall, WritesTheSkillDirectoryAndASecondInstallChangesNothing) {
  auto first = install_registry_package(local_candidate(), options());
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->unchanged);
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"acme/", "acme/tool/", "acme/tool/1.0.0/", "acme/tool/1.0.0/.zelk/",
                                                    "acme/tool/1.0.0/.zelk/profile.json", "acme/tool/1.0.0/SKILL.md",
                                                    "acme/tool/1.0.0/X.yaml", "acme/tool/1.0.0/docs/",
                                                    "acme/tool/1.0.0/docs/notes.md"}));
  EXPECT_EQ(read_file(skill_dir() / "SKILL.md"), testing::kSkillMarkdown);
  EXPECT_EQ(read_file(skill_dir() / "X.yaml"), testing::kProfile);
  EXPECT_EQ(read_file(skill_dir() / "docs/notes.md"), "notes\n");
  EXPECT_EQ(first->skill_path, skill_dir() / "SKILL.md");
  EXPECT_EQ(first->profile_state_path, skill_dir() / ".zelk/profile.json");
  EXPECT_EQ(first->trust_tier, TrustTier::kCommunity);
  EXPECT_EQ(first->digest, base::sha256_prefixed_hex(testing::kSkillMarkdown));
  EXPECT_EQ(nested_registry_skill_dir("acme/tool@1.0.0", *first), skill_dir());

  std::vector<struct timespec> before;
  // Times are taken before the second install, and the pause after them is long enough for a
  // rewrite to get a different timestamp. Comparing content alone would miss a file replaced by
  // identical bytes.
  for (const char* f : {"SKILL.md", "X.yaml", ".zelk/profile.json", "docs/notes.md"}) before.push_back(mtime(skill_dir() / f));
  ::usleep(20'000);
  auto second = install_registry_package(local_candidate(), options());
  ASSERT_TRUE(second) << second.error().message();
  // unchanged is true only if no write_new call wrote a file; here check_existing finds each file
  // present and the write loop skips them all.
  EXPECT_TRUE(second->unchanged);
  size_t i = 0;
  for (const char* f : {"SKILL.md", "X.yaml", ".zelk/profile.json", "docs/notes.md"}) {
    const auto after = mtime(skill_dir() / f);
    EXPECT_EQ(after.tv_sec, before[i].tv_sec) << f;
    EXPECT_EQ(after.tv_nsec, before[i].tv_nsec) << f;
    ++i;
  }
}

TEST_F(PackageInstall, AnyDifferingFileRefusesTheVersionBeforeAnythingIsWritten) {
  struct Case {
    std::string planted;
    RegistryInstallError::Kind kind;
  } cases[] = {
      {"SKILL.md", RegistryInstallError::Kind::kDestinationExists},
      {".zelk/profile.json", RegistryInstallError::Kind::kProfileStateExists},
      {"X.yaml", RegistryInstallError::Kind::kRunnerManifestExists},
      {"docs/notes.md", RegistryInstallError::Kind::kPackageFileExists},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest());
    // These 14 bytes differ from each packaged file. Against the 6 bytes of "notes\n" they also
    // exceed the read bound check_existing passes; too large and different both end in the file's
    // own exists_kind.
    write_file(skill_dir() / c.planted, "other content\n");
    auto installed = install_registry_package(local_candidate(), options());
    ASSERT_FALSE(installed) << c.planted;
    EXPECT_EQ(installed.error().kind, c.kind) << c.planted;
    EXPECT_TRUE(installed.error().message().ends_with(": " + (skill_dir() / c.planted).string())) << c.planted;
    // Only the planted file and its directories are there.
    for (const auto& entry : tree(dest()))
      EXPECT_TRUE(entry.ends_with("/") || entry == "acme/tool/1.0.0/" + c.planted) << c.planted << ": " << entry;
    EXPECT_EQ(read_file(skill_dir() / c.planted), "other content\n");
  }
}

// The files behind the links hold the same bytes as the package. Following a link would thus count
// the file as installed, so a refusal shows that the link itself was noticed.
TEST_F(PackageInstall, PlantedLinksAndFifosAreNeverFollowedOrOpened) {
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside / "docs");
  write_file(outside / "SKILL.md", std::string(testing::kSkillMarkdown));
  write_file(outside / "docs/notes.md", "notes\n");
  // plant runs once dest() has been cleared, so it makes the directories it needs. The message
  // depends on the place: a link or FIFO in a file's own place is reported as different content, a
  // link in place of a directory above it as "Not a directory".
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string message;
  } cases[] = {
      {"link as SKILL.md, same content behind it", [&] {
         fs::create_directories(skill_dir());
         fs::create_symlink(outside / "SKILL.md", skill_dir() / "SKILL.md");
       }, "skill install destination already exists with different content: " + (skill_dir() / "SKILL.md").string()},
      {"link as a package file's directory", [&] {
         fs::create_directories(skill_dir());
         fs::create_directory_symlink(outside / "docs", skill_dir() / "docs");
       }, "io error at " + (skill_dir() / "docs/notes.md").string() + ": Not a directory (os error 20)"},
      {"link as the owner directory", [&] {
         // SKILL.md is first in the plan, so it is the file named, although the link stands two
         // directories above its parent.
         fs::create_directories(dest());
         fs::create_directory_symlink(outside, dest() / "acme");
       }, "io error at " + (skill_dir() / "SKILL.md").string() + ": Not a directory (os error 20)"},
      {"FIFO as X.yaml", [&] {
         fs::create_directories(skill_dir());
         // Opening a FIFO for a blocking read waits for a writer, and there is none, so an install
         // that did so would hang here instead of failing.
         ASSERT_EQ(::mkfifo((skill_dir() / "X.yaml").c_str(), 0600), 0);
       }, "skill install runner manifest already exists with different content: " + (skill_dir() / "X.yaml").string()},
  };
  for (const auto& c : cases) {
    fs::remove_all(dest());
    c.plant();
    const auto planted = tree(dest());
    auto installed = install_registry_package(local_candidate(), options());
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error().message(), c.message) << c.name;
    EXPECT_EQ(tree(dest()), planted) << c.name;
    // An install through the owner link would have made tool/1.0.0 in here, which the comparison
    // of dest() alone could not show.
    EXPECT_EQ(tree(outside), (std::vector<std::string>{"SKILL.md", "docs/", "docs/notes.md"})) << c.name;
  }
}

// Installers may all find the destination empty and then race to create the same files. The losers
// must still succeed: create_file_atomically reports a conflict only for other content, and
// write_new returns false for a file that appeared with the same bytes.
TEST_F(PackageInstall, EightIdenticalInstallsAtOnceAllSucceedWithOneTree) {
  constexpr int kInstallers = 8;
  // Sized up front so that each thread writes only its own slot and needs no lock; the joins come
  // before any read. Slots start as errors, so one that was never filled fails the test.
  std::vector<std::expected<RegistryInstallResult, RegistryInstallError>> results(
      kInstallers, std::unexpected(RegistryInstallError{}));
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstallers; ++i)
    threads.emplace_back([&, i] { results[i] = install_registry_package(local_candidate(), options()); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().message();
  // The same nine entries as a single install; a temporary file left by a losing thread would
  // raise the count.
  EXPECT_EQ(tree(dest()).size(), 9u);
  EXPECT_EQ(read_file(skill_dir() / "SKILL.md"), testing::kSkillMarkdown);
}

// The first two candidates have acceptable paths and sizes, so verification has to refuse them;
// the third has a ".." piece, which the path rules reject. Both gates come before the destination
// is opened, so not even its directory is made.
TEST_F(PackageInstall, RefusedVersionsLeaveTheDestinationAbsent) {
  auto remote = local_candidate();
  remote.source_authority = RegistrySourceAuthority::labelled("remote:https://r.acme.test");
  auto tampered = local_candidate();
  tampered.package_files[0].content = "changed\n";
  auto traversal = local_candidate({{"../escape.md", "x"}});
  for (const auto* c : {&remote, &tampered, &traversal}) {
    EXPECT_FALSE(install_registry_package(*c, options()));
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_FALSE(fs::exists(dir_.path() / "escape.md"));
  }
}

// Root installing into a directory of another user's (a user's skills/,
// say) makes every directory and file of the install that user's, with the
// modes the user's own install gives them; where the directory is root's
// what it makes stays root's.
TEST_F(PackageInstall, WhatRootInstallsIntoAnotherUsersDirectoryIsTheirs) {
  // Giving a directory to another user normally takes root, so without it the setup below could
  // not be made.
  if (::geteuid() != 0) GTEST_SKIP() << "installs as root into a directory of another user";
  fs::create_directories(dest());
  ASSERT_EQ(::chown(dest().c_str(), 65534, 65534), 0);
  const fs::path own = dir_.path() / "own";
  // The first destination exists and belongs to 65534, which what is made below it must inherit.
  // The second does not exist, so its owner comes from the nearest existing directory, the
  // temporary one made by root.
  for (const auto& [destination, uid] : {std::pair{dest(), 65534u}, std::pair{own, 0u}}) {
    SCOPED_TRACE(destination.string());
    auto installed = install_registry_package(local_candidate(), RegistryInstallOptions{destination, {}, std::nullopt});
    ASSERT_TRUE(installed) << installed.error().message();
    for (const auto& entry : fs::recursive_directory_iterator(destination)) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, uid) << entry.path();
      EXPECT_EQ(st.st_gid, uid) << entry.path();
      // The mask drops the file type but keeps the setuid, setgid and sticky bits, so a stray one
      // of those fails too.
      EXPECT_EQ(st.st_mode & 07777, S_ISDIR(st.st_mode) ? 0755u : 0600u) << entry.path();
    }
  }
}

// An install below an opened root (a home) reaches its destination one name
// at a time: a link between the root and the destination is refused naming
// it before anything is read or written, and where it leads is left alone;
// without the link the install is made there and found there again.
TEST_F(PackageInstall, BelowAnOpenedRootNoLinkOnTheWayIsFollowed) {
  const fs::path home = dir_.path() / "home";
  const fs::path outside = dir_.path() / "outside";
  fs::create_directories(home);
  fs::create_directories(outside);
  const fs::path destination = home / "registry-skills/fp";
  // The fourth value is opened_root. destination_below_root then yields "registry-skills/fp", two
  // names that have to be walked before the skill directory is reached.
  const RegistryInstallOptions below_home{destination, {}, std::nullopt, home};
  auto first = install_registry_package(local_candidate(), below_home);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->skill_path, destination / "acme/tool/1.0.0/SKILL.md");
  auto again = install_registry_package(local_candidate(), below_home);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->unchanged);

  // The link stands once as a name in the middle of the way and once as the destination itself,
  // since both belong to the walk from the root.
  for (const fs::path link : {home / "registry-skills", home / "registry-skills/fp"}) {
    SCOPED_TRACE(link.string());
    // remove_all deletes a link without following it, so the second round clears the first round's
    // link and leaves `outside` alone.
    fs::remove_all(home / "registry-skills");
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside, link);
    auto refused = install_registry_package(local_candidate(), below_home);
    ASSERT_FALSE(refused);
    // The path appears twice: as the place of the error and inside the refusal text. Links on this
    // stretch are named, unlike those below the destination, which read "Not a directory".
    EXPECT_EQ(refused.error().message(), "io error at " + link.string() + ": " + link.string() +
                                             " is a symbolic link, which store writes and zelk verify never follow");
    EXPECT_TRUE(fs::is_empty(outside));
  }
}

TEST_F(PackageInstall, PackageFilePathsRepeatsAndLimits) {
  struct Case {
    std::vector<RegistryPackageFile> files;
    std::string reason;
  };
  std::vector<RegistryPackageFile> many;
  // The bound is inclusive: 0 to 128 makes 129 files, one over the limit.
  for (int i = 0; i <= 128; ++i) many.push_back({"f/" + std::to_string(i) + ".txt", "x"});
  std::vector<RegistryPackageFile> heavy;
  // Each file stays under the 524,288 byte limit, so only the sum can fail: 5 x 500,000 is
  // 2,500,000, over 2,097,152, while four files would still fit.
  for (int i = 0; i < 5; ++i) heavy.push_back({"h/" + std::to_string(i), std::string(500'000, 'h')});
  // Each case breaks one rule, and the exact text shows which check spoke. "/etc/passwd" must meet
  // the relative rule before the piece loop, where its empty first piece would read as unsafe;
  // "a/" fails on the empty piece after its last slash.
  const Case cases[] = {
      {{{"", "x"}}, "package file path cannot be empty"},
      {{{"a\\b", "x"}}, "package file path 'a\\b' must use / separators"},
      {{{"/etc/passwd", "x"}}, "package file path '/etc/passwd' must be relative"},
      {{{"a//b", "x"}}, "package file path 'a//b' contains an unsafe segment"},
      {{{"a/", "x"}}, "package file path 'a/' contains an unsafe segment"},
      {{{"a/../b", "x"}}, "package file path 'a/../b' contains an unsafe segment"},
      {{{"./a", "x"}}, "package file path './a' contains an unsafe segment"},
      {{{".env", "x"}}, "package file path '.env' contains an unsafe segment"},
      {{{"a/.git/config", "x"}}, "package file path 'a/.git/config' contains an unsafe segment"},
      {{{"SKILL.md", "x"}}, "SKILL.md is stored in its dedicated registry field"},
      {{{"X.yaml", "x"}}, "X.yaml is stored in its dedicated registry field"},
      {{{"a.md", "x"}, {"a.md", "x"}}, "duplicate package file 'a.md'"},
      {many, "package holds 129 files; at most 128 are allowed"},
      {{{"big.bin", std::string(524'289, 'b')}}, "package file 'big.bin' holds 524289 bytes; at most 524288 are allowed"},
      {heavy, "package files hold 2500000 bytes in all; at most 2097152 are allowed"},
  };
  for (const auto& c : cases) {
    auto installed = install_registry_package(local_candidate(c.files), options());
    ASSERT_FALSE(installed) << c.reason;
    EXPECT_EQ(installed.error().message(), "registry package file is invalid for acme/tool@1.0.0: " + c.reason);
    EXPECT_FALSE(fs::exists(dest())) << c.reason;
  }
  // The reserved names are compared with the whole path, so they are refused only at the top level
  // and are ordinary files in a subdirectory.
  auto nested = install_registry_package(local_candidate({{"sub/SKILL.md", "x"}, {"sub/X.yaml", "y"}}), options());
  ASSERT_TRUE(nested) << nested.error().message();
  EXPECT_EQ(read_file(skill_dir() / "sub/X.yaml"), "y");
}

TEST_F(PackageInstall, LayoutFollowsTheReferenceAndSkipsAbsentProfiles) {
  auto bare = local_candidate({});
  // Without a "/" the reference names no owner, so the directory comes from the verified skill
  // name, "tool", and not from "Tool Kit". It carries no version either, so the candidate's 1.0.0
  // is used.
  bare.ref = "Tool Kit";
  // Without a profile document neither X.yaml nor .zelk/profile.json is planned, and
  // profile_state_path stays unset.
  bare.profile_document.reset();
  bare.profile_digest.reset();
  auto installed = install_registry_package(bare, options());
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(installed->skill_path, dest() / "tool/1.0.0/SKILL.md");
  EXPECT_FALSE(installed->profile_state_path);
  EXPECT_EQ(tree(dest()), (std::vector<std::string>{"tool/", "tool/1.0.0/", "tool/1.0.0/SKILL.md"}));

  auto odd = local_candidate({});
  // Each piece becomes a slug of its own: "Acme Corp" gives "acme-corp", the empty piece between
  // the slashes "skill", and "Tool" gives "tool". The version in the reference wins over the
  // candidate's 1.0.0 and becomes "2.0-beta".
  odd.ref = "Acme Corp//Tool@2.0 beta";
  auto placed = install_registry_package(odd, options());
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(placed->skill_path, dest() / "acme-corp/skill/tool/2.0-beta/SKILL.md");
}

// The same SKILL.md path goes through three states, absent, unparsable and valid, to reach the
// separate exits of load_skill_package.
TEST(PackageServices, LoadSkillPackageAndDefaultRunners) {
  TempDir dir;
  EXPECT_EQ(load_skill_package(dir.path()).error().message(),
            "skill file is missing at " + (dir.path() / "SKILL.md").string());
  write_file(dir.path() / "SKILL.md", "no frontmatter");
  EXPECT_EQ(load_skill_package(dir.path()).error().message(),
            "skill: Skill markdown must start with YAML frontmatter delimited by ---.");
  write_file(dir.path() / "SKILL.md", std::string(testing::kSkillMarkdown));
  EXPECT_EQ(load_skill_package(dir.path())->name, "tool");

  // The YAML passed in must parse and validate, since both results are dereferenced directly.
  auto runners = [](const std::string& yaml) {
    auto doc = parser::load_runner_manifest_yaml(yaml);
    return parser::validate_runner_manifest(std::move(*doc))->runners;
  };
  EXPECT_TRUE(select_default_runners(runners("runners:\n  a: {type: agent}\n")).empty());
  // The manifest lists z before a, but the runners sit in a std::map, so the names come out in key
  // order; b is not marked and is left out.
  EXPECT_EQ(select_default_runners(runners(
                "runners:\n  z: {type: agent, default: true}\n  b: {type: agent}\n  a: {type: agent, default: true}\n")),
            (std::vector<std::string>{"a", "z"}));

  RegistryInstallResult bare;
  // A bare file name has an empty parent_path, the one case nested_registry_skill_dir refuses;
  // "x/SKILL.md" would give "x".
  bare.skill_path = "SKILL.md";
  EXPECT_EQ(nested_registry_skill_dir("acme/tool", bare).error(),
            "nested skill registry ref 'acme/tool' installed to invalid path SKILL.md");
  // Goes through the overload for an error, which passes its message() on to the one for plain
  // text.
  EXPECT_EQ(nested_registry_admission_failure("acme/tool", RegistryInstallError::make(
                                                               RegistryInstallError::Kind::kSignedManifestRequired,
                                                               "acme/tool")),
            "nested skill registry ref 'acme/tool' failed admission: registry signed manifest is required for acme/tool");
}

}  // namespace
}  // namespace zelk::registry
