// Which TCP listener the client bindings judge as the daemon. Another user
// (nobody, in a forked copy of this program) listens on the daemon's port on
// addresses that do or do not take the connection, beside or instead of a
// listener of this test's own user; the bindings must refuse her exactly
// when her socket could have taken the connection (its address and port,
// the wildcard of the port, IPv4-mapped addresses as IPv4), send her not a
// byte, and reach the test's own listener otherwise.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kx.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::Process;
using qrx::test::ProcessOptions;

// A listening socket on `address` (IPv4 or IPv6 text) and `port`; -1 when
// the system refuses it (a host without IPv6).
int Listen(const std::string& address, int port, bool v6only) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  if (address.find(':') != std::string::npos) {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET6, address.c_str(), &a.sin6_addr) != 1) return -1;
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1) return -1;
    len = sizeof a;
  }
  const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int only = v6only ? 1 : 0;
  if (fd < 0 || (family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only) != 0) ||
      bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 16) != 0) {
    if (fd >= 0) (void)close(fd);
    return -1;
  }
  return fd;
}

// Takes connections on `listener`, reads each until the client ends it or
// a moment passes, and closes it; adds what came. Ends when `stop` turns
// readable (or is set).
void TakeAndCount(int listener, int stopFd, const std::atomic<bool>* stop, size_t* connections, size_t* bytes) {
  while (!(stop && *stop)) {
    pollfd p[2] = {{listener, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (poll(p, stopFd >= 0 ? 2 : 1, 50) <= 0) continue;
    if (p[1].revents) return;
    const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++*connections;
    char buf[4096];
    pollfd in{c, POLLIN, 0};
    while (poll(&in, 1, 300) == 1) {
      const ssize_t got = read(c, buf, sizeof buf);
      if (got <= 0) break;
      *bytes += static_cast<size_t>(got);
    }
    (void)close(c);  // the bindings see the connection end: no wait on them
  }
}

struct Row {
  const char* name;
  const char* herAddress;  // where nobody listens on the port
  bool herV6only;
  const char* ownAddress;  // where the test's own user listens too ("" none)
  const char* server;      // KX_SERVER's host
  bool refused;
};

void PrintTo(const Row& r, std::ostream* os) { *os << r.name; }

class KxDaemonOwner : public ::testing::TestWithParam<Row> {};

TEST_P(KxDaemonOwner, RefusesHerExactlyWhenHerSocketCouldTakeTheConnection) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const Row row = GetParam();
  const int port = qrx::test::FreePort();
  int ready[2], done[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  ProcessOptions nobody;
  nobody.uid = 65534, nobody.gid = 65534;
  nobody.stdin_fd = done[0];
  Process her([&] {
    (void)close(done[1]);
    const int l = Listen(row.herAddress, port, row.herV6only);
    const char said = l >= 0 ? 'y' : 'n';
    if (write(ready[1], &said, 1) != 1 || l < 0) return 2;
    size_t connections = 0, bytes = 0;
    TakeAndCount(l, 0, nullptr, &connections, &bytes);
    dprintf(1, "%zu %zu\n", connections, bytes);  // the forked copy ends without flushing stdio
    return 0;
  }, nobody);
  (void)close(done[0]);
  (void)close(ready[1]);
  char said = 0;
  ASSERT_EQ(read(ready[0], &said, 1), 1);
  (void)close(ready[0]);
  if (said != 'y') {
    (void)close(done[1]);
    GTEST_SKIP() << "no socket on " << row.herAddress << " here";
  }
  std::atomic<bool> stop{false};
  size_t ownConnections = 0, ownBytes = 0;
  std::thread own;
  int ownListener = -1;
  if (*row.ownAddress) {
    ownListener = Listen(row.ownAddress, port, false);
    ASSERT_GE(ownListener, 0) << row.ownAddress;
    own = std::thread([&] { TakeAndCount(ownListener, -1, &stop, &ownConnections, &ownBytes); });
  }

  const std::string server = std::string(row.server) + "(" + std::to_string(port) + ")";
  setenv("KX_SERVER", server.c_str(), 1);
  setenv("KX_TIMEOUT_SECONDS", "5", 1);
  KXHCONN h = 0;
  KXLONG cc = 0, reason = 0;
  KXCONN("QM1", &h, &cc, &reason);
  char text[512] = {};
  KXREASONTEXT(text, sizeof text);
  stop = true;
  if (own.joinable()) own.join();
  if (ownListener >= 0) (void)close(ownListener);
  (void)close(done[1]);
  const qrx::test::ProcessResult r = her.Wait(30s);
  size_t herConnections = 0, herBytes = 0;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "%zu %zu", &herConnections, &herBytes), 2) << r.out << r.err;

  EXPECT_EQ(cc, KXCC_FAILED);  // no listener here answers as a daemon
  EXPECT_EQ(herBytes, 0u);
  const std::string why = text;
  if (row.refused) {
    EXPECT_EQ(reason, KXRC_QMGR_NOT_AVAILABLE);
    EXPECT_NE(why.find("runs as user 65534 (nobody)"), std::string::npos) << why;
    EXPECT_EQ(herConnections, 1u) << "the bindings must have reached her to refuse her";
  } else {
    EXPECT_EQ(why.find("runs as"), std::string::npos) << why;
    EXPECT_EQ(herConnections, 0u);
    EXPECT_EQ(ownConnections, 1u);
    EXPECT_GT(ownBytes, 0u) << "the connect request went to the test's own listener";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, KxDaemonOwner,
    ::testing::Values(Row{"HerOtherLoopbackAddress", "127.0.0.2", false, "127.0.0.1", "127.0.0.1", false},
                      Row{"HerIpv6OnlyWildcardBesideOwnIpv4", "::", true, "127.0.0.1", "127.0.0.1", false},
                      Row{"HerIpv6LoopbackReachedByIpv6", "::1", false, "127.0.0.1", "::1", true},
                      Row{"HerIpv4Wildcard", "0.0.0.0", false, "", "127.0.0.1", true},
                      Row{"HerDualStackWildcard", "::", false, "", "127.0.0.1", true},
                      Row{"HerMappedAddressReachedByIpv4", "::ffff:127.0.0.1", false, "", "127.0.0.1", true},
                      Row{"HerIpv4ReachedByMappedAddress", "127.0.0.1", false, "", "::ffff:127.0.0.1", true}),
    [](const ::testing::TestParamInfo<Row>& p) { return std::string(p.param.name); });

}  // namespace
