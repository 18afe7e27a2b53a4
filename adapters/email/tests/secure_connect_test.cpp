// The socket layer's SSL and SOCKS services against real peers: Dovecot over
// implicit TLS (pop3s) and over STLS upgraded with UpgradeConnectionToSSL,
// the server's identity checked against a CA of the test's own; a POP3
// session through microsocks; a SOCKS request refused by danted; and an
// installation without the two libraries. The test process has its own
// network namespace, so the fixed ports on loopback are free.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>
#include <chrono>
#include <string>

#include "adapters/common/log.h"
#include "adapters/common/sslsocks.h"
#include "adapters/common/wscallbound.h"
#include "adapters/common/wsock.h"
#include "adapters/email/pop3login.h"
#include "adapters/email/session.h"
#include "tests/support/email/network_env.h"
#include "tests/support/email/pop3_peers.h"
#include "adapters/email/tests/socks_peers.h"
#include "tests/support/tls/certificates.h"
#include "tests/support/testenv.h"

extern "C" int UpgradeConnectionToSSL(WSInfo* ws, const char* hostText, const char* portText);

namespace qrx::test {
namespace {

const bool gNetwork = (UsePrivateNetwork(), true);

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One POP3 session context with its own verbose trace.
class Session {
 public:
  explicit Session(const std::string& trace) : trace_(trace) {
    loOpenLog(&log_, trace.c_str(), LOG_VERBOSE | LOG_PGMR | LOG_NEWFILE, nullptr, nullptr);
    ws_ = WSANewContext(&log_);
    snprintf(ws_->successChars, sizeof ws_->successChars, "+");
    started_ = WSAStart(ws_) == 1;
    WSASetSelectTimeout(ws_, 10);
  }
  ~Session() {
    if (ws_->sock[0] >= 0) _Disconnect2(ws_, 1, 0, 0);
    WSADisableSSL(ws_);
    WSATerm(ws_);
    free(ws_);
    CloseLog(&log_, LOGCLOSE_NONE);
  }
  WSInfo* ws() { return ws_; }
  bool started() const { return started_; }
  std::string Trace() {
    fflush(log_.file);
    return ReadFile(trace_);
  }
  // Greeting, USER/PASS, STAT; the STAT reply.
  std::string LoginAndStat(const char* password) {
    char line[1024];
    if (!RecvLine(ws_, line, sizeof line, "+")) return "no greeting";
    return Login(password);
  }
  std::string Login(const char* password) {
    if (!UserPassLogin(ws_, "tester", password, nullptr, '+')) return "login refused";
    if (!_SendCmd(ws_, "+", "STAT")) return "STAT refused";
    return ws_->replyLine;
  }

 private:
  std::string trace_;
  LogInfo log_{};
  WSInfo* ws_ = nullptr;
  bool started_ = false;
};

class SecureConnect : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
  }
  std::string trace() const { return tmp_ / "session.trc"; }
  TempDir tmp_{"secureconn"};
};

std::string Mail(const std::string& subject) {
  return "From: alice@example.org\r\nTo: tester@example.org\r\nSubject: " + subject + "\r\n\r\nbody\r\n";
}

TEST_F(SecureConnect, ImplicitTlsLogsInAndLogsCertificateMethodAndCipher) {
  TestCertificates certs;
  Dovecot dovecot("tester", "s3cret-pw", certs.ServerCert(), certs.ServerKey());
  dovecot.Deliver(Mail("over tls"));
  // The identity is checked against the address connected to, and against
  // a name given in the settings.
  for (const char* name : {static_cast<const char*>(nullptr), "localhost"}) {
    Session s(trace());
    ASSERT_TRUE(s.started());
    ASSERT_EQ(WSAEnableSSL(s.ws(), 0, 0, certs.CaFile().c_str(), nullptr, nullptr, nullptr, name), 1) << s.Trace();
    ASSERT_EQ(ConnectToServer(s.ws(), "127.0.0.1", "995"), 1) << s.Trace();
    EXPECT_EQ(s.LoginAndStat("s3cret-pw").rfind("+OK 1 ", 0), 0u) << s.Trace();
    EXPECT_EQ(_Disconnect(s.ws(), 0, 0), 1);
    const std::string t = s.Trace();
    EXPECT_NE(t.find("Certificate: subject=/CN=localhost; issuer=/CN=Mail Test CA; verification: ok"), std::string::npos) << t;
    EXPECT_NE(t.find("Method: TLSv1."), std::string::npos) << t;
    EXPECT_NE(t.find("Cipher: "), std::string::npos) << t;
    EXPECT_NE(t.find(">+OK Logged in."), std::string::npos) << t;
    EXPECT_NE(t.find("<QUIT"), std::string::npos) << t;
    EXPECT_EQ(t.find("s3cret-pw"), std::string::npos);
  }
}

// STLS, then the upgrade of the open connection, by UpgradeConnectionToSSL
// and by WSANegotiateSSLConnection.
TEST_F(SecureConnect, StlsUpgradesThePlainConnection) {
  TestCertificates certs;
  Dovecot dovecot("tester", "s3cret-pw", certs.ServerCert(), certs.ServerKey());
  for (bool negotiate : {false, true}) {
    Session s(trace());
    ASSERT_EQ(WSAEnableSSL(s.ws(), 0, 0, certs.CaFile().c_str(), nullptr, nullptr, nullptr, nullptr), 1);
    WSASetSSL(s.ws(), 1);  // the greeting and STLS are plain
    ASSERT_EQ(ConnectToServer(s.ws(), "127.0.0.1", "110"), 1) << s.Trace();
    char line[1024];
    ASSERT_TRUE(RecvLine(s.ws(), line, sizeof line, "+"));
    ASSERT_TRUE(_SendCmd(s.ws(), "+", "STLS")) << s.Trace();
    WSASetSSL(s.ws(), 0);
    const int upgraded = negotiate ? WSANegotiateSSLConnection(s.ws(), "localhost", "110")
                                   : UpgradeConnectionToSSL(s.ws(), "localhost", "110");
    ASSERT_EQ(upgraded, 1) << s.Trace();
    EXPECT_EQ(s.Login("s3cret-pw").rfind("+OK 0 ", 0), 0u) << s.Trace();
    EXPECT_EQ(_Disconnect(s.ws(), 0, 0), 1);
    const std::string t = s.Trace();
    if (!negotiate) {
      EXPECT_NE(t.find("SSL connection established with target server, localhost."), std::string::npos) << t;
    }
    EXPECT_NE(t.find("Certificate: subject=/CN=localhost"), std::string::npos);
    EXPECT_NE(t.find("Method: TLSv1."), std::string::npos);
    EXPECT_LT(t.find("<STLS"), t.find("Cipher: "));
    EXPECT_LT(t.find("Cipher: "), t.find("<USER tester"));
    EXPECT_EQ(t.find("s3cret-pw"), std::string::npos);
  }
}

// Threads whose first starts race load the libraries once and keep their
// sessions apart.
TEST_F(SecureConnect, ConcurrentSessionsOverTls) {
  TestCertificates certs;
  Dovecot dovecot("tester", "s3cret-pw", certs.ServerCert(), certs.ServerKey());
  dovecot.Deliver(Mail("shared"));
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        Session s(tmp_ / ("t" + std::to_string(t) + ".trc"));
        if (!s.started()) continue;
        if (WSAEnableSSL(s.ws(), 0, 0, certs.CaFile().c_str(), nullptr, nullptr, nullptr, nullptr) &&
            ConnectToServer(s.ws(), "127.0.0.1", "995") && s.LoginAndStat("s3cret-pw").rfind("+OK 1 ", 0) == 0 &&
            _Disconnect(s.ws(), 0, 0))
          ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 18);
  EXPECT_EQ(WSAClientCount(), 0);
}

// A server whose certificate the trusted CA did not sign, or whose
// certificate names another host, is refused with the library's texts, on
// either path; the upgraded connection is closed.
TEST_F(SecureConnect, AnUntrustedOrMisnamedServerIsRefused) {
  TestCertificates certs;
  Dovecot dovecot("tester", "s3cret-pw", certs.ServerCert(), certs.ServerKey());
  const struct {
    std::string ca;
    const char* name;
    const char* reason;
  } cases[] = {
      {certs.OtherCaFile(), nullptr, "SSL_connect: certificate verify failed (unable to get local issuer certificate)"},
      {certs.CaFile(), "mail.example.org", "SSL_connect: certificate verify failed (hostname mismatch)"},
  };
  for (const auto& c : cases) {
    {
      Session s(trace());
      ASSERT_EQ(WSAEnableSSL(s.ws(), 0, 0, c.ca.c_str(), nullptr, nullptr, nullptr, c.name), 1);
      EXPECT_EQ(ConnectToServer(s.ws(), "127.0.0.1", "995"), 0);
      const std::string t = s.Trace();
      EXPECT_NE(t.find(std::string("WSAConnectSSL: ") + c.reason), std::string::npos) << t;
      EXPECT_NE(t.find("WSAConnectSSL: error:0A000086:SSL routines::certificate verify failed"), std::string::npos) << t;
      EXPECT_NE(t.find("No connection."), std::string::npos);
      EXPECT_EQ(t.find("Certificate: "), std::string::npos);
    }
    Session s(trace());
    ASSERT_EQ(WSAEnableSSL(s.ws(), 0, 0, c.ca.c_str(), nullptr, nullptr, nullptr, c.name), 1);
    WSASetSSL(s.ws(), 1);
    ASSERT_EQ(ConnectToServer(s.ws(), "127.0.0.1", "110"), 1);
    char line[1024];
    ASSERT_TRUE(RecvLine(s.ws(), line, sizeof line, "+"));
    ASSERT_TRUE(_SendCmd(s.ws(), "+", "STLS"));
    WSASetSSL(s.ws(), 0);
    EXPECT_EQ(UpgradeConnectionToSSL(s.ws(), "127.0.0.1", "110"), 0);
    EXPECT_EQ(s.ws()->sock[0], -1);
    const std::string t = s.Trace();
    EXPECT_NE(t.find(c.reason), std::string::npos) << t;
    EXPECT_NE(t.find("Failure: SSL connection NOT established with target server, 127.0.0.1, on port, 110."), std::string::npos);
    EXPECT_EQ(t.find("<QUIT"), std::string::npos);
  }
}

// The context's time limit reaches the SSL socket: a server that never
// negotiates, and a session that waits for a reply that never comes.
TEST_F(SecureConnect, SilentServersTimeOutOverTls) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(995);
  inet_pton(AF_INET, "127.0.0.3", &a.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);  // connections complete, nothing answers
  TestCertificates certs;
  {
    Session s(trace());
    WSASetSelectTimeout(s.ws(), 1);
    ASSERT_EQ(WSAEnableSSL(s.ws(), 0, 0, certs.CaFile().c_str(), nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(ConnectToServer(s.ws(), "127.0.0.3", "995"), 0);
    EXPECT_NE(s.Trace().find("WSAConnectSSL: SSL_connect: timed out after 1 seconds"), std::string::npos) << s.Trace();
  }
  close(listener);
  Dovecot dovecot("tester", "s3cret-pw", certs.ServerCert(), certs.ServerKey());
  Session s(trace());
  ASSERT_EQ(WSAEnableSSL(s.ws(), 0, 0, certs.CaFile().c_str(), nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(ConnectToServer(s.ws(), "127.0.0.1", "995"), 1) << s.Trace();
  WSASetSelectTimeout(s.ws(), 1);
  char line[1024];
  ASSERT_TRUE(RecvLine(s.ws(), line, sizeof line, "+"));
  EXPECT_FALSE(RecvLine(s.ws(), line, sizeof line, "+"));  // nothing was asked
  EXPECT_EQ(s.ws()->timedOut, 1);
  EXPECT_NE(s.Trace().find("When testing SSL socket for receive, a timeout occurred."), std::string::npos);
  EXPECT_NE(s.Trace().find("WSARecvQRX: SSL_read: timed out after 1 seconds"), std::string::npos) << s.Trace();
}

// The bound of a whole call cuts a wait over TLS in progress, as it cuts a
// plain socket's: a server that says nothing more after its greeting holds
// a receive for its 2 s bound, not for the session's 30 s limit of one
// wait, and the trace names the bound. The session's own limit holds again
// for the waits after it.
TEST_F(SecureConnect, TheCallsBoundCutsAWaitOverTls) {
  TestCertificates certs;
  Dovecot dovecot("tester", "s3cret-pw", certs.ServerCert(), certs.ServerKey());
  Session s(trace());
  ASSERT_EQ(WSAEnableSSL(s.ws(), 0, 0, certs.CaFile().c_str(), nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(ConnectToServer(s.ws(), "127.0.0.1", "995"), 1) << s.Trace();
  WSASetSelectTimeout(s.ws(), 30);
  char line[1024];
  ASSERT_TRUE(RecvLine(s.ws(), line, sizeof line, "+"));
  {
    const WSCallBound bound(std::chrono::seconds(2), "Receive call over 2 s (TEST_BOUND): receive stopped",
                            "TEST_BOUND");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RecvLine(s.ws(), line, sizeof line, "+"));  // nothing was asked
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(10)) << s.Trace();
    EXPECT_GE(took, std::chrono::milliseconds(1900)) << s.Trace();
  }
  EXPECT_EQ(s.ws()->timedOut, 1);
  EXPECT_NE(s.Trace().find("a timeout occurred.\n   Receive call over 2 s (TEST_BOUND): receive stopped."),
            std::string::npos)
      << s.Trace();
}

// A server that answers the handshake a byte at a time, each byte well
// within the session's time limit of one wait: the connect ends at the time
// limit as a whole.
TEST_F(SecureConnect, AHandshakeTrickledByteByByteEndsAtTheTimeLimit) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(995);
  inet_pton(AF_INET, "127.0.0.4", &a.sin_addr);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(listener, 4), 0);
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
  TestCertificates certs;
  {
    Session s(trace());
    WSASetSelectTimeout(s.ws(), 1);
    ASSERT_EQ(WSAEnableSSL(s.ws(), 0, 0, certs.CaFile().c_str(), nullptr, nullptr, nullptr, nullptr), 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectToServer(s.ws(), "127.0.0.4", "995"), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_NE(s.Trace().find("WSAConnectSSL: SSL_connect: timed out after 1 seconds"), std::string::npos) << s.Trace();
  }
  done = true;
  peer.join();
  close(listener);
}

TEST_F(SecureConnect, APop3SessionRunsThroughASocks5Proxy) {
  TestCertificates certs;
  Dovecot dovecot("tester", "s3cret-pw", certs.ServerCert(), certs.ServerKey());
  dovecot.Deliver(Mail("via proxy"));
  auto proxy = SocksProxy::Microsocks(1080);
  {
    Session s(trace());
    ASSERT_EQ(ConnectToServerSOCKS(s.ws(), "127.0.0.1", "1080", "localhost:pop3"), 1) << s.Trace();
    EXPECT_EQ(s.LoginAndStat("s3cret-pw").rfind("+OK 1 ", 0), 0u) << s.Trace();
    EXPECT_EQ(_Disconnect(s.ws(), 0, 0), 1);
    const std::string t = s.Trace();
    EXPECT_NE(t.find("SOCKS connection at socks5://127.0.0.1:1080 established."), std::string::npos) << t;
    EXPECT_NE(t.find("Connecting to '127.0.0.1'."), std::string::npos);
  }
  // TLS through the proxy: the server's identity is the target's host.
  Session s(trace());
  ASSERT_EQ(WSAEnableSSL(s.ws(), 0, 0, certs.CaFile().c_str(), nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(ConnectToServerSOCKS(s.ws(), "127.0.0.1", "1080", "localhost:995"), 1) << s.Trace();
  EXPECT_EQ(s.LoginAndStat("s3cret-pw").rfind("+OK 1 ", 0), 0u) << s.Trace();
  EXPECT_EQ(_Disconnect(s.ws(), 0, 0), 1);
  EXPECT_NE(s.Trace().find("Certificate: subject=/CN=localhost"), std::string::npos);
  EXPECT_EQ(dovecot.MessageCount(), 1);
}

TEST_F(SecureConnect, ProxyCredentialsAreSentButNeverLogged) {
  Dovecot dovecot("tester", "s3cret-pw");
  auto proxy = SocksProxy::Microsocks(1080, "proxyuser", "proxy-pw");
  Session s(trace());
  ASSERT_EQ(WSAConnectSOCKS(s.ws(), "127.0.0.1:110", "socks5://proxyuser:wrong@127.0.0.1:1080"), 0);
  ASSERT_EQ(WSAConnectSOCKS(s.ws(), "127.0.0.1:110", "socks5://proxyuser:proxy-pw@127.0.0.1:1080"), 1) << s.Trace();
  EXPECT_EQ(s.LoginAndStat("s3cret-pw").rfind("+OK 0 ", 0), 0u) << s.Trace();
  const std::string t = s.Trace();
  EXPECT_NE(t.find("Connect failed:  SOCKS error 256 (0x100) has occurred."), std::string::npos) << t;
  EXPECT_EQ(t.find("proxy-pw"), std::string::npos);
  EXPECT_EQ(t.find("wrong"), std::string::npos);
}

TEST_F(SecureConnect, ARefusedSocks4RequestGives91) {
  auto proxy = SocksProxy::RefusingDante(1081);
  for (const char* scheme : {"socks4", "socks4a"}) {
    Session s(trace());
    const std::string server = std::string(scheme) + "://127.0.0.1:1081";
    EXPECT_EQ(WSAConnectSOCKS(s.ws(), "localhost:110", server.c_str()), 0);
    EXPECT_EQ(s.ws()->sock[0], -1);
    EXPECT_NE(s.Trace().find("Connect failed:  SOCKS error 91 (0x5b) has occurred."), std::string::npos)
        << scheme << s.Trace() << proxy->Output();
  }
}

// Without tavrssl and tavrsocks (hidden from a child process by an empty
// file system over the library folder), the layer starts; the missing SOCKS
// library is reported once per first start, SSL only when it is asked for.
TEST_F(SecureConnect, WithoutTheLibrariesTheirAbsenceIsReported) {
  if (dlopen("libtavrssl.so", RTLD_NOW | RTLD_NOLOAD) != nullptr)
    GTEST_SKIP() << "the libraries are loaded in this process already (run this case alone)";
  const std::string log = tmp_ / "absent";
  Process child([&] {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", LibDir().c_str(), "tmpfs", 0, nullptr) != 0)
      return 10;
    Session first(log + "1.trc"), second(log + "2.trc");
    int rc = first.started() && second.started() ? 0 : 1;
    if (WSAEnableSSL(second.ws(), 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) rc |= 2;
    if (WSAConnectSOCKS(second.ws(), "127.0.0.1:110", "socks://127.0.0.1:1080") != 0) rc |= 4;
    if (UpgradeConnectionToSSL(second.ws(), "localhost", "110") != 0) rc |= 8;
    return rc;
  });
  const ProcessResult r = child.Wait();
  ASSERT_FALSE(r.timed_out);
  ASSERT_EQ(r.signal, 0);
  if (r.exit_code == 10) GTEST_SKIP() << "no private mount namespace";
  EXPECT_EQ(r.exit_code, 0);
  const std::string t = ReadFile(log + "1.trc") + ReadFile(log + "2.trc");
  EXPECT_EQ(Count(t, "[WSAStart: Tavrsocks library load failed!!!.]"), 1u) << t;
  EXPECT_EQ(Count(t, "WSAEnableSSL: SSL services not available."), 1u) << t;
  EXPECT_EQ(Count(t, "Connect failed:  SOCKS support not available."), 1u);
  EXPECT_EQ(Count(t, "Failure: SSL session NOT allocated."), 1u);
  EXPECT_EQ(t.find("SSL library load succeeded"), std::string::npos);
  // With the libraries the same start loads both silently.
  Session s(trace());
  ASSERT_TRUE(s.started());
  EXPECT_NE(s.Trace().find("[WSAStart: SSL library load succeeded.]"), std::string::npos);
  EXPECT_EQ(s.Trace().find("Tavrsocks library load failed"), std::string::npos);
}

}  // namespace
}  // namespace qrx::test
