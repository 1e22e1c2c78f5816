/*
 * Tests the command at three depths: the trust signals of a local search summary, the text of the
 * JSON writer, and whole runs against a store in a temporary directory. The whole runs go through
 * a fixture whose gate records each staged directory, so a test can look afterwards at what became
 * of it. No network is needed, because the one hosted publish is refused at its options.
 */
#include "zelk/registry/registry_command.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using testing::stored_version;
using testing::store_version;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Writes one "id=status:value" line per signal, so a single comparison covers number, order,
// status and value. Display labels are not compared.
std::string signals_of(const RegistrySkillSummary& s) {
  std::string out;
  for (const auto& t : s.trust_signals) out += t.id + "=" + t.status + ":" + t.value + "\n";
  return out;
}

// Starts from a version that claims nothing, then makes one that claims as much as it can, and
// finally breaks its profile binding in two ways.
TEST(LocalSearchSummary, OnlyRecomputedDigestsAreVerified) {
  RegistrySkillVersion plain = stored_version("acme", "tool", "1.0.0");
  RegistrySkillSummary s = local_search_summary(plain, std::nullopt);
  EXPECT_EQ(s.profile_mode, RegistryProfileMode::kPortable);
  EXPECT_EQ(s.profile_trust_tier, std::nullopt);
  EXPECT_EQ(s.source, "zelk-registry");
  EXPECT_EQ(s.install_command, "zelk add acme/tool@1.0.0");
  // The stored digest has no prefix, so this also checks that rendering adds "sha256:". The
  // publisher has no attestation and no display name, so the status is "not_declared" and the
  // value falls back to "acme".
  EXPECT_EQ(signals_of(s), "digest=verified:sha256:" + plain.digest + "\n"
                           "trust_tier=declared:community\n"
                           "publisher=not_declared:acme\n"
                           "provenance=not_declared:no source attestation\n"
                           "source_type=declared:cli-tool\n"
                           "scopes=not_declared:none declared\n"
                           "runtime=not_declared:none declared\n"
                           "runner_metadata=not_declared:portable agent runner\n");

  RegistrySkillVersion claimed = plain;
  // The markdown is still that of plain, so a digest of other text cannot match it and the signal
  // must drop to "declared".
  claimed.digest = base::sha256_prefixed_hex("something else");
  claimed.trust_tier = TrustTier::kVerified;
  claimed.publisher.display_name = "Acme Corp";
  claimed.attestations = {{"publisher", "acme", "verified", "Acme", std::nullopt, std::nullopt, std::nullopt}};
  claimed.source_metadata = RegistrySourceMetadata{"github", "acme/repo", "https://x", "SKILL.md", std::nullopt, "main",
                                                   "abc123", "main", "push", true, true, std::nullopt, std::nullopt,
                                                   std::nullopt};
  claimed.required_scopes = {"repo:read", "net"};
  claimed.runtime = base::JsonValue(base::JsonObject{{"node", "20"}});
  claimed.profile_document = std::string(testing::kProfile);
  // This digest really is computed from the document, which makes the binding the one claim that
  // ends up "verified". It is stored bare, while the mismatch case further down uses the prefixed
  // form.
  claimed.profile_digest = base::sha256_hex(*claimed.profile_document);
  claimed.runner_names = {"main"};
  // The URL has a trailing slash and a query, and the run command is expected to name the registry
  // without either.
  s = local_search_summary(claimed, "https://reg.example/?x=1");
  EXPECT_EQ(s.profile_mode, RegistryProfileMode::kProfiled);
  EXPECT_EQ(s.profile_trust_tier, TrustTier::kVerified);
  EXPECT_EQ(s.run_command, "zelk skill acme/tool@1.0.0 --registry https://reg.example");
  EXPECT_EQ(signals_of(s), "digest=declared:" + claimed.digest + "\n"
                           "trust_tier=declared:verified\n"
                           "publisher=declared:Acme Corp\n"
                           "provenance=declared:github:acme/repo@abc123\n"
                           "source_type=declared:cli-tool\n"
                           "scopes=declared:repo:read, net\n"
                           "runtime=declared:declared in skill metadata\n"
                           "runner_metadata=verified:1 runner(s), binding sha256:" + *claimed.profile_digest + "\n");

  claimed.profile_digest = base::sha256_prefixed_hex("another profile");
  EXPECT_EQ(local_search_summary(claimed, std::nullopt).trust_signals.back().status, "declared");
  // With the document gone there is nothing to hash. The digest is still there, so the status is
  // "declared" and not "not_declared".
  claimed.profile_document.reset();
  EXPECT_EQ(local_search_summary(claimed, std::nullopt).trust_signals.back().status, "declared");
}

// Pins down which members are left out when absent, which are written as empty arrays and which
// are written as null.
TEST(RegistryCommandJson, MembersFollowTheirRules) {
  // Description, version, digest and trust signals are left unset and must not appear in the text,
  // while the empty runner_names, required_scopes and tags are still written as arrays.
  RegistrySkillSummary bare;
  bare.skill_id = "acme/tool";
  bare.name = "tool";
  bare.owner = "acme";
  bare.source_type = "agent";
  bare.install_command = "i";
  bare.run_command = "r";
  auto search = write_registry_command_json(RegistrySearchResult{"remote", "Q", {bare}});
  ASSERT_TRUE(search);
  EXPECT_EQ(*search,
            "{\n  \"status\": \"success\",\n  \"registry\": {\n    \"action\": \"search\",\n    \"source\": \"remote\",\n"
            "    \"query\": \"Q\",\n    \"results\": [\n      {\n        \"skill_id\": \"acme/tool\",\n"
            "        \"name\": \"tool\",\n        \"owner\": \"acme\",\n        \"source_type\": \"agent\",\n"
            "        \"profile_mode\": \"portable\",\n        \"runner_names\": [],\n        \"required_scopes\": [],\n"
            "        \"tags\": [],\n        \"trust_tier\": \"community\",\n        \"install_command\": \"i\",\n"
            "        \"run_command\": \"r\"\n      }\n    ]\n  }\n}\n");

  // The "kind" member tells a reader which alternative a resolution holds; here it must come first
  // and read "local".
  RegistryResolution local;
  local.markdown = "m";
  local.skill_id = "acme/tool";
  local.name = "tool";
  local.version = "1";
  local.digest = "d";
  local.source = "zelk-registry";
  local.source_label = "zelk registry";
  local.source_type = "agent";
  local.install_command = "i";
  local.run_command = "r";
  auto resolved = write_registry_command_json(RegistryResolveResult{"local", "tool", local});
  ASSERT_TRUE(resolved);
  EXPECT_NE(resolved->find("\"resolution\": {\n      \"kind\": \"local\",\n      \"markdown\": \"m\",\n"
                           "      \"runner_names\": [],\n      \"skill_id\": \"acme/tool\""),
            std::string::npos)
      << *resolved;

  // Two rules in one object: empty attestations are written as an array, while an unset
  // package_files is left out altogether.
  RegistrySkillDetail detail;
  detail.skill_id = "acme/tool";
  auto read = write_registry_command_json(RegistryReadResult{"remote", "acme/tool", detail});
  ASSERT_TRUE(read);
  EXPECT_NE(read->find("\"attestations\": [],"), std::string::npos);
  EXPECT_EQ(read->find("package_files"), std::string::npos);

  RegistryInstallResult install;
  // The byte 0xff cannot occur in UTF-8, so JSON cannot carry this path unchanged. The writer has
  // to fail instead of replacing the byte.
  install.skill_path = "/tmp/\xff/SKILL.md";
  auto broken = write_registry_command_json(
      RegistryInstallCommandResult{"local", "acme/tool", install, base::JsonValue(base::JsonObject{}), std::nullopt});
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "path contains invalid UTF-8 characters");
  install.skill_path = "/tmp/x/SKILL.md";
  // An install result writes absent values as null, unlike the search summary above, which leaves
  // them out.
  auto nulls = write_registry_command_json(
      RegistryInstallCommandResult{"local", "acme/tool", install, base::JsonValue(base::JsonObject{}), std::nullopt});
  ASSERT_TRUE(nulls);
  EXPECT_NE(nulls->find("\"skill_id\": null,\n      \"version\": null,"), std::string::npos) << *nulls;
  EXPECT_NE(nulls->find("\"profile_state_path\": null,"), std::string::npos) << *nulls;
}

// Each test gets its own temporary directory holding packages, stores and staging area, so runs do
// not see each other's files.
class RegistryCommandRun : public ::testing::Test {
 protected:
  RegistryCommandOptions options(RegistrySubcommand subcommand, std::string argument) const {
    RegistryCommandOptions o;
    o.subcommand = subcommand;
    o.argument = std::move(argument);
    // Selects the local store. A test that wants a hosted target has to reset this member and set
    // registry instead.
    o.registry_dir = (dir_.path() / "store").string();
    return o;
  }
  // The environment holds TMPDIR alone, so variables of the machine running the tests have no
  // influence, and staged copies land where a test can check for leftovers.
  std::expected<std::string, RegistryCommandError> run(const RegistryCommandOptions& o) {
    return run_registry_command(o, base::Environment({{"TMPDIR", (dir_.path() / "tmp").string()}}), dir_.path(), gate_);
  }

  TempDir dir_;
  std::vector<std::optional<fs::path>> staged_;
  // Records the directory before deciding, so refused runs are counted too. It refuses when X.yaml
  // ends with "# fail", and without a staged directory it passes and reads nothing.
  PublishHarnessGate gate_ = [this](const std::optional<fs::path>& dir) -> std::expected<HarnessRunSummary, RegistryCommandError> {
    staged_.push_back(dir);
    if (dir && zelk::testing::read_file(*dir / "X.yaml").ends_with("# fail\n"))
      return std::unexpected(RegistryCommandError::failure("Harness failed for x: y"));
    return not_declared_harness_summary();
  };
};

TEST_F(RegistryCommandRun, LocalSearchKeepsTheFirstMatchesInSkillIdOrder) {
  // Stored from 24 down to 0, the reverse of the expected output, so the order of creation cannot
  // make the test pass. Two-digit padding makes text order equal number order, and 25 matches
  // exceed the default limit of 20.
  for (int i = 24; i >= 0; --i) {
    store_version(dir_.path() / "store", stored_version("acme", fmt::format("tool-{:02}", i), "1.0.0"));
  }
  store_version(dir_.path() / "store", stored_version("zed", "other", "1.0.0"));
  // Blanks and capitals check that matching normalizes the query, while the heading must repeat it
  // as typed.
  auto found = run(options(RegistrySubcommand::kSearch, " TOOL "));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_TRUE(found->starts_with("\n  registry search   TOOL \n  source           local\n  results          20\n\n"
                                 "  - acme/tool-00@1.0.0\n"));
  // tool-19 is the twentieth and last entry kept, and tool-20 is the first one cut. zed/other is
  // missing because it does not match the query.
  EXPECT_NE(found->find("  - acme/tool-19@1.0.0\n"), std::string::npos);
  EXPECT_EQ(found->find("acme/tool-20"), std::string::npos);
  EXPECT_EQ(found->find("zed/other"), std::string::npos);
}

// Three publishes share one options object and one list of staged directories, so index 0 is the
// accepted run, 1 the refused one and 2 the hosted one. Settings left over from one run carry into
// the next.
TEST_F(RegistryCommandRun, TheGateSeesTheStagedPackageWhichIsAlwaysRemoved) {
  write_file(dir_.path() / "pkg/SKILL.md", std::string(testing::kSkillMarkdown));
  write_file(dir_.path() / "pkg/X.yaml", std::string(testing::kProfile));
  RegistryCommandOptions publish = options(RegistrySubcommand::kPublish, "pkg");
  publish.owner = "acme";
  ASSERT_TRUE(run(publish));
  ASSERT_EQ(staged_.size(), 1u);
  ASSERT_TRUE(staged_[0]);
  // The gate read files from this directory during the run, so its absence now shows that it was
  // removed after the gate had finished.
  EXPECT_FALSE(fs::exists(*staged_[0]));
  EXPECT_TRUE(fs::exists(dir_.path() / "store/acme/tool"));

  // A failing gate stops the publish; the staged copy goes all the same.
  write_file(dir_.path() / "failing/SKILL.md", std::string(testing::kSkillMarkdown));
  // The marker is the one difference from the package that passed, so the refusal can be put down
  // to the gate.
  write_file(dir_.path() / "failing/X.yaml", std::string(testing::kProfile) + "# fail\n");
  publish.argument = "failing";
  // A store path not used before: its absence at the end proves that the refused publish wrote
  // nothing.
  publish.registry_dir = (dir_.path() / "store2").string();
  auto refused = run(publish);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), RegistryCommandError::failure("Harness failed for x: y"));
  EXPECT_FALSE(fs::exists(*staged_[1]));
  EXPECT_FALSE(fs::exists(dir_.path() / "store2"));

  // A hosted publish runs the gate before refusing its local-only options.
  publish.argument = "pkg";
  publish.registry_dir.reset();
  // The owner set for the first run is still present, and it causes the refusal before a token is
  // looked up or a client is built.
  publish.registry = "https://registry.zelk.dev";
  auto hosted = run(publish);
  ASSERT_FALSE(hosted);
  EXPECT_EQ(hosted.error(),
            RegistryCommandError::usage("remote registry publish derives owner from zelk login; --owner is local-only"));
  // The third entry proves that the gate ran although the publish was then refused. The empty
  // staging area after it covers all three runs.
  EXPECT_EQ(staged_.size(), 3u);
  EXPECT_TRUE(fs::is_empty(dir_.path() / "tmp"));
}

}  // namespace
}  // namespace zelk::registry
