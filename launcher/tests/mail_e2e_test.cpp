// E-mail in event-server runs: the real launcher on a temporary home, a
// watch on dropped files whose map reads a second input from a POP3 mailbox
// (Dovecot, in this test's own network namespace, which the launcher
// inherits). Each dropped file gets the mail waiting at its run, which the
// run then removes, and the server ends cleanly. Cards of one run on one
// mailbox (at any RUN depth) or one gateway share one server session; a
// card read in bursts under rollback deletes what it read once the run
// stands.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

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

// ---- Cards sharing one server session ------------------------------------

const char kBox[] = "-server 127.0.0.1 -user tester -pass secret";

// How often `what` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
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

// A map card block of a mail input: fetch unit `fetch`, read whole or in
// bursts, deleting what it took, rolled back after a failed run or not.
std::string MailInput(const std::string& trace, int fetch, bool rollback, bool bursts = false) {
  return std::string("input\n  type 100\n  resource ") + kBox + " -trace -v " + trace + "\n  fetch " +
         std::to_string(fetch) + "\n" + (bursts ? "  mode burst\n" : "") + "  onsuccess delete\n" +
         (rollback ? "  onfailure rollback\n" : "") + "end\n";
}

// The watch's record of the same card.
q::InputCard MailCard(int fetch, bool rollback, bool bursts = false) {
  q::InputCard c;
  c.sourceType = 100;
  c.deleteMode = 1;
  c.rollback = rollback ? 1 : 0;
  c.fetchUnit = fetch;
  c.mode = bursts ? 1 : 0;
  return c;
}

// A watch on in/<prefix>*.txt running maps/<map>.qmc into out/, its file
// input first and then `mail`; the output is kept for a failed run.
q::Watch FileWatch(const std::string& map, const std::string& prefix, std::vector<q::InputCard> mail,
                   std::vector<q::OutputCard> more = {}) {
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/" + map + ".qmc";
  w.mapName = map;
  w.inputs[0].source = "../in/" + prefix + "*.txt";
  w.inputs[0].rollback = 1;
  w.outputs[0].target = "../out/" + prefix + "*.txt";
  w.outputs[0].rollback = 1;
  for (q::InputCard& c : mail) {
    c.source = c.source.empty() ? kBox : c.source;
    w.inputs.push_back(c);
  }
  for (q::OutputCard& c : more) w.outputs.push_back(c);
  return w;
}

// The messages of `text` (a card's data: "body N\r\n" each), in order.
std::vector<std::string> Bodies(const std::string& text) {
  std::vector<std::string> got;
  for (size_t at = text.find("body "); at != std::string::npos; at = text.find("body ", at + 1))
    got.push_back(text.substr(at, text.find('\r', at) - at));
  return got;
}

class SharedMailbox : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
    dovecot_ = std::make_unique<qrx::test::Dovecot>("tester", "secret");
  }

  void DeliverFour() {
    for (int i = 1; i <= 4; ++i) dovecot_->Deliver(Mail("m" + std::to_string(i), "body " + std::to_string(i)));
  }

  // Drops in/<name>.txt and waits for its run to end: the run's record
  // gone, and after a success its output in place.
  void Drop(const std::string& name, bool fails) {
    const size_t ended = home_.JournalCount("RMRemoveRunEntry");
    WriteFile(home_ / ("in/" + name + ".part"), name + "\n");
    ASSERT_EQ(rename((home_ / ("in/" + name + ".part")).c_str(), (home_ / ("in/" + name + ".txt")).c_str()), 0);
    const auto done = [&] {
      return home_.JournalCount("RMRemoveRunEntry") > ended && (fails || FileExists(home_ / ("out/" + name + ".txt")));
    };
    ASSERT_TRUE(qrx::test::WaitFor(done, qrx::test::ScaledForSanitizers(60s)))
        << home_.Report() << home_.MessageLog() << dovecot_->Log();
  }

  // Log-ons and QUITs the mailbox's server saw.
  size_t Logons() const { return Occurrences(dovecot_->Log(), "Login: user=<tester>"); }
  size_t Quits() const { return Occurrences(dovecot_->Log(), "Logged out"); }

  // Waits until the server has logged `quits` QUITs (its log lags behind
  // its replies), then expects exactly `logons` log-ons and `quits` QUITs.
  void ExpectSessions(size_t logons, size_t quits) {
    qrx::test::WaitFor([&] { return Quits() >= quits; }, qrx::test::ScaledForSanitizers(20s));
    EXPECT_EQ(Logons(), logons) << dovecot_->Log();
    EXPECT_EQ(Quits(), quits) << dovecot_->Log();
  }

  std::unique_ptr<qrx::test::Dovecot> dovecot_;
  LauncherHome home_;
};

// Two cards of one map on one mailbox of four messages, each taking two:
// every message reaches one card once over one log-on, and the run's QUIT
// removes all four. A failed run removes none. The same with the second
// card in a RUN sub-map.
TEST_F(SharedMailbox, TwoCardsOnOneMailboxTakeEachMessageOnceOverOneLogon) {
  const std::string a = home_ / "a.trc", b = home_ / "b.trc";
  WriteFile(home_ / "maps/two.qmc", "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n" +
                                        MailInput(a, 2, true) + MailInput(b, 2, true) +
                                        "output\n  type file\n  resource out/data.txt\n"
                                        "  rule concat(\"A:\", in(2), \"B:\", in(3))\nend\n");
  WriteFile(home_ / "maps/twofails.qmc", "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n" +
                                             MailInput(a, 2, true) + MailInput(b, 2, true) +
                                             "output\n  type file\n  resource out/data.txt\n"
                                             "  rule concat(in(2), in(3), fail(12))\nend\n");
  // The second card one RUN level down: its session is settled with the run.
  WriteFile(home_ / "maps/outer.qmc", "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n" +
                                          MailInput(a, 2, true) +
                                          "output\n  type file\n  resource out/data.txt\n"
                                          "  rule concat(\"A:\", in(2), \"B:\", run(\"inner\", \"-OE1\", in(1)))\nend\n");
  WriteFile(home_ / "maps/inner.qmc", "QRXMAP 1\ninput\n  type echo\nend\n" + MailInput(b, 2, true) +
                                          "output\n  type echo\n  rule in(2)\nend\n");
  home_.WriteIni();
  home_.WriteSystem("two.qsl", {FileWatch("two", "two", {MailCard(2, true), MailCard(2, true)}),
                                FileWatch("twofails", "bad", {MailCard(2, true), MailCard(2, true)}),
                                FileWatch("outer", "run", {MailCard(2, true)})});
  auto p = home_.StartRunning();
  for (const char* map : {"two", "run"}) {
    SCOPED_TRACE(map);
    DeliverFour();
    const size_t logons = Logons(), quits = Quits();
    Drop(std::string("bad") + map, true);
    ExpectSessions(logons + 1, quits + 1);
    EXPECT_EQ(dovecot_->MessageCount(), 4) << "a failed run deleted mail\n" << dovecot_->Log();
    Drop(map, false);
    const std::string out = ReadFile(home_ / ("out/" + std::string(map) + ".txt"));
    const size_t split = out.find("B:");
    ASSERT_NE(split, std::string::npos) << out;
    const std::vector<std::string> first = Bodies(out.substr(0, split)), second = Bodies(out.substr(split));
    EXPECT_EQ(first.size(), 2u) << out;
    EXPECT_EQ(second.size(), 2u) << out;
    std::vector<std::string> all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<std::string>{"body 1", "body 2", "body 3", "body 4"})) << out;
    ExpectSessions(logons + 2, quits + 2);
    EXPECT_EQ(dovecot_->MessageCount(), 0) << dovecot_->Log();
  }
  home_.StopCleanly(*p);
}

// Both cards one RUN level down, the first without rollback: the sub-map's
// end ends the first card (the session's owner) before the run settles the
// second; the session lives on for it, its deletions reach the server at
// the one QUIT, and every message arrives once.
TEST_F(SharedMailbox, TheOwnerEndingBeforeTheOtherCardsCleanupKeepsTheSessionForIt) {
  const std::string a = home_ / "a.trc", b = home_ / "b.trc";
  WriteFile(home_ / "maps/outer.qmc", "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n"
                                      "output\n  type file\n  resource out/data.txt\n"
                                      "  rule run(\"inner\", \"-OE1\", in(1))\nend\n");
  WriteFile(home_ / "maps/inner.qmc", "QRXMAP 1\ninput\n  type echo\nend\n" + MailInput(a, 2, false) +
                                          MailInput(b, 2, true) +
                                          "output\n  type echo\n  rule concat(\"A:\", in(2), \"B:\", in(3))\nend\n");
  home_.WriteIni();
  home_.WriteSystem("owner.qsl", {FileWatch("outer", "", {})});
  auto p = home_.StartRunning();
  DeliverFour();
  Drop("x", false);
  const std::string out = ReadFile(home_ / "out/x.txt");
  std::vector<std::string> all = Bodies(out);
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"body 1", "body 2", "body 3", "body 4"})) << out;
  ExpectSessions(1, 1);
  EXPECT_EQ(dovecot_->MessageCount(), 0) << dovecot_->Log();
  home_.StopCleanly(*p);
  EXPECT_EQ(home_.Report().find("Mail_Error"), std::string::npos) << home_.Report();
}

// A card read in bursts with rollback, on a mailbox holding a multiple of
// its fetch unit: the burst that finds nothing more leaves the session open
// for the clean-up's deletions, so the run stands, each message reaches the
// output once, and the mailbox is empty.
TEST_F(SharedMailbox, ABurstCardUnderRollbackDeletesWhatItReadWhenItsLastBurstFindsNothing) {
  const struct Row {
    int messages, fetch;
  } rows[] = {{1, 1}, {3, 1}, {4, 2}};
  const std::string trace = home_ / "burst.trc";
  std::vector<q::Watch> watches;
  for (const Row& row : rows) {
    const std::string map = "burst" + std::to_string(row.messages) + "x" + std::to_string(row.fetch);
    WriteFile(home_ / ("maps/" + map + ".qmc"), "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n" +
                                                  MailInput(trace, row.fetch, true, true) +
                                                  "output\n  type file\n  resource out/data.txt\n  append yes\n"
                                                  "  rule in(2)\nend\n");
    q::Watch w = FileWatch(map, map + "-", {MailCard(row.fetch, true, true)});
    w.outputs[0].append = 1;
    watches.push_back(w);
  }
  home_.WriteIni();
  home_.WriteSystem("bursts.qsl", watches);
  auto p = home_.StartRunning();
  size_t runs = 0;
  for (const Row& row : rows) {
    const std::string map = "burst" + std::to_string(row.messages) + "x" + std::to_string(row.fetch);
    SCOPED_TRACE(map);
    std::vector<std::string> want;
    for (int i = 1; i <= row.messages; ++i) {
      dovecot_->Deliver(Mail("m" + std::to_string(i), "body " + std::to_string(i)));
      want.push_back("body " + std::to_string(i));
    }
    Drop(map + "-x", false);
    ++runs;
    ExpectSessions(runs, runs);
    std::vector<std::string> got = Bodies(ReadFile(home_ / ("out/" + map + "-x.txt")));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << ReadFile(trace);
    EXPECT_EQ(dovecot_->MessageCount(), 0) << dovecot_->Log() << ReadFile(trace);
  }
  home_.StopCleanly(*p);
  EXPECT_EQ(home_.Report().find("Mail_Error"), std::string::npos) << home_.Report();
}

// Two send cards of one map to one gateway: one connection, one
// transaction each in the order of the cards; a failed run sends nothing
// through either (both roll back).
TEST(SharedGateway, TwoSendCardsUseOneConnectionAndAFailedRunSendsNothing) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::SmtpPeer peer({"127.0.0.1"});
  LauncherHome home;
  const std::string first = "-server 127.0.0.1 -from first@example.org -to tester@example.org -subject One";
  const std::string second = "-server 127.0.0.1 -from second@example.org -to tester@example.org -subject Two";
  auto map = [&](const std::string& last) {
    return "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n"
           "output\n  type file\n  resource out/data.txt\n  rule " + last + "\nend\n"
           "output\n  type 100\n  resource " + first + "\n  onfailure rollback\n  rule in(1)\nend\n"
           "output\n  type 100\n  resource " + second + "\n  onfailure rollback\n  rule in(1)\nend\n";
  };
  WriteFile(home / "maps/send.qmc", map("in(1)"));
  WriteFile(home / "maps/sendfails.qmc", map("concat(in(1), fail(12))"));
  auto card = [](const std::string& target) {
    q::OutputCard c;
    c.targetType = 100;
    c.target = target;
    c.rollback = 1;
    return c;
  };
  home.WriteIni();
  home.WriteSystem("send.qsl", {FileWatch("send", "ok", {}, {card(first), card(second)}),
                                FileWatch("sendfails", "bad", {}, {card(first), card(second)})});
  auto p = home.StartRunning();
  const auto drop = [&](const std::string& name) {
    WriteFile(home / ("in/" + name + ".part"), name + "\n");
    ASSERT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name + ".txt")).c_str()), 0);
  };
  const size_t ended = home.JournalCount("RMRemoveRunEntry");
  drop("bad");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") > ended; },
                                 qrx::test::ScaledForSanitizers(60s)))
      << home.Report();
  EXPECT_EQ(peer.Count("CONNECT"), 0);
  EXPECT_EQ(peer.Count("DATA"), 0);
  drop("ok");
  ASSERT_TRUE(qrx::test::WaitFor([&] { return peer.Count("QUIT") > 0; }, qrx::test::ScaledForSanitizers(60s)))
      << home.Report() << home.MessageLog();
  EXPECT_EQ(peer.Count("CONNECT"), 1);
  EXPECT_EQ(peer.Count("HELO"), 1);
  EXPECT_EQ(peer.Count("DATA"), 2);
  std::vector<std::string> mails;
  for (const std::string& e : peer.Events())
    if (e.rfind("MAIL ", 0) == 0) mails.push_back(e);
  EXPECT_EQ(mails, (std::vector<std::string>{"MAIL first@example.org", "MAIL second@example.org"}));
  home.StopCleanly(*p);
  EXPECT_EQ(peer.Count("QUIT"), 1);
}

// Two send cards under Rollback send at the run's clean-up, one after the
// other: when the gateway refuses the second card's recipient there, the
// first card's message has gone out and cannot be taken back. The run fails
// and its input stays, and the report log names the message already taken,
// so that the input is not put back blindly; the refused card is not named.
TEST(SharedGateway, AMessageTakenBeforeTheSecondCardIsRefusedIsNamed) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::SmtpPeer peer({"127.0.0.1"}, "", {"refused@example.org"});
  LauncherHome home;
  const std::string first = "-server 127.0.0.1 -from first@example.org -to tester@example.org -subject One";
  const std::string second = "-server 127.0.0.1 -from second@example.org -to refused@example.org -subject Two";
  WriteFile(home / "maps/send.qmc",
            "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n"
            "output\n  type file\n  resource out/data.txt\n  rule in(1)\nend\n"
            "output\n  type 100\n  resource " + first + "\n  onfailure rollback\n  rule in(1)\nend\n"
            "output\n  type 100\n  resource " + second + "\n  onfailure rollback\n  rule in(1)\nend\n");
  auto card = [](const std::string& target) {
    q::OutputCard c;
    c.targetType = 100;
    c.target = target;
    c.rollback = 1;
    return c;
  };
  home.WriteIni();
  home.WriteSystem("send.qsl", {FileWatch("send", "go", {}, {card(first), card(second)})});
  auto p = home.StartRunning();
  const size_t ended = home.JournalCount("RMRemoveRunEntry");
  WriteFile(home / "in/go.part", "hello\n");
  ASSERT_EQ(rename((home / "in/go.part").c_str(), (home / "in/go.txt").c_str()), 0);
  ASSERT_TRUE(qrx::test::WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") > ended; },
                                 qrx::test::ScaledForSanitizers(60s)))
      << home.Report();
  const std::string line = "Committed before the run failed, not taken back: output 2 (E-mail: " + first +
                           "); running the input again repeats it";
  EXPECT_TRUE(qrx::test::WaitFor([&] { return home.Report().find(line) != std::string::npos; }, 30s))
      << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(peer.Count("RCPT tester@example.org 250"), 1);
  EXPECT_EQ(peer.Count("RCPT refused@example.org 550"), 1);
  const std::string report = home.Report();
  EXPECT_NE(report.find("MAP ERROR"), std::string::npos) << report;
  EXPECT_EQ(Count(report, "Committed before the run failed"), 1u) << report;
  EXPECT_EQ(ReadFile(home / "in/go.txt"), "hello\n");
}

// A send card with OnFailure Commit whose gateway holds back its answer to
// the end of the message: a stop that comes meanwhile does not cut that one
// wait. The answer says the gateway took the mail, and the run that sent it
// goes on through the stop and settles as usual (its file output placed,
// its input consumed): the report log never says that nothing was written,
// and a restart has nothing to send again. Before, the stop cut the wait,
// the run was reported "no output written" with its input kept, and the
// mail went out all the same.
TEST(MailStop, AStopWhileTheGatewayHoldsItsAnswerLetsTheRunThatSentTheMailSettle) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::TempDir gate("smtphold");
  ASSERT_EQ(chmod(gate.path().c_str(), 0755), 0);  // the peer (nobody) looks for the release there
  const std::string release = gate / "release";
  qrx::test::SmtpPeer peer({"127.0.0.1"}, "", {}, "", false, release);
  LauncherHome home;
  const std::string mail =
      "-server 127.0.0.1 -from a@example.org -to b@example.org -trace " + (home / "send.trc");
  WriteFile(home / "maps/send.qmc",
            "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n"
            "output\n  type file\n  resource out/data.txt\n  rule in(1)\nend\n"
            "output\n  type 100\n  resource " + mail + "\n  rule in(1)\nend\n");
  q::OutputCard card;
  card.targetType = 100;
  card.target = mail;  // OnFailure Commit: sent when the map writes it
  home.WriteIni();
  home.WriteSystem("send.qsl", {FileWatch("send", "go", {}, {card})});
  auto p = home.StartRunning();
  WriteFile(home / "in/go.part", "hello\n");
  ASSERT_EQ(rename((home / "in/go.part").c_str(), (home / "in/go.txt").c_str()), 0);
  ASSERT_TRUE(qrx::test::WaitFor([&] { return peer.Count("HOLD") > 0; }, qrx::test::ScaledForSanitizers(60s)))
      << home.Report() << home.MessageLog();
  p->Signal(SIGUSR1);
  // The stop reached the server while the gateway still held its answer.
  ASSERT_TRUE(qrx::test::WaitFor(
      [&] { return home.MessageLog().find("Event server is stopping") != std::string::npos; }, 30s))
      << home.MessageLog();
  EXPECT_EQ(peer.Count("DATA"), 0);
  WriteFile(release, "");
  auto r = p->Wait(qrx::test::ScaledForSanitizers(60s));
  ASSERT_FALSE(r.timed_out) << home.Report();
  EXPECT_EQ(r.exit_code, 0) << home.Report();
  EXPECT_EQ(peer.Count("DATA"), 1);
  const std::string report = home.Report();
  EXPECT_EQ(report.find("Stopped before it finished"), std::string::npos) << report;
  EXPECT_EQ(report.find("MAP ERROR"), std::string::npos) << report;
  EXPECT_EQ(ReadFile(home / "out/go.txt"), "hello\n") << report;
  EXPECT_FALSE(FileExists(home / "in/go.txt")) << report;
  EXPECT_EQ(ReadFile(home / "send.trc").find("stopping"), std::string::npos) << ReadFile(home / "send.trc");
  // Nothing is left to run again: a restart sends nothing.
  auto again = home.StartRunning();
  home.StopCleanly(*again);
  EXPECT_EQ(peer.Count("DATA"), 1);
  EXPECT_EQ(peer.Count("CONNECT"), 1);
}

// A send card whose gateway refuses one of two recipients sends the mail to
// the other and fails the run, its input kept: the report log says who has
// the mail already and who was refused, so that the input is not put back
// blindly.
TEST(MailRuns, ASendWithOneRecipientRefusedNamesWhoHasTheMail) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::SmtpPeer peer({"127.0.0.1"}, "", {"refused@example.org"});
  LauncherHome home;
  const std::string mail = "-server 127.0.0.1 -from a@example.org -to tester@example.org -to refused@example.org";
  WriteFile(home / "maps/send.qmc",
            "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n"
            "output\n  type file\n  resource out/data.txt\n  rule in(1)\nend\n"
            "output\n  type 100\n  resource " + mail + "\n  rule in(1)\nend\n");
  q::OutputCard card;
  card.targetType = 100;
  card.target = mail;
  home.WriteIni();
  home.WriteSystem("send.qsl", {FileWatch("send", "go", {}, {card})});
  auto p = home.StartRunning();
  const size_t ended = home.JournalCount("RMRemoveRunEntry");
  WriteFile(home / "in/go.part", "hello\n");
  ASSERT_EQ(rename((home / "in/go.part").c_str(), (home / "in/go.txt").c_str()), 0);
  ASSERT_TRUE(qrx::test::WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") > ended; },
                                 qrx::test::ScaledForSanitizers(60s)))
      << home.Report();
  const std::string line =
      "Sent to tester@example.org; not sent to refused@example.org: 5.1.1 <refused@example.org>: Recipient address "
      "rejected: User unknown";
  EXPECT_TRUE(qrx::test::WaitFor([&] { return home.Report().find(line) != std::string::npos; }, 30s))
      << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(peer.Count("RCPT tester@example.org 250"), 1);
  EXPECT_EQ(peer.Count("DATA"), 1);
  EXPECT_NE(home.Report().find("MAP ERROR"), std::string::npos) << home.Report();
  EXPECT_EQ(ReadFile(home / "in/go.txt"), "hello\n");
}

// A message a send card refuses names its reason in the report log: a card
// of -raw data whose Date header is in the ordinary form, too short for the
// date the adapter writes over it, or whose X-Mailer is too short, says so,
// never only "Mail_Error". Nothing is sent.
TEST(MailRuns, ARawMessageRefusedForAHeaderNamesTheHeader) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::SmtpPeer peer({"127.0.0.1"});
  LauncherHome home;
  const std::string target = "-server 127.0.0.1 -to tester@example.org -raw";
  WriteFile(home / "maps/raw.qmc", "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n"
                                   "output\n  type file\n  resource out/data.txt\n  rule in(1)\nend\n"
                                   "output\n  type 100\n  resource " + target + "\n  rule in(1)\nend\n");
  q::OutputCard c;
  c.targetType = 100;
  c.target = target;
  home.WriteIni();
  home.WriteSystem("raw.qsl", {FileWatch("raw", "", {}, {c})});
  auto p = home.StartRunning();
  const std::string head = "From: alice@example.org\r\nTo: tester@example.org\r\nSubject: s\r\n";
  const struct Row {
    const char* name;
    std::string header;
    const char* reason;
  } rows[] = {
      {"date", "Date: Mon, 1 Jan 2024 00:00:00 +0000\r\n",
       "Invalid date header:  must be long enough for 'Mon, 14 Apr 1997 14:27:26 (CDT) -0500'  (at least 38 "
       "characters).\n"},
      {"mailer", "X-Mailer: m\r\n", "Invalid mailer specified:  must be long enough for "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const size_t ended = home.JournalCount("RMRemoveRunEntry");
    WriteFile(home / (std::string("in/") + row.name + ".part"), head + row.header + "\r\nbody\r\n");
    ASSERT_EQ(rename((home / (std::string("in/") + row.name + ".part")).c_str(),
                     (home / (std::string("in/") + row.name + ".txt")).c_str()),
              0);
    ASSERT_TRUE(qrx::test::WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") > ended; },
                                   qrx::test::ScaledForSanitizers(60s)))
        << home.Report();
    EXPECT_TRUE(qrx::test::WaitFor(
        [&] { return home.Report().find(std::string("output 2: ") + row.reason) != std::string::npos; }, 30s))
        << home.Report();
  }
  home.StopCleanly(*p);
  EXPECT_EQ(peer.Count("DATA"), 0);
}

// One message the card cannot read never holds the mailbox: with an
// ordinary message on either side of it, each run delivers the ordinary
// ones once and removes them, and the one it cannot read (nested 64 levels
// deep, with a line over QRX_MAIL_MAX_LINE_BYTES, or listed larger than
// QRX_MAIL_MAX_MESSAGE_BYTES) stays on the server,
// named with its number and reason in the report log at every run: with
// OnFailure Rollback and Commit, read whole or a message a burst.
TEST(MailRuns, AMessageTheCardCannotReadStaysNamedAndTheOthersAreDelivered) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  const std::string longLine(5000, 'x');
  const std::string deep = "MIME nesting deeper than 63 levels (QRX_MAIL_MAX_MIME_DEPTH)";
  const std::string longOne = "a line over 1000 bytes (QRX_MAIL_MAX_LINE_BYTES)";
  std::string bigBody;
  while (bigBody.size() < 120000) bigBody += std::string(98, 'z') + "\r\n";
  const std::string big = "a size over 100000 bytes (QRX_MAIL_MAX_MESSAGE_BYTES)";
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
      {"too large, Rollback", true, false, Mail("big", bigBody), big},
      {"too large, fetch 1", false, true, Mail("big", bigBody), big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qrx::test::Dovecot dovecot("tester", "secret");
    dovecot.Deliver(Mail("one", "body one"));
    dovecot.Deliver(c.bad);
    dovecot.Deliver(Mail("two", "body two"));
    LauncherHome home;
    home.SetEnv("QRX_MAIL_MAX_LINE_BYTES", "1000");
    home.SetEnv("QRX_MAIL_MAX_MESSAGE_BYTES", "100000");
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
    EXPECT_EQ(delivered.find("zzzz"), std::string::npos) << delivered.substr(0, 200);
    EXPECT_EQ(dovecot.MessageCount(), 1) << dovecot.Log();
    const std::string report = home.Report();
    EXPECT_NE(report.find("Adapter warning, input card Mail: " + named), std::string::npos) << report;
    EXPECT_NE(report.find("Adapter warning, input card Mail: Message 1 left unread: " + c.reason), std::string::npos)
        << report;
    p->Signal(SIGUSR1);
    EXPECT_EQ(p->Wait(60s).exit_code, 0) << home.MessageLog();
  }
}

// A watch whose map appends to each input what a rule's get() takes from
// the test's mailbox.
void WriteGetWatch(LauncherHome& home) {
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
  WriteGetWatch(home);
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

// A mailbox whose poison message every run leaves unread makes an adapter
// warning at each run: past the report log's budget for that watch and kind
// they are counted, and one line says how many when the server stops; every
// run still delivers its input.
TEST(MailRuns, AWarningAtEveryRunPassesTheReportLogsBudget) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::Dovecot dovecot("tester", "secret");
  dovecot.Deliver(NestedMail(64));
  LauncherHome home;
  home.SetEnv("QRX_REPORT_WHOLE_BLOCKS", "2");
  home.SetEnv("QRX_REPORT_SPELL_SECONDS", "3600");  // one spell: said at the stop
  WriteGetWatch(home);
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
  const std::vector<std::string> names = {"a", "b", "c", "d", "e"};
  for (const std::string& name : names) {
    WriteFile(home / ("in/" + name + ".txt"), name + "\n");
    EXPECT_TRUE(qrx::test::WaitFor([&] { return FileExists(home / ("out/" + name + ".txt")); }, 30s))
        << home.Report() << home.MessageLog();
  }
  p->Signal(SIGUSR1);
  EXPECT_EQ(p->Wait(60s).exit_code, 0) << home.MessageLog();
  const std::string report = home.Report();
  EXPECT_EQ(Count(report, "Adapter warning, GET function: Message 1 left unread"), 2u) << report;
  const std::string line = "Left out of the report log: 3 more adapter warnings of watch 1 (get), in the spell from ";
  EXPECT_EQ(Count(report, line), 1u) << report;
  EXPECT_EQ(dovecot.MessageCount(), 1) << dovecot.Log();
}

// The peak resident size of a process, in bytes.
int64_t PeakBytes(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 6) * 1024;
}

// A mailbox that claims 2147483647 messages and serves 16 KiB for each of
// the first 16384 RETRs (256 MiB) fails the run at the card's bound, at every
// kind of site: a card read whole, a card read a message a burst, a card of
// a RUN sub-map and a rule's get(). The report log names the bound and its
// setting (for a sub-map, after its code and the card that failed), the run's input stays, the server retrieves no message past the
// bound and leaves without QUIT (nothing deleted), its peak memory grows by
// far less than the mailbox offers, and it ends cleanly.
TEST(MailRuns, AMailboxClaimingEndlessMessagesFailsTheRunAtTheCardBound) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  constexpr size_t kMessage = 16 * 1024;
  const std::string box = "-server 127.0.0.3 -user u -pass p -timeout 10";
  const std::string overBytes = "Card data over 1048576 bytes (QRX_MAIL_MAX_CARD_BYTES): receive stopped.";
  const std::string overCount = "Card over 40 messages (QRX_MAIL_MAX_CARD_MESSAGES): receive stopped.";
  const std::string fileIn = "input\n  type file\n  resource in/data.txt\nend\n";
  const std::string mailIn = "input\n  name Mail\n  type 100\n  resource " + box + "\n";
  const std::string settle = "  onsuccess delete\n  onfailure rollback\nend\n";
  const std::string out = "output\n  type file\n  resource out/data.txt\n";
  const struct {
    const char* name;
    std::string map, inner;  // the watch's map, and a RUN sub-map ("" none)
    bool card, burst;        // the watch lists the mail card, read in bursts
    const char* setting;
    const char* value;
    std::string reason;
    size_t retrs;            // RETRs the server sees
  } cases[] = {
      {"read whole", fileIn + mailIn + settle + out + "  rule concat(in(1), in(2))\nend\n", "", true, false,
       "QRX_MAIL_MAX_CARD_BYTES", "1048576", overBytes, 1048576 / kMessage + 1},
      {"a message a burst", fileIn + mailIn + "  mode burst\n  fetch 1\n" + settle + out +
                                "  append yes\n  rule in(2)\nend\n",
       "", true, true, "QRX_MAIL_MAX_CARD_MESSAGES", "40", overCount, 40},
      // A RUN sub-map's failure is its RUN rule's to hear: the report names
      // the sub-map's code, the card that failed and the adapter's words.
      {"RUN sub-map", fileIn + out + "  rule run(\"inner\", \"-OE1\", in(1))\nend\n",
       "input\n  type echo\nend\n" + mailIn + settle + "output\n  type echo\n  rule in(2)\nend\n", false,
       false, "QRX_MAIL_MAX_CARD_BYTES", "1048576",
       "Reason:              5 Cannot read the data of an input card: input 2: " + overBytes + "\n",
       1048576 / kMessage + 1},
      {"rule get()", fileIn + out + "  rule concat(in(1), get(\"EMAIL\", \"" + box + "\"))\nend\n", "", false,
       false, "QRX_MAIL_MAX_CARD_BYTES", "1048576", overBytes, 1048576 / kMessage + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    qrx::test::ScriptedPop3 peer("127.0.0.3", qrx::test::ClaimingMaildrop(2147483647, kMessage, 16384));
    LauncherHome home;
    home.SetEnv(c.setting, c.value);
    WriteFile(home / "maps/box.qmc", "QRXMAP 1\n" + c.map);
    if (!c.inner.empty()) WriteFile(home / "maps/inner.qmc", "QRXMAP 1\n" + c.inner);
    std::vector<q::InputCard> cards;
    if (c.card) {
      cards.push_back(MailCard(c.burst ? 1 : 0, true, c.burst));
      cards.back().source = box;
    }
    q::Watch w = FileWatch("box", "", cards);
    w.outputs[0].append = c.burst ? 1 : 0;
    home.WriteIni();
    home.WriteSystem("box.qsl", {w});
    auto p = home.StartRunning();
    const int64_t before = PeakBytes(p->pid());
    const size_t ended = home.JournalCount("RMRemoveRunEntry");
    WriteFile(home / "in/a.part", "a\n");
    ASSERT_EQ(rename((home / "in/a.part").c_str(), (home / "in/a.txt").c_str()), 0);
    ASSERT_TRUE(qrx::test::WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") > ended; },
                                   qrx::test::ScaledForSanitizers(120s)))
        << home.Report();
    EXPECT_TRUE(qrx::test::WaitFor([&] { return home.Report().find(c.reason) != std::string::npos; }, 10s))
        << home.Report();
    EXPECT_EQ(ReadFile(home / "in/a.txt"), "a\n");
    EXPECT_FALSE(FileExists(home / "out/a.txt"));
    // Libraries loaded and the first run's own needs, far below what the
    // mailbox offers (a sanitizer's runtime holds more).
    const int64_t grown = PeakBytes(p->pid()) - before;
    EXPECT_LT(grown, (int64_t{32} << 20) * qrx::test::SanitizerSlowdown())
        << "the server's peak memory grew by " << grown << " bytes";
    home.StopCleanly(*p);
    const std::string t = peer.Transcript();
    EXPECT_EQ(Count(t, "RETR "), c.retrs) << t.substr(0, 2000);
    EXPECT_EQ(t.find("DELE"), std::string::npos) << t.substr(0, 2000);
    EXPECT_EQ(t.find("QUIT"), std::string::npos) << t.substr(0, 2000);
  }
}

// A server that refuses one DELE (a relay answers "DELE 3" with -ERR in
// Dovecot's name) of five messages: the run stands with each message once
// in its output and its input consumed, the QUIT commits the other four
// deletions, the report log names the one left, and the next run delivers
// only that one. With OnFailure Rollback (deleted at the clean-up) and
// Commit (deleted by the receive).
TEST(MailRuns, ARefusedDeleteKeepsTheRunAndOnlyThatMessageComesAgain) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  const std::string warning =
      "Adapter warning, input card Mail: Message 3 not deleted: the server refused DELE; it may be received again (107)";
  for (const bool rollback : {true, false}) {
    SCOPED_TRACE(rollback ? "Rollback" : "Commit");
    qrx::test::Dovecot dovecot("tester", "secret");
    for (int i = 1; i <= 5; ++i) dovecot.Deliver(Mail("m" + std::to_string(i), "body " + std::to_string(i)));
    qrx::test::ScriptedPop3 relay("127.0.0.2", qrx::test::FaultyRelay([](const std::string& c) {
      return c == "DELE 3" ? qrx::test::Fault::kRefuse : qrx::test::Fault::kNone;
    }));
    LauncherHome home;
    const std::string mail = "-server 127.0.0.2 -user tester -pass secret -timeout 10 -trace " + (home / "mail.trc");
    WriteFile(home / "maps/mail.qmc",
              "QRXMAP 1\n"
              "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
              "input\n  name Mail\n  type 100\n  resource " + mail + "\n  onsuccess delete\n" +
                  (rollback ? "  onfailure rollback\n" : "  onfailure commit\n") + "end\n"
                  "output\n  name Out\n  type file\n  resource out/data.txt\n  rule concat(in(1), in(2))\nend\n");
    q::Watch w = FileWatch("mail", "", {MailCard(0, rollback)});
    w.inputs[1].source = mail;
    home.WriteIni();
    home.WriteSystem("mail.qsl", {w});
    auto p = home.StartRunning();
    const auto run = [&](const std::string& name) {
      const size_t ended = home.JournalCount("RMRemoveRunEntry");
      WriteFile(home / ("in/" + name + ".part"), name + "\n");
      EXPECT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name + ".txt")).c_str()), 0);
      EXPECT_TRUE(qrx::test::WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") > ended; },
                                     qrx::test::ScaledForSanitizers(60s)))
          << home.Report() << ReadFile(home / "mail.trc").substr(0, 6000);
      EXPECT_FALSE(FileExists(home / ("in/" + name + ".txt"))) << home.Report();
      return Bodies(ReadFile(home / ("out/" + name + ".txt")));
    };
    EXPECT_EQ(run("a"), (std::vector<std::string>{"body 1", "body 2", "body 3", "body 4", "body 5"}))
        << home.Report();
    EXPECT_TRUE(qrx::test::WaitFor([&] { return home.Report().find(warning) != std::string::npos; }, 10s))
        << home.Report();
    EXPECT_EQ(dovecot.MessageCount(), 1) << relay.Transcript();
    EXPECT_NE(ReadFile(home / "mail.trc").find("Message 3 stays on the server: its deletion was refused"),
              std::string::npos);
    // The message left is now the mailbox's first: its DELE is not refused.
    EXPECT_EQ(run("b"), (std::vector<std::string>{"body 3"})) << home.Report();
    EXPECT_EQ(dovecot.MessageCount(), 0) << relay.Transcript();
    home.StopCleanly(*p);
    const std::string report = home.Report();
    EXPECT_EQ(report.find("Mail_Error"), std::string::npos) << report;
    EXPECT_EQ(report.find("MAP ERROR"), std::string::npos) << report;
    EXPECT_EQ(Count(report, "not deleted"), 1u) << report;
  }
}

// A QUIT whose answer is lost after a good walk (a relay passes it to
// Dovecot, which removes the messages, and closes before the answer): the
// run is reported as it happened, one way for one card and for two cards
// sharing the session under Rollback: its output placed with every message
// once, its input consumed, and the report log's warning that the messages
// may come again, never a failed run.
TEST(MailRuns, AQuitWhoseAnswerIsLostReportsTheRunAsItHappened) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  const std::string warning = "QUIT not confirmed: the messages taken may stay on the server and be received again (107)";
  for (const int cards : {1, 2}) {
    SCOPED_TRACE(std::to_string(cards) + " card(s)");
    qrx::test::Dovecot dovecot("tester", "secret");
    for (int i = 1; i <= 4; ++i) dovecot.Deliver(Mail("m" + std::to_string(i), "body " + std::to_string(i)));
    qrx::test::ScriptedPop3 relay("127.0.0.2", qrx::test::FaultyRelay([](const std::string& c) {
      return c == "QUIT" ? qrx::test::Fault::kLoseAnswer : qrx::test::Fault::kNone;
    }));
    LauncherHome home;
    const std::string box = "-server 127.0.0.2 -user tester -pass secret -timeout 10";
    std::string map = "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n";
    std::string rule = "concat(in(1)";
    std::vector<q::InputCard> watchCards;
    for (int c = 0; c < cards; ++c) {
      map += "input\n  type 100\n  resource " + box + " -trace " + (home / ("m" + std::to_string(c) + ".trc")) +
             "\n  fetch " + std::to_string(4 / cards) + "\n  onsuccess delete\n  onfailure rollback\nend\n";
      rule += ", in(" + std::to_string(c + 2) + ")";
      watchCards.push_back(MailCard(4 / cards, true));
      watchCards.back().source = box;
    }
    WriteFile(home / "maps/quit.qmc", map + "output\n  type file\n  resource out/data.txt\n  rule " + rule + ")\nend\n");
    home.WriteIni();
    home.WriteSystem("quit.qsl", {FileWatch("quit", "", watchCards)});
    auto p = home.StartRunning();
    const size_t ended = home.JournalCount("RMRemoveRunEntry");
    WriteFile(home / "in/a.part", "a\n");
    ASSERT_EQ(rename((home / "in/a.part").c_str(), (home / "in/a.txt").c_str()), 0);
    ASSERT_TRUE(qrx::test::WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") > ended; },
                                   qrx::test::ScaledForSanitizers(60s)))
        << home.Report();
    EXPECT_TRUE(qrx::test::WaitFor([&] { return home.Report().find(warning) != std::string::npos; }, 10s))
        << home.Report();
    std::vector<std::string> got = Bodies(ReadFile(home / "out/a.txt"));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<std::string>{"body 1", "body 2", "body 3", "body 4"})) << home.Report();
    EXPECT_FALSE(FileExists(home / "in/a.txt"));
    EXPECT_TRUE(qrx::test::WaitFor([&] { return dovecot.MessageCount() == 0; }, 10s)) << dovecot.Log();
    home.StopCleanly(*p);
    const std::string report = home.Report();
    EXPECT_EQ(Count(report, "QUIT not confirmed"), 1u) << report;
    EXPECT_EQ(report.find("Mail_Error"), std::string::npos) << report;
    EXPECT_EQ(report.find("MAP ERROR"), std::string::npos) << report;
    EXPECT_EQ(Count(relay.Transcript(), "QUIT"), 1u) << relay.Transcript();
  }
}


// The report log's line holding `text` that is an adapter's warning.
bool WarnedOf(const std::string& report, const std::string& text) {
  for (size_t at = report.find(text); at != std::string::npos; at = report.find(text, at + 1)) {
    const size_t line = report.rfind('\n', at);
    const size_t from = line == std::string::npos ? 0 : line + 1;
    if (report.compare(from, 17, "Adapter warning, ") == 0) return true;
  }
  return false;
}

// What the mail server left undone where the run's data went on is said in
// the report log, whichever card or call the server answered: a QUIT whose
// answer is lost under OnFailure Commit (the card's logoff sends it), with
// one card or two on the session; a refused DELE beside a message the card
// left unread (each named, neither dropped for room); and a card of a RUN
// sub-map on its parent card's session, whose refused DELE or lost QUIT
// the sub-map's card answers when the run settles it. Each run stands.
TEST(MailRuns, WhatTheServerLeftIsWarnedOfWhicheverCardItAnswered) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  const std::string quit = "QUIT not confirmed: the messages taken may stay on the server and be received again";
  const std::string dele3 = "Message 3 not deleted: the server refused DELE; it may be received again";
  const std::string unread2 = "Message 2 left unread: a line over 1000 bytes (QRX_MAIL_MAX_LINE_BYTES)";
  const struct Case {
    const char* name;
    int cards;       // mail cards of the outermost map
    bool subMap;     // and one more in a RUN sub-map
    bool rollback;
    const char* fault;  // the command the relay spoils
    qrx::test::Fault how;
    bool unreadable;    // message 2 has a line the card cannot read
    std::vector<std::string> warned;
    int left;           // messages left on the server
  } cases[] = {
      {"lost QUIT, Commit, one card", 1, false, false, "QUIT", qrx::test::Fault::kLoseAnswer, false, {quit}, 0},
      {"lost QUIT, Commit, two cards", 2, false, false, "QUIT", qrx::test::Fault::kLoseAnswer, false, {quit}, 0},
      {"refused DELE beside an unread one, Rollback", 1, false, true, "DELE 3", qrx::test::Fault::kRefuse, true,
       {unread2, dele3}, 2},
      {"refused DELE beside an unread one, Commit", 1, false, false, "DELE 3", qrx::test::Fault::kRefuse, true,
       {unread2, dele3}, 2},
      {"sub-map card on the parent's session, refused DELE", 1, true, true, "DELE 3", qrx::test::Fault::kRefuse,
       false, {dele3}, 1},
      {"sub-map card on the parent's session, lost QUIT", 1, true, true, "QUIT", qrx::test::Fault::kLoseAnswer,
       false, {quit}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qrx::test::Dovecot dovecot("tester", "secret");
    for (int i = 1; i <= 5; ++i)
      dovecot.Deliver(Mail("m" + std::to_string(i), (c.unreadable && i == 2 ? std::string(5000, 'x') : "body ") +
                                                        std::to_string(i)));
    const std::string fault = c.fault;
    const qrx::test::Fault how = c.how;
    qrx::test::ScriptedPop3 relay("127.0.0.2", qrx::test::FaultyRelay([fault, how](const std::string& command) {
      return command == fault ? how : qrx::test::Fault::kNone;
    }));
    LauncherHome home;
    home.SetEnv("QRX_MAIL_MAX_LINE_BYTES", "1000");
    const std::string box = "-server 127.0.0.2 -user tester -pass secret -timeout 10";
    // Outer cards take three or two each (2 beside a sub-map's card, which
    // takes the rest: message 3 is its own); one card alone takes all.
    const int fetch = c.subMap ? 2 : c.cards == 1 ? 0 : 3;
    const auto card = [&](int n, int unit) {
      return "input\n  type 100\n  resource " + box + " -trace " + (home / ("m" + std::to_string(n) + ".trc")) +
             "\n  fetch " + std::to_string(unit) + "\n  onsuccess delete\n  onfailure " +
             (c.rollback ? "rollback" : "commit") + "\nend\n";
    };
    std::string map = "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n";
    std::string rule = "concat(in(1)";
    std::vector<q::InputCard> watchCards;
    for (int n = 0; n < c.cards; ++n) {
      map += card(n, fetch);
      rule += ", in(" + std::to_string(n + 2) + ")";
      watchCards.push_back(MailCard(fetch, c.rollback));
      watchCards.back().source = box;
    }
    if (c.subMap) {
      rule += ", run(\"inner\", \"-OE1\", in(1))";
      WriteFile(home / "maps/inner.qmc",
                "QRXMAP 1\ninput\n  type echo\nend\n" + card(9, 0) + "output\n  type echo\n  rule in(2)\nend\n");
    }
    WriteFile(home / "maps/left.qmc", map + "output\n  type file\n  resource out/data.txt\n  rule " + rule + ")\nend\n");
    home.WriteIni();
    home.WriteSystem("left.qsl", {FileWatch("left", "", watchCards)});
    auto p = home.StartRunning();
    const size_t ended = home.JournalCount("RMRemoveRunEntry");
    WriteFile(home / "in/a.part", "a\n");
    ASSERT_EQ(rename((home / "in/a.part").c_str(), (home / "in/a.txt").c_str()), 0);
    ASSERT_TRUE(qrx::test::WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") > ended; },
                                   qrx::test::ScaledForSanitizers(60s)))
        << home.Report();
    for (const std::string& w : c.warned)
      EXPECT_TRUE(qrx::test::WaitFor([&] { return WarnedOf(home.Report(), w); }, 10s)) << w << "\n" << home.Report();
    std::vector<std::string> got = Bodies(ReadFile(home / "out/a.txt"));
    std::sort(got.begin(), got.end());
    std::vector<std::string> want;
    for (int i = 1; i <= 5; ++i)
      if (!(c.unreadable && i == 2)) want.push_back("body " + std::to_string(i));
    EXPECT_EQ(got, want) << home.Report();
    EXPECT_FALSE(FileExists(home / "in/a.txt"));
    EXPECT_TRUE(qrx::test::WaitFor([&] { return dovecot.MessageCount() == c.left; }, 10s)) << dovecot.Log();
    home.StopCleanly(*p);
    const std::string report = home.Report();
    EXPECT_EQ(report.find("MAP ERROR"), std::string::npos) << report;
    EXPECT_EQ(report.find("Mail_Error"), std::string::npos) << report;
  }
}

// A card with `warnings fail` fails its run on the warning 106 (a message
// it left unread) or 107 (a refused DELE). Under OnFailure Commit the run's
// source is settled as after a success all the same: the messages the call
// took are deleted and the QUIT commits it, so they are gone though no
// output was placed; under Rollback the failed run keeps all five, as the
// guide says.
TEST(MailRuns, AWarningThatFailsTheRunDeletesUnderCommitAndKeepsUnderRollback) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  const struct Case {
    const char* name;
    bool rollback, unreadable;
    int left;  // messages on the server after the failed run
  } cases[] = {
      {"106, Commit", false, true, 1},
      {"106, Rollback", true, true, 5},
      {"107, Commit", false, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qrx::test::Dovecot dovecot("tester", "secret");
    for (int i = 1; i <= 5; ++i)
      dovecot.Deliver(Mail("m" + std::to_string(i), (c.unreadable && i == 2 ? std::string(5000, 'x') : "body ") +
                                                        std::to_string(i)));
    const bool unreadable = c.unreadable;
    qrx::test::ScriptedPop3 relay("127.0.0.2", qrx::test::FaultyRelay([unreadable](const std::string& command) {
      return !unreadable && command == "DELE 3" ? qrx::test::Fault::kRefuse : qrx::test::Fault::kNone;
    }));
    LauncherHome home;
    home.SetEnv("QRX_MAIL_MAX_LINE_BYTES", "1000");
    const std::string box = "-server 127.0.0.2 -user tester -pass secret -timeout 10";
    WriteFile(home / "maps/strict.qmc",
              "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n"
              "input\n  type 100\n  resource " + box + "\n  warnings fail\n  onsuccess delete\n  onfailure " +
                  (c.rollback ? "rollback" : "commit") + "\nend\n"
                  "output\n  type file\n  resource out/data.txt\n  rule concat(in(1), in(2))\nend\n");
    q::InputCard card = MailCard(0, c.rollback);
    card.source = box;
    card.warningsFail = 1;
    home.WriteIni();
    home.WriteSystem("strict.qsl", {FileWatch("strict", "", {card})});
    auto p = home.StartRunning();
    WriteFile(home / "in/a.part", "a\n");
    ASSERT_EQ(rename((home / "in/a.part").c_str(), (home / "in/a.txt").c_str()), 0);
    EXPECT_TRUE(qrx::test::WaitFor([&] { return home.Report().find("MAP ERROR") != std::string::npos; },
                                   qrx::test::ScaledForSanitizers(60s)))
        << home.Report();
    EXPECT_TRUE(qrx::test::WaitFor([&] { return dovecot.MessageCount() == c.left; }, 10s))
        << dovecot.MessageCount() << "\n" << dovecot.Log();
    home.StopCleanly(*p);
    EXPECT_FALSE(FileExists(home / "out/a.txt"));
    EXPECT_EQ(dovecot.MessageCount(), c.left) << relay.Transcript();
  }
}

// An empty quoted value is its option's value, wherever it stands on an
// e-mail card's line: the card is read as its other options say (the
// protocol left to its default) and takes the waiting mail, never failing
// for a server it was given.
TEST(MailRuns, AnEmptyQuotedValueIsItsOptionsOwn) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  for (const std::string line : {"-server 127.0.0.1 -user tester -pass secret -proto \"\"",
                                 "-proto '' -server 127.0.0.1 -user tester -pass secret"}) {
    SCOPED_TRACE(line);
    qrx::test::Dovecot dovecot("tester", "secret");
    dovecot.Deliver(Mail("one", "body 1"));
    LauncherHome home;
    WriteFile(home / "maps/mail.qmc", "QRXMAP 1\ninput\n  type file\n  resource in/data.txt\nend\n"
                                      "input\n  type 100\n  resource " + line +
                                          "\n  onsuccess delete\n  onfailure rollback\nend\n"
                                          "output\n  type file\n  resource out/data.txt\n"
                                          "  rule concat(in(1), in(2))\nend\n");
    q::InputCard box = MailCard(0, true);
    box.source = line;
    home.WriteIni();
    home.WriteSystem("mail.qsl", {FileWatch("mail", "", {box})});
    auto p = home.StartRunning();
    WriteFile(home / "in/a.part", "a\n");
    ASSERT_EQ(rename((home / "in/a.part").c_str(), (home / "in/a.txt").c_str()), 0);
    EXPECT_TRUE(qrx::test::WaitFor([&] { return FileExists(home / "out/a.txt"); }, qrx::test::ScaledForSanitizers(60s)))
        << home.Report();
    home.StopCleanly(*p);
    EXPECT_EQ(Bodies(ReadFile(home / "out/a.txt")), (std::vector<std::string>{"body 1"})) << home.Report();
    EXPECT_EQ(dovecot.MessageCount(), 0) << dovecot.Log();
    EXPECT_EQ(home.Report().find("No server was specified"), std::string::npos) << home.Report();
  }
}

}  // namespace
