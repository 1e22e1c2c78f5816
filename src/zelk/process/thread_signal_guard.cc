/*
 * Masks one signal on construction and drains it before restoring the mask on destruction.
 */
#include "zelk/process/thread_signal_guard.h"

#include <pthread.h>

#include <ctime>

namespace zelk::process {

ThreadSignalGuard::ThreadSignalGuard(int signal, bool active) : signal_(signal), active_(active) {
  if (!active_) return;
  sigemptyset(&blocked_);
  sigaddset(&blocked_, signal_);
  pthread_sigmask(SIG_BLOCK, &blocked_, &previous_);
}

ThreadSignalGuard::~ThreadSignalGuard() {
  if (!active_) return;
  // Drained before unblocking, or the pending signal would be delivered; one the caller had
  // already blocked is left pending.
  if (sigismember(&previous_, signal_) == 0) {
    timespec zero{};
    while (::sigtimedwait(&blocked_, nullptr, &zero) == signal_) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace zelk::process
