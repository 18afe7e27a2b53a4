// The order in which a full listener gives up its idle connections.
#include "sysio/idle_order.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

namespace {

// A socket closed with its holder.
struct Sock {
  explicit Sock(int d = -1) : fd(d) {}
  Sock(Sock&& o) noexcept : fd(o.fd) { o.fd = -1; }
  Sock& operator=(Sock&&) = delete;
  ~Sock() {
    if (fd >= 0) close(fd);
  }
  int fd;
};

// Loopback connections, each with its server's end, in the order made.
struct Pairs {
  Pairs() : listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener.fd, 16), 0);
    EXPECT_EQ(getsockname(listener.fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    addr = a;
  }
  int Add() {
    Sock c(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    Sock s(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_GE(s.fd, 0);
    clients.push_back(std::move(c));
    servers.push_back(std::move(s));
    return servers.back().fd;
  }
  std::vector<int> ServerFds() const {
    std::vector<int> fds;
    for (const Sock& s : servers) fds.push_back(s.fd);
    return fds;
  }
  Sock listener;
  sockaddr_in addr{};
  std::vector<Sock> clients, servers;
};

uint32_t KernelIdle(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return std::min(info.tcpi_last_data_recv, info.tcpi_last_data_sent);
}

// Waits until the kernel counts fd idle for at least ms (a bound, no fixed pause).
bool WaitIdle(int fd, uint32_t ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (KernelIdle(fd) < ms)
    if (std::chrono::steady_clock::now() > end) return false;
    else std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return true;
}

TEST(IdleOrder, TheLongestIdleGoesFirstWhateverTheOrderTaken) {
  Pairs p;
  p.Add();
  p.Add();
  const int busy = p.Add();
  // The first connection speaks once the others have been idle a while:
  // it is then the least idle though taken first.
  ASSERT_TRUE(WaitIdle(busy, 200));
  ASSERT_EQ(send(p.clients[0].fd, "x", 1, 0), 1);
  ASSERT_TRUE(WaitIdle(p.servers[0].fd, 0));
  sysio::IdleOrder order(p.ServerFds());
  const long first = order.Next(), second = order.Next(), third = order.Next();
  EXPECT_EQ(third, 0) << "the connection that spoke last goes last";
  EXPECT_EQ(first, 1) << "connections idle alike go in the order taken";
  EXPECT_EQ(second, 2);
  EXPECT_EQ(order.Next(), -1);
  EXPECT_GE(order.IdleMs(1), 200u);
  EXPECT_LT(order.IdleMs(0), order.IdleMs(1));
}

// Connections made within one clock tick are as idle to the kernel: the
// one taken first goes first, however late each was asked about.
TEST(IdleOrder, ConnectionsIdleAlikeGoInTheOrderTaken) {
  for (int round = 0; round < 50; ++round) {
    Pairs p;
    for (int i = 0; i < 6; ++i) p.Add();
    sysio::IdleOrder order(p.ServerFds());
    for (long i = 0; i < 6; ++i) ASSERT_EQ(order.Next(), i) << "round " << round;
  }
}

// Two connections a few milliseconds apart in idleness, the one taken first
// the less idle (it spoke since): to the kernel's clock they are idle alike,
// so the one taken first goes first. A round where the machine put the test
// off so long that they are 20 ms or more apart, or one where the kernel saw
// no gap at all, shows nothing and is made again.
TEST(IdleOrder, ConnectionsAFewMillisecondsApartGoInTheOrderTaken) {
  int shown = 0;
  for (int round = 0; round < 200 && shown < 5; ++round) {
    Pairs p;
    p.Add();
    const int later = p.Add();
    ASSERT_TRUE(WaitIdle(later, 6));
    ASSERT_EQ(send(p.clients[0].fd, "x", 1, 0), 1);
    char c = 0;
    ASSERT_EQ(recv(p.servers[0].fd, &c, 1, 0), 1);
    sysio::IdleOrder order(p.ServerFds());
    const int64_t gap = int64_t{order.IdleMs(1)} - int64_t{order.IdleMs(0)};
    if (gap <= 0 || gap >= 20) continue;
    ++shown;
    EXPECT_EQ(order.Next(), 0) << "round " << round << ": " << gap << " ms apart";
    EXPECT_EQ(order.Next(), 1);
  }
  EXPECT_GE(shown, 5) << "the machine never gave two connections a few milliseconds apart";
}

// Connections taken together, asked about with the asking thread held back
// 60 ms before each: the later ones are no idler for it, and go in the order
// taken.
TEST(IdleOrder, AThreadHeldBackBetweenTwoAsksMakesNoneIdler) {
  Pairs p;
  for (int i = 0; i < 3; ++i) p.Add();
  std::vector<uint32_t> asked;
  sysio::IdleOrder order(p.ServerFds(), [&](int fd) {
    if (!asked.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(60));
    asked.push_back(KernelIdle(fd));
    return asked.back();
  });
  ASSERT_EQ(asked.size(), 3u);
  // The hold landed: the kernel's answers grew with it.
  EXPECT_GE(asked[2], asked[0] + 60) << asked[0] << " " << asked[2];
  for (long i = 0; i < 3; ++i) EXPECT_EQ(order.Next(), i);
  EXPECT_LT(order.IdleMs(2), order.IdleMs(0) + 20);
}

}  // namespace
