// Event text stays a value, through the real launcher: a watch on dropped
// files whose POP3 input card and SMTP output card take the file name's
// wildcard part as their subject (`-subject *`), and a message-queue watch
// on `-CID ORD*` whose POP3 card does the same with the correlation id. File
// names and ids that hold option words (`-server 127.0.0.2`, `-bcc ...`,
// `-trace card.qmc`) arrive as the subject, all of it: no card reaches the
// POP3 listener on 127.0.0.2, no recipient is added, the map is not
// overwritten. The test runs in its own network namespace (fixed mail ports).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/email/network_env.h"
#include "tests/support/email/pop3_peers.h"
#include "tests/support/email/smtp_peers.h"
#include "tests/support/kx/kx_daemon.h"
#include "tests/support/launcher/launcher_home.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WriteFile;
namespace q = qrx::qsl;

const bool gNetwork = (qrx::test::UsePrivateNetwork(), true);

const char kPop3[] = "-server 127.0.0.1 -user tester -pass Sekr3tPW -subject * -timeout 20";
const char kSmtp[] = "-server 127.0.0.1 -from a@example.org -to b@example.org -subject * -timeout 20";

std::string Mail(const std::string& subject, const std::string& body) {
  return "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

// The POP3 server that must never be reached: it greets, notes what it is
// told (the password as "PASS") and refuses to log in.
struct Decoy {
  qrx::test::ScriptedPop3 server{"127.0.0.2", [](int fd) {
                                   qrx::test::ScriptedPop3::Send(fd, "+OK decoy\r\n");
                                   for (int i = 0; i < 8; ++i) {
                                     std::string line = qrx::test::ScriptedPop3::ReadLine(fd);
                                     if (line.empty()) return;
                                     qrx::test::ScriptedPop3::Send(fd, line.rfind("USER", 0) == 0 ? "+OK\r\n"
                                                                                                  : "-ERR no\r\n");
                                   }
                                 }};
};

std::string Messages(const std::string& maildir) {
  std::string all;
  for (const char* sub : {"/new", "/cur"}) {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(maildir + sub, ec)) all += ReadFile(e.path()) + "\n";
  }
  return all;
}

TEST(EventTextStaysAValue, FileNamesWithOptionWordsAreTheSubjectAndNothingMore) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  Decoy decoy;
  qrx::test::Dovecot dovecot("tester", "Sekr3tPW");
  qrx::test::TempDir sent("sent");
  // The SMTP peer runs as nobody and delivers here.
  for (const char* d : {"", "/new", "/cur", "/tmp"}) {
    std::filesystem::create_directories(sent.path() + d);
    ASSERT_EQ(chown((sent.path() + d).c_str(), 65534, 65534), 0);
  }
  qrx::test::SmtpPeer smtp({"127.0.0.1"}, sent.path());
  const std::vector<std::string> names = {"hi -server 127.0.0.2", "hi -bcc evil@evil.example", "hi -trace card.qmc",
                                          "-server 127.0.0.2", "it's \"quoted\" -pass x"};
  for (const std::string& n : names) dovecot.Deliver(Mail(n, "body of " + n));

  LauncherHome home;
  const std::string map =
      std::string("QRXMAP 1\n") +
      "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
      "input\n  name Mail\n  type 100\n  resource " + kPop3 + "\n  onsuccess delete\nend\n"
      "output\n  name Out\n  type file\n  resource out/data.txt\n  rule concat(in(1), in(2))\nend\n"
      "output\n  name Send\n  type 100\n  resource " + kSmtp + "\n  rule in(1)\nend\n";
  WriteFile(home / "maps/card.qmc", map);
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/card.qmc";
  w.mapName = "card";
  q::InputCard box;
  box.sourceType = 100;
  box.source = kPop3;
  box.deleteMode = 1;
  w.inputs.push_back(box);
  q::OutputCard send;
  send.targetType = 100;
  send.target = kSmtp;
  w.outputs.push_back(send);
  home.WriteIni();
  home.WriteSystem("card.qsl", {w});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();

  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& n = names[i];
    SCOPED_TRACE(n);
    WriteFile(home / ("in/" + n + ".txt"), "file " + n + "\n");
    // The run read the mail whose subject is the whole name, and sent one.
    EXPECT_TRUE(qrx::test::WaitFor([&] { return FileExists(home / ("out/" + n + ".txt")); }, 30s))
        << home.Report() << home.MessageLog();
    EXPECT_TRUE(qrx::test::WaitFor([&] { return smtp.Count("DATA") == static_cast<int>(i + 1); }, 30s))
        << home.Report();
    EXPECT_EQ(ReadFile(home / ("out/" + n + ".txt")), "file " + n + "\nbody of " + n + "\r\n");
    EXPECT_NE(Messages(sent.path()).find("Subject: " + n + "\r\n"), std::string::npos) << Messages(sent.path());
  }
  // Each run took its own mail off the box once it had settled.
  EXPECT_TRUE(qrx::test::WaitFor([&] { return dovecot.MessageCount() == 0; }, 20s)) << dovecot.MessageCount();
  // A '*' in a name would be a wildcard of the receiving card's subject
  // filter (every mail): that event is not run, the file and the mail stay.
  dovecot.Deliver(Mail("someone else's", "not for this run"));
  WriteFile(home / "in/*.txt", "star\n");
  EXPECT_TRUE(qrx::test::WaitFor([&] {
    return home.Report().find("Not run, left in place: ") != std::string::npos &&
           home.Report().find("*.txt: it holds a '*' or '?'") != std::string::npos;
  }, 30s)) << home.Report();
  p->Signal(SIGUSR1);
  EXPECT_EQ(p->Wait(60s).exit_code, 0) << home.MessageLog();

  EXPECT_EQ(decoy.server.Transcript(), "") << "a card reached the POP3 server on 127.0.0.2";
  EXPECT_EQ(smtp.Count("RCPT"), static_cast<int>(names.size()));  // none for the refused event
  EXPECT_EQ(smtp.Count("RCPT b@example.org 250"), static_cast<int>(names.size())) << "a recipient was added";
  EXPECT_EQ(ReadFile(home / "maps/card.qmc"), map) << "the map was overwritten";
  EXPECT_EQ(dovecot.MessageCount(), 1);
  EXPECT_EQ(ReadFile(home / "in/*.txt"), "star\n");
  EXPECT_FALSE(FileExists(home / "out/*.txt"));
  for (const std::string& log : {home.Report(), home.MessageLog()})
    EXPECT_EQ(log.find("Sekr3tPW"), std::string::npos) << log;
}

// Aliases in an adapter card's command are resolved after the event's text
// is in it. An alias value that holds quotes ("Re: \"draft\"") next to the
// card's wildcard would close the quotes the text was put in, and the rest
// of a file name would become options (-bcc): such an event is not run, with
// the reason, and its file stays. An alias that brings no quote or blank
// (the sender, on a second watch) leaves the text the subject, all of it.
TEST(EventTextStaysAValue, AnAliasValueWithQuotesCannotLetTheTextOut) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::TempDir sent("sent");
  for (const char* d : {"", "/new", "/cur", "/tmp"}) {
    std::filesystem::create_directories(sent.path() + d);
    ASSERT_EQ(chown((sent.path() + d).c_str(), 65534, 65534), 0);
  }
  qrx::test::SmtpPeer smtp({"127.0.0.1"}, sent.path());
  LauncherHome home;
  const char kQuoted[] = "-server 127.0.0.1 -from a@example.org -to b@example.org -subject ${SUBJ}* -timeout 20";
  const char kPlain[] = "-server 127.0.0.1 -from ${FROM} -to b@example.org -subject * -timeout 20";
  WriteFile(home / "maps/card.qmc",
            std::string("QRXMAP 1\n") +
                "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
                "output\n  name Out\n  type file\n  resource out/data.txt\n  rule in(1)\nend\n"
                "output\n  name Send\n  type 100\n  resource " + kPlain + "\n  rule in(1)\nend\n");
  WriteFile(home / "config/aliases.txt", "[aliases]\nSUBJ = Re: \"draft\"\nFROM = a@example.org\n");
  std::vector<q::Watch> watches;
  for (const char* target : {kQuoted, kPlain}) {
    q::Watch w = LauncherHome::UpperWatch();
    w.mapFile = "maps/card.qmc";
    w.mapName = "card";
    if (target == kPlain) {
      w.inputs[0].source = "../in2/*.txt";
      w.outputs[0].target = "../out2/*.txt";
    }
    q::OutputCard send;
    send.targetType = 100;
    send.target = target;
    w.outputs.push_back(send);
    watches.push_back(w);
  }
  std::filesystem::create_directories(home / "in2");
  std::filesystem::create_directories(home / "out2");
  home.WriteIni("ResourceCfgFile=" + (home / "config/aliases.txt") + "\n");
  home.WriteSystem("card.qsl", watches);
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();

  const std::string name = "hi -bcc evil@evil.example -subject x";
  WriteFile(home / ("in/" + name + ".txt"), "quoted\n");
  EXPECT_TRUE(qrx::test::WaitFor([&] {
    const std::string r = home.Report();
    return r.find("Not run, left in place: ") != std::string::npos &&
           r.find("/in/" + name + ".txt: an alias in the card's text, once resolved, would change") != std::string::npos;
  }, 30s)) << home.Report() << home.MessageLog();
  WriteFile(home / ("in2/" + name + ".txt"), "plain\n");
  EXPECT_TRUE(qrx::test::WaitFor([&] { return smtp.Count("DATA") == 1; }, 30s)) << home.Report();
  EXPECT_TRUE(qrx::test::WaitFor([&] { return !FileExists(home / ("in2/" + name + ".txt")); }, 20s));
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / ("in/" + name + ".txt")), "quoted\n");
  EXPECT_FALSE(FileExists(home / ("out/" + name + ".txt")));
  EXPECT_EQ(ReadFile(home / ("out2/" + name + ".txt")), "plain\n");
  EXPECT_EQ(smtp.Count("RCPT"), 1) << "a recipient was added";
  EXPECT_EQ(smtp.Count("RCPT evil"), 0);
  EXPECT_NE(Messages(sent.path()).find("Subject: " + name + "\r\n"), std::string::npos) << Messages(sent.path());
}

// A message put with correlation id "ORD1 -server 127.0.0.2" on a `-CID
// ORD*` watch: the POP3 card's subject is "1 -server 127.0.0.2", and the
// decoy is never asked for the password.
TEST(EventTextStaysAValue, AQueueCorrelationIdIsTheSubjectAndNothingMore) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  Decoy decoy;
  qrx::test::Dovecot dovecot("tester", "Sekr3tPW");
  const std::string id = "ORD1 -server 127.0.0.2";
  dovecot.Deliver(Mail("1 -server 127.0.0.2", "body of the order"));
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", id, "order"}), 0);

  LauncherHome home;
  const std::string map =
      std::string("QRXMAP 1\n") +
      "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN IN\nend\n"
      "input\n  name Mail\n  type 100\n  resource " + kPop3 + "\n  onsuccess delete\nend\n"
      "output\n  name Out\n  type file\n  resource out/none.txt\n  rule concat(in(1), in(2))\nend\n";
  WriteFile(home / "maps/card.qmc", map);
  q::Watch w;
  w.mapFile = "maps/card.qmc";
  w.mapName = "card";
  q::InputCard in;
  in.sourceType = 103;
  in.trigger = 1;
  in.deleteMode = 1;
  in.source = "-QMN QM1 -QN IN -CID ORD* -REFRESH";
  w.inputs.push_back(in);
  q::InputCard box;
  box.sourceType = 100;
  box.source = kPop3;
  box.deleteMode = 1;
  w.inputs.push_back(box);
  q::OutputCard out;
  out.target = "../out/order.txt";
  w.outputs.push_back(out);
  home.WriteIni();
  home.WriteSystem("card.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  EXPECT_TRUE(qrx::test::WaitFor([&] { return FileExists(home / "out/order.txt"); }, 30s))
      << home.Report() << home.MessageLog() << home.Journal();
  EXPECT_EQ(ReadFile(home / "out/order.txt"), "orderbody of the order\r\n");
  EXPECT_TRUE(qrx::test::WaitFor([&] { return dovecot.MessageCount() == 0; }, 20s)) << dovecot.MessageCount();
  home.StopCleanly(*p);
  EXPECT_EQ(decoy.server.Transcript(), "") << "a card reached the POP3 server on 127.0.0.2";
  EXPECT_EQ(ReadFile(home / "maps/card.qmc"), map);
  EXPECT_TRUE(daemon.Stop());
}

// A correlation id that holds a path ("ORD../victim") on a `-CID ORD*`
// watch whose output queue card writes its trace at `-T *.log`: the text
// would make the trace "../victim.log", beside the maps folder, over a file
// of the server's user that is no trace. The event is not run, the report
// log says which rule and which option, the message stays on its queue and
// the file is untouched; a plain id ("ORDok") runs and its trace is made in
// the maps folder.
TEST(EventTextStaysAValue, AnIdCannotNameAFileOutsideTheFolderOfATrace) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  ASSERT_EQ(daemon.Adm({"define", "QM1", "OUT"}), 0);
  LauncherHome home;
  const std::string victim = home / "victim.log";
  WriteFile(victim, "precious\n");
  ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
  WriteFile(home / "maps/card.qmc", std::string("QRXMAP 1\n") +
                                        "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN IN\nend\n"
                                        "output\n  name Out\n  type 103\n  resource -QMN QM1 -QN OUT\n"
                                        "  rule in(1)\nend\n");
  q::Watch w;
  w.mapFile = "maps/card.qmc";
  w.mapName = "card";
  q::InputCard in;
  in.sourceType = 103;
  in.trigger = 1;
  in.deleteMode = 1;
  in.source = "-QMN QM1 -QN IN -CID ORD* -REFRESH";
  w.inputs.push_back(in);
  q::OutputCard out;
  out.targetType = 103;
  out.target = "-QMN QM1 -QN OUT -T *.log";
  w.outputs.push_back(out);
  home.WriteIni();
  home.WriteSystem("card.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();

  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", "ORD../victim", "attack"}), 0);
  EXPECT_TRUE(qrx::test::WaitFor([&] {
    const std::string r = home.Report();
    return r.find("Not run, left in place: ") != std::string::npos &&
           r.find("it holds a '/', and the value of -T, which names a file") != std::string::npos;
  }, 30s)) << home.Report() << home.MessageLog();
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", "ORDok", "order"}), 0);
  EXPECT_TRUE(qrx::test::WaitFor([&] {
    std::string depth;
    daemon.Adm({"depth", "QM1", "OUT"}, &depth);
    return std::atoi(depth.c_str()) == 1 && FileExists(home / "maps/ok.log");
  }, 30s)) << home.Report() << home.MessageLog();
  home.StopCleanly(*p);
  std::string got;
  daemon.Adm({"get", "QM1", "OUT", "--browse", "--all"}, &got);
  EXPECT_NE(got.find("order"), std::string::npos) << got;
  EXPECT_EQ(got.find("attack"), std::string::npos) << got;
  std::string kept;
  daemon.Adm({"get", "QM1", "IN", "--browse", "--all"}, &kept);
  EXPECT_NE(kept.find("attack"), std::string::npos) << "the refused message was lost: " << kept;
  EXPECT_EQ(ReadFile(victim), "precious\n");
  struct stat st {};
  ASSERT_EQ(stat(victim.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_TRUE(daemon.Stop());
}

}  // namespace
