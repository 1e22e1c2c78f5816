// The connection socket of the MCP HTTP server as Beast's synchronous reads
// and writes see it, with every wait bounded, and the request types read
// from it. Heavy (Beast): included by the server's own .cc files only.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/core/error.hpp>
#include <boost/beast/http.hpp>

#include "zelk/base/stop_gate.h"

namespace zelk::mcp {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;

// What one read asks of the socket.
inline constexpr size_t kReadChunk = 4096;
// The pieces one system call sends at most: an answer is a few dozen.
inline constexpr size_t kMaxGatheredBuffers = 64;
inline constexpr std::chrono::seconds kReadTimeout{300};
inline constexpr std::chrono::seconds kWriteTimeout{60};

inline std::string_view beast_text(beast::string_view text) { return {text.data(), text.size()}; }

// A socket with bounded waits, as Beast's synchronous reads and writes see
// it: every read waits at most the read timeout and every write at most the
// write timeout, and none goes past the deadline while one is set, so a
// client that stops sending or reading ends only its own connection.
class TimedSocket {
 public:
  explicit TimedSocket(int fd) : fd_(fd) {}
  TimedSocket(const TimedSocket&) = delete;
  TimedSocket& operator=(const TimedSocket&) = delete;
  ~TimedSocket();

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
  void shutdown_sending();

  // Where the client stands, seen without waiting: it has broken the
  // connection, or has ended its sending side (closed, or only half-closed
  // and still reading), or neither.
  enum class Peer { kPresent, kDoneSending, kGone };
  Peer peer() const;

  // Whether the connection breaks within `wait`.
  bool breaks_within(std::chrono::milliseconds wait) const;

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

  bool wait(short events, std::chrono::seconds timeout, beast::error_code& ec);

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

}  // namespace zelk::mcp
