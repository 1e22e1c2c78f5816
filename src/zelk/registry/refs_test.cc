/*
 * Table-driven checks of reference parsing, skill id splitting, the two slugs and the install
 * directory. The functions work on text alone, so no fixture or file is needed. Where a function
 * can fail, the table holds one string that is either the value or the exact error message, which
 * fixes the wording of the errors as well.
 */
#include "zelk/registry/refs.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelk::registry {
namespace {

TEST(RegistryRef, ParsesEveryReferenceForm) {
  // Malformed escapes such as "%zz" or a cut-off "%4" stay as literal text, while "%FF" decodes to
  // a byte that is not UTF-8 and so keeps the whole input, scheme included. Prefixes match
  // case-sensitively, and spaces around the "@" stay in both halves.
  struct Case {
    std::string text;
    std::string skill_id;
    std::optional<std::string> version;
  } cases[] = {
      {"acme/tool@1.0.0", "acme/tool", "1.0.0"},
      {"acme/tool", "acme/tool", std::nullopt},
      {"zelk://skill/acme%2Ftool%401.2.0", "acme/tool", "1.2.0"},
      {"zelk://skill/acme%2ftool", "acme/tool", std::nullopt},
      {"zelk://skill/a%zzb", "a%zzb", std::nullopt},
      {"zelk://skill/ab%4", "ab%4", std::nullopt},
      {"zelk://skill/ab%", "ab%", std::nullopt},
      {"zelk://skill/acme%FFtool", "zelk://skill/acme%FFtool", std::nullopt},
      {"zelk://skill/", "", std::nullopt},
      {"zelk://skill/registry:acme/tool@2", "acme/tool", "2"},
      {"registry:acme/tool@1", "acme/tool", "1"},
      {"zelk-registry:acme/tool@1", "acme/tool", "1"},
      {"registry:zelk-registry:acme/tool", "zelk-registry:acme/tool", std::nullopt},
      {"Registry:acme/tool", "Registry:acme/tool", std::nullopt},
      {"ZELK://skill/acme/tool", "ZELK://skill/acme/tool", std::nullopt},
      {"acme/tool@", "acme/tool", std::nullopt},
      {"acme/tool@1@2", "acme/tool@1", "2"},
      {"@scope/tool", "@scope/tool", std::nullopt},
      {"@scope/tool@3", "@scope/tool", "3"},
      {" Acme/Tool @ 1 ", " Acme/Tool ", " 1 "},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    RegistryRef ref = parse_registry_ref(c.text);
    EXPECT_EQ(ref.skill_id, c.skill_id) << c.text;
    EXPECT_EQ(ref.version, c.version) << c.text;
  }
  for (const char* prefixed : {"zelk://skill/x", "registry:", "zelk-registry:a/b"})
    EXPECT_TRUE(has_registry_ref_prefix(prefixed)) << prefixed;
  for (const char* plain : {"acme/tool", "Registry:a/b", "zelk://skills/x", "./registry:a/b", ""})
    EXPECT_FALSE(has_registry_ref_prefix(plain)) << plain;
}

TEST(RegistrySkillId, SplitsIntoTwoSafeHalves) {
  struct Case {
    std::string id;
    std::string result;  // "owner|name" or the error message
  } cases[] = {
      {"acme/tool", "acme|tool"},
      {"Acme/Tool Kit", "Acme|Tool Kit"},
      {"acme", "invalid registry skill id 'acme'. Expected '<owner>/<name>'."},
      {"/tool", "invalid registry skill id '/tool'. Expected '<owner>/<name>'."},
      {"acme/", "invalid registry skill id 'acme/'. Expected '<owner>/<name>'."},
      {"acme//tool", "invalid registry skill id 'acme//tool'. Expected '<owner>/<name>'."},
      {"a/b/c", "invalid registry skill id 'a/b/c'. Expected '<owner>/<name>'."},
      {"../tool", "registry path component '..' is not allowed"},
      {"acme/.", "registry path component '.' is not allowed"},
      {"ac\\me/to\\ol", "registry path component 'ac\\me' is not allowed"},
      {"acme/to\\ol", "registry path component 'to\\ol' is not allowed"},
      {"zelk://skill/acme%FFtool", "invalid registry skill id 'zelk://skill/acme%FFtool'. Expected '<owner>/<name>'."},
  };
  for (const auto& c : cases) {
    auto parts = parse_registry_skill_id(c.id);
    // Joining the halves with "|" makes a wrong split visible, since a "/" would look the same
    // wherever the split fell.
    std::string got = parts ? std::string(parts->owner) + "|" + std::string(parts->name) : parts.error().message();
    EXPECT_EQ(got, c.result) << c.id;
  }
}

TEST(RegistrySlug, PathAndStoreSlugs) {
  struct Case {
    std::string text;
    std::string path_slug;
    std::string store_slug;  // the slug or the error message
  } cases[] = {
      {"Team Blue", "team-blue", "team-blue"},
      {"a - b", "a---b", "a---b"},
      {"a  b", "a-b", "a-b"},
      {"--x--", "x", "x"},
      {"_x_", "_x_", "_x_"},
      {"Ünïcode Näme", "n-code-n-me", "n-code-n-me"},
      {"", "skill", "registry slugs cannot be empty"},
      {"   ", "skill", "registry slugs cannot be empty"},
      {"!?*", "skill", "registry slugs cannot be empty"},
      {".", "skill", "registry path component '.' is not allowed"},
      {"..", "skill", "registry path component '..' is not allowed"},
      {"...", "...", "..."},
      {"v1.2.0+build", "v1.2.0-build", "v1.2.0-build"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry_path_slug(c.text), c.path_slug) << c.text;
    auto store = registry_store_slug(c.text);
    EXPECT_EQ(store ? *store : store.error().message(), c.store_slug) << c.text;
  }
}

TEST(RegistryInstallDir, NamesOwnerNameVersionAndDigestPrefix) {
  // The first sixteen digits include uppercase letters, so the expected path also shows that the
  // digest part is lower-cased by the slug.
  const std::string hex = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_EQ(registry_install_dir("/cache", "Acme", "Tool", "1.0.0", "sha256:" + hex),
            "/cache/acme/tool/1.0.0/0123456789abcdef");
  EXPECT_EQ(registry_install_dir("/cache", "acme", "tool", "1", hex), "/cache/acme/tool/1/0123456789abcdef");
  // An empty digest still yields a component, so the path keeps its depth.
  EXPECT_EQ(registry_install_dir("/cache", "acme", "tool", "1", ""), "/cache/acme/tool/1/skill");
  EXPECT_EQ(registry_install_dir("/cache", "acme", "tool", "1", "sha256:abc"), "/cache/acme/tool/1/abc");
  // Characters, not bytes: sixteen of them even when some take two bytes.
  EXPECT_EQ(registry_install_dir("/c", "o", "n", "v", "éééééééééééééééééé"), "/c/o/n/v/skill");
  // Eight pairs make sixteen characters in 24 bytes; each "é" turns into a hyphen and the last one
  // is trimmed, leaving eight "a"s. Counting sixteen bytes would leave only six, and reading
  // further would let "xyz" through.
  EXPECT_EQ(registry_install_dir("/c", "o", "n", "v", "aéaéaéaéaéaéaéaéxyz"), "/c/o/n/v/a-a-a-a-a-a-a-a");
}

}  // namespace
}  // namespace zelk::registry
