// The guard of extern "C" entries: a throwing body becomes the entry's
// failure with the reason, whatever is thrown; a body that returns is left
// alone.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/entryguard.h"

namespace {

std::string gTold;

void Remember(const std::string& reason) { gTold = reason; }

extern "C" int ThrowsOutOfRange(int n) { return static_cast<int>(std::string("ab").substr(static_cast<size_t>(n)).size()); }
extern "C" int ThrowsInt(int) { throw 42; }

TEST(EntryGuard, WhatIsThrownBecomesTheFailureWithItsReason) {
  const struct {
    const char* name;
    int (*body)(int);
    int arg;
    int expected;
    const char* reason;  // part of the reason told; null: none told
  } cases[] = {
      {"returns", ThrowsOutOfRange, 1, 1, nullptr},
      {"std::exception", ThrowsOutOfRange, 5, -7, "substr"},
      {"not an exception class", ThrowsInt, 0, -7, "unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string told;
    const int rc = base::GuardEntry(
        "TestEntry", [&] { return c.body(c.arg); },
        [&](const std::string& reason) {
          told = reason;
          return -7;
        });
    EXPECT_EQ(rc, c.expected);
    if (c.reason == nullptr) {
      EXPECT_EQ(told, "");
    } else {
      EXPECT_EQ(told.rfind("TestEntry: ", 0), 0u) << told;
      EXPECT_NE(told.find(c.reason), std::string::npos) << told;
    }
  }
}

TEST(EntryGuard, AFailureHandlerThatThrowsStillEndsInTheEntry) {
  const int rc = base::GuardEntry(
      "TestEntry", []() -> int { throw std::runtime_error("first"); },
      [](const std::string&) -> int { throw std::runtime_error("second"); });
  EXPECT_EQ(rc, 0);
  bool ran = false;
  base::GuardEntry("TestEntry", [&] { ran = true; }, [](const std::string&) {});
  EXPECT_TRUE(ran);
}

// The form a descriptor table points at: the entry's own signature, the
// failure value for an exception, the reason to the library's hook.
TEST(EntryGuard, TheGuardedFormOfAnEntry) {
  base::SetEntryFailureHook(Remember);
  gTold.clear();
  EXPECT_EQ((base::Guarded<&ThrowsOutOfRange, -3>::Call(0)), 2);
  EXPECT_EQ(gTold, "");
  EXPECT_EQ((base::Guarded<&ThrowsOutOfRange, -3>::Call(9)), -3);
  EXPECT_NE(gTold.find("substr"), std::string::npos) << gTold;
  EXPECT_EQ((base::Guarded<&ThrowsInt, -4>::Call(0)), -4);
  EXPECT_NE(gTold.find("unknown exception"), std::string::npos) << gTold;
  base::SetEntryFailureHook(nullptr);
  EXPECT_EQ((base::Guarded<&ThrowsInt, -4>::Call(0)), -4);  // no hook: still a failure
}

}  // namespace
