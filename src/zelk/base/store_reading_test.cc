#include "zelk/base/store_reading.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// A file of a store is read only where it is a regular file of bounded
// size under that very name: a link, whatever it leads to, is refused
// naming it and never opened, and every other refusal names the file with
// the system's error.
TEST(StoreReading, ReadsARegularFileOfTheDirectoryAndNeverThroughALink) {
  TempDir dir;
  const fs::path store = dir.path() / "store";
  const fs::path outside = dir.path() / "outside";
  write_file(outside, "outside's own");
  write_file(store / "kept", "the store's");
  write_file(store / "big", std::string(17, 'x'));
  fs::create_directories(store / "dir");
  ASSERT_EQ(::mkfifo((store / "fifo").c_str(), 0600), 0);
  fs::create_symlink(outside, store / "link");
  fs::create_symlink("missing", store / "dangling");
  auto opened = StoreDirectory::open(store);
  ASSERT_TRUE(opened) << opened.error().message();

  using Kind = StoreDirectoryError::Kind;
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: refused
    Kind kind = Kind::kIo;
    std::errc error{};
  };
  const Case cases[] = {
      {"kept", "the store's"},
      {"link", std::nullopt, Kind::kLink},
      {"dangling", std::nullopt, Kind::kLink},
      {"gone", std::nullopt, Kind::kIo, std::errc::no_such_file_or_directory},
      {"dir", std::nullopt, Kind::kIo, std::errc::is_a_directory},
      {"fifo", std::nullopt, Kind::kIo, std::errc::invalid_argument},
      {"big", std::nullopt, Kind::kIo, std::errc::file_too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_store_directory_file(*opened, c.name, 16);
    if (c.text) {
      ASSERT_TRUE(read) << read.error().message();
      EXPECT_EQ(*read, *c.text);
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind);
    EXPECT_EQ(read.error().path, store / c.name);
    if (c.kind == Kind::kLink) {
      EXPECT_EQ(read.error().message(),
                (store / c.name).string() + " is a symbolic link, which store writes and zelk verify never follow");
    } else {
      EXPECT_EQ(read.error().error, std::make_error_code(c.error));
    }
  }
  EXPECT_EQ(read_file(outside), "outside's own");
}

}  // namespace
}  // namespace zelk::base
