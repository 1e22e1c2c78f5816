/*
 * Exercises the identity functions against real files in temporary directories. The tests fix the
 * UUID bits, the exact text and permissions of a new state file, which documents are accepted, the
 * wording of failures, the refusal of links and other file types, ownership when running as root,
 * and a race between first creators. Messages are compared in full, columns included, so a change
 * of wording or of a sample's length shows up here. The parts that need a second owner run only as
 * root.
 */
#include "zelk/registry/install_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <latch>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

const std::string kId = "inst_00000000-0000-4000-8000-000000000001";
const std::string kTime = "2024-05-01T10:00:00.000Z";

// The time includes nanoseconds, so a rewrite within the same second can still show.
timespec modified(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_mtim;
}

TEST(InstallIdentities, IdsAreVersionFourUuidsWithTheirPrefix) {
  // All ones and all zeros together show which bits are forced: with every input bit set the
  // version digit is still 4 and the variant digit is b, and with none set they are 4 and 8.
  std::array<uint8_t, 16> ones{};
  ones.fill(0xff);
  EXPECT_EQ(uuid_v4_text(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  EXPECT_EQ(uuid_v4_text({}), "00000000-0000-4000-8000-000000000000");

  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const NewInstallIdentities ids = new_install_identities();
    ASSERT_TRUE(ids.project_id.starts_with("proj_")) << ids.project_id;
    ASSERT_TRUE(ids.installation_id.starts_with("inst_")) << ids.installation_id;
    EXPECT_TRUE(std::regex_match(ids.project_id.substr(5), uuid)) << ids.project_id;
    EXPECT_TRUE(std::regex_match(ids.installation_id.substr(5), uuid)) << ids.installation_id;
    EXPECT_EQ(ids.installation_id.size(), 41u);
    EXPECT_TRUE(std::regex_match(ids.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    seen.insert(ids.project_id.substr(5));
    seen.insert(ids.installation_id.substr(5));
  }
  // There are 64 rounds with two ids each. The prefixes are cut off, so a project id repeating an
  // installation id would show as well.
  EXPECT_EQ(seen.size(), 128u);
}

TEST(InstallState, CreatedOncePrivateThenOnlyRead) {
  TempDir dir;
  const fs::path home = dir.path() / "a" / "home";
  auto first = load_or_create_install_state(home, kId, kTime);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->created);
  EXPECT_EQ(first->state.installation_id, kId);
  EXPECT_EQ(first->state.created_at, kTime);
  const fs::path file = home / "install.json";
  const std::string text = "{\n  \"version\": 1,\n  \"installation_id\": \"" + kId + "\",\n  \"created_at\": \"" +
                           kTime + "\"\n}\n";
  EXPECT_EQ(read_file(file), text);
  EXPECT_EQ(zelk::testing::permission_bits(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(home), fs::directory_iterator()), 1) << "no temporary file is left";

  // The time is taken before the chmod, which alters the permissions but not the modification
  // time, so the comparison further down detects a rewrite by the second call alone.
  const timespec before = modified(file);
  ::chmod(file.c_str(), 0640);
  // Different arguments show that the stored state wins over what the caller passes.
  auto second = load_or_create_install_state(home, "inst_other", "later");
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(second->created);
  EXPECT_EQ(second->state.installation_id, kId);
  EXPECT_EQ(second->state.created_at, kTime);
  EXPECT_EQ(read_file(file), text);
  const timespec after = modified(file);
  EXPECT_TRUE(after.tv_sec == before.tv_sec && after.tv_nsec == before.tv_nsec);
  EXPECT_EQ(zelk::testing::permission_bits(file), 0640u) << "an existing file keeps its permissions";
}

TEST(InstallState, ReadsLenientlyAsToExtraMembersAndStrictlyAsToItsOwn) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // after the file's path; "" when accepted
  };
  // The columns in the table depend on the lengths of these samples. The missing created_at is
  // told at the closing brace: 15 characters up to the id, 27 of id, then the brace at 43. The
  // repeated id is told at the end of its second key, 42 + 2 + 17 = 61.
  const std::string id = "\"installation_id\": \"inst_x\"";
  const std::string at = "\"created_at\": \"t\"";
  const Case cases[] = {
      {"extra members", "{\"version\": 1, " + id + ", " + at + ", \"extra\": [1]}", ""},
      {"blank id", "{\"version\": 1, \"installation_id\": \" \", " + at + "}", ""},
      {"version 2", "{\"version\": 2, " + id + ", " + at + "}",
       " is not a valid Zelk state: expected version 1, installation_id, and created_at"},
      {"empty id", "{\"version\": 1, \"installation_id\": \"\", " + at + "}",
       " is not a valid Zelk state: expected version 1, installation_id, and created_at"},
      {"empty time", "{\"version\": 1, " + id + ", \"created_at\": \"\"}",
       " is not a valid Zelk state: expected version 1, installation_id, and created_at"},
      {"version 300", "{\"version\": 300, " + id + ", " + at + "}",
       ": invalid value: integer `300`, expected u8 at line 1 column 15"},
      {"version as text", "{\"version\": \"1\", " + id + ", " + at + "}",
       ": invalid type: string \"1\", expected u8 at line 1 column 15"},
      {"missing member", "{\"version\": 1, " + id + "}", ": missing field `created_at` at line 1 column 43"},
      {"repeated member", "{\"version\": 1, " + id + ", " + id + ", " + at + "}",
       ": duplicate field `installation_id` at line 1 column 61"},
      {"trailing text", "{\"version\": 1, " + id + ", " + at + "} x", ": trailing characters at line 1 column 64"},
      {"not an object", "\"x\"", ": invalid type: string \"x\", expected struct ZelkInstallState at line 1 column 3"},
      {"not UTF-8", "{\"version\": 1, \"installation_id\": \"\xff\", " + at + "}",
       ": " + std::make_error_code(std::errc::illegal_byte_sequence).message()},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const fs::path file = dir.path() / "install.json";
    write_file(file, c.text);
    auto loaded = load_or_create_install_state(dir.path(), kId, kTime);
    if (c.error.empty()) {
      ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().message();
      EXPECT_FALSE(loaded->created) << c.name;
    } else {
      ASSERT_FALSE(loaded) << c.name;
      // An invalid state is told with the path first and no action, unlike the read failures.
      const std::string prefix = c.error.starts_with(" is not") ? "" : "reading install state ";
      EXPECT_EQ(loaded.error().message(), prefix + file.string() + c.error) << c.name;
    }
    // Checked for refused documents as well: a damaged file is not swapped for a fresh identity.
    EXPECT_EQ(read_file(file), c.text) << c.name << ": the file is never rewritten";
  }
}

TEST(InstallState, FailuresNameTheirActionAndPath) {
  TempDir dir;
  // A home that is a dangling link: no file to read, and no directory can
  // be made in its place.
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  auto blocked = load_or_create_install_state(dir.path() / "dangling", kId, kTime);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(),
            "creating global home directory " + (dir.path() / "dangling").string() + ": File exists");
  write_file(dir.path() / "file", "x");
  // The parent is a regular file, so opening the home fails with something other than absence and
  // is told as a read of install.json, though no home directory was reached.
  auto under_file = load_or_create_install_state(dir.path() / "file" / "home", kId, kTime);
  ASSERT_FALSE(under_file);
  EXPECT_EQ(under_file.error().message(),
            "reading install state " + (dir.path() / "file" / "home" / "install.json").string() + ": Not a directory");

  fs::create_directories(dir.path() / "home" / "install.json");
  auto directory = load_or_create_install_state(dir.path() / "home", kId, kTime);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(),
            "reading install state " + (dir.path() / "home" / "install.json").string() + ": Is a directory");

  fs::create_directories(dir.path() / "fifo");
  // Opening a FIFO for reading normally blocks until a writer comes, so a plain blocking open in
  // the loader would hang this test.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo" / "install.json").c_str(), 0600), 0);
  auto fifo = load_or_create_install_state(dir.path() / "fifo", kId, kTime);
  ASSERT_FALSE(fifo) << "a FIFO is refused, never waited on";
  EXPECT_EQ(fifo.error().message(),
            "reading install state " + (dir.path() / "fifo" / "install.json").string() + ": Invalid argument");

}

// A state file that is a link is refused naming it, for either document
// (the home's when the link leads to nothing or to another user's file; the
// project's whatever it leads to): neither read (the state it leads to is
// never taken for this home's or project's) nor replaced, and what it leads
// to is left as it was.
TEST(InstallState, AStateFileThatIsALinkIsRefusedByName) {
  struct Case {
    const char* file;
    std::string reading;
    // Each loader returns just the id, which lets two functions with different result types share
    // one table.
    std::function<std::expected<std::string, home::WorkspaceStateError>(const fs::path&)> load;
  };
  const Case cases[] = {
      {"install.json", "reading install state ",
       [](const fs::path& dir) -> std::expected<std::string, home::WorkspaceStateError> {
         auto loaded = load_or_create_install_state(dir, kId, kTime);
         if (!loaded) return std::unexpected(loaded.error());
         return loaded->state.installation_id;
       }},
      {"project.json", "reading project state ",
       [](const fs::path& dir) -> std::expected<std::string, home::WorkspaceStateError> {
         auto loaded = load_or_create_project_state(dir, "proj_1", kTime);
         if (!loaded) return std::unexpected(loaded.error());
         return loaded->state.project_id;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    for (const bool leads_to_a_state : {true, false}) {
      TempDir dir;
      const fs::path elsewhere = dir.path() / "elsewhere.json";
      if (leads_to_a_state) write_file(elsewhere, R"([1, "someone else's id", "t"])");
      // The home follows its owner's own link to the owner's own file.
      if (leads_to_a_state && std::string_view(c.file) == "install.json") {
        // Giving the file to another owner takes root. Without it this one combination is left
        // out, and the dangling link of the next pass still runs.
        if (::geteuid() != 0) continue;
        ASSERT_EQ(::chown(elsewhere.c_str(), 65534, 65534), 0);
      }
      fs::create_directories(dir.path() / "state");
      fs::create_symlink(elsewhere, dir.path() / "state" / c.file);
      auto loaded = c.load(dir.path() / "state");
      ASSERT_FALSE(loaded) << *loaded;
      const std::string file = (dir.path() / "state" / c.file).string();
      // The path appears twice, once after the action and once in the refusal that names the link.
      EXPECT_EQ(loaded.error().message(), c.reading + file + ": " + file +
                                              " is a symbolic link, which store writes and zelk verify never follow");
      EXPECT_TRUE(fs::is_symlink(dir.path() / "state" / c.file));
      // In the dangling case this also shows that nothing was created through the link.
      EXPECT_EQ(fs::exists(elsewhere), leads_to_a_state);
    }
  }
}

// Root making the state of a home or project in another user's directory
// makes the directories and the file that user's, as the user's own run
// would leave them; in a directory of its own what it makes stays its own.
TEST(InstallState, WhatRootMakesInAnotherUsersDirectoryIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes state as root in another user's directory";
  TempDir dir;
  fs::create_directories(dir.path() / "user");
  ASSERT_EQ(::chown((dir.path() / "user").c_str(), 65534, 65534), 0);
  // The second parent does not exist yet, so the nearest existing directory is the temporary one,
  // made by this root process.
  for (const auto& [parent, uid] : {std::pair{dir.path() / "user", 65534u}, std::pair{dir.path() / "root", 0u}}) {
    SCOPED_TRACE(parent.string());
    // Two levels are missing below the parent, and each must get the owner, not just the last.
    const fs::path home = parent / "home/.zelk";
    const fs::path project = parent / "project/.zelk";
    ASSERT_TRUE(load_or_create_install_state(home, kId, kTime));
    ASSERT_TRUE(load_or_create_project_state(project, "proj_1", kTime));
    for (const fs::path& made :
         {parent / "home", home, home / "install.json", parent / "project", project, project / "project.json"}) {
      struct stat st {};
      // lstat looks at the entry itself, so a link in its place could not pass off its target's
      // owner.
      ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_uid, uid) << made;
      EXPECT_EQ(st.st_gid, uid) << made;
    }
  }
}

TEST(InstallState, ConcurrentFirstCreatorsAllReportTheWinnersId) {
  // Which creator wins depends on timing, so the race is run several times.
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    const fs::path home = dir.path() / "home";
    constexpr int kCreators = 8;
    std::vector<std::string> ids(kCreators);
    // Each thread writes its own slot, so no lock is needed. The elements are int because a vector
    // of bool packs its values into shared storage, where such writes would be a data race. A
    // value left at -1 marks a creator that failed.
    std::vector<int> created(kCreators, -1);
    std::latch start(kCreators);
    std::vector<std::thread> threads;
    for (int i = 0; i < kCreators; ++i) {
      threads.emplace_back([&, i] {
        const std::string mine = new_install_identities().installation_id;
        // Everyone waits here with an id already drawn, so the calls start close together. The
        // home does not exist yet either, so making the directory is raced for too.
        start.arrive_and_wait();
        auto loaded = load_or_create_install_state(home, mine, kTime);
        if (!loaded) {
          // The message takes the id's slot, so one failing creator makes the set below hold more
          // than one text. If all failed alike, the count of writers would be 0 and still give it
          // away.
          ids[i] = loaded.error().message();
          return;
        }
        ids[i] = loaded->state.installation_id;
        created[i] = loaded->created ? 1 : 0;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << ids[0] << " / " << ids[1];
    EXPECT_EQ(std::count(created.begin(), created.end(), 1), 1) << "exactly one creator writes";
    EXPECT_NE(read_file(home / "install.json").find(ids[0]), std::string::npos);
  }
}

TEST(ProjectState, SameRulesWithItsOwnNamesAndActions) {
  TempDir dir;
  const fs::path zelk_dir = dir.path() / "project" / ".zelk";
  auto created = load_or_create_project_state(zelk_dir, "proj_1", kTime);
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_TRUE(created->created);
  EXPECT_EQ(read_file(zelk_dir / "project.json"),
            "{\n  \"version\": 1,\n  \"project_id\": \"proj_1\",\n  \"created_at\": \"" + kTime + "\"\n}\n");

  write_file(zelk_dir / "project.json", "{\"version\": 1, \"project_id\": \"\", \"created_at\": \"t\"}");
  EXPECT_EQ(load_or_create_project_state(zelk_dir, "proj_2", kTime).error().message(),
            (zelk_dir / "project.json").string() +
                " is not a valid Zelk state: expected version 1, project_id, and created_at");
  // An empty object lacks all three members; the first one listed in the spec is named, at the
  // closing brace in column 2.
  write_file(zelk_dir / "project.json", "{}");
  EXPECT_EQ(load_or_create_project_state(zelk_dir, "proj_2", kTime).error().message(),
            "reading project state " + (zelk_dir / "project.json").string() +
                ": missing field `version` at line 1 column 2");
  // The project's directory refuses links where the home may follow its owner's, but a dangling
  // one ends the same way for both.
  fs::create_symlink(dir.path() / "gone", dir.path() / "dangling");
  EXPECT_EQ(load_or_create_project_state(dir.path() / "dangling", "proj_2", kTime).error().message(),
            "creating project directory " + (dir.path() / "dangling").string() + ": File exists");
}

}  // namespace
}  // namespace zelk::registry
