// What the tests of the MCP HTTP server share: the server run in this
// process on a loopback port, the requests they send and the answers they
// expect byte for byte, a connected socket pair for the server's parts
// driven directly, and allocations of one thread made to fail on demand.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/test_support.h"
#include "zelk/mcp/http_server.h"
#include "zelk/mcp/http_socket.h"
#include "zelk/process/child_process.h"

namespace zelk::mcp {

inline constexpr std::string_view kServerToken = "0123456789abcdef";
inline constexpr std::string_view kRefusalBody = "MCP HTTP bearer token required.\n";
// The refusal of a request without the token when it ends the connection.
inline const std::string kClosingRefusal =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nConnection: close\r\nContent-Length: 32\r\n\r\n" +
    std::string(kRefusalBody);
inline const std::string kTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 49\r\n\r\nPayload Too Large: the body is over 4194304 bytes";
inline const std::string kInitializeBody = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
inline constexpr std::string_view kAcceptBoth = "Accept: application/json, text/event-stream\r\n";

// The refusal's head on a connection that stays open for the next request
// while idle for `idle_seconds`.
std::string refusal_head(int idle_seconds);
std::string refusal(int idle_seconds);

// A request with the token, and the given method, fields and body.
std::string authorised_request(std::string_view method, std::string_view fields, std::string_view body);

// A request with the token in `session` carrying `body`.
std::string session_request(const std::string& session, std::string_view body);

// A tools/call request of the gated tool with JSON-RPC id `id` in `session`.
std::string gated_call(const std::string& session, int id);

// The event stream that answers with `message` alone: on a connection that
// stays open (idle for at most 10 seconds), or on one that ends after it.
std::string event_stream_answer(std::string_view message, bool stays_open);

// The answer to call `id` when too many calls wait already.
std::string busy_answer(int id);

// The answer to the request of id `id` (JSON) that memory ran short.
std::string shortage_answer(std::string_view id);

// The server in this process on a loopback port the system chose; its accept
// loop ends with the test.
class InProcessMcpHttp {
 public:
  explicit InProcessMcpHttp(const McpHttpLimits& limits, std::shared_ptr<const McpServerConfig> config = nullptr);
  ~InProcessMcpHttp();
  InProcessMcpHttp(const InProcessMcpHttp&) = delete;
  InProcessMcpHttp& operator=(const InProcessMcpHttp&) = delete;

  process::UniqueFd connect() const;
  int port() const { return listener_.port; }
  // The text the accept loop ended with, or nothing while it runs.
  std::optional<std::string> ended();
  // The processor time the accept loop has used.
  std::chrono::nanoseconds accept_loop_cpu_time();

 private:
  zelk::testing::ListeningLoopbackSocket listener_;
  std::thread loop_;
  std::mutex mutex_;
  std::optional<std::string> ended_;
};

// A server configuration named "zelk-cli" 0.6.6 with no tools.
std::shared_ptr<const McpServerConfig> empty_server_config();

// Whether all of `text` could be sent.
bool send_text(const process::UniqueFd& fd, std::string_view text);

// What the server sent until it ended its side of the connection, followed
// by how the connection failed when it was not ended in order.
std::string read_to_end(const process::UniqueFd& fd);

// The session an initialize answer opened, or "".
std::string session_in(const std::string& answer);

// Opens the session's event stream on `connection`; whether it opened.
bool opens_event_stream(const process::UniqueFd& connection, const std::string& session);

// A connected pair of stream sockets: the server's end, as a descriptor to
// hand over or as a TimedSocket, and the client's.
class SocketPair {
 public:
  SocketPair();
  ~SocketPair();
  SocketPair(const SocketPair&) = delete;
  SocketPair& operator=(const SocketPair&) = delete;

  // The server's end as a TimedSocket, which then owns it.
  TimedSocket& server();
  // The server's end, which the caller then owns.
  int release_server();
  // The server's end, still owned by the pair.
  int server_fd() const { return server_fd_; }
  const process::UniqueFd& client() const { return client_; }
  // The client closes its end.
  void close_client() { client_ = process::UniqueFd(); }
  // What the server's end has sent so far.
  std::string sent() const;
  // Whether the server's end has been shut down or closed: the client reads
  // the end of the stream.
  bool ended_by_server() const;

 private:
  int server_fd_ = -1;
  std::unique_ptr<TimedSocket> server_;
  process::UniqueFd client_;
};

// While it lives, this thread's allocations fail from the `nth` on (only
// the `nth` when `only`). Every allocation of the test program is counted
// while one is armed, of any size.
class ShortAllocations {
 public:
  ShortAllocations(long nth, bool only);
  ShortAllocations(const ShortAllocations&) = delete;
  ShortAllocations& operator=(const ShortAllocations&) = delete;
  ~ShortAllocations();
  // Whether an allocation was made to fail.
  static bool failed();
  // How many allocations have been counted since it was armed.
  static long seen();
};

}  // namespace zelk::mcp
