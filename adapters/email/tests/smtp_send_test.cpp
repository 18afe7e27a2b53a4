// Sending mail by SMTP through libt4email.so, bound by name as the engine
// does, to aiosmtpd on loopback delivering into Dovecot's Maildir, so that
// a sent message is received back by POP3: text, attachment and multipart
// messages with their header block; one connection per run of recipients
// on one host; refused recipients and refused data with the retry that
// serves only the others; rollback and create-on-content; blind copies
// that stay blind; the checker's warnings and refusals. The test process
// has its own network namespace, so port 25 on every loopback address is
// free.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/adapters/adapter_host.h"
#include "tests/support/email/network_env.h"
#include "tests/support/email/pop3_peers.h"
#include "tests/support/email/smtp_peers.h"
#include "tests/support/mounts.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

const bool gNetwork = (UsePrivateNetwork("t4emailsend"), true);

// A mount namespace of the program's own, entered before any test starts a
// thread, so that a test may lay a private hosts file over the system's.
std::string gNoMounts;
class PrivateMountsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { EnterPrivateMounts(&gNoMounts); }
};
const auto* gMountsEnv = ::testing::AddGlobalTestEnvironment(new PrivateMountsEnvironment);

// The messages waiting in a Maildir, oldest first.
std::vector<std::string> Delivered(const std::string& maildir) {
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(maildir + "/new")) names.push_back(e.path());
  std::sort(names.begin(), names.end());
  std::vector<std::string> messages;
  for (const std::string& n : names) messages.push_back(ReadFile(n));
  return messages;
}

// Connections, recipients and data of a peer's events, in order.
std::vector<std::string> Flow(const SmtpPeer& peer) {
  std::vector<std::string> flow;
  for (const std::string& e : peer.Events()) {
    if (e.rfind("CONNECT", 0) == 0 || e.rfind("RCPT", 0) == 0) flow.push_back(e);
    else if (e.rfind("DATA", 0) == 0) flow.push_back("DATA");
  }
  return flow;
}

std::string HeaderBlock(const std::string& message) { return message.substr(0, message.find("\r\n\r\n") + 2); }

// The header line that starts with `name` (without its line end), or "".
std::string HeaderLine(const std::string& block, const std::string& name) {
  const size_t at = block.rfind(name, 0) == 0 ? 0 : block.find("\r\n" + name);
  if (at == std::string::npos) return "";
  const size_t from = at == 0 ? 0 : at + 2;
  return block.substr(from, block.find("\r\n", from) - from);
}

// The header lines that end in a blank, other than the Date and X-Mailer
// lines, which keep the length of their placeholders.
std::string LinesEndingInABlank(const std::string& block) {
  std::string found;
  for (size_t at = 0, end; (end = block.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = block.substr(at, end - at);
    if (!line.empty() && line.back() == ' ' && line.rfind("Date:", 0) != 0 && line.rfind("X-Mailer:", 0) != 0)
      found += line + "\n";
  }
  return found;
}

class SmtpSend : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
    unsetenv("T4EMAIL_OPT");
  }

  // One driver-managed PutMail of `data`.
  EXITPARAM Put(const std::string& options, const std::string& data, unsigned retries = 0,
                bool rollback = false) {
    cmd_ = "-trace -v " + trace() + " " + options;
    data_ = data;
    EXITPARAM r = CardRecord(cmd_.c_str(), false);
    r.lpDataToApp = data_.data();
    r.dwToLen = static_cast<uint32_t>(data_.size());
    r.uRetryCount = retries;
    r.bRollback = rollback ? 1 : 0;
    host_.Call(ADAPTER_ROLE_PUT, &r);
    return r;
  }

  // A driver-managed GetMail from the Dovecot maildrop.
  std::string Get(const std::string& options) {
    const std::string cmd = "-server 127.0.0.1 -user tester -pass secret " + options;
    EXITPARAM r = CardRecord(cmd.c_str(), true);
    host_.Call(ADAPTER_ROLE_GET, &r);
    EXPECT_EQ(r.nReturn, 0) << Message(r);
    std::string data(r.lpDataFromApp ? static_cast<char*>(r.lpDataFromApp) : "", r.dwFromLen);
    free(r.lpDataFromApp);
    return data;
  }

  // Two host-managed send cards, validated, the second on the first one's
  // connection (CompareMailConn), both connected. The commands must outlive
  // the records.
  std::pair<EXITPARAM, EXITPARAM> SharedPair(const std::string& cmdA, const std::string& cmdB) {
    EXITPARAM a = CardRecord(cmdA.c_str(), false);
    EXITPARAM b = CardRecord(cmdB.c_str(), false);
    for (EXITPARAM* r : {&a, &b}) {
      host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, r);
      EXPECT_EQ(r->nReturn, 0) << Message(*r);
    }
    EXITPARAM q = CardRecord("", false);
    q.lpAdaptParms = a.lpAdaptParms;
    q.lpv = b.lpAdaptParms;
    host_.Call(ADAPTER_ROLE_COMPARE_CONNECTIONS, &q);
    EXPECT_EQ(q.nReturn, 1);
    for (EXITPARAM* r : {&a, &b}) {
      host_.Call(ADAPTER_ROLE_CONNECT, r);
      EXPECT_EQ(r->nReturn, 0) << Message(*r);
    }
    return {a, b};
  }

  std::string trace() const { return tmp_ / "send.trc"; }
  std::string Trace() const { return ReadFile(trace()); }

  AdapterHost host_{LibDir() + "/libt4email.so", "t4email"};
  TempDir tmp_{"smtpsend"};
  std::string cmd_, data_;
};

// A server that never ends its greeting is left within the session's time
// limit, and the trace stays small: a flood meets the cap on the lines of a
// reply, a trickle the reply's deadline.
TEST_F(SmtpSend, AGreetingThatNeverEndsIsCutOffWithinTheTimeLimit) {
  // The flood gets a time limit it never reaches, so that on a slow machine
  // too the cap on lines is what ends it.
  // A slow reply ends at the time limit in one of two places, each saying
  // so: the wait for the next bytes runs out, or the reply's deadline is
  // found passed between two lines. Which one comes first is the machine's.
  const struct {
    int gapMs;
    int timeout;
    std::vector<const char*> whys;  // any of them
  } cases[] = {{0, 60, {"Mail server reply ended: a reply over 1000 lines (QRX_MAIL_MAX_REPLY_LINES)"}},
               {20, 3,
                {"WSARecvQRX: Operation has timed out.",
                 "Mail server reply ended: the reply took over 3 s (-timeout)."}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.whys[0]);
    std::filesystem::remove(trace());
    EndlessGreeting peer("127.0.0.5", c.gapMs);
    const auto start = std::chrono::steady_clock::now();
    EXITPARAM r = Put("-server 127.0.0.5 -timeout " + std::to_string(c.timeout) +
                      " -from a@example.org -to b@example.org", "x");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(r.nReturn, 0) << Message(r);
    EXPECT_LT(took, std::chrono::seconds(c.timeout + 27));
    EXPECT_GT(peer.Sent(), 0);
    EXPECT_LT(std::filesystem::file_size(trace()), 1u << 20);
    const std::string trace = Trace();
    bool said = false;
    for (const char* why : c.whys) said = said || trace.find(why) != std::string::npos;
    // The reason is written last: the end of the trace shows it.
    EXPECT_TRUE(said) << trace.substr(0, 2000) << "\n...\n" << trace.substr(trace.size() - std::min<size_t>(trace.size(), 4000));
  }
}

// A hostile SMTP server on `address`:25 that accepts a message and then
// takes its data slowly, a block every half second: each of the client's
// waits for room to send ends well within its time limit, but the whole
// message would take minutes.
class SlowDataSink {
 public:
  explicit SlowDataSink(const std::string& address) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1, small = 64 * 1024;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(25);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener_, 4) == 0)
      thread_ = std::thread([this] { Serve(); });
  }
  ~SlowDataSink() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  bool ok() const { return thread_.joinable(); }
  long long Taken() const { return taken_; }

 private:
  bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // Answers command lines with 250 until DATA, answered with 354; false
  // when the client left first.
  bool UntilData(int fd) {
    std::string line;
    char c = 0;
    while (!stop_) {
      if (!Readable(fd, 100)) continue;
      if (recv(fd, &c, 1, 0) != 1) return false;
      if (c != '\n') {
        line += c;
        continue;
      }
      const bool data = line.rfind("DATA", 0) == 0;
      const char* reply = data ? "354 go\r\n" : "250 ok\r\n";
      if (send(fd, reply, strlen(reply), MSG_NOSIGNAL) <= 0) return false;
      if (data) return true;
      line.clear();
    }
    return false;
  }
  void Serve() {
    while (!stop_) {
      if (!Readable(listener_, 100)) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      bool ok = send(fd, "220 slow\r\n", 10, MSG_NOSIGNAL) == 10 && UntilData(fd);
      std::vector<char> block(128 * 1024);
      while (ok && !stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const ssize_t n = recv(fd, block.data(), block.size(), MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN)) break;
        if (n > 0) taken_ += n;
      }
      close(fd);
    }
  }

  int listener_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<long long> taken_{0};
  std::thread thread_;
};

// A server that takes a message's data slowly, each wait for room within
// the session's time limit, is left at the deadline of the data as a whole.
TEST_F(SmtpSend, DataTakenSlowlyIsCutOffAtTheDataDeadline) {
  SlowDataSink peer("127.0.0.6");
  ASSERT_TRUE(peer.ok());
  ASSERT_EQ(setenv("QRX_MAIL_MAX_DATA_SECONDS", "3", 1), 0);
  const auto start = std::chrono::steady_clock::now();
  // Traced without -v: the data's lines stay out of the trace.
  cmd_ = "-trace " + trace() + " -server 127.0.0.6 -timeout 20 -from a@example.org -to b@example.org";
  data_ = std::string(32 << 20, 'x');
  EXITPARAM r = CardRecord(cmd_.c_str(), false);
  r.lpDataToApp = data_.data();
  r.dwToLen = static_cast<uint32_t>(data_.size());
  host_.Call(ADAPTER_ROLE_PUT, &r);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(unsetenv("QRX_MAIL_MAX_DATA_SECONDS"), 0);
  EXPECT_LT(r.nReturn, 0) << Message(r);
  // The cut is shown by its reason in the trace and by the data the server
  // did not get. The time only shows that the transfer did not run its
  // course: at the sink's fastest (128 KiB every half second) the message
  // takes over two minutes, while the cut and the session's farewell to a
  // server that no longer answers (within its own time limits, about 25 s
  // in all on an idle machine) take far less even on a busy one.
  EXPECT_LT(took, std::chrono::seconds(90));
  EXPECT_GT(peer.Taken(), 0);
  EXPECT_LT(peer.Taken(), static_cast<long long>(data_.size() / 2));
  EXPECT_NE(Trace().find("WSASendQRX: Ended: the transfer took over 3 s (QRX_MAIL_MAX_DATA_SECONDS)."),
            std::string::npos)
      << Trace();
}

const char kGateway[] = "-server 127.0.0.1 -from alice@example.org ";

TEST_F(SmtpSend, ATextMessageArrivesWithItsHeadersAndIsReceivedBack) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  EXITPARAM r = Put(std::string(kGateway) + "-to tester@example.org -cc carol@example.org -subject Invoices "
                    "-priority -high -receipt",
                    "first line\r\nsecond line\r\n");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_EQ(Message(r), "OK");
  const auto messages = Delivered(dovecot.Maildir());
  ASSERT_EQ(messages.size(), 1u);
  const std::string h = HeaderBlock(messages[0]);
  // Header order as composed; the date placeholder replaced in place.
  const char* const order[] = {"Date: ", "From: alice@example.org\r\n", "Subject: Invoices\r\n",
                               "To: tester@example.org\r\n", "cc: carol@example.org\r\n",
                               "Return-Receipt-To: alice@example.org\r\n", "X-Mailer: Ornek Solvane Brevane ",
                               "Importance: high\r\nX-Priority: 1\r\n", "MIME-Version: 1.0\r\n",
                               "Content-Type: text/plain\r\n"};
  size_t at = 0;
  for (const char* line : order) {
    const size_t found = h.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << h;
    at = found;
  }
  EXPECT_EQ(h.find("1997"), std::string::npos) << h;
  EXPECT_EQ(h.find("e-mail Adapter 1.0.0.0"), std::string::npos) << h;
  // The completed lines keep their placeholders' lengths, padded with blanks.
  EXPECT_EQ(HeaderLine(h, "Date: ").size(), std::string("Date: Mon, 14 Apr 1997 14:27:26 (CDT) -0500").size()) << h;
  const std::string mailer = HeaderLine(h, "X-Mailer: ");
  EXPECT_EQ(mailer.size(), std::string("X-Mailer: Ornek Solvane Brevane e-mail Adapter 1.0.0.0").size()) << h;
  EXPECT_EQ(mailer.back(), ' ') << mailer;
  EXPECT_EQ(peer.Count("RCPT"), 2);
  EXPECT_EQ(Get(""), "first line\r\nsecond line\r\n");
  // Without -subject the default subject goes out; display names are quoted.
  r = Put("-server 127.0.0.1 -from -addr alice@example.org Alice -to -addr tester@example.org Tester", "x");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  const std::string second = Delivered(dovecot.Maildir())[0];
  for (const char* line : {"Subject: Message Produced by Ornek Solvane Brevane\r\n",
                           "From: \"Alice\" <alice@example.org>\r\n", "To: \"Tester\" <tester@example.org>\r\n"})
    EXPECT_NE(second.find(line), std::string::npos) << line << " in\n" << second;
  EXPECT_EQ(peer.Count("RCPT tester@example.org 250"), 2);
}

TEST_F(SmtpSend, AnAttachmentIsReceivedBackWithTheSameBytesAndName) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes += static_cast<char>((i * 7) & 0xff);
  bytes += "\r\n.\r\n\0tail";
  EXITPARAM r = Put(std::string(kGateway) + "-to tester@example.org -attach report.bin", bytes);
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_NE(Trace().find("Filename 'report.bin' will be used in the outbound message."), std::string::npos);
  EXPECT_EQ(Get("-attach -attname"), "X-Attachment-Name: report.bin\r\n\r\n" + bytes);
  // An extension only: the message file's base name with it.
  r = Put(std::string(kGateway) + "-to tester@example.org -attach .csv", "a,b\n1,2\n");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  const std::string named = Get("-attach -attname");
  EXPECT_EQ(named.rfind("X-Attachment-Name: t4m", 0), 0u) << named;
  EXPECT_NE(named.find(".csv\r\n\r\na,b\n1,2\n"), std::string::npos) << named;
  // Nothing of either message file is left in the work directory.
  for (auto& e : std::filesystem::directory_iterator(getenv("QRX_TMP_DIR")))
    EXPECT_NE(e.path().filename().string().rfind("t4m", 0), 0u) << e.path();
}

TEST_F(SmtpSend, TextAndAttachmentMakeAMultipartMessage) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  EXITPARAM r = Put(std::string(kGateway) + "-to tester@example.org -attach data.csv -type text/csv -text Attached:",
                    "x;y\n");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_NE(Delivered(dovecot.Maildir())[0].find(
                "Content-Type: multipart/mixed; boundary=\"==:_-+-+-+.+.+-+-+-_:==\"\r\n"),
            std::string::npos);
  EXPECT_NE(Delivered(dovecot.Maildir())[0].find("Content-Type: text/csv; name=\"data.csv\"\r\n"),
            std::string::npos);
  EXPECT_EQ(Get("-attach -text"), "Attached:x;y\n");
  r = Put(std::string(kGateway) + "-to tester@example.org -attach d.txt -text T -boundary qrx-part", "z");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_NE(Delivered(dovecot.Maildir())[0].find("boundary=\"qrx-part\"\r\n"), std::string::npos);
  EXPECT_EQ(Get("-attach -text"), "Tz");
  // Every character MIME allows in a boundary, a blank among them.
  r = Put(std::string(kGateway) + "-to tester@example.org -attach d.txt -text T -boundary \"Az09'()+_,-./:=? end\"", "w");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_NE(Delivered(dovecot.Maildir())[0].find("boundary=\"Az09'()+_,-./:=? end\"\r\n"), std::string::npos);
  EXPECT_EQ(Get("-attach -text"), "Tw");
}

TEST_F(SmtpSend, RecipientsGetOneConnectionPerRunOfTheSameHost) {
  SmtpPeer peer({"127.0.0.2", "127.0.0.3"});
  const std::string to = "-from a@example.org -to u@[127.0.0.2] -to v@[127.0.0.3] -to w@[127.0.0.2] ";
  EXITPARAM r = Put(to, "hello");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_EQ(Flow(peer), (std::vector<std::string>{"CONNECT 127.0.0.2", "RCPT u@[127.0.0.2] 250", "DATA",
                                                  "CONNECT 127.0.0.3", "RCPT v@[127.0.0.3] 250", "DATA",
                                                  "CONNECT 127.0.0.2", "RCPT w@[127.0.0.2] 250", "DATA"}));
  EXPECT_EQ(peer.Count("HELO example.org"), 3);
  EXPECT_EQ(peer.Count("DATA"), 3);
  // Through a gateway: one connection, three recipients, one copy.
  SmtpPeer gateway({"127.0.0.4"});
  r = Put("-server 127.0.0.4 " + to, "hello");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_EQ(gateway.Count("CONNECT"), 1);
  EXPECT_EQ(gateway.Count("RCPT"), 3);
  EXPECT_EQ(gateway.Count("DATA"), 1);
}

// A mail domain is resolved whole, as long as RFC 5321 lets it be (here 190
// characters in labels of 62): a private hosts file names one peer for the
// full domain and another for the name its first 127 characters make, and
// the message reaches the first. The sender's domain reaches HELO whole too.
TEST_F(SmtpSend, ALongMailDomainReachesItsOwnHost) {
  if (!gNoMounts.empty()) GTEST_SKIP() << gNoMounts;
  const std::string full = std::string(62, 'd') + "." + std::string(62, 'e') + "." + std::string(61, 'f') + ".test";
  const std::string cut = full.substr(0, 127);
  const std::string hosts = tmp_ / "hosts";
  WriteFile(hosts, ReadFile("/etc/hosts") + "\n127.0.0.7 " + full + "\n127.0.0.8 " + cut + "\n");
  std::string why;
  auto over = ScopedMount::BindFile(hosts, "/etc/hosts", &why);
  ASSERT_NE(over, nullptr) << why;
  SmtpPeer peer({"127.0.0.7", "127.0.0.8"});
  EXITPARAM r = Put("-from lp@" + full + " -to lp@" + full, "hello");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_EQ(Flow(peer), (std::vector<std::string>{"CONNECT 127.0.0.7", "RCPT lp@" + full + " 250", "DATA"}))
      << Trace();
  EXPECT_EQ(peer.Count("HELO " + full), 1) << Trace();
}

TEST_F(SmtpSend, ARefusedRecipientGivesItsReplyAndTheRetryServesOnlyTheOthers) {
  SmtpPeer peer({"127.0.0.1"}, "", {"bad@example.org"});
  EXITPARAM r = Put(std::string(kGateway) + "-to good@example.org -to bad@example.org -to other@example.org",
                    "text", 2);
  EXPECT_EQ(r.nReturn, -550) << Message(r) << Trace();
  // The message names who has the mail already, then the refusal (a host
  // without the runtime's table shows its first 99 characters).
  EXPECT_EQ(Message(r).rfind("Sent to good@example.org, other@example.org; not sent to bad@example.org: 5.1.1 "
                             "<bad@example.org>",
                             0),
            0u)
      << Message(r);
  EXPECT_EQ(peer.Count("RCPT good@example.org 250"), 1);
  EXPECT_EQ(peer.Count("RCPT other@example.org 250"), 1);
  EXPECT_EQ(peer.Count("RCPT bad@example.org 550"), 2);
  EXPECT_EQ(peer.Count("DATA"), 1);
  EXPECT_NE(Trace().find("Cannot deliver to recipient #2 (bad@example.org)."), std::string::npos);
}

TEST_F(SmtpSend, ARetryThatServesTheLastRecipientAnswersOk) {
  SmtpPeer peer({"127.0.0.1"}, "", {"late@example.org"}, "", true);
  EXITPARAM r = Put(std::string(kGateway) + "-to early@example.org -to late@example.org", "text", 2);
  EXPECT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_EQ(Message(r), "OK");
  EXPECT_EQ(Flow(peer), (std::vector<std::string>{"CONNECT 127.0.0.1", "RCPT early@example.org 250",
                                                  "RCPT late@example.org 550", "DATA", "CONNECT 127.0.0.1",
                                                  "RCPT late@example.org 250", "DATA"}));
}

TEST_F(SmtpSend, RefusedDataUnservesThatConnectionOnly) {
  SmtpPeer accepting({"127.0.0.2"});
  SmtpPeer refusing({"127.0.0.3"}, "", {}, "body");
  EXITPARAM r = Put("-from a@example.org -to u@[127.0.0.2] -to v@[127.0.0.3]", "body", 2);
  EXPECT_EQ(r.nReturn, -554) << Message(r) << Trace();
  EXPECT_EQ(Message(r), "Sent to u@[127.0.0.2]; not sent to v@[127.0.0.3]: 5.7.1 Message content rejected");
  EXPECT_EQ(accepting.Count("DATA"), 1);
  EXPECT_EQ(refusing.Count("DATA"), 2);
}

TEST_F(SmtpSend, WithRollbackMailGoesOutOnlyOnASuccessfulCleanup) {
  SmtpPeer peer({"127.0.0.1"});
  for (const int mapResult : {-3, 0}) {
    EXITPARAM r = Put(std::string(kGateway) + "-to b@example.org", "held", 0, true);
    ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
    EXPECT_EQ(r.bCleanup, 1);
    EXPECT_NE(r.lpv, nullptr);
    EXPECT_EQ(peer.Count("CONNECT"), 0);
    r.nReturn = mapResult;
    host_.Call(ADAPTER_ROLE_PUT, &r);
    EXPECT_EQ(r.nReturn, 0) << Message(r);
    EXPECT_EQ(Message(r), "OK");
    EXPECT_EQ(peer.Count("DATA"), mapResult == 0 ? 1 : 0);
    if (mapResult != 0) {
      EXPECT_NE(Trace().find("Map execution failed with -3, data not sent."), std::string::npos) << Trace();
    }
  }
}

TEST_F(SmtpSend, CreateOnContentSendsNothingForAnEmptyCard) {
  SmtpPeer peer({"127.0.0.1"});
  cmd_ = std::string(kGateway) + "-to b@example.org";
  EXITPARAM r = CardRecord(cmd_.c_str(), false);
  r.wCleanupAction = EXITPARAM_ACTION_ONCONTENT;
  host_.Call(ADAPTER_ROLE_PUT, &r);
  EXPECT_EQ(r.nReturn, 1);
  EXPECT_EQ(Message(r), "No_data_provided__create_on_content_specified__no_data_sent.");
  EXPECT_EQ(peer.Count("CONNECT"), 0);
  // Without create-on-content an empty card is an empty message.
  r = Put(cmd_, "");
  EXPECT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_EQ(peer.Count("DATA"), 1);
}

TEST_F(SmtpSend, BlindCopiesAreNeverInTheMessage) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  EXITPARAM r = Put(std::string(kGateway) + "-to tester@example.org -bcc hidden@example.org", "x");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_EQ(peer.Count("RCPT hidden@example.org 250"), 1);
  // Raw data: the envelope comes from its headers, Bcc included, and the
  // Bcc header (folded here) leaves the message.
  r = Put("-server 127.0.0.1 -raw",
          "From: Alice <alice@example.org>\r\nTo: reader@example.org (Test), \"Doe, Jane\" <jane@example.org>\r\n"
          "Bcc: secret@example.org,\r\n  other@example.org\r\nSubject: raw\r\n\r\nraw body\r\n");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  for (const char* rcpt : {"RCPT reader@example.org 250", "RCPT jane@example.org 250",
                           "RCPT secret@example.org 250", "RCPT other@example.org 250"})
    EXPECT_EQ(peer.Count(rcpt), 1) << rcpt;
  EXPECT_EQ(peer.Count("MAIL alice@example.org"), 2);
  for (const std::string& m : Delivered(dovecot.Maildir())) {
    EXPECT_EQ(m.find("ecret@"), std::string::npos) << m;
    EXPECT_EQ(m.find("hidden@"), std::string::npos) << m;
    EXPECT_EQ(m.find("bcc"), std::string::npos) << m;
    EXPECT_EQ(m.find("Bcc"), std::string::npos) << m;
  }
  EXPECT_NE(Delivered(dovecot.Maildir())[1], "");
  EXPECT_NE(Delivered(dovecot.Maildir())[1].find("Subject: raw\r\n\r\nraw body\r\n"), std::string::npos);
}

TEST_F(SmtpSend, TheCheckersWarningsReachTheResultAndItsRefusalsStopTheSend) {
  SmtpPeer peer({"127.0.0.1"});
  const struct {
    std::string options, data;
    int code;
    std::string text;
    int sent;
  } cases[] = {
      {"-to b@example.org", std::string(81, 'L') + "\r\n" + std::string(80, 'k'), 80,
       "Warning! Line too long (over 80 characters): 'LLLLLLLLLL...'. It may be wrapped in transit.", 1},
      {"-to b@example.org", "caf\xc3\xa9 au lait", 8,
       "Warning! 8-bit data found in 'caf\xc3\xa9 au l...'. It may be corrupted in transit.", 1},
      {"-to b@example.org", std::string(80, 'e'), 0, "OK", 1},
      // Raw data with a date shorter than the placeholder, without -nodate.
      {"-raw", "From: a@example.org\r\nTo: b@example.org\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nx", -9,
       "Invalid date header:  must be long enough for 'Mon, 14 Apr 1997 14:27:26 (CDT) -0500'  (at least 38", 0},
      {"-raw -nodate", "From: a@example.org\r\nTo: b@example.org\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nx",
       0, "OK", 1},
      {"-raw", "From: a@example.org\r\nSubject: nobody\r\n\r\nx", -9,
       "No valid To, cc, or bcc headers found (must be at least one recipient).", 0},
  };
  int sent = 0;
  for (const auto& c : cases) {
    const std::string from = c.options.rfind("-raw", 0) == 0 ? "-server 127.0.0.1 " : kGateway;
    EXITPARAM r = Put(from + c.options, c.data);
    EXPECT_EQ(r.nReturn, c.code) << c.options << ": " << Message(r) << Trace();
    EXPECT_EQ(Message(r), c.text) << c.options;
    sent += c.sent;
    EXPECT_EQ(peer.Count("DATA"), sent) << c.options;
  }
  const std::string t = Trace();
  EXPECT_NE(t.find("No valid To, cc, or bcc headers found (must be at least one recipient)."), std::string::npos);
}

TEST_F(SmtpSend, HeaderLinesFromTheCardFollowTheAdaptersOwn) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  EXITPARAM r = Put(std::string(kGateway) + "-to tester@example.org -hdr+", "X-Order: 42\r\n\r\nbody line");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  std::string m = Delivered(dovecot.Maildir())[0];
  EXPECT_NE(m.find("MIME-Version: 1.0\r\nX-Order: 42\r\nContent-Type: text/plain\r\n"), std::string::npos) << m;
  EXPECT_EQ(Get(""), "body line\r\n");
  // No empty line: the header lines are not extracted, the text goes as it is.
  r = Put(std::string(kGateway) + "-to tester@example.org -hdr+", "X-Order: 43\r\nno end of headers");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_NE(Trace().find("Mapping failure: Header information does not terminate with a double '<CR><LF>' "
                         "character sequence."),
            std::string::npos);
  EXPECT_EQ(Get(""), "X-Order: 43\r\nno end of headers\r\n");
}

// How often each single header (RFC 5322 3.6, and MIME-Version) stands in
// a header block, by lower-case name; only those present.
std::map<std::string, int> SingleHeaderCounts(const std::string& block) {
  static const char* const kSingle[] = {"date", "from", "sender", "reply-to", "to", "cc", "bcc", "message-id",
                                        "in-reply-to", "references", "subject", "mime-version"};
  std::map<std::string, int> counts;
  for (size_t at = 0; at < block.size();) {
    size_t end = block.find("\r\n", at);
    if (end == std::string::npos) end = block.size();
    const std::string line = block.substr(at, end - at);
    const size_t colon = line.find(':');
    if (!line.empty() && line[0] != ' ' && line[0] != '\t' && colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      for (const char* single : kSingle)
        if (name == single) ++counts[name];
    }
    at = end + 2;
  }
  return counts;
}

// A message the send road writes holds each single header once: where the
// card's own header lines (-hdr+, or a raw message under -raw -header) hold
// one, that line is sent and the options' one left out; a subject the card
// gives as encoded words goes out as it is; a file name outside US-ASCII
// goes into name= and filename= as RFC 2231 encodes it (continued past 60
// characters) and is received back whole, while an ASCII name stays quoted.
TEST_F(SmtpSend, EachSingleHeaderOnceAndEightBitFileNamesEncoded) {
  const std::string longName = [] {
    std::string n;
    for (int i = 0; i < 40; ++i) n += "\xc3\x9c";
    return n + ".txt";
  }();
  const std::string rawMessage = "From: Raw <raw@example.org>\r\nSubject: raw subject\r\n"
                                 "Date: Mon, 14 Dec 2026 10:00:00 +0000 (UTC)\r\nMIME-Version: 1.0\r\n\r\nraw body\r\n";
  const struct {
    const char* name;
    std::string options, data;
    std::vector<std::string> lines;  // in the header block (a part's too)
    std::string received;            // by -attach -attname when not empty, else by the text
    std::vector<std::string> rcpt;   // the envelope's recipients
  } cases[] = {
      {"encoded-word subject", "-to tester@example.org -subject \"=?utf-8?B?w5xiZXJzaWNodA==?=\"", "x",
       {"Subject: =?utf-8?B?w5xiZXJzaWNodA==?=\r\n"}, "", {"tester@example.org"}},
      {"eight-bit file name", "-to tester@example.org -attach \xc3\x9c" "bersicht.txt", "data\r\n",
       {"Content-Type: application/octet-stream;\r\n name*=utf-8''%C3%9Cbersicht.txt\r\n",
        "Content-Disposition: attachment;\r\n filename*=utf-8''%C3%9Cbersicht.txt\r\n"},
       "X-Attachment-Name: \xc3\x9c" "bersicht.txt\r\n\r\ndata\r\n", {"tester@example.org"}},
      {"long eight-bit file name", "-to tester@example.org -attach " + longName, "data",
       {" filename*0*=utf-8''%C3%9C", " filename*1*=%C3%9C%C3%9C"}, "X-Attachment-Name: " + longName + "\r\n\r\ndata",
       {"tester@example.org"}},
      {"ASCII file name", "-to tester@example.org -attach report.txt", "data",
       {"Content-Type: application/octet-stream; name=\"report.txt\"\r\n",
        "Content-Disposition: attachment; filename=\"report.txt\"\r\n"},
       "X-Attachment-Name: report.txt\r\n\r\ndata", {"tester@example.org"}},
      {"-hdr+ Subject", "-to tester@example.org -subject Invoices -hdr+", "Subject: March\r\n\r\nbody",
       {"Subject: March\r\n"}, "", {"tester@example.org"}},
      {"-hdr+ From, To, Date", "-to tester@example.org -hdr+",
       "From: Carol <carol@example.org>\r\nTo: Dan <dan@example.org>\r\n"
       "Date: Mon, 14 Dec 2026 10:00:00 +0000 (UTC)\r\n\r\nbody",
       {"From: Carol <carol@example.org>\r\n", "To: Dan <dan@example.org>\r\n", "Date: "}, "",
       {"tester@example.org"}},
      {"-raw -header -from", "-to tester@example.org -raw -header", rawMessage,
       {"From: Raw <raw@example.org>\r\n", "Subject: raw subject\r\n", "To: tester@example.org\r\n"}, "",
       {"tester@example.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dovecot dovecot("tester", "secret");
    SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
    EXITPARAM r = Put(std::string(kGateway) + c.options, c.data);
    EXPECT_EQ(r.nReturn, 0) << Message(r) << Trace();
    const auto messages = Delivered(dovecot.Maildir());
    EXPECT_EQ(messages.size(), 1u);
    if (messages.size() != 1) continue;
    const std::string& m = messages[0];
    const std::string block = HeaderBlock(m);
    for (const auto& [name, count] : SingleHeaderCounts(block)) EXPECT_EQ(count, 1) << name << " in\n" << block;
    for (const std::string& line : c.lines) EXPECT_NE(m.find(line), std::string::npos) << line << " in\n" << m;
    // Header lines stay US-ASCII and within what SMTP carries.
    for (size_t at = 0, end; (end = block.find("\r\n", at)) != std::string::npos; at = end + 2) {
      EXPECT_LE(end - at, 78u) << block.substr(at, end - at);
      for (size_t i = at; i < end; ++i) {
        EXPECT_LT(static_cast<unsigned char>(block[i]), 0x80u) << block;
      }
    }
    EXPECT_EQ(peer.Count("MAIL alice@example.org"), 1);  // the envelope's sender is the option's
    for (const std::string& to : c.rcpt) EXPECT_EQ(peer.Count("RCPT " + to + " 250"), 1) << to;
    EXPECT_EQ(peer.Count("RCPT"), static_cast<int>(c.rcpt.size()));
    if (!c.received.empty()) {
      EXPECT_EQ(Get("-attach -attname"), c.received);
    }
  }
}

TEST_F(SmtpSend, ConcurrentSendsKeepTheirMessagesApart) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string cmd = std::string(kGateway) + "-to tester@example.org" + (i % 2 ? " -attach m.txt" : "");
        std::string data = "message " + std::to_string(t) + "-" + std::to_string(i);
        EXITPARAM r = CardRecord(cmd.c_str(), false);
        r.lpDataToApp = data.data();
        r.dwToLen = static_cast<uint32_t>(data.size());
        host_.Call(ADAPTER_ROLE_PUT, &r);
        if (r.nReturn != 0) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(peer.Count("DATA"), 40);
  // Each card arrived once, as its own message.
  std::string all;
  std::string data;
  do {
    data = Get("-attach -text");
    all += data + "|";
  } while (!data.empty());
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 5; ++i) {
      const std::string m = "message " + std::to_string(t) + "-" + std::to_string(i);
      EXPECT_NE(all.find(m), std::string::npos) << m;
      EXPECT_EQ(all.find(m), all.rfind(m)) << m;
    }
}

TEST_F(SmtpSend, AHostManagedInstanceSendsEachCardAndASharerContinuesOnItsConnection) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  const std::string cmdA = std::string(kGateway) + "-to tester@example.org -text A: -trace -v " + trace();
  const std::string cmdB = "127.0.0.1 -from bob@example.org -to tester@example.org";
  auto put = [&](EXITPARAM& r, std::string& data) {
    r.lpDataToApp = data.data();
    r.dwToLen = static_cast<uint32_t>(data.size());
    host_.Call(ADAPTER_ROLE_PUT, &r);
    EXPECT_EQ(r.nReturn, 0) << Message(r) << Trace();
  };
  auto [a, b] = SharedPair(cmdA, cmdB);
  std::string one = "one", two = "two", three = "three";
  put(a, one);
  put(a, two);
  EXPECT_EQ(peer.Count("QUIT"), 1) << "the second card closes the kept connection and opens its own";
  put(b, three);
  EXPECT_EQ(peer.Count("CONNECT"), 2) << "the sharer continues on the kept connection";
  EXPECT_EQ(peer.Count("DATA"), 3);
  EXPECT_EQ(peer.Count("MAIL bob@example.org"), 1);
  EXPECT_EQ(b.lpAdaptParms, nullptr) << "an instance on another's connection is released after its send";
  a.bCleanup = 1;
  host_.Call(ADAPTER_ROLE_CONNECT, &a);
  EXPECT_EQ(a.nReturn, 0) << Message(a);
  EXPECT_EQ(peer.Count("QUIT"), 2) << "the clean-up closes the kept connection";
  // Each card went as its own message, after the same -text.
  EXPECT_EQ(Get(""), "A:one\r\n");
  EXPECT_EQ(Get(""), "A:two\r\n");
  EXPECT_EQ(Get(""), "three\r\n");
}

TEST_F(SmtpSend, TheKeptConnectionOutlivesAnOwnerThatEndsBeforeItsSharer) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  const std::string cmdA = std::string(kGateway) + "-to tester@example.org -trace -v " + trace();
  const std::string cmdB = "127.0.0.1 -from bob@example.org -to tester@example.org";
  auto [a, b] = SharedPair(cmdA, cmdB);
  std::string one = "one", two = "two";
  a.lpDataToApp = one.data();
  a.dwToLen = 3;
  host_.Call(ADAPTER_ROLE_PUT, &a);
  ASSERT_EQ(a.nReturn, 0) << Message(a) << Trace();
  a.bCleanup = 1;
  host_.Call(ADAPTER_ROLE_CONNECT, &a);
  EXPECT_EQ(a.nReturn, 0) << Message(a);
  EXPECT_EQ(peer.Count("QUIT"), 0) << "the sharer still uses the connection";
  b.lpDataToApp = two.data();
  b.dwToLen = 3;
  host_.Call(ADAPTER_ROLE_PUT, &b);
  EXPECT_EQ(b.nReturn, 0) << Message(b);
  EXPECT_EQ(peer.Count("CONNECT"), 1);
  EXPECT_EQ(peer.Count("QUIT"), 1) << "the last user closes the connection";
  EXPECT_EQ(Get(""), "one\r\n");
  EXPECT_EQ(Get(""), "two\r\n");
}

// Command lines can be built from card data, so option values may carry
// line breaks. None may start another SMTP command or another header: an
// address or a name has its control characters blanked, a subject is
// folded, and a boundary or a content type is refused before any
// connection.
TEST_F(SmtpSend, LineBreaksInOptionValuesStartNoCommandAndNoHeader) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  // The injected recipient never reaches the server as a command of its own.
  EXITPARAM r = Put("-server 127.0.0.1 -timeout 20 -from alice@example.org "
                    "-to -addr \"alice@example.test>\r\nRCPT TO:<bob@example.test\"",
                    "x");
  EXPECT_NE(r.nReturn, 0) << Message(r);
  EXPECT_NE(r.nReturn, -250) << "the dialogue fell out of step: " << Message(r);
  EXPECT_EQ(peer.Count("RCPT bob@example.test"), 0) << Trace();
  EXPECT_EQ(peer.Count("DATA"), 0);
  // Header values: delivered with no header of their own.
  const struct {
    const char* options;
    const char* expect;  // in the delivered message, unfolded
  } delivered[] = {
      {"-to tester@example.org -subject \"hello\r\nX-Injected: 1\"", "Subject: hello X-Injected: 1\r\n"},
      {"-to tester@example.org -subject \"two\r\n\r\n\tlines\r\n\"", "Subject: two\tlines\r\n"},
      {"-to -addr tester@example.org \"Bob\r\nX-Injected: 2\"", "To: \"Bob  X-Injected: 2\" <tester@example.org>"},
      {"-to tester@example.org -cc -addr carol@example.org \"Carol\nX-Injected: 3\"",
       "cc: \"Carol X-Injected: 3\" <carol@example.org>"},
      {"-to tester@example.org -attach \"a.txt\r\nX-Injected: 4\"", "filename=\"a.txt  X-Injected: 4\""},
  };
  for (const auto& c : delivered) {
    for (auto& e : std::filesystem::directory_iterator(dovecot.Maildir() + "/new")) std::filesystem::remove(e);
    r = Put(std::string(kGateway) + c.options, "body");
    ASSERT_EQ(r.nReturn, 0) << c.options << ": " << Message(r) << Trace();
    const auto messages = Delivered(dovecot.Maildir());
    ASSERT_EQ(messages.size(), 1u) << c.options;
    const std::string& m = messages[0];
    EXPECT_EQ(("\n" + m).find("\nX-Injected"), std::string::npos) << c.options << " gave\n" << m;
    std::string unfolded = m;
    for (size_t at; (at = unfolded.find("\r\n ")) != std::string::npos;) unfolded.erase(at, 2);
    for (size_t at; (at = unfolded.find("\r\n\t")) != std::string::npos;) unfolded.erase(at, 2);
    EXPECT_NE(unfolded.find(c.expect), std::string::npos) << c.options << " gave\n" << m;
  }
  // Values written as they are into MIME lines are refused, and nothing is sent.
  const int connects = peer.Count("CONNECT");
  // A boundary outside what MIME allows (1 to 70 letters, digits, blanks and
  // '()+_,-./:=? with no blank last) would break the Content-Type line or the
  // delimiter lines.
  for (const char* options : {"-to tester@example.org -attach a.txt -text T -boundary \"b\r\nX-Injected: 5\"",
                              "-to tester@example.org -attach a.txt -type \"text/plain\nX-Injected: 6\"",
                              "-to tester@example.org -attach a.txt -text T -boundary \"b\"\"; x=\"\"y\"",
                              "-to tester@example.org -attach a.txt -text T -boundary \"ends in a blank \"",
                              "-to tester@example.org -attach a.txt -text T -boundary b@c",
                              "-to tester@example.org -attach a.txt -text T -boundary "
                              "a123456789b123456789c123456789d123456789e123456789f123456789g123456789h"}) {
    r = Put(std::string(kGateway) + options, "body");
    EXPECT_EQ(r.nReturn, -103) << options << ": " << Message(r);
    EXPECT_NE(Message(r).find("refused"), std::string::npos) << Message(r);
  }
  EXPECT_EQ(peer.Count("CONNECT"), connects);
}

// The top-level -addr names a To recipient by its address alone.
TEST_F(SmtpSend, TheTopLevelAddressIsARecipient) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  EXITPARAM r = Put(std::string(kGateway) + "-addr tester@example.org", "x");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_EQ(peer.Count("RCPT tester@example.org 250"), 1);
  EXPECT_NE(Trace().find("Recipient #1 is tester@example.org."), std::string::npos) << Trace();
  EXPECT_EQ(Get(""), "x\r\n");
}

// The address form of the card reference: -addr and -name are sub-options
// of -from, -to, -cc and -bcc, before or after the name. Each address goes
// out in its own header, and a blind copy is in none, however it is written.
TEST_F(SmtpSend, AddressSubOptionsStayWithTheirGroupAndBlindCopiesStayBlind) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  const struct {
    const char* options;
    const char* from;
    const char* to;
  } cases[] = {
      {"-from -addr sender@example.test -name SenderP -to -addr tester@example.org -name RcptOne "
       "-cc -addr cc1@example.test -bcc -addr hidden@example.test -subject Leak -server 127.0.0.1",
       "From: \"SenderP\" <sender@example.test>\r\n", "To: \"RcptOne\" <tester@example.org>\r\n"},
      {"-server 127.0.0.1 -from -ad sender@example.test SenderP -to -ad tester@example.org RcptOne "
       "-cc -ad cc1@example.test -bcc Hidden -addr hidden@example.test -subject Leak",
       "From: \"SenderP\" <sender@example.test>\r\n", "To: \"RcptOne\" <tester@example.org>\r\n"},
      {"-server 127.0.0.1 -bcc -nm Hidden -ad hidden@example.test -from sender@example.test -cc cc1@example.test "
       "-to -ad tester@example.org -subject Leak",
       "From: sender@example.test\r\n", "To: tester@example.org\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const int before = peer.Count("RCPT hidden@example.test 250");
    EXITPARAM r = Put(c.options, "x");
    ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
    EXPECT_EQ(peer.Count("RCPT hidden@example.test 250"), before + 1);
    const auto messages = Delivered(dovecot.Maildir());
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(Get(""), "x\r\n") << "received back, which empties the maildrop";
    const std::string h = HeaderBlock(messages[0]);
    EXPECT_NE(h.find(c.from), std::string::npos) << h;
    EXPECT_NE(h.find(c.to), std::string::npos) << h;
    EXPECT_NE(h.find("cc: cc1@example.test\r\n"), std::string::npos) << h;
    EXPECT_EQ(messages[0].find("hidden"), std::string::npos) << messages[0];
    EXPECT_EQ(messages[0].find("Hidden"), std::string::npos) << messages[0];
    EXPECT_EQ(h.find("\"-"), std::string::npos) << "no option word became a name: " << h;
  }
  EXPECT_EQ(peer.Count("RCPT tester@example.org 250"), 3);
  EXPECT_EQ(peer.Count("RCPT cc1@example.test 250"), 3);
}

// The card reference (docs/watches-and-cards.md) tried as written: its
// sending example, and each address form it names, against the SMTP peer.
TEST_F(SmtpSend, TheCardReferencesSendingFormsWorkAsWritten) {
  const std::string doc = ReadFile(SourceDir() + "/docs/watches-and-cards.md");
  auto spanAfter = [&](const std::string& marker) {
    const size_t at = doc.find(marker);
    if (at == std::string::npos) return std::string();
    const size_t open = doc.find('`', at + marker.size());
    const size_t close = doc.find('`', open + 1);
    std::string span = doc.substr(open + 1, close - open - 1);
    std::replace(span.begin(), span.end(), '\n', ' ');
    return span;
  };
  std::string example = spanAfter("A sending\ncard's command line, for example");
  ASSERT_NE(example.find("-bcc -addr audit@example.com"), std::string::npos) << example;
  example.replace(example.find("mail.example.com"), 16, "127.0.0.1");
  // The address forms, each in its own backquotes in the paragraph on them.
  const size_t from = doc.find("The address options `-to`");
  const std::string paragraph = doc.substr(from, doc.find("\n\n", from) - from);
  std::vector<std::string> forms;
  for (size_t at = paragraph.find('`'); at != std::string::npos;) {
    const size_t end = paragraph.find('`', at + 1);
    std::string span = paragraph.substr(at + 1, end - at - 1);
    std::replace(span.begin(), span.end(), '\n', ' ');
    if (span.rfind("-to ", 0) == 0 || span.rfind("-bcc ", 0) == 0) forms.push_back(span);
    at = paragraph.find('`', end + 1);
  }
  ASSERT_EQ(forms.size(), 6u) << paragraph;

  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  auto send = [&](const std::string& options) {
    EXITPARAM r = Put(options, "report\r\n");
    EXPECT_EQ(r.nReturn, 0) << Message(r) << Trace();
    const auto messages = Delivered(dovecot.Maildir());
    EXPECT_EQ(messages.size(), 1u);
    EXPECT_EQ(Get(""), "report\r\n");
    return messages.empty() ? std::string() : messages[0];
  };
  std::string m = send(example);
  for (const char* line : {"From: \"Sales desk\" <sales@example.com>\r\n", "To: \"Ann Lee\" <ann@example.com>\r\n",
                           "cc: bob@example.com\r\n", "Subject: Daily report\r\n"})
    EXPECT_NE(m.find(line), std::string::npos) << line << " in\n" << m;
  EXPECT_EQ(m.find("audit@"), std::string::npos) << m;
  EXPECT_EQ(peer.Count("RCPT audit@example.com 250"), 1);
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    // Every address the form names is a recipient besides tester.
    std::vector<std::string> addresses;
    std::string word;
    for (char c : form + " ") {
      if (c != ' ') word += c;
      else if (word.find('@') != std::string::npos) addresses.push_back(word), word.clear();
      else word.clear();
    }
    const int rcpts = peer.Count("RCPT");
    std::vector<int> before;
    for (const std::string& a : addresses) before.push_back(peer.Count("RCPT " + a + " 250"));
    m = send(std::string(kGateway) + "-to tester@example.org " + form);
    EXPECT_EQ(peer.Count("RCPT"), rcpts + 1 + static_cast<int>(addresses.size()));
    for (size_t k = 0; k < addresses.size(); ++k) {
      const std::string& a = addresses[k];
      EXPECT_EQ(peer.Count("RCPT " + a + " 250"), before[k] + 1) << a;
      if (form.rfind("-bcc", 0) == 0) {
        EXPECT_EQ(m.find(a), std::string::npos) << m;
      } else {
        EXPECT_NE(m.find(a), std::string::npos) << m;
      }
    }
    if (form.rfind("-bcc", 0) == 0) {
      EXPECT_EQ(m.find("Audit"), std::string::npos) << m;
    }
  }
}

// Every recipient a send card names is reached, as it is written, or the
// card is refused with -103 and a reason naming the option: a second -addr
// adds a recipient, a blind copy given as an address keeps its -addr, the
// whole command is read, addresses up to what RFC 5321 allows go out whole,
// names are never cut, -raw -header works, 8-bit names and subjects go out
// as encoded words, and no header line but Date and X-Mailer ends in blanks.
TEST_F(SmtpSend, EveryRecipientNamedIsReachedOrTheCardIsRefusedWithTheReason) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  auto tos = [](int from, int n) {
    std::string s;
    for (int i = from; i < from + n; ++i) s += "-to t" + std::to_string(i) + "@e.t ";
    return s;
  };
  auto rcpts = [](int from, int n) {
    std::vector<std::string> v;
    for (int i = from; i < from + n; ++i) v.push_back("t" + std::to_string(i) + "@e.t");
    return v;
  };
  const std::string local64(64, 'l'), domain187 = std::string(183, 'd') + ".e.t";
  const std::string long252 = local64 + "@" + domain187;               // 252: fits
  const std::string long283 = local64 + "@" + std::string(214, 'd') + ".e.t";  // 283: over
  const std::string local65 = std::string(65, 'l') + "@e.t";
  const std::string name255(255, 'N');
  const std::string rawMessage = "From: raw@e.t\r\nTo: r@e.t\r\nSubject: Raw\r\n\r\nraw body\r\n";
  const struct Row {
    std::string options;
    std::string data;
    int code;                             // 0 sent, else the refusal
    std::string reason;                   // part of the result text
    std::vector<std::string> rcpt;        // envelope recipients, in order
    std::vector<std::string> present;     // in the message
    std::vector<std::string> absent;      // nowhere in the message
  } rows[] = {
      {"-to -addr t1@e.t -name \"T One\" -addr t2@e.t", "x", 0, "OK", {"t1@e.t", "t2@e.t"},
       {"To: \"T One\" <t1@e.t>,\r\n  t2@e.t\r\n"}, {}},
      {"-to r@e.t -cc -addr c1@e.t -name \"C One\" -addr c2@e.t", "x", 0, "OK", {"r@e.t", "c1@e.t", "c2@e.t"},
       {"cc: \"C One\" <c1@e.t>,\r\n  c2@e.t\r\n"}, {}},
      {"-to r@e.t -bcc -addr b1@e.t -name B -addr b2@e.t", "x", 0, "OK", {"r@e.t", "b1@e.t", "b2@e.t"},
       {"To: r@e.t\r\n"}, {"b1@", "b2@"}},
      {"-bcc boss@e.t -addr team@e.t -to r@e.t", "x", 0, "OK", {"r@e.t", "team@e.t", "boss@e.t"},
       {"To: r@e.t\r\n"}, {"boss@", "team@"}},
      {"-to r@e.t -addr a1@e.t -addr a2@e.t", "x", 0, "OK", {"r@e.t", "a1@e.t", "a2@e.t"},
       {"To: r@e.t,\r\n  a1@e.t,\r\n  a2@e.t\r\n"}, {}},
      {"-from -addr f1@e.t -name F -addr f2@e.t -to r@e.t", "x", -103,
       "Option -from refused: a message has one originator, and 2 were given.", {}, {}, {}},
      {tos(0, 48) + "-bcc audit@e.t -subject CUT", "x", 0, "OK",
       [&] { auto v = rcpts(0, 48); v.push_back("audit@e.t"); return v; }(), {"Subject: CUT\r\n"}, {"audit@"}},
      {tos(0, 100), "x", 0, "OK", rcpts(0, 100), {"t99@e.t\r\n"}, {}},
      // An option's name inside a quoted value is the value's text: the
      // words after it stay options, and the card's data stays its data.
      {"-to r@e.t -subject \"see -echo above\" -bcc audit@e.t", "card data", 0, "OK", {"r@e.t", "audit@e.t"},
       {"Subject: see -echo above\r\n", "\r\n\r\ncard data"}, {"audit@"}},
      {tos(0, 101), "x", -103, "Option -to refused: it holds up to 100 values", {}, {}, {}},
      // One -to naming 150 addresses: the refusal names the limit on values,
      // not on how often -to was written.
      {"-to" + [] { std::string a; for (int i = 0; i < 150; ++i) a += " -addr t" + std::to_string(i) + "@e.t"; return a; }(),
       "x", -103, "Option -to refused: it holds up to 100 values (each of its occurrences and each repeat", {}, {}, {}},
      // A mailbox named twice (the same -to, or -to and -bcc, the domain in
      // another case) gets one RCPT and one copy.
      {"-to r@e.t -to r@e.t -bcc r@E.T -cc c@e.t", "x", 0, "OK", {"r@e.t", "c@e.t"}, {"To: r@e.t,\r\n  r@e.t\r\n"}, {}},
      {"-to r@e.t -timeout 30s", "x", -103,
       "Option -timeout refused: '30s' is not a whole number of seconds from 0 to 999999.", {}, {}, {}},
      {"-to " + long252, "x", 0, "OK", {long252}, {"To: " + long252 + "\r\n"}, {}},
      {"-to -addr " + long283, "x", -103, "Option -addr refused: its value is 283 characters, over the limit of 255.",
       {}, {}, {}},
      {"-to " + local65, "x", -103, "Option -to refused: the address", {}, {}, {}},
      {"-to -addr r@e.t -name " + name255, "x", 0, "OK", {"r@e.t"}, {"\"" + name255 + "\" <r@e.t>"}, {}},
      {"-to -addr r@e.t -name " + std::string(300, 'N'), "x", -103,
       "Option -name refused: its value is 300 characters, over the limit of 255.", {}, {}, {}},
      {"-to -addr r@e.t -name \"A \"\" <evil@e.t>, \"\"B\"", "x", 0, "OK", {"r@e.t"},
       {"To: \"A \\\" <evil@e.t>, \\\"B\" <r@e.t>\r\n"}, {}},
      {"-raw -header", rawMessage, 0, "OK", {"r@e.t"},
       {"X-Mailer: Ornek Solvane Brevane ", "\r\nFrom: raw@e.t\r\nTo: r@e.t\r\nSubject: Raw\r\n\r\nraw body\r\n"},
       {"From: \r\n", "Subject: Message"}},
      {"-raw -subject S", rawMessage, -103, "RAW specified with -subject.", {}, {}, {}},
      // A group names its members only: the empty one is no recipient (its
      // name never becomes a RCPT that the server refuses after the blind
      // copy was served), and a group's members are reached.
      {"-raw", "From: raw@e.t\r\nTo: undisclosed-recipients:;\r\nBcc: b@e.t\r\n\r\nbody\r\n", 0, "OK", {"b@e.t"},
       {"To: undisclosed-recipients:;\r\n"}, {"b@e.t"}},
      {"-raw", "From: raw@e.t\r\nTo: Team: t1@e.t, \"Two, T\" <t2@e.t>;, r@e.t\r\n\r\nbody\r\n", 0, "OK",
       {"t1@e.t", "t2@e.t", "r@e.t"}, {"To: Team: t1@e.t"}, {}},
      // Raw headers: a long display name stays the message's own text and
      // its address is reached; an address over RFC 5321's limits refuses
      // the message rather than going out cut.
      {"-raw", "From: raw@e.t\r\nTo: \"" + name255 + name255 + "\" <r@e.t>\r\n\r\nbody\r\n", 0, "OK", {"r@e.t"},
       {name255 + name255 + "\" <r@e.t>\r\n"}, {}},

      {"-from -addr a@e.t -name \"J\xc3\xbcrgen M\xc3\xbcller\" -to r@e.t -subject \"Gr\xc3\xbc\xc3\x9f"
       "e aus K\xc3\xb6ln\"",
       "x", 0, "OK", {"r@e.t"},
       {"From: =?utf-8?B?SsO8cmdlbiBNw7xsbGVy?= <a@e.t>\r\n", "Subject: =?utf-8?B?R3LDvMOfZSBhdXMgS8O2bG4=?=\r\n"},
       {"\xc3"}},
      // 8-bit text is sent with the warning the reference names, and its
      // part says its charset.
      {"-to r@e.t", "Gr\xc3\xbc\xc3\x9f" "e\r\n", 8, "8-bit data found", {"r@e.t"},
       {"Content-Type: text/plain; charset=utf-8\r\n"}, {}},
      // Last, so that the trace after the table is its own: a checker's
      // refusal answers with its own reason and the trace says it too.
      {"-raw", "From: raw@e.t\r\nTo: r@e.t, " + local65 + "\r\n\r\nbody\r\n", -9, "has a local part of 65", {}, {},
       {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options.substr(0, 200));
    for (auto& e : std::filesystem::directory_iterator(dovecot.Maildir() + "/new")) std::filesystem::remove(e.path());
    const size_t before = peer.Events().size();
    // Rows of their own sender or of raw data name no gateway sender.
    const bool own = row.options.rfind("-raw", 0) == 0 || row.options.rfind("-from", 0) == 0;
    EXITPARAM r = Put((own ? "-server 127.0.0.1 " : std::string(kGateway)) + row.options, row.data);
    EXPECT_EQ(r.nReturn, row.code) << Message(r);
    EXPECT_NE(Message(r).find(row.reason), std::string::npos) << Message(r);
    const std::vector<std::string> events = peer.Events();
    std::vector<std::string> got;
    for (size_t i = before; i < events.size(); ++i)
      if (events[i].rfind("RCPT ", 0) == 0) got.push_back(events[i].substr(5, events[i].rfind(' ') - 5));
    EXPECT_EQ(got, row.rcpt);
    const auto messages = Delivered(dovecot.Maildir());
    if (messages.size() != (row.code >= 0 ? 1u : 0u)) {
      ADD_FAILURE() << messages.size() << " messages delivered";
      continue;
    }
    if (messages.empty()) continue;
    const std::string& m = messages[0];
    for (const std::string& part : row.present) EXPECT_NE(m.find(part), std::string::npos) << part << " in\n" << m;
    for (const std::string& part : row.absent) EXPECT_EQ(m.find(part), std::string::npos) << part << " in\n" << m;
    const std::string h = HeaderBlock(m);
    EXPECT_EQ(LinesEndingInABlank(h), "") << "a header line ends in a blank:\n" << h;
    if (row.options != "-raw") {
      EXPECT_NE(h.find("Date: "), std::string::npos) << h;
    }
  }
  EXPECT_NE(Trace().find("Message refused: the address '" + local65.substr(0, 40) + "...' has a local part of 65"),
            std::string::npos)
      << Trace();
}

// A long subject outside US-ASCII goes out as encoded words of at most 75
// characters, each on a line of its own, and reads back as it was given.
TEST_F(SmtpSend, ALongEightBitSubjectIsFoldedIntoEncodedWords) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  std::string subject = "\xe2\x82\xac";
  for (int i = 0; i < 40; ++i) subject += " \xc3\xa4\xe2\x82\xac";  // blank, a-umlaut, euro sign
  EXITPARAM r = Put(std::string(kGateway) + "-to r@e.t -subject \"" + subject + "\"", "x");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  const auto messages = Delivered(dovecot.Maildir());
  ASSERT_EQ(messages.size(), 1u);
  const std::string h = HeaderBlock(messages[0]);
  const size_t at = h.find("Subject: ");
  ASSERT_NE(at, std::string::npos) << h;
  std::string decoded;
  int words = 0;
  for (size_t line = at; line < h.size();) {
    const size_t end = h.find("\r\n", line);
    const std::string text = h.substr(line, end - line);
    if (line != at && text[0] != ' ') break;
    const size_t open = text.find("=?utf-8?B?");
    ASSERT_NE(open, std::string::npos) << text;
    const std::string word = text.substr(open);
    EXPECT_LE(word.size(), 75u) << word;
    ASSERT_EQ(word.substr(word.size() - 2), "?=") << word;
    const std::string b64 = word.substr(10, word.size() - 12);
    ASSERT_EQ(b64.size() % 4, 0u) << b64;
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    unsigned bits = 0;
    int held = 0;
    for (char c : b64) {
      if (c == '=') break;
      const size_t v = kAlphabet.find(c);
      ASSERT_NE(v, std::string::npos) << b64;
      bits = (bits << 6) | static_cast<unsigned>(v);
      held += 6;
      if (held >= 8) {
        held -= 8;
        decoded += static_cast<char>((bits >> held) & 0xff);
      }
    }
    ++words;
    line = end + 2;
  }
  EXPECT_GT(words, 1);
  EXPECT_EQ(decoded, subject);
}

// An option whose value is missing (the line ends, or an option follows) is
// refused, named as it was written, before anything is sent: every SMTP
// option that needs a value, long and short (-text, -attach, -trace and the
// like take theirs optionally).
TEST_F(SmtpSend, EveryOptionWithoutItsValueIsRefusedByName) {
  SmtpPeer peer({"127.0.0.1"});
  const std::pair<const char*, const char*> options[] = {
      {"-login", "-l"},      {"-user", "-u"},     {"-pass", "-p"},   {"-subject", "-sub"},
      {"-boundary", "-bnd"}, {"-type", "-ty"},    {"-server", "-svr"}, {"-to", "-to"},
      {"-cc", "-cc"},        {"-bcc", "-bcc"},    {"-from", "-from"}, {"-addr", "-ad"},
      {"-proto", "-pr"},     {"-timeout", "-timeout"}};
  for (const auto& [name, shortName] : options) {
    for (const char* word : {name, shortName}) {
      for (const std::string& after : {std::string(" -nodate"), std::string("")}) {
        const std::string line = std::string(kGateway) + "-to tester@example.org " + word + after;
        SCOPED_TRACE(line);
        EXITPARAM r = Put(line, "x");
        EXPECT_EQ(r.nReturn, -103) << Message(r);
        EXPECT_NE(Message(r).find(std::string("Option ") + word + " refused: its value is missing"),
                  std::string::npos)
            << Message(r);
      }
    }
  }
  EXPECT_EQ(peer.Count("CONNECT"), 0) << "nothing was sent";
}

// Card data is bytes of its length: a NUL inside a text card is data, the
// composer then encodes the text as Base64, and it is received back whole;
// with -raw the message goes out as it is, NUL and all.
TEST_F(SmtpSend, ACardWithANulIsSentWhole) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  const std::string card("NUL inside \0 here\nand after!\n", 30);
  ASSERT_EQ(card.size(), 30u);
  EXITPARAM r = Put(std::string(kGateway) + "-to tester@example.org", card);
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  const std::string sent = Delivered(dovecot.Maildir())[0];
  EXPECT_NE(sent.find("Content-Transfer-Encoding: base64\r\n"), std::string::npos) << sent;
  EXPECT_EQ(Get(""), card);
  const std::string raw = std::string("From: alice@example.org\r\nTo: tester@example.org\r\nSubject: raw\r\n\r\n") + card;
  r = Put("-server 127.0.0.1 -raw", raw);
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  const std::string rawSent = Delivered(dovecot.Maildir())[0];
  EXPECT_NE(rawSent.find(std::string("\r\n\r\nNUL inside \0 here", 21)), std::string::npos) << rawSent;
  EXPECT_NE(rawSent.find("and after!"), std::string::npos) << rawSent;
}

// A trace or audit file named without a folder goes beside the map, where
// the default one goes, never into the folder the server runs in; a full
// path stays as given.
TEST_F(SmtpSend, ARelativeTraceOrAuditNameIsBesideTheMap) {
  SmtpPeer peer({"127.0.0.1"});
  const std::string maps = tmp_ / "maps";
  std::filesystem::create_directories(maps + "/logs");
  const std::string mapPath = maps + "/send.qmc";
  const std::string absolute = tmp_ / "abs.trc";
  const struct {
    std::string options;
    std::string file;
  } cases[] = {{"-trace rel1.trc", maps + "/rel1.trc"},
               {"-trace -v logs/rel2.trc", maps + "/logs/rel2.trc"},
               {"-t -nm rel3.trc", maps + "/rel3.trc"},
               {"-audit rel4.log", maps + "/rel4.log"},
               {"-trace " + absolute, absolute}};
  const std::string cwd = std::filesystem::current_path();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string cmd = std::string(kGateway) + "-to tester@example.org " + c.options;
    EXITPARAM r = CardRecord(cmd.c_str(), false, mapPath.c_str());
    std::string data = "x";
    r.lpDataToApp = data.data();
    r.dwToLen = 1;
    host_.Call(ADAPTER_ROLE_PUT, &r);
    EXPECT_EQ(r.nReturn, 0) << Message(r);
    EXPECT_TRUE(FileExists(c.file));
    const std::string stray = cwd + "/" + std::filesystem::path(c.file).filename().string();
    EXPECT_FALSE(FileExists(stray)) << stray;
    std::filesystem::remove(stray);
  }
}

// The work directory's option file (the map directory's too when the card
// has none) reaches both option passes of a send. A kept local copy of a
// text message is a file in the work directory; without one nothing is left
// there.
TEST_F(SmtpSend, AWorkDirectoryOptionFileAppliesAndOnlyKeptMessagesStayThere) {
  SmtpPeer peer({"127.0.0.1"});
  const std::string work = getenv("QRX_TMP_DIR");
  const std::string ini = work + "/t4email.ini";
  WriteFile(ini, "-cc carol@example.org\n");
  auto messageFiles = [&] {
    std::vector<std::string> found;
    for (auto& e : std::filesystem::directory_iterator(work))
      if (e.path().filename().string().rfind("t4m", 0) == 0) found.push_back(e.path());
    return found;
  };
  EXITPARAM r = Put(std::string(kGateway) + "-to tester@example.org", "first\r\n");
  unlink(ini.c_str());
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  EXPECT_EQ(peer.Count("RCPT carol@example.org 250"), 1);
  EXPECT_EQ(peer.Count("RCPT tester@example.org 250"), 1);
  EXPECT_TRUE(messageFiles().empty());

  r = Put(std::string(kGateway) + "-to tester@example.org -keep -local", "kept body\r\n");
  ASSERT_EQ(r.nReturn, 0) << Message(r) << Trace();
  const std::vector<std::string> kept = messageFiles();
  ASSERT_EQ(kept.size(), 1u) << Trace();
  const std::string text = ReadFile(kept[0]);
  unlink(kept[0].c_str());
  EXPECT_NE(text.find("To: tester@example.org"), std::string::npos) << text;
  EXPECT_NE(text.find("kept body"), std::string::npos) << text;
  EXPECT_NE(Trace().find("Data in " + kept[0] + " kept."), std::string::npos) << Trace();
}

// An option file is read whole, however many options it holds: the options
// past its first 2 KiB (a blind copy, the subject) are as much the card's as
// the first ones. One too large to be read whole refuses the card, naming the
// file and the limit, and nothing goes out, whether the file is the card's
// `@file` or the work directory's t4email.ini.
TEST_F(SmtpSend, AnOptionFileIsReadWholeOrRefusesTheCard) {
  Dovecot dovecot("tester", "secret");
  SmtpPeer peer({"127.0.0.1"}, dovecot.Maildir());
  std::string options = std::string(kGateway) + "\n";
  std::vector<std::string> rcpt;
  for (int i = 0; i < 48; ++i) {
    rcpt.push_back("t" + std::to_string(i) + "@e.t");
    options += "-to " + rcpt.back() + "  # recipient " + std::to_string(i) + " of the daily list\n";
  }
  options += "# " + std::string(1500, '=') + "\n-bcc audit@e.t -subject KEPT\n";
  rcpt.push_back("audit@e.t");
  ASSERT_GT(options.size(), 2048u);
  const std::string file = tmp_ / "send.opt";
  WriteFile(file, options);
  cmd_ = "@" + file;
  EXITPARAM r = CardRecord(cmd_.c_str(), false);
  data_ = "x";
  r.lpDataToApp = data_.data();
  r.dwToLen = 1;
  host_.Call(ADAPTER_ROLE_PUT, &r);
  ASSERT_EQ(r.nReturn, 0) << Message(r);
  std::vector<std::string> got;
  for (const std::string& e : peer.Events())
    if (e.rfind("RCPT ", 0) == 0) got.push_back(e.substr(5, e.rfind(' ') - 5));
  EXPECT_EQ(got, rcpt);
  const auto messages = Delivered(dovecot.Maildir());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find("Subject: KEPT\r\n"), std::string::npos) << HeaderBlock(messages[0]);
  EXPECT_EQ(messages[0].find("audit@"), std::string::npos) << HeaderBlock(messages[0]);

  // Over the limit: refused, as the card's file and as the work directory's.
  const std::string ini = std::string(getenv("QRX_TMP_DIR")) + "/t4email.ini";
  const std::string huge = "-cc c@e.t\n# " + std::string(1 << 20, '=') + "\n";
  for (const bool asIni : {false, true}) {
    SCOPED_TRACE(asIni ? "t4email.ini" : "@file");
    const std::string where = asIni ? ini : file;
    WriteFile(where, huge);
    const size_t before = peer.Events().size();
    std::filesystem::remove(trace());
    r = asIni ? Put(std::string(kGateway) + "-to t@e.t", "x") : [&] {
      cmd_ = "@" + file;
      EXITPARAM card = CardRecord(cmd_.c_str(), false);
      card.lpDataToApp = data_.data();
      card.dwToLen = 1;
      host_.Call(ADAPTER_ROLE_PUT, &card);
      return card;
    }();
    if (asIni) unlink(ini.c_str());
    EXPECT_EQ(r.nReturn, -103) << Message(r);
    EXPECT_NE(Message(r).find("Option file '" + where + "' refused: it is over 1048576 bytes"), std::string::npos)
        << Message(r);
    EXPECT_EQ(peer.Events().size(), before);
  }
}

}  // namespace
}  // namespace qrx::test
