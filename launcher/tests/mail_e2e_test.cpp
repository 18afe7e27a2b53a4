// E-mail in event-server runs: the real launcher on a temporary home, a
// watch on dropped files whose map reads a second input from a POP3 mailbox
// (Dovecot, in this test's own network namespace, which the launcher
// inherits). Each dropped file gets the mail waiting at its run, which the
// run then removes, and the server ends cleanly.
#include <gtest/gtest.h>

#include <signal.h>

#include <memory>
#include <string>

#include "tests/support/email/network_env.h"
#include "tests/support/email/pop3_peers.h"
#include "tests/support/email/smtp_peers.h"
#include "tests/support/launcher/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WriteFile;
namespace q = qrx::qsl;

const bool gNetwork = (qrx::test::UsePrivateNetwork(), true);

std::string Mail(const std::string& subject, const std::string& body) {
  return "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

TEST(MailRuns, EachDroppedFileTakesTheWaitingMailAndTheRunRemovesIt) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::Dovecot dovecot("tester", "secret");
  for (const char* s : {"one", "two"}) dovecot.Deliver(Mail(s, std::string("body ") + s));
  LauncherHome home;
  std::string mail = "-server 127.0.0.1 -user tester -pass secret -trace -v " + (home / "mail.trc");
  WriteFile(home / "maps/mail.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "input\n  name Mail\n  type 100\n  resource " + mail +
                "\n  onsuccess delete\n  onfailure rollback\nend\n"
                "output\n  name Out\n  type file\n  resource out/data.txt\n  rule concat(in(1), in(2))\nend\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/mail.qmc";
  w.mapName = "mail";
  q::InputCard box;
  box.sourceType = 100;
  box.source = mail;
  box.deleteMode = 1;
  box.rollback = 1;
  w.inputs.push_back(box);
  home.WriteIni();
  home.WriteSystem("mail.qsl", {w});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
  auto drop = [&](const std::string& name) {
    WriteFile(home / ("in/" + name + ".txt"), name + "\n");
    EXPECT_TRUE(qrx::test::WaitFor([&] { return FileExists(home / ("out/" + name + ".txt")); }, 20s))
        << home.Report() << home.MessageLog() << ReadFile(home / "mail.trc");
    EXPECT_TRUE(qrx::test::WaitFor([&] { return dovecot.MessageCount() == 0; }, 10s)) << dovecot.MessageCount();
    return ReadFile(home / ("out/" + name + ".txt"));
  };
  EXPECT_EQ(drop("a"), "a\nbody one\r\nbody two\r\n");
  dovecot.Deliver(Mail("three", "body three"));
  EXPECT_EQ(drop("b"), "b\nbody three\r\n");
  // The adapter's own version, not the server's, although both export one.
  EXPECT_NE(ReadFile(home / "mail.trc").find("e-mail Adapter, Version 8.2(183)"), std::string::npos);
  p->Signal(SIGUSR1);
  auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << home.MessageLog();
  EXPECT_EQ(dovecot.MessageCount(), 0);
  // The card's password never reaches the server's logs or the adapter trace.
  for (const std::string& log : {home.Report(), home.MessageLog(), ReadFile(home / "mail.trc")})
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

// A run whose mail card is held by a server that never ends its greeting
// (and a card without a time limit) does not hold the server: SIGUSR1 ends
// the send and the server.
TEST(MailRuns, AStopEndsASendHeldByAServerThatNeverEndsItsGreeting) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::EndlessGreeting peer("127.0.0.9", 50);  // an address no other test program listens on
  LauncherHome home;
  const std::string mail = "-server 127.0.0.9 -timeout 0 -from a@example.org -to b@example.org -trace " +
                           (home / "send.trc");
  WriteFile(home / "maps/send.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "output\n  name Mail\n  type 100\n  resource " + mail + "\n  rule in(1)\nend\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/send.qmc";
  w.mapName = "send";
  w.outputs[0].targetType = 100;
  w.outputs[0].target = mail;
  home.WriteIni();
  home.WriteSystem("send.qsl", {w});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
  WriteFile(home / "in/a.txt", "a\n");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return peer.Sent() > 0; }, 20s)) << home.Report() << home.MessageLog();
  p->Signal(SIGUSR1);
  auto r = p->Wait(30s);
  EXPECT_FALSE(r.timed_out) << home.MessageLog();
  EXPECT_NE(ReadFile(home / "send.trc").find("the server is stopping"), std::string::npos)
      << ReadFile(home / "send.trc").substr(0, 4000);
}

// A text part inside `depth` nested multipart/mixed levels.
std::string NestedMail(int depth) {
  auto boundary = [](int level) { return "lvl" + std::to_string(level) + "x"; };
  std::string mail = "From: Eve <eve@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: deep\r\n"
                     "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + boundary(0) + "\"\r\n\r\n";
  for (int level = 0; level < depth - 1; ++level)
    mail += "--" + boundary(level) + "\r\nContent-Type: multipart/mixed; boundary=\"" + boundary(level + 1) +
            "\"\r\n\r\n";
  mail += "--" + boundary(depth - 1) + "\r\nContent-Type: text/plain\r\n\r\nthe deep text\r\n";
  for (int level = depth - 1; level >= 0; --level) mail += "--" + boundary(level) + "--\r\n";
  return mail;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// One message the card cannot read never holds the mailbox: with an
// ordinary message on either side of it, each run delivers the ordinary
// ones once and removes them, and the one it cannot read (nested 64 levels
// deep, or with a line over QRX_MAIL_MAX_LINE_BYTES) stays on the server,
// named with its number and reason in the report log at every run: with
// OnFailure Rollback and Commit, read whole or a message a burst.
TEST(MailRuns, AMessageTheCardCannotReadStaysNamedAndTheOthersAreDelivered) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  const std::string longLine(5000, 'x');
  const std::string deep = "MIME nesting deeper than 63 levels (QRX_MAIL_MAX_MIME_DEPTH)";
  const std::string longOne = "a line over 1000 bytes (QRX_MAIL_MAX_LINE_BYTES)";
  const struct {
    const char* name;
    bool rollback, burst;
    std::string bad, reason;
  } cases[] = {
      {"64 levels, Rollback", true, false, NestedMail(64), deep},
      {"64 levels, Commit", false, false, NestedMail(64), deep},
      {"64 levels, fetch 1", false, true, NestedMail(64), deep},
      {"long line, Rollback", true, false, Mail("long", longLine), longOne},
      {"long line, Commit", false, false, Mail("long", longLine), longOne},
      {"long line, fetch 1", false, true, Mail("long", longLine), longOne},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qrx::test::Dovecot dovecot("tester", "secret");
    dovecot.Deliver(Mail("one", "body one"));
    dovecot.Deliver(c.bad);
    dovecot.Deliver(Mail("two", "body two"));
    LauncherHome home;
    home.SetEnv("QRX_MAIL_MAX_LINE_BYTES", "1000");
    const std::string mail = "-server 127.0.0.1 -user tester -pass secret -trace " + (home / "mail.trc");
    const std::string burst = c.burst ? "  mode burst\n  fetch 1\n" : "";
    const std::string rule = c.burst ? "concat(\"<\", in(2), \">\")" : "concat(in(1), in(2))";
    WriteFile(home / "maps/mail.qmc",
              "QRXMAP 1\n"
              "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
              "input\n  name Mail\n  type 100\n  resource " + mail + "\n" + burst +
                  "  onsuccess delete\n  onfailure " + (c.rollback ? "rollback" : "commit") + "\nend\n"
                  "output\n  name Out\n  type file\n  resource out/data.txt\n  rule " + rule + "\nend\n");
    q::Watch w = LauncherHome::UpperWatch();
    w.mapFile = "maps/mail.qmc";
    w.mapName = "mail";
    q::InputCard box;
    box.sourceType = 100;
    box.source = mail;
    box.deleteMode = 1;
    box.rollback = c.rollback ? 1 : 0;
    if (c.burst) {
      box.mode = 1;
      box.fetchUnit = 1;
    }
    w.inputs.push_back(box);
    home.WriteIni();
    home.WriteSystem("mail.qsl", {w});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
    const std::string named = "Message 2 left unread: " + c.reason;
    std::string delivered;
    for (const std::string name : {"a", "b"}) {
      WriteFile(home / ("in/" + name + ".txt"), name + "\n");
      EXPECT_TRUE(qrx::test::WaitFor([&] { return FileExists(home / ("out/" + name + ".txt")); }, 30s))
          << home.Report() << home.MessageLog() << ReadFile(home / "mail.trc").substr(0, 6000);
      // Named at this run: the message it left keeps its number, 1 once the
      // ordinary ones before it are gone.
      const std::string now = name == "a" ? named : "Message 1 left unread: " + c.reason;
      EXPECT_TRUE(qrx::test::WaitFor([&] { return home.Report().find(now) != std::string::npos; }, 10s))
          << home.Report();
      delivered += ReadFile(home / ("out/" + name + ".txt"));
    }
    EXPECT_EQ(Count(delivered, "body one"), 1u) << delivered;
    EXPECT_EQ(Count(delivered, "body two"), 1u) << delivered;
    EXPECT_EQ(delivered.find("deep text"), std::string::npos) << delivered.substr(0, 200);
    EXPECT_EQ(delivered.find("xxxx"), std::string::npos) << delivered.substr(0, 200);
    EXPECT_EQ(dovecot.MessageCount(), 1) << dovecot.Log();
    const std::string report = home.Report();
    EXPECT_NE(report.find("Adapter warning, input card Mail: " + named), std::string::npos) << report;
    EXPECT_NE(report.find("Adapter warning, input card Mail: Message 1 left unread: " + c.reason), std::string::npos)
        << report;
    p->Signal(SIGUSR1);
    EXPECT_EQ(p->Wait(60s).exit_code, 0) << home.MessageLog();
  }
}

// The same through a rule's get() of the mailbox: the function's warning
// reaches the report log too, and the ordinary messages are delivered.
TEST(MailRuns, ARuleGetNamesTheMessageItLeavesInTheReportLog) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Mail("one", "body one"));
  dovecot.Deliver(NestedMail(64));
  dovecot.Deliver(Mail("two", "body two"));
  LauncherHome home;
  WriteFile(home / "maps/get.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource out/data.txt\n"
            "  rule concat(in(1), get(\"EMAIL\", \"-server 127.0.0.1 -user tester -pass secret\"))\nend\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/get.qmc";
  w.mapName = "get";
  home.WriteIni();
  home.WriteSystem("get.qsl", {w});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
  std::string delivered;
  for (const std::string name : {"a", "b", "c"}) {
    WriteFile(home / ("in/" + name + ".txt"), name + "\n");
    EXPECT_TRUE(qrx::test::WaitFor([&] { return FileExists(home / ("out/" + name + ".txt")); }, 30s))
        << home.Report() << home.MessageLog();
    delivered += ReadFile(home / ("out/" + name + ".txt"));
  }
  EXPECT_EQ(Count(delivered, "body one"), 1u) << delivered;
  EXPECT_EQ(Count(delivered, "body two"), 1u) << delivered;
  EXPECT_EQ(delivered.find("deep text"), std::string::npos) << delivered;
  EXPECT_TRUE(qrx::test::WaitFor([&] { return dovecot.MessageCount() == 1; }, 10s)) << dovecot.Log();
  EXPECT_TRUE(qrx::test::WaitFor(
      [&] {
        return home.Report().find("Adapter warning, GET function: Message 1 left unread: MIME nesting deeper than "
                                  "63 levels (QRX_MAIL_MAX_MIME_DEPTH)") != std::string::npos;
      },
      10s))
      << home.Report();
  p->Signal(SIGUSR1);
  EXPECT_EQ(p->Wait(60s).exit_code, 0) << home.MessageLog();
}

}  // namespace
