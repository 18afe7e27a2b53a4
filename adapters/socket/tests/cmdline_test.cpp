// The command line: defaults, options and their aliases, quoting, markers in
// hexadecimal, limits, address resolution and the codes of bad lines; the
// error texts and the exported text helpers.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "sockt.h"

extern "C" void gettimestring(char* out);
extern "C" char* printIPv6(const unsigned char* addr, char* out);

namespace sockt {
namespace {

struct Parsed {
  int rc;
  std::unique_ptr<AdapterParms> ap;
};

Parsed Parse(const char* line) {
  Parsed p{0, std::make_unique<AdapterParms>()};
  p.rc = ParseCommandLine(line, p.ap.get(), EXITPARAM_TRACE_OWN, nullptr);
  return p;
}

TEST(CommandLine, PortAloneGivesTheDefaults) {
  Parsed p = Parse("-PORT 5000");
  ASSERT_EQ(p.rc, 0);
  const AdapterParms& a = *p.ap;
  EXPECT_EQ(a.port, 5000);
  EXPECT_EQ(a.nMode, 0);
  EXPECT_EQ(a.bSized, 1);
  EXPECT_EQ(a.nQuantity, 1);
  EXPECT_EQ(a.nWait, 10000000);
  EXPECT_EQ(a.nConnMode, 2);
  EXPECT_EQ(a.nReuseOldConn, 1);
  EXPECT_TRUE(a.ipAddr != 0 || a.bIPv6);  // the local host's address
}

// A long command is read whole, however many words it holds; a word or a
// value over its limit refuses the line, saying which limit.
TEST(CommandLine, ALongCommandIsReadWholeOrRefusedNamingTheLimit) {
  std::string many;
  for (int i = 0; i < 70; ++i) many += "-QTY 2 ";
  Parsed p = Parse((many + "-PORT 5001").c_str());
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.ap->port, 5001) << "word 142 is read";
  EXPECT_EQ(p.ap->nQuantity, 2);
  p = Parse(("-PORT 5000 -EOM " + std::string(208, 'e')).c_str());
  EXPECT_EQ(p.rc, kBadCommand);
  EXPECT_EQ(p.ap->refusedWhy, "the value of -EOM is over 207 characters");
  p = Parse(("-PORT 5000 -" + std::string(256, 'X')).c_str());
  EXPECT_EQ(p.rc, kBadCommand);
  EXPECT_EQ(p.ap->refusedWhy, "an option word is over 255 characters");
}

TEST(CommandLine, BadLinesGiveTheirCodes) {
  struct Case {
    const char* line;
    int rc;
  } cases[] = {
      {"", kBadCommand},
      {"PORT 5000", kBadCommand},                 // no '-' where an option begins
      {"-PORT 5000 6000", kBadCommand},           // text after a value
      {"-PORT", kBadCommand},                     // empty port
      {"-SERVICE", kBadCommand},
      {"-SERVICE no_such_service_here", kBadService},
      {"-PORT 5000 -EOM 0x0D0", kBadCommand},     // odd digit count
      {"-PORT 5000 -EOM 0x", kBadCommand},        // no digit
      {"-PORT 5000 -EOM 0xZZ", kBadCommand},
      {"-PORT 5000 -EOM --", kBadCommand},        // unquoted: two words that are no options
      {"-PORT 5000 -BOGUS 1", kBadCommand},
      {"-PORT 70000", kBadCommand},               // beyond 16 bits: refused, never wrapped
      // A number read in part or wrapped into its field is refused too.
      {"-PORT 80x", kBadCommand},
      {"-PORT 5000 -QTY 4294967296", kBadCommand},  // 0 in 32 bits: no limit
      {"-PORT 5000 -QTY 4294967297", kBadCommand},  // 1 in 32 bits
      {"-PORT 5000 -QTY 10x", kBadCommand},
      {"-PORT 5000 -NEM 4294967298", kBadCommand},
      {"-PORT 5000 -ROC 4294967296", kBadCommand},
      {"-PORT 5000 -LSN 99999999999999999999", kBadCommand},
      {"-PORT 5000 -FIXED 12k", kBadCommand},
      {"-PORT 5000 -WNDSIZE 0x100", kBadCommand},
      {"-PORT 5000 -EOM abcdef -WNDSIZE 3", kBadCommand},  // window smaller than the marker
      {"-HOST no.such.host.invalid -PORT 5000", kBadHost},
      {"-LSN 5", -1},                             // no port
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.line).rc, c.rc) << c.line;
  EXPECT_EQ(Parse("-PORT 5000 -QTY 4294967296").ap->refusedWhy,
            "the value of -QTY is not a whole number from 0 to 2147483647");
}

TEST(CommandLine, MarkersHeadersAndQuoting) {
  Parsed p = Parse("-PORT 5000 -EOM 0x0D0A -DHDR \"a\"\"b\"");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.ap->nEOMLen, 2);
  EXPECT_EQ(std::string(p.ap->szEOM, 2), "\r\n");
  EXPECT_EQ(std::string(p.ap->szHeader, p.ap->nHeaderLen), "a\"b");
  EXPECT_EQ(p.ap->bSized, 0);

  p = Parse("-PORT 5000 -EOM 0X0D0A");  // capital X: literal text
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(std::string(p.ap->szEOM, size_t(p.ap->nEOMLen)), "0X0D0A");

  p = Parse("-PORT 5000 -EOM \"--\"");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(std::string(p.ap->szEOM, size_t(p.ap->nEOMLen)), "--");

  p = Parse("-PORT 5000 -SIZED -EOM x");  // the length prefix comes first
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.ap->bSized, 1);
}

TEST(CommandLine, OptionValuesAndAliases) {
  Parsed p = Parse("-p 7 -qty s -wndsize 0 -m s -cc shared -nem 4 -roc 0 -fs 12 -lsn 3");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.ap->port, 7);
  EXPECT_EQ(p.ap->nQuantity, 0);
  EXPECT_EQ(p.ap->nWindowSize, 10000);
  EXPECT_EQ(p.ap->nMode, 1);
  EXPECT_EQ(p.ap->nConnMode, 3);
  EXPECT_EQ(p.ap->nNem, 0);  // cleared for shared connections
  EXPECT_EQ(p.ap->nReuseOldConn, 0);
  EXPECT_EQ(p.ap->nFixedSize, 12);
  EXPECT_EQ(p.ap->nWait, 3);
  EXPECT_EQ(Parse("-PORT 1 -QTY 0").ap->nQuantity, 1);
  EXPECT_EQ(Parse("-SERVICE http").ap->port, 80);
  p = Parse("-PORT 1 -ISIZED");
  EXPECT_EQ(p.ap->bISized, 1);
  EXPECT_EQ(p.ap->bSized, 1);
  p = Parse("-PORT 1 -EOF -MEM 0x10");
  EXPECT_EQ(p.ap->conn->nShutFlags & 1, 1u);
  EXPECT_EQ(p.ap->memRequested, reinterpret_cast<void*>(0x10));
  EXPECT_EQ(p.ap->pMessageList, nullptr);  // never taken from the line itself
}

TEST(CommandLine, HostsResolveToTheirFamily) {
  Parsed p = Parse("-HOST ::1 -PORT 5000");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.ap->bIPv6, 1);
  EXPECT_EQ(p.ap->ip6Addr[15], 1);
  p = Parse("-H 127.0.0.1 -PORT 5000");
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.ap->ipAddr, htonl(INADDR_LOOPBACK));
  p = Parse("-HOST localhost -PORT 5000");  // a name gives its first IPv4 address
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.ap->bIPv6, 0);
  EXPECT_EQ(p.ap->ipAddr, htonl(INADDR_LOOPBACK));
  p = Parse("-HOST 0.0.0.0 -PORT 5000");  // no address: the local host's
  ASSERT_EQ(p.rc, 0);
  EXPECT_TRUE(p.ap->ipAddr != 0 || p.ap->bIPv6);
}

class TraceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/t4sockttraceXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string Read(const std::string& name) {
    FILE* f = fopen((dir_ + "/" + name).c_str(), "r");
    if (!f) return "";
    std::string s;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
    return s;
  }
  std::string dir_;
};

TEST_F(TraceFiles, TraceOptionsAndModes) {
  // -TE then -T: the second replaces the first and takes the warning.
  std::string line = "-PORT 1 -TE " + dir_ + "/e.qtr -T " + dir_ + "/t.log";
  Parsed p = Parse(line.c_str());
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(p.ap->bTraceErrorsOnly, 0);
  EXPECT_NE(Read("t.log").find("Both -T and -TE options are specified. Ignoring -TE option"), std::string::npos);

  // Mode 3 traces into the caller's file, whatever -T names.
  AdapterParms a;
  std::string callers = dir_ + "/caller.trc";
  line = "-PORT 1 -T " + dir_ + "/other.log -BOGUS";
  EXPECT_EQ(ParseCommandLine(line.c_str(), &a, EXITPARAM_TRACE_TO_FILE, callers.c_str()), kBadCommand);
  ASSERT_TRUE(a.pTrace);
  a.pTrace->Line("marker");
  EXPECT_NE(Read("caller.trc").find("marker"), std::string::npos);
  EXPECT_EQ(Read("other.log"), "");

  // A word that is no option before -T: the trace still opens for the report.
  AdapterParms b;
  line = "-PORT 1 -NOPE 2 -T " + dir_ + "/late.log";
  EXPECT_EQ(ParseCommandLine(line.c_str(), &b, EXITPARAM_TRACE_OWN, nullptr), kBadCommand);
  EXPECT_TRUE(b.pTrace);
}

// A trace name another user could have planted a link or a pipe under: the
// link is not followed (the file behind it keeps its content), the pipe is
// not written, and the card goes on without a trace.
TEST_F(TraceFiles, LinksAndPipesAreNotTraced) {
  const std::string victim = dir_ + "/victim";
  FILE* f = fopen(victim.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("keep", f);
  fclose(f);
  ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/link.log").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ + "/pipe.log").c_str(), 0600), 0);
  // A reader on the pipe, so that a blocking open would not wait for one.
  int reader = open((dir_ + "/pipe.log").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const char* option : {"-T", "-T+", "-TE"}) {
    for (const char* name : {"/link.log", "/pipe.log"}) {
      std::string line = std::string("-PORT 1 ") + option + " " + dir_ + name;
      Parsed p = Parse(line.c_str());
      EXPECT_EQ(p.rc, 0) << line;
      EXPECT_FALSE(p.ap->pTrace) << line;
    }
  }
  char buf[16];
  EXPECT_LE(read(reader, buf, sizeof buf), 0);
  close(reader);
  EXPECT_EQ(Read("victim"), "keep");
}

// A listener's trace and the traces of the runs it triggers often name one
// file. A run's -T (a new trace) joins the listener's open file instead of
// truncating it, and lines written from many threads through both stay
// whole and all arrive.
TEST_F(TraceFiles, TracesOfOneFileShareItWithoutLosingLines) {
  const std::string path = dir_ + "/shared.log";
  AdapterParms listener;
  std::string line = "-PORT 1 -T " + path;
  ASSERT_EQ(ParseCommandLine(line.c_str(), &listener, EXITPARAM_TRACE_OWN, nullptr), 0);
  listener.pTrace->Line("listener line before the runs");
  constexpr int kRuns = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kRuns; ++t) {
    threads.emplace_back([&, t] {
      AdapterParms run;
      ASSERT_EQ(ParseCommandLine(line.c_str(), &run, EXITPARAM_TRACE_OWN, nullptr), 0);
      for (int i = 0; i < kLines; ++i) {
        run.pTrace->Line("run %d line %d", t, i);
        listener.pTrace->Line("accepting connection %d.%d", t, i);
      }
    });
  }
  for (auto& th : threads) th.join();
  std::string text = Read("shared.log");
  // The trace starts with its heading line, then the listener's first line.
  ASSERT_EQ(text.rfind("t4sockt trace started ", 0), 0u) << text.substr(0, 80);
  text.erase(0, text.find('\n') + 1);
  EXPECT_EQ(text.rfind("listener line before the runs\n", 0), 0u) << "a run truncated the listener's trace";
  size_t lines = 0, accepted = 0;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    const std::string l = text.substr(at, nl - at);
    ++lines;
    if (l.rfind("accepting connection ", 0) == 0) ++accepted;
    else if (l.rfind("run ", 0) != 0 && l != "listener line before the runs") ADD_FAILURE() << "torn line: " << l.substr(0, 80);
  }
  EXPECT_EQ(accepted, size_t(kRuns * kLines));
  EXPECT_EQ(lines, size_t(1 + 2 * kRuns * kLines));
  // Once nobody has it open, a new trace of the file starts it empty again.
  listener.pTrace.reset();
  AdapterParms later;
  ASSERT_EQ(ParseCommandLine(line.c_str(), &later, EXITPARAM_TRACE_OWN, nullptr), 0);
  later.pTrace->Line("fresh");
  const std::string fresh = Read("shared.log");
  EXPECT_EQ(fresh.rfind("t4sockt trace started ", 0), 0u) << fresh;
  EXPECT_EQ(fresh.substr(fresh.find('\n') + 1), "fresh\n");
}

TEST(ErrorTexts, CodesAndHelpers) {
  EXITPARAM ep;
  ExitParamInit(&ep);
  CopyErrorMessage(8, &ep);
  EXPECT_STREQ(ep.szErrMsg, "Server_mode_is_allowed_only_when_called_from_Event_Server");
  EXPECT_EQ(ep.nReturn, -8);
  CopyErrorMessage(0, &ep);
  EXPECT_STREQ(ep.szErrMsg, "An_unspecified_error");
  EXPECT_EQ(ep.nReturn, 0);
  CopyErrorMessage(12, &ep);
  EXPECT_EQ(ep.nReturn, -12);
  CopyErrorMessage(-1, &ep);
  EXPECT_EQ(ep.nReturn, 1);

  char t[32];
  gettimestring(t);
  EXPECT_EQ(strlen(t), 27u);
  EXPECT_EQ(t[0], ' ');
  EXPECT_EQ(t[25], '\n');
  EXPECT_EQ(t[26], '\n');

  unsigned char a[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x0a};
  char out[64];
  EXPECT_STREQ(printIPv6(a, out), "2001:db8:0:0:0:0:0:10a");
}

}  // namespace
}  // namespace sockt
