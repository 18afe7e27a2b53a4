// What the runtime's lowest layer promises about the files and the console
// of the real programs: a host that runs maps through RunMap in a process of
// its own, and the event server. Each row is one promise, run in fresh
// folders: the debug log and its records' process id and thread reference,
// the abort log, the environment settings' failures, and the message log's
// levels and lines.
#include <sys/stat.h>

#include <functional>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/semsets.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// The process ids and thread references of the debug records in a log.
struct Headers {
  // Repeats collapse here, so a size of 1 means that the matched headers all gave the same process
  // id.
  std::set<long> pids;
  // Kept in log order with repeats; the checks build a set from it when they only care which
  // references occur.
  std::vector<long> refs;
};

// Searches the whole log for header lines and skips the text between them. A log without a header
// gives two empty containers, so a check that only rules a value out, such as "no reference is 0",
// must first assert that refs is not empty.
Headers HeadersOf(const std::string& log) {
  Headers h;
  // The newline must follow the reference directly, and both numbers are plain digits, so a header
  // that is cut short or has a negative reference is not counted.
  const std::regex head("PROCESS_ID: ([0-9]+), API_REF: ([0-9]+)\n");
  // The iterator refers to both the log text and the regex, so both must stay alive and unchanged
  // for the whole loop.
  for (auto it = std::sregex_iterator(log.begin(), log.end(), head); it != std::sregex_iterator(); ++it) {
    h.pids.insert(std::stol((*it)[1]));
    h.refs.push_back(std::stol((*it)[2]));
  }
  return h;
}

// ---------------------------------------------------------------------------
// A host process that runs maps through RunMap.

struct HostRun {
  ProcessResult result;
  std::string tmp;   // its temporary folder
  std::string maps;  // the folder of its maps
};

// One promise about the host. RunHost applies env over its defaults, calls prepare (which may be
// null) before the host starts, and calls check after it has ended, so check has to be set.
struct HostRow {
  const char* promise;
  std::map<std::string, std::string> env;  // "@MISSING" names a folder that does not exist
  std::function<void(const std::string& tmp)> prepare;
  bool secondThread;  // the same command string again on a thread of the host's own
  std::function<void(const HostRun&)> check;
};

// Builds fresh folders, runs the host once and hands the outcome to the row's check. The check is
// called in here, while the TempDir objects still exist; a caller should use the returned value
// for the process result and not go back to the folders.
HostRun RunHost(const HostRow& row) {
  TempDir home("fdhost_home"), tmp("fdhost_tmp"), maps("fdhost_maps");
  // The map copies its one input to its one output, so "hello" given on the command line must come
  // back as echo=[hello].
  WriteFile(maps / "echo.qmc", "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule in(1)\nend\n");
  if (row.prepare) row.prepare(tmp.path());
  ProcessOptions opts;
  // Debug and file locking start switched off, so a row shows the effect of just the settings it
  // names itself.
  opts.env = {{"QRX_HOME_DIR", home.path()}, {"QRX_TMP_DIR", tmp.path()}, {"QRX_DEBUG", "FALSE"},
              {"QRX_FILE_LOCKING", "FALSE"}};
  // Values inherited from the shell that runs the tests would otherwise reach the host: the
  // alternative switch names, and a size setting that would spoil the row about the default cap.
  opts.unset_env = {"TAVR_DEBUG", "TAVR_FILE_LOCKING", "QRX_DBG_FILE_SIZE", "TAVR_DBG_FILE_SIZE"};
  // Applied last so that a row can replace a default. With "@MISSING" for QRX_TMP_DIR the host
  // gets <tmp>/no/such/folder, while HostRun::tmp still names the real folder, where a check can
  // look for anything made by mistake.
  for (const auto& [k, v] : row.env) opts.env[k] = v == "@MISSING" ? tmp / "no/such/folder" : v;
  // The slash operator just joins text, so this is the whole command: the map's path without its
  // .qmc ending, then the arguments.
  const std::string command = maps / "echo -IE1 hello -OE1";
  std::vector<std::string> argv = {BinPath("foundation_runmap_host"), command};
  // The host reports the first command as run1 and the second, run on its other thread, as run2.
  if (row.secondThread) argv.push_back(command);
  HostRun run{RunProcess(argv, opts, 60s), tmp.path(), maps.path()};
  // An ASSERT that fails inside the check only leaves the lambda. The run is still returned, and
  // the test goes on to look at its signal and exit code.
  row.check(run);
  return run;
}

// The host's debug log.
std::string HostDebugLog(const HostRun& run) { return ReadFile(run.tmp + "/ioDebug.log"); }

// An earlier debug log of `size` bytes: its heading, then lines of its own.
std::string EarlierDebugLog(size_t size) {
  // This heading is 55 bytes long and the filler lines are 64 bytes each, so the loop usually
  // passes the wanted size and the text has to be cut afterwards.
  std::string text = "qrx runtime debug log started Thu Dec 17 13:31:24 2026\n";
  while (text.size() < size) text += "earlier line " + std::string(50, 'x') + "\n";
  // Makes the length exact and keeps a newline at the end. For 550000, the heading and 8593 lines
  // make 550007 bytes; the first 549999 are kept and the newline brings it to 550000. The size
  // must be at least 1, because 0 - 1 wraps round and nothing would be cut.
  return text.substr(0, size - 1) + "\n";
}

const std::string kRunOk = "run1 code=0 echo=[hello]";

// The rows run one after another, each with a host process and folders of its own, so no row sees
// the files of another. SCOPED_TRACE puts the row's promise into failure messages, which would
// otherwise not tell the rows apart.
TEST(MapRunProcess, WhatARunLeavesInTheRuntimesOwnFiles) {
  const HostRow rows[] = {
      {"a map-run process makes its abort log in its temporary folder at its start, and a clean run writes no "
       "report into it",
       {},
       nullptr,
       false,
       [](const HostRun& run) {
         EXPECT_NE(run.result.out.find(kRunOk), std::string::npos) << run.result.out << run.result.err;
         const std::string abortLog = ReadFile(run.tmp + "/qrxAbort.log");
         // rfind with position 0 can match only at the very start, which makes it a prefix test.
         EXPECT_EQ(abortLog.rfind("qrx abort log started ", 0), 0u) << abortLog;
         // The first newline being the last character means exactly one line. An empty file would
         // pass this line alone, since find gives npos and size() - 1 wraps to the same value; the
         // prefix test above catches that case.
         EXPECT_EQ(abortLog.find('\n'), abortLog.size() - 1) << "nothing but its heading: " << abortLog;
       }},
      {"an abort log that cannot be opened fails the runtime's start: the run fails and runs nothing",
       {},
       [](const std::string& tmp) { MakeDirs(tmp + "/qrxAbort.log"); },  // a folder in its place
       false,
       [](const HostRun& run) {
         EXPECT_EQ(run.result.out.find(kRunOk), std::string::npos) << run.result.out;
         // The failed start shows up as the run's code, and the empty echo shows that the map
         // produced nothing.
         EXPECT_NE(run.result.out.find("run1 code=179 echo=[]"), std::string::npos) << run.result.out;
         EXPECT_NE(run.result.err.find("abort log file '" + run.tmp + "/qrxAbort.log' not opened: it is a directory"),
                   std::string::npos)
             << run.result.err;
       }},
      {"a debug switch longer than five characters fails the start, and the start says why on standard error",
       {{"QRX_DEBUG", "TRUEXX"}},
       nullptr,
       false,
       [](const HostRun& run) {
         // "TRUEXX" has six characters, the shortest length that is over the limit of five.
         EXPECT_NE(run.result.out.find("run1 code=179 echo=[]"), std::string::npos) << run.result.out;
         EXPECT_NE(run.result.err.find("QRX_DEBUG (or TAVR_DEBUG) is longer than 5 characters."), std::string::npos)
             << run.result.err;
         // The switch is therefore checked before the abort log is opened; swapping those two
         // steps in the start would fail here.
         EXPECT_FALSE(FileExists(run.tmp + "/qrxAbort.log")) << "the start ended before any file of its own";
       }},
      {"a file-locking switch longer than five characters fails the start, and the start says why",
       {{"QRX_FILE_LOCKING", "TRUEXX"}},
       nullptr,
       false,
       [](const HostRun& run) {
         EXPECT_NE(run.result.out.find("run1 code=179 echo=[]"), std::string::npos) << run.result.out;
         EXPECT_NE(run.result.err.find("QRX_FILE_LOCKING (or TAVR_FILE_LOCKING) is longer than 5 characters."),
                   std::string::npos)
             << run.result.err;
       }},
      {"a temporary folder that does not exist fails the start, and the start says why",
       {{"QRX_TMP_DIR", "@MISSING"}},
       nullptr,
       false,
       [](const HostRun& run) {
         EXPECT_NE(run.result.out.find("run1 code=179 echo=[]"), std::string::npos) << run.result.out;
         EXPECT_NE(run.result.err.find("QRX_TMP_DIR is longer than 259 characters or names no existing directory."),
                   std::string::npos)
             << run.result.err;
         // "no" is the first missing part of <tmp>/no/such/folder, so it would exist if the start
         // had created any of that path.
         EXPECT_FALSE(FileExists(run.tmp + "/no")) << "no folder is made for it";
       }},
      {"with debug on every record of the run is headed by the host's process id, and the thread that started "
       "the runtime writes under reference 1",
       {{"QRX_DEBUG", "TRUE"}},
       nullptr,
       false,
       [](const HostRun& run) {
         EXPECT_NE(run.result.out.find(kRunOk), std::string::npos) << run.result.out << run.result.err;
         const Headers h = HeadersOf(HostDebugLog(run));
         ASSERT_FALSE(h.refs.empty()) << HostDebugLog(run);
         EXPECT_EQ(h.pids.size(), 1u);
         // Equality with {1} demands that reference 1 occurs and that no other does, 0 included.
         EXPECT_EQ(std::set<long>(h.refs.begin(), h.refs.end()), std::set<long>{1}) << HostDebugLog(run);
       }},
      {"with debug and file locking on, a run on another host thread sets up a reference of its own for its "
       "records",
       {{"QRX_DEBUG", "TRUE"}, {"QRX_FILE_LOCKING", "TRUE"}},
       nullptr,
       true,
       [](const HostRun& run) {
         EXPECT_NE(run.result.out.find(kRunOk), std::string::npos) << run.result.out << run.result.err;
         EXPECT_NE(run.result.out.find("run2 code=0 echo=[hello]"), std::string::npos) << run.result.out;
         const std::string log = HostDebugLog(run);
         const Headers h = HeadersOf(log);
         // Both references must occur and nothing else: 1 from the thread that started the
         // runtime, 2 from the host's second thread. A 0 would mean that a record was written
         // without a reference set up.
         EXPECT_EQ(std::set<long>(h.refs.begin(), h.refs.end()), (std::set<long>{1, 2})) << log;
       }},
      {"with file locking off, a run on another host thread sets up no reference: its records read 0",
       {{"QRX_DEBUG", "TRUE"}},
       nullptr,
       true,
       [](const HostRun& run) {
         EXPECT_NE(run.result.out.find("run2 code=0 echo=[hello]"), std::string::npos) << run.result.out;
         const std::string log = HostDebugLog(run);
         const Headers h = HeadersOf(log);
         // The same two threads as in the row before, but without locking the second one stays at
         // 0, so the expected set changes from {1, 2} to {0, 1}.
         EXPECT_EQ(std::set<long>(h.refs.begin(), h.refs.end()), (std::set<long>{0, 1})) << log;
       }},
      {"the size setting reaches the run's debug file: an earlier file of 550000 bytes under a cap of 600000 "
       "keeps its lines and gets the run's records after them",
       {{"QRX_DEBUG", "TRUE"}, {"QRX_DBG_FILE_SIZE", "600000"}},
       [](const std::string& tmp) { WriteFile(tmp + "/ioDebug.log", EarlierDebugLog(550000)); },
       false,
       [](const HostRun& run) {
         const std::string log = HostDebugLog(run);
         // Compares all 550000 earlier bytes, so a single changed or dropped line at the front
         // fails the row.
         EXPECT_EQ(log.rfind(EarlierDebugLog(550000), 0), 0u) << "the earlier lines stay first";
         // The search starts at byte 550000, right behind the earlier text, so only something
         // appended by this run can match.
         EXPECT_NE(log.find("API RUNNING: ", 550000), std::string::npos) << "the run's records follow them";
       }},
      {"without a size setting the cap is 524288: the same earlier file is started afresh by the run's first "
       "record",
       {{"QRX_DEBUG", "TRUE"}},
       [](const std::string& tmp) { WriteFile(tmp + "/ioDebug.log", EarlierDebugLog(550000)); },
       false,
       [](const HostRun& run) {
         const std::string log = HostDebugLog(run);
         EXPECT_EQ(log.find("earlier line"), std::string::npos) << "nothing of the earlier file is left";
         // The earlier file alone had 550000 bytes, more than the cap of 524288, so a size below
         // 100000 shows that the log was begun again and not merely trimmed to the cap.
         EXPECT_LT(log.size(), 100000u);
         EXPECT_NE(log.find("API RUNNING: "), std::string::npos) << log;
       }},
  };
  for (const HostRow& row : rows) {
    SCOPED_TRACE(row.promise);
    // The row's own check has already run by the time this returns.
    const HostRun run = RunHost(row);
    EXPECT_EQ(run.result.signal, 0) << run.result.err;
    // Holds for the rows with a failed start too: the host prints 179 as the run's code and still
    // exits with 0 itself.
    EXPECT_EQ(run.result.exit_code, 0) << run.result.err;
  }
}

// ---------------------------------------------------------------------------
// The event server.

struct ServerRun {
  // A reference to the LauncherHome local to RunServer, so a ServerRun must not be kept after the
  // callback returns.
  LauncherHome& home;
  std::string tmp;
  int pid;
  // Measured only when the start is expected to fail. For a server that ran it is a fixed 0, and
  // StopCleanly deals with the ending.
  int exitCode;
  // For a failed start standard output is appended to it; for a server that ran it is empty.
  std::string err;  // its standard error
};

// One promise about the server. The runs flag picks the path through RunServer: true means a file
// is processed, whileRunning is called and the server is stopped before check; false means the
// server must end by itself, and whileRunning is ignored.
struct ServerRow {
  const char* promise;
  std::map<std::string, std::string> env;
  // Added to [Launcher]; after "@LEVELS " the level keys in place of the
  // usual ones; after "@RAW " the whole INI file.
  std::string iniLines;
  bool runs;             // starts and runs a file, else its start fails
  std::function<void(const ServerRun&)> check;
  std::function<void(const ServerRun&)> whileRunning = nullptr;  // once the file has run, before the stop
};

// The INI file of LauncherHome::WriteIni with `levels` for its level keys.
void WriteIniWithLevels(LauncherHome& home, const std::string& levels) {
  // The levels come last, so they fall into [Launcher] and may open further sections. An empty
  // string leaves a file with no level key at all.
  WriteFile(home / "config/qrx.ini", "[Launcher]\nDebugLog=" + (home / "msg.log") + "\nLauncherLog=CSEWH\n" + levels);
}

// Sets up the environment, the INI file and one system before the start, then follows the path for
// a running or a failing server. Everything the server reads at its start has to be in place
// before home.Start().
void RunServer(const ServerRow& row) {
  LauncherHome home;
  TempDir tmp("fdsrv_tmp");
  home.SetEnv("QRX_TMP_DIR", tmp.path());
  home.SetEnv("QRX_DEBUG", "FALSE");
  home.SetEnv("QRX_FILE_LOCKING", "FALSE");
  // Comes after the defaults so that a row's own value wins.
  for (const auto& [k, v] : row.env) home.SetEnv(k, v);
  if (row.iniLines.rfind("@RAW ", 0) == 0) {
    // Drops the five characters of "@RAW "; the rest is the file exactly as the row wrote it.
    WriteFile(home / "config/qrx.ini", row.iniLines.substr(5));
  } else if (row.iniLines.rfind("@LEVELS ", 0) == 0) {
    // Drops the eight characters of "@LEVELS ". A row that holds only the marker, with its
    // trailing space, passes an empty string and so gets no level keys.
    WriteIniWithLevels(home, row.iniLines.substr(8));
  } else {
    home.WriteIni(row.iniLines);
  }
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.Start();
  if (row.runs) {
    EXPECT_TRUE(home.WaitRunning()) << home.Report();
    WriteFile(home / "in/a.txt", "abc");
    // The output file proves that a map really ran, which the checks on run messages depend on.
    // The failures up to here are EXPECTs, so the server is still stopped when one of them occurs.
    EXPECT_TRUE(WaitFor([&] { return FileExists(home / "out/a.txt"); }, 60s)) << home.Report();
    // Must come before the stop, because what it looks at, such as open semaphore sets, does not
    // outlast the server.
    if (row.whileRunning) row.whileRunning(ServerRun{home, tmp.path(), p->pid(), 0, ""});
    home.StopCleanly(*p);
    // Called after the stop, so the logs also hold what the server wrote while shutting down.
    row.check(ServerRun{home, tmp.path(), p->pid(), 0, ""});
    return;
  }
  // No stop is sent here: the server is expected to give up by itself within the time limit.
  const ProcessResult r = p->Wait(60s);
  row.check(ServerRun{home, tmp.path(), p->pid(), r.exit_code, r.err + r.out});
}

// Every line of the message log has the shape of a catalogue line.
void ExpectMessageLines(const std::string& log) {
  // The parts in order: component and number, level letter, time, thread, instance (which may be
  // negative, such as -1), text, detail, and the source as file and line in brackets. The day of
  // the month may be padded with a space.
  const std::regex line(
      "QRX(LN|RM|CM)[0-9]{4}[TDIWEF] - \\w{3} \\w{3} [ 0-9][0-9] [0-9:]{8} [0-9]{4} - tid: *[0-9]+ inst: *-?[0-9]+ - "
      "[^\n]* : [^\n]* \\([^:\n]+:[0-9]+\\)");
  size_t from = 0, lines = 0;
  while (from < log.size()) {
    const size_t nl = log.find('\n', from);
    // When the last line has no newline, nl is npos and the length becomes huge; substr cuts it at
    // the end of the log, so an unfinished last line is checked as well.
    const std::string l = log.substr(from, nl - from);
    EXPECT_TRUE(std::regex_match(l, line)) << "not a message-log line: " << l;
    ++lines;
    from = nl == std::string::npos ? log.size() : nl + 1;
  }
  // An empty log would pass the loop without a single comparison.
  EXPECT_GT(lines, 0u);
}

// The thread id of the first message-log line holding `text`.
std::string TidOf(const std::string& log, const std::string& text) {
  // Finds the text first and then works back to the start of its line, so the id comes from that
  // same line. It gives an empty string when the text is missing.
  const size_t at = log.find(text);
  if (at == std::string::npos) return "";
  // The line starts one past the newline before the match, or at 0 when the match is in the first
  // line.
  const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
  // Only the part before the text is kept, so the text must stand behind the thread id in its
  // line, as message texts do; searching for a catalogue code would give an empty string.
  const std::string line = log.substr(start, at - start);
  std::smatch m;
  const std::regex tid(" - tid: *([0-9]+) inst:");
  return std::regex_search(line, m, tid) ? m[1].str() : "";
}

// The codes of the message log's lines, by level letter.
std::set<char> LevelsOf(const std::string& log) {
  std::set<char> levels;
  // The code must stand at the start of a line, so one quoted inside a message does not count. The
  // third group is the level letter: QRXLN2101I gives I.
  const std::regex code("(^|\n)QRX(LN|RM|CM)[0-9]{4}([TDIWEF]) ");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), code); it != std::sregex_iterator(); ++it) {
    levels.insert((*it)[3].str()[0]);
  }
  return levels;
}

// Uses the same table pattern as the host test. A row that leaves check empty and fills
// whileRunning tests something that can only be seen before the stop.
TEST(EventServerProcess, WhatTheServerLeavesInTheRuntimesOwnFiles) {
  const ServerRow rows[] = {
      {"with debug on the server writes its own debug file named by its process id, every record headed by that "
       "id, and each of its threads that writes does so under a reference other than 0",
       {{"QRX_DEBUG", "TRUE"}},
       "",
       true,
       [](const ServerRun& s) {
         EXPECT_FALSE(FileExists(s.tmp + "/ioDebug.log")) << "the map-run processes' file is not the server's";
         const std::string log = ReadFile(s.tmp + "/ioDebug_" + std::to_string(s.pid) + ".log");
         const Headers h = HeadersOf(log);
         ASSERT_FALSE(h.refs.empty()) << log;
         // Comparing with the set {pid} also rules out a header from another process in this file.
         EXPECT_EQ(h.pids, std::set<long>{s.pid});
         const std::set<long> refs(h.refs.begin(), h.refs.end());
         EXPECT_EQ(refs.count(0), 0u) << log;
         EXPECT_GE(refs.size(), 2u) << "the main thread and the threads that stop it write under references of "
                                       "their own";
       }},
      {"with debug on and file locking off the running server holds the debug channels' semaphore sets for its "
       "temporary folder and no registry set",
       {{"QRX_DEBUG", "TRUE"}},
       "",
       true,
       [](const ServerRun&) {},
       [](const ServerRun& s) {
         // A result of -1 means that no set is published for that id in this folder. It has to be
         // asked while the server runs, because the last closer removes the set and empties its id
         // file.
         EXPECT_NE(PublishedSemaphoreSet(s.tmp, 712), -1);
         EXPECT_NE(PublishedSemaphoreSet(s.tmp, 715), -1);
         EXPECT_EQ(PublishedSemaphoreSet(s.tmp, 711), -1);
       }},
      {"with file locking on and debug off the running server holds the registry's set and no debug set",
       {{"QRX_FILE_LOCKING", "TRUE"}},
       "",
       true,
       [](const ServerRun&) {},
       [](const ServerRun& s) {
         EXPECT_NE(PublishedSemaphoreSet(s.tmp, 711), -1);
         EXPECT_EQ(PublishedSemaphoreSet(s.tmp, 712), -1);
         EXPECT_EQ(PublishedSemaphoreSet(s.tmp, 715), -1);
       }},
      {"with debug off the server makes no debug file at all",
       {},
       "",
       true,
       [](const ServerRun& s) {
         // Looks for the name anywhere in the folder, so it catches both ioDebug.log and a file
         // named by a process id.
         for (const auto& name : ListDir(s.tmp)) EXPECT_EQ(name.find("ioDebug"), std::string::npos) << name;
       }},
      {"the server makes its abort log at its start, and a clean stop leaves no report in it",
       {},
       "",
       true,
       [](const ServerRun& s) {
         const std::string abortLog = ReadFile(s.tmp + "/qrxAbort.log");
         EXPECT_EQ(abortLog.rfind("qrx abort log started ", 0), 0u) << abortLog;
         EXPECT_EQ(abortLog.find('\n'), abortLog.size() - 1) << abortLog;
       }},
      {"a debug switch longer than five characters ends the server's start with 165 before it makes any file",
       {{"QRX_DEBUG", "TRUEXX"}},
       "",
       false,
       [](const ServerRun& s) {
         EXPECT_EQ(s.exitCode, 165) << s.err;
         EXPECT_FALSE(FileExists(s.tmp + "/qrxAbort.log"));
         // Together with the missing abort log this shows that the start ended before either file
         // was made.
         EXPECT_FALSE(s.home.PidFileExists());
       }},
      {"a file-locking switch longer than five characters ends the server's start with 166",
       {{"QRX_FILE_LOCKING", "falsey"}},
       "",
       false,
       [](const ServerRun& s) {
         EXPECT_EQ(s.exitCode, 166) << s.err;
         EXPECT_FALSE(FileExists(s.tmp + "/qrxAbort.log"));
         EXPECT_FALSE(s.home.PidFileExists());
       }},
      {"every message-log line carries its catalogue code, time, thread, instance, text, detail and source",
       {},
       "",
       true,
       [](const ServerRun& s) {
         const std::string log = s.home.MessageLog();
         ExpectMessageLines(log);
         // The thread is the writer's own: the start's lines and the run's
         // come from different threads.
         const std::string started = TidOf(log, "information messages switched on");
         const std::string ran = TidOf(log, "Map run started");
         // Needed before the comparison: if only one message were missing, its empty id would
         // differ from the other and the next check would pass.
         EXPECT_FALSE(started.empty() || ran.empty()) << log;
         EXPECT_NE(started, ran) << log;
       }},
      {"a level switched off in the configuration file writes none of its lines, while the levels on do",
       {},
       "@LEVELS LogDebug=1\nLogInfo=0\nLogWarning=1\nLogError=1\nLogFatal=1\n",
       true,
       [](const ServerRun& s) {
         const std::set<char> levels = LevelsOf(s.home.MessageLog());
         EXPECT_EQ(levels.count('I'), 0u) << s.home.MessageLog();
         // Debug lines must be present, otherwise a log with no lines at all would also satisfy
         // the check on I.
         EXPECT_EQ(levels.count('D'), 1u) << s.home.MessageLog();
       }},
      {"without any level key every message is dropped: the message log gets no line",
       {},
       "@LEVELS ",
       true,
       [](const ServerRun& s) {
         EXPECT_TRUE(FileExists(s.home / "msg.log")) << "the log is opened all the same";
         EXPECT_EQ(s.home.MessageLog(), "") << s.home.MessageLog();
       }},
      {"the start logs the switched-on message of each level the configuration file turns on, and no "
       "switched-off message",
       {},
       "",
       true,
       [](const ServerRun& s) {
         const std::string log = s.home.MessageLog();
         EXPECT_NE(log.find("QRXLN2101I"), std::string::npos) << log;
         EXPECT_NE(log.find("Launcher information messages switched on"), std::string::npos) << log;
         EXPECT_EQ(log.find("switched off"), std::string::npos) << log;
         EXPECT_EQ(log.find("Launcher debug messages switched on"), std::string::npos) << "debug is off: " << log;
       }},
      {"the resource manager's section sets that component's own levels",
       {},
       "[Resource Manager]\nLogInfo=1\n",
       true,
       [](const ServerRun& s) {
         const std::string log = s.home.MessageLog();
         // The added text opens its own section, so its LogInfo=1 applies to the resource manager
         // and not to the launcher.
         EXPECT_NE(log.find("QRXRM2301I"), std::string::npos) << log;
         EXPECT_NE(log.find("Resource manager information messages switched on"), std::string::npos) << log;
         EXPECT_EQ(log.find("Connections manager"), std::string::npos) << "its section is not in the file: " << log;
       }},
      {"an empty message-log name opens no message log: the server runs and no file gets a message-log line",
       {},
       "@RAW [Launcher]\nDebugLog=\nLauncherLog=CSEWH\nLogInfo=1\nLogError=1\n",
       true,
       [](const ServerRun& s) {
         for (const std::string& dir : {s.home / "", s.tmp}) {
           for (const auto& name : ListDir(dir)) {
             const std::string path = dir + "/" + name;
             struct stat st {};
             // Folders and other special files are skipped, as is an entry that is gone by now;
             // only regular files have contents to search.
             if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
             EXPECT_EQ(ReadFile(path).find("QRXLN"), std::string::npos) << path;
           }
         }
       }},
      {"with a debug switch on and no message log named, the map debug file is debug.log in the temporary folder",
       {},
       "@RAW [Launcher]\nLauncherLog=CSEWH\nDebug1=1\nLogInfo=1\n",
       true,
       [](const ServerRun& s) {
         const std::string mapDebug = ReadFile(s.tmp + "/debug.log");
         EXPECT_EQ(mapDebug.rfind("qrx map debug file started ", 0), 0u) << mapDebug;
         // Without a configured name the server must not fall back to the name that the usual INI
         // file gives.
         EXPECT_FALSE(FileExists(s.home / "msg.log"));
       }},
  };
  for (const ServerRow& row : rows) {
    SCOPED_TRACE(row.promise);
    // Every call starts a server in a new home and temporary folder, so the rows do not depend on
    // their order.
    RunServer(row);
  }
}

}  // namespace
}  // namespace qrx::test
