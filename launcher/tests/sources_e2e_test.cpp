// Sources that a map reads besides its trigger, through the real launcher:
// a queue card read in bursts (a kxqmd queue manager of the test's own) and
// a rule's get() of mail (Dovecot, in this program's own network namespace,
// which the launcher inherits). Nothing a run read may be consumed before
// its outputs are in place: a stop or a kill in a later burst, or an output
// that cannot be placed, leaves every message and mail where it was, and a
// crash matrix of both kinds of map loses nothing.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "tests/support/email/network_env.h"
#include "tests/support/email/pop3_peers.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/kx/kx_daemon.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

const bool gNetwork = (UsePrivateNetwork(), true);

const char kMailLogon[] = "-server 127.0.0.1 -user tester -pass secret";

// Each burst takes one message of a queue through a card of burst scope and
// adds it to the output, taking `slowTicks` status calls 20 ms apart.
std::string BurstQueueMap(int slowTicks, const std::string& type = "103",
                          const std::string& queue = "-QMN QM1 -QN BQ") {
  return "QRXMAP 1\n"
         "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
         "input\n  name Queue\n  type " + type + "\n  resource " + queue + "\n  mode burst\n  fetch 1\n"
         "  scope burst\n  onfailure rollback\n  onsuccess delete\nend\n"
         "output\n  name Out\n  type file\n  resource ../out/data.txt\n  rule slow(" +
         std::to_string(slowTicks) + ", 20, in(2))\nend\n";
}

// The mail waiting at the run, through a rule GET, in front of the input.
std::string MailGetMap(int slowTicks) {
  return "QRXMAP 1\n"
         "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
         "output\n  name Out\n  type file\n  resource ../out/data.txt\n  rule concat(slow(" +
         std::to_string(slowTicks) + ", 20, get(\"EMAIL\", \"" + kMailLogon + "\")), in(1))\nend\n";
}

// A watch on in/<prefix>*.txt that runs `map` into out/, every card with
// OnFailure Rollback; `append` adds each run's output to what out/ holds.
q::Watch SourceWatch(const std::string& map, const std::string& prefix, bool append) {
  q::Watch w;
  w.mapFile = "maps/" + map + ".qmc";
  w.mapName = map;
  w.eo.workFileMode = 1;
  q::InputCard in;
  in.source = "../in/" + prefix + "*.txt";
  in.trigger = 1;
  in.deleteMode = 1;
  in.rollback = 1;
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = "../out/" + prefix + "*.txt";
  out.rollback = 1;
  out.append = append ? 1 : 0;
  w.outputs.push_back(out);
  return w;
}

// The queue card of a burst-queue watch: one message a burst, burst scope,
// taken off the queue with OnFailure Rollback; by default BQ of the
// message-queue adapter (client bindings).
q::InputCard BurstQueueCard(uint16_t type = 103, const std::string& source = "-QMN QM1 -QN BQ") {
  q::InputCard c;
  c.sourceType = type;
  c.source = source;
  c.deleteMode = 1;
  c.rollback = 1;
  c.mode = 1;
  c.fetchUnit = 1;
  c.scope = 2;
  return c;
}

std::string Mail(const std::string& subject, const std::string& body) {
  return "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.org>\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n" + body + "\r\n";
}

void DropIn(const LauncherHome& home, const std::string& name, const std::string& data) {
  WriteFile(home / ("in/" + name + ".part"), data);
  ASSERT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name)).c_str()), 0);
}

void Put(kxtest::Daemon& daemon, const std::string& text) {
  ASSERT_EQ(daemon.Adm({"put", "QM1", "BQ", text}), 0);
}

int Depth(kxtest::Daemon& daemon) {
  std::string depth;
  daemon.Adm({"depth", "QM1", "BQ"}, &depth);
  return std::atoi(depth.c_str());
}

// The messages no unit of work holds, in queue order.
std::vector<std::string> Available(kxtest::Daemon& daemon) {
  std::string out;
  daemon.Adm({"get", "QM1", "BQ", "--browse", "--all"}, &out);
  std::vector<std::string> texts;
  for (size_t at = out.find(" data="); at != std::string::npos; at = out.find(" data=", at + 1))
    texts.push_back(out.substr(at + 6, out.find('\n', at) - at - 6));
  return texts;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct StopCase {
  const char* name;
  int signal;
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }

class BurstScopeQueueCard : public ::testing::TestWithParam<StopCase> {};

// Four messages, one a burst, about a second a burst; the server stopped or
// killed while burst 3 runs. The messages of bursts 1 and 2 are in no placed
// output yet, so they stay on the queue, and the next start's run of the
// kept input writes all four.
TEST_P(BurstScopeQueueCard, StoppedInTheThirdBurstKeepsEveryMessageOfTheRun) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "BQ", "persistence=1"}), 0);
  for (const char* m : {"MSG-A;", "MSG-B;", "MSG-C;", "MSG-D;"}) Put(daemon, m);
  LauncherHome home;
  home.WriteIni();
  // Burst 3 must last long enough for the queue to be browsed while it runs
  // (each browse starts a client process): a sanitizer build runs the
  // bursts and the browses slower alike, so the burst is lengthened by the
  // same factor.
  WriteFile(home / "maps/bq.qmc", BurstQueueMap(50 * SanitizerSlowdown()));
  q::Watch w = SourceWatch("bq", "", false);
  w.inputs.push_back(BurstQueueCard());
  home.WriteSystem("bq.qsl", {w});
  auto p = home.StartRunning();
  DropIn(home, "x.txt", "x\n");
  // Burst 3 has taken MSG-C: only MSG-D is left for others to see.
  ASSERT_TRUE(WaitFor([&] { return Available(daemon) == std::vector<std::string>{"MSG-D;"}; },
                      ScaledForSanitizers(60s)))
      << home.Report() << home.MessageLog();
  ASSERT_EQ(home.RunsInFlight(p->pid()), 1) << home.Journal();
  p->Signal(GetParam().signal);
  auto r = p->Wait(60s);
  if (GetParam().signal == SIGUSR1) {
    EXPECT_EQ(r.exit_code, 0) << home.Report();
  }
  // The signal cut the run short: nothing placed, its input kept.
  ASSERT_EQ(home.RunsInFlight(p->pid()), GetParam().signal == SIGKILL ? 1 : 0) << home.Journal();
  EXPECT_FALSE(FileExists(home / "out/x.txt")) << ReadFile(home / "out/x.txt");
  EXPECT_TRUE(FileExists(home / "in/x.txt"));
  EXPECT_EQ(Available(daemon), (std::vector<std::string>{"MSG-A;", "MSG-B;", "MSG-C;", "MSG-D;"}))
      << "messages of the cut-short run were taken off the queue";

  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/x.txt") && FileExists(home / "out/x.txt"); }, ScaledForSanitizers(60s)))
      << home.Report();
  home.StopCleanly(*again);
  EXPECT_EQ(ReadFile(home / "out/x.txt"), "MSG-A;MSG-B;MSG-C;MSG-D;");
  EXPECT_EQ(Depth(daemon), 0);
  EXPECT_TRUE(daemon.Stop());
}

INSTANTIATE_TEST_SUITE_P(Signals, BurstScopeQueueCard,
                         ::testing::Values(StopCase{"OrderlyStop", SIGUSR1}, StopCase{"Killed", SIGKILL}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each burst frames the message it took: "<" message ">".
const char kFramingBurstMap[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
    "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN BQ\n  mode burst\n  fetch 1\n"
    "  onsuccess delete\nend\n"
    "output\n  name Out\n  type file\n  resource ../out/data.txt\n  rule concat(\"<\", in(2), \">\")\nend\n";

// A queue card read one message a burst runs the map once per message and
// no more: three messages give three bursts, each framed, and no empty
// fourth burst after the queue ran dry. All three go off the queue.
TEST(BurstQueueCard, RunsOneBurstPerMessageAndNoEmptyBurstAfterTheLast) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "BQ"}), 0);
  for (const char* m : {"m1", "m2", "m3"}) Put(daemon, m);
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/bq.qmc", kFramingBurstMap);
  q::Watch w = SourceWatch("bq", "", false);
  w.inputs.push_back(BurstQueueCard());
  // The audit log with its execution summary and a block for every burst.
  w.eo.auditLocation = "../logs/bq.log";
  MakeDirs(home / "logs");
  w.eo.raw = {{20, {1, 0, 0, 0}}, {36, {1, 0, 0, 0}}, {48, {1, 0, 0, 0}}};
  home.WriteSystem("bq.qsl", {w});
  auto p = home.StartRunning();
  DropIn(home, "x.txt", "x\n");
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/x.txt") && FileExists(home / "out/x.txt"); },
                      ScaledForSanitizers(60s)))
      << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/x.txt"), "<m1><m2><m3>");
  const std::string audit = ReadFile(home / "logs/bq.log");
  EXPECT_EQ(Count(audit, "<Burst count="), 3u) << audit;
  EXPECT_EQ(Count(audit, "</Burst>"), 3u) << audit;
  EXPECT_EQ(Depth(daemon), 0);
  EXPECT_TRUE(daemon.Stop());
}

// An empty message between two others is a burst of empty data, not the
// end of the queue: the bursts go on to the last message, and all three go
// off the queue in the one run.
TEST(BurstQueueCard, AnEmptyMessageInTheMiddleIsABurstOfItsOwn) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "BQ"}), 0);
  ASSERT_EQ(daemon.Adm({"put", "QM1", "BQ", "m1", "", "m3"}), 0);
  ASSERT_EQ(Depth(daemon), 3);
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/bq.qmc", kFramingBurstMap);
  q::Watch w = SourceWatch("bq", "", false);
  w.inputs.push_back(BurstQueueCard());
  home.WriteSystem("bq.qsl", {w});
  auto p = home.StartRunning();
  DropIn(home, "x.txt", "x\n");
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/x.txt") && FileExists(home / "out/x.txt"); },
                      ScaledForSanitizers(60s)))
      << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "out/x.txt"), "<m1><><m3>");
  EXPECT_EQ(Depth(daemon), 0) << "a message after the empty one was left for the next trigger";
  EXPECT_TRUE(daemon.Stop());
}

// The same for a card of the Oracle queue adapter (its stand-in's queues
// live in an SQLite file), killed while burst 3 runs: burst 2's message has
// reached the run's output shadow.
TEST(BurstScopeOracleQueueCard, KilledInTheThirdBurstKeepsEveryMessageOfTheRun) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "db.decl",
            "database ORCL store=orcl.sqlite\n"
            "user SCOTT S3cret dba\n"
            "queue_table SCOTT.RQT payload raw\n"
            "queue SCOTT.RQ queue_table SCOTT.RQT\n");
  WriteFile(home / "pw", "S3cret\n");
  home.SetEnv("QRX_OCI_DECLARATIONS", home / "db.decl");
  ProcessOptions opts;
  opts.env["QRX_OCI_DECLARATIONS"] = home / "db.decl";
  auto produced = RunProcess({BinPath("taq_producer"), home / "pw", "RQ", "1", "4"}, opts);
  ASSERT_EQ(produced.exit_code, 0) << produced.err;
  WriteFile(home / "maps/aq.qmc", BurstQueueMap(50, "104", "-Q RQ"));
  q::Watch w = SourceWatch("aq", "", false);
  w.inputs.push_back(BurstQueueCard(104, "-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ"));
  home.WriteSystem("aq.qsl", {w});
  auto p = home.StartRunning();
  DropIn(home, "x.txt", "x\n");
  auto shadowHolds = [&](const std::string& what) {
    for (const std::string& n : ListDir(home / "out"))
      if (n.rfind("Tav_", 0) == 0 && ReadFile(home / ("out/" + n)).find(what) != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(WaitFor([&] { return shadowHolds("msg1msg2"); }, 60s)) << home.Report() << home.MessageLog();
  ASSERT_FALSE(shadowHolds("msg3"));
  p->Signal(SIGKILL);
  p->Wait(60s);
  ASSERT_EQ(home.RunsInFlight(p->pid()), 1) << home.Journal();
  EXPECT_FALSE(FileExists(home / "out/x.txt")) << ReadFile(home / "out/x.txt");
  EXPECT_TRUE(FileExists(home / "in/x.txt"));

  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/x.txt") && FileExists(home / "out/x.txt"); }, 60s))
      << home.Report();
  home.StopCleanly(*again);
  EXPECT_EQ(ReadFile(home / "out/x.txt"), "msg1msg2msg3msg4");
}

// A rule GET of mail in a map whose output cannot be placed (a folder stands
// at its name): the run fails, its input stays, and so does the mail, which
// the run after the folder is gone writes and removes.
TEST(RuleGet, MailStaysWhenTheRunsOutputCannotBePlaced) {
  if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
  Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Mail("one", "body one"));
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/mailget.qmc", MailGetMap(1));
  home.WriteSystem("mail.qsl", {SourceWatch("mailget", "", false)});
  MakeDirs(home / "out/a.txt");
  auto p = home.StartRunning();
  DropIn(home, "a.txt", "a\n");
  ASSERT_TRUE(home.WaitRunsOver(1, p.get())) << home.Journal();
  home.StopCleanly(*p);
  EXPECT_NE(home.Report().find("Return code:         76"), std::string::npos) << home.Report();
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "a\n");
  EXPECT_EQ(dovecot.MessageCount(), 1) << "the mail was removed although the output is not in place\n"
                                       << dovecot.Log();

  ASSERT_EQ(rmdir((home / "out/a.txt").c_str()), 0);
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt") && dovecot.MessageCount() == 0; }, 60s))
      << home.Report() << dovecot.Log();
  home.StopCleanly(*again);
  EXPECT_EQ(ReadFile(home / "out/a.txt"), "body one\r\na\n");
}

// Maps that take the mail through a rule GET two RUN levels down: the outer
// map runs "mid" on its input, which runs "leaf", which takes the mail.
void WriteTwoLevelMailMaps(const LauncherHome& home) {
  WriteFile(home / "maps/outer.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/data.txt\n"
            "  rule concat(run(\"mid\", \"-OE1\", in(1)), in(1))\nend\n");
  WriteFile(home / "maps/mid.qmc",
            "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n"
            "  rule concat(\"<\", run(\"leaf\", \"-OE1\", in(1)), \">\")\nend\n");
  WriteFile(home / "maps/leaf.qmc", std::string("QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n"
                                                "  rule concat(get(\"EMAIL\", \"") +
                                        kMailLogon + "\"), in(1))\nend\n");
}

// The same as above with the GET two RUN levels down: the mail is settled
// with the outermost map, not when the middle one ends.
TEST(RuleGet, MailTwoRunLevelsDownStaysWhenTheRunsOutputCannotBePlaced) {
  if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
  Dovecot dovecot("tester", "secret");
  dovecot.Deliver(Mail("one", "body one"));
  LauncherHome home;
  home.WriteIni();
  WriteTwoLevelMailMaps(home);
  home.WriteSystem("mail.qsl", {SourceWatch("outer", "", false)});
  MakeDirs(home / "out/a.txt");
  auto p = home.StartRunning();
  DropIn(home, "a.txt", "a\n");
  ASSERT_TRUE(home.WaitRunsOver(1, p.get())) << home.Journal();
  home.StopCleanly(*p);
  EXPECT_NE(home.Report().find("Return code:         76"), std::string::npos) << home.Report();
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "a\n");
  EXPECT_EQ(dovecot.MessageCount(), 1) << "the mail was removed although the output is not in place\n"
                                       << dovecot.Log();

  ASSERT_EQ(rmdir((home / "out/a.txt").c_str()), 0);
  auto again = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return !FileExists(home / "in/a.txt") && dovecot.MessageCount() == 0; }, 60s))
      << home.Report() << dovecot.Log();
  home.StopCleanly(*again);
  EXPECT_EQ(ReadFile(home / "out/a.txt"), "<body one\r\na\n>a\n");
}

// The crash matrix of maps with sources of their own: a map reading a queue
// in bursts through a card of burst scope, and a map taking mail through a
// rule GET, each appending its runs' output to out/. SIGKILL at a random
// moment while runs are in flight, several times, with new messages, mail
// and files each round; then a normal start and stop. Every message and
// every mail is in some output, and every input has run.
TEST(SourcesCrashMatrix, KilledWhileRunsAreInFlightLosesNoMessageAndNoMail) {
  if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "BQ", "persistence=1"}), 0);
  Dovecot dovecot("tester", "secret");
  LauncherHome home;
  // One run at a time: two runs taking mail from one maildrop at once would
  // each see the other's mail.
  home.WriteIni("MaxThreads=1\n");
  WriteFile(home / "maps/bq.qmc", BurstQueueMap(10));
  WriteFile(home / "maps/mailget.qmc", MailGetMap(10));
  q::Watch bq = SourceWatch("bq", "q", true);
  bq.inputs.push_back(BurstQueueCard());
  home.WriteSystem("sources.qsl", {bq, SourceWatch("mailget", "m", true)});
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int kKills = 4, kMessagesPerKill = 6, kMailsPerKill = 2, kFilesPerKill = 3;
  std::vector<std::string> messages, mails, inputs;
  for (int k = 0; k < kKills; ++k) {
    for (int i = 0; i < kMessagesPerKill; ++i) {
      messages.push_back("MSG-" + std::to_string(k) + "-" + std::to_string(i) + ";");
      Put(daemon, messages.back());
    }
    for (int i = 0; i < kMailsPerKill; ++i) {
      mails.push_back("body " + std::to_string(k) + "-" + std::to_string(i));
      dovecot.Deliver(Mail("m", mails.back()));
    }
    auto p = home.StartRunning();
    for (int i = 0; i < kFilesPerKill; ++i)
      for (const char* prefix : {"q", "m"}) {
        inputs.push_back(prefix + std::to_string(k) + "-" + std::to_string(i) + ".txt");
        DropIn(home, inputs.back(), inputs.back() + "\n");
      }
    ASSERT_TRUE(home.KillWhileRunsInFlight(*p, random(), 3000, [&] { return ListDir(home / "in").size() <= 3; }))
        << "kill " << k;
  }
  auto last = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return ListDir(home / "in").empty() && Depth(daemon) == 0 && dovecot.MessageCount() == 0; },
                      180s))
      << home.Report();
  home.StopCleanly(*last);

  std::string all;
  for (const std::string& n : inputs) {
    EXPECT_FALSE(FileExists(home / ("in/" + n))) << n;
    EXPECT_TRUE(FileExists(home / ("out/" + n))) << n << " has no output";
    std::string out = ReadFile(home / ("out/" + n));
    if (n[0] == 'm') {
      EXPECT_NE(out.find(n + "\n"), std::string::npos) << n << ": " << out;
    }
    all += out;
  }
  int twice = 0;
  for (const std::string& m : messages) {
    EXPECT_NE(all.find(m), std::string::npos) << m << " lost";
    twice += Count(all, m) > 1;
  }
  for (const std::string& m : mails) {
    EXPECT_NE(all.find(m + "\r\n"), std::string::npos) << m << " lost";
    twice += Count(all, m + "\r\n") > 1;
  }
  std::vector<std::string> outs = inputs;
  std::sort(outs.begin(), outs.end());
  EXPECT_EQ(ListDir(home / "out"), outs);
  std::cout << "[ matrix ] sources: " << messages.size() << " messages, " << mails.size() << " mails, "
            << inputs.size() << " inputs, " << kKills << " kills, " << twice << " in an output twice or more\n";
  EXPECT_TRUE(daemon.Stop());
}

}  // namespace
}  // namespace qrx::test
