// Kept instance blocks: a block taken again after use comes back zeroed,
// blocks of other sizes are not mixed up, and small blocks are not kept.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "adapters/common/spare_blocks.h"

namespace {

bool AllZero(const void* block, size_t size) {
  const auto* p = static_cast<const unsigned char*>(block);
  for (size_t i = 0; i < size; ++i)
    if (p[i] != 0) return false;
  return true;
}

TEST(SpareBlocks, TakenBlocksAreZeroedWhetherNewOrKept) {
  const size_t sizes[] = {16, 4096, 200 * 1024, 77 * 1024, 300 * 1024};
  for (int round = 0; round < 3; ++round) {
    std::vector<void*> blocks;
    for (size_t size : sizes) {
      void* b = TakeZeroedBlock(size);
      ASSERT_NE(b, nullptr);
      EXPECT_TRUE(AllZero(b, size)) << "size " << size << " round " << round;
      memset(b, 0xA5, size);  // dirty, as a finished call leaves it
      blocks.push_back(b);
    }
    for (void* b : blocks) ReturnBlock(b);
  }
  ReturnBlock(nullptr);
}

TEST(SpareBlocks, ABlockTooSmallForTheAskIsNotHandedOut) {
  void* small = TakeZeroedBlock(100 * 1024);
  ASSERT_NE(small, nullptr);
  ReturnBlock(small);
  void* large = TakeZeroedBlock(400 * 1024);
  ASSERT_NE(large, nullptr);
  EXPECT_NE(large, small);
  memset(large, 1, 400 * 1024);  // would overrun a kept 100 KB block
  ReturnBlock(large);
}

}  // namespace
