// The crash matrix of an Oracle queue watch served by the real launcher:
// SIGKILL at a random moment while runs are in flight, several times, then a
// normal start and stop. Every message has its output at least once, none is
// left on the queue or lost, and nothing else is left in the home.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/oracle_queue/taq_host.h"
#include "adapters/oracle_queue/tests/queue_home.h"
#include "tests/support/launcher/launcher_home.h"
#include "platform/oci_test.h"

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
    "input\n  name Queue\n  type 104\n  resource -Q RQ\nend\n"
    "output\n  name Out\n  type file\n  resource out/none.txt\n  rule slow(10, 10, in(1))\nend\n"
    "output\n  name Tally\n  type file\n  resource runs/none.txt\n  rule \"+\"\nend\n";

TEST(TaqDelivery, KilledWhileRunsAreInFlightLosesNoMessage) {
  LauncherHome home;
  home.WriteIni();
  DeclareWatchedRawQueue(home);
  WriteFile(home / "maps/aq.qmc", kQueueMap);
  MakeDirs(home / "runs");
  const int kMessages = 60, kKills = 3;
  ProcessOptions opts;
  opts.env["QRX_OCI_DECLARATIONS"] = home / "db.decl";
  auto r = RunProcess({BinPath("taq_producer"), home / "pw", "RQ", "1", std::to_string(kMessages)}, opts);
  ASSERT_EQ(r.exit_code, 0) << r.err;

  q::Watch w;
  w.mapFile = "maps/aq.qmc";
  w.mapName = "aq";
  q::InputCard in;
  in.sourceType = 104;  // the Oracle queue adapter
  in.trigger = 1;
  in.deleteMode = 1;    // the run takes its messages off the queue
  in.source = "-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ -CID ORD*";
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
  home.WriteSystem("aq.qsl", {w});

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
  auto outputs = [&] {
    int n = 0;
    for (int i = 1; i <= kMessages; ++i)
      n += ReadFile(home / ("out/" + std::to_string(i) + ".txt")) == "msg" + std::to_string(i);
    return n;
  };
  auto last = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return outputs() == kMessages; }, 180s)) << outputs() << "\n" << home.MessageLog();
  home.StopCleanly(*last);

  for (int i = 1; i <= kMessages; ++i)
    EXPECT_EQ(ReadFile(home / ("out/" + std::to_string(i) + ".txt")), "msg" + std::to_string(i))
        << "message " << i << " lost";
  std::vector<std::string> outs;
  for (int i = 1; i <= kMessages; ++i) outs.push_back(std::to_string(i) + ".txt");
  std::sort(outs.begin(), outs.end());
  EXPECT_EQ(ListDir(home / "out"), outs);
  EXPECT_EQ(ListDir(home / "maps"), (std::vector<std::string>{"aq.qmc", "upper.qmc"}));
  int twice = 0;
  for (int i = 1; i <= kMessages; ++i) {
    std::string marks = ReadFile(home / ("runs/" + std::to_string(i) + ".txt"));
    EXPECT_EQ(marks.find_first_not_of('+'), std::string::npos) << i << ": " << marks;
    twice += marks.size() > 1;
  }
  EXPECT_EQ(ListDir(home / "runs"), outs);
  std::cout << "[ matrix ] Oracle queue watch: " << kMessages << " messages, " << kKills << " kills, " << twice
            << " placed their output twice or more\n";
  // Nothing is left on the queue.
  taqtest::Card left("-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ", 1, 1);
  ASSERT_EQ(left.Open(), 0);
  ASSERT_EQ(left.Notify(1), 0);
  int n = -1;
  EXPECT_EQ(left.GetAll(&n), "");
  EXPECT_EQ(n, 0);
  left.Notify(2);
}

}  // namespace
}  // namespace qrx::test
