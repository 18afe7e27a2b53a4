// Syncs shared by the callers that ask at once: every caller returns after
// a sync that began after it asked, those that waited share one, a lone
// caller pays one, and a failed sync is the answer of everyone it may have
// covered while a later caller gets a sync of its own; an entry made ahead
// of its wait is served by whatever sync began after it.
#include "sysio/group_sync.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace {

// The sync under test: the first call waits until `gWaitFor` callers have
// asked (a bounded wait on that condition), so that all others arrive while
// it runs; the call numbered `gFailCall` (from 1) fails with EIO.
sysio::GroupSync* gGroup = nullptr;
std::atomic<uint64_t> gWaitFor{0};
std::atomic<int> gCalls{0}, gFailCall{0};
std::atomic<int> gAskedWhenLastBegan{0};

int HeldSync(int) {
  const int call = ++gCalls;
  if (call == 1)
    for (int i = 0; i < 60000 && gGroup->Asked() < gWaitFor.load(); ++i) usleep(1000);
  gAskedWhenLastBegan = static_cast<int>(gGroup->Asked());
  return call == gFailCall.load() ? EIO : 0;
}

struct Callers {
  explicit Callers(int failCall) {
    gCalls = 0;
    gFailCall = failCall;
  }
  // `n` callers at once: the first alone, the others once its sync runs;
  // the results in order of the threads.
  std::vector<int> AtOnce(sysio::GroupSync* group, int n) {
    gGroup = group;
    gWaitFor = static_cast<uint64_t>(n);
    std::vector<int> results(static_cast<size_t>(n), -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&, i] { results[static_cast<size_t>(i)] = group->Sync(0); });
      for (int wait = 0; i == 0 && wait < 60000 && gCalls.load() == 0; ++wait) usleep(1000);
    }
    for (std::thread& t : threads) t.join();
    return results;
  }
};

TEST(GroupSync, CallersThatWaitShareOneSyncAndALoneOnePaysOne) {
  sysio::GroupSync group(&HeldSync);
  Callers run(0);
  const std::vector<int> results = run.AtOnce(&group, 12);
  for (const int rc : results) EXPECT_EQ(rc, 0);
  EXPECT_EQ(group.Made(), 2u) << "the callers that waited did not share the next sync";
  EXPECT_EQ(gAskedWhenLastBegan.load(), 12) << "the shared sync began before every waiter had asked";
  gWaitFor = 0;
  EXPECT_EQ(group.Sync(0), 0);
  EXPECT_EQ(group.Made(), 3u) << "a lone caller waits for a sync of its own, at once";
}

TEST(GroupSync, AFailedSyncAnswersEveryoneItMayHaveCovered) {
  sysio::GroupSync group(&HeldSync);
  // The first sync ends well, the second (shared by all who waited) fails:
  // every waiter hears it; a caller after it gets a sync that ends well.
  Callers run(2);
  const std::vector<int> results = run.AtOnce(&group, 8);
  int failed = 0;
  for (const int rc : results) failed += rc == EIO ? 1 : 0;
  EXPECT_EQ(results[0], 0) << "the first sync ended well";
  EXPECT_EQ(failed, 7) << "a waiter was told a failed sync covered it well";
  gWaitFor = 0;
  EXPECT_EQ(group.Sync(0), 0);
  EXPECT_EQ(group.Made(), 3u);
}

// Entries made well before they are needed on disk: a sync another caller
// began after the entry serves it, so that it pays none of its own; one
// that began before it does not. A failure answers the entries it may have
// lost, however late they ask, and only those: not one a sync that ended
// well before it carried (even after a second failure), and every one
// begun before it, even when numbered after it (its bytes may have been in
// the failed write-back, which a later sync no longer reports).
TEST(GroupSync, AnEntryMadeAheadIsServedByAnySyncThatBeganAfterItAndHearsOnlyItsFailures) {
  sysio::GroupSync group(&HeldSync);
  Callers run(0);
  gGroup = &group;
  gWaitFor = 0;
  auto entered = [&] {
    sysio::GroupSync::Entry e = group.Begin();
    group.Enter(&e);
    return e;
  };
  const sysio::GroupSync::Entry early = entered();
  EXPECT_EQ(group.Sync(0), 0);  // another caller's sync, begun after `early`
  EXPECT_EQ(group.Made(), 1u);
  EXPECT_EQ(group.SyncEntered(0, early), 0);
  EXPECT_EQ(group.Made(), 1u) << "an entry a sync already carried paid a sync of its own";
  const sysio::GroupSync::Entry late = entered();
  EXPECT_EQ(group.SyncEntered(0, late), 0);
  EXPECT_EQ(group.Made(), 2u) << "an entry made after the last sync was not synced";

  // Syncs 3 and 5 fail, 4 ends well.
  gFailCall = 3;
  const sysio::GroupSync::Entry lost = entered();
  EXPECT_EQ(group.Sync(0), EIO);
  // Begun before the failure, numbered only after it.
  sysio::GroupSync::Entry straddling = group.Begin();
  gFailCall = 5;
  const sysio::GroupSync::Entry carried = entered();
  EXPECT_EQ(group.SyncEntered(0, carried), 0) << "an entry made after a failure did not get a sync of its own";
  EXPECT_EQ(group.Made(), 4u);
  const sysio::GroupSync::Entry lostAgain = entered();
  EXPECT_EQ(group.Sync(0), EIO);
  group.Enter(&straddling);
  EXPECT_EQ(group.SyncEntered(0, lost), EIO) << "an entry a failed sync may have lost was told it is on disk";
  EXPECT_EQ(group.SyncEntered(0, lostAgain), EIO);
  EXPECT_EQ(group.SyncEntered(0, straddling), EIO)
      << "an entry begun before a failure and numbered after it was told it is on disk";
  EXPECT_EQ(group.SyncEntered(0, carried), 0) << "an entry a sync that ended well carried heard a later failure";
  EXPECT_EQ(group.SyncEntered(0, early), 0);
  EXPECT_EQ(group.Made(), 5u) << "a late ask made a sync";
}

}  // namespace
