#include "zelk/home/home_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "zelk/home/sealed_secret.h"

namespace zelk::home {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;

// Root writing a home in a directory of another user (a `sudo zelk config`
// that keeps the user's HOME) makes every directory and file there that
// user's, with the modes the user's own write gives them; in a directory of
// its own what it makes stays its own.
TEST(HomeFiles, WhatRootMakesInAnotherUsersHomeIsTheirs) {
  if (::geteuid() != 0) GTEST_SKIP() << "writes as root into another user's home";
  TempDir dir;
  const fs::path user = dir.path() / "user";
  fs::create_directories(user);
  ASSERT_EQ(::chown(user.c_str(), 65534, 65534), 0);
  struct Case {
    fs::path home;
    uid_t uid;
  };
  const Case cases[] = {{user / ".zelk", 65534}, {dir.path() / "root" / ".zelk", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.home.string());
    const mode_t mask = ::umask(022);
    auto sealed = seal_local_secret(c.home, "a secret", LocalSecret::kAgentKey);
    ASSERT_TRUE(write_private_file(c.home / "config.json", "{}\n"));
    ::umask(mask);
    ASSERT_TRUE(sealed) << sealed.error().message();
    ASSERT_EQ(read_local_secret(c.home, LocalSecret::kAgentKey, *sealed).value_or(""), "a secret");
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(c.home)) {
      struct stat st {};
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      SCOPED_TRACE(entry.path().string());
      EXPECT_EQ(st.st_uid, c.uid);
      EXPECT_EQ(st.st_gid, c.uid);
      const bool keys = entry.path().filename() == "keys";
      EXPECT_EQ(st.st_mode, !S_ISDIR(st.st_mode) ? S_IFREG | 0600 : keys ? S_IFDIR | 0700 : S_IFDIR | 0755);
      ++files;
    }
    // config.json, keys, the key and the sealed secret.
    EXPECT_EQ(files, 4u);
    struct stat home {};
    ASSERT_EQ(::stat(c.home.c_str(), &home), 0);
    EXPECT_EQ(home.st_uid, c.uid);
  }
}

}  // namespace
}  // namespace zelk::home
