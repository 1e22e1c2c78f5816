#include "zelk/mcp/http_event_stream.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "zelk/base/json_value_read.h"
#include "zelk/mcp/http_answer.h"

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
  const bool fails = fail_only_one ? n == fail_at : n >= fail_at;
  allocation_failed = allocation_failed || fails;
  return fails;
}

void* allocate(std::size_t size) noexcept {
  if (allocation_fails()) return nullptr;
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
namespace {

// While it lives, this thread's allocations fail from the `nth` on (only
// the `nth` when `only`).
class ShortAllocations {
 public:
  ShortAllocations(long nth, bool only) {
    allocations_seen = 0;
    fail_at = nth;
    fail_only_one = only;
    allocation_failed = false;
    allocations_armed = true;
  }
  ShortAllocations(const ShortAllocations&) = delete;
  ShortAllocations& operator=(const ShortAllocations&) = delete;
  ~ShortAllocations() { allocations_armed = false; }
  // Whether an allocation was made to fail.
  static bool failed() { return allocation_failed; }
};

// A connected pair: the server's end as a TimedSocket, and the client's.
struct SocketPair {
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    server = std::make_unique<TimedSocket>(fds[0]);
    client = fds[1];
  }
  ~SocketPair() { ::close(client); }
  // What the server's end has sent so far.
  std::string sent() const {
    std::string seen;
    char buffer[4096];
    pollfd ready{client, POLLIN, 0};
    while (::poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n <= 0) break;
      seen.append(buffer, static_cast<size_t>(n));
    }
    return seen;
  }
  std::unique_ptr<TimedSocket> server;
  int client = -1;
};

constexpr std::string_view kIdleLimit = "timeout=10";

TEST(McpHttpEventStream, SaysWhetherTheConnectionGoesOnAndFramesItsEvents) {
  struct Case {
    std::string name;
    unsigned version;
    bool goes_on;
    std::optional<std::string> session;
    std::string expected;
    bool goes_on_after;
  };
  const Case cases[] = {
      {"kept, with its session", 11, true, "0123abcd",
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nMcp-Session-Id: 0123abcd\r\n"
       "Keep-Alive: timeout=10\r\nTransfer-Encoding: chunked\r\n\r\nd\r\nretry: 3000\n\n\r\n5\r\nhello\r\n0\r\n\r\n",
       true},
      {"ending the connection", 11, false, std::nullopt,
       "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\nConnection: close\r\n"
       "Transfer-Encoding: chunked\r\n\r\nd\r\nretry: 3000\n\n\r\n5\r\nhello\r\n0\r\n\r\n",
       false},
      {"an older client's", 10, true, std::nullopt,
       "HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\nretry: 3000\n\nhello",
       false},
  };
  for (const Case& c : cases) {
    SocketPair pair;
    AnswerEnd end(c.goes_on, kIdleLimit);
    EventStream stream(*pair.server, c.version, c.session, end);
    EXPECT_EQ(pair.sent(), "") << c.name;
    EXPECT_TRUE(stream.send(kRetryHint)) << c.name;
    EXPECT_TRUE(stream.finish("hello")) << c.name;
    EXPECT_EQ(pair.sent(), c.expected) << c.name;
    EXPECT_EQ(end.goes_on(), c.goes_on_after) << c.name;
  }
}

// Whatever allocation fails while an answer is made (its head, its event,
// its body), the answer is made whole or not at all: the client gets all
// of it or nothing. Each allocation fails in turn, from it on and alone.
TEST(McpHttpEventStream, AnAnswerThatCannotBeMadeWholeIsNotSent) {
  const auto message = base::deserialize_json_value(R"({"id":1,"jsonrpc":"2.0","result":{"text":"made whole"}})");
  ASSERT_TRUE(message);
  struct Answer {
    std::string name;
    // Makes the answer under short memory; false when it was not made.
    std::function<bool(TimedSocket&, AnswerEnd&)> make;
    // Sends what was made, with memory back.
    std::function<void()> send;
  };
  std::optional<EventStream> stream;
  std::string event;
  const Answer answers[] = {
      {"an event stream's head",
       [&](TimedSocket& socket, AnswerEnd& end) {
         stream.emplace(socket, 11, std::string("0123abcd"), end);
         return true;
       },
       [&] { stream->finish("data\n\n"); }},
      {"an event",
       [&](TimedSocket&, AnswerEnd&) {
         event = message_event(*message);
         return !event.empty();
       },
       [&] { stream->finish(event); }},
      {"a plain answer",
       [](TimedSocket& socket, AnswerEnd& end) {
         return write_plain(socket, http::status::not_found, "Not Found: Session not found", end);
       },
       [] {}},
      {"a JSON answer",
       [&](TimedSocket& socket, AnswerEnd& end) { return write_json(socket, http::status::bad_request, *message, end); },
       [] {}},
  };
  for (const Answer& answer : answers) {
    // The answer made with memory to spare.
    std::string whole;
    {
      SocketPair pair;
      AnswerEnd end(true, kIdleLimit);
      stream.emplace(*pair.server, 11, std::string("0123abcd"), end);
      ASSERT_TRUE(answer.make(*pair.server, end)) << answer.name;
      answer.send();
      whole = pair.sent();
      stream.reset();
    }
    ASSERT_FALSE(whole.empty()) << answer.name;
    for (const bool only : {false, true}) {
      for (long nth = 1;; ++nth) {
        SocketPair pair;
        AnswerEnd end(true, kIdleLimit);
        stream.emplace(*pair.server, 11, std::string("0123abcd"), end);
        event.clear();
        bool made = false;
        bool failed = false;
        try {
          ShortAllocations short_memory(nth, only);
          made = answer.make(*pair.server, end);
          failed = ShortAllocations::failed();
        } catch (const std::bad_alloc&) {
          failed = true;
        }
        if (made) answer.send();
        const std::string sent = pair.sent();
        stream.reset();
        EXPECT_TRUE(sent.empty() || sent == whole) << answer.name << ", allocation " << nth << (only ? " alone" : " on")
                                                   << ": " << sent;
        if (!failed) break;
        ASSERT_LT(nth, 10000) << answer.name;
      }
    }
  }
}

}  // namespace
}  // namespace zelk::mcp
