// Card passwords and the files the real launcher writes, at every log level
// it has: an Oracle-queue watch (-PW on its trigger card), a message-queue
// watch (a -PW word on its trigger card) whose run reads mail (POP3 -pass)
// and sends mail (SMTP -pass, traced), served by real peers on loopback.
// Every file left under the home (report log, message log, journal, traces,
// debug files) is read: no password in the clear anywhere, and the masked
// card texts show the lines were written.
//
// And a name that masking would shorten: a file `password=hunter2-report.txt`
// and a queue correlation id of the same text, taken as the subject of a
// traced send card. The runs end (the mail is sent), the server lives on
// and stops cleanly, and no crash file is written.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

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

const char kOraclePassword[] = "0raSekr3tPW";
const char kPop3Password[] = "P0pSekr3tPW";
const char kSmtpPassword[] = "SmtpSekr3tPW";
const char kQueuePassword[] = "KxSekr3tPW";

std::string Mail(const std::string& subject, const std::string& body) {
  return "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

// Every level of every section of the message log, and the report log with
// every kind.
std::string EveryLevel() {
  const std::string levels = "LogTrace=1\nLogDebug=1\nLogInfo=1\nLogWarning=1\nLogError=1\nLogFatal=1\n";
  return levels + "[Resource Manager]\n" + levels + "[Connections Manager]\n" + levels;
}

// Every regular file under `dir`, by path and content.
std::vector<std::pair<std::string, std::string>> FilesUnder(const std::string& dir) {
  std::vector<std::pair<std::string, std::string>> files;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string relative = it->path().lexically_relative(dir).string();
    // What the test itself wrote: the cards, the database's declarations.
    const bool ours = relative.rfind("maps/", 0) == 0 || relative.rfind("systems/", 0) == 0 ||
                      relative.rfind("config/", 0) == 0 || relative == "db.decl" || relative == "pw" ||
                      it->path().extension() == ".sqlite";
    if (it->is_regular_file(ec) && !ours) files.emplace_back(relative, ReadFile(it->path().string()));
  }
  return files;
}

std::string AllText(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string all;
  for (const auto& [path, text] : files) all += "== " + path + "\n" + text + "\n";
  return all;
}

TEST(CardPasswords, NoneReachesAFileTheServerWritesAtAnyLevel) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  qrx::test::Dovecot dovecot("tester", kPop3Password);
  dovecot.Deliver(Mail("1", "body of the order"));
  qrx::test::SmtpPeer smtp({"127.0.0.1"});
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", "ORD1", "order"}), 0);
  // An id with a control character is refused, naming the trigger card.
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", "ORD2\x01", "refused"}), 0);

  LauncherHome home;
  WriteFile(home / "db.decl", std::string("database ORCL store=orcl.sqlite\nuser SCOTT ") + kOraclePassword +
                                  " dba\nqueue_table SCOTT.RQT payload raw\nqueue SCOTT.RQ queue_table SCOTT.RQT\n");
  WriteFile(home / "pw", std::string(kOraclePassword) + "\n");
  home.SetEnv("QRX_OCI_DECLARATIONS", home / "db.decl");
  home.SetEnv("QRX_DEBUG", "1");
  home.SetEnv("SS_DEBUG_FILE", home / "adapters.dbg");
  qrx::test::ProcessOptions opts;
  opts.env["QRX_OCI_DECLARATIONS"] = home / "db.decl";
  auto produced = qrx::test::RunProcess({qrx::test::BinPath("taq_producer"), home / "pw", "RQ", "1", "1"}, opts);
  ASSERT_EQ(produced.exit_code, 0) << produced.err;

  // The Oracle-queue watch copies its message into out/aq<correlation>.txt.
  const std::string oracleCard = std::string("-US scott -PW ") + kOraclePassword + " -C ORCL -Q RQ -CID ORD*";
  WriteFile(home / "maps/aq.qmc", "QRXMAP 1\n"
                                  "input\n  name Queue\n  type 104\n  resource -Q RQ\nend\n"
                                  "output\n  name Out\n  type file\n  resource out/none.txt\n  rule in(1)\nend\n");
  q::Watch aq;
  aq.mapFile = "maps/aq.qmc";
  aq.mapName = "aq";
  q::InputCard aqIn;
  aqIn.sourceType = 104;
  aqIn.trigger = 1;
  aqIn.deleteMode = 1;
  aqIn.source = oracleCard;
  aq.inputs.push_back(aqIn);
  q::OutputCard aqOut;
  aqOut.target = "../out/aq*.txt";
  aq.outputs.push_back(aqOut);

  // The message-queue watch reads the mail of its correlation and sends it.
  const std::string pop3 = std::string("-server 127.0.0.1 -user tester -pass ") + kPop3Password +
                           " -subject * -timeout 20 -trace " + (home / "pop3.trc");
  const std::string send = std::string("-server 127.0.0.1 -from a@example.org -to b@example.org -user u -pass ") +
                           kSmtpPassword + " -subject * -timeout 20 -t " + (home / "smtp.trc");
  const std::string queueCard = std::string("-QMN QM1 -QN IN -CID ORD* -PW ") + kQueuePassword + " -REFRESH";
  WriteFile(home / "maps/kx.qmc", "QRXMAP 1\n"
                                  "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN IN\nend\n"
                                  "input\n  name Mail\n  type 100\n  resource " + pop3 + "\n  onsuccess delete\nend\n"
                                  "output\n  name Out\n  type file\n  resource out/none.txt\n"
                                  "  rule concat(in(1), in(2))\nend\n"
                                  "output\n  name Send\n  type 100\n  resource " + send + "\n  rule in(2)\nend\n");
  q::Watch kx;
  kx.mapFile = "maps/kx.qmc";
  kx.mapName = "kx";
  q::InputCard kxIn;
  kxIn.sourceType = 103;
  kxIn.trigger = 1;
  kxIn.deleteMode = 1;
  kxIn.source = queueCard;
  kx.inputs.push_back(kxIn);
  q::InputCard box;
  box.sourceType = 100;
  box.source = pop3;
  box.deleteMode = 1;
  kx.inputs.push_back(box);
  q::OutputCard kxOut;
  kxOut.target = "../out/kx.txt";
  kx.outputs.push_back(kxOut);
  q::OutputCard kxSend;
  kxSend.targetType = 100;
  kxSend.target = send;
  kx.outputs.push_back(kxSend);

  home.WriteIni(EveryLevel());
  home.WriteSystem("aq.qsl", {aq});
  home.WriteSystem("kx.qsl", {kx});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  EXPECT_TRUE(qrx::test::WaitFor([&] { return FileExists(home / "out/aq1.txt"); }, 60s))
      << home.Report() << home.MessageLog();
  // The send card asks to log in: the peer offers no AUTH, so the run may
  // fail there; either way it ends, and its lines are written.
  EXPECT_TRUE(qrx::test::WaitFor([&] { return smtp.Count("CONNECT") >= 1; }, 60s)) << home.Report();
  EXPECT_TRUE(qrx::test::WaitFor([&] { return home.Report().find("Not run, left in place: ") != std::string::npos; },
                                 60s))
      << home.Report();
  EXPECT_TRUE(qrx::test::WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") >= 2; }, 60s))
      << home.Report() << home.Journal();
  home.StopCleanly(*p);
  EXPECT_TRUE(daemon.Stop());

  const auto files = FilesUnder(home.path());
  const std::string all = AllText(files);
  // The cards were written into the logs, masked.
  EXPECT_NE(home.MessageLog().find("-PW ***********"), std::string::npos) << home.MessageLog();
  EXPECT_NE(home.Report().find("-PW **********"), std::string::npos) << home.Report();
  EXPECT_NE(all.find("-pass ***********"), std::string::npos) << all;
  for (const char* secret : {kOraclePassword, kPop3Password, kSmtpPassword, kQueuePassword})
    for (const auto& [path, text] : files) EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << path;
}

// The name that ended the server: masking read it as a "password=" setting,
// shortened it, and a substring was then taken at its former length.
TEST(CardPasswords, ANameThatReadsAsAPasswordSettingIsSentAndTheServerLives) {
  if (!qrx::test::NoPrivateNetwork().empty()) GTEST_SKIP() << qrx::test::NoPrivateNetwork();
  const std::string name = "password=hunter2-report";
  qrx::test::SmtpPeer smtp({"127.0.0.1"});
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "IN"}), 0);
  ASSERT_EQ(daemon.Adm({"put", "QM1", "IN", "--correlid", "X" + name + ".txt", "order"}), 0);

  LauncherHome home;
  const std::string send =
      "-server 127.0.0.1 -from a@example.org -to b@example.org -subject * -timeout 20 -t " + (home / "send.trc");
  WriteFile(home / "maps/send.qmc", "QRXMAP 1\n"
                                    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
                                    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule in(1)\nend\n"
                                    "output\n  name Send\n  type 100\n  resource " + send + "\n  rule in(1)\nend\n");
  q::Watch files = LauncherHome::UpperWatch();
  files.mapFile = "maps/send.qmc";
  files.mapName = "send";
  q::OutputCard mail;
  mail.targetType = 100;
  mail.target = send;
  files.outputs.push_back(mail);
  q::Watch queue;
  queue.mapFile = "maps/send.qmc";
  queue.mapName = "send";
  q::InputCard in;
  in.sourceType = 103;
  in.trigger = 1;
  in.deleteMode = 1;
  in.source = "-QMN QM1 -QN IN -CID X* -REFRESH";
  queue.inputs.push_back(in);
  q::OutputCard out;
  out.target = "../out/q.txt";
  queue.outputs.push_back(out);
  queue.outputs.push_back(mail);
  home.WriteIni("LogTrace=1\nLogDebug=1\n");
  home.WriteSystem("send.qsl", {files, queue});
  WriteFile(home / ("in/" + name + ".txt"), "from the file\n");
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  EXPECT_TRUE(qrx::test::WaitFor([&] { return smtp.Count("DATA") == 2; }, 60s))
      << home.Report() << home.MessageLog();
  EXPECT_TRUE(qrx::test::WaitFor([&] { return !FileExists(home / ("in/" + name + ".txt")); }, 30s));
  EXPECT_EQ(ReadFile(home / ("out/" + name + ".txt")), "from the file\n");
  EXPECT_TRUE(p->running());
  home.StopCleanly(*p);
  EXPECT_TRUE(daemon.Stop());
  for (const std::string& n : qrx::test::ListDir(home.path())) EXPECT_NE(n.rfind("ABORT-", 0), 0u) << n;
  const std::string trace = ReadFile(home / "send.trc");
  EXPECT_NE(trace.find("Options used: "), std::string::npos) << trace;
  EXPECT_EQ(trace.find("hunter2"), std::string::npos) << trace;
}

}  // namespace
