// The owner of a port client's socket is named by its connection alone:
// once the client's socket is gone, a listening socket that took its
// address and port is never taken for it (the kernel's lookup of one socket
// falls back to such a listener).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "launcher/monitor/peeruser.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;

struct Fd {
  explicit Fd(int d = -1) : fd(d) {}
  ~Fd() {
    if (fd >= 0) close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t PortOf(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  return getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0 ? ntohs(a.sin_port) : 0;
}

TEST(PeerUser, AListenerOnTheGoneClientsPortIsNeverItsOwner) {
  Fd server(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(bind(server.fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(listen(server.fd, 4), 0);
  sockaddr_in to = Loopback(PortOf(server.fd));
  uint16_t clientPort = 0;
  Fd accepted;
  {
    Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Its closed end lingers a second at most, so the port comes free soon.
    const int linger2 = 1;
    ASSERT_EQ(setsockopt(client.fd, IPPROTO_TCP, TCP_LINGER2, &linger2, sizeof linger2), 0);
    ASSERT_EQ(connect(client.fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    clientPort = PortOf(client.fd);
    accepted.fd = accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC);
    ASSERT_GE(accepted.fd, 0);
    const monitor::PeerUser live = monitor::FindPeerUser(accepted.fd);
    ASSERT_EQ(live.kind, monitor::PeerUser::Kind::kUser) << live.why;
    EXPECT_EQ(live.uid, geteuid());
  }
  // The client's port is free once nothing of its socket is left (a bind
  // without address reuse fails while any is); a listener takes it.
  Fd squatter;
  ASSERT_TRUE(qrx::test::WaitFor(
      [&] {
        if (squatter.fd >= 0) close(squatter.fd);
        squatter.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at = Loopback(clientPort);
        return bind(squatter.fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
      },
      60s));
  ASSERT_EQ(listen(squatter.fd, 4), 0);
  const monitor::PeerUser gone = monitor::FindPeerUser(accepted.fd);
  EXPECT_NE(gone.kind, monitor::PeerUser::Kind::kUser) << "named user " << gone.uid << " from a listening socket";
  EXPECT_EQ(gone.kind, monitor::PeerUser::Kind::kGone) << gone.why;
}

}  // namespace
