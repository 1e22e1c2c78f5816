#include "zelk/process/stop_signals.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "zelk/base/stop_gate.h"
#include "zelk/process/child_lifetime.h"

namespace zelk::process {
namespace {

using namespace std::chrono_literals;

// Children get this long after SIGTERM before SIGKILL, and at most this long
// to end once killed: only a process stuck in the kernel takes longer.
constexpr auto kStopGrace = 100ms;
constexpr auto kReapLimit = 5000ms;

// The signals that stop a program, which a shell (for a background job) or
// nohup may have ignored for it, and of those the ones taken over.
constexpr int kStopSignals[] = {SIGHUP, SIGQUIT, SIGINT, SIGTERM};
constexpr int kTakenOver[] = {SIGHUP, SIGINT, SIGTERM};

std::atomic<bool> taken_over{false};
// Bit n set: signal n was ignored when the program started.
std::atomic<uint64_t> ignored_at_start{0};
// The write end of the pipe the handler wakes the stopping thread through;
// -1 until that thread is made, with the first child.
std::atomic<int> stop_pipe{-1};

bool in_set(uint64_t set, int signal) { return signal > 0 && signal < 64 && ((set >> signal) & 1) != 0; }

void set_disposition(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = SA_RESTART;
  sigfillset(&action.sa_mask);
  ::sigaction(signal, &action, nullptr);
}

void on_stop_signal(int signal) {
  const int saved = errno;
  // First of all, before any child is signalled, so that nothing its end
  // sets off is recorded or printed.
  base::begin_stopping();
  const int wake = stop_pipe.load();
  if (wake >= 0) {
    const unsigned char number = static_cast<unsigned char>(signal);
    (void)!::write(wake, &number, 1);
  } else {
    // No child has started, and none will (`ready_to_start_child` sees
    // the stop): nothing to end first. Blocked while this runs, the signal
    // ends the process as the handler returns.
    set_disposition(signal, SIG_DFL);
    ::raise(signal);
  }
  errno = saved;
}

void* stop_on_signal(void* wake_end) {
  const int wake = static_cast<int>(reinterpret_cast<intptr_t>(wake_end));
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  unsigned char number = 0;
  while (::read(wake, &number, 1) != 1) {
  }
  const int received = number;
  end_all_child_groups(kStopGrace, kReapLimit);
  set_disposition(received, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, received);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(received);
  // A signal whose default is ignored would not end the process; these do.
  std::_Exit(128 + received);
}

// Makes the stopping thread and its pipe; 0 or the system's error.
int make_stop_thread() {
  static std::mutex making;
  std::lock_guard lock(making);
  if (stop_pipe.load() >= 0) return 0;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  // Made by the system alone: a failure is its error, and nothing throws.
  if (const int failed = start_detached_thread(stop_on_signal, reinterpret_cast<void*>(intptr_t{fds[0]})); failed != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return failed;
  }
  stop_pipe.store(fds[1]);
  return 0;
}

}  // namespace

void take_over_signals() {
  set_disposition(SIGCHLD, SIG_DFL);
  uint64_t ignored = 0;
  for (const int signal : kStopSignals) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) ignored |= uint64_t{1} << signal;
  }
  ignored_at_start.store(ignored);
  for (const int signal : kTakenOver) {
    if (!in_set(ignored, signal)) set_disposition(signal, on_stop_signal);
  }
  taken_over.store(true);
}

int ready_to_start_child() {
  if (taken_over.load() && stop_pipe.load() < 0) {
    if (const int error = make_stop_thread(); error != 0) return error;
  }
  // After the pipe is published: a stop signal either finds it or is seen here.
  return base::stopping() ? ECANCELED : 0;
}

bool ignored_since_start(int signal) { return in_set(ignored_at_start.load(std::memory_order_relaxed), signal); }

}  // namespace zelk::process
