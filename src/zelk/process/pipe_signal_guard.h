// Writing to a child's standard input from a thread of this process: a child
// that stops reading turns the write into EPIPE, and this guard keeps the
// SIGPIPE that comes with it from ending the process, whatever the process's
// own disposition of SIGPIPE is.
#pragma once

#include <signal.h>

namespace zelk::process {

// Blocks SIGPIPE on the calling thread for the guard's scope; on leaving, any
// SIGPIPE raised meanwhile is discarded and the previous mask restored.
class PipeSignalGuard {
 public:
  explicit PipeSignalGuard(bool active = true);
  ~PipeSignalGuard();
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;

 private:
  bool active_;
  sigset_t pipe_signal_{};
  sigset_t previous_{};
};

}  // namespace zelk::process
