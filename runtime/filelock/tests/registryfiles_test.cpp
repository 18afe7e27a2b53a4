// The registry's record files, byte for byte, inside the test process: the
// id record, the pid file's appends and removals, and the slots of retired
// segments with their numbered pid files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/filelock/shmregistry.h"
#include "runtime/foundation/debuglog.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

// Builds the 24 bytes expected for one process: uid in bytes 0 to 10, the bar at 11, pid in 12 to
// 22, newline at 23. PidRecord(1000, 11) is "1000", seven NULs, the bar, "11", nine NULs and the
// newline.
std::string PidRecord(long uid, long pid) {
  char r[24] = {};
  std::snprintf(r, 12, "%ld", uid);
  r[11] = '|';
  std::snprintf(r + 12, 12, "%ld", pid);  // its NUL lands where the newline goes
  r[23] = '\n';
  // The length is given because the NUL padding would otherwise end the string after the uid.
  return std::string(r, 24);
}

// Points the registry's global folder, descriptors and ids at a temporary folder, so one process
// can play several by changing gpidNo.
class RegistryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::snprintf(gszTavrTmpDir, sizeof gszTavrTmpDir, "%s", tmp_.path().c_str());
    // AddAs and RemoveAs overwrite gpidNo and leave it changed; TearDown puts this value back.
    savedPid_ = gpidNo;
    gnUidNo = 1000;
    ghTavrShm = open((tmp_ / ".tavrShm").c_str(), O_RDWR | O_CREAT, 0666);
    ghTavrPid = open((tmp_ / ".tavrPid").c_str(), O_RDWR | O_CREAT, 0666);
  }
  void TearDown() override {
    close(ghTavrShm);
    close(ghTavrPid);
    ghTavrShm = ghTavrPid = -1;
    gpidNo = savedPid_;
  }
  std::string Pids() { return ReadFile(tmp_ / ".tavrPid"); }
  bool AddAs(int pid) {
    gpidNo = pid;
    return tavrPidFileIO(1) == 1;
  }
  bool RemoveAs(int pid) {
    gpidNo = pid;
    return tavrPidFileIO(2) == 1;
  }

  TempDir tmp_{"qrxregfiles"};
  int savedPid_ = 0;
};

TEST_F(RegistryFiles, IdRecordIsThirtyBytesOfPaddedText) {
  ShmIdInfo info{};
  ASSERT_EQ(tavrIOShm(1, &info), 1) << "an empty file is given the empty record first";
  // Uid starts at byte 6 and segment id at byte 18, each 11 bytes wide, with the newline at byte
  // 29.
  EXPECT_EQ(ReadFile(tmp_ / ".tavrShm"),
            std::string("N\0|0\0|-1\0\0\0\0\0\0\0\0\0|-1\0\0\0\0\0\0\0\0\0\n", 30));
  EXPECT_EQ(info.nShmId, -1);
  EXPECT_EQ(info.nUid, -1);
  // Set before the write, since the record's first byte is then expected to be Y.
  gbShmIsLocked = 1;
  info = {0, 1000, 32769};
  ASSERT_EQ(tavrIOShm(0, &info), 1);
  EXPECT_EQ(ReadFile(tmp_ / ".tavrShm"),
            std::string("Y\0|0\0|1000\0\0\0\0\0\0\0|32769\0\0\0\0\0\0\n", 30));
  // Only the uid may change: segment 32769 and the lock flag must survive.
  ASSERT_EQ(tavrUpdUidInShmFile(65534), 1);
  ShmIdInfo back{};
  ASSERT_EQ(tavrIOShm(1, &back), 1);
  EXPECT_EQ(back.nUid, 65534);
  EXPECT_EQ(back.nShmId, 32769);
  EXPECT_EQ(gbShmIsLocked, 1);
  int flag = 0;
  ASSERT_EQ(tavrIOShmUpdate(0, &flag), 1);
  ASSERT_EQ(tavrIOShmUpdate(1, &flag), 1);
  EXPECT_EQ(flag, 0);
  EXPECT_EQ(ReadFile(tmp_ / ".tavrShm")[0], 'N');
}

TEST_F(RegistryFiles, PidFileAppendsAndRemovesKeepingItCompact) {
  ASSERT_EQ(tavrResetCurrShmFiles(), 1);
  EXPECT_EQ(Pids(), PidRecord(-1, -1));
  ASSERT_TRUE(AddAs(11));
  EXPECT_EQ(Pids(), PidRecord(1000, 11)) << "the placeholder is overwritten";
  ASSERT_TRUE(AddAs(12));
  ASSERT_TRUE(AddAs(13));
  // Three records become two: 13 is moved into the place of 12 and the file shrinks from 72 to 48
  // bytes, so order is not kept.
  ASSERT_TRUE(RemoveAs(12));
  EXPECT_EQ(Pids(), PidRecord(1000, 11) + PidRecord(1000, 13)) << "the last moves into the gap";
  EXPECT_FALSE(RemoveAs(99)) << "not listed";
  ASSERT_TRUE(RemoveAs(13));
  ASSERT_TRUE(RemoveAs(11));
  EXPECT_EQ(Pids(), PidRecord(-1, -1)) << "the last record gives way to the placeholder";
  ASSERT_EQ(ftruncate(ghTavrPid, 0), 0);
  EXPECT_FALSE(RemoveAs(11)) << "an empty file fails";
  EXPECT_EQ(Pids(), PidRecord(-1, -1)) << "and is given the placeholder";
  // A leave killed between moving the last record and cutting the file off
  // leaves that record twice: its process's own leave takes both.
  WriteFile(tmp_ / ".tavrPid", PidRecord(1000, 21) + PidRecord(1000, 22) + PidRecord(1000, 21));
  // Filling the first gap with the last record would only bring 21 back, so one replacement is not
  // enough.
  ASSERT_TRUE(RemoveAs(21));
  EXPECT_EQ(Pids(), PidRecord(1000, 22));
}

TEST_F(RegistryFiles, RetiredSlotsAreReusedOnlyWhenFree) {
  ASSERT_EQ(tavrResetCurrShmFiles(), 1);
  // The test's own pid is used because it names a process that is really running.
  ASSERT_TRUE(AddAs(getpid()));
  const ShmIdInfo first = {1, 1000, 101}, second = {2, 1000, 102};
  // Success here is the slot number, so 0 is no failure, unlike the calls that return 1.
  EXPECT_EQ(tavrSaveStaleInfo(&first), 0);
  EXPECT_EQ(tavrMovePidInfo(0), 1);
  EXPECT_EQ(ReadFile(tmp_ / ".tavrPid0"), PidRecord(1000, getpid()));
  EXPECT_EQ(tavrSaveStaleInfo(&second), 1) << "slot 0 is taken";
  EXPECT_EQ(tavrMovePidInfo(1), 1);
  EXPECT_EQ(tavrMovePidInfo(0), 0) << "slot 0's pid file still names a process";
  // A free slot (segment id -1) is found again.
  const int fd = open((tmp_ / ".tavrOldShm").c_str(), O_RDWR);
  const ShmIdInfo empty = {0, -1, -1};
  ASSERT_EQ(tavrWriteStaleInfo(fd, &empty, 0), 1);
  // Starts at -1 so that a 0 can only have come from the call.
  int slot = -1;
  ASSERT_EQ(tavrNewSlotOldShm(fd, &slot), 1);
  EXPECT_EQ(slot, 0);
  close(fd);
  // Two slots of 30 bytes: freeing slot 0 and finding it again neither shrinks nor extends the
  // file.
  EXPECT_EQ(ReadFile(tmp_ / ".tavrOldShm").size(), 60u);
}

}  // namespace
}  // namespace qrx::test
