#include "zelk/base/stop_gate.h"

#include <unistd.h>

#include <atomic>

namespace zelk::base {
namespace {

// Lock-free, so a signal handler may set it.
std::atomic<bool> stopping_now{false};
static_assert(std::atomic<bool>::is_always_lock_free);

}  // namespace

void begin_stopping() { stopping_now.store(true); }

bool stopping() { return stopping_now.load(); }

void pass_stop_gate() {
  if (!stopping_now.load()) return;
  while (true) ::pause();
}

}  // namespace zelk::base
