// E-mail input cards in real maps, run through RunMap and the stand-in
// engine against Dovecot: the runtime validates the card's command, logs on,
// receives, settles the card with the run's outcome and logs off at the
// card's end. Mail a card deletes is gone after a good run and kept after a
// failed one when the card rolls back; nothing stays connected.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <memory>
#include <string>

#include "tests/support/email/network_env.h"
#include "tests/support/email/pop3_peers.h"
#include "tests/support/email/smtp_peers.h"
#include "runtime/adapters/card_session.h"
#include "runtime/adapters/descriptor_library.h"
#include "tests/support/runmap/runmap_fixture.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

const bool gNetwork = (UsePrivateNetwork(), true);

std::string Mail(const std::string& subject, const std::string& body) {
  return "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

// The sockets this process holds.
int OpenSockets() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    char target[64] = "";
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t len = readlink(link.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string(target, size_t(len)).rfind("socket:", 0) == 0) ++n;
  }
  closedir(d);
  return n;
}

// Which name lists the runtime drives through their entries: a list naming
// connection but no ending entry is hosted (its connect entry ends the
// connection); one naming only one of disconnect and free is left to the
// exit-library path.
TEST(NameListKinds, OnlyAListWithoutBothEndingEntriesIsHosted) {
  using qrx::adapters::FindDescriptorLibrary;
  using qrx::adapters::LibraryKind;
  const auto* hosted = FindDescriptorLibrary(std::string(SHAPE_DIR) + "/libshapehosted.so");
  ASSERT_NE(hosted, nullptr);
  EXPECT_EQ(hosted->kind, LibraryKind::kHostedNameList);
  EXPECT_EQ(FindDescriptorLibrary(std::string(SHAPE_DIR) + "/libshapehalf.so"), nullptr);
  const auto* full = FindDescriptorLibrary(std::string(SHAPE_DIR) + "/libshapefull.so");
  ASSERT_NE(full, nullptr);
  EXPECT_EQ(full->kind, LibraryKind::kNameList);
  const auto* mail = FindDescriptorLibrary("t4email");
  ASSERT_NE(mail, nullptr);
  EXPECT_EQ(mail->kind, LibraryKind::kHostedNameList);
}

// A hosted card borrows an earlier card's session only when the compare
// entry answered exactly 1: a failed question (a negative code, or an
// exception the host's guard turns into -1) and any other value leave the
// card to log on by itself, never on a session nobody lent.
TEST(HostedCompare, OnlyAnAnswerOfOneLendsTheSession) {
  using namespace qrx::adapters;
  const auto* lib = FindDescriptorLibrary(std::string(SHAPE_DIR) + "/libshapecompare.so");
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(lib->kind, LibraryKind::kHostedNameList);
  const struct Row {
    const char* command;
    const char* got;
  } rows[] = {{"answer 1", "borrowed"}, {"answer 0", "own"}, {"answer -1", "own"},
              {"answer 2", "own"},      {"throw", "own"},    {"answer -5", "own"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    int run = 0;  // the run both cards belong to
    CardSettings s;
    s.runRoot = &run;
    s.run = &run;
    s.command = "answer 0";
    Transfer failure;
    std::unique_ptr<CardSession> lender = OpenCardSession(*lib, s, &failure);
    ASSERT_NE(lender, nullptr) << failure.message;
    s.command = row.command;
    s.cardNumber = 2;
    std::unique_ptr<CardSession> second = OpenCardSession(*lib, s, &failure);
    ASSERT_NE(second, nullptr) << failure.message;
    Transfer t = second->Get(0, false);
    ASSERT_EQ(t.rc, 0) << t.message;
    EXPECT_EQ(std::string(static_cast<const char*>(t.data), t.length), row.got);
    std::free(t.data);
  }
}

// How often the adapter library has started from no clients: it stops
// whenever its last client leaves, so a client left behind by a run (a
// clean-up never made) stops the count for good.
int AdapterStarts() {
  void* lib = dlopen((LibDir() + "/libt4email.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return -1;
  int starts = *static_cast<int*>(dlsym(lib, "g_nInits"));
  dlclose(lib);
  return starts;
}

class MailCards : public RunMapFixture {
 protected:
  void SetUp() override {
    if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
    RunMapFixture::SetUp();
    unsetenv("T4EMAIL_OPT");
    dovecot_ = std::make_unique<Dovecot>("tester", "secret");
  }

  // A map reading the mailbox into got.txt through `rule`.
  std::string MailMap(const std::string& name, const std::string& options, const std::string& card,
                      const std::string& rule = "in(1)") {
    return Map(name, "input\n  type 100\n  resource -server 127.0.0.1 -user tester " + options +
                         " -trace -v " + Trace() + "\n" + card + "end\noutput\n  type file\n  resource got.txt\n  rule " +
                         rule + "\nend\n");
  }
  std::string Trace() const { return tmp_ / "mail.trc"; }
  std::string Got() const { return ReadFile(dir_ / "got.txt"); }

  std::unique_ptr<Dovecot> dovecot_;
};

TEST_F(MailCards, AnInputCardReceivesWithItsHeaderBlockAndDeletesOnSuccess) {
  dovecot_->Deliver(Mail("first", "line one\r\n.dotted"));
  dovecot_->Deliver(Mail("second", "other"));
  int sockets = OpenSockets();
  // An integral card (fetch unit 0) takes every waiting message.
  Result r = Run(MailMap("take", "-pass secret -header", "  onsuccess delete\n"));
  ASSERT_EQ(r.code, 0) << r.message << ReadFile(Trace());
  EXPECT_EQ(Got(),
            "From: Alice <alice@example.org>\r\nSubject: first\r\n"
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nTo: Bob <bob@example.org>\r\n\r\n"
            "line one\r\n.dotted\r\n"
            "From: Alice <alice@example.org>\r\nSubject: second\r\n"
            "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nTo: Bob <bob@example.org>\r\n\r\n"
            "other\r\n");
  EXPECT_EQ(dovecot_->MessageCount(), 0);
  EXPECT_EQ(OpenSockets(), sockets) << "the card logged off";
  EXPECT_EQ(ReadFile(Trace()).find("secret"), std::string::npos);
  // OnSuccess Keep leaves the mail on the server; a subject filter picks.
  dovecot_->Deliver(Mail("third", "kept"));
  dovecot_->Deliver(Mail("fourth", "picked"));
  Result keep = Run(MailMap("keep", "-pass secret -subject fourth", ""));
  ASSERT_EQ(keep.code, 0) << keep.message;
  EXPECT_EQ(Got(), "picked\r\n");
  EXPECT_EQ(dovecot_->MessageCount(), 2);
}

TEST_F(MailCards, RollbackKeepsTheMailOfAFailedRunAndAGoodRunDeletesIt) {
  dovecot_->Deliver(Mail("only", "body"));
  std::string card = "  onsuccess delete\n  onfailure rollback\n";
  int sockets = OpenSockets();
  Result failed = Run(MailMap("fails", "-pass secret", card, "fail(12)"));
  EXPECT_EQ(failed.code, 12) << failed.message;
  EXPECT_EQ(dovecot_->MessageCount(), 1);
  EXPECT_EQ(OpenSockets(), sockets);
  int starts = AdapterStarts();
  ASSERT_GT(starts, 0);
  Result good = Run(MailMap("good", "-pass secret", card));
  ASSERT_EQ(good.code, 0) << good.message << ReadFile(Trace());
  EXPECT_GT(AdapterStarts(), starts) << "the failed run left a client behind";
  EXPECT_EQ(Got(), "body\r\n");
  EXPECT_EQ(dovecot_->MessageCount(), 0);
  EXPECT_EQ(OpenSockets(), sockets);
}

// A card read in bursts keeps one logon for all its bursts.
TEST_F(MailCards, ABurstCardTakesOneMessagePerBurstOnOneLogon) {
  for (int i = 1; i <= 3; ++i) dovecot_->Deliver(Mail("m" + std::to_string(i), "body " + std::to_string(i)));
  int sockets = OpenSockets();
  std::string map = Map("bursts", "input\n  type 100\n  resource -server 127.0.0.1 -user tester -pass secret "
                                  "-trace -v " + Trace() + "\n  mode burst\n  fetch 1\n  onsuccess delete\nend\n"
                                  "output\n  type file\n  resource got.txt\n  append yes\n  rule in(1)\nend\n");
  Result r = Run(map);
  ASSERT_EQ(r.code, 0) << r.message << ReadFile(Trace());
  EXPECT_EQ(Got(), "body 1\r\nbody 2\r\nbody 3\r\n");
  EXPECT_EQ(dovecot_->MessageCount(), 0);
  std::string trace = ReadFile(Trace());
  EXPECT_NE(trace.find("Burst #1 Complete."), std::string::npos) << trace;
  size_t logons = 0;
  for (size_t at = trace.find("USER "); at != std::string::npos; at = trace.find("USER ", at + 1)) ++logons;
  EXPECT_EQ(logons, 1u) << trace;
  EXPECT_EQ(OpenSockets(), sockets);
}

TEST_F(MailCards, ARefusedLogonFailsTheCardAndAnEmptyMailboxSaysSo) {
  dovecot_->Deliver(Mail("kept", "body"));
  int sockets = OpenSockets();
  Result refused = Run(MailMap("refused", "-pass wrong", "  onsuccess delete\n"));
  EXPECT_EQ(refused.code, 5) << refused.message;
  EXPECT_EQ(dovecot_->MessageCount(), 1);
  EXPECT_EQ(OpenSockets(), sockets);
  ASSERT_EQ(Run(MailMap("empty1", "-pass secret", "  onsuccess delete\n")).code, 0);
  Result empty = Run(MailMap("empty2", "-pass secret", "  onsuccess delete\n"));
  EXPECT_EQ(empty.code, 0) << empty.message;
  EXPECT_EQ(Got(), "");
  EXPECT_EQ(OpenSockets(), sockets);
}

// Receiving with -attach takes text parts only when -text is given too: a
// text-only message read with -header -attach is its header block alone,
// and it is deleted all the same; the trace names what was skipped.
TEST_F(MailCards, AttachWithoutTextSkipsTheTextParts) {
  const struct Row {
    const char* options;
    bool text;  // the body reaches the card
  } rows[] = {{"-header -attach", false}, {"-header -attach -text", true}, {"-header", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.options);
    std::remove(Trace().c_str());
    dovecot_->Deliver(Mail("plain", "the text"));
    Result r = Run(MailMap("attach", std::string("-pass secret ") + row.options, "  onsuccess delete\n"));
    ASSERT_EQ(r.code, 0) << r.message << ReadFile(Trace());
    const std::string got = Got();
    EXPECT_EQ(got.rfind("From: Alice <alice@example.org>\r\nSubject: plain\r\n", 0), 0u) << got;
    EXPECT_EQ(got.find("the text") != std::string::npos, row.text) << got;
    EXPECT_EQ(dovecot_->MessageCount(), 0) << "taken as received";
    EXPECT_EQ(ReadFile(Trace()).find("Use the -text command to avoid skipping this item.") != std::string::npos,
              !row.text);
  }
}

// E-mail cards of one map on one mailbox share its session: the second card
// asks to use the first one's (CompareMailConn) instead of logging on, the
// two take turns through one maildrop, and each message reaches one card.
// Two output cards to one gateway send over one connection.
TEST_F(MailCards, CardsOnOneMailboxOrGatewayShareOneSession) {
  dovecot_->Deliver(Mail("once", "one message"));
  dovecot_->Deliver(Mail("twice", "other message"));
  const std::string in = "  type 100\n  resource -server 127.0.0.1 -user tester -pass secret -trace -v ";
  std::string map = Map("twice", "input\n" + in + (tmp_ / "a.trc") + "\n  fetch 1\n  onsuccess delete\nend\n"
                                 "input\n" + in + (tmp_ / "b.trc") + "\n  fetch 1\n  onsuccess delete\nend\n"
                                 "output\n  type file\n  resource got.txt\n  rule concat(in(1), \"|\", in(2))\nend\n");
  int sockets = OpenSockets();
  Result r = Run(map);
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(Got(), "one message\r\n|other message\r\n");
  EXPECT_NE(ReadFile(tmp_ / "a.trc").find("USER "), std::string::npos) << "the first card logs on";
  EXPECT_EQ(ReadFile(tmp_ / "b.trc").find("USER "), std::string::npos) << "the second card logged on by itself";
  EXPECT_EQ(dovecot_->MessageCount(), 0);
  EXPECT_EQ(OpenSockets(), sockets);

  SmtpPeer peer({"127.0.0.1"});
  const std::string out = "  type 100\n  resource -server 127.0.0.1 -from alice@example.org -to tester@example.org\n";
  Result sent = Run(Map("two", "input\n  type echo\nend\noutput\n" + out + "  rule in(1)\nend\noutput\n" + out +
                                   "  rule in(1)\nend\n") +
                    " -IE1S1 x");
  ASSERT_EQ(sent.code, 0) << sent.message;
  EXPECT_EQ(peer.Count("CONNECT"), 1);
  EXPECT_EQ(peer.Count("DATA"), 2);
  EXPECT_EQ(OpenSockets(), sockets);
}

// A map read in bursts with two output cards to one gateway: the second
// card's instance ends with each send on the first one's connection, and
// its next burst starts a new instance that asks again, so every burst's
// two messages share one connection.
TEST_F(MailCards, ASendCardOnALentConnectionAsksAgainAtEachBurst) {
  for (int i = 1; i <= 2; ++i) dovecot_->Deliver(Mail("m" + std::to_string(i), "body " + std::to_string(i)));
  SmtpPeer peer({"127.0.0.1"});
  const std::string out = "  type 100\n  resource -server 127.0.0.1 -from alice@example.org -to tester@example.org\n";
  int sockets = OpenSockets();
  Result r = Run(Map("burstsend", "input\n  type 100\n  resource -server 127.0.0.1 -user tester -pass secret\n"
                                  "  mode burst\n  fetch 1\n  onsuccess delete\nend\n"
                                  "output\n" + out + "  rule in(1)\nend\noutput\n" + out + "  rule in(1)\nend\n"));
  ASSERT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(peer.Count("DATA"), 4);
  EXPECT_EQ(peer.Count("CONNECT"), 2) << "one connection per burst";
  EXPECT_EQ(dovecot_->MessageCount(), 0);
  EXPECT_EQ(OpenSockets(), sockets);
}

// A server that drops the shared session while the second card reads: that
// card's call fails and the adapter ends its instance, the run fails, and
// nothing is deleted; the first card still ends and nothing is left open.
TEST_F(MailCards, ASessionDroppedUnderTheSecondCardFailsTheRunAndDeletesNothing) {
  const std::vector<std::string> messages = {"Subject: 1\r\n\r\none\r\n", "Subject: 2\r\n\r\ntwo\r\n"};
  ScriptedPop3 server("127.0.0.3", [&](int fd) {
    ScriptedPop3::Send(fd, "+OK ready\r\n");
    for (std::string c = ScriptedPop3::ReadLine(fd); !c.empty(); c = ScriptedPop3::ReadLine(fd)) {
      if (c == "RETR 2") return;  // dropped
      if (c.rfind("STAT", 0) == 0) ScriptedPop3::Send(fd, "+OK 2 40\r\n");
      else if (c == "RETR 1") ScriptedPop3::Send(fd, "+OK\r\n" + messages[0] + ".\r\n");
      else ScriptedPop3::Send(fd, "+OK\r\n");
    }
  });
  const std::string in = "  type 100\n  resource -server 127.0.0.3 -user u -pass p -timeout 5\n"
                         "  fetch 1\n  onsuccess delete\n  onfailure rollback\n";
  int sockets = OpenSockets();
  Result r = Run(Map("dropped", "input\n" + in + "end\ninput\n" + in +
                                    "end\noutput\n  type file\n  resource got.txt\n  rule concat(in(1), in(2))\nend\n"));
  EXPECT_NE(r.code, 0) << r.message;
  const std::string t = server.Transcript();
  EXPECT_EQ(t.find("USER"), t.rfind("USER")) << t;
  EXPECT_EQ(t.find("DELE"), std::string::npos) << t;
  EXPECT_EQ(OpenSockets(), sockets);
}

// An output card sends its data as one message through an SMTP peer that
// delivers into the Dovecot mailbox, where an input card reads it back. With
// rollback, a run that fails after the card's put sends nothing.
TEST_F(MailCards, AnOutputCardSendsAndRollbackHoldsTheMessageOfAFailedRun) {
  SmtpPeer peer({"127.0.0.1"}, dovecot_->Maildir());
  const std::string send = "-server 127.0.0.1 -from alice@example.org -to tester@example.org -trace -v " +
                           (tmp_ / "send.trc");
  auto sendMap = [&](const std::string& name, const std::string& subject, const std::string& second) {
    return Map(name, "input\n  type echo\nend\noutput\n  type 100\n  resource " + send + " -subject " + subject +
                         "\n  onfailure rollback\n  rule in(1)\nend\n"
                         "output\n  type file\n  resource sent.txt\n  rule " + second + "\nend\n");
  };
  Result failed = Run(sendMap("sendfails", "Held", "fail(12)") + " -IE1S4 held");
  EXPECT_EQ(failed.code, 12) << failed.message;
  EXPECT_EQ(peer.Count("DATA"), 0);
  EXPECT_NE(ReadFile(tmp_ / "send.trc").find("Map execution failed with 12, data not sent."), std::string::npos)
      << ReadFile(tmp_ / "send.trc");
  Result sent = Run(sendMap("sendok", "Round", "in(1)") + " -IE1S9 round tri");
  ASSERT_EQ(sent.code, 0) << sent.message << ReadFile(tmp_ / "send.trc");
  EXPECT_EQ(peer.Count("DATA"), 1);
  ASSERT_TRUE(WaitFor([&] { return dovecot_->MessageCount() == 1; }));
  Result read = Run(MailMap("readback", "-pass secret -subject Round", "  onsuccess delete\n"));
  ASSERT_EQ(read.code, 0) << read.message;
  EXPECT_EQ(Got(), "round tri\r\n");
  EXPECT_EQ(dovecot_->MessageCount(), 0);
}


// A server that breaks off a session the card logged on by itself (after
// its greeting, in the middle of a message, or at a deletion of the
// clean-up) fails the run; the card's instance then has no session state
// left to log off with, and its end still closes the connection, whether
// or not a second card shares it. Nothing is deleted without a QUIT.
TEST_F(MailCards, AServerThatBreaksOffTheSessionFailsTheRunAndLeavesNoSocketOpen) {
  const struct Row {
    const char* breakAt;  // the command the server answers by closing
    const char* partial;  // what it sends first
    int cards;
  } rows[] = {{"USER u", "", 1},
              {"RETR 1", "+OK\r\nSubject: 1\r\n", 1},
              {"RETR 1", "+OK\r\nSubject: 1\r\n", 2},
              {"DELE 1", "", 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.breakAt) + " with " + std::to_string(row.cards) + " card(s)");
    const std::vector<std::string> messages = {"Subject: 1\r\n\r\none\r\n", "Subject: 2\r\n\r\ntwo\r\n"};
    ScriptedPop3 server("127.0.0.3", [&](int fd) {
      ScriptedPop3::Send(fd, "+OK ready\r\n");
      for (std::string c = ScriptedPop3::ReadLine(fd); !c.empty(); c = ScriptedPop3::ReadLine(fd)) {
        if (c == row.breakAt) {
          ScriptedPop3::Send(fd, row.partial);
          return;
        }
        if (c.rfind("STAT", 0) == 0) ScriptedPop3::Send(fd, "+OK 2 40\r\n");
        else if (c.rfind("RETR ", 0) == 0) ScriptedPop3::Send(fd, "+OK\r\n" + messages[c[5] == '1' ? 0 : 1] + ".\r\n");
        else ScriptedPop3::Send(fd, "+OK\r\n");
      }
    });
    const std::string in = "  type 100\n  resource -server 127.0.0.3 -user u -pass p -timeout 5\n"
                           "  fetch 1\n  onsuccess delete\n  onfailure rollback\nend\n";
    const std::string rule = row.cards == 2 ? "concat(in(1), in(2))" : "in(1)";
    std::string cards;
    for (int i = 0; i < row.cards; ++i) cards += "input\n" + in;
    const int sockets = OpenSockets();
    Result r = Run(Map("broken", cards + "output\n  type file\n  resource got.txt\n  rule " + rule + "\nend\n"));
    EXPECT_NE(r.code, 0) << r.message;
    const std::string t = server.Transcript();
    EXPECT_EQ(t.find("QUIT"), std::string::npos) << t;
    EXPECT_EQ(OpenSockets(), sockets) << "the broken connection is still open\n" << t;
  }
}


// Two cards on one mailbox with other filters: the second card walks the
// shared maildrop from its first message and passes over only what the
// first card took, so a message the first card looked at and left (another
// subject) is still the second card's. Each message reaches its card once.
TEST_F(MailCards, ACardOnASharedMailboxTakesWhatACardWithOtherFiltersLeft) {
  const struct Row {
    const char* first;   // the first card's filter
    const char* second;  // the second card's
    const char* got;
  } rows[] = {{"-subject order", "-subject invoice", "A:body ord\r\n|B:body inv\r\n"},
              {"-subject invoice", "-subject order", "A:body inv\r\n|B:body ord\r\n"},
              {"-subject order", "", "A:body ord\r\n|B:body inv\r\nbody late\r\n"}};
  const std::string in = "  type 100\n  resource -server 127.0.0.1 -user tester -pass secret ";
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.first) + " / " + row.second);
    dovecot_->Deliver(Mail("invoice", "body inv"));
    dovecot_->Deliver(Mail("order", "body ord"));
    dovecot_->Deliver(Mail("late", "body late"));
    const std::string b = tmp_ / "b.trc";
    std::remove(b.c_str());
    Result r = Run(Map("filters", "input\n" + in + row.first + "\n  fetch 1\n  onsuccess delete\n  onfailure rollback\nend\n"
                                  "input\n" + in + row.second + " -trace -v " + b +
                                  "\n  fetch 2\n  onsuccess delete\n  onfailure rollback\nend\n"
                                  "output\n  type file\n  resource got.txt\n"
                                  "  rule concat(\"A:\", in(1), \"|B:\", in(2))\nend\n"));
    ASSERT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(Got(), row.got);
    EXPECT_EQ(ReadFile(b).find("USER "), std::string::npos) << "the second card logged on by itself";
    // What is left is what no card took, once.
    Result rest = Run(MailMap("rest", "-pass secret", "  onsuccess delete\n"));
    ASSERT_EQ(rest.code, 0) << rest.message;
    EXPECT_EQ(Got().find("body ord"), std::string::npos) << Got();
    EXPECT_EQ(Got().find("body inv"), std::string::npos) << Got();
    EXPECT_EQ(dovecot_->MessageCount(), 0);
  }
}


// A rule's GET or PUT through the e-mail adapter is served like a card of
// the run: it shares the session of a card on the same mailbox or gateway
// instead of logging on beside it, so a GET takes only what the card left
// (each message once, deleted after a good run, kept after a failed one)
// and a PUT goes over the card's connection (nothing sent by a failed run).
TEST_F(MailCards, ARulesGetOrPutSharesTheSessionOfACardOfTheRun) {
  const std::string box = "-server 127.0.0.1 -user tester -pass secret";
  const std::string r = tmp_ / "rule.trc";
  auto getMap = [&](const std::string& name, const std::string& tail) {
    return Map(name, "input\n  type 100\n  resource " + box + "\n  fetch 1\n  onsuccess delete\n  onfailure rollback\nend\n"
                     "output\n  type file\n  resource got.txt\n  rule concat(\"A:\", in(1), \"|R:\", get(\"EMAIL\", \"" +
                         box + " -trace -v " + r + "\")" + tail + ")\nend\n");
  };
  for (int i = 1; i <= 3; ++i) dovecot_->Deliver(Mail("m" + std::to_string(i), "body " + std::to_string(i)));
  const int sockets = OpenSockets();
  Result failed = Run(getMap("rulegetfails", ", fail(12)"));
  EXPECT_EQ(failed.code, 12) << failed.message;
  EXPECT_EQ(dovecot_->MessageCount(), 3) << "a failed run deleted mail";
  Result got = Run(getMap("ruleget", ""));
  ASSERT_EQ(got.code, 0) << got.message;
  EXPECT_EQ(Got(), "A:body 1\r\n|R:body 2\r\nbody 3\r\n");
  EXPECT_EQ(ReadFile(r).find("USER "), std::string::npos) << "the rule's GET logged on by itself";
  EXPECT_EQ(dovecot_->MessageCount(), 0);
  EXPECT_EQ(OpenSockets(), sockets);

  SmtpPeer peer({"127.0.0.1"});
  const std::string gateway = "-server 127.0.0.1 -from alice@example.org -to tester@example.org";
  auto putMap = [&](const std::string& name, const std::string& last) {
    return Map(name, "input\n  type echo\nend\n"
                     "output\n  type 100\n  resource " + gateway + "\n  onfailure rollback\n  rule in(1)\nend\n"
                     "output\n  type file\n  resource sent.txt\n  rule concat(put(\"EMAIL\", \"" + gateway +
                         " -subject Rule\", in(1))" + last + ")\nend\n") + " -IE1S1 x";
  };
  Result notSent = Run(putMap("ruleputfails", ", fail(12)"));
  EXPECT_EQ(notSent.code, 12) << notSent.message;
  EXPECT_EQ(peer.Count("CONNECT"), 0);
  Result sent = Run(putMap("ruleput", ""));
  ASSERT_EQ(sent.code, 0) << sent.message;
  EXPECT_EQ(peer.Count("DATA"), 2);
  EXPECT_EQ(peer.Count("CONNECT"), 1);
  EXPECT_EQ(OpenSockets(), sockets);
}


// Runs of one map at the same time never share a session: the server holds
// the first run's session (its card logged on and lending) until the second
// run's first card has started a connection of its own, so the second run
// asked while a card of another run was there to borrow from.
TEST_F(MailCards, ConcurrentRunsOfOneMapNeverShareASession) {
  const std::string trace = tmp_ / "together.trc";
  const auto connects = [&] {
    const std::string t = ReadFile(trace);
    size_t n = 0;
    for (size_t at = t.find("Connecting to"); at != std::string::npos; at = t.find("Connecting to", at + 1)) ++n;
    return n;
  };
  std::atomic<int> sessions{0};
  std::atomic<bool> held{false};
  ScriptedPop3 server("127.0.0.3", [&](int fd) {
    const int session = ++sessions;
    ScriptedPop3::Send(fd, "+OK ready\r\n");
    for (std::string c = ScriptedPop3::ReadLine(fd); !c.empty(); c = ScriptedPop3::ReadLine(fd)) {
      if (c == "RETR 2" && session == 1) held = WaitFor([&] { return connects() >= 2; });
      if (c.rfind("STAT", 0) == 0) ScriptedPop3::Send(fd, "+OK 2 40\r\n");
      else if (c.rfind("RETR ", 0) == 0) ScriptedPop3::Send(fd, "+OK\r\nSubject: " + c.substr(5) + "\r\n\r\nbody " + c.substr(5) + "\r\n.\r\n");
      else if (c == "QUIT") { ScriptedPop3::Send(fd, "+OK\r\n"); return; }
      else ScriptedPop3::Send(fd, "+OK\r\n");
    }
  });
  const std::string in = "input\n  type 100\n  resource -server 127.0.0.3 -user u -pass p -timeout 60 -trace -+ " +
                         trace + "\n  fetch 1\n  onsuccess keep\nend\n";
  const std::string map = Map("together", in + in + "output\n  type echo\n  rule concat(in(1), in(2))\nend\n");
  Result first{}, second{};
  std::thread a([&] { first = Run(map + " -OE1"); });
  ASSERT_TRUE(WaitFor([&] { return sessions.load() == 1; }));
  std::thread b([&] { second = Run(map + " -OE1"); });
  a.join();
  b.join();
  EXPECT_TRUE(held) << "the second run never connected by itself\n" << ReadFile(trace);
  EXPECT_EQ(first.code, 0) << first.message;
  EXPECT_EQ(second.code, 0) << second.message;
  // Each run read the whole mailbox (nothing is deleted), one message a card.
  EXPECT_EQ(first.echo, "body 1\r\nbody 2\r\n");
  EXPECT_EQ(second.echo, "body 1\r\nbody 2\r\n");
  EXPECT_EQ(connects(), 2u) << ReadFile(trace);
  EXPECT_EQ(sessions.load(), 2);
  const std::string t = server.Transcript();
  size_t users = 0;
  for (size_t at = t.find("USER"); at != std::string::npos; at = t.find("USER", at + 1)) ++users;
  EXPECT_EQ(users, 2u) << t;
}

}  // namespace
}  // namespace qrx::test
