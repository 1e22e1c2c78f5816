#include "zelk/process/sealed_memory_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>

#include "zelk/process/thread_signal_guard.h"

namespace zelk::process {
namespace {

// Kernels that may refuse to run a memory file run one made with this flag;
// older ones do not know it (EINVAL) and run any.
#ifdef MFD_EXEC
constexpr unsigned kMemfdExec = MFD_EXEC;
#else
constexpr unsigned kMemfdExec = 0x0010U;
#endif

}  // namespace

std::expected<UniqueFd, int> make_sealed_memory_file(const char* name, std::string_view bytes, bool executable) {
  const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  UniqueFd fd(::memfd_create(name, flags | (executable ? kMemfdExec : 0U)));
  if (!fd.valid() && executable && errno == EINVAL) fd.reset(::memfd_create(name, flags));
  if (!fd.valid()) return std::unexpected(errno);
  // A file-size limit below the bytes fails the write with EFBIG, and the
  // SIGXFSZ that comes with it would end this process.
  const ThreadSignalGuard file_size_signals(SIGXFSZ);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) != 0) {
    return std::unexpected(errno);
  }
  // path access: reopens a sealed memory file through its own descriptor in /proc
  UniqueFd reader(::open(("/proc/self/fd/" + std::to_string(fd.get())).c_str(), O_RDONLY | O_CLOEXEC));
  if (!reader.valid()) return std::unexpected(errno);
  return reader;
}

}  // namespace zelk::process
