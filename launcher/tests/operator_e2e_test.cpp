// What an operator sees of common mistakes, through the real launcher:
// INI typos and bad values named at start-up, a watched folder that does not
// exist (and the note once it does), failed starts that say why on standard
// error, and a failed run's report with the system's reason.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/mounts.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;

bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return done();
}

std::string Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos ? "" : "missing: " + part;
}

TEST(OperatorMistakes, IniTyposAndBadValuesAreNamedAndTheServerStillStarts) {
  LauncherHome home;
  home.WriteIni("MaxThreds=8\nMaxThreads=eight\nInitPendingIdleMS=20000\nLogFilePermissions=400\n"
                "[ResourceManger]\nRescanMs=100\n"
                "[ResourceManager]\nRescanMs=abc\nStableMs=-5\nFollowLinks=yes\nSettleMs 10\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  const std::string ini = home / "config/qrx.ini";
  // Each finding: the line, the key, the value and the value used instead.
  const char* const expected[] = {
      ":8: unknown key MaxThreds in [Launcher]; not used",
      ":9: [Launcher] MaxThreads=eight: not a number; using 80",
      ":10: [Launcher] InitPendingIdleMS=20000: out of range (0 to 10000); using 10000",
      ":11: [Launcher] LogFilePermissions=400: modes without owner read and write are not used; using 0666",
      ":12: unknown section [ResourceManger]; its keys are not used",
      ":15: [ResourceManager] RescanMs=abc: not a number; using 2000",
      ":16: [ResourceManager] StableMs=-5: out of range (1 to 3600000); using 1000",
      ":17: [ResourceManager] FollowLinks=yes: not a number; using 0",
      ":18: 'SettleMs 10' is not a key=value line; ignored",
  };
  const std::string report = home.Report();
  for (const char* e : expected) {
    EXPECT_EQ(Contains(r.err, "warning: " + ini + e), "") << r.err;
    EXPECT_EQ(Contains(report, "\twarning: " + ini + e), "") << report;
  }
  // A misspelt section's keys are one finding, not one per key.
  EXPECT_EQ(r.err.find(":13:"), std::string::npos) << r.err;
  EXPECT_EQ(Contains(report, "Start-up: successful"), "") << report;
  // The configuration block shows what is in effect.
  EXPECT_EQ(Contains(report, "\t[Launcher] MaxThreads = 80\n"), "") << report;
  EXPECT_EQ(Contains(report, "\t[Launcher] InitPendingIdleMS = 10000\n"), "") << report;
  EXPECT_EQ(Contains(report, "\t[ResourceManager] StableMs = 1000\n"), "") << report;
  EXPECT_EQ(Contains(report, "\t[ResourceManager] RescanMs = 2000\n"), "") << report;
}

// Values the INI reader takes in a way the operator may not expect: a
// number beyond what a setting holds is cut, and a switch other than 0 or 1
// is on. Both are named.
TEST(OperatorMistakes, CutNumbersAndOddSwitchesAreNamed) {
  LauncherHome home;
  home.WriteIni("ClientIdleTimeout=99999999999\nLogFilePermissions=17777\n[ResourceManager]\nFollowLinks=2\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  // Numbers the environment sets that cannot be used are named as well.
  home.SetEnv("QRX_RM_SETTLE_MS", "abc");
  home.SetEnv("QRX_RULE_FILE_MAX_BYTES", "0");
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  const std::string ini = home / "config/qrx.ini";
  const char* const expected[] = {
      ":8: [Launcher] ClientIdleTimeout=99999999999: beyond the largest value a setting can hold; using 2147483647",
      ":9: [Launcher] LogFilePermissions=17777: more than a file's mode holds (at most 07777); using 0666",
      ":11: [ResourceManager] FollowLinks=2: a switch is 0 (off) or 1 (on); taken as 1 (on)",
  };
  for (const char* e : expected) EXPECT_EQ(Contains(r.err, "warning: " + ini + e), "") << r.err;
  for (const char* e : {"warning: environment variable QRX_RM_SETTLE_MS=abc: not a whole number; ignored, so "
                        "[ResourceManager] SettleMs or its default 0 applies",
                        "warning: environment variable QRX_RULE_FILE_MAX_BYTES=0: out of range (1 to 4294967294); "
                        "ignored, so the default 268435456 applies"}) {
    EXPECT_EQ(Contains(r.err, e), "") << r.err;
    EXPECT_EQ(Contains(home.Report(), std::string("\t") + e), "") << home.Report();
  }
  EXPECT_EQ(Contains(home.Report(), "\t[Launcher] ClientIdleTimeout = 2147483647\n"), "") << home.Report();
  // The switch is shown as it is in effect, not as it was written.
  EXPECT_EQ(Contains(home.Report(), "\t[ResourceManager] FollowLinks = 1\n"), "") << home.Report();
}

// Start-ups that fail on the home's own files say which: a missing systems
// folder is named with its path; a home that is a file is named as such;
// an INI file too large to read is said once.
TEST(OperatorMistakes, FailedStartsNameTheFileBehindThem) {
  {
    LauncherHome home;
    home.WriteIni();
    std::filesystem::remove_all(home / "systems");
    const auto r = qrx::test::RunProcess({qrx::test::BinPath("launcher")}, home.Options(), 60s);
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_EQ(Contains(r.err, "the launcher system files in " + home.path() + "/systems could not be read"), "")
        << r.err;
    EXPECT_EQ(Contains(r.err, "folder '" + home.path() + "/systems' not opened: No such file or directory"), "")
        << r.err;
  }
  {
    // A home that is a file: the start says so once, not through a refusal
    // of an INI path under it.
    LauncherHome home;
    home.WriteIni();
    qrx::test::WriteFile(home / "plain", "x\n");
    home.SetEnv("QRX_HOME_DIR", home / "plain");
    const auto r = qrx::test::RunProcess({qrx::test::BinPath("launcher")}, home.Options(), 60s);
    EXPECT_NE(r.exit_code, 0) << r.err;
    EXPECT_EQ(Contains(r.err, "QRX_HOME_DIR is not set or is not a directory"), "") << r.err;
    EXPECT_EQ(r.err.find("qrx.ini' not opened"), std::string::npos) << r.err;
  }
  {
    LauncherHome home;
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    qrx::test::WriteFile(home / "config/qrx.ini", "[Launcher]\n" + std::string(size_t{17} << 20, ';') + "\n");
    const auto r = qrx::test::RunProcess({qrx::test::BinPath("launcher")}, home.Options(), 60s);
    EXPECT_NE(r.exit_code, 0) << r.err;
    const std::string said = "it is larger than 16777216 bytes";
    size_t n = 0;
    for (size_t at = r.err.find(said); at != std::string::npos; at = r.err.find(said, at + 1)) ++n;
    EXPECT_EQ(n, 1u) << r.err;
  }
}

// Watches whose files meet are named at start-up: one that writes into its
// own trigger pattern (it would start itself for ever), and two that consume
// the files of one pattern (they race for each file). A watch feeding
// another is a pipeline and says nothing.
TEST(OperatorMistakes, WatchesWhoseFilesMeetAreNamed) {
  LauncherHome home;
  home.WriteIni();
  qrx::qsl::Watch loop = LauncherHome::UpperWatch();
  loop.inputs[0].source = "../loop/*.txt";
  loop.outputs[0].target = "../loop/*.txt";
  qrx::qsl::Watch first = LauncherHome::UpperWatch();  // in/*.txt -> out/*.txt
  qrx::qsl::Watch second = LauncherHome::UpperWatch();
  second.inputs[0].source = "../in/a*.txt";
  second.outputs[0].target = "../out2/*.txt";
  qrx::qsl::Watch next = LauncherHome::UpperWatch();  // takes what the first writes
  next.inputs[0].source = "../out/*.txt";
  next.outputs[0].target = "../done/*.txt";
  for (const char* folder : {"loop", "out2", "done"}) std::filesystem::create_directories(home / folder);
  home.WriteSystem("a.qsl", {loop, first, second, next});
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  const std::string loopWarning = "warning: watch 1 writes its output " + (home / "loop/*.txt") +
                                  " where its own trigger input " + (home / "loop/*.txt") +
                                  " takes it: every run starts the watch again, for ever";
  const std::string raceWarning = "warning: watches 2 and 3 both consume the files of " + (home / "in/*.txt") +
                                  " and " + (home / "in/a*.txt") +
                                  ": a file both run stands once: the run that takes it first keeps its outputs, "
                                  "the other fails (MAP ERROR 75, its outputs put back, or 12 when the file was "
                                  "gone before it opened it)";
  for (const std::string& w : {loopWarning, raceWarning}) {
    EXPECT_EQ(Contains(r.err, w), "") << r.err;
    EXPECT_EQ(Contains(home.Report(), "\t" + w), "") << home.Report();
  }
  EXPECT_EQ(r.err.find("watch 4"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("watches 2 and 4"), std::string::npos) << r.err;
}

// Settings and cards the server would take in silence, each named at
// start-up on standard error and in the start-up block: a log mode that
// every user may write and run, switches and numbers of the environment
// that read as something else, two trigger inputs over one file, a '*'
// output with no wildcard to give it, and an output folder that is a file.
TEST(OperatorMistakes, WhatWouldBeTakenInSilenceIsNamed) {
  LauncherHome home;
  home.WriteIni("LogFilePermissions=777\n");
  qrx::test::WriteFile(home / "maps/two.qmc",
                       "QRXMAP 1\ninput\n  name A\n  type file\n  resource in/a.txt\nend\n"
                       "input\n  name B\n  type file\n  resource in/b.txt\nend\n"
                       "output\n  name Out\n  type file\n  resource out/data.txt\n  rule upper(in(1))\nend\n");
  qrx::qsl::Watch pair = LauncherHome::UpperWatch();
  pair.mapFile = "maps/two.qmc";
  pair.mapName = "two";
  pair.inputs.push_back(pair.inputs[0]);
  qrx::qsl::Watch fixed = LauncherHome::UpperWatch();
  fixed.inputs[0].source = "../in2/a.txt";
  fixed.outputs[0].target = "../out/*.out";
  qrx::qsl::Watch intoFile = LauncherHome::UpperWatch();
  intoFile.inputs[0].source = "../in3/*.txt";
  intoFile.outputs[0].target = "../out3/*.txt";
  qrx::test::WriteFile(home / "out3", "a file where a folder should be\n");
  home.WriteSystem("a.qsl", {pair, fixed, intoFile});
  home.SetEnv("QRX_FILE_LOCKING", "yes");
  home.SetEnv("QRX_IPC_WAIT_SECONDS", "abc");
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  const std::string ini = home / "config/qrx.ini";
  const std::string expected[] = {
      ini + ":8: [Launcher] LogFilePermissions=777: the logs get execute bits and every user may write them, adding "
            "or cutting lines; used as 0777",
      "environment variable QRX_FILE_LOCKING=yes: only a value beginning with T (TRUE) turns it on; it is off",
      "environment variable QRX_IPC_WAIT_SECONDS=abc: not a whole number; ignored, so the default 60 applies",
      "watch 1 has two trigger inputs over one file, " + (home / "in/*.txt") +
          ": a file that arrives fills both, and its run reads that one file as both inputs",
      "watch 2: its output card 1 " + (home / "out/*.out") +
          " has a '*' but no trigger input of the watch has a wildcard to give it: each run writes a file named "
          "with the '*' itself",
      "watch 3: the folder " + (home / "out3") +
          " of its output card 1 is not a folder: its runs fail until it can take their files",
  };
  for (const std::string& e : expected) {
    EXPECT_EQ(Contains(r.err, "warning: " + e), "") << r.err;
    EXPECT_EQ(Contains(home.Report(), "\twarning: " + e), "") << home.Report();
  }
}

// A report log put where a watch takes its files is named at start-up
// (LauncherLog=CSEWH=in writes in/launcher.txt, a *.txt of the watch).
TEST(OperatorMistakes, AReportLogInAWatchedFolderIsNamed) {
  LauncherHome home;
  qrx::test::WriteFile(home / "config/qrx.ini", "[Launcher]\nLauncherLog=CSEWH=in\n");
  qrx::qsl::Watch keeps = LauncherHome::UpperWatch();
  keeps.inputs[0].deleteMode = 0;  // the log stays for the test to read
  home.WriteSystem("a.qsl", {keeps});
  auto p = home.Start();
  const std::string warning = "warning: the report log " + (home / "in/launcher.txt") +
                              " lies where the trigger input " + (home / "in/*.txt") +
                              " of watch 1 covers it: the watch never takes it, the server's own file";
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home / "in/launcher.txt").find(warning) != std::string::npos; }))
      << ReadFile(home / "in/launcher.txt");
  p->Signal(SIGUSR1);
  const auto r = p->Wait(60s);
  EXPECT_EQ(Contains(r.err, warning), "") << r.err;
}

// An INI file that others may write is refused: named once on standard
// error with the reason, called refused (not "not found"), and the start
// ends with -1 in the exit-status file.
TEST(OperatorMistakes, ARefusedIniIsNamedOnceAndNotCalledMissing) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  ASSERT_EQ(::chmod((home / "config/qrx.ini").c_str(), 0666), 0);
  auto p = home.Start();
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 255) << r.err;
  const std::string reason = "not opened: other users may write it (mode 0666)";
  const size_t first = r.err.find(reason);
  EXPECT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(reason, first + 1), std::string::npos) << "named more than once:\n" << r.err;
  EXPECT_EQ(Contains(r.err, "the INI file " + (home / "config/qrx.ini") + " was refused"), "") << r.err;
  EXPECT_EQ(r.err.find("not found"), std::string::npos) << r.err;
  EXPECT_EQ(home.ExitStatus(), std::string("-1\0", 3));
}

TEST(OperatorMistakes, CleanIniGivesNoWarning) {
  LauncherHome home;
  home.WriteIni("MaxThreads=4\n[ResourceManager]\nStableMs=500\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
  EXPECT_EQ(Contains(home.Report(), "\t[Launcher] MaxThreads = 4\n"), "");
}

TEST(OperatorMistakes, MissingWatchedFolderIsNamedAndAgainWhenItAppears) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  const std::string in = home / "in";
  ASSERT_EQ(rmdir(in.c_str()), 0);
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  const std::string problem = "watch 1 waits on folder " + (home / "in") + ", which does not exist";
  EXPECT_EQ(Contains(home.Report(), problem), "") << home.Report();
  EXPECT_TRUE(WaitFor([&] { return home.MessageLog().find(problem) != std::string::npos; })) << home.MessageLog();
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  EXPECT_TRUE(WaitFor([&] { return home.Report().find("folder " + (home / "in") + " can be read now") !=
                                   std::string::npos; }))
      << home.Report();
  qrx::test::WriteFile(home / "in/late.txt", "late\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/late.txt") == "LATE\n"; }));
  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  EXPECT_EQ(Contains(r.err, "warning: " + problem), "") << r.err;
}

// Entered while the process has one thread, before any test starts more;
// the test that needs it asks again and gets the same answer.
[[maybe_unused]] const bool gPrivateMounts = [] {
  std::string why;
  return qrx::test::EnterPrivateMounts(&why);
}();

// A watch that deletes its inputs from a folder the server can read but not
// change would leave every input behind to run again at the next start: the
// start names the folder, as it does a missing one.
TEST(OperatorMistakes, ReadOnlyWatchedFolderWithDeleteIsNamedAtStartUp) {
  std::string why;
  if (!qrx::test::EnterPrivateMounts(&why)) GTEST_SKIP() << why;
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto readOnly = qrx::test::ScopedMount::ReadOnly(home / "in", &why);
  if (!readOnly) GTEST_SKIP() << why;
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  const std::string problem = "watch 1 deletes its inputs from folder " + (home / "in") +
                              ", which the server cannot change (Read-only file system)";
  EXPECT_EQ(Contains(home.Report(), problem), "") << home.Report();
  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  EXPECT_EQ(Contains(r.err, "warning: " + problem), "") << r.err;
}

TEST(OperatorMistakes, FailedStartSaysWhyOnStandardError) {
  LauncherHome home;
  home.WriteIni();
  qrx::test::WriteFile(home / "systems/bad.qsl", "this is no launcher system file");
  auto p = home.Start();
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 255);
  EXPECT_EQ(Contains(r.err, "Start-up failed: "), "") << r.err;
  EXPECT_EQ(Contains(r.err, "(report log: " + (home / "launcher.txt") + ")"), "") << r.err;
}

// Each bad command-line option ends the start at once, named with what it
// expects, with exit status 2; nothing runs and no PID file is left.
TEST(OperatorMistakes, BadCommandLineOptionsAreNamed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> causes;
  } cases[] = {
      {{"-M0"}, {"-M0: -M expects the number of maps that may run at once, a whole number from 1 to 100000 "
                 "(as MaxThreads in the INI file)"}},
      {{"-Mabc"}, {"-Mabc: -M expects the number of maps that may run at once"}},
      {{"-M-3"}, {"-M-3: -M expects the number of maps that may run at once"}},
      {{"-P-5"}, {"-P-5: -P expects the pause time-out in milliseconds, a whole number from 0 to 2147483647"}},
      {{"-Tx"}, {"-Tx: -T expects the trigger time (above 60 taken as 60), a whole number from 0 to 2147483647"}},
      {{"-Sabc"}, {"-Sabc: -S expects up to three port numbers separated by commas, status,monitor,control"}},
      {{"-Q"}, {"-Q: unknown option"}},
      {{"--verbose"}, {"--verbose: unknown option"}},
      // Every bad option of one command line is named.
      {{"-m0", "a.qsl", "-Tx"}, {"-m0: -m expects", "-Tx: -T expects"}},
  };
  for (const Case& c : cases) {
    LauncherHome home;
    home.WriteIni();
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    std::vector<std::string> argv = {qrx::test::BinPath("launcher")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto r = qrx::test::RunProcess(argv, home.Options(), 60s);
    const std::string name = c.args[0];
    EXPECT_EQ(r.exit_code, 2) << name << "\n" << r.err;
    EXPECT_EQ(Contains(r.err, "Start-up failed\n"), "") << name;
    for (const std::string& cause : c.causes) EXPECT_EQ(Contains(r.err, "  cause: " + cause), "") << r.err;
    EXPECT_EQ(Contains(r.err, "launcher --help lists the options"), "") << r.err;
    EXPECT_EQ(r.err.find("system files could not be read"), std::string::npos) << r.err;
    EXPECT_FALSE(home.PidFileExists()) << name;
  }
}

TEST(OperatorMistakes, VersionPrintsTheVersion) {
  LauncherHome home;
  const auto r = qrx::test::RunProcess({qrx::test::BinPath("launcher"), "--version"}, home.Options(), 30s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "launcher 10.0.0(1)\n");
  EXPECT_FALSE(home.PidFileExists());
}

// A watch's map that is missing or does not parse stops the start; standard
// error (all a service manager shows) names the map and the reason, not
// only the report log.
TEST(OperatorMistakes, MapThatCannotBeLoadedIsNamedOnStandardError) {
  struct Case {
    const char* name;
    std::function<void(LauncherHome&)> spoil;
    std::string reason;
  } cases[] = {
      {"missing map", [](LauncherHome& h) { ASSERT_EQ(unlink((h / "maps/upper.qmc").c_str()), 0); },
       ": the map file cannot be opened: No such file or directory"},
      {"malformed map",
       [](LauncherHome& h) {
         qrx::test::WriteFile(h / "maps/upper.qmc", "QRXMAP 1\ninput\n  name In\n  colour blue\nend\n");
       },
       ": line 4: unknown card setting 'colour'"},
  };
  for (const Case& c : cases) {
    LauncherHome home;
    home.WriteIni();
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    c.spoil(home);
    const auto r = home.Start()->Wait(60s);
    EXPECT_EQ(r.exit_code, 255) << c.name;
    const std::string map = home / "maps/upper.qmc";
    EXPECT_EQ(Contains(r.err, "Start-up failed: "), "") << c.name << "\n" << r.err;
    EXPECT_EQ(Contains(r.err, "\n  cause: " + map + c.reason), "") << c.name << "\n" << r.err;
  }
}

TEST(OperatorMistakes, HelpPrintsUsageAndEndsWithZero) {
  LauncherHome home;
  // --help answers beside other options too, before or after them.
  for (const std::vector<std::string>& more : {std::vector<std::string>{"-M2"}, {"-M2", "-T5"}}) {
    for (bool first : {true, false}) {
      std::vector<std::string> args = {qrx::test::BinPath("launcher")};
      if (!first) args.insert(args.end(), more.begin(), more.end());
      args.push_back("--help");
      if (first) args.insert(args.end(), more.begin(), more.end());
      const auto with = qrx::test::RunProcess(args, home.Options(), 30s);
      EXPECT_EQ(with.exit_code, 0) << with.err;
      EXPECT_EQ(Contains(with.out, "usage: launcher"), "") << with.out << with.err;
    }
  }
  const auto v = qrx::test::RunProcess({qrx::test::BinPath("launcher"), "-M2", "--version"}, home.Options(), 30s);
  EXPECT_EQ(v.exit_code, 0) << v.err;
  EXPECT_EQ(Contains(v.out, "launcher "), "") << v.out << v.err;
  const auto r = qrx::test::RunProcess({qrx::test::BinPath("launcher"), "--help"}, home.Options(), 30s);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(Contains(r.out, "usage: launcher"), "") << r.out;
  // The bounds shown are those the options and the INI keys take.
  EXPECT_EQ(Contains(r.out, "-M<n>           maps that may run at once, 1 to 100000, as MaxThreads\n"), "") << r.out;
  EXPECT_EQ(Contains(r.out, "--version"), "") << r.out;
  EXPECT_FALSE(home.PidFileExists());
}

TEST(OperatorMistakes, FailedRunReportGivesTheSystemReason) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  const std::string out = home / "out";
  ASSERT_EQ(rmdir(out.c_str()), 0);  // the output folder is gone
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  qrx::test::WriteFile(home / "in/a.txt", "abc\n");
  EXPECT_TRUE(WaitFor([&] { return home.Report().find("MAP ERROR") != std::string::npos; })) << home.Report();
  home.StopCleanly(*p);
  const std::string report = home.Report();
  EXPECT_EQ(Contains(report, "out/Tav_"), "") << report;  // the file it could not make
  EXPECT_EQ(Contains(report, ": No such file or directory"), "") << report;
}

// A run stopped by a failed function reports the function's own reason on
// the MAP ERROR block's Reason line, not only the bare return code: here an
// XML card its schema refuses, with the parser's message and position.
TEST(OperatorMistakes, FailedFunctionsReasonIsOnTheReasonLine) {
  LauncherHome home;
  home.WriteIni();
  qrx::test::WriteFile(home / "maps/orders.xsd",
                       "<xs:schema xmlns:xs='http://www.w3.org/2001/XMLSchema'>"
                       "<xs:element name='order'><xs:complexType><xs:sequence>"
                       "<xs:element name='id' type='xs:int'/></xs:sequence></xs:complexType></xs:element>"
                       "</xs:schema>");
  qrx::test::WriteFile(home / "maps/orders.qmc",
                       "QRXMAP 1\nxmlcard 1 name Orders kind xsd location orders.xsd\n"
                       "input\n  name In\n  type file\n  resource in/x.xml\nend\n"
                       "output\n  name Out\n  type file\n  resource out/x.xml\n  rule validate(1, in(1))\nend\n");
  auto w = LauncherHome::UpperWatch();
  w.mapFile = "maps/orders.qmc";
  w.mapName = "orders";
  w.inputs[0].source = "../in/*.xml";
  w.outputs[0].target = "../out/*.xml";
  home.WriteSystem("a.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  qrx::test::WriteFile(home / "in/good.xml", "<order><id>5</id></order>");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/good.xml") == "<order><id>5</id></order>"; }))
      << home.Report();
  qrx::test::WriteFile(home / "in/bad.xml", "<order><id>five</id></order>");
  EXPECT_TRUE(WaitFor([&] { return home.Report().find("MAP ERROR") != std::string::npos; })) << home.Report();
  home.StopCleanly(*p);
  const std::string report = home.Report();
  EXPECT_EQ(Contains(report, "Return code:         30 ("), "") << report;
  EXPECT_EQ(Contains(report, "Reason:              -1 XMLParser: Input XML data is invalid. - "), "") << report;
  const size_t reason = report.find("Reason:              -1 XMLParser");
  ASSERT_NE(reason, std::string::npos);
  const std::string line = report.substr(reason, report.find('\n', reason) - reason);
  EXPECT_EQ(Contains(line, "[line: 1 column: "), "") << line;
  EXPECT_EQ(Contains(line, "five"), "") << line;  // the parser names the value it refused
}

}  // namespace
