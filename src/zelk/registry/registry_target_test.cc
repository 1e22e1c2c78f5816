/*
 * Checks how a registry target is chosen and which texts it gives, using two tables of cases. The
 * first test builds an environment from each case's own map, resolves a target and compares it as
 * a flat string. The second builds its targets directly, so its results do not depend on
 * resolution. Both work below a temporary directory of their own.
 */
#include "zelk/registry/registry_target.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;

// "remote URL", "file PATH [url]" or "local PATH [url]", for table comparison.
std::string show(const RegistryTarget& target) {
  // The URL is shown raw, not in its display form, so any change made to it during resolution
  // would fail the comparison.
  if (const auto* remote = std::get_if<RemoteRegistryTarget>(&target)) return "remote " + remote->url;
  const auto& local = std::get<LocalRegistryTarget>(target);
  std::string text = (local.file_url ? "file " : "local ") + local.path.string();
  if (local.registry_url) text += " url=" + *local.registry_url;
  return text;
}

TEST(RegistryTarget, PrecedenceOfOptionsAndEnvironment) {
  TempDir dir;
  const fs::path cwd = dir.path() / "work";
  fs::create_directories(cwd / "store");
  const std::string home = (dir.path() / "home").string();
  // ZELK_CWD in the cases names the same directory as cwd, so the expected paths can be built from
  // this one string.
  const std::string work = cwd.string();
  struct Case {
    std::optional<std::string> registry, registry_dir;
    base::Environment::Map env;
    std::string expected;
  } cases[] = {
      {"https://reg.example/api", std::nullopt, {{"ZELK_REGISTRY_DIR", "/srv/dir"}}, "remote https://reg.example/api"},
      {"file:///srv/store", std::nullopt, {}, "file /srv/store"},
      {"file://rel/store", std::nullopt, {}, "file rel/store"},
      {"store", std::nullopt, {{"ZELK_CWD", work}}, "local " + work + "/store"},
      {"HTTPS://reg.example", std::nullopt, {{"ZELK_CWD", work}}, "local " + work + "/HTTPS://reg.example"},
      {"store", std::nullopt, {{"ZELK_CWD", work}, {"ZELK_REGISTRY_URL", "https://r.example"}},
       "local " + work + "/store url=https://r.example"},
      {std::nullopt, "/abs/dir", {{"ZELK_REGISTRY_DIR", "/other"}}, "local /abs/dir"},
      {std::nullopt, "store", {{"ZELK_CWD", work}}, "local " + work + "/store"},
      {std::nullopt, std::nullopt, {{"ZELK_REGISTRY_URL", "https://r.example"}}, "remote https://r.example"},
      {std::nullopt, std::nullopt, {{"ZELK_REGISTRY_URL", "https://r.example"}, {"ZELK_REGISTRY_DIR", "/srv/dir"}},
       "local /srv/dir url=https://r.example"},
      {std::nullopt, std::nullopt, {{"ZELK_REGISTRY_URL", "ftp://r.example"}, {"HOME", home}},
       "local " + home + "/.zelk/registry url=ftp://r.example"},
      {std::nullopt, std::nullopt, {{"ZELK_REGISTRY_URL", "ftp://r.example"}, {"ZELK_REGISTRY_DIR", "/srv/dir"}},
       "local /srv/dir"},
      {std::nullopt, std::nullopt, {{"ZELK_REGISTRY_URL", ""}, {"HOME", home}}, "local " + home + "/.zelk/registry url="},
      {std::nullopt, std::nullopt, {{"HOME", home}}, "local " + home + "/.zelk/registry"},
  };
  for (const auto& c : cases) {
    const base::Environment env(c.env);
    // The rows have no names, so a failure prints the two options, with "-" for one not given.
    EXPECT_EQ(show(resolve_registry_target(c.registry, c.registry_dir, env, cwd)), c.expected)
        << c.registry.value_or("-") << " " << c.registry_dir.value_or("-");
  }
}

TEST(RegistryTarget, DisplayLabelAuthorityAndSourceWord) {
  TempDir dir;
  fs::create_directories(dir.path() / "real");
  fs::create_symlink(dir.path() / "real", dir.path() / "link");
  // The expected path is made canonical too, as the temporary directory may itself lie below a
  // link.
  const std::string real = fs::canonical(dir.path() / "real").string();
  // This path is not created, so it cannot be made canonical and the label must keep it as given.
  const std::string missing = (dir.path() / "missing").string();
  // The first row expects user info, query, fragment and trailing slash to be gone from display,
  // label and authority alike. The second expects the authority to be a fixed name while the label
  // keeps the URL. In the link row the display keeps the link and the label names the directory
  // behind it.
  struct Case {
    RegistryTarget target;
    std::string display, label, authority, word;
  } cases[] = {
      {RemoteRegistryTarget{"https://user:pw@reg.example/api/?q=1#f"}, "remote https://reg.example/api",
       "remote:https://reg.example/api", "remote:https://reg.example/api", "remote"},
      {RemoteRegistryTarget{"https://registry.zelk.dev/"}, "remote https://registry.zelk.dev",
       "remote:https://registry.zelk.dev", "official_zelk", "remote"},
      {LocalRegistryTarget{dir.path() / "link", std::nullopt, true}, "file " + (dir.path() / "link").string(),
       "file:" + real, "file:" + real, "file"},
      {LocalRegistryTarget{missing, std::nullopt, false}, "local " + missing, "local:" + missing, "local:" + missing,
       "local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe_registry_target(c.target), c.display);
    EXPECT_EQ(registry_target_label(c.target), c.label);
    auto authority = registry_target_authority(c.target);
    // Stops the test when there is no authority, since the next line dereferences it.
    ASSERT_TRUE(authority);
    EXPECT_EQ(authority->text(), c.authority);
    EXPECT_EQ(registry_source_word(c.target), c.word);
  }
}

}  // namespace
}  // namespace zelk::registry
