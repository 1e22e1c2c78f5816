// A shortage of memory on demand, preloaded into zelk by the tests that need
// one: while the file that ZELK_TEST_MEMORY_SHORTAGE_FILE names exists, every
// allocation through operator new of at least ZELK_TEST_MEMORY_SHORTAGE_BYTES
// bytes (65536 unless set) throws std::bad_alloc, as large allocations fail
// first when a process runs out of address space. Every form of operator new
// and delete is replaced, so that what one allocates the other frees.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <new>

namespace {

// Read once at load, before zelk overwrites its initial environment block.
char shortage_file[4096];
std::size_t least_bytes = 65536;

__attribute__((constructor)) void read_settings() {
  if (const char* file = getenv("ZELK_TEST_MEMORY_SHORTAGE_FILE"); file != nullptr) {
    for (std::size_t i = 0; file[i] != '\0' && i + 1 < sizeof shortage_file; ++i) shortage_file[i] = file[i];
  }
  if (const char* bytes = getenv("ZELK_TEST_MEMORY_SHORTAGE_BYTES"); bytes != nullptr) {
    least_bytes = static_cast<std::size_t>(strtoull(bytes, nullptr, 10));
  }
}

bool short_of_memory(std::size_t size) {
  return shortage_file[0] != '\0' && size >= least_bytes && access(shortage_file, F_OK) == 0;
}

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  void* memory = nullptr;
  if (!short_of_memory(size)) {
    if (size == 0) size = 1;
    if (alignment <= alignof(std::max_align_t)) {
      memory = malloc(size);
    } else if (posix_memalign(&memory, alignment, size) != 0) {
      memory = nullptr;
    }
  }
  if (memory == nullptr && !nothrow) throw std::bad_alloc();
  return memory;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size, 0, false); }
void* operator new[](std::size_t size) { return allocate(size, 0, false); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0, true); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0, true); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment), false);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment), true);
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<std::size_t>(alignment), true);
}

void operator delete(void* memory) noexcept { free(memory); }
void operator delete[](void* memory) noexcept { free(memory); }
void operator delete(void* memory, std::size_t) noexcept { free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { free(memory); }
void operator delete(void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, std::align_val_t) noexcept { free(memory); }
void operator delete(void* memory, std::size_t, std::align_val_t) noexcept { free(memory); }
void operator delete[](void* memory, std::size_t, std::align_val_t) noexcept { free(memory); }
void operator delete(void* memory, std::align_val_t, const std::nothrow_t&) noexcept { free(memory); }
void operator delete[](void* memory, std::align_val_t, const std::nothrow_t&) noexcept { free(memory); }
