/*
 * Bounds the connection's waits with poll. The header's transfer makes its system call only after
 * wait returns true; otherwise ec holds the reason. peer and breaks_within look only at the
 * connection's state and take no data from it.
 */
#include "zelk/mcp/http_socket.h"

#include <unistd.h>

#include <algorithm>

namespace zelk::mcp {

TimedSocket::~TimedSocket() { ::close(fd_); }

void TimedSocket::shutdown_sending() { ::shutdown(fd_, SHUT_WR); }

TimedSocket::Peer TimedSocket::peer() const {
  pollfd pfd{fd_, POLLRDHUP, 0};
  if (::poll(&pfd, 1, 0) <= 0) return Peer::kPresent;
  if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return Peer::kGone;
  return (pfd.revents & POLLRDHUP) != 0 ? Peer::kDoneSending : Peer::kPresent;
}

bool TimedSocket::breaks_within(std::chrono::milliseconds wait) const {
  // No events are asked for: poll reports errors and hang-ups regardless, and arriving data does
  // not end the wait.
  pollfd pfd{fd_, 0, 0};
  int rc;
  do {
    rc = ::poll(&pfd, 1, static_cast<int>(wait.count()));
  } while (rc < 0 && errno == EINTR);
  return rc > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

bool TimedSocket::wait(short events, std::chrono::seconds timeout, beast::error_code& ec) {
  pollfd pfd{fd_, events, 0};
  int rc;
  do {
    auto wait_for = std::chrono::milliseconds(timeout);
    if (deadline_) {
      // Past the deadline only what has already arrived is taken.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      // With 1200 ms left, a 300 s timeout becomes 1200 ms; a deadline already past gives 0, so
      // poll only looks.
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

}  // namespace zelk::mcp
