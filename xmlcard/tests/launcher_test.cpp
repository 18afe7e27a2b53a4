// XML output cards in event-server runs: the real launcher on a temporary
// home, a watch whose map writes each dropped file's text into an XML card
// through the XML card layer, which the runtime loads by name in the
// launcher's process.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <string>

#include "launcher/tests/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WriteFile;

TEST(XmlOutputRuns, EveryDroppedFileBecomesAnXmlCard) {
  LauncherHome home;
  WriteFile(home / "maps/order.qmc",
            "QRXMAP 1\n"
            "xmlcard 1 name Out namespaces \"urn:o o&urn:x x\"\n"
            "xmltype 1 doc role 2 group components 2:1:1,3:1:1\n"
            "xmltype 2 decl role 14 group components 4:1:1\n"
            "xmltype 3 order role 3 uri urn:o form 1 group components 5:1:1,6:1:1,7:1:1\n"
            "xmltype 4 version role 4\n"
            "xmltype 5 attrs role 10 group components 8:1:1\n"
            "xmltype 6 note role 3 uri urn:o form 1\n"
            "xmltype 7 line role 3 group components 9:1:1,10:1:1\n"
            "xmltype 8 id role 4\n"
            "xmltype 9 text role 3\n"
            "xmltype 10 empty role 3\n"
            "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource out/data.txt\n"
            "  rule xml(1, 1, item(4, \"1.0\"), item(6, in(1)), item(8, \"7\"), item(9, \"t\"))\nend\n");
  auto w = LauncherHome::UpperWatch();
  w.mapFile = "maps/order.qmc";
  w.mapName = "order";
  // Leak checks in sanitizer builds: see the file.
  const char* lsan = std::getenv("LSAN_OPTIONS");
  home.SetEnv("LSAN_OPTIONS", std::string(lsan ? lsan : "") + (lsan && *lsan ? ":" : "") + "suppressions=" +
                                  qrx::test::SourceDir() + "/xmlcard/tests/launcher_lsan.supp");
  home.WriteIni();
  home.WriteSystem("xml.qsl", {w});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
  const std::string want = ReadFile(qrx::test::SourceDir() + "/xmlcard/tests/golden/order_utf8.xml");
  ASSERT_FALSE(want.empty());
  for (int i = 0; i < 3; ++i) {
    std::string name = "f" + std::to_string(i) + ".txt";
    WriteFile(home / ("in/" + name), "a<b & 'c' \"d\" >");
    EXPECT_TRUE(qrx::test::WaitFor([&] { return ReadFile(home / ("out/" + name)) == want; }, 20s))
        << ReadFile(home / ("out/" + name)) << home.Report() << home.MessageLog();
  }
  p->Signal(SIGUSR1);
  auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err << home.MessageLog();
}

}  // namespace
