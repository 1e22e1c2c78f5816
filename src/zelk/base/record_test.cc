/*
 * Reads JSON into small records declared here and checks the results, mostly by comparing refusal
 * messages word for word. A record type pairs with a `json_record_spec` overload that returns its
 * member table, and the readers are given only the type. JSON reaches a record straight from text,
 * where refusals carry a line and column, or through a JsonContent parsed beforehand, where they
 * carry none; several tests run both paths to pin where the wording differs. The tagged union and
 * the number codecs are called directly instead. The tables are function statics built on first
 * use, so the tests share no changing state and can run in any order.
 */
#include "zelk/base/record.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace zelk::base {
namespace {

// The values must stay 0, 1, 2 in step with kModeNames, because names and values are converted by
// position: index 1 is both "safe" and kSafe.
enum class Mode { kFast, kSafe, kSlow };
constexpr std::string_view kModeNames[] = {"fast", "safe", "slow"};
// The argument only selects this overload through ADL, so its value is ignored. The returned span
// points into a namespace-scope array and therefore stays valid.
constexpr std::span<const std::string_view> json_enum_names(Mode) { return kModeNames; }

// A record exercising every member rule; unknown members are refused.
struct Job {
  // Required and non-empty: `"id": ""` is refused while reading, before later members are looked
  // at.
  NonEmptyString id;
  Mode mode = Mode::kFast;
  // Null and absence both leave this empty in the object form. The array form still needs a
  // position for it.
  std::optional<uint32_t> limit;
  // Only emptiness is refused in these tests; "yesterday" is accepted and kept as written.
  std::optional<DateTimeString> at;
  // May be absent but not null: `"tags": null` is refused as a non-sequence, and each element must
  // itself be non-empty.
  std::vector<NonEmptyString> tags;
  bool urgent = false;
};

// The pointer parameter is a tag that lets overload resolution pick the table for Job; it is never
// dereferenced.
const RecordSpec<Job>& json_record_spec(const Job*) {
  // The order of this list matters twice: it gives the positions of the array form and the order
  // of names in "expected one of" messages. Moving an entry changes both, so the expected texts
  // below would have to move with it.
  static const RecordSpec<Job> spec("struct Job", {
                                                      required<&Job::id>("id"),
                                                      required<&Job::mode>("mode"),
                                                      optional<&Job::limit>("limit"),
                                                      optional<&Job::at>("at"),
                                                      defaulted<&Job::tags>("tags"),
                                                      defaulted<&Job::urgent>("urgent"),
                                                  });
  return spec;
}

// The same kind of record with unknown members skipped, as kernel records are.
struct Step {
  std::string step_id;
  std::optional<JsonValue> outputs;
};

const RecordSpec<Step>& json_record_spec(const Step*) {
  // With kSkip, a member outside the table is read past and dropped, so `"Kind": 3` is no error.
  static const RecordSpec<Step> spec("struct Step",
                                     {required<&Step::step_id>("stepId"), optional<&Step::outputs>("outputs")},
                                     RecordOptions{UnknownMembers::kSkip, {}});
  return spec;
}

// Gives "ok" or the full refusal with its position, so one string comparison covers both the
// message and the column.
std::string text_outcome(std::string_view text) {
  auto v = read_json_text<Job>(text);
  return v ? "ok" : v.error().to_string();
}

// Buffers the whole text first, then reads the record from the buffer. The "parse: " prefix keeps
// a syntax fault from passing for a refusal by the record.
std::string content_outcome(std::string_view text) {
  auto c = parse_json_content(text);
  if (!c) return "parse: " + c.error().to_string();
  auto v = read_json<Job>(*c);
  return v ? "ok" : v.error().to_string();
}

TEST(Record, ReadsMemberAndArrayFormsAlike) {
  // Members come out of table order, and the mode is written as a one-key map with a null payload,
  // which means the same as the plain string "safe".
  auto a = read_json_text<Job>(R"({"mode": {"safe": null}, "id": "j1", "limit": 7, "at": "yesterday", "tags": ["x"]})");
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->id.str(), "j1");
  EXPECT_EQ(a->mode, Mode::kSafe);
  EXPECT_EQ(a->limit, 7u);
  EXPECT_EQ(a->at->str(), "yesterday");
  ASSERT_EQ(a->tags.size(), 1u);
  // `urgent` is not in the input, so the defaulted member reads as false.
  EXPECT_FALSE(a->urgent);

  // Five positions for six members: the missing last one is `urgent`, which is defaulted.
  auto b = read_json_text<Job>(R"(["j1", "safe", 7, "yesterday", ["x"]])");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->mode, Mode::kSafe);
  EXPECT_EQ(b->tags.size(), 1u);

  // Four positions are the fewest this record takes, since only the two defaulted members at the
  // end may be left off. The nulls stand for `limit` and `at`, which must hold their places.
  auto c = parse_json_content(R"(["j1", "slow", null, null])");
  ASSERT_TRUE(c);
  auto d = read_json<Job>(*c);
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_EQ(d->mode, Mode::kSlow);
  EXPECT_FALSE(d->limit);
  EXPECT_TRUE(d->tags.empty());
}

// Columns count from 1 and show how far the reader had got. In `{"x":1}` the unknown name is
// refused at column 4, its closing quote, before the value is read. An empty string is reported at
// its closing quote if a comma follows (column 9 in `{"id": "", "x": 1}`), but at the closing
// brace if that comes next (column 10 in `{"id": ""}`).
TEST(Record, TextRefusalsFollowTheCheckOrderAndPositionRule) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"{}", "missing field `id` at line 1 column 2"},
      {R"({"id": "a"})", "missing field `mode` at line 1 column 11"},
      {R"({"x":1})", "unknown field `x`, expected one of `id`, `mode`, `limit`, `at`, `tags`, `urgent` at line 1 column 4"},
      {R"({"ID":1})", "unknown field `ID`, expected one of `id`, `mode`, `limit`, `at`, `tags`, `urgent` at line 1 column 5"},
      {R"({"\u0069d": "", "mode": "fast"})", "string must be non-empty at line 1 column 14"},
      {R"({"id": ""})", "string must be non-empty at line 1 column 10"},
      {R"({"id": "", "x": 1})", "string must be non-empty at line 1 column 9"},
      {R"({"id": "a", "limit": null, "limit": {)", "duplicate field `limit` at line 1 column 34"},
      {R"({"id": "a", "mode": "Fast"})", "unknown variant `Fast`, expected one of `fast`, `safe`, `slow` at line 1 column 26"},
      {R"({"id": "a", "mode": null})", "expected value at line 1 column 21"},
      {R"({"id": "a", "mode": {"fast": 0}})", "invalid type: integer `0`, expected unit at line 1 column 30"},
      {R"({"id": "a", "mode": {"fast": null, "slow": null}})", "expected value at line 1 column 33"},
      {R"({"id": "a", "mode": {}})", "expected value at line 1 column 22"},
      {R"({"id": "a", "mode": "fast", "limit": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 47"},
      {R"({"id": "a", "mode": "fast", "limit": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 39"},
      {R"({"id": "a", "mode": "fast", "limit": 1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 40"},
      {R"({"id": "a", "mode": "fast", "at": ""})", "datetime must be non-empty at line 1 column 37"},
      {R"({"id": "a", "mode": "fast", "tags": null})", "invalid type: null, expected a sequence at line 1 column 40"},
      {R"({"id": "a", "mode": "fast", "tags": ["a", ""]})", "string must be non-empty at line 1 column 45"},
      {R"({"id": "a", "mode": "fast", "urgent": "true"})", "invalid type: string \"true\", expected a boolean at line 1 column 44"},
      {R"({"id": "a", "mode": "fast", "urgent": tru})", "expected ident at line 1 column 42"},
      {"null", "invalid type: null, expected struct Job at line 1 column 4"},
      {"[]", "invalid length 0, expected struct Job with 6 elements at line 1 column 2"},
      {R"(["a", "fast", 1])", "invalid length 3, expected struct Job with 6 elements at line 1 column 16"},
      {R"(["a", "fast", 1, null, [], false, 1])", "trailing characters at line 1 column 35"},
      {R"(["a", "fast", 1, null, [], false,])", "trailing comma at line 1 column 34"},
      {R"(["a", "fast", 1, null, [], false)", "EOF while parsing a list at line 1 column 32"},
      {R"({"id": "a", "mode": "fast"} x)", "trailing characters at line 1 column 29"},
  };
  // The input is streamed on failure, because many rows share nearly the same message and the text
  // tells them apart.
  for (const auto& c : cases) EXPECT_EQ(text_outcome(c.text), c.want) << c.text;
}

// Buffered content words some refusals differently: null is a "unit value", a wrong mode says
// "expected string or map", and an overlong array is measured whole, so eight elements give
// "invalid length 8" where the text reader stops at the seventh.
TEST(Record, ContentRefusalsCarryNoPositionAndTheirOwnTexts) {
  // The duplicate `id` row depends on the buffer keeping both entries; a buffer that merged equal
  // keys would hide the fault from the record. The 3.0 row shows that a whole-valued float is not
  // turned into an integer.
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"{}", "missing field `id`"},
      {R"({"x": 1})", "unknown field `x`, expected one of `id`, `mode`, `limit`, `at`, `tags`, `urgent`"},
      {R"({"id": "a", "id": "b"})", "duplicate field `id`"},
      {"null", "invalid type: unit value, expected struct Job"},
      {R"(["a"])", "invalid length 1, expected struct Job with 6 elements"},
      {R"(["a", "fast", 1, null, [], false, 1, 2])", "invalid length 8, expected 6 elements in sequence"},
      {R"({"id": "a", "mode": 1})", "invalid type: integer `1`, expected string or map"},
      {R"({"id": "a", "mode": {}})", "invalid value: map, expected map with a single key"},
      {R"({"id": "a", "mode": {"fast": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"id": "a", "mode": {"Fast": null}})", "unknown variant `Fast`, expected one of `fast`, `safe`, `slow`"},
      {R"({"id": "a", "mode": "fast", "limit": 3.0})", "invalid type: floating point `3.0`, expected u32"},
      {R"({"id": "a", "mode": "fast", "limit": "3"})", "invalid type: string \"3\", expected u32"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_outcome(c.text), c.want) << c.text;
  // From content, an empty map also passes as the payload of a mode name, alongside null.
  EXPECT_EQ(content_outcome(R"({"id": "a", "mode": {"safe": {}}})"), "ok");
}

// A record given as an array names itself when positions are missing; extra
// positions are refused as their source reads them: the text reader at the
// first extra element, buffered content against the count of members, and a
// value built in memory with "fewer elements in array", nested records too.
TEST(Record, ArrayFormLengthRefusalsFollowTheSource) {
  // Each row wraps its records in an outer array, which moves text columns right by one: the
  // three-element record is refused at column 17 here and at column 16 when it stands alone.
  struct Case {
    std::string_view text;
    std::string_view from_text, from_buffered, from_value;
  } cases[] = {
      {R"([["a", "fast", 1, null, ["x"], true]])", "ok", "ok", "ok"},
      {R"([["a", "fast", 1, null]])", "ok", "ok", "ok"},
      {R"([["a", "fast", 1]])", "invalid length 3, expected struct Job with 6 elements at line 1 column 17",
       "invalid length 3, expected struct Job with 6 elements", "invalid length 3, expected struct Job with 6 elements"},
      {R"([["a", "fast", 1, null, [], false, 1]])", "trailing characters at line 1 column 36",
       "invalid length 7, expected 6 elements in sequence", "invalid length 7, expected fewer elements in array"},
      {R"([["a", "fast", 1, null, [], false, 1, 2]])", "trailing characters at line 1 column 36",
       "invalid length 8, expected 6 elements in sequence", "invalid length 8, expected fewer elements in array"},
      {R"([{"id": "a", "mode": "fast"}, ["b", "safe", null, null, [], false, {}]])",
       "trailing characters at line 1 column 68", "invalid length 7, expected 6 elements in sequence",
       "invalid length 7, expected fewer elements in array"},
  };
  // Only acceptance or the refusal is compared; the values read are not looked at in this test.
  auto outcome = [](const ReadResult<std::vector<Job>>& v) { return v ? std::string("ok") : v.error().to_string(); };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(read_json_text<std::vector<Job>>(c.text)), c.from_text) << c.text;
    // The same text is buffered as parsed, which yields "expected 6 elements in sequence" for
    // extra positions.
    auto buffered = parse_json_content(c.text);
    ASSERT_TRUE(buffered) << c.text;
    EXPECT_EQ(outcome(read_json<std::vector<Job>>(*buffered)), c.from_buffered) << c.text;
    // Going through a JsonValue before becoming content marks the source as a value built in
    // memory, and that alone changes the wording to "expected fewer elements in array".
    auto value = json_value_to_content(*deserialize_json_value(c.text));
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(outcome(read_json<std::vector<Job>>(*value)), c.from_value) << c.text;
  }
}

TEST(Record, SkipsUnknownMembersWhereTheRecordSaysSo) {
  // The skipped members sit on both sides of `stepId`, so skipping must consume a whole nested
  // value and leave the reader at the next member.
  auto t = read_json_text<Step>(R"({"Kind": 3, "stepId": "s1", "extra": [1, {"a": []}]})");
  ASSERT_TRUE(t) << t.error().to_string();
  EXPECT_EQ(t->step_id, "s1");
  // The repeated `b` lies inside the value of `outputs`, not among the record's own members, so it
  // is not a duplicate field.
  auto c = parse_json_content(R"({"extra": [1], "stepId": "s2", "outputs": {"b": 1, "b": 2}})");
  auto s = read_json<Step>(*c);
  ASSERT_TRUE(s) << s.error().to_string();
  // A JsonValue keeps the later of two equal keys, hence 2 and not 1.
  EXPECT_EQ(s->outputs->find("b")->as_number(), JsonNumber::from_signed(2));
}

// Records that keep their unknown members, and records that read a whole
// object before refusing its first unknown member; neither has an array form.
struct Open {
  std::optional<std::string> name;
  // Receives the members the table does not name; `keep_in` in the table below points here.
  JsonObject extra;
};
struct Closed {
  std::optional<std::string> name;
};

const RecordSpec<Open>& json_record_spec(const Open*) {
  // The empty second option means no record check. The final false goes with the lack of an array
  // form, so `["n"]` is refused as a sequence.
  static const RecordSpec<Open> spec("struct Open", {optional<&Open::name>("name")},
                                     RecordOptions{UnknownMembers::kKeep, {}, &keep_in<&Open::extra>, false});
  return spec;
}
const RecordSpec<Closed>& json_record_spec(const Closed*) {
  // kRefuseAfterRead delays the unknown-member refusal until the object has been read. Nothing is
  // kept, so the slot for a keeper is null.
  static const RecordSpec<Closed> spec("struct Closed", {optional<&Closed::name>("name")},
                                       RecordOptions{UnknownMembers::kRefuseAfterRead, {}, nullptr, false});
  return spec;
}

TEST(Record, KeepsOrRefusesUnknownMembersAfterReadingThem) {
  // Both sources must agree here, so the same assertions run for each. They compare `message`,
  // which has no position, because only the text reader supplies one.
  for (bool buffered : {false, true}) {
    auto read_open = [&](std::string_view text) {
      return buffered ? read_json<Open>(*parse_json_content(text)) : read_json_text<Open>(text);
    };
    auto read_closed = [&](std::string_view text) {
      return buffered ? read_json<Closed>(*parse_json_content(text)) : read_json_text<Closed>(text);
    };
    auto open = read_open(R"({"z": [1], "name": "n", "a": {"b": null}, "z": 2})");
    ASSERT_TRUE(open) << open.error().to_string();
    EXPECT_EQ(open->name, "n");
    // The two `z` members collapse to the later value 2, unlike a repeated `name`, which is
    // refused because the table knows it.
    EXPECT_EQ(open->extra, (JsonObject{{"a", JsonObject{{"b", nullptr}}}, {"z", 2}}));
    EXPECT_EQ(read_open(R"(["n"])").error().message, "invalid type: sequence, expected struct Open");
    EXPECT_EQ(read_open(R"({"name": "a", "name": "b"})").error().message, "duplicate field `name`");

    // With several unknown members the first one met is named: `z`, not `b`.
    EXPECT_EQ(read_closed(R"({"z": 1, "b": 2})").error().message, "unknown field `z`");
    // A fault met later in the object comes before the unknown member.
    EXPECT_EQ(read_closed(R"({"z": 1, "name": 5})").error().message,
              "invalid type: integer `5`, expected a string");
    // The duplicate comes after the unknown `z` yet wins, since the unknown member is reported
    // only once the object has ended.
    EXPECT_EQ(read_closed(R"({"name": "a", "z": 1, "name": "b"})").error().message, "duplicate field `name`");
    EXPECT_EQ(read_closed(R"([null])").error().message, "invalid type: sequence, expected struct Closed");
  }
  // Column 8 is the closing brace; the spaces after it do not move the position.
  EXPECT_EQ(read_json_text<Closed>(R"({"z": 1}   )").error().to_string(), "unknown field `z` at line 1 column 8");
}

// Members with a default of their own take it when absent, also when every
// required member came; the record's check runs after them either way.
struct Limits {
  uint32_t low = 0;
  // This initializer is not what an absent `high` ends up with: the table gives 10.
  uint32_t high = 0;
  std::string unit;
};

const RecordSpec<Limits>& json_record_spec(const Limits*) {
  // The default of 10 has to be in place before the check runs. If `high` were still 0, `{"low":
  // 3}` would be refused, though it is expected to pass.
  static const RecordSpec<Limits> spec(
      "struct Limits",
      {required<&Limits::low>("low"), defaulted<&Limits::high>("high", 10u), defaulted<&Limits::unit>("unit")},
      RecordOptions{UnknownMembers::kRefuse, record_check<Limits>([](Limits& l) -> ReadResult<void> {
                      // Equal bounds pass. The error is made without a position; read from text it
                      // gets that of the closing brace, so `{"low": 11}` fails against the default
                      // 10 at column 11.
                      if (l.low > l.high) return std::unexpected(read_error("low above high"));
                      return {};
                    })});
  return spec;
}

// The rows cover a default filled in after `low` alone, defaults overridden in any member order,
// and a missing required member, which is reported instead of the check's message.
TEST(Record, AbsentMembersTakeTheirOwnDefaultsBeforeTheRecordCheck) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "high unit" or the refusal
  } cases[] = {
      {R"({"low": 3})", "10 "},
      {R"({"unit": "ms", "low": 3})", "10 ms"},
      {R"({"high": 4, "unit": "s", "low": 3})", "4 s"},
      {R"({"low": 11})", "low above high at line 1 column 11"},
      {R"({"high": 2, "low": 3, "unit": ""})", "low above high at line 1 column 33"},
      {R"({"unit": "s"})", "missing field `low` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto v = read_json_text<Limits>(c.text);
    // An empty unit leaves the space at the end, which is why the first row expects "10 " and not
    // "10".
    const std::string got = v ? std::to_string(v->high) + " " + v->unit : v.error().to_string();
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(Record, NestingBudgetCountsTheRecordItself) {
  // Builds a Job whose unknown member `x` holds `depth` nested arrays.
  auto nested = [](int depth) {
    return R"({"id": "a", "mode": "fast", "x": )" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  // The record's own object is the first level; skipped members still count.
  auto ok = read_json_text<Step>(R"({"stepId": "a", "x": )" + std::string(126, '[') + std::string(126, ']') + "}");
  EXPECT_TRUE(ok);
  // One level more than above: the record's object plus 127 arrays makes 128 levels, which is
  // refused, while 1 plus 126 makes 127 and passes.
  auto deep = read_json_text<Step>(R"({"stepId": "a", "x": )" + std::string(127, '[') + std::string(127, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
  // Job refuses `x` by name without going into its value. The first 15 characters are exactly the
  // fixed part of the message, up to and including the backtick.
  EXPECT_EQ(text_outcome(nested(1)).substr(0, 15), "unknown field `");
}

// A tagged union read from content, as documents with a "kind" member are.
struct Create {
  NonEmptyString step_id;
};
// Has no members, so its object form accepts anything beside the tag and its array form has room
// for the tag only.
struct Nothing {};
const RecordSpec<Create>& json_record_spec(const Create*) {
  // This name is what length refusals quote, as in "expected struct variant Op::Create with 1
  // element".
  static const RecordSpec<Create> spec("struct variant Op::Create", {required<&Create::step_id>("stepId")},
                                       RecordOptions{UnknownMembers::kSkip, {}});
  return spec;
}
const RecordSpec<Nothing>& json_record_spec(const Nothing*) {
  // The empty table means zero positions, hence "expected 0 elements" when anything follows the
  // tag in an array.
  static const RecordSpec<Nothing> spec("struct variant Op::Nothing", {}, RecordOptions{UnknownMembers::kSkip, {}});
  return spec;
}
using Op = std::variant<Create, Nothing>;

// Called directly, not looked up by type as the record tables are. The order of the variants fixes
// their numeric tags: 0 is "create" and 1 is "nothing", so reordering them would change what a
// numeric `kind` selects.
const TaggedUnionSpec<Op>& op_spec() {
  static const TaggedUnionSpec<Op> spec("internally tagged enum Op", "kind",
                                        {record_variant<Op, Create>("create"), record_variant<Op, Nothing>("nothing")});
  return spec;
}

// In the array form the first element is the tag and the rest are the payload's positions, counted
// without it: `["create"]` has length 0 for Create. An index past the end is an invalid value,
// while a negative one is an invalid type, because it cannot be an index at all.
TEST(Record, TaggedUnionsReadByNameOrIndexInBothForms) {
  struct Case {
    std::string_view text;
    std::string_view want;  // "create:<id>", "nothing" or the refusal
  } cases[] = {
      {R"({"kind": "create", "stepId": "s1"})", "create:s1"},
      {R"({"stepId": "s1", "kind": 0})", "create:s1"},
      {R"(["create", "s1"])", "create:s1"},
      {R"([0, "s1"])", "create:s1"},
      {R"({"kind": "nothing", "other": 1})", "nothing"},
      {R"(["nothing", 1])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind": 2})", "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {R"({"kind": -1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"kind": "Create"})", "unknown variant `Create`, expected `create` or `nothing`"},
      {R"({"kind": "create", "kind": "create", "stepId": "s"})", "duplicate field `kind`"},
      {R"({"stepId": "s"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"("create")", "invalid type: string \"create\", expected internally tagged enum Op"},
      {R"({"kind": "create"})", "missing field `stepId`"},
      {R"(["create"])", "invalid length 0, expected struct variant Op::Create with 1 element"},
  };
  for (const auto& c : cases) {
    auto content = parse_json_content(c.text);
    ASSERT_TRUE(content) << c.text;
    auto op = op_spec().read(*content);
    std::string got;
    if (!op) {
      got = op.error().to_string();
    } else if (auto* cr = std::get_if<Create>(&*op)) {
      got = "create:" + cr->step_id.str();
    } else {
      got = "nothing";
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

// A plain record read from an in-memory value says "fewer elements in array", but a union payload
// keeps the "elements in sequence" wording whatever its source.
TEST(Record, TaggedUnionPayloadsCountPositionsFromAnyValue) {
  auto value = json_value_to_content(*deserialize_json_value(R"(["nothing", 1])"));
  ASSERT_TRUE(value);
  EXPECT_EQ(op_spec().read(*value).error().to_string(), "invalid length 1, expected 0 elements in sequence");
}

TEST(Record, UntaggedTrialReportsOneMessage) {
  auto content = parse_json_content("true");
  // The only reader offered wants a string, so `true` fails it. Its own refusal is dropped in
  // favour of the one message naming "Doc". The unary plus turns the captureless lambda into a
  // plain function pointer.
  auto v = read_untagged<std::string>(*content, "Doc",
                                      {+[](const JsonContent& c) { return read_json<std::string>(c); }});
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().to_string(), "data did not match any variant of untagged enum Doc");
}

TEST(Record, JsonValueFromContentKeepsTheLaterKeyAndRefusesNonFinite) {
  // The array holds the largest unsigned 64-bit integer, a negative integer and a fraction, so the
  // comparison below would catch a number that lost its kind or precision on the way.
  auto content = parse_json_content(R"({"b": 1, "a": [18446744073709551615, -1, 1.5], "b": 2})");
  auto v = deserialize_json_value(*content);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, *deserialize_json_value(R"({"a": [18446744073709551615, -1, 1.5], "b": 2})"));
  // JSON text has no spelling for infinity, so the content is built by hand. Placing it inside an
  // array shows that the refusal also reaches nested values.
  auto bad = JsonContent::array({JsonContent::floating(std::numeric_limits<double>::infinity())});
  EXPECT_EQ(deserialize_json_value(bad).error().message, "data did not match any variant of untagged enum JsonValue");
}

// One above the unsigned 64-bit maximum no longer fits an integer and is read as floating point,
// as are `-0` and `1e2`; being whole numbers does not make them counts.
TEST(Record, NumberClassesRefuseOtherKinds) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"18446744073709551615", "ok"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e+19`, expected usize at line 1 column 20"},
      {"-0", "invalid type: floating point `-0.0`, expected usize at line 1 column 2"},
      {"1e2", "invalid type: floating point `100.0`, expected usize at line 1 column 3"},
      {"\"1\"", "invalid type: string \"1\", expected usize at line 1 column 3"},
  };
  for (const auto& c : cases) {
    // The codec reads straight from a JsonReader with no record around it, and the column is that
    // of the token's last character.
    JsonReader r(c.text);
    auto v = CountCodec::read(r);
    EXPECT_EQ(v ? std::string("ok") : v.error().to_string(), c.want) << c.text;
  }
  JsonReader n("true");
  EXPECT_EQ(FiniteNumberCodec::read(n).error().message, "invalid type: boolean `true`, expected a finite JSON number");
}

}  // namespace
}  // namespace zelk::base
