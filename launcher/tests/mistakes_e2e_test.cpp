// What an operator's mistake must not cost, through the real launcher: a
// report-log path that names a file the server must not empty (a pipe, a
// device, another user's file, a link, the home's own lock) is refused by
// name and left as it was, also when the command line is refused; a stop
// that comes at once is an orderly stop; a report log that cannot be written
// is said on standard error; and settings that leave the operator without a
// report log or a watch without its files are named there too.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <iterator>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/mounts.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// Entered while the process has one thread, before any test starts more.
[[maybe_unused]] const bool gPrivateMounts = [] {
  std::string why;
  return EnterPrivateMounts(&why);
}();

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

struct Identity {
  bool exists = false;
  mode_t mode = 0;
  dev_t rdev = 0;
  ino_t ino = 0;
  uid_t uid = 0;
  std::string text;  // regular files only
};

Identity Look(const std::string& path) {
  Identity id;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return id;
  id.exists = true;
  id.mode = st.st_mode;
  id.rdev = st.st_rdev;
  id.ino = st.st_ino;
  id.uid = st.st_uid;
  if (S_ISREG(st.st_mode)) id.text = ReadFile(path);
  return id;
}

bool Same(const Identity& a, const Identity& b) {
  return a.exists == b.exists && a.mode == b.mode && a.rdev == b.rdev && a.ino == b.ino && a.uid == b.uid &&
         a.text == b.text;
}

// The test home's INI file with its own LauncherLog value.
void WriteIniWithReportLog(const LauncherHome& home, const std::string& value) {
  WriteFile(home / "config/qrx.ini", "[Launcher]\nDebugLog=" + (home / "msg.log") + "\nLauncherLog=" + value + "\n");
}

// Something that stands at the name the report log is given, made by `make`
// in the folder `dir`; its path is returned.
struct Planted {
  const char* name;
  std::function<std::string(const std::string& dir, std::string* skip)> make;
};

const Planted kPlanted[] = {
    {"a named pipe", [](const std::string& dir, std::string*) {
       const std::string p = dir + "/fifo";
       EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
       return p;
     }},
    {"a device node", [](const std::string& dir, std::string* skip) {
       const std::string p = dir + "/null";
       if (mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) *skip = "no device nodes here";
       return p;
     }},
    {"another user's file", [](const std::string& dir, std::string* skip) {
       const std::string p = dir + "/theirs.txt";
       WriteFile(p, "their own data\n");
       if (chmod(p.c_str(), 0600) != 0 || chown(p.c_str(), 65534, 65534) != 0) *skip = "cannot give a file away";
       return p;
     }},
    {"a symbolic link to a file of ours", [](const std::string& dir, std::string*) {
       WriteFile(dir + "/precious.txt", "keep me\n");
       const std::string p = dir + "/link.txt";
       EXPECT_EQ(symlink((dir + "/precious.txt").c_str(), p.c_str()), 0);
       return p;
     }},
};

// Whatever stands at the report log's name and is no file the server may
// use stays as it was, at start-up and while the server runs, and the
// refusal is named on standard error; the server still runs its watches.
TEST(OperatorFiles, ReportLogNeverRemovesWhatStandsAtItsName) {
  for (const bool fromIni : {true, false}) {
    for (const Planted& c : kPlanted) {
      SCOPED_TRACE(std::string(c.name) + (fromIni ? " (INI)" : " (-L)"));
      LauncherHome home;
      MakeDirs(home / "logs");
      std::string skip;
      const std::string path = c.make(home / "logs", &skip);
      if (!skip.empty()) {
        std::cout << c.name << ": " << skip << "\n";
        continue;
      }
      const Identity before = Look(path);
      const Identity target = Look(home / "logs/precious.txt");
      std::vector<std::string> args;
      if (fromIni) {
        WriteIniWithReportLog(home, "CSEWH=" + path);
      } else {
        home.WriteIni();
        args.push_back("-LCSEWH=" + path);
      }
      home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
      auto p = home.Start("launcher", args);
      WriteFile(home / "in/a.txt", "abc\n");
      EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC\n"; }, 60s));
      p->Signal(SIGUSR1);
      const auto r = p->Wait(60s);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(Same(Look(path), before)) << path;
      EXPECT_TRUE(Same(Look(home / "logs/precious.txt"), target));
      EXPECT_TRUE(Has(r.err, "report log file '" + path + "' not opened: ")) << r.err;
    }
  }
}

// The home's lock is the server's own file: naming it as the report log
// neither empties it nor lets a second server start on the same home.
TEST(OperatorFiles, ReportLogIsNeverTheHomesLock) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  const std::string lock = home / ".launcherLock";
  auto p = home.Start("launcher", {"-LCSEWH=" + lock});
  ASSERT_TRUE(WaitFor([&] { return ReadFile(lock).rfind(std::to_string(p->pid()) + "\n", 0) == 0; }, 30s))
      << ReadFile(lock);
  WriteFile(home / "in/a.txt", "abc\n");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC\n"; }, 60s));
  const std::string held = ReadFile(lock);
  // A second server on the same home is refused.
  const auto second = home.Start()->Wait(60s);
  EXPECT_EQ(second.exit_code, 255) << second.err;
  EXPECT_TRUE(Has(second.err, "another event server (process ID " + std::to_string(p->pid()))) << second.err;
  EXPECT_EQ(ReadFile(lock), held);
  EXPECT_TRUE(p->running());
  p->Signal(SIGUSR1);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "report log file '" + lock + "' not opened: it is the server's own ")) << r.err;
  EXPECT_EQ(Count(ReadFile(lock), "Event Server"), 0u);
}

// A refused command line touches nothing: the report log of the last run
// (of the INI file or of -L) is still there, whole.
TEST(OperatorFiles, RefusedCommandLineLeavesTheReportLog) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  // An earlier report log begins as every report log does: another file
  // at its name is never emptied.
  const std::string last = "***\t\tEvent Server Launcher for Linux(x86_64) \nthe last run's report\n";
  WriteFile(home / "launcher.txt", last);
  WriteFile(home / "other.txt", "another report\n");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-M0"}, {"-LC=" + (home / "other.txt"), "-M0"}, {"-LC=" + (home / "other.txt"), "-Q"}}) {
    const auto r = home.Start("launcher", args)->Wait(60s);
    EXPECT_EQ(r.exit_code, 2) << r.err;
    EXPECT_EQ(ReadFile(home / "launcher.txt"), last);
    EXPECT_EQ(ReadFile(home / "other.txt"), "another report\n");
  }
  // Accepted, the report log is started anew in place (same file, emptied).
  const Identity before = Look(home / "launcher.txt");
  auto p = home.StartRunning();
  ASSERT_TRUE(p);
  home.StopCleanly(*p);
  const Identity after = Look(home / "launcher.txt");
  EXPECT_EQ(after.ino, before.ino);
  EXPECT_FALSE(Has(after.text, "the last run's report")) << after.text;
  EXPECT_TRUE(Has(after.text, "Start-up: success")) << after.text;
}

// SIGUSR1 that comes before the server's own start-up has run (here from a
// preloaded library's initialiser, before main) is the orderly stop: exit 0,
// 0 in the exit-status file in place of the last run's, nothing run, and a
// report log of this run, not the last one's.
TEST(OperatorFiles, StopAtTheFirstInstructionIsOrderly) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  // The last run failed: its status and report are what must not be left.
  WriteFile(home / ".launcherExitStatus", std::string("-1\0", 3));
  WriteFile(home / "launcher.txt", "***\t\tEvent Server Launcher for Linux(x86_64) \nStart-up: successful (the last run)\n");
  WriteFile(home / "in/a.txt", "abc\n");
  home.SetEnv("LD_PRELOAD", EARLY_SIGNAL_SHIM);
  // The shim comes before the sanitizer's runtime in an AddressSanitizer build.
  home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  home.SetEnv("QRX_TEST_EARLY_SIGNAL", "1");
  const auto r = home.Start()->Wait(120s);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(home.ExitStatus(), std::string("0\0", 2));
  const std::string report = home.Report();
  EXPECT_FALSE(Has(report, "(the last run)")) << report;
  EXPECT_FALSE(Has(report, "Start-up: successful")) << report;
  EXPECT_TRUE(Has(report, "Start-up stopped: a stop (SIGUSR1) came before the watches started")) << report;
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "abc\n");
  EXPECT_FALSE(FileExists(home / "out/a.txt"));
  EXPECT_FALSE(home.PidFileExists());
}

// A start as root on the home of another user (a service account's) is
// refused before it makes or writes anything there: no lock file and no
// exit-status file of root's are left to fail that user's later starts.
TEST(OperatorFiles, RootStartsNothingInAnotherUsersHome) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  ASSERT_EQ(chown(home.path().c_str(), 65534, 65534), 0);
  const auto r = home.Start()->Wait(60s);
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_TRUE(Has(r.err, "belongs to user 65534, and the server runs as root")) << r.err;
  EXPECT_FALSE(FileExists(home / ".launcherLock"));
  EXPECT_FALSE(FileExists(home / ".launcherExitStatus"));
  EXPECT_FALSE(FileExists(home / "launcher.txt"));
  ASSERT_EQ(chown(home.path().c_str(), 0, 0), 0);  // the test's own folder, for its removal
}

// A report log on a disk that is full: the blocks it cannot take are said
// on standard error, once, with the reason, not lost without a word.
TEST(OperatorFiles, ReportLogOnAFullDiskIsSaidOnStandardError) {
  std::string why;
  if (!EnterPrivateMounts(&why)) GTEST_SKIP() << why;
  LauncherHome home;
  MakeDirs(home / "logs");
  auto disk = ScopedMount::Tmpfs(home / "logs", 256 * 1024, &why);
  if (!disk) GTEST_SKIP() << why;
  WriteIniWithReportLog(home, "CSEWH=" + (home / "logs/launcher.txt"));
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.Start();
  ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(home / "logs/launcher.txt"), "Start-up: success"); }, 60s));
  // The disk fills up.
  {
    const int fd = open((home / "logs/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(close(fd), 0);
  }
  // Two failed runs and the exit statistics cannot be written.
  ASSERT_EQ(rmdir((home / "out").c_str()), 0);
  WriteFile(home / "in/a.txt", "abc\n");
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") >= 1; })) << home.Journal();
  WriteFile(home / "in/b.txt", "abc\n");
  ASSERT_TRUE(home.WaitRunsOver(2)) << home.Journal();
  p->Signal(SIGUSR1);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string said = "report log file '" + (home / "logs/launcher.txt") +
                           "' could not be written (No space left on device)";
  EXPECT_EQ(Count(r.err, said), 1u) << r.err;
}

// Trigger cards of adapters that nothing listens for (database,
// application, e-mail, an adapter outside this system, a type no adapter
// has): each such watch is named at start-up with its card, and the other
// watches run.
TEST(OperatorFiles, TriggerCardsNothingListensForAreNamed) {
  LauncherHome home;
  home.WriteIni();
  std::vector<qsl::Watch> watches = {LauncherHome::UpperWatch()};
  const uint16_t types[] = {5, 6, 100, 105, 77};
  for (uint16_t type : types) {
    qsl::Watch w = LauncherHome::UpperWatch();
    w.inputs[0].sourceType = type;
    w.inputs[0].source = "-NAME feed" + std::to_string(type);
    w.inputs[0].deleteMode = 0;
    watches.push_back(w);
  }
  home.WriteSystem("a.qsl", watches);
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  WriteFile(home / "in/a.txt", "abc\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC\n"; }, 60s)) << home.Report();
  p->Signal(SIGUSR1);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string report = home.Report();
  for (size_t i = 0; i < std::size(types); ++i) {
    const std::string named = "watch " + std::to_string(i + 2) + " (trigger card 1, adapter type " +
                              std::to_string(types[i]) + " ";
    EXPECT_TRUE(Has(r.err, "warning: " + named)) << named << "\n" << r.err;
    EXPECT_TRUE(Has(report, "warning: " + named)) << named << "\n" << report;
  }
  EXPECT_FALSE(Has(r.err, "watch 1 (")) << r.err;
}

// Watches that nothing can ever start are named at start-up where the
// operator looks (standard error and the report log), and the server runs
// the others: an input not marked as a trigger with no time trigger, an
// interval with the trigger off (on=0 clears it), a time trigger on with
// interval 0, an interval without a unit (which is no time trigger, and the
// configuration block says so rather than "every 3 days"), and one that
// leaves out every day or every hour (the block says it is never due, not
// only "every 2 seconds"). A time trigger in a known unit draws no warning.
TEST(OperatorFiles, WatchesThatNeverRunAreNamed) {
  struct Case {
    const char* name;
    std::function<void(qsl::Watch&)> make;
    std::vector<std::string> said;  // after "warning: watch 2 (map <home>/maps/upper.qmc): "
    std::string shown = "";         // in the configuration block
  };
  const std::string never = "no input card is a trigger and it has no time trigger: the watch never runs";
  const std::string neverDue = "no input card is a trigger and its time trigger never comes due: the watch never runs";
  const auto everyTwoSeconds = [](qsl::Watch& w) {
    w.inputs[0].trigger = 0;
    w.tt.on = 1;
    w.tt.interval = 2;
    w.tt.unit = 4;
  };
  const std::vector<Case> cases = {
      {"interval with the trigger off",
       [](qsl::Watch& w) {
         w.inputs[0].trigger = 0;
         w.tt.interval = 2;
         w.tt.unit = 4;
       },
       {"its time trigger has interval 2 with unit 4 but is off (on=0), which clears it: it is no time trigger",
        never}},
      {"every day left out",
       [&](qsl::Watch& w) {
         everyTwoSeconds(w);
         w.tt.omitDays = 0x7f;
       },
       {"its time trigger leaves out every day of the week: it never comes due", neverDue},
       "every 2 seconds, never due: every day of the week is left out"},
      {"every hour left out",
       [&](qsl::Watch& w) {
         everyTwoSeconds(w);
         w.tt.omitHours = 0xffffff;
       },
       {"its time trigger leaves out every hour of the day: it never comes due", neverDue},
       "every 2 seconds, never due: every hour of the day is left out"},
      {"no trigger input", [](qsl::Watch& w) { w.inputs[0].trigger = 0; }, {never}},
      {"time trigger with interval 0",
       [](qsl::Watch& w) {
         w.inputs[0].trigger = 0;
         w.tt.on = 1;
         w.tt.unit = 4;
       },
       {"its time trigger is on with interval 0: it is no time trigger", never}},
      {"interval without a unit",
       [](qsl::Watch& w) {
         w.inputs[0].trigger = 0;
         w.tt.on = 1;
         w.tt.interval = 3;
       },
       {"its time trigger has interval 3 with unit 0, which is no unit (1 minutes, 2 hours, 3 days, 4 seconds): "
        "it is no time trigger",
        never}},
      {"time trigger in seconds",
       [](qsl::Watch& w) {
         w.inputs[0].trigger = 0;
         w.tt.on = 1;
         w.tt.interval = 3600;
         w.tt.unit = 4;
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    home.WriteIni();
    qsl::Watch odd = LauncherHome::UpperWatch();
    c.make(odd);
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch(), odd});
    auto p = home.StartRunning();
    ASSERT_TRUE(p) << home.Report();
    WriteFile(home / "in/a.txt", "abc\n");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC\n"; }, 60s)) << home.Report();
    p->Signal(SIGUSR1);
    const auto r = p->Wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string report = home.Report();
    const std::string who = "watch 2 (map " + (home / "maps/upper.qmc") + "): ";
    for (const std::string& text : c.said) {
      EXPECT_EQ(Count(r.err, "warning: " + who + text), 1u) << r.err;
      EXPECT_TRUE(Has(report, "warning: " + who + text)) << report;
    }
    if (c.said.empty()) {
      EXPECT_FALSE(Has(r.err, who)) << r.err;
    }
    EXPECT_FALSE(Has(r.err, "watch 1 (")) << r.err;
    EXPECT_FALSE(Has(report, "every 3 ")) << report;
    if (!c.shown.empty()) {
      EXPECT_TRUE(Has(report, c.shown)) << report;
    }
  }
}

// Settings that leave the operator without a report log, aliases or an
// output folder are said on standard error, not only in a log that may be
// off: an alias file that is missing or has lines that are no entries,
// LauncherLog letters that name no kind, a missing output folder.
TEST(OperatorFiles, SettingsThatCannotWorkAreNamedOnStandardError) {
  struct Case {
    const char* name;
    std::string ini;                  // [Launcher] lines; LauncherLog replaced when given
    std::vector<std::string> args;
    std::function<void(LauncherHome&)> prepare;
    std::vector<std::string> said;    // on standard error, after "warning: "
  };
  const std::vector<Case> cases = {
      {"missing alias file", "ResourceCfgFile=@/aliases.txt\n", {}, nullptr,
       {"the alias file @/aliases.txt cannot be read (No such file or directory)"}},
      {"alias file with bad lines", "", {"-C@/aliases.txt"},
       [](LauncherHome& h) { WriteFile(h / "aliases.txt", "GOOD = x\nthis is no entry\n"); },
       {"the alias file @/aliases.txt has lines that are no alias entries"}},
      {"unknown LauncherLog letters", "LauncherLog=XYZ\n", {}, nullptr,
       {"[Launcher] LauncherLog=XYZ: 'XYZ' names no report-log kind", "no report log is written"}},
      {"LauncherLog without letters", "LauncherLog==report.txt\n", {}, nullptr,
       {"[Launcher] LauncherLog==report.txt: no report-log kind (C, S, E, W, H) given: no report log is written"}},
      {"-L with an unknown letter", "", {"-LCQ"}, nullptr,
       {"-LCQ: 'Q' names no report-log kind"}},
      {"missing output folder", "", {},
       [](LauncherHome& h) { ASSERT_EQ(rmdir((h / "out").c_str()), 0); },
       {"watch 1, the output directory does not exist: @/maps/../out"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    auto here = [&](std::string text) {
      for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1))
        text.replace(at, 1, home.path());
      return text;
    };
    WriteIniWithReportLog(home, "CSEWH");
    if (c.ini.find("LauncherLog=") != std::string::npos)
      WriteFile(home / "config/qrx.ini", "[Launcher]\nDebugLog=" + (home / "msg.log") + "\n" + here(c.ini));
    else
      WriteFile(home / "config/qrx.ini", ReadFile(home / "config/qrx.ini") + here(c.ini));
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    if (c.prepare) c.prepare(home);
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(here(a));
    auto p = home.Start("launcher", args);
    // Started: with a report log, once it says so; without one, once the
    // watches are set up (what is said of the settings was said before).
    if (c.ini.find("LauncherLog=") == std::string::npos)
      EXPECT_TRUE(home.WaitRunning()) << home.Report();
    else
      EXPECT_TRUE(WaitFor([&] { return home.JournalCount("RMInitTriggers") >= 1; }, 60s));
    p->Signal(SIGUSR1);
    const auto r = p->Wait(60s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    for (const std::string& said : c.said) EXPECT_TRUE(Has(r.err, here(said))) << here(said) << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, "warning: ")) << r.err;
  }
}

// Paths of the INI written in double quotes, as an operator used to a shell
// writes a path with a blank: each is taken without its quotes, the message
// log (DebugLog) as the report log and alias file are, and the
// configuration block shows the path in effect.
TEST(OperatorFiles, DoubleQuotedPathSettingsLoseTheirQuotes) {
  LauncherHome home;
  WriteFile(home / "aliases.txt", "FEED = x\n");
  WriteFile(home / "config/qrx.ini", "[Launcher]\nDebugLog=\"" + (home / "msg.log") +
                                         "\"\nLauncherLog=CSEWH=\"" + (home / "launcher.txt") +
                                         "\"\nResourceCfgFile=\"" + (home / "aliases.txt") + "\"\nLogInfo=1\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  p->Signal(SIGUSR1);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string report = home.Report();
  for (const std::string& line : {"\t[Launcher] DebugLog = " + (home / "msg.log") + "\n",
                                  "\t[Launcher] ResourceCfgFile = " + (home / "aliases.txt") + "\n"})
    EXPECT_TRUE(Has(report, line)) << line << report;
  EXPECT_FALSE(home.MessageLog().empty());
  EXPECT_FALSE(Has(r.err, "alias file")) << r.err;
  // Nothing was made under a name that keeps a quote.
  for (const std::string& name : ListDir(home.path())) EXPECT_EQ(name.find('"'), std::string::npos) << name;
}

// Command-line forms an operator may write and settings the INI check
// passed over: -N<path> without '=', a relative -D path, a system file with
// a blank in its name, and the configuration block shows what is in effect
// (-D, -C and -L over the INI file, QRX_RM_* over [ResourceManager],
// MaxThreads under DisableMaxThreads); a log mode with a set-user-ID bit
// gives none.
TEST(OperatorFiles, CommandLineFormsAndSettingsInEffect) {
  LauncherHome home;
  WriteFile(home / "config/other.ini", "[Launcher]\nDebugLog=" + (home / "msg.log") +
                                           "\nLauncherLog=C\nWatchMaxThreads=3\nDisableMaxThreads=1\n"
                                           "LogFilePermissions=4755\nLogInfo=1\n[ResourceManager]\nStableMs=700\n");
  WriteFile(home / "aliases.txt", "FEED = x\n");
  qsl::QslFile f;
  qsl::Section section;
  section.version = 25;
  section.system = "TEST";
  section.watches = {LauncherHome::UpperWatch()};
  f.sections.push_back(section);
  f.Write(home / "systems/my watches.qsl");
  home.SetEnv("QRX_RM_STABLE_MS", "300");
  auto p = home.Start("launcher", {"-N" + (home / "config/other.ini"), "-D1=debug msgs.log",
                                   "-C" + (home / "aliases.txt"), "-LSEWH", home / "systems/my watches.qsl"});
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  WriteFile(home / "in/a.txt", "abc\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC\n"; }, 60s));
  p->Signal(SIGUSR1);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string report = home.Report();
  for (const std::string& line :
       {"\t[Launcher] DebugLog = " + (home / "debug msgs.log") + "\n",
        std::string("\t[Launcher] Debug1 = 1\n"),
        "\t[Launcher] ResourceCfgFile = " + (home / "aliases.txt") + "\n",
        "\t[Launcher] LauncherLog = CSEWH=" + (home / "launcher.txt") + "\n",
        std::string("\t[ResourceManager] StableMs = 300 (from QRX_RM_STABLE_MS)\n"),
        std::string("\t[Launcher] MaxThreads = 80 (DisableMaxThreads: becomes WatchMaxThreads 3 x the number of "
                    "watches + 1)\n"),
        std::string("\t[Launcher] LogFilePermissions = 0755\n")})
    EXPECT_TRUE(Has(report, line)) << line << report;
  EXPECT_TRUE(Has(report, home / "systems/my watches.qsl")) << report;
  // The message log is where -D put it, not at the root.
  EXPECT_TRUE(FileExists(home / "debug msgs.log"));
  EXPECT_FALSE(FileExists("/debug msgs.log"));
  struct stat st {};
  ASSERT_EQ(stat((home / "launcher.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace qrx::test
