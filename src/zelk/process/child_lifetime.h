// What ties the children of this process to its life, below ChildProcess:
// the one thread that starts them all (so the parent-death signal each one
// arms refers to a thread that lives as long as the process), the list of
// children not yet reaped, the keeper process that ends their groups when
// this process dies, and the collection of descendants this process adopts
// as a child subreaper (see `tie_children_to_this_process`).
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>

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
};

// Starts `launch` in a process group of its own, with every signal at its
// default and none blocked, SIGKILL as its parent-death signal, and the pid
// listed until `child_reaped`. Returns the pid, or the errno of what failed
// (ECANCELED once `end_all_child_groups` has run).
std::expected<pid_t, int> launch_child(const ChildLaunch& launch);

// For a child that has exited and is about to be reaped (its group killed):
// the keeper no longer ends its group.
void release_child_group(pid_t pid);

// For a child just reaped: it is no longer listed, and under
// `tie_children_to_this_process` the descendants left in or out of its group
// are collected (waiting at most a short while for its group to empty).
void child_reaped(pid_t pid);

}  // namespace zelk::process
