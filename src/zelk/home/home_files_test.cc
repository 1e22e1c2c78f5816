#include "zelk/home/home_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "zelk/home/config_file.h"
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

// A link the home's owner put inside it, where a directory or file of the
// home is, leads nothing out of the home to another user's directory or
// file: sealing a secret, reading a sealed one and reading config.json
// refuse it by name. The directory and the file the link leads to keep
// their modes and contents, and get no new file.
TEST(HomeFiles, ALinkInsideTheHomeIsRefusedByName) {
  if (::geteuid() != 0) GTEST_SKIP() << "a link's target of another user's takes root to make";
  const std::string refusal = " is a symbolic link, which store writes and zelk verify never follow";
  enum class Road { kSeal, kReadSealed, kReadConfig };
  struct Case {
    const char* name;
    Road road;
    fs::path link;        // below the home, leading to `outside`
    std::string message;  // "{home}" stands for the home's path, "{sealed}" for the sealed file's name
  };
  const Case cases[] = {
      {"keys, when a secret is sealed", Road::kSeal, "keys", "{home}/keys" + refusal},
      {"keys, when a sealed secret is read", Road::kReadSealed, "keys",
       "zelk local agent key corrupted or unreadable at {home}/keys/{sealed}: {home}/keys" + refusal},
      {"the sealed file", Road::kReadSealed, "keys/{sealed}",
       "zelk local agent key corrupted or unreadable at {home}/keys/{sealed}: {home}/keys/{sealed}" + refusal},
      {"the key file, when a sealed secret is read", Road::kReadSealed, "keys/local-config-secret",
       "{home}/keys/local-config-secret" + refusal},
      {"config.json", Road::kReadConfig, "config.json", "{home}/config.json" + refusal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path home = dir.path() / "home";
    auto sealed = seal_local_secret(home, "the owner's secret", LocalSecret::kAgentKey);
    ASSERT_TRUE(sealed) << sealed.error().message();
    const std::string sealed_name = *sealed + ".json";
    auto spelled = [&](std::string text) {
      for (size_t at; (at = text.find("{home}")) != std::string::npos;) text.replace(at, 6, home.string());
      for (size_t at; (at = text.find("{sealed}")) != std::string::npos;) text.replace(at, 8, sealed_name);
      return text;
    };
    // What the link leads to: what it replaces, moved out of the home.
    const fs::path link = spelled((home / c.link).string());
    const fs::path outside = dir.path() / "elsewhere/outside";
    fs::create_directories(outside.parent_path());
    if (c.road == Road::kReadConfig) testing::write_file(home / "config.json", "{\"agent\": {\"model\": \"m\"}}");
    fs::rename(link, outside);
    if (fs::is_directory(outside)) {
      fs::create_directory_symlink(outside, link);
      ::chmod(outside.c_str(), 0755);
    } else {
      fs::create_symlink(outside, link);
    }
    // The owner's own target would be followed: this one is another user's.
    ASSERT_EQ(testing::give_tree_to(outside.parent_path(), 65534), std::nullopt);
    const auto before = testing::describe_tree(outside.parent_path());
    const unsigned bits = testing::permission_bits(outside);

    std::string message;
    if (c.road == Road::kSeal) {
      auto again = seal_local_secret(home, "another secret", LocalSecret::kAgentKey);
      message = again ? "sealed as " + *again : again.error().message();
    } else if (c.road == Road::kReadSealed) {
      auto read = read_local_secret(home, LocalSecret::kAgentKey, *sealed);
      message = read ? "read " + *read : read.error().message();
    } else {
      auto config = read_config_file(home / "config.json");
      message = config ? "read " + render_config_file(*config) : config.error().message();
    }
    EXPECT_EQ(message, spelled(c.message));
    EXPECT_EQ(testing::describe_tree(outside.parent_path()), before);
    EXPECT_EQ(testing::permission_bits(outside), bits);
  }
}

}  // namespace
}  // namespace zelk::home
