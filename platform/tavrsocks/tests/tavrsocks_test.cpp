// The SOCKS client against a scripted proxy on loopback: the version 5
// request with a name for the proxy to resolve, the fall-back to 4a when the
// proxy does not speak 5, the proxy's refusals as their numbers, and texts
// that name no proxy or target.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "platform/tavrsocks.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

// Runs SOCKSConnect against a proxy thread on loopback that plays one script per connection. A
// script reads the bytes the client should send, may record them in `seen`, and answers with fixed
// bytes; the test then checks the return code, the descriptor, the reported server and the
// recorded bytes. Scripts are used up in order, so they must match the connections the client
// opens, including the second one of a fall-back.
std::string Read(int fd, size_t n) {
  std::string out(n, '\0');
  size_t at = 0;
  while (at < n) {
    const ssize_t got = recv(fd, &out[at], n - at, 0);
    if (got <= 0) break;
    at += static_cast<size_t>(got);
  }
  out.resize(at);
  return out;
}

void Write(int fd, const std::string& bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

// Answers each connection with the next script; records what it read.
class ScriptedProxy {
 public:
  using Script = std::function<void(int fd, std::string* seen)>;
  // The thread starts in the body, once the members it uses are built and the port is known to
  // url().
  explicit ScriptedProxy(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
    listener_ = ListenOnLoopback(&port_);
    EXPECT_GE(listener_, 0);
    thread_ = std::thread([this] {
      for (auto& script : scripts_) {
        const int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        script(fd, &seen_);
        close(fd);
      }
    });
  }
  ~ScriptedProxy() {
    // Shutting the listener down wakes a thread still blocked in accept, for instance when fewer
    // connections came than scripts. The close waits for the join, so accept does not run on a
    // closed number.
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string url(const std::string& scheme) const { return scheme + "://127.0.0.1:" + std::to_string(port_); }
  // Read without a lock: call it only after receiving bytes that a script sent after its last
  // append.
  const std::string& seen() const { return seen_; }

 private:
  std::vector<Script> scripts_;
  int listener_ = -1;
  int port_ = 0;
  std::string seen_;
  std::thread thread_;
};

TEST(TavrSocks, Version5HandsTheNameToTheProxy) {
  ScriptedProxy proxy({[](int fd, std::string* seen) {
    *seen += Read(fd, 3);  // 5, one method, no authentication
    // The explicit length is needed because the text holds zero bytes, at which a plain literal
    // would be cut.
    Write(fd, std::string("\x05\x00", 2));
    *seen += Read(fd, 4 + 1 + 12 + 2);
    Write(fd, std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x00", 10));
    // Sent right behind the 10-byte reply, so the test fails if the client takes one byte too many
    // or too few from the stream.
    Write(fd, "through");
  }});
  char used[512];
  int fd = -1;
  ASSERT_EQ(SOCKSConnect("mail.example:110", proxy.url("socks").c_str(), used, &fd), 0);
  EXPECT_EQ(Read(fd, 7), "through");
  close(fd);
  // The greeting has 3 bytes; the request has 5 up to the length 0x0c, 12 for the name and 2 for
  // port 110 (0x6e), 22 together.
  EXPECT_EQ(proxy.seen(), std::string("\x05\x01\x00\x05\x01\x00\x03\x0cmail.example\x00\x6e", 22));
  EXPECT_STREQ(used, proxy.url("socks5").c_str());
}

TEST(TavrSocks, AProxyThatDoesNotSpeak5IsAskedIn4a) {
  // Closing after the greeting makes the client set notSpoken, so it connects again and meets the
  // second script.
  ScriptedProxy proxy({[](int fd, std::string*) { Read(fd, 3); },  // closes without a word
                       [](int fd, std::string* seen) {
                         *seen += Read(fd, 8 + 1 + 13);
                         Write(fd, std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
                       }});
  char used[512];
  int fd = -1;
  // The service name "pop3" must resolve to 110 through the system's service list, seen as 0x6e in
  // the recorded request.
  ASSERT_EQ(SOCKSConnect("mail.example:pop3", proxy.url("socks").c_str(), used, &fd), 0);
  close(fd);
  EXPECT_EQ(proxy.seen(), std::string("\x04\x01\x00\x6e\x00\x00\x00\x01\x00mail.example\x00", 22));
  EXPECT_STREQ(used, proxy.url("socks4a").c_str());
}

TEST(TavrSocks, RefusalsAndBadTextsGiveTheirNumbers) {
  const auto refuse5 = [](int fd, std::string*) {
    Read(fd, 3);
    Write(fd, std::string("\x05\x00", 2));
    // A request for an IPv4 literal is 4 + 4 + 2 = 10 bytes.
    Read(fd, 10);
    Write(fd, std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10));
  };
  const auto noMethod = [](int fd, std::string*) {
    Read(fd, 3);
    Write(fd, std::string("\x05\xff", 2));
  };
  const auto refuse4 = [](int fd, std::string*) {
    // The request has 8 fixed bytes and the zero that ends an empty user; the answer's 0x5b comes
    // back as 91.
    Read(fd, 9);
    Write(fd, std::string("\x00\x5b\x00\x00\x00\x00\x00\x00", 8));
  };
  const auto garbage = [](int fd, std::string*) {
    Read(fd, 3);
    // The first byte is 'H' rather than 5. The caller uses "socks5", so this gives 257 and no
    // further connection.
    Write(fd, "HTTP/1.1 400 Bad Request\r\n");
  };
  ScriptedProxy proxy({refuse5, noMethod, refuse4, garbage});
  char used[512];
  // Starts at 0 so that the later check for -1 shows that the call itself reset it.
  int fd = 0;
  EXPECT_EQ(SOCKSConnect("10.1.2.3:25", proxy.url("socks5").c_str(), used, &fd), 5);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(SOCKSConnect("10.1.2.3:25", proxy.url("socks5").c_str(), used, &fd), 255);
  EXPECT_EQ(SOCKSConnect("10.1.2.3:25", proxy.url("socks4").c_str(), used, &fd), 91);
  EXPECT_EQ(SOCKSConnect("10.1.2.3:25", proxy.url("socks5").c_str(), used, &fd), 257);
  EXPECT_STREQ(used, "");
  // These texts fail while being parsed or at the port lookup, so nothing connects to port 1.
  for (const auto& [target, server] : std::vector<std::pair<std::string, std::string>>{
           {"host", "socks5://127.0.0.1:1"}, {"host:110", "http://127.0.0.1:1"},
           {"host:110", "socks5://127.0.0.1"}, {"host:no-such-service", "socks5://127.0.0.1:1"}})
    EXPECT_EQ(SOCKSConnect(target.c_str(), server.c_str(), used, &fd), 258) << target << " " << server;
  // Nobody listens: the local error, 1000 + errno.
  const int port = FreePort();
  EXPECT_EQ(SOCKSConnect("host:110", ("socks5://127.0.0.1:" + std::to_string(port)).c_str(), used, &fd),
            1000 + ECONNREFUSED);
}

// A proxy that answers a byte at a time, each within the time limit, is
// held to one limit for the whole negotiation.
TEST(TavrSocks, AProxyThatTricklesItsRepliesMeetsOneTimeLimit) {
  ScriptedProxy proxy({[](int fd, std::string*) {
    Read(fd, 3);
    // Twelve bytes at 400 ms would take 4.8 seconds. With a limit of 1 second the two greeting
    // bytes arrive by about 0.8, and the third, due at about 1.2, comes too late, though no single
    // gap exceeds the limit.
    const std::string replies("\x05\x00\x05\x00\x00\x01\x7f\x00\x00\x01\x04\x00", 12);
    for (char byte : replies) {
      std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the proxy's pace
      if (send(fd, &byte, 1, MSG_NOSIGNAL) != 1) return;
    }
  }});
  // The limit is read when the client makes its Conn, so it must be set before the call; it is
  // unset before the checks so that later tests get the default.
  setenv("QRX_SOCKS_TIMEOUT", "1", 1);
  char used[512];
  int fd = -1;
  const auto start = std::chrono::steady_clock::now();
  const int rc = SOCKSConnect("mail.example:110", proxy.url("socks5").c_str(), used, &fd);
  const auto took = std::chrono::steady_clock::now() - start;
  unsetenv("QRX_SOCKS_TIMEOUT");
  EXPECT_EQ(rc, 1000 + ETIMEDOUT);
  EXPECT_LT(took, std::chrono::seconds(3));
  if (rc == 0) close(fd);
}

}  // namespace
}  // namespace qrx::test
