// The bounded memory manager of a card's parser (see bounded_memory.h).
#include "bounded_memory.h"

#include "process_budget.h"

#include <cstdlib>

#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>

namespace xmlcard {

namespace {
// Each block starts with its size, kept at an alignment any type can use.
constexpr size_t kHeader = alignof(std::max_align_t);
}  // namespace

BoundedMemoryManager::BoundedMemoryManager(const uint64_t* cardBytes)
    : cardBytes_(cardBytes), processLimit_(ProcessBudget::limitFromEnvironment()) {}

xercesc::MemoryManager* BoundedMemoryManager::getExceptionMemoryManager() {
  // Exceptions may outlive the parse: they take the process's manager.
  return xercesc::XMLPlatformUtils::fgMemoryManager;
}

uint64_t BoundedMemoryManager::limit() const {
  const uint64_t scaled = (cardBytes_ ? *cardBytes_ : 0) * kParserMemoryPerByte;
  return scaled > kParserMemoryFloor ? scaled : kParserMemoryFloor;
}

void* BoundedMemoryManager::allocate(XMLSize_t size) {
  if (size > limit() || held_ + size > limit()) {
    exceeded_ = true;
    throw xercesc::OutOfMemoryException();
  }
  if (!ProcessBudget::instance().take(size, processLimit_)) {
    processExceeded_ = true;
    throw xercesc::OutOfMemoryException();
  }
  auto* block = static_cast<unsigned char*>(std::malloc(kHeader + size));
  if (!block) {
    ProcessBudget::instance().give(size);
    throw xercesc::OutOfMemoryException();
  }
  *reinterpret_cast<size_t*>(block) = size;
  held_ += size;
  return block + kHeader;
}

void BoundedMemoryManager::deallocate(void* p) {
  if (!p) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  const size_t size = *reinterpret_cast<size_t*>(block);
  held_ -= size;
  ProcessBudget::instance().give(size);
  std::free(block);
}

}  // namespace xmlcard
