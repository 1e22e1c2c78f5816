#include "zelk/process/sandbox_seccomp.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/net.h>
#include <linux/seccomp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zelk/base/file_io.h"

namespace zelk::process {
namespace {

using Code = std::vector<sock_filter>;

// The system-call numbers the filter looks at, for one calling convention.
// -1: the convention has no such call.
struct CallTable {
  uint32_t audit_arch;
  int socket;
  int socketpair;
  int socketcall;
  bool x32_calls;  // calls with the x32 bit set arrive under this convention
};

constexpr int kIoUringSetup = 425;  // the same number under every convention
constexpr uint32_t kX32Bit = 0x40000000;

// This machine's own convention first, then the ones its programs may also call by.
#if defined(__x86_64__)
constexpr CallTable kConventions[] = {{AUDIT_ARCH_X86_64, 41, 53, -1, true}, {AUDIT_ARCH_I386, 359, 360, 102, false}};
#elif defined(__aarch64__)
constexpr CallTable kConventions[] = {{AUDIT_ARCH_AARCH64, 198, 199, -1, false}, {AUDIT_ARCH_ARM, 281, 288, -1, false}};
#else
constexpr std::span<const CallTable> kConventions;
#endif

constexpr uint32_t kArgLow(int n) {
  // The low half of a 64-bit argument, where an int argument lives (the
  // kernel drops the high half).
  return static_cast<uint32_t>(offsetof(seccomp_data, args) + 8 * n +
                               (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4));
}

Code load(uint32_t offset) { return {BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)}; }
Code ret(uint32_t action) { return {BPF_STMT(BPF_RET | BPF_K, action)}; }
Code refuse(int error) { return ret(SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)); }
Code allow() { return ret(SECCOMP_RET_ALLOW); }

Code operator+(Code a, const Code& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs `then` (which ends in a return) when the accumulator compares so with
// `k`, and goes on after it otherwise.
Code when(uint16_t comparison, uint32_t k, const Code& then) {
  return Code{BPF_JUMP(BPF_JMP | comparison | BPF_K, k, 0, static_cast<uint8_t>(then.size()))} + then;
}
Code when_equal(int k, const Code& then) { return k < 0 ? Code{} : when(BPF_JEQ, static_cast<uint32_t>(k), then); }

Code calls_of(const CallTable& table) {
  Code code = load(offsetof(seccomp_data, nr));
  if (table.x32_calls) code = code + when(BPF_JGE, kX32Bit, refuse(ENOSYS));
  code = code + when_equal(table.socket, load(kArgLow(0)) + when_equal(AF_UNIX, refuse(EACCES)) + allow());
  // A datagram pair (SOCK_RAW makes one too) can be connected to any named socket.
  code = code + when_equal(table.socketpair, load(kArgLow(1)) + Code{BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf)} +
                                                 when_equal(SOCK_STREAM, allow()) +
                                                 when_equal(SOCK_SEQPACKET, allow()) + refuse(EACCES));
  // socketcall's arguments lie in memory the filter cannot read: making a
  // socket or a pair through it is refused whatever the family.
  code = code + when_equal(table.socketcall, load(kArgLow(0)) + when_equal(SYS_SOCKET, refuse(EACCES)) +
                                                 when_equal(SYS_SOCKETPAIR, refuse(EACCES)) + allow());
  code = code + when_equal(kIoUringSetup, refuse(ENOSYS));
  return code + allow();
}

}  // namespace

std::optional<std::string> unix_socket_filter_program() {
  const std::span<const CallTable> conventions(kConventions);
  if (conventions.empty()) return std::nullopt;
  Code code;
  for (const CallTable& table : conventions) {
    code = code + load(offsetof(seccomp_data, arch)) + when(BPF_JEQ, table.audit_arch, calls_of(table));
  }
  // No other convention can reach this machine's kernel.
  code = code + ret(SECCOMP_RET_KILL_PROCESS);
  return std::string(reinterpret_cast<const char*>(code.data()), code.size() * sizeof(sock_filter));
}

std::optional<std::string> call_refusing_filter_program(int call, int error) {
  const std::span<const CallTable> conventions(kConventions);
  if (conventions.empty()) return std::nullopt;
  const Code code = load(offsetof(seccomp_data, arch)) +
                    when(BPF_JEQ, conventions.front().audit_arch,
                         load(offsetof(seccomp_data, nr)) + when_equal(call, refuse(error)) + allow()) +
                    allow();
  return std::string(reinterpret_cast<const char*>(code.data()), code.size() * sizeof(sock_filter));
}

std::expected<std::optional<UniqueFd>, ProcessError> open_unix_socket_filter() {
  const std::optional<std::string> program = unix_socket_filter_program();
  if (!program) return std::optional<UniqueFd>();
  auto failed = [](int error) {
    return std::unexpected(ProcessError::io("writing sandbox system-call filter", IoFailure::from_os(error)));
  };
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return failed(errno);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // The program fits in any pipe's buffer; should it not, the write stops
  // rather than waits for a reader that has not started yet.
  if (::fcntl(writer.get(), F_SETFL, O_NONBLOCK) != 0) return failed(errno);
  if (auto written = base::write_all(writer.get(), *program); !written) return failed(written.error().value());
  // With the writer closed the reader sees the program and then its end,
  // which is how far bubblewrap reads.
  writer.reset();
  return std::optional<UniqueFd>(std::move(reader));
}

}  // namespace zelk::process
