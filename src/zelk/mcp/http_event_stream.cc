#include "zelk/mcp/http_event_stream.h"

#include <array>
#include <sstream>

#include <fmt/format.h>

#include "zelk/base/json_writer.h"

namespace zelk::mcp {
namespace {

// How long a keep-alive comment sent to a client that may have closed the
// connection waits for the reset that says so.
constexpr std::chrono::milliseconds kResetWait{200};

}  // namespace

EventStream::EventStream(TimedSocket& socket, unsigned version, const std::optional<std::string>& session_id,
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

bool EventStream::write(std::string_view text, bool last) {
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

std::string message_event(const base::JsonValue& message) {
  auto json = base::to_compact_json(message);
  if (!json) return {};
  return fmt::format("event: message\ndata: {}\n\n", *json);
}

bool send_message(EventStream& stream, const base::JsonValue& message) {
  const std::string event = message_event(message);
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
      return !stream.send(kKeepAliveComment) || socket.breaks_within(kResetWait);
  }
  return false;
}

}  // namespace zelk::mcp
