// The server's logs through the real launcher: the message log, named by
// DebugLog, -D=<path> or -D1=<path>, never writes into a file the server
// uses (its map, system file, alias file, home lock, INI file, an input, a
// new file in its input folder, an operator's file outside the home,
// another running server's report log) and the refusal is named on
// standard error and in the report log's start-up block; a home under a
// folder with a blank keeps its log paths whole; a relative home is taken
// as the absolute one it names; and every log that is not written is named
// in the start-up block with its reason.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The report log's start-up block: from the separator before its result to
// the one after it.
std::string StartupBlock(const std::string& report) {
  const std::string separator(20, '=');
  const size_t result = report.find("Start-up: success");
  if (result == std::string::npos) return "";
  const size_t begin = report.rfind(separator, result);
  const size_t end = report.find(separator, result);
  const size_t from = begin == std::string::npos ? 0 : begin;
  return report.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

constexpr char kLevels[] = "LogInfo=1\nLogWarning=1\nLogError=1\nLogFatal=1\nLogFilePermissions=644\n";

// How the message log's path is given.
enum class Form { kIni, kDash, kDash1 };

// What a case needs besides its home: a second server, a folder outside.
struct Scene {
  std::unique_ptr<LauncherHome> other;
  std::unique_ptr<Process> otherServer;
  std::unique_ptr<TempDir> outside;
};

struct FileCase {
  const char* what;
  Form form;
  std::function<std::string(LauncherHome&, Scene&)> prepare;  // the file, made ready
  const char* said;    // "not opened" or, for a log found out later, "not written from now on"
  const char* reason;
  const char* consumedAs;  // an input the watch takes: its output, upper-cased from it
  bool serversOwn = false;  // the server writes it itself: only no message line may be in it
};

const FileCase kFiles[] = {
    {"the watch's map", Form::kIni, [](LauncherHome& h, Scene&) { return h / "maps/upper.qmc"; }, "not opened",
     "it holds something other than a message log", nullptr},
    {"the system file", Form::kDash, [](LauncherHome& h, Scene&) { return h / "systems/a.qsl"; }, "not opened",
     "it holds something other than a message log", nullptr},
    {"the alias file", Form::kDash1, [](LauncherHome& h, Scene&) { return h / "config/aliases.txt"; }, "not opened",
     "it is the server's own alias file (ResourceCfgFile) ", nullptr},
    {"the home's lock", Form::kIni, [](LauncherHome& h, Scene&) { return h / ".launcherLock"; }, "not opened",
     "it is the server's own home lock file ", nullptr, true},
    {"an input in in/", Form::kDash,
     [](LauncherHome& h, Scene&) {
       WriteFile(h / "in/a.txt", "abc\n");
       return h / "in/a.txt";
     },
     "not opened", "it holds something other than a message log", "out/a.txt"},
    {"a new file in in/", Form::kIni, [](LauncherHome& h, Scene&) { return h / "in/new.txt"; },
     "not written from now on", "it lies in the server's input folder of watch 1 ", nullptr},
    {"an operator's file outside the home", Form::kIni,
     [](LauncherHome&, Scene& s) {
       s.outside = std::make_unique<TempDir>("operator");
       WriteFile(*s.outside / "notes.txt", "QRX notes of the operator\n");
       return *s.outside / "notes.txt";
     },
     "not opened", "it holds something other than a message log", nullptr},
    {"the INI file", Form::kIni, [](LauncherHome& h, Scene&) { return h / "config/qrx.ini"; }, "not opened",
     "it is the server's own INI file ", nullptr},
    {"another running server's report log", Form::kDash,
     [](LauncherHome&, Scene& s) {
       s.other = std::make_unique<LauncherHome>();
       s.other->WriteIni("LogFilePermissions=644\n");
       s.other->WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
       s.otherServer = s.other->StartRunning();
       return *s.other / "launcher.txt";
     },
     "not opened", "it is the report log of another event server that is running", nullptr},
};

// Each file keeps its bytes (an input is run as it was), the refusal is
// named on standard error and in the start-up block, and the watch runs;
// with a debug switch (-D1=) the start ends with the map debug file's code.
TEST(LogOpen, MessageLogNeverWritesIntoAFileTheServerUses) {
  for (const FileCase& c : kFiles) {
    SCOPED_TRACE(c.what);
    LauncherHome home;
    Scene scene;
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    WriteFile(home / "config/aliases.txt", "NOTUSED = nothing\n");
    const std::string ini = "[Launcher]\nLauncherLog=CSEWH\n" + std::string(kLevels) +
                            "ResourceCfgFile=" + (home / "config/aliases.txt") + "\n";
    WriteFile(home / "config/qrx.ini", ini);
    const std::string file = c.prepare(home, scene);
    if (c.form == Form::kIni) WriteFile(home / "config/qrx.ini", ini + "DebugLog=" + file + "\n");
    const bool existed = FileExists(file);
    const std::string before = ReadFile(file);
    std::vector<std::string> args;
    if (c.form == Form::kDash) args.push_back("-D=" + file);
    if (c.form == Form::kDash1) args.push_back("-D1=" + file);
    auto p = home.Start("launcher", args);
    // -D...= puts a '/' before an absolute path ("//tmp/..."): the same file.
    const std::string shown = c.form == Form::kIni ? file : "/" + file;
    const std::string refusal = "file '" + shown + "' " + c.said + ": " + c.reason;
    if (c.form == Form::kDash1) {
      const ProcessResult r = p->Wait(ScaledForSanitizers(60s));
      EXPECT_EQ(r.exit_code, 186) << r.err;
      EXPECT_TRUE(Has(r.err, refusal)) << r.err;
    } else {
      if (!home.WaitRunning()) {
        ADD_FAILURE() << "no start-up\n" << home.Report() << ReadFile(file).substr(0, 400);
        p->Signal(SIGUSR1);
        (void)p->Wait(120s);
        continue;
      }
      WriteFile(home / "in/b.txt", "xyz\n");
      EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/b.txt") == "XYZ\n"; }, ScaledForSanitizers(60s)));
      if (c.consumedAs != nullptr) {
        EXPECT_TRUE(WaitFor([&] { return ReadFile(home / c.consumedAs) == "ABC\n"; }, ScaledForSanitizers(60s)));
      }
      p->Signal(SIGUSR1);
      const ProcessResult r = p->Wait(120s);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      EXPECT_TRUE(Has(r.err, refusal)) << r.err;
      EXPECT_TRUE(Has(StartupBlock(home.Report()), "log not written: message log " + shown + ": " + c.reason))
          << home.Report();
    }
    EXPECT_FALSE(Has(ReadFile(file), " - tid:")) << ReadFile(file);
    if (c.consumedAs == nullptr && existed && !c.serversOwn) {
      EXPECT_EQ(ReadFile(file), before);
    }
    if (!existed && !c.serversOwn) {
      EXPECT_FALSE(FileExists(file));
      EXPECT_FALSE(FileExists(home / "out/new.txt"));
    }
    if (scene.otherServer) {
      EXPECT_TRUE(scene.otherServer->running());
      scene.other->StopCleanly(*scene.otherServer);
      EXPECT_EQ(ReadFile(file).rfind(before, 0), 0u);
    }
  }
}

// The home, its report log and its message log under folders whose names
// hold a blank: each path is read whole; the operator's file that a path
// cut at the blank would name is left as it is.
TEST(LogOpen, HomeUnderAFolderWithABlankKeepsItsLogPathsWhole) {
  struct Case {
    const char* what;
    std::string (*reportSetting)(const std::string& home);
    std::string (*reportPath)(const std::string& home);
  };
  const Case cases[] = {
      {"a report log in the home", [](const std::string&) { return std::string("CSEWH=launcher.txt"); },
       [](const std::string& h) { return h + "/launcher.txt"; }},
      {"a report log in a folder with a blank", [](const std::string& h) { return "CSEWH=" + h + "/log dir/launcher.txt"; },
       [](const std::string& h) { return h + "/log dir/launcher.txt"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherHome layout;  // its map, system file and environment, for a home elsewhere
    layout.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    TempDir outer("blank dir");
    const std::string home = outer / "My Files/qrx";
    for (const char* dir : {"config", "systems", "maps", "in", "out", "log dir"}) MakeDirs(home + "/" + dir);
    for (const char* file : {"maps/upper.qmc", "systems/a.qsl"})
      WriteFile(home + "/" + file, ReadFile(layout / file));
    WriteFile(outer / "My", "the operator's file\n");
    WriteFile(home + "/config/qrx.ini", "[Launcher]\nDebugLog=" + home + "/log dir/msg log.txt\nLauncherLog=" +
                                            c.reportSetting(home) + "\n" + kLevels);
    layout.SetEnv("QRX_HOME_DIR", home);
    auto p = layout.Start();
    const std::string report = c.reportPath(home);
    ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(report), "Start-up: success"); }, ScaledForSanitizers(60s)))
        << ReadFile(report) << ReadFile(outer / "My");
    WriteFile(home + "/in/a.txt", "abc\n");
    EXPECT_TRUE(WaitFor([&] { return ReadFile(home + "/out/a.txt") == "ABC\n"; }, ScaledForSanitizers(60s)));
    p->Signal(SIGUSR1);
    const ProcessResult r = p->Wait(120s);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(ReadFile(outer / "My"), "the operator's file\n");
    EXPECT_TRUE(Has(ReadFile(home + "/log dir/msg log.txt"), " - tid:"));
    EXPECT_TRUE(Has(ReadFile(report), "EXIT STATISTICS")) << ReadFile(report);
  }
}

// A relative QRX_HOME_DIR names the home below the folder the server is
// started in: runs find their map, inputs and outputs there.
TEST(LogOpen, RelativeHomeIsTakenAsTheAbsoluteOneItNames) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  const std::string path = home.path();
  ProcessOptions o = home.Options();
  o.cwd = path.substr(0, path.rfind('/'));
  o.env["QRX_HOME_DIR"] = path.substr(path.rfind('/') + 1);
  Process p({BinPath("launcher"), home.PortsOption()}, o);
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  WriteFile(home / "in/a.txt", "abc\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC\n"; }, ScaledForSanitizers(60s)))
      << home.Report();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt"); }, ScaledForSanitizers(60s)));
  home.StopCleanly(p);
  EXPECT_FALSE(Has(home.Report(), "Not run")) << home.Report();
  EXPECT_TRUE(Has(home.Report(), "Map:                 " + path + "/maps/upper.qmc")) << home.Report();
}

// A message log the server cannot write is named, with its reason, in the
// report log's start-up block, and the server runs without it.
TEST(LogOpen, StartupBlockNamesEveryLogThatIsNotWritten) {
  struct Case {
    const char* what;
    std::string (*ini)(const LauncherHome& h);  // the INI file's text
    std::vector<std::string> args;
    std::string (*said)(const LauncherHome& h);
  };
  const Case cases[] = {
      {"DebugLog on a folder",
       [](const LauncherHome& h) {
         MakeDirs(h / "logs");
         return "[Launcher]\nLauncherLog=CSEWH\nDebugLog=" + (h / "logs") + "\n" + kLevels;
       },
       {},
       [](const LauncherHome& h) {
         return "log not written: message log " + (h / "logs") + ": it is a directory, not a regular file";
       }},
      {"DebugLog on a file others may write",
       [](const LauncherHome& h) {
         WriteFile(h / "msg.log", "");
         EXPECT_EQ(chmod((h / "msg.log").c_str(), 0666), 0);
         return "[Launcher]\nLauncherLog=CSEWH\nDebugLog=" + (h / "msg.log") + "\n" + kLevels;
       },
       {},
       [](const LauncherHome& h) {
         return "log not written: message log " + (h / "msg.log") + ": other users may write it (mode 0666)";
       }},
      {"a mistyped [Launcher] header",
       [](const LauncherHome& h) { return "[Launchr]\nDebugLog=" + (h / "msg.log") + "\n" + kLevels; },
       {"-LCSEWH"},
       [](const LauncherHome&) {
         return std::string("no message log is written: DebugLog is not set in [Launcher]");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherHome home;
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    WriteFile(home / "config/qrx.ini", c.ini(home));
    auto p = home.Start("launcher", c.args);
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    EXPECT_TRUE(Has(StartupBlock(home.Report()), c.said(home))) << home.Report();
    home.StopCleanly(*p);
    if (FileExists(home / "msg.log")) {
      EXPECT_EQ(ReadFile(home / "msg.log"), "");
    }
  }
}

// A mistyped [Launcher] header loses the report log it names: with no
// report log to hold the warning, standard error says so, beside the
// unknown section. -L names one all the same, and then nothing is lost.
TEST(LogOpen, AMistypedLauncherHeaderNamesTheReportLogItLoses) {
  for (bool withOption : {false, true}) {
    SCOPED_TRACE(withOption ? "with -L" : "without -L");
    LauncherHome home;
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    WriteFile(home / "config/qrx.ini", "[Lancher]\nLauncherLog=CSEWH\n");
    std::vector<std::string> args;
    if (withOption) args.push_back("-LCSEWH");
    auto p = home.Start("launcher", args);
    ASSERT_TRUE(WaitFor([&] { return home.PidFileExists(); }, 60s));
    ASSERT_EQ(kill(p->pid(), SIGUSR1), 0);
    const auto r = p->Wait(60s);
    EXPECT_TRUE(Has(r.err, "unknown section [Lancher]")) << r.err;
    EXPECT_EQ(Has(r.err, "no report log is written: LauncherLog is not set in [Launcher] (an unknown section's keys "
                         "are not used)"),
              !withOption)
        << r.err;
  }
}

}  // namespace
}  // namespace qrx::test
