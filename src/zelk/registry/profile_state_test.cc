/*
 * Checks the digest comparison alone, then whole restores in temporary directories, comparing
 * complete error messages and the resulting files. The cases pin down that a refused restore
 * writes nothing, that an existing manifest wins over any state, and that links are not followed
 * on the way to the state or the manifest.
 */
#include "zelk/registry/profile_state.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/digest.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Leading spaces and trailing blank lines are deliberate content: a restore that trimmed the
// document would fail the byte comparison.
const std::string kDocument = "  runners:\n    main: {}\n\n";

TEST(ProfileState, DigestMatchingIsExactWithOrWithoutPrefix) {
  const std::string computed = base::sha256_prefixed_hex(kDocument);
  // Seven characters are "sha256:", which leaves the bare hexadecimal digest.
  const std::string bare = computed.substr(7);
  std::string upper = bare;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(profile_digest_matches(computed, computed));
  EXPECT_TRUE(profile_digest_matches(bare, computed));
  EXPECT_FALSE(profile_digest_matches(upper, computed));
  EXPECT_FALSE(profile_digest_matches("sha256:" + upper, computed));
  EXPECT_FALSE(profile_digest_matches("", computed));
}

TEST(ProfileState, RestoresTheDocumentOrRefusesWithItsMessage) {
  const std::string computed = base::sha256_prefixed_hex(kDocument);
  std::string upper = computed.substr(7);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The same text as `kDocument`, written as a JSON string; the two must change together, or the
  // digests in the table stop matching.
  const std::string document_json = "\"  runners:\\n    main: {}\\n\\n\"";
  // Each row is one state file and its outcome. The two accepted digest rows also swap the member
  // order, which must not matter. In the "bad json" row the text is 11 characters long, hence
  // column 11 in the message.
  struct Case {
    const char* name;
    std::string state;  // empty: no profile.json
    std::string result;  // "restored" or the message with {} for the state path
  } cases[] = {
      {"bare digest", "{\"profile\":{\"document\":" + document_json + ",\"digest\":\"" + computed.substr(7) + "\"}}",
       "restored"},
      {"prefixed digest", "{\"profile\":{\"digest\":\"" + computed + "\",\"document\":" + document_json + "}}",
       "restored"},
      {"no digest", "{\"profile\":{\"document\":" + document_json + "}}", "restored"},
      {"number digest", "{\"profile\":{\"document\":" + document_json + ",\"digest\":7}}", "restored"},
      {"upper-case digest", "{\"profile\":{\"document\":" + document_json + ",\"digest\":\"" + upper + "\"}}",
       "profile state {} digest mismatch: expected " + upper + ", received " + computed},
      {"blank document", "{\"profile\":{\"document\":\" \\n\\t\"}}", "profile state {} is missing profile document"},
      {"document not text", "{\"profile\":{\"document\":1}}", "profile state {} is missing profile document"},
      {"profile array", "{\"profile\":[]}", "profile state {} is missing profile data"},
      {"not an object", "[]", "profile state {} is missing profile data"},
      {"bad json", "{\"profile\":", "failed to parse profile state {}: EOF while parsing a value at line 1 column 11"},
      {"missing", "", "failed to read profile state {}: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case keeps a manifest restored by one row from satisfying the
    // next.
    TempDir dir;
    const fs::path state = dir.path() / ".zelk" / "profile.json";
    if (!c.state.empty()) write_file(state, c.state);
    auto restored = restore_runner_manifest(dir.path());
    std::string expected = c.result;
    // The state path is known only once the directory exists, so the placeholder is filled in
    // here.
    if (size_t at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, state.string());
    EXPECT_EQ(restored ? "restored" : restored.error(), expected) << c.name;
    if (restored) {
      EXPECT_EQ(read_file(dir.path() / "X.yaml"), kDocument) << c.name;
    } else {
      EXPECT_FALSE(fs::exists(dir.path() / "X.yaml")) << c.name;
    }
  }
}

TEST(ProfileState, AnExistingManifestIsLeftAloneEvenWithoutState) {
  TempDir dir;
  write_file(dir.path() / "X.yaml", "mine\n");
  // The state is not even JSON, so success shows that it was never parsed once the manifest was
  // found.
  write_file(dir.path() / ".zelk" / "profile.json", "not json");
  EXPECT_TRUE(restore_runner_manifest(dir.path()));
  EXPECT_EQ(read_file(dir.path() / "X.yaml"), "mine\n");
}

TEST(ProfileState, PlantedLinksAreNeverFollowed) {
  TempDir dir;
  const fs::path skill = dir.path() / "skill";
  // This state is valid and would restore if reached, so the refusal below can only come from the
  // link at ".zelk".
  write_file(dir.path() / "elsewhere" / "profile.json",
             "{\"profile\":{\"document\":\"runners: {}\\n\"}}");
  fs::create_directories(skill);
  fs::create_symlink(dir.path() / "elsewhere", skill / ".zelk");
  auto restored = restore_runner_manifest(skill);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "failed to read profile state " + (skill / ".zelk/profile.json").string() +
                                  ": Not a directory (os error 20)");

  // A dangling link named X.yaml cannot be stat'ed, so a restore is tried and refused.
  fs::remove(skill / ".zelk");
  write_file(skill / ".zelk" / "profile.json", "{\"profile\":{\"document\":\"runners: {}\\n\"}}");
  fs::create_symlink(dir.path() / "target.yaml", skill / "X.yaml");
  restored = restore_runner_manifest(skill);
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "failed to restore runner manifest " + (skill / "X.yaml").string() +
                                  ": file already exists with different content");
  // Nothing may have been written through the link to its target.
  EXPECT_FALSE(fs::exists(dir.path() / "target.yaml"));
}

}  // namespace
}  // namespace zelk::registry
