// Exits in event-server runs: the real launcher on a temporary home, a watch
// whose map RUNs a sub-map on the dropped file and GETs a second input from
// an exit-library adapter card; every dropped file is transformed, and the
// adapter is committed once per run.
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

#include "tests/support/launcher/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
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

}  // namespace
