// XML output cards in event-server runs: the real launcher on a temporary
// home, a watch whose map writes each dropped file's text into an XML card
// through the XML card layer, which the runtime loads by name in the
// launcher's process.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

#include "tests/support/launcher/launcher_home.h"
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

// The XmlMemoryMB setting bounds what the XML cards of the server's runs
// hold together: a card whose entities expand to 9 million characters,
// within its own caps, runs with the default and is refused with the
// budget's text when the setting leaves less room.
TEST(XmlOutputRuns, XmlMemorySettingBoundsTheCardsOfTheRuns) {
  const std::string card = "<!DOCTYPE r [<!ELEMENT r ANY><!ENTITY b '" + std::string(100000, 'x') + "'>]><r>" +
                           [] {
                             std::string refs;
                             for (int i = 0; i < 90; ++i) refs += "&b;";
                             return refs;
                           }() +
                           "</r>";
  for (bool tight : {false, true}) {
    SCOPED_TRACE(tight ? "XmlMemoryMB=16" : "default");
    LauncherHome home;
    WriteFile(home / "maps/check.qmc",
              "QRXMAP 1\nxmlcard 1 name In log on\n"
              "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
              "output\n  name Out\n  type file\n  resource out/data.txt\n  rule validate(1, in(1))\nend\n");
    auto w = LauncherHome::UpperWatch();
    w.mapFile = "maps/check.qmc";
    w.mapName = "check";
    home.WriteIni(tight ? "XmlMemoryMB=16\n" : "");
    home.WriteSystem("xml.qsl", {w});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
    WriteFile(home / "in/card.txt", card);
    const std::string refusal = "The XML cards being parsed at once would hold more than 16777216 bytes";
    if (tight)
      EXPECT_TRUE(qrx::test::WaitFor([&] { return ReadFile(home / "maps/check_log.xml").find(refusal) != std::string::npos; },
                                     30s))
          << ReadFile(home / "maps/check_log.xml").substr(0, 2000) << home.Report();
    else
      EXPECT_TRUE(qrx::test::WaitFor([&] { return ReadFile(home / "out/card.txt").size() == card.size(); }, 30s))
          << home.Report();
    p->Signal(SIGUSR1);
    EXPECT_EQ(p->Wait(60s).exit_code, 0) << home.MessageLog();
  }
}

}  // namespace
