// Card commands that end with a password option, or with -P, as the real
// launcher shows them in its report log: the start-up listing of the watches
// and the MAP ERROR block of a run that failed. A password's own characters
// are masked and nothing after them: the line end and the next line's label
// stay. -P is masked only on the cards of the adapters that read it as a
// password (the e-mail adapters); the socket adapter's port and the
// Oracle-queue adapter's priority are shown. An Oracle-queue card refused for
// a bad -P or -D before its -T names the reason in the report log.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct MaskCase {
  const char* name;
  uint16_t type;        // the output card's adapter
  std::string command;  // as written on the card
  std::string shown;    // as the report log must show it
  bool runs = false;    // a file starts a run, which fails at this card
};

// A watch whose run copies in<i>/ into the output card of case i.
q::Watch CaseWatch(LauncherHome& home, size_t i, const MaskCase& c) {
  const std::string map = "maps/m" + std::to_string(i) + ".qmc";
  WriteFile(home / map, "QRXMAP 1\n"
                        "input\n  name In\n  type file\n  resource in/a.txt\nend\n"
                        "output\n  name Out\n  type " + std::to_string(c.type) + "\n  resource " + c.command +
                        "\n  rule in(1)\nend\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = map;
  w.mapName = "m" + std::to_string(i);
  w.inputs[0].source = "../in" + std::to_string(i) + "/*.txt";
  w.outputs[0].targetType = c.type;
  w.outputs[0].target = c.command;
  return w;
}

TEST(CardMasking, APasswordAtACardsEndIsMaskedOnItsLineAndMinusPOnlyWhereItIsOne) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "db.decl", "database ORCL store=orcl.sqlite\nuser SCOTT TIGER dba\n"
                              "queue_table SCOTT.RQT payload raw\nqueue SCOTT.RQ queue_table SCOTT.RQT\n");
  home.SetEnv("QRX_OCI_DECLARATIONS", home / "db.decl");
  const std::vector<MaskCase> cases = {
      {"smtp -pass", 100, "-server 127.0.0.1 -from a@example.org -to b@example.org -pass s3cretA",
       "-server 127.0.0.1 -from a@example.org -to b@example.org -pass *******"},
      {"smtp -p", 100, "-server 127.0.0.1 -from a@example.org -to b@example.org -p s3cretB",
       "-server 127.0.0.1 -from a@example.org -to b@example.org -p *******"},
      {"pop3 -secret", 100, "-server 127.0.0.1 -user u -secret s3cretC", "-server 127.0.0.1 -user u -secret *******"},
      {"queue -PW", 103, "-QMN QM1 -QN IN -PW s3cretE", "-QMN QM1 -QN IN -PW *******"},
      {"socket -P", 101, "-HOST 127.0.0.1 -P 1", "-HOST 127.0.0.1 -P 1", true},
      {"oracle -PW", 104, "-US scott -C ORCL -Q RQ -PW wrong1", "-US scott -C ORCL -Q RQ -PW ******", true},
      {"oracle -P", 104, "-US scott -PW s3cretF -C ORCL -Q RQ -P 5", "-US scott -PW ******* -C ORCL -Q RQ -P 5"},
      {"oracle bad -P", 104, "-US scott -PW tiger -C ORCL -Q RQ -P 5x -T p.trace",
       "-US scott -PW ***** -C ORCL -Q RQ -P 5x -T p.trace", true},
      {"oracle bad -D", 104, "-US scott -PW tiger -C ORCL -Q RQ -D 99999999999 -T d.trace",
       "-US scott -PW ***** -C ORCL -Q RQ -D 99999999999 -T d.trace", true},
  };
  std::vector<q::Watch> watches;
  for (size_t i = 0; i < cases.size(); ++i) {
    watches.push_back(CaseWatch(home, i, cases[i]));
    std::filesystem::create_directories(home / ("in" + std::to_string(i)));
  }
  home.WriteSystem("mask.qsl", watches);
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  size_t runs = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].runs) continue;
    WriteFile(home / ("in" + std::to_string(i) + "/a.txt"), "abc");
    ++runs;
  }
  ASSERT_TRUE(WaitFor([&] { return Count(home.Report(), "MAP ERROR") >= runs; }, 60s)) << home.Report();
  home.StopCleanly(*p);
  const std::string report = home.Report();
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The start-up listing: the card's line, then its Rollback line.
    EXPECT_NE(report.find(": " + c.shown + "\n\t\tRollback: "), std::string::npos) << report;
    if (c.runs) {
      // The failed run's block: the card's line ends where its text does.
      EXPECT_NE(report.find("):  " + c.shown + "\n"), std::string::npos) << report;
    }
  }
  for (const char* secret : {"s3cretA", "s3cretB", "s3cretC", "s3cretE", "s3cretF", "wrong1", "tiger"})
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  // The Oracle card's reason follows its own label, unmasked.
  EXPECT_NE(report.find("-PW ******\nReason:              output 1: ORA-01017"), std::string::npos) << report;
  EXPECT_NE(report.find("Command_line_processing_failed:_-P_is_not_a_whole_number_from_-2147483648_to_2147483647"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("Command_line_processing_failed:_-D_is_not_a_whole_number_from_-2147483648_to_2147483647"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace qrx::test
