/*
 * Exercises the reader and writer of version records on fixed texts and on files in a temporary
 * directory. Reading tests compare whole refusal messages, positions included, with an empty
 * message standing for success. Writing tests follow one record through creation, refused
 * replacement, rewriting and failed serialization, and look at bytes, permission bits and leftover
 * files. The record type's equality is checked too, because a round trip can turn a null member
 * into an absent one.
 */
#include "zelk/registry/version_record.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;

// Positions count columns from 1 and point at the last character read when the fault became known.
// In the repeated `description` case the second key fills columns 23 to 35, so the refusal says
// 35, its closing quote. In the `signed_manifest` case the unknown member `x` is skipped, and the
// missing `signature` is noticed only at column 131, the brace that closes the manifest.
TEST(RegistryVersionPayload, ReadsLenientlyAndRefusesWithPositions) {
  struct Case {
    std::string text;
    // Compared in full, so a change of wording or position in the reader breaks the case.
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"{}", ""},
      {" {\"description\": null, \"extra\": [{\"a\": null}], \"runtime\": null} \n", ""},
      {"{\"description\": null, \"description\": \"x\"}", "duplicate field `description` at line 1 column 35"},
      {"{\"trust_tier\": \"gold\"}",
       "unknown variant `gold`, expected one of `first_party`, `verified`, `community` at line 1 column 21"},
      {"{\"maturity\": \"ga\"}", "unknown variant `ga`, expected one of `alpha`, `beta`, `stable` at line 1 column 17"},
      {"{\"trust_tier\": null, \"maturity\": null}", ""},
      {"{\"signed_manifest\": {\"schema\": \"s\", \"skill_id\": \"a/b\", \"version\": \"1\", \"digest\": \"d\", "
       "\"signer\": {\"id\": \"i\", \"key_id\": \"k\", \"x\": 1}}}",
       "missing field `signature` at line 1 column 131"},
      {"{\"source_metadata\": {\"provider\": \"github\", \"repo\": \"r\", \"repo_url\": \"u\", \"skill_path\": \"p\", "
       "\"ref\": \"main\", \"sha\": \"s\", \"default_branch\": \"main\", \"event\": \"push\", \"immutable\": \"yes\", "
       "\"live\": true}}",
       "invalid type: string \"yes\", expected a boolean at line 1 column 180"},
      {"{\"publisher\": {\"kind\": null, \"id\": \"x\"}}", "invalid type: null, expected a string at line 1 column 27"},
      {"{\"runner_names\": [\"a\", 1]}", "invalid type: integer `1`, expected a string at line 1 column 24"},
      {"\"text\"", "invalid type: string \"text\", expected struct RegistrySkillVersionPayload at line 1 column 6"},
      {"{} x", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto payload = read_registry_version_payload(c.text);
    EXPECT_EQ(payload ? "" : payload.error(), c.refusal) << c.text;
  }
  auto empty = read_registry_version_payload("{}");
  // Absent members stay unset here; defaults such as the community tier come from validation, not
  // from reading.
  EXPECT_FALSE(empty->skill_id || empty->publisher || empty->trust_tier || empty->runtime || empty->package_files);
  // A null at the top of `runtime` reads as absent, while a null nested inside `zelk` is kept as a
  // value. The members are given as b, a and expected as a, b, so their order in the text doesn't
  // matter to the comparison.
  auto tolerant = read_registry_version_payload("{\"runtime\": null, \"tags\": [\"t\"], \"zelk\": {\"b\": 1, \"a\": null}}");
  EXPECT_FALSE(tolerant->runtime);
  EXPECT_EQ(tolerant->tags, std::vector<std::string>{"t"});
  EXPECT_EQ(base::JsonValue(*tolerant->zelk), base::JsonValue(base::JsonObject{{"a", nullptr}, {"b", 1}}));
}

TEST(RegistryVersionFile, PrettyFormWithMemberOrderAndOmissions) {
  zelk::testing::TempDir dir;
  RegistrySkillVersion v = testing::stored_version("acme", "tool", "1.0.0");
  // This sets the optional to hold a JSON null, which is not the same as leaving it unset: the
  // writer prints it as `"runtime": null`.
  v.runtime = base::JsonValue(nullptr);
  // Given as z, a and written as a, z: members of a free JSON object come out by key, while the
  // record's own members keep a fixed order.
  v.zelk = base::JsonObject{{"z", 1}, {"a", true}};
  ASSERT_TRUE(write_registry_version_file(dir.path() / "v.json", v, true));
  const std::string text = zelk::testing::read_file(dir.path() / "v.json");
  // Empty lists such as `tags` are written as [], but unset optionals such as `description` are
  // left out altogether. The text ends with a newline.
  const std::string expected =
      "{\n"
      "  \"skill_id\": \"acme/tool\",\n"
      "  \"owner\": \"acme\",\n"
      "  \"name\": \"tool\",\n"
      "  \"version\": \"1.0.0\",\n"
      "  \"digest\": \"" + v.digest + "\",\n"
      "  \"markdown\": \"---\\nname: tool\\ndescription: A small tool\\nsource:\\n  type: cli-tool\\n  command: echo\\n---\\nRuns echo.\\n\",\n"
      "  \"runner_names\": [],\n"
      "  \"source_type\": \"cli-tool\",\n"
      "  \"trust_tier\": \"community\",\n"
      "  \"maturity\": \"alpha\",\n"
      "  \"catalog_kind\": \"skill\",\n"
      "  \"catalog_audience\": \"public\",\n"
      "  \"catalog_visibility\": \"public\",\n"
      "  \"required_scopes\": [],\n"
      "  \"runtime\": null,\n"
      "  \"zelk\": {\n"
      "    \"a\": true,\n"
      "    \"z\": 1\n"
      "  },\n"
      "  \"tags\": [],\n"
      "  \"publisher\": {\n"
      "    \"kind\": \"publisher\",\n"
      "    \"id\": \"acme\",\n"
      "    \"handle\": \"acme\"\n"
      "  },\n"
      "  \"created_at\": \"2024-05-01T10:00:00.000Z\",\n"
      "  \"updated_at\": \"2024-05-01T10:00:00.000Z\"\n"
      "}\n";
  EXPECT_EQ(text, expected);
  EXPECT_EQ(zelk::testing::permission_bits(dir.path() / "v.json"), 0600u);

  // A null runtime reads back absent, so the record is no longer equal.
  auto back = read_registry_version_payload(text);
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->runtime);
  RegistrySkillVersion copy = v;
  EXPECT_EQ(copy, v);
  // An unset optional differs from one holding null, which is the difference the round trip above
  // brings about.
  copy.runtime.reset();
  EXPECT_NE(copy, v);
  // Restores the copy first, so `updated_at` alone accounts for the next inequality.
  copy = v;
  copy.updated_at = "later";
  EXPECT_NE(copy, v);
}

TEST(RegistryVersionFile, ExclusiveWritesNeverReplaceAndRewritesKeepTheMode) {
  zelk::testing::TempDir dir;
  const fs::path path = dir.path() / "1.0.0.json";
  RegistrySkillVersion v = testing::stored_version("acme", "tool", "1.0.0");
  ASSERT_TRUE(write_registry_version_file(path, v, true));
  const std::string before = zelk::testing::read_file(path);
  // Changes the content so that a replaced file could be told from the one first written.
  v.updated_at = "2025-01-01T00:00:00.000Z";
  auto again = write_registry_version_file(path, v, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "io error while writing " + path.string() + ": File exists (os error 17)");
  EXPECT_EQ(zelk::testing::read_file(path), before);

  // 0644 differs from the 0600 given to a new file, so the check below can tell a kept mode from a
  // reset one.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(write_registry_version_file(path, v, false));
  EXPECT_NE(zelk::testing::read_file(path).find("2025-01-01"), std::string::npos);
  EXPECT_EQ(zelk::testing::permission_bits(path), 0644u);

  // JSON has no infinity, so serialization fails. The path is new, which rules out the exclusive
  // flag as the cause, and no file may appear there.
  v.runtime = base::JsonValue(std::numeric_limits<double>::infinity());
  auto refused = write_registry_version_file(dir.path() / "2.json", v, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "failed to serialize registry JSON at " + (dir.path() / "2.json").string() +
                                           ": non-finite numbers are not valid JSON");
  EXPECT_FALSE(fs::exists(dir.path() / "2.json"));
  // Covers the refused, the replacing and the unserializable write together: none may leave a
  // temporary file behind.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".tmp."), std::string::npos) << e.path();
}

}  // namespace
}  // namespace zelk::registry
