// A message-queue watch in a launcher system file, served by the real
// launcher against a queue manager of the test's own: three messages wait on
// the queue when it starts and two more are put while it listens; every
// message raises one event, and the run each event starts gets exactly its
// message into an output file named after the message's correlation. After
// a clean stop the queue is empty and no server process or System V
// semaphore set is left.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/kx/kx_daemon.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

const char kQueueMap[] =
    "QRXMAP 1\n"
    "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN IN\nend\n"
    "output\n  name Out\n  type file\n  resource out/none.txt\n  rule in(1)\nend\n";

TEST(KxsWatchInLauncher, FiveMessagesRunOnceEachAndTheRunsGetExactlyThose) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  auto put = [&](int i) {
    ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", "ORD" + std::to_string(i), "msg" + std::to_string(i)}), 0);
  };
  for (int i = 1; i <= 3; ++i) put(i);

  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/kx.qmc", kQueueMap);
  q::Watch w;
  w.mapFile = "maps/kx.qmc";
  w.mapName = "kx";
  q::InputCard in;
  in.sourceType = 103;  // the message-queue adapter, client bindings
  in.trigger = 1;
  in.deleteMode = 1;    // the run takes its messages off the queue
  in.source = "-QMN QM1 -QN IN -CID ORD* -REFRESH";
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = "../out/*.txt";
  w.outputs.push_back(out);
  home.WriteSystem("kx.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  ASSERT_TRUE(WaitFor([&] { return home.Journal().find("PolledListen watch=0 card=0 result=0") != std::string::npos; }))
      << home.Journal();
  for (int i = 4; i <= 5; ++i) put(i);  // kxadm is a separate process

  // Each run writes its message into the file named after its correlation
  // (a file may exist a moment before its data is in).
  auto outputs = [&] {
    int n = 0;
    for (int i = 1; i <= 5; ++i)
      n += ReadFile(home / ("out/" + std::to_string(i) + ".txt")) == "msg" + std::to_string(i);
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return outputs() == 5; }, 30s)) << home.Journal() << home.MessageLog();
  std::this_thread::sleep_for(1s);  // refreshes from the top: no message comes twice
  EXPECT_EQ(outputs(), 5);
  EXPECT_EQ(home.JournalCount("LaunchAdapter watch=0"), 5u) << home.Journal();

  home.StopCleanly(*p);
  EXPECT_FALSE(p->running());
  EXPECT_EQ(home.SemaphoreSets(), 0);
  std::string depth;
  daemon.Adm({"depth", "QM1", "IN"}, &depth);
  EXPECT_EQ(depth.substr(0, depth.find('\n')), "0");
  EXPECT_TRUE(daemon.Stop());
}

// The message-queue watch of kQueueMap on QM1/IN, deleting what it takes.
q::Watch QueueWatch() {
  q::Watch w;
  w.mapFile = "maps/kx.qmc";
  w.mapName = "kx";
  q::InputCard in;
  in.sourceType = 103;
  in.trigger = 1;
  in.deleteMode = 1;
  in.source = "-QMN QM1 -QN IN -CID ORD* -REFRESH";
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = "../out/*.txt";
  w.outputs.push_back(out);
  return w;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A queue watch that cannot reach its queue is named where the operator
// looks, whatever the logging settings (the default INI file of the test
// home has the message log on; the report log and standard error are what
// matter here): at start-up, and once more when the queue can be reached.
// First the queue manager is down; then it is up but the queue is missing.
TEST(KxsWatchInLauncher, AnUnreachableQueueIsNamedAtStartUpAndAgainWhenReached) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  const int port = daemon.port();
  ASSERT_TRUE(daemon.Stop());  // KX_SERVER still names its port: nothing listens there

  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/kx.qmc", kQueueMap);
  home.WriteSystem("kx.qsl", {QueueWatch()});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  const std::string down = "watch 1 (t4kxsc trigger card 1): ";
  EXPECT_TRUE(WaitFor([&] { return Has(home.Report(), "warning: " + down); }, 30s)) << home.Report();
  // The warning says why, not only the adapter's code.
  EXPECT_TRUE(Has(home.Report(), "the queue manager cannot be reached: no queue manager daemon answers (reason 2301)"))
      << home.Report();

  const std::string attempt = "PolledListen watch=0 card=0 result=";
  const size_t before = home.JournalCount(attempt);
  ASSERT_TRUE(daemon.Start({"--port", std::to_string(port)}));
  ASSERT_EQ(daemon.port(), port);
  const std::string reached = down + "the queue can be reached now";
  // Up, but the queue is not there yet: two more attempts fail, unnamed again.
  EXPECT_TRUE(WaitFor([&] { return home.JournalCount(attempt) >= before + 2; }, 30s)) << home.Journal();
  EXPECT_FALSE(Has(home.Report(), reached)) << home.Report();
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", "ORD1", "msg1"}), 0);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/1.txt") == "msg1"; }, 30s)) << home.Report();
  const std::string report = home.Report();
  EXPECT_TRUE(Has(report.substr(report.rfind("warning: " + down)), reached)) << report;

  home.StopCleanly(*p);
  const auto r = p->Wait(60s);
  EXPECT_TRUE(Has(r.err, "warning: " + down)) << r.err;
  EXPECT_TRUE(Has(r.err, reached)) << r.err;
  EXPECT_TRUE(daemon.Stop());
}

// A map whose first card is a file that is not there yet fails before its
// queue card opens: the run never took its message, so the message goes back
// to the watch as a rolled-back one does and is raised again while the
// server runs; once the file is there it runs without a restart.
TEST(KxsWatchInLauncher, AMessageWhoseRunFailedBeforeItsQueueCardOpenedRunsAgain) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", "ORD1", "msg1"}), 0);
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/kx.qmc",
            "QRXMAP 1\n"
            "input\n  name Go\n  type file\n  resource ../in/go.txt\nend\n"
            "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN IN\nend\n"
            "output\n  name Out\n  type file\n  resource out/none.txt\n  rule concat(in(1), in(2))\nend\n");
  MakeDirs(home / "in");
  q::Watch w = QueueWatch();
  w.inputs[0].rollback = 1;
  q::InputCard go;
  go.source = "../in/go.txt";
  w.inputs.insert(w.inputs.begin(), go);
  home.WriteSystem("kx.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  // It fails, and fails again while the file is missing: it was raised again.
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("LaunchAdapter watch=0") >= 2; }, 60s))
      << "the message is not raised again\n" << home.Report() << home.Journal();
  WriteFile(home / "in/go.txt", "go:");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/1.txt") == "go:msg1"; }, 60s))
      << home.Report() << home.Journal();
  home.StopCleanly(*p);
  std::string depth;
  daemon.Adm({"depth", "QM1", "IN"}, &depth);
  EXPECT_EQ(depth.substr(0, depth.find('\n')), "0");
  EXPECT_TRUE(daemon.Stop());
}

// A message whose run keeps failing is raised again by itself, but each time
// after a longer wait than the last (1, 2, 4 s ...), not at every poll: the
// times the watch raised it show growing gaps, and the first four take
// several seconds where polling alone would raise them within one. The
// message stays on the queue throughout. Runs fail three ways: before the
// queue card opens (the message is given back), after the card opened but
// in its get, before it took the message (a conversion the queue manager
// cannot make: the card gives the message back at its stop), and after it
// took the message (the dequeue is backed out).
struct FailingRun {
  const char* name;
  const char* map;
  bool fileFirst;       // the map's first card is a file that is never there
  const char* options;  // added to the queue card's command
};

void PrintTo(const FailingRun& c, std::ostream* os) { *os << c.name; }

class KxsFailingMessage : public ::testing::TestWithParam<FailingRun> {};

TEST_P(KxsFailingMessage, IsRaisedAgainAfterGrowingWaits) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", "ORD1", "msg1"}), 0);
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/kx.qmc", GetParam().map);
  MakeDirs(home / "in");
  q::Watch w = QueueWatch();
  w.inputs[0].rollback = 1;
  w.inputs[0].source += GetParam().options;
  if (GetParam().fileFirst) {
    q::InputCard never;
    never.source = "../in/never.txt";
    w.inputs.insert(w.inputs.begin(), never);
  }
  home.WriteSystem("kx.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> raised;
  const auto deadline = Clock::now() + ScaledForSanitizers(120s);
  while (raised.size() < 4 && Clock::now() < deadline) {
    const size_t n = home.JournalCount("LaunchAdapter watch=0");
    while (raised.size() < n) raised.push_back(Clock::now());
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(raised.size(), 4u) << home.Report() << home.Journal();
  const auto gap = [&](size_t i) { return raised[i + 1] - raised[i]; };
  EXPECT_GT(gap(2), gap(0)) << "the waits do not grow";
  EXPECT_GE(raised[3] - raised[0], 5s) << "raised again at every poll";
  home.StopCleanly(*p);
  std::string depth;
  daemon.Adm({"depth", "QM1", "IN"}, &depth);
  EXPECT_EQ(depth.substr(0, depth.find('\n')), "1");
  EXPECT_TRUE(daemon.Stop());
}

INSTANTIATE_TEST_SUITE_P(
    Runs, KxsFailingMessage,
    ::testing::Values(
        FailingRun{"FailsBeforeItsQueueCardOpens",
                   "QRXMAP 1\n"
                   "input\n  name Go\n  type file\n  resource ../in/never.txt\nend\n"
                   "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN IN\nend\n"
                   "output\n  name Out\n  type file\n  resource out/none.txt\n  rule in(2)\nend\n",
                   true, ""},
        FailingRun{"FailsInItsGetBeforeItTookTheMessage", kQueueMap, false, " -CVT -CCSID 1208"},
        FailingRun{"FailsAfterItTookTheMessage",
                   "QRXMAP 1\n"
                   "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN IN\nend\n"
                   "output\n  name Out\n  type file\n  resource out/none.txt\n  rule concat(in(1), fail(30, \"refused\"))\nend\n",
                   false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// An orderly stop of a queue watch that works is no failure: nothing on
// standard error or in the report log says its listening failed.
TEST(KxsWatchInLauncher, AnOrderlyStopOfAHealthyWatchIsNoFailure) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/kx.qmc", kQueueMap);
  home.WriteSystem("kx.qsl", {QueueWatch()});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", "ORD1", "msg1"}), 0);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home / "out/1.txt") == "msg1"; }, 30s)) << home.Report();
  p->Signal(SIGUSR1);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(Has(r.err, "listen failed")) << r.err;
  EXPECT_FALSE(Has(r.err, "warning: ")) << r.err;
  EXPECT_FALSE(Has(home.Report(), "warning: ")) << home.Report();
  EXPECT_TRUE(daemon.Stop());
}

// A queue watch whose card the adapter refuses is named, and the server
// runs its other watches: it does not fail the whole start.
TEST(KxsWatchInLauncher, ARefusedWatchIsNamedAndTheOthersRun) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/kx.qmc", kQueueMap);
  q::Watch refused = QueueWatch();
  refused.inputs[0].source = "-QMN QM1 -QN IN -GRP -XGRP";  // two options that exclude each other
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch(), refused});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  const std::string named = "watch 2 (t4kxsc trigger card 1): the adapter refused the watch";
  EXPECT_TRUE(Has(home.Report(), "warning: " + named)) << home.Report();
  WriteFile(home / "in/a.txt", "abc\n");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "ABC\n"; }, 30s)) << home.Report();
  p->Signal(SIGUSR1);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "warning: " + named)) << r.err;
  EXPECT_TRUE(daemon.Stop());
}

}  // namespace
}  // namespace qrx::test
