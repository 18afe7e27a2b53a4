// The services table under concurrent use: runs read its slots on their own
// threads while a host installs its slots, so an install must never tear a
// table a reader holds, and two hosts editing different slots at once must
// both keep theirs.
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cardio/maprun_services.h"

namespace {

int ConditionA(int, int) { return 1; }
int ConditionB(int, int) { return 2; }
int NameA(char*, int, int, int, int* len) { *len = 1; return 1; }
int NameB(char*, int, int, int, int* len) { *len = 2; return 1; }

// Readers call through the table as the I/O callbacks do, while another
// thread keeps installing one of two whole tables. Each table a reader
// holds is one of the two, never a mix, and every slot it calls answers.
TEST(MapRunServicesTable, InstallWhileRunsReadNeverTearsATable) {
  const MapRunServices before = *GetMapRunServices();
  MapRunServices a = before, b = before;
  a.AdptTestCondition = ConditionA;
  a.GetAdptString = NameA;
  b.AdptTestCondition = ConditionB;
  b.GetAdptString = NameB;
  SetMapRunServices(&a);

  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0}, calls{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        const MapRunServices* s = GetMapRunServices();
        auto cond = s->AdptTestCondition;
        auto name = s->GetAdptString;
        if (cond == nullptr || name == nullptr) {
          ++mixed;
          continue;
        }
        int len = 0;
        name(nullptr, 0, 2, 0, &len);
        if (cond(6, 0) != len) ++mixed;
        ++calls;
      }
    });
  for (int i = 0; i < 2000; ++i) SetMapRunServices(i % 2 ? &a : &b);
  // Let every reader call through the table at least a few times.
  while (calls.load() < 100) std::this_thread::yield();
  stop = true;
  for (auto& t : readers) t.join();
  SetMapRunServices(&before);
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(GetMapRunServices()->AdptTestCondition, before.AdptTestCondition);
}

// Two hosts fill different empty slots at the same moment, as the run
// driver and the event server's start-up may: both slots end up filled.
TEST(MapRunServicesTable, ConcurrentEditsOfDifferentSlotsBothLand) {
  const MapRunServices before = *GetMapRunServices();
  for (int round = 0; round < 200; ++round) {
    MapRunServices empty{};
    SetMapRunServices(&empty);
    std::thread one([] {
      EditMapRunServices([](MapRunServices* s, void*) {
        if (s->AdptTestCondition == nullptr) s->AdptTestCondition = ConditionA;
      }, nullptr);
    });
    std::thread two([] {
      EditMapRunServices([](MapRunServices* s, void*) {
        if (s->GetAdptString == nullptr) s->GetAdptString = NameA;
      }, nullptr);
    });
    one.join();
    two.join();
    ASSERT_EQ(GetMapRunServices()->AdptTestCondition, ConditionA) << round;
    ASSERT_EQ(GetMapRunServices()->GetAdptString, NameA) << round;
  }
  SetMapRunServices(&before);
}

}  // namespace
