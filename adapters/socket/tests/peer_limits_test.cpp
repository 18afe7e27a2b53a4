// The peers of a server-mode socket watch cannot use up the event server:
// a watch holds a bounded number of connections at once (more are refused
// with a reset, said once per spell), and a connection that sends nothing
// for the idle time is closed, without its cut message ever becoming an
// event. A peer within the bound, and one that sends slowly, is served whole.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "adapters/socket/tests/card.h"
#include "adapters/socket/tests/events.h"
#include "adapters/socket/tests/peer.h"
#include "platform/tavrrmgr.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// True once the server ended the connection (an orderly close or a reset),
// false when it is still open after the limit.
bool EndedByServer(int fd, std::chrono::seconds limit) {
  struct pollfd pfd = {fd, POLLIN, 0};
  if (poll(&pfd, 1, int(std::chrono::milliseconds(limit).count())) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

class PeerLimits : public ::testing::Test {
 protected:
  void TearDown() override {
    host_.Call(ADAPTER_ROLE_SHUTDOWN, nullptr);
    unsetenv("ZN_SOCKET_IDLE_SECONDS");
    unsetenv("ZN_SOCKET_MAX_HELD_BYTES");
    std::lock_guard<std::mutex> lock(TheEvents().mu);
    TheEvents().lines.clear();
  }
  int Start(const std::string& watch) {
    TriggerCombo record{};
    record.lpszSource = const_cast<char*>(watch.c_str());
    EXITPARAM ep;
    ExitParamInit(&ep);
    ep.dwToLen = 1;
    ep.lpDataToApp = &record;
    ep.lpv = reinterpret_cast<void*>(&Notify);
    ep.wTraceMode = EXITPARAM_TRACE_OWN;
    return host_.Call(ADAPTER_ROLE_INITIALIZE, &ep);
  }
  // The run of an event: its input card takes the messages over by the line
  // and an output card answers "re:" + them on the same connection.
  std::string Run(const std::string& line, int port) {
    Card in(host_, line, true), out(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(port), false);
    if (!in.Open()) return "open failed: " + in.message();
    std::string got = in.Get("", 0);
    if (out.Validate() != 0 || out.Reuse(in) != 1) return "output did not reuse the socket";
    out.Put("re:" + got);
    in.Disconnect();
    out.Disconnect();
    return got;
  }
  AdapterHost host_{LibDir() + "/libt4sockt.so", "t4sockt"};
};

TEST_F(PeerLimits, IdlePeersHoldABoundedNumberOfConnections) {
  TempDir dir;
  const std::string trace = dir / "listener.trace";
  const int port = FreePort();
  ASSERT_EQ(Start("-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY 1 -TE " + trace), 0);
  auto threads = [] { return ListDir("/proc/self/task").size(); };
  auto descriptors = [] { return ListDir("/proc/self/fd").size(); };
  const size_t threadsBefore = threads(), fdsBefore = descriptors();
  std::vector<Fd> idle;
  for (int i = 0; i < 500; ++i) idle.push_back(ConnectRetry("127.0.0.1", port));
  // Each connection over the bound takes the slot of the idlest (or, when
  // none is between messages yet, is refused): either way one ends.
  auto ended = [&] {
    size_t n = 0;
    for (Fd& c : idle) {
      char b;
      const ssize_t r = recv(c.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK);
      if (r == 0 || (r < 0 && errno != EAGAIN)) ++n;
    }
    return n;
  };
  EXPECT_TRUE(WaitFor([&] { return ended() == 500u - 256u; }, std::chrono::seconds(60))) << ended();
  // Closed connections' readers leave: what stays is bounded by the slots.
  EXPECT_TRUE(WaitFor([&] { return threads() - threadsBefore <= 256u + 1; }, std::chrono::seconds(60)))
      << "idle peers hold a thread each";
  EXPECT_LE(descriptors() - fdsBefore - 500, 256u + 2) << "idle peers hold a descriptor each";
  // The spell is said once, not per connection.
  EXPECT_EQ(Count(ReadFile(trace), "(ZN_SOCKET_MAX_CONNECTIONS)"), 1u) << ReadFile(trace);
  // Peers that go give their slots back, and a new peer is served end to end.
  size_t gone = 0;
  for (Fd& c : idle) {  // eight of those that hold a slot
    char b;
    const ssize_t r = recv(c.get(), &b, 1, MSG_DONTWAIT | MSG_PEEK);
    if (gone < 8 && r < 0 && errno == EAGAIN) {
      c = Fd();
      ++gone;
    }
  }
  ASSERT_TRUE(WaitFor([&] { return threads() - threadsBefore <= 256u + 1 - 8; }, std::chrono::seconds(60)));
  Fd peer;
  ASSERT_TRUE(WaitFor([&] {
    peer = ConnectTo("127.0.0.1", port);
    if (peer.get() < 0) return false;
    WriteAll(peer.get(), Sized("still served"));
    return !EndedByServer(peer.get(), std::chrono::seconds(1));
  }, std::chrono::seconds(20)));
  const std::string line = NextEvent();
  ASSERT_NE(line.find(" -MEM 0x"), std::string::npos);
  EXPECT_EQ(Run(line, port), "still served");
  EXPECT_EQ(ReadN(peer.get(), 4 + 15), Sized("re:still served"));
  EXPECT_EQ(Count(ReadFile(trace), "takes new connections again; "), 1u) << ReadFile(trace);
}

// Each framing, exclusive and shared (whose reads end at -LSN and start
// again, the idle time running on across them).
struct IdleCase {
  std::string options, sent, whole;
  int dropped;  // bytes of the cut message the trace names
};

class IdleConnections : public PeerLimits, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(IdleConnections, AreClosedAndTheirCutMessageDropped) {
  const IdleCase& c = GetParam();
  setenv("ZN_SOCKET_IDLE_SECONDS", "2", 1);
  TempDir dir;
  const std::string trace = dir / "listener.trace";
  const int port = FreePort();
  ASSERT_EQ(Start("-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " " + c.options + " -TE " + trace), 0);
  // Nothing at all: closed after the idle time, no event.
  Fd silent = ConnectRetry("127.0.0.1", port);
  EXPECT_TRUE(EndedByServer(silent.get(), std::chrono::seconds(20)));
  // Whole messages raise their event; the cut one never does.
  Fd cut = ConnectRetry("127.0.0.1", port);
  WriteAll(cut.get(), c.sent);
  if (!c.whole.empty()) {
    const std::string line = NextEvent(std::chrono::seconds(20));
    ASSERT_NE(line.find(" -MEM 0x"), std::string::npos);
    EXPECT_EQ(Run(line, port), c.whole);
  }
  EXPECT_TRUE(WaitFor([&] { return ReadFile(trace).find("is dropped") != std::string::npos; },
                      std::chrono::seconds(20)));
  const std::string traced = ReadFile(trace);
  EXPECT_NE(traced.find("the incomplete message of " + std::to_string(c.dropped) + " bytes is dropped"),
            std::string::npos) << traced;
  EXPECT_EQ(NextEvent(std::chrono::seconds(1)), "");
}

INSTANTIATE_TEST_SUITE_P(
    Framings, IdleConnections,
    ::testing::Values(IdleCase{"-QTY 2 -LSN 60", Sized("whole") + Sized("never finished").substr(0, 9), "whole", 5},
                      IdleCase{"-CCON S -QTY 2 -LSN 1", Sized("whole") + Sized("never finished").substr(0, 9),
                               "whole", 5},
                      IdleCase{"-EOM 0x0A -QTY 2 -LSN 60", "whole\nnever", "whole", 5},
                      IdleCase{"-FIXED 5 -QTY 2 -LSN 60", "wholenev", "whole", 3},
                      IdleCase{"-EOF -LSN 60", "never shut", "", 10}));

// A message under way that needs more than the room all connections share
// has free is dropped and its connection reset, said once per spell; the
// whole message before it still raises its event, and the room it held
// serves the next peer.
TEST_F(PeerLimits, AMessageGrowingPastTheRoomIsResetAndTheWholeOnesServed) {
  setenv("ZN_SOCKET_MAX_HELD_BYTES", "100000", 1);
  TempDir dir;
  const std::string trace = dir / "listener.trace";
  const int port = FreePort();
  ASSERT_EQ(Start("-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -EOM 0x0A -QTY 2 -LSN 60 -TE " + trace),
            0);
  Fd grows = ConnectRetry("127.0.0.1", port);
  WriteAll(grows.get(), "whole\n" + std::string(150000, 'x'));
  const std::string line = NextEvent(std::chrono::seconds(20));
  ASSERT_NE(line.find(" -MEM 0x"), std::string::npos) << ReadFile(trace);
  EXPECT_EQ(Run(line, port), "whole");
  // The answer may come before the reset; then the connection ends.
  EXPECT_TRUE(WaitFor([&] {
    char b[256];
    return recv(grows.get(), b, sizeof b, MSG_DONTWAIT) == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
  }, std::chrono::seconds(20)));
  const std::string traced = ReadFile(trace);
  EXPECT_EQ(Count(traced, "(ZN_SOCKET_MAX_HELD_BYTES): more wait or are reset"), 1u) << traced;
  EXPECT_NE(traced.find("the connection is reset and its incomplete message dropped"), std::string::npos) << traced;
  EXPECT_NE(traced.find("have room again; 0 connections waited, 1 were reset"), std::string::npos) << traced;
  Fd next = ConnectRetry("127.0.0.1", port);
  WriteAll(next.get(), "a\nb\n");
  const std::string served = NextEvent(std::chrono::seconds(20));
  ASSERT_NE(served.find(" -MEM 0x"), std::string::npos);
  EXPECT_EQ(Run(served, port), "ab");
}

// Whole messages count in the room until their run takes them: a shared
// connection whose events are not run yet reads no further once it holds its
// share (TCP holds its peer back), and reads on as its runs take them; one
// whose runs never come is closed at its idle time, counted from its last
// byte read, and the message it waited to read never becomes an event.
struct RunsCase {
  bool run;  // the events are run as they come
};

class SharedConnectionWaits : public PeerLimits, public ::testing::WithParamInterface<RunsCase> {};

TEST_P(SharedConnectionWaits, ForItsRunsOnceItHoldsItsShare) {
  setenv("ZN_SOCKET_MAX_HELD_BYTES", "100000", 1);
  if (!GetParam().run) setenv("ZN_SOCKET_IDLE_SECONDS", "2", 1);
  TempDir dir;
  const std::string trace = dir / "listener.trace";
  const int port = FreePort();
  ASSERT_EQ(Start("-MODE S -CCON S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY 1 -LSN 60 -TE " + trace),
            0);
  Fd c = ConnectRetry("127.0.0.1", port);
  const std::string a(60000, 'a'), b(60000, 'b');
  WriteAll(c.get(), Sized(a) + Sized(b));
  const std::string first = NextEvent(std::chrono::seconds(20));
  ASSERT_NE(first.find(" -MEM 0x"), std::string::npos) << ReadFile(trace);
  if (!GetParam().run) {
    // The listener lets the connection go; the first event still holds it.
    EXPECT_TRUE(WaitFor([&] {
      return ReadFile(trace).find("waited for room for its message (ZN_SOCKET_MAX_HELD_BYTES) until its idle time "
                                  "ran out") != std::string::npos;
    }, std::chrono::seconds(20))) << ReadFile(trace);
    EXPECT_NE(ReadFile(trace).find("Listener closes socket connection"), std::string::npos) << ReadFile(trace);
    EXPECT_EQ(NextEvent(std::chrono::seconds(1)), "");
    return;
  }
  // The second message stays unread while the first holds the room.
  EXPECT_TRUE(WaitFor([&] { return UnreadByOtherEnd(c.get()) >= long(b.size()); }, std::chrono::seconds(20)))
      << UnreadByOtherEnd(c.get());
  EXPECT_EQ(Run(first, port), a);
  const std::string second = NextEvent(std::chrono::seconds(20));
  ASSERT_NE(second.find(" -MEM 0x"), std::string::npos) << ReadFile(trace);
  EXPECT_EQ(Run(second, port), b);
  EXPECT_EQ(ReadN(c.get(), 2 * (4 + 3 + a.size())), Sized("re:" + a) + Sized("re:" + b));
}

INSTANTIATE_TEST_SUITE_P(Runs, SharedConnectionWaits, ::testing::Values(RunsCase{true}, RunsCase{false}));

// A listener that goes on reading its connection (shared server, client mode)
// hands each message out as an event at once. When its next message, under
// way, finds the room full only of those events' messages, their runs will
// take them: the message waits for them and is served, and the connection
// is never reset for want of room its own events hold.
struct ReadOnCase {
  std::string name;
  bool client;
};

class ConnectionThatReadsOn : public PeerLimits, public ::testing::WithParamInterface<ReadOnCase> {};

TEST_P(ConnectionThatReadsOn, WaitsForItsOwnEventsRunsInsteadOfResetting) {
  setenv("ZN_SOCKET_MAX_HELD_BYTES", "100000", 1);
  TempDir dir;
  const std::string trace = dir / "listener.trace";
  TcpServer remote;
  const int port = GetParam().client ? remote.port() : FreePort();
  const std::string mode = GetParam().client ? "-MODE C" : "-MODE S -CCON S";
  ASSERT_EQ(Start(mode + " -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY 1 -LSN 60 -TE " + trace), 0);
  Fd c = GetParam().client ? remote.Accept() : ConnectRetry("127.0.0.1", port);
  ASSERT_GE(c.get(), 0);
  // The first message fits with the second's first piece; the second's
  // next piece finds no free byte while the first waits for its run.
  const std::string a(30000, 'a'), b(90000, 'b');
  WriteAll(c.get(), Sized(a) + Sized(b));
  const std::string first = NextEvent(std::chrono::seconds(20));
  ASSERT_NE(first.find(" -MEM 0x"), std::string::npos) << ReadFile(trace);
  ASSERT_TRUE(WaitFor([&] { return ReadFile(trace).find("more wait or are reset") != std::string::npos; },
                      std::chrono::seconds(20)))
      << ReadFile(trace);
  EXPECT_EQ(Run(first, port), a);
  const std::string second = NextEvent(std::chrono::seconds(20));
  ASSERT_NE(second.find(" -MEM 0x"), std::string::npos) << ReadFile(trace);
  EXPECT_EQ(Run(second, port), b);
  EXPECT_EQ(ReadN(c.get(), 2 * 4 + 3 + a.size() + 3 + b.size()), Sized("re:" + a) + Sized("re:" + b));
  EXPECT_TRUE(WaitFor([&] { return ReadFile(trace).find("have room again") != std::string::npos; },
                      std::chrono::seconds(20)))
      << ReadFile(trace);
  const std::string traced = ReadFile(trace);
  EXPECT_NE(traced.find("have room again; 1 connections waited, 0 were reset"), std::string::npos) << traced;
  EXPECT_EQ(traced.find("the connection is reset"), std::string::npos) << traced;
}

INSTANTIATE_TEST_SUITE_P(Modes, ConnectionThatReadsOn,
                         ::testing::Values(ReadOnCase{"shared", false}, ReadOnCase{"client", true}),
                         [](const ::testing::TestParamInfo<ReadOnCase>& info) { return info.param.name; });

TEST_F(PeerLimits, APeerSendingSlowlyIsNotCut) {
  setenv("ZN_SOCKET_IDLE_SECONDS", "1", 1);
  const int port = FreePort();
  ASSERT_EQ(Start("-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY 1 -LSN 60"), 0);
  Fd c = ConnectRetry("127.0.0.1", port);
  // Each byte comes well within the idle time, the whole message long after it.
  for (char b : Sized("slowly")) {
    WriteAll(c.get(), std::string(1, b));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const std::string line = NextEvent(std::chrono::seconds(20));
  ASSERT_NE(line.find(" -MEM 0x"), std::string::npos);
  EXPECT_EQ(Run(line, port), "slowly");
  EXPECT_EQ(ReadN(c.get(), 4 + 9), Sized("re:slowly"));
}

}  // namespace
}  // namespace qrx::test
