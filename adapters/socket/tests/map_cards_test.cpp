// Socket cards in real maps: compiled maps run through RunMap and the
// stand-in engine, whose socket cards the runtime serves through the
// adapter's name list. A map that reads a request from a peer and answers on
// the same connection; output cards collected by socat; a triggered map that
// takes over a listener's connection by the event's line and answers on it;
// bad command lines and a refused hand-over failing the run.
#include <gtest/gtest.h>

#include <thread>

#include "tests/support/adapters/adapter_host.h"
#include "adapters/socket/tests/events.h"
#include "adapters/socket/tests/peer.h"
#include "platform/tavrrmgr.h"
#include "tests/support/runmap/runmap_fixture.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

class SocketMaps : public RunMapFixture {
 protected:
  // A map reading input card `in` (a socket command) and writing output card
  // `out` (a socket command) with rule.
  std::string SocketMap(const std::string& name, const std::string& in, const std::string& out,
                        const std::string& rule = "upper(in(1))") {
    return Map(name, "input\n  type 101\n  resource " + in + "\nend\noutput\n  type 101\n  resource " + out +
                         "\n  rule " + rule + "\nend\n");
  }
};

TEST_F(SocketMaps, MapReadsARequestAndAnswersOnTheSameConnection) {
  for (bool ipv6 : {false, true}) {
    TcpServer peer(ipv6);
    std::string where = std::string("-HOST ") + (ipv6 ? "::1" : "127.0.0.1") + " -PORT " + std::to_string(peer.port());
    std::string map = SocketMap(ipv6 ? "ask6" : "ask4", where + " -LSN 5", where);
    std::string reply;
    std::thread other([&] {
      Fd c = peer.Accept();
      WriteAll(c.get(), Sized("question"));
      reply = ReadN(c.get(), 4 + 8);
      // The run let go of the connection at its end.
      reply += "|" + ReadAll(c.get());
    });
    Result r = Run(map);
    other.join();
    EXPECT_EQ(r.code, 0) << r.message;
    // One connection: the output card shared the input's socket.
    EXPECT_EQ(reply, Sized("QUESTION") + "|");
  }
}

TEST_F(SocketMaps, OutputCardsToOneHostAndPortShareOneConnectionToSocat) {
  SocatCollect collect(tmp_ / "got.bin");
  std::string where = "-HOST 127.0.0.1 -PORT " + std::to_string(collect.port());
  std::string map = Map("two", "input\n  type echo\nend\n"
                               "output\n  type 101\n  resource " + where + "\n  rule in(1)\nend\n"
                               "output\n  type 101\n  resource " + where + " -ISIZED\n  rule upper(in(1))\nend\n");
  Result r = Run(map + " -IE1S5 hello");
  EXPECT_EQ(r.code, 0) << r.message;
  // The second card reused the first one's socket, with its own framing.
  EXPECT_EQ(collect.Finish(), Sized("hello") + Sized("HELLO", true));
}

// A map whose output card comes out empty sends an empty message under
// sized framing (its prefix alone), and nothing under a marker or when the
// card is created on content only.
TEST_F(SocketMaps, AnEmptyOutputCardIsAnEmptySizedMessage) {
  const struct Row {
    const char* framing;
    const char* settings;
    std::string wire;
  } rows[] = {
      {"", "", std::string("\0\0\0\0", 4)},
      {"-ISIZED", "", std::string("\0\0\0\4", 4)},
      {"", "  onfailure rollback\n", std::string("\0\0\0\0", 4)},
      {"", "  onsuccess oncontent\n", ""},
      {"-EOM 0x0D0A", "", ""},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.framing) + " " + row.settings);
    SocatCollect collect(tmp_ / ("empty" + std::to_string(++n) + ".bin"));
    std::string where = "-HOST 127.0.0.1 -PORT " + std::to_string(collect.port()) + " " + row.framing;
    std::string map = Map("empty", "input\n  type echo\nend\n"
                                   "output\n  type 101\n  resource " + where + "\n" + row.settings +
                                   "  rule lit(\"\")\nend\n");
    Result r = Run(map + " -IE1S1 x");
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(collect.Finish(), row.wire);
  }
}

TEST_F(SocketMaps, TriggeredMapTakesTheListenersConnectionAndAnswersOnIt) {
  AdapterHost host(LibDir() + "/libt4sockt.so", "t4sockt");
  int port = FreePort(false);
  std::string watch = "-MODE S -HOST 127.0.0.1 -PORT " + std::to_string(port) + " -QTY 2 -LSN 5";
  TriggerCombo record{};
  record.lpszSource = watch.data();
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.dwToLen = 1;
  ep.lpDataToApp = &record;
  ep.lpv = reinterpret_cast<void*>(&Notify);
  ep.wTraceMode = EXITPARAM_TRACE_OWN;
  ASSERT_EQ(host.Call(ADAPTER_ROLE_INITIALIZE, &ep), 0) << Message(ep);

  Fd client = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(client.get(), 0);
  WriteAll(client.get(), Sized("one") + Sized("two"));
  std::string line = NextEvent();
  ASSERT_NE(line.find(" -MEM 0x"), std::string::npos) << line;
  // The run's input card is the watch's, with the event's line; its answer
  // goes through a client card to the listener's address, which reuses the
  // connection the messages came on.
  std::string map = SocketMap("triggered", line, "-HOST 127.0.0.1 -PORT " + std::to_string(port),
                              "concat(\"re:\", in(1))");
  Result r = Run(map);
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(ReadN(client.get(), 4 + 9), Sized("re:onetwo"));
  // The exclusive connection belonged to the run, which closed it.
  EXPECT_EQ(ReadAll(client.get()), "");
  // The same hand-over cannot be taken a second time: the card fails.
  Result again = Run(map);
  EXPECT_NE(again.code, 0);
  host.Call(ADAPTER_ROLE_SHUTDOWN, nullptr);
}

TEST_F(SocketMaps, BadCommandLinesFailTheRun) {
  // A line the adapter refuses, a host that does not resolve, and server
  // mode outside an event: the input card has no data and the run fails.
  for (const char* in : {"-PORT 70000", "-HOST no.such.host.invalid -PORT 5000", "-MODE S -PORT 5000"}) {
    std::string map = Map("bad", std::string("input\n  type 101\n  resource ") + in +
                                     "\nend\noutput\n  type file\n  resource out.txt\n  rule in(1)\nend\n");
    Result r = Run(map);
    EXPECT_EQ(r.code, 5) << in << ": " << r.message;
  }
}

}  // namespace
}  // namespace qrx::test
