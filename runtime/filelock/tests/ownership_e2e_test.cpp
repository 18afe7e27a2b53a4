// The event server's own locks and files in a shared temporary folder are
// its user's alone: with file locking and the debug log on, another local
// user can neither open nor take its semaphore sets nor attach its registry
// segment; a semaphore held by someone else holds neither a run nor a stop
// for ever; a set another user made first under a key computed from the
// folder keeps no server from starting; and a file another user put at one
// of the server's names in the folder is refused with the reason, never used.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "runtime/filelock/tests/registry_peer.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/semsets.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOther = 65534;
constexpr int kProjects[] = {711, 712, 715};  // registry, debug log, resource manager log

long RecordedSegment(const std::string& tmp) {
  const std::string id = ReadFile(tmp + "/.tavrShm");
  return id.size() == 30 ? std::strtol(id.c_str() + 18, nullptr, 10) : -2;
}

ProcessOptions AsOtherUser() {
  ProcessOptions o;
  o.uid = kOther;
  o.gid = kOther;
  return o;
}

class ServersOwnIpc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // A harness peer of the test shares the registry with the server.
    setenv("QRX_TMP_DIR", tmp_.path().c_str(), 1);
    setenv("QRX_HOME_DIR", tmp_.path().c_str(), 1);
    setenv("QRX_FILE_LOCKING", "TRUE", 1);
    unsetenv("QRX_DEBUG");
    // A temporary folder every local user may write, as /tmp is.
    ASSERT_EQ(chmod(tmp_.path().c_str(), 01777), 0);
    home_.SetEnv("QRX_TMP_DIR", tmp_.path());
    home_.SetEnv("QRX_FILE_LOCKING", "TRUE");
    home_.SetEnv("QRX_DEBUG", "TRUE");
    home_.WriteIni();
    home_.WriteSystem("upper.qsl", {LauncherHome::UpperWatch()});
  }

  void TearDown() override {
    if (IsSkipped()) return;
    EXPECT_EQ(RemoveLeftoverIpc(creators_, tmp_.path(), started_), "");
    unsetenv("QRX_FILE_LOCKING");
  }

  key_t Key(int project) const { return ftok(tmp_.path().c_str(), project); }

  TempDir tmp_{"qrxowntmp"};
  LauncherHome home_;
  std::set<pid_t> creators_;
  const time_t started_ = time(nullptr);
};

// What another user manages against the running server's objects, one bit
// each: 1 a set read, 2 a set's lock taken, 4 the segment attached. The ids
// are no secret (ipcs lists them).
int TryAsAnotherUser(const std::vector<int>& sets, int segment) {
  int managed = 0;
  for (int set : sets) {
    struct semid_ds ds;
    if (semctl(set, 0, IPC_STAT, &ds) == 0) managed |= 1;
    struct sembuf take = {0, -1, IPC_NOWAIT};
    if (semop(set, &take, 1) == 0) {
      managed |= 2;
      struct sembuf give = {0, 1, 0};
      (void)semop(set, &give, 1);
    }
  }
  void* at = shmat(segment, nullptr, 0);
  if (at != reinterpret_cast<void*>(-1)) {
    managed |= 4;
    (void)shmdt(at);
  }
  return managed;
}

TEST_F(ServersOwnIpc, AnotherUserCanNeitherOpenNorTakeTheServersSetsOrSegment) {
  auto launcher = home_.StartRunning();
  ASSERT_TRUE(launcher);
  creators_.insert(launcher->pid());
  const int segment = static_cast<int>(RecordedSegment(tmp_.path()));
  ASSERT_GE(segment, 0) << "the server joined the registry";
  std::vector<int> sets;
  for (int project : kProjects) {
    struct semid_ds ds;
    const int set = PublishedSemaphoreSet(tmp_.path(), project);
    ASSERT_NE(set, -1) << project;
    sets.push_back(set);
    ASSERT_EQ(semctl(set, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u) << "set " << project;
    EXPECT_EQ(ds.sem_perm.uid, geteuid()) << "set " << project;
  }
  struct shmid_ds seg;
  ASSERT_EQ(shmctl(segment, IPC_STAT, &seg), 0);
  EXPECT_EQ(seg.shm_perm.mode & 0777, 0600u);

  Process other([&] { return TryAsAnotherUser(sets, segment); }, AsOtherUser());
  const ProcessResult r = other.Wait(30s);
  EXPECT_EQ(r.exit_code, 0) << "another user managed (1 read a set, 2 take its lock, 4 attach the segment): "
                            << r.exit_code;

  // The server's files in the shared folder are its user's alone too.
  const std::string debugLog = "ioDebug_" + std::to_string(launcher->pid()) + ".log";
  for (const std::string& name : {std::string(".tavrShm"), std::string(".tavrPid"), std::string("qrxAbort.log"), debugLog,
                                   std::string(".tavrSem711"), std::string(".tavrSem712"), std::string(".tavrSem715")}) {
    struct stat st;
    ASSERT_EQ(lstat((tmp_ / name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  home_.StopCleanly(*launcher);
}

// A semaphore's lock taken and never given back (no undo) by a process of
// the server's own user: the run that waits for it gives up at the stop,
// and the stop ends the server with the run's input kept.
TEST_F(ServersOwnIpc, AHeldRegistryLockHoldsNeitherARunNorAStopForEver) {
  qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].rollback = 1;  // a failed run keeps its input
  home_.WriteSystem("upper.qsl", {w});
  auto launcher = home_.StartRunning();
  ASSERT_TRUE(launcher);
  creators_.insert(launcher->pid());
  const int set = PublishedSemaphoreSet(tmp_.path(), 711);
  ASSERT_NE(set, -1);
  struct sembuf take = {0, -1, IPC_NOWAIT};
  ASSERT_EQ(semop(set, &take, 1), 0) << "the registry's lock is free while nothing runs";
  WriteFile(home_ / "in/held.txt", "hello\n");
  // The run's card open waits for the registry's lock.
  const bool waiting = WaitFor([&] {
    return SomeThreadBlocked(launcher->pid(), "", [](const BlockedCall& c) {
      return c.nr == SYS_semop || c.nr == SYS_semtimedop;
    });
  }, 60s);
  EXPECT_TRUE(waiting) << home_.Report();
  launcher->Signal(SIGUSR1);
  const ProcessResult r = launcher->Wait(30s);
  EXPECT_FALSE(r.timed_out) << "the stop waited on the held lock";
  EXPECT_NE(r.err.find("was still held by another process when the server stopped"), std::string::npos) << r.err;
  EXPECT_TRUE(FileExists(home_ / "in/held.txt")) << "the input of a run that could not start is kept";
  EXPECT_FALSE(FileExists(home_ / "out/held.txt"));
  struct sembuf give = {0, 1, IPC_NOWAIT};
  (void)semop(set, &give, 1);  // the set may be gone with its last user
  // The server could not leave the registry: the next process that joins
  // drops it, and the last one to leave removes the segment.
  RegistryPeer peer;
  creators_.insert(peer.pid());
  EXPECT_EQ(peer.AskNumber("start"), 0);
  EXPECT_EQ(peer.AskNumber("close 1"), 0);
  EXPECT_EQ(RecordedSegment(tmp_.path()), -1);
  peer.Stop();
}

// Another user's file at one of the server's names in the shared folder, or
// a link there: the start fails with the reason on standard error, and the
// planted object is left as it was.
TEST_F(ServersOwnIpc, AnotherUsersFileOrALinkAtTheServersNamesIsRefused) {
  const struct {
    const char* name;
    int exitCode;
  } files[] = {{"qrxAbort.log", 190}, {".tavrShm", 155}, {".tavrPid", 158}, {".tavrSem711", 1}};
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const std::string planted = tmp_ / f.name;
    WriteFile(planted, "planted\n");
    ASSERT_EQ(chown(planted.c_str(), kOther, kOther), 0);
    ASSERT_EQ(chmod(planted.c_str(), 0644), 0);
    auto launcher = home_.Start();
    creators_.insert(launcher->pid());
    const ProcessResult r = launcher->Wait(60s);
    EXPECT_EQ(r.exit_code, f.exitCode) << r.err;
    EXPECT_NE(r.err.find(std::string("file '") + planted + "' not opened: it belongs to another user (uid 65534)"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(planted), "planted\n");
    ASSERT_EQ(unlink(planted.c_str()), 0);
    for (const char* name : {".tavrShm", ".tavrPid", "qrxAbort.log", ".tavrSem711", ".tavrSem712", ".tavrSem715"})
      (void)unlink((tmp_ / name).c_str());
  }

  // A second name of a file the server must not write (where the system
  // lets users link files of others), at the registry's name.
  const std::string victim = home_ / "victim";
  WriteFile(victim, "precious\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(link(victim.c_str(), (tmp_ / ".tavrShm").c_str()), 0);
  {
    auto launcher = home_.Start();
    creators_.insert(launcher->pid());
    const ProcessResult r = launcher->Wait(60s);
    EXPECT_EQ(r.exit_code, 155) << r.err;
    EXPECT_NE(r.err.find("it has 2 names (hard links)"), std::string::npos) << r.err;
    EXPECT_EQ(ReadFile(victim), "precious\n");
    for (const char* name : {".tavrShm", ".tavrPid", "qrxAbort.log", ".tavrSem711", ".tavrSem712", ".tavrSem715"})
      (void)unlink((tmp_ / name).c_str());
  }

  // A symbolic link of another user at the name of a set's id file, to a
  // file the server must not write, and a second name of such a file.
  for (const bool symbolic : {true, false}) {
    SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
    const std::string name = tmp_ / ".tavrSem711";
    ASSERT_EQ(symbolic ? symlink(victim.c_str(), name.c_str()) : link(victim.c_str(), name.c_str()), 0);
    if (symbolic) {
      ASSERT_EQ(lchown(name.c_str(), kOther, kOther), 0);
    }
    auto launcher = home_.Start();
    creators_.insert(launcher->pid());
    const ProcessResult r = launcher->Wait(60s);
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("file '" + name + "' not opened: " +
                         (symbolic ? std::string("it is a symbolic link") : std::string("it has 2 names"))),
              std::string::npos)
        << r.err;
    EXPECT_EQ(ReadFile(victim), "precious\n");
    for (const char* left : {".tavrShm", ".tavrPid", "qrxAbort.log", ".tavrSem711", ".tavrSem712", ".tavrSem715"})
      (void)unlink((tmp_ / left).c_str());
  }
}

// Another local user computes the folder's keys and makes a set under every
// one of them first, open to all; an id file of the server's user names one
// of their sets (left from before a restart of the system, when the id was
// the server's, or written by hand). The server makes sets of its own, which
// nobody else can make first: it starts and serves a file, and their sets
// are left as they were.
TEST_F(ServersOwnIpc, SetsMadeFirstUnderTheFoldersKeysKeepNoServerFromStarting) {
  Process maker([this] {
    for (int project = 711; project <= 715; ++project)
      if (semget(Key(project), 3, IPC_CREAT | IPC_EXCL | 0666) == -1) return 1;
    return 0;
  }, AsOtherUser());
  ASSERT_EQ(maker.Wait(30s).exit_code, 0);
  std::vector<int> theirs;
  for (int project = 711; project <= 715; ++project) {
    theirs.push_back(semget(Key(project), 0, 0));
    ASSERT_NE(theirs.back(), -1) << project;
  }
  struct semid_ds ds;
  ASSERT_EQ(semctl(theirs[1], 0, IPC_STAT, &ds), 0);
  WriteFile(tmp_ / ".tavrSem711", std::to_string(theirs[0]) + " 0\n");
  WriteFile(tmp_ / ".tavrSem712", std::to_string(theirs[1]) + " " + std::to_string(ds.sem_ctime) + "\n");
  for (const char* name : {".tavrSem711", ".tavrSem712"}) ASSERT_EQ(chmod((tmp_ / name).c_str(), 0600), 0);

  auto launcher = home_.StartRunning();
  ASSERT_TRUE(launcher);
  creators_.insert(launcher->pid());
  WriteFile(home_ / "in/squat.txt", "hello\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/squat.txt") == "HELLO\n"; }, 60s)) << home_.Report();
  for (int project : kProjects) {
    const int set = PublishedSemaphoreSet(tmp_.path(), project);
    ASSERT_NE(set, -1) << project;
    EXPECT_EQ(std::count(theirs.begin(), theirs.end(), set), 0) << project;
    ASSERT_EQ(semctl(set, 0, IPC_STAT, &ds), 0);
    EXPECT_EQ(ds.sem_perm.uid, geteuid()) << project;
    EXPECT_EQ(ds.sem_perm.mode & 0777, 0600u) << project;
  }
  home_.StopCleanly(*launcher);
  for (int project = 711; project <= 715; ++project)
    EXPECT_EQ(semget(Key(project), 0, 0), theirs[static_cast<size_t>(project - 711)]) << "their set is left alone";
  for (int project : kProjects)
    EXPECT_EQ(ReadFile(tmp_ / (".tavrSem" + std::to_string(project))), "") << "the last closer empties the id file";
  for (int set : theirs) (void)semctl(set, 0, IPC_RMID);
}

// A server killed outright leaves its sets, freed by the system, and their
// id files naming them: the next server finds them through the files, starts
// and serves a file, and its clean stop removes them.
TEST_F(ServersOwnIpc, AKilledServerLeavesTheNextStartItsSets) {
  std::vector<int> before;
  {
    auto first = home_.StartRunning();
    ASSERT_TRUE(first);
    creators_.insert(first->pid());
    for (int project : kProjects) before.push_back(PublishedSemaphoreSet(tmp_.path(), project));
    first->Signal(SIGKILL);
    EXPECT_EQ(first->Wait(30s).signal, SIGKILL);
  }
  auto second = home_.StartRunning();
  ASSERT_TRUE(second);
  creators_.insert(second->pid());
  WriteFile(home_ / "in/again.txt", "hello\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/again.txt") == "HELLO\n"; }, 60s)) << home_.Report();
  std::vector<int> after;
  for (int project : kProjects) after.push_back(PublishedSemaphoreSet(tmp_.path(), project));
  EXPECT_EQ(after, before) << "the sets the killed server left are used again";
  home_.StopCleanly(*second);
  struct semid_ds ds;
  for (int set : before) EXPECT_EQ(semctl(set, 0, IPC_STAT, &ds), -1) << "set " << set << " removed";
}

// Two servers of one user on one temporary folder find the same sets
// through the id files, each counted once among a set's openers; the first
// to stop leaves them to the other, the last removes them and empties the
// files.
TEST_F(ServersOwnIpc, TwoServersOnOneFolderShareItsSets) {
  LauncherHome second;
  second.SetEnv("QRX_TMP_DIR", tmp_.path());
  second.SetEnv("QRX_FILE_LOCKING", "TRUE");
  second.SetEnv("QRX_DEBUG", "TRUE");
  second.WriteIni();
  second.WriteSystem("upper.qsl", {LauncherHome::UpperWatch()});
  auto a = home_.StartRunning();
  ASSERT_TRUE(a);
  creators_.insert(a->pid());
  auto b = second.StartRunning();
  ASSERT_TRUE(b);
  creators_.insert(b->pid());
  std::vector<int> sets;
  for (int project : kProjects) {
    sets.push_back(PublishedSemaphoreSet(tmp_.path(), project));
    ASSERT_NE(sets.back(), -1) << project;
    EXPECT_EQ(semctl(sets.back(), 1, GETVAL), 9998) << "both servers opened set " << project;
  }
  home_.StopCleanly(*a);
  for (size_t i = 0; i < sets.size(); ++i) {
    EXPECT_EQ(PublishedSemaphoreSet(tmp_.path(), kProjects[i]), sets[i]) << "left to the other server";
    EXPECT_EQ(semctl(sets[i], 1, GETVAL), 9999);
  }
  WriteFile(second / "in/shared.txt", "hello\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(second / "out/shared.txt") == "HELLO\n"; }, 60s)) << second.Report();
  second.StopCleanly(*b);
  struct semid_ds ds;
  for (int set : sets) EXPECT_EQ(semctl(set, 0, IPC_STAT, &ds), -1) << "set " << set << " removed";
  for (int project : kProjects) EXPECT_EQ(ReadFile(tmp_ / (".tavrSem" + std::to_string(project))), "");
}

}  // namespace
}  // namespace qrx::test
