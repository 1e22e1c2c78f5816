#include "zelk/mcp/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "zelk/adapters/http_text.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/stop_gate.h"
#include "zelk/base/temp_files.h"
#include "zelk/mcp/request_handler.h"

namespace zelk::mcp {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using namespace std::chrono_literals;
using adapters::ascii_iequals;
using adapters::trim_ows;
using base::JsonValue;

// Connections the system holds until they are accepted: room for as many
// as may be served at once, and as many again, so that a burst of new
// connections is not made to retry its handshake a second later.
constexpr int kListenBacklog = 512;
constexpr size_t kMaxSessions = 256;
constexpr size_t kSessionIdBytes = 16;
constexpr uint32_t kHeaderLimit = 16384;
constexpr size_t kReadChunk = 4096;
// What one connection buffers of what its client sends: a whole request head
// and one more read. Bodies go past it, into the request (a POST with the
// token) or nowhere.
constexpr size_t kConnectionBufferLimit = kHeaderLimit + kReadChunk;
// How long a new connection waits for a place: for one to end, or for the one
// it puts out to end.
constexpr auto kEvictionWait = 5s;
// How long a connection may wait for a request before a new one may put it out.
constexpr auto kEvictionGrace = 1s;
// How often a new connection looks again at one whose request has come but
// has not been read yet.
constexpr auto kUnreadRecheck = 50ms;
// What the server still reads, and for how long, of a client it is letting go
// after an answer that ends the connection: enough for a body somewhat over
// the limit to come in whole.
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerBytes = 2 * kMcpHttpBodyLimit;
// The pieces one system call sends at most: an answer is a few dozen.
constexpr size_t kMaxGatheredBuffers = 64;
constexpr auto kKeepAliveInterval = 15s;
// How often a call waiting for a slot looks whether its client is still there.
constexpr auto kQueuedCallCheck = 1s;
// How often an open event stream looks whether its client is still there,
// so that one whose client has closed it gives its place back at once.
constexpr auto kStreamCheck = 500ms;
// How long a keep-alive comment sent to a client that may have closed the
// connection waits for the reset that says so.
constexpr auto kResetWait = 200ms;
// The longest the accept loop waits, short of descriptors or memory, when no
// connection ends meanwhile.
constexpr auto kAcceptShortageWait = 1s;
constexpr auto kReadTimeout = 300s;
constexpr auto kWriteTimeout = 60s;
constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kRetryHint = "retry: 3000\n\n";
constexpr std::string_view kKeepAlive = ": keep-alive\n\n";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::string listen_failure(std::string_view listen, std::string_view reason) {
  return fmt::format("MCP HTTP listen address {} is invalid: {}", listen, reason);
}

std::string not_loopback(std::string_view shown) {
  return fmt::format("MCP HTTP listen address {} is not loopback; pass --http-allow-non-loopback to opt in.", shown);
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<sockaddr_storage> ipv4_literal(std::string_view listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(listen.substr(colon + 1));
  sockaddr_in in{};
  const std::string host(listen.substr(0, colon));
  if (!port || ::inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return std::nullopt;
  in.sin_family = AF_INET;
  in.sin_port = htons(*port);
  sockaddr_storage out{};
  std::memcpy(&out, &in, sizeof in);
  return out;
}

std::optional<sockaddr_storage> ipv6_literal(std::string_view listen) {
  if (!listen.starts_with('[')) return std::nullopt;
  const size_t close = listen.find(']');
  if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') return std::nullopt;
  auto port = parse_port(listen.substr(close + 2));
  std::string_view inside = listen.substr(1, close - 1);
  uint32_t scope = 0;
  if (size_t percent = inside.find('%'); percent != std::string_view::npos) {
    std::string_view zone = inside.substr(percent + 1);
    if (zone.empty() || zone.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : zone) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    scope = static_cast<uint32_t>(value);
    inside = inside.substr(0, percent);
  }
  sockaddr_in6 in6{};
  const std::string host(inside);
  if (!port || ::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(*port);
  in6.sin6_scope_id = scope;
  sockaddr_storage out{};
  std::memcpy(&out, &in6, sizeof in6);
  return out;
}

std::string_view beast_text(beast::string_view text) { return {text.data(), text.size()}; }

// Runs `leave` when the scope ends, however it ends.
template <class F>
class OnLeave {
 public:
  explicit OnLeave(F leave) : leave_(std::move(leave)) {}
  OnLeave(const OnLeave&) = delete;
  OnLeave& operator=(const OnLeave&) = delete;
  ~OnLeave() { leave_(); }

 private:
  F leave_;
};

socklen_t address_length(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A socket with bounded waits, as Beast's synchronous reads and writes see
// it: every read waits at most the read timeout and every write at most the
// write timeout, and none goes past the deadline while one is set, so a
// client that stops sending or reading ends only its own connection.
class TimedSocket {
 public:
  explicit TimedSocket(int fd) : fd_(fd) {}
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;
  ~TimedSocket() { ::close(fd_); }

  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }

  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers, beast::error_code& ec) {
    const size_t n =
        transfer(buffers, POLLIN, kReadTimeout, ec, [&](msghdr& message) { return ::recvmsg(fd_, &message, 0); });
    if (!ec && n == 0) ec = net::error::eof;
    return n;
  }
  template <class MutableBuffers>
  size_t read_some(const MutableBuffers& buffers);

  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers, beast::error_code& ec) {
    base::pass_stop_gate();
    return transfer(buffers, POLLOUT, kWriteTimeout, ec,
                    [&](msghdr& message) { return ::sendmsg(fd_, &message, MSG_NOSIGNAL); });
  }
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& buffers);

  // Sends the end of the stream; reads go on.
  void shutdown_sending() { ::shutdown(fd_, SHUT_WR); }

  // Where the client stands, seen without waiting: it has broken the
  // connection, or has ended its sending side (closed, or only half-closed
  // and still reading), or neither.
  enum class Peer { kPresent, kDoneSending, kGone };
  Peer peer() const {
    pollfd pfd{fd_, POLLRDHUP, 0};
    if (::poll(&pfd, 1, 0) <= 0) return Peer::kPresent;
    if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Peer::kGone;
    return (pfd.revents & POLLRDHUP) != 0 ? Peer::kDoneSending : Peer::kPresent;
  }

  // Whether the connection breaks within `wait`.
  bool breaks_within(std::chrono::milliseconds wait) const {
    pollfd pfd{fd_, 0, 0};
    int rc;
    do {
      rc = ::poll(&pfd, 1, static_cast<int>(wait.count()));
    } while (rc < 0 && errno == EINTR);
    return rc > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }

 private:
  // One transfer on as many of the buffers as one call takes, once the
  // socket is ready for `events` within `timeout`. An answer handed over in
  // pieces (a head of many fields, a chunk's size line, data and end) leaves
  // in one write, not one write per piece.
  template <class Buffers, class Call>
  size_t transfer(const Buffers& buffers, short events, std::chrono::seconds timeout, beast::error_code& ec,
                  Call call) {
    std::array<iovec, kMaxGatheredBuffers> pieces;
    size_t count = 0;
    for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers) && count < pieces.size();
         ++it) {
      const net::const_buffer buffer = *it;
      if (buffer.size() == 0) continue;
      pieces[count++] = iovec{const_cast<void*>(buffer.data()), buffer.size()};
    }
    if (count == 0) return 0;
    if (!wait(events, timeout, ec)) return 0;
    msghdr message{};
    message.msg_iov = pieces.data();
    message.msg_iovlen = count;
    ssize_t n;
    do {
      n = call(message);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      ec = beast::error_code(errno, boost::system::system_category());
      return 0;
    }
    return static_cast<size_t>(n);
  }

  bool wait(short events, std::chrono::seconds timeout, beast::error_code& ec) {
    pollfd pfd{fd_, events, 0};
    int rc;
    do {
      auto wait_for = std::chrono::milliseconds(timeout);
      if (deadline_) {
        // Past the deadline only what has already arrived is taken.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        wait_for = std::clamp(left, std::chrono::milliseconds(0), wait_for);
      }
      rc = ::poll(&pfd, 1, static_cast<int>(wait_for.count()));
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
      ec = beast::error_code(errno, boost::system::system_category());
      return false;
    }
    if (rc == 0) {
      ec = net::error::timed_out;
      return false;
    }
    return true;
  }

  int fd_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// A request body that is read and dropped as it comes, so a body the server
// does not use (a refused request's, a GET's, a DELETE's) costs no memory.
struct DroppedBody {
  struct value_type {};
  struct reader {
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type&) {}
    void init(const boost::optional<std::uint64_t>&, beast::error_code& ec) { ec = {}; }
    template <class ConstBuffers>
    size_t put(const ConstBuffers& buffers, beast::error_code& ec) {
      ec = {};
      return net::buffer_size(buffers);
    }
    void finish(beast::error_code& ec) { ec = {}; }
  };
};

// Reads a request head; its body is dropped unless the parser is turned
// into one that keeps it (a POST with the token).
using HeadParser = http::request_parser<DroppedBody>;
using Request = http::request<http::string_body>;

// One admitted call, from its admission until its stream ends: whether it
// was cancelled, and its outcome, handed from the thread that runs it to the
// connection that waits for it.
struct CallState {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> cancelled{false};
  bool ended = false;
  std::optional<std::expected<base::JsonObject, JsonRpcError>> answer;  // none when memory ran short
};

// One MCP session: its handler and the calls whose streams are still open,
// so a cancellation can find them. Once the session is closed (deleted, or
// put out for a newer one) its client counts as gone: its waiting calls
// never start.
struct Session {
  std::unique_ptr<McpServerHandler> handler;
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> closed{false};
  std::map<std::string, std::shared_ptr<CallState>> calls;
  std::chrono::steady_clock::time_point last_used;
};

class McpHttpService : public std::enable_shared_from_this<McpHttpService> {
 public:
  McpHttpService(std::shared_ptr<const McpServerConfig> config, std::string token, const McpHttpLimits& limits)
      : config_(std::move(config)),
        token_(std::move(token)),
        limits_(limits),
        idle_limit_(fmt::format(
            "timeout={}", std::chrono::floor<std::chrono::seconds>(limits.request_head_deadline).count())) {}

  // The id under which `fd` is served, or nothing when no place could be had
  // within the eviction wait. When all are taken, a connection that waits
  // for a request, with none come on it yet, is put out (put_out_before
  // says which), so clients that stall (or stay idle) never shut out the
  // others; but only once it has waited the eviction grace, so that a
  // client that has just connected, or just been answered, has time to send
  // its request. Until then, or until a connection ends, the new one waits.
  std::optional<uint64_t> admit_connection(int fd) {
    std::unique_lock lock(mutex_);
    if (connections_.size() >= limits_.max_connections) {
      const auto deadline = std::chrono::steady_clock::now() + kEvictionWait;
      auto longest = connections_.end();
      while (true) {
        if (connections_.size() < limits_.max_connections) return admitted(fd);
        longest = connections_.end();
        // A thread reading what has come says nothing: its connection is
        // looked at again shortly.
        bool unread = false;
        for (auto it = connections_.begin(); it != connections_.end(); ++it) {
          if (!it->second.waiting) continue;
          if (request_has_come(it->second)) {
            unread = true;
          } else if (longest == connections_.end() || put_out_before(it->second, longest->second)) {
            longest = it;
          }
        }
        const auto now = std::chrono::steady_clock::now();
        if (longest != connections_.end() && longest->second.since <= now - kEvictionGrace) break;
        if (now >= deadline) return std::nullopt;
        auto until = deadline;
        if (longest != connections_.end()) until = std::min(until, longest->second.since + kEvictionGrace);
        if (unread) until = std::min(until, now + kUnreadRecheck);
        connections_changed_.wait_until(lock, until);
      }
      // Its reads and writes fail from now on, so its thread ends at once.
      longest->second.waiting = false;
      longest->second.put_out = true;
      ::shutdown(longest->second.fd, SHUT_RDWR);
      if (!connections_changed_.wait_for(lock, kEvictionWait,
                                         [&] { return connections_.size() < limits_.max_connections; })) {
        return std::nullopt;
      }
    }
    return admitted(fd);
  }

  // Serves the connection admitted as `id` until it ends. One served in
  // place, on the thread that accepts (no thread could be made for it),
  // serves one request, and a call on it never waits for a slot, so that
  // accepting goes on soon.
  void serve_connection(int fd, uint64_t id, bool in_place) {
    // What the server writes goes out at once: it never holds a write back
    // until the client has acknowledged the one before, which a client may
    // do only after tens of milliseconds.
    const int no_delay = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
    {
      TimedSocket socket(fd);
      try {
        serve_requests(socket, id, in_place);
      } catch (const std::exception&) {
        // Short of memory between requests, or past what could be answered:
        // the connection ends, and the server goes on.
      }
      // Forgotten before the descriptor is closed, so no other connection's
      // admission can shut down a descriptor that has been reused.
      std::lock_guard lock(mutex_);
      connections_.erase(id);
      connections_changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ++descriptors_closed_;
    descriptors_changed_.notify_all();
  }

  // How many connections have closed their descriptors so far.
  uint64_t descriptors_closed() {
    std::lock_guard lock(mutex_);
    return descriptors_closed_;
  }

  // Waits until a connection has closed its descriptor since `seen`
  // descriptors_closed(), or `longest` has passed.
  void await_closed_descriptor(uint64_t seen, std::chrono::milliseconds longest) {
    std::unique_lock lock(mutex_);
    descriptors_changed_.wait_for(lock, longest, [&] { return descriptors_closed_ != seen || base::stopping(); });
  }

 private:
  // With mutex_ held.
  uint64_t admitted(int fd) {
    const uint64_t id = next_connection_++;
    connections_[id] = ConnectionState{fd, true, false, std::chrono::steady_clock::now()};
    return id;
  }

  struct ConnectionState {
    int fd;
    bool waiting;  // for a request, or past a refused one: no token shown yet
    bool put_out;
    std::chrono::steady_clock::time_point since;  // when it began waiting
    bool served = false;  // a request with the token has come on it
    bool streaming = false;  // it carries a session's event stream
  };

  // Whether the client has sent on the connection what its thread has not
  // read yet: a request has come, and only the thread is late (a loaded
  // machine may not run it for seconds), so the connection is not idle and
  // putting it out would lose the request. One that has had its last answer
  // is let go whatever still comes on it.
  static bool request_has_come(const ConnectionState& state) {
    if (state.since == std::chrono::steady_clock::time_point::min()) return false;
    int unread = 0;
    return ::ioctl(state.fd, FIONREAD, &unread) == 0 && unread > 0;
  }

  // Which waiting connection a new one puts out first: one that has had its
  // last answer, then one that never showed the token, then one kept open
  // after an answer with the token (whose client may reuse it any time),
  // and only then one that carries a session's event stream (whose client
  // sees it end and opens another), each kind the one that has waited
  // longest.
  static bool put_out_before(const ConnectionState& a, const ConnectionState& b) {
    const auto rank = [](const ConnectionState& c) {
      if (c.since == std::chrono::steady_clock::time_point::min()) return 0;
      if (!c.served) return 1;
      return c.streaming ? 3 : 2;
    };
    return std::pair(rank(a), a.since) < std::pair(rank(b), b.since);
  }

  // Marks the connection as waiting for a request: its first from when it
  // was admitted, a later one from now. When it began waiting, or nothing
  // once it has been put out.
  std::optional<std::chrono::steady_clock::time_point> await_request(uint64_t id, bool first) {
    std::lock_guard lock(mutex_);
    ConnectionState& state = connections_.at(id);
    if (state.put_out) return std::nullopt;
    state.waiting = true;
    state.streaming = false;
    if (!first) state.since = std::chrono::steady_clock::now();
    connections_changed_.notify_all();
    return state.since;
  }

  // Whether the connections taken have reached as many as calls may hold.
  // Then every answer ends its connection, so that no connection lies idle
  // that a newcomer would have to put out while its client may be sending a
  // request (a cancellation) on it: a new connection waits for one to end.
  bool crowded() {
    std::lock_guard lock(mutex_);
    return connections_.size() >=
           std::min(limits_.max_connections, limits_.max_running_calls + limits_.max_waiting_calls);
  }

  // Marks the connection as serving a request that showed the token; false
  // once it has been put out.
  bool begin_authorised_request(uint64_t id) {
    std::lock_guard lock(mutex_);
    ConnectionState& state = connections_.at(id);
    if (state.put_out) return false;
    state.waiting = false;
    state.served = true;
    return true;
  }

  // Marks the connection as carrying an event stream: a new connection may
  // put it out, as one that waits for a request. False once it has been put out.
  bool begin_stream(uint64_t id) {
    std::lock_guard lock(mutex_);
    ConnectionState& state = connections_.at(id);
    if (state.put_out) return false;
    state.waiting = true;
    state.streaming = true;
    state.since = std::chrono::steady_clock::now();
    connections_changed_.notify_all();
    return true;
  }

  // Marks the connection as ending: it has had its last answer, so it gives
  // way to a new connection before any other. False once it has been put out.
  bool begin_closing(uint64_t id) {
    std::lock_guard lock(mutex_);
    ConnectionState& state = connections_.at(id);
    if (state.put_out) return false;
    state.waiting = true;
    state.since = std::chrono::steady_clock::time_point::min();
    connections_changed_.notify_all();
    return true;
  }

  // Ends a connection after the answer that ends it. A socket closed with
  // bytes of the request still unread resets the connection, and a client
  // that has not read the answer yet (one still sending a body the server
  // refused) loses it. So the sending side is shut first, and what the
  // client still sends is read and dropped until it closes, for a short time
  // and up to a bounded amount: no client holds the connection or keeps the
  // server reading.
  void close_after_answer(TimedSocket& socket, uint64_t id) {
    if (!begin_closing(id)) return;
    socket.shutdown_sending();
    socket.set_deadline(std::chrono::steady_clock::now() + kLingerTime);
    std::array<char, kReadChunk> dropped;
    beast::error_code ec;
    for (size_t read = 0; read < kLingerBytes && !ec;) read += socket.read_some(net::buffer(dropped), ec);
  }

  void serve_requests(TimedSocket& socket, uint64_t id, bool in_place) {
    beast::flat_buffer buffer(kConnectionBufferLimit);
    for (bool first = true; !base::stopping(); first = false) {
      const auto waiting_since = await_request(id, first);
      if (!waiting_since) return;
      // A client without the token gets a fixed time for the whole request:
      // waiting for it, its head, and a refused body.
      socket.set_deadline(*waiting_since + limits_.request_head_deadline);
      HeadParser parser;
      // The size is judged after the token and Host checks, so a refusal
      // never tells an unauthenticated client about the limit. (An empty
      // limit would refuse every body in this Beast.)
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      parser.header_limit(kHeaderLimit);
      beast::error_code ec;
      // The header block is read whole first: the token is judged on the
      // Authorization value as sent, which the parser would trim.
      std::optional<std::string> authorization = read_header_block(socket, buffer, ec);
      if (!ec) http::read_header(socket, buffer, parser, ec);
      if (ec) {
        if (ec != http::error::end_of_stream && ec != net::error::eof && ec != net::error::timed_out &&
            buffer.size() > 0) {
          write_plain(socket, http::status::bad_request, "Bad Request: malformed HTTP request\n", false);
          close_after_answer(socket, id);
        }
        return;
      }
      if (!handle(socket, buffer, parser, authorization, id, in_place) || in_place) {
        close_after_answer(socket, id);
        return;
      }
    }
  }

  // Reads until `buffer` holds a whole header block; the raw value of its
  // first Authorization field, if any (leading blanks dropped, nothing else).
  static std::optional<std::string> read_header_block(TimedSocket& socket, beast::flat_buffer& buffer,
                                                      beast::error_code& ec) {
    while (true) {
      const std::string_view held(static_cast<const char*>(buffer.data().data()), buffer.size());
      if (const size_t end = held.find("\r\n\r\n"); end != std::string_view::npos) {
        return raw_field_value(held.substr(0, end), "authorization");
      }
      if (held.size() > kHeaderLimit) {
        ec = http::error::header_limit;
        return std::nullopt;
      }
      const size_t n = socket.read_some(buffer.prepare(kReadChunk), ec);
      if (ec) return std::nullopt;
      buffer.commit(n);
    }
  }

  static std::optional<std::string> raw_field_value(std::string_view header_block, std::string_view name) {
    size_t start = header_block.find("\r\n");
    while (start != std::string_view::npos) {
      start += 2;
      const size_t end = std::min(header_block.find("\r\n", start), header_block.size());
      const std::string_view line = header_block.substr(start, end - start);
      const size_t colon = line.find(':');
      if (colon != std::string_view::npos && ascii_iequals(line.substr(0, colon), name)) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        return std::string(value);
      }
      if (end == header_block.size()) break;
      start = end;
    }
    return std::nullopt;
  }

  // Handles one request whose header has been read; false when the
  // connection is to end.
  bool handle(TimedSocket& socket, beast::flat_buffer& buffer, HeadParser& parser,
              const std::optional<std::string>& authorization, uint64_t id, bool in_place) {
    // Every answer on a connection served in place, or while the server is
    // crowded, says that the connection ends there.
    if (in_place || crowded()) parser.get().keep_alive(false);
    const auto& header = parser.get();
    const bool keep_alive = header.keep_alive();
    const http::verb method = header.method();
    // An answer to HEAD is the head a GET would get, without its body.
    const bool head_only = method == http::verb::head;
    auto refuse = [&](http::status status, std::string_view body) {
      // The body is not read: the connection cannot carry another request.
      write_plain(socket, status, body, false, std::nullopt, head_only);
      return false;
    };
    if (!authorization || !bearer_token_matches(*authorization, token_)) {
      // The refusal carries its challenge and its body and nothing else but
      // whether the connection stays open (with the idle limit) or ends
      // there: it stays open for a request with the
      // token, once the refused body has been read past and dropped. A client
      // that waits for "100 Continue" before sending its body never sends it
      // now, so that connection ends, and so does one whose body is over the
      // limit.
      http::response<http::string_body> refusal{http::status::unauthorized, 11};
      refusal.set(http::field::www_authenticate, "Bearer");
      refusal.body() = "MCP HTTP bearer token required.\n";
      const bool stays_open = keep_alive && !waits_for_leave(parser) && !declared_over_limit(parser);
      // Said either way: an HTTP/1.1 answer that says nothing promises the
      // connection stays open.
      set_keep_alive(refusal, stays_open);
      return write_response(socket, refusal, head_only) && stays_open && drop_body(socket, buffer, parser);
    }
    if (!begin_authorised_request(id)) return false;
    // A client with the token keeps its own pace, each read and write bounded
    // by the socket's timeouts: its body may come slowly, and its event
    // streams last as long as its session.
    socket.set_deadline(std::nullopt);
    const auto host = header.find(http::field::host);
    if (host == header.end()) return refuse(http::status::bad_request, "Bad Request: missing Host header");
    if (!is_allowed_mcp_host(beast_text(host->value()))) return refuse(http::status::forbidden, "Forbidden: Host header is not allowed");

    if (method != http::verb::post && method != http::verb::get && method != http::verb::delete_) {
      write_plain(socket, http::status::method_not_allowed, "Method Not Allowed\n", false,
                  HeaderField{http::field::allow, "GET, POST, DELETE"}, head_only);
      return false;
    }
    const std::string session_id(header[std::string(kSessionHeader)]);
    if (method == http::verb::get) {
      if (!accepts(header, "text/event-stream")) {
        return refuse(http::status::not_acceptable, "Not Acceptable: Client must accept text/event-stream");
      }
      if (!read_rest(socket, buffer, parser)) return false;
      auto session = find_session(socket, session_id, header.version());
      if (!session) return false;
      return stream_session(socket, **session, header.version(), keep_alive, id, in_place);
    }
    if (method == http::verb::delete_) {
      if (!read_rest(socket, buffer, parser)) return false;
      auto session = find_session(socket, session_id, header.version());
      if (!session) return false;
      close_session(session_id);
      return write_plain(socket, http::status::ok, "", keep_alive) && keep_alive;
    }

    if (!accepts(header, "application/json") || !accepts(header, "text/event-stream")) {
      return refuse(http::status::not_acceptable,
                    "Not Acceptable: Client must accept both application/json and text/event-stream");
    }
    if (declared_over_limit(parser)) {
      return refuse(http::status::payload_too_large, "Payload Too Large: the body is over 4194304 bytes");
    }
    if (!invite_body(socket, parser)) return false;
    // The one body the server keeps: it reads it into the request.
    http::request_parser<http::string_body> post(std::move(parser));
    post.body_limit(kMcpHttpBodyLimit);
    beast::error_code ec;
    http::read(socket, buffer, post, ec);
    if (ec == http::error::body_limit) {
      return refuse(http::status::payload_too_large, "Payload Too Large: the body is over 4194304 bytes");
    }
    if (ec) return false;
    Request request = post.release();
    return handle_post(socket, request, session_id, in_place) && keep_alive;
  }

  // Reads past the (unused) body of a GET or DELETE.
  bool read_rest(TimedSocket& socket, beast::flat_buffer& buffer, HeadParser& parser) {
    // A body declared over the limit is refused without inviting it.
    if (!declared_over_limit(parser) && !invite_body(socket, parser)) return false;
    beast::error_code ec;
    if (drop_body(socket, buffer, parser, &ec)) return true;
    if (ec == http::error::body_limit) {
      write_plain(socket, http::status::payload_too_large, "Payload Too Large: the body is over 4194304 bytes", false);
    }
    return false;
  }

  static bool declared_over_limit(const HeadParser& parser) {
    const auto length = parser.content_length();
    return length && *length > kMcpHttpBodyLimit;
  }

  // Whether the client sends the body only once told to ("Expect:
  // 100-continue"; an HTTP/1.0 client sends it anyway).
  static bool waits_for_leave(const HeadParser& parser) {
    return !parser.is_done() && parser.get().version() >= 11 &&
           ascii_iequals(beast_text(parser.get()[http::field::expect]), "100-continue");
  }

  // Tells a client that waits for leave to send its body now that the server
  // will read it; false when that cannot be written.
  static bool invite_body(TimedSocket& socket, const HeadParser& parser) {
    if (!waits_for_leave(parser)) return true;
    beast::error_code ec;
    net::write(socket, net::buffer(kContinue.data(), kContinue.size()), ec);
    return !ec;
  }

  // Reads past what is left of the request's body, dropping it, when it is
  // at most the body limit; false (with the reason in `error` when asked)
  // when it cannot be read whole.
  static bool drop_body(TimedSocket& socket, beast::flat_buffer& buffer, HeadParser& parser,
                        beast::error_code* error = nullptr) {
    if (parser.is_done()) return true;
    beast::error_code ec;
    if (declared_over_limit(parser)) {
      ec = http::error::body_limit;
    } else {
      // Counts chunked bodies; a declared length was judged at once.
      parser.body_limit(kMcpHttpBodyLimit);
      http::read(socket, buffer, parser, ec);
    }
    if (error != nullptr) *error = ec;
    return !ec;
  }

  // An event stream answer: chunked over HTTP/1.1, the plain body of a
  // closing connection for older clients. Its head goes out with its first
  // event and its last event with its end, so an answer of one event leaves
  // in one write.
  class EventStream {
   public:
    // `idle_limit` is said over HTTP/1.1 when the connection stays open.
    EventStream(TimedSocket& socket, unsigned version, const std::optional<std::string>& session_id,
                std::optional<std::string_view> idle_limit)
        : socket_(socket), chunked_(version >= 11) {
      http::response<http::empty_body> head{http::status::ok, version};
      head.set(http::field::content_type, "text/event-stream");
      head.set(http::field::cache_control, "no-cache");
      if (session_id) head.set(std::string(kSessionHeader), *session_id);
      if (chunked_) {
        if (idle_limit) {
          head.set(http::field::keep_alive, beast::string_view(idle_limit->data(), idle_limit->size()));
        } else {
          head.keep_alive(false);
        }
        head.chunked(true);
      } else {
        head.keep_alive(false);
      }
      std::ostringstream text;
      text << head.base();
      head_ = std::move(text).str();
    }

    bool send(std::string_view text) { return write(text, false); }
    // Ends the stream, after `text` when there is one.
    bool finish(std::string_view text = {}) { return write(text, true); }

   private:
    // Allocates nothing, so it can still answer when memory has run short.
    bool write(std::string_view text, bool last) {
      const bool framed = chunked_ && !text.empty();
      std::array<char, 24> size_text;
      const auto size_end =
          framed ? fmt::format_to_n(size_text.data(), size_text.size(), "{:x}\r\n", text.size()).out : size_text.data();
      const std::string_view size_line(size_text.data(), static_cast<size_t>(size_end - size_text.data()));
      const std::string_view after = framed ? "\r\n" : "";
      const std::string_view end = chunked_ && last ? "0\r\n\r\n" : "";
      const std::array<net::const_buffer, 5> pieces{
          net::buffer(head_), net::buffer(size_line.data(), size_line.size()), net::buffer(text.data(), text.size()),
          net::buffer(after.data(), after.size()), net::buffer(end.data(), end.size())};
      beast::error_code ec;
      net::write(socket_, pieces, ec);
      head_.clear();
      return !ec;
    }

    TimedSocket& socket_;
    const bool chunked_;
    std::string head_;  // until it has been sent
  };

  // `message` as an event; empty when it cannot be written.
  static std::string message_event(const JsonValue& message) {
    auto json = base::to_compact_json(message);
    if (!json) return {};
    return fmt::format("event: message\ndata: {}\n\n", *json);
  }

  // Ends `stream` with `message` as its one event.
  static bool send_message(EventStream& stream, const JsonValue& message) {
    const std::string event = message_event(message);
    if (event.empty()) return false;
    return stream.finish(event);
  }

  // Where a call stands once it has a place: holding a slot to run in, or in
  // line for one.
  enum class CallPlace { kSlot, kInLine };

  // How far a POST got, for its answer when memory runs short: its stream
  // once made, its id once known to be a request's, and the place its call
  // holds until the call has it or gives it back.
  struct PostProgress {
    std::optional<EventStream> stream;
    JsonValue id;
    bool may_be_request = true;
    std::optional<CallPlace> place;
    // A call's answer that memory ran short, made once the call has its
    // stream, so that it can be sent when nothing more can be allocated.
    std::string shortage_event;
  };

  bool handle_post(TimedSocket& socket, const Request& request, const std::string& session_id, bool in_place) {
    PostProgress progress;
    try {
      return answer_post(socket, request, session_id, in_place, progress);
    } catch (const std::bad_alloc&) {
      // Memory ran short: the call's place is given back (a call that ran
      // has given its slot back itself), and the request, when it is one,
      // is answered so on its own stream. The connection can then carry the
      // next request.
      if (progress.place) give_back_call_place(*progress.place);
      if (!progress.may_be_request) return false;
      const bool answered = progress.stream && !progress.shortage_event.empty()
                                ? progress.stream->finish(progress.shortage_event)
                                : answer_shortage(socket, request.version(), progress);
      return answered && request.keep_alive() && request.version() >= 11;
    }
  }

  // Answers `progress`'s request that memory ran short, trying again for a
  // while as memory may come back; false when it could not be written.
  bool answer_shortage(TimedSocket& socket, unsigned version, PostProgress& progress) {
    for (int attempt = 0; attempt < kShortageAttempts; ++attempt) {
      try {
        if (!progress.stream) progress.stream.emplace(socket, version, std::nullopt, std::nullopt);
        return send_message(*progress.stream, jsonrpc_error(progress.id, memory_shortage_error()));
      } catch (const std::bad_alloc&) {
        std::this_thread::sleep_for(kShortagePause);
      }
    }
    return false;
  }

  // Answers one POST; throws std::bad_alloc when memory runs short, with
  // `progress` saying how far it got.
  bool answer_post(TimedSocket& socket, const Request& request, const std::string& session_id, bool in_place,
                   PostProgress& progress) {
    const unsigned version = request.version();
    auto value = base::deserialize_json_value(request.body());
    if (!value) {
      return write_json(socket, http::status::bad_request,
                        jsonrpc_error(nullptr, JsonRpcError{kJsonRpcParseError,
                                                            fmt::format("Parse error: {}", value.error().to_string())}),
                        request.keep_alive());
    }
    std::optional<JsonRpcMessage> rpc = read_jsonrpc_message(*value);
    if (!rpc) {
      return write_json(socket, http::status::bad_request,
                        jsonrpc_error(nullptr, JsonRpcError{kJsonRpcInvalidRequest, not_a_jsonrpc_message_text()}),
                        request.keep_alive());
    }
    progress.may_be_request = rpc->kind == JsonRpcMessage::Kind::kRequest;
    if (progress.may_be_request) progress.id = rpc->id;
    const bool initialize = rpc->kind == JsonRpcMessage::Kind::kRequest && rpc->method == "initialize";
    std::shared_ptr<Session> session;
    std::string id = session_id;
    if (initialize && session_id.empty()) {
      id = base::random_hex(kSessionIdBytes);
      session = open_session(id);
    } else {
      auto found = find_session(socket, session_id, version);
      if (!found) return false;
      session = std::move(*found);
    }
    if (rpc->kind != JsonRpcMessage::Kind::kRequest) {
      if (rpc->kind == JsonRpcMessage::Kind::kNotification && rpc->method == "notifications/cancelled") {
        cancel(*session, rpc->params);
      }
      return write_plain(socket, http::status::accepted, "", request.keep_alive());
    }

    // A call takes its place before it is admitted, so one refused as busy
    // takes no call number. Its connection ends after the answer: a client
    // that sends more calls than the server lets wait gets no connection
    // kept for it, which the server would later have to take from it while
    // it may be sending on it.
    if (rpc->method == "tools/call") {
      progress.place = take_call_place(!in_place);
      if (!progress.place) {
        EventStream refusal(socket, version, std::nullopt, std::nullopt);
        send_message(refusal, jsonrpc_error(rpc->id, server_busy_error()));
        return false;
      }
    }
    EventStream& stream = progress.stream.emplace(
        socket, version, initialize ? std::optional<std::string>(id) : std::nullopt, idle_limit_when(request.keep_alive()));
    if (progress.place) {
      progress.shortage_event = message_event(jsonrpc_error(rpc->id, memory_shortage_error()));
    }
    McpRequestOutcome outcome = session->handler->handle_request(rpc->method, rpc->params);
    JsonValue message;
    if (auto* result = std::get_if<JsonValue>(&outcome)) {
      message = jsonrpc_result(rpc->id, std::move(*result));
    } else if (auto* error = std::get_if<JsonRpcError>(&outcome)) {
      if (progress.place) give_back_call_place(*progress.place);
      progress.place.reset();
      message = jsonrpc_error(rpc->id, *error);
    } else {
      auto answer = run_call(stream, socket, *session, rpc->id, std::move(std::get<McpToolInvocation>(outcome)),
                             progress.place);
      if (!answer) return stream.finish() && version >= 11;
      message = *answer ? jsonrpc_result(rpc->id, JsonValue(std::move(**answer))) : jsonrpc_error(rpc->id, answer->error());
    }
    return send_message(stream, message) && version >= 11;
  }

  // Takes a slot for a call about to be admitted, else a place in line for
  // one; nothing when the line is full or the call may not wait. Running and
  // waiting calls thus hold a bounded number of connections, and the others
  // stay open to every other request: pings, lists, cancellations.
  std::optional<CallPlace> take_call_place(bool may_wait) {
    std::lock_guard lock(mutex_);
    if (running_calls_ < limits_.max_running_calls) {
      ++running_calls_;
      return CallPlace::kSlot;
    }
    if (!may_wait || waiting_calls_ >= limits_.max_waiting_calls) return std::nullopt;
    ++waiting_calls_;
    return CallPlace::kInLine;
  }

  // For a call that was not admitted.
  void give_back_call_place(CallPlace place) {
    if (place == CallPlace::kSlot) return release_call_slot();
    std::lock_guard lock(mutex_);
    --waiting_calls_;
  }

  // Runs the call on a thread of its own and waits for it, sending a
  // keep-alive comment while it runs; one in line waits for a slot first.
  // The call can be cancelled from now on: while it waits for a slot too.
  // Nothing when the client went away or cancelled the request: a call that
  // had not started then never starts, and one that had runs on to its end,
  // unanswered, while its stream ends at once. `place` is left empty once
  // the call no longer holds it: given back, or handed to the run. Throws
  // std::bad_alloc when memory runs short, the run's own shortage included.
  std::optional<std::expected<base::JsonObject, JsonRpcError>> run_call(EventStream& stream, TimedSocket& socket,
                                                                        Session& session, const JsonValue& id,
                                                                        McpToolInvocation invocation,
                                                                        std::optional<CallPlace>& place) {
    const std::string key = base::to_compact_json(id).value_or("?");
    auto call = std::make_shared<CallState>();
    {
      std::lock_guard lock(session.mutex);
      session.calls[key] = call;
    }
    const OnLeave forget([&] {
      std::lock_guard lock(session.mutex);
      if (auto it = session.calls.find(key); it != session.calls.end() && it->second == call) session.calls.erase(it);
    });
    if (*place == CallPlace::kInLine) {
      // The wait gives up the place in line however it ends.
      place.reset();
      if (!wait_for_call_slot(stream, socket, *call, session)) return std::nullopt;
      place = CallPlace::kSlot;
    }
    return run_in_slot(stream, std::move(invocation), call, place);
  }

  // The second half of run_call, once the call holds a slot, which its run
  // gives back when it ends.
  std::optional<std::expected<base::JsonObject, JsonRpcError>> run_in_slot(EventStream& stream,
                                                                           McpToolInvocation invocation,
                                                                           const std::shared_ptr<CallState>& call,
                                                                           std::optional<CallPlace>& place) {
    // Shared, not moved into the thread: when no thread can be started the
    // call runs here, whole. The run may outlive its connection (a cancelled
    // call's), so it keeps the service too.
    auto invoked = std::make_shared<McpToolInvocation>(std::move(invocation));
    auto body = [self = shared_from_this(), call, invoked] {
      // Nothing it throws leaves the thread: memory that runs short leaves
      // the call without an answer, which its connection then gives.
      std::optional<std::expected<base::JsonObject, JsonRpcError>> answer;
      try {
        answer = self->limits_.run_call(std::move(*invoked));
      } catch (const std::exception&) {
      }
      {
        std::lock_guard lock(call->mutex);
        call->answer = std::move(answer);
        call->ended = true;
      }
      call->changed.notify_all();
      self->release_call_slot();
    };
    place.reset();
    try {
      std::thread(body).detach();
    } catch (const std::system_error&) {
      body();
    } catch (const std::bad_alloc&) {
      body();
    }
    std::unique_lock lock(call->mutex);
    const auto ended = [&] { return call->ended || call->cancelled.load(); };
    while (!call->changed.wait_for(lock, kKeepAliveInterval, ended)) {
      lock.unlock();
      const bool alive = stream.send(kKeepAlive);
      lock.lock();
      if (!alive) break;
    }
    if (!call->ended || call->cancelled.load()) return std::nullopt;
    if (!call->answer) throw std::bad_alloc();
    return std::move(call->answer);
  }

  // Waits in line for a free slot and takes it; false, without one, when the
  // call is cancelled, its session closed, its client gone or the process
  // stopping first. The place in line is given up either way.
  bool wait_for_call_slot(EventStream& stream, TimedSocket& socket, const CallState& call, const Session& session) {
    std::unique_lock lock(mutex_);
    const auto given_up = [&] { return base::stopping() || call.cancelled.load() || session.closed.load(); };
    bool started = false;
    // Whether the client was seen there since a slot was last seen free.
    bool looked = false;
    while (!given_up()) {
      const bool free = running_calls_ < limits_.max_running_calls;
      if (free && looked) {
        ++running_calls_;
        started = true;
        break;
      }
      if (!free && calls_changed_.wait_for(lock, kQueuedCallCheck, [&] {
            return running_calls_ < limits_.max_running_calls || given_up();
          })) {
        looked = false;
        continue;
      }
      // Every second of waiting, and once more before the call starts: a
      // client that has left gets no run.
      lock.unlock();
      const bool gone = client_gone(stream, socket);
      lock.lock();
      if (gone) break;
      looked = free;
    }
    --waiting_calls_;
    return started;
  }

  // Whether the client of a waiting call has gone. One that has ended its
  // sending side may still be reading (a half-close), so it is sent a
  // keep-alive comment: when it has closed the connection, that fails, or
  // its system resets the connection at once.
  static bool client_gone(EventStream& stream, TimedSocket& socket) {
    switch (socket.peer()) {
      case TimedSocket::Peer::kPresent:
        return false;
      case TimedSocket::Peer::kGone:
        return true;
      case TimedSocket::Peer::kDoneSending:
        return !stream.send(kKeepAlive) || socket.breaks_within(kResetWait);
    }
    return false;
  }

  void release_call_slot() {
    std::lock_guard lock(mutex_);
    --running_calls_;
    calls_changed_.notify_all();
  }

  // A waiting call leaves its line at once and never starts; a running one's
  // stream ends at once, and its run goes on to its end, unanswered.
  void cancel(Session& session, const JsonValue& params) {
    const JsonValue* id = params.find("requestId");
    if (id == nullptr) return;
    std::shared_ptr<CallState> call;
    {
      std::lock_guard lock(session.mutex);
      auto it = session.calls.find(base::to_compact_json(*id).value_or("?"));
      if (it == session.calls.end()) return;
      call = it->second;
    }
    {
      std::lock_guard lock(call->mutex);
      call->cancelled = true;
    }
    call->changed.notify_all();
    wake_waiting_calls();
  }

  void wake_waiting_calls() {
    std::lock_guard lock(mutex_);
    calls_changed_.notify_all();
  }

  // The session's standalone stream: keep-alive comments until the session
  // ends or the client goes away. Its client is looked at twice a second,
  // so a stream whose client has closed it gives back its place at once;
  // and a new connection may put it out when every place is taken.
  // One served in place ends at once, after its hint: it would otherwise
  // hold up accepting for as long as the session lives.
  bool stream_session(TimedSocket& socket, Session& session, unsigned version, bool keep_alive, uint64_t id,
                      bool in_place) {
    EventStream stream(socket, version, std::nullopt, idle_limit_when(keep_alive));
    if (!stream.send(kRetryHint)) return false;
    if (!in_place && !begin_stream(id)) return false;
    auto keep_alive_due = std::chrono::steady_clock::now() + kKeepAliveInterval;
    std::unique_lock lock(session.mutex);
    while (!in_place && !session.closed && !base::stopping()) {
      if (session.changed.wait_for(lock, kStreamCheck, [&] { return session.closed.load(); })) break;
      lock.unlock();
      bool alive;
      if (std::chrono::steady_clock::now() >= keep_alive_due) {
        alive = stream.send(kKeepAlive);
        keep_alive_due = std::chrono::steady_clock::now() + kKeepAliveInterval;
      } else {
        alive = !client_gone(stream, socket);
      }
      lock.lock();
      if (!alive) return false;
    }
    lock.unlock();
    // Ended by its session, it says whether the connection goes on as its
    // head did.
    return stream.finish() && version >= 11 && keep_alive;
  }

  std::shared_ptr<Session> open_session(const std::string& id) {
    auto session = std::make_shared<Session>();
    session->handler = McpServerHandler::with_random_suffix(config_);
    session->last_used = std::chrono::steady_clock::now();
    std::shared_ptr<Session> put_out;
    {
      std::lock_guard lock(mutex_);
      if (sessions_.size() >= kMaxSessions) {
        auto oldest = sessions_.begin();
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
          if (it->second->last_used < oldest->second->last_used) oldest = it;
        }
        put_out = std::move(oldest->second);
        sessions_.erase(oldest);
      }
      sessions_[id] = session;
    }
    if (put_out) end_session(*put_out);
    return session;
  }

  // The session a request names; otherwise the refusal has been written and
  // the connection is to end.
  std::optional<std::shared_ptr<Session>> find_session(TimedSocket& socket, const std::string& id, unsigned version) {
    if (id.empty()) {
      write_plain(socket, http::status::bad_request, "Bad Request: Mcp-Session-Id header is required", false);
      return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) {
      write_plain(socket, http::status::not_found, "Not Found: Session not found", false);
      return std::nullopt;
    }
    it->second->last_used = std::chrono::steady_clock::now();
    return it->second;
  }

  void close_session(const std::string& id) {
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(mutex_);
      auto it = sessions_.find(id);
      if (it == sessions_.end()) return;
      session = std::move(it->second);
      sessions_.erase(it);
    }
    end_session(*session);
  }

  // Ends the session's stream and its waiting calls' waits.
  void end_session(Session& session) {
    {
      std::lock_guard lock(session.mutex);
      session.closed = true;
    }
    session.changed.notify_all();
    wake_waiting_calls();
  }

  static bool accepts(const http::request_header<>& header, std::string_view media_type) {
    std::string_view accept = beast_text(header[http::field::accept]);
    while (!accept.empty()) {
      const size_t comma = accept.find(',');
      std::string_view range = accept.substr(0, comma);
      range = trim_ows(range.substr(0, range.find(';')));
      if (ascii_iequals(range, media_type)) return true;
      if (comma == std::string_view::npos) break;
      accept.remove_prefix(comma + 1);
    }
    return false;
  }

  template <class Body>
  static bool write_response(TimedSocket& socket, http::response<Body>& response, bool head_only = false) {
    response.prepare_payload();
    beast::error_code ec;
    if (head_only) {
      http::response_serializer<Body> serializer{response};
      http::write_header(socket, serializer, ec);
    } else {
      http::write(socket, response, ec);
    }
    return !ec;
  }

  struct HeaderField {
    http::field name;
    std::string_view value;
  };

  // The Keep-Alive value of an answer after which the connection stays open
  // (`stays_open`): how long the server keeps it waiting for the next
  // request, so that a client that would keep it longer closes it first
  // instead of sending a request as the server closes it.
  std::optional<std::string_view> idle_limit_when(bool stays_open) const {
    if (!stays_open) return std::nullopt;
    return idle_limit_;
  }

  void set_keep_alive(http::response<http::string_body>& response, bool keep_alive) const {
    if (keep_alive) response.set(http::field::keep_alive, idle_limit_);
    response.keep_alive(keep_alive);
  }

  // A plain-text answer, with one more header field when `extra` is given.
  bool write_plain(TimedSocket& socket, http::status status, std::string_view body, bool keep_alive,
                   std::optional<HeaderField> extra = std::nullopt, bool head_only = false) const {
    http::response<http::string_body> response{status, 11};
    if (!body.empty()) response.set(http::field::content_type, "text/plain; charset=utf-8");
    if (extra) response.set(extra->name, beast::string_view(extra->value.data(), extra->value.size()));
    response.body() = std::string(body);
    set_keep_alive(response, keep_alive);
    return write_response(socket, response, head_only);
  }

  bool write_json(TimedSocket& socket, http::status status, const JsonValue& message, bool keep_alive) const {
    http::response<http::string_body> response{status, 11};
    response.set(http::field::content_type, "application/json");
    response.body() = base::to_compact_json(message).value_or("{}");
    set_keep_alive(response, keep_alive);
    return write_response(socket, response) && keep_alive;
  }

  std::shared_ptr<const McpServerConfig> config_;
  const std::string token_;
  const McpHttpLimits limits_;
  const std::string idle_limit_;
  std::mutex mutex_;
  std::condition_variable calls_changed_;
  std::condition_variable connections_changed_;
  std::condition_variable descriptors_changed_;
  uint64_t descriptors_closed_ = 0;
  std::map<uint64_t, ConnectionState> connections_;
  uint64_t next_connection_ = 0;
  size_t running_calls_ = 0;
  size_t waiting_calls_ = 0;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace

std::expected<std::vector<sockaddr_storage>, std::string> resolve_mcp_listen_address(std::string_view listen) {
  if (auto v4 = ipv4_literal(listen)) return std::vector<sockaddr_storage>{*v4};
  if (auto v6 = ipv6_literal(listen)) return std::vector<sockaddr_storage>{*v6};
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  auto port = parse_port(listen.substr(colon + 1));
  if (!port) return std::unexpected("invalid port value");
  const std::string host(listen.substr(0, colon));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    return std::unexpected(fmt::format("failed to lookup address information: {}",
                                       rc == EAI_SYSTEM ? base::os_error_text(errno) : ::gai_strerror(rc)));
  }
  std::vector<sockaddr_storage> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    if (address.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(*port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(*port);
    }
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

bool is_loopback_address(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

std::string format_socket_address(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(in->sin_port));
}

bool bearer_token_matches(std::string_view authorization, std::string_view token) {
  for (char c : authorization) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  if (!authorization.starts_with(kScheme)) return false;
  const std::string_view presented = authorization.substr(kScheme.size());
  // Every byte of the longer text is looked at, wherever they differ.
  size_t difference = presented.size() ^ token.size();
  const size_t longest = std::max(presented.size(), token.size());
  for (size_t i = 0; i < longest; ++i) {
    const unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    const unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    difference |= static_cast<size_t>(a ^ b);
  }
  return difference == 0;
}

bool is_allowed_mcp_host(std::string_view host) {
  host = trim_ows(host);
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && parse_port(rest.substr(1)))) return false;
    return ascii_iequals(host.substr(1, close - 1), "::1");
  }
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!parse_port(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return ascii_iequals(host, "localhost") || host == "127.0.0.1";
}

std::string serve_mcp_http(std::shared_ptr<const McpServerConfig> config, std::string token, std::string_view listen,
                           bool allow_non_loopback) {
  auto addresses = resolve_mcp_listen_address(listen);
  if (!addresses) return listen_failure(listen, addresses.error());
  if (addresses->empty()) return fmt::format("MCP HTTP listen address {} did not resolve.", listen);
  if (!allow_non_loopback) {
    for (const sockaddr_storage& address : *addresses) {
      if (!is_loopback_address(address)) return not_loopback(listen);
    }
  }
  const sockaddr_storage& first = addresses->front();
  const int listener = ::socket(first.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto bind_failure = [&](int error) {
    if (listener >= 0) ::close(listener);
    return fmt::format("MCP HTTP bind {} failed: {}", listen, base::os_error_text(error));
  };
  if (listener < 0) return bind_failure(errno);
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&first), address_length(first)) != 0 ||
      ::listen(listener, kListenBacklog) != 0) {
    return bind_failure(errno);
  }
  if (token.empty()) {
    ::close(listener);
    return "MCP HTTP bearer token must not be empty.";
  }
  if (!allow_non_loopback) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      const int error = errno;
      ::close(listener);
      return fmt::format("MCP HTTP local addr failed: {}", base::os_error_text(error));
    }
    if (!is_loopback_address(local)) {
      ::close(listener);
      return not_loopback(format_socket_address(local));
    }
  }

  return serve_mcp_http_listener(listener, std::move(config), std::move(token), McpHttpLimits{});
}

std::string serve_mcp_http_listener(int listener, std::shared_ptr<const McpServerConfig> config, std::string token,
                                    const McpHttpLimits& limits) {
  auto service = std::make_shared<McpHttpService>(std::move(config), std::move(token), limits);
  while (true) {
    const uint64_t closed = service->descriptors_closed();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EPROTO) continue;
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // The connection stays in the queue; the server goes on serving the
        // ones it has until one of them ends and frees its descriptor.
        service->await_closed_descriptor(closed, kAcceptShortageWait);
        continue;
      }
      ::close(listener);
      return fmt::format("MCP HTTP accept failed: {}", base::os_error_text(error));
    }
    std::optional<uint64_t> id;
    try {
      id = service->admit_connection(fd);
    } catch (const std::bad_alloc&) {
      // Short of memory the connection is let go, as when no place is free,
      // and the server goes on with the ones it has for a while.
      ::close(fd);
      service->await_closed_descriptor(closed, kAcceptShortageWait);
      continue;
    }
    if (!id) {
      ::close(fd);
      continue;
    }
    try {
      std::thread([service, fd, id] { service->serve_connection(fd, *id, false); }).detach();
      continue;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    service->serve_connection(fd, *id, true);
  }
}

}  // namespace zelk::mcp
