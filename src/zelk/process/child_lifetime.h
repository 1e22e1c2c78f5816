// What ties the children of this process to its life, below ChildProcess:
// the one thread that starts them all (so the parent-death signal each one
// arms refers to a thread that lives as long as the process), the list of
// children not yet reaped, and the sweep that ends them all when this
// process is told to stop. What a child leaves behind is its supervisor's
// to end (supervisor.h): this process only ever signals the children it
// started, and nothing else.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>

namespace zelk::process {

// Everything a child needs to become the program it runs, prepared before
// it is started: the child itself allocates nothing.
struct ChildLaunch {
  const char* path = nullptr;  // what execve runs
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  // What becomes descriptors 0 to 4 of the child: -1 is the null device for
  // 0 to 2 and nothing for 3 and 4. Every other descriptor is closed.
  int descriptors[5] = {-1, -1, -1, -1, -1};
  // What becomes descriptors 5, 6, ... of the child, in order. The child
  // rewrites the list while it places them.
  int* more_descriptors = nullptr;
  int more_count = 0;
  const char* cwd = nullptr;  // nothing: this process's directory
  // Armed before the child runs anything, and the child ends at once if its
  // parent is already gone.
  int death_signal = SIGKILL;
  // The child's soft limit on open files, set once its descriptors are in
  // place; 0 leaves this process's own.
  unsigned long open_files = 0;
};

// Why a child did not start: the errno of what failed, and whether that was
// the exec of its program (everything before it had gone well).
struct LaunchFailure {
  int error = 0;
  bool at_exec = false;
};

// Starts `launch` in a process group of its own, with no signal blocked
// (and the stop signals ignored since this process started kept ignored)
// and listed until `child_reaped`; `supervised` says it is a supervisor,
// which takes `kEndEverythingSignal` in place of SIGKILL. Returns the pid, or
// what failed (ECANCELED once the process is stopping or
// `end_all_child_groups` has run; see `ready_to_start_child`).
std::expected<pid_t, LaunchFailure> launch_child(const ChildLaunch& launch, bool supervised);

// Makes a detached thread that runs `body(argument)`, through the system
// alone: nothing is allocated that could throw while it is made, so a
// shortage of memory is its error like any other. 0, or the system's error.
int start_detached_thread(void* (*body)(void*), void* argument);

// For a child just reaped: it is no longer listed.
void child_reaped(pid_t pid);

// For a supervisor that has told the process group of its command: kept
// beside the child, so that a sweep can kill that group outright.
void child_command_group(pid_t pid, pid_t group);

// Sends a child started by `launch_child` `signal`, to its whole group when
// `group`: to a supervisor, SIGKILL goes as `kEndEverythingSignal`. False
// when nothing was delivered.
bool signal_started_child(pid_t pid, bool supervised, bool group, int signal);

// Whether a child started here and not yet reaped is stopped now (SIGSTOP,
// SIGTSTP and the like): until it is continued it takes no signal but
// SIGKILL, so a supervisor so stopped ends nothing it is told to.
bool started_child_stopped(pid_t pid);

// The first child /proc lists for `pid` (a supervisor's one: its command),
// or 0.
pid_t first_child_of(pid_t pid);

// For a child that will not end (stopped, or stuck): SIGKILL, which ends a
// stopped process too, to its command's group when it is a supervisor
// (`command_group`, or when that is 0 the group of its first child), to the
// child itself and, when it is no supervisor, to its group.
void kill_started_child_outright(pid_t pid, bool supervised, pid_t command_group);

// Ends every child started here and not yet reaped, for a process that is
// about to stop: from now on `launch_child` refuses with ECANCELED, so
// nothing starts behind the sweep. Each listed group gets SIGTERM, then,
// after `grace` while any is left, SIGKILL (a supervisor then ends all its
// command started). A supervisor that is stopped, or becomes so, or has not
// ended `kEndGrace` after that, is killed outright with its command's group.
// The call returns once every child has ended (its owner reaps it), or
// gives up after `reap_limit` (a process stuck in the kernel): how many had
// not ended then (0 once all have).
std::size_t end_all_child_groups(std::chrono::milliseconds grace, std::chrono::milliseconds reap_limit);

}  // namespace zelk::process
