// How an event run settles its adapter outputs and sources, through the real
// launcher with real peers in this program's own network namespace (which
// the launcher inherits): an SMTP peer (aiosmtpd), a scripted POP3 server and
// a queue manager of the test's own. File outputs are placed first, then
// sends that cannot be taken back, then puts held in a unit of work are
// committed; a send that fails takes back the held puts and the files. A
// source that fails to settle once the outputs stand leaves the run's file
// inputs consumed and only itself in place. An orderly stop lets a run that
// is settling finish its send.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "tests/support/email/network_env.h"
#include "tests/support/email/pop3_peers.h"
#include "tests/support/email/smtp_peers.h"
#include "tests/support/kx/kx_daemon.h"
#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

const bool gNetwork = (UsePrivateNetwork(), true);

const char kSend[] = "-server 127.0.0.1 -from a@example.org -to b@example.org -timeout 30";

void DropIn(const LauncherHome& home, const std::string& name, const std::string& data) {
  WriteFile(home / ("in/" + name + ".part"), data);
  ASSERT_EQ(rename((home / ("in/" + name + ".part")).c_str(), (home / ("in/" + name)).c_str()), 0);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

int Depth(kxtest::Daemon& daemon, const std::string& queue) {
  std::string depth;
  daemon.Adm({"depth", "QM1", queue}, &depth);
  return std::atoi(depth.c_str());
}

// Files in a Maildir's new/ folder.
size_t Delivered(const std::string& maildir) { return ListDir(maildir + "/new").size(); }

// A watch on in/*.txt whose map appends the input to log/all.txt, puts it on
// the queue OUT and mails it; every card rolls back on failure.
q::Watch AppendPutMailWatch(const LauncherHome& home) {
  WriteFile(home / "maps/apm.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Log\n  type file\n  resource ../log/all.txt\n  append yes\n  rule in(1)\nend\n"
            "output\n  name Queue\n  type 103\n  resource -QMN QM1 -QN OUT\n  rule in(1)\nend\n"
            "output\n  name Mail\n  type 100\n  resource " + std::string(kSend) + "\n  rule in(1)\nend\n");
  MakeDirs(home / "log");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/apm.qmc";
  w.mapName = "apm";
  w.eo.workFileMode = 1;
  w.inputs[0].rollback = 1;
  w.outputs.clear();
  q::OutputCard log;
  log.target = "../log/all.txt";
  log.append = 1;
  log.rollback = 1;
  q::OutputCard queue;
  queue.targetType = 103;
  queue.target = "-QMN QM1 -QN OUT";
  queue.rollback = 1;
  q::OutputCard mail;
  mail.targetType = 100;
  mail.target = kSend;
  mail.rollback = 1;
  w.outputs = {log, queue, mail};
  return w;
}

// The mail is refused (554) after the append was made and the put is held:
// the run fails, the append is cut back, the put is taken back, and the
// input stays. An input whose mail is taken goes through all three once.
TEST(AdapterOutputs, ARefusedMailTakesBackTheHeldPutAndTheAppend) {
  if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "OUT"}), 0);
  TempDir maildir("maildir");
  for (const char* sub : {"new", "cur", "tmp"}) MakeDirs(maildir / sub);
  ASSERT_EQ(system(("chown -R nobody " + maildir.path()).c_str()), 0);
  SmtpPeer smtp({"127.0.0.1"}, maildir.path(), {}, "REFUSE");
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {AppendPutMailWatch(home)});
  auto p = home.StartRunning();
  DropIn(home, "bad.txt", "REFUSE me\n");
  ASSERT_TRUE(WaitFor([&] { return smtp.Count("DATA") >= 1 && home.JournalCount("RMRemoveRunEntry") >= 1; }, 60s))
      << home.Journal();
  DropIn(home, "good.txt", "take me\n");
  ASSERT_TRUE(WaitFor([&] { return !FileExists(home / "in/good.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "in/bad.txt"), "REFUSE me\n");
  EXPECT_EQ(ReadFile(home / "log/all.txt"), "take me\n") << "the refused run's append stayed";
  EXPECT_EQ(Depth(daemon, "OUT"), 1) << "the refused run's put was committed";
  EXPECT_EQ(Delivered(maildir.path()), 1u);
  EXPECT_EQ(smtp.Count("DATA"), 2);
  EXPECT_TRUE(daemon.Stop());
}

// A scripted POP3 server that offers one message and drops the connection
// when asked to delete it, so the deletion is never confirmed (a refused
// DELE counts as done and would settle the source).
ScriptedPop3::Script DropsTheConnectionAtDele() {
  return [](int fd) {
    ScriptedPop3::Send(fd, "+OK ready\r\n");
    for (;;) {
      const std::string c = ScriptedPop3::ReadLine(fd);
      if (c.empty()) return;
      if (c.rfind("STAT", 0) == 0) {
        ScriptedPop3::Send(fd, "+OK 1 40\r\n");
      } else if (c.rfind("LIST", 0) == 0) {
        ScriptedPop3::Send(fd, c.size() > 4 ? "+OK 1 40\r\n" : "+OK\r\n1 40\r\n.\r\n");
      } else if (c.rfind("UIDL", 0) == 0) {
        ScriptedPop3::Send(fd, c.size() > 4 ? "+OK 1 u1\r\n" : "+OK\r\n1 u1\r\n.\r\n");
      } else if (c.rfind("RETR", 0) == 0 || c.rfind("TOP", 0) == 0) {
        ScriptedPop3::Send(fd, "+OK\r\nSubject: s\r\n\r\nmail body\r\n.\r\n");
      } else if (c.rfind("DELE", 0) == 0) {
        return;
      } else if (c.rfind("QUIT", 0) == 0) {
        ScriptedPop3::Send(fd, "+OK\r\n");
        return;
      } else {
        ScriptedPop3::Send(fd, "+OK\r\n");
      }
    }
  };
}

// A rule GET of mail whose removal the server never confirms once the run's append
// stands: the append is made once, the file input is consumed (its run does
// not come again, also not after a restart), and the report log names the
// source that stays.
TEST(AdapterSources, ASourceThatFailsToSettleAfterTheOutputsStandLeavesOnlyItself) {
  if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
  ScriptedPop3 pop3("127.0.0.1", DropsTheConnectionAtDele());
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/get.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Log\n  type file\n  resource ../log/all.txt\n  append yes\n"
            "  rule concat(get(\"EMAIL\", \"-server 127.0.0.1 -user u -pass p -timeout 10\"), in(1))\nend\n");
  MakeDirs(home / "log");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/get.qmc";
  w.mapName = "get";
  w.inputs[0].rollback = 1;
  w.outputs[0].target = "../log/all.txt";
  w.outputs[0].append = 1;
  w.outputs[0].rollback = 1;
  home.WriteSystem("a.qsl", {w});
  auto p = home.StartRunning();
  DropIn(home, "a.txt", "a\n");
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") >= 1; }, 60s)) << home.Journal();
  home.StopCleanly(*p);
  EXPECT_EQ(Count(home.Report(), "Source could not be settled after the run's outputs were placed, so it stays: "), 1u)
      << home.Report();
  // The next start finds nothing to run again.
  auto again = home.StartRunning();
  home.StopCleanly(*again);
  EXPECT_FALSE(FileExists(home / "in/a.txt")) << home.Report();
  EXPECT_EQ(ReadFile(home / "log/all.txt"), "mail body\r\na\n") << home.Report();
}

// SIGUSR1 while the SMTP peer holds its reply to a run's mail (sent as the
// run settles): the stop lets the run finish, so the input is consumed and
// the next start does not send the mail again.
TEST(AdapterOutputs, AStopDuringASettlingSendLetsItFinish) {
  if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
  TempDir maildir("maildir");
  for (const char* sub : {"new", "cur", "tmp"}) MakeDirs(maildir / sub);
  TempDir release("release");
  ASSERT_EQ(chmod(release.path().c_str(), 0777), 0);
  ASSERT_EQ(system(("chown -R nobody " + maildir.path()).c_str()), 0);
  SmtpPeer smtp({"127.0.0.1"}, maildir.path(), {}, "", false, release / "go");
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/send.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Mail\n  type 100\n  resource " + std::string(kSend) + "\n  rule in(1)\nend\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/send.qmc";
  w.mapName = "send";
  w.inputs[0].rollback = 1;
  w.outputs[0].targetType = 100;
  w.outputs[0].target = kSend;
  w.outputs[0].rollback = 1;
  home.WriteSystem("a.qsl", {w});
  auto p = home.StartRunning();
  DropIn(home, "a.txt", "a\n");
  ASSERT_TRUE(WaitFor([&] { return smtp.Count("HOLD") == 1; }, 60s)) << home.Report();
  p->Signal(SIGUSR1);
  // The stop has reached the server before the peer answers.
  ASSERT_TRUE(WaitFor([&] { return home.MessageLog().find("stopping") != std::string::npos; }, 30s))
      << home.MessageLog();
  WriteFile(release / "go", "");
  auto r = p->Wait(120s);
  EXPECT_EQ(r.exit_code, 0) << home.Report();
  EXPECT_FALSE(FileExists(home / "in/a.txt")) << "the mail went out, but its input was kept\n" << home.Report();
  auto again = home.StartRunning();
  home.StopCleanly(*again);
  EXPECT_EQ(smtp.Count("HOLD"), 1) << "the mail was sent again";
  EXPECT_EQ(Delivered(maildir.path()), 1u);
}

// The crash matrix of the append + queue put + mail watch: a burst of inputs
// per round, SIGKILL or SIGUSR1 while runs are in flight, then a normal
// start and stop. The append (its sources are files) holds each input whole
// and once; every input has its message on the queue and its mail at least
// once; no input is lost and no file of a run is left behind.
TEST(AdapterOutputsCrashMatrix, AppendPutAndMailKilledAndStoppedLoseNothing) {
  if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "OUT", "persistence=1"}), 0);
  TempDir maildir("maildir");
  for (const char* sub : {"new", "cur", "tmp"}) MakeDirs(maildir / sub);
  ASSERT_EQ(system(("chown -R nobody " + maildir.path()).c_str()), 0);
  SmtpPeer smtp({"127.0.0.1"}, maildir.path());
  LauncherHome home;
  home.WriteIni("MaxThreads=4\n");
  q::Watch w = AppendPutMailWatch(home);
  home.WriteSystem("a.qsl", {w});
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const int kRounds = 6, kFilesPerRound = 5;
  std::map<std::string, std::string> records;
  for (int k = 0; k < kRounds; ++k) {
    auto p = home.StartRunning();
    for (int i = 0; i < kFilesPerRound; ++i) {
      std::string name = "k" + std::to_string(k) + "f" + std::to_string(i) + ".txt";
      std::string data = "<" + name + ":";
      // Short lines, so that the mail carries its body as plain text.
      while (data.size() < (64u << 10)) data += "\nrecord of " + name;
      data += ">\n";
      DropIn(home, name, data);
      records[name] = data;
    }
    if (k % 2 == 0) {
      ASSERT_TRUE(home.KillWhileRunsInFlight(*p, random(), 1500, [&] { return ListDir(home / "in").size() <= 2; }))
          << "kill " << k;
    } else {
      ASSERT_TRUE(WaitFor([&] { return home.RunsInFlight(p->pid()) > 0; }, 60s)) << home.Journal();
      p->Signal(SIGUSR1);
      EXPECT_EQ(p->Wait(120s).exit_code, 0) << home.Report();
    }
  }
  auto last = home.StartRunning();
  EXPECT_TRUE(WaitFor([&] { return ListDir(home / "in").empty(); }, 240s)) << home.Report();
  home.StopCleanly(*last);

  const std::string all = ReadFile(home / "log/all.txt");
  std::string queued;
  daemon.Adm({"get", "QM1", "OUT", "--browse", "--all"}, &queued);
  std::string mails;
  for (const std::string& n : ListDir(maildir / "new")) mails += ReadFile(maildir / ("new/" + n));
  size_t total = 0;
  int putTwice = 0, mailedTwice = 0;
  for (const auto& [name, data] : records) {
    EXPECT_EQ(Count(all, data), 1u) << name;
    total += data.size();
    const std::string mark = "<" + name + ":";
    EXPECT_GE(Count(queued, mark), 1u) << name << " never put";
    EXPECT_GE(Count(mails, mark), 1u) << name << " never mailed";
    putTwice += Count(queued, mark) > 1;
    mailedTwice += Count(mails, mark) > 1;
  }
  EXPECT_EQ(all.size(), total) << "partial or repeated bytes in the log";
  std::cout << "[ matrix ] append, put, mail: " << records.size() << " inputs, " << kRounds << " kills and stops, "
            << putTwice << " put twice, " << mailedTwice << " mailed twice\n";
  EXPECT_EQ(ListDir(home / "log"), std::vector<std::string>{"all.txt"});
  EXPECT_EQ(ListDir(home / "maps"), (std::vector<std::string>{"apm.qmc", "upper.qmc"}));
  EXPECT_TRUE(daemon.Stop());
}

}  // namespace
}  // namespace qrx::test
