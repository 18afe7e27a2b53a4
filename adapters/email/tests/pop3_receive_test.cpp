// Receiving mail by POP3 through libt4email.so, bound by name as the engine
// does: logins (USER/PASS, APOP, the fallback between them), the card layout
// with header block, filters and attachments, deletion on commit and keeping
// on rollback against Dovecot; time-outs, dropped connections, refused DELE
// and long lines against a scripted server. The test process has its own
// network namespace, so the fixed POP3 port 110 on loopback is free.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <filesystem>
#include <vector>

#include "tests/support/adapters/adapter_host.h"
#include "tests/support/email/pop3_peers.h"
#include "tests/support/testenv.h"
#include "sysio/retry_pause.h"

namespace qrx::test {
namespace {

std::string gNoNetwork;

class NetworkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (!EnterPrivateNetwork(&gNoNetwork) && gNoNetwork.empty()) gNoNetwork = "unknown";
    work_ = std::make_unique<TempDir>("t4emailrecv");
    setenv("QRX_TMP_DIR", work_->path().c_str(), 1);
  }
  void TearDown() override { work_.reset(); }

 private:
  std::unique_ptr<TempDir> work_;
};

const auto* gNetEnv = ::testing::AddGlobalTestEnvironment(new NetworkEnvironment);

std::string Message(const std::string& subject, const std::string& body,
                    const std::string& to = "Bob <bob@example.org>") {
  return "From: Alice <alice@example.org>\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Pop3Receive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gNoNetwork.empty()) GTEST_SKIP() << gNoNetwork;
    unsetenv("T4EMAIL_OPT");
  }

  // One driver-managed GetMail; the data (if any) is returned and freed.
  EXITPARAM Get(const std::string& options, std::string* data = nullptr, bool rollback = false,
                unsigned retries = 0, unsigned interval = 0) {
    cmd_ = "-server 127.0.0.1 -user tester -trace -v " + trace() + " " + options;
    EXITPARAM r = CardRecord(cmd_.c_str(), true);
    r.bRollback = rollback ? 1 : 0;
    r.uUnitSize = unit_;
    r.uRetryCount = retries;
    r.uRetryInterval = interval;
    host_.Call(ADAPTER_ROLE_GET, &r);
    if (data) data->assign(static_cast<char*>(r.lpDataFromApp) ? static_cast<char*>(r.lpDataFromApp) : "", r.dwFromLen);
    if (!rollback || r.nReturn != 0) {
      free(r.lpDataFromApp);
      r.lpDataFromApp = nullptr;
    }
    return r;
  }

  // Every message of the scripted server at 127.0.0.2 in one GetMail, with
  // the header; the data is returned and freed.
  std::string GetWhole(EXITPARAM* r) {
    cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 5 -header -trace " + trace();
    *r = CardRecord(cmd_.c_str(), true);
    r->uUnitSize = 0;
    host_.Call(ADAPTER_ROLE_GET, r);
    const std::string data(static_cast<char*>(r->lpDataFromApp) ? static_cast<char*>(r->lpDataFromApp) : "",
                           r->dwFromLen);
    free(r->lpDataFromApp);
    r->lpDataFromApp = nullptr;
    return data;
  }

  void Cleanup(EXITPARAM& r, int mapResult) {
    free(r.lpDataFromApp);
    r.lpDataFromApp = nullptr;
    r.nReturn = mapResult;
    host_.Call(ADAPTER_ROLE_GET, &r);
  }

  std::string trace() const { return tmp_ / "t4email.trc"; }
  std::string Trace() const { return ReadAll(trace()); }

  AdapterHost host_{LibDir() + "/libt4email.so", "t4email"};
  TempDir tmp_{"pop3recv"};
  std::string cmd_;
  unsigned unit_ = 1;
};

TEST_F(Pop3Receive, UserPassFillsTheCardWithHeaderBlockAndDeletesTheMessage) {
  Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Message("first", "line one\r\n.dotted\r\nline three"));
  dovecot.Deliver(Message("second", "other"));
  std::string data;
  EXITPARAM r = Get("-pass secret -header", &data);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  EXPECT_EQ(data,
            "From: Alice <alice@example.org>\r\nSubject: first\r\n"
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nTo: Bob <bob@example.org>\r\n\r\n"
            "line one\r\n.dotted\r\nline three\r\n");
  EXPECT_EQ(dovecot.MessageCount(), 1);
  EXPECT_NE(Trace().find("PASS      "), std::string::npos);
  EXPECT_EQ(Trace().find("secret"), std::string::npos);
}

// The trace starts with the socket and mail library banners, as on the send side.
// An option whose value is missing (the line ends, or an option follows) is
// refused, named as it was written, before the server is asked anything:
// every POP3 option that needs a value, long and short.
TEST_F(Pop3Receive, EveryOptionWithoutItsValueIsRefusedByName) {
  const std::pair<const char*, const char*> options[] = {
      {"-server", "-svr"}, {"-user", "-u"},   {"-pass", "-p"},     {"-subject", "-sub"},
      {"-to", "-to"},      {"-cc", "-cc"},    {"-bcc", "-bcc"},    {"-from", "-from"},   {"-addr", "-ad"},
      {"-secret", "-secret"}, {"-proto", "-pr"}, {"-timeout", "-timeout"}};
  for (const auto& [name, shortName] : options) {
    for (const char* word : {name, shortName}) {
      for (const std::string& after : {std::string(" -header"), std::string("")}) {
        const std::string line = "-pass secret " + std::string(word) + after;
        SCOPED_TRACE(line);
        EXITPARAM r = Get(line);
        const std::string text = qrx::test::Message(r);
        EXPECT_EQ(r.nReturn, -103) << text;
        EXPECT_NE(text.find(std::string("Option ") + word + " refused: its value is missing"), std::string::npos)
            << text;
      }
    }
  }
}

// A password reaches neither the trace nor the card's message however it
// is spelt: a password that looks like an option (refused as a missing
// value, naming the option), and one typed joined to its option, which
// the command reader takes as the server's name.
TEST_F(Pop3Receive, APasswordReachesNoTraceHoweverItIsSpelt) {
  const std::string secret = "Tiger7x";
  const std::string spellings[] = {"-server 127.0.0.1 -pass -" + secret, "-server 127.0.0.1 -p -" + secret,
                                   "-server 127.0.0.1 -secret -" + secret, "-pass" + secret,
                                   "-secret" + secret};
  int n = 0;
  for (const std::string& spelt : spellings) {
    SCOPED_TRACE(spelt);
    const std::string file = tmp_ / ("spelt" + std::to_string(++n) + ".trc");
    cmd_ = "-user tester -timeout 5 -trace -v " + file + " " + spelt;
    EXITPARAM r = CardRecord(cmd_.c_str(), true);
    host_.Call(ADAPTER_ROLE_GET, &r);
    free(r.lpDataFromApp);
    const std::string text = ReadAll(file), message = qrx::test::Message(r);
    EXPECT_NE(r.nReturn, 0) << message;
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
  }
}

TEST_F(Pop3Receive, TheTracePrologNamesTheLibraries) {
  Dovecot dovecot("tester", "secret");
  cmd_ = "-server 127.0.0.1 -user tester -pass secret -trace -v -pgmr " + trace();
  EXITPARAM r = CardRecord(cmd_.c_str(), true);
  host_.Call(ADAPTER_ROLE_GET, &r);
  EXPECT_EQ(qrx::test::Message(r), "No Messages");
  const std::string t = Trace();
  const size_t sock = t.find("libsock.a version is"), mail = t.find("libmail.a version is 1.1.1.");
  ASSERT_NE(sock, std::string::npos) << t;
  ASSERT_NE(mail, std::string::npos) << t;
  EXPECT_LT(sock, mail);
  EXPECT_LT(mail, t.find("MD5 digests"));
}

TEST_F(Pop3Receive, ApopAndTheFallbackFromARefusedPassword) {
  Dovecot dovecot("tester", "secret");
  for (int i = 0; i < 3; ++i) dovecot.Deliver(Message("m" + std::to_string(i), "x"));
  std::string data;
  EXITPARAM r = Get("-pass secret -login apop", &data);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  EXPECT_NE(Trace().find("<APOP tester "), std::string::npos);
  // The digest, with the server's time stamp in the greeting, would let
  // anyone reading the trace guess the secret offline.
  EXPECT_FALSE(std::regex_search(Trace(), std::regex("APOP tester +[0-9a-fA-F]{32}"))) << Trace();
  // USER/PASS with a wrong password fails; APOP with the secret follows on a
  // new connection.
  r = Get("-pass wrong -secret secret -login USERPASS,APOP", &data);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  const std::string t = Trace();
  EXPECT_LT(t.find("<PASS"), t.find("<APOP tester"));
  // Both methods refused.
  r = Get("-pass wrong -secret wrong -login USERPASS,APOP", &data);
  EXPECT_LT(r.nReturn, 0);
  EXPECT_NE(Trace().find("Could not login to POP3 maildrop."), std::string::npos);
  EXPECT_EQ(dovecot.MessageCount(), 1);
}

// Sub-options of -login name the methods to use, and no others: with -apop
// alone the secret never goes out as PASS, even when APOP is refused.
TEST_F(Pop3Receive, LoginSubOptionsAreTheListOfMethods) {
  Dovecot dovecot("tester", "secret");
  for (int i = 0; i < 3; ++i) dovecot.Deliver(Message("m" + std::to_string(i), "x"));
  const struct {
    const char* options;
    bool loggedIn, apop, pass;
  } cases[] = {
      {"-pass secret -login -apop", true, true, false},
      {"-pass wrong -login -apop", false, true, false},
      {"-pass secret -login -userpass", true, false, true},
      {"-pass wrong -secret secret -login -userpass -apop", true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    std::filesystem::remove(trace());
    std::string data;
    EXITPARAM r = Get(c.options, &data);
    const std::string t = Trace();
    EXPECT_EQ(r.nReturn == 0, c.loggedIn) << qrx::test::Message(r) << t;
    EXPECT_EQ(t.find("<APOP tester") != std::string::npos, c.apop) << t;
    EXPECT_EQ(t.find("<PASS") != std::string::npos, c.pass) << t;
    EXPECT_EQ(t.find("<USER") != std::string::npos, c.pass) << t;
  }
}

// -login naming only methods that cannot be used (one not built, a typing
// error) refuses the logon and says so: USER and PASS never go out in their
// place, and nothing is taken from the maildrop.
TEST_F(Pop3Receive, UnusableLoginMethodsRefuseTheLogon) {
  Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Message("a", "kept"));
  for (const char* methods : {"KPOP", "AUTH,KPOP", "USERPAS", "APOOP"}) {
    SCOPED_TRACE(methods);
    std::filesystem::remove(trace());
    std::string data;
    EXITPARAM r = Get(std::string("-pass secret -login ") + methods, &data);
    EXPECT_EQ(r.nReturn, -103) << qrx::test::Message(r);
    EXPECT_EQ(qrx::test::Message(r), std::string("Option -login refused: no method of '") + methods + "' can be used.");
    EXPECT_NE(Trace().find(std::string("None of the login methods '") + methods +
                           "' can be used (APOP, USERPASS): the password is not sent by another method."),
              std::string::npos)
        << Trace();
    EXPECT_EQ(Trace().find("<USER"), std::string::npos) << Trace();
    EXPECT_EQ(Trace().find("<PASS"), std::string::npos) << Trace();
  }
  EXPECT_EQ(dovecot.MessageCount(), 1);
}

TEST_F(Pop3Receive, FiltersWithAndSelectQualifyingMessages) {
  Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Message("invoice 1", "not for carol", "Bob <bob@example.org>"));
  dovecot.Deliver(Message("invoice 2", "for carol", "Carol <carol@example.org>"));
  dovecot.Deliver(Message("hello", "greeting", "Carol <carol@example.org>"));
  std::string data;
  EXITPARAM r = Get("-pass secret -subject invoice* -to *carol* -and", &data);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  EXPECT_EQ(data, "for carol\r\n");
  EXPECT_EQ(dovecot.MessageCount(), 2);
  // Without -and either filter qualifies the first message.
  r = Get("-pass secret -subject invoice* -to *carol*", &data);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r);
  EXPECT_EQ(data, "not for carol\r\n");
}

// -raw takes a message as it came, and the subject and address patterns
// still choose which one: -raw -subject as -raw -from.
TEST_F(Pop3Receive, RawMessagesAreFilteredBySubjectAsByAddress) {
  Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Message("hello", "greeting", "Carol <carol@example.org>"));
  dovecot.Deliver(Message("invoice 2", "for carol", "Carol <carol@example.org>"));
  std::string data;
  EXITPARAM r = Get("-pass secret -raw -subject invoice*", &data);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  EXPECT_NE(data.find("Subject: invoice 2\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("for carol"), std::string::npos) << data;
  EXPECT_EQ(data.find("greeting"), std::string::npos) << data;
  EXPECT_EQ(dovecot.MessageCount(), 1);
  data = "unset";
  Get("-pass secret -raw -cc nobody*", &data);
  EXPECT_EQ(data, "") << "no message has that copy recipient";
  EXPECT_EQ(dovecot.MessageCount(), 1);
}

TEST_F(Pop3Receive, AttachmentsAreDecodedWithTheirNames) {
  Dovecot dovecot("tester", "secret");
  const std::string bin = "%PDF-1.4\x01\x02\x03 binary \xff end";
  // "JVBERi0xLjQBAgMgYmluYXJ5IP8gZW5k" split across lines of odd length.
  dovecot.Deliver(
      "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: report\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"XYZ\"\r\n\r\npreamble\r\n--XYZ\r\n"
      "Content-Type: text/plain\r\n\r\nsee attached\r\n--XYZ\r\n"
      "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
      "Content-Disposition: attachment;\r\n filename=\"report.pdf\"\r\n\r\n"
      "JVBERi0xLjQBAg\r\nMgYmluYXJ5IP8gZW5k\r\n--XYZ--\r\n");
  std::string data;
  EXITPARAM r = Get("-pass secret -attach -attname -keep s", &data);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  EXPECT_EQ(data, "X-Attachment-Name: report.pdf\r\n\r\n" + bin);
  EXPECT_NE(Trace().find("Use the -text command to avoid skipping this item."), std::string::npos);
  r = Get("-pass secret -attach -text", &data);
  ASSERT_EQ(r.nReturn, 0);
  EXPECT_EQ(data, "see attached" + bin);
  EXPECT_EQ(dovecot.MessageCount(), 0);
}

// -attname as the card reference tells it: one name line per message, not
// one per attachment, naming the file of the last attachment header read
// before the message's first line in the card (none yet: an empty name);
// a quoted-printable part is copied undecoded.
TEST_F(Pop3Receive, TheAttachmentNameLineIsOnePerMessageAsTheReferenceSays) {
  const std::string doc = ReadAll(SourceDir() + "/docs/watches-and-cards.md");
  const size_t row = doc.find("| `-attname` |");
  ASSERT_NE(row, std::string::npos);
  const std::string line = doc.substr(row, doc.find('\n', row) - row);
  EXPECT_NE(line.find("one name line per message"), std::string::npos) << line;
  EXPECT_EQ(doc.find("name line before each attachment"), std::string::npos);

  Dovecot dovecot("tester", "secret");
  const std::string two =
      "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: two\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
      "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"one.txt\"\r\n\r\nfirst\r\n--B\r\n"
      "Content-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
      "Content-Disposition: attachment; filename=\"two.txt\"\r\n\r\na=3Db\r\n--B--\r\n";
  dovecot.Deliver(two);
  dovecot.Deliver(
      "From: alice@example.org\r\nTo: bob@example.org\r\nSubject: text first\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=\"B\"\r\n\r\n--B\r\n"
      "Content-Type: text/plain\r\n\r\nbody\r\n--B\r\n"
      "Content-Type: text/plain\r\nContent-Disposition: attachment; filename=\"late.txt\"\r\n\r\nlate\r\n--B--\r\n");
  std::string data;
  EXITPARAM r = Get("-pass secret -attach -text -attname Name:", &data);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  EXPECT_EQ(data, "Name: one.txt\r\n\r\nfirsta=3Db") << "one line, the first attachment's name";
  r = Get("-pass secret -attach -text -attname Name:", &data);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  EXPECT_EQ(data, "Name: \r\n\r\nbodylate") << "the text came before any attachment header";
}

// Base64 in 76-character lines, as mail programs write attachments.
std::string Base64Lines(const std::string& data) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out, line;
  for (size_t i = 0; i < data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    if (i + 1 < data.size()) v |= uint32_t(uint8_t(data[i + 1])) << 8;
    if (i + 2 < data.size()) v |= uint8_t(data[i + 2]);
    line += kAlphabet[(v >> 18) & 63];
    line += kAlphabet[(v >> 12) & 63];
    line += i + 1 < data.size() ? kAlphabet[(v >> 6) & 63] : '=';
    line += i + 2 < data.size() ? kAlphabet[v & 63] : '=';
    if (line.size() == 76) out += line + "\r\n", line.clear();
  }
  return line.empty() ? out : out + line + "\r\n";
}

// An HTML mail with an attachment as mail programs send it: multipart/mixed
// holding a multipart/alternative (plain and quoted-printable HTML) and then
// a Base64 attachment. The attachment is decoded, whatever the inner
// alternative's last part was; the text parts are copied as they are.
TEST_F(Pop3Receive, AnAttachmentAfterANestedAlternativeIsDecoded) {
  Dovecot dovecot("tester", "secret");
  std::string bin = "%PDF-1.7\n";
  for (int i = 0; i < 256; ++i) bin += char(i);
  const std::string html = "<html><body><p style=3D\"color:#000\">Hello Bob,</p><p>the report.</p></body></html>";
  const std::string mail =
      "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: quarterly report\r\n"
      "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <a1b2@example.org>\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed;\r\n boundary=\"------------mix0123456789\"\r\n\r\n"
      "This is a multi-part message in MIME format.\r\n"
      "--------------mix0123456789\r\n"
      "Content-Type: multipart/alternative;\r\n boundary=\"------------alt9876543210\"\r\n\r\n"
      "--------------alt9876543210\r\n"
      "Content-Type: text/plain; charset=UTF-8; format=flowed\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
      "Hello Bob,\r\nthe report.\r\n\r\n"
      "--------------alt9876543210\r\n"
      "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n" +
      html + "\r\n\r\n--------------alt9876543210--\r\n\r\n"
      "--------------mix0123456789\r\n"
      "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
      "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\n" +
      Base64Lines(bin) + "\r\n--------------mix0123456789--\r\n";
  dovecot.Deliver(mail);
  std::string data;
  EXITPARAM r = Get("-pass secret -attach -attname -keep s", &data);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  EXPECT_EQ(data, "X-Attachment-Name: report.pdf\r\n\r\n" + bin) << Trace();
  EXPECT_NE(Trace().find("Decoding a application/pdf attachment with base64 encoding."), std::string::npos)
      << Trace();

  r = Get("-pass secret -attach -text", &data);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  // Parts follow each other without a break; the quoted-printable HTML is
  // copied as it came.
  EXPECT_EQ(data, "Hello Bob,\r\nthe report.\r\n" + html + "\r\n" + bin);
  EXPECT_EQ(dovecot.MessageCount(), 0);
}

// Scripted server: greeting, USER/PASS, STAT with `count`, then `rest`.
void Greet(int fd, int count) {
  ScriptedPop3::Send(fd, "+OK ready\r\n");
  for (int i = 0; i < 3; ++i) {
    const std::string c = ScriptedPop3::ReadLine(fd);
    if (c.rfind("STAT", 0) == 0) {
      ScriptedPop3::Send(fd, "+OK " + std::to_string(count) + " 100\r\n");
      return;
    }
    ScriptedPop3::Send(fd, "+OK\r\n");
  }
}

// Scripted maildrop of two messages: `first` and a plain second one.
// `list` answers a LIST command (the whole reply line, CRLF included).
ScriptedPop3::Script TwoMessages(const std::string& first, std::function<std::string(const std::string&)> list) {
  return [first, list](int fd) {
    Greet(fd, 2);
    for (;;) {
      const std::string c = ScriptedPop3::ReadLine(fd);
      if (c.empty()) return;
      if (c.rfind("LIST ", 0) == 0)
        ScriptedPop3::Send(fd, list(c));
      else if (c.rfind("TOP 1", 0) == 0 || c.rfind("RETR 1", 0) == 0)
        ScriptedPop3::Send(fd, "+OK\r\n" + first + ".\r\n");
      else if (c.rfind("TOP 2", 0) == 0 || c.rfind("RETR 2", 0) == 0)
        ScriptedPop3::Send(fd, "+OK\r\nSubject: two\r\n\r\nbody two\r\n.\r\n");
      else if (c.rfind("QUIT", 0) == 0) {
        ScriptedPop3::Send(fd, "+OK\r\n");
        return;
      } else
        ScriptedPop3::Send(fd, "+OK\r\n");
    }
  };
}

// Reads the next command; a LIST before a RETR is answered with `listed`
// (a server free to list any size) and the command after it is read.
std::string CommandAfterList(int fd, const std::string& listed) {
  std::string c = ScriptedPop3::ReadLine(fd);
  if (c.rfind("LIST", 0) != 0) return c;
  ScriptedPop3::Send(fd, listed);
  return ScriptedPop3::ReadLine(fd);
}

// A text part inside `depth` nested multipart/mixed levels.
std::string NestedMail(int depth, const std::string& text) {
  auto boundary = [](int level) {
    char b[16];
    snprintf(b, sizeof b, "lvl%03dx", level);
    return std::string(b);
  };
  std::string mail = "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: deep\r\n"
                     "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary(0) + "\"\r\n\r\n";
  for (int level = 0; level < depth - 1; ++level)
    mail += "--" + boundary(level) + "\r\nContent-Type: multipart/mixed; boundary=\"" + boundary(level + 1) +
            "\"\r\n\r\n";
  mail += "--" + boundary(depth - 1) + "\r\nContent-Type: text/plain\r\n\r\n" + text + "\r\n";
  for (int level = depth - 1; level >= 0; --level) mail += "--" + boundary(level) + "--\r\n";
  return mail;
}

// However deep a message nests, its content reaches the card or the message
// stays on the server with the reason: deep nesting that the reader follows
// gives the text part; deeper nesting leaves that message on the server,
// named in the call's warning, and the messages after it are read and
// removed. QRX_MAIL_MAX_MIME_DEPTH moves the depth followed.
TEST_F(Pop3Receive, ADeeplyNestedMessageIsReadWholeOrLeftWithTheReason) {
  const struct {
    int depth;
    const char* setting;  // QRX_MAIL_MAX_MIME_DEPTH, "" unset
    bool read;
    const char* reason;
  } cases[] = {{20, "", true, ""},
               {63, "", true, ""},
               {64, "", false, "MIME nesting deeper than 63 levels (QRX_MAIL_MAX_MIME_DEPTH)"},
               {200, "", false, "MIME nesting deeper than 63 levels (QRX_MAIL_MAX_MIME_DEPTH)"},
               {64, "64", true, ""},
               {65, "64", false, "MIME nesting deeper than 64 levels (QRX_MAIL_MAX_MIME_DEPTH)"},
               {10, "9", false, "MIME nesting deeper than 9 levels (QRX_MAIL_MAX_MIME_DEPTH)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.depth) + " levels, setting '" + c.setting + "'");
    if (c.setting[0]) setenv("QRX_MAIL_MAX_MIME_DEPTH", c.setting, 1);
    else unsetenv("QRX_MAIL_MAX_MIME_DEPTH");
    Dovecot dovecot("tester", "secret");
    const std::string text = "the deep text at " + std::to_string(c.depth);
    dovecot.Deliver(NestedMail(c.depth, text));
    dovecot.Deliver(Message("after", "the next message"));
    std::string data;
    unit_ = 0;  // every waiting message
    EXITPARAM r = Get("-pass secret -text", &data);
    unsetenv("QRX_MAIL_MAX_MIME_DEPTH");
    if (c.read) {
      ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
      EXPECT_EQ(data, text + "the next message\r\n");  // the line end before a boundary is the boundary's
      EXPECT_EQ(dovecot.MessageCount(), 0);
    } else {
      EXPECT_EQ(r.nReturn, 106) << qrx::test::Message(r) << Trace().substr(0, 4000);
      EXPECT_EQ(qrx::test::Message(r), std::string("Message 1 left unread: ") + c.reason);
      EXPECT_EQ(data, "the next message\r\n");
      EXPECT_EQ(dovecot.MessageCount(), 1);
      EXPECT_NE(Trace().find(std::string("Message 1 left on the server: ") + c.reason + "."), std::string::npos)
          << Trace().substr(0, 4000);
    }
  }
}

// A line over QRX_MAIL_MAX_LINE_BYTES in a message's data or its header: the
// message is read to its end and dropped, it stays on the server (no DELE),
// and the message after it is read and removed in the same session.
TEST_F(Pop3Receive, AMessageWithAnOverlongLineIsLeftAndTheNextIsRead) {
  setenv("QRX_MAIL_MAX_LINE_BYTES", "1000", 1);
  const std::string longLine(5000, 'x');
  for (bool inHeader : {false, true}) {
    SCOPED_TRACE(inHeader ? "in the header" : "in the body");
    const std::string first = inHeader ? "Subject: " + longLine + "\r\n\r\nbody one\r\n"
                                       : "Subject: long\r\n\r\n" + longLine + "\r\n";
    ScriptedPop3 server("127.0.0.2", TwoMessages(first, [](const std::string&) { return std::string("+OK\r\n"); }));
    EXITPARAM r;
    const std::string data = GetWhole(&r);
    EXPECT_EQ(r.nReturn, 106) << qrx::test::Message(r) << Trace().substr(0, 4000);
    EXPECT_EQ(qrx::test::Message(r), "Message 1 left unread: a line over 1000 bytes (QRX_MAIL_MAX_LINE_BYTES)");
    EXPECT_NE(data.find("body two"), std::string::npos) << data;
    EXPECT_EQ(data.find("xxxx"), std::string::npos);
    const std::string t = server.Transcript();
    EXPECT_EQ(t.find("DELE 1"), std::string::npos) << t;
    EXPECT_NE(t.find("DELE 2"), std::string::npos) << t;
    EXPECT_NE(t.find("QUIT"), std::string::npos) << t;
  }
  unsetenv("QRX_MAIL_MAX_LINE_BYTES");
}

// A message the server lists as larger than QRX_MAIL_MAX_MESSAGE_BYTES is
// never retrieved: it stays on the server, named with its size, and the
// next one is read and removed in the same session. A server that lists no
// size (or refuses LIST) has its messages retrieved as before.
TEST_F(Pop3Receive, AMessageListedOverTheBoundIsLeftUnreadAndTheNextIsRead) {
  setenv("QRX_MAIL_MAX_MESSAGE_BYTES", "4000", 1);
  for (const bool lists : {true, false}) {
    SCOPED_TRACE(lists ? "sizes listed" : "LIST refused");
    ScriptedPop3 server("127.0.0.2", TwoMessages("Subject: one\r\n\r\nbody one\r\n", [lists](const std::string& c) {
      return std::string(!lists ? "-ERR not here\r\n" : c.rfind("LIST 1", 0) == 0 ? "+OK 1 9000\r\n" : "+OK 2 40\r\n");
    }));
    EXITPARAM r;
    const std::string data = GetWhole(&r);
    const std::string t = server.Transcript();
    EXPECT_NE(data.find("body two"), std::string::npos) << data;
    EXPECT_NE(t.find("DELE 2"), std::string::npos) << t;
    EXPECT_NE(t.find("QUIT"), std::string::npos) << t;
    if (lists) {
      EXPECT_EQ(r.nReturn, 106) << qrx::test::Message(r) << Trace().substr(0, 4000);
      EXPECT_EQ(qrx::test::Message(r),
                "Message 1 left unread: a size over 4000 bytes (QRX_MAIL_MAX_MESSAGE_BYTES): 9000 bytes");
      EXPECT_EQ(data.find("body one"), std::string::npos) << data;
      EXPECT_EQ(t.find("RETR 1"), std::string::npos) << t;
      EXPECT_EQ(t.find("DELE 1"), std::string::npos) << t;
    } else {
      EXPECT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace().substr(0, 4000);
      EXPECT_NE(data.find("body one"), std::string::npos) << data;
      EXPECT_NE(t.find("DELE 1"), std::string::npos) << t;
    }
  }
  unsetenv("QRX_MAIL_MAX_MESSAGE_BYTES");
}

// A receive filter matches the whole header value as the message has it:
// display name and angle brackets included, case counting, encoded words
// not decoded. The guide's examples, as written there.
TEST_F(Pop3Receive, AFilterMatchesTheWholeHeaderValueAsWritten) {
  const std::string plain = "Alice <alice@example.org>";
  const std::string encoded = "=?utf-8?B?w5xsaQ==?= <uli@example.org>";
  const struct {
    std::string from, filter;
    bool taken;
  } cases[] = {
      {plain, "-from \"Alice <alice@example.org>\"", true},
      {plain, "-from alice@example.org", false},
      {plain, "-from \"*<alice@example.org>\"", true},
      {plain, "-from \"alice*\"", false},
      {plain, "-from \"Alice*\"", true},
      {encoded, "-from \"\xc3\x9cli*\"", false},
      {encoded, "-from \"=?utf-8?B?w5xsaQ==?=*\"", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " with " + c.filter);
    Dovecot dovecot("tester", "secret");
    dovecot.Deliver("From: " + c.from + "\r\nTo: Bob <bob@example.org>\r\nSubject: s\r\n\r\nthe text\r\n");
    std::string data;
    EXITPARAM r = Get("-pass secret " + c.filter, &data);
    EXPECT_EQ(r.nReturn, 0) << qrx::test::Message(r);
    EXPECT_EQ(data, c.taken ? "the text\r\n" : "");
    EXPECT_EQ(dovecot.MessageCount(), c.taken ? 0 : 1);
  }
}

TEST_F(Pop3Receive, RollbackKeepsOnAFailedMapAndDeletesOnSuccess) {
  Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Message("a", "1"));
  dovecot.Deliver(Message("b", "2"));
  std::string data;
  unit_ = 0;  // the fetch unit 0 takes every waiting message
  EXITPARAM r = Get("-pass secret", &data, true);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  EXPECT_EQ(r.bCleanup, 1);
  EXPECT_EQ(data, "1\r\n2\r\n");
  Cleanup(r, -3);
  EXPECT_EQ(r.nReturn, 0) << qrx::test::Message(r);
  EXPECT_EQ(dovecot.MessageCount(), 2);
  r = Get("-pass secret", &data, true);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r);
  Cleanup(r, 0);
  EXPECT_EQ(r.nReturn, 0) << qrx::test::Message(r);
  EXPECT_EQ(dovecot.MessageCount(), 0);
}

TEST_F(Pop3Receive, AnEmptyMailboxAnswersNoMessagesAfterItsRetries) {
  Dovecot dovecot("tester", "secret");
  std::string data;
  EXITPARAM r = Get("-pass secret", &data, false, 2, 1);
  EXPECT_EQ(r.nReturn, 0);
  EXPECT_EQ(qrx::test::Message(r), "No Messages");
  EXPECT_EQ(r.lpDataFromApp, nullptr);
  const std::string t = Trace();
  const size_t first = t.find("No qualifying messages found.");
  ASSERT_NE(first, std::string::npos);
  EXPECT_NE(t.find("No qualifying messages found.", first + 1), std::string::npos);
}

std::atomic<bool> gStopBegun{false};

// A stop of the host cuts the retry interval (30 s, of 1000 tries) both of a
// logon that a peer refuses and of the passes over an empty mailbox: the
// call fails at once, as the run that made it is cut short, rather than
// holding the stop through its retries.
TEST_F(Pop3Receive, AStopOfTheHostEndsTheRetries) {
  struct Case {
    const char* name;
    bool serverUp;
    const char* waitFor;  // the trace line of the first failed try
  };
  for (const Case& c : {Case{"refused logon", false, "will retry after 30 second delay"},
                        Case{"empty mailbox", true, "No qualifying messages found."}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(trace());
    std::unique_ptr<Dovecot> dovecot;
    if (c.serverUp) dovecot = std::make_unique<Dovecot>("tester", "secret");
    gStopBegun = false;
    sysio::SetStopBegun([] { return gStopBegun.load(); });
    std::thread stopper([&] {
      if (!WaitFor([&] { return Trace().find(c.waitFor) != std::string::npos; }, std::chrono::seconds(60)))
        ADD_FAILURE() << "no failed try: " << Trace();
      gStopBegun = true;
    });
    const auto start = std::chrono::steady_clock::now();
    EXITPARAM r = Get("-pass secret", nullptr, false, 1000, 30);
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    sysio::SetStopBegun(nullptr);
    EXPECT_LT(took, std::chrono::seconds(25)) << Trace();
    EXPECT_LT(r.nReturn, 0);
    EXPECT_EQ(qrx::test::Message(r), "Mail_Error");
    EXPECT_NE(Trace().find(sysio::kStopEndedRetries), std::string::npos) << Trace();
  }
}

TEST_F(Pop3Receive, ASilentServerTimesOut) {
  ScriptedPop3 server("127.0.0.2", [](int fd) {
    Greet(fd, 1);
    ScriptedPop3::ReadLine(fd);  // RETR, never answered
    ScriptedPop3::ReadLine(fd);
  });
  cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 1 -trace " + trace();
  EXITPARAM r = CardRecord(cmd_.c_str(), true);
  host_.Call(ADAPTER_ROLE_GET, &r);
  EXPECT_LT(r.nReturn, 0);
  EXPECT_EQ(qrx::test::Message(r), "Mail_Error");
  EXPECT_NE(Trace().find("Operation has timed out."), std::string::npos);
  EXPECT_EQ(server.Transcript().find("DELE"), std::string::npos);
}

TEST_F(Pop3Receive, ADropMidMessageIsNeverDeleted) {
  ScriptedPop3 server("127.0.0.2", [](int fd) {
    Greet(fd, 1);
    ScriptedPop3::ReadLine(fd);
    ScriptedPop3::Send(fd, "+OK\r\nSubject: cut\r\n\r\nfirst half of the bo");
  });
  cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 5 -trace " + trace();
  EXITPARAM r = CardRecord(cmd_.c_str(), true);
  host_.Call(ADAPTER_ROLE_GET, &r);
  EXPECT_LT(r.nReturn, 0);
  EXPECT_EQ(r.lpDataFromApp, nullptr);
  EXPECT_EQ(server.Transcript().find("DELE"), std::string::npos);
}

// A refused DELE or a refused QUIT: the data goes on in either case, and
// the answer is the warning naming what may come again.
TEST_F(Pop3Receive, ARefusedDeleteOrQuitHandsOnWithAWarningAndLongLinesArriveWhole) {
  const std::string longLine(5000, 'x');
  for (bool refuseDele : {true, false}) {
    ScriptedPop3 server("127.0.0.2", [&](int fd) {
      Greet(fd, 1);
      CommandAfterList(fd, "+OK 1 5030\r\n");
      ScriptedPop3::Send(fd, "+OK\r\nSubject: long\r\n\r\n" + longLine + "\r\n.\r\n");
      ScriptedPop3::ReadLine(fd);
      ScriptedPop3::Send(fd, refuseDele ? "-ERR locked\r\n" : "+OK\r\n");
      // Then RSET (nothing was deleted) and QUIT, or QUIT alone.
      for (std::string c; !(c = ScriptedPop3::ReadLine(fd)).empty();)
        ScriptedPop3::Send(fd, refuseDele || c != "QUIT" ? "+OK\r\n" : "-ERR update failed\r\n");
    });
    cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 5 -trace " + trace();
    EXITPARAM r = CardRecord(cmd_.c_str(), true);
    host_.Call(ADAPTER_ROLE_GET, &r);
    EXPECT_NE(server.Transcript().find(refuseDele ? "DELE 1\nRSET\nQUIT" : "DELE 1\nQUIT"), std::string::npos)
        << server.Transcript();
    EXPECT_EQ(r.nReturn, 107) << qrx::test::Message(r);
    ASSERT_NE(r.lpDataFromApp, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(r.lpDataFromApp), r.dwFromLen), longLine + "\r\n");
    if (refuseDele) {
      EXPECT_EQ(qrx::test::Message(r), "Message 1 not deleted: the server refused DELE; it may be received again");
      EXPECT_NE(Trace().find("Message 1 stays on the server: its deletion was refused"), std::string::npos)
          << Trace();
    } else {
      // The server may have removed the message: its data goes on, and the
      // answer and the trace say it may come again.
      EXPECT_EQ(qrx::test::Message(r),
                "QUIT not confirmed: the messages taken may stay on the server and be received again");
      EXPECT_NE(Trace().find("they may also stay on the server and be received again"), std::string::npos) << Trace();
    }
    free(r.lpDataFromApp);
  }
  // Accepted: the line arrives whole.
  ScriptedPop3 server("127.0.0.2", [&](int fd) {
    Greet(fd, 1);
    CommandAfterList(fd, "+OK 1 5030\r\n");
    ScriptedPop3::Send(fd, "+OK\r\nSubject: long\r\n\r\n" + longLine + "\r\n.\r\n");
    for (int i = 0; i < 2; ++i) {
      ScriptedPop3::ReadLine(fd);
      ScriptedPop3::Send(fd, "+OK\r\n");
    }
  });
  cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 5 -trace " + trace();
  EXITPARAM r = CardRecord(cmd_.c_str(), true);
  host_.Call(ADAPTER_ROLE_GET, &r);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  EXPECT_EQ(std::string(static_cast<char*>(r.lpDataFromApp), r.dwFromLen), longLine + "\r\n");
  free(r.lpDataFromApp);
}

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

// Host-managed: ParseMailCmd and MakeMailConn log on once, two GetMail calls
// take one message each from the same session, the clean-up call of
// MakeMailConn logs off and removes them.
TEST_F(Pop3Receive, HostManagedCallsShareOneSession) {
  Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Message("a", "first"));
  dovecot.Deliver(Message("b", "second"));
  cmd_ = "-server 127.0.0.1 -user tester -pass secret -trace -v " + trace();
  EXITPARAM r = CardRecord(cmd_.c_str(), true);
  host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &r);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r);
  host_.Call(ADAPTER_ROLE_CONNECT, &r);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  for (const char* expected : {"first\r\n", "second\r\n"}) {
    host_.Call(ADAPTER_ROLE_GET, &r);
    ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
    EXPECT_EQ(std::string(static_cast<char*>(r.lpDataFromApp), r.dwFromLen), expected);
    free(r.lpDataFromApp);
    r.lpDataFromApp = nullptr;
  }
  EXPECT_EQ(dovecot.MessageCount(), 2);  // removed only when the session ends
  r.bCleanup = 1;
  host_.Call(ADAPTER_ROLE_CONNECT, &r);
  EXPECT_EQ(r.nReturn, 0) << qrx::test::Message(r);
  EXPECT_EQ(dovecot.MessageCount(), 0);
}

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

// A small POP3 responder: `stat` is the STAT reply, TOP is refused unless
// `top`, RETR serves `messages` by number and refuses the rest.
void Respond(int fd, const std::vector<std::string>& messages, const std::string& stat, bool top) {
  ScriptedPop3::Send(fd, "+OK ready\r\n");
  for (;;) {
    const std::string c = ScriptedPop3::ReadLine(fd);
    if (c.empty()) return;
    const size_t n = static_cast<size_t>(atoi(c.c_str() + (c.find(' ') == std::string::npos ? 0 : c.find(' ') + 1)));
    if (c.rfind("STAT", 0) == 0) ScriptedPop3::Send(fd, stat + "\r\n");
    else if (c.rfind("RETR", 0) == 0 && n >= 1 && n <= messages.size())
      ScriptedPop3::Send(fd, "+OK\r\n" + messages[n - 1] + ".\r\n");
    else if (c.rfind("TOP", 0) == 0 && top && n >= 1 && n <= messages.size())
      ScriptedPop3::Send(fd, "+OK\r\n" + messages[n - 1].substr(0, messages[n - 1].find("\r\n\r\n") + 2) + ".\r\n");
    else if (c.rfind("RETR", 0) == 0 || c.rfind("TOP", 0) == 0) ScriptedPop3::Send(fd, "-ERR no\r\n");
    else if (c.rfind("QUIT", 0) == 0) {
      ScriptedPop3::Send(fd, "+OK bye\r\n");
      return;
    } else ScriptedPop3::Send(fd, "+OK\r\n");
  }
}

// Credentials go into USER, PASS and APOP lines: a value with a line break
// would send a command of its own (here a DELE), so it is refused before
// any connection, without showing the value.
TEST_F(Pop3Receive, CredentialsWithALineBreakAreRefusedBeforeConnecting) {
  Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Message("a", "kept"));
  const struct {
    const char* options;
    const char* text;
  } cases[] = {
      {"-user tester -pass \"secret\r\nDELE 1\"", "Option -pass refused: its value holds a line break."},
      {"-user \"tester\nDELE 1\" -pass secret", "Option -user refused: its value holds a line break."},
      {"-user tester -login APOP -secret \"secret\rDELE 1\"", "Option -secret refused: its value holds a line break."},
  };
  for (const auto& c : cases) {
    const std::string cmd = "-server 127.0.0.1 -trace -v " + trace() + " " + c.options;
    EXITPARAM r = CardRecord(cmd.c_str(), true);
    host_.Call(ADAPTER_ROLE_GET, &r);
    free(r.lpDataFromApp);
    EXPECT_EQ(r.nReturn, -103) << c.options << ": " << qrx::test::Message(r);
    EXPECT_EQ(qrx::test::Message(r), c.text);
    EXPECT_EQ(Trace().find("<USER"), std::string::npos) << Trace();
    EXPECT_EQ(Trace().find("<APOP"), std::string::npos) << Trace();
  }
  EXPECT_EQ(dovecot.MessageCount(), 1);
}

TEST_F(Pop3Receive, AnUnreadableStatWalksUntilRetrFailsAndNoTopFailsTheHeader) {
  const std::vector<std::string> messages = {"Subject: 1\r\n\r\none\r\n", "Subject: 2\r\n\r\ntwo\r\n"};
  {
    ScriptedPop3 server("127.0.0.2", [&](int fd) { Respond(fd, messages, "+OK what", false); });
    cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 5 -trace -v " + trace();
    EXITPARAM r = CardRecord(cmd_.c_str(), true);
    r.uUnitSize = 0;
    host_.Call(ADAPTER_ROLE_GET, &r);
    ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
    EXPECT_EQ(std::string(static_cast<char*>(r.lpDataFromApp), r.dwFromLen), "one\r\ntwo\r\n");
    free(r.lpDataFromApp);
    EXPECT_NE(Trace().find("Could not interpret STAT response!"), std::string::npos);
    EXPECT_NE(Trace().find("NoFind specified by mail system; end of messages assumed."), std::string::npos);
    const std::string t = server.Transcript();
    EXPECT_NE(t.find("RETR 3"), std::string::npos);
    EXPECT_NE(t.find("DELE 2"), std::string::npos);
    EXPECT_EQ(t.find("DELE 3"), std::string::npos);
  }
  ScriptedPop3 server("127.0.0.2", [&](int fd) { Respond(fd, messages, "+OK 2 40", false); });
  cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 5 -header -trace " + trace();
  EXITPARAM r = CardRecord(cmd_.c_str(), true);
  host_.Call(ADAPTER_ROLE_GET, &r);
  EXPECT_LT(r.nReturn, 0);
  EXPECT_NE(Trace().find("Server does not appear to support TOP command (see documentation)."), std::string::npos);
  const std::string t = server.Transcript();
  EXPECT_NE(t.find("TOP 1 0\nTOP 1 1\nTOP 1\n"), std::string::npos);
  EXPECT_EQ(t.find("DELE"), std::string::npos);
}

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

// Descriptors above 1023 (a busy server raises its limit) are waited on like
// any other.
TEST_F(Pop3Receive, DescriptorsAbove1023Work) {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_max < 2048) GTEST_SKIP() << "descriptor limit below 2048";
  const rlimit saved = limit;
  limit.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  std::vector<int> held;
  while (held.empty() || held.back() < 1100) held.push_back(dup(0));
  Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Message("high", "fd"));
  std::string data;
  EXITPARAM r = Get("-pass secret", &data);
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace();
  EXPECT_EQ(data, "fd\r\n");
  EXPECT_EQ(dovecot.MessageCount(), 0);
}

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

// Two cards of one map on one POP3 session, as the engine drives them: the
// first card validates and connects, the second validates and asks to share
// the first one's connection (CompareMailConn), then both receive in turn.
class SharedSession : public Pop3Receive {
 protected:
  struct Card {
    std::string cmd;
    EXITPARAM r;
  };

  std::unique_ptr<Card> Open(const std::string& options, const std::string& traceName, bool connect) {
    auto c = std::make_unique<Card>();
    c->cmd = "-server 127.0.0.1 -user tester -pass secret -trace -v " + std::string(tmp_ / traceName) + " " +
             options;
    c->r = CardRecord(c->cmd.c_str(), true);
    host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &c->r);
    EXPECT_EQ(c->r.nReturn, 0) << qrx::test::Message(c->r);
    if (connect) {
      host_.Call(ADAPTER_ROLE_CONNECT, &c->r);
      EXPECT_EQ(c->r.nReturn, 0) << qrx::test::Message(c->r) << ReadAll(tmp_ / traceName);
    }
    return c;
  }

  // The verdict of CompareMailConn: may `sharer` use `owner`'s session?
  int Share(Card& owner, Card& sharer) {
    EXITPARAM q = CardRecord("", true);
    q.lpAdaptParms = owner.r.lpAdaptParms;
    q.lpv = sharer.r.lpAdaptParms;
    host_.Call(ADAPTER_ROLE_COMPARE_CONNECTIONS, &q);
    return q.nReturn;
  }

  // One receive of a card: its data, or "<no messages>" for that answer.
  std::string Receive(Card& c, bool rollback = false) {
    c.r.bRollback = rollback ? 1 : 0;
    c.r.bCleanup = 0;
    c.r.uUnitSize = 1;
    c.r.lpDataFromApp = nullptr;
    c.r.dwFromLen = 0;
    host_.Call(ADAPTER_ROLE_GET, &c.r);
    EXPECT_EQ(c.r.nReturn, 0) << qrx::test::Message(c.r);
    if (qrx::test::Message(c.r) == "No Messages") return "<no messages>";
    std::string data(static_cast<char*>(c.r.lpDataFromApp) ? static_cast<char*>(c.r.lpDataFromApp) : "",
                     c.r.dwFromLen);
    free(c.r.lpDataFromApp);
    c.r.lpDataFromApp = nullptr;
    return data;
  }

  // The engine's clean-up call after a rollback receive, with the map's result.
  void Settle(Card& c, int mapResult) {
    c.r.nReturn = mapResult;
    host_.Call(ADAPTER_ROLE_GET, &c.r);
    EXPECT_EQ(c.r.nReturn, 0) << qrx::test::Message(c.r);
  }

  // Three messages; the owner and a card on its session each receive one
  // with rollback, so both wait for their settlement.
  std::pair<std::unique_ptr<Card>, std::unique_ptr<Card>> TwoUnsettledTurns(Dovecot& dovecot) {
    dovecot.Deliver(Message("a", "first"));
    dovecot.Deliver(Message("b", "second"));
    dovecot.Deliver(Message("c", "third"));
    auto owner = Open("", "owner.trc", true);
    auto sharer = Open("", "sharer.trc", false);
    EXPECT_EQ(Share(*owner, *sharer), 1);
    EXPECT_EQ(Receive(*owner, true), "first\r\n");
    EXPECT_EQ(Receive(*sharer, true), "second\r\n");
    return {std::move(owner), std::move(sharer)};
  }

  void Disconnect(Card& c) {
    c.r.bCleanup = 1;
    host_.Call(ADAPTER_ROLE_CONNECT, &c.r);
    EXPECT_EQ(c.r.nReturn, 0) << qrx::test::Message(c.r);
  }
};

TEST_F(SharedSession, CardsTakeTurnsAndEachMessageArrivesOnce) {
  Dovecot dovecot("tester", "secret");
  for (int i = 1; i <= 4; ++i) dovecot.Deliver(Message("m" + std::to_string(i), "body " + std::to_string(i)));
  auto owner = Open("", "owner.trc", true);
  std::vector<std::string> got;
  got.push_back(Receive(*owner));
  // A sharing card ends its part of the session after its receive, so each
  // turn is a new card asking again.
  for (int turn = 0; turn < 2; ++turn) {
    auto sharer = Open("", "sharer" + std::to_string(turn) + ".trc", false);
    ASSERT_EQ(Share(*owner, *sharer), 1);
    got.push_back(Receive(*sharer));
    EXPECT_EQ(ReadAll(tmp_ / ("sharer" + std::to_string(turn) + ".trc")).find("<USER"), std::string::npos)
        << "the sharing card logs on again";
  }
  got.push_back(Receive(*owner));
  EXPECT_EQ(dovecot.MessageCount(), 4);  // removed when the session ends
  got.push_back(Receive(*owner));        // "No Messages" ends it
  EXPECT_EQ(got, (std::vector<std::string>{"body 1\r\n", "body 2\r\n", "body 3\r\n", "body 4\r\n",
                                           "<no messages>"}));
  EXPECT_EQ(dovecot.MessageCount(), 0);
  Disconnect(*owner);
  EXPECT_EQ(ReadAll(tmp_ / "owner.trc").find("<RSET"), std::string::npos);
}

// The sharing card's instance ends with its receive on the owner's session;
// its record forgets it, so the card's next receive makes a new instance
// with a session of its own instead of using the freed one.
TEST_F(SharedSession, TheSharingCardReceivesAgainAfterItsTurn) {
  Dovecot dovecot("tester", "secret");
  for (const char* m : {"first", "second", "third"}) dovecot.Deliver(Message(m, m));
  auto owner = Open("", "owner.trc", true);
  auto sharer = Open("", "sharer.trc", false);
  ASSERT_EQ(Share(*owner, *sharer), 1);
  EXPECT_EQ(Receive(*owner), "first\r\n");
  EXPECT_EQ(Receive(*sharer), "second\r\n");
  EXPECT_EQ(sharer->r.lpAdaptParms, nullptr) << "the record still names the released instance";
  EXPECT_EQ(sharer->r.lpv, nullptr);
  EXPECT_EQ(Receive(*owner), "third\r\n");
  EXPECT_EQ(Receive(*owner), "<no messages>");  // the owner's logoff commits all three
  EXPECT_EQ(dovecot.MessageCount(), 0);
  dovecot.Deliver(Message("fourth", "fourth"));
  EXPECT_EQ(Receive(*sharer), "fourth\r\n");
  EXPECT_EQ(Receive(*sharer), "<no messages>");
  EXPECT_EQ(dovecot.MessageCount(), 0);
  EXPECT_NE(ReadAll(tmp_ / "sharer.trc").find("<USER"), std::string::npos) << "a session of its own";
  Disconnect(*owner);
}

TEST_F(SharedSession, TheOwnersLogoffKeepsTheSharersDeletions) {
  Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Message("a", "first"));
  dovecot.Deliver(Message("b", "second"));
  // The owner keeps its server copies, so it never deletes anything itself.
  auto owner = Open("-keep s", "owner.trc", true);
  auto sharer = Open("", "sharer.trc", false);
  ASSERT_EQ(Share(*owner, *sharer), 1);
  EXPECT_EQ(Receive(*sharer), "first\r\n");
  EXPECT_EQ(Receive(*owner), "second\r\n");
  Disconnect(*owner);
  EXPECT_EQ(dovecot.MessageCount(), 1) << "only the sharer's message is gone";
}

// The owner's clean-up and end come before the sharer's settlement: the
// session lives on for the sharer, whose deletions then hold.
TEST_F(SharedSession, TheSessionOutlivesAnOwnerThatEndsFirst) {
  Dovecot dovecot("tester", "secret");
  auto [owner, sharer] = TwoUnsettledTurns(dovecot);
  Settle(*owner, 0);
  Disconnect(*owner);
  EXPECT_EQ(dovecot.MessageCount(), 3) << "the session is still open for the sharer";
  Settle(*sharer, 0);
  EXPECT_EQ(dovecot.MessageCount(), 1) << ReadAll(tmp_ / "sharer.trc");
  EXPECT_NE(ReadAll(tmp_ / "sharer.trc").find("QUIT"), std::string::npos);
}

TEST_F(SharedSession, RollbackKeepsTheMailOfAFailedRun) {
  Dovecot dovecot("tester", "secret");
  auto [owner, sharer] = TwoUnsettledTurns(dovecot);
  Settle(*sharer, 0);   // the sharer's run succeeded: its message goes
  Settle(*owner, -3);   // the owner's failed: its message stays; the session ends
  EXPECT_EQ(dovecot.MessageCount(), 2);
  // The owner's next run opens a new session and finds the kept message first.
  EXPECT_EQ(Receive(*owner, true), "first\r\n");
  Settle(*owner, 0);
  EXPECT_EQ(dovecot.MessageCount(), 1);
  EXPECT_EQ(Receive(*owner), "third\r\n");
  EXPECT_EQ(Receive(*owner), "<no messages>");
  Disconnect(*owner);
  EXPECT_EQ(dovecot.MessageCount(), 0);
}

TEST_F(SharedSession, OnlyAConnectedOwnerWithTheSameLogonIsShared) {
  Dovecot dovecot("tester", "secret");
  auto owner = Open("", "owner.trc", false);
  auto other = Open("", "other.trc", false);
  EXPECT_EQ(Share(*owner, *other), 0) << "the owner is not connected";
  owner->r.nReturn = 0;
  host_.Call(ADAPTER_ROLE_CONNECT, &owner->r);
  ASSERT_EQ(owner->r.nReturn, 0);
  auto stranger = Open("-secret s2", "stranger.trc", false);
  EXPECT_EQ(Share(*owner, *stranger), 0) << "another secret";
  EXPECT_EQ(Share(*owner, *owner), 0) << "a card never shares with itself";
  EXPECT_EQ(Share(*owner, *other), 1);
  for (Card* c : {other.get(), stranger.get(), owner.get()}) Disconnect(*c);
}

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

// Receives on several threads at once, each from a server of its own: every
// card gets its own server's message, whatever the others do meanwhile (the
// client count, logs and look-ups are process-wide).
TEST_F(Pop3Receive, ConcurrentReceivesKeepToTheirOwnServers) {
  constexpr int kThreads = 4, kCalls = 8;
  std::vector<std::unique_ptr<ScriptedPop3>> servers;
  for (int k = 0; k < kThreads; ++k) {
    const std::vector<std::string> messages = {"Subject: " + std::to_string(k) + "\r\n\r\nserver " +
                                               std::to_string(k) + "\r\n"};
    servers.push_back(std::make_unique<ScriptedPop3>(
        "127.0.0." + std::to_string(k + 2), [messages](int fd) { Respond(fd, messages, "+OK 1 30", true); }));
  }
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      const std::string cmd = "-server 127.0.0." + std::to_string(k + 2) + " -user u -pass p -timeout 5 -header -trace " +
                              std::string(tmp_ / ("t" + std::to_string(k) + ".trc"));
      for (int i = 0; i < kCalls; ++i) {
        EXITPARAM r = CardRecord(cmd.c_str(), true);
        host_.Call(ADAPTER_ROLE_GET, &r);
        const std::string data(static_cast<char*>(r.lpDataFromApp) ? static_cast<char*>(r.lpDataFromApp) : "",
                               r.dwFromLen);
        free(r.lpDataFromApp);
        const std::string want = "server " + std::to_string(k) + "\r\n";
        if (r.nReturn != 0 || data.size() < want.size() || data.compare(data.size() - want.size(), want.size(), want) != 0)
          failures[k] += "call " + std::to_string(i) + ": " + std::to_string(r.nReturn) + " " + data + "\n";
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int k = 0; k < kThreads; ++k) EXPECT_EQ(failures[k], "") << "thread " << k;
}

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

// A server whose STAT cannot be read: the card taking over walks the
// maildrop without a count as the owner does, until RETR fails.
TEST_F(SharedSession, TheCardTakingOverWalksWithoutACountToo) {
  const std::vector<std::string> messages = {"Subject: 1\r\n\r\none\r\n", "Subject: 2\r\n\r\ntwo\r\n"};
  ScriptedPop3 server("127.0.0.1", [&](int fd) { Respond(fd, messages, "+OK what", false); });
  auto owner = Open("", "owner.trc", true);
  auto sharer = Open("", "sharer.trc", false);
  ASSERT_EQ(Share(*owner, *sharer), 1);
  EXPECT_EQ(Receive(*sharer), "one\r\n");
  EXPECT_EQ(Receive(*owner), "two\r\n");
  EXPECT_EQ(Receive(*owner), "<no messages>");
  Disconnect(*owner);
  const std::string t = server.Transcript();
  EXPECT_EQ(t.find("USER"), t.rfind("USER")) << t;
  EXPECT_NE(t.find("DELE 1\n"), std::string::npos) << t;
  EXPECT_NE(t.find("DELE 2\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("RSET"), std::string::npos) << t;
}

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

// Sets an environment variable for the life of a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// A hostile server's flood: `head`, then `unit` again and again until
// `limit` bytes are out or the adapter stops reading (the connection breaks,
// or nothing more is taken for 10 s). `sent` counts every byte handed over.
void Flood(int fd, const std::string& head, const std::string& unit, size_t limit, std::atomic<size_t>* sent) {
  std::string pending = head;
  while (*sent < limit) {
    if (pending.empty()) pending = unit;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 10000) <= 0) return;
    const ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return;
    *sent += static_cast<size_t>(n);
    pending.erase(0, static_cast<size_t>(n));
  }
}

// A server that sends without end is cut off once a line or a message passes
// its cap: the card fails with a text naming the setting, the adapter stops
// reading long before the flood ends, and nothing is deleted. A header-only
// look (a subject filter reads TOP alone) answered with an endless message is
// bounded the same way.
TEST_F(Pop3Receive, AFloodingServerIsCutOffAtTheLineAndMessageCaps) {
  constexpr size_t kHostile = size_t{128} << 20;
  ScopedEnv lineCap("QRX_MAIL_MAX_LINE_BYTES", "65536");
  ScopedEnv messageCap("QRX_MAIL_MAX_MESSAGE_BYTES", "1048576");
  const std::string longRun(64 * 1024, 'x');
  const std::string bodyLine = std::string(98, 'y') + "\r\n";
  const std::string header = "+OK\r\nSubject: flood\r\n\r\n";
  const struct {
    const char* name;
    const char* options;
    bool greet;               // a normal logon before the flood
    std::string head, unit;   // the flood
    const char* setting;      // named in the card's message
  } cases[] = {
      {"endless greeting line", "", false, "+OK ", longRun, "QRX_MAIL_MAX_LINE_BYTES"},
      {"endless line in RETR", "", true, header, longRun, "QRX_MAIL_MAX_LINE_BYTES"},
      {"endless message in RETR", "", true, header, bodyLine, "QRX_MAIL_MAX_MESSAGE_BYTES"},
      {"endless message for TOP", "-subject nomatch", true, header, bodyLine, "QRX_MAIL_MAX_MESSAGE_BYTES"},
  };
  for (const auto& c : cases) {
    std::atomic<size_t> sent{0};
    ScriptedPop3 server("127.0.0.2", [&](int fd) {
      if (c.greet) {
        Greet(fd, 1);
        CommandAfterList(fd, "+OK 1 100\r\n");  // RETR (listed small, the server lies) or TOP
      }
      Flood(fd, c.head, c.unit, kHostile, &sent);
    });
    cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 20 -trace " + trace() + " " + c.options;
    EXITPARAM r = CardRecord(cmd_.c_str(), true);
    host_.Call(ADAPTER_ROLE_GET, &r);
    EXPECT_LT(r.nReturn, 0) << c.name;
    EXPECT_NE(qrx::test::Message(r).find(c.setting), std::string::npos)
        << c.name << ": " << qrx::test::Message(r) << "\n" << Trace().substr(0, 4000);
    EXPECT_EQ(r.lpDataFromApp, nullptr) << c.name;
    free(r.lpDataFromApp);
    EXPECT_LT(sent.load(), kHostile / 4) << c.name << ": the adapter kept reading";
    EXPECT_EQ(server.Transcript().find("DELE"), std::string::npos) << c.name;
  }
}

// Under the caps nothing changes: a long line and a larger message arrive whole.
TEST_F(Pop3Receive, MessagesUnderTheCapsArriveWhole) {
  ScopedEnv lineCap("QRX_MAIL_MAX_LINE_BYTES", "65536");
  ScopedEnv messageCap("QRX_MAIL_MAX_MESSAGE_BYTES", "1048576");
  std::string body = std::string(60000, 'l') + "\r\n";
  while (body.size() < 900000) body += std::string(98, 'm') + "\r\n";
  ScriptedPop3 server("127.0.0.2", [&](int fd) { Respond(fd, {"Subject: big\r\n\r\n" + body}, "+OK 1 900000", true); });
  cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 20 -header -trace " + trace();
  EXITPARAM r = CardRecord(cmd_.c_str(), true);
  host_.Call(ADAPTER_ROLE_GET, &r);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace().substr(0, 4000);
  const std::string data(static_cast<char*>(r.lpDataFromApp), r.dwFromLen);
  free(r.lpDataFromApp);
  EXPECT_EQ(data.rfind("From: \r\nSubject: big\r\n", 0), 0u) << data.substr(0, 200);
  EXPECT_EQ(data.size() >= body.size() ? data.substr(data.size() - body.size()) : data, body);
}

// A server that claims endless messages (STAT 2147483647) and serves every
// RETR is stopped at the card's bounds, the bytes of its data or the count
// of its messages, whichever comes first: the card fails with -104 and a
// text naming the setting, hands over no data, retrieves no message past
// the bound and leaves without QUIT, so nothing is deleted. A mailbox of
// exactly the bound reads whole and is removed. A server that falls silent
// among its claimed messages ends the card at its -timeout, nothing deleted.
TEST_F(Pop3Receive, ACardGathersNoMoreThanItsBounds) {
  constexpr int64_t kEndless = 2147483647;
  const std::string overBytes = "Card data over 65536 bytes (QRX_MAIL_MAX_CARD_BYTES): receive stopped.";
  const std::string overCount = "Card over 10 messages (QRX_MAIL_MAX_CARD_MESSAGES): receive stopped.";
  const struct {
    const char* name;
    const char* messages;      // QRX_MAIL_MAX_CARD_MESSAGES, or none
    int64_t claimed;
    size_t silentAt;           // the RETR the server leaves unanswered (0: none)
    int rc;
    std::string text;
    size_t retrs;              // RETRs the server saw
  } cases[] = {
      // 4000 bytes of text a message: the 17th passes 65536.
      {"endless, byte bound", nullptr, kEndless, 0, -104, overBytes, 17},
      {"endless, message bound", "10", kEndless, 0, -104, overCount, 10},
      {"exactly the message bound", "10", 10, 0, 0, "OK", 10},
      {"endless, silent at the third", nullptr, kEndless, 3, -1, "Mail_Error", 3},
  };
  ScopedEnv bytes("QRX_MAIL_MAX_CARD_BYTES", "65536");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ScopedEnv> count;
    if (c.messages != nullptr) count = std::make_unique<ScopedEnv>("QRX_MAIL_MAX_CARD_MESSAGES", c.messages);
    ScriptedPop3 server("127.0.0.2", ClaimingMaildrop(c.claimed, 4000, 100000, c.silentAt));
    cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 2 -trace " + trace();
    EXITPARAM r = CardRecord(cmd_.c_str(), true);
    r.uUnitSize = 0;  // every message in one card
    host_.Call(ADAPTER_ROLE_GET, &r);
    const std::string data(r.lpDataFromApp ? static_cast<char*>(r.lpDataFromApp) : "", r.dwFromLen);
    free(r.lpDataFromApp);
    const std::string t = server.Transcript();
    if (c.rc < 0) {
      EXPECT_LT(r.nReturn, 0) << qrx::test::Message(r);
    } else {
      EXPECT_EQ(r.nReturn, c.rc) << qrx::test::Message(r);
    }
    EXPECT_EQ(qrx::test::Message(r), c.text) << Trace().substr(0, 4000);
    size_t retrs = 0;
    for (size_t at = t.find("RETR "); at != std::string::npos; at = t.find("RETR ", at + 1)) ++retrs;
    EXPECT_EQ(retrs, c.retrs);
    if (c.rc == 0) {
      std::string ten;
      for (int i = 0; i < 10; ++i) ten += ClaimedBody(4000);
      EXPECT_EQ(data, ten);
      EXPECT_NE(t.find("DELE 10\nQUIT"), std::string::npos) << t;
    } else {
      EXPECT_EQ(data, "");
      EXPECT_EQ(t.find("DELE"), std::string::npos) << t;
    }
    // Stopped at a bound, the session ends without a word more.
    if (c.rc == -104) {
      EXPECT_EQ(t.find("QUIT"), std::string::npos) << t;
    }
    if (c.silentAt != 0) {
      EXPECT_NE(Trace().find("Operation has timed out."), std::string::npos) << Trace();
    }
  }
}


// A maildrop that claims endless messages (STAT 2147483647) and answers each
// LIST with `listed` bytes, each TOP with the header "Subject: m<n>" and each
// RETR with that header and one line of body. It gives up after `cutAfter`
// commands (closing the connection), so that a card that never stops walking
// still ends.
ScriptedPop3::Script EndlessMaildrop(size_t listed, size_t cutAfter) {
  return [=](int fd) {
    ScriptedPop3::Send(fd, "+OK ready\r\n");
    for (size_t n = 0; n < cutAfter; ++n) {
      const std::string c = ScriptedPop3::ReadLine(fd);
      if (c.empty()) return;
      std::string number = c.find(' ') == std::string::npos ? "" : c.substr(c.find(' ') + 1);
      number = number.substr(0, number.find(' '));
      const std::string head = "Subject: m" + number + "\r\n";
      if (c.rfind("STAT", 0) == 0)
        ScriptedPop3::Send(fd, "+OK 2147483647 0\r\n");
      else if (c.rfind("LIST ", 0) == 0)
        ScriptedPop3::Send(fd, "+OK " + number + " " + std::to_string(listed) + "\r\n");
      else if (c.rfind("TOP ", 0) == 0)
        ScriptedPop3::Send(fd, "+OK\r\n" + head + ".\r\n");
      else if (c.rfind("RETR ", 0) == 0)
        ScriptedPop3::Send(fd, "+OK\r\n" + head + "\r\nbody " + number + "\r\n.\r\n");
      else if (c.rfind("QUIT", 0) == 0) {
        ScriptedPop3::Send(fd, "+OK bye\r\n");
        return;
      } else
        ScriptedPop3::Send(fd, c.rfind("UIDL", 0) == 0 ? "-ERR no\r\n" : "+OK\r\n");
    }
  };
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Messages a card finds but does not take (a filter passes them over, or
// they are listed over the message bound and left unread) count towards no
// message bound; against a server claiming endless messages the walk went
// on as long as the server answered, and each message left unread grew the
// call's list of them. The walk stops at QRX_MAIL_MAX_CARD_WALK messages
// looked at: the call hands on what it took, answers the warning naming the
// setting, deletes only what it took and logs off as usual.
TEST_F(Pop3Receive, TheWalkOverMessagesTheCardDoesNotTakeIsBounded) {
  const std::string cut = "Walk stopped at 50 messages (QRX_MAIL_MAX_CARD_WALK): the rest stay on the server";
  const struct {
    const char* name;
    const char* options;
    size_t listed;       // the size LIST announces
    const char* looks;   // the command that looks at each message
    std::string data;    // what the card holds
  } cases[] = {
      {"every message filtered out", "-subject nomatch", 100, "TOP ", ""},
      {"every message listed over the bound", "", 9000, "LIST ", ""},
      {"only message 7 qualifies", "-subject m7", 100, "TOP ", "body 7\r\n"},
  };
  ScopedEnv walk("QRX_MAIL_MAX_CARD_WALK", "50");
  ScopedEnv messageCap("QRX_MAIL_MAX_MESSAGE_BYTES", "4000");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPop3 server("127.0.0.2", EndlessMaildrop(c.listed, 5000));
    cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 5 -trace " + trace() + " " + c.options;
    EXITPARAM r = CardRecord(cmd_.c_str(), true);
    r.uUnitSize = 0;  // every qualifying message in one card
    host_.Call(ADAPTER_ROLE_GET, &r);
    const std::string data(r.lpDataFromApp ? static_cast<char*>(r.lpDataFromApp) : "", r.dwFromLen);
    free(r.lpDataFromApp);
    const std::string t = server.Transcript();
    EXPECT_EQ(r.nReturn, 106) << qrx::test::Message(r) << Trace().substr(0, 4000);
    EXPECT_EQ(qrx::test::Message(r), cut);
    EXPECT_EQ(Count(t, c.looks), 50u) << t.substr(0, 2000);
    EXPECT_EQ(data, c.data);
    // Only what was taken is deleted, and the session ends with QUIT.
    EXPECT_EQ(Count(t, "DELE "), c.data.empty() ? 0u : 1u) << t.substr(t.size() > 2000 ? t.size() - 2000 : 0);
    if (!c.data.empty()) {
      EXPECT_NE(t.find("DELE 7\n"), std::string::npos);
    }
    EXPECT_NE(t.find("QUIT"), std::string::npos) << t.substr(t.size() > 2000 ? t.size() - 2000 : 0);
  }
}

// A server's text reaches the trace and the audit log (its replies, a
// message's From name) with its control characters shown as \xNN: a
// carriage return or a terminal escape in a reply or a header no longer
// overwrites or forges what an operator reading the log sees. The server's
// own line structure is kept, and so is the message's data in the card.
TEST_F(Pop3Receive, AServersControlCharactersReachNoLogRaw) {
  const std::string esc = "\x1b]0;owned\x07";
  const std::string from = "Eve" + esc + "\rAdmin <eve@example.org>";
  const std::string message = "From: " + from + "\r\nSubject: s" + esc + "\r\n\r\nbody\r\n";
  ScriptedPop3 server("127.0.0.2", [&](int fd) {
    ScriptedPop3::Send(fd, "+OK ready" + esc + "\rFORGED\r\n");
    for (;;) {
      const std::string c = ScriptedPop3::ReadLine(fd);
      if (c.empty()) return;
      if (c.rfind("STAT", 0) == 0)
        ScriptedPop3::Send(fd, "+OK 1 100\r\n");
      else if (c.rfind("TOP", 0) == 0 || c.rfind("RETR", 0) == 0)
        ScriptedPop3::Send(fd, "+OK\r\n" + message + ".\r\n");
      else if (c.rfind("QUIT", 0) == 0) {
        ScriptedPop3::Send(fd, "+OK\r\n");
        return;
      } else
        ScriptedPop3::Send(fd, c.rfind("LIST", 0) == 0 ? "+OK 1 100\r\n" : "+OK\r\n");
    }
  });
  const std::string audit = tmp_ / "recv.aud";
  cmd_ = "-server 127.0.0.2 -user u -pass p -timeout 5 -header -trace -v " + trace() + " -audit " + audit;
  EXITPARAM r = CardRecord(cmd_.c_str(), true);
  host_.Call(ADAPTER_ROLE_GET, &r);
  const std::string data(r.lpDataFromApp ? static_cast<char*>(r.lpDataFromApp) : "", r.dwFromLen);
  free(r.lpDataFromApp);
  ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace().substr(0, 4000);
  EXPECT_NE(data.find("body"), std::string::npos) << data;
  for (const auto& [name, text] : {std::pair{"trace", Trace()}, std::pair{"audit", ReadAll(audit)}}) {
    SCOPED_TRACE(name);
    EXPECT_NE(text.find("Eve\\x1b]0;owned\\x07\\x0dAdmin"), std::string::npos) << text.substr(0, 6000);
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
    EXPECT_EQ(text.find('\x07'), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
  }
  EXPECT_NE(Trace().find("+OK ready\\x1b]0;owned\\x07\\x0dFORGED"), std::string::npos) << Trace().substr(0, 3000);
}

// A relay at 127.0.0.2 in front of the Dovecot at 127.0.0.1: each command
// `slow` picks reaches Dovecot `delay` late, so that its answer comes well
// within the card's -timeout, but late; Dovecot's answers go back as they
// come. When the adapter leaves, the relay leaves Dovecot without QUIT.
// From the moment *holdFrom (when given) onwards, a command `slow` picks is
// held until the adapter leaves (a minute at most): a wait begun then lasts
// until the adapter cuts it.
ScriptedPop3::Script SlowRelay(std::function<bool(const std::string&)> slow, std::chrono::milliseconds delay,
                               const std::atomic<std::chrono::steady_clock::time_point>* holdFrom = nullptr) {
  return [=](int fd) {
    const int up = ConnectToDovecotPop3();
    if (up < 0) return;
    std::thread back([fd, up] {
      char b[4096];
      for (ssize_t n; (n = recv(up, b, sizeof b, 0)) > 0;) ScriptedPop3::Send(fd, std::string(b, static_cast<size_t>(n)));
    });
    for (std::string c; !(c = ScriptedPop3::ReadLine(fd)).empty();) {
      if (slow(c)) std::this_thread::sleep_for(delay);  // the server's pace, not a wait of the test
      if (slow(c) && holdFrom != nullptr && std::chrono::steady_clock::now() >= holdFrom->load()) {
        pollfd gone{fd, POLLRDHUP, 0};
        poll(&gone, 1, 60000);
      }
      ScriptedPop3::Send(up, c + "\r\n");
    }
    shutdown(up, SHUT_RDWR);
    back.join();
    close(up);
  };
}

// Each answer comes in time, yet a server answering every command late
// held one receive call for (messages x commands x -timeout). The call as a
// whole ends at QRX_MAIL_MAX_RECEIVE_SECONDS: it fails with the reason, its
// data is not handed on, and the connection is closed without QUIT, so that
// the real server removes nothing, whether the bound falls while messages
// are read, while the call deletes what it took, in the clean-up call that
// deletes after a rollback, or in a call on the host's session (whose
// logoff at the session's end would commit).
TEST_F(Pop3Receive, AServerAnsweringEachCommandLateCannotHoldTheCallBeyondItsBound) {
  // The bound, and the mailbox that would outlast it, grow with the build's
  // slowness: under a sanitizer the logon alone may take most of 4 s.
  const int slow = SanitizerSlowdown();
  const int bound = 4 * slow;
  const std::string reason = "Receive call over " + std::to_string(bound) +
                             " s (QRX_MAIL_MAX_RECEIVE_SECONDS): receive stopped.";
  const int kMessages = 30 * slow;
  // The bound must fall while the call waits for an answer, which is what
  // the trace's account of the cut shows; the late answers alone leave the
  // call between two commands now and then when the build is slow. So from
  // half the bound on, the relay holds a late command's answer, and the
  // session's -timeout (longer than the bound) cannot cut that wait first.
  const std::chrono::milliseconds margin = std::chrono::seconds(bound) / 2;
  const int timeout = 2 * bound;
  const auto any = [](const std::string&) { return true; };
  const auto dele = [](const std::string& c) { return c.rfind("DELE", 0) == 0; };
  const struct {
    const char* name;
    std::function<bool(const std::string&)> slow;
    bool rollback;        // the deletions come with the clean-up call
    bool cutInDeletions;  // the bound falls after the server saw DELEs
    bool hostManaged;     // the host opens and ends the session
  } cases[] = {
      {"every command late", any, false, false, false},
      {"the deletions late", dele, false, true, false},
      {"the clean-up call's deletions late", dele, true, true, false},
      {"every command late, host-managed", any, false, false, true},
  };
  ScopedEnv bounded("QRX_MAIL_MAX_RECEIVE_SECONDS", std::to_string(bound).c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dovecot dovecot("tester", "secret");
    for (int i = 0; i < kMessages; ++i) dovecot.Deliver(Message("m" + std::to_string(i), "body"));
    // 30 messages (a slower build's bound: more) x 3 commands x 0.3 s: about
    // 27 s a 4 s bound without the bound.
    // Set just before the call whose bound is the one cut: the receive
    // call, the host's connect that logs on, or the clean-up call that
    // deletes.
    std::atomic<std::chrono::steady_clock::time_point> holdFrom{std::chrono::steady_clock::time_point::max()};
    const auto boundFrom = [&] {
      holdFrom = std::chrono::steady_clock::now() + std::chrono::seconds(bound) - margin;
    };
    ScriptedPop3 relay("127.0.0.2", SlowRelay(c.slow, std::chrono::milliseconds(300), &holdFrom));
    cmd_ = "-server 127.0.0.2 -user tester -pass secret -timeout " + std::to_string(timeout) + " -trace " + trace();
    EXITPARAM r = CardRecord(cmd_.c_str(), true);
    r.uUnitSize = 0;  // every message in one card
    r.bRollback = c.rollback ? 1 : 0;
    if (c.hostManaged) {
      host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &r);
      boundFrom();
      host_.Call(ADAPTER_ROLE_CONNECT, &r);
      ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace().substr(0, 4000);
    }
    const auto start = std::chrono::steady_clock::now();
    if (!c.hostManaged && !c.rollback) boundFrom();
    host_.Call(ADAPTER_ROLE_GET, &r);
    if (c.rollback) {
      ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace().substr(0, 4000);
      EXPECT_NE(r.lpDataFromApp, nullptr);
      free(r.lpDataFromApp);
      r.lpDataFromApp = nullptr;
      r.nReturn = 0;  // the map succeeded: the clean-up call deletes
      boundFrom();
      host_.Call(ADAPTER_ROLE_GET, &r);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.nReturn, -104) << qrx::test::Message(r) << Trace().substr(0, 4000);
    EXPECT_EQ(qrx::test::Message(r), reason);
    if (!c.rollback) {
      EXPECT_EQ(r.lpDataFromApp, nullptr);  // nothing handed on
    }
    free(r.lpDataFromApp);
    // The bound and what a closing exchange may add; far from the time
    // unbounded.
    EXPECT_LT(took, std::chrono::seconds(bound + (c.rollback ? 16 : 12) * slow));
    if (c.hostManaged) {
      r.bCleanup = 1;  // the host ends the session
      host_.Call(ADAPTER_ROLE_CONNECT, &r);
    }
    // The wait cut names the bound, not the session's -timeout.
    EXPECT_NE(Trace().find("Operation has timed out.\n   Receive call over " + std::to_string(bound) + " s"),
              std::string::npos)
        << Trace();
    const std::string t = relay.Transcript();
    EXPECT_EQ(t.find("QUIT"), std::string::npos) << t;
    if (c.cutInDeletions) {
      EXPECT_NE(t.find("DELE 1\n"), std::string::npos) << t;
    }
    EXPECT_EQ(dovecot.MessageCount(), kMessages) << t;
  }
}

// A host-managed card logs on in the host's connect call: that logon counts
// towards the bound too. Cut inside the logon, the connect call fails with
// the bound's reason; a logon that takes part of the bound leaves the
// receive call after it the rest, so that the logon and the walk together
// end at the bound, not at a bound for each.
TEST_F(Pop3Receive, TheHostsLogonCountsTowardsTheReceiveBound) {
  const auto any = [](const std::string&) { return true; };
  // The logon takes 3 s of the relay's pace, and more where the build or
  // the machine is slow (Dovecot's own logon under load): the bound that
  // leaves the logon whole, and the slack past a bound, grow with the
  // build's slowness, so that only the order of the ends is judged.
  const int slow = SanitizerSlowdown();
  const struct {
    int bound;
    bool cutInLogon;
  } cases[] = {{2, true}, {6 * slow, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    const std::string boundText = std::to_string(c.bound);
    ScopedEnv bound("QRX_MAIL_MAX_RECEIVE_SECONDS", boundText.c_str());
    // The whole read ends within the bound and what a closing exchange may
    // add, well before the logon's time and a whole bound more.
    const auto within = std::chrono::seconds(c.bound + 2 * slow);
    const std::string reason =
        "Receive call over " + boundText + " s (QRX_MAIL_MAX_RECEIVE_SECONDS): receive stopped.";
    Dovecot dovecot("tester", "secret");
    for (int i = 0; i < 30; ++i) dovecot.Deliver(Message("m" + std::to_string(i), "body"));
    // Each command a second late: the logon (USER, PASS, STAT) takes 3 s.
    ScriptedPop3 relay("127.0.0.2", SlowRelay(any, std::chrono::milliseconds(1000)));
    cmd_ = "-server 127.0.0.2 -user tester -pass secret -timeout 5 -trace " + trace();
    EXITPARAM r = CardRecord(cmd_.c_str(), true);
    r.uUnitSize = 0;
    host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &r);
    const auto start = std::chrono::steady_clock::now();
    host_.Call(ADAPTER_ROLE_CONNECT, &r);
    if (!c.cutInLogon) {
      ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace().substr(0, 4000);
      host_.Call(ADAPTER_ROLE_GET, &r);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.nReturn, -104) << qrx::test::Message(r) << Trace().substr(0, 4000);
    EXPECT_EQ(qrx::test::Message(r), reason);
    EXPECT_EQ(r.lpDataFromApp, nullptr);
    EXPECT_LT(took, within);
    r.bCleanup = 1;  // the host ends the session
    host_.Call(ADAPTER_ROLE_CONNECT, &r);
    EXPECT_EQ(relay.Transcript().find("QUIT"), std::string::npos) << relay.Transcript();
    EXPECT_EQ(dovecot.MessageCount(), 30);
  }
}

// Retries and the pauses before them count towards the call's bound: a
// mailbox that stays empty and a logon the server keeps refusing, each with
// 100 tries a second apart, end at the bound with its reason, not after
// 100 s or more.
TEST_F(Pop3Receive, RetriesEndAtTheReceiveCallsBound) {
  const std::string reason = "Receive call over 3 s (QRX_MAIL_MAX_RECEIVE_SECONDS): receive stopped.";
  ScopedEnv bound("QRX_MAIL_MAX_RECEIVE_SECONDS", "3");
  Dovecot dovecot("tester", "secret");
  for (const char* password : {"secret", "wrong"}) {
    SCOPED_TRACE(password);
    const auto start = std::chrono::steady_clock::now();
    EXITPARAM r = Get(std::string("-pass ") + password + " -timeout 5", nullptr, false, 100, 1);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.nReturn, -104) << qrx::test::Message(r) << Trace().substr(0, 4000);
    EXPECT_EQ(qrx::test::Message(r), reason);
    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_NE(Trace().find("Receive call over 3 s (QRX_MAIL_MAX_RECEIVE_SECONDS): the messages stay on the server."),
              std::string::npos)
        << Trace();
  }
}

// Each message is handed on or still in the mailbox, whatever goes wrong
// while the call settles, whoever logs off. A DELE the server refuses
// leaves that message alone: the call hands every message on, the QUIT
// commits the other deletions, and the warning names the one that comes
// again (with rollback, so does the clean-up call after a good map). A DELE
// never answered puts the session out of step: the call fails, closes
// without QUIT and hands nothing on, so nothing is deleted. A QUIT whose
// answer is lost may have committed: the data goes on, with the warning.
TEST_F(Pop3Receive, WhatTheSettlementLeavesIsNamedAndNoMailIsLost) {
  constexpr int kMessages = 5;
  const auto on = [](const char* command, Fault f) {
    return [=](const std::string& c) { return c == command ? f : Fault::kNone; };
  };
  const std::string refused = "Message 3 not deleted: the server refused DELE; it may be received again";
  const std::string unconfirmed = "QUIT not confirmed: the messages taken may stay on the server and be received again";
  const struct {
    const char* name;
    std::function<Fault(const std::string&)> fault;
    bool hostManaged, rollback;
    int result;           // the answer's code (of the clean-up call with rollback)
    std::string answer;   // its text, for a warning
    int left;             // messages Dovecot keeps
  } cases[] = {
      {"DELE 3 refused", on("DELE 3", Fault::kRefuse), false, false, 107, refused, 1},
      {"DELE 3 refused, host-managed", on("DELE 3", Fault::kRefuse), true, false, 107, refused, 1},
      {"DELE 3 refused, rollback", on("DELE 3", Fault::kRefuse), false, true, 107, refused, 1},
      {"DELE 3 never answered (-timeout)", on("DELE 3", Fault::kSilent), false, false, -1, "", kMessages},
      {"the answer to QUIT lost", on("QUIT", Fault::kLoseAnswer), false, false, 107, unconfirmed, 0},
      {"the answer to QUIT lost, rollback", on("QUIT", Fault::kLoseAnswer), false, true, 107, unconfirmed, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Dovecot dovecot("tester", "secret");
    for (int i = 0; i < kMessages; ++i) dovecot.Deliver(Message("m" + std::to_string(i), "body-" + std::to_string(i)));
    ScriptedPop3 relay("127.0.0.2", FaultyRelay(c.fault));
    // The silent DELE ends at -timeout; a slower build's answers may take
    // longer than 2 s on a loaded machine, so its -timeout grows.
    cmd_ = "-server 127.0.0.2 -user tester -pass secret -timeout " + std::to_string(2 * SanitizerSlowdown()) +
           " -trace " + trace();
    EXITPARAM r = CardRecord(cmd_.c_str(), true);
    r.uUnitSize = 0;  // every message in one card
    r.bRollback = c.rollback ? 1 : 0;
    if (c.hostManaged) {
      host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &r);
      host_.Call(ADAPTER_ROLE_CONNECT, &r);
      ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace().substr(0, 4000);
    }
    host_.Call(ADAPTER_ROLE_GET, &r);
    const std::string data(static_cast<char*>(r.lpDataFromApp) ? static_cast<char*>(r.lpDataFromApp) : "",
                           r.dwFromLen);
    if (c.rollback) {
      ASSERT_EQ(r.nReturn, 0) << qrx::test::Message(r) << Trace().substr(0, 4000);
      Cleanup(r, 0);  // the map succeeded: the clean-up call deletes
    }
    free(r.lpDataFromApp);
    r.lpDataFromApp = nullptr;
    const int result = r.nReturn;
    const std::string answer = qrx::test::Message(r);
    if (c.hostManaged) {
      r.bCleanup = 1;  // the host ends the session
      host_.Call(ADAPTER_ROLE_CONNECT, &r);
    }
    const std::string t = relay.Transcript();
    EXPECT_NE(t.find("DELE 2\n"), std::string::npos) << t;  // the server took deletions
    const int left = dovecot.MessageCount();
    EXPECT_EQ(left, c.left) << t;
    if (c.result < 0) {
      EXPECT_LT(result, 0) << answer;
      EXPECT_TRUE(data.empty());
      EXPECT_EQ(t.find("QUIT"), std::string::npos) << t;
    } else {
      EXPECT_EQ(result, c.result) << answer << Trace().substr(0, 4000);
      EXPECT_EQ(answer, c.answer);
      EXPECT_NE(t.find("DELE 5\nQUIT"), std::string::npos) << t;
    }
    // Every message is handed on once or still in the mailbox.
    for (int i = 0; i < kMessages; ++i) {
      const size_t handed = Count(data, "body-" + std::to_string(i));
      EXPECT_TRUE(handed == 1 || (handed == 0 && left == kMessages)) << i << ": " << handed << "; " << left << " left\n" << t;
    }
  }
}

}  // namespace
}  // namespace qrx::test
