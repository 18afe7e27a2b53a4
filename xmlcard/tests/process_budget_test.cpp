// The process's budget for XML cards is shared: what one card's parser holds
// leaves less for another parsed at the same time, and comes back when it
// is freed.
#include <gtest/gtest.h>

#include <cstdlib>

#include <xercesc/util/OutOfMemoryException.hpp>

#include "bounded_memory.h"
#include "process_budget.h"

namespace {

using xmlcard::BoundedMemoryManager;
using xmlcard::ProcessBudget;

TEST(ProcessBudget, ParsersAtOnceShareOneBudget) {
  setenv("QRX_XML_MEMORY_MB", "16", 1);
  const uint64_t bytes = 1000;  // each card's size so far: its own cap is the floor
  BoundedMemoryManager first(&bytes), second(&bytes);
  unsetenv("QRX_XML_MEMORY_MB");
  const uint64_t before = ProcessBudget::instance().held();
  void* a = first.allocate(10 << 20);
  EXPECT_THROW(second.allocate(10 << 20), xercesc::OutOfMemoryException);
  EXPECT_TRUE(second.processExceeded());
  EXPECT_FALSE(second.exceeded()) << "its own cap was not reached";
  first.deallocate(a);
  void* b = second.allocate(10 << 20);
  EXPECT_EQ(ProcessBudget::instance().held(), before + (10 << 20));
  second.deallocate(b);
  EXPECT_EQ(ProcessBudget::instance().held(), before);
}

TEST(ProcessBudget, SettingOutsideItsRangeGivesTheDefault) {
  struct Case { const char* value; uint64_t mib; };
  const Case cases[] = {{nullptr, 1024}, {"64", 64}, {"15", 1024}, {"abc", 1024}, {"64k", 1024}, {"1048577", 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    if (c.value)
      setenv("QRX_XML_MEMORY_MB", c.value, 1);
    else
      unsetenv("QRX_XML_MEMORY_MB");
    EXPECT_EQ(ProcessBudget::limitFromEnvironment(), c.mib << 20);
  }
  unsetenv("QRX_XML_MEMORY_MB");
}

}  // namespace
