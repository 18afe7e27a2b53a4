// The server's own bookkeeping against a hostile local user, through the
// real launcher running as root: an output folder open to everyone (mode
// 1777) where another user (uid 65534) plants files under the names the
// server's placement would use, knowing the run marker from the home's
// lock file. A planted placement journal truncates, removes or replaces
// nothing at the next start; a planted sparse gigabyte is never read into
// memory; named pipes at the journal names of an append output hang neither
// the run nor the stop; links, pipes and the user's own files at the other
// names a placement uses neither redirect nor hold it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

constexpr uid_t kOther = 65534;

// The run markers the home's lock file lists (after the server's id).
std::vector<std::string> Markers(const LauncherHome& home) {
  std::istringstream lines(ReadFile(home / ".launcherLock"));
  std::vector<std::string> markers;
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line))
    if (!line.empty()) markers.push_back(line);
  return markers;
}

// A file of the other user's.
void Plant(const std::string& path, const std::string& text) {
  WriteFile(path, text);
  ASSERT_EQ(chown(path.c_str(), kOther, kOther), 0);
}

// A home whose output folder everyone may write, with an append watch.
void HostileHome(LauncherHome& home) {
  home.WriteIni();
  qsl::Watch w = LauncherHome::UpperWatch();
  w.outputs[0].target = "../out/log.txt";
  w.outputs[0].append = 1;
  home.WriteSystem("a.qsl", {w});
  ASSERT_EQ(chmod((home / "out").c_str(), 01777), 0);
}

// The peak resident size of a process, in KiB.
long PeakKiB(int pid) {
  std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A journal the other user plants under the marker of the stopped server,
// naming a file of root's: as an append to cut to nothing, a new output to
// remove, a replaced target to put the user's own file over, or a sparse
// gigabyte. The next start leaves root's file as it was, and reads no
// gigabyte.
TEST(HostileJournals, APlantedJournalTouchesNothingOfRoots) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as another user";
  for (const std::string kind : {"append", "new", "replace", "sparse"}) {
    SCOPED_TRACE(kind);
    LauncherHome home;
    HostileHome(home);
    const std::string secret = home / "secret.txt";
    WriteFile(secret, "root only\n");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    auto first = home.StartRunning();
    const std::vector<std::string> markers = Markers(home);
    ASSERT_FALSE(markers.empty()) << ReadFile(home / ".launcherLock");
    home.StopCleanly(*first);

    const std::string journal = home / ("out/Tav_a" + markers.back() + "9.O1.place");
    const std::string id = std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
    if (kind == "append") Plant(journal, "QRXPLACE 1\nappend 0 " + id + "\n" + secret + "\n");
    if (kind == "new") Plant(journal, "QRXPLACE 1\nnew " + id + "\n" + secret + "\n");
    if (kind == "replace") {
      Plant(home / "out/mine.txt", "the user's own\n");
      Plant(journal, "QRXPLACE 1\nreplace " + id + "\n" + (home / "out/mine.txt") + "\n" + secret + "\n");
    }
    if (kind == "sparse") {
      Plant(journal, "QRXPLACE 1\n");
      ASSERT_EQ(truncate(journal.c_str(), off_t{1} << 30), 0);
    }
    auto second = home.StartRunning();
    const long peak = PeakKiB(second->pid());
    home.StopCleanly(*second);
    EXPECT_EQ(ReadFile(secret), "root only\n");
    EXPECT_LT(peak, 512L * 1024) << "KiB resident at start-up";
    struct stat now {};
    EXPECT_EQ(stat(secret.c_str(), &now), 0) << "root's file is gone";
    EXPECT_EQ(now.st_ino, st.st_ino);
    EXPECT_EQ(now.st_uid, 0u);
    EXPECT_EQ(now.st_mode & 07777, 0600u);
  }
}

// Named pipes of the other user's at every journal name an append output
// of the next runs could use: the runs append, and the server stops when
// asked.
TEST(HostileJournals, PipesAtJournalNamesHangNeitherRunsNorTheStop) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as another user";
  LauncherHome home;
  HostileHome(home);
  WriteFile(home / "out/log.txt", "HEADER\n");
  auto p = home.StartRunning();
  const std::vector<std::string> markers = Markers(home);
  ASSERT_FALSE(markers.empty());
  for (int n = 0; n < 64; ++n) {
    const std::string fifo = home / ("out/Tav_upper" + markers.back() + std::to_string(n) + ".O1.place");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0) << fifo;
    ASSERT_EQ(chown(fifo.c_str(), kOther, kOther), 0);
  }
  WriteFile(home / "in/a.txt", "abc");
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, 60s)) << home.Report();
  WriteFile(home / "in/b.txt", "def");
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/b.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/log.txt"), "HEADER\nABCDEF");
}

// What the other user plants at the names a placement uses in the output
// folder never redirects or holds it: a link at an append target to a file
// of root's, a file of the user's own as an append target (refused, the
// input kept, with the reason), and pipes at the names of the copies a
// replaced target keeps (taken away, the run goes on).
TEST(HostileJournals, PlantsAtAPlacementsNamesNeitherRedirectNorHoldIt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as another user";
  LauncherHome home;
  home.WriteIni();
  qsl::Watch append = LauncherHome::UpperWatch();
  append.inputs[0].source = "../in/a*.txt";
  append.inputs[0].rollback = 1;
  append.outputs[0].target = "../out/log.txt";
  append.outputs[0].append = 1;
  append.outputs[0].rollback = 1;
  qsl::Watch replace = LauncherHome::UpperWatch();
  replace.inputs[0].source = "../in/r*.txt";
  replace.inputs[0].rollback = 1;
  replace.outputs[0].target = "../out/report.txt";
  home.WriteSystem("a.qsl", {append, replace});
  ASSERT_EQ(chmod((home / "out").c_str(), 01777), 0);
  const std::string secret = home / "secret.txt";
  WriteFile(secret, "root only\n");
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(symlink(secret.c_str(), (home / "out/log.txt").c_str()), 0);
  ASSERT_EQ(lchown((home / "out/log.txt").c_str(), kOther, kOther), 0);
  WriteFile(home / "out/report.txt", "old report\n");
  auto p = home.StartRunning();
  const std::vector<std::string> markers = Markers(home);
  ASSERT_FALSE(markers.empty());
  for (int n = 0; n < 64; ++n) {
    const std::string fifo = home / ("out/Tav_upper" + markers.back() + std::to_string(n) + ".O1.keep");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0) << fifo;
    ASSERT_EQ(chown(fifo.c_str(), kOther, kOther), 0);
  }
  // One watch at a time: both run the same map with its default work-file
  // names, which two runs at once would share.
  WriteFile(home / "in/r1.txt", "new report");
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/r1.txt"); }, 60s)) << home.Report();
  EXPECT_EQ(ReadFile(home / "out/report.txt"), "NEW REPORT");
  WriteFile(home / "in/a1.txt", "abc");
  EXPECT_TRUE(WaitFor([&] { return home.Report().find("symbolic link") != std::string::npos; }, 60s))
      << home.Report();
  // The user's own file as the append target: refused as well.
  ASSERT_EQ(unlink((home / "out/log.txt").c_str()), 0);
  Plant(home / "out/log.txt", "the user's log\n");
  WriteFile(home / "in/a2.txt", "def");
  EXPECT_TRUE(WaitFor([&] { return home.Report().find("belongs to another user") != std::string::npos; }, 60s))
      << home.Report();
  // Another user's file at a replaced output's name stays theirs: the run
  // fails with the reason and keeps its input.
  ASSERT_EQ(unlink((home / "out/report.txt").c_str()), 0);
  Plant(home / "out/report.txt", "another user's report\n");
  WriteFile(home / "in/r2.txt", "second report");
  EXPECT_TRUE(WaitFor([&] { return home.Report().find("(uid 65534) in a folder") != std::string::npos; },
                      60s))
      << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/report.txt"), "another user's report\n");
  EXPECT_EQ(ReadFile(home / "in/r2.txt"), "second report");
  EXPECT_EQ(ReadFile(secret), "root only\n");
  EXPECT_EQ(ReadFile(home / "out/log.txt"), "the user's log\n");
  EXPECT_EQ(ReadFile(home / "in/a1.txt"), "abc");
  EXPECT_EQ(ReadFile(home / "in/a2.txt"), "def");
}

}  // namespace
}  // namespace qrx::test
