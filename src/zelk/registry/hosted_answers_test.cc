/*
 * Checks how registry answers are read, by comparing complete error messages. Builder functions
 * return JSON objects that the readers accept, and a test makes a case by changing a copy or
 * writing the body out by hand. The resulting text goes through parse_registry_response_json and
 * then the reader under test, so a case covers the same two steps the client takes after a
 * successful status. The error's message is compared with the expected text, where an empty text
 * stands for success. Values that a message cannot show are asserted after the tables, and the
 * last test covers skill id splitting and the client's own error texts.
 */
#include "zelk/registry/hosted_answers.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zelk/base/json_writer.h"

namespace zelk::registry {
namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

// The manifest nested in detail(), and through it in acquisition(). It is built anew on each call,
// so a case can erase a member of it, even one inside signer, without touching the others.
JsonObject manifest() {
  return JsonObject{{"schema", "zelk.registry.signed_manifest.v1"},
                    {"skill_id", "acme/tool"},
                    {"version", "1.0.0"},
                    {"digest", "sha256:abc"},
                    {"signer", JsonObject{{"id", "acme"}, {"key_id", "k"}}},
                    {"signature", JsonObject{{"alg", "ed25519"}, {"value", "base64:AA"}}}};
}

// Leaves out "tombstoned", so the valid read answer shows that this member may be missing; a
// separate case sets it to true.
JsonObject source() {
  return JsonObject{{"provider", "github"}, {"repo", "acme/skills"}, {"repo_url", "https://g/acme/skills"},
                    {"skill_path", "tool"},  {"ref", "main"},          {"sha", "abc"},
                    {"default_branch", "main"}, {"event", "push"},     {"immutable", true},
                    {"live", false}};
}

// Carries no description, version, digest, trust_signals or profile_trust_tier, so the valid
// search case also shows that these may be absent. The mode and tier are "profiled" and "verified"
// because the struct defaults are kPortable and kCommunity: a reader that forgot to store them
// would fail the assertions on the parsed hit.
JsonObject hit() {
  return JsonObject{{"skill_id", "acme/tool"},     {"name", "tool"},           {"owner", "acme"},
                    {"source_type", "cli-tool"},   {"profile_mode", "profiled"}, {"runner_names", JsonArray{"main"}},
                    {"required_scopes", JsonArray{}}, {"tags", JsonArray{"t"}}, {"trust_tier", "verified"},
                    {"install_command", "zelk add acme/tool@1"}, {"run_command", "zelk skill acme/tool@1"}};
}

// Holds no package_files, so the valid read answer itself covers the missing list. The empty
// markdown and empty arrays are deliberate input too: a required member has to be present, but it
// may be empty.
JsonObject detail() {
  return JsonObject{{"skill_id", "acme/tool"},    {"owner", "acme"},         {"name", "tool"},
                    {"version", "1.0.0"},         {"digest", "sha256:abc"},  {"signed_manifest", manifest()},
                    {"markdown", ""},             {"runner_names", JsonArray{}}, {"source_type", "cli-tool"},
                    {"trust_tier", "community"},  {"required_scopes", JsonArray{}}, {"tags", JsonArray{}},
                    {"publisher", JsonObject{{"kind", "user"}, {"id", "u"}}}, {"source_metadata", source()},
                    {"attestations", JsonArray{}}, {"install_command", "i"},  {"run_command", "r"}};
}

// Derived from detail() so that the members shared by both answers stay the same in both tests. A
// new required member of both answers needs adding in detail() alone.
JsonObject acquisition() {
  JsonObject a = detail();
  // Drops the members for which RegistryAcquisition has no field, so the acquire reader has to
  // succeed without them.
  for (const char* gone : {"source_type", "required_scopes", "tags", "install_command", "run_command"}) a.erase(gone);
  a["profile_document"] = "runners: {}";
  a["package_files"] = JsonArray{JsonObject{{"path", "a.md"}, {"content", "x"}}};
  return a;
}

// Dereferences the writer's result unchecked, so the value passed must be one the writer can
// serialise.
std::string text(const JsonValue& v) { return *base::to_compact_json(v); }

// The body is raw text rather than a JsonObject, because some cases need input that an object
// cannot hold, such as a repeated member, an empty body or text after the document.
struct Case {
  std::string name;
  std::string body;  // the whole answer
  std::string result;  // "" for success, else the error message
};

// Runs a table against one reader. Failures of parsing and of reading end up in the same string,
// so a table can mix both kinds. EXPECT_EQ lets the remaining cases run after a mismatch, and the
// case name tells which one failed.
template <class Reader>
void check(Reader read, const std::string& route, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    auto document = parse_registry_response_json(route, c.body);
    // Stays empty when both steps succeed, which is what an expected result of "" matches.
    std::string got;
    if (!document) {
      got = document.error().message();
    } else if (auto answer = read(route, *document); !answer) {
      got = answer.error().message();
    }
    EXPECT_EQ(got, c.result) << c.name;
  }
}

// Takes the document by value, so the change works on a copy and the caller's object can serve the
// next case.
std::string with(JsonObject document, const std::function<void(JsonObject&)>& change) {
  change(document);
  return text(JsonValue(std::move(document)));
}

TEST(HostedAnswers, SearchAnswerContract) {
  // The route is just a label here: it is never requested, but it has to reappear unchanged in the
  // error texts, query included.
  const std::string route = "/v1/skills?q=tool";
  const std::string e = "registry route " + route + " contract error at ";
  // Three equal hits, so that only the index in the JSON path can tell which one was at fault.
  const JsonObject ok{{"status", "success"}, {"skills", JsonArray{hit(), hit(), hit()}}};
  // Changes hit i alone. The same runner fault is placed in hit 0 and in hit 2, and the expected
  // path moves from skills[0] to skills[2].
  auto hit_change = [&](size_t i, std::function<void(JsonObject&)> f) {
    return with(ok, [&](JsonObject& d) { f(d["skills"].as_array()[i].as_object()); });
  };
  // A missing, null or differently cased status gives the same literal error, while a missing
  // skills list and a null one are told apart. For the optional trust_signals and
  // profile_trust_tier, null reads as absent, but a wrong type or word is still refused. Columns
  // count from 1: in the trailing text case the object ends at column 32 and a space follows, so
  // the stray x is reported at column 34.
  check(read_registry_search_results, route,
        {
            {"valid", text(JsonValue(ok)), ""},
            {"empty list", R"({"status":"success","skills":[]})", ""},
            {"not an object", "[]", e + "$: expected object"},
            {"Success", R"({"status":"Success","skills":[]})", e + "$.status: expected literal 'success'"},
            {"null status", R"({"status":null,"skills":[]})", e + "$.status: expected literal 'success'"},
            {"no status", R"({"skills":[]})", e + "$.status: expected literal 'success'"},
            {"no skills", R"({"status":"success"})", e + "$.skills: missing required field"},
            {"null skills", R"({"status":"success","skills":null})", e + "$.skills: expected array"},
            {"object skills", R"({"status":"success","skills":{}})", e + "$.skills: expected array"},
            {"hit not object", R"({"status":"success","skills":[1]})", e + "$.skills[0]: expected object"},
            {"runner number", hit_change(0, [](auto& h) { h["runner_names"] = JsonArray{"a", 1}; }),
             e + "$.skills[0].runner_names[1]: expected string"},
            {"third hit", hit_change(2, [](auto& h) { h["runner_names"] = JsonArray{"a", 1}; }),
             e + "$.skills[2].runner_names[1]: expected string"},
            {"mode case", hit_change(0, [](auto& h) { h["profile_mode"] = "Portable"; }),
             e + "$.skills[0].profile_mode: expected portable or profiled"},
            {"mode number", hit_change(0, [](auto& h) { h["profile_mode"] = 1; }),
             e + "$.skills[0].profile_mode: expected string"},
            {"signals null", hit_change(0, [](auto& h) { h["trust_signals"] = nullptr; }), ""},
            {"signals object", hit_change(0, [](auto& h) { h["trust_signals"] = JsonObject{}; }),
             e + "$.skills[0].trust_signals: expected array"},
            {"signal without value", hit_change(0, [](auto& h) {
               // Has three of the four signal members; value is the one left out, and the path
               // names it inside signal 0.
               h["trust_signals"] = JsonArray{JsonObject{{"id", "i"}, {"label", "l"}, {"status", "s"}}};
             }), e + "$.skills[0].trust_signals[0].value: missing required field"},
            {"profile tier null", hit_change(0, [](auto& h) { h["profile_trust_tier"] = nullptr; }), ""},
            {"profile tier word", hit_change(0, [](auto& h) { h["profile_trust_tier"] = "gold"; }),
             e + "$.skills[0].profile_trust_tier: expected first_party, verified, or community"},
            {"tier missing", hit_change(0, [](auto& h) { h.erase("trust_tier"); }),
             e + "$.skills[0].trust_tier: missing required field"},
            {"empty body", "", "registry route " + route + " returned invalid JSON: EOF while parsing a value at line 1 column 0"},
            {"trailing text", R"({"status":"success","skills":[]} x)",
             "registry route " + route + " returned invalid JSON: trailing characters at line 1 column 34"},
        });
  // The table sees error texts alone, so the parsed values are checked here on the unchanged
  // answer.
  auto hits = read_registry_search_results(route, *parse_registry_response_json(route, text(JsonValue(ok))));
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 3u);
  EXPECT_EQ((*hits)[0].profile_mode, RegistryProfileMode::kProfiled);
  EXPECT_EQ((*hits)[0].trust_tier, TrustTier::kVerified);
  // The hit has no trust_signals member, and this is read as an empty list.
  EXPECT_TRUE((*hits)[0].trust_signals.empty());
}

TEST(HostedAnswers, ReadAnswerContract) {
  const std::string route = "/v1/skills/acme/tool";
  const std::string e = "registry route " + route + " contract error at ";
  const JsonObject ok{{"status", "success"}, {"skill", detail()}};
  // Reaches into the "skill" member, so a case names just the field it alters.
  auto skill_change = [&](std::function<void(JsonObject&)> f) {
    return with(ok, [&](JsonObject& d) { f(d["skill"].as_object()); });
  };
  // Optional members differ in how they take null: source_metadata and signed_manifest accept it
  // as absent, while package_files may be left out but not be null. A tier must match its word
  // exactly, so "Verified" is refused. In the last case status occurs twice, first as "failure"
  // and then as "success"; the answer is accepted, so the later member counts.
  check(read_registry_skill_response, route,
        {
            {"valid", text(JsonValue(ok)), ""},
            {"no skill", R"({"status":"success"})", e + "$.skill: missing required field"},
            {"skill text", R"({"status":"success","skill":"x"})", e + "$.skill: expected object"},
            {"no package files", skill_change([](auto& s) { s.erase("package_files"); }), ""},
            {"null package files", skill_change([](auto& s) { s["package_files"] = nullptr; }),
             e + "$.skill.package_files: expected array"},
            {"no attestations", skill_change([](auto& s) { s.erase("attestations"); }),
             e + "$.skill.attestations: missing required field"},
            {"metadata of any kind", skill_change([](auto& s) {
               // One attestation for each metadata value: an object, an array, a number and a
               // string. All four must pass in one answer, which fixes that the type of metadata
               // is not checked.
               JsonArray list;
               for (JsonValue m : {JsonValue(JsonObject{{"a", 1}}), JsonValue(JsonArray{}), JsonValue(1), JsonValue("t")})
                 list.push_back(JsonObject{{"kind", "k"}, {"id", "i"}, {"status", "s"}, {"summary", "x"}, {"metadata", m}});
               s["attestations"] = std::move(list);
             }), ""},
            {"immutable text", skill_change([](auto& s) { s["source_metadata"].as_object()["immutable"] = "true"; }),
             e + "$.skill.source_metadata.immutable: expected boolean"},
            {"tombstoned", skill_change([](auto& s) { s["source_metadata"].as_object()["tombstoned"] = true; }), ""},
            {"source null", skill_change([](auto& s) { s["source_metadata"] = nullptr; }), ""},
            {"source list", skill_change([](auto& s) { s["source_metadata"] = JsonArray{}; }),
             e + "$.skill.source_metadata: expected object"},
            {"manifest null", skill_change([](auto& s) { s["signed_manifest"] = nullptr; }), ""},
            {"publisher missing", skill_change([](auto& s) { s.erase("publisher"); }),
             e + "$.skill.publisher: missing required field"},
            {"publisher handle number", skill_change([](auto& s) { s["publisher"].as_object()["handle"] = 3; }),
             e + "$.skill.publisher.handle: expected string"},
            {"empty markdown", skill_change([](auto& s) { s["markdown"] = ""; }), ""},
            {"tier word", skill_change([](auto& s) { s["trust_tier"] = "Verified"; }),
             e + "$.skill.trust_tier: expected first_party, verified, or community"},
            {"later member wins", R"({"status":"failure","status":"success","skill":)" + text(JsonValue(detail())) + "}",
             ""},
        });
}

TEST(HostedAnswers, AcquireAnswerContract) {
  const std::string route = "/v1/skills/acme/tool/acquire";
  const std::string e = "registry route " + route + " contract error at ";
  // Serialised once and spliced into each body, since the count cases never change the
  // acquisition.
  const std::string acq = text(JsonValue(acquisition()));
  // Inserts the count as written text. That keeps forms such as 1.0, 1e2 and -0 exactly as
  // spelled, and lets a number too large for uint64_t into the body.
  auto body = [&](std::string count) { return R"({"status":"success","install_count":)" + count + R"(,"acquisition":)" + acq + "}"; };
  auto acq_change = [&](std::function<void(JsonObject&)> f) {
    return with(JsonObject{{"status", "success"}, {"install_count", 1}, {"acquisition", acquisition()}},
                [&](JsonObject& d) { f(d["acquisition"].as_object()); });
  };
  // 18446744073709551615 is the largest uint64_t and passes; one more is refused instead of
  // wrapping. The spelling matters as well as the value: -0, 1.0 and 1e2 are whole numbers but are
  // not accepted as unsigned integers. With both members missing, install_count is the one
  // reported, so it is looked up before acquisition.
  check(read_registry_acquire_response, route,
        {
            {"zero", body("0"), ""},
            {"largest", body("18446744073709551615"), ""},
            {"too large", body("18446744073709551616"), e + "$.install_count: expected unsigned integer"},
            {"negative", body("-1"), e + "$.install_count: expected unsigned integer"},
            {"minus zero", body("-0"), e + "$.install_count: expected unsigned integer"},
            {"fraction", body("1.0"), e + "$.install_count: expected unsigned integer"},
            {"exponent", body("1e2"), e + "$.install_count: expected unsigned integer"},
            {"text", body("\"1\""), e + "$.install_count: expected unsigned integer"},
            {"neither", R"({"status":"success"})", e + "$.install_count: missing required field"},
            {"no acquisition", R"({"status":"success","install_count":1})", e + "$.acquisition: missing required field"},
            {"manifest lacks signature and schema", acq_change([](auto& a) {
               // Two members are removed but a single error comes back. It names signature, which
               // fixes that signature is looked up before schema; swapping those lookups in the
               // reader would change the message.
               a["signed_manifest"].as_object().erase("signature");
               a["signed_manifest"].as_object().erase("schema");
             }), e + "$.acquisition.signed_manifest.signature: missing required field"},
            {"signer without key id", acq_change([](auto& a) {
               // Goes one level deeper, to show that the path grows with the nesting.
               a["signed_manifest"].as_object()["signer"].as_object().erase("key_id");
             }), e + "$.acquisition.signed_manifest.signer.key_id: missing required field"},
            {"package file without path", acq_change([](auto& a) { a["package_files"] = JsonArray{JsonObject{}, 1}; }),
             e + "$.acquisition.package_files[0].path: missing required field"},
            {"package file not object", acq_change([](auto& a) {
               // Entry 0 is complete, with empty content allowed, so reading gets past it and
               // stops at the number in entry 1.
               a["package_files"] = JsonArray{JsonObject{{"path", "a"}, {"content", ""}}, 1};
             }), e + "$.acquisition.package_files[1]: expected object"},
            {"third package path", acq_change([](auto& a) {
               // Entry 2 has a path of the wrong type and no content at all. The error is about
               // path, so path is checked before content is looked up.
               a["package_files"] = JsonArray{JsonObject{{"path", "a"}, {"content", ""}},
                                              JsonObject{{"path", "b"}, {"content", ""}}, JsonObject{{"path", 2}}};
             }), e + "$.acquisition.package_files[2].path: expected string"},
            {"no attestations", acq_change([](auto& a) { a.erase("attestations"); }),
             e + "$.acquisition.attestations: missing required field"},
        });
  // 7 differs from the field's default of 0, so the count assertion proves that it was read.
  auto answer = read_registry_acquire_response(route, *parse_registry_response_json(route, body("7")));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->install_count, 7u);
  // Compares the optional directly with the text, so an absent document fails the assertion
  // without being dereferenced.
  EXPECT_EQ(answer->acquisition.profile_document, "runners: {}");
  EXPECT_EQ(answer->acquisition.package_files, (std::vector<RegistryPackageFile>{{"a.md", "x"}}));
  EXPECT_EQ(answer->acquisition.signed_manifest->signer.key_id, "k");
}

TEST(HostedAnswers, SkillIdSplitAndClientErrorTexts) {
  // value() throws if the split failed, which ends the test as a failure.
  EXPECT_EQ(split_skill_id("acme/tool").value(), (std::pair<std::string, std::string>{"acme", "tool"}));
  // A slash is the sole separator: the backslash stays inside the owner and is returned unchanged.
  EXPECT_EQ(split_skill_id("a\\b/c").value().first, "a\\b");
  // In order: a single part, an empty owner, an empty name, an empty third part after a trailing
  // slash, three full parts, "." as owner and ".." as name. The message has to quote the whole
  // input, not the part at fault.
  for (const char* bad : {"acme", "/tool", "acme/", "a/b/", "a/b/c", "./tool", "acme/.."}) {
    auto split = split_skill_id(bad);
    ASSERT_FALSE(split) << bad;
    EXPECT_EQ(split.error().message(), std::string("invalid registry skill id '") + bad + "'. Expected '<owner>/<name>'.");
  }
  EXPECT_EQ(RegistryClientError::http_status("/v1/skills/a/b", 404).message(), "registry route /v1/skills/a/b failed with HTTP 404");
  EXPECT_EQ(RegistryClientError::missing_installation_id().message(), "remote registry installs require an installation id");
  // A transport error keeps its own text, with no route put in front.
  EXPECT_EQ(RegistryClientError::from_transport(adapters::RuntimeHttpError::unsupported_scheme("ftp")).message(),
            "unsupported runtime HTTP url scheme 'ftp': only http and https are allowed");
}

}  // namespace
}  // namespace zelk::registry
