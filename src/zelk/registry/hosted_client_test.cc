/*
 * Pins the request texts and acquisition rules of the hosted registry client. The first tests
 * compare built URLs, routes, bodies and base URLs with literal strings and send nothing. The
 * later ones drive `acquire_registry_skill` from a reference to a candidate or refusal: first with
 * input refused before sending, then against a local store in a temporary directory, last against
 * a Python peer in a private network. Both kinds of source must meet the same rule, that an answer
 * naming another skill or version than the one asked for yields an error and no candidate.
 */
#include "zelk/registry/hosted_client.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/adapters/http_network_testing.h"
#include "zelk/base/json_content.h"
#include "zelk/process/python_peer_testing.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;

// Folds both outcomes into one string, "url | route" or the error's message, so a table can list
// accepted and refused input side by side.
std::string shown(const std::expected<HostedRegistryRequest, RegistryClientError>& request) {
  return request ? request->url + " | " + request->route : request.error().message();
}

// The path is appended to the base as text and the result is then parsed, which explains the odd
// rows. With "?x=1" in the base, "/v1/skills" lands inside the query and q follows after "&"; with
// "#frag" it lands in the fragment, which the URL keeps and the route drops. The "/api/" row keeps
// its double slash because trimming belongs to the client builder, not to this function. A limit
// of 0 is sent as it is.
TEST(HostedRegistryRequests, SearchUrlsCarryTheQueryAsFormPairs) {
  struct Case {
    std::string base, query;
    uint64_t limit;
    std::string expected;
  } cases[] = {
      {"https://reg.example", "two words", 20,
       "https://reg.example/v1/skills?q=two+words&limit=20 | /v1/skills?q=two+words&limit=20"},
      {"https://reg.example", " \t ", 5, "https://reg.example/v1/skills?limit=5 | /v1/skills?limit=5"},
      {"https://reg.example/api/", " a&b=c ", 0,
       "https://reg.example/api//v1/skills?q=a%26b%3Dc&limit=0 | /api//v1/skills?q=a%26b%3Dc&limit=0"},
      {"https://reg.example?x=1", "q", 3,
       "https://reg.example/?x=1/v1/skills&q=q&limit=3 | /?x=1/v1/skills&q=q&limit=3"},
      {"https://reg.example#frag", "q", 3,
       "https://reg.example/?q=q&limit=3#frag/v1/skills | /?q=q&limit=3"},
      {"https://[", "q", 3, "invalid runtime HTTP url: invalid IPv6 address"},
  };
  for (const auto& c : cases) EXPECT_EQ(shown(hosted_search_request(c.base, c.query, c.limit)), c.expected) << c.base;
}

// The name and version are joined with "@" before escaping, so they form one segment: "my.tool"
// and "1.0.0" become "my%2Etool%401%2E0%2E0", dots included. An id without a slash, or with ".."
// as its name, is refused before a URL exists, so a reference cannot climb out of the skills path.
TEST(HostedRegistryRequests, ReadPathsEscapeEachSegment) {
  struct Case {
    std::string skill_id;
    std::optional<std::string> version;
    std::string expected;
  } cases[] = {
      {"acme/tool", std::nullopt, "https://r.example/v1/skills/acme/tool | /v1/skills/acme/tool"},
      {"acme/my.tool", "1.0.0",
       "https://r.example/v1/skills/acme/my%2Etool%401%2E0%2E0 | /v1/skills/acme/my%2Etool%401%2E0%2E0"},
      {"a b/t", std::nullopt, "https://r.example/v1/skills/a%20b/t | /v1/skills/a%20b/t"},
      {"acme", std::nullopt, "invalid registry skill id 'acme'. Expected '<owner>/<name>'."},
      {"acme/..", std::nullopt, "invalid registry skill id 'acme/..'. Expected '<owner>/<name>'."},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shown(hosted_read_request("https://r.example", c.skill_id, c.version)), c.expected) << c.skill_id;
}

// The spaces around the id must survive into the body, and a missing version is written as an
// explicit null rather than left out.
TEST(HostedRegistryRequests, AcquireBodyKeepsTheIdAsGiven) {
  EXPECT_EQ(hosted_acquire_body(" inst_1 ", "1.0.0"), R"({"channel":"cli","installation_id":" inst_1 ","version":"1.0.0"})");
  EXPECT_EQ(hosted_acquire_body("inst_1", std::nullopt), R"({"channel":"cli","installation_id":"inst_1","version":null})");
}

TEST(HostedRegistryClient, BaseUrlLosesOneTrailingSlashAndMustBeHttp) {
  const base::Environment env;
  struct Case {
    std::string url, expected;
  } cases[] = {
      {"https://r.example/", "https://r.example"},
      {"https://r.example//", "https://r.example/"},
      {"http://r.example/api", "http://r.example/api"},
      {"ftp://r.example", "unsupported runtime HTTP url scheme 'ftp': only http and https are allowed"},
      {"not a url", "invalid runtime HTTP url: relative URL without a base"},
  };
  for (const auto& c : cases) {
    auto client = build_hosted_registry_client(c.url, env);
    EXPECT_EQ(client ? client->base_url : client.error().message(), c.expected) << c.url;
  }
}

// Refusals that come before anything is sent: the installation id first,
// then the client, the blank id and the skill id of the reference.
TEST(AcquireRegistrySkill, HostedRefusalsBeforeAnyRequest) {
  // The first row is wrong twice, in scheme and in missing id, and expects the usage error, which
  // proves the id is looked for first. An id that is present but blank, from the environment or
  // given as "", passes that step and fails later with the ordinary failure. In the last row the
  // prefix and "@1.0.0" are taken off before the id is judged, so the message names just 'acme'.
  struct Case {
    std::string url;
    base::Environment::Map env;
    std::optional<std::string> installation_id;
    std::string reference;
    RegistryCommandError expected;
  } cases[] = {
      {"ftp://x", {}, std::nullopt, "acme/tool", RegistryCommandError::usage("remote registry install requires --installation-id")},
      {"https://r.invalid", {{"ZELK_INSTALLATION_ID", " \t"}}, std::nullopt, "acme/tool",
       RegistryCommandError::failure("remote registry installs require an installation id")},
      {"https://r.invalid", {}, "", "acme/tool",
       RegistryCommandError::failure("remote registry installs require an installation id")},
      {"ftp://x", {{"ZELK_INSTALLATION_ID", "inst_1"}}, std::nullopt, "acme/tool",
       RegistryCommandError::failure("unsupported runtime HTTP url scheme 'ftp': only http and https are allowed")},
      {"https://r.invalid", {}, "inst_1", "registry:acme@1.0.0",
       RegistryCommandError::failure("invalid registry skill id 'acme'. Expected '<owner>/<name>'.")},
  };
  for (const auto& c : cases) {
    auto acquired = acquire_registry_skill(RegistryAcquireRequest{c.reference, std::nullopt, c.installation_id},
                                           RemoteRegistryTarget{c.url}, base::Environment(c.env));
    // Reading error() of an expected that holds a value is undefined, so the test must stop here
    // on an unexpected success.
    ASSERT_FALSE(acquired) << c.url;
    EXPECT_EQ(acquired.error(), c.expected) << c.url;
  }
}

TEST(AcquireRegistrySkill, LocalStoreGivesACandidateWithTheTargetAuthority) {
  zelk::testing::TempDir dir;
  const fs::path root = dir.path() / "store";
  testing::store_version(root, testing::stored_version("acme", "tool", "1.0.0"));
  const RegistryTarget target = LocalRegistryTarget{root, std::nullopt, false};
  // A local target never looks for an installation id.
  auto acquired = acquire_registry_skill(RegistryAcquireRequest{"acme/tool", "1.0.0", std::nullopt}, target,
                                         base::Environment());
  ASSERT_TRUE(acquired) << acquired.error().message;
  const RegistryInstallCandidate& c = acquired->candidate;
  // The candidate keeps the reference as typed, without the version, since that was passed
  // separately.
  EXPECT_EQ(c.ref, "acme/tool");
  EXPECT_EQ(c.skill_id, "acme/tool");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.source, "zelk-registry");
  EXPECT_EQ(c.source_label, "zelk registry");
  EXPECT_EQ(c.markdown, testing::kSkillMarkdown);
  ASSERT_TRUE(c.source_authority);
  // The authority is built from the canonical path, so the expectation must resolve links too; a
  // temporary directory reached through a symlink would otherwise compare unequal.
  EXPECT_EQ(c.source_authority->text(), "local:" + fs::canonical(root).string());
  EXPECT_FALSE(acquired->hosted);

  // The store itself exists and is readable here, so the refusal comes from the absent skill
  // alone.
  auto missing = acquire_registry_skill(RegistryAcquireRequest{"acme/other", std::nullopt, std::nullopt}, target,
                                        base::Environment());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), RegistryCommandError::failure("registry skill not found: acme/other"));
}

// A version file that lies under one skill but declares another is refused,
// whether asked for by id, by bare name or by a nested step's resolution,
// before any candidate exists.
TEST(AcquireRegistrySkill, LocalStoreRefusesAVersionFileOfAnotherSkill) {
  zelk::testing::TempDir dir;
  const fs::path root = dir.path() / "store";
  testing::store_version(root, testing::stored_version("acme", "tool", "1.0.0"));
  testing::store_version_under(root, "acme/tool", testing::stored_version("acme", "other", "2.0.0"));
  const RegistryTarget target = LocalRegistryTarget{root, std::nullopt, false};
  struct Case {
    std::string reference;
    std::optional<std::string> version;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"acme/tool@1.0.0", std::nullopt, ""},
      {"acme/tool", "1.0.0", ""},
      {"acme/tool", std::nullopt, "registry returned acme/other@2.0.0 when acme/tool was requested"},
      {"acme/tool@2.0.0", std::nullopt, "registry returned acme/other@2.0.0 when acme/tool@2.0.0 was requested"},
      {"registry:tool", "2.0.0", "registry returned acme/other@2.0.0 when acme/tool@2.0.0 was requested"},
  };
  for (const auto& c : cases) {
    auto acquired =
        acquire_registry_skill(RegistryAcquireRequest{c.reference, c.version, std::nullopt}, target, base::Environment());
    if (c.refusal.empty()) {
      ASSERT_TRUE(acquired) << c.reference << ": " << acquired.error().message;
      EXPECT_EQ(acquired->candidate.skill_id, "acme/tool");
      EXPECT_EQ(acquired->candidate.version, "1.0.0");
      continue;
    }
    ASSERT_FALSE(acquired) << c.reference;
    EXPECT_EQ(acquired.error(), RegistryCommandError::failure(c.refusal)) << c.reference;

    // Repeats the two steps by hand to show where the refusal arises: resolution succeeds even for
    // the planted file, and `local_install_candidate` turns it down, here without any authority to
    // judge by.
    auto resolved = resolve_registry_ref(root, c.reference, RegistryResolveOptions{c.version, std::nullopt});
    // The outer result says whether the store could be read, the inner one whether something was
    // found. Both must hold before the double dereference below.
    ASSERT_TRUE(resolved && *resolved) << c.reference;
    auto candidate = local_install_candidate(c.reference, std::move(**resolved), std::nullopt);
    ASSERT_FALSE(candidate) << c.reference;
    EXPECT_EQ(candidate.error().message(), c.refusal);
  }
}

// Against tests/support/registry_peer.py in a private network: the acquire
// route names the skill alone and the version travels in the body (the
// reference's, or --version over it); an answer of another skill or another
// version than the one asked for is refused.
TEST(AcquireRegistrySkill, HostedAsksForTheSkillAloneAndRefusesSubstitutes) {
  // The variable marks a run already inside the private network. Without it the test hands over to
  // the rerun and returns, so the body below runs only on the inside.
  if (std::getenv(adapters::loopback::kInsideVariable) == nullptr) {
    adapters::loopback::rerun_inside_private_network();
    return;
  }
  zelk::testing::TempDir dir;
  const fs::path store = dir.path() / "hosted";
  for (const char* version : {"1.0.0", "2.0.0"}) testing::store_version(store, testing::stored_version("acme", "tool", version));
  testing::store_version(store, testing::stored_version("acme", "other", "2.0.0"));
  testing::OpensslSigner signer;
  process::testing::PythonPeer peer("registry_peer.py",
                                    {store.string(), signer.key_path(), (dir.path() / "log.json").string(), "8080"});
  // No request goes out until the peer has printed its ready line.
  ASSERT_TRUE(peer.first_line().starts_with("ready ")) << peer.first_line();
  // The client refuses private addresses, so the peer is reached at one outside those ranges. The
  // trailing slash must vanish, or the logged targets below would start with two.
  const RegistryTarget target = RemoteRegistryTarget{"http://100.128.0.1:8080/"};
  auto acquire = [&](const std::string& reference, const std::optional<std::string>& version) {
    return acquire_registry_skill(RegistryAcquireRequest{reference, version, "inst_1"}, target, base::Environment());
  };

  // The second row gives two versions, and the separate 2.0.0 beats the 1.0.0 in the reference.
  // The third gives none, so the registry chooses and answers with 2.0.0.
  struct Asked {
    std::string reference;
    std::optional<std::string> version;
    std::string answered;
  } asked[] = {
      {"acme/tool@1.0.0", std::nullopt, "acme/tool@1.0.0"},
      {"acme/tool@1.0.0", "2.0.0", "acme/tool@2.0.0"},
      {"registry:acme/tool", std::nullopt, "acme/tool@2.0.0"},
  };
  for (const auto& a : asked) {
    auto acquired = acquire(a.reference, a.version);
    ASSERT_TRUE(acquired) << a.reference << ": " << acquired.error().message;
    EXPECT_EQ(*acquired->candidate.skill_id + "@" + *acquired->candidate.version, a.answered);
    // The reference stays exactly as asked, prefix and version included, even when another version
    // won.
    EXPECT_EQ(acquired->candidate.ref, a.reference);
  }
  // Read before the substitution cases, because the whole log is compared and their requests must
  // not be in it.
  auto log = base::parse_json_content(zelk::testing::read_file(dir.path() / "log.json"));
  ASSERT_TRUE(log);
  std::vector<std::string> sent;
  for (const auto& request : log->as_array()) {
    std::string line;
    // The parts are joined in the order the members come in the logged object, so the expected
    // lines rely on the target standing before the body.
    for (const auto& [key, value] : request.as_object())
      if (key == "target" || key == "body") line += (line.empty() ? "" : " ") + value.as_string();
    sent.push_back(line);
  }
  EXPECT_EQ(sent, (std::vector<std::string>{
                      R"(/v1/skills/acme/tool/acquire {"channel":"cli","installation_id":"inst_1","version":"1.0.0"})",
                      R"(/v1/skills/acme/tool/acquire {"channel":"cli","installation_id":"inst_1","version":"2.0.0"})",
                      R"(/v1/skills/acme/tool/acquire {"channel":"cli","installation_id":"inst_1","version":null})"}));

  // The first row answers with the right skill in the wrong version. The second asks for no
  // version, so only the skill can differ, and the message leaves the version out of what was
  // requested.
  struct Substituted {
    std::string substitute;
    std::string reference;
    std::string refusal;
  } substitutions[] = {
      {R"({"skill_id": "acme/tool", "version": "1.0.0"})", "acme/tool@2.0.0",
       "registry returned acme/tool@1.0.0 when acme/tool@2.0.0 was requested"},
      {R"({"skill_id": "acme/other", "version": "2.0.0"})", "acme/tool",
       "registry returned acme/other@2.0.0 when acme/tool was requested"},
  };
  for (const auto& s : substitutions) {
    // The peer answers with this record in place of the version asked for; each round overwrites
    // the last one.
    zelk::testing::write_file(store / "_acquire_substitute.json", s.substitute);
    auto acquired = acquire(s.reference, std::nullopt);
    ASSERT_FALSE(acquired) << s.reference;
    EXPECT_EQ(acquired.error(), RegistryCommandError::failure(s.refusal));
  }
}

}  // namespace
}  // namespace zelk::registry
