// Event server settings: INI keys with their defaults and bounds, the
// command-line options with their quirks, and which one wins.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "launcher/config/settings.h"
#include "launcher/lifecycle/startup.h"
#include "launcher/record/reportlog.h"
#include "runtime/foundation/foundation.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::TempDir;
using qrx::test::MakeDirs;
using qrx::test::WriteFile;

std::string File(uint32_t i) { return i < dwQSLCount ? pszQSL[i] : "<none>"; }

// Every refusal of the last parse, one a line.
std::string Errors() {
  // Refusals keep the order in which the options stood, each ended by a newline. An empty result
  // means that nothing was refused, which several cases test for.
  std::string all;
  for (const std::string& e : CommandLineErrors()) all += e + "\n";
  return all;
}
// Looks for a part of the text only, so a case can name the bad value without repeating the whole
// message.
bool Refused(const std::string& text) { return Errors().find(text) != std::string::npos; }

// Reads settings the way start-up does: INI file first, then command line.
class Settings : public ::testing::Test {
 protected:
  // The home must be set before Load, since the default INI path, config/qrx.ini, is built from
  // it.
  void SetUp() override {
    setenv("QRX_HOME_DIR", home_.path().c_str(), 1);
    MakeDirs(home_ / "config");
  }
  // An empty `ini` writes no file: the home then has no INI at all, or `commandLine` names another
  // one with -N. The result is that of reading the INI; the outcome of the option parse is checked
  // in here.
  int Load(const std::string& ini, const std::string& commandLine = "") {
    if (!ini.empty()) WriteFile(home_ / "config/qrx.ini", ini);
    // The path is a global that the last Load filled in. Left as it was, it could carry one case's
    // INI file over into the next.
    szINIfile[0] = '\0';
    GetINIfile(commandLine.c_str(), szINIfile);
    int rc = loadSettingsFromConfig();
    // Reading the settings can leave the profile open. It is closed and the handle cleared here,
    // so that the next Load of a looping test neither inherits it nor closes it twice.
    if (ghProf) {
      myClosePrivateProfile(ghProf);
      ghProf = nullptr;
    }
    // Options are parsed after the INI so that they win: MaxThreads=50 with -M20 ends at 20. The
    // parse returns 1 even when it refuses an option; refusals show up only in Errors().
    EXPECT_EQ(GetCommandLineFlags(commandLine.c_str()), 1);
    return rc;
  }
  // googletest builds a new fixture for each test, so no INI file outlives its test. The settings
  // themselves are globals, and only the next Load puts them back.
  TempDir home_;
};

TEST_F(Settings, DefaultsOfAnEmptyIniFile) {
  ASSERT_EQ(Load("[Launcher]\n"), 0);
  EXPECT_EQ(gnMaxThreads, 80);
  EXPECT_EQ(gdwPauseTimeout, 5000u);
  EXPECT_EQ(gnTriggerTime, 1);
  EXPECT_EQ(gnDirmonScanDelay, 300);
  EXPECT_EQ(gnWatchMaxThreads, 80);  // takes MaxThreads when 0
  EXPECT_EQ(gnDisableMaxThreads, 0);
  EXPECT_EQ(logFilePermissions, 0666);
  EXPECT_EQ(dwMaxFileLoop, 25u);
  EXPECT_EQ(dwWatchDirSleep, 50u);
  EXPECT_EQ(dwDirScanWaitTime, 50u);
  EXPECT_EQ(dwInitPendingIdleMS, 1u);
  EXPECT_EQ(gbUseRunMapCache, 1);
  EXPECT_EQ(bJournalT4File, 0);
  EXPECT_EQ(bdebugResmgrConmgr, 0);
  // The control port has a default of its own while the status port starts at 0. Any -S with fewer
  // than three ports sets the control port to 0, as the cases of CommandLineOptions show.
  EXPECT_EQ(gdwControlPortArg, 2224u);
  EXPECT_EQ(gdwStatusPortArg, 0u);
  EXPECT_EQ(dwQSLCount, 0u);
  // Load had emptied the path and no -N was given, so the reading of the settings filled in this
  // one.
  EXPECT_STREQ(szINIfile, (home_.path() + "/config/qrx.ini").c_str());
}

TEST_F(Settings, IniKeysAndTheirBounds) {
  // Permissions are read as octal digits. 64x stops at the x and gives 064, whose owner digit is
  // 0, so it falls back to 0666; 4755 merely loses its leading 4 and stays 0755.
  struct Case {
    const char* ini;
    std::function<bool()> holds;
    const char* what;
  } cases[] = {
      {"[Launcher]\nLogFilePermissions=600\n", [] { return logFilePermissions == 0600; }, "600 kept"},
      {"[Launcher]\nLogFilePermissions=0600\n", [] { return logFilePermissions == 0600; }, "0600 kept"},
      {"[Launcher]\nLogFilePermissions=400\n", [] { return logFilePermissions == 0666; }, "no owner write -> 0666"},
      {"[Launcher]\nLogFilePermissions=266\n", [] { return logFilePermissions == 0666; }, "no owner read -> 0666"},
      {"[Launcher]\nLogFilePermissions=620\n", [] { return logFilePermissions == 0620; }, "620 kept"},
      {"[Launcher]\nLogFilePermissions=644\n", [] { return logFilePermissions == 0644; }, "644 kept"},
      {"[Launcher]\nLogFilePermissions=4755\n", [] { return logFilePermissions == 0755; }, "no set-user-ID log"},
      {"[Launcher]\nLogFilePermissions=7666\n", [] { return logFilePermissions == 0666; }, "no set-id or sticky bits"},
      {"[Launcher]\nLogFilePermissions=64x\n", [] { return logFilePermissions == 0666; }, "parsed to 064"},
      {"[Launcher]\nInitPendingIdleMS=20000\n", [] { return dwInitPendingIdleMS == 10000; }, "idle capped"},
      {"[Launcher]\nInitPendingIdleMS=-1\n", [] { return dwInitPendingIdleMS == 10000; }, "negative idle capped"},
      {"[Launcher]\nRunMapCacheMaxNum=-1\n", [] { return gbUseRunMapCache == 0; }, "-1 turns the cache off"},
      {"[Launcher]\nRunMapCacheMaxNum=7\n", [] { return gbUseRunMapCache == 1 && dwRunMapTableMax == 7; }, "cache size"},
      {"[Launcher]\nTriggerTime=90\n", [] { return gnTriggerTime == 90; }, "INI TriggerTime not capped"},
      {"[Launcher]\nWatchMaxThreads=5\nDisableMaxThreads=1\n",
       [] { return gnWatchMaxThreads == 5 && gnDisableMaxThreads == 1; }, "watch limit kept"},
      {"[Launcher]\nDisableMaxThreads=1\n", [] { return gnDisableMaxThreads == 0; }, "no watch limit clears Disable"},
      {"[Resource Manager]\nDebug7=1\n", [] { return bdebugResmgrConmgr == 1; }, "RM debug key"},
      {"[Launcher]\nDebug3=1\n", [] { return gbDebug3 == 1 && gbDebug1 == 0; }, "debug switch"},
      {"[T4File]\nJournaling=/var/j\nFileListenCount=9\n",
       [] { return bJournalT4File == 1 && strcmp(szT4FileJournalDir, "/var/j") == 0 && dwMaxFileLoop == 9; },
       "file adapter keys"},
      {"[Launcher]\nDebugLog=/tmp/x/msg.log\nResourceCfgFile=/etc/alias.cfg\n",
       [] { return strcmp(gszQelsDebugFile, "/tmp/x/msg.log") == 0 && strcmp(szResNameCfgFile, "/etc/alias.cfg") == 0; },
       "paths"},
  };
  // All cases share one home, and each Load replaces the INI of the case before. A key missing
  // from the new INI must therefore return to its default.
  for (const auto& c : cases) {
    ASSERT_EQ(Load(c.ini), 0) << c.what;
    // The check reads the globals when it is called, so it has to run before the next case loads.
    EXPECT_TRUE(c.holds()) << c.what;
  }
}

// The report log's path is read whole, blanks included; without '/' it
// lies in the home.
TEST_F(Settings, ReportLogPathWithoutSlashLivesInHome) {
  // Blanks inside the value belong to the path, those at its end do not. In a quoted value a
  // doubled quote stands for one: it''s gives it's.
  const struct {
    const char* value;
    // A function rather than a string, because the home is a temporary folder whose path is known
    // only at run time.
    std::function<std::string(const std::string& home)> path;
  } cases[] = {
      {"CS=report.txt", [](const std::string& h) { return h + "/report.txt"; }},
      {"CS=my report.txt  ", [](const std::string& h) { return h + "/my report.txt"; }},
      {"E=/var/log/r.txt", [](const std::string&) { return std::string("/var/log/r.txt"); }},
      {"CSEWH=/var/log dir/r.txt", [](const std::string&) { return std::string("/var/log dir/r.txt"); }},
      {"C='/var/it''s here.txt'", [](const std::string&) { return std::string("/var/it's here.txt"); }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Load(std::string("[Launcher]\nLauncherLog=") + c.value + "\n"), 0) << c.value;
    EXPECT_EQ(std::string(LLogPath()), c.path(home_.path())) << c.value;
  }
}

TEST_F(Settings, CommandLineOptions) {
  // The INI holds nothing but its section header, so a refused option shows the default: -Mx
  // leaves 80. Many cases also check that dwQSLCount is 0, which proves that the word was not
  // counted as a system file.
  struct Case {
    const char* line;
    std::function<bool()> holds;
  } cases[] = {
      {"-D12=/var/log/x.log ",
       [] { return gbDebug1 && gbDebug2 && !gbDebug3 && strcmp(gszQelsDebugFile, "//var/log/x.log") == 0; }},
      // A relative message log lies in the home, never at the root.
      {"-D=x.log ", [] { return gszQelsDebugFile == std::string(gszTavrHomeDir) + "/x.log"; }},
      // The number is read whole, within MaxThreads' bounds.
      {"-M99999 ", [] { return gnMaxThreads == 99999 && dwQSLCount == 0 && Errors().empty(); }},
      {"-m12 -p250 ", [] { return gnMaxThreads == 12 && gdwPauseTimeout == 250u; }},
      {"-Mx ", [] { return gnMaxThreads == 80 && dwQSLCount == 0 && Refused("-Mx: -M expects the number of maps"); }},
      {"-S5000,5001 ",
       [] { return gdwStatusPortArg == 5000 && gdwMonitorPortArg == 5001 && gdwControlPortArg == 0; }},
      {"-S,6000 ", [] { return gdwStatusPortArg == 0 && gdwMonitorPortArg == 6000 && gdwControlPortArg == 0; }},
      {"-S1,2,3 ", [] { return gdwStatusPortArg == 1 && gdwMonitorPortArg == 2 && gdwControlPortArg == 3; }},
      {"-S70000,80 ",
       [] {
         // A bad port costs only its own place: the status port becomes 0, while 80 still reaches
         // the monitor port.
         return gdwStatusPortArg == 0 && gdwMonitorPortArg == 80 &&
                Refused("status port 70000 is not a TCP port");
       }},
      {"-S4294967297,80 ",
       [] {
         // 4294967297 is 2^32 + 1 and would wrap to port 1 in 32 bits. The range has to be checked
         // on the full number.
         return gdwStatusPortArg == 0 && gdwMonitorPortArg == 80 && dwQSLCount == 0 &&
                Refused("status port 4294967297 is not a TCP port");
       }},
      {"-S1,0000065535 ", [] { return gdwMonitorPortArg == 65535 && dwQSLCount == 0 && Errors().empty(); }},
      {"-S1,2,65535 ", [] { return gdwControlPortArg == 65535 && Errors().empty(); }},
      {"-T90 ", [] { return gnTriggerTime == 60; }},
      {"-T ", [] { return gnTriggerTime == 1 && Refused("-T: -T expects the trigger time"); }},
      // An unknown option is named, never taken for a system file.
      {"-Q ", [] { return dwQSLCount == 0 && Errors() == "-Q: unknown option\n"; }},
      {"--version a.qsl ", [] { return dwQSLCount == 1 && Errors() == "--version: unknown option\n"; }},
      {"-Gx ", [] { return bglobalRM == 1 && dwQSLCount == 0 && Errors() == "-Gx: -G takes no value\n"; }},
      {"-S1,2,3,4 ", [] { return dwQSLCount == 0 && Refused("-S1,2,3,4: -S expects up to three port numbers"); }},
      {"-S,,7 ", [] { return gdwControlPortArg == 7 && Errors().empty(); }},
      {"'my sys.qsl' b.qsl ", [] { return dwQSLCount == 2 && File(0) == "my sys.qsl" && File(1) == "b.qsl"; }},
      {"'it''s.qsl'x ", [] { return dwQSLCount == 2 && File(0) == "it's.qsl" && File(1) == "x"; }},
      {"-C'/a b/alias.cfg' ", [] { return strcmp(szResNameCfgFile, "/a b/alias.cfg") == 0; }},
      {"-LSE='/tmp/my log' ", [] { return strcmp(gszLLogOptions, "SE='/tmp/my log'") == 0; }},
      {"-N='/etc/my ini' a.qsl ", [] { return dwQSLCount == 1 && File(0) == "a.qsl"; }},
      {"a b\tc ", [] { return dwQSLCount == 3 && File(2) == "c"; }},
  };
  for (const auto& c : cases) {
    Load("[Launcher]\n", c.line);
    EXPECT_TRUE(c.holds()) << c.line;
  }
}

// -M, -P and -T take the bounds of their INI keys; a refused value leaves
// the INI's value in place, and every bad option is named.
TEST_F(Settings, OptionValuesTakeTheIniBounds) {
  // `errors` is the beginning of the expected text, not all of it; an empty one means that the
  // option is accepted.
  struct Case {
    const char* line;
    const char* errors;
  } cases[] = {
      {"-M0 ", "-M0: -M expects the number of maps that may run at once, a whole number from 1 to 100000 "
               "(as MaxThreads in the INI file)\n"},
      {"-M100001 ", "-M100001: -M expects"},
      {"-M100000 ", ""},
      {"-M12x ", "-M12x: -M expects"},
      {"-P-5 ", "-P-5: -P expects the pause time-out in milliseconds, a whole number from 0 to 2147483647"},
      {"-P2147483648 ", "-P2147483648: -P expects"},
      {"-P99999999999999999999999 ", "-P99999999999999999999999: -P expects"},
      {"-P0 ", ""},
      {"-T0 ", ""},
      {"-Tx ", "-Tx: -T expects the trigger time (above 60 taken as 60), a whole number from 0 to 2147483647"},
      {"-M0 -Q -Tx ", "-M0: -M expects the number of maps that may run at once, a whole number from 1 to 100000 "
                      "(as MaxThreads in the INI file)\n-Q: unknown option\n-Tx: -T expects"},
  };
  for (const Case& c : cases) {
    // 50 and 700 differ from the defaults 80 and 5000, so a refused option that fell back to the
    // default would be noticed.
    Load("[Launcher]\nMaxThreads=50\nPauseTimeout=700\n", c.line);
    // rfind at position 0 tests for a prefix. An empty prefix fits every text, which is why
    // accepted options get the exact comparison below.
    EXPECT_EQ(Errors().rfind(c.errors, 0), 0u) << c.line << "\n" << Errors();
    if (*c.errors == '\0') {
      EXPECT_EQ(Errors(), "") << c.line;
    } else if (c.line[1] == 'M') {
      EXPECT_EQ(gnMaxThreads, 50) << c.line;  // the INI's value stays
    } else if (c.line[1] == 'P') {
      EXPECT_EQ(gdwPauseTimeout, 700u) << c.line;
    }
  }
}

TEST_F(Settings, OptionsOverrideIniKeys) {
  ASSERT_EQ(Load("[Launcher]\nMaxThreads=50\nTriggerTime=90\nDebug4=1\n", "-M20 -D1 "), 0);
  EXPECT_EQ(gnMaxThreads, 20);
  EXPECT_EQ(gnWatchMaxThreads, 50);  // taken from the INI value before -M
  // 90 also shows that the cap of 60 belongs to -T alone: -T90 gives 60, TriggerTime=90 stays 90.
  EXPECT_EQ(gnTriggerTime, 90);      // no -T: the INI value stays
  EXPECT_EQ(gbDebug1, 1);            // -D only adds switches
  EXPECT_EQ(gbDebug4, 1);
}

TEST_F(Settings, IniPathOption) {
  char path[261];
  EXPECT_STREQ(GetINIfile("-N='/etc/my ini' x ", path), "/etc/my ini");
  EXPECT_STREQ(GetINIfile("-n=/a/b.ini -N=/c.ini ", path), "/c.ini");  // -N= is looked for first
  // A blank after -N ends the word, so there is no path: the result is null and the buffer is
  // emptied, with nothing left of the /c.ini found before.
  EXPECT_EQ(GetINIfile("-N /x.ini ", path), nullptr);
  EXPECT_STREQ(path, "");
  // Without '=' as the other options take their paths; never inside another
  // word's value.
  EXPECT_STREQ(GetINIfile("-M4 -N/etc/x.ini ", path), "/etc/x.ini");
  // -N counts only at the start of a word. Here it stands once in the middle of a word and once
  // inside a quoted value.
  EXPECT_EQ(GetINIfile("a-N=b.qsl -C'/my -N=x' ", path), nullptr);
  // A path with a blank stays one path when the arguments are joined.
  char a0[] = "launcher", a1[] = "-N=/etc/my ini", a2[] = "my system.qsl", a3[] = "-M4";
  char* argv[] = {a0, a1, a2, a3};
  // Joining must quote an argument that holds a blank, or the parse would split it. The program's
  // name is left out; otherwise it would count as a second system file below.
  const std::string joined = JoinCommandLine(4, argv);
  EXPECT_STREQ(GetINIfile(joined.c_str(), path), "/etc/my ini");
  ASSERT_TRUE(GetCommandLineFlags(joined.c_str()));
  ASSERT_EQ(dwQSLCount, 1u);
  EXPECT_STREQ(pszQSL[0], "my system.qsl");
  EXPECT_EQ(gnMaxThreads, 4);
  // An INI named with -N= is read from there.
  WriteFile(home_ / "other.ini", "[Launcher]\nMaxThreads=33\n");
  // No config/qrx.ini is written in this test, so 33 can come only from other.ini.
  ASSERT_EQ(Load("", "-N=" + home_.path() + "/other.ini "), 0);
  EXPECT_EQ(gnMaxThreads, 33);
}

TEST_F(Settings, MissingIniKeepsDefaults) {
  // A missing INI is reported as -1, yet the options are still applied. The watch limit took the
  // default 80 before -M7 was parsed, so it does not follow to 7.
  EXPECT_EQ(Load("", "-M7 "), -1);
  EXPECT_EQ(gnMaxThreads, 7);
  EXPECT_EQ(gnWatchMaxThreads, 80);
}

TEST(SettingsNoHome, UnsetHomeIsFatal) {
  // The variable stays unset for the rest of the process. Tests that need a home set it
  // themselves, as the Settings fixture does in SetUp.
  unsetenv("QRX_HOME_DIR");
  // The message goes to standard output, and capturing has to begin before the call that prints
  // it.
  testing::internal::CaptureStdout();
  EXPECT_EQ(loadSettingsFromConfig(), -1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Fatal error: QRX_HOME_DIR not set\n");
}

TEST(PidFile, NamedAfterTheDebugLog) {
  // The name is what lies between the last '/' and the '.'. In the fifth path the '.' is at index
  // 22, so the extension stays in the name; in the first it is at 13 and is cut off.
  struct {
    const char* debugLog;
    const char* name;
  } cases[] = {
      {"/var/log/lnch.log", "/h/.lnchPID"},
      {"", "/h/.launcherPID"},
      {"/msg.log", "/h/.launcherPID"},                        // only a '/' at index 0
      {"msg.log", "/h/.launcherPID"},                         // no '/'
      {"/opt/app/logs/messages.log", "/h/.messages.logPID"},  // '.' beyond 20: the name stays whole
      {"//var/log/x.log", "/h/.xPID"},                        // as -D12=/var/log/x.log gives it
  };
  for (const auto& c : cases) EXPECT_EQ(PidFileName("/h", c.debugLog), c.name) << c.debugLog;
}

}  // namespace
