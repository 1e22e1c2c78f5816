/*
 * Pins the readers' results and error texts, and the verdicts of validate_tool_ref. The tests hand
 * JSON values, raw doubles or texts straight to the functions and share no fixture, so each one
 * stands alone. Because whole errors or message texts are compared, rewording a message in the
 * readers means changing the expectation here too.
 */
#include "zelk/parser/field_readers.h"

#include <gtest/gtest.h>

#include <cmath>

#include "zelk/parser/tool_ref.h"

namespace zelk::parser {
namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

TEST(LabelReaders, TreatNullAsAbsentAndNameThePathInTheirMessages) {
  JsonValue null;
  JsonValue empty("");
  JsonValue spaces("  ");
  EXPECT_EQ(read_required_string("skill", &empty, "source.type").error(), FieldError::missing("source.type"));
  EXPECT_EQ(read_required_string("skill", &null, "source.type").error(), FieldError::missing("source.type"));
  // Required means not empty: white space alone is kept as a value.
  EXPECT_EQ(*read_required_string("skill", &spaces, "source.type"), "  ");
  EXPECT_EQ(read_required_object("skill", &null, "sandbox").error(),
            FieldError::invalid("skill", "sandbox is required."));
  JsonValue empty_array = JsonArray{};
  EXPECT_EQ(read_required_object("skill", &empty_array, "sandbox").error(),
            FieldError::invalid("skill", "sandbox must be an object."));
  JsonValue mixed = JsonArray{"a", 1};
  EXPECT_EQ(read_optional_string_list("tool_manifest", &mixed, "scopes").error(),
            FieldError::invalid("tool_manifest", "scopes must be an array of strings."));
  // A present but empty array is a list with no items, not an absent member, so the inner optional
  // is engaged.
  EXPECT_TRUE((*read_optional_string_list("skill", &empty_array, "x"))->empty());
  JsonValue blank(" \t");
  EXPECT_EQ(read_optional_nonblank_string("skill", &blank, "idempotency").error().message(),
            "idempotency must not be empty.");
  JsonValue padded(" x ");
  EXPECT_EQ(**read_optional_nonblank_string("skill", &padded, "k"), " x ");
  // nullptr stands for a missing member and succeeds with an empty optional.
  EXPECT_FALSE(read_optional_bool("skill", nullptr, "network")->has_value());
  // Text is not converted: the string "true" is no boolean.
  JsonValue text_true("true");
  EXPECT_EQ(read_optional_bool("skill", &text_true, "network").error().message(), "network must be a boolean.");
}

TEST(LabelReaders, ReadUnsignedNumbersThroughADouble) {
  struct Case {
    JsonValue value;
    // std::nullopt marks a row that must fail with message; in the other rows message is not
    // compared.
    std::optional<uint64_t> expected;
    const char* message;
  };
  // 2^64 saturates to UINT64_MAX. 9007199254740993 is 2^53 + 1, which no double holds, so it
  // rounds to the even neighbour 9007199254740992. 1e300 is integral but above the range, and
  // INFINITY is stopped by the finite check before the integer rule.
  const Case cases[] = {
      {0, 0u, ""},
      {3, 3u, ""},
      {3.0, 3u, ""},
      {18446744073709551616.0, UINT64_MAX, ""},
      {JsonValue(uint64_t{9007199254740993u}), 9007199254740992u, ""},
      {3.5, std::nullopt, "t must be a positive integer."},
      {-1, std::nullopt, "t must be a positive integer."},
      {1e300, std::nullopt, "t must be a positive integer."},
      {"3", std::nullopt, "t must be a finite number."},
      {INFINITY, std::nullopt, "t must be a finite number."},
  };
  for (const Case& c : cases) {
    auto n = read_optional_unsigned("skill", &c.value, "t");
    if (c.expected) {
      // ASSERT ends the test on failure, since the next line would dereference a result that holds
      // no value.
      ASSERT_TRUE(n.has_value()) << n.error().message();
      EXPECT_EQ(**n, *c.expected);
    } else {
      ASSERT_FALSE(n.has_value());
      EXPECT_EQ(n.error(), FieldError::invalid("skill", c.message));
    }
  }
}

TEST(GraphReaders, DeriveTheFieldFromTheMessage) {
  struct Case {
    const char* message;
    const char* field;
  };
  // Dots inside the word stay and only trailing marks go. The fanout row shows the word ending at
  // the first space, and the last row starts with a no-break space, which has to count as white
  // space.
  const Case cases[] = {
      {"steps.0.mode must be a string.", "steps.0.mode"},
      {"policy.guards: bad", "policy.guards"},
      {"fanout group 'g' steps must be contiguous.", "fanout"},
      {".:.", "document"},
      {"", "document"},
      {"\u00a0 name. is odd", "name"},
  };
  for (const Case& c : cases) {
    FieldError e = field_error_from_message(c.message);
    EXPECT_EQ(e.field, c.field) << c.message;
    // The message is kept as given, leading white space included.
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(GraphReaders, ApplyTheIntegerRulesAfterTheNumberReader) {
  EXPECT_EQ(*positive_integer(2.0, "p"), 2u);
  EXPECT_EQ(positive_integer(2.5, "p").error().message(), "p must be a positive integer.");
  EXPECT_EQ(positive_integer(0, "p").error().message(), "p must be a positive integer.");
  EXPECT_EQ(*non_negative_integer(0, "p"), 0u);
  EXPECT_EQ(non_negative_integer(1e300, "p").error().message(), "p must be a non-negative integer.");
  EXPECT_EQ(positive_integer(std::nan(""), "p").error().message(), "p must be a positive integer.");
  // The literal is already rounded to 9007199254740992 when it becomes a double, before the
  // function runs.
  EXPECT_EQ(*positive_integer(9007199254740993.0, "p"), 9007199254740992u);
  JsonValue three("3");
  EXPECT_EQ(optional_graph_number(&three, "p").error().message(), "p must be a finite number.");
  JsonValue spaces("  ");
  EXPECT_EQ(*required_graph_string(&spaces, "p"), "  ");
  // The same blank text passes the required reader above, which refuses only an empty one.
  EXPECT_EQ(optional_non_blank_string(&spaces, "p").error().message(), "p must not be empty.");
  JsonValue empty("");
  EXPECT_EQ(required_graph_string(&empty, "steps.0.id").error(), FieldError::missing("steps.0.id"));
}

TEST(ToolRefs, AdmitOnlyNamespacedDottedNames) {
  struct Case {
    const char* ref;
    const char* reason;
  };
  const char* kEmpty = "tool ref must not be empty";
  const char* kAbsolute = "tool ref must not be an absolute path";
  const char* kTraversal = "tool ref must not contain path traversal or separators";
  const char* kFile = "tool ref must not look like a manifest or data file path";
  const char* kNamespace = "tool ref must include a namespace, for example fs.read";
  const char* kSegments = "tool ref segments must contain only letters, numbers, hyphens, or underscores";
  const char* kAdmitted = "tool ref admitted";
  // The rows fix which reason wins when several could apply: "/fs.read" is reported as absolute,
  // not as holding a separator. The file suffix is matched without regard to case, as
  // "fs.read.JSON" shows, but must be the whole ending, so "fs.jsonl" is admitted. Spaces around a
  // ref are tolerated, inside it they are not.
  const Case cases[] = {
      {"fs.read", kAdmitted},     {" fs.read ", kAdmitted},  {"a-b_c.d9", kAdmitted},     {"fs.jsonl", kAdmitted},
      {"fs", kNamespace},         {"fs..read", kTraversal},  {"fs/read", kTraversal},     {"fs\\read", kTraversal},
      {"/fs.read", kAbsolute},    {"\\fs.read", kAbsolute},  {"fs.read.JSON", kFile},     {"tools.yml", kFile},
      {"x.toml", kFile},          {"manifest.json", kFile},  {"fs.read.", kSegments},     {".fs", kSegments},
      {".", kSegments},           {"fs.re ad", kSegments},   {"\t \u3000", kEmpty},       {"fs.r\u00e9ad", kSegments},
  };
  for (const Case& c : cases) {
    ToolRefVerdict verdict = validate_tool_ref(c.ref);
    EXPECT_EQ(verdict.reason, c.reason) << c.ref;
    // string_view compares the characters; two const char pointers would compare addresses.
    EXPECT_EQ(verdict.admitted, std::string_view(c.reason) == kAdmitted) << c.ref;
  }
}

}  // namespace
}  // namespace zelk::parser
