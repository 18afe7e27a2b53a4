// Zero-filled heap blocks handed across interfaces. Blocks carry no header so
// that receivers can release them with free(); the zero fill of a grown tail
// relies on the allocator's usable size, which covers everything that was
// ever handed out in the block.
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include "platform/qrixpi.h"

extern "C" {

QRX_EXPORT void* GlobalAllocPtr(unsigned /*flags*/, size_t size) {
  void* block = malloc(size == 0 ? 1 : size);
  if (block != nullptr) memset(block, 0, malloc_usable_size(block));
  return block;
}

QRX_EXPORT void* UGlobalReAllocPtr(void* block, size_t size, unsigned flags) {
  if (block == nullptr) return GlobalAllocPtr(flags, size);
  if (size == 0) size = 1;
  const size_t oldUsable = malloc_usable_size(block);
  auto* grown = static_cast<unsigned char*>(realloc(block, size));
  if (grown == nullptr) return nullptr;
  // Everything past the caller's contents must read as zero: past the old
  // block when it grew, past the new size when it shrank (so a later growth
  // in place cannot bring old bytes back).
  const size_t newUsable = malloc_usable_size(grown);
  const size_t keep = oldUsable < size ? oldUsable : size;
  if (newUsable > keep) memset(grown + keep, 0, newUsable - keep);
  return grown;
}

}  // extern "C"
