/* What zelk and its supervisor program (supervisor_program.c) agree on: the
 * words that start it, the descriptors it is handed, and what it writes on
 * its pipe. Plain C, as the supervisor is a C program of its own; zelk's
 * side reads these through supervisor.h and wait_status_report.h. */
#pragma once

#include <signal.h>

/* The pipe the supervisor reports on, and zelk's lifeline: when zelk's end
 * of it closes, however zelk ended, the supervisor ends everything. */
#define ZELK_SUPERVISOR_REPORT_FD 3
/* The supervisor's own program, handed over as an open descriptor and
 * started from the path below, so nothing has to exist on any file system
 * for it, inside a sandbox or out. */
#define ZELK_SUPERVISOR_PROGRAM_FD 4
#define ZELK_SUPERVISOR_PATH "/proc/self/fd/4"

/* `ZELK_SUPERVISOR_PATH zelk-supervise path name args...`: the supervisor of
 * an unconfined command, `path` run as it is with `name` as its first
 * argument. Its report starts with the command's pid (its group's id),
 * negated, as a native 32-bit integer, which the command writes itself
 * before its program runs, so that its group is known however soon the
 * command kills the supervisor. The errno of the command's start follows
 * (0: it runs) likewise, and, when it runs, the command's pid again. It is
 * the supervisor's process name in either role. */
#define ZELK_SUPERVISE_WORD "zelk-supervise"
/* `ZELK_SUPERVISOR_PATH zelk-supervise --keep-descriptors path name args...`:
 * the supervisor of a sandbox (bubblewrap), which is handed every descriptor
 * the supervisor was given (the pipe and this program's own among them, for
 * the supervisor inside) and tells nothing: it ends everything when zelk
 * ends (its parent-death signal), and exits as bubblewrap ended, by the same
 * signal where it was one. */
#define ZELK_KEEP_DESCRIPTORS_ARGUMENT "--keep-descriptors"
/* `ZELK_SUPERVISOR_PATH zelk-wait-status [--keep-binds=<plan>:<first>[:<uid>:<gid>]]
 * [--self-check[=<device>:<inode>:<path>] --] command args...`: the supervisor inside a sandbox, the command looked
 * up in PATH. Its report starts with the started line, or with the refused
 * line and the reason when the posture the self-check asks for does not
 * hold (the command then never starts). */
#define ZELK_WAIT_STATUS_WORD "zelk-wait-status"
#define ZELK_SELF_CHECK_ARGUMENT "--self-check"
/* `--keep-binds=<plan>:<first>[:<uid>:<gid>]`, ahead of the self-check:
 * before the check, the supervisor inside binds each path the plan names
 * (descriptor <plan>, records of a kind letter and an absolute destination,
 * each ended by a NUL) from descriptors <first>, <first>+1, ... in that
 * order, then lets go of every capability. Inside a sandbox it then enters
 * its working directory again by its path, binds or none, so that the
 * command starts where they leave it. Kind 'f' binds a directory onto
 * itself (so it can be neither renamed nor removed), 'r' binds read-only
 * over what is there; 'w' (no descriptor) names the working directory it
 * enters after them, as bubblewrap, which started it, stays in "/": no
 * process in the sandbox holds a directory from before the binds. bubblewrap leaves it CAP_SYS_ADMIN and CAP_SETPCAP for
 * that alone, in the user namespace that owns the sandbox's mounts. With
 * <uid>:<gid> (zelk's own, other than root's), bubblewrap started it as
 * root of that namespace (its only one), and it also kept CAP_SETFCAP: after
 * the binds it enters a user namespace of its own that maps <uid> and <gid>
 * back to it, as bubblewrap would have, so the command runs as the user who
 * started zelk. */
#define ZELK_KEEP_BINDS_ARGUMENT "--keep-binds="
#define ZELK_KEEP_FIXED 'f'
#define ZELK_KEEP_READONLY 'r'
#define ZELK_KEEP_ENTER 'w'
/* The supervisor's exit status when the system did not let it keep the
 * binds (the capability or the user namespace that takes was withheld, or
 * the kernel lacks a call it needs): bubblewrap can still bind them itself.
 * bubblewrap's own failures exit 1. */
#define ZELK_CANNOT_KEEP_STATUS 121
#define ZELK_STARTED_LINE "started"
#define ZELK_REFUSED_LINE "refused"
/* After either start record the report ends with the command's raw wait
 * status as a decimal line. */

/* The signal that asks a supervisor to end everything at once (SIGKILL
 * cannot be taken). It is also its parent-death signal. */
#define ZELK_END_EVERYTHING_SIGNAL SIGHUP
