// Allocation counting by interposing the C allocator in the benchmark
// program: each entry counts and forwards to the C library's own allocator.
// operator new goes through malloc, so it is counted as well.
#include "bench/foundation/alloc_counter.h"

#include <atomic>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void __libc_free(void*);
}

namespace {
std::atomic<size_t> gAllocations{0};
}

extern "C" {

void* malloc(size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}

void* calloc(size_t count, size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, n);
}

void* realloc(void* p, size_t n) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

void free(void* p) { __libc_free(p); }

}  // extern "C"

namespace qrx::bench {

size_t AllocationCount() { return gAllocations.load(std::memory_order_relaxed); }

}  // namespace qrx::bench
