#include "zelk/mcp/http_routing.h"

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <array>
#include <limits>
#include <new>
#include <thread>

#include <fmt/format.h>

#include "zelk/adapters/http_text.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/stop_gate.h"
#include "zelk/base/temp_files.h"
#include "zelk/mcp/http_answer.h"
#include "zelk/mcp/http_event_stream.h"

namespace zelk::mcp {
namespace {

using namespace std::chrono_literals;
using adapters::ascii_iequals;
using adapters::trim_ows;
using base::JsonValue;

constexpr size_t kSessionIdBytes = 16;
constexpr uint32_t kHeaderLimit = 16384;
// What one connection buffers of what its client sends: a whole request head
// and one more read. Bodies go past it, into the request (a POST with the
// token) or nowhere.
constexpr size_t kConnectionBufferLimit = kHeaderLimit + kReadChunk;
// What the server still reads, and for how long, of a client it is letting go
// after an answer that ends the connection: enough for a body somewhat over
// the limit to come in whole.
constexpr auto kLingerTime = 2s;
constexpr size_t kLingerBytes = 2 * kMcpHttpBodyLimit;
// How often an open event stream looks whether its client is still there,
// so that one whose client has closed it gives its place back at once.
constexpr auto kStreamCheck = 500ms;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::optional<std::string> raw_field_value(std::string_view header_block, std::string_view name) {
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

// Reads until `buffer` holds a whole header block; the raw value of its
// first Authorization field, if any (leading blanks dropped, nothing else).
std::optional<std::string> read_header_block(TimedSocket& socket, beast::flat_buffer& buffer, beast::error_code& ec) {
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

bool declared_over_limit(const HeadParser& parser) {
  const auto length = parser.content_length();
  return length && *length > kMcpHttpBodyLimit;
}

// Whether the client sends the body only once told to ("Expect:
// 100-continue"; an HTTP/1.0 client sends it anyway).
bool waits_for_leave(const HeadParser& parser) {
  return !parser.is_done() && parser.get().version() >= 11 &&
         ascii_iequals(beast_text(parser.get()[http::field::expect]), "100-continue");
}

// Tells a client that waits for leave to send its body now that the server
// will read it; false when that cannot be written.
bool invite_body(TimedSocket& socket, const HeadParser& parser) {
  if (!waits_for_leave(parser)) return true;
  beast::error_code ec;
  net::write(socket, net::buffer(kContinue.data(), kContinue.size()), ec);
  return !ec;
}

// Reads past what is left of the request's body, dropping it, when it is
// at most the body limit; false (with the reason in `error` when asked)
// when it cannot be read whole.
bool drop_body(TimedSocket& socket, beast::flat_buffer& buffer, HeadParser& parser,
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

bool accepts(const http::request_header<>& header, std::string_view media_type) {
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

}  // namespace

// How far a POST got, for its answer when memory runs short: its stream
// once made, its id once known to be a request's, and the place its call
// holds until the call has it or gives it back.
struct McpHttpService::PostProgress {
  std::optional<EventStream> stream;
  JsonValue id;
  bool may_be_request = true;
  std::optional<CallPlace> place;
  // A call's answer that memory ran short, made once the call has its
  // stream, so that it can be sent when nothing more can be allocated.
  std::string shortage_event;
};

McpHttpService::McpHttpService(std::shared_ptr<const McpServerConfig> config, std::string token,
                               const McpHttpLimits& limits)
    : config_(std::move(config)),
      token_(std::move(token)),
      limits_(limits),
      idle_limit_(idle_limit_text(limits.request_head_deadline)),
      connections_(limits.max_connections,
                   std::min(limits.max_connections, limits.max_running_calls + limits.max_waiting_calls)),
      calls_(std::make_shared<McpHttpCalls>(limits)),
      sessions_([calls = calls_] { calls->wake_waiting(); }) {}

void McpHttpService::serve_connection(int fd, uint64_t id, bool in_place) {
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
    connections_.forget(id);
  }
  connections_.count_closed_descriptor();
}

// Ends a connection after the answer that ends it. A socket closed with
// bytes of the request still unread resets the connection, and a client
// that has not read the answer yet (one still sending a body the server
// refused) loses it. So the sending side is shut first, and what the
// client still sends is read and dropped until it closes, for a short time
// and up to a bounded amount: no client holds the connection or keeps the
// server reading.
void McpHttpService::close_after_answer(TimedSocket& socket, uint64_t id) {
  if (!connections_.begin_closing(id)) return;
  socket.shutdown_sending();
  socket.set_deadline(std::chrono::steady_clock::now() + kLingerTime);
  std::array<char, kReadChunk> dropped;
  beast::error_code ec;
  for (size_t read = 0; read < kLingerBytes && !ec;) read += socket.read_some(net::buffer(dropped), ec);
}

void McpHttpService::serve_requests(TimedSocket& socket, uint64_t id, bool in_place) {
  beast::flat_buffer buffer(kConnectionBufferLimit);
  for (bool first = true; !base::stopping(); first = false) {
    const auto waiting_since = connections_.await_request(id, first);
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
        write_plain(socket, http::status::bad_request, "Bad Request: malformed HTTP request\n",
                    AnswerEnd(false, idle_limit_));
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

// Handles one request whose header has been read; false when the
// connection is to end: as its answer said, or because it could not be
// written or its request not read past.
bool McpHttpService::handle(TimedSocket& socket, beast::flat_buffer& buffer, HeadParser& parser,
                            const std::optional<std::string>& authorization, uint64_t id, bool in_place) {
  // Every answer on a connection served in place, or while the server is
  // crowded, says that the connection ends there.
  if (in_place || connections_.crowded()) parser.get().keep_alive(false);
  AnswerEnd end(parser.get().keep_alive(), idle_limit_);
  return route(socket, buffer, parser, authorization, id, in_place, end) && end.goes_on();
}

// Answers one request as `end` decides; false when its answer could not be
// written or its request not read past.
bool McpHttpService::route(TimedSocket& socket, beast::flat_buffer& buffer, HeadParser& parser,
                           const std::optional<std::string>& authorization, uint64_t id, bool in_place,
                           AnswerEnd& end) {
  const auto& header = parser.get();
  const http::verb method = header.method();
  // An answer to HEAD is the head a GET would get, without its body.
  const bool head_only = method == http::verb::head;
  auto refuse = [&](http::status status, std::string_view body) {
    // The body is not read: the connection cannot carry another request.
    end.end_connection();
    write_plain(socket, status, body, end, std::nullopt, head_only);
    return false;
  };
  if (!authorization || !bearer_token_matches(*authorization, token_)) {
    // The refusal carries its challenge and its body and nothing else but
    // whether the connection stays open (with the idle limit) or ends
    // there: it stays open for a request with the token, once the refused
    // body has been read past and dropped. A client that waits for "100
    // Continue" before sending its body never sends it now, so that
    // connection ends, and so does one whose body is over the limit, or of
    // a length not known before the refusal goes out (chunked), which may
    // turn out to be over it.
    http::response<http::string_body> refusal{http::status::unauthorized, 11};
    refusal.set(http::field::www_authenticate, "Bearer");
    refusal.body() = "MCP HTTP bearer token required.\n";
    if (waits_for_leave(parser) || declared_over_limit(parser) || (!parser.is_done() && parser.chunked())) {
      end.end_connection();
    }
    // Said either way: an HTTP/1.1 answer that says nothing promises the
    // connection stays open.
    set_keep_alive(refusal, end);
    return write_response(socket, refusal, head_only) && (!end.goes_on() || drop_body(socket, buffer, parser));
  }
  if (!connections_.begin_authorised_request(id)) return false;
  // A client with the token keeps its own pace, each read and write bounded
  // by the socket's timeouts: its body may come slowly, and its event
  // streams last as long as its session.
  socket.set_deadline(std::nullopt);
  const auto host = header.find(http::field::host);
  if (host == header.end()) return refuse(http::status::bad_request, "Bad Request: missing Host header");
  if (!is_allowed_mcp_host(beast_text(host->value()))) return refuse(http::status::forbidden, "Forbidden: Host header is not allowed");

  if (method != http::verb::post && method != http::verb::get && method != http::verb::delete_) {
    end.end_connection();
    write_plain(socket, http::status::method_not_allowed, "Method Not Allowed\n", end,
                HeaderField{http::field::allow, "GET, POST, DELETE"}, head_only);
    return false;
  }
  const std::string session_id(header[std::string(kSessionHeader)]);
  if (method == http::verb::get) {
    if (!accepts(header, "text/event-stream")) {
      return refuse(http::status::not_acceptable, "Not Acceptable: Client must accept text/event-stream");
    }
    if (!read_rest(socket, buffer, parser, end)) return false;
    auto session = find_session(socket, session_id, end);
    if (!session) return false;
    return stream_session(socket, *session, header.version(), end, id, in_place);
  }
  if (method == http::verb::delete_) {
    if (!read_rest(socket, buffer, parser, end)) return false;
    auto session = find_session(socket, session_id, end);
    if (!session) return false;
    sessions_.close(session_id);
    return write_plain(socket, http::status::ok, "", end);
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
  return handle_post(socket, request, session_id, in_place, end);
}

// Reads past the (unused) body of a GET or DELETE.
bool McpHttpService::read_rest(TimedSocket& socket, beast::flat_buffer& buffer, HeadParser& parser, AnswerEnd& end) {
  // A body declared over the limit is refused without inviting it.
  if (!declared_over_limit(parser) && !invite_body(socket, parser)) return false;
  beast::error_code ec;
  if (drop_body(socket, buffer, parser, &ec)) return true;
  if (ec == http::error::body_limit) {
    end.end_connection();
    write_plain(socket, http::status::payload_too_large, "Payload Too Large: the body is over 4194304 bytes", end);
  }
  return false;
}

bool McpHttpService::handle_post(TimedSocket& socket, const Request& request, const std::string& session_id,
                                 bool in_place, AnswerEnd& end) {
  PostProgress progress;
  try {
    return answer_post(socket, request, session_id, in_place, progress, end);
  } catch (const std::bad_alloc&) {
    // Memory ran short: the call's place is given back (a call that ran
    // has given its slot back itself), and the request, when it is one,
    // is answered so on its own stream. The connection can then carry the
    // next request.
    if (progress.place) calls_->give_back(*progress.place);
    if (!progress.may_be_request) return false;
    return progress.stream && !progress.shortage_event.empty() ? progress.stream->finish(progress.shortage_event)
                                                               : answer_shortage(socket, request.version(), progress, end);
  }
}

// Answers `progress`'s request that memory ran short, trying again for a
// while as memory may come back; false when it could not be written.
bool McpHttpService::answer_shortage(TimedSocket& socket, unsigned version, PostProgress& progress,
                                     AnswerEnd& end) {
  for (int attempt = 0; attempt < kShortageAttempts; ++attempt) {
    try {
      if (!progress.stream) progress.stream.emplace(socket, version, std::nullopt, end);
      return send_message(*progress.stream, jsonrpc_error(progress.id, memory_shortage_error()));
    } catch (const std::bad_alloc&) {
      std::this_thread::sleep_for(kShortagePause);
    }
  }
  return false;
}

// Answers one POST; throws std::bad_alloc when memory runs short, with
// `progress` saying how far it got.
bool McpHttpService::answer_post(TimedSocket& socket, const Request& request, const std::string& session_id,
                                 bool in_place, PostProgress& progress, AnswerEnd& end) {
  const unsigned version = request.version();
  auto value = base::deserialize_json_value(request.body());
  if (!value) {
    return write_json(socket, http::status::bad_request,
                      jsonrpc_error(nullptr, JsonRpcError{kJsonRpcParseError,
                                                          fmt::format("Parse error: {}", value.error().to_string())}),
                      end);
  }
  std::optional<JsonRpcMessage> rpc = read_jsonrpc_message(*value);
  if (!rpc) {
    return write_json(socket, http::status::bad_request,
                      jsonrpc_error(nullptr, JsonRpcError{kJsonRpcInvalidRequest, not_a_jsonrpc_message_text()}),
                      end);
  }
  progress.may_be_request = rpc->kind == JsonRpcMessage::Kind::kRequest;
  if (progress.may_be_request) progress.id = rpc->id;
  const bool initialize = rpc->kind == JsonRpcMessage::Kind::kRequest && rpc->method == "initialize";
  std::shared_ptr<Session> session;
  std::string id = session_id;
  if (initialize && session_id.empty()) {
    id = base::random_hex(kSessionIdBytes);
    session = sessions_.open(id, config_);
  } else {
    session = find_session(socket, session_id, end);
    if (!session) return false;
  }
  if (rpc->kind != JsonRpcMessage::Kind::kRequest) {
    if (rpc->kind == JsonRpcMessage::Kind::kNotification && rpc->method == "notifications/cancelled") {
      calls_->cancel(*session, rpc->params);
    }
    return write_plain(socket, http::status::accepted, "", end);
  }

  // A call takes its place before it is admitted, so one refused as busy
  // takes no call number. Its connection ends after the answer: a client
  // that sends more calls than the server lets wait gets no connection
  // kept for it, which the server would later have to take from it while
  // it may be sending on it.
  if (rpc->method == "tools/call") {
    progress.place = calls_->take_place(!in_place);
    if (!progress.place) {
      end.end_connection();
      EventStream refusal(socket, version, std::nullopt, end);
      return send_message(refusal, jsonrpc_error(rpc->id, server_busy_error()));
    }
  }
  EventStream& stream =
      progress.stream.emplace(socket, version, initialize ? std::optional<std::string>(id) : std::nullopt, end);
  if (progress.place) {
    progress.shortage_event = message_event(jsonrpc_error(rpc->id, memory_shortage_error()));
  }
  McpRequestOutcome outcome = session->handler->handle_request(rpc->method, rpc->params);
  JsonValue message;
  if (auto* result = std::get_if<JsonValue>(&outcome)) {
    message = jsonrpc_result(rpc->id, std::move(*result));
  } else if (auto* error = std::get_if<JsonRpcError>(&outcome)) {
    if (progress.place) calls_->give_back(*progress.place);
    progress.place.reset();
    message = jsonrpc_error(rpc->id, *error);
  } else {
    auto answer = calls_->run(stream, socket, *session, rpc->id, std::move(std::get<McpToolInvocation>(outcome)),
                              progress.place);
    if (!answer) return stream.finish();
    message = *answer ? jsonrpc_result(rpc->id, JsonValue(std::move(**answer))) : jsonrpc_error(rpc->id, answer->error());
  }
  return send_message(stream, message);
}

// The session's standalone stream: keep-alive comments until the session
// ends or the client goes away. Its client is looked at twice a second,
// so a stream whose client has closed it gives back its place at once;
// and a new connection may put it out when every place is taken.
// One served in place ends at once, after its hint: it would otherwise
// hold up accepting for as long as the session lives.
bool McpHttpService::stream_session(TimedSocket& socket, Session& session, unsigned version, AnswerEnd& end,
                                    uint64_t id, bool in_place) {
  EventStream stream(socket, version, std::nullopt, end);
  if (!stream.send(kRetryHint)) return false;
  if (!in_place && !connections_.begin_stream(id)) return false;
  auto keep_alive_due = std::chrono::steady_clock::now() + kKeepAliveInterval;
  std::unique_lock lock(session.mutex);
  while (!in_place && !session.closed && !base::stopping()) {
    if (session.changed.wait_for(lock, kStreamCheck, [&] { return session.closed.load(); })) break;
    lock.unlock();
    bool alive;
    if (std::chrono::steady_clock::now() >= keep_alive_due) {
      alive = stream.send(kKeepAliveComment);
      keep_alive_due = std::chrono::steady_clock::now() + kKeepAliveInterval;
    } else {
      alive = !stream_client_gone(stream, socket);
    }
    lock.lock();
    if (!alive) return false;
  }
  lock.unlock();
  // Ended by its session, the connection goes on as its head said.
  return stream.finish();
}

// The session a request names; otherwise the refusal has been written and
// the connection is to end.
std::shared_ptr<Session> McpHttpService::find_session(TimedSocket& socket, const std::string& id, AnswerEnd& end) {
  if (id.empty()) {
    end.end_connection();
    write_plain(socket, http::status::bad_request, "Bad Request: Mcp-Session-Id header is required", end);
    return nullptr;
  }
  auto session = sessions_.find(id);
  if (!session) {
    end.end_connection();
    write_plain(socket, http::status::not_found, "Not Found: Session not found", end);
  }
  return session;
}

}  // namespace zelk::mcp
