#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_value_read.h"

namespace zelk::base {
namespace {

// Every case of the accept/refuse corpus: y_ must read, n_ must be refused
// with a reader message, i_ may go either way but must not crash. The 25
// cases whose input is not UTF-8 cannot be taken from the package, which
// holds them with U+FFFD in place of those bytes: they are left out here
// (tests/support/test_support.cc names them), and
// JsonReader.RefusesTheParsingSuitesTextsThatAreNotUtf8 reads their bytes.
TEST(JsonCorpus, AcceptsAndRefusesAsTheCorpusSays) {
  auto corpus = zelk::testing::json_parsing_corpus();
  ASSERT_TRUE(corpus) << corpus.error();
  ASSERT_FALSE(corpus->empty());
  for (const auto& [name, text] : *corpus) {
    auto value = deserialize_json_value(text);
    auto content = parse_json_content(text);
    EXPECT_EQ(value.has_value(), content.has_value()) << name;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(value) << name << ": " << value.error().to_string();
    } else if (name.starts_with("n_")) {
      ASSERT_FALSE(value) << name;
      EXPECT_TRUE(value.error().has_position()) << name;
      EXPECT_FALSE(value.error().message.empty()) << name;
    }
  }
}

}  // namespace
}  // namespace zelk::base
