#include "zelk/base/definition_opener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// A walk as the test reads it: how it ended, where, and the links it kept.
std::string described(const RecordedWalk& w, const fs::path& root) {
  std::string out;
  switch (w.end) {
    case RecordedWalk::End::kReached: out = "reached "; break;
    case RecordedWalk::End::kMissing: out = w.last ? "missing last " : "missing "; break;
    case RecordedWalk::End::kUnreadable: out = "unreadable "; break;
  }
  out += fs::path(w.at).lexically_relative(root).string();
  for (const PassedName& passed : w.passed) {
    if (passed.kind == PassedName::Kind::kLink) out += " link:" + fs::path(passed.at).lexically_relative(root).string();
  }
  return out;
}

// A name not made yet is recorded only where a loader's part or a part of
// the run's own steps is missing; a walk that ends in nothing (a missing
// name, links in a loop) keeps nothing of its way, a link included.
TEST(DefinitionOpener, AWalkThatEndsInNothingKeepsNothingButALoadersOrARunStepsPart) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write_file(root / "skills/only/SKILL.md", "s");
  write_file(root / "real/m.json", "{}");
  fs::create_directories(root / "links");
  fs::create_directory_symlink("../gone", root / "links/dangling");
  fs::create_directory_symlink("../real", root / "links/real");
  fs::create_symlink("loop2", root / "loop1");
  fs::create_symlink("loop1", root / "loop2");
  struct Case {
    fs::path path;
    Naming naming;
    std::vector<std::string> recorded;
  };
  const Case cases[] = {
      {"links/dangling/X.yaml", Naming::kLookedFor, {}},
      {"skills/gone/X.yaml", Naming::kLookedFor, {}},
      {"loop1/X.yaml", Naming::kLoaderPart, {}},
      {"links/dangling/X.yaml", Naming::kLoaderPart, {"missing gone"}},
      {"skills/only/X.yaml", Naming::kLoaderPart, {"missing last skills/only/X.yaml"}},
      {"skills/gone/X.yaml", Naming::kRunStep, {"missing skills/gone"}},
      {"links/real/m.json", Naming::kLookedFor, {"reached real/m.json link:links/real"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string() + " naming " + std::to_string(static_cast<int>(c.naming)));
    DefinitionRecord record({root});
    {
      RecordingDefinitionReads recording(record);
      (void)stat_definition(root / c.path, DefinitionRead{c.naming, Trust::kFile, "definition"});
    }
    std::vector<std::string> recorded;
    for (const RecordedWalk& w : record.walks()) recorded.push_back(described(w, root));
    EXPECT_EQ(recorded, c.recorded);
  }
}

// In the child of a death test: at most `files` open files, then `body`,
// whose answer is the exit status (0 when it holds, 1 when not).
template <typename Body>
[[noreturn]] void exit_with_open_file_limit(rlim_t files, Body body) {
  const rlimit limit{files, files};
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(2);
  ::_exit(body() ? 0 : 1);
}

// Runs `body` in a child process with at most `files` open files, and
// expects it to hold.
template <typename Body>
void with_open_file_limit(rlim_t files, Body body) {
  EXPECT_EXIT(exit_with_open_file_limit(files, body), ::testing::ExitedWithCode(0), "");
}

// However many directories a walk passes, it holds no more than its share
// of what the process may open, and goes on to the end: the link it then
// passes inside the roots is kept.
TEST(DefinitionOpener, AWalkThroughMoreDirectoriesThanItMayHoldGoesOnToTheEnd) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  fs::path deep = root / "deep";
  for (int i = 0; i < 300; ++i) deep /= "d";
  fs::create_directories(deep);
  write_file(root / "real/ns/m.json", "{}");
  fs::create_directories(root / "links");
  fs::create_directory_symlink("../real/ns", root / "links/ns");
  fs::create_directory_symlink(root / "links/ns", deep / "back");
  fs::create_directories(root / "tools");
  fs::create_directory_symlink((deep / "back").lexically_relative(root / "tools"), root / "tools/ns");
  with_open_file_limit(128, [&] {
    DefinitionRecord record({root / "links"});
    RecordingDefinitionReads recording(record);
    if (!stat_definition(root / "tools/ns/m.json", DefinitionRead{Naming::kLookedFor, Trust::kFile, "definition"})) {
      return false;
    }
    return record.walks().size() == 1 && described(record.walks().front(), root) == "reached real/ns/m.json link:links/ns";
  });
}

// Out of descriptors, a walk cannot tell what lies beyond where it stopped:
// that place is recorded with the error, outside the roots too.
TEST(DefinitionOpener, AWalkOutOfDescriptorsRecordsWhereItStopped) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path());
  write_file(root / "a/b/m.json", "{}");
  fs::create_directories(root / "grant");
  with_open_file_limit(64, [&] {
    DefinitionRecord record({root / "grant"});
    RecordingDefinitionReads recording(record);
    (void)stat_definition(root / "a", DefinitionRead{Naming::kLookedFor, Trust::kNothing, "definition"});
    // path access: using up this process's descriptors
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    auto st = stat_definition(root / "a/b/m.json", DefinitionRead{Naming::kLookedFor, Trust::kFile, "definition"});
    if (st || st.error() != EMFILE) return false;
    return record.walks().size() == 1 && record.walks().front().end == RecordedWalk::End::kUnreadable &&
           record.walks().front().error == EMFILE && record.walks().front().at == (root / "a").native();
  });
}

}  // namespace
}  // namespace zelk::base
