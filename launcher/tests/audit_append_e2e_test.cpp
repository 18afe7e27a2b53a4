// Audit logs that RUN sub-maps of event runs append to one final file,
// through the real server, where the final file is not free to take them:
// - another program holds a write lock on it past the pooled worker's
//   short wait for output appends, then lets go: the run waits for it, and
//   its log goes onto the end of the final file once and whole, with no
//   shadow left for the next start to remove;
// - the lock is still held when the server stops: the stop ends the wait,
//   and the log is kept whole beside the final file under a fresh name,
//   which the next start leaves be;
// - no final file stood when the run looked, but another writer made one
//   before the run's log took the name (the run is held at that rename by
//   the fault library): the other's lines stay, the run's log is appended.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "launcher/tests/fault_calls.h"
#include "launcher/tests/readers_lock.h"
#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// maps/sub.qmc upper-cases what it is given, its audit log appended to
// `audit`; the watch's map maps/parent.qmc RUNs it on each in/*.txt.
void WriteHome(LauncherHome& a, const std::string& audit) {
  WriteFile(a / "maps/sub.qmc", "QRXMAP 1\noption audit 1\noption audit_execution 1\noption audit_append 1\n"
                                "option audit_location \"" + audit + "\"\n"
                                "input\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
  WriteFile(a / "maps/parent.qmc",
            "QRXMAP 1\ninput\n  name In\n  type file\n  resource in/data.txt\nend\noutput\n  name Out\n"
            "  type file\n  resource out/data.txt\n  rule run(\"sub\", \"-OE1\", in(1))\nend\n");
  qsl::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/parent.qmc";
  w.mapName = "parent";
  a.WriteSystem("a.qsl", {w});
  a.WriteIni();
}

void Drop(const LauncherHome& a, const std::string& name, const std::string& text) {
  WriteFile(a / ("in/" + name + ".part"), text);
  ASSERT_EQ(rename((a / ("in/" + name + ".part")).c_str(), (a / ("in/" + name)).c_str()), 0);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The names in `dir` that begin with `prefix`.
std::vector<std::string> Named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  for (const std::string& n : ListDir(dir))
    if (n.compare(0, prefix.size(), prefix) == 0) found.push_back(n);
  return found;
}

// The server's own lock file beside the file at `path`: it stands while a
// writer of this server takes or holds the file's lock.
std::string LockFileOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  return path.substr(0, path.rfind('/') + 1) + ".qrxlock-" + std::to_string(st.st_dev) + "-" +
         std::to_string(st.st_ino);
}

const char kEarlier[] = "<MapAudit earlier=\"1\">\n</MapAudit>\n";

// Another program holds the log's lock for longer than a pooled worker
// waits for an output's, then lets go: the run's log is on the end of the
// final file once, and nothing of it is left as scratch.
TEST(ServerAuditAppend, ALogWhoseFileAnotherProgramHoldsLockedIsAppendedOnceTheLockGoes) {
  LauncherHome a;
  const std::string audit = a / "out/sub.log";
  WriteFile(audit, kEarlier);
  ASSERT_EQ(chmod(audit.c_str(), 0600), 0);
  WriteHome(a, audit);
  const std::string lockFile = LockFileOf(audit);
  auto p = a.StartRunning();
  {
    WritersLock other(audit);
    ASSERT_TRUE(other.held()) << other.why();
    Drop(a, "a0.txt", "first\n");
    // The run is at its audit log's append once the server's lock file for
    // it stands; the other program keeps its lock well past 2 s from then.
    ASSERT_TRUE(WaitFor([&] { return FileExists(lockFile); }, 60s)) << a.Report();
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(WaitFor([&] { return !FileExists(a / "in/a0.txt") && Count(ReadFile(audit), "<MapAudit ") == 2; }, 60s))
      << ReadFile(audit) << "\n" << a.Report();
  EXPECT_EQ(ReadFile(a / "out/a0.txt"), "FIRST\n");
  a.StopCleanly(*p);
  const std::string log = ReadFile(audit);
  EXPECT_EQ(log.rfind(kEarlier, 0), 0u) << log;
  EXPECT_EQ(Count(log, "</MapAudit>"), 2u) << log;
  EXPECT_TRUE(Named(a / "out", "Run_").empty()) << "a shadow of the log is left";
  EXPECT_EQ(Named(a / "out", "sub_").size(), 0u) << "the log went elsewhere";
}

// The lock outlasts the run's wait: the server stops during it. The run's
// log is kept whole beside the final file, the report says where, and the
// next start leaves it there.
TEST(ServerAuditAppend, ALogWhoseFileIsStillLockedAtTheStopIsKeptBesideIt) {
  LauncherHome a;
  const std::string audit = a / "out/sub.log";
  WriteFile(audit, kEarlier);
  ASSERT_EQ(chmod(audit.c_str(), 0600), 0);
  WriteHome(a, audit);
  const std::string lockFile = LockFileOf(audit);
  {
    auto p = a.StartRunning();
    WritersLock other(audit);
    ASSERT_TRUE(other.held()) << other.why();
    Drop(a, "a0.txt", "first\n");
    ASSERT_TRUE(WaitFor([&] { return FileExists(lockFile); }, 60s)) << a.Report();
    a.StopCleanly(*p);
    EXPECT_EQ(ReadFile(audit), kEarlier) << "appended under another's lock";
  }
  const std::vector<std::string> beside = Named(a / "out", "sub_");
  ASSERT_EQ(beside.size(), 1u) << "the log is not kept beside its final file\n" << a.Report();
  const std::string kept = ReadFile(a / ("out/" + beside[0]));
  EXPECT_EQ(Count(kept, "<MapAudit "), 1u) << kept;
  EXPECT_EQ(Count(kept, "</MapAudit>"), 1u) << kept;
  EXPECT_NE(a.Report().find("it is kept whole in " + a / ("out/" + beside[0])), std::string::npos) << a.Report();
  EXPECT_TRUE(Named(a / "out", "Run_").empty()) << "a shadow of the log is left";
  // The next start removes no such file.
  auto p = a.StartRunning();
  a.StopCleanly(*p);
  EXPECT_EQ(ReadFile(a / ("out/" + beside[0])), kept) << a.Report();
}

// No final file stood when the run looked; another writer's log took the
// name while the run was held right before its rename. The run's log goes
// onto the end of that file, never over it.
TEST(ServerAuditAppend, ALogTakesTheFinalNameOnlyWhereItIsStillFree) {
  LauncherHome a;
  const std::string audit = a / "out/sub.log";
  WriteHome(a, audit);
  const std::string gate = a / "gate";
  a.SetEnv("QRX_TEST_FAULT_GATE", gate);
  ArmFault(a, "rename,renameat,renameat2", "Run_sub_", "wait");
  auto p = a.StartRunning();
  Drop(a, "a0.txt", "first\n");
  ASSERT_TRUE(WaitFor([&] { return FileExists(gate + ".reached"); }, 60s)) << a.Report();
  ASSERT_FALSE(FileExists(audit));
  WriteFile(audit, kEarlier);
  ASSERT_EQ(chmod(audit.c_str(), 0600), 0);
  WriteFile(gate + ".open", "");
  ASSERT_TRUE(WaitFor([&] { return !FileExists(a / "in/a0.txt") && Count(ReadFile(audit), "</MapAudit>") == 2; }, 60s))
      << ReadFile(audit) << "\n" << a.Report();
  a.StopCleanly(*p);
  const std::string log = ReadFile(audit);
  EXPECT_EQ(log.rfind(kEarlier, 0), 0u) << "the other writer's log was replaced:\n" << log;
  EXPECT_TRUE(Named(a / "out", "Run_").empty()) << "a shadow of the log is left";
}

}  // namespace
}  // namespace qrx::test
