/*
 * Checks how the `skill` text of a graph step becomes a directory, a runner name and a source, or
 * a refusal with an exact message. The fixture lays out small skill packages on disk, and the
 * tests pass steps that name them to resolve_nested_registry_skill through the fixture's
 * `resolve`. Path cases come first, then broken definitions, then registry references against
 * stores signed inside the test. Expected messages and install paths are rebuilt in the tests, so
 * a change to the wording or the directory layout has to be made here too.
 */
#include "zelk/runner/nested_skill.h"

#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/file_io.h"
#include "zelk/base/digest.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using parser::SourceKind;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// The id is fixed at "s" because the expected messages below quote it as "graph step 's'". A
// nullopt skill stands for a step with no skill member, which is refused differently from an empty
// text.
parser::GraphStep step_naming(std::optional<std::string> skill, std::optional<std::string> runner = std::nullopt) {
  parser::GraphStep step;
  step.id = "s";
  step.skill = std::move(skill);
  step.runner = std::move(runner);
  return step;
}

// Yields one entry indented to sit under a "runners:" line that the caller writes first, so
// several results can be concatenated into one X.yaml. The default line is left out unless asked
// for, which lets a test build a file with no default, one or two.
std::string runner_yaml(const std::string& name, const std::string& type, bool is_default = false) {
  return "  " + name + ":\n    type: " + type + "\n    command: /bin/true\n" +
         (is_default ? "    default: true\n" : "");
}

// The graph directory lies one level below the temporary root, so packages can be placed inside it
// or beside it. "../triage" and the link "linked" both lead out of it.
class NestedSkill : public ::testing::Test {
 protected:
  // Both paths derive from dir_, and members are initialised in declaration order, so dir_ has to
  // stay declared ahead of them.
  NestedSkill() : root_(dir_.path()), graph_dir_(root_ / "graph") {
    fs::create_directories(graph_dir_);
    write_file(root_ / "triage" / "X.yaml", "runners:\n" + runner_yaml("main", "cli-tool"));
    // Two runners and no default: without a named runner there is nothing to choose by.
    write_file(graph_dir_ / "multi" / "X.yaml", "runners:\n" + runner_yaml("a", "cli-tool") + runner_yaml("b", "agent"));
    // The default is the second entry, so picking the first runner instead of the default would
    // give "a" and fail the test.
    write_file(graph_dir_ / "defaults" / "X.yaml",
               "runners:\n" + runner_yaml("a", "cli-tool") + runner_yaml("b", "agent", true));
    // Two defaults are as undecided as none, and the refusal test expects the same message for
    // both.
    write_file(graph_dir_ / "both" / "X.yaml",
               "runners:\n" + runner_yaml("a", "cli-tool", true) + runner_yaml("b", "agent", true));
    // There is no X.yaml here, so the name comes from the front matter and a step may not name a
    // runner.
    write_file(graph_dir_ / "plain" / "SKILL.md",
               "---\nname: plain-skill\nsource: {type: cli-tool, command: /bin/echo}\n---\nBody\n");
    // This text lacks front matter and would be refused if parsed, so the success of the
    // "profiled" case shows that X.yaml wins and SKILL.md is left alone.
    write_file(graph_dir_ / "profiled" / "SKILL.md", "not read when X.yaml is there");
    write_file(graph_dir_ / "profiled" / "X.yaml", "runners:\n" + runner_yaml("main", "agent"));
    fs::create_directories(graph_dir_ / "empty");
    write_file(root_ / "outside" / "X.yaml", "runners:\n" + runner_yaml("far", "cli-tool"));
    fs::create_directory_symlink(root_ / "outside", graph_dir_ / "linked");
  }

  // The default environment is empty, which leaves ZELK_REGISTRY_DIR unset; path cases need
  // nothing more.
  std::expected<ResolvedNestedSkill, adapters::RuntimeError> resolve(const parser::GraphStep& step,
                                                                     const RunEnvironment& env = {}) {
    return resolve_nested_registry_skill(graph_dir_, step, env);
  }

  // Kept first because root_ and graph_dir_ are computed from it.
  TempDir dir_;
  fs::path root_;
  fs::path graph_dir_;
};

// Path equality in std::filesystem compares the elements as written, so these cases also pin the
// spelling of the returned directory: "graph/../triage" must not come back shortened to "triage",
// nor "linked" replaced by its target.
TEST_F(NestedSkill, PathsResolveAgainstTheSkillDirectoryAndSelectARunner) {
  struct Case {
    std::optional<std::string> skill;
    std::optional<std::string> runner;
    fs::path dir;
    std::string name;
    SourceKind kind;
  };
  const Case cases[] = {
      {"../triage", std::nullopt, graph_dir_ / "../triage", "main", SourceKind::kCliTool},
      {(root_ / "triage").string(), std::nullopt, root_ / "triage", "main", SourceKind::kCliTool},
      {"multi", "b", graph_dir_ / "multi", "b", SourceKind::kAgent},
      {"defaults", std::nullopt, graph_dir_ / "defaults", "b", SourceKind::kAgent},
      {"defaults", "a", graph_dir_ / "defaults", "a", SourceKind::kCliTool},
      {"plain", std::nullopt, graph_dir_ / "plain", "plain-skill", SourceKind::kCliTool},
      {"profiled", std::nullopt, graph_dir_ / "profiled", "main", SourceKind::kAgent},
      // A linked directory is followed wherever it points, and named as written.
      {"linked", std::nullopt, graph_dir_ / "linked", "far", SourceKind::kCliTool},
      // A text that only looks like a registry reference in another case is a path.
      {"Registry:acme", std::nullopt, graph_dir_ / "Registry:acme", "r", SourceKind::kCliTool},
  };
  // The package has to exist before the loop resolves it; its name is an ordinary directory name
  // that happens to contain a colon.
  write_file(graph_dir_ / "Registry:acme" / "X.yaml", "runners:\n" + runner_yaml("r", "cli-tool"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skill.value_or("") + " runner " + c.runner.value_or("-"));
    auto resolved = resolve(step_naming(c.skill, c.runner));
    ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
    EXPECT_EQ(resolved->dir, c.dir);
    EXPECT_EQ(resolved->name, c.name);
    EXPECT_EQ(resolved->source.type, c.kind);
  }
}

// The last three cases have no X.yaml to read, so the refusal names the SKILL.md that would have
// declared the source. An empty skill text joins to the graph directory itself, giving
// graph/SKILL.md, while a nullopt skill is refused before a path is formed.
TEST_F(NestedSkill, RefusalsNameWhatIsMissing) {
  struct Case {
    std::optional<std::string> skill;
    std::optional<std::string> runner;
    std::string error;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "graph step 's' has no skill target"},
      {"multi", std::nullopt, "runner selection 'default' is not supported by the native runtime yet"},
      {"both", std::nullopt, "runner selection 'default' is not supported by the native runtime yet"},
      {"multi", "c", "runner selection 'c' is not supported by the native runtime yet"},
      {"plain", "main", "runner selection 'main' is not supported by the native runtime yet"},
      {"empty", std::nullopt, "skill file is missing at " + (graph_dir_ / "empty" / "SKILL.md").string()},
      {"nowhere", std::nullopt, "skill file is missing at " + (graph_dir_ / "nowhere" / "SKILL.md").string()},
      {"", std::nullopt, "skill file is missing at " + (graph_dir_ / "" / "SKILL.md").string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skill.value_or("<none>") + " runner " + c.runner.value_or("-"));
    auto resolved = resolve(step_naming(c.skill, c.runner));
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().message(), c.error);
  }
}

// Opening a FIFO for reading normally waits for a writer, and none comes here, so a plain blocking
// open would hang the test instead of failing it. The expected refusal carries the "invalid
// argument" system text.
TEST_F(NestedSkill, UnreadableOrMalformedDefinitionsAreRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((graph_dir_ / "empty" / "X.yaml").c_str(), 0600), 0);
  // Writing a README is enough to create the fifo-md directory, which mkfifo needs to exist.
  write_file(graph_dir_ / "fifo-md" / "README", "");
  ASSERT_EQ(::mkfifo((graph_dir_ / "fifo-md" / "SKILL.md").c_str(), 0600), 0);
  write_file(graph_dir_ / "bad-md" / "SKILL.md", "no frontmatter\n");
  write_file(graph_dir_ / "bad-profile" / "X.yaml", "runners: 3\n");
  // The same text is loaded and validated directly to obtain the validator's own message. It
  // parses and is refused on validation, which is why the "bad-profile" case expects "graph
  // validation failed" and not a parse failure.
  auto manifest = parser::load_runner_manifest_yaml("runners: 3\n");
  ASSERT_TRUE(manifest.has_value());
  auto refused = parser::validate_runner_manifest(*manifest);
  ASSERT_FALSE(refused.has_value());

  const std::string invalid_argument = base::os_error_text(std::make_error_code(std::errc::invalid_argument));
  const std::pair<std::string, std::string> cases[] = {
      {"empty", "runtime I/O failed while reading " + (graph_dir_ / "empty" / "X.yaml").string() + ": " +
                    invalid_argument},
      {"fifo-md", "runtime I/O failed while reading skill markdown: " + invalid_argument},
      {"bad-md", "graph parse failed: skill: Skill markdown must start with YAML frontmatter delimited by ---."},
      {"bad-profile", "graph validation failed: " + refused.error().message()},
  };
  for (const auto& [skill, error] : cases) {
    SCOPED_TRACE(skill);
    auto resolved = resolve(step_naming(skill));
    ASSERT_FALSE(resolved.has_value());
    EXPECT_EQ(resolved.error().message(), error);
  }
}

// Covers the three reference prefixes twice: with no registry configured, and with one configured
// at a directory that does not exist. The second must report the reference as not found.
TEST_F(NestedSkill, RegistryReferencesNeedARegistryThatHoldsThem) {
  RunEnvironment with_registry;
  with_registry.set("ZELK_REGISTRY_DIR", (root_ / "registry").string());
  for (const char* reference : {"registry:acme/triage", "zelk-registry:acme/triage@1.0.0", "zelk://skill/acme/triage"}) {
    SCOPED_TRACE(reference);
    EXPECT_TRUE(is_registry_skill_reference(reference));
    auto unconfigured = resolve(step_naming(reference));
    ASSERT_FALSE(unconfigured.has_value());
    EXPECT_EQ(unconfigured.error().message(),
              fmt::format("graph step 's' has invalid run configuration: nested skill '{}' is a registry ref, but "
                          "ZELK_REGISTRY_DIR is not configured",
                          reference));
    auto configured = resolve(step_naming(reference), with_registry);
    ASSERT_FALSE(configured.has_value());
    EXPECT_EQ(configured.error().message(),
              fmt::format("graph step 's' has invalid run configuration: nested skill registry ref '{}' was not found",
                          reference));
  }
  // Near misses that must stay paths: a capital letter, a missing colon, "skills" where "skill/"
  // is needed, a prefix that is not at the start, and an empty text.
  for (const char* path : {"Registry:acme", "registry", "zelk://skills/x", "./registry:x", ""}) {
    EXPECT_FALSE(is_registry_skill_reference(path)) << path;
  }
  // Failed lookups must leave no trace: neither the store directory nor an install directory
  // beside the graph may have been created.
  EXPECT_FALSE(fs::exists(root_ / "registry"));
  EXPECT_FALSE(fs::exists(graph_dir_ / ".zelk"));
}

// A signed version is installed into the project once per registry and
// content and run from there; unsigned and tampered versions, and versions
// of another skill than the one named, are refused before anything is written.
TEST_F(NestedSkill, RegistryReferencesInstallSignedVersionsOncePerRegistryAndContent) {
  namespace rt = registry::testing;
  rt::OpensslSigner signer;
  const fs::path project = root_ / "project";
  fs::create_directories(project);
  // Environments made here differ in the store alone; project and trust settings stay the same, so
  // a difference in the install directory comes from the store.
  auto environment = [&](const fs::path& store) {
    RunEnvironment env;
    env.set("ZELK_CWD", project.string());
    env.set("ZELK_REGISTRY_DIR", store.string());
    env.set("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", signer.public_key_base64());
    env.set("ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "acme-key");
    env.set("ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme");
    return env;
  };
  // Supplies the markdown, profile and package digests from which the expected install path is
  // computed.
  const registry::RegistrySkillVersion version = rt::signed_stored_version(signer, "acme-key");
  const registry::RegistrySkillVersion tampered = rt::store_signed_unsigned_and_tampered(signer, root_ / "registry");
  // A second store with the same kind of content at another path, for the check that installs are
  // kept apart per registry.
  rt::store_signed_unsigned_and_tampered(signer, root_ / "mirror");

  const RunEnvironment env = environment(root_ / "registry");
  auto resolved = resolve(step_naming("registry:acme/tool@1.0.0"), env);
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message();
  EXPECT_EQ(resolved->source.type, SourceKind::kCliTool);
  EXPECT_EQ(resolved->name, "main");
  // The content identity is three "name=value" lines, each ending in a newline. The first 16 hex
  // digits of its SHA-256 name a directory, so a change in one digest moves the install elsewhere.
  const std::string identity = "digest=" + base::sha256_prefixed_hex(version.markdown) +
                               "\nprofile_digest=" + base::sha256_prefixed_hex(*version.profile_document) +
                               "\npackage_digest=" + *version.package_digest + "\n";
  // The path reads: 16 hex digits for the store's path, owner/name/version, 16 hex digits for the
  // content identity, then owner/name/version again as the package directory itself.
  const fs::path expected = project / ".zelk/registry-step-skills" /
                            base::sha256_hex((root_ / "registry").string()).substr(0, 16) / "acme/tool/1.0.0" /
                            base::sha256_hex(identity).substr(0, 16) / "acme/tool/1.0.0";
  EXPECT_EQ(resolved->dir, fs::canonical(expected));
  EXPECT_EQ(zelk::testing::read_file(resolved->dir / "docs/notes.md"), "notes\n");
  // Taken before the second resolve; a repeated install that rewrote SKILL.md would be expected to
  // change it.
  const auto written = fs::last_write_time(resolved->dir / "SKILL.md");

  // Without a version, and under the other prefix, the reference must still land on the existing
  // 1.0.0 copy. This has to run before 2.0.0 is stored below, after which the same unversioned
  // reference is refused.
  auto again = resolve(step_naming("zelk-registry:acme/tool"), env);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->dir, resolved->dir);
  EXPECT_EQ(fs::last_write_time(again->dir / "SKILL.md"), written);

  auto mirrored = resolve(step_naming("registry:acme/tool@1.0.0"), environment(root_ / "mirror"));
  ASSERT_TRUE(mirrored.has_value()) << mirrored.error().message();
  EXPECT_NE(mirrored->dir, resolved->dir);

  // A validly signed version of another skill lying under acme/tool.
  rt::store_version_under(root_ / "registry", "acme/tool",
                          rt::signed_stored_version(signer, "acme-key", "acme", "other", "2.0.0"));
  // Storing 2.0.0 changes what plain "acme/tool" selects, so it now meets the foreign version and
  // is refused, although 1.0.0 is still there. The tampered case expects the digest from the
  // signed manifest against the one computed from the stored markdown.
  const std::pair<std::string, std::string> refusals[] = {
      {"registry:acme/bare@1.0.0", "registry signed manifest is required for acme/bare@1.0.0"},
      {"registry:acme/tool@2.0.0", "registry returned acme/other@2.0.0 when acme/tool@2.0.0 was requested"},
      {"registry:acme/tool", "registry returned acme/other@2.0.0 when acme/tool was requested"},
      {"registry:acme/tampered@1.0.0", "digest mismatch for acme/tampered@1.0.0: expected " +
                                           tampered.signed_manifest->digest + ", received " +
                                           base::sha256_prefixed_hex(tampered.markdown)},
  };
  for (const auto& [reference, reason] : refusals) {
    auto refused = resolve(step_naming(reference), env);
    ASSERT_FALSE(refused.has_value()) << reference;
    EXPECT_EQ(refused.error().message(),
              fmt::format("graph step 's' has invalid run configuration: nested skill registry ref '{}' failed "
                          "admission: {}",
                          reference, reason));
  }
  // Listing the owner's directory shows that the refused references left nothing behind: "bare",
  // "tampered" and "other" would each appear as a sibling of "tool".
  const fs::path installs = project / ".zelk/registry-step-skills" /
                            base::sha256_hex((root_ / "registry").string()).substr(0, 16) / "acme";
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(installs)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"tool"});
}

}  // namespace
}  // namespace zelk::runner
