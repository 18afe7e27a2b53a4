// Keeps a few large freed blocks for reuse (see spare_blocks.h). Small
// blocks go straight back to the C heap. Sanitizer builds keep nothing, so
// that a use after free is still caught.
#include "spare_blocks.h"

#include <malloc.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeep = false;
#else
constexpr bool kKeep = true;
#endif

constexpr size_t kLarge = 64 * 1024;  // smaller blocks are cheap to get anew
constexpr size_t kSlack = 4096;       // a kept block may exceed the ask by this
constexpr int kSlots = 8;             // at most this many blocks are kept

struct Spare {
  void* block = nullptr;
  size_t usable = 0;
};

std::mutex gMutex;
Spare gSpares[kSlots];

}  // namespace

void* TakeZeroedBlock(size_t size) {
  if (kKeep && size >= kLarge) {
    void* found = nullptr;
    {
      std::lock_guard<std::mutex> lock(gMutex);
      for (Spare& s : gSpares) {
        if (s.block != nullptr && s.usable >= size && s.usable - size <= kSlack) {
          found = s.block;
          s = Spare{};
          break;
        }
      }
    }
    if (found != nullptr) return memset(found, 0, size);
  }
  return calloc(1, size);
}

void ReturnBlock(void* block) {
  if (block == nullptr) return;
  const size_t usable = malloc_usable_size(block);
  if (kKeep && usable >= kLarge) {
    std::lock_guard<std::mutex> lock(gMutex);
    for (Spare& s : gSpares) {
      if (s.block == nullptr) {
        s = Spare{block, usable};
        return;
      }
    }
  }
  free(block);
}
