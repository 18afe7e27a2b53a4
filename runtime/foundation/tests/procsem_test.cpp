// Critical sections and process semaphores: the fallback lock, the id range,
// sharing one set between processes without re-initialising it, removal by
// the last closer, exclusion across processes, and a killed holder.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/foundation/foundation.h"
#include "tests/support/subprocess.h"
#include "tests/support/semsets.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

TEST(CriticalSection, NullSelectsTheFallbackLock) {
  EXPECT_EQ(InitializeCriticalSection(nullptr), 0);
  EXPECT_EQ(EnterCriticalSection(nullptr), 0);
  // Another thread entering the fallback lock waits until it is left.
  std::atomic<bool> entered{false};
  std::thread other([&] {
    EnterCriticalSection(nullptr);
    entered = true;
    LeaveCriticalSection(nullptr);
  });
  usleep(50 * 1000);
  EXPECT_FALSE(entered.load());
  EXPECT_EQ(LeaveCriticalSection(nullptr), 0);
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(DeleteCriticalSection(nullptr), 0);
  EXPECT_EQ(InitializeCriticalSection(nullptr), 0);
}

class ProcSemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    snprintf(gszTavrTmpDir, sizeof gszTavrTmpDir, "%s", tmp_.path().c_str());
  }
  static int Value(int semId, int num) { return semctl(semId, num, GETVAL, 0); }
  TempDir tmp_{"qrxsem"};
};

TEST_F(ProcSemTest, IdRangeAndValueChecks) {
  int id = 12345;
  EXPECT_EQ(initProcCriticalSection(710, &id), -1);
  EXPECT_EQ(initProcCriticalSection(716, &id), -1);
  EXPECT_EQ(id, 12345) << "a refused id leaves the variable alone";
  ASSERT_EQ(initProcCriticalSection(713, &id), 0);
  EXPECT_EQ(Value(id, 0), 1);
  EXPECT_EQ(Value(id, 1), 9999);
  EXPECT_EQ(tavrSemOp(id, 0), -1);
  EXPECT_EQ(tavrSemOp(id, 0x10000), -1);
  EXPECT_EQ(tavrSemCreate(0, 1), -1);
  EXPECT_EQ(tavrSemCreate(-1, 1), -1);
  EXPECT_EQ(deleteProcCriticalSection(&id), 0);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(gnShmSemID, -1);
  EXPECT_EQ(gnDebugSemID, -1);
}

// A forked child opens the same set while the parent holds the lock: it must
// not reset the lock, and its close leaves the set to the parent; the
// parent's close as the last one removes it.
TEST_F(ProcSemTest, SecondOpenerSharesAndLastCloserRemoves) {
  int id = -1;
  ASSERT_EQ(initProcCriticalSection(714, &id), 0);
  ASSERT_EQ(enterProcCriticalSection(&id), 0);
  Process child([&] {
    int mine = -1;
    const bool same = initProcCriticalSection(714, &mine) == 0 && mine == id;
    const bool stillHeld = Value(mine, 0) == 0 && Value(mine, 1) == 9998;
    const bool closed = deleteProcCriticalSection(&mine) == 0;
    return same && stillHeld && closed ? 0 : 1;
  });
  EXPECT_EQ(child.Wait().exit_code, 0);
  EXPECT_EQ(Value(id, 0), 0) << "still held by the parent";
  EXPECT_EQ(Value(id, 1), 9999) << "the child unregistered";
  EXPECT_EQ(leaveProcCriticalSection(&id), 0);
  const int setId = id;
  EXPECT_EQ(deleteProcCriticalSection(&id), 0);
  EXPECT_EQ(Value(setId, 0), -1) << "the last closer removes the set";
}

TEST_F(ProcSemTest, CounterAboveBaseRefusesCloseAndFreesTheGuard) {
  int id = -1;
  ASSERT_EQ(initProcCriticalSection(713, &id), 0);
  union { int val; } arg;
  arg.val = 10001;
  ASSERT_EQ(semctl(id, 1, SETVAL, arg), 0);
  EXPECT_EQ(tavrSemClose(id), -1);
  EXPECT_EQ(Value(id, 2), 0) << "the guard must not stay taken";
  tavrSemRemove(id);
}

TEST_F(ProcSemTest, ProcessesExcludeEachOther) {
  TempDir home("qrxhome");
  const std::string counter = tmp_ / "counter";
  WriteFile(counter, "0\n");
  ProcessOptions opts;
  opts.env = {{"QRX_TMP_DIR", tmp_.path()}, {"QRX_HOME_DIR", home.path()}};
  opts.unset_env = {"QRX_DEBUG", "TAVR_DEBUG", "QRX_FILE_LOCKING", "TAVR_FILE_LOCKING"};
  const std::string rounds = "150";
  Process a({BinPath("foundation_harness"), "semcount", counter, rounds}, opts);
  Process b({BinPath("foundation_harness"), "semcount", counter, rounds}, opts);
  Process c({BinPath("foundation_harness"), "semcount", counter, rounds}, opts);
  EXPECT_EQ(a.Wait().exit_code, 0);
  EXPECT_EQ(b.Wait().exit_code, 0);
  EXPECT_EQ(c.Wait().exit_code, 0);
  EXPECT_EQ(ReadFile(counter), "450\n") << "no increment may be lost";
  // Every opener closed: the set is gone.
  EXPECT_EQ(PublishedSemaphoreSet(tmp_.path(), 713), -1);
  EXPECT_EQ(ReadFile(tmp_ / ".tavrSem713"), "") << "the last closer empties the id file";
}

TEST_F(ProcSemTest, KilledHolderReleasesTheLock) {
  TempDir home("qrxhome");
  ProcessOptions opts;
  opts.env = {{"QRX_TMP_DIR", tmp_.path()}, {"QRX_HOME_DIR", home.path()}};
  opts.unset_env = {"QRX_DEBUG", "TAVR_DEBUG", "QRX_FILE_LOCKING", "TAVR_FILE_LOCKING"};
  int id = -1;
  ASSERT_EQ(initProcCriticalSection(713, &id), 0);
  {
    Process holder({BinPath("foundation_harness"), "semhold"}, opts);
    ASSERT_TRUE(WaitFor([&] { return Value(id, 0) == 0; }, std::chrono::seconds(10)))
        << "the holder never took the lock";
    EXPECT_EQ(Value(id, 1), 9998);
    holder.Signal(SIGKILL);
    const ProcessResult r = holder.Wait();
    EXPECT_EQ(r.signal, SIGKILL);
  }
  EXPECT_EQ(Value(id, 0), 1) << "the undo released the lock";
  EXPECT_EQ(Value(id, 1), 9999) << "the undo unregistered the holder";
  EXPECT_EQ(enterProcCriticalSection(&id), 0);
  EXPECT_EQ(leaveProcCriticalSection(&id), 0);
  EXPECT_EQ(deleteProcCriticalSection(&id), 0);
}

// The id file names a set that is not (or no longer) the one it was made
// for: the open makes a set of its own, names it in the file, and leaves
// the other set alone; only a set whose maker was killed before it was
// ready, and never used, is removed with it.
TEST_F(ProcSemTest, AStaleIdFileIsRepairedWithANewSet) {
  struct semid_ds ds;
  const int other = semget(IPC_PRIVATE, 3, 0600 | IPC_CREAT);  // ours, but another folder's
  ASSERT_NE(other, -1);
  ASSERT_EQ(semctl(other, 0, IPC_STAT, &ds), 0);
  const std::string otherTime = std::to_string(static_cast<long long>(ds.sem_ctime));
  const int shape = semget(IPC_PRIVATE, 2, 0600 | IPC_CREAT);  // another program's
  ASSERT_NE(shape, -1);
  ASSERT_EQ(semctl(shape, 0, IPC_STAT, &ds), 0);
  const std::string shapeTime = std::to_string(static_cast<long long>(ds.sem_ctime));
  const int killedMaker = semget(IPC_PRIVATE, 3, 0600 | IPC_CREAT);
  ASSERT_NE(killedMaker, -1);
  const int gone = semget(IPC_PRIVATE, 3, 0600 | IPC_CREAT);
  ASSERT_EQ(semctl(gone, 0, IPC_RMID), 0);
  const struct {
    const char* what;
    std::string record;
    int leftAlone;  // the set the record names, when it must stay
  } cases[] = {
      {"gone", std::to_string(gone) + " 1\n", -1},
      {"another ready time", std::to_string(other) + " " + otherTime + "1\n", other},
      {"another shape", std::to_string(shape) + " " + shapeTime + "\n", shape},
      {"maker killed before it was ready", std::to_string(killedMaker) + " 0\n", -1},
      {"no record", "planted text\n", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(tmp_ / ".tavrSem714", c.record);
    ASSERT_EQ(chmod((tmp_ / ".tavrSem714").c_str(), 0600), 0);
    int id = -1;
    ASSERT_EQ(initProcCriticalSection(714, &id), 0);
    EXPECT_NE(id, other);
    EXPECT_NE(id, shape);
    EXPECT_EQ(Value(id, 0), 1);
    EXPECT_EQ(Value(id, 1), 9999);
    EXPECT_EQ(PublishedSemaphoreSet(tmp_.path(), 714), id) << "the file names the new set";
    if (c.leftAlone != -1) {
      EXPECT_EQ(semctl(c.leftAlone, 0, IPC_STAT, &ds), 0);
    }
    EXPECT_EQ(deleteProcCriticalSection(&id), 0);
  }
  EXPECT_EQ(semctl(killedMaker, 0, IPC_STAT, &ds), -1) << "the killed maker's set goes";
  EXPECT_EQ(ReadFile(tmp_ / ".tavrSem714"), "");
  semctl(other, 0, IPC_RMID);
  semctl(shape, 0, IPC_RMID);
}

// What other processes' closes and deaths leave of a set: each row runs
// real harness processes on set 713 of a folder of its own, with the test
// itself holding the set open or not. (A holder killed while the test has
// the set open: KilledHolderReleasesTheLock.)
struct OpenerRow {
  const char* name;
  bool testHoldsTheSetOpen;  // the test is an opener of the set throughout
  bool killTheHolder;        // a harness takes the lock and is killed (else none does)
  int counterRounds;         // then a harness counts this many times under the lock
  bool setRemains;           // the set the first opener made still exists at the end
};

const OpenerRow kOpenerRows[] = {
    // Another opener's close leaves the set to the test and frees the
    // create/close guard for the next opener or closer.
    {"a_closer_that_is_not_the_last_leaves_the_set_and_frees_its_guard", true, false, 0, true},
    // The last opener dies without closing: the system's undo frees the
    // lock and restores the count, the id file still names the set, and
    // the next opener uses that set as it stands; its close, as the last,
    // removes it.
    {"the_last_opener_killed_leaves_a_free_set_the_next_opener_uses_and_removes", false, true, 5, false},
};

TEST_F(ProcSemTest, WhatOtherOpenersLeaveOfASet) {
  for (const OpenerRow& row : kOpenerRows) {
    SCOPED_TRACE(row.name);
    TempDir dir("qrxsemrow"), home("qrxhome");
    snprintf(gszTavrTmpDir, sizeof gszTavrTmpDir, "%s", dir.path().c_str());
    ProcessOptions opts;
    opts.env = {{"QRX_TMP_DIR", dir.path()}, {"QRX_HOME_DIR", home.path()}};
    opts.unset_env = {"QRX_DEBUG", "TAVR_DEBUG", "QRX_FILE_LOCKING", "TAVR_FILE_LOCKING"};
    int mine = -1;
    if (row.testHoldsTheSetOpen) {
      ASSERT_EQ(initProcCriticalSection(713, &mine), 0);
    }
    const int base = row.testHoldsTheSetOpen ? 9999 : 10000;  // the count with only the test's open
    int set = mine;
    if (row.killTheHolder) {
      Process holder({BinPath("foundation_harness"), "semhold"}, opts);
      ASSERT_TRUE(WaitFor([&] {
        set = PublishedSemaphoreSet(dir.path(), 713);
        return set != -1 && Value(set, 0) == 0;
      }, std::chrono::seconds(10))) << "the holder never took the lock";
      EXPECT_EQ(Value(set, 1), base - 1);
      holder.Signal(SIGKILL);
      EXPECT_EQ(holder.Wait().signal, SIGKILL);
      EXPECT_EQ(Value(set, 0), 1) << "the lock is free again";
      EXPECT_EQ(Value(set, 1), base) << "the killed opener no longer counts";
      EXPECT_EQ(Value(set, 2), 0) << "the guard is free";
      EXPECT_EQ(PublishedSemaphoreSet(dir.path(), 713), set) << "the id file still names the set";
    }
    const std::string counter = dir / "counter";
    WriteFile(counter, "0\n");
    const ProcessResult r =
        RunProcess({BinPath("foundation_harness"), "semcount", counter, std::to_string(row.counterRounds)}, opts);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(counter), std::to_string(row.counterRounds) + "\n");
    struct semid_ds ds;
    EXPECT_EQ(semctl(set, 0, IPC_STAT, &ds) == 0, row.setRemains) << "set " << set;
    if (row.setRemains) {
      EXPECT_EQ(PublishedSemaphoreSet(dir.path(), 713), set);
      EXPECT_EQ(Value(set, 0), 1);
      EXPECT_EQ(Value(set, 1), 9999) << "only the test has it open";
      EXPECT_EQ(Value(set, 2), 0) << "the closer freed the guard";
    } else {
      EXPECT_EQ(ReadFile(dir / ".tavrSem713"), "") << "the last closer empties the id file";
    }
    if (mine != -1) {
      EXPECT_EQ(deleteProcCriticalSection(&mine), 0);
    }
    snprintf(gszTavrTmpDir, sizeof gszTavrTmpDir, "%s", tmp_.path().c_str());
  }
}

TEST_F(ProcSemTest, PairTakesMutexThenSemaphore) {
  CRITICAL_SECTION cs = PTHREAD_MUTEX_INITIALIZER;
  int id = -1;
  EXPECT_EQ(lockProcessResource(&cs, &id), -1) << "a closed semaphore fails";
  EXPECT_EQ(pthread_mutex_trylock(&cs), 0) << "and the mutex is not left held";
  pthread_mutex_unlock(&cs);
  ASSERT_EQ(initProcCriticalSection(715, &id), 0);
  ASSERT_EQ(lockProcessResource(&cs, &id), 0);
  EXPECT_EQ(Value(id, 0), 0);
  EXPECT_NE(pthread_mutex_trylock(&cs), 0);
  EXPECT_EQ(unlockProcessResource(&cs, &id), 0);
  EXPECT_EQ(Value(id, 0), 1);
  EXPECT_EQ(deleteProcCriticalSection(&id), 0);
}

}  // namespace
}  // namespace qrx::test
