// The places of the MCP HTTP server's connections: which connections are
// served, what each is doing, and which one a newcomer puts out when every
// place is taken.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace zelk::mcp {

class McpHttpConnections {
 public:
  // `max_connections` served at once; `crowded_at` taken places make the
  // server crowded().
  McpHttpConnections(size_t max_connections, size_t crowded_at)
      : max_connections_(max_connections), crowded_at_(crowded_at) {}

  // The id under which `fd` is served, or nothing when no place could be had
  // within the eviction wait. When all are taken, a connection that waits
  // for a request, with none come on it yet, is put out (put_out_before
  // says which), so clients that stall (or stay idle) never shut out the
  // others; but only once it has waited the eviction grace, so that a
  // client that has just connected, or just been answered, has time to send
  // its request. Until then, or until a connection ends, the new one waits.
  std::optional<uint64_t> admit(int fd);

  // Gives the place of `id` back. Called before its descriptor is closed, so
  // no other connection's admission can shut down a descriptor that has
  // been reused.
  void forget(uint64_t id);

  // Counts a connection's descriptor as closed.
  void count_closed_descriptor();

  // How many connections have closed their descriptors so far.
  uint64_t descriptors_closed();

  // Waits until a connection has closed its descriptor since `seen`
  // descriptors_closed(), or `longest` has passed.
  void await_closed_descriptor(uint64_t seen, std::chrono::milliseconds longest);

  // Marks the connection as waiting for a request: its first from when it
  // was admitted, a later one from now. When it began waiting, or nothing
  // once it has been put out.
  std::optional<std::chrono::steady_clock::time_point> await_request(uint64_t id, bool first);

  // Whether the connections taken have reached as many as calls may hold.
  // Then every answer ends its connection, so that no connection lies idle
  // that a newcomer would have to put out while its client may be sending a
  // request (a cancellation) on it: a new connection waits for one to end.
  bool crowded();

  // Marks the connection as serving a request that showed the token; false
  // once it has been put out.
  bool begin_authorised_request(uint64_t id);

  // Marks the connection as carrying an event stream: a new connection may
  // put it out, as one that waits for a request. False once it has been put out.
  bool begin_stream(uint64_t id);

  // Marks the connection as ending: it has had its last answer, so it gives
  // way to a new connection before any other. False once it has been put out.
  bool begin_closing(uint64_t id);

 private:
  struct ConnectionState {
    int fd;
    bool waiting;  // for a request, or past a refused one: no token shown yet
    bool put_out;
    std::chrono::steady_clock::time_point since;  // when it began waiting
    bool served = false;  // a request with the token has come on it
    bool streaming = false;  // it carries a session's event stream
  };

  // With mutex_ held.
  uint64_t admitted(int fd);
  // Marks the connection as waiting since `since` (carrying a stream when
  // `streaming` says so); false once it has been put out.
  bool wait_again(uint64_t id, std::chrono::steady_clock::time_point since, std::optional<bool> streaming);
  static bool request_has_come(const ConnectionState& state);
  static bool put_out_before(const ConnectionState& a, const ConnectionState& b);

  const size_t max_connections_;
  const size_t crowded_at_;
  std::mutex mutex_;
  std::condition_variable connections_changed_;
  std::condition_variable descriptors_changed_;
  uint64_t descriptors_closed_ = 0;
  std::map<uint64_t, ConnectionState> connections_;
  uint64_t next_connection_ = 0;
};

}  // namespace zelk::mcp
