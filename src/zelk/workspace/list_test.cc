/*
 * Builds small workspaces in temporary directories and compares the listing text or JSON that
 * comes back with exact expected output. ListWorkspace writes one shared tree before each of its
 * tests, so the rows expected there follow from the files in SetUp, and a file added there can
 * change several expectations. The ListPackets and ListFailures tests build their own directories,
 * to separate damage that becomes an invalid row from damage that ends the listing. The last test
 * calls the path helpers directly, without touching the disk.
 */
#include "zelk/workspace/list.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/workspace/repository_listing.h"

namespace zelk::workspace {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The two %s marks are filled by text replacement in tool_manifest, not by printf. The second
// stands right after the source object, so text put there has to start with a comma to keep the
// JSON valid.
const char* const kTool = R"({"name": "%s", "source": {"type": "cli-tool", "command": "run"}%s})";

// Replaces the first %s that is left, twice, so the name must not contain %s itself or the second
// replacement would land inside it. Neither argument is escaped for JSON.
std::string tool_manifest(const std::string& name, const std::string& extra = "") {
  std::string out = kTool;
  out.replace(out.find("%s"), 2, name);
  out.replace(out.find("%s"), 2, extra);
  return out;
}

// A git checkout holding one of everything `list` reports, with the
// directories a checkout carries that the listing never looks into.
class ListWorkspace : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory name matters: the profile at the root is listed under it, as the skill "repo".
    root_ = dir_.path() / "repo";
    auto git = testing::make_git_checkout(root_);
    ASSERT_EQ(git.status, 0) << git.err;
    // Both files have damaged content, so a scan that entered these directories would be likely to
    // show up as extra invalid rows in the exact listing below.
    write_file(root_ / "node_modules/dep/tools/x/y/manifest.json", "{");
    write_file(root_ / "dist/skills/d/X.yaml", "runners: 5\n");

    // The emits are written b before a, and the JSON test expects a before b. The wrap_as value
    // "w" is absent from that output because named emits take its place.
    write_file(root_ / "tools/ns/fetch/manifest.json",
               tool_manifest("fetch", R"(, "scopes": ["net:read"], "zelk": {"artifacts": {"wrap_as": "w",
                   "named_emits": {"b": "pkt.b", "a": "pkt.a"}}})"));
    // Of the five files written under fixtures, the JSON test expects a count of 2, so three of
    // them must not count.
    write_file(root_ / "tools/ns/fetch/fixtures/one.yaml", "x: 1\n");
    write_file(root_ / "tools/ns/fetch/fixtures/two.YML", "x: 1\n");
    write_file(root_ / "tools/ns/fetch/fixtures/.yaml", "x: 1\n");
    write_file(root_ / "tools/ns/fetch/fixtures/notes.txt", "x\n");
    write_file(root_ / "tools/ns/fetch/fixtures/deeper/three.yaml", "x: 1\n");
    // Directory "wrap" and manifest name "wrapper" differ so that the listing shows which one is
    // used: the manifest's. With no named emits, wrap_as becomes the single emit, without a
    // packet.
    write_file(root_ / "tools/ns/wrap/manifest.json",
               tool_manifest("wrapper", R"(, "zelk": {"artifacts": {"wrap_as": "wrapped"}})"));
    // An empty named_emits still suppresses wrap_as: the JSON expected for this tool has no emits
    // at all. The capital E also sorts it ahead of "fetch".
    write_file(root_ / "tools/ns/empty/manifest.json",
               tool_manifest("Empty", R"(, "zelk": {"artifacts": {"named_emits": {}, "wrap_as": "w"}})"));
    // No name can be read from this manifest, so the row is called "ns.broken" after its two
    // directories.
    write_file(root_ / "tools/ns/broken/manifest.json", "{");
    write_file(root_ / "tools/ns/nomanifest/README.md", "x\n");
    // One directory level too shallow for a tool, so no row for "top" is expected.
    write_file(root_ / "tools/top/manifest.json", tool_manifest("top"));

    write_file(root_ / "X.yaml", "runners: {}\n");
    // Runner a has two graph steps and b has one, which gives the 3 steps expected in the JSON.
    // One graph runner is enough to list the profile as a graph instead of a skill, even with the
    // plain runner c beside it.
    write_file(root_ / "skills/graphy/X.yaml",
               "skill: graphy\nrunners:\n  a: {source: {type: graph, graph: {name: g, steps: [{id: s1, skill: x}, "
               "{id: s2, skill: y}]}}}\n  b: {source: {type: graph, graph: {name: h, steps: [{id: t, skill: z}]}}}\n"
               "  c: {type: cli-tool, command: run}\nharness: {cases: [{name: one, expect: {}}]}\n");
    write_file(root_ / "skills/graphy/fixtures/case.yaml", "x: 1\n");
    write_file(root_ / "skills/bad/X.yaml", "runners: 5\n");
    // Upper case sorts before lower case, so "Upper" comes ahead of "bad" in the listing.
    write_file(root_ / "skills/Upper/X.yaml", "runners: {c: {type: cli-tool, command: run}}\n");
    write_file(root_ / "skills/noprofile/SKILL.md", "---\nname: n\n---\n");

    // The entries overlap on purpose: pkt-a and pkt-b match both patterns and are listed twice.
    // The last entry holds one real backslash after JSON unescaping; it is not treated as a
    // separator, so it is reported as a missing reference under its own text.
    write_file(root_ / "package.json", R"({"name": "w", "zelk": {"packets": ["schemas/pkt-*.json", "missing.json",
        "schemas/*.json", "schemas\\pkt-a.json"]}})");
    // The first file to claim "pkt.a". Meeting the same file again through the second pattern is
    // no collision, but other.json claiming the same id is.
    write_file(root_ / "schemas/pkt-a.json", R"({"$id": "pkt.a"})");
    // Listed as "pkt.b", so x-zelk-packet-id wins over $id when both are present.
    write_file(root_ / "schemas/pkt-b.json", R"({"x-zelk-packet-id": "pkt.b", "$id": "other"})");
    write_file(root_ / "schemas/other.json", R"({"$id": "pkt.a"})");
    // A null $id counts as having no id, which gives the mismatch diagnostic and a row named by
    // path.
    write_file(root_ / "schemas/noid.json", R"({"title": "t", "$id": null})");
    // The repeated key makes the schema invalid; neither value is picked as the id.
    write_file(root_ / "schemas/broken.json", R"({"$id": "x", "$id": "y"})");
    write_file(root_ / "schemas/b.txt", R"({"$id": "txt"})");

    // The value expected is "acme/lint": the commented line and the empty wraps are passed over,
    // the indented line is accepted, and the trailing space and carriage return are trimmed.
    write_file(root_ / "skills-overlays/acme/lint/X.yaml", "# wraps: not this\nwraps:   \n  wraps:  acme/lint \r\n");
    write_file(root_ / "skills-overlays/acme/plain/X.yaml", "x: 1\n");
    write_file(root_ / "skills-overlays/acme/none/README.md", "x\n");
  }

  // Passes the root as "skills/.." so that the tests also cover path normalization: the JSON test
  // expects the plain root path, and the root skill is still named "repo". A failed listing is
  // recorded as a test failure and yields an empty string.
  std::string render(ListOptions options) {
    auto out = render_list_output(options, root_ / "skills" / "..");
    EXPECT_TRUE(out.has_value()) << out.error().message();
    return out.value_or("");
  }

  testing::TempDir dir_;
  fs::path root_;
};

TEST_F(ListWorkspace, ListsEveryKindSortedWithItsDiagnostics) {
  EXPECT_EQ(render({}),
            "tool\tok\tEmpty\ttools/ns/empty/manifest.json\n"
            "tool\tok\tfetch\ttools/ns/fetch/manifest.json\n"
            "tool\tinvalid\tns.broken\ttools/ns/broken/manifest.json\n"
            "  diagnostic\tzelk.tool.manifest.invalid\n"
            "tool\tok\twrapper\ttools/ns/wrap/manifest.json\n"
            "skill\tok\tUpper\tskills/Upper/X.yaml\n"
            "skill\tinvalid\tbad\tskills/bad/X.yaml\n"
            "  diagnostic\tzelk.skill.profile.invalid\n"
            "skill\tok\trepo\tX.yaml\n"
            "graph\tok\tgraphy\tskills/graphy/X.yaml\n"
            "packet\tinvalid\tmissing.json\tpackage.json\n"
            "  diagnostic\tzelk.packet.ref.missing\n"
            "packet\tok\tpkt.a\tschemas/pkt-a.json\n"
            "packet\tinvalid\tpkt.a\tschemas/other.json\n"
            "  diagnostic\tzelk.packet.id.collision\n"
            "packet\tok\tpkt.a\tschemas/pkt-a.json\n"
            "packet\tok\tpkt.b\tschemas/pkt-b.json\n"
            "packet\tok\tpkt.b\tschemas/pkt-b.json\n"
            "packet\tinvalid\tschemas/broken.json\tschemas/broken.json\n"
            "  diagnostic\tzelk.packet.schema.invalid\n"
            "packet\tinvalid\tschemas/noid.json\tschemas/noid.json\n"
            "  diagnostic\tzelk.packet.id.mismatch\n"
            "packet\tinvalid\tschemas\\pkt-a.json\tpackage.json\n"
            "  diagnostic\tzelk.packet.ref.missing\n"
            "overlay\tok\tacme/lint\tskills-overlays/acme/lint/X.yaml\n"
            "overlay\tok\tacme/plain\tskills-overlays/acme/plain/X.yaml\n");
}

// Absent optional fields are left out of the document, while present empty ones are written:
// "Empty" has no emits key but does have an empty scopes array and a fixtures count of 0. The
// ok-only filter removes "ns.broken".
TEST_F(ListWorkspace, JsonDocumentCarriesCountsEmitsAndWraps) {
  ListOptions options;
  options.json_output = true;
  options.status_filter = ListStatusFilter::kOkOnly;
  options.requested_kind = ListRequestedKind::kTools;
  const std::string root = root_.string();
  EXPECT_EQ(render(options),
            "{\n  \"schema\": \"zelk.list.v1\",\n  \"root\": \"" + root +
                "\",\n  \"requested_kind\": \"tools\",\n  \"items\": [\n"
                "    {\n      \"kind\": \"tool\",\n      \"name\": \"Empty\",\n      \"source\": \"local\",\n"
                "      \"path\": \"tools/ns/empty/manifest.json\",\n      \"status\": \"ok\",\n      \"scopes\": [],\n"
                "      \"fixtures\": 0\n    },\n"
                "    {\n      \"kind\": \"tool\",\n      \"name\": \"fetch\",\n      \"source\": \"local\",\n"
                "      \"path\": \"tools/ns/fetch/manifest.json\",\n      \"status\": \"ok\",\n      \"scopes\": [\n"
                "        \"net:read\"\n      ],\n      \"emits\": [\n        {\n          \"name\": \"a\",\n"
                "          \"packet\": \"pkt.a\"\n        },\n        {\n          \"name\": \"b\",\n"
                "          \"packet\": \"pkt.b\"\n        }\n      ],\n      \"fixtures\": 2\n    },\n"
                "    {\n      \"kind\": \"tool\",\n      \"name\": \"wrapper\",\n      \"source\": \"local\",\n"
                "      \"path\": \"tools/ns/wrap/manifest.json\",\n      \"status\": \"ok\",\n      \"scopes\": [],\n"
                "      \"emits\": [\n        {\n          \"name\": \"wrapped\"\n        }\n      ],\n"
                "      \"fixtures\": 0\n    }\n  ]\n}\n");
  options.requested_kind = ListRequestedKind::kGraphs;
  const std::string graphs = render(options);
  // The text searched for runs from the name to the step count without a gap, so an unexpected
  // field between them, such as scopes, would fail the test too.
  EXPECT_NE(
      graphs.find("\"name\": \"graphy\",\n      \"source\": \"local\",\n      \"path\": \"skills/graphy/X.yaml\",\n"
                  "      \"status\": \"ok\",\n      \"fixtures\": 1,\n      \"harness_cases\": 1,\n"
                  "      \"steps\": 3\n"),
      std::string::npos)
      << graphs;
  // Skill and graph rows come from the same kind of profile file, so asking for graphs has to drop
  // the plain skills.
  EXPECT_EQ(graphs.find("\"skill\""), std::string::npos) << graphs;
  options.requested_kind = ListRequestedKind::kOverlays;
  const std::string overlays = render(options);
  EXPECT_NE(overlays.find("\"path\": \"skills-overlays/acme/lint/X.yaml\",\n      \"status\": \"ok\",\n"
                          "      \"wraps\": \"acme/lint\"\n"),
            std::string::npos)
      << overlays;
}

TEST_F(ListWorkspace, FiltersAndKindsSelectSections) {
  ListOptions options;
  options.status_filter = ListStatusFilter::kInvalidOnly;
  options.requested_kind = ListRequestedKind::kSkills;
  EXPECT_EQ(render(options), "skill\tinvalid\tbad\tskills/bad/X.yaml\n  diagnostic\tzelk.skill.profile.invalid\n");
  // Both overlays are ok, so the invalid-only filter leaves nothing and the text output falls back
  // to its fixed sentence.
  options.requested_kind = ListRequestedKind::kOverlays;
  EXPECT_EQ(render(options), "No zelk authoring primitives found.\n");
}

// Matches are not merged across patterns, so the number of rows shows which patterns hit. "aba"
// appears twice, through "a*a.json" and "*.json", but "a" only once: in a.json the same letter
// would have to serve both sides of the star, and that is not a match.
TEST(ListPackets, APatternComparesTheNameBeforeTheStarAsAPrefix) {
  testing::TempDir dir;
  // Here zelk is an array, whose first element is read as the packets list.
  write_file(dir.path() / "package.json", R"({"zelk": [["pkt-*.json", "a*a.json", "sub/*", "*.json"]]})");
  write_file(dir.path() / "pkt-one.json", R"({"$id": "one"})");
  write_file(dir.path() / "other.json", R"({"$id": "other"})");
  write_file(dir.path() / "a.json", R"({"$id": "a"})");
  write_file(dir.path() / "aba.json", R"({"$id": "aba"})");
  fs::create_directories(dir.path() / "sub/nested");
  write_file(dir.path() / "sub/s.json", R"({"$id": "s"})");
  ListOptions options;
  options.requested_kind = ListRequestedKind::kPackets;
  auto out = render_list_output(options, dir.path());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out,
            "packet\tok\ta\ta.json\n"
            "packet\tok\taba\taba.json\n"
            "packet\tok\taba\taba.json\n"
            "packet\tok\tone\tpkt-one.json\n"
            "packet\tok\tone\tpkt-one.json\n"
            "packet\tok\tother\tother.json\n"
            // "*.json" reaches package.json itself, which declares no id.
            "packet\tinvalid\tpackage.json\tpackage.json\n"
            "  diagnostic\tzelk.packet.id.mismatch\n"
            "packet\tok\ts\tsub/s.json\n");
}

// Covers an entry of the wrong type, a repeated key and truncated JSON; each gives the same single
// row. The directories hold no tools or skills folder either, so a missing folder is not an error.
TEST(ListPackets, DamagedPackageJsonIsOneInvalidItem) {
  for (const char* text :
       {"{\"zelk\": {\"packets\": [1]}}", "{\"zelk\": {\"packets\": [], \"packets\": []}}", "[1, 2"}) {
    testing::TempDir dir;
    write_file(dir.path() / "package.json", text);
    auto out = render_list_output({}, dir.path());
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, "packet\tinvalid\tpackage.json\tpackage.json\n  diagnostic\tzelk.packet.package.invalid\n") << text;
  }
}

TEST(ListFailures, UnreadableDirectoriesAndFilesEndTheListing) {
  testing::TempDir dir;
  // A directory stands where the profile file should be, so the path exists but reading it fails.
  fs::create_directories(dir.path() / "skills-overlays/a/b/X.yaml");
  ListOptions overlays;
  overlays.requested_kind = ListRequestedKind::kOverlays;
  auto failed = render_list_output(overlays, dir.path());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "runtime I/O failed while reading " +
                                          (dir.path() / "skills-overlays/a/b/X.yaml").string() +
                                          ": Is a directory (os error 21)");
  // Root ignores permission bits; an unreadable directory is made by a file in its place.
  write_file(dir.path() / "skills", "not a directory");
  // The bad overlay is still in place, but skills are scanned before overlays, so the error about
  // skills is the one returned.
  auto skills = render_list_output({}, dir.path());
  ASSERT_FALSE(skills.has_value());
  EXPECT_EQ(skills.error().message(), "runtime I/O failed while reading directory " + (dir.path() / "skills").string() +
                                          ": Not a directory (os error 20)");
  // A package.json that is not UTF-8 cannot be read as text.
  testing::TempDir bytes;
  // Unlike the malformed JSON above, which becomes an invalid row, bytes that cannot be decoded
  // end the listing with an error.
  write_file(bytes.path() / "package.json", "{\"zelk\": \xff}");
  auto package = render_list_output({}, bytes.path());
  ASSERT_FALSE(package.has_value());
  EXPECT_EQ(package.error().message(), "runtime I/O failed while reading " + (bytes.path() / "package.json").string() +
                                           ": stream did not contain valid UTF-8");
}

// A path outside the root only loses its leading slash. The two helpers differ on dots:
// relative_display_path keeps "./" in the remainder, while slash_path_text drops "." parts. Both
// keep "..". A byte that is not valid UTF-8 is shown as the replacement character U+FFFD.
TEST(RepositoryListing, DisplayPathsAndFixtureCounts) {
  EXPECT_EQ(relative_display_path("/r/w", "/r/w/tools/a/manifest.json"), "tools/a/manifest.json");
  EXPECT_EQ(relative_display_path("/r/w", "/r/w"), "");
  EXPECT_EQ(relative_display_path("/r/w", "/r/other/x"), "r/other/x");
  EXPECT_EQ(relative_display_path("/r/w", "/r/w/a/../b/./c"), "a/../b/./c");
  EXPECT_EQ(slash_path_text("/r/./w"), "/r/w");
  EXPECT_EQ(slash_path_text("./a/../b"), "a/../b");
  EXPECT_EQ(slash_path_text("."), "");
  EXPECT_EQ(relative_display_path("/r", std::string("/r/bad\xff")), "bad\xef\xbf\xbd");
}

}  // namespace
}  // namespace zelk::workspace
