/*
 * Builds event stream answers and writes them to a client's socket. Making a stream only prepares
 * its head as text; the first write sends that head together with its own text, and later writes
 * carry their text alone. Messages become events through compact JSON, and the check for a
 * departed client writes through the same stream, so it too can be what sends the head.
 */
#include "zelk/mcp/http_event_stream.h"

#include <array>
#include <new>

#include <boost/beast/core/buffers_range.hpp>
#include <fmt/format.h>

#include "zelk/base/json_writer.h"

namespace zelk::mcp {
namespace {

// How long a keep-alive comment sent to a client that may have closed the
// connection waits for the reset that says so.
constexpr std::chrono::milliseconds kResetWait{200};

}  // namespace

EventStream::EventStream(TimedSocket& socket, unsigned version, const std::optional<std::string>& session_id,
                         AnswerEnd& end)
    : socket_(socket), chunked_(version >= 11) {
  // Without chunks only the closing connection marks the end of the body, so `end` must know this
  // before the head is made from it.
  if (!chunked_) end.end_connection();
  head_ = event_stream_head(version, session_id, end);
}

std::string event_stream_head(unsigned version, const std::optional<std::string>& session_id, const AnswerEnd& end) {
  http::response<http::empty_body> head{http::status::ok, version};
  head.set(http::field::content_type, "text/event-stream");
  head.set(http::field::cache_control, "no-cache");
  if (session_id) head.set(std::string(kSessionHeader), *session_id);
  if (const auto idle_limit = end.idle_limit(); idle_limit && version >= 11) {
    head.set(http::field::keep_alive, beast::string_view(idle_limit->data(), idle_limit->size()));
  } else {
    head.keep_alive(false);
  }
  if (version >= 11) head.chunked(true);
  // Serialized into a string, whose growth throws when memory runs short
  // (a stream would swallow that and leave the head cut short).
  http::response_serializer<http::empty_body> serializer{head};
  // Keeps the header apart from the body, so the loop below can stop with the head alone in
  // `text`.
  serializer.split(true);
  std::string text;
  beast::error_code ec;
  while (!ec && !serializer.is_header_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const net::const_buffer buffer : beast::buffers_range_ref(buffers)) {
        text.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      // Without this, the next pass would be offered the same bytes and append them again.
      serializer.consume(beast::buffer_bytes(buffers));
    });
  }
  if (ec) throw std::bad_alloc();
  return text;
}

bool EventStream::write(std::string_view text, bool last) {
  // Empty text gets no chunk of its own, since a chunk of size zero ends the body. "hello" goes
  // out as "5\r\nhello\r\n"; an empty last write sends just "0\r\n\r\n".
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
  // Cleared even when the write failed, so the head is never sent twice.
  head_.clear();
  return !ec;
}

std::string message_event(const base::JsonValue& message) {
  auto json = base::to_compact_json(message);
  if (!json) return {};
  return fmt::format("event: message\ndata: {}\n\n", *json);
}

bool send_message(EventStream& stream, const base::JsonValue& message) {
  const std::string event = message_event(message);
  // Returns before anything is written: the stream is not ended and its head stays unsent if it
  // was.
  if (event.empty()) return false;
  return stream.finish(event);
}

bool stream_client_gone(EventStream& stream, TimedSocket& socket) {
  switch (socket.peer()) {
    case TimedSocket::Peer::kPresent:
      return false;
    case TimedSocket::Peer::kGone:
      return true;
    case TimedSocket::Peer::kDoneSending:
      // A failed send settles it at once; otherwise the answer may take up to kResetWait.
      return !stream.send(kKeepAliveComment) || socket.breaks_within(kResetWait);
  }
  return false;
}

}  // namespace zelk::mcp
