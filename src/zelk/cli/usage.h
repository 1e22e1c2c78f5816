// The fixed texts of `zelk --help`, the per-command help of history, publish,
// skill and verify, and `zelk --version`.
#pragma once

#include <string_view>

namespace zelk::cli {

// The program's name and version, as `--version` prints them and as the MCP
// server introduces itself.
inline constexpr std::string_view kProgramName = "zelk-cli";
inline constexpr std::string_view kProgramVersion = "0.6.6";

std::string_view main_usage_text();
std::string_view history_usage_text();
std::string_view publish_usage_text();
std::string_view skill_usage_text();
std::string_view verify_usage_text();
// "zelk-cli 0.6.6" followed by a line feed.
std::string_view version_text();

}  // namespace zelk::cli
