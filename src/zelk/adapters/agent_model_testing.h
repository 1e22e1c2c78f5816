// A scripted model server for the managed agent's tests: an in-process
// loopback HTTP server speaking the Messages API's request and response
// shapes, answering each request with the next reply of its script (status,
// body, optional stall) and keeping what it was sent.
#pragma once

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zelk/adapters/http_transport.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"

namespace zelk::adapters::testing {

struct ModelReply {
  int status = 200;
  std::string body;
  std::chrono::milliseconds stall{0};  // held back this long before answering
};

struct ReceivedRequest {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, names lower-cased
  std::string body;

  std::string header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (n == name) return v;
    }
    return {};
  }
};

struct ToolUseBlock {
  std::string id;
  std::string name;
  std::string input_json;  // empty: no input member
};

// A response whose content holds `text` (when not empty) then one tool_use
// block per use.
inline std::string model_response(const std::vector<ToolUseBlock>& uses, const std::string& text = "") {
  std::string out = R"({"id":"msg_1","type":"message","role":"assistant","content":[)";
  bool first = true;
  if (!text.empty()) {
    out += R"({"type":"text","text":)";
    base::append_json_string(out, text);
    out += "}";
    first = false;
  }
  for (const auto& use : uses) {
    if (!first) out += ",";
    first = false;
    out += R"({"type":"tool_use","id":")" + use.id + R"(","name":")" + use.name + "\"";
    if (!use.input_json.empty()) out += ",\"input\":" + use.input_json;
    out += "}";
  }
  return out + R"(],"stop_reason":"tool_use"})";
}

inline ModelReply final_result(const std::string& input_json, const std::string& id = "final") {
  return ModelReply{200, model_response({{id, "zelk_final_result", input_json}})};
}

// An httplib server on 127.0.0.1, serving the routes `add_routes` sets up on
// a thread of its own until it is destroyed.
class LoopbackHttpServer {
 public:
  explicit LoopbackHttpServer(const std::function<void(httplib::Server&)>& add_routes) {
    add_routes(server_);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost, and the destructor would wait forever.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackHttpServer() {
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class ModelServer {
 public:
  explicit ModelServer(std::vector<ModelReply> script)
      : script_(std::move(script)), http_([this](httplib::Server& server) {
          server.Post(".*", [this](const httplib::Request& request, httplib::Response& response) {
            answer(request, response);
          });
        }) {}

  ~ModelServer() {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    stopping_.notify_all();
  }

  std::string endpoint() const { return http_.url("/v1/messages"); }

  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void answer(const httplib::Request& request, httplib::Response& response) {
    ModelReply reply{500, "script exhausted"};
    {
      std::unique_lock lock(mutex_);
      ReceivedRequest received{request.path, {}, request.body};
      for (const auto& [name, value] : request.headers) {
        std::string lower = name;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        received.headers.emplace_back(lower, value);
      }
      received_.push_back(std::move(received));
      if (next_ < script_.size()) reply = script_[next_++];
      if (reply.stall.count() > 0) stopping_.wait_for(lock, reply.stall, [this] { return stopped_; });
    }
    response.status = reply.status;
    response.set_content(reply.body, "application/json");
  }

  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopped_ = false;
  std::vector<ModelReply> script_;
  size_t next_ = 0;
  std::vector<ReceivedRequest> received_;
  LoopbackHttpServer http_;  // last: stopped before what its handlers use goes away
};

// A client that may reach the loopback server, with a total timeout.
inline RuntimeHttpClient loopback_model_client(std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  RuntimeHttpClientOptions options;
  options.total_timeout = timeout;
  auto client = build_runtime_http_client(true, base::Environment(), options);
  return client ? *client : RuntimeHttpClient{};
}

}  // namespace zelk::adapters::testing
