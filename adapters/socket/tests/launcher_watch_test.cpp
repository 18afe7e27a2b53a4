// A watch whose trigger card is a socket listener, written into a launcher
// system file and served by the real launcher: the resource manager starts
// the listener, a client's message becomes an event that the event server
// books as the card's input, and stopping the server closes the connection
// of the event. (The map cannot read socket cards yet: the runtime does not
// serve adapter cards, so the run itself fails.)
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "adapters/socket/tests/peer.h"
#include "launcher/tests/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

TEST(SocketWatchInLauncher, ClientMessageBecomesAnEventOfTheWatch) {
  LauncherHome home;
  home.WriteIni();
  int port = FreePort();
  q::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].sourceType = 101;  // the socket adapter
  w.inputs[0].deleteMode = 0;
  w.inputs[0].source = "-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -LSN 5";
  home.WriteSystem("socket.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();

  Fd client = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(client.get(), 0) << home.Journal();
  WriteAll(client.get(), Sized("to the map"));
  // The event reaches the event server with the hand-over on its command
  // line, is booked as the card's input and starts a run of the watch.
  const std::string cmd = "-MODE\\sS\\s-HOST\\s127.0.0.1\\s-PORT\\s" + std::to_string(port) + "\\s-LSN\\s5";
  EXPECT_TRUE(WaitFor([&] { return home.Journal().find("RMAddRunEntry watch=0") != std::string::npos; }, 20s))
      << home.Journal();
  const std::string journal = home.Journal();
  EXPECT_NE(journal.find("AdapterListeners type=101 watches=1 result=0"), std::string::npos) << journal;
  EXPECT_NE(journal.find("LaunchAdapter watch=0 card=0 source=" + cmd + "\\s-MEM\\s0x"), std::string::npos) << journal;
  EXPECT_NE(journal.find("RMAddPendingEntry watch=0 type=101"), std::string::npos) << journal;

  p->Signal(SIGUSR1);
  auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << home.MessageLog();
  // The listener is gone and the event's connection was released.
  EXPECT_EQ(ReadAll(client.get()), "");
  EXPECT_LT(ConnectTo("127.0.0.1", port).get(), 0);
}

}  // namespace
}  // namespace qrx::test
