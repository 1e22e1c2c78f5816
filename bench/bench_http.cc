// Cost of the guarded HTTP transport: ten GETs of a 1,048,576-byte body over
// loopback through `send_runtime_http_request` with one client, against the
// curl program fetching the same ten URLs in one invocation, counted by the
// sum of its own %{time_total} so that its start-up is left out. Target: at
// most 1.5 times curl. The first request of a process, which loads libcurl,
// is measured once on its own before the benchmarks run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include <benchmark/benchmark.h>

#include "loopback_listener.h"
#include "zelk/adapters/http_transport.h"

namespace {

using namespace zelk;

constexpr int kRequests = 10;
constexpr size_t kBodyBytes = 1048576;

// A loopback HTTP/1.1 server that answers every request on a connection
// with the same 1 MiB body, keeping the connection open: it costs next to
// nothing, so the clients' own costs show.
class LoopbackServer {
 public:
  LoopbackServer() {
    response_ = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                std::to_string(kBodyBytes) + "\r\n\r\n" + std::string(kBodyBytes, 'z');
    port_ = serve_loopback_connections([this](int connection) { serve(connection); });
  }

  std::string url(int i) const { return "http://127.0.0.1:" + std::to_string(port_) + "/body/" + std::to_string(i); }

 private:
  void serve(int connection) const {
    std::string pending;
    char buffer[16384];
    while (true) {
      const ssize_t n = read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<size_t>(n));
      size_t end;
      while ((end = pending.find("\r\n\r\n")) != std::string::npos) {
        pending.erase(0, end + 4);
        for (size_t sent = 0; sent < response_.size();) {
          const ssize_t w = write(connection, response_.data() + sent, response_.size() - sent);
          if (w <= 0) {
            close(connection);
            return;
          }
          sent += static_cast<size_t>(w);
        }
      }
    }
    close(connection);
  }

  std::string response_;
  int port_ = 0;
};

LoopbackServer& loopback() {
  static LoopbackServer* server = new LoopbackServer();
  return *server;
}

adapters::RuntimeHttpClient loopback_client() {
  auto client = adapters::build_runtime_http_client(true, base::Environment());
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().message().c_str());
    std::abort();
  }
  return *client;
}

void get_or_abort(const adapters::RuntimeHttpClient& client, const std::string& url) {
  auto response = adapters::send_runtime_http_request(client, adapters::RuntimeHttpRequest{.url = url});
  if (!response || response->status != 200 || response->body.size() != kBodyBytes) {
    std::fprintf(stderr, "GET %s failed: %s\n", url.c_str(), response ? "bad answer" : response.error().message().c_str());
    std::abort();
  }
  benchmark::DoNotOptimize(response->body.data());
}

void BM_TransportTenGets(benchmark::State& state) {
  auto& server = loopback();
  const auto client = loopback_client();
  for (auto _ : state) {
    for (int i = 0; i < kRequests; ++i) get_or_abort(client, server.url(i));
  }
}
BENCHMARK(BM_TransportTenGets)->Unit(benchmark::kMillisecond);

// curl's own timing of each transfer, summed; its process start is not counted.
void BM_CurlTenGets(benchmark::State& state) {
  auto& server = loopback();
  std::string command = "curl -s --fail -w '%{stderr}%{time_total}\\n'";
  for (int i = 0; i < kRequests; ++i) command += " " + server.url(i);
  command += " 2>&1 >/dev/null";
  for (auto _ : state) {
    FILE* out = popen(command.c_str(), "r");
    double total = 0, seconds = 0;
    int transfers = 0;
    while (std::fscanf(out, "%lf", &seconds) == 1) {
      total += seconds;
      ++transfers;
    }
    if (pclose(out) != 0 || transfers != kRequests) {
      state.SkipWithError("curl failed");
      return;
    }
    state.SetIterationTime(total);
  }
}
BENCHMARK(BM_CurlTenGets)->UseManualTime()->Unit(benchmark::kMillisecond);

// Building the first client loads libcurl; the first request pays for that.
void report_first_request() {
  auto& server = loopback();
  const auto start = std::chrono::steady_clock::now();
  const auto client = loopback_client();
  get_or_abort(client, server.url(0));
  const auto first = std::chrono::steady_clock::now() - start;
  const auto again = std::chrono::steady_clock::now();
  get_or_abort(client, server.url(1));
  const auto second = std::chrono::steady_clock::now() - again;
  using ms = std::chrono::duration<double, std::milli>;
  std::printf("first request, libcurl loaded on the way: %.2f ms; the next one: %.2f ms\n", ms(first).count(),
              ms(second).count());
}

}  // namespace

int main(int argc, char** argv) {
  report_first_request();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
