// The registry under kills while it grows: four processes lock many files at
// once on a registry with tiny lists, so that the segment grows every few
// locks, and one of them is killed with SIGKILL, at a random moment or at a
// chosen step of a growth. After each kill a new process must be able to
// join and lock, and once every process has left no segment may be left.
// In every other random round the other three lock a few files only and stay
// idle on the segment the victim goes on growing.
// A failure shows the registry's own dump.
//
// QRX_REGISTRY_STRESS_ROUNDS sets the number of random rounds (default 5)
// and QRX_REGISTRY_STRESS_SEED their seed, for longer runs by hand (and the
// long label's run). The default is a fixed amount of work that fits the
// test's time limit on a loaded two-core machine: a round starts five
// processes, which a busy machine makes the slow part.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/filelock/registry_dump.h"
#include "runtime/filelock/registry_testhooks.h"
#include "runtime/filelock/tests/registry_peer.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

using qrx::filelock::GrowthStep;

constexpr int kProcesses = 4;
constexpr int kLocksEach = 40;        // with 8 entries a step: about 20 growths a round
constexpr const char* kSizes = "sizes 2 8";

long EnvNumber(const char* name, long fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtol(text, nullptr, 10) : fallback;
}

// Segments made since `since` by one of `creators` that still exist: a
// registry (its guard text at the start) or one never laid out (all zero
// there: made by a growth that was cut short). A segment marked for removal
// goes once its last attachment does; it is waited for.
std::vector<int> SegmentsLeft(const std::set<pid_t>& creators, time_t since) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<int> left;
    bool waiting = false;
    struct shm_info info;
    const int maxIndex = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
    for (int index = 0; index <= maxIndex; ++index) {
      struct shmid_ds ds;
      const int id = shmctl(index, SHM_STAT, &ds);
      if (id < 0 || creators.count(ds.shm_cpid) == 0 || ds.shm_ctime < since) continue;
      if (ds.shm_perm.mode & SHM_DEST) {
        waiting = true;
        continue;
      }
      void* at = shmat(id, nullptr, SHM_RDONLY);
      if (at == reinterpret_cast<void*>(-1)) continue;
      static const char kZero[16] = {};
      if (std::memcmp(at, "SHM_GUARD_ZONE_", 16) == 0 || std::memcmp(at, kZero, 16) == 0)
        left.push_back(id);
      shmdt(at);
    }
    if (!waiting || !left.empty() || std::chrono::steady_clock::now() > deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// "<n> segments left after all left: <id> (made by <pid>, <size> bytes) ...",
// or "" for none.
std::string DescribeSegments(const std::vector<int>& left, pid_t victimPid) {
  if (left.empty()) return "";
  std::ostringstream out;
  out << left.size() << " segments left after all left:";
  for (int id : left) {
    struct shmid_ds ds;
    shmctl(id, IPC_STAT, &ds);
    out << " " << id << " (made by " << ds.shm_cpid << (ds.shm_cpid == victimPid ? ", the victim" : "")
        << ", " << ds.shm_segsz << " bytes)";
  }
  return out.str();
}

class RegistryStress : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("QRX_TMP_DIR", tmp_.path().c_str(), 1);
    setenv("QRX_HOME_DIR", tmp_.path().c_str(), 1);
    setenv("QRX_FILE_LOCKING", "TRUE", 1);
    unsetenv("QRX_DEBUG");  // thousands of growths: the debug log is not wanted
    MakeDirs(tmp_ / "data");
  }

  void TearDown() override {
    peers_.clear();
    RemoveLeftoverIpc(creators_, tmp_.path(), started_);
    for (int id : SegmentsLeft(creators_, started_)) shmctl(id, IPC_RMID, nullptr);
    unsetenv("QRX_FILE_LOCKING");
  }

  RegistryPeer& NewPeer() {
    peers_.push_back(std::make_unique<RegistryPeer>());
    creators_.insert(peers_.back()->pid());
    return *peers_.back();
  }

  // A started and joined process with the tiny lists; false on failure.
  bool Join(RegistryPeer& p, std::string* why) {
    const std::string sized = p.Ask(kSizes);
    const std::string started = p.Ask("start");
    if (Field(started, "rc") == 0) return true;
    *why = "join of " + std::to_string(p.pid()) + " answered '" + started + "' (" + sized + ")";
    return false;
  }

  enum class Kill { kNone, kAtRandom, kByHook };

  // A round: four processes join and lock kLocksEach new files each at
  // once; one of them dies (killed after `delay`, or by its own hook); a new
  // process joins straight away and locks files too; everybody leaves; no
  // segment may be left. Returns what went wrong, "" when nothing did.
  // *landed tells whether the kill came while the victim was still locking.
  // The others lock othersLoad files each: with few, they are done and idle
  // on the segment while the victim still grows it.
  std::string Round(Kill kill, const std::string& hook, std::chrono::microseconds delay,
                    bool* landed, int othersLoad = kLocksEach) {
    const time_t since = time(nullptr);
    const size_t first = peers_.size();
    // Every process of the round is started at once (a process takes a
    // while to load); the last one joins only after the kill.
    std::vector<RegistryPeer*> group;
    for (int i = 0; i < kProcesses; ++i) group.push_back(&NewPeer());
    RegistryPeer& joiner = NewPeer();
    std::string why;
    for (RegistryPeer* p : group)
      if (!Join(*p, &why)) return why;
    RegistryPeer* victim = kill == Kill::kNone ? nullptr : group[round_++ % kProcesses];
    const pid_t victimPid = victim != nullptr ? victim->pid() : -1;
    if (kill == Kill::kByHook && Field(victim->Ask(hook), "rc") != 0) return "hook refused: " + hook;
    const std::string load = "many " + std::to_string(kLocksEach) + " " + tmp_ / "data";
    const std::string othersLoadCommand = "many " + std::to_string(othersLoad) + " " + tmp_ / "data";
    const auto loadBegan = std::chrono::steady_clock::now();
    // A victim with a hook locks first, alone, so that it is the one that
    // grows the segment while the others are registered and attached to it;
    // the others lock after its death, next to the new process.
    for (RegistryPeer* p : group) {
      if (p == victim) p->Send(load);
      else if (kill != Kill::kByHook) p->Send(othersLoadCommand);
    }
    if (kill == Kill::kAtRandom) {
      std::this_thread::sleep_for(delay);
      *landed = !victim->Ready();  // no answer yet: still locking
      victim->Kill();
    } else if (kill == Kill::kByHook) {
      const std::string line = victim->Answer();
      *landed = line.rfind("killed at=", 0) == 0;
      if (!*landed) {
        victim->Kill();
        return "the victim never reached the step: '" + line + "'";
      }
      const int status = victim->Reap();
      if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
        return "the victim did not die by SIGKILL at the step";
      for (RegistryPeer* p : group)
        if (p != victim) p->Send(othersLoadCommand);
    }
    if (!Join(joiner, &why)) return why;
    if (Field(joiner.Ask("many 20 " + tmp_ / "data"), "granted") != 20)
      return "the new process cannot lock";
    for (RegistryPeer* p : group) {
      if (p == victim) continue;
      const std::string answer = p->Answer();
      if (Field(answer, "rc") != 0 || Field(answer, "granted") != othersLoad)
        return "a survivor's load failed: '" + answer + "'";
    }
    lastLoad_ = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - loadBegan);
    group.push_back(&joiner);
    for (RegistryPeer* p : group) {
      if (p == victim) continue;
      // A survivor that stopped locking before a crash got its registry
      // retired as corrupt and rebuilt learns so at its leave: 156.
      const long expected = RetiredAsCorrupt(Field(p->Ask("state"), "id")) ? 156 : 0;
      const std::string left = p->Ask("close 1");
      if (Field(left, "rc") != expected)
        return "leave of " + std::to_string(p->pid()) + ": '" + left + "', not " + std::to_string(expected);
    }
    for (RegistryPeer* p : group) p->Stop();
    const std::string left = DescribeSegments(SegmentsLeft(creators_, since), victimPid);
    if (!left.empty()) return left;
    peers_.resize(first);
    return "";
  }

  // Whether .tavrOldShm lists the segment as retired for corruption.
  bool RetiredAsCorrupt(long id) {
    const std::string old = ReadFile(tmp_ / ".tavrOldShm");
    for (size_t at = 0; at + 30 <= old.size(); at += 30)
      if (std::strtol(old.c_str() + at + 18, nullptr, 10) == id && std::strtol(old.c_str() + at + 3, nullptr, 10) == 2)
        return true;
    return false;
  }

  // Runs a round; on failure the assertion shows the registry's dump.
  void CheckRound(Kill kill, const std::string& hook, std::chrono::microseconds delay,
                  bool* landed, const std::string& label, int othersLoad = kLocksEach) {
    const std::string failure = Round(kill, hook, delay, landed, othersLoad);
    ASSERT_EQ(failure, "") << label << "\n" << filelock::DumpRegistry(tmp_.path());
  }

  TempDir tmp_{"qrxstress"};
  std::set<pid_t> creators_;
  const time_t started_ = time(nullptr);
  std::vector<std::unique_ptr<RegistryPeer>> peers_;
  int round_ = 0;
  std::chrono::microseconds lastLoad_{0};  // from the load's start to its last answer
};

// Each step of a growth, at the victim's first growth (the others are
// registered with the old segment then, so it is retired rather than
// removed).
TEST_F(RegistryStress, KillAtEveryStepOfAGrowthLeavesARegistryANewProcessJoins) {
  const GrowthStep steps[] = {GrowthStep::kNewSegmentCreated, GrowthStep::kNewSegmentMade,
                              GrowthStep::kNewSegmentFilled,
                              GrowthStep::kOldPidsCopied, GrowthStep::kOldSegmentRetired,
                              GrowthStep::kNewSegmentPublished};
  for (GrowthStep step : steps) {
    const std::string hook = "killat " + std::to_string(static_cast<int>(step)) + " 0";
    bool landed = false;
    CheckRound(Kill::kByHook, hook, std::chrono::microseconds(0), &landed, hook);
    if (HasFatalFailure()) return;
  }
}

// The same steps while two other processes stay idle on the segment the
// victim grows: nobody clears the InUse byte the victim leaves set, so the
// next join retires the registry as corrupt and rebuilds it, and the idle
// processes learn at their leave what became of their segment. Before the
// new segment was published theirs is the one retired as corrupt (156 each);
// after, theirs grew away (0 each). However many of them there are, the
// first one's leave must not take the retired segment from under the others.
TEST_F(RegistryStress, KillAtEveryStepOfAGrowthWhileOthersIdleGivesEachIdleOneItsLeave) {
  const struct {
    GrowthStep step;
    long idleLeave;
  } cases[] = {{GrowthStep::kNewSegmentCreated, 156}, {GrowthStep::kNewSegmentMade, 156},
               {GrowthStep::kNewSegmentFilled, 156},  {GrowthStep::kOldPidsCopied, 156},
               {GrowthStep::kOldSegmentRetired, 156}, {GrowthStep::kNewSegmentPublished, 0}};
  for (const auto& c : cases) {
    const std::string hook = "killat " + std::to_string(static_cast<int>(c.step)) + " 0";
    SCOPED_TRACE(hook);
    const time_t since = time(nullptr);
    const size_t first = peers_.size();
    RegistryPeer& victim = NewPeer();
    RegistryPeer& idle1 = NewPeer();
    RegistryPeer& idle2 = NewPeer();
    RegistryPeer& joiner = NewPeer();
    // Four pid slots: the joins themselves do not grow the segment.
    for (RegistryPeer* p : {&victim, &idle1, &idle2}) {
      ASSERT_EQ(p->AskNumber("sizes 4 8"), 0);
      ASSERT_EQ(p->AskNumber("start"), 0);
    }
    const long before = Field(idle1.Ask("state"), "id");
    ASSERT_EQ(victim.AskNumber(hook), 0);
    ASSERT_EQ(victim.Ask("many 9 " + tmp_ / "data"), "killed at=" + std::to_string(static_cast<int>(c.step)))
        << "its ninth lock grows the segment";
    const int status = victim.Reap();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(joiner.AskNumber("sizes 4 8"), 0);
    ASSERT_EQ(joiner.AskNumber("start"), 0);
    ASSERT_EQ(Field(joiner.Ask("many 3 " + tmp_ / "data"), "granted"), 3);
    for (RegistryPeer* p : {&idle1, &idle2}) {
      EXPECT_EQ(Field(p->Ask("state"), "id"), before) << "idle since the victim's growth";
      EXPECT_EQ(p->AskNumber("close 1"), c.idleLeave) << "leave of " << p->pid() << "\n"
                                                     << filelock::DumpRegistry(tmp_.path());
    }
    EXPECT_EQ(joiner.AskNumber("close 1"), 0);
    for (RegistryPeer* p : {&idle1, &idle2, &joiner}) p->Stop();
    EXPECT_EQ(DescribeSegments(SegmentsLeft(creators_, since), victim.pid()), "")
        << filelock::DumpRegistry(tmp_.path());
    if (HasFailure()) return;
    peers_.resize(first);
  }
}

// A join that makes the first segment of an empty registry, killed before
// .tavrShm names it: the next process joins, and once it has left no
// segment is left, the dead one's included.
TEST_F(RegistryStress, KillWhileMakingTheFirstSegmentLeavesNoSegment) {
  for (GrowthStep step : {GrowthStep::kFirstSegmentCreated, GrowthStep::kFirstSegmentLaidOut}) {
    const std::string hook = "killat " + std::to_string(static_cast<int>(step)) + " 0";
    SCOPED_TRACE(hook);
    const time_t since = time(nullptr);
    const size_t first = peers_.size();
    RegistryPeer& victim = NewPeer();
    RegistryPeer& next = NewPeer();
    ASSERT_EQ(victim.AskNumber(hook), 0);
    ASSERT_EQ(victim.Ask("start"), "killed at=" + std::to_string(static_cast<int>(step)));
    const pid_t victimPid = victim.pid();
    const int status = victim.Reap();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    ASSERT_EQ(next.AskNumber("start"), 0);
    ASSERT_EQ(Field(next.Ask("many 3 " + tmp_ / "data"), "granted"), 3);
    EXPECT_EQ(next.AskNumber("close 1"), 0);
    next.Stop();
    EXPECT_EQ(DescribeSegments(SegmentsLeft(creators_, since), victimPid), "")
        << filelock::DumpRegistry(tmp_.path());
    if (HasFailure()) return;
    peers_.resize(first);
  }
}

TEST_F(RegistryStress, KillAtRandomMomentsOfTheLoadLeavesARegistryANewProcessJoins) {
  const long rounds = EnvNumber("QRX_REGISTRY_STRESS_ROUNDS", 5);
  const long seed = EnvNumber("QRX_REGISTRY_STRESS_SEED", 51);
  std::mt19937 random(static_cast<unsigned>(seed));
  // A round without a kill shows how long the load takes here; the kills
  // fall inside that time.
  bool landed = false;
  CheckRound(Kill::kNone, "", std::chrono::microseconds(0), &landed, "a round without a kill");
  const long load = std::max<long>(lastLoad_.count(), 1);
  int inLoad = 0;
  long ran = 0;
  // The kills fall in the first half of that time, where the processes are
  // surely locking even on a loaded machine; should none of the planned
  // rounds land there all the same, as many more rounds again at the most
  // run until one does, so the work stays bounded.
  for (long r = 0; r < 2 * rounds && (r < rounds || inLoad == 0) && !HasFatalFailure(); ++r) {
    std::uniform_int_distribution<long> pick(0, std::max<long>(load / 2, 1));
    const std::chrono::microseconds delay(pick(random));
    // Every other round the others lock a few files only and then stay
    // idle, so that the victim dies growing a segment they are attached to
    // and nobody clears what it leaves before the new process joins.
    std::uniform_int_distribution<int> few(1, kLocksEach / 8);
    const int othersLoad = r % 2 == 1 ? few(random) : kLocksEach;
    CheckRound(Kill::kAtRandom, "", delay, &landed,
               "seed " + std::to_string(seed) + " round " + std::to_string(r) + " delay " +
                   std::to_string(delay.count()) + " us, the others lock " +
                   std::to_string(othersLoad),
               othersLoad);
    if (landed) ++inLoad;
    ++ran;
  }
  EXPECT_GT(inLoad, 0) << "no kill landed while the processes were locking";
  std::printf("%d of %ld kills landed while the processes were locking (a load took %ld us)\n",
              inLoad, ran, load);
}

}  // namespace
}  // namespace qrx::test
