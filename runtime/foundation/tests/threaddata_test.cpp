// Per-thread data: API reference numbers (order, wrap, repeat set-up, threads
// without data) and the status holder of the abort report.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

#include "runtime/foundation/threaddata.h"

namespace {

int RefOfNewThread(bool setUp) {
  int ref = -1;
  std::thread t([&] {
    if (setUp) {
      int* slot = nullptr;
      if (initThreadSpecificData(&slot) != 0) return;
      if (slot == nullptr || *slot != tavrGetApiRef()) return;
    }
    ref = tavrGetApiRef();
  });
  t.join();
  return ref;
}

TEST(ThreadData, ReferencesCountUpAndWrap) {
  EXPECT_EQ(RefOfNewThread(false), 0) << "before any set-up every thread reads 0";
  const int first = RefOfNewThread(true);
  EXPECT_GE(first, 1);
  EXPECT_EQ(RefOfNewThread(true), first + 1);
  EXPECT_EQ(RefOfNewThread(true), first + 2);
  EXPECT_EQ(RefOfNewThread(false), 0) << "a thread without set-up reads 0";

  // Set-up repeated on one thread keeps its slot and takes the next number,
  // running up to 65535 and then starting at 1 again.
  int* slot = nullptr;
  ASSERT_EQ(initThreadSpecificData(&slot), 0);
  int* const mine = slot;
  int previous = *slot;
  bool wrapped = false;
  for (int i = 0; i < 65536; ++i) {
    ASSERT_EQ(initThreadSpecificData(&slot), 0);
    ASSERT_EQ(slot, mine);
    const int expected = previous == 65535 ? 1 : previous + 1;
    ASSERT_EQ(*slot, expected);
    wrapped = wrapped || (previous == 65535 && *slot == 1);
    previous = *slot;
  }
  EXPECT_TRUE(wrapped);
  EXPECT_EQ(tavrGetApiRef(), previous);
  EXPECT_EQ(gnInitTsdIsDone, 1);
  // gmtThreadData is free again after all those set-ups.
  EXPECT_EQ(pthread_mutex_trylock(&gmtThreadData), 0);
  pthread_mutex_unlock(&gmtThreadData);
}

TEST(ThreadData, StatusHolder) {
  TavrThreadStatus a = {"section A", 1, nullptr, nullptr, nullptr};
  TavrThreadStatus b = {"section B", 2, nullptr, nullptr, nullptr};
  EXPECT_EQ(genTsdAlloc(&a), 0) << "no key yet";
  ASSERT_EQ(genTsdKeyCreate(), 0);
  TavrTsdHolder* holder = nullptr;
  EXPECT_EQ(getGenTsd(&holder), 0);
  EXPECT_EQ(setGenTsd(&a), 0) << "no holder yet";
  EXPECT_EQ(genTsdAlloc(nullptr), 0);
  ASSERT_EQ(genTsdAlloc(&a), 1);
  ASSERT_EQ(getGenTsd(&holder), 1);
  TavrTsdHolder* const first = holder;
  EXPECT_EQ(holder->pStatus, &a);
  ASSERT_EQ(genTsdAlloc(&b), 1);
  ASSERT_EQ(getGenTsd(&holder), 1);
  EXPECT_EQ(holder, first) << "the holder is reused";
  EXPECT_EQ(holder->pStatus, &b);
  EXPECT_EQ(setGenTsd(&a), 1);
  EXPECT_EQ(first->pStatus, &a);
  EXPECT_EQ(setGenTsd(nullptr), 0);
  int other = -1;
  std::thread t([&] { other = getGenTsd(&holder); });
  t.join();
  EXPECT_EQ(other, 0) << "holders are per thread";
  EXPECT_EQ(genTsdDestructor(), 0);
  free(first);  // deleting the key does not run its destructor
}

}  // namespace
