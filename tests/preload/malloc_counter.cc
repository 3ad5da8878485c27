// SPDX-License-Identifier: Apache-2.0
// Preloaded into the executor by a test: counts every allocation call and,
// when the executor ends normally, appends the count to the file named by
// FASTPROBE_MALLOC_COUNT_FILE. Other programs that inherit the preload
// (the plugins) count but report nothing.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

namespace {
unsigned long allocation_calls = 0;
}

void* malloc(size_t size) {
  ++allocation_calls;
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  ++allocation_calls;
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  ++allocation_calls;
  return __libc_realloc(pointer, size);
}
void* memalign(size_t alignment, size_t size) {
  ++allocation_calls;
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  ++allocation_calls;
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** result, size_t alignment, size_t size) {
  ++allocation_calls;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == nullptr) return ENOMEM;
  *result = pointer;
  return 0;
}
void free(void* pointer) { __libc_free(pointer); }
}

__attribute__((destructor)) static void report_allocation_calls() {
  const char* path = getenv("FASTPROBE_MALLOC_COUNT_FILE");
  if (path == nullptr || std::strcmp(program_invocation_short_name, "fastprobe") != 0) return;
  char line[32];
  const int length = std::snprintf(line, sizeof line, "%lu\n", allocation_calls);
  const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (write(fd, line, static_cast<size_t>(length)) != length) {
  }
  close(fd);
}
