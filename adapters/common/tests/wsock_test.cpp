// The socket layer on loopback: a listener bound to a system-chosen port or
// the first free port of a range, accept within the time limit, data both
// ways between the client and the accepted socket, over IPv4 and IPv6; host
// and service look-ups with their texts for what they cannot find.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "adapters/common/log.h"
#include "adapters/common/wsnames.h"
#include "adapters/common/wsock.h"
#include "adapters/common/wsserver.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::ReadFile;

// A context logging verbosely into its own file.
class Context {
 public:
  Context(const qrx::test::TempDir& dir, const std::string& name) : path_(dir / name) {
    loOpenLog(&log_, path_.c_str(), LOG_VERBOSE | LOG_NEWFILE, nullptr, nullptr);
    ws_ = WSANewContext(&log_);
  }
  ~Context() {
    for (int slot = 0; slot < WS_SLOTS; ++slot)
      if (ws_->sock[slot] >= 0) close(ws_->sock[slot]);
    free(ws_);
    CloseLog(&log_, LOGCLOSE_NONE);
  }
  WSInfo* operator->() { return ws_; }
  WSInfo* get() { return ws_; }
  std::string Log() const { return ReadFile(path_); }

 private:
  std::string path_;
  LogInfo log_{};
  WSInfo* ws_;
};

bool HasIPv6Loopback() {
  const int fd = socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A listening socket on the listening slot of `server`; its port (host order).
uint16_t Listen(Context& server, uint16_t first = 0, uint16_t last = 0) {
  server->lsnSelected = 1;
  EXPECT_EQ(WSASocketQRX(server.get(), 1), 1);
  uint16_t port = 0;
  EXPECT_EQ(WSABind(server.get(), first, last, &port), 1) << server.Log();
  EXPECT_EQ(WSAListen(server.get(), 5), 1) << server.Log();
  return port;
}

class SocketLayer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam() && !HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
  }
  bool ipv6() const { return GetParam(); }
  qrx::test::TempDir dir_{"wsock"};
};

TEST_P(SocketLayer, ListenAcceptAndTalkBothWays) {
  Context server(dir_, "server.trc"), client(dir_, "client.trc");
  server->ipv6 = client->ipv6 = ipv6();
  WSASetSelectTimeout(server.get(), 5);
  WSASetSelectTimeout(client.get(), 5);
  const uint16_t port = Listen(server);
  ASSERT_NE(port, 0);
  in_addr four{};
  uint16_t named = 0;
  unsigned char six[16] = {1};
  ASSERT_EQ(WSASockName(server.get(), &four, &named, six), 1);
  EXPECT_EQ(ntohs(named), port);
  if (ipv6()) EXPECT_EQ(memcmp(six, &in6addr_any, 16), 0);
  else EXPECT_EQ(four.s_addr, htonl(INADDR_ANY));

  ASSERT_EQ(WSASocketQRX(client.get(), 1), 1);
  if (ipv6()) {
    sockaddr_in6* loop = WSAHostIPv6("[::1]");
    ASSERT_NE(loop, nullptr);
    ASSERT_EQ(WSAConnectQRXIPv6(client.get(), &loop->sin6_addr, htons(port)), 1) << client.Log();
    free(loop);
  } else {
    in_addr loop{WSAHostIP("127.0.0.1")};
    ASSERT_EQ(WSAConnectQRX(client.get(), &loop, htons(port)), 1) << client.Log();
  }
  int accepted = -1;
  ASSERT_EQ(WSAAcceptQRX(server.get(), &accepted), 1) << server.Log();
  ASSERT_GE(accepted, 0);
  // The accepted connection becomes the server's main slot.
  server->lsnSelected = 0;
  server->sock[0] = accepted;
  const std::string hello = "+OK hello\r\n";
  int n = 0;
  ASSERT_EQ(WSASendQRX(server.get(), hello.data(), int(hello.size()), &n), 1);
  char buffer[64];
  ASSERT_EQ(WSARecvQRX(client.get(), buffer, sizeof buffer, &n), 1);
  EXPECT_EQ(std::string(buffer, size_t(n)), hello);
  ASSERT_EQ(WSASendQRX(client.get(), "QUIT\r\n", 6, &n), 1);
  ASSERT_EQ(WSARecvQRX(server.get(), buffer, sizeof buffer, &n), 1);
  EXPECT_EQ(std::string(buffer, size_t(n)), "QUIT\r\n");
  EXPECT_EQ(WSACloseSocket(client.get()), 1);
  ASSERT_EQ(WSARecvQRX(server.get(), buffer, sizeof buffer, &n), 1);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(server->endOfData, 1);
}

TEST_P(SocketLayer, ABusyPortMovesTheBindAlongItsRangeEitherWay) {
  Context first(dir_, "first.trc");
  first->ipv6 = ipv6();
  const uint16_t busy = Listen(first);
  ASSERT_GT(busy, 1024);
  ASSERT_LT(busy, 65535);
  struct {
    uint16_t from, to;
  } ranges[] = {{busy, uint16_t(busy + 1)}, {busy, uint16_t(busy - 1)}};
  for (const auto& r : ranges) {
    Context next(dir_, "next.trc");
    next->ipv6 = ipv6();
    next->lsnSelected = 1;
    ASSERT_EQ(WSASocketQRX(next.get(), 1), 1);
    uint16_t port = 0;
    // The neighbour may be taken by someone else: then the bind fails, but
    // never on the busy port.
    if (WSABind(next.get(), r.from, r.to, &port) == 1) EXPECT_EQ(port, r.to);
    else EXPECT_NE(next.Log().find("Socket error 98"), std::string::npos) << next.Log();
  }
  Context only(dir_, "only.trc");
  only->ipv6 = ipv6();
  only->lsnSelected = 1;
  ASSERT_EQ(WSASocketQRX(only.get(), 1), 1);
  uint16_t port = 7;
  EXPECT_EQ(WSABind(only.get(), busy, busy, &port), 0);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(only->lastError, 98);
}

// A send larger than the socket buffers goes out whole to a peer that
// reads, and ends at the time limit, not in a hang, when the peer does not.
TEST_P(SocketLayer, LargeSendsCompleteOrEndAtTheTimeLimit) {
  Context server(dir_, "server.trc"), client(dir_, "client.trc");
  server->ipv6 = client->ipv6 = ipv6();
  WSASetSelectTimeout(server.get(), 5);
  WSASetSelectTimeout(client.get(), 30);
  const uint16_t port = Listen(server);
  ASSERT_NE(port, 0);
  ASSERT_EQ(WSASocketQRX(client.get(), 1), 1);
  if (ipv6()) {
    sockaddr_in6* loop = WSAHostIPv6("[::1]");
    ASSERT_NE(loop, nullptr);
    ASSERT_EQ(WSAConnectQRXIPv6(client.get(), &loop->sin6_addr, htons(port)), 1) << client.Log();
    free(loop);
  } else {
    in_addr loop{WSAHostIP("127.0.0.1")};
    ASSERT_EQ(WSAConnectQRX(client.get(), &loop, htons(port)), 1) << client.Log();
  }
  int accepted = -1;
  ASSERT_EQ(WSAAcceptQRX(server.get(), &accepted), 1) << server.Log();
  std::string big(16 << 20, 'x');
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);

  std::string got;
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; got.size() < big.size() && (n = recv(accepted, buffer, sizeof buffer, 0)) > 0;)
      got.append(buffer, static_cast<size_t>(n));
  });
  int sent = 0;
  EXPECT_EQ(WSASendQRX(client.get(), big.data(), int(big.size()), &sent), 1) << client.Log();
  reader.join();
  EXPECT_EQ(sent, int(big.size()));
  EXPECT_TRUE(got == big) << "the data arrive whole and in order";

  // Nobody reads now: the buffers fill and the send gives up in time.
  WSASetSelectTimeoutMS(client.get(), 300);
  EXPECT_EQ(WSASendQRX(client.get(), big.data(), int(big.size()), &sent), 0);
  EXPECT_LT(sent, int(big.size()));
  EXPECT_EQ(client->timedOut, 1);
  EXPECT_NE(client.Log().find("WSASendQRX: Operation has timed out."), std::string::npos) << client.Log();
  close(accepted);
}

TEST_P(SocketLayer, AcceptTimesOutAndServerCallsReportTheirMisuse) {
  Context server(dir_, "server.trc");
  server->ipv6 = ipv6();
  server->lsnSelected = 1;
  ASSERT_EQ(WSASocketQRX(server.get(), 1), 1);
  EXPECT_EQ(WSAListen(server.get(), 1), 1) << "listen binds an unbound socket to a free port";
  uint16_t port = 0;
  EXPECT_EQ(WSABind(server.get(), 0, 0, &port), 0);
  EXPECT_NE(server.Log().find("WSABind: The socket is already bound to an address."), std::string::npos)
      << server.Log();
  WSASetSelectTimeoutMS(server.get(), 300);
  int fd = 7;
  EXPECT_EQ(WSAAcceptQRX(server.get(), &fd), 0);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(server->timedOut, 1);
  EXPECT_NE(server.Log().find("WSAAcceptQRX: Operation has timed out."), std::string::npos);

  Context idle(dir_, "idle.trc");
  idle->ipv6 = ipv6();
  ASSERT_EQ(WSASocketQRX(idle.get(), 1), 1);
  WSASetSelectTimeout(idle.get(), 1);
  int ignored = 0;
  EXPECT_EQ(WSAAcceptQRX(idle.get(), &ignored), 0);
  EXPECT_NE(idle.Log().find("WSAAcceptQRX: Internal Error: listen() was not invoked prior to accept()."),
            std::string::npos)
      << idle.Log();
  EXPECT_EQ(WSACloseSocket(idle.get()), 1);
  EXPECT_EQ(WSAAcceptQRX(idle.get(), &ignored), 0);
  EXPECT_NE(idle.Log().find("One or more of the descriptor sets contains an invalid socket."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Families, SocketLayer, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "IPv6" : "IPv4"; });

TEST(SocketNames, LiteralsHostsAndServices) {
  qrx::test::TempDir dir("wsnames");
  Context ws(dir, "names.trc");
  // IPv6 literals, bracketed or followed by white space.
  const struct {
    const char* text;
    const char* address;  // null: not a literal
  } literals[] = {{"::1", "::1"},        {"[fe80::1]", "fe80::1"}, {"2001:db8::7 rest", "2001:db8::7"},
                  {"1.2.3.4", nullptr},  {"::1x", nullptr},        {"[]", nullptr},
                  {"", nullptr},         {"0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:1", nullptr}};
  for (const auto& l : literals) {
    sockaddr_in6* a = WSAHostIPv6(l.text);
    if (l.address == nullptr) {
      EXPECT_EQ(a, nullptr) << l.text;
      free(a);
      continue;
    }
    ASSERT_NE(a, nullptr) << l.text;
    char text[INET6_ADDRSTRLEN];
    EXPECT_EQ(a->sin6_family, AF_INET6);
    EXPECT_STREQ(inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text), l.address);
    free(a);
  }

  hostent* entry = nullptr;
  for (const char* host : {"127.0.0.1", "[127.0.0.1]", "localhost"}) {
    ASSERT_EQ(WSAHostData(ws.get(), host, &entry), 1) << host;
    ASSERT_NE(entry, nullptr) << host;
    ASSERT_EQ(entry->h_addrtype, AF_INET);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(entry->h_addr_list[0]), htonl(INADDR_LOOPBACK)) << host;
  }
  WriteHostData(ws.get(), entry);
  EXPECT_NE(ws.Log().find("Address #1: 127.0.0.1."), std::string::npos) << ws.Log();
  EXPECT_EQ(WSAHostData(ws.get(), "no-such-host.invalid", &entry), 1);
  EXPECT_EQ(entry, nullptr);
  EXPECT_NE(ws.Log().find("WSAHostData: No host data available for 'no-such-host.invalid'"), std::string::npos);

  addrinfo* list = nullptr;
  ASSERT_EQ(WSAHostDataIPv6(ws.get(), "[::1]", &list, "pop3"), 1) << ws.Log();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->ai_family, AF_INET6);
  EXPECT_EQ(reinterpret_cast<sockaddr_in6*>(list->ai_addr)->sin6_port, htons(110));
  WriteHostDataIPv6(ws.get(), list);
  EXPECT_NE(ws.Log().find("Address #1: ::1."), std::string::npos);
  freeaddrinfo(list);
  EXPECT_EQ(WSAHostDataIPv6(ws.get(), "no-such-host.invalid", &list, nullptr), 1);
  EXPECT_EQ(list, nullptr);
  EXPECT_NE(ws.Log().find("WSAHostDataIPv6: No host data available for 'no-such-host.invalid'"), std::string::npos);

  servent* service = nullptr;
  ASSERT_EQ(WSAServiceData(ws.get(), "pop3", 0, &service), 1);
  ASSERT_NE(service, nullptr);
  EXPECT_EQ(service->s_port, htons(110));
  ASSERT_EQ(WSAServiceData(ws.get(), nullptr, htons(25), &service), 1);
  ASSERT_NE(service, nullptr);
  EXPECT_STREQ(service->s_name, "smtp");
  EXPECT_EQ(WSAServiceData(ws.get(), "", 0, &service), 0);
  EXPECT_EQ(WSAServiceData(ws.get(), "no-such-service", 0, &service), 1);
  EXPECT_EQ(service, nullptr);
  EXPECT_NE(ws.Log().find("WSAServiceData: No service data available for 'no-such-service' (port 0)."),
            std::string::npos);
  EXPECT_EQ(CheckPort(ws.get(), htons(110), "pop3"), 1);
  EXPECT_EQ(CheckPort(ws.get(), htons(110), "pop-3"), 1) << "an alias";
  EXPECT_EQ(CheckPort(ws.get(), htons(110), "smtp"), 0);

  // A port number is the port even without a service; a name must be known.
  EXPECT_EQ(GetPort(ws.get(), "25"), htons(25));
  EXPECT_EQ(GetPort(ws.get(), "64999"), htons(64999));
  EXPECT_EQ(GetPort(ws.get(), "pop3"), htons(110));
  EXPECT_EQ(GetPort(ws.get(), "no-such-service"), 0);
  const std::string log = ws.Log();
  EXPECT_NE(log.find("Checking user port 25."), std::string::npos);
  EXPECT_NE(log.find("Service: 'smtp'."), std::string::npos);
  EXPECT_NE(log.find("No service data available for '' (port 64999)."), std::string::npos);
}

}  // namespace

// An interrupted blocking call is retried once: the first retry cancels it
// (and clears the error), the second gives up with its own text.
TEST(SocketLayerServices, RetryCancelsOnceThenGivesUp) {
  qrx::test::TempDir dir("wsretry");
  Context ws(dir, "retry.trc");
  ws->lastError = 115;
  int retried = 0;
  EXPECT_EQ(WSARetry(ws.get(), &retried, "WSARecvQRX"), 1);
  EXPECT_EQ(retried, 1);
  EXPECT_EQ(ws->lastError, 0);
  EXPECT_EQ(WSARetry(ws.get(), &retried, "WSARecvQRX"), 0);
  const std::string log = ws.Log();
  const size_t cancel = log.find("WSARecvQRX: Blocking call canceled.");
  ASSERT_NE(cancel, std::string::npos) << log;
  EXPECT_NE(log.find("WSARecvQRX: Couldn't cancel blocking call.", cancel), std::string::npos) << log;
}

// The counters lose no change when many threads move them at once, and the
// compare-exchange stores only over the expected value.
TEST(SocketLayerServices, InterlockedCountersAndCompareExchange) {
  long long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&counter] {
      for (int i = 0; i < 5000; ++i) {
        InterlockedIncrement(&counter);
        InterlockedIncrement(&counter);
        InterlockedDecrement(&counter);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 4 * 5000);
  EXPECT_EQ(InterlockedIncrement(&counter), 4 * 5000 + 1);
  long long target = 7;
  EXPECT_EQ(myInterlockedCompareExchange(&target, 9, 8), 7);
  EXPECT_EQ(target, 7);
  EXPECT_EQ(myInterlockedCompareExchange(&target, 9, 7), 7);
  EXPECT_EQ(target, 9);
}

// The state belongs to one token at a time: its owner takes it again at
// will, another token gets it only once every hold is released.
TEST(SocketLayerServices, StateIsHeldByOneTokenAtATime) {
  long long mine = 0, other = 0;
  std::atomic<bool> released{false};
  std::atomic<bool> otherSawRelease{false};
  AcquireState(&mine);
  AcquireState(&mine);  // the owner again
  EXPECT_EQ(mine, 2);
  std::thread waiter([&] {
    AcquireState(&other);
    otherSawRelease = released.load();
    ReleaseState(&other);
  });
  ReleaseState(&mine);
  EXPECT_EQ(mine, 1);
  released = true;
  ReleaseState(&mine);
  waiter.join();
  EXPECT_TRUE(otherSawRelease);
  EXPECT_EQ(mine, 0);
  EXPECT_EQ(other, 0);
  // A release by a token that does not hold the state changes nothing.
  ReleaseState(&other);
  EXPECT_EQ(other, 0);
  // Clients still start and stop while nobody holds it.
  qrx::test::TempDir dir("wsstate");
  Context ws(dir, "state.trc");
  EXPECT_EQ(WSAStart(ws.get()), 1);
  EXPECT_GT(ws->clientId, 0);
  EXPECT_EQ(WSATerm(ws.get()), 1);
}
