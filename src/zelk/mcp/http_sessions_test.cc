#include "zelk/mcp/http_sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace zelk::mcp {
namespace {

std::shared_ptr<const McpServerConfig> empty_server_config() {
  auto config = std::make_shared<McpServerConfig>();
  config->name = "zelk-cli";
  config->version = "0.6.6";
  return config;
}

// A full table puts out the session used least recently (not the oldest
// opened), closing it; a closed session is found no more, and each close
// tells what waits on sessions to look again.
TEST(McpHttpSessions, PutsOutTheLeastRecentlyUsedAndClosesWhatItDrops) {
  std::atomic<int> ended{0};
  SessionTable table([&] { ++ended; });
  const auto config = empty_server_config();
  std::vector<std::shared_ptr<Session>> opened;
  for (size_t i = 0; i < kMaxHttpSessions; ++i) opened.push_back(table.open("s" + std::to_string(i), config));
  // The first opened is used again, so the second is now the least recent.
  ASSERT_EQ(table.find("s0"), opened[0]);
  EXPECT_EQ(ended.load(), 0);

  const auto newest = table.open("new", config);
  EXPECT_EQ(ended.load(), 1);
  EXPECT_TRUE(opened[1]->closed.load());
  EXPECT_EQ(table.find("s1"), nullptr);
  EXPECT_FALSE(opened[0]->closed.load());
  EXPECT_EQ(table.find("new"), newest);

  table.close("s0");
  EXPECT_EQ(ended.load(), 2);
  EXPECT_TRUE(opened[0]->closed.load());
  EXPECT_EQ(table.find("s0"), nullptr);
  table.close("s0");
  EXPECT_EQ(ended.load(), 2);
}

}  // namespace
}  // namespace zelk::mcp
