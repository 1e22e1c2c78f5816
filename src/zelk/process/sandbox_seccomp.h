// The system-call filter a sandbox without network runs under: its command
// cannot make a Unix-domain socket of its own, so it cannot connect to a
// socket some host process listens on in a directory it can see (a
// container daemon's, a session bus, anything under /run). Socket pairs of
// the stream kinds stay, so a command's own processes still talk; a
// datagram pair does not, as it could be pointed at any named socket. The
// filter also closes the roads around those rules: io_uring (which can make
// sockets without the call), the x32 calls, and on a 64-bit machine the
// 32-bit calls' own socket entries (socketcall among them).
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "zelk/process/child_process.h"
#include "zelk/process/process_error.h"

namespace zelk::process {

// The filter as a classic BPF program (the bytes of its instructions), for
// this machine's architecture; nothing where it has no table here.
std::optional<std::string> unix_socket_filter_program();

// A filter for this machine's own calling convention that refuses the call
// numbered `call` with `error` and lets everything else through (as a
// container's profile may refuse a call); nothing where it has no table.
std::optional<std::string> call_refusing_filter_program(int call, int error);

// The read end of a pipe that holds the program and then ends, the writer
// closed: what bubblewrap reads to its end with --seccomp. A pipe needs no
// memory file, which the system may refuse. Nothing where the architecture
// has no filter; Io when the pipe cannot be made or filled.
std::expected<std::optional<UniqueFd>, ProcessError> open_unix_socket_filter();

}  // namespace zelk::process
