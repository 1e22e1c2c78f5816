// One MCP tool server as the client sees it: the child process with its three
// pipes, the framing reader over its standard output and the tail of its
// standard error. A request is one poll loop on the calling thread over the
// pipes, the child's exit and a deadline; nothing runs between requests. Every
// server ends by one sequence, whatever the reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk/adapters/mcp_framing.h"
#include "zelk/base/json_value.h"
#include "zelk/process/child_process.h"
#include "zelk/process/process_error.h"

namespace zelk::adapters {

using McpDeadline = std::chrono::steady_clock::time_point;

// The most of a server's standard error that is kept; older bytes are dropped.
inline constexpr std::size_t kMcpStderrTailLimit = 1048576;

// How a request ended without a result.
struct McpRequestFailure {
  enum class Kind {
    kErrorAnswer,  // the server answered with a JSON-RPC error
    kFailed,       // the stream ended or broke, the send failed, or the answer was malformed
    kTimedOut,     // the deadline passed first
  };
  Kind kind = Kind::kFailed;
  int32_t code = 0;  // kErrorAnswer: the error's code
};

class McpSession {
 public:
  // Starts the server described by `spec` with all three streams piped and
  // every ZELK_RECEIPT_SIGN_* variable left out of its environment. Fails with
  // the system's error when it cannot be started.
  static std::expected<std::unique_ptr<McpSession>, process::IoFailure> start(process::ChildSpec spec);

  McpSession(const McpSession&) = delete;
  McpSession& operator=(const McpSession&) = delete;
  // Ends the server (`end_mcp_sessions`) unless that has happened.
  ~McpSession();

  // Sends the request `method` with `params_json` (a compact JSON object) as
  // one line of JSON, and serves the server until its answer arrives: the
  // answer's result, or why there is none. Requests from the server meanwhile
  // get the default answers (ping answered, anything else "Method not
  // found"); notifications are ignored.
  std::expected<base::JsonValue, McpRequestFailure> request(std::string_view method, std::string_view params_json,
                                                            McpDeadline deadline);
  // Queues a notification; it is written with the next request.
  void notify(std::string_view method);
  // The text of the read or framing failure that ended the stream, taken out
  // so it is reported once. Failures to send are not recorded here.
  std::optional<std::string> take_transport_error();

  // For a server in a sandbox that proves its posture first: waits until
  // the sandbox starts it (true) or ends or refuses before that, or
  // `deadline` passes (false).
  bool wait_for_sandbox_start(McpDeadline deadline);

  // Ends the server now (`end_mcp_sessions`), when that has not happened.
  void end();
  // Once ended: its raw wait status (for a sandbox that never started it,
  // the sandbox's own).
  int wait_status() const { return child_.wait_status(); }

  pid_t pid() const { return child_.pid(); }
  // The last bytes (at most kMcpStderrTailLimit) the server wrote to
  // standard error; once it has ended, up to its end.
  std::string_view stderr_tail() const;

 private:
  explicit McpSession(process::ChildProcess child);
  friend void end_mcp_sessions(std::span<McpSession* const> sessions);

  enum class ReadOutcome { kData, kAgain, kEnd };

  void queue(std::string_view json);
  bool write_pending();
  ReadOutcome read_stdout();
  // False when nothing was read.
  bool read_stderr();
  void discard_stdout();
  std::optional<std::expected<base::JsonValue, McpRequestFailure>> take_answer(int64_t id);
  void answer_server_request(const base::JsonValue& id, std::string_view method);
  void end_stream(std::optional<std::string> transport_error);

  process::ChildProcess child_;
  process::UniqueFd stdin_;
  process::UniqueFd stdout_;
  process::UniqueFd stderr_;
  McpFrameReader reader_{kMcpClientMessageLimit};
  std::string pending_output_;
  std::size_t pending_allowance_ = 0;  // how far answers to the server may pile up
  std::string stderr_tail_;
  std::optional<std::string> transport_error_;
  int64_t next_id_ = 1;
  bool exited_ = false;
  bool stream_ended_ = false;
  bool ended_ = false;
};

// Ends the servers together, each by the same sequence: its standard input is
// closed and it gets 100 ms to exit, then SIGTERM goes to its process group
// and it gets 100 ms more, then SIGKILL goes to the group and it is reaped
// (one that has not exited within `process::kEndGrace`, or is stopped, is
// killed outright first: ChildProcess::reap). Their output is drained
// meanwhile, so none blocks on a full pipe.
void end_mcp_sessions(std::span<McpSession* const> sessions);

}  // namespace zelk::adapters
