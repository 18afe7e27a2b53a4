// The memory one card's parser may hold. Attribute values reach the layer
// only once the parser has expanded them whole, so the expansion budget
// alone would let a tag full of references to a large entity take
// gigabytes first; the parser's own allocations are therefore bounded too,
// and a card that passes the bound fails as out of memory would, with its
// own text. What it holds counts against the process's budget too
// (process_budget.h).
// Threads: the parse's thread (the parser it serves is used by one thread).
#pragma once

#include <cstddef>
#include <cstdint>

#include <xercesc/framework/MemoryManager.hpp>

namespace xmlcard {

// Bytes a card's parser may hold at once, whatever the card's size.
constexpr uint64_t kParserMemoryFloor = 256ull << 20;
// Bytes per byte of the card that a larger card's parser may hold.
constexpr uint64_t kParserMemoryPerByte = 40;

class BoundedMemoryManager final : public xercesc::MemoryManager {
 public:
  // cardBytes: where the card's size so far is counted (read at each
  // allocation, as the card arrives while it is parsed).
  explicit BoundedMemoryManager(const uint64_t* cardBytes);
  BoundedMemoryManager(const BoundedMemoryManager&) = delete;
  BoundedMemoryManager& operator=(const BoundedMemoryManager&) = delete;

  xercesc::MemoryManager* getExceptionMemoryManager() override;
  // Throws xercesc::OutOfMemoryException past the bound (and when malloc fails).
  void* allocate(XMLSize_t size) override;
  void deallocate(void* p) override;

  bool exceeded() const { return exceeded_; }
  uint64_t limit() const;
  // The process's budget had no room (see process_budget.h).
  bool processExceeded() const { return processExceeded_; }
  uint64_t processLimit() const { return processLimit_; }

 private:
  const uint64_t* cardBytes_;
  uint64_t held_ = 0;
  bool exceeded_ = false;
  uint64_t processLimit_;
  bool processExceeded_ = false;
};

}  // namespace xmlcard
