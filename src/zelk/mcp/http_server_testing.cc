/*
 * Supplies the tests with a live server, the exact bytes they send and compare, socket helpers and
 * failing allocations. InProcessMcpHttp runs the accept loop on its own thread, which leaves its
 * ending text for the test under a mutex; shutting the listener down is what lets the destructor
 * join. The request builders nest: gated_call wraps session_request, which wraps
 * authorised_request. ShortAllocations only sets thread-local counters, which the replaced
 * operator new consults.
 */
#include "zelk/mcp/http_server_testing.h"

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <regex>

#include <fmt/format.h>

namespace {

// Allocations of this thread, counted while a ShortAllocations is armed:
// the one numbered `fail_at` fails, and every later one too unless
// `fail_only_one`.
thread_local bool allocations_armed = false;
thread_local long allocations_seen = 0;
thread_local long fail_at = 0;
thread_local bool fail_only_one = false;
thread_local bool allocation_failed = false;

bool allocation_fails() {
  if (!allocations_armed) return false;
  const long n = ++allocations_seen;
  // Counting starts at 1. With fail_at 3, allocations 1 and 2 succeed and 3, 4 and 5 fail; with
  // fail_only_one, 4 and 5 succeed again.
  const bool fails = fail_only_one ? n == fail_at : n >= fail_at;
  allocation_failed = allocation_failed || fails;
  return fails;
}

void* allocate(std::size_t size) noexcept {
  if (allocation_fails()) return nullptr;
  // malloc(0) may return null, which the callers would take for a failed allocation.
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

// Every allocation of the test program goes through these, so that a test
// can make the allocations of its own thread fail, of any size.
void* operator new(std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace zelk::mcp {

using process::UniqueFd;
using namespace std::chrono_literals;

std::string refusal_head(int idle_seconds) {
  // Content-Length 32 is the size of kRefusalBody with its newline, so a changed text needs a new
  // number here.
  return fmt::format(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nKeep-Alive: timeout={}\r\nContent-Length: 32\r\n\r\n",
      idle_seconds);
}

std::string refusal(int idle_seconds) { return refusal_head(idle_seconds) + std::string(kRefusalBody); }

std::string authorised_request(std::string_view method, std::string_view fields, std::string_view body) {
  // The given fields go straight before Content-Length, so each must bring its own line end; an
  // empty body still sends Content-Length: 0.
  return fmt::format(
      "{} /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n{}Content-Length: {}\r\n\r\n{}", method,
      kServerToken, fields, body.size(), body);
}

std::string session_request(const std::string& session, std::string_view body) {
  return authorised_request("POST", std::string(kAcceptBoth) + "Mcp-Session-Id: " + session + "\r\n", body);
}

std::string gated_call(const std::string& session, int id) {
  return session_request(
      session,
      fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"gated","arguments":{{}}}}}})", id));
}

std::string event_stream_answer(std::string_view message, bool stays_open) {
  const std::string event = fmt::format("event: message\ndata: {}\n\n", message);
  // The chunk size is the event's length in hex: for the message {} the event is 15 + 10 = 25
  // bytes, written as 19. The chunk of size 0 then ends the answer.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n{}"
      "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      stays_open ? "Keep-Alive: timeout=10\r\n" : "Connection: close\r\n", event.size(), event);
}

std::string busy_answer(int id) {
  return fmt::format(
      R"({{"error":{{"code":-32603,"message":"MCP server is busy: too many tool calls are waiting. Try again later."}},"id":{},"jsonrpc":"2.0"}})",
      id);
}

std::string shortage_answer(std::string_view id) {
  // The id is JSON text put in as it stands, so a string id must come with its quotes.
  return fmt::format(
      R"({{"error":{{"code":-32603,"message":"MCP server is out of memory: the request could not be served. Try again later."}},"id":{},"jsonrpc":"2.0"}})",
      id);
}

std::shared_ptr<const McpServerConfig> empty_server_config() {
  auto config = std::make_shared<McpServerConfig>();
  config->name = "zelk-cli";
  config->version = "0.6.6";
  return config;
}

InProcessMcpHttp::InProcessMcpHttp(const McpHttpLimits& limits, std::shared_ptr<const McpServerConfig> config)
    : listener_(zelk::testing::listen_on_loopback()) {
  EXPECT_GE(listener_.fd, 0);
  if (!config) config = empty_server_config();
  // Started here and not in the initializer list: loop_ is declared before mutex_ and ended_,
  // which the thread uses and which must exist first.
  loop_ = std::thread([this, config, limits] {
    std::string ended = serve_mcp_http_listener(listener_.fd, config, std::string(kServerToken), limits);
    // Locked only once serving is over, so ended() does not wait on a running server.
    std::lock_guard lock(mutex_);
    ended_ = std::move(ended);
  });
}

InProcessMcpHttp::~InProcessMcpHttp() {
  // Accepting fails from now on, which ends the loop; it closes the listener.
  ::shutdown(listener_.fd, SHUT_RDWR);
  loop_.join();
}

UniqueFd InProcessMcpHttp::connect() const {
  UniqueFd fd(zelk::testing::connect_to_loopback(listener_.port));
  EXPECT_TRUE(fd.valid());
  return fd;
}

std::optional<std::string> InProcessMcpHttp::ended() {
  std::lock_guard lock(mutex_);
  return ended_;
}

std::chrono::nanoseconds InProcessMcpHttp::accept_loop_cpu_time() {
  clockid_t clock;
  timespec used{};
  // The thread is joined only in the destructor, so its handle is still valid here. A clock that
  // cannot be read gives zero.
  if (::pthread_getcpuclockid(loop_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) return {};
  return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
}

bool send_text(const UniqueFd& fd, std::string_view text) {
  while (!text.empty()) {
    // send may take only part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return instead of a SIGPIPE, which would by default end the test program.
    const ssize_t n = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string read_to_end(const UniqueFd& fd) {
  std::string seen;
  while (true) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 20000) <= 0) return seen + "[still open]";
    char buffer[4096];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n == 0) return seen;
    if (n < 0) return seen + "[" + std::strerror(errno) + "]";
    seen.append(buffer, static_cast<size_t>(n));
  }
}

std::string session_in(const std::string& answer) {
  std::smatch session;
  if (!std::regex_search(answer, session, std::regex("\r\nMcp-Session-Id: ([0-9a-f]{32})\r\n"))) return "";
  return session[1];
}

bool opens_event_stream(const UniqueFd& connection, const std::string& session) {
  const std::string fields = "Accept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n";
  send_text(connection, authorised_request("GET", fields, ""));
  // The last line end closes the HTTP chunk that carries the retry event. A failed send shows up
  // here as missing text.
  return zelk::testing::read_until(connection.get(), "retry: 3000\n\n\r\n", 20000ms).ends_with("retry: 3000\n\n\r\n");
}

SocketPair::SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  server_fd_ = fds[0];
  client_ = UniqueFd(fds[1]);
}

SocketPair::~SocketPair() {
  // Once server_ exists it closes the descriptor itself; after release_server the number is -1 and
  // closing is up to the caller.
  if (!server_ && server_fd_ >= 0) ::close(server_fd_);
}

TimedSocket& SocketPair::server() {
  if (!server_) server_ = std::make_unique<TimedSocket>(server_fd_);
  return *server_;
}

int SocketPair::release_server() {
  const int fd = server_fd_;
  server_fd_ = -1;
  return fd;
}

std::string SocketPair::sent() const {
  std::string seen;
  char buffer[4096];
  pollfd ready{client_.get(), POLLIN, 0};
  // Bytes are taken out of the socket, so a second call returns only what came after the first.
  while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
    const ssize_t n = ::recv(client_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) break;
    seen.append(buffer, static_cast<size_t>(n));
  }
  return seen;
}

bool SocketPair::ended_by_server() const {
  char byte;
  // Peeking leaves data in place. Zero means the end of the stream, seen only after the sent bytes
  // have been read; an open, quiet stream gives -1.
  return ::recv(client_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

ShortAllocations::ShortAllocations(long nth, bool only) {
  allocations_seen = 0;
  fail_at = nth;
  fail_only_one = only;
  allocation_failed = false;
  allocations_armed = true;
}

// The counters stay as they are, so failed() and seen() can still be asked afterwards.
ShortAllocations::~ShortAllocations() { allocations_armed = false; }

bool ShortAllocations::failed() { return allocation_failed; }

long ShortAllocations::seen() { return allocations_seen; }

}  // namespace zelk::mcp
