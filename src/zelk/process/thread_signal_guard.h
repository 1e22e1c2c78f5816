// A signal that a system call of this thread raises with its error, and
// that would end the process: SIGPIPE with the EPIPE of a write to a child
// that stopped reading, SIGXFSZ with the EFBIG of a write past the file-size
// limit. The guard keeps it from ending the process, whatever the process's
// own disposition of it is, so the call's error is all that is left; the
// dispositions children are started with stay as they were.
#pragma once

#include <signal.h>

namespace zelk::process {

// Blocks `signal` on the calling thread for the guard's scope; on leaving,
// any of it raised meanwhile is discarded and the previous mask restored.
class ThreadSignalGuard {
 public:
  explicit ThreadSignalGuard(int signal, bool active = true);
  ~ThreadSignalGuard();
  ThreadSignalGuard(const ThreadSignalGuard&) = delete;
  ThreadSignalGuard& operator=(const ThreadSignalGuard&) = delete;

 private:
  int signal_;
  bool active_;
  sigset_t blocked_{};
  sigset_t previous_{};
};

}  // namespace zelk::process
