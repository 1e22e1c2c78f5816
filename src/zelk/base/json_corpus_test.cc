#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "zelk/base/json_content.h"
#include "zelk/base/json_value_read.h"


namespace zelk::base {
namespace {

// Every file of the accept/refuse corpus: y_ must read, n_ must be refused
// with a reader message, i_ may go either way but must not crash.
TEST(JsonCorpus, AcceptsAndRefusesAsTheCorpusSays) {
  std::filesystem::path dir = std::filesystem::path(ZELK_SHARED_DIR) / "testdata/json-test-suite/test_parsing";
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream buf;
    buf << in.rdbuf();
    std::string text = buf.str();
    auto value = deserialize_json_value(text);
    auto content = parse_json_content(text);
    EXPECT_EQ(value.has_value(), content.has_value()) << name;
    ++seen;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(value) << name << ": " << value.error().to_string();
    } else if (name.starts_with("n_")) {
      ASSERT_FALSE(value) << name;
      EXPECT_TRUE(value.error().has_position()) << name;
      EXPECT_FALSE(value.error().message.empty()) << name;
    }
  }
  EXPECT_GT(seen, 0u);
}

}  // namespace
}  // namespace zelk::base
