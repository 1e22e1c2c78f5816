// Cost of one managed-agent round: writing the Messages request body,
// one guarded POST over loopback, and reading and mapping the model's reply
// (here a final-result call, so the act ends after the round), against a
// bare libcurl POST of the same bytes with the same headers to the same
// in-process server. Target: at most 1.5 times the bare POST. Both clients
// open one connection per request, as the managed agent does.
#include <curl/curl.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include <benchmark/benchmark.h>

#include "loopback_listener.h"
#include "zelk/adapters/agent_managed.h"
#include "zelk/base/json_writer.h"

namespace {

using namespace zelk;

// The reply: a text block and a final-result call with a small payload.
const char kReply[] =
    R"({"id":"msg_1","type":"message","role":"assistant","model":"m","content":[{"type":"text","text":"Done."},)"
    R"({"type":"tool_use","id":"toolu_1","name":"zelk_final_result","input":{"summary":"three open issues",)"
    R"("items":[{"id":1,"title":"a"},{"id":2,"title":"b"},{"id":3,"title":"c"}]}}],)"
    R"("stop_reason":"tool_use","usage":{"input_tokens":1200,"output_tokens":80}})";

// A loopback HTTP/1.1 server that reads each request whole (head, then a
// Content-Length body) and answers with the fixed reply; it keeps the last
// request body so the bare client can send the very same bytes.
class ModelLoopback {
 public:
  ModelLoopback() {
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(sizeof kReply - 1) + "\r\n\r\n" + kReply;
    port_ = serve_loopback_connections([this](int connection) { serve(connection); });
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/messages"; }
  std::string last_body() const {
    std::lock_guard lock(mutex_);
    return last_body_;
  }

 private:
  void serve(int connection) {
    std::string pending;
    char buffer[16384];
    while (true) {
      const size_t head_end = pending.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        size_t body_length = 0;
        const size_t field = pending.find("Content-Length: ");
        if (field != std::string::npos && field < head_end) body_length = std::strtoul(&pending[field + 16], nullptr, 10);
        if (pending.size() >= head_end + 4 + body_length) {
          {
            std::lock_guard lock(mutex_);
            last_body_ = pending.substr(head_end + 4, body_length);
          }
          pending.erase(0, head_end + 4 + body_length);
          if (write(connection, response_.data(), response_.size()) != static_cast<ssize_t>(response_.size())) break;
          continue;
        }
      }
      const ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
    }
    close(connection);
  }

  std::string response_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string last_body_;
};

ModelLoopback& loopback() {
  static ModelLoopback* server = new ModelLoopback();
  return *server;
}

// An act of moderate size: twenty inputs and three context artifacts.
adapters::ResolutionRequest bench_act() {
  std::string inputs = "{";
  for (int i = 0; i < 20; ++i) {
    if (i) inputs += ",";
    inputs += "\"input_" + std::to_string(i) + "\":\"value number " + std::to_string(i) + " of the act\"";
  }
  inputs += "}";
  std::string context = "[";
  for (int i = 0; i < 3; ++i) {
    if (i) context += ",";
    context += R"({"type":"skill","version":"1","data":{"content":")" + std::string(600, 'c') +
               R"("},"meta":{"artifact_id":"art_)" + std::to_string(i) +
               R"(","run_id":"r","producer":{"skill":"s","runner":"x"},"created_at":"2026-01-01T00:00:00.000Z",)"
               R"("hash":"sha256:00","size_bytes":600,"redacted":false}})";
  }
  context += "]";
  auto request = adapters::read_resolution_request_text(
      R"({"kind":"agent_act","id":"agent.triage.output","invocation":{"id":"agent.triage.output","source_type":"agent",)"
      R"("envelope":{"run_id":"zk_pending","skill":"triage","instructions":"Triage the open issues and summarise.",)"
      R"("inputs":)" + inputs + R"(,"allowed_tools":["fs.read","web.fetch","issues.list"],"current_context":)" +
      context + R"(,"historical_context":[],"provenance":[],"trust_boundary":"t"}}})");
  if (!request) {
    std::fprintf(stderr, "bench act: %s\n", request.error().to_string().c_str());
    std::abort();
  }
  return *request;
}

adapters::ManagedAgentContext bench_context() {
  adapters::ManagedAgentContext context;
  context.api_key = "sk-bench-key";
  context.model = "model-bench";
  auto client = adapters::build_runtime_http_client(true, base::Environment());
  if (!client) std::abort();
  context.client = *client;
  context.endpoint = loopback().url();
  return context;
}

void BM_ManagedAgentRound(benchmark::State& state) {
  const auto context = bench_context();
  const auto request = bench_act();
  for (auto _ : state) {
    auto outcome = adapters::run_managed_agent_loop(context, request);
    if (!outcome) {
      state.SkipWithError(outcome.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(outcome->payload);
  }
}
BENCHMARK(BM_ManagedAgentRound)->Unit(benchmark::kMicrosecond);

// libcurl's easy interface, loaded the way the transport loads it.
struct BareCurl {
  CURL* (*easy_init)();
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  void (*easy_cleanup)(CURL*);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

const BareCurl& bare_curl() {
  static const BareCurl curl = [] {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) std::abort();
    BareCurl c;
    c.easy_init = reinterpret_cast<decltype(c.easy_init)>(dlsym(lib, "curl_easy_init"));
    c.easy_setopt = reinterpret_cast<decltype(c.easy_setopt)>(dlsym(lib, "curl_easy_setopt"));
    c.easy_perform = reinterpret_cast<decltype(c.easy_perform)>(dlsym(lib, "curl_easy_perform"));
    c.easy_cleanup = reinterpret_cast<decltype(c.easy_cleanup)>(dlsym(lib, "curl_easy_cleanup"));
    c.slist_append = reinterpret_cast<decltype(c.slist_append)>(dlsym(lib, "curl_slist_append"));
    c.slist_free_all = reinterpret_cast<decltype(c.slist_free_all)>(dlsym(lib, "curl_slist_free_all"));
    return c;
  }();
  return curl;
}

size_t keep_reply(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

void BM_BareCurlPost(benchmark::State& state) {
  // The body the managed agent sent for the act above.
  if (!adapters::run_managed_agent_loop(bench_context(), bench_act())) std::abort();
  const std::string body = loopback().last_body();
  const std::string url = loopback().url();
  const BareCurl& curl = bare_curl();
  for (auto _ : state) {
    CURL* e = curl.easy_init();
    curl_slist* headers = nullptr;
    for (const char* h : {"x-api-key: sk-bench-key", "anthropic-version: 2023-06-01", "content-type: application/json",
                          "Expect:"}) {
      headers = curl.slist_append(headers, h);
    }
    std::string reply;
    curl.easy_setopt(e, CURLOPT_URL, url.c_str());
    curl.easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl.easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &keep_reply);
    curl.easy_setopt(e, CURLOPT_WRITEDATA, &reply);
    const CURLcode code = curl.easy_perform(e);
    curl.easy_cleanup(e);
    curl.slist_free_all(headers);
    if (code != CURLE_OK || reply.size() != sizeof kReply - 1) {
      state.SkipWithError("bare POST failed");
      return;
    }
    benchmark::DoNotOptimize(reply.data());
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_BareCurlPost)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
