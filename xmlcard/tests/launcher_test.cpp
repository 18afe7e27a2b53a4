// XML output cards in event-server runs: the real launcher on a temporary
// home, a watch whose map writes each dropped file's text into an XML card
// through the XML card layer, which the runtime loads by name in the
// launcher's process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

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

// A map's run log in a server's runs: its own earlier log is begun anew
// (mode 0600); an operator's file or a root copy of /etc/passwd at its name
// keeps its bytes and mode, the run goes on without a log, and the server's
// standard error names the file and why.
TEST(XmlOutputRuns, TheRunLogWritesOnlyIntoItsOwnEarlierFile) {
  const struct {
    const char* what;
    const char* before;
    bool taken;
  } cases[] = {{"its own earlier log", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<XMLRunLog v x\n", true},
               {"an operator's file", "the operator's notes\n", false},
               {"a copy of /etc/passwd", "root:x:0:0:root:/root:/bin/bash\n", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherHome home;
    WriteFile(home / "maps/check.qmc",
              "QRXMAP 1\nxmlcard 1 name In log on\n"
              "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
              "output\n  name Out\n  type file\n  resource out/data.txt\n  rule validate(1, in(1))\nend\n");
    const std::string log = home / "maps/check_log.xml";
    WriteFile(log, c.before);
    ASSERT_EQ(chmod(log.c_str(), 0644), 0);
    auto w = LauncherHome::UpperWatch();
    w.mapFile = "maps/check.qmc";
    w.mapName = "check";
    home.WriteIni();
    home.WriteSystem("xml.qsl", {w});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
    WriteFile(home / "in/card.txt", "<r/>");
    EXPECT_TRUE(qrx::test::WaitFor([&] { return ReadFile(home / "out/card.txt") == "<r/>"; }, 30s)) << home.Report();
    p->Signal(SIGUSR1);
    const auto r = p->Wait(60s);
    EXPECT_EQ(r.exit_code, 0) << home.MessageLog();
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    const std::string text = ReadFile(log);
    if (c.taken) {
      EXPECT_EQ(text.find(" x\n"), std::string::npos) << "begun anew\n" << text;
      EXPECT_NE(text.find("<ReturnCode>"), std::string::npos) << text;
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      continue;
    }
    EXPECT_EQ(text, c.before);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_NE(r.err.find("XML run log file '" + log + "' not opened: it holds something other than"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
