// RUN sub-maps in event-server runs, through the real launcher: a help
// request in a RUN rule runs nothing and reads or removes nothing; a RUN
// nesting that cannot end (a map that runs itself, two maps that run each
// other) fails its own run with the reason, keeps its input, and the server
// goes on running other watches, also when it starts again on that input;
// a sub-map's own file cards are settled with the event run that ran it;
// RUN sub-maps write their banners into the map adapter trace of the event
// run they run in.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/controlclient.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;
namespace q = qrx::qsl;

// A watch on <folder>/*.<ext> running maps/<map>.qmc into out/; its input
// stays when its run fails.
q::Watch WatchOf(const std::string& map, const std::string& folder, const std::string& ext) {
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/" + map + ".qmc";
  w.mapName = map;
  w.inputs[0].source = "../" + folder + "/*." + ext;
  w.inputs[0].rollback = 1;
  w.outputs[0].target = "../out/*." + ext;
  return w;
}

// A map from its watch's input file to its output file through rule.
std::string FileMap(const std::string& rule) {
  return "QRXMAP 1\n"
         "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
         "output\n  name Out\n  type file\n  resource out/data.txt\n  rule " + rule + "\nend\n";
}

TEST(RunsInServer, AHelpRequestInARunRuleRunsNothing) {
  LauncherHome home;
  // The sub-map would consume the operator's file beside it and write one.
  WriteFile(home / "maps/keep.txt", "the operator's own\n");
  WriteFile(home / "maps/subd.qmc",
            "QRXMAP 1\n"
            "input\n  type file\n  resource keep.txt\n  onsuccess delete\nend\n"
            "output\n  type file\n  resource written.txt\n  rule in(1)\nend\n"
            "output\n  type echo\n  rule in(1)\nend\n");
  WriteFile(home / "maps/helper.qmc", FileMap("concat(\"[\", run(\"subd\", \"-? -OE1\", in(1)), \"]\")"));
  home.WriteIni();
  home.WriteSystem("help.qsl", {WatchOf("helper", "in", "txt")});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  WriteFile(home / "in/a.txt", "data\n");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home / "out/a.txt"); }, 30s)) << home.Report();
  EXPECT_EQ(ReadFile(home / "out/a.txt"), "[]") << "the sub-run echoes nothing and succeeds";
  EXPECT_EQ(ReadFile(home / "maps/keep.txt"), "the operator's own\n");
  EXPECT_FALSE(FileExists(home / "maps/written.txt"));
  home.StopCleanly(*p);
}

TEST(RunsInServer, ARunNestingThatCannotEndFailsItsRunAndTheServerGoesOn) {
  LauncherHome home;
  WriteFile(home / "maps/upper.qmc", FileMap("upper(in(1))"));
  WriteFile(home / "maps/loop.qmc", FileMap("run(\"loop\", \"-OE1\", in(1))"));
  WriteFile(home / "maps/ping.qmc", FileMap("run(\"pong\", \"-OE1\", in(1))"));
  WriteFile(home / "maps/pong.qmc",
            "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule run(\"ping\", \"-OE1\", in(1))\nend\n");
  qrx::test::MakeDirs(home / "other");
  home.WriteIni();
  home.WriteSystem("loops.qsl", {WatchOf("loop", "in", "txt"), WatchOf("ping", "in", "pp"),
                                 WatchOf("upper", "other", "dat")});
  struct Row {
    const char* input;
    std::string chain;  // the end of the refused chain: the event run's map, then what it ran
  } rows[] = {
      {"in/self.txt", "maps/loop.qmc -> " + home / "maps/loop.qmc)"},
      {"in/two.pp", "maps/ping.qmc -> " + home / "maps/pong.qmc -> " + home / "maps/ping.qmc)"},
  };
  for (int start = 0; start < 2; ++start) {
    auto p = home.StartRunning();
    ASSERT_TRUE(p) << home.Report();
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.input) + (start ? " after a restart" : ""));
      if (start == 0) WriteFile(home / row.input, "data\n");
      ASSERT_TRUE(WaitFor([&] { return home.Report().find("already running in the chain of its callers") !=
                                       std::string::npos &&
                                       home.Report().find(row.chain) != std::string::npos; },
                          30s))
          << home.Report();
      EXPECT_TRUE(FileExists(home / row.input)) << "the failed run keeps its input";
    }
    // The server lives on and runs another watch's file.
    const std::string other = "other/f" + std::to_string(start) + ".dat";
    WriteFile(home / other, "still here\n");
    ASSERT_TRUE(WaitFor([&] { return ReadFile(home / ("out/f" + std::to_string(start) + ".dat")) == "STILL HERE\n"; },
                        30s))
        << home.Report();
    home.StopCleanly(*p);
  }
}

// The run driver's messages about an event run's RUN sub-maps reach the
// server's message log: a command string that cannot be parsed (4133), and
// each sub-run's clean-up (1131 with its code, then 2151 after a success or
// 4131 after a failure).
TEST(RunsInServer, SubRunsOfEventRunsSayTheirParseAndCleanUpInTheMessageLog) {
  LauncherHome home;
  WriteFile(home / "maps/sub.qmc", "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
  WriteFile(home / "maps/bad.qmc", "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule fail(12)\nend\n");
  WriteFile(home / "maps/unparsed.qmc", FileMap("run(\"sub\", \"-Bogus\", in(1))"));
  WriteFile(home / "maps/good.qmc", FileMap("run(\"sub\", \"-OE1\", in(1))"));
  WriteFile(home / "maps/failing.qmc", FileMap("run(\"bad\", \"-OE1\", in(1))"));
  home.WriteIni("LogDebug=1");  // 1131 is a debug message
  home.WriteSystem("subruns.qsl", {WatchOf("unparsed", "in", "u"), WatchOf("good", "in", "g"),
                                   WatchOf("failing", "in", "f")});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  const struct Row {
    const char* input;
    std::vector<std::string> lines;  // in this order, each after the one before
  } rows[] = {
      {"in/a.u", {"QRXLN4133E", "Map run command could not be parsed : 56 ("}},
      {"in/a.g", {"QRXLN1131", "Card clean-up result : 0 (", "QRXLN2151I", ": " + home / "maps/sub.qmc"}},
      {"in/a.f", {"QRXLN1131", "Card clean-up result : 12 (", "QRXLN4131E", ": " + home / "maps/bad.qmc"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.input);
    const size_t from = home.MessageLog().size();
    WriteFile(home / row.input, "data\n");
    auto found = [&] {
      const std::string log = home.MessageLog();
      size_t at = from;
      for (const std::string& piece : row.lines)
        if ((at = log.find(piece, at)) == std::string::npos) return false;
      return true;
    };
    EXPECT_TRUE(WaitFor(found, 30s)) << home.MessageLog().substr(from);
  }
  home.StopCleanly(*p);
}

// What a RUN sub-map's own file cards leave behind in event runs, a row per
// behaviour: a sub-map's output is placed and its input consumed when the
// event run stands (a RUN without echo outputs yields the sub-map's code); an event run that fails after its sub-maps ended well
// places none of their outputs and consumes none of their inputs; a
// sub-map that fails rolls its output back, and the event run keeps its
// trigger file.
TEST(RunsInServer, ASubMapsFileCardsAreSettledWithTheEventRun) {
  LauncherHome home;
  const std::string echoToFile = "input\n  type echo\nend\noutput\n  type file\n  onfailure rollback\n";
  const std::string fileToEcho = "output\n  type echo\n  rule in(1)\nend\n";
  auto writer = [&](const std::string& name, const std::string& target, const std::string& rule) {
    WriteFile(home / ("maps/" + name + ".qmc"),
              "QRXMAP 1\n" + echoToFile + "  resource ../subout/" + target + "\n  rule " + rule + "\nend\n");
  };
  auto reader = [&](const std::string& name, const std::string& source) {
    WriteFile(home / ("maps/" + name + ".qmc"), "QRXMAP 1\ninput\n  type file\n  resource ../subin/" + source +
                                                    "\n  onsuccess delete\n  onfailure rollback\nend\n" + fileToEcho);
    WriteFile(home / ("subin/" + source), "sub input " + source + "\n");
  };
  qrx::test::MakeDirs(home / "subout");
  qrx::test::MakeDirs(home / "subin");
  writer("subw", "w.txt", "in(1)");
  writer("subw2", "w2.txt", "in(1)");
  writer("subf", "f.txt", "fail(12)");
  WriteFile(home / "subout/f.txt", "before\n");
  reader("subr", "r.txt");
  reader("subr2", "r2.txt");
  WriteFile(home / "maps/pw.qmc", FileMap("concat(run(\"subw\", \"\", in(1)), \"ok\")"));
  WriteFile(home / "maps/pr.qmc", FileMap("run(\"subr\", \"-OE1\")"));
  WriteFile(home / "maps/px.qmc",
            FileMap("concat(run(\"subw2\", \"\", in(1)), run(\"subr2\", \"-OE1\"), fail(12))"));
  WriteFile(home / "maps/pf.qmc", FileMap("run(\"subf\", \"\", in(1))"));
  home.WriteIni();
  home.WriteSystem("subfiles.qsl", {WatchOf("pw", "in", "w"), WatchOf("pr", "in", "r"),
                                    WatchOf("px", "in", "x"), WatchOf("pf", "in", "f")});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  const char* const kAbsent = "<absent>";
  const struct Row {
    const char* sentence;
    const char* input;
    int code;  // 0: the run's output marks its end; else the report's return code does
    std::vector<std::pair<std::string, std::string>> after;
  } rows[] = {
      {"a good sub-map's output is placed", "in/a.w", 0,
       {{"out/a.w", "0ok"}, {"subout/w.txt", "data\n"}, {"in/a.w", kAbsent}}},
      {"a good sub-map's input is consumed", "in/a.r", 0,
       {{"out/a.r", "sub input r.txt\n"}, {"subin/r.txt", kAbsent}, {"in/a.r", kAbsent}}},
      {"a failed event run settles none of its good sub-maps' files", "in/a.x", 12,
       {{"subout/w2.txt", kAbsent}, {"subin/r2.txt", "sub input r2.txt\n"},
        {"in/a.x", "data\n"}}},
      {"a failed sub-map rolls its output back", "in/a.f", 30,
       {{"subout/f.txt", "before\n"}, {"in/a.f", "data\n"}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    WriteFile(home / row.input, "data\n");
    const std::string output = "out/" + std::string(row.input).substr(3);
    const std::string code = "Return code:         " + std::to_string(row.code) + " (";
    auto ended = [&] {
      return row.code == 0 ? FileExists(home / output) : home.Report().find(code) != std::string::npos;
    };
    ASSERT_TRUE(WaitFor(ended, 30s)) << home.Report();
    for (const auto& [name, want] : row.after) {
      if (want == kAbsent) {
        EXPECT_TRUE(WaitFor([&] { return !FileExists(home / name); }, 10s)) << name;
      } else {
        EXPECT_EQ(ReadFile(home / name), want) << name;
      }
    }
  }
  home.StopCleanly(*p);
}

// Where the map adapter trace of a watch goes into a file (control command
// 5), the RUN sub-maps of its runs write their own start and end banners
// there, between the event run's, nested as they ran; a RUN start never
// empties the file, and a top-level start empties it unless the trace
// appends. A row per trace setting, each after the run it starts.
TEST(RunsInServer, RunSubMapsWriteTheirBannersIntoTheEventRunsTrace) {
  LauncherHome home;
  qrx::test::MakeDirs(home / "trace");
  WriteFile(home / "maps/sub.qmc", "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
  WriteFile(home / "maps/mid.qmc",
            "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule run(\"sub\", \"-OE1\", in(1))\nend\n");
  WriteFile(home / "maps/parent.qmc", FileMap("run(\"mid\", \"-OE1\", in(1))"));
  home.WriteIni();
  home.WriteSystem("traced.qsl", {WatchOf("parent", "in", "txt")});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  qrx::test::net::ControlClient control;
  ASSERT_TRUE(control.Connect(home.controlPort()));
  const std::string exe = "Map Adapter Trace File (EXE-", run = "Map Adapter Trace File (RUN-";
  const std::string parent = "Map: " + home / "maps/parent.qmc\n", mid = "Map: " + home / "maps/mid.qmc\n",
                    sub = "Map: " + home / "maps/sub.qmc\n";
  const struct Row {
    const char* sentence;
    uint8_t append;
    std::vector<std::string> trace;  // the whole trace, piece after piece
  } rows[] = {
      {"a run's RUN sub-maps write their banners nested inside the run's", 1,
       {exe + "START)", parent, run + "START)", mid, run + "START)", sub, run + "END)", sub, run + "END)", mid,
        exe + "END)", parent}},
      {"an appending trace keeps the earlier run's banners", 2,
       {exe + "START)", parent, run + "START)", mid, run + "START)", sub, run + "END)", sub, run + "END)", mid,
        exe + "END)", parent, exe + "START)", parent, run + "START)", mid, run + "START)", sub, run + "END)", sub,
        run + "END)", mid, exe + "END)", parent}},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    ASSERT_EQ(control.SetTraces({{0, 3, row.append, "runs.trc"}}), qrx::test::net::Echo(5));
    const std::string name = "t" + std::to_string(n++) + ".txt";
    WriteFile(home / ("in/" + name), "data\n");
    ASSERT_TRUE(WaitFor([&] { return FileExists(home / ("out/" + name)); }, 30s)) << home.Report();
    EXPECT_EQ(ReadFile(home / ("out/" + name)), "DATA\n");
    const std::string path = home / "trace/runs.trc";
    auto ends = [&] {
      const std::string t = ReadFile(path);
      size_t count = 0;
      for (size_t at = t.find(exe + "END)"); at != std::string::npos; at = t.find(exe + "END)", at + 1)) ++count;
      return count == (row.append == 2 ? 2u : 1u);
    };
    ASSERT_TRUE(WaitFor(ends, 30s)) << ReadFile(path);
    const std::string trace = ReadFile(path);
    size_t at = 0;
    for (const std::string& piece : row.trace) {
      const size_t found = trace.find(piece, at);
      ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << piece << "\nin:\n" << trace;
      at = found + piece.size();
    }
    EXPECT_EQ(trace.find("Map Adapter Trace", at), std::string::npos) << "no banner more:\n" << trace;
  }
  home.StopCleanly(*p);
}

}  // namespace

namespace {

// How often piece occurs in text.
size_t Count(const std::string& text, const std::string& piece) {
  size_t n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// The server's loaded-map cache, a row per setting of its size: a sub-map
// that event runs RUN again and again is loaded once and then found, the
// size the setting gives (0 the default, small ones raised, large ones
// capped), no cache at -1 (each RUN loads its sub-map and the runs still
// work), and every cached map unloaded when the server stops. The runtime's
// debug log tells each look-up.
TEST(RunsInServer, TheLoadedMapCacheKeepsSubMapsAsItsSettingSays) {
  const struct Row {
    const char* sentence;
    const char* setting;
    std::string limit;  // the size a look-up reports; "" for no cache
  } rows[] = {
      {"the default size is 300", "0", "300"},
      {"a size below 10 becomes 10", "5", "10"},
      {"a size above 10000 becomes 10000", "20000", "10000"},
      {"-1 keeps no cache", "-1", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    LauncherHome home;
    WriteFile(home / "maps/sub.qmc", "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
    WriteFile(home / "maps/caller.qmc", FileMap("run(\"sub\", \"-OE1\", in(1))"));
    home.WriteIni(std::string("RunMapCacheMaxNum=") + row.setting);
    home.SetEnv("QRX_DEBUG", "TRUE");
    home.WriteSystem("cache.qsl", {WatchOf("caller", "in", "txt")});
    auto p = home.StartRunning();
    ASSERT_TRUE(p) << home.Report();
    for (int i = 0; i < 3; ++i) {
      const std::string name = "f" + std::to_string(i) + ".txt";
      WriteFile(home / ("in/" + name), "data " + std::to_string(i) + "\n");
      ASSERT_TRUE(WaitFor([&] { return ReadFile(home / ("out/" + name)) == "DATA " + std::to_string(i) + "\n"; }, 30s))
          << home.Report();
    }
    home.StopCleanly(*p);
    std::string log;  // the server's runtime debug log, named after its process
    for (const auto& e : std::filesystem::directory_iterator(home.Options().env["QRX_TMP_DIR"]))
      if (e.path().filename().string().rfind("ioDebug_", 0) == 0) log += ReadFile(e.path());
    if (row.limit.empty()) {
      EXPECT_EQ(Count(log, "GETMAPTABLE OUT"), 0u) << log;
      EXPECT_EQ(Count(log, "DestroyRunMapTable"), 0u) << log;
      continue;
    }
    EXPECT_EQ(Count(log, "GETMAPTABLE OUT NEW=1 "), 1u) << log;
    EXPECT_EQ(Count(log, "GETMAPTABLE OUT FOUND="), 2u) << log;
    EXPECT_EQ(Count(log, "TblCount/MAX=1/" + row.limit + " "), 3u) << log;
    EXPECT_NE(log.find("DestroyRunMapTablen - done!"), std::string::npos) << "the stop unloads the cache";
  }
}

}  // namespace
