#include "zelk/mcp/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "zelk/base/file_io.h"
#include "zelk/process/child_process.h"

namespace zelk::mcp {
namespace {

using namespace std::chrono_literals;

std::atomic<bool> stop_requested{false};

// Children get this long after SIGTERM before SIGKILL, and their owners this
// long to reap them once killed.
constexpr auto kStopGrace = 100ms;
constexpr auto kReapLimit = 5000ms;

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

[[noreturn]] void stop_on_signal(sigset_t set) {
  int received = SIGTERM;
  while (::sigwait(&set, &received) != 0) {
  }
  stop_requested.store(true);
  process::end_all_child_groups(kStopGrace, kReapLimit);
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

std::expected<void, std::string> install_mcp_stop_signals() {
  const sigset_t set = stop_signal_set();
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) return std::unexpected(base::os_error_text(rc));
  try {
    std::thread(stop_on_signal, set).detach();
  } catch (const std::system_error& failure) {
    return std::unexpected(base::os_error_text(failure.code()));
  }
  return {};
}

bool mcp_stop_requested() { return stop_requested.load(std::memory_order_relaxed); }

}  // namespace zelk::mcp
