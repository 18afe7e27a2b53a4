// Memory functions that keep the old block on failure, and traced forms that
// report allocations and suspicious pointers to the debug log.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "jobs.h"
#include "log.h"

namespace {

// Wraps the C allocation calls so that they can leave lines in the debug log, steered by one
// process-wide bit mask. Bit 1 turns on the lines of malloc_traced, realloc_traced and
// free_traced; bit 2 turns on the low-address check in valid_addr. The calloc, strdup,
// better_realloc and best_realloc forms call WriteDebug whatever the mask holds. The check only
// reports: the wrappers ignore its result and go on with the pointer.
std::atomic<int> gMemTrace{0};

bool Tracing() { return (gMemTrace.load() & 1) != 0; }

bool Check(const void* p, const char* what, const char* file, int line) {
  return valid_addr(p, what, file, line) != 0;
}

}  // namespace

extern "C" {

QRX_EXPORT void* better_realloc(void* block, size_t size, size_t keep) {
  void* grown = block ? realloc(block, size) : nullptr;
  if (grown != nullptr) return grown;
  void* fresh = malloc(size ? size : 1);
  if (fresh == nullptr) return nullptr;
  if (block != nullptr) {
    // Reached when realloc gave nothing. The old block must hold at least the smaller of keep and
    // size: keep 100 with size 400 copies 100 bytes, with size 40 only 40.
    memcpy(fresh, block, keep < size ? keep : size);
    free(block);
  }
  return fresh;
}

QRX_EXPORT int best_realloc(void** block, size_t size, size_t keep) {
  if (block == nullptr) return 0;
  void* p = better_realloc(*block, size, keep);
  // *block is replaced only on success, so after a 0 the caller's pointer is unchanged.
  if (p == nullptr) return 0;
  *block = p;
  return 1;
}

QRX_EXPORT void set_memtrace_opt(int bits) { gMemTrace.store(bits); }

QRX_EXPORT int valid_addr(const void* pointer, const char* what, const char* file, int line) {
  // With bit 2 set, null and addresses up to 999 are reported and 1000 passes; without it every
  // pointer passes.
  if ((gMemTrace.load() & 2) && reinterpret_cast<uintptr_t>(pointer) < 1000) {
    WriteDebug("valid_ptr: invalid pointer %p (in %s, line %d) for %s", pointer, file, line,
               what ? what : "");
    return 0;
  }
  return 1;
}

QRX_EXPORT void* malloc_traced(size_t size, const char* file, int line) {
  void* p = malloc(size);
  if (Tracing()) WriteDebug("malloc_trace:  %d bytes at %p (in %s, line %d).", (int)size, p, file, line);
  return p;
}

QRX_EXPORT void* realloc_traced(void* block, size_t size, const char* file, int line) {
  Check(block, "realloc", file, line);
  char old[32];
  // The address is kept as text because the old pointer may no longer be used once realloc has
  // released it.
  snprintf(old, sizeof old, "%p", block);
  void* p = realloc(block, size);
  if (Tracing())
    WriteDebug("realloc_trace:  %d bytes at %p (in %s, line %d) from %s.", (int)size, p, file, line,
               old);
  return p;
}

QRX_EXPORT void free_traced(void* block, const char* file, int line) {
  Check(block, "free", file, line);
  if (Tracing()) WriteDebug("free_trace: %p freed (in %s, line %d).", block, file, line);
  free(block);
}

QRX_EXPORT void* calloc_traced(size_t count, size_t size, const char* file, int line) {
  void* p = calloc(count, size);
  WriteDebug("calloc_trace:  %d x %d (%d) bytes at %p (in %s, line %d).", (int)count, (int)size,
             (int)(count * size), p, file, line);
  return p;
}

QRX_EXPORT char* _strdup_traced(const char* text, const char* file, int line) {
  Check(text, "strdup", file, line);
  char* p = text ? strdup(text) : nullptr;
  WriteDebug("strdup_trace:  %s at %p (in %s, line %d).", text ? text : "(null)", (void*)p, file, line);
  return p;
}

QRX_EXPORT void* better_realloc_traced(void* block, size_t size, size_t keep, const char* file,
                                       int line) {
  Check(block, "better_realloc", file, line);
  void* p = better_realloc(block, size, keep);
  WriteDebug("better_realloc_trace:  %d bytes at %p (in %s, line %d) from %p.", (int)size, p, file,
             line, block);
  return p;
}

QRX_EXPORT int best_realloc_traced(void** block, size_t size, size_t keep, const char* file,
                                   int line) {
  // Read before the call, since best_realloc overwrites *block on success.
  void* old = block ? *block : nullptr;
  Check(old, "best_realloc", file, line);
  const int ok = best_realloc(block, size, keep);
  WriteDebug("best_realloc_trace:  %d bytes at %p (in %s, line %d) from %p.", (int)size,
             block ? *block : nullptr, file, line, old);
  return ok;
}

}  // extern "C"
