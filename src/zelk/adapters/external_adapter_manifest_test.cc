/*
 * Checks the manifest reader and the loader separately. The reader tests feed text to
 * read_external_adapter_manifest, mostly one valid manifest with a single member replaced or
 * removed by manifest_with. The loader tests use a fixture that lays out a skill directory and a
 * file beside it, then pass in source objects and compare the outcome. Many loader messages are
 * compared in full, so rewording an error breaks tests here. The file tests need a system with
 * symbolic links and named pipes.
 */
#include "zelk/adapters/external_adapter_manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// The base for the variants below, so it must stay readable as it stands: a second fault in it
// would hide the one a table row means to test. The null scope_refs and the metadata order "b"
// before "a" are both relied on by the first test.
constexpr std::string_view kValidManifest = R"({
  "schema": "zelk.external_adapter.manifest.v1",
  "protocol_version": "zelk.external_adapter.v1",
  "adapter_id": "acme.echo",
  "name": "Echo",
  "version": "1.0.0",
  "supported_source_types": ["external-adapter"],
  "transport": {"kind": "process", "command": "/bin/sh", "args": ["/opt/a/run.sh"]},
  "timeouts": {"startup_ms": 100, "invocation_ms": 2000},
  "credential_needs": [{"purpose": "registry", "provider": "acme", "scope_refs": null, "required": true}],
  "sandbox_intent": {"profile": "readonly", "network": false, "cwd_policy": "skill-directory"},
  "metadata": {"b": [true], "a": 1}
})";

// Returns a copy, because the parsed document is a temporary that ends with this statement.
JsonObject valid_manifest() { return base::deserialize_json_value(kValidManifest)->as_object(); }

// The valid manifest with `path` (members joined by '.') set to the JSON
// `value`, or removed when `value` is empty.
std::string manifest_with(const std::string& path, const std::string& value) {
  JsonValue document(valid_manifest());
  JsonValue* at = &document;
  std::string rest = path;
  // Each round steps into one named object and cuts that name off: for "transport.kind", `at`
  // moves to the transport and `rest` becomes "kind". A path without a dot skips the loop, leaving
  // `at` on the whole document.
  for (size_t dot; (dot = rest.find('.')) != std::string::npos; rest = rest.substr(dot + 1)) {
    at = &at->as_object()[rest.substr(0, dot)];
  }
  if (value.empty()) {
    at->as_object().erase(rest);
  } else {
    // The null is a placeholder that the splice below finds again in the written text.
    at->as_object()[rest] = JsonValue(nullptr);
  }
  std::string text = *base::to_compact_json(document);
  if (value.empty()) return text;
  // Splice the raw value text in, so numbers keep their written form.
  const std::string marker = "\"" + rest + "\":null";
  // Relies on the writer putting no space after the colon, and replaces the first match, so no
  // earlier member of the same name may be null. Splicing text is what lets 5.0,
  // 18446744073709551616 or a repeated "kind" reach the reader, none of which would survive a trip
  // through JsonValue. If the marker were not found, replace would throw.
  return text.replace(text.find(marker), marker.size(), "\"" + rest + "\":" + value);
}

TEST(ExternalAdapterManifest, ReadsTheValidManifestWithEveryBlock) {
  auto manifest = read_external_adapter_manifest(kValidManifest);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  EXPECT_EQ(manifest->adapter_id.str(), "acme.echo");
  EXPECT_EQ(manifest->transport.command->str(), "/bin/sh");
  EXPECT_EQ(manifest->timeouts.invocation_ms, 2000u);
  // Must be an ASSERT, since the next lines dereference the optional.
  ASSERT_TRUE(manifest->credential_needs.has_value());
  EXPECT_EQ((*manifest->credential_needs)[0].purpose, process::CredentialPurpose::kRegistry);
  // An explicit null in an optional member reads the same as a missing member.
  EXPECT_FALSE((*manifest->credential_needs)[0].scope_refs.has_value());
  // The members are written here in the other order than in the manifest, so this also shows that
  // order does not count in the comparison.
  EXPECT_EQ(JsonValue(*manifest->metadata), *base::deserialize_json_value(R"({"a":1,"b":[true]})"));
}

TEST(ExternalAdapterManifest, ReaderTable) {
  struct Case {
    const char* path;
    const char* value;    // JSON text; "" removes the member
    const char* refusal;  // "" when the manifest reads; else a text the refusal holds
  };
  // The rows pin the reader's less obvious rules. A tag may be a string or an object with one null
  // member, so {"http": null} reads and {"http": 1} does not. A record may be an array, but with
  // every position filled: four for a transport. Non-empty means at least one character, so " "
  // passes and "" fails. Timeouts are whole u64 values written without fraction or exponent: 0 and
  // 18446744073709551615 read, while one more, 5.0, 1e3 and -1 are refused.
  const Case cases[] = {
      {"credential_needs", "", ""},
      {"metadata", "null", ""},
      {"credential_needs", "null", ""},
      {"sandbox_intent", "", "missing field `sandbox_intent`"},
      {"adapter_id", "", "missing field `adapter_id`"},
      {"schema", R"("zelk.external_adapter.manifest.v2")", "zelk.external_adapter.manifest.v2"},
      {"schema", R"({"zelk.external_adapter.manifest.v1": null})", ""},
      {"protocol_version", R"("zelk.external_adapter.v2")", "zelk.external_adapter.v2"},
      {"transport", R"({"kind": "process"})", ""},
      {"transport", R"({"kind": "ftp"})", "ftp"},
      {"transport", R"({"kind": {"http": null}})", ""},
      {"transport", R"({"kind": {"http": 1}})", "expected unit"},
      {"transport", R"(["process", "/bin/sh", null, null])", ""},
      {"transport", R"(["process"])", "4 elements"},
      {"transport", R"({"kind": "process", "cwd": "/tmp"})", "unknown field `cwd`"},
      {"transport", R"({"kind": "process", "command": ""})", "string must be non-empty"},
      {"transport", R"({"kind": "process", "command": " "})", ""},
      {"transport", R"({"kind": "process", "args": [""]})", ""},
      {"transport", R"({"kind": "process", "kind": "process"})", "duplicate field `kind`"},
      {"supported_source_types", R"([""])", "string must be non-empty"},
      {"supported_source_types", "[]", ""},
      {"supported_source_types", "null", "sequence"},
      {"sandbox_intent", R"({"profile": "readonly", "network": false, "cwd_policy": "x", "writable_paths": [""]})",
       "string must be non-empty"},
      {"sandbox_intent", R"({"profile": "readonly", "network": "no", "cwd_policy": "x"})", "a boolean"},
      {"timeouts", R"({"startup_ms": 0, "invocation_ms": 0})", ""},
      {"timeouts", R"({"startup_ms": 5.0, "invocation_ms": 1})", "floating point `5.0`, expected u64"},
      {"timeouts", R"({"startup_ms": 1e3, "invocation_ms": 1})", "floating point"},
      {"timeouts", R"({"startup_ms": -1, "invocation_ms": 1})", "-1"},
      {"timeouts", R"({"startup_ms": 18446744073709551615, "invocation_ms": 1})", ""},
      {"timeouts", R"({"startup_ms": 18446744073709551616, "invocation_ms": 1})", "expected u64"},
      {"credential_needs", R"([{"purpose": "registry", "provider": "acme"}])", "missing field `required`"},
      {"credential_needs", R"([{"purpose": "other", "provider": "acme", "required": false}])", "other"},
      {"credential_needs", R"([["registry", "acme", null, false]])", ""},
      {"metadata", "[]", "map"},
      {"metadata", R"({"x": {"y": null}})", ""},
  };
  for (const Case& c : cases) {
    const std::string text = manifest_with(c.path, c.value);
    auto manifest = read_external_adapter_manifest(text);
    if (std::string_view(c.refusal).empty()) {
      // The streamed text is evaluated when the check fails, so error() is not called on a
      // manifest that was read.
      EXPECT_TRUE(manifest.has_value()) << c.path << " = " << c.value << ": " << manifest.error().to_string();
    } else {
      // ASSERT leaves the whole test, so a row that wrongly reads also stops the rows after it. It
      // is needed because the next check calls error().
      ASSERT_FALSE(manifest.has_value()) << c.path << " = " << c.value;
      EXPECT_NE(manifest.error().to_string().find(c.refusal), std::string::npos)
          << c.path << " = " << c.value << ": " << manifest.error().to_string();
    }
  }
}

TEST(ExternalAdapterManifest, TagFormsAndTrailingTextInAFile) {
  auto http = read_external_adapter_manifest(manifest_with("transport", R"({"kind": {"http": null}})"));
  ASSERT_TRUE(http.has_value());
  EXPECT_EQ(http->transport.kind, ExternalAdapterTransportKind::kHttp);
  // A complete manifest followed by a second value is refused, where white space around it is
  // accepted.
  auto trailing = read_external_adapter_manifest(std::string(kValidManifest) + " {}");
  ASSERT_FALSE(trailing.has_value());
  EXPECT_NE(trailing.error().to_string().find("trailing characters"), std::string::npos);
  EXPECT_TRUE(read_external_adapter_manifest(" \n" + std::string(kValidManifest) + "\n\t").has_value());
}

// Runs the loader against real files. GoogleTest builds a new fixture object for each test, so
// links and files made in one test are not seen by another.
class ManifestLoading : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary directory may itself be reached through a link, and the expected messages
    // contain resolved paths, so it is made canonical first. "skill" is added afterwards because
    // canonical() fails on a path that does not exist yet.
    skill_ = fs::canonical(dir_.path()) / "skill";
    write_file(skill_ / "sub" / "m.json", std::string(kValidManifest));
    // A valid manifest beside the skill directory: if a path leading to it is refused, the reason
    // is its place and not its content.
    write_file(dir_.path() / "outside.json", std::string(kValidManifest));
  }
  std::expected<ExternalAdapterManifest, ExternalAdapterStepError> load(const std::string& source_json) {
    // The source text must be valid JSON, since the parse result is dereferenced unchecked. The
    // temporary object lives until the call returns.
    return load_external_adapter_manifest(base::deserialize_json_value(source_json)->as_object(), skill_);
  }
  // Folds success and failure into one string, so that a table can expect either "loaded" or an
  // exact error text.
  std::string message(const std::string& source_json) {
    auto loaded = load(source_json);
    return loaded ? "loaded" : loaded.error().message();
  }

  TempDir dir_;
  fs::path skill_;
};

TEST_F(ManifestLoading, LocationsInOrderAndTheirTypeChecks) {
  const std::string inline_manifest = manifest_with("adapter_id", R"("inline.adapter")");
  // The path names a file that does not exist, so success shows that the inline manifest won and
  // the path was not tried.
  auto from_inline = load(R"({"external_adapter_manifest": )" + inline_manifest +
                          R"(, "external_adapter_manifest_path": "missing.json"})");
  ASSERT_TRUE(from_inline.has_value()) << from_inline.error().message();
  EXPECT_EQ(from_inline->adapter_id.str(), "inline.adapter");
  auto nested_inline = load(R"({"external_adapter": {"manifest": )" + inline_manifest + "}}");
  ASSERT_TRUE(nested_inline.has_value());
  EXPECT_EQ(nested_inline->adapter_id.str(), "inline.adapter");
  // Here the nested path is the broken one, so success shows that the top-level path goes first
  // although it is written second.
  auto top_path = load(R"({"external_adapter": {"manifest_path": "missing.json"},
                           "external_adapter_manifest_path": "sub/m.json"})");
  ASSERT_TRUE(top_path.has_value()) << top_path.error().message();

  const std::string missing =
      "external adapter source is missing a manifest at source.external_adapter.manifest, "
      "source.external_adapter.manifest_path, source.external_adapter_manifest, or "
      "source.external_adapter_manifest_path";
  struct Case {
    std::string source;
    std::string message;
  };
  // The first three rows have nothing usable: a block that is a string or empty counts as absent.
  // In the others a member is present with the wrong type, and that decides even beside a good
  // path, as in the rows with [] and 7. A null manifest_path is a type error, not a missing
  // manifest.
  const Case cases[] = {
      {"{}", missing},
      {R"({"external_adapter": "sub/m.json"})", missing},
      {R"({"external_adapter": {}})", missing},
      {R"({"external_adapter_manifest": [], "external_adapter_manifest_path": "sub/m.json"})",
       "external adapter inline manifest must be an object"},
      {R"({"external_adapter_manifest": "x"})", "external adapter inline manifest must be an object"},
      {R"({"external_adapter": {"manifest": 3}})", "external adapter inline manifest must be an object"},
      {R"({"external_adapter_manifest_path": 7, "external_adapter": {"manifest_path": "sub/m.json"}})",
       "external adapter source metadata 'external_adapter_manifest_path' must be a string when present"},
      {R"({"external_adapter": {"manifest_path": null}})",
       "external adapter source metadata 'manifest_path' must be a string when present"},
  };
  for (const Case& c : cases) EXPECT_EQ(message(c.source), c.message) << c.source;
}

TEST_F(ManifestLoading, PathShapesAndFiles) {
  ::mkfifo((skill_ / "fifo.json").c_str(), 0600);
  // Two links with equally plain names: out.json leads outside the skill directory and in.json
  // stays within it, so only resolving them can tell them apart.
  fs::create_symlink(dir_.path() / "outside.json", skill_ / "out.json");
  fs::create_symlink(skill_ / "sub" / "m.json", skill_ / "in.json");
  write_file(skill_ / "two.json", std::string(kValidManifest) + "\n{}");
  const std::string skill = skill_.string();
  const std::string shape = "external adapter manifest_path must be a relative path below the skill directory: ";
  struct Case {
    std::string path;
    std::string message;
  };
  // The rows follow the loader's stages. Shape errors come from the text alone, so
  // "sub/../sub/m.json" is refused though it would end up inside. "sub/m.json/" passes that stage,
  // because an empty last component is allowed, and the system then refuses it since m.json is not
  // a directory. The pipe must give an error; an ordinary blocking open for reading would wait for
  // a writer and hang the test.
  const Case cases[] = {
      {"sub/m.json", "loaded"},
      {"sub//m.json", "loaded"},
      {"sub/./m.json", "loaded"},
      {"sub/m.json/", "external adapter manifest file '" + skill + "/sub/m.json/' could not be read: Not a directory"},
      {"in.json", "loaded"},
      {"", shape + "''"},
      {" ", shape + "' '"},
      {"/etc/passwd", shape + "'/etc/passwd'"},
      {"./sub/m.json", shape + "'./sub/m.json'"},
      {"../outside.json", shape + "'../outside.json'"},
      {"sub/../sub/m.json", shape + "'sub/../sub/m.json'"},
      {"nope.json",
       "external adapter manifest file '" + skill + "/nope.json' could not be read: No such file or directory"},
      {"sub", "external adapter manifest file '" + skill + "/sub' could not be read: Is a directory"},
      {"out.json", "external adapter manifest_path 'out.json' escapes the skill directory '" + skill + "'"},
      {"fifo.json", "external adapter manifest file '" + skill + "/fifo.json' could not be read: Invalid argument"},
      {"two.json", "external adapter JSON failed while validating external adapter manifest file: trailing characters"},
  };
  for (const Case& c : cases) {
    // The path is pasted into JSON unescaped, so a row must not contain a quote or a backslash.
    std::string got = message(R"({"external_adapter_manifest_path": ")" + c.path + "\"}");
    // The operating system's texts carry "(os error N)"; the reader's a position.
    got = got.substr(0, got.find(" (os error"));
    // When the text is absent, find gives npos and substr keeps the whole message, so both cuts
    // are harmless for the other rows.
    got = got.substr(0, got.find(" at line"));
    EXPECT_EQ(got, c.message) << c.path;
  }
}

// The skill directory is passed in through a link. The file resolves to a path below "skill", not
// below "linked", so the load succeeds because the loader resolves the directory too before
// comparing.
TEST_F(ManifestLoading, ALinkedSkillDirectoryIsJudgedOnCanonicalPaths) {
  fs::create_symlink(skill_, dir_.path() / "linked");
  auto loaded = load_external_adapter_manifest(
      base::deserialize_json_value(R"({"external_adapter_manifest_path": "sub/m.json"})")->as_object(),
      dir_.path() / "linked");
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
}

TEST_F(ManifestLoading, InlineNumbersFollowParityWhileFileTextIsStrict) {
  JsonValue inline_manifest(valid_manifest());
  // Held as a floating-point 5.0 in memory; the compact writer puts it out in a form that the
  // reader takes as the integer 5.
  inline_manifest.as_object()["timeouts"] = JsonObject{{"startup_ms", 5.0}, {"invocation_ms", 1}};
  auto from_inline = load_external_adapter_manifest(JsonObject{{"external_adapter_manifest", inline_manifest}}, skill_);
  ASSERT_TRUE(from_inline.has_value()) << from_inline.error().message();
  EXPECT_EQ(from_inline->timeouts.startup_ms, 5u);

  // NaN has no JSON spelling, so it has to be set in memory. The message shows that it fails while
  // being serialized, before any validation.
  inline_manifest.as_object()["timeouts"] = JsonObject{{"startup_ms", std::nan("")}, {"invocation_ms", 1}};
  auto non_finite = load_external_adapter_manifest(JsonObject{{"external_adapter_manifest", inline_manifest}}, skill_);
  ASSERT_FALSE(non_finite.has_value());
  EXPECT_EQ(non_finite.error().message(),
            "external adapter JSON failed while serializing external adapter inline manifest: non-finite numbers are "
            "not valid JSON");

  // The same 5.0 as above, but in a file: its bytes go to the reader as written, and the fraction
  // is refused.
  write_file(skill_ / "float.json", manifest_with("timeouts", R"({"startup_ms": 5.0, "invocation_ms": 1})"));
  EXPECT_NE(message(R"({"external_adapter_manifest_path": "float.json"})")
                .find("external adapter JSON failed while validating external adapter manifest file: "),
            std::string::npos);
  // Only the start of the message is checked, which tells the inline route from the file route and
  // leaves the reader's own wording free.
  auto inline_refused = load_external_adapter_manifest(
      JsonObject{{"external_adapter_manifest", JsonObject{{"schema", "zelk.external_adapter.manifest.v2"}}}}, skill_);
  ASSERT_FALSE(inline_refused.has_value());
  EXPECT_NE(inline_refused.error().message().find(
                "external adapter JSON failed while validating external adapter inline manifest: "),
            std::string::npos);
}

}  // namespace
}  // namespace zelk::adapters
