// Delivery of a message-queue watch served by the real launcher, against a
// queue manager of the test's own: a run whose output cannot be put in place
// leaves its message on the queue, and the watch killed with SIGKILL again
// and again while runs are in flight loses no message (each has its output
// at least once) and leaves nothing behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/kx/kx_daemon.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

// Copies the message into the file named after its correlation, taking a
// tenth of a second, so that kills find runs at every stage; a second output
// appends a mark to runs/ once the first is in place, which tells how often
// a message's output was placed.
const char kQueueMap[] =
    "QRXMAP 1\n"
    "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN IN\nend\n"
    "output\n  name Out\n  type file\n  resource out/none.txt\n  rule slow(10, 10, in(1))\nend\n"
    "output\n  name Tally\n  type file\n  resource runs/none.txt\n  rule \"+\"\nend\n";

// A queue watch on IN of QM1 whose runs take their message off the queue
// (OnFailure Rollback on the queue card when asked).
void WriteWatch(LauncherHome& home, int rollback) {
  home.WriteIni();
  WriteFile(home / "maps/kx.qmc", kQueueMap);
  MakeDirs(home / "runs");
  q::Watch w;
  w.mapFile = "maps/kx.qmc";
  w.mapName = "kx";
  q::InputCard in;
  in.sourceType = 103;  // the message-queue adapter, client bindings
  in.trigger = 1;
  in.deleteMode = 1;
  in.rollback = static_cast<uint32_t>(rollback);
  in.source = "-QMN QM1 -QN IN -CID ORD* -REFRESH";
  // Each run has work of its own, kept in memory, as in the example.
  w.eo.workFileMode = 1;
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = "../out/*.txt";
  w.outputs.push_back(out);
  q::OutputCard tally;
  tally.target = "../runs/*.txt";
  tally.append = 1;
  w.outputs.push_back(tally);
  home.WriteSystem("kx.qsl", {w});
}

void Put(kxtest::Daemon& daemon, int i) {
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", "ORD" + std::to_string(i), "msg" + std::to_string(i)}), 0);
}

int Depth(kxtest::Daemon& daemon) {
  std::string depth;
  daemon.Adm({"depth", "QM1", "IN"}, &depth);
  return std::atoi(depth.c_str());
}

// The output is settled before the message is taken off the queue: when the
// output cannot be put in place (a folder stands in its way), the run fails
// and the message stays queued, and runs at the next start once it can.
TEST(KxsDelivery, AnOutputThatCannotBePlacedLeavesItsMessageQueued) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN", "persistence=1"}), 0);
  LauncherHome home;
  WriteWatch(home, 1);
  MakeDirs(home / "out/1.txt");
  Put(daemon, 1);
  auto p = home.StartRunning();
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") >= 1; }, 60s)) << home.Journal();
  home.StopCleanly(*p);
  EXPECT_EQ(Depth(daemon), 1) << "the message was taken although its output is not in place\n" << home.MessageLog();

  ASSERT_EQ(rmdir((home / "out/1.txt").c_str()), 0);
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/1.txt") == "msg1" && Depth(daemon) == 0; }, 60s))
      << home.MessageLog();
  home.StopCleanly(*again);
  EXPECT_TRUE(daemon.Stop());
}

// The crash matrix of a message-queue watch: SIGKILL at a random moment
// while runs are in flight, several times; then a normal start and stop.
TEST(KxsDelivery, KilledWhileRunsAreInFlightLosesNoMessage) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN", "persistence=1"}), 0);
  const int kMessages = 120, kKills = 3;
  for (int i = 1; i <= kMessages; ++i) Put(daemon, i);
  LauncherHome home;
  WriteWatch(home, 0);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  for (int k = 0; k < kKills; ++k) {
    auto p = home.StartRunning();
    // Before this round has run more than its share of the messages, so
    // that every round still finds runs to cut.
    const size_t share = static_cast<size_t>((k + 1) * kMessages / (kKills + 1));
    ASSERT_TRUE(home.KillWhileRunsInFlight(*p, random(), 800, [&] { return ListDir(home / "out").size() >= share; }))
        << "kill " << k;
  }
  auto last = home.StartRunning();
  auto done = [&] {
    for (int i = 1; i <= kMessages; ++i)
      if (ReadFile(home / ("out/" + std::to_string(i) + ".txt")) != "msg" + std::to_string(i)) return false;
    return Depth(daemon) == 0;
  };
  EXPECT_TRUE(WaitFor(done, 180s)) << home.MessageLog();
  home.StopCleanly(*last);

  std::vector<std::string> outs;
  for (int i = 1; i <= kMessages; ++i) {
    std::string name = std::to_string(i) + ".txt";
    EXPECT_EQ(ReadFile(home / ("out/" + name)), "msg" + std::to_string(i)) << "message " << i << " lost";
    outs.push_back(name);
  }
  std::sort(outs.begin(), outs.end());
  EXPECT_EQ(ListDir(home / "out"), outs);
  EXPECT_EQ(Depth(daemon), 0);
  int twice = 0;
  for (int i = 1; i <= kMessages; ++i) {
    std::string marks = ReadFile(home / ("runs/" + std::to_string(i) + ".txt"));
    EXPECT_EQ(marks.find_first_not_of('+'), std::string::npos) << i << ": " << marks;
    twice += marks.size() > 1;
  }
  EXPECT_EQ(ListDir(home / "runs"), outs);
  std::cout << "[ matrix ] message-queue watch: " << kMessages << " messages, " << kKills << " kills, " << twice
            << " placed their output twice or more\n";
  EXPECT_EQ(ListDir(home / "maps"), (std::vector<std::string>{"kx.qmc", "upper.qmc"}));
  EXPECT_TRUE(ListDir(home / "in").empty());
  EXPECT_TRUE(daemon.Stop());
}

}  // namespace
}  // namespace qrx::test
