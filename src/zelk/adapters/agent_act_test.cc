/*
 * Pins the JSON forms of resolution requests and the records inside them, including the exact
 * wording of refusals. Small builders produce each document in two layouts, as given and as
 * written with sorted members, and the tests replace single members to reach one rule at a time.
 * Most cases are wrapped into a full agent_act request and go through round_trip, which reads,
 * writes and reads again; a few call the reader of one part directly.
 */
#include "zelk/adapters/agent_act.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>
#include <string>

#include "zelk/adapters/agent_context.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_writer.h"

namespace zelk::adapters {
namespace {

using Members = std::vector<std::pair<std::string, std::string>>;

// An object text: `defaults` (name, value text) in order, each replaced by the
// override of the same name; overrides of other names come first.
std::string object_text(const Members& defaults, const Members& overrides) {
  std::string out = "{";
  // Values are pasted in as JSON text, so a string value has to bring its own quotes.
  auto add = [&](const std::string& name, const std::string& value) {
    // The opening brace is one character, so a longer text already holds a member and needs a
    // comma.
    if (out.size() > 1) out += ",";
    out += "\"" + name + "\":" + value;
  };
  // Gives null for a missing name, which tells an extra member from a replacement.
  auto find = [](const Members& members, const std::string& name) -> const std::string* {
    for (const auto& [n, v] : members) {
      if (n == name) return &v;
    }
    return nullptr;
  };
  // Members the defaults lack go in front, so the reader meets them before the defaults. A refusal
  // such as "missing field `content`" inside a voice_profile then comes before anything later in
  // the envelope is looked at.
  for (const auto& [n, v] : overrides) {
    if (!find(defaults, n)) add(n, v);
  }
  // A replaced member keeps its place and appears once. A case about duplicate members therefore
  // has to spell out its JSON by hand.
  for (const auto& [n, v] : defaults) {
    const std::string* o = find(overrides, n);
    add(n, o ? *o : v);
  }
  return out + "}";
}

// The written form: members sorted by name, as every written object is.
std::string sorted_text(const Members& defaults, const Members& overrides) {
  // The map orders names by byte, so "B" comes before "a". Only this level is sorted: nested
  // objects must be passed in already sorted.
  std::map<std::string, std::string> all(defaults.begin(), defaults.end());
  for (const auto& [n, v] : overrides) all.insert_or_assign(n, v);
  std::string out = "{";
  for (const auto& [n, v] : all) out += (out.size() > 1 ? ",\"" : "\"") + n + "\":" + v;
  return out + "}";
}

// Just the members an envelope cannot do without, each with the smallest value it accepts. The
// optional ones, such as step_id or output, come in through overrides.
const Members kEnvelope = {{"run_id", R"("r")"},           {"skill", R"("s")"},
                           {"instructions", R"("i")"},     {"inputs", "{}"},
                           {"allowed_tools", "[]"},        {"current_context", "[]"},
                           {"historical_context", "[]"},   {"provenance", "[]"},
                           {"trust_boundary", R"("t")"}};

std::string envelope(const Members& overrides = {}) { return object_text(kEnvelope, overrides); }
// Without overrides this is the written form of envelope(): the same values with the names sorted.
std::string written_envelope(const Members& overrides = {}) { return sorted_text(kEnvelope, overrides); }

// Leaves out the three optional ids, so the default entry also tests reading without them.
const Members kMeta = {{"artifact_id", R"("a")"},
                       {"run_id", R"("r")"},
                       {"producer", R"({"skill":"s","runner":"x"})"},
                       {"created_at", R"("c")"},
                       {"hash", R"("h")"},
                       {"size_bytes", "0"},
                       {"redacted", "false"}};
// Differs from kMeta because an absent step_id, parent_artifact_id or receipt_id is written as
// null instead of being left out. The producer's members are swapped too, since sorted_text does
// not reach into values.
const Members kWrittenMeta = {{"artifact_id", R"("a")"},
                              {"run_id", R"("r")"},
                              {"step_id", "null"},
                              {"producer", R"({"runner":"x","skill":"s"})"},
                              {"created_at", R"("c")"},
                              {"hash", R"("h")"},
                              {"size_bytes", "0"},
                              {"parent_artifact_id", "null"},
                              {"receipt_id", "null"},
                              {"redacted", "false"}};

// Takes two sets of overrides: the first for members of `meta`, the second for the entry itself.
// `type` is missing by default.
std::string entry(const Members& meta = {}, const Members& overrides = {}) {
  return object_text({{"version", R"("1")"}, {"data", "{}"}, {"meta", object_text(kMeta, meta)}}, overrides);
}
// The counterpart of entry(): pass it the same overrides in their written form. An absent `type`
// appears as null here.
std::string written_entry(const Members& meta = {}, const Members& overrides = {}) {
  return sorted_text({{"type", "null"}, {"version", R"("1")"}, {"data", "{}"}, {"meta", sorted_text(kWrittenMeta, meta)}},
                     overrides);
}

using ObjectText = std::string (*)(const Members&, const Members&);

// An agent_act request around the envelope, laid out by `text` (as given or as written).
std::string act_with(ObjectText text, const std::string& envelope_text, const Members& invocation) {
  // `agent` and `task` are absent by default, so an override adds them.
  const Members invocation_defaults = {
      {"id", R"("agent.s.output")"}, {"source_type", R"("agent")"}, {"envelope", envelope_text}};
  // The same layout function is applied to the invocation and to the request around it, so the
  // written form is sorted at both levels.
  return text({{"kind", R"("agent_act")"}, {"id", R"("q")"}, {"invocation", text(invocation_defaults, invocation)}},
              {});
}

// The envelope is any JSON text, not necessarily an object, which lets cases pass "null" or a bare
// string.
std::string act_request(const std::string& envelope_text, const Members& invocation = {}) {
  return act_with(object_text, envelope_text, invocation);
}

std::string written_act(const std::string& envelope_text, const Members& invocation = {}) {
  return act_with(sorted_text, envelope_text, invocation);
}

// The request read from `text` and written back compactly, or the refusal.
std::string round_trip(const std::string& text) {
  auto request = read_resolution_request_text(text);
  // The prefixes keep a refusal on reading apart from a failure on writing, so a case expecting
  // one cannot pass with the other.
  if (!request) return "refused: " + request.error().to_string();
  auto written = write_resolution_request(*request);
  if (!written) return "write failed: " + written.error().message();
  auto compact = base::to_compact_json(*written);
  // What was written reads back to the same request.
  auto again = read_resolution_request_text(*compact);
  // Compares the typed values, which would reveal a member the writer dropped even if the expected
  // text lacked it too. The && keeps `*again` from being read after a failed parse. A mismatch is
  // only recorded, and the caller still gets the text.
  EXPECT_TRUE(again.has_value() && *again == *request) << *compact;
  return *compact;
}

// Adds the prefix round_trip uses, so expected and actual refusals compare as whole strings.
std::string refused(const std::string& message) { return "refused: " + message; }

TEST(AgentContextEnvelope, ReadsAndWritesEveryMemberByItsRules) {
  struct Case {
    std::string envelope;
    std::string expected;  // the written envelope, or the refusal
  };
  // The first case sets every optional member and shows two inputs changing shape: the map form of
  // `source` and of the type "integer" come back as plain strings. In the second, an explicit null
  // reads as absent and disappears, whereas an empty `output` stays "{}". A text of one space
  // counts as non-empty. An unknown or repeated member is refused before the missing ones are
  // noticed.
  const Case cases[] = {
      {envelope({{"step_id", R"("st")"},
                 {"context", R"({"memory":{"root_path":"/r","path":"m.md","sha256":"x","content":""}})"},
                 {"voice_profile", R"({"root_path":"/r","path":"v.md","sha256":"y","content":"voice"})"},
                 {"quality_profile", R"({"source":{"SKILL.md#quality-profile":{}},"sha256":"z","content":"q"})"},
                 {"execution_location", R"({"skill_directory":"/s","tool_roots":[]})"},
                 {"output", R"({"b":"string","B":{"integer":null}})"}}),
       // Every member, in name order.
       R"({"allowed_tools":[],"context":{"memory":{"content":"","path":"m.md","root_path":"/r","sha256":"x"}},)"
       R"("current_context":[],"execution_location":{"skill_directory":"/s","tool_roots":[]},)"
       R"("historical_context":[],"inputs":{},"instructions":"i","output":{"B":"integer","b":"string"},)"
       R"("provenance":[],"quality_profile":{"content":"q","sha256":"z","source":"SKILL.md#quality-profile"},)"
       R"("run_id":"r","skill":"s","step_id":"st","trust_boundary":"t",)"
       R"("voice_profile":{"content":"voice","path":"v.md","root_path":"/r","sha256":"y"}})"},
      {envelope({{"step_id", "null"},
                 {"context", "null"},
                 {"voice_profile", "null"},
                 {"quality_profile", "null"},
                 {"execution_location", "null"},
                 {"output", "null"}}),
       written_envelope()},
      {envelope({{"output", "{}"}}), written_envelope({{"output", "{}"}})},
      {envelope({{"allowed_tools", R"([" ","fs.read"])"}, {"instructions", R"(" ")"}}),
       written_envelope({{"allowed_tools", R"([" ","fs.read"])"}, {"instructions", R"(" ")"}})},
      {envelope({{"inputs", R"({"b":[1,2.5,"x"],"a":{"n":null}})"}}),
       written_envelope({{"inputs", R"({"a":{"n":null},"b":[1,2.5,"x"]})"}})},
      {R"({"run_id":"r"})", refused("missing field `skill`")},
      {R"({"run_id":"r","bogus":1})",
       refused("unknown field `bogus`, expected one of `run_id`, `step_id`, `skill`, `instructions`, `inputs`, "
               "`allowed_tools`, `current_context`, `historical_context`, `provenance`, `context`, `voice_profile`, "
               "`quality_profile`, `execution_location`, `output`, `trust_boundary`")},
      {R"({"step_id":null,"step_id":"s"})", refused("duplicate field `step_id`")},
      {envelope({{"step_id", R"("")"}}), refused("string must be non-empty")},
      {envelope({{"allowed_tools", R"([""])"}}), refused("string must be non-empty")},
      {envelope({{"allowed_tools", R"("fs.read")"}}), refused("invalid type: string \"fs.read\", expected a sequence")},
      {envelope({{"inputs", "[]"}}), refused("invalid type: sequence, expected a map")},
      {envelope({{"trust_boundary", "null"}}), refused("invalid type: unit value, expected a string")},
      {envelope({{"output", "[]"}}), refused("invalid type: sequence, expected a map")},
      {R"("r")", refused("invalid type: string \"r\", expected struct AgentContextEnvelope")},
  };
  for (const auto& c : cases) {
    // A refusal carries no path to the member, so it is compared as it stands; an accepted
    // envelope is expected inside the written request.
    EXPECT_EQ(round_trip(act_request(c.envelope)),
              c.expected.starts_with("refused") ? c.expected : written_act(c.expected))
        << c.envelope;
  }
}

// Input names are data, not record members, so a repeated one is accepted where a repeated step_id
// is refused. The later value replaces the earlier one outright: 1 gives way to the object.
TEST(AgentContextEnvelope, KeepsTheLaterOfRepeatedInputNames) {
  auto request = read_resolution_request_text(act_request(envelope({{"inputs", R"({"a":1,"a":{"n":2.5}})"}})));
  ASSERT_TRUE(request.has_value()) << request.error().to_string();
  // The outer parentheses keep the macro from splitting its arguments at the commas within the
  // braces.
  EXPECT_EQ(request->invocation()->envelope.inputs, (base::JsonObject{{"a", base::JsonObject{{"n", 2.5}}}}));
}

TEST(ContextEntry, ReadsAndWritesEntriesMetaAndProvenance) {
  struct Case {
    std::string entry;
    std::string expected;  // the written entry, or the refusal
  };
  // The version may come as "1" or as a map from "1" to null or to an empty object, and is written
  // as "1" each time. The number 1 is refused. created_at is kept as text without being checked as
  // a time, so "not a time" passes.
  const Case cases[] = {
      {entry(), written_entry()},
      {entry({{"step_id", R"("st")"}, {"parent_artifact_id", R"("p")"}, {"receipt_id", R"("rc")"}},
             {{"type", R"("skill")"}, {"version", R"({"1":null})"}, {"data", R"({"k":[true]})"}}),
       written_entry({{"step_id", R"("st")"}, {"parent_artifact_id", R"("p")"}, {"receipt_id", R"("rc")"}},
                     {{"type", R"("skill")"}, {"data", R"({"k":[true]})"}})},
      {entry({}, {{"version", R"({"1":{}})"}}), written_entry()},
      {entry({{"created_at", R"("not a time")"}}), written_entry({{"created_at", R"("not a time")"}})},
      {entry({}, {{"version", R"("2")"}}), refused("unknown variant `2`, expected `1`")},
      {entry({}, {{"version", "1"}}), refused("invalid type: integer `1`, expected string or map")},
      {entry({}, {{"version", "{}"}}), refused("invalid value: map, expected map with a single key")},
      {entry({}, {{"version", R"({"1":5})"}}), refused("invalid type: integer `5`, expected unit")},
      {entry({}, {{"type", R"("")"}}), refused("string must be non-empty")},
      {entry({}, {{"data", "[]"}}), refused("invalid type: sequence, expected a map")},
      {entry({{"parent_artifact_id", R"("")"}}), refused("string must be non-empty")},
      {entry({{"redacted", R"("no")"}}), refused("invalid type: string \"no\", expected a boolean")},
      {entry({{"producer", R"({"skill":"s","runner":"x","extra":1})"}}),
       refused("unknown field `extra`, expected `skill` or `runner`")},
      {R"({"version":"1","data":{},"meta":{"artifact_id":"a","run_id":"r","producer":{"skill":"s","runner":"x"},)"
       R"("created_at":"c","hash":"h","size_bytes":0}})",
       refused("missing field `redacted`")},
      // The positional form of a record needs every member.
      {"[]", refused("invalid length 0, expected struct ContextEntry with 4 elements")},
  };
  for (const auto& c : cases) {
    // An accepted entry is expected as the sole element of current_context, within the written
    // envelope and request.
    const std::string expected =
        c.expected.starts_with("refused")
            ? c.expected
            : written_act(written_envelope({{"current_context", "[" + c.expected + "]"}}));
    EXPECT_EQ(round_trip(act_request(envelope({{"current_context", "[" + c.entry + "]"}}))), expected) << c.entry;
  }
  // A map in place of the list is refused, even an empty one.
  EXPECT_EQ(round_trip(act_request(envelope({{"historical_context", "{}"}}))),
            refused("invalid type: map, expected a sequence"));
}

// 18446744073709551615 is the largest 64-bit value and must survive exactly, without passing
// through a double.
TEST(ContextEntry, SizeBytesIsAnUnsigned64BitInteger) {
  struct Case {
    std::string size;
    std::string refusal;  // empty: accepted
  };
  // One above the maximum no longer fits an integer and is parsed as a floating point number, so
  // it is refused for its type, not its range. 1.0 and 1e3 are refused the same way although their
  // values are whole; -1 is an integer and fails as an invalid value.
  const Case cases[] = {
      {"0", ""},
      {"18446744073709551615", ""},
      {"-1", "invalid value: integer `-1`, expected u64"},
      {"1.0", "invalid type: floating point `1.0`, expected u64"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
  };
  for (const auto& c : cases) {
    // Built by hand so that the size stands last and can be pasted in as raw digits.
    auto content = base::parse_json_content(
        R"([{"version":"1","data":{},"meta":{"artifact_id":"a","run_id":"r","producer":{"skill":"s","runner":"x"},)"
        R"("created_at":"c","hash":"h","redacted":true,"size_bytes":)" +
        c.size + "}}]");
    ASSERT_TRUE(content.has_value());
    auto entries = read_context_entries(*content);
    if (c.refusal.empty()) {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a good result.
      ASSERT_TRUE(entries.has_value()) << c.size << ": " << entries.error().to_string();
      EXPECT_EQ(std::to_string(entries->at(0).meta.size_bytes), c.size);
      auto written = context_entries_to_json(*entries);
      ASSERT_TRUE(written.has_value());
      // The comma makes the match cover the whole number rather than its first digits. One always
      // follows, because step_id sorts after size_bytes and is written even when absent.
      EXPECT_NE(base::to_compact_json(*written)->find("\"size_bytes\":" + c.size + ","), std::string::npos);
    } else {
      ASSERT_FALSE(entries.has_value()) << c.size;
      EXPECT_EQ(entries.error().to_string(), c.refusal);
    }
  }
}

// An empty from_step is a value and is written back, while a null artifact_id vanishes. This
// differs from an entry's meta, where absent ids are written as null.
TEST(ProvenanceEntry, KeepsEmptyOptionalTextsAndLeavesAbsentOnesOut) {
  struct Case {
    std::string provenance;
    std::string expected;
  };
  const Case cases[] = {
      {R"([{"input":"a","output":"b","from_step":"","artifact_id":null,"receipt_id":"rc"}])",
       R"([{"from_step":"","input":"a","output":"b","receipt_id":"rc"}])"},
      {R"([{"input":"a","output":"b"}])", R"([{"input":"a","output":"b"}])"},
      {R"([{"input":"","output":"b"}])", refused("string must be non-empty")},
      {R"([{"input":"a"}])", refused("missing field `output`")},
      {R"([{"input":"a","output":"b","step":"x"}])",
       refused("unknown field `step`, expected one of `input`, `output`, `from_step`, `artifact_id`, `receipt_id`")},
  };
  for (const auto& c : cases) {
    auto content = base::parse_json_content(c.provenance);
    ASSERT_TRUE(content.has_value());
    auto entries = read_provenance_entries(*content);
    // A refusal settles the case here, since there are no entries left to write.
    if (!entries) {
      EXPECT_EQ("refused: " + entries.error().to_string(), c.expected);
      continue;
    }
    // Provenance holds texts only, so its writer returns a plain value that needs no check, unlike
    // the writer of context entries.
    EXPECT_EQ(*base::to_compact_json(provenance_entries_to_json(*entries)), c.expected);
  }
}

// Each case sets one optional envelope member and leaves the rest at the defaults, so the outcome
// depends on that member alone.
TEST(AgentContextProfiles, ProfilesLocationAndQualityFollowTheirRules) {
  struct Case {
    std::string member;
    std::string value;
    std::string expected;  // the written value, or the refusal
  };
  // A context whose two members are null is still present and is written as "{}". A null
  // tool_roots is dropped, while each root that is given must be non-empty. The digest of a
  // profile must not be empty, but its content may be.
  const Case cases[] = {
      {"context", R"({"memory":null,"conventions":null})", "{}"},
      {"context", R"({"conventions":{"root_path":"/r","path":"c.md","sha256":"d","content":"x"}})",
       R"({"conventions":{"content":"x","path":"c.md","root_path":"/r","sha256":"d"}})"},
      {"context", R"({"memory":{"root_path":"/r","path":"p","sha256":"","content":"c"}})",
       refused("string must be non-empty")},
      {"context", R"({"voice":null})", refused("unknown field `voice`, expected `memory` or `conventions`")},
      {"voice_profile", R"({"root_path":"/r","path":"p","sha256":"d"})", refused("missing field `content`")},
      {"quality_profile", R"({"sha256":"z","content":""})", refused("missing field `source`")},
      {"quality_profile", R"({"source":"SKILL.md","sha256":"z","content":""})",
       refused("unknown variant `SKILL.md`, expected `SKILL.md#quality-profile`")},
      {"quality_profile", R"({"source":5,"sha256":"z","content":""})",
       refused("invalid type: integer `5`, expected string or map")},
      {"quality_profile", R"({"source":{"SKILL.md#quality-profile":1},"sha256":"z","content":""})",
       refused("invalid type: integer `1`, expected unit")},
      {"quality_profile", R"({"source":{"SKILL.md#quality-profile":null},"sha256":"z","content":""})",
       R"({"content":"","sha256":"z","source":"SKILL.md#quality-profile"})"},
      {"execution_location", R"({"skill_directory":"/s","tool_roots":null})", R"({"skill_directory":"/s"})"},
      {"execution_location", R"({"skill_directory":"/s","tool_roots":["/a","/b"]})",
       R"({"skill_directory":"/s","tool_roots":["/a","/b"]})"},
      {"execution_location", R"({"skill_directory":"/s","tool_roots":[""]})", refused("string must be non-empty")},
      {"execution_location", R"({"skill_directory":"/s","tool_roots":"/a"})",
       refused("invalid type: string \"/a\", expected a sequence")},
      {"execution_location", R"({"tool_roots":[],"cwd":"/"})",
       refused("unknown field `cwd`, expected `skill_directory` or `tool_roots`")},
      {"execution_location", R"("/s")", refused("invalid type: string \"/s\", expected struct ExecutionLocation")},
  };
  for (const auto& c : cases) {
    // The member's written value is placed among the sorted defaults, wherever its name falls.
    const std::string expected = c.expected.starts_with("refused")
                                     ? c.expected
                                     : written_act(written_envelope({{c.member, c.expected}}));
    EXPECT_EQ(round_trip(act_request(envelope({{c.member, c.value}}))), expected) << c.member << " " << c.value;
  }
}

// The form read is remembered: a bare "string" stays a string and {"type":"string"} stays an
// object. Only the map form {"integer":null} is shortened to the bare name.
TEST(OutputContract, BareTypesAndSpecsAreWrittenInTheFormRead) {
  // A field is tried as a bare type and as a spec, and failing both gives this one message
  // whatever the cause. An unknown type, an empty wrap_as and a repeated `type` therefore all look
  // alike.
  const std::string untagged = refused("data did not match any variant of untagged enum OutputField");
  struct Case {
    std::string contract;
    std::string expected;  // the written contract, or the refusal
  };
  // Repeats are treated differently by level: two fields named "a" are accepted and the later one
  // counts, but two `type` members within one spec are refused. A field name may be empty. A null
  // `required` reads as absent, leaving "{}", while an explicit false is written.
  const Case cases[] = {
      {R"({"summary":"string"})", R"({"summary":"string"})"},
      {R"({"summary":{"type":"string"}})", R"({"summary":{"type":"string"}})"},
      {R"({"n":{"integer":null}})", R"({"n":"integer"})"},
      {R"({"n":{"integer":{}}})", untagged},
      {R"({"n":{"type":"decimal"}})", untagged},
      {R"({"n":{"enum":[1]}})", untagged},
      {R"({"n":{"wrap_as":""}})", untagged},
      {R"({"n":{"other":1}})", untagged},
      {R"({"n":{"type":"string","type":"number"}})", untagged},
      {R"({"n":5})", untagged},
      {R"({"n":{"required":null},"m":{}})", R"({"m":{},"n":{}})"},
      {R"({"n":{"required":false,"description":"","wrap_as":"w","enum":["","x"],"type":{"array":null}}})",
       R"({"n":{"description":"","enum":["","x"],"required":false,"type":"array","wrap_as":"w"}})"},
      {R"({"":"null","a":"string","a":"number","b":"boolean","B":"object"})",
       R"({"":"null","B":"object","a":"number","b":"boolean"})"},
      {R"([])", refused("invalid type: sequence, expected a map")},
      {R"("string")", refused("invalid type: string \"string\", expected a map")},
  };
  // Calls the contract's own reader and writer, without an envelope around them.
  for (const auto& c : cases) {
    auto content = base::parse_json_content(c.contract);
    ASSERT_TRUE(content.has_value());
    auto contract = read_output_contract(*content);
    if (!contract) {
      EXPECT_EQ("refused: " + contract.error().to_string(), c.expected) << c.contract;
      continue;
    }
    const std::string written = *base::to_compact_json(output_contract_to_json(*contract));
    EXPECT_EQ(written, c.expected) << c.contract;
    // Equal texts would not show that the difference between bare type and spec survives in
    // memory, so the values are compared as well.
    auto again = read_output_contract(*base::parse_json_content(written));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *contract);
  }
}

TEST(ResolutionRequest, ReadsAndWritesEveryKind) {
  // The plain envelope as read and as written, shared by the agent_act cases below, which vary
  // only the invocation.
  const std::string env = envelope();
  const std::string out = written_envelope();
  struct Case {
    std::string request;
    std::string expected;  // the written request, or the refusal
  };
  // Goes through agent_act, then approval, then input, and ends with faults in the request's own
  // members. A body member of another kind, such as `gate` in an input request, is refused as
  // unknown. In a gate, a null `type` still counts as given, so a second `type` after it is a
  // duplicate. Within its summary, a repeated name keeps the later value.
  const Case cases[] = {
      {act_request(env), written_act(out)},
      {act_request(env, {{"agent", "null"}, {"task", "null"}}), written_act(out)},
      {act_request(env, {{"agent", R"("reviewer")"}, {"task", R"("triage")"}}),
       written_act(out, {{"agent", R"("reviewer")"}, {"task", R"("triage")"}})},
      {act_request(env, {{"agent", R"("")"}}), refused("string must be non-empty")},
      {act_request(env, {{"task", R"("")"}}), refused("string must be non-empty")},
      {act_request(env, {{"source_type", R"({"agent-task":null})"}}),
       written_act(out, {{"source_type", R"("agent-task")"}})},
      {act_request(env, {{"source_type", R"({"agent-task":{}})"}}),
       written_act(out, {{"source_type", R"("agent-task")"}})},
      {act_request(env, {{"source_type", R"("agent_task")"}}),
       refused("unknown variant `agent_task`, expected `agent` or `agent-task`")},
      {act_request(env, {{"source_type", R"({"agent":1})"}}), refused("invalid type: integer `1`, expected unit")},
      {act_request(env, {{"source_type", "{}"}}), refused("invalid value: map, expected map with a single key")},
      {act_request(env, {{"source_type", "[]"}}), refused("invalid type: sequence, expected string or map")},
      {act_request("null"), refused("invalid type: unit value, expected struct AgentContextEnvelope")},
      {R"({"kind":"agent_act","id":"q","invocation":{"id":"x","source_type":"agent"}})",
       refused("missing field `envelope`")},
      {R"({"kind":"agent_act","id":"q","invocation":{"id":"x","source":"agent"}})",
       refused("unknown field `source`, expected one of `id`, `source_type`, `agent`, `task`, `envelope`")},
      {R"({"kind":"agent_act","id":"q","invocation":"x"})",
       refused("invalid type: string \"x\", expected struct AgentActInvocation")},
      {R"({"kind":"approval","id":"g","gate":{"id":"deploy","reason":"ship it","type":""}})",
       R"({"gate":{"id":"deploy","reason":"ship it","type":""},"id":"g","kind":"approval"})"},
      {R"({"kind":"approval","id":"g","gate":{"id":"deploy","reason":"ship it","type":null,"summary":null}})",
       R"({"gate":{"id":"deploy","reason":"ship it"},"id":"g","kind":"approval"})"},
      {R"({"kind":"approval","id":"g","gate":{"id":"d","reason":"r","summary":{"n":1,"n":{"m":[2]}}}})",
       R"({"gate":{"id":"d","reason":"r","summary":{"n":{"m":[2]}}},"id":"g","kind":"approval"})"},
      {R"({"kind":"approval","id":"g","gate":{"id":"d","reason":"r","summary":{}}})",
       R"({"gate":{"id":"d","reason":"r","summary":{}},"id":"g","kind":"approval"})"},
      {R"({"kind":"approval","id":"g","gate":{"id":"d","reason":"r","summary":[]}})",
       refused("invalid type: sequence, expected a map")},
      {R"({"kind":"approval","id":"g","gate":{"id":"d","reason":"r","summary":"s"}})",
       refused("invalid type: string \"s\", expected a map")},
      {R"({"kind":"approval","id":"g","gate":{"id":"d","reason":""}})", refused("string must be non-empty")},
      {R"({"kind":"approval","id":"g","gate":{"id":"d"}})", refused("missing field `reason`")},
      {R"({"kind":"approval","id":"g","gate":{"id":"d","reason":"r","type":null,"type":""}})",
       refused("duplicate field `type`")},
      {R"({"kind":"approval","id":"g","gate":"d"})",
       refused("invalid type: string \"d\", expected struct ApprovalGate")},
      {R"({"kind":"input","id":"i","questions":[]})", R"({"id":"i","kind":"input","questions":[]})"},
      {R"({"kind":"input","id":"i","questions":[{"id":"a","prompt":"p","description":"","required":false,"type":"t"}]})",
       R"({"id":"i","kind":"input","questions":[{"description":"","id":"a","prompt":"p","required":false,"type":"t"}]})"},
      {R"({"kind":"input","id":"i","questions":[{"id":"a","prompt":"p","type":"text"}]})",
       refused("missing field `required`")},
      {R"({"kind":"input","id":"i","questions":[{"id":"a","prompt":"p","required":null,"type":"text"}]})",
       refused("invalid type: unit value, expected a boolean")},
      {R"({"kind":"input","id":"i","questions":[{"id":"a","prompt":"p","required":true,"type":""}]})",
       refused("string must be non-empty")},
      {R"({"kind":"input","id":"i","questions":[{"id":"a","prompt":"p","required":true,"type":"t","default":1}]})",
       refused("unknown field `default`, expected one of `id`, `prompt`, `description`, `required`, `type`")},
      {R"({"kind":"input","id":"i","questions":[5]})", refused("invalid type: integer `5`, expected struct Question")},
      {R"({"kind":"input","id":"i","questions":{}})", refused("invalid type: map, expected a sequence")},
      {R"({"kind":"input","id":"i","questions":[],"gate":{}})",
       refused("unknown field `gate`, expected `id` or `questions`")},
      {R"({"kind":"approval","id":"g","questions":[]})", refused("unknown field `questions`, expected `id` or `gate`")},
      {R"({"kind":"input","id":"","questions":[]})", refused("string must be non-empty")},
      {R"({"kind":"input","questions":[]})", refused("missing field `id`")},
      {R"({"id":"i","questions":[]})", refused("missing field `kind`")},
      {R"({"kind":"act","id":"i"})",
       refused("unknown variant `act`, expected one of `input`, `approval`, `agent_act`")},
      {R"("input")", refused("invalid type: string \"input\", expected internally tagged enum ResolutionRequest")},
  };
  for (const auto& c : cases) {
    // The requests are complete texts here, so both sides are compared without further wrapping.
    EXPECT_EQ(round_trip(c.request), c.expected) << c.request;
  }
}

// JSON text has no way to write infinity or NaN, so a valid request is read first and the numbers
// are planted in the typed values afterwards.
TEST(ResolutionRequest, WritingRefusesANonFiniteNumberAndProducesNothing) {
  auto request = read_resolution_request_text(act_request(envelope({{"current_context", "[" + entry() + "]"}})));
  ASSERT_TRUE(request.has_value()) << request.error().to_string();
  const double inf = std::numeric_limits<double>::infinity();
  // A copy, which leaves `request` intact for the check at the end.
  auto act = std::get<AgentActRequest>(request->body);

  ResolutionRequest in_inputs{act};
  // The infinity sits inside an array, so a check of the top-level inputs alone would miss it.
  std::get<AgentActRequest>(in_inputs.body).invocation.envelope.inputs["x"] = base::JsonArray{inf};
  ResolutionRequest in_data{act};
  // Index 0 exists because the request was read with one default entry in current_context.
  std::get<AgentActRequest>(in_data.body).invocation.envelope.current_context[0].data["x"] = std::nan("");
  // The empty summary matters: it makes the optional hold an object, which the next step adds to.
  auto gate = read_resolution_request_text(R"({"kind":"approval","id":"g","gate":{"id":"d","reason":"r","summary":{}}})");
  ASSERT_TRUE(gate.has_value());
  std::get<ApprovalRequest>(gate->body).gate.summary->emplace("x", base::JsonObject{{"y", -inf}});

  // Inputs, entry data and a gate's summary are checked in different places of the writer, and
  // each must give the same message.
  for (const ResolutionRequest* r : {&in_inputs, &in_data, &*gate}) {
    auto written = write_resolution_request(*r);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), "non-finite numbers are not valid JSON");
  }
  // The control: the same request without a planted number is written, so the refusals above come
  // from the numbers.
  EXPECT_TRUE(write_resolution_request(*request).has_value());
}

}  // namespace
}  // namespace zelk::adapters
