// Test helpers of the workspace commands: a scripted public API peer and the
// requests it received, one line per request.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_value_read.h"
#include "zelk/process/python_peer_testing.h"

namespace zelk::workspace {

// tests/support/public_api_peer.py on a free port (or on `port`), answering
// from `script` (its answers by request target, as JSON).
class PublicApiPeer {
 public:
  explicit PublicApiPeer(const std::string& script, int port = 0)
      : script_path_(write_script(dir_, script)),
        peer_("public_api_peer.py", {script_path_, (dir_.path() / "requests.json").string(), std::to_string(port)},
              process::Stdio::kPipe) {
    const std::string& line = peer_.first_line();
    if (line.starts_with("ready ")) port_ = std::atoi(line.c_str() + 6);
    EXPECT_TRUE(ready()) << "public API peer did not start: " << line;
  }

  bool ready() const { return port_ > 0; }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string loopback_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The requests received so far, as the JSON text the peer keeps.
  std::string requests() const { return zelk::testing::read_file(dir_.path() / "requests.json"); }

 private:
  static std::string write_script(const zelk::testing::TempDir& dir, const std::string& script) {
    zelk::testing::write_file(dir.path() / "script.json", script);
    return (dir.path() / "script.json").string();
  }

  zelk::testing::TempDir dir_;
  std::string script_path_;
  process::testing::PythonPeer peer_;
  int port_ = 0;
};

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
