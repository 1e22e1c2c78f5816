#include "zelk/process/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "zelk/base/file_io.h"
#include "zelk/process/child_lifetime.h"

namespace zelk::process {
namespace {

using namespace std::chrono_literals;

// Children get this long after SIGTERM before SIGKILL, and their owners this
// long to reap them once killed.
constexpr auto kStopGrace = 100ms;
constexpr auto kReapLimit = 5000ms;

std::atomic<bool> stop_signal_arrived{false};
// The write end of the pipe the handler wakes the stopping thread through.
std::atomic<int> stop_pipe{-1};

void on_stop_signal(int signal) {
  const int saved = errno;
  const unsigned char number = static_cast<unsigned char>(signal);
  (void)!::write(stop_pipe.load(std::memory_order_relaxed), &number, 1);
  errno = saved;
}

[[noreturn]] void stop_on_signal(int wake) {
  unsigned char number = 0;
  while (::read(wake, &number, 1) != 1) {
  }
  const int received = number;
  stop_signal_arrived.store(true);
  end_all_child_groups(kStopGrace, kReapLimit);
  ::signal(received, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, received);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(received);
  // A signal whose default is ignored would not end the process; these two do.
  std::_Exit(128 + received);
}

}  // namespace

std::expected<void, std::string> install_stop_signals() {
  static std::mutex installing;
  std::lock_guard lock(installing);
  if (stop_pipe.load() >= 0) return {};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(base::os_error_text(errno));
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  try {
    std::thread(stop_on_signal, fds[0]).detach();
  } catch (const std::system_error& failure) {
    ::close(fds[0]);
    ::close(fds[1]);
    return std::unexpected(base::os_error_text(failure.code()));
  }
  stop_pipe.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
  return {};
}

bool stop_requested() { return stop_signal_arrived.load(std::memory_order_relaxed); }

}  // namespace zelk::process
