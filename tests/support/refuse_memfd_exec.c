/* A stand-in for an exec-time policy that will not run memory files (as a
 * security module or a container's profile may), or for a system that
 * fails to run them (an I/O error, say): preloaded into zelk (LD_PRELOAD)
 * by the tests that need such a system, it makes every execve, execveat and
 * fexecve of a memory file fail with the errno that
 * ZELK_TEST_MEMFD_EXEC_REFUSAL names ("EPERM", "EIO", "ETXTBSY" or "ELOOP";
 * EACCES otherwise). Every other program runs as asked. Built without sanitizers, as its calls run between
 * vfork and exec: system calls only, on the parent's memory. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

static int refusal = EACCES;

__attribute__((constructor)) static void read_refusal(void) {
  static const struct {
    const char* name;
    int error;
  } named[] = {{"EPERM", EPERM}, {"EIO", EIO}, {"ETXTBSY", ETXTBSY}, {"ELOOP", ELOOP}};
  const char* name = getenv("ZELK_TEST_MEMFD_EXEC_REFUSAL");
  for (size_t i = 0; name != NULL && i < sizeof named / sizeof named[0]; ++i) {
    if (strcmp(name, named[i].name) == 0) refusal = named[i].error;
  }
}

/* Whether `path` leads to a memory file ("/memfd:<name> (deleted)"). */
static int names_memory_file(const char* path) {
  char target[16];
  const ssize_t n = readlink(path, target, sizeof target);
  return n >= 7 && memcmp(target, "/memfd:", 7) == 0;
}

static int descriptor_is_memory_file(int fd) {
  char path[32] = "/proc/self/fd/";
  char digits[12];
  int count = 0;
  unsigned value = (unsigned)fd;
  do {
    digits[count++] = (char)('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t at = strlen(path);
  while (count > 0) path[at++] = digits[--count];
  path[at] = '\0';
  return names_memory_file(path);
}

static int refused(void) {
  errno = refusal;
  return -1;
}

int execve(const char* path, char* const argv[], char* const envp[]) {
  if (names_memory_file(path)) return refused();
  return (int)syscall(SYS_execve, path, argv, envp);
}

int execveat(int dirfd, const char* path, char* const argv[], char* const envp[], int flags) {
  const int by_descriptor = (flags & AT_EMPTY_PATH) != 0 && path[0] == '\0';
  if (by_descriptor ? descriptor_is_memory_file(dirfd) : path[0] == '/' && names_memory_file(path)) return refused();
  return (int)syscall(SYS_execveat, dirfd, path, argv, envp, flags);
}

int fexecve(int fd, char* const argv[], char* const envp[]) {
  if (descriptor_is_memory_file(fd)) return refused();
  return (int)syscall(SYS_execveat, fd, "", argv, envp, AT_EMPTY_PATH);
}
