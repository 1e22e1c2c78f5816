// How the MCP HTTP server serves one connection: each request's token and
// Host checks, then POST to a session's handler (and its calls), GET to the
// session's standalone stream and DELETE to the session's end. Heavy
// (Beast): included by the server's own .cc files only.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>

#include "zelk/mcp/http_answer.h"
#include "zelk/mcp/http_calls.h"
#include "zelk/mcp/http_connections.h"
#include "zelk/mcp/http_server.h"
#include "zelk/mcp/http_sessions.h"
#include "zelk/mcp/http_socket.h"

namespace zelk::mcp {

class McpHttpService {
 public:
  McpHttpService(std::shared_ptr<const McpServerConfig> config, std::string token, const McpHttpLimits& limits);

  // The id under which `fd` is served, or nothing when no place could be
  // had (McpHttpConnections::admit).
  std::optional<uint64_t> admit_connection(int fd) { return connections_.admit(fd); }

  // Serves the connection admitted as `id` until it ends, and closes `fd`.
  // One served in place, on the thread that accepts (no thread could be
  // made for it), serves one request, and a call on it never waits for a
  // slot, so that accepting goes on soon.
  void serve_connection(int fd, uint64_t id, bool in_place);

  uint64_t descriptors_closed() { return connections_.descriptors_closed(); }
  void await_closed_descriptor(uint64_t seen, std::chrono::milliseconds longest) {
    connections_.await_closed_descriptor(seen, longest);
  }

 private:
  struct PostProgress;

  void close_after_answer(TimedSocket& socket, uint64_t id);
  void serve_requests(TimedSocket& socket, uint64_t id, bool in_place);
  bool handle(TimedSocket& socket, beast::flat_buffer& buffer, HeadParser& parser,
              const std::optional<std::string>& authorization, uint64_t id, bool in_place);
  bool route(TimedSocket& socket, beast::flat_buffer& buffer, HeadParser& parser,
             const std::optional<std::string>& authorization, uint64_t id, bool in_place, AnswerEnd& end);
  bool read_rest(TimedSocket& socket, beast::flat_buffer& buffer, HeadParser& parser, AnswerEnd& end);
  bool handle_post(TimedSocket& socket, const Request& request, const std::string& session_id, bool in_place,
                   AnswerEnd& end);
  bool answer_shortage(TimedSocket& socket, unsigned version, PostProgress& progress, AnswerEnd& end);
  bool answer_post(TimedSocket& socket, const Request& request, const std::string& session_id, bool in_place,
                   PostProgress& progress, AnswerEnd& end);
  bool stream_session(TimedSocket& socket, Session& session, unsigned version, AnswerEnd& end, uint64_t id,
                      bool in_place);
  std::shared_ptr<Session> find_session(TimedSocket& socket, const std::string& id, AnswerEnd& end);

  std::shared_ptr<const McpServerConfig> config_;
  const std::string token_;
  const McpHttpLimits limits_;
  const std::string idle_limit_;
  McpHttpConnections connections_;
  std::shared_ptr<McpHttpCalls> calls_;
  SessionTable sessions_;
};

}  // namespace zelk::mcp
