// A shortage of memory on demand, preloaded into zelk by the tests that need
// one. While the file that ZELK_TEST_MEMORY_SHORTAGE_FILE names exists, an
// allocation may fail: through operator new it throws std::bad_alloc, and
// through the cryptographic library's allocator (which this library hands
// its own functions when it loads, before the library allocates anything) it
// returns null. Which allocations fail:
//  - by default, every one of at least ZELK_TEST_MEMORY_SHORTAGE_BYTES bytes
//    (65536 unless set), as large allocations fail first when a process runs
//    out of address space;
//  - with ZELK_TEST_MEMORY_SHORTAGE_FROM=N, every one from the Nth on (1 is
//    the first), counting those of at least that many bytes made since the
//    file was last written;
//  - with ZELK_TEST_MEMORY_SHORTAGE_ONLY=N, the Nth alone.
// In the last two, a file that holds a number when it is written sets N anew,
// so that one run of the program can be taken through many points. With
// ZELK_TEST_MEMORY_SHORTAGE_OF=crypto, only the cryptography library's
// allocations fail (and count).
// Once the file is gone, the first allocation after writes how many were
// counted while it existed to the file's name with ".count" added, so that a
// test learns how far a run's allocations go.
// Every form of operator new and delete is replaced, so that what one
// allocates the other frees.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <exception>
#include <new>

namespace {

// Read once at load, before zelk overwrites its initial environment block.
char shortage_file[4096];
char count_file[4096 + 8];
std::size_t least_bytes = 65536;
enum class Mode { kLarge, kFrom, kOnly };
Mode mode = Mode::kLarge;
bool crypto_only = false;
std::atomic<unsigned long long> nth{0};

std::atomic<unsigned long long> counted{0};
std::atomic<bool> armed{false};
std::atomic<unsigned long long> seen_file{0};

void copy_text(char* to, std::size_t room, const char* from) {
  std::size_t i = 0;
  for (; from[i] != '\0' && i + 1 < room; ++i) to[i] = from[i];
  to[i] = '\0';
}

// Writes how many allocations the shortage counted; no allocation of its own.
void write_count(unsigned long long count) {
  char digits[24];
  int at = sizeof digits;
  digits[--at] = '\n';
  do {
    digits[--at] = static_cast<char>('0' + count % 10);
    count /= 10;
  } while (count != 0);
  const int fd = open(count_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, digits + at, sizeof digits - static_cast<std::size_t>(at));
  close(fd);
}

// The number the shortage file holds, or nothing; no allocation of its own.
bool read_nth(unsigned long long& number) {
  const int fd = open(shortage_file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[24];
  const ssize_t length = read(fd, text, sizeof text);
  close(fd);
  if (length <= 0) return false;
  number = 0;
  for (ssize_t i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) number = number * 10 + (text[i] - '0');
  return text[0] >= '0' && text[0] <= '9';
}

bool short_of_memory(std::size_t size) {
  if (shortage_file[0] == '\0' || size < least_bytes) return false;
  struct stat file;
  if (stat(shortage_file, &file) != 0) {
    if (armed.exchange(false)) write_count(counted.exchange(0));
    seen_file.store(0);
    return false;
  }
  armed.store(true);
  // A file written anew (even with no allocation since it was removed) is a
  // new shortage: counted afresh, from the number it holds.
  const unsigned long long written = (static_cast<unsigned long long>(file.st_mtim.tv_sec) * 1000000000ULL +
                                      static_cast<unsigned long long>(file.st_mtim.tv_nsec)) ^
                                     (static_cast<unsigned long long>(file.st_ino) << 40);
  if (seen_file.exchange(written) != written && mode != Mode::kLarge) {
    counted.store(0);
    if (unsigned long long number = 0; read_nth(number)) nth.store(number);
  }
  if (mode == Mode::kLarge) return true;
  const unsigned long long number = counted.fetch_add(1) + 1;
  return mode == Mode::kFrom ? number >= nth.load() : number == nth.load();
}

void* allocate(std::size_t size, std::size_t alignment, bool nothrow) {
  void* memory = nullptr;
  if (crypto_only || !short_of_memory(size)) {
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

// The cryptographic library's allocator.
void* crypto_malloc(std::size_t size, const char*, int) {
  return short_of_memory(size) ? nullptr : malloc(size);
}
void* crypto_realloc(void* memory, std::size_t size, const char*, int) {
  return short_of_memory(size) ? nullptr : realloc(memory, size);
}
void crypto_free(void* memory, const char*, int) { free(memory); }

// With ZELK_TEST_MEMORY_SHORTAGE_TRACE set, what ends the program by an
// exception nothing caught is shown on standard error, from where it was
// thrown.
[[noreturn]] void show_where_and_abort() {
  void* frames[64];
  const int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, 2);
  abort();
}

__attribute__((constructor)) void read_settings() {
  if (getenv("ZELK_TEST_MEMORY_SHORTAGE_TRACE") != nullptr) {
    void* warm[1];
    (void)backtrace(warm, 1);
    std::set_terminate(show_where_and_abort);
  }
  if (const char* file = getenv("ZELK_TEST_MEMORY_SHORTAGE_FILE"); file != nullptr) {
    copy_text(shortage_file, sizeof shortage_file, file);
    copy_text(count_file, sizeof count_file, file);
    std::size_t end = 0;
    while (count_file[end] != '\0') ++end;
    copy_text(count_file + end, sizeof count_file - end, ".count");
  }
  if (const char* bytes = getenv("ZELK_TEST_MEMORY_SHORTAGE_BYTES"); bytes != nullptr) {
    least_bytes = static_cast<std::size_t>(strtoull(bytes, nullptr, 10));
  }
  if (const char* of = getenv("ZELK_TEST_MEMORY_SHORTAGE_OF"); of != nullptr) {
    crypto_only = of[0] == 'c';
  }
  if (const char* from = getenv("ZELK_TEST_MEMORY_SHORTAGE_FROM"); from != nullptr) {
    mode = Mode::kFrom;
    nth.store(strtoull(from, nullptr, 10));
  } else if (const char* only = getenv("ZELK_TEST_MEMORY_SHORTAGE_ONLY"); only != nullptr) {
    mode = Mode::kOnly;
    nth.store(strtoull(only, nullptr, 10));
  }
  // Found in the program's own libraries, which are loaded by now; a
  // program without the cryptographic library has nothing to hand over.
  using SetMemFunctions = int (*)(void* (*)(std::size_t, const char*, int),
                                  void* (*)(void*, std::size_t, const char*, int), void (*)(void*, const char*, int));
  if (shortage_file[0] == '\0') return;
  if (auto set = reinterpret_cast<SetMemFunctions>(dlsym(RTLD_DEFAULT, "CRYPTO_set_mem_functions")); set != nullptr) {
    set(crypto_malloc, crypto_realloc, crypto_free);
  }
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
