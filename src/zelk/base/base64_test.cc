#include "zelk/base/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zelk::base {
namespace {

TEST(Base64, EncodesRfc4648VectorsInBothAlphabets) {
  struct Case { std::string bytes, standard, url; };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64_encode(c.bytes), c.standard) << c.bytes;
    EXPECT_EQ(base64url_encode(c.bytes), c.url) << c.bytes;
    EXPECT_EQ(base64_decode_padded(c.standard), c.bytes);
    EXPECT_EQ(base64url_decode_unpadded(c.url), c.bytes);
  }
}

TEST(Base64, LenientRuleAcceptsOnlyCanonicalForms) {
  struct Case { const char* text; std::optional<std::string> bytes; };
  const Case cases[] = {
      {"Zm8", "fo"},             // URL-safe, unpadded
      {"Zm8=", "fo"},            // standard, canonical padding
      {"-_-_", "\xfb\xff\xbf"},  // URL-only characters
      {"+/+/", "\xfb\xff\xbf"},  // standard characters, no padding needed
      {"+/8", std::nullopt},     // standard characters need their padding
      {"-_8=", std::nullopt},    // URL-safe characters refuse padding
      {"Zm8==", std::nullopt},   // too much padding
      {"Zg=", std::nullopt},     // incomplete padding
      {"Z===", std::nullopt},    // a lone character carries no byte
      {"Z", std::nullopt},
      {"Zh", std::nullopt},      // non-zero unused bits
      {"Zh==", std::nullopt},
      {"Zm9", std::nullopt},     // "9" leaves bits set in the last character
      {"Zm 8", std::nullopt},    // white space is not skipped
      {"Zm8\n", std::nullopt},
      {"Zm=8", std::nullopt},    // padding inside the text
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_base64_lenient(c.text), c.bytes) << c.text;
}

TEST(Base64, RoundTripsEveryLengthOfSignatureSizedInput) {
  std::string bytes;
  for (int n = 0; n < 70; ++n) {
    EXPECT_EQ(decode_base64_lenient(base64url_encode(bytes)), bytes);
    EXPECT_EQ(decode_base64_lenient(base64_encode(bytes)), bytes);
    bytes += static_cast<char>(n * 37 + 11);
  }
  EXPECT_EQ(base64url_encode(std::string(64, '\xff')).size(), 86u);
}

}  // namespace
}  // namespace zelk::base
