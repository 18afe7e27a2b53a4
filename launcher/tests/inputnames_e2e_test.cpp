// What the real launcher does with unusual inputs in a watched folder: a name
// starting with '-' is an ordinary name and runs; a name that cannot be used
// in the card names stays in place with one line in the report log; a
// symbolic link is not read through unless the resource manager's setting
// allows it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "tests/support/launcher/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

std::unique_ptr<qrx::test::Process> Start(LauncherHome& home, const std::string& ini = "") {
  home.WriteIni(ini);
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  return home.StartRunning();
}

TEST(InputNames, DashNameRunsAndUnusableNameStaysWithOneLine) {
  LauncherHome home;
  auto p = Start(home);
  WriteFile(home / "in/-dash.txt", "dash");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/-dash.txt") == "DASH"; }, 30s)) << home.Report();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/-dash.txt"); }, 30s));

  const std::string odd = "odd\x01name.txt";
  WriteFile(home / ("in/" + odd), "odd");
  const std::string line = "Not run, left in place: ";
  const std::string shown = "/in/odd\\x01name.txt: it holds a control character";
  EXPECT_TRUE(WaitFor([&] { return home.Report().find(shown) != std::string::npos; }, 30s)) << home.Report();
  // Changed, the file is offered again: still one line, still in place.
  WriteFile(home / ("in/" + odd), "odder");
  EXPECT_TRUE(WaitFor([&] { return Count(home.MessageLog(), "/in/odd\\x01name.txt (") >= 2; }, 30s))
      << home.MessageLog();
  home.StopCleanly(*p);
  EXPECT_EQ(Count(home.Report(), line), 1u) << home.Report();
  EXPECT_EQ(Count(home.Report(), shown), 1u) << home.Report();
  EXPECT_EQ(ReadFile(home / ("in/" + odd)), "odder");
  EXPECT_FALSE(FileExists(home / ("out/" + odd)));
}

// An event's name longer than the server takes is refused whole, with the
// reason in the report log: nothing runs for it and it stays where it is, and
// a file that stands under the name its first 2049 characters make is neither
// read nor sent out nor removed. A file of the same folder with a name that
// fits still runs.
TEST(InputNames, AnOverlongEventIsRefusedWholeAndNoCutNameIsRead) {
  LauncherHome home;
  // A watched folder whose name in the events (the map's folder, then the
  // card's relative path) is 1,950 characters long, in folders of 200.
  const std::string seen = home.path() + "/maps/../in/";
  std::string deep;
  for (int i = 0; (seen + deep).size() < 1750; ++i) deep += std::string(199, char('a' + i)) + "/";
  deep += std::string(1950 - (seen + deep).size(), 'z');
  ASSERT_EQ((seen + deep).size(), 1950u);
  const std::string folder = home.path() + "/in/" + deep;
  std::filesystem::create_directories(folder);
  qrx::qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].source = "../in/" + deep + "/*.txt";
  home.WriteIni();
  home.WriteSystem("a.qsl", {w});

  const std::string longName = std::string(200, 'n') + ".txt";  // an event of 2,155 characters
  const std::string cutName = longName.substr(0, 2049 - (seen + deep).size() - 1);
  WriteFile(folder + "/" + cutName, "planted");
  WriteFile(folder + "/" + longName, "long");
  auto p = home.StartRunning();
  const std::string why = "its name is 2155 characters long, more than the 2049 an event's name may have";
  EXPECT_TRUE(WaitFor([&] { return home.Report().find(why) != std::string::npos; }, 30s)) << home.Report();
  // The watch still runs what fits.
  WriteFile(folder + "/short.txt", "short");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/short.txt") == "SHORT"; }, 30s)) << home.Report();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(folder + "/short.txt"); }, 30s));
  home.StopCleanly(*p);
  const std::string report = home.Report();
  EXPECT_EQ(Count(report, "Not run, left in place: "), 1u) << report;
  EXPECT_EQ(ReadFile(folder + "/" + longName), "long");
  EXPECT_EQ(ReadFile(folder + "/" + cutName), "planted");
  EXPECT_FALSE(FileExists(home / ("out/" + longName)));
  EXPECT_FALSE(FileExists(home / ("out/" + cutName)));
}

// A line feed in a file's name cannot forge a line of the message log: every
// line that tells of the name shows it escaped.
TEST(InputNames, LineFeedInANameForgesNoMessageLogLine) {
  LauncherHome home;
  auto p = Start(home);
  const std::string forged = "Tue Dec 15 12:00:00 2026 FORGED by a name";
  WriteFile(home / ("in/x\n" + forged + ".txt"), "x");
  EXPECT_TRUE(WaitFor([&] { return Count(home.Report(), "/in/x\\x0a" + forged + ".txt") > 0; }, 30s))
      << home.Report();
  EXPECT_TRUE(WaitFor([&] { return Count(home.MessageLog(), "/in/x\\x0a" + forged + ".txt") > 0; }, 30s))
      << home.MessageLog();
  home.StopCleanly(*p);
  EXPECT_EQ(Count(home.MessageLog(), "\n" + forged), 0u) << home.MessageLog();
}

TEST(InputNames, SymbolicLinkIsNotReadThroughByDefault) {
  qrx::test::TempDir outside("qrxsecret");
  WriteFile(outside / "secret", "secret");
  LauncherHome home;
  auto p = Start(home, "[Resource Manager]\nLogWarning=1\n");
  ASSERT_EQ(symlink((outside / "secret").c_str(), (home / "in/link.txt").c_str()), 0);
  WriteFile(home / "in/plain.txt", "plain");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/plain.txt") == "PLAIN"; }, 30s)) << home.Report();
  const std::string warning = "A symbolic link is not taken as an input : ";
  EXPECT_TRUE(WaitFor([&] { return home.MessageLog().find(warning) != std::string::npos; }, 30s)) << home.MessageLog();
  // Through several rescans: never taken, logged once, the link stays.
  std::this_thread::sleep_for(4500ms);
  home.StopCleanly(*p);
  EXPECT_FALSE(FileExists(home / "out/link.txt"));
  EXPECT_EQ(Count(home.MessageLog(), warning), 1u) << home.MessageLog();
  EXPECT_NE(home.MessageLog().find(warning + home.path()), std::string::npos) << home.MessageLog();
  // The report log names it once too, whatever the message log's levels.
  const std::string report = home.Report();
  const size_t note = report.find("Not run, left in place: " + home.path());
  ASSERT_NE(note, std::string::npos) << report;
  EXPECT_NE(report.find("in/link.txt (FollowLinks=1 in [ResourceManager] hands links over): a symbolic link is not "
                        "taken as an input",
                        note),
            std::string::npos)
      << report;
  EXPECT_EQ(Count(report, "Not run, left in place: "), 1u) << report;
  EXPECT_EQ(ReadFile(home / "in/link.txt"), "secret");
  EXPECT_EQ(ReadFile(outside / "secret"), "secret");
}

// A named pipe whose name matches a watch is never opened (a read would
// wait for a writer): it is left in place and named once in the report log
// and the message log, as a link is, while regular files beside it run.
TEST(InputNames, ANamedPipeInAWatchedFolderIsNamedAndLeftInPlace) {
  LauncherHome home;
  auto p = Start(home, "[Resource Manager]\nLogWarning=1\n");
  ASSERT_EQ(mkfifo((home / "in/pipe.txt").c_str(), 0600), 0);
  WriteFile(home / "in/plain.txt", "plain");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/plain.txt") == "PLAIN"; }, 30s)) << home.Report();
  // The watched folder as the watch names it (maps/../in).
  const std::string note = "/in/pipe.txt: a named pipe, not a regular file; only a regular file is taken as an input";
  EXPECT_TRUE(WaitFor([&] { return home.Report().find(note) != std::string::npos; }, 30s)) << home.Report();
  EXPECT_TRUE(WaitFor([&] {
    return home.MessageLog().find("A named pipe, socket or device in a watched folder is not taken as an input") !=
           std::string::npos;
  }, 30s)) << home.MessageLog();
  // Later scans pass it over without another line.
  WriteFile(home / "in/later.txt", "later");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/later.txt") == "LATER"; }, 30s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(Count(home.Report(), note), 1u) << home.Report();
  EXPECT_NE(home.Report().find("Not run, left in place: " + home.path()), std::string::npos) << home.Report();
  struct stat st{};
  ASSERT_EQ(lstat((home / "in/pipe.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_FALSE(FileExists(home / "out/pipe.txt"));
}

// The resource manager's warning about a link names the link as it is: a
// line feed or an escape in the link's name is shown escaped, so that the
// name forges no line of the message log and sends no terminal escape.
TEST(InputNames, LinkNameForgesNoMessageLogLine) {
  qrx::test::TempDir outside("qrxforge");
  WriteFile(outside / "secret", "secret");
  LauncherHome home;
  auto p = Start(home, "[Resource Manager]\nLogWarning=1\n");
  const std::string forged = "Tue Dec 15 12:00:00 2026 - FORGED by a link";
  const std::string name = "l\n" + forged + "\x1b[2J.txt";
  ASSERT_EQ(symlink((outside / "secret").c_str(), (home / ("in/" + name)).c_str()), 0);
  const std::string shown = "/in/l\\x0a" + forged + "\\x1b[2J.txt";
  EXPECT_TRUE(WaitFor([&] { return home.MessageLog().find(shown) != std::string::npos; }, 30s)) << home.MessageLog();
  home.StopCleanly(*p);
  EXPECT_EQ(Count(home.MessageLog(), "\n" + forged), 0u) << home.MessageLog();
  EXPECT_EQ(home.MessageLog().find('\x1b'), std::string::npos) << home.MessageLog();
}

TEST(InputNames, SymbolicLinkIsTakenWhenTheSettingAllowsIt) {
  qrx::test::TempDir outside("qrxlinked");
  WriteFile(outside / "data", "linked");
  LauncherHome home;
  auto p = Start(home, "[ResourceManager]\nFollowLinks=1\n");
  ASSERT_EQ(symlink((outside / "data").c_str(), (home / "in/link.txt").c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/link.txt") == "LINKED"; }, 30s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(outside / "data"), "linked");  // the link went, never its target
}

}  // namespace

// A producer publishes a file into a watched folder every user may write by
// giving it a second name there, and drops the staging name later. While it
// has two names it is not run (it could be any file linked there), and the
// report says why, once; once it has one name the watch's next look runs
// it, without a restart.
TEST(InputNames, AFilePublishedByAHardLinkRunsOnceItHasOneName) {
  LauncherHome home;
  home.WriteIni();
  qrx::test::MakeDirs(home / "in");
  qrx::test::MakeDirs(home / "stage");
  ASSERT_EQ(chmod((home / "in").c_str(), 01777), 0);
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  home.SetEnv("QRX_RM_RESCAN_MS", "200");
  auto p = home.StartRunning();
  WriteFile(home / "stage/x.txt", "published\n");
  ASSERT_EQ(link((home / "stage/x.txt").c_str(), (home / "in/x.txt").c_str()), 0);
  // The watch names the file by its folder as configured (maps/../in).
  const std::string waiting = "Not run yet, left in place: " + home.path() + "/maps/../in/x.txt: it has 2 names";
  // Seen by the watch, and named as waiting.
  EXPECT_TRUE(WaitFor([&] { return home.Report().find(waiting) != std::string::npos; }, 60s)) << home.Report();
  EXPECT_TRUE(FileExists(home / "in/x.txt"));
  ASSERT_EQ(unlink((home / "stage/x.txt").c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/x.txt") == "PUBLISHED\n"; }, 60s))
      << "the file did not run once it had one name\n" << home.Report();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/x.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(Count(home.Report(), waiting), 1u) << home.Report();
  EXPECT_EQ(home.Report().find("not a regular file"), std::string::npos) << home.Report();
}
