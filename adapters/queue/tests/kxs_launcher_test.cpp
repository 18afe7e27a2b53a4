// A message-queue watch in a launcher system file, served by the real
// launcher against a queue manager of the test's own: three messages wait on
// the queue when it starts and two more are put while it listens; every
// message raises one event, and the run each event starts gets exactly its
// message into an output file named after the message's correlation. After
// a clean stop the queue is empty and no server process or System V
// semaphore set is left.
#include <gtest/gtest.h>

#include <string>

#include "launcher/tests/launcher_home.h"
#include "platform/kx/tests/kx_daemon.h"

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

}  // namespace
}  // namespace qrx::test
