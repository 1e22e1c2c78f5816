/*
 * Checks the journal's stored form in both directions, the refusals for malformed text and the
 * test for a finished run. Most checks compare whole JSON strings, so member order and omitted
 * members count as much as values. Two helpers carry the traffic: one parses text into a journal
 * and the other writes a journal back as text, and the reading tests chain them to show what was
 * kept.
 */
#include "zelk/runner/journal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zelk::runner {
namespace {

using ::testing::HasSubstr;
using Type = ExecutionEventType;

std::string compact(const ExecutionJournal& journal) {
  base::JsonWriter writer;
  write_execution_journal(writer, journal);
  return *writer.finish();
}

// Parses through the JsonReader overload, with the journal as the whole of the text.
base::ReadResult<ExecutionJournal> read(std::string_view text) {
  return base::read_whole_text(text, [](base::JsonReader& r) { return read_execution_journal(r); });
}

TEST(ExecutionJournal, WritesTypeMessageAndDataInThatOrderAndLeavesOutAbsentOrNullData) {
  // The three entries cover data that is present, absent, and present but holding JSON null; the
  // last two must both be written without a `data` member.
  ExecutionJournal journal{{
      {ExecutionEvent{Type::kStepStarted, "step a started",
                      base::JsonObject{{"step_id", "a"}, {"kind", "act_started"}, {"act_id", "act_a"}}}},
      {ExecutionEvent{Type::kWarning, "", std::nullopt}},
      {ExecutionEvent{Type::kCompleted, "graph g completed", base::JsonValue(nullptr)}},
  }};
  // The data members are expected in key order, act_id, kind, step_id, although step_id was put in
  // first.
  EXPECT_EQ(compact(journal),
            R"({"entries":[)"
            R"({"event":{"type":"step_started","message":"step a started","data":{"act_id":"act_a","kind":"act_started","step_id":"a"}}},)"
            R"({"event":{"type":"warning","message":""}},)"
            R"({"event":{"type":"completed","message":"graph g completed"}}]})");
  EXPECT_EQ(compact(ExecutionJournal{}), R"({"entries":[]})");
}

TEST(ExecutionJournal, EveryTagReadsBackAsItsVariantAndIsWrittenBackUnchanged) {
  // The tags are spelled out again instead of being taken from the implementation, so a reordered
  // or misspelled entry in its table fails here.
  const std::vector<std::string_view> tags = {
      "skill_loaded", "inputs_resolved", "auth_resolved", "resolution_requested", "resolution_resolved", "admitted",
      "executing",    "step_started",    "step_waiting_resolution", "step_completed", "warning", "completed"};
  std::string text = R"({"entries":[)";
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) text += ",";
    // Numbered messages, "m0" to "m11", make every entry distinct, so the final text comparison
    // would also catch entries that were swapped or repeated.
    text += R"({"event":{"type":")" + std::string(tags[i]) + R"(","message":"m)" + std::to_string(i) + R"("}})";
  }
  text += "]}";
  auto journal = read(text);
  ASSERT_TRUE(journal) << journal.error().to_string();
  ASSERT_EQ(journal->entries.size(), tags.size());
  for (size_t i = 0; i < tags.size(); ++i) {
    // Ties each tag's position to the enum's numeric value, which the reading cast depends on.
    EXPECT_EQ(journal->entries[i].event.type, static_cast<Type>(i));
    EXPECT_EQ(execution_event_tag(static_cast<Type>(i)), tags[i]);
  }
  // The input was built without spaces and with type before message, exactly as the writer does
  // it, so equality with the original text is a fair demand.
  EXPECT_EQ(compact(*journal), text);
}

struct ReadCase {
  const char* name;
  const char* text;
  // Expected compact rewrite, or empty when the text is refused.
  const char* rewrite;
  // Part of the expected error text; when it is empty the text must be accepted and `rewrite` is
  // compared instead.
  const char* refusal;
};

TEST(ExecutionJournal, ReadsTheStoredFormByItsRules) {
  // Accepted texts are judged by their rewrite, which shows what reading dropped: unknown members
  // vanish at all three levels, and late `type` members move to the front. A repeated known member
  // is refused even if both copies are equal, as the repeated event shows.
  const ReadCase cases[] = {
      {"type after message and data", R"({"entries":[{"event":{"message":"m","data":[1],"type":"completed"}}]})",
       R"({"entries":[{"event":{"type":"completed","message":"m","data":[1]}}]})", ""},
      {"null data is no data", R"({"entries":[{"event":{"type":"warning","message":"m","data":null}}]})",
       R"({"entries":[{"event":{"type":"warning","message":"m"}}]})", ""},
      {"empty message", R"({"entries":[{"event":{"type":"warning","message":""}}]})",
       R"({"entries":[{"event":{"type":"warning","message":""}}]})", ""},
      {"unknown members at every level",
       R"({"x":1,"entries":[{"y":{"z":[]},"event":{"type":"admitted","message":"m","w":null}}],"v":"u"})",
       R"({"entries":[{"event":{"type":"admitted","message":"m"}}]})", ""},
      {"empty entries", R"({"entries":[]})", R"({"entries":[]})", ""},
      {"variant name instead of tag", R"({"entries":[{"event":{"type":"Completed","message":"m"}}]})", "",
       "unknown variant `Completed`"},
      {"hyphens", R"({"entries":[{"event":{"type":"step-started","message":"m"}}]})", "",
       "unknown variant `step-started`"},
      {"no type", R"({"entries":[{"event":{"message":"m"}}]})", "", "missing field `type`"},
      {"no message", R"({"entries":[{"event":{"type":"warning"}}]})", "", "missing field `message`"},
      {"message not text", R"({"entries":[{"event":{"type":"warning","message":3}}]})", "",
       "invalid type: integer `3`, expected a string"},
      {"repeated data", R"({"entries":[{"event":{"type":"warning","message":"m","data":1,"data":2}}]})", "",
       "duplicate field `data`"},
      {"repeated message", R"({"entries":[{"event":{"type":"warning","message":"m","message":"n"}}]})", "",
       "duplicate field `message`"},
      {"no event", R"({"entries":[{}]})", "", "missing field `event`"},
      {"repeated event",
       R"({"entries":[{"event":{"type":"warning","message":"m"},"event":{"type":"warning","message":"m"}}]})", "",
       "duplicate field `event`"},
      {"no entries", R"({"items":[]})", "", "missing field `entries`"},
      {"repeated entries", R"({"entries":[],"entries":[]})", "", "duplicate field `entries`"},
  };
  for (const ReadCase& c : cases) {
    // Adds the case name to any failure below, since all cases share the same assertion lines.
    SCOPED_TRACE(c.name);
    auto journal = read(c.text);
    if (*c.refusal == '\0') {
      ASSERT_TRUE(journal) << journal.error().to_string();
      EXPECT_EQ(compact(*journal), c.rewrite);
    } else {
      // Has to be fatal: error() may only be used when the result holds no value. A failure here
      // also ends the test, leaving the later cases unrun.
      ASSERT_FALSE(journal);
      // Only a fragment is matched, so the wording around it may change freely.
      EXPECT_THAT(journal.error().to_string(), HasSubstr(c.refusal));
    }
  }
}

TEST(ExecutionJournal, FinishedOnlyWhenTheLastEntryIsCompleted) {
  // Builds a journal from event types alone, with a fixed message and no data, because the outcome
  // should depend on nothing else.
  auto journal = [](std::initializer_list<Type> types) {
    ExecutionJournal j;
    for (Type t : types) j.entries.push_back({ExecutionEvent{t, "m", std::nullopt}});
    return j;
  };
  EXPECT_FALSE(journal_finished(journal({})));
  EXPECT_FALSE(journal_finished(journal({Type::kStepStarted, Type::kStepCompleted})));
  // A `completed` entry that is no longer last does not count, so searching the journal for one
  // would be wrong.
  EXPECT_FALSE(journal_finished(journal({Type::kCompleted, Type::kStepStarted})));
  EXPECT_TRUE(journal_finished(journal({Type::kStepStarted, Type::kStepCompleted, Type::kCompleted})));
}

}  // namespace
}  // namespace zelk::runner
