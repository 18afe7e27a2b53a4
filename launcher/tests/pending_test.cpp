// The ordered pending list of a watch with several trigger sources: the
// stepped insert refuses a file name already pending and keeps an adapter
// name twice, and a watch with a time trigger appends whatever the names.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/config/qslfile.h"
#include "launcher/core/globals.h"
#include "launcher/dispatch/pending.h"
#include "launcher/dispatch/threadparam.h"
#include "launcher/core/thread.h"
#include "launcher/dispatch/triggers.h"

namespace {

class PendingList : public ::testing::Test {
 protected:
  void SetUp() override {
    watch_.wInputCount = 2;
    watch_.wOutputCount = 1;
    watch_.lpInputCards = inputs_;
    watch_.lpOutputCards = &output_;
    for (MAPINPUTCARDS& c : inputs_) c.bTrigger = 1;
    watches_ = &watch_;
    se.lpWatches = &watches_;
    se.dwCount = 1;
    TIMETORUN& t = ttr[0];
    t.pPendingHead = t.pPendingTail = t.pQueueHead = t.pQueueTail = nullptr;
    t.dwPending = 0;
    t.dwInstances = 0;
    t.bSingleTrigger = 0;
    t.bTimeTrigger = 0;
    t.hMapObject = nullptr;
  }
  void TearDown() override {
    TIMETORUN& t = ttr[0];
    while (THREADPARAM* p = t.pPendingHead) {
      UnlinkPendingThread(p, 0);
      FreeThreadParam(p);
      std::free(p);
    }
    se.lpWatches = nullptr;
    se.dwCount = 0;
  }
  // Links an instance whose first trigger card arrived under `name`.
  THREADPARAM* Link(const char* name, uint16_t type) {
    THREADPARAM local{};
    if (!AllocThreadParam(&local, 2, 1)) return nullptr;
    FillThreadParam(&local, 0, 0);
    std::strcpy(local.lpIO[0].szName, name);
    local.lpIO[0].wType = type;
    local.lpIO[0].bPresent = 1;
    return LinkPendingThread(&local, 0);
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (THREADPARAM* p = ttr[0].pPendingHead; p != nullptr; p = p->pNext) out.push_back(p->lpIO[0].szName);
    return out;
  }

  MAPINPUTCARDS inputs_[2]{};
  MAPOUTPUTCARDS output_{};
  EVENT_TRIGGER watch_{};
  EVENT_TRIGGER* watches_ = nullptr;
};

TEST_F(PendingList, FileNameAlreadyPendingIsRefusedAdapterNameIsKept) {
  ASSERT_NE(Link("a.dat", 0), nullptr);
  EXPECT_EQ(Link("a.dat", 0), nullptr) << "the same file would run twice";
  EXPECT_EQ(ttr[0].dwPending, 1u);
  ttr[0].pPendingHead->lpIO[0].wType = 106;  // the pending one is an adapter card
  ASSERT_NE(Link("a.dat", 106), nullptr);
  EXPECT_EQ(Names(), (std::vector<std::string>{"a.dat", "a.dat"}));
  EXPECT_EQ(ttr[0].dwPending, 2u);
}

TEST_F(PendingList, LookUpFindsAPendingNameAndMissesAnother) {
  for (const char* n : {"c", "a", "e", "b", "d"}) ASSERT_NE(Link(n, 0), nullptr) << n;
  EXPECT_EQ(ttr[0].dwPending, 5u);
  THREADPARAM* found = nullptr;
  EXPECT_EQ(FindPendingThreadByName(&found, "zz", 0, 0, 0), 0);
  // Every name linked can be found again by the stepped search.
  for (const std::string& n : Names()) {
    found = nullptr;
    EXPECT_EQ(FindPendingThreadByName(&found, n.c_str(), 0, 0, 0), 1) << n;
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->lpIO[0].szName, n);
  }
}

TEST_F(PendingList, TimeTriggerWatchAppendsWhateverTheName) {
  ttr[0].bTimeTrigger = 1;
  for (const char* n : {"m", "z", "a", "k", "b", "y"}) ASSERT_NE(Link(n, 106), nullptr) << n;
  EXPECT_EQ(Names(), (std::vector<std::string>{"m", "z", "a", "k", "b", "y"}));
}

// An event without wildcard text finds its pending instance by name in a
// watch with unique work files; a watch without live instances asks for a
// new one.
TEST_F(PendingList, EventWithoutTextFindsItsInstanceByName) {
  THREADPARAM* found = nullptr;
  EXPECT_EQ(NewTavrThreadParam(&found, 0, 0, "b", 0), 1) << "no live instance: a new one";
  for (const char* n : {"c", "a", "b"}) ASSERT_NE(Link(n, 0), nullptr) << n;
  ttr[0].bWftNormal = 0;
  EXPECT_EQ(NewTavrThreadParam(&found, 0, 0, "b", 0), 0);
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->lpIO[0].szName, "b");
  EXPECT_EQ(NewTavrThreadParam(&found, 0, 0, "zz", 0), 1);
  ttr[0].bSingleTrigger = 1;
  EXPECT_EQ(NewTavrThreadParam(&found, 0, 0, "b", 0), 1) << "a single trigger source never joins";
  ttr[0].bSingleTrigger = 0;
}

// A worker that has finished its run starts nothing while the server is
// paused or stopping: a ready instance stays pending.
TEST_F(PendingList, FreedWorkerStartsNothingWhilePausedOrStopping) {
  THREADPARAM* p = Link("a.dat", 0);
  ASSERT_NE(p, nullptr);
  p->lpIO[1].bPresent = 1;
  p->bReady = 1;
  p->tDue = 0;
  gnInitedLauncher = 1;
  for (std::atomic<int>* flag : {&gnPauseLauncher, &gnStopLauncher}) {
    *flag = 1;
    EXPECT_FALSE(DispatchFromWorker());
    *flag = 0;
    EXPECT_EQ(ttr[0].dwPending, 1u);
    EXPECT_EQ(ttr[0].pPendingHead, p);
  }
  gnInitedLauncher = 0;
}

TEST(ThreadPriority, WatchPrioritiesSelectLevels) {
  for (int k = 0; k < 6; ++k) nThreadPriority[k] = 10 * (k + 1);
  const int want[] = {30, 10, 20, 30, 40, 50, 30};  // watch priorities 0..6
  for (uint16_t p = 0; p <= 6; ++p) EXPECT_EQ(GetTavrThreadPriority(p), want[p]) << p;
}

}  // namespace
