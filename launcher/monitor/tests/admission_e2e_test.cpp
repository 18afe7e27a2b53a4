// How the real launcher opens its three ports and whom it lets in: a port
// it cannot open fails the start with the port and the reason; a listen
// address may be a name; a full port takes a newcomer in place of the
// client idle the longest; a client repeating a refused request gets a few
// log lines per interval, with a count.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/controlclient.h"
#include "tests/support/netclients/monitorclient.h"
#include "tests/support/netclients/statusclient.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::LauncherHome;
using qrx::test::WaitFor;
using namespace qrx::test::net;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Another program's listening socket on 127.0.0.1:port.
class Squatter {
 public:
  explicit Squatter(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 10) == 0;
  }
  ~Squatter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

// Starts a server on the upper-casing watch; the caller waits for it.
std::unique_ptr<qrx::test::Process> Start(LauncherHome& home, const std::string& ini = "") {
  home.WriteIni(ini);
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  return home.Start();
}

void Stop(LauncherHome& home, qrx::test::Process& p) {
  ControlClient c;
  if (c.Connect(home.controlPort())) c.Command(1);
  EXPECT_EQ(p.Wait(60s).exit_code, 0) << home.MessageLog();
}

// A port held by another program fails the start, whichever of the three it
// is: the port and the reason on standard error and in the report log, and
// never "success".
TEST(PortAdmission, PortInUseFailsTheStartNamingThePort) {
  struct Case {
    const char* name;
    int (LauncherHome::*port)() const;
  };
  for (const Case& c : {Case{"control", &LauncherHome::controlPort}, Case{"status", &LauncherHome::statusPort},
                        Case{"monitor", &LauncherHome::monitorPort}}) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    const int port = (home.*c.port)();
    Squatter other(port);
    ASSERT_TRUE(other.ok());
    auto p = Start(home);
    auto r = p->Wait(60s);
    const std::string why = std::string("the ") + c.name + " port " + std::to_string(port) +
                            " cannot be opened on 127.0.0.1: Address already in use";
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("Start-up failed"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_NE(home.Report().find(why), std::string::npos) << home.Report();
    EXPECT_EQ(home.Report().find("Start-up: success"), std::string::npos) << home.Report();
  }
}

// ListenAddress: a name listens on what it resolves to; an address that is
// not on this host fails the start like a port in use.
TEST(PortAdmission, ListenAddressNameResolvesAndForeignAddressFailsTheStart) {
  {
    LauncherHome home;
    auto p = Start(home, "ListenAddress=localhost\n");
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    ControlClient c;
    ASSERT_TRUE(c.Connect(home.controlPort(), "127.0.0.1"));
    EXPECT_EQ(c.State(), 4);
    Stop(home, *p);
  }
  {
    LauncherHome home;
    auto p = Start(home, "ListenAddress=192.0.2.1\n");  // a documentation address, on no host
    auto r = p->Wait(60s);
    const std::string why = "the control port " + std::to_string(home.controlPort()) +
                            " cannot be opened on 192.0.2.1: Cannot assign requested address";
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find(why), std::string::npos) << r.err;
    EXPECT_NE(home.Report().find(why), std::string::npos) << home.Report();
  }
}

// A name that resolves to nothing is named in a warning, and the ports
// listen on the loopback addresses.
TEST(PortAdmission, UnresolvableListenAddressIsNamedAndLoopbackServes) {
  LauncherHome home;
  auto p = Start(home, "ListenAddress=no-such-host.invalid\n");
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  const std::string warning = "ListenAddress \"no-such-host.invalid\" is neither an address nor a name that resolves";
  EXPECT_NE(home.Report().find(warning), std::string::npos) << home.Report();
  ControlClient c;
  ASSERT_TRUE(c.Connect(home.controlPort(), "127.0.0.1"));
  EXPECT_EQ(c.State(), 4);
  Stop(home, *p);
  auto r = p->Wait(1s);
  EXPECT_NE(r.err.find("warning: " + warning), std::string::npos) << r.err;
}

// A full control port, held by clients that sit idle or by clients that
// keep asking, still lets the operator in at once: the client idle the
// longest is closed to make room, and the operator's requests are served.
TEST(PortAdmission, FullControlPortTakesTheOperatorInPlaceOfTheIdlest) {
  for (bool asking : {false, true}) {
    SCOPED_TRACE(asking ? "clients that keep asking" : "idle clients");
    LauncherHome home;
    auto p = Start(home, "ControlMaxClients=4\n");
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    std::vector<ControlClient> flood(4);
    for (auto& c : flood) {
      ASSERT_TRUE(c.Connect(home.controlPort()));
      ASSERT_EQ(c.State(), 4);  // served, so each holds a place
    }
    std::atomic<bool> stop{false};
    std::thread asker;
    if (asking)  // the last three ask over and over; the first stays idle
      asker = std::thread([&] {
        while (!stop)
          for (size_t i = 1; i < flood.size(); ++i) flood[i].State();
      });
    ControlClient op;
    ASSERT_TRUE(op.Connect(home.controlPort()));
    EXPECT_EQ(op.State(), 4) << home.MessageLog();
    EXPECT_TRUE(flood[0].conn().WaitClosed(10s)) << "the idlest client is closed";
    stop = true;
    if (asker.joinable()) asker.join();
    EXPECT_NE(home.MessageLog().find("4 control clients are connected (ControlMaxClients): the client at 127.0.0.1"),
              std::string::npos)
        << home.MessageLog();
    // The operator holds a place and can stop the server.
    EXPECT_EQ(op.State(), 4);
    ASSERT_TRUE(op.Command(1));
    EXPECT_EQ(p->Wait(60s).exit_code, 0);
  }
}

// One client repeating refused requests: each is answered, but the logs get
// a few lines per interval, and a later line counts those not logged.
TEST(PortAdmission, RepeatedRefusalsGetAFewLinesPerIntervalWithACount) {
  LauncherHome home;
  auto p = Start(home);
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  ControlClient c;
  ASSERT_TRUE(c.Connect(home.controlPort()));
  const std::string zero(4, '\0');
  const TraceRecord bad{0, 3, 1, "../escape.trc"};
  for (int i = 0; i < 300; ++i) {
    ASSERT_EQ(c.SetMasks(1, 1, 1, 12), zero) << i;     // wrong length
    ASSERT_EQ(c.SetTraces({bad}), zero) << i;          // a trace file outside its folder
  }
  // Ten lines an interval: the burst of the first, and at most one more
  // interval's if the loop took that long.
  EXPECT_LE(Count(home.MessageLog(), "vs 20"), 20u);
  EXPECT_LE(Count(home.Report(), "Control client's trace file refused"), 20u) << home.Report();
  // Asking on until the next interval: its report-log line tells how many
  // were held back.
  EXPECT_TRUE(WaitFor(
      [&] {
        c.SetTraces({bad});
        return home.Report().find("more like it from this client since the last one logged") != std::string::npos;
      },
      60s))
      << home.Report();
  EXPECT_EQ(c.State(), 4);
  Stop(home, *p);
  // The message log's lines past the port's budget are counted at the stop.
  EXPECT_NE(home.MessageLog().find("lines of control-port clients"), std::string::npos) << home.MessageLog();
}

// With its descriptors used up (peers of a socket watch can hold them), a
// port's accept fails until some come back: the server tries again each
// 100 ms and logs the spell once, then serves again (before, it retried
// at once in a loop, a line "error 24" each time, at full CPU).
TEST(PortAdmission, RunningOutOfDescriptorsNeitherSpinsNorFloodsTheLog) {
  LauncherHome home;
  auto p = Start(home);
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  const std::string fdDir = "/proc/" + std::to_string(p->pid()) + "/fd";
  const auto open = qrx::test::ListDir(fdDir).size();
  ASSERT_GT(open, 0u);
  // Room for two more descriptors, then ten clients.
  rlimit roomy{};
  const rlimit tight{open + 2, RLIM_INFINITY};
  ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, nullptr, &roomy), 0);
  const rlimit tightSoft{tight.rlim_cur, roomy.rlim_max};
  ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, &tightSoft, nullptr), 0);
  std::vector<StatusClient> clients(10);
  for (auto& c : clients) ASSERT_TRUE(c.Connect(home.statusPort()));
  ASSERT_TRUE(WaitFor([&] { return home.MessageLog().find("error 24") != std::string::npos; }, 60s))
      << home.MessageLog();
  ASSERT_EQ(prlimit(p->pid(), RLIMIT_NOFILE, &roomy, nullptr), 0);
  clients.clear();
  StatusClient s;
  ASSERT_TRUE(s.Connect(home.statusPort()));
  ASSERT_TRUE(s.Statistics().has_value());
  EXPECT_LE(Count(home.MessageLog(), "error 24"), 3u) << home.MessageLog().substr(0, 4000);
  Stop(home, *p);
}

// Every line one client can cause passes the port's budget: plain state
// requests, connections opened and closed over and over, and refused
// requests give a few lines a spell, where each used to add a line or four
// (an hour of this filled gigabytes).
TEST(PortAdmission, EveryLineAClientCausesIsLimited) {
  LauncherHome home;
  auto p = Start(home);
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  const char* const kinds[] = {"Control command received", "Client connection accepted",
                               "Client connection started", "Control client closed the connection",
                               "vs 20"};
  auto lines = [&] {
    const std::string log = home.MessageLog();
    size_t n = 0;
    for (const char* kind : kinds) n += Count(log, kind);
    return n;
  };
  const size_t before = lines();
  const auto began = std::chrono::steady_clock::now();
  ControlClient c;
  ASSERT_TRUE(c.Connect(home.controlPort()));
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.State(), 4) << i;
  for (int i = 0; i < 100; ++i) {
    ControlClient churn;
    ASSERT_TRUE(churn.Connect(home.controlPort())) << i;
    ASSERT_EQ(churn.State(), 4) << i;
    ASSERT_EQ(churn.SetMasks(1, 1, 1, 12), std::string(4, '\0')) << i;
  }
  ASSERT_EQ(c.State(), 4);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
  // Ten lines of the port a spell (a minute), for every spell the loops began.
  const size_t bound = 10 * (static_cast<size_t>(seconds.count()) / 60 + 2);
  EXPECT_LE(lines() - before, bound) << seconds.count() << " s\n" << home.MessageLog();
  Stop(home, *p);
  // The rest are counted, and the count is said at the latest at the stop.
  EXPECT_NE(home.MessageLog().find("lines of control-port clients"), std::string::npos) << home.MessageLog();
}

// Threads of the server process now.
size_t Threads(const qrx::test::Process& p) {
  return qrx::test::ListDir("/proc/" + std::to_string(p.pid()) + "/task").size();
}

// The count in a line "Left out of the message log: N more info lines of
// <port>-port clients ..." (-1: no such line), how many such lines, and how
// many of them stand under the info count id and its text (not under a
// line they count, such as a closing).
struct PortCounts {
  long n = -1;
  size_t lines = 0, underCountId = 0;
};
PortCounts PortCount(const std::string& log, const std::string& port) {
  const std::string head = "Left out of the message log: ";
  const std::string tail = " more info lines of " + port + "-port clients";
  const std::string ownId = "QRXLN2154I - ";
  const std::string ownText = " - Info lines of port clients counted, not written : ";
  PortCounts c;
  for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
    const size_t number = at + head.size();
    const size_t end = log.find(tail, number);
    if (end == std::string::npos || log.find('\n', number) < end) continue;
    ++c.lines;
    c.n = std::stol(log.substr(number, end - number));
    const size_t lineStart = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    const std::string before = log.substr(lineStart, at - lineStart);
    if (before.rfind(ownId, 0) == 0 && before.size() >= ownText.size() &&
        before.compare(before.size() - ownText.size(), ownText.size(), ownText) == 0)
      ++c.underCountId;
  }
  return c;
}

// A local client connecting over and over to any of the three ports (each
// connection served, then closed) leaves the message log bounded per port:
// its first ten lines whole, naming the port and the client's address, the
// rest counted in one line said at the stop, with the count of every line
// left out; a later operator's request is still served. The server used to
// write three or four lines a connection (some ten a second a port got
// through, without end).
TEST(PortAdmission, ConnectionFloodOnEachPortIsCountedInOneLine) {
  constexpr int kCycles = 150;
  LauncherHome home;
  home.SetEnv("QRX_REPORT_SPELL_SECONDS", "86400");  // one spell, said at the stop
  auto p = Start(home);
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  const size_t threads = Threads(*p);
  struct Flood {
    const char* port;
    std::function<bool()> cycle;  // one connection, served, then closed
    long linesPerCycle;           // accepted, started, (a command), closed
    const char* closed;           // the text of its closing line
  };
  const Flood floods[] = {
      {"status",
       [&] {
         StatusClient c;
         return c.Connect(home.statusPort()) && c.Statistics().has_value();
       },
       3, "Status client socket ended"},
      {"monitor",
       [&] {
         MonitorClient c;
         return c.ConnectRegistered(home.monitorPort());
       },
       3, "Monitor client closed the connection"},
      {"control",
       [&] {
         ControlClient c;
         return c.Connect(home.controlPort()) && c.State() == 4;
       },
       4, "Control client closed the connection"},
  };
  for (const Flood& f : floods)
    for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(f.cycle()) << f.port << " " << i;
  // The operator's requests after the flood are served (and count too).
  StatusClient status;
  ASSERT_TRUE(status.Connect(home.statusPort()));
  ASSERT_TRUE(status.Statistics().has_value());
  status.conn().Close();
  ControlClient op;
  ASSERT_TRUE(op.Connect(home.controlPort()));
  EXPECT_EQ(op.State(), 4);
  // A refusal (an error) after the flood of info lines is still written
  // whole: each level has a budget of its own.
  EXPECT_EQ(op.SetTraces({TraceRecord{0, 3, 1, "../escape.trc"}}), std::string(4, '\0'));
  op.conn().Close();
  // Every connection's thread has written its closing line and ended.
  ASSERT_TRUE(WaitFor([&] { return Threads(*p) <= threads; }, 60s)) << Threads(*p) << " vs " << threads;
  home.StopCleanly(*p);

  const std::string log = home.MessageLog();
  const long extra[] = {3, 0, 5};  // the operator's status and control connections
  for (size_t i = 0; i < std::size(floods); ++i) {
    const Flood& f = floods[i];
    const std::string port = f.port;
    SCOPED_TRACE(port);
    // Whole lines: at most the budget, the first naming the port and the
    // client.
    const size_t whole = Count(log, "Client connection accepted : " + port + " port: socket ") +
                         Count(log, "Client connection started : " + port + " (") + Count(log, f.closed) +
                         (port == "control" ? Count(log, "Control command received : control command") : 0);
    EXPECT_EQ(whole, 10u) << log.substr(0, 20000);
    EXPECT_NE(log.find(port + " port: socket "), std::string::npos);
    EXPECT_NE(log.find(" from 127.0.0.1 ("), std::string::npos);
    // One count line with every line left out, under an id and text of its
    // own.
    const PortCounts counted = PortCount(log, port);
    EXPECT_EQ(counted.lines, 1u) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(counted.underCountId, counted.lines) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_EQ(counted.n, f.linesPerCycle * kCycles + extra[i] - 10);
  }
  EXPECT_EQ(Count(log, "Control client's trace file refused for watch 0"), 1u);
  // All the floods left: the start and stop, thirty whole lines and three
  // counts.
  EXPECT_LT(log.size(), 30000u);
}

}  // namespace
