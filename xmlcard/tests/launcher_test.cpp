// XML output cards in event-server runs: the real launcher on a temporary
// home, a watch whose map writes each dropped file's text into an XML card
// through the XML card layer, which the runtime loads by name in the
// launcher's process.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

#include "launcher/tests/launcher_home.h"
#include "xmlcard/tests/order_card.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WriteFile;

TEST(XmlOutputRuns, EveryDroppedFileBecomesAnXmlCard) {
  LauncherHome home;
  using namespace xmlcard::test;
  WriteFile(home / "maps/order.qmc", std::string("QRXMAP 1\n") + kOrderCard + kOrderTypes +
                                         "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
                                         "output\n  name Out\n  type file\n  resource out/data.txt\n"
                                         "  rule " + kOrderRule + "\nend\n");
  auto w = LauncherHome::UpperWatch();
  w.mapFile = "maps/order.qmc";
  w.mapName = "order";
  home.WriteIni();
  home.WriteSystem("xml.qsl", {w});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
  const std::string want = golden("order_utf8.xml");
  ASSERT_FALSE(want.empty());
  for (int i = 0; i < 3; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    WriteFile(home / ("in/" + name), kOrderNote);
    EXPECT_TRUE(qrx::test::WaitFor([&] { return ReadFile(home / ("out/" + name)) == want; }, 20s))
        << ReadFile(home / ("out/" + name)) << home.Report() << home.MessageLog();
  }
  p->Signal(SIGUSR1);
  auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err << home.MessageLog();
}

}  // namespace
