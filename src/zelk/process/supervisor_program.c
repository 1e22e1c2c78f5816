/* zelk's supervisor: a small program of its own, built apart from zelk and
 * embedded in it, that zelk starts as the parent of every command it runs
 * (supervisor_protocol.h says how it is started and what it tells). Each
 * command's start then costs the start of this program, not of zelk again.
 *
 * It is a child subreaper, so whatever the command starts and leaves behind,
 * in its group or out of it (setsid, double forks), stays its descendant and
 * is adopted by it, never by zelk. When the command ends, it ends all of
 * those; when zelk's end of the pipe closes (zelk ended, however) or zelk
 * sends ZELK_END_EVERYTHING_SIGNAL, it ends the command's group and
 * everything it started. Then it tells zelk how the command ended and exits
 * as a shell would for that ending. SIGTERM is passed on to the command's
 * group. Inside a sandbox it first makes the binds it is to keep and, for a
 * user other than root, returns to that user, enters its working directory
 * again by its path, then proves the sandbox's posture when asked: no
 * capability held or within reach, a host path outside the binds not what
 * it sees there, its working directory the one its path leads to, and every
 * other process it sees holding no directory from before the binds within
 * the command's reach.
 * Around a sandbox (bubblewrap) it only keeps: it hands bubblewrap every
 * descriptor it was given, tells nothing, and ends everything when its
 * parent-death signal says zelk ended, so that a sandbox zelk left in the
 * middle of its setup (before any supervisor runs inside it) ends too.
 *
 * It runs one thread, takes its signals through a signalfd and allocates
 * nothing but the copy of its environment it hands on. */
#define _GNU_SOURCE
#include <errno.h>
#include <limits.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "zelk/process/supervisor_protocol.h"

extern char** environ;

/* How long the end of what a command left may go without one of those
 * processes ending before the supervisor gives up on the rest (a process in
 * uninterruptible sleep takes its SIGKILL only when it wakes). */
#define END_LIMIT_MS 5000

static const char* role = ZELK_SUPERVISE_WORD;

static void write_all(int fd, const void* data, size_t size) {
  const char* at = data;
  while (size > 0) {
    const ssize_t n = write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    size -= (size_t)n;
  }
}

/* "<first> <second>\n", or "<first>\n" without a second. */
static void write_line(int fd, const char* first, const char* second) {
  char line[4200];
  const int n = second == NULL ? snprintf(line, sizeof line, "%s\n", first)
                               : snprintf(line, sizeof line, "%s %s\n", first, second);
  if (n > 0) write_all(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
}

static int64_t now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static int shell_exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

/* The self-check's argument: "--self-check", or "--self-check=<device>:<inode>:<path>". */
struct self_check {
  int asked;
  int names_path;
  unsigned long long device;
  unsigned long long inode;
  const char* path;
};

/* Reads "<digits>:" at *text, moving past it. */
static int take_number(const char** text, unsigned long long* value) {
  const char* p = *text;
  *value = 0;
  if (*p < '0' || *p > '9') return 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    if (*value > (~0ULL - 9) / 10) return 0;
    *value = *value * 10 + (unsigned long long)(*p - '0');
  }
  if (*p != ':') return 0;
  *text = p + 1;
  return 1;
}

/* 1: `argument` asks for the self-check (read into `check`); 0: it is no
 * self-check argument at all; -1: it asks for one it does not spell out. */
static int read_self_check(const char* argument, struct self_check* check) {
  const size_t length = strlen(ZELK_SELF_CHECK_ARGUMENT);
  if (strncmp(argument, ZELK_SELF_CHECK_ARGUMENT, length) != 0) return 0;
  const char* rest = argument + length;
  memset(check, 0, sizeof *check);
  check->asked = 1;
  if (*rest == '\0') return 1;
  if (*rest != '=') return 0;
  ++rest;
  if (!take_number(&rest, &check->device) || !take_number(&rest, &check->inode) || *rest == '\0') return -1;
  check->names_path = 1;
  check->path = rest;
  return 1;
}

/* What capget and capset take: a header, and two words of each set. */
#define kCapabilityVersion3 0x20080522 /* _LINUX_CAPABILITY_VERSION_3 */
struct capability_header {
  uint32_t version;
  int pid;
};
struct capability_sets {
  uint32_t effective, permitted, inheritable;
};

/* What statx fills (struct statx, 256 bytes), down to the id of the mount
 * the file was reached through. */
#define IDENTITY_TYPE 0x00000001U   /* STATX_TYPE */
#define IDENTITY_INO 0x00000100U    /* STATX_INO */
#define IDENTITY_MOUNT 0x00001000U  /* STATX_MNT_ID */
struct file_identity {
  uint32_t mask, blksize;
  uint64_t attributes;
  uint32_t nlink, uid, gid;
  uint16_t mode, spare0;
  uint64_t ino, size, blocks, attributes_mask;
  uint64_t times[8];
  uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
  uint64_t mount;
  uint64_t spare[13];
};
_Static_assert(sizeof(struct file_identity) == 256, "struct statx is 256 bytes");

/* Whether `path` (empty: the working directory itself) reads into `identity`. */
static int identify(const char* path, struct file_identity* identity) {
  memset(identity, 0, sizeof *identity);
  // path access: inside the sandbox, the working directory and the kept paths as they stand there
  return syscall(SYS_statx, AT_FDCWD, path, *path == '\0' ? AT_EMPTY_PATH : 0,
                 IDENTITY_TYPE | IDENTITY_INO | IDENTITY_MOUNT, identity) == 0 &&
         (identity->mask & IDENTITY_INO) != 0;
}

/* The working directory the plan names, entered once every bind is made
 * (bubblewrap, which makes its binds before those, stands in "/"), or empty
 * where the plan names none. */
static char planned_directory[PATH_MAX];

/* Enters the working directory again by its path, once every bind is made:
 * the directory entered before them may lie beneath one (a bind of a
 * directory onto itself, with more bound read-only within), and every
 * relative name, /proc/self/cwd and every relative link would start from
 * there, past what is kept. The plan's directory it must enter; elsewhere,
 * where it cannot, the self-check refuses. */
static const char* enter_working_directory_again(char* why, size_t size) {
  if (planned_directory[0] != '\0') {
    if (chdir(planned_directory) == 0) return NULL;
    snprintf(why, size, "cannot enter its working directory %s: %s", planned_directory, strerror(errno));
    return why;
  }
  char path[PATH_MAX];
  if (getcwd(path, sizeof path) != NULL && path[0] == '/') (void)chdir(path);
  return NULL;
}

/* Whether `held` and `named` are the same file, reached through the same
 * mount (a directory bound onto itself is the same file on either side). */
static int same_place(const struct file_identity* held, const struct file_identity* named) {
  if (held->dev_major != named->dev_major || held->dev_minor != named->dev_minor || held->ino != named->ino) return 0;
  /* A kernel that tells no mount's id binds nothing in the supervisor (it
   * lacks mount_setattr): bubblewrap made every bind before it entered. */
  const int both_tell = (held->mask & named->mask & IDENTITY_MOUNT) != 0;
  return !both_tell || held->mount == named->mount;
}

/* Whether the working directory held is the one its path leads to now. */
static int stands_where_its_path_leads(void) {
  char path[PATH_MAX];
  struct file_identity held;
  struct file_identity named;
  if (getcwd(path, sizeof path) == NULL || path[0] != '/' || !identify("", &held) || !identify(path, &named)) {
    return 0;
  }
  return same_place(&held, &named);
}

/* Whether an error reading another process's entry in /proc says it is out
 * of reach (the command, which holds no more than this process, cannot
 * follow it either) or gone. */
static int out_of_reach(int error) { return error == EACCES || error == EPERM || error == ENOENT || error == ESRCH; }

/* Whether the magic link `link` of /proc leads where the path it shows
 * leads now, or is out of reach; only a directory counts where
 * `directories_only`. */
static int leads_where_its_path_leads(const char* link, int directories_only) {
  struct file_identity held;
  struct file_identity named;
  memset(&held, 0, sizeof held);
  // path access: inside the sandbox, a process's entry in /proc, read as it stands
  if (syscall(SYS_statx, AT_FDCWD, link, 0, IDENTITY_TYPE | IDENTITY_INO | IDENTITY_MOUNT, &held) != 0) {
    return out_of_reach(errno);
  }
  if (directories_only && (held.mode & S_IFMT) != S_IFDIR) return 1;
  char path[PATH_MAX];
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return out_of_reach(errno);
  path[n] = '\0';
  return path[0] == '/' && identify(path, &named) && same_place(&held, &named);
}

/* The entries of the directory open as `dir` that are numbers, each passed
 * to `take` until it returns nonzero: that value, or 0. */
static long each_number(int dir, long (*take)(long number, const void* context), const void* context) {
  char buffer[4096];
  long got;
  while ((got = syscall(SYS_getdents64, dir, buffer, sizeof buffer)) > 0) {
    for (long at = 0; at < got;) {
      const struct {
        uint64_t inode;
        int64_t offset;
        unsigned short size;
        unsigned char type;
        char name[];
      }* entry = (const void*)(buffer + at);
      at += entry->size;
      long number = 0;
      const char* c = entry->name;
      for (; *c >= '0' && *c <= '9' && number < 1000000000L; ++c) number = number * 10 + (*c - '0');
      if (*c != '\0' || c == entry->name) continue;
      const long taken = take(number, context);
      if (taken != 0) return taken;
    }
  }
  return 0;
}

/* 1 when the descriptor `fd` of the process `*pid` is a directory its
 * path does not lead to now, else 0. */
static long descriptor_misleads(long fd, const void* pid) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%ld/fd/%ld", *(const long*)pid, fd);
  return !leads_where_its_path_leads(link, 1);
}

/* What `process` holds that its path does not lead to now (its working
 * directory, its root, a directory it holds open), as its pid times four
 * plus what it holds, or 0. */
enum { HOLDS_NOTHING_ELSEWHERE, HOLDS_CWD, HOLDS_ROOT, HOLDS_DESCRIPTOR };
static long holds_elsewhere(long process, const void* self) {
  if (process == *(const long*)self) return HOLDS_NOTHING_ELSEWHERE;
  char link[64];
  snprintf(link, sizeof link, "/proc/%ld/cwd", process);
  if (!leads_where_its_path_leads(link, 0)) return process * 4 + HOLDS_CWD;
  snprintf(link, sizeof link, "/proc/%ld/root", process);
  if (!leads_where_its_path_leads(link, 0)) return process * 4 + HOLDS_ROOT;
  snprintf(link, sizeof link, "/proc/%ld/fd", process);
  const int fds = open(link, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fds < 0) return out_of_reach(errno) ? HOLDS_NOTHING_ELSEWHERE : process * 4 + HOLDS_DESCRIPTOR;
  const long misled = each_number(fds, descriptor_misleads, &process);
  close(fds);
  return misled ? process * 4 + HOLDS_DESCRIPTOR : HOLDS_NOTHING_ELSEWHERE;
}

/* Why another process in the sandbox could lead the command beneath what
 * is kept (written into `why`), or NULL: every process this one sees (what
 * started the sandbox among them) holds its working directory, its root and
 * every directory it holds open either out of the command's reach or where
 * its path leads now. */
static const char* others_refusal(char* why, size_t size) {
  const long self = (long)getpid();
  long found = 0;
  /* What started the sandbox may still be letting go of what it held while
   * setting it up (bubblewrap's first process closes its descriptors after
   * it forks this one): a reading is taken again, for up to a second, and
   * only what is still held then is refused. The command has not started,
   * so nothing it does can come and go in between. */
  for (int tries = 0; tries < 100; ++tries) {
    const int all = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (all < 0) {
      snprintf(why, size, "cannot read the processes it sees: %s", strerror(errno));
      return why;
    }
    found = each_number(all, holds_elsewhere, &self);
    close(all);
    if (found == 0) return NULL;
    const struct timespec pause = {0, 10 * 1000 * 1000};
    nanosleep(&pause, NULL);
  }
  static const char* const what[] = {"", "a working directory", "a root directory", "a directory descriptor"};
  snprintf(why, size, "process %ld holds %s its path does not lead to", found / 4, what[found % 4]);
  return why;
}

/* Why the posture does not hold (written into `why`), or NULL when it does. */
static const char* posture_refusal(const struct self_check* check, char* why, size_t size) {
  struct capability_header header = {kCapabilityVersion3, 0};
  struct capability_sets sets[2];
  memset(sets, 0, sizeof sets);
  if (syscall(SYS_capget, &header, sets) != 0) return "cannot read its capabilities";
  for (int i = 0; i < 2; ++i) {
    if (sets[i].effective != 0 || sets[i].permitted != 0) return "holds capabilities";
  }
  /* A bounding set that kept a capability could give one back (and undo
   * the read-only binds) to what it runs. */
  for (int cap = 0; cap < 64; ++cap) {
    const int held = prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) break; /* past the last capability this kernel knows */
    if (held == 1) return "may gain capabilities";
  }
  struct stat seen;
  if (check->names_path && lstat(check->path, &seen) == 0 && (unsigned long long)seen.st_dev == check->device &&
      (unsigned long long)seen.st_ino == check->inode) {
    snprintf(why, size, "sees the host's %s", check->path);
    return why;
  }
  if (!stands_where_its_path_leads()) return "holds a working directory its path does not lead to";
  return others_refusal(why, size);
}

/* What `--keep-binds=<plan>:<first>[:<uid>:<gid>]` asks for. */
struct keep_binds {
  int asked;
  int plan;
  int first;
  int returns; /* to `uid` and `gid` in a user namespace of its own */
  unsigned uid;
  unsigned gid;
  int withheld; /* set when the system did not let it keep them */
};

/* Reads "<digits>" at *text up to `limit`, moving past it. */
static int take_last_number(const char** text, unsigned long long limit, unsigned long long* value) {
  const char* p = *text;
  *value = 0;
  if (*p < '0' || *p > '9') return 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    *value = *value * 10 + (unsigned long long)(*p - '0');
    if (*value > limit) return 0;
  }
  *text = p;
  return 1;
}

/* 1: `argument` is a keep-binds argument (read into `binds`); 0: it is not;
 * -1: it is one it does not spell out. */
static int read_keep_binds(const char* argument, struct keep_binds* binds) {
  const size_t length = strlen(ZELK_KEEP_BINDS_ARGUMENT);
  if (strncmp(argument, ZELK_KEEP_BINDS_ARGUMENT, length) != 0) return 0;
  const char* rest = argument + length;
  unsigned long long plan = 0;
  unsigned long long first = 0;
  if (!take_number(&rest, &plan) || plan > INT_MAX || !take_last_number(&rest, INT_MAX, &first)) return -1;
  binds->plan = (int)plan;
  binds->first = (int)first;
  if (*rest == ':') {
    ++rest;
    unsigned long long uid = 0;
    unsigned long long gid = 0;
    if (!take_number(&rest, &uid) || uid > UINT32_MAX - 1 || !take_last_number(&rest, UINT32_MAX - 1, &gid)) return -1;
    binds->returns = 1;
    binds->uid = (unsigned)uid;
    binds->gid = (unsigned)gid;
  }
  if (*rest != '\0') return -1;
  binds->asked = 1;
  return 1;
}

struct mount_attr_arg {
  uint64_t attr_set;
  uint64_t attr_clr;
  uint64_t propagation;
  uint64_t userns_fd;
};
#define KEEP_ATTR_RDONLY 0x00000001ULL
#define KEEP_ATTR_NOSUID 0x00000002ULL
#define KEEP_ATTR_NODEV 0x00000004ULL
#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif

/* Whether a failure with `error` is the system withholding what keeping
 * takes (the capability, or a call the kernel lacks), which bubblewrap's own
 * binds do not need from the supervisor. */
static int withheld_error(int error) { return error == EPERM || error == EACCES || error == ENOSYS; }

/* Binds the path open as `fd` at `dest` (everything mounted beneath it
 * too), without set-user-ID or devices, read-only for `readonly`, and
 * checks that what is there now is what `fd` is: the name is followed
 * once more to bind it (a descriptor from outside the sandbox's mount
 * namespace cannot be bound itself), so what it leads to must not have
 * changed. */
static const char* keep_one(int fd, int readonly, const char* dest, struct keep_binds* binds, char* why,
                            size_t size) {
  char link[64];
  char source[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, source, sizeof source - 1);
  if (n < 0) {
    snprintf(why, size, "cannot read descriptor %d of %s: %s", fd, dest, strerror(errno));
    return why;
  }
  source[n] = '\0';
  if (mount(source, dest, NULL, MS_BIND | MS_REC | MS_SILENT, NULL) != 0) {
    binds->withheld = withheld_error(errno);
    snprintf(why, size, "cannot bind %s: %s", dest, strerror(errno));
    return why;
  }
  struct mount_attr_arg attr = {KEEP_ATTR_NOSUID | KEEP_ATTR_NODEV | (readonly ? KEEP_ATTR_RDONLY : 0), 0, 0, 0};
  // path access: inside the sandbox, the kept bind's mount at its destination
  if (syscall(SYS_mount_setattr, AT_FDCWD, dest, AT_RECURSIVE | AT_SYMLINK_NOFOLLOW, &attr, sizeof attr) != 0) {
    binds->withheld = withheld_error(errno);
    snprintf(why, size, "cannot keep %s%s: %s", dest, readonly ? " read-only" : "", strerror(errno));
    return why;
  }
  struct stat opened;
  struct stat bound;
  if (fstat(fd, &opened) != 0 || lstat(dest, &bound) != 0 || opened.st_dev != bound.st_dev ||
      opened.st_ino != bound.st_ino) {
    snprintf(why, size, "%s changed before it was kept", dest);
    return why;
  }
  close(fd);
  return NULL;
}

/* Writes `text` into the file `path` names, whole. */
static int write_file(const char* path, const char* text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  const size_t size = strlen(text);
  const ssize_t n = write(fd, text, size);
  const int error = errno;
  close(fd);
  errno = error;
  return n == (ssize_t)size ? 0 : -1;
}

/* Enters a user namespace of its own in which the ids it holds (root of
 * bubblewrap's namespace) are `uid` and `gid`, as bubblewrap maps them back
 * when it sets a sandbox up without --uid 0. Its capabilities there are
 * worth nothing over the sandbox's mounts, which its parent namespace owns;
 * it lets go of them next. Mapping its parent's root takes CAP_SETFCAP
 * there, which it still holds. */
static const char* return_to_user(const struct keep_binds* binds, char* why, size_t size) {
  const unsigned outer_uid = (unsigned)getuid();
  const unsigned outer_gid = (unsigned)getgid();
  char map[64];
  const char* step = "make its user namespace";
  if (unshare(CLONE_NEWUSER) == 0) {
    step = "deny setgroups";
    if (write_file("/proc/self/setgroups", "deny") == 0) {
      step = "map its user";
      snprintf(map, sizeof map, "%u %u 1\n", binds->uid, outer_uid);
      if (write_file("/proc/self/uid_map", map) == 0) {
        step = "map its group";
        snprintf(map, sizeof map, "%u %u 1\n", binds->gid, outer_gid);
        if (write_file("/proc/self/gid_map", map) == 0) return NULL;
      }
    }
  }
  snprintf(why, size, "cannot %s: %s", step, strerror(errno));
  return why;
}

/* Lets go of every capability, the bounding set's first (which takes
 * CAP_SETPCAP), so that nothing the command runs can gain one back. */
static const char* drop_capabilities(void) {
  for (int cap = 0; cap < 64; ++cap) {
    if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      if (errno == EINVAL) break; /* past the last capability this kernel knows */
      return "cannot drop its bounding set";
    }
  }
  struct capability_header header = {kCapabilityVersion3, 0};
  struct capability_sets none[2];
  memset(none, 0, sizeof none);
  if (syscall(SYS_capset, &header, none) != 0) return "cannot drop its capabilities";
  return NULL;
}

/* Carries out the plan (supervisor_protocol.h), returns to the user who
 * started zelk where asked, then lets go of every capability: NULL, or why
 * it could not (written into `why`; `binds->withheld` set where the system
 * withheld what that takes). */
static const char* keep_planned_binds(struct keep_binds* binds, char* why, size_t size) {
  struct stat plan_stat;
  if (fstat(binds->plan, &plan_stat) != 0) {
    snprintf(why, size, "cannot read what it keeps: %s", strerror(errno));
    return why;
  }
  const size_t length = (size_t)plan_stat.st_size;
  const char* refusal = NULL;
  if (length > 0) {
    char* plan = mmap(NULL, length, PROT_READ, MAP_PRIVATE, binds->plan, 0);
    if (plan == MAP_FAILED) {
      snprintf(why, size, "cannot read what it keeps: %s", strerror(errno));
      return why;
    }
    int fd = binds->first;
    for (size_t at = 0; at < length && refusal == NULL;) {
      const char* end = memchr(plan + at, '\0', length - at);
      if (end == NULL || end - (plan + at) < 2 ||
          (plan[at] != ZELK_KEEP_FIXED && plan[at] != ZELK_KEEP_READONLY && plan[at] != ZELK_KEEP_ENTER) ||
          (plan[at] == ZELK_KEEP_ENTER && (plan[at + 1] != '/' || (size_t)(end - (plan + at)) > PATH_MAX))) {
        snprintf(why, size, "what it keeps is misspelt");
        refusal = why;
        break;
      }
      if (plan[at] == ZELK_KEEP_ENTER) {
        memcpy(planned_directory, plan + at + 1, (size_t)(end - (plan + at)));
      } else {
        refusal = keep_one(fd++, plan[at] == ZELK_KEEP_READONLY, plan + at + 1, binds, why, size);
      }
      at = (size_t)(end - plan) + 1;
    }
    munmap(plan, length);
  }
  close(binds->plan);
  if (refusal == NULL && binds->returns) {
    refusal = return_to_user(binds, why, size);
    binds->withheld = refusal != NULL;
  }
  if (refusal == NULL) refusal = drop_capabilities();
  return refusal;
}

/* The supervisor keeps its command's environment only to hand it on: the
 * values in the block the kernel shows as /proc/<pid>/environ are blanked,
 * so what the command is given (credentials among it) shows in the command
 * alone, and `environ` points at a copy. */
static void hide_environment(void) {
  size_t count = 0, bytes = 0;
  for (char** entry = environ; *entry != NULL; ++entry) {
    ++count;
    bytes += strlen(*entry) + 1;
  }
  const size_t table = (count + 1) * sizeof(char*);
  char* area = mmap(NULL, table + bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return;
  char** copy = (char**)(void*)area;
  char* text = area + table;
  for (size_t i = 0; i < count; ++i) {
    const size_t size = strlen(environ[i]) + 1;
    memcpy(text, environ[i], size);
    copy[i] = text;
    text += size;
    char* value = strchr(environ[i], '=');
    if (value != NULL) memset(value + 1, '*', strlen(value + 1));
  }
  copy[count] = NULL;
  environ = copy;
}

static void close_from(int first) {
  if (syscall(SYS_close_range, (unsigned)first, ~0U, 0) == 0) return;
  struct rlimit files;
  const rlim_t last = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : 65536;
  for (rlim_t fd = (rlim_t)first; fd < last; ++fd) close((int)fd);
}

/* The command to start, and how its start went: the child of vfork writes
 * `error` in the parent's memory when something fails before its program
 * runs. */
struct launch {
  const char* path;
  char* const* argv;
  int search_path; /* look `path` up in PATH (exec_searching) */
  int keep_descriptors; /* hand the command every descriptor, not only 0-2 */
  const sigset_t* ignored;
  int announce; /* where the command writes its pid before it runs, or -1 */
  pid_t parent;
  volatile int error;
};

/* Runs `argv` from the file `path` names; when the kernel refuses that file
 * as no program it knows (a script without "#!"), runs it with /bin/sh, as
 * the C library of the zelk program does. Returns only on failure. */
static void exec_file(const char* path, char* const* argv) {
  execve(path, argv, environ);
  if (errno != ENOEXEC) return;
  size_t count = 0;
  while (argv[count] != NULL) ++count;
  char* with_shell[count + 2];
  with_shell[0] = (char*)"/bin/sh";
  with_shell[1] = (char*)path;
  for (size_t i = 1; i <= count; ++i) with_shell[i + 1] = argv[i];
  execve(with_shell[0], with_shell, environ);
  errno = ENOEXEC;
}

/* Runs `name` as execvp does in the zelk program's C library: a name with a
 * "/" as it is, else the first directory of PATH ("/bin:/usr/bin" when
 * unset) that holds a file it may run; EACCES when only files it may not run
 * were found. Returns only on failure. */
static void exec_searching(const char* name, char* const* argv) {
  if (*name == '\0') {
    errno = ENOENT;
    return;
  }
  if (strchr(name, '/') != NULL) {
    exec_file(name, argv);
    return;
  }
  const char* search = getenv("PATH");
  if (search == NULL) search = "/bin:/usr/bin";
  const size_t name_length = strlen(name);
  int denied = 0;
  for (const char* dir = search;; ++dir) {
    const char* end = strchrnul(dir, ':');
    const size_t dir_length = (size_t)(end - dir);
    char path[4096];
    if (dir_length + 1 + name_length < sizeof path) {
      memcpy(path, dir, dir_length);
      size_t at = dir_length;
      /* An empty entry is the working directory. */
      if (at > 0) path[at++] = '/';
      memcpy(path + at, name, name_length + 1);
      exec_file(path, argv);
      if (errno == EACCES) {
        denied = 1;
      } else if (errno != ENOENT && errno != ESTALE && errno != ENOTDIR && errno != ENODEV && errno != ETIMEDOUT) {
        return;
      }
    }
    if (*end == '\0') break;
    dir = end;
  }
  errno = denied ? EACCES : ENOENT;
}

/* Between vfork and exec: system calls only. The command leads a group of
 * its own, dies with this process, keeps no descriptor but its standard
 * three and no signal but those this process was started with ignored. */
static void become_command(struct launch* launch) {
  if (setpgid(0, 0) != 0 || prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
    launch->error = errno;
    _exit(127);
  }
  if (getppid() != launch->parent) _exit(127);
  if (launch->announce >= 0) {
    /* Before this process's program runs, its supervisor is held (vfork):
     * the pid comes first on the report, whatever the command then does. */
    const int32_t notice = -(int32_t)getpid();
    if (write(launch->announce, &notice, sizeof notice) != (ssize_t)sizeof notice) {
      launch->error = errno != 0 ? errno : EIO;
      _exit(127);
    }
  }
  if (!launch->keep_descriptors) close_from(3);
  struct sigaction disposition;
  memset(&disposition, 0, sizeof disposition);
  for (int signal = 1; signal < _NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    disposition.sa_handler = sigismember(launch->ignored, signal) == 1 ? SIG_IGN : SIG_DFL;
    sigaction(signal, &disposition, NULL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  if (launch->search_path) {
    exec_searching(launch->path, launch->argv);
  } else {
    execve(launch->path, launch->argv, environ);
  }
  launch->error = errno;
  _exit(127);
}

/* The command's pid, or -1 with errno set (the child that failed is reaped). */
static __attribute__((noinline)) pid_t start_command(struct launch* launch) {
  launch->parent = getpid();
  launch->error = 0;
  const pid_t pid = vfork();
  if (pid == 0) become_command(launch);
  if (pid < 0) return -1;
  if (launch->error != 0) {
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
    errno = launch->error;
    return -1;
  }
  return pid;
}

/* Reads every signal waiting on `signals`; with a command running, passes
 * SIGTERM on to its group and ends it at once on ZELK_END_EVERYTHING_SIGNAL. */
static void take_signals(int signals, pid_t command, int* ending) {
  struct signalfd_siginfo info;
  while (read(signals, &info, sizeof info) == (ssize_t)sizeof info) {
    if (command <= 0) continue;
    if (info.ssi_signo == ZELK_END_EVERYTHING_SIGNAL && !*ending) {
      kill(-command, SIGKILL);
      kill(command, SIGKILL);
      *ending = 1;
    } else if (info.ssi_signo == SIGTERM) {
      if (kill(-command, SIGTERM) != 0) kill(command, SIGTERM);
    }
  }
}

/* Waits for the command to end and returns its wait status. Children the
 * command left that end meanwhile are reaped as they go. */
static int wait_for_command(pid_t command, int reporting, int signals) {
  int ending = 0;
  for (;;) {
    take_signals(signals, command, &ending);
    for (;;) {
      siginfo_t info;
      memset(&info, 0, sizeof info);
      if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      if (info.si_pid == command) {
        /* The ended command holds its group id until it is reaped: whatever
         * it left in its group ends now. */
        kill(-command, SIGKILL);
        int status = 0;
        while (waitpid(command, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
      }
      waitpid(info.si_pid, NULL, 0);
    }
    struct pollfd watched[2] = {{signals, POLLIN, 0}, {ZELK_SUPERVISOR_REPORT_FD, 0, 0}};
    const nfds_t count = reporting && !ending ? 2 : 1;
    if (poll(watched, count, -1) > 0 && count == 2 && (watched[1].revents & (POLLERR | POLLHUP)) != 0) {
      kill(-command, SIGKILL);
      kill(command, SIGKILL);
      ending = 1;
    }
  }
}

/* Sends SIGKILL to the process `pid` when `*parent` is its parent; never
 * stops the walk. */
static long kill_if_child_of(long pid, const void* parent) {
  if (pid <= 0) return 0;
  char stat_path[64], stat[512];
  snprintf(stat_path, sizeof stat_path, "/proc/%ld/stat", pid);
  const int fd = open(stat_path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  const ssize_t size = read(fd, stat, sizeof stat - 1);
  close(fd);
  if (size <= 0) return 0;
  stat[size] = '\0';
  /* "pid (name) state ppid ...": the name may hold anything, ")" included. */
  const char* close_paren = strrchr(stat, ')');
  if (close_paren == NULL || strlen(close_paren) < 5) return 0;
  long its_parent = 0;
  for (const char* c = close_paren + 4; *c >= '0' && *c <= '9'; ++c) its_parent = its_parent * 10 + (*c - '0');
  if (its_parent == *(const long*)parent) kill((pid_t)pid, SIGKILL);
  return 0;
}

/* Sends SIGKILL to every child of this process: those listed in its
 * children file or, where the kernel keeps no such list, every process whose
 * parent it is. */
static void kill_children(void) {
  const pid_t self = getpid();
  char path[64];
  snprintf(path, sizeof path, "/proc/self/task/%d/children", (int)self);
  char buffer[4096];
  const int listed = open(path, O_RDONLY | O_CLOEXEC);
  if (listed >= 0) {
    long pid = 0;
    ssize_t n;
    while ((n = read(listed, buffer, sizeof buffer)) > 0) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buffer[i] >= '0' && buffer[i] <= '9') {
          pid = pid * 10 + (buffer[i] - '0');
        } else {
          if (pid > 0) kill((pid_t)pid, SIGKILL);
          pid = 0;
        }
      }
    }
    if (pid > 0) kill((pid_t)pid, SIGKILL);
    close(listed);
    return;
  }
  const int all = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (all < 0) return;
  const long parent = (long)self;
  each_number(all, kill_if_child_of, &parent);
  close(all);
}

/* Ends every process the command left (all this process's children, which
 * the ones that left them behind hand on to it as they end) and reaps them. */
static void end_what_the_command_left(int signals) {
  int64_t last_ended = now_ms();
  for (;;) {
    int unused = 0;
    take_signals(signals, 0, &unused);
    pid_t reaped;
    while ((reaped = waitpid(-1, NULL, WNOHANG)) > 0) last_ended = now_ms();
    if (reaped < 0 && errno == ECHILD) return;
    const int64_t left = END_LIMIT_MS - (now_ms() - last_ended);
    if (left <= 0) return;
    kill_children();
    struct pollfd watched = {signals, POLLIN, 0};
    poll(&watched, 1, (int)left);
  }
}

static int usage(void) {
  dprintf(2, "%s: no command to run\n", role);
  return 1;
}

int main(int argc, char** argv) {
  const pid_t parent = getppid();
  const int keep = argc > 2 && strcmp(argv[1], ZELK_SUPERVISE_WORD) == 0 &&
                   strcmp(argv[2], ZELK_KEEP_DESCRIPTORS_ARGUMENT) == 0;
  /* The program's own descriptor has done its work; the command never gets
   * it, but for a sandbox's supervisor inside. */
  if (!keep) close(ZELK_SUPERVISOR_PROGRAM_FD);
  if (argc < 2) return usage();
  const int in_sandbox = strcmp(argv[1], ZELK_WAIT_STATUS_WORD) == 0;
  if (!in_sandbox && strcmp(argv[1], ZELK_SUPERVISE_WORD) != 0) return usage();
  role = argv[1];
  struct self_check check;
  memset(&check, 0, sizeof check);
  struct launch launch;
  memset(&launch, 0, sizeof launch);
  struct keep_binds binds;
  memset(&binds, 0, sizeof binds);
  if (in_sandbox) {
    int command = 2;
    if (argc > command) {
      const int asked = read_keep_binds(argv[command], &binds);
      if (asked < 0) return usage();
      command += asked;
    }
    if (argc > command) {
      const int asked = read_self_check(argv[command], &check);
      if (asked < 0) return usage();
      /* "--" ends the supervisor's own arguments. */
      if (asked > 0) command += 2;
    }
    if (argc <= command || (check.asked && strcmp(argv[command - 1], "--") != 0)) return usage();
    /* The plan comes with the self-check, which proves what it leaves. */
    if (binds.asked && !check.asked) return usage();
    launch.path = argv[command];
    launch.argv = argv + command;
    launch.search_path = 1;
  } else {
    if (argc < 4 + keep) return usage();
    launch.path = argv[2 + keep];
    launch.argv = argv + 3 + keep;
    launch.keep_descriptors = keep;
  }

  prctl(PR_SET_NAME, ZELK_SUPERVISE_WORD, 0, 0, 0);
  /* The command never holds the pipe, and cannot reach it through /proc
   * either: a process that is not dumpable keeps its descriptors to itself. */
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  hide_environment();

  /* The signals this process was started with ignored, which its command
   * keeps ignored: the supervisor changes nothing the command would see. */
  sigset_t ignored;
  sigemptyset(&ignored);
  for (int signal = 1; signal < _NSIG; ++signal) {
    struct sigaction current;
    if (sigaction(signal, NULL, &current) == 0 && current.sa_handler == SIG_IGN) sigaddset(&ignored, signal);
  }
  launch.ignored = &ignored;
  sigset_t taken;
  sigemptyset(&taken);
  sigaddset(&taken, SIGTERM);
  sigaddset(&taken, ZELK_END_EVERYTHING_SIGNAL);
  sigaddset(&taken, SIGCHLD);
  sigprocmask(SIG_BLOCK, &taken, NULL);
  /* Children are reaped here, whatever this process was started with. */
  signal(SIGCHLD, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  const int signals = signalfd(-1, &taken, SFD_NONBLOCK | SFD_CLOEXEC);
  if (signals < 0) {
    dprintf(2, "%s: signalfd: %s\n", role, strerror(errno));
    return 1;
  }

  /* zelk ended before the command could start (its parent-death signal
   * waits, blocked, or was ignored as this process began): nothing is
   * started for it. */
  sigset_t waiting;
  if (sigpending(&waiting) == 0 && sigismember(&waiting, ZELK_END_EVERYTHING_SIGNAL) == 1) return 1;
  if (getppid() != parent) return 1;
  struct stat pipe_stat;
  /* The pipe a sandbox's supervisor is handed is the one inside's. */
  const int reporting =
      !keep && fstat(ZELK_SUPERVISOR_REPORT_FD, &pipe_stat) == 0 && S_ISFIFO(pipe_stat.st_mode);
  if (reporting) {
    fcntl(ZELK_SUPERVISOR_REPORT_FD, F_SETFD, FD_CLOEXEC);
    /* zelk ended before the command could start: nothing is started for it. */
    struct pollfd lifeline = {ZELK_SUPERVISOR_REPORT_FD, 0, 0};
    if (poll(&lifeline, 1, 0) > 0 && (lifeline.revents & (POLLERR | POLLHUP)) != 0) return 1;
  }
  if (in_sandbox) {
    char why[4200];
    const char* refusal = binds.asked ? keep_planned_binds(&binds, why, sizeof why) : NULL;
    /* Before anything runs, it stands where every bind leaves it. */
    if (refusal == NULL) refusal = enter_working_directory_again(why, sizeof why);
    if (refusal == NULL && check.asked) refusal = posture_refusal(&check, why, sizeof why);
    if (refusal != NULL) {
      dprintf(2, "%s: sandbox posture refused: %s\n", role, refusal);
      if (reporting) write_line(ZELK_SUPERVISOR_REPORT_FD, ZELK_REFUSED_LINE, refusal);
      return binds.withheld ? ZELK_CANNOT_KEEP_STATUS : 1;
    }
    if (reporting) write_line(ZELK_SUPERVISOR_REPORT_FD, ZELK_STARTED_LINE, NULL);
  }

  launch.announce = reporting && !in_sandbox ? ZELK_SUPERVISOR_REPORT_FD : -1;
  const pid_t pid = start_command(&launch);
  const int32_t start_error = pid > 0 ? 0 : errno;
  int status = 0;
  if (!in_sandbox) {
    /* The start's outcome goes ahead of everything else, and a command that
     * cannot start is only told there. One that runs is named by its pid,
     * its group's id, in the same write: should this process be killed
     * before it tells how the command ended, zelk ends that group. */
    if (reporting) {
      const int32_t record[2] = {start_error, pid > 0 ? (int32_t)pid : 0};
      write_all(ZELK_SUPERVISOR_REPORT_FD, record, pid > 0 ? sizeof record : sizeof record[0]);
    }
    if (pid <= 0 && keep) dprintf(2, "%s: execve %s: %s\n", role, launch.path, strerror(start_error));
    if (pid <= 0) return 127;
  }
  if (pid > 0) {
    /* The command's streams are its own: zelk sees them end when the
     * command and what it started close them, not when this process ends. */
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd) dup2(null, fd);
    if (null > 2) close(null);
    status = wait_for_command(pid, reporting, signals);
  } else {
    dprintf(2, "%s: execvp %s: %s\n", role, launch.path, strerror(start_error));
    status = 1 << 8;
  }
  end_what_the_command_left(signals);
  if (reporting) {
    char text[16];
    snprintf(text, sizeof text, "%d", status);
    write_line(ZELK_SUPERVISOR_REPORT_FD, text, NULL);
  }
  if (keep && WIFSIGNALED(status)) {
    /* Ended as bubblewrap did, where that signal ends a process. */
    const int ended_by = WTERMSIG(status);
    signal(ended_by, SIG_DFL);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, ended_by);
    sigprocmask(SIG_UNBLOCK, &only, NULL);
    raise(ended_by);
  }
  return shell_exit_code(status);
}
