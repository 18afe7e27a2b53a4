// Exits in event-server runs: the real launcher on a temporary home, a watch
// whose map RUNs a sub-map on the dropped file and GETs a second input from
// an exit-library adapter card; every dropped file is transformed, and the
// adapter is committed once per run.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::BlockedCall;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::ThreadBlockedCall;
using qrx::test::ThreadsNamed;
using qrx::test::WaitFor;
using qrx::test::WriteFile;
namespace q = qrx::qsl;

int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(ExitRuns, EveryDroppedFileRunsASubMapAndAnAdapterGet) {
  LauncherHome home;
  std::string log = home / "adapter.log";
  std::string adapter = std::string("'") + EXITS_TEST_LIB + ",BurstGet,-n 1 -log " + log + "'";
  WriteFile(home / "maps/sub.qmc", "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
  WriteFile(home / "maps/parent.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "input\n  name Extra\n  type application\n  resource " + adapter + "\nend\n"
            "output\n  name Out\n  type file\n  resource out/data.txt\n"
            "  rule concat(run(\"sub\", \"-OE1\", in(1)), in(2))\nend\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/parent.qmc";
  w.mapName = "parent";
  q::InputCard extra;
  extra.sourceType = 6;
  extra.source = adapter;
  w.inputs.push_back(extra);
  home.WriteIni();
  home.WriteSystem("exits.qsl", {w});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
  const int kFiles = 5;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    WriteFile(home / ("in/" + name), "file " + std::to_string(i) + "\n");
    ASSERT_TRUE(qrx::test::WaitFor([&] { return FileExists(home / ("out/" + name)); }, 20s))
        << home.Report() << home.MessageLog();
    EXPECT_TRUE(qrx::test::WaitFor(
        [&] { return ReadFile(home / ("out/" + name)) == "FILE " + std::to_string(i) + "\nburst 1\n"; }, 5s))
        << ReadFile(home / ("out/" + name));
  }
  EXPECT_TRUE(qrx::test::WaitFor([&] { return Count(ReadFile(log), "commit get") == kFiles; }, 10s))
      << ReadFile(log);
  p->Signal(SIGUSR1);
  auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << home.MessageLog();
}

// A library whose per-thread state is cleaned up when a worker thread ends
// (as a TLS library's is) finds every worker ended when the process's own
// clean-up (exit handlers, the unloading of exit libraries) begins: the exit
// path waits for the workers, not only wakes them.
TEST(ExitRuns, WorkersHaveEndedBeforeTheProcessCleansUp) {
  LauncherHome home;
  const std::string report = home / "endprobe.txt";
  home.SetEnv("QRX_TEST_END_PROBE", report);
  WriteFile(home / "maps/probe.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource out/data.txt\n"
            "  rule exit(\"" + std::string(EXITS_TEST_LIB) + "\", \"EndProbe\", in(1))\nend\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/probe.qmc";
  w.mapName = "probe";
  home.WriteIni();
  home.WriteSystem("probe.qsl", {w});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
  WriteFile(home / "in/a.txt", "through a worker\n");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return ReadFile(home / "out/a.txt") == "through a worker\n"; }, 20s))
      << home.MessageLog();
  p->Signal(SIGUSR1);
  auto r = p->Wait(60s);
  EXPECT_EQ(r.signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 0) << home.MessageLog();
  EXPECT_EQ(ReadFile(report), "ending=0\n");
}

// An exit library's refusal reaches the report log as the library gave it:
// a reason longer than the call record's message field whole, and a field
// written directly (by a library built against the record alone) as it
// stands, also after a longer text set earlier on the same record; a
// refusal with no text at all is told with its return code.
TEST(ExitRuns, AnAdaptersRefusalReachesTheReportLogWhole) {
  LauncherHome home;
  WriteFile(home / "maps/refuse.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource out/data.txt\n  rule in(1)\nend\n"
            "output\n  name Refuse\n  type application\n  resource ${CARD}\n  rule in(1)\nend\n");
  std::string whole = "refused by the test exit:";
  for (int i = 0; whole.size() < 150; ++i) whole += " word" + std::to_string(i);
  whole += " END-OF-REASON";
  const struct Row {
    const char* say;
    std::string reason;
  } rows[] = {
      {"whole", whole},
      {"direct", "written directly by a library of its own"},
      {"rewritten", "written directly by a library of its own"},
      // A library that fails the card and says nothing is named for it.
      {"nothing", "its adapter failed it with return code -6 and gave no reason"},
  };
  std::vector<q::Watch> watches;
  for (const Row& row : rows) {
    const std::string card = std::string("'") + EXITS_TEST_LIB + ",RefusePut,-say " + row.say + "'";
    std::string map = ReadFile(home / "maps/refuse.qmc");
    map.replace(map.find("${CARD}"), 7, card);
    WriteFile(home / ("maps/" + std::string(row.say) + ".qmc"), map);
    q::Watch w = LauncherHome::UpperWatch();
    w.mapFile = "maps/" + std::string(row.say) + ".qmc";
    w.mapName = row.say;
    w.inputs[0].source = "../in/" + std::string(row.say) + "*.txt";
    w.outputs[0].target = "../out/" + std::string(row.say) + "*.txt";
    q::OutputCard refuse;
    refuse.targetType = 6;
    refuse.target = card;
    w.outputs.push_back(refuse);
    watches.push_back(w);
  }
  home.WriteIni();
  home.WriteSystem("refuse.qsl", watches);
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report() << home.MessageLog();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.say);
    WriteFile(home / ("in/" + std::string(row.say) + ".part"), "data\n");
    ASSERT_EQ(rename((home / ("in/" + std::string(row.say) + ".part")).c_str(),
                     (home / ("in/" + std::string(row.say) + ".txt")).c_str()),
              0);
    EXPECT_TRUE(qrx::test::WaitFor(
        [&] { return home.Report().find("output 2: " + row.reason + "\n") != std::string::npos; }, 30s))
        << home.Report();
  }
  home.StopCleanly(*p);
  EXPECT_EQ(Count(home.Report(), "END-OF-REASON"), 1) << home.Report();
}

// A RUN sub-map that an adapter's refusal failed, one or two RUNs down: the
// report's reason gives each RUN's code and text, then the card that failed
// the innermost map and the adapter's reason, whole, on one line.
TEST(ExitRuns, ASubMapsRefusalReachesTheReportLogWholeThroughEachRun) {
  LauncherHome home;
  const std::string card = std::string("'") + EXITS_TEST_LIB + ",RefusePut,-say whole'";
  WriteFile(home / "maps/inner.qmc",
            "QRXMAP 1\n"
            "input\n  type echo\nend\n"
            "output\n  type echo\n  rule in(1)\nend\n"
            "output\n  name Refuse\n  type application\n  resource " + card + "\n  rule in(1)\nend\n");
  WriteFile(home / "maps/middle.qmc",
            "QRXMAP 1\n"
            "input\n  type echo\nend\n"
            "output\n  type echo\n  rule run(\"inner\", \"-OE1\", in(1))\nend\n");
  std::string whole = "refused by the test exit:";
  for (int i = 0; whole.size() < 150; ++i) whole += " word" + std::to_string(i);
  whole += " END-OF-REASON";
  const char* const called[] = {"inner", "middle"};
  std::vector<q::Watch> watches;
  for (const char* sub : called) {
    const std::string name = std::string("via") + sub;
    WriteFile(home / ("maps/" + name + ".qmc"),
              "QRXMAP 1\n"
              "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
              "output\n  name Out\n  type file\n  resource out/data.txt\n  rule run(\"" + std::string(sub) +
                  "\", \"-OE1\", in(1))\nend\n");
    q::Watch w = LauncherHome::UpperWatch();
    w.mapFile = "maps/" + name + ".qmc";
    w.mapName = name;
    w.inputs[0].source = "../in/" + name + "*.txt";
    w.outputs[0].target = "../out/" + name + "*.txt";
    w.inputs[0].rollback = 1;  // a failed run keeps its input and places nothing
    w.outputs[0].rollback = 1;
    watches.push_back(w);
  }
  home.WriteIni();
  home.WriteSystem("sub.qsl", watches);
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report() << home.MessageLog();
  for (const char* sub : called) {
    SCOPED_TRACE(sub);
    const std::string name = std::string("via") + sub;
    WriteFile(home / ("in/" + name + ".part"), "data\n");
    ASSERT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name + ".txt")).c_str()), 0);
    // The block of this watch's run and its reason line.
    std::string line;
    EXPECT_TRUE(qrx::test::WaitFor(
        [&] {
          const std::string report = home.Report();
          for (size_t b = report.find("MAP ERROR\n"); b != std::string::npos; b = report.find("MAP ERROR\n", b + 1)) {
            const std::string block = report.substr(b, report.find("=====", b) - b);
            const size_t at = block.find("Reason:");
            if (block.find("Component:           " + name + "\n") == std::string::npos || at == std::string::npos)
              continue;
            line = block.substr(at, block.find('\n', at) - at);
            return true;
          }
          return false;
        },
        30s))
        << home.Report();
    const std::string inner = "11 Cannot build an output: output 2: " + whole;
    EXPECT_EQ(line, std::string("Reason:              ") +
                        (sub == called[0] ? inner : "30 The map was stopped by a FAIL function: " + inner));
    EXPECT_EQ(ReadFile(home / ("in/" + name + ".txt")), "data\n");
  }
  home.StopCleanly(*p);
  EXPECT_FALSE(FileExists(home / "out/viainner.txt"));
  EXPECT_FALSE(FileExists(home / "out/viamiddle.txt"));
}

// What the abort report tells of a worker hit by a fatal signal, one row per
// state of the worker (inside a top-level run of its own:
// EventFlow.CrashInAMapRunNamesItsMapAndCards). The worker is found by what
// it is blocked in: asleep inside the sub-map's slow rule or the adapter's
// get, or waiting for work after a run.
TEST(WorkerAbortReport, WhatTheReportTellsOfAWorker) {
  enum class State { kInSubMap, kInAdapterGet, kWaitingForWork };
  const struct WorkerCrashRow {
    const char* name;
    State state;
    std::vector<std::string> reportHas;  // "@" stands for the home
  } rows[] = {
      {"inside_a_run_sub_map_it_names_the_sub_map_and_its_cards_after_the_callers", State::kInSubMap,
       {"Component: viasub\nMap:       @/maps/viasub.qmc\n", "\n\nRUN map: @/maps/slowsub.qmc\n\nINACTIVE Input Card 1:    ",
        "\nINACTIVE Output Card 1:   ", "\n\nRUN EXIT type: 0\nCleanup: 0\n -- end of ABORT report\n"}},
      {"inside_an_adapter_get_its_card_is_marked_active", State::kInAdapterGet,
       {"Component: waiting\n", "\nINACTIVE Input Card 1:    0 ", "\nACTIVE-> Input Card 2:  ",
        "\nINACTIVE Output Card 1:   0 ", "RUN map: <none>\n -- end of ABORT report\n"}},
      {"waiting_for_work_it_has_no_run_to_tell", State::kWaitingForWork,
       {"Signal Received: SIGSEGV\n\nNo information available\n -- end of ABORT report\n"}},
  };
  for (const WorkerCrashRow& row : rows) {
    SCOPED_TRACE(row.name);
    LauncherHome home;
    q::Watch w = LauncherHome::UpperWatch();
    if (row.state == State::kInSubMap) {
      // Asleep in the slow rule for a minute: still in the engine when hit.
      WriteFile(home / "maps/slowsub.qmc",
                "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule slow(2400, 25, in(1))\nend\n");
      w.mapFile = "maps/viasub.qmc";
      w.mapName = "viasub";
      WriteFile(home / "maps/viasub.qmc",
                "QRXMAP 1\ninput\n  name In\n  type file\n  resource in/data.txt\nend\n"
                "output\n  name Out\n  type file\n  resource out/data.txt\n"
                "  rule run(\"slowsub\", \"-OE1\", in(1))\nend\n");
    } else if (row.state == State::kInAdapterGet) {
      // The get waits for a file that never comes (a minute at most).
      const std::string adapter =
          std::string("'") + EXITS_TEST_LIB + ",WaitGet,-release " + (home / "never") + "'";
      w.mapFile = "maps/waiting.qmc";
      w.mapName = "waiting";
      WriteFile(home / "maps/waiting.qmc",
                "QRXMAP 1\ninput\n  name In\n  type file\n  resource in/data.txt\nend\n"
                "input\n  name Wait\n  type application\n  resource " + adapter + "\nend\n"
                "output\n  name Out\n  type file\n  resource out/data.txt\n  rule concat(in(1), in(2))\nend\n");
      q::InputCard waiting;
      waiting.sourceType = 6;
      waiting.source = adapter;
      w.inputs.push_back(waiting);
    }
    home.WriteIni();
    home.WriteSystem("a.qsl", {w});
    auto p = home.StartRunning();
    ASSERT_TRUE(p) << home.Report() << home.MessageLog();
    WriteFile(home / "in/crash.txt", "data");
    const bool idle = row.state == State::kWaitingForWork;
    if (idle) {
      ASSERT_TRUE(WaitFor([&] { return FileExists(home / "out/crash.txt"); }, 60s)) << home.Report();
    }
    pid_t worker = 0;
    ASSERT_TRUE(WaitFor([&] {
      for (int tid : ThreadsNamed(p->pid(), "tavrinex")) {
        BlockedCall c;
        if (!ThreadBlockedCall(p->pid(), tid, &c)) continue;
        const bool asleep = c.nr == SYS_nanosleep || c.nr == SYS_clock_nanosleep;
        if (idle ? c.nr == SYS_futex : asleep) {
          worker = tid;
          return true;
        }
      }
      return false;
    }, 60s)) << "no worker was seen in the state of the row";
    ASSERT_EQ(syscall(SYS_tgkill, p->pid(), worker, SIGSEGV), 0);
    auto r = p->Wait(60s);
    EXPECT_EQ(r.signal, SIGSEGV);
    const std::string report = ReadFile(home / ("ABORT-" + std::to_string(p->pid()) + ".txt"));
    for (std::string part : row.reportHas) {
      for (size_t at = part.find('@'); at != std::string::npos; at = part.find('@')) part.replace(at, 1, home.path());
      EXPECT_NE(report.find(part), std::string::npos) << part << "\n" << report;
    }
  }
}

}  // namespace
