// The zelk program entry: makes the standard descriptors safe to use, then
// hands the raw arguments to the command-line front end.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <string_view>

#include "zelk/base/environment_secrets.h"
#include "zelk/base/stop_gate.h"
#include "zelk/cli/dispatch.h"
#include "zelk/process/stop_signals.h"
#include "zelk/process/supervisor.h"

namespace {

// A closed descriptor 0, 1 or 2 would be reused by the next open(); pointing
// it at /dev/null keeps output and input where callers expect them.
void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      // path access: /dev/null, to fill a standard descriptor that was closed
      int opened = ::open("/dev/null", O_RDWR);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

// The failure line for what no command caught, written without allocating:
// it is most often a shortage of memory.
void report_uncaught(std::string_view message) {
  std::string_view parts[] = {"zelk: ", message, "\n"};
  for (std::string_view part : parts) {
    while (!part.empty()) {
      const ssize_t written = ::write(STDERR_FILENO, part.data(), part.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return;
      part.remove_prefix(static_cast<size_t>(written));
    }
  }
}

int run(int argc, char** argv) {
  zelk::process::take_over_signals();
  // Every child runs under the supervisor this program carries (made ready
  // when the first child starts), so nothing a child starts outlives it,
  // however it ends.
  zelk::process::use_embedded_supervisor(true);
  // Before anything starts a child. Without a readable /proc the block cannot
  // be found, and then no process that shares this view of /proc can read it.
  (void)zelk::base::hide_process_environment();
  // Writing to a closed pipe, or past the file-size limit, becomes an
  // ordinary write error (status 1). Children get both back at their default.
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  zelk::cli::ArgList args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  zelk::cli::Io io;
  return zelk::cli::run_main(std::move(args), io) & 0xFF;
}

}  // namespace

int main(int argc, char** argv) {
  ensure_standard_descriptors();
  int status = 1;
  // No exception ends the program: what reaches here is said, with status 1.
  try {
    status = run(argc, argv);
  } catch (const std::bad_alloc&) {
    report_uncaught("out of memory");
  } catch (const std::exception& failure) {
    report_uncaught(failure.what());
  } catch (...) {
    report_uncaught("unexpected failure");
  }
  // A stopping program ends by its signal, never by a status.
  zelk::base::pass_stop_gate();
  return status;
}
