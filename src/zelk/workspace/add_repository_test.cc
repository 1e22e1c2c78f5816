/*
 * Checks the two halves of `zelk add` that need no network: telling a repository URL from a skill
 * reference and rewriting it to canonical form, then decoding the JSON answer of the index. The
 * cases are literal strings held in tables, and a failing row prints its input. The refusal cases
 * compare whole messages with line and column, so their numbers depend on the exact spacing of the
 * input strings.
 */
#include "zelk/workspace/add_repository.h"

#include <gtest/gtest.h>

namespace zelk::workspace {
namespace {

TEST(RepositoryUrl, FormTestAndNormalisation) {
  struct Case {
    const char* argument;
    bool is_repository;
    const char* canonical;  // nullptr: refused
  } cases[] = {
      {"https://github.com/acme/tools", true, "https://github.com/acme/tools"},
      {"http://github.com/acme/tools", true, "https://github.com/acme/tools"},
      {"github.com/acme/tools", true, "https://github.com/acme/tools"},
      {"  github.com/acme/tools.git  ", true, "https://github.com/acme/tools.git"},
      {"https://github.com/acme/tools/tree/main/skills?x=1#frag", true, "https://github.com/acme/tools"},
      {"https://github.com//acme//tools/", true, "https://github.com/acme/tools"},
      {"https://github.com/acme/t%20x", true, "https://github.com/acme/t%20x"},
      {"https://github.com/a b/c", true, "https://github.com/a%20b/c"},
      {"https://user:pw@github.com:8443/acme/tools", false, "https://github.com/acme/tools"},
      {"github.com/acme", false, nullptr},
      {"GitHub.com/acme/tools", false, nullptr},
      {"HTTPS://github.com/acme/tools", false, nullptr},
      {"https://gitlab.com/acme/tools", false, nullptr},
      {"https://github.com.evil.test/acme/tools", false, nullptr},
      {"acme/tools", false, nullptr},
      {"", false, nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_repository_url(c.argument), c.is_repository) << c.argument;
    auto normalized = normalize_repository_url(c.argument);
    if (c.canonical == nullptr) {
      EXPECT_FALSE(normalized.has_value()) << c.argument;
      continue;
    }
    // A miss must end the test here, since the next check dereferences the optional.
    ASSERT_TRUE(normalized.has_value()) << c.argument;
    EXPECT_EQ(normalized->canonical_url, c.canonical) << c.argument;
  }
  auto split = normalize_repository_url("github.com/acme/tools.git/blob/x");
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->owner, "acme");
  EXPECT_EQ(split->repo, "tools.git");
}

TEST(SuccessEnvelope, ReadsTheIndexAnswer) {
  // Objects and positional arrays are both accepted. The second listing gives its values in the
  // declaration order of IndexedListing. Unknown keys such as `extra` are skipped, and the blank
  // after the last brace is allowed.
  auto answer = read_success_envelope(R"({"status": "success", "extra": {}, "repo": {"owner": "o", "repo": "r",
      "ref": "main", "sha": "abc", "x": 1}, "listings": [{"owner": "o", "name": "n", "skill_id": "o/n",
      "version": "1.0.0", "permalink": "p", "trust_tier": {"verified": null}, "skill_path": "skills/n",
      "digest_unchanged": true, "more": null}, ["o", "m", "o/m", "2", "q", "community", "skills/m", false]]} )");
  ASSERT_TRUE(answer.has_value()) << answer.error().to_string();
  EXPECT_TRUE(answer->warnings.empty());
  ASSERT_EQ(answer->listings.size(), 2u);
  EXPECT_EQ(answer->listings[0].trust_tier, registry::TrustTier::kVerified);
  EXPECT_EQ(answer->listings[1].trust_tier, registry::TrustTier::kCommunity);
  EXPECT_EQ(answer->listings[1].skill_path, "skills/m");

  // Here the envelope itself is positional: status, repo, listings, warnings. A null skill_path
  // reads as no value in both forms.
  auto warnings = read_success_envelope(
      R"(["success", ["o", "r", "main", "abc"], [], [{"code": "c", "detail": "d", "skill_path": null}, [null, "e", "f"], ["s", "g", "h"]]])");
  ASSERT_TRUE(warnings.has_value()) << warnings.error().to_string();
  ASSERT_EQ(warnings->warnings.size(), 3u);
  EXPECT_FALSE(warnings->warnings[0].skill_path.has_value());
  EXPECT_FALSE(warnings->warnings[1].skill_path.has_value());
  EXPECT_EQ(warnings->warnings[2].skill_path, "s");

  // The status prefix has 22 characters and this fragment 59, so the closing brace of the first
  // case is character 82, which is where the missing field is reported.
  const std::string repo = R"("repo": {"owner": "o", "repo": "r", "ref": "m", "sha": "s"})";
  const std::string listing = R"({"owner": "o", "name": "n", "skill_id": "i", "version": "v", "permalink": "p",
      "skill_path": "s", "digest_unchanged": false, "trust_tier": )";
  struct Case {
    std::string body;
    std::string message;
  } cases[] = {
      {R"({"status": "success", )" + repo + "}", "missing field `listings` at line 1 column 82"},
      {R"({"Status": "success", )" + repo + R"(, "listings": []})", "missing field `status` at line 1 column 98"},
      {R"({"status": "success", )" + repo + R"(, "listings": [)" + listing + R"("VERIFIED"}]})",
       "unknown variant `VERIFIED`, expected one of `first_party`, `verified`, `community` at line 2 column 76"},
      {R"({"status": "success", )" + repo + R"(, "listings": [)" + listing + R"("verified"}], "listings": []})",
       "duplicate field `listings` at line 2 column 90"},
      {R"(["success", ["o", "r", "m"]])",
       "invalid length 3, expected struct IndexedRepo with 4 elements at line 1 column 27"},
      {R"(["success", ["o", "r", "m", "s"], [], [], 5])", "trailing characters at line 1 column 43"},
      {"7", "invalid type: integer `7`, expected struct SuccessEnvelope at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto refused = read_success_envelope(c.body);
    ASSERT_FALSE(refused.has_value()) << c.body;
    EXPECT_EQ(refused.error().to_string(), c.message) << c.body;
  }
}

}  // namespace
}  // namespace zelk::workspace
