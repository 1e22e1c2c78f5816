/*
 * Checks that observations survive a trip through text, that malformed ones are refused with a
 * positioned message, and that metadata yields each credential reference once. The helper swaps a
 * piece of one minimal valid record, so a case built with it differs from accepted input only
 * where it means to. The metadata test runs in steps on one object, each step relying on what the
 * earlier ones stored.
 */
#include "zelk/process/credential_observation.h"

#include <gtest/gtest.h>

#include "zelk/base/json_writer.h"

namespace zelk::process {
namespace {

// Holds only required members, in an order unlike the byte order of the written form, so the first
// test also sees the reordering. The reader accepts "t" as observed_at although it is no date.
const char* kMinimal =
    R"({"schema":"zelk.credential_delivery.observation.v1","observation_id":"o","request_id":"r","status":"denied",)"
    R"("harness_ref":{"type":"harness","uri":"h"},"profile_id":"p","provider":"v","purpose":"registry",)"
    R"("credential_refs":[],"delivered_roles":[],"observed_at":"t"})";

// Replaces the first match only. The text to replace must occur in kMinimal: otherwise find gives
// npos and std::string::replace throws std::out_of_range.
std::string with(std::string_view replace, std::string_view by) {
  std::string s = kMinimal;
  s.replace(s.find(replace), replace.size(), by);
  return s;
}

TEST(CredentialObservation, WritesOnlyPresentMembersInKeyOrderAndReadsBack) {
  auto read = read_credential_delivery_observation(kMinimal);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  auto text = base::to_compact_json(serialize_credential_delivery_observation(*read));
  EXPECT_EQ(*text,
            R"({"credential_refs":[],"delivered_roles":[],"harness_ref":{"type":"harness","uri":"h"},"observation_id":"o",)"
            R"("observed_at":"t","profile_id":"p","provider":"v","purpose":"registry","request_id":"r",)"
            R"("schema":"zelk.credential_delivery.observation.v1","status":"denied"})");
  auto again = read_credential_delivery_observation(*text);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *read);

  auto empty_redactions = read_credential_delivery_observation(with(R"("observed_at")", R"("redaction_refs":[],"observed_at")"));
  ASSERT_TRUE(empty_redactions.has_value());
  ASSERT_TRUE(empty_redactions->redaction_refs.has_value());
  EXPECT_TRUE(empty_redactions->redaction_refs->empty());
  EXPECT_NE(base::to_compact_json(serialize_credential_delivery_observation(*empty_redactions))->find(R"("redaction_refs":[])"),
            std::string::npos);
  // An enum may also be given as an object with the name as its key and null as the value.
  auto object_status = read_credential_delivery_observation(with(R"("status":"denied")", R"("status":{"denied":null})"));
  ASSERT_TRUE(object_status.has_value());
  EXPECT_EQ(object_status->status, CredentialDeliveryStatus::kDenied);
}

TEST(CredentialObservation, ReaderRefusals) {
  struct Case {
    std::string text;
    std::string expected_prefix;
  };
  // Enum names are matched with regard to case, a repeated member is refused even with the same
  // value, and an optional member that is present must still be valid, as the empty response_id
  // shows.
  const Case cases[] = {
      {with(R"("status":"denied")", R"("status":"Denied")"),
       "unknown variant `Denied`, expected one of `delivered`, `denied`, `not_delivered`"},
      {with(R"("status":"denied")", R"("status":"denied","status":"denied")"), "duplicate field `status`"},
      {with(R"("request_id":"r",)", R"("request_id":"r","extra":1,)"), "unknown field `extra`, expected one of `schema`"},
      {with(R"("request_id":"r")", R"("request_id":"r","response_id":"")"), "string must be non-empty"},
      {with(R"("schema":"zelk.credential_delivery.observation.v1")", R"("schema":"v2")"),
       "unknown variant `v2`, expected `zelk.credential_delivery.observation.v1`"},
      {with(R"("request_id":"r",)", ""), "missing field `request_id`"},
      {with(R"("observed_at":"t")", R"("observed_at":"")"), "datetime must be non-empty"},
      {"[1]", "expected value"},
      {"7", "invalid type: integer `7`, expected struct CredentialDeliveryObservation"},
  };
  for (const Case& c : cases) {
    auto got = read_credential_delivery_observation(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_TRUE(got.error().to_string().starts_with(c.expected_prefix)) << got.error().to_string() << " | " << c.expected_prefix;
    // None of the texts has a line break, so the line is 1 in each case and only the column can
    // vary.
    EXPECT_NE(got.error().to_string().find(" at line 1 column "), std::string::npos) << got.error().to_string();
  }
}

TEST(CredentialObservation, MetadataCarriesObservationsAndTheirReferencesOnce) {
  auto o = *read_credential_delivery_observation(
      with(R"("credential_refs":[])",
           R"("credential_refs":[{"type":"credential","uri":"a"},{"type":"credential","uri":"b"}])"));
  base::JsonObject metadata;
  attach_credential_delivery_observations(metadata, std::nullopt);
  EXPECT_TRUE(metadata.empty());
  attach_credential_delivery_observations(metadata, o);
  ASSERT_EQ(metadata.at("credential_delivery_observations").as_array().size(), 1u);
  // Holds the same observation twice, so a and b each occur twice in the metadata.
  metadata["credential_delivery_observations"].as_array().push_back(serialize_credential_delivery_observation(o));

  // Starting with b shows that existing entries count: only a is added, once, and it lands after b
  // at index 1.
  std::vector<base::Reference> refs = {o.credential_refs[1]};
  read_credential_delivery_observations(metadata, refs);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[1].uri.str(), "a");

  // One unreadable element leaves the caller's list as it was.
  metadata["credential_delivery_observations"].as_array().push_back(base::JsonObject{{"provider", "x"}});
  std::vector<base::Reference> untouched;
  read_credential_delivery_observations(metadata, untouched);
  EXPECT_TRUE(untouched.empty());
  // Here the member is present but null, which takes the non-array path rather than the absent
  // one.
  metadata["credential_delivery_observations"] = nullptr;
  read_credential_delivery_observations(metadata, untouched);
  EXPECT_TRUE(untouched.empty());
}

}  // namespace
}  // namespace zelk::process
