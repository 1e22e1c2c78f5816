// Which operating-system mechanism confines a prepared local process, the
// proof that it really enforces, and the rewriting of the command so it
// starts inside it: bubblewrap with a bind list on Linux, `sandbox-exec` with
// a generated seatbelt profile on macOS. bubblewrap proves itself inside the
// command's own sandbox, where the supervisor checks the posture before the
// command starts (sandbox_self_check.h); without a supervisor to do that,
// and for `sandbox-exec`, two short probe runs come before every use.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/process/process_error.h"
#include "zelk/process/sandbox_paths.h"

namespace zelk::process {

struct SandboxEnforcer {
  enum class Kind { kDirect, kDeclaredPolicyOnly, kBubblewrap, kSandboxExec };
  Kind kind = Kind::kDirect;
  std::string reason;   // declared-policy-only: why nothing enforces
  std::string command;  // bubblewrap and sandbox-exec: the executable's path

  static SandboxEnforcer direct() { return {Kind::kDirect, {}, {}}; }
  static SandboxEnforcer declared_policy_only(std::string reason) { return {Kind::kDeclaredPolicyOnly, std::move(reason), {}}; }
  static SandboxEnforcer bubblewrap(std::string command) { return {Kind::kBubblewrap, {}, std::move(command)}; }
  static SandboxEnforcer sandbox_exec(std::string command) { return {Kind::kSandboxExec, {}, std::move(command)}; }
  friend bool operator==(const SandboxEnforcer&, const SandboxEnforcer&) = default;
};

// Where the probes look. Tests point them at stand-ins; everything else uses
// the defaults.
struct EnforcerSearch {
  std::vector<std::string> bubblewrap = {"/usr/bin/bwrap", "/bin/bwrap"};
  std::vector<std::string> sandbox_exec = {"/usr/bin/sandbox-exec", "/bin/sandbox-exec", "/usr/sbin/sandbox-exec",
                                           "/sbin/sandbox-exec"};
};

// Chooses the enforcer of a declaration: none without one; direct for
// unrestricted-local-dev (refused when enforcement is required); otherwise
// what the probe finds (`proven_in_sandbox`: a bubblewrap found is taken
// unprobed, its sandbox proving itself), else what
// `enforcement_unavailable` allows.
std::expected<std::optional<SandboxEnforcer>, ProcessError> check_sandbox_enforcement_requirement(
    const SandboxDecl& sandbox, const base::Environment& env, const EnforcerSearch& search = {},
    bool proven_in_sandbox = false);

// The rules for a declaration (readonly, workspace-write or network) that
// nothing proven enforces: a SandboxViolation when enforcement is required;
// declared-policy-only when the run's ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY
// is "local"; else a SandboxViolation naming that switch.
std::expected<SandboxEnforcer, ProcessError> enforcement_unavailable(const parser::SourceSandbox& sandbox,
                                                                     const base::Environment& env);

// "local sandbox profile '<profile>' requires Linux bubblewrap or macOS
// sandbox-exec for filesystem and network enforcement".
std::string enforcement_unavailable_reason(std::string_view profile_name);

// What a run says of a bubblewrap that works here but did not set up this
// sandbox (`said`: what it wrote on standard error, trimmed):
// "bubblewrap /usr/bin/bwrap could not set up the sandbox (exit status: 1):
// bwrap: eventfd(): Too many open files"; nothing said, nothing after the
// parenthesis.
std::string bubblewrap_setup_failure(std::string_view command, int wait_status, std::string_view said);

// True when the run's ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY, trimmed, is "local" in any letter case.
bool allows_declared_policy_only(const base::Environment& env);

// Bubblewrap when it is found and proven (or, `proven_in_sandbox`, found),
// else sandbox-exec when it is found and proven, else declared-policy-only
// with the reason naming `profile_name`.
SandboxEnforcer probe_local_sandbox(std::string_view profile_name, const EnforcerSearch& search = {},
                                    bool proven_in_sandbox = false);

// The first regular file among `candidates` (links followed).
std::optional<std::string> find_first_regular_file(const std::vector<std::string>& candidates);
// Proves bubblewrap at `command`: a child must run and find itself without
// capabilities, and reading /etc/passwd (outside its binds) must fail. Probe
// children get /dev/null for every stream.
bool probe_bubblewrap(const std::string& command);
// Proves sandbox-exec at `command`: an allowing profile runs /usr/bin/true, a
// denying one must stop /bin/cat reading /etc/passwd.
bool probe_sandbox_exec(const std::string& command);

// A directory (or file) the preparation opened, bound at `dest`:
// bubblewrap binds what the descriptor is, not what a name leads to by the
// time it starts.
struct OpenedBind {
  int fd = -1;
  std::filesystem::path dest;
};

// The first descriptor number a wrapped command's own descriptors are
// handed over as (after the standard streams and the reporter's two).
inline constexpr int kFirstSandboxDescriptor = 5;

// Everything the wrapping needs.
struct CommandToWrap {
  std::string program;
  std::vector<std::string> args;  // expanded
  std::filesystem::path cwd;      // lexically normalised
  std::filesystem::path skill_dir;
  std::vector<std::filesystem::path> writable_paths;  // resolved grants (sandbox-exec)
  std::optional<SandboxEnforcer> enforcer;
  std::optional<std::filesystem::path> workspace;
  std::optional<std::filesystem::path> private_tmp;  // (sandbox-exec)
  // bubblewrap: the private temporary directory and the grants' sources, in
  // that order, each opened.
  std::vector<OpenedBind> writable_binds;
  // bubblewrap: the directories inside a writable bind on the way to a
  // definition, each opened, bound onto itself (parents first) so that the
  // command can neither rename nor remove them.
  std::vector<OpenedBind> fixed_binds;
  // bubblewrap: what stays read-only under a writable bind (the run's
  // definitions), each opened, bound read-only over it.
  std::vector<OpenedBind> readonly_over_binds;
  // bubblewrap without network: the system-call filter (sandbox_seccomp.h).
  int socket_filter_fd = -1;
  bool network = false;
  // The command runs inside bubblewrap through the supervisor, whose
  // program the spawn hands over as a descriptor (see supervisor.h), and
  // which proves the sandbox's posture before it starts the command; false:
  // the command is bubblewrap's own child.
  bool wait_status_reporter = false;
  // bubblewrap: the user and group zelk runs as. Other than root, the
  // supervisor that keeps binds does so as root of bubblewrap's one user
  // namespace (the one that owns the sandbox's mounts), then returns to
  // them in a namespace of its own (supervisor_protocol.h).
  unsigned caller_uid = 0;
  unsigned caller_gid = 0;
  // bubblewrap binds what is kept in place itself, with the supervisor
  // inside too: a set-user-ID bubblewrap leaves the supervisor no
  // capability, or the system withheld what keeping takes there. Its
  // arguments then grow with what is kept.
  bool bubblewrap_keeps = false;
};

struct WrappedCommand {
  std::string program;
  std::vector<std::string> args;
  // The supervisor proves the posture, runs the command and reports on descriptor 3.
  bool wait_status_report = false;
  // Handed to the program as kFirstSandboxDescriptor, then on, in this order.
  std::vector<int> descriptors;
  // With the supervisor inside: the paths it keeps in place itself
  // (supervisor_protocol.h), to be handed over as the last descriptor,
  // after `descriptors`; empty when bubblewrap binds them.
  std::string kept_plan;
  // Under bubblewrap: where the declared program stands in `args`. The
  // command's resource limits go in front of it there, inside the sandbox,
  // so that they bound the command and not the sandbox's set-up.
  std::optional<std::size_t> command_at;
};

// Whether the supervisor inside binds what is kept in place (it runs
// there, bubblewrap is not to, and something is kept).
bool supervisor_keeps_binds(const CommandToWrap& command);

// The program and arguments to start: unchanged without a confining
// enforcer, else the enforcer with its argument list in front (under
// bubblewrap, the command runs through the reporter when asked to, started
// from the descriptor it is handed over as). Never fails.
WrappedCommand apply_sandbox_enforcer(const CommandToWrap& command);

// What bubblewrap is given before "--" and the program (the full list of the
// wrapped command ends with "--", the program and its arguments): the
// arguments, the descriptors they name (handed over as
// kFirstSandboxDescriptor, then on), and every path bound into the sandbox.
// With the supervisor inside (`wait_status_reporter`), the paths kept in
// place under a writable bind are not in the arguments: `kept_plan` names
// them for the supervisor, their descriptors handed over in a row from
// `kept_first`.
struct BubblewrapSetup {
  std::vector<std::string> args;
  std::vector<int> descriptors;
  std::vector<std::filesystem::path> bound;
  std::string kept_plan;
  int kept_first = -1;
};
BubblewrapSetup bubblewrap_setup(const CommandToWrap& command);
// The seatbelt profile: lines joined by "\n", no trailing newline.
std::string seatbelt_profile(const CommandToWrap& command);

// How many arguments bubblewrap takes at most, its own name and the
// command's counted.
inline constexpr std::size_t kBubblewrapArgumentLimit = 9000;

// Why bubblewrap, rather than the supervisor, binds what a grant keeps.
enum class KeptByBubblewrap {
  kSetUserId,  // it is set-user-ID root and leaves the supervisor no capability
  kWithheld,   // the system withheld what the supervisor's binds take
};

// The refusal of a sandbox whose `kept` kept paths bubblewrap at `command`
// would have to bind itself, for `why`, past kBubblewrapArgumentLimit: what
// the system lacks and what a user can do instead.
std::string kept_binds_past_bubblewrap(std::string_view command, std::size_t kept, KeptByBubblewrap why);

// Whether bubblewrap at `command`, started by this process, runs set-user-ID
// root (it then refuses to leave a user other than root any capability):
// the file is set-user-ID, owned by another user than this process's real
// one, on a file system that honours the bit.
bool bubblewrap_runs_set_user_id(const std::string& command);

// A path for a profile rule: canonical when it exists, else its canonical
// parent with the last name appended, else lexical.
std::filesystem::path resolve_profile_path(const std::filesystem::path& path);
// `"` and `\` escaped with a backslash; ( ) ; and control characters become "_".
std::string escape_seatbelt_text(std::string_view text);
// Paths whose components equal no earlier path's, in first-seen order.
std::vector<std::filesystem::path> dedup_paths(const std::vector<std::filesystem::path>& paths);
// The topmost ancestor of the skill directory (itself included) holding
// package.json or pnpm-workspace.yaml.
std::optional<std::filesystem::path> find_node_workspace_root(const std::filesystem::path& skill_dir);

}  // namespace zelk::process
