// Test helpers of the workspace commands: the requests a scripted public API
// peer received, one line per request.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/json_value_read.h"

namespace zelk::workspace {

// The peer's request log as a list of requests.
inline base::JsonArray request_list(const std::string& log) {
  auto value = base::deserialize_json_value(log);
  EXPECT_TRUE(value.has_value() && value->is_array()) << log;
  return value && value->is_array() ? value->as_array() : base::JsonArray{};
}

// "METHOD target [name: value]... body", with the two header fields the
// clients set (content-type, authorization) in the order they were sent.
inline std::string request_line(const base::JsonValue& request) {
  const auto& o = request.as_object();
  std::string headers;
  for (const auto& h : o.at("headers").as_array()) {
    const std::string& name = h.as_array()[0].as_string();
    if (name == "content-type" || name == "authorization")
      headers += " [" + name + ": " + h.as_array()[1].as_string() + "]";
  }
  return o.at("method").as_string() + " " + o.at("target").as_string() + headers + " " + o.at("body").as_string();
}

inline std::vector<std::string> request_lines(const std::string& log) {
  std::vector<std::string> lines;
  for (const auto& request : request_list(log)) lines.push_back(request_line(request));
  return lines;
}

}  // namespace zelk::workspace
