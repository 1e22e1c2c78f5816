/*
 * Decodes what a supervisor writes on its pipe: int32 words for a command's start, or text with a
 * start line and then a wait status. Of the text functions, wait_for_command_start takes the first
 * line and leaves the rest, read_wait_status_report collects what is in the pipe, and
 * reconcile_reported_wait_status checks a reported status against the observed ending.
 */
#include "zelk/process/wait_status_report.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

namespace zelk::process {
namespace {

// The exit status a shell (and bubblewrap) gives for a wait status.
int shell_exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

SupervisorStart read_supervisor_start(int fd, const std::function<bool()>& readable) {
  // The command's own notice of its pid, negated; then the errno, and after
  // a start that went well the pid, in one write.
  int32_t words[3] = {0, 0, 0};
  size_t got = 0;
  // With pid 42, {-42, 0, 42} is complete at 12 bytes, {0, 42} at 8, and {-42, 2} at 8 because an
  // error ends the record.
  const auto enough = [&] {
    if (got < sizeof(int32_t)) return false;
    const size_t notice = words[0] < 0 ? sizeof(int32_t) : 0;
    if (got < notice + sizeof(int32_t)) return false;
    const int32_t error = words[notice / sizeof(int32_t)];
    return error != 0 || got >= notice + 2 * sizeof(int32_t);
  };
  SupervisorStart start;
  while (got < sizeof words && !enough()) {
    if (readable && !readable()) {
      start.given_up = true;
      break;
    }
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(words) + got, sizeof words - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  size_t at = 0;
  if (got >= sizeof(int32_t) && words[0] < 0) {
    start.command = -words[0];
    at = 1;
  }
  const size_t words_got = got / sizeof(int32_t);
  // A notice alone leaves told false but still returns the pid in command.
  if (words_got <= at) return start;
  start.told = true;
  start.error = words[at];
  if (start.error != 0) {
    start.command = 0;
  } else if (words_got >= at + 2 && words[at + 1] > 0) {
    start.command = words[at + 1];
  }
  return start;
}

WaitStatusReport read_wait_status_report(int fd) {
  std::string text;
  char buffer[256];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A few short lines: anything longer is not the supervisor's.
  for (ssize_t n; text.size() < 4096 && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  WaitStatusReport report;
  std::string_view rest = text;
  const std::string started = std::string(kStartedLine) + "\n";
  // The line is missing here if wait_for_command_start already consumed it, and started then stays
  // false. A refusal stays in status, where it fails to parse as a number.
  if (rest.starts_with(started)) {
    report.started = true;
    rest.remove_prefix(started.size());
  }
  report.status = rest;
  return report;
}

bool wait_for_command_start(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.size() <= kStartedLine.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // Past the deadline the clamp gives 0, one poll without waiting, where a negative timeout
    // would wait for ever.
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    if (c == '\n') return line == kStartedLine;
    line.push_back(c);
  }
  return false;
}

int reconcile_reported_wait_status(int outer, std::string_view reported) {
  if (!reported.empty() && reported.back() == '\n') reported.remove_suffix(1);
  int status = 0;
  const auto [end, error] = std::from_chars(reported.data(), reported.data() + reported.size(), status);
  if (reported.empty() || error != std::errc() || end != reported.data() + reported.size()) return outer;
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) return outer;
  // If outer is exit 137, a reported 9 encodes as 128 + 9 and is returned as a death by signal 9;
  // a reported 0 encodes as 0, so outer stands.
  if (!WIFEXITED(outer) || WEXITSTATUS(outer) != shell_exit_code(status)) return outer;
  return status;
}

}  // namespace zelk::process
