/*
 * Keeps SIGPIPE blocked on the constructing thread until destruction, which must happen on that
 * same thread because signal masks are per thread.
 */
#include "zelk/process/pipe_signal_guard.h"

#include <pthread.h>

#include <ctime>

namespace zelk::process {

PipeSignalGuard::PipeSignalGuard(bool active) : active_(active) {
  if (!active_) return;
  sigemptyset(&pipe_signal_);
  sigaddset(&pipe_signal_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal_, &previous_);
}

PipeSignalGuard::~PipeSignalGuard() {
  if (!active_) return;
  // If SIGPIPE was already blocked, a pending one may predate the guard, so it stays pending.
  if (sigismember(&previous_, SIGPIPE) == 0) {
    timespec zero{};
    // The zero timeout polls without waiting; draining must precede the unblocking below, which
    // would deliver a pending signal.
    while (::sigtimedwait(&pipe_signal_, nullptr, &zero) == SIGPIPE) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace zelk::process
