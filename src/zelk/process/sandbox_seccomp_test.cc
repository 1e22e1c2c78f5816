#include "zelk/process/sandbox_seccomp.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::process {
namespace {

// What the kernel does with one call under `program`, worked out as it
// would: the classic BPF instructions the filter is made of, over the call's
// seccomp_data. An instruction outside that set fails the test.
uint32_t run_filter(const std::string& program, const seccomp_data& call) {
  std::vector<sock_filter> code(program.size() / sizeof(sock_filter));
  std::memcpy(code.data(), program.data(), code.size() * sizeof(sock_filter));
  uint32_t a = 0;
  for (std::size_t pc = 0; pc < code.size(); ++pc) {
    const sock_filter& i = code[pc];
    switch (i.code) {
      case BPF_LD | BPF_W | BPF_ABS:
        std::memcpy(&a, reinterpret_cast<const char*>(&call) + i.k, sizeof a);
        break;
      case BPF_ALU | BPF_AND | BPF_K:
        a &= i.k;
        break;
      case BPF_JMP | BPF_JEQ | BPF_K:
        pc += a == i.k ? i.jt : i.jf;
        break;
      case BPF_JMP | BPF_JGE | BPF_K:
        pc += a >= i.k ? i.jt : i.jf;
        break;
      case BPF_RET | BPF_K:
        return i.k;
      default:
        ADD_FAILURE() << "instruction " << i.code << " at " << pc;
        return 0;
    }
  }
  ADD_FAILURE() << "the filter ran off its end";
  return 0;
}

#if defined(__x86_64__)
// Every road to a Unix socket of every calling convention a program on this
// machine can use, and calls that must go through.
TEST(UnixSocketFilter, RefusesUnixSocketsUnderEveryCallingConvention) {
  const std::optional<std::string> program = unix_socket_filter_program();
  ASSERT_TRUE(program.has_value());
  constexpr uint32_t kAllow = SECCOMP_RET_ALLOW;
  constexpr uint32_t kAccess = SECCOMP_RET_ERRNO | EACCES;
  constexpr uint32_t kNoSys = SECCOMP_RET_ERRNO | ENOSYS;
  struct Case {
    const char* what;
    uint32_t arch;
    int nr;
    uint64_t arg0;
    uint64_t arg1;
    uint32_t expected;
  };
  const Case cases[] = {
      {"socket(AF_UNIX)", AUDIT_ARCH_X86_64, 41, AF_UNIX, SOCK_STREAM, kAccess},
      {"socket(AF_UNIX) with high bits the kernel drops", AUDIT_ARCH_X86_64, 41, 0xffffffff00000000 | AF_UNIX,
       SOCK_DGRAM, kAccess},
      {"socket(AF_INET)", AUDIT_ARCH_X86_64, 41, AF_INET, SOCK_STREAM, kAllow},
      {"socketpair stream", AUDIT_ARCH_X86_64, 53, AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, kAllow},
      {"socketpair seqpacket", AUDIT_ARCH_X86_64, 53, AF_UNIX, SOCK_SEQPACKET, kAllow},
      {"socketpair datagram", AUDIT_ARCH_X86_64, 53, AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, kAccess},
      {"socketpair raw (a datagram pair)", AUDIT_ARCH_X86_64, 53, AF_UNIX, SOCK_RAW, kAccess},
      {"io_uring_setup", AUDIT_ARCH_X86_64, 425, 8, 0, kNoSys},
      {"x32 socket", AUDIT_ARCH_X86_64, 0x40000000 | 41, AF_UNIX, SOCK_STREAM, kNoSys},
      {"x32 read", AUDIT_ARCH_X86_64, 0x40000000, 0, 0, kNoSys},
      {"read", AUDIT_ARCH_X86_64, 0, 0, 0, kAllow},
      {"connect", AUDIT_ARCH_X86_64, 42, 3, 0, kAllow},
      {"i386 socket(AF_UNIX)", AUDIT_ARCH_I386, 359, AF_UNIX, SOCK_STREAM, kAccess},
      {"i386 socket(AF_INET)", AUDIT_ARCH_I386, 359, AF_INET, SOCK_STREAM, kAllow},
      {"i386 socketpair datagram", AUDIT_ARCH_I386, 360, AF_UNIX, SOCK_DGRAM, kAccess},
      {"i386 socketpair stream", AUDIT_ARCH_I386, 360, AF_UNIX, SOCK_STREAM, kAllow},
      {"i386 socketcall(SYS_SOCKET)", AUDIT_ARCH_I386, 102, SYS_SOCKET, 0x1000, kAccess},
      {"i386 socketcall(SYS_SOCKETPAIR)", AUDIT_ARCH_I386, 102, SYS_SOCKETPAIR, 0x1000, kAccess},
      {"i386 socketcall(SYS_CONNECT)", AUDIT_ARCH_I386, 102, SYS_CONNECT, 0x1000, kAllow},
      {"i386 io_uring_setup", AUDIT_ARCH_I386, 425, 8, 0, kNoSys},
      {"i386 x86_64's socket number", AUDIT_ARCH_I386, 41, AF_UNIX, 0, kAllow},  // dup on i386
      {"another machine's calls", AUDIT_ARCH_AARCH64, 198, AF_UNIX, SOCK_STREAM, SECCOMP_RET_KILL_PROCESS},
  };
  for (const Case& c : cases) {
    seccomp_data call{};
    call.nr = c.nr;
    call.arch = c.arch;
    call.args[0] = c.arg0;
    call.args[1] = c.arg1;
    EXPECT_EQ(run_filter(*program, call), c.expected) << c.what;
  }
}
#endif

// Runs `body` in a fork of this process and returns what it returned there,
// or how the child ended when it did not get so far.
std::string told_by_a_child(const std::function<std::string()>& body) {
  int results[2];
  if (::pipe(results) != 0) return "<no pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(results[0]);
    const std::string told = body();
    (void)!::write(results[1], told.data(), told.size());
    ::_exit(0);
  }
  ::close(results[1]);
  std::string told;
  char buffer[4096];
  for (ssize_t n; pid > 0 && (n = ::read(results[0], buffer, sizeof buffer)) > 0;) {
    told.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(results[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return "<no child>";
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<ended with status " + std::to_string(status) + ">";
  return told;
}

// The filter loaded in a process of this machine, as bubblewrap loads it:
// the refusals come back as errors, everything else works.
TEST(UnixSocketFilter, HoldsInAProcessThatLoadsIt) {
  const std::optional<std::string> program = unix_socket_filter_program();
  if (!program) GTEST_SKIP() << "no filter for this machine";
  const std::string told = told_by_a_child([&] {
    if (!zelk::testing::load_seccomp_filter(*program)) return std::string("<filter not loaded>");
    auto outcome = [](long rc) { return std::to_string(rc >= 0 ? 0 : errno) + " "; };
    int pair[2];
    return outcome(::socket(AF_UNIX, SOCK_STREAM, 0)) + outcome(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) +
           outcome(::socket(AF_INET, SOCK_STREAM, 0)) + outcome(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair)) +
           outcome(::socketpair(AF_UNIX, SOCK_DGRAM, 0, pair)) + outcome(::syscall(425, 8, nullptr));
  });
  std::string expected;
  for (const int error : {EACCES, EACCES, 0, 0, EACCES, ENOSYS}) expected += std::to_string(error) + " ";
  EXPECT_EQ(told, expected);
}

// What bubblewrap reads from the descriptor to its end, without waiting on
// anyone: the program, and nothing more. Where the system refuses memory
// files (a container's profile refusing memfd_create with EPERM, ENOSYS or
// EMFILE), the filter is handed over all the same.
TEST(UnixSocketFilter, IsHandedOverAsADescriptorReadToItsEnd) {
  const std::optional<std::string> expected = unix_socket_filter_program();
  if (!expected) GTEST_SKIP() << "no filter for this machine";
  for (const int refusal : {0, EPERM, ENOSYS, EMFILE}) {
    SCOPED_TRACE(refusal);
    const std::string told = told_by_a_child([&] {
      if (refusal != 0) {
        const std::optional<std::string> refusing = call_refusing_filter_program(SYS_memfd_create, refusal);
        if (!zelk::testing::load_seccomp_filter(*refusing) || ::syscall(SYS_memfd_create, "probe", 0) != -1 ||
            errno != refusal) {
          return std::string("<memory files not refused>");
        }
      }
      auto opened = open_unix_socket_filter();
      if (!opened) return "error: " + opened.error().message();
      if (!*opened) return std::string("no filter");
      const int fd = (*opened)->get();
      std::string got = (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0 ? "cloexec " : "inherited ";
      got += ::write(fd, "x", 1) == -1 ? "read-only " : "writable ";
      ::fcntl(fd, F_SETFL, O_NONBLOCK);
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) return got + (errno == EAGAIN ? "<would wait>" : "<read failed>");
        got.append(buffer, static_cast<std::size_t>(n));
      }
      return got;
    });
    EXPECT_EQ(told, "cloexec read-only " + *expected);
  }
}

}  // namespace
}  // namespace zelk::process
