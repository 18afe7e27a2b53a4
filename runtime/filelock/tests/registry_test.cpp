// The file-lock registry across real processes: several harness processes
// share one temporary directory, join, lock, grow, crash and leave, while the
// test reads the registry files and asks the system about the segments.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "runtime/filelock/registry_dump.h"
#include "runtime/filelock/tests/registry_peer.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

struct IdRecord {
  char inUse = 0;
  long cleanup = 0, uid = 0, id = 0;
};

IdRecord ParseIdRecord(const std::string& data, size_t slot = 0) {
  IdRecord r;
  if (data.size() < (slot + 1) * 30) return r;
  const char* p = data.data() + slot * 30;
  r.inUse = p[0];
  r.cleanup = std::strtol(p + 3, nullptr, 10);
  r.uid = std::strtol(p + 6, nullptr, 10);
  r.id = std::strtol(p + 18, nullptr, 10);
  return r;
}

// (uid, pid) of every 24-byte record.
std::vector<std::pair<long, long>> PidRecords(const std::string& data) {
  std::vector<std::pair<long, long>> out;
  for (size_t at = 0; at + 24 <= data.size(); at += 24)
    out.emplace_back(std::strtol(data.c_str() + at, nullptr, 10),
                     std::strtol(data.c_str() + at + 12, nullptr, 10));
  return out;
}

// A segment removed while a process still has it attached lingers, marked for
// destruction, until that process detaches or ends: it counts as removed.
bool SegmentExists(long id, size_t* size = nullptr) {
  struct shmid_ds ds;
  if (id < 0 || shmctl(static_cast<int>(id), IPC_STAT, &ds) != 0) return false;
  if (ds.shm_perm.mode & SHM_DEST) return false;
  if (size) *size = ds.shm_segsz;
  return true;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QRX_TMP_DIR", tmp_.path().c_str(), 1);
    setenv("QRX_HOME_DIR", tmp_.path().c_str(), 1);
    setenv("QRX_FILE_LOCKING", "TRUE", 1);
    setenv("QRX_DEBUG", "TRUE", 1);
    MakeDirs(tmp_ / "data");
  }

  void TearDown() override {
    for (auto& peer : peers_) peer->Stop();
    EXPECT_EQ(RemoveLeftoverIpc(creators_, tmp_.path(), started_), "");
    unsetenv("QRX_FILE_LOCKING");
    unsetenv("QRX_DEBUG");
  }

  // A harness process that has started (and joined unless told not to).
  RegistryPeer& Peer(const char* start = "start") {
    peers_.push_back(std::make_unique<RegistryPeer>());
    RegistryPeer& p = *peers_.back();
    creators_.insert(p.pid());
    EXPECT_EQ(p.AskNumber(start), 0) << start;
    return p;
  }

  // A process joined on a registry of 4 pid slots and 8 lock entries, so
  // that a few locks make it grow.
  RegistryPeer& JoinSmall() {
    RegistryPeer& p = Peer("start nojoin");
    EXPECT_EQ(p.AskNumber("sizes 4 8"), 0);
    EXPECT_EQ(p.AskNumber("open"), 0);
    return p;
  }

  IdRecord Shm() { return ParseIdRecord(ReadFile(tmp_ / ".tavrShm")); }
  std::string Data(const std::string& name) { return tmp_ / ("data/" + name); }
  std::string DebugLog() { return ReadFile(tmp_ / "ioDebug.log"); }

  TempDir tmp_{"qrxshm"};
  std::set<pid_t> creators_;
  const time_t started_ = time(nullptr);  // segments this test makes are no older
  std::vector<std::unique_ptr<RegistryPeer>> peers_;
};

TEST_F(RegistryTest, FirstJoinCreatesSecondJoinsLocksAndLastLeaveRemoves) {
  RegistryPeer& a = Peer();
  const IdRecord first = Shm();
  EXPECT_EQ(first.inUse, 'N');
  EXPECT_EQ(first.uid, static_cast<long>(geteuid()));
  size_t size = 0;
  ASSERT_TRUE(SegmentExists(first.id, &size));
  EXPECT_EQ(size, 17456u);
  EXPECT_TRUE(IpcsListsSegment(static_cast<int>(first.id)));
  auto records = PidRecords(ReadFile(tmp_ / ".tavrPid"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].second, a.pid());

  RegistryPeer& b = Peer();
  EXPECT_EQ(Shm().id, first.id) << "the second process joins the same segment";
  EXPECT_EQ(PidRecords(ReadFile(tmp_ / ".tavrPid")).size(), 2u);
  EXPECT_EQ(b.Ask("state"), "id=" + std::to_string(first.id) + " joined=1 pids=2/256 locks=0/512");

  const std::string f = Data("f"), g = Data("g");
  WriteFile(f, "x");
  struct Step {
    RegistryPeer* peer;
    std::string command;
    long result;
  } steps[] = {
      {&a, "lock r " + f, 4},    // readers share
      {&b, "lock r " + f, 4},
      {&b, "relock r " + f, 4},  // a second read lock of the holder counts up
      {&b, "lock w " + f, 6},    // a writer against readers
      {&a, "relock w " + f, 6},  // a reader asking to write
      {&a, "lock w " + g, 4},
      {&b, "lock r " + g, 6},    // a reader against a writer
      {&b, "release " + g, 4},   // no entry of its own: nothing released
      {&b, "release " + f, 5},   // use count 2 -> 1
      {&b, "release " + f, 5},   // entry gone
  };
  for (const Step& s : steps) {
    const std::string answer = s.peer->Ask(s.command);
    EXPECT_EQ(Field(answer, "rc"), 0) << s.command;
    EXPECT_EQ(Field(answer, "result"), s.result) << s.command;
  }
  EXPECT_NE(DebugLog().find("File Not Deleted From List."), std::string::npos);
  EXPECT_EQ(Field(b.Ask("state"), "locks"), 2) << "a's read of f and write of g remain";

  // The dump shows the live counters.
  EXPECT_EQ(b.AskNumber("view"), 0);
  EXPECT_EQ(ReadFile(tmp_ / "tavrshm.log"),
            "Quantity In ID List:   2\nSize Of ID List:       256\n"
            "Quantity In File List: 2\nSize Of File List:     512\n");

  EXPECT_EQ(b.AskNumber("close 0"), 0) << "a check-in changes nothing";
  EXPECT_EQ(PidRecords(ReadFile(tmp_ / ".tavrPid")).size(), 2u);
  EXPECT_EQ(a.AskNumber("close 1"), 0);
  EXPECT_TRUE(SegmentExists(first.id)) << "b still uses it";
  EXPECT_EQ(Field(b.Ask("state"), "locks"), 0) << "a's entries left with a";
  EXPECT_EQ(b.AskNumber("close 1"), 0);
  EXPECT_FALSE(SegmentExists(first.id)) << "the last user removes the segment";
  const IdRecord reset = Shm();
  EXPECT_EQ(reset.inUse, 'N');
  EXPECT_EQ(reset.uid, -1);
  EXPECT_EQ(reset.id, -1);
  records = PidRecords(ReadFile(tmp_ / ".tavrPid"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], std::make_pair(-1L, -1L));
}

TEST_F(RegistryTest, GrowthMovesEveryoneAndTheRetiredSegmentGoesWithItsLastUser) {
  RegistryPeer& a = Peer();
  RegistryPeer& b = Peer();
  const long oldId = Shm().id;
  EXPECT_EQ(a.AskNumber("many 513 " + tmp_ / "data", "granted"), 513);
  const long newId = Shm().id;
  ASSERT_NE(newId, oldId);
  size_t size = 0;
  ASSERT_TRUE(SegmentExists(newId, &size));
  EXPECT_EQ(size, 33840u);
  EXPECT_EQ(a.Ask("state"), "id=" + std::to_string(newId) + " joined=1 pids=2/256 locks=513/1024");
  EXPECT_TRUE(SegmentExists(oldId)) << "b may still be attached to it";
  const IdRecord slot = ParseIdRecord(ReadFile(tmp_ / ".tavrOldShm"));
  EXPECT_EQ(slot.id, oldId);
  EXPECT_EQ(slot.cleanup, 1);
  EXPECT_EQ(PidRecords(ReadFile(tmp_ / ".tavrPid0")).size(), 2u);

  // b follows at its next request and sees a's entries.
  const std::string f = Data("f0");
  WriteFile(f, "x");
  EXPECT_EQ(Field(b.Ask("lock r " + f), "result"), 4);
  EXPECT_EQ(Field(b.Ask("state"), "id"), newId);
  EXPECT_EQ(Field(b.Ask("lock w " + tmp_ / ("data/f" + std::to_string(a.pid()) + "_512")), "result"),
            6);

  EXPECT_EQ(a.AskNumber("close 1"), 0);
  a.Stop();
  EXPECT_EQ(b.AskNumber("close 1"), 0);
  EXPECT_FALSE(SegmentExists(newId));
  EXPECT_FALSE(SegmentExists(oldId)) << "its users have all ended";
  EXPECT_EQ(ParseIdRecord(ReadFile(tmp_ / ".tavrOldShm")).id, -1) << "the slot is free again";
  EXPECT_EQ(PidRecords(ReadFile(tmp_ / ".tavrPid0"))[0], std::make_pair(-1L, -1L));
}

// Processes that left the registry but still run hold no segment: the last
// leaver removes the retired segments too, without waiting for them to end.
TEST_F(RegistryTest, RetiredSegmentGoesWithTheLastLeaveWhileEarlierLeaversStillRun) {
  RegistryPeer& a = Peer();
  RegistryPeer& b = Peer();
  const long oldId = Shm().id;
  EXPECT_EQ(a.AskNumber("many 513 " + tmp_ / "data", "granted"), 513);
  const long newId = Shm().id;
  ASSERT_NE(newId, oldId);
  ASSERT_EQ(ParseIdRecord(ReadFile(tmp_ / ".tavrOldShm")).id, oldId) << "b may still use it";
  // The registry's dump names both segments, who uses them and the copy.
  const std::string dump = filelock::DumpRegistry(tmp_.path());
  const std::string uid = std::to_string(geteuid());
  for (const std::string& line :
       {".tavrShm: inUse=N cleanup=0 uid=" + uid + " id=" + std::to_string(newId),
        "slot 0: inUse=N cleanup=1 uid=" + uid + " id=" + std::to_string(oldId),
        "segment " + std::to_string(newId) + ": size=33840 owner=" + uid + " attached=1",
        "pids=2/256 [" + std::to_string(a.pid()) + "(alive) " + std::to_string(b.pid()) + "(alive)] locks=513/1024",
        ".tavrPid0: " + uid + "|" + std::to_string(a.pid()) + " (alive) " + uid + "|" + std::to_string(b.pid()) + " (alive)"})
    EXPECT_NE(dump.find(line), std::string::npos) << line << "\n" << dump;
  EXPECT_EQ(a.AskNumber("close 1"), 0);
  EXPECT_TRUE(SegmentExists(oldId)) << "b is still registered and may still be attached";
  EXPECT_EQ(b.AskNumber("close 1"), 0);
  EXPECT_FALSE(SegmentExists(newId));
  EXPECT_FALSE(SegmentExists(oldId)) << "a left already, though it still runs";
  EXPECT_EQ(ParseIdRecord(ReadFile(tmp_ / ".tavrOldShm")).id, -1) << "the slot is free again";
}

// A growth killed after listing the old segment as retired, before naming
// the new one: the old segment is still the current one, and its slot must
// not let a later leave remove it under a process that joined since.
TEST_F(RegistryTest, AGrowthKilledBeforePublishingLeavesTheCurrentSegmentInPlace) {
  RegistryPeer& a = JoinSmall();
  RegistryPeer& b = JoinSmall();
  RegistryPeer& c = JoinSmall();
  const long current = Shm().id;
  EXPECT_EQ(Field(b.Ask("lock w " + Data("g")), "result"), 4);
  EXPECT_EQ(a.AskNumber("killat 3 0"), 0);  // once the old segment's slot is written
  EXPECT_EQ(a.Ask("many 9 " + tmp_ / "data"), "killed at=3") << "its eighth lock grows";
  const int status = a.Reap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  ASSERT_EQ(Shm().id, current) << "the new segment was never published";
  ASSERT_EQ(ParseIdRecord(ReadFile(tmp_ / ".tavrOldShm")).id, current) << "the cut-short listing";
  // A survivor's request clears the InUse byte the killed one left set.
  EXPECT_EQ(Field(b.Ask("release " + Data("g")), "result"), 5);
  RegistryPeer& d = JoinSmall();
  EXPECT_EQ(b.AskNumber("close 1"), 0);
  EXPECT_EQ(c.AskNumber("close 1"), 0);
  EXPECT_TRUE(SegmentExists(current)) << "d still uses it";
  EXPECT_EQ(Field(d.Ask("lock w " + Data("f")), "result"), 4);
  EXPECT_EQ(d.AskNumber("close 1"), 0);
  EXPECT_FALSE(SegmentExists(current));
}

// A process whose segment grew away follows it at its leave; when the
// registry was rebuilt meanwhile (a crash left it marked in use), the
// process is not registered there and simply lets go.
TEST_F(RegistryTest, LeaveAfterTheGrownRegistryWasRebuiltLetsGo) {
  RegistryPeer& a = JoinSmall();
  RegistryPeer& b = JoinSmall();
  const long first = Shm().id;
  EXPECT_EQ(Field(a.Ask("many 9 " + tmp_ / "data"), "granted"), 9) << "the ninth lock grows";
  ASSERT_NE(Shm().id, first);
  std::string id = ReadFile(tmp_ / ".tavrShm");
  id[0] = 'Y';  // as left by a process killed inside a request
  WriteFile(tmp_ / ".tavrShm", id);
  RegistryPeer& c = JoinSmall();  // retires the marked segment and rebuilds
  EXPECT_EQ(Field(b.Ask("state"), "id"), first) << "b never followed the growth";
  EXPECT_EQ(b.AskNumber("close 1"), 0);
  EXPECT_EQ(Field(b.Ask("state"), "id"), -1);
  EXPECT_EQ(a.AskNumber("close 1"), 156) << "a's segment was retired under it";
  EXPECT_EQ(c.AskNumber("close 1"), 0);
  a.Stop();
  b.Stop();
  c.Stop();
  EXPECT_FALSE(SegmentExists(first));
}

// A killed holder's locks go at the next join, or as soon as a request
// would be refused because of them, whichever comes first.
TEST_F(RegistryTest, KilledHolderIsPurgedAtTheNextJoinOrRefusal) {
  RegistryPeer& a = Peer();
  RegistryPeer& b = Peer();
  const std::string f = Data("f"), g = Data("g");
  EXPECT_EQ(Field(a.Ask("lock w " + f), "result"), 4);
  EXPECT_EQ(Field(a.Ask("lock w " + g), "result"), 4);
  EXPECT_EQ(Field(b.Ask("lock r " + f), "result"), 6) << "a live writer holds it";
  a.Kill();
  EXPECT_EQ(Field(b.Ask("relock r " + f), "result"), 4) << "the dead writer's lock was purged";
  EXPECT_EQ(Field(b.Ask("state"), "pids"), 1) << "and the dead process with all its locks";
  EXPECT_EQ(Field(b.Ask("state"), "locks"), 1);
  EXPECT_EQ(Field(b.Ask("lock w " + g), "result"), 4);
  RegistryPeer& c = Peer();
  EXPECT_EQ(Field(c.Ask("state"), "pids"), 2);
  RegistryPeer& d = Peer();
  EXPECT_EQ(Field(c.Ask("lock w " + Data("h")), "result"), 4);
  c.Kill();
  RegistryPeer& e = Peer();
  EXPECT_EQ(Field(e.Ask("state"), "pids"), 3) << "a join purges the killed one too";
  EXPECT_EQ(Field(e.Ask("lock w " + Data("h")), "result"), 4);
  for (RegistryPeer* p : {&b, &d, &e}) EXPECT_EQ(p->AskNumber("close 1"), 0);
  EXPECT_EQ(Shm().id, -1);
}

TEST_F(RegistryTest, MissingSegmentIsRebuiltOrRefusedWhileAListedProcessLives) {
  RegistryPeer& a = Peer();
  const long lost = Shm().id;
  a.Stop();  // ends without leaving: its record stays, the segment stays
  ASSERT_TRUE(SegmentExists(lost));
  ASSERT_EQ(shmctl(static_cast<int>(lost), IPC_RMID, nullptr), 0);  // as a reboot would

  // A listed pid that is alive (after a reboot: reused by another process).
  Process sleeping([] {
    pause();
    return 0;
  });
  const pid_t sleeper = sleeping.pid();
  char record[24] = {};
  std::snprintf(record, 12, "%d", static_cast<int>(geteuid()));
  record[11] = '|';
  std::snprintf(record + 12, 11, "%d", static_cast<int>(sleeper));
  record[23] = '\n';
  WriteFile(tmp_ / ".tavrPid", ReadFile(tmp_ / ".tavrPid") + std::string(record, 24));

  RegistryPeer& b = Peer("start nojoin");
  EXPECT_EQ(b.AskNumber("open"), 183);
  EXPECT_EQ(Shm().id, lost) << "refused: nothing is reset";
  sleeping.Kill();
  EXPECT_EQ(b.AskNumber("open"), 0);
  const long rebuilt = Shm().id;
  EXPECT_NE(rebuilt, -1);
  EXPECT_TRUE(SegmentExists(rebuilt));
  const auto records = PidRecords(ReadFile(tmp_ / ".tavrPid"));
  ASSERT_EQ(records.size(), 1u) << "the files were reset before the new segment";
  EXPECT_EQ(records[0].second, b.pid());
  EXPECT_NE(DebugLog().find("Reboot?; Invalid Shm ID In File"), std::string::npos);
  EXPECT_EQ(b.AskNumber("close 1"), 0);
}

TEST_F(RegistryTest, InUseLeftSetRetiresTheSegmentAndItsUserJoinsAgain) {
  RegistryPeer& a = Peer();
  const long first = Shm().id;
  std::string id = ReadFile(tmp_ / ".tavrShm");
  id[0] = 'Y';  // as left by a process that died inside the window
  WriteFile(tmp_ / ".tavrShm", id);

  RegistryPeer& b = Peer();
  const long second = Shm().id;
  EXPECT_NE(second, first) << "the marked registry is retired and rebuilt";
  const IdRecord slot = ParseIdRecord(ReadFile(tmp_ / ".tavrOldShm"));
  EXPECT_EQ(slot.id, first);
  EXPECT_EQ(slot.cleanup, 2);
  EXPECT_TRUE(SegmentExists(first)) << "a still lives and is listed with it";

  EXPECT_EQ(a.AskNumber("close 0"), 156) << "a's segment was retired under it";
  // a is not left without locking: its next request joins the rebuilt registry.
  const std::string f = Data("f");
  EXPECT_EQ(Field(a.Ask("lock w " + f), "result"), 4);
  EXPECT_EQ(Field(a.Ask("state"), "id"), second);
  EXPECT_EQ(Field(b.Ask("lock r " + f), "result"), 6);
  EXPECT_FALSE(SegmentExists(first)) << "a freed the retired segment once it gave it up";
  EXPECT_EQ(a.AskNumber("close 1"), 0);
  EXPECT_EQ(b.AskNumber("close 1"), 0);
}

TEST_F(RegistryTest, SmashedGuardFailsRequestsThenTheNextJoinRebuilds) {
  RegistryPeer& a = Peer();
  const long first = Shm().id;
  EXPECT_EQ(a.AskNumber("smash"), 0);
  EXPECT_EQ(Field(a.Ask("lock w " + Data("f")), "rc"), -1);
  EXPECT_NE(DebugLog().find("Detected Corrupted Shared Memory."), std::string::npos);
  RegistryPeer& b = Peer();  // not attached: checks through a temporary attachment
  const long second = Shm().id;
  EXPECT_NE(second, first);
  EXPECT_EQ(Field(a.Ask("lock w " + Data("f")), "result"), 4) << "a joins the rebuilt registry";
  EXPECT_EQ(Field(a.Ask("state"), "pids"), 2);
  EXPECT_EQ(a.AskNumber("close 1"), 0);
  EXPECT_EQ(b.AskNumber("close 1"), 0);
  EXPECT_FALSE(SegmentExists(first));
  EXPECT_FALSE(SegmentExists(second));
}

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

// Many threads of one process are served in batches under one take of the
// registry: a batch that grows the segment moves on to the new one, and the
// requests after the growth land there too, where another process sees them.
TEST_F(RegistryTest, GrowthInsideABatchKeepsEveryLaterRequestOnTheNewSegment) {
  RegistryPeer& a = Peer();
  RegistryPeer& b = Peer();
  std::vector<long> ids = {Shm().id};
  // 1,600 entries: three growths, each with many requests still queued.
  const std::string answer = a.Ask("crowd 16 100 " + tmp_ / "data");
  EXPECT_EQ(Field(answer, "rc"), 0) << answer;
  EXPECT_EQ(Field(answer, "granted"), 1600) << answer;
  ids.push_back(Shm().id);
  EXPECT_EQ(a.Ask("state"), "id=" + std::to_string(ids.back()) + " joined=1 pids=2/256 locks=1600/2048");
  // b follows to the current segment and finds a's last lock there.
  const std::string last = tmp_ / ("data/c" + std::to_string(a.pid()) + "_1_15_99");
  EXPECT_EQ(Field(b.Ask("lock w " + last), "result"), 6);
  EXPECT_EQ(Field(b.Ask("state"), "id"), ids.back());
  for (int slot = 0; slot < 3; ++slot) ids.push_back(ParseIdRecord(ReadFile(tmp_ / ".tavrOldShm"), slot).id);
  EXPECT_EQ(a.AskNumber("close 1"), 0);
  a.Stop();
  EXPECT_EQ(b.AskNumber("close 1"), 0);
  b.Stop();
  // The segments go once the exited processes are detached from them, which
  // the system may finish a moment after their exit.
  auto gone = [](long id) {
    struct shmid_ds ds;
    return id < 0 || shmctl(static_cast<int>(id), IPC_STAT, &ds) != 0;
  };
  EXPECT_TRUE(WaitFor([&] { return std::all_of(ids.begin(), ids.end(), gone); }, std::chrono::seconds(30)));
}

TEST_F(RegistryTest, WritersOfManyThreadsInTwoProcessesNeverOverlap) {
  RegistryPeer& a = Peer();
  RegistryPeer& b = Peer();
  const std::string spin = "spin 8 300 " + tmp_ / "data";
  ASSERT_TRUE(a.Send(spin));
  ASSERT_TRUE(b.Send(spin));
  long granted = 0, busy = 0;
  for (RegistryPeer* p : {&a, &b}) {
    const std::string answer = p->Answer();
    EXPECT_EQ(Field(answer, "rc"), 0) << answer;
    EXPECT_EQ(Field(answer, "overlap"), 0) << answer;
    granted += Field(answer, "granted");
    busy += Field(answer, "busy");
  }
  EXPECT_EQ(granted + busy, 2 * 8 * 300);
  EXPECT_GT(granted, 0);
  EXPECT_EQ(Field(a.Ask("state"), "locks"), 0) << "every grant was released";
  EXPECT_EQ(a.AskNumber("close 1"), 0);
  EXPECT_EQ(b.AskNumber("close 1"), 0);
}

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

TEST_F(RegistryTest, LeavingDetachesSoTheLastLeaveRemovesTheSegmentAtOnce) {
  RegistryPeer& a = Peer();
  RegistryPeer& b = Peer();
  const long id = Shm().id;
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(static_cast<int>(id), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_nattch, 2u);
  EXPECT_EQ(a.AskNumber("close 1"), 0);
  ASSERT_EQ(shmctl(static_cast<int>(id), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_nattch, 1u) << "a process that left while another stays lets go of the segment";
  EXPECT_EQ(Field(a.Ask("state"), "id"), -1);
  EXPECT_EQ(b.AskNumber("close 1"), 0);
  EXPECT_NE(shmctl(static_cast<int>(id), IPC_STAT, &ds), 0)
      << "removed by the last user with nobody attached: gone, not merely marked";
  // Left processes may join again: the first one makes a new segment.
  EXPECT_EQ(a.AskNumber("open"), 0);
  EXPECT_NE(Shm().id, -1);
  EXPECT_EQ(a.AskNumber("close 1"), 0);
}

// The registry is its user's alone: a process of another user sharing the
// temporary folder can join neither through the files nor through the
// segment, and the registry of the first user goes on unharmed.
TEST_F(RegistryTest, AProcessOfAnotherUserCannotJoin) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another user";
  ASSERT_EQ(chmod(tmp_.path().c_str(), 01777), 0);
  RegistryPeer& a = Peer();
  const long id = Shm().id;
  peers_.push_back(std::make_unique<RegistryPeer>());
  RegistryPeer& other = *peers_.back();
  creators_.insert(other.pid());
  EXPECT_EQ(other.AskNumber("start as 65534"), 155) << "the registry files are not theirs to open";
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(static_cast<int>(id), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u);
  EXPECT_EQ(Field(a.Ask("lock w " + Data("f")), "result"), 4);
  EXPECT_EQ(a.AskNumber("close 1"), 0);
  EXPECT_FALSE(SegmentExists(id));
}

TEST_F(RegistryTest, LeaveDropsDeadProcessesAndSoRemovesTheSegment) {
  RegistryPeer& a = Peer();
  RegistryPeer& b = Peer();
  const long id = Shm().id;
  EXPECT_EQ(Field(b.Ask("lock w " + Data("f")), "result"), 4);
  b.Kill();
  EXPECT_EQ(a.AskNumber("close 1"), 0);
  EXPECT_FALSE(SegmentExists(id)) << "only a dead process still named it";
  EXPECT_EQ(Shm().id, -1);
}

// A segment the registry names that is no longer its user's alone (given
// to another user, or its id used again by another user's segment after
// its own went) is no segment of this registry: the next join rebuilds
// rather than attach it or adopt its owner.
TEST_F(RegistryTest, ASegmentGivenToAnotherUserIsNotJoined) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a segment to another user";
  RegistryPeer& a = Peer();
  const long id = Shm().id;
  a.Kill();
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(static_cast<int>(id), IPC_STAT, &ds), 0);
  ds.shm_perm.uid = 65534;
  ds.shm_perm.mode = 0666;
  ASSERT_EQ(shmctl(static_cast<int>(id), IPC_SET, &ds), 0);
  RegistryPeer& c = Peer();
  EXPECT_NE(Shm().id, id);
  EXPECT_EQ(Shm().uid, static_cast<long>(geteuid())) << "the other user was not adopted as the owner";
  EXPECT_EQ(Field(c.Ask("lock w " + Data("f")), "result"), 4);
  EXPECT_EQ(c.AskNumber("close 1"), 0);
  EXPECT_EQ(shmctl(static_cast<int>(id), IPC_RMID, nullptr), 0) << "left alone: not the registry's to remove";
}

// .tavrNewShm names a segment while a growth makes it; a join frees a
// segment left noted by a dead grower. A note naming a segment that is not
// such a leftover (in use, or holding something else: the id used again
// since, or a note written by hand into the shared file) leaves it alone.
TEST_F(RegistryTest, AGrowthNoteNamingSomethingElseRemovesNothing) {
  const int other = shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
  ASSERT_GE(other, 0);
  void* at = shmat(other, nullptr, 0);
  ASSERT_NE(at, reinterpret_cast<void*>(-1));
  std::memcpy(at, "someone's data", 15);
  ASSERT_EQ(shmdt(at), 0);
  char note[31];
  std::snprintf(note, sizeof note, "N%c|1%c|%-11u|%-11d", '\0', '\0', geteuid(), other);
  for (char& c : note)
    if (c == ' ') c = '\0';
  note[29] = '\n';
  WriteFile(tmp_ / ".tavrNewShm", std::string(note, 30));
  RegistryPeer& a = Peer();  // a first join looks for growths cut short
  EXPECT_TRUE(SegmentExists(other)) << "not the registry's to remove";
  EXPECT_EQ(ParseIdRecord(ReadFile(tmp_ / ".tavrNewShm")).id, -1) << "the note is cleared";
  EXPECT_EQ(a.AskNumber("close 1"), 0);
  // A registry's segment that another process made than the intent names.
  at = shmat(other, nullptr, 0);
  ASSERT_NE(at, reinterpret_cast<void*>(-1));
  std::memcpy(at, "SHM_GUARD_ZONE_", 16);
  ASSERT_EQ(shmdt(at), 0);
  WriteFile(tmp_ / ".tavrNewShm", std::string(note, 30) + "I|          1|             64\n");
  RegistryPeer& b = Peer();
  EXPECT_TRUE(SegmentExists(other)) << "made by another process than the intent's";
  EXPECT_EQ(b.AskNumber("close 1"), 0);
  shmctl(other, IPC_RMID, nullptr);
}

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

// The teardown's own check: which segments it counts as a test's leftovers.
class LeftoverIpc : public ::testing::Test {
 protected:
  // A segment of 64 bytes made by this process; with the registry's guard
  // text at its start when `registry`.
  int MakeSegment(bool registry) {
    const int id = shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
    if (id < 0) return id;
    made_.push_back(id);
    void* at = shmat(id, nullptr, 0);
    if (at != reinterpret_cast<void*>(-1)) {
      if (registry) std::memcpy(at, "SHM_GUARD_ZONE_", 16);
      shmdt(at);
    }
    return id;
  }
  void TearDown() override {
    for (int id : made_) shmctl(id, IPC_RMID, nullptr);
  }

  TempDir tmp_{"qrxleft"};
  const time_t started_ = time(nullptr);
  std::vector<int> made_;
};

TEST_F(LeftoverIpc, ARegistrySegmentOfACreatorOrNamedByTheFilesIsLeftOver) {
  const int made = MakeSegment(true);
  ASSERT_GE(made, 0);
  EXPECT_EQ(RemoveLeftoverIpc({getpid()}, tmp_.path(), started_), "segment " + std::to_string(made) + " ");
  EXPECT_FALSE(SegmentExists(made)) << "a leftover is removed";

  // Named in .tavrShm: the test's, whoever made it.
  const int named = MakeSegment(false);
  ASSERT_GE(named, 0);
  char record[31];
  std::snprintf(record, sizeof record, "N |0 |%-11d|%-11d\n", 0, named);
  WriteFile(tmp_ / ".tavrShm", std::string(record, 30));
  EXPECT_EQ(RemoveLeftoverIpc({}, tmp_.path(), started_), "segment " + std::to_string(named) + " ");
}

TEST_F(LeftoverIpc, ACreatorsPidAloneDoesNotClaimASegment) {
  // A process that got the pid of one of the test's ended processes made
  // this one: it holds no registry and no file of the test names it.
  const int other = MakeSegment(false);
  ASSERT_GE(other, 0);
  EXPECT_EQ(RemoveLeftoverIpc({getpid()}, tmp_.path(), started_), "");
  EXPECT_TRUE(SegmentExists(other)) << "somebody else's segment stays";
  // Nor does one made before the test began.
  EXPECT_EQ(RemoveLeftoverIpc({getpid()}, tmp_.path(), time(nullptr) + 60), "");
}

TEST_F(LeftoverIpc, ASegmentMarkedForDestructionIsWaitedForNotReported) {
  // A child keeps the removed segment attached for a moment after the check
  // begins, as an ending process with many threads does.
  int ready[2], go[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(go), 0);
  Process lingering([&] {
    int id = shmget(IPC_PRIVATE, 64, IPC_CREAT | 0600);
    void* at = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
    if (at != reinterpret_cast<void*>(-1)) std::memcpy(at, "SHM_GUARD_ZONE_", 16);
    if (write(ready[1], &id, sizeof id) != sizeof id) return 1;
    char c;
    if (read(go[0], &c, 1) != 1) return 1;
    usleep(300 * 1000);  // the lingering attachment
    return 0;
  });
  const pid_t child = lingering.pid();
  int id = -1;
  ASSERT_EQ(read(ready[0], &id, sizeof id), static_cast<ssize_t>(sizeof id));
  ASSERT_GE(id, 0);
  ASSERT_EQ(shmctl(id, IPC_RMID, nullptr), 0);
  struct shmid_ds ds;
  ASSERT_EQ(shmctl(id, IPC_STAT, &ds), 0) << "still attached, so still there";
  ASSERT_TRUE(ds.shm_perm.mode & SHM_DEST);
  ASSERT_EQ(write(go[1], "g", 1), 1);
  EXPECT_EQ(RemoveLeftoverIpc({child}, tmp_.path(), started_), "");
  EXPECT_NE(shmctl(id, IPC_STAT, &ds), 0) << "the check waited until it went";
  lingering.Wait();
  for (int fd : {ready[0], ready[1], go[0], go[1]}) close(fd);
}

}  // namespace
}  // namespace qrx::test
