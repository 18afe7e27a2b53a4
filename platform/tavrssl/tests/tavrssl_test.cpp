// The TLS library through its entries: a server context of its own accepts
// on loopback, a client connects with the server's identity checked (by
// name, by address, or not at all), data goes both ways, time limits end
// waits, and failures come back as socket and queued texts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/tavrssl.h"
#include "tests/support/tls/certificates.h"

namespace qrx::test {
namespace {

std::string Drain() {
  std::string all;
  int code = 1;
  char text[256];
  while (code != 0 && SSLLastError(&code, text, sizeof text) == 0) all += std::string(text) + "\n";
  return all;
}

// A TLS echo server for one connection at a time on 127.0.0.1.
class EchoServer {
 public:
  EchoServer(const TestCertificates& certs, bool echo = true) : echo_(echo) {
    EXPECT_EQ(SSLCreateEx(&ctx_, 1, 0, 0, nullptr, nullptr, certs.ServerCert().c_str(),
                          certs.ServerKey().c_str(), nullptr), 0) << Drain();
    listener_ = ListenOnLoopback(&port_);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    SSLDestroy(ctx_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  void Serve() {
    for (;;) {
      const int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      TavrSslSocket* s = nullptr;
      SSLSocket(&s, ctx_);
      SSLSocketSD(s, fd);
      SSLSelectMaxTimeout(s, 5);
      if (SSLAccept(s) != 0) {
        Drain();  // a client that refused our certificate
      } else if (echo_) {
        char buf[256];
        int n = 0, sent = 0;
        while (SSLRecv(s, buf, sizeof buf, &n) == 0 && n > 0) SSLSend(s, buf, n, &sent);
      } else {
        char buf[16];
        int n = 0;
        SSLRecv(s, buf, sizeof buf, &n);  // until the client goes
      }
      SSLCloseSocket(s, 1);
    }
  }
  bool echo_;
  TavrSslContext* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class TavrSsl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(SSLInitLib(), 0); }
  TestCertificates certs_;
};

TEST_F(TavrSsl, ASessionCarriesDataAndDescribesItself) {
  EchoServer server(certs_);
  TavrSslContext* ctx = nullptr;
  ASSERT_EQ(SSLCreate(&ctx, 0, 0, certs_.CaFile().c_str(), nullptr, nullptr, nullptr, nullptr), 0);
  TavrSslSocket* s = nullptr;
  ASSERT_EQ(SSLSocket(&s, ctx), 0);
  SSLDestroy(ctx);  // the socket keeps what it needs
  SSLSelectMaxTimeout(s, 5);
  ASSERT_EQ(SSLConnect(s, "localhost", server.port().c_str()), 0) << Drain();
  const std::string big(100000, 'z');
  int count = 0;
  ASSERT_EQ(SSLSend(s, big.data(), static_cast<int>(big.size()), &count), 0);
  EXPECT_EQ(count, 100000);
  std::string back;
  char buf[4096];
  while (back.size() < big.size() && SSLRecv(s, buf, sizeof buf, &count) == 0 && count > 0)
    back.append(buf, static_cast<size_t>(count));
  EXPECT_EQ(back, big);
  int pending = -1;
  EXPECT_EQ(SSLPending(s, &pending), 0);
  EXPECT_EQ(pending, 0);
  char text[1024];
  ASSERT_EQ(SSLGetPeerCertInfo(s, text, sizeof text), 0);
  EXPECT_STREQ(text, "subject=/CN=localhost; issuer=/CN=Mail Test CA; verification: ok");
  ASSERT_EQ(SSLGetMethodInfo(s, text, sizeof text), 0);
  EXPECT_EQ(std::string(text).rfind("TLSv1.", 0), 0u);
  ASSERT_EQ(SSLGetCipherInfo(s, text, sizeof text), 0);
  EXPECT_NE(std::string(text).find(" bits"), std::string::npos);
  EXPECT_EQ(SSLCloseSocket(s, 1), 0);
}

// Whom the client trusts and what the certificate must name.
TEST_F(TavrSsl, TheServersIdentityIsCheckedByDefault) {
  EchoServer server(certs_);
  const struct {
    int verify;
    std::string ca;
    const char* serverName;
    const char* host;
    const char* failure;  // null: the handshake succeeds
  } cases[] = {
      {0, certs_.CaFile(), nullptr, "localhost", nullptr},
      {0, certs_.CaFile(), nullptr, "127.0.0.1", nullptr},
      {0, certs_.CaFile(), "localhost", "127.0.0.1", nullptr},
      {0, certs_.CaFile(), "mail.example.org", "127.0.0.1", "certificate verify failed (hostname mismatch)"},
      {0, certs_.OtherCaFile(), nullptr, "localhost", "certificate verify failed (unable to get local issuer certificate)"},
      {1, certs_.CaFile(), "mail.example.org", "127.0.0.1", nullptr},
      {1, certs_.OtherCaFile(), nullptr, "localhost", "unable to get local issuer certificate"},
      {2, certs_.OtherCaFile(), nullptr, "localhost", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.verify) + " " + c.host + " " + (c.serverName ? c.serverName : "-"));
    TavrSslContext* ctx = nullptr;
    ASSERT_EQ(SSLCreate(&ctx, c.verify, 0, c.ca.c_str(), nullptr, nullptr, nullptr, c.serverName), 0);
    TavrSslSocket* s = nullptr;
    SSLSocket(&s, ctx);
    SSLSelectMaxTimeout(s, 5);
    const int rc = SSLConnect(s, c.host, server.port().c_str());
    int code = 0;
    char text[256];
    if (c.failure == nullptr) {
      EXPECT_EQ(rc, 0) << Drain();
    } else {
      EXPECT_NE(rc, 0);
      ASSERT_EQ(SSLLastSocketError(s, &code, text, sizeof text), 0);
      EXPECT_NE(std::string(text).find(c.failure), std::string::npos) << text;
      const std::string queued = Drain();
      EXPECT_NE(queued.find("SSL routines::certificate verify failed"), std::string::npos) << queued;
    }
    EXPECT_EQ(SSLLastError(&code, text, sizeof text), 1);  // drained
    SSLCloseSocket(s, 0);
    SSLDestroy(ctx);
  }
}

// A connected descriptor handed over is only negotiated; the all-zero
// address gives no identity to check, which fails unless a name is set.
TEST_F(TavrSsl, AHandedOverDescriptorNeedsAnIdentity) {
  EchoServer server(certs_);
  for (const char* name : {static_cast<const char*>(nullptr), "localhost"}) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(std::stoi(server.port())));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    TavrSslContext* ctx = nullptr;
    ASSERT_EQ(SSLCreate(&ctx, 0, 0, certs_.CaFile().c_str(), nullptr, nullptr, nullptr, name), 0);
    TavrSslSocket* s = nullptr;
    SSLSocket(&s, ctx);
    SSLSocketSD(s, fd);
    SSLSelectMaxTimeout(s, 5);
    const int rc = SSLConnect(s, "0.0.0.0", "0");
    if (name == nullptr) {
      EXPECT_NE(rc, 0);
      int code = 0;
      char text[256];
      SSLLastSocketError(s, &code, text, sizeof text);
      EXPECT_STREQ(text, "no server identity to verify: the server name is not known");
      Drain();
    } else {
      EXPECT_EQ(rc, 0) << Drain();
    }
    SSLCloseSocket(s, 0);
    SSLDestroy(ctx);
  }
}

TEST_F(TavrSsl, WaitsEndAtTheTimeLimitAndBadFilesAreRefused) {
  EchoServer server(certs_, false);  // negotiates, then never answers
  TavrSslContext* ctx = nullptr;
  ASSERT_EQ(SSLCreate(&ctx, 0, 0, certs_.CaFile().c_str(), nullptr, nullptr, nullptr, nullptr), 0);
  TavrSslSocket* s = nullptr;
  SSLSocket(&s, ctx);
  SSLSelectMaxTimeout(s, 1);
  ASSERT_EQ(SSLConnect(s, "localhost", server.port().c_str()), 0) << Drain();
  char buf[16];
  int count = 0;
  EXPECT_NE(SSLRecv(s, buf, sizeof buf, &count), 0);
  EXPECT_EQ(count, TAVRSSL_TIMEOUT);
  Drain();
  SSLCloseSocket(s, 0);
  SSLDestroy(ctx);

  EXPECT_NE(SSLCreate(&ctx, 0, 0, "/nonexistent/ca.pem", nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(ctx, nullptr);
  EXPECT_NE(Drain().find("cannot load trusted certificates from /nonexistent/ca.pem"), std::string::npos);
  EXPECT_NE(SSLCreate(&ctx, 0, 0, certs_.CaFile().c_str(), nullptr, certs_.ServerCert().c_str(),
                      certs_.CaFile().c_str(), nullptr), 0);
  EXPECT_NE(Drain().find("cannot load the private key"), std::string::npos);
}

// A server that answers the handshake a byte at a time, each byte well
// within the time limit of one wait: the handshake as a whole still ends at
// the socket's time limit, with the reason.
TEST_F(TavrSsl, AHandshakeTrickledByteByByteEndsAtTheTimeLimit) {
  int port = 0;
  const int listener = ListenOnLoopback(&port);
  ASSERT_GE(listener, 0);
  std::atomic<bool> done{false};
  std::thread peer([&] {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return;
    char hello[4096];
    (void)recv(fd, hello, sizeof hello, 0);  // the client's hello
    // A handshake record of 16 KiB announced, then its bytes, five a second.
    const char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};
    bool ok = send(fd, header, sizeof header, MSG_NOSIGNAL) == sizeof header;
    for (int i = 0; ok && !done && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      ok = send(fd, "x", 1, MSG_NOSIGNAL) == 1;
    }
    close(fd);
  });
  TavrSslContext* ctx = nullptr;
  ASSERT_EQ(SSLCreate(&ctx, 0, 0, certs_.CaFile().c_str(), nullptr, nullptr, nullptr, nullptr), 0);
  TavrSslSocket* s = nullptr;
  SSLSocket(&s, ctx);
  SSLSelectMaxTimeout(s, 1);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_NE(SSLConnect(s, "localhost", std::to_string(port).c_str()), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  done = true;
  EXPECT_LT(took, std::chrono::seconds(10));
  EXPECT_NE(Drain().find("SSL_connect: timed out after 1 seconds"), std::string::npos);
  SSLCloseSocket(s, 0);
  SSLDestroy(ctx);
  peer.join();
  close(listener);
}

}  // namespace
}  // namespace qrx::test
