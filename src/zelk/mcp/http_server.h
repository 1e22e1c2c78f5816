// `zelk mcp serve --http-listen`: the MCP Streamable HTTP transport on a TCP
// listener that binds loopback addresses unless the operator opts in. Every
// request must carry the bearer token printed at start, and its Host must be
// a loopback name; then POST carries client messages (a request is answered
// on an event stream with one "message" event), GET opens a session's own
// event stream and DELETE ends the session. Each MCP session has its own
// request handler; every connection has a thread, and so has every tool call.
// Calls that cannot run at once wait in a bounded line; one beyond it is
// answered at once that the server is busy, so calls never take every
// connection. A request the server cannot serve for want of memory is
// answered so, and the server goes on.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/mcp/request_handler.h"
#include "zelk/mcp/served_tool.h"

namespace zelk::mcp {

// The largest request body a client may POST.
inline constexpr size_t kMcpHttpBodyLimit = 4194304;

// Tool calls one server runs at once; later ones wait for one to end.
inline constexpr size_t kMaxRunningHttpCalls = 64;
// Tool calls one server lets wait for a slot.
inline constexpr size_t kMaxWaitingHttpCalls = 128;

// What one server allows its clients; the program uses the defaults.
struct McpHttpLimits {
  // How long a client that has not shown the token may take: from when the
  // server starts waiting for a request (on accepting the connection, or
  // after answering the previous request) until its head has arrived whole
  // and, when the request is refused, until its body has been read past.
  // Answers that leave the connection open state it in whole seconds
  // ("Keep-Alive: timeout=10").
  std::chrono::milliseconds request_head_deadline{10000};
  // Connections served at once.
  size_t max_connections = 256;
  // Tool calls running at once. A call admitted beyond them waits for one to
  // end; cancelled meanwhile, left by its client or in a session that was
  // closed, it never starts.
  size_t max_running_calls = kMaxRunningHttpCalls;
  // Tool calls that may wait for a slot; a call beyond them gets
  // server_busy_error() at once and never runs. Running and waiting calls
  // hold at most 192 of the 256 connections, so other requests (pings,
  // lists, cancellations) always find one.
  size_t max_waiting_calls = kMaxWaitingHttpCalls;
  McpCallRunner run_call = run_tool_call;
};

// Serves until accepting a connection fails; returns the text that ended it
// (the listen address refusals and bind failures included).
std::string serve_mcp_http(std::shared_ptr<const McpServerConfig> config, std::string token, std::string_view listen,
                           bool allow_non_loopback);

// Serves on `listener`, a bound and listening socket that it takes over and
// closes, until accepting a connection fails; returns "MCP HTTP accept
// failed: " and the system's text. A shortage of descriptors or memory is no
// failure: the server goes on with the connections it has and accepts again
// once a connection has ended, or after a second.
std::string serve_mcp_http_listener(int listener, std::shared_ptr<const McpServerConfig> config, std::string token,
                                    const McpHttpLimits& limits);

// The socket addresses a listen text names: an IPv4 literal with its port or
// a bracketed IPv6 literal (an optional numeric "%zone" inside) with its port
// as it stands, else the host before the last ":" looked up by the system
// resolver, in its order. The error is "invalid socket address", "invalid
// port value" or the resolver's text.
std::expected<std::vector<sockaddr_storage>, std::string> resolve_mcp_listen_address(std::string_view listen);

// 127.0.0.0/8 and ::1 only (not ::ffff:127.0.0.1, not the wildcards).
bool is_loopback_address(const sockaddr_storage& address);

// "address:port", IPv6 addresses in brackets.
std::string format_socket_address(const sockaddr_storage& address);

// Whether an Authorization value is "Bearer " and exactly `token`, compared
// in time that depends only on the longer length. Values with bytes outside
// visible ASCII and tab never match.
bool bearer_token_matches(std::string_view authorization, std::string_view token);

// Whether a Host value names localhost, 127.0.0.1 or ::1 (any letter case,
// any port, IPv6 in brackets).
bool is_allowed_mcp_host(std::string_view host);

}  // namespace zelk::mcp
