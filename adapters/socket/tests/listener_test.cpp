// Listeners of libt4sockt.so started as the event server starts them: watch
// records in, events out through a notification function that behaves like
// the event server's (it copies the event line and returns; a "map run" on
// another thread then takes the socket and the messages over by the line and
// answers on the same connection). Server mode exclusive and shared, client
// mode with reconnection, IPv6, stopping, and events nobody runs.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "adapters/socket/tests/card.h"
#include "adapters/socket/tests/events.h"
#include "adapters/socket/tests/peer.h"
#include "platform/tavrrmgr.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

class Listeners : public ::testing::Test {
 protected:
  void TearDown() override {
    host_.Call(ADAPTER_ROLE_SHUTDOWN, nullptr);
    std::lock_guard<std::mutex> lock(TheEvents().mu);
    TheEvents().lines.clear();
    TheEvents().drop = false;
    TheEvents().fail = false;
  }
  // Starts one listener per watch command.
  int Start(const std::vector<std::string>& watches) {
    std::vector<TriggerCombo> records(watches.size());
    for (size_t i = 0; i < watches.size(); ++i) {
      records[i] = TriggerCombo{};
      records[i].lpszSource = const_cast<char*>(watches[i].c_str());
      records[i].wWatch = uint16_t(i);
    }
    EXITPARAM ep;
    ExitParamInit(&ep);
    ep.dwToLen = uint32_t(records.size());
    ep.lpDataToApp = records.data();
    ep.lpv = reinterpret_cast<void*>(&Notify);
    ep.wTraceMode = EXITPARAM_TRACE_OWN;
    int rc = host_.Call(ADAPTER_ROLE_INITIALIZE, &ep);
    message_ = Message(ep);
    return rc;
  }
  // The map run of one event: its input card takes the line, reads what the
  // listener read, and an output card to the same host and port (the `reply`
  // command) reuses that socket to answer "re:" + it.
  std::string RunMap(const std::string& line, const std::string& reply) {
    Card in(host_, line, true), out(host_, reply, false);
    if (!in.Open()) return "open failed: " + in.message();
    std::string got = in.Get("", 0);
    if (out.Validate() != 0 || out.Reuse(in) != 1) return "output did not reuse the socket";
    out.Put("re:" + got);
    in.Disconnect();
    out.Disconnect();
    return got;
  }
  AdapterHost host_{LibDir() + "/libt4sockt.so", "t4sockt"};
  std::string message_;
};

TEST_F(Listeners, ExclusiveServerRaisesAnEventAndTheRunAnswersOnTheSameConnection) {
  for (bool ipv6 : {false, true}) {
    int port = FreePort(ipv6);
    std::string host = ipv6 ? "::1" : "127.0.0.1";
    std::string watch = "-MODE S -HOST " + host + " -PORT " + std::to_string(port) + " -QTY 2 -LSN 5";
    ASSERT_EQ(Start({watch}), 0) << message_;
    Fd c = ConnectRetry(host, port, ipv6);
    ASSERT_GE(c.get(), 0);
    WriteAll(c.get(), Sized("one") + Sized("two"));
    std::string line = NextEvent();
    ASSERT_NE(line.find(watch + " -MEM 0x"), std::string::npos) << line;
    ASSERT_NE(line.find(" -SOC "), std::string::npos);
    EXPECT_EQ(RunMap(line, "-HOST " + host + " -PORT " + std::to_string(port)), "onetwo");
    EXPECT_EQ(ReadN(c.get(), 4 + 9), Sized("re:onetwo"));
    // The run let go of the last reference: the connection is closed.
    EXPECT_EQ(ReadAll(c.get()), "");
    // The same line cannot take the socket a second time.
    Card again(host_, line);
    EXPECT_EQ(again.Validate(), -1);
    host_.Call(ADAPTER_ROLE_SHUTDOWN, nullptr);
  }
}

// The host's notification throws for one connection's event: that
// connection's thread ends (its reason in the trace) and lets the
// connection go; the listener and the next connection go on.
TEST_F(Listeners, ANotificationThatThrowsEndsOnlyItsConnection) {
  int port = FreePort();
  const std::string reply = "-HOST 127.0.0.1 -PORT " + std::to_string(port);
  ASSERT_EQ(Start({"-MODE S " + reply + " -QTY 1 -LSN 5"}), 0) << message_;
  {
    std::lock_guard<std::mutex> lock(TheEvents().mu);
    TheEvents().fail = true;
  }
  Fd first = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(first.get(), 0);
  WriteAll(first.get(), Sized("one"));
  // The server closes it: the peer reads its end (or a reset).
  EXPECT_TRUE(WaitFor([&] {
    char b;
    const ssize_t n = recv(first.get(), &b, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }, std::chrono::seconds(30))) << "the connection whose event failed was kept";
  {
    std::lock_guard<std::mutex> lock(TheEvents().mu);
    EXPECT_FALSE(TheEvents().fail) << "the notification was never called";
  }
  Fd second = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(second.get(), 0);
  WriteAll(second.get(), Sized("two"));
  const std::string line = NextEvent();
  ASSERT_FALSE(line.empty()) << "the listener ended with the failed connection";
  EXPECT_EQ(RunMap(line, reply), "two");
  EXPECT_EQ(ReadN(second.get(), 4 + 6), Sized("re:two"));
}

TEST_F(Listeners, ExclusiveTimeOutRaisesAnEventWithWhatCame) {
  int port = FreePort();
  ASSERT_EQ(Start({"-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY 3 -LSN 1"}), 0);
  Fd c = ConnectRetry("127.0.0.1", port);
  WriteAll(c.get(), Sized("only"));
  std::string line = NextEvent();
  EXPECT_EQ(RunMap(line, "-HOST 127.0.0.1 -PORT " + std::to_string(port)), "only");
  EXPECT_EQ(ReadN(c.get(), 11), Sized("re:only"));
  Fd quiet = ConnectRetry("127.0.0.1", port);  // sends nothing: no event, connection closed
  EXPECT_EQ(ReadAll(quiet.get()), "");
  EXPECT_EQ(NextEvent(std::chrono::seconds(1)), "");
}

TEST_F(Listeners, NemCutsAnExclusiveConnectionsEventToItsCount) {
  int port = FreePort();
  ASSERT_EQ(Start({"-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY 5 -NEM 2 -LSN 5"}), 0);
  Fd c = ConnectRetry("127.0.0.1", port);
  WriteAll(c.get(), Sized("a") + Sized("b") + Sized("c"));
  std::string line = NextEvent();
  // The run takes the two messages of its event; it may read the next one itself.
  Card in(host_, line, true);
  ASSERT_TRUE(in.Open());
  EXPECT_EQ(in.Get("", 0), "ab");
  EXPECT_EQ(in.Get("", 1, 1), "c");  // left on the socket, though it came with the two
  EXPECT_EQ(NextEvent(std::chrono::seconds(1)), "");  // one event per exclusive connection
}

// Messages that arrive in one piece are still cut into events by the
// quantity, with their headers discarded; a message cut short waits for its
// rest.
TEST_F(Listeners, MessagesThatComeTogetherAreSplitByTheQuantity) {
  int port = FreePort();
  const std::string reply = "-HOST 127.0.0.1 -PORT " + std::to_string(port);
  ASSERT_EQ(Start({"-MODE S -CCON S -ISIZED -DHDR H: " + reply + " -QTY 3 -LSN 1"}), 0);
  Fd c = ConnectRetry("127.0.0.1", port);
  std::string five;
  for (const char* body : {"xH:a", "H:b", "H:c", "H:d", "H:e"}) five += Sized(body, true);
  WriteAll(c.get(), five.substr(0, five.size() - 2));
  EXPECT_EQ(RunMap(NextEvent(), reply), "abc");
  EXPECT_EQ(RunMap(NextEvent(), reply), "d");  // the time-out's event, without the cut message
  WriteAll(c.get(), five.substr(five.size() - 2));
  EXPECT_EQ(RunMap(NextEvent(), reply), "e");
}

TEST_F(Listeners, SharedServerRaisesOneEventPerQuantityOnOneSocket) {
  int port = FreePort();
  ASSERT_EQ(Start({"-MODE S -CCON S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY 1 -LSN 5"}), 0);
  Fd c = ConnectRetry("127.0.0.1", port);
  for (std::string msg : {"first", "second", "third"}) {
    WriteAll(c.get(), Sized(msg));
    std::string line = NextEvent();
    ASSERT_FALSE(line.empty());
    EXPECT_EQ(RunMap(line, "-HOST 127.0.0.1 -PORT " + std::to_string(port)), msg);
    EXPECT_EQ(ReadN(c.get(), 4 + 3 + msg.size()), Sized("re:" + msg));
  }
}

TEST_F(Listeners, EofFramingRaisesOneEventPerConnection) {
  int port = FreePort();
  ASSERT_EQ(Start({"-MODE S -EOF -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -LSN 5"}), 0);
  Fd c = ConnectRetry("127.0.0.1", port);
  WriteAll(c.get(), "whole stream");
  shutdown(c.get(), SHUT_WR);
  std::string line = NextEvent();
  EXPECT_EQ(RunMap(line, "-EOF -HOST 127.0.0.1 -PORT " + std::to_string(port)), "whole stream");
  EXPECT_EQ(ReadAll(c.get()), "re:whole stream");
}

TEST_F(Listeners, ClientListenerReconnectsAfterThePeerCloses) {
  TcpServer peer;
  ASSERT_EQ(Start({"-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()) + " -LSN 5"}), 0);
  for (std::string msg : {"before", "after"}) {
    Fd s = peer.Accept();
    ASSERT_GE(s.get(), 0);
    WriteAll(s.get(), Sized(msg));
    std::string line = NextEvent();
    EXPECT_EQ(RunMap(line, "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port())), msg);
    EXPECT_EQ(ReadN(s.get(), 4 + 3 + msg.size()), Sized("re:" + msg));
  }  // each connection is closed by the peer in turn
}

TEST_F(Listeners, StopEndsABlockedMapSideRead) {
  ASSERT_EQ(Start({}), 0);
  TcpServer peer;
  Card card(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()) + " -LSN 100");
  ASSERT_TRUE(card.Open());
  Fd s = peer.Accept();
  // The stop comes once this thread is shown waiting in the card's read.
  const int reader = gettid();
  std::chrono::steady_clock::time_point stopped;
  std::thread stopper([&] {
    EXPECT_TRUE(WaitBlockedIn(getpid(), reader, {SYS_poll, SYS_ppoll}));
    stopped = std::chrono::steady_clock::now();
    host_.Call(ADAPTER_ROLE_SHUTDOWN, nullptr);
  });
  card.Get();
  auto ended = std::chrono::steady_clock::now();
  stopper.join();
  EXPECT_EQ(card.rc(), -1);
  EXPECT_LT(ended - stopped, std::chrono::seconds(10));  // not the read's own 100 s
}

TEST_F(Listeners, EventsNobodyRunsAreReleasedAtStop) {
  int port = FreePort();
  ASSERT_EQ(Start({"-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY 1 -LSN 5"}), 0);
  {
    std::lock_guard<std::mutex> lock(TheEvents().mu);
    TheEvents().drop = true;
  }
  Fd c = ConnectRetry("127.0.0.1", port);
  WriteAll(c.get(), Sized("lost"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  host_.Call(ADAPTER_ROLE_SHUTDOWN, nullptr);
  EXPECT_EQ(ReadAll(c.get()), "");  // closed, not left open forever
}

// A peer that holds enough connections to use up the process's descriptors
// makes accept fail (EMFILE). The listener waits for descriptors to come
// back and takes the waiting connection then; it never stops listening
// (before, the watch closed its port for good and said nothing to the
// event server).
TEST_F(Listeners, AServerKeepsListeningWhenDescriptorsRunOut) {
  TempDir dir;
  const std::string trace = dir / "listener.trace";
  int port = FreePort();
  ASSERT_EQ(Start({"-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY 1 -LSN 5 -TE " + trace}), 0)
      << message_;
  Fd first = ConnectRetry("127.0.0.1", port);  // the listener is up
  WriteAll(first.get(), Sized("before"));
  ASSERT_FALSE(NextEvent().empty());
  // Read through a descriptor of its own: none is left to open it later.
  Fd traceFd(open(trace.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(traceFd.get(), 0);
  auto traced = [&] {
    char buf[4096];
    const ssize_t n = pread(traceFd.get(), buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  };
  // Every descriptor taken but one, which the next connection takes.
  std::vector<int> fillers;
  for (int fd; (fd = dup(0)) >= 0;) fillers.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  ASSERT_FALSE(fillers.empty());
  (void)close(fillers.back());
  fillers.pop_back();
  Fd late = ConnectTo("127.0.0.1", port);
  const bool connected = late.get() >= 0;
  // The listener's accept now fails for want of a descriptor; wait until its
  // trace says so.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool refused = false;
  while (!refused && std::chrono::steady_clock::now() < until) {
    refused = traced().find("errno=24") != std::string::npos;
    if (!refused) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (int fd : fillers) (void)close(fd);
  ASSERT_TRUE(connected);
  ASSERT_TRUE(refused) << traced();
  // The waiting connection is taken once descriptors are back, and so is a new one.
  WriteAll(late.get(), Sized("waited"));
  EXPECT_NE(NextEvent().find(" -MEM 0x"), std::string::npos) << ReadFile(trace);
  Fd next = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(next.get(), 0);
  WriteAll(next.get(), Sized("after"));
  EXPECT_NE(NextEvent().find(" -MEM 0x"), std::string::npos) << ReadFile(trace);
}

TEST_F(Listeners, ABadWatchStopsTheStartAndLeavesCardsWorking) {
  int port = FreePort();
  EXPECT_EQ(Start({"-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port), "-MODE S -BOGUS"}), -9);
  EXPECT_EQ(message_, "The_command_line_is_invalid");
  // No room for the event line: the command and its longest " -MEM ... -SOC ..."
  // would pass what the event callback takes.
  EXPECT_EQ(Start({std::string(RM_EVENT_SOURCE_MAX - 40, ' ') + "-PORT 1"}), -9);
  SocatEcho echo;
  Card card(host_, "-HOST 127.0.0.1 -PORT " + std::to_string(echo.port()) + " -LSN 5");
  ASSERT_TRUE(card.Open());
  EXPECT_EQ(card.Get("still"), "still");
}

}  // namespace
}  // namespace qrx::test
