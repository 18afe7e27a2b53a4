// Files an Oracle queue card names (its -T trace, its -BAK backup, its
// -PW @file password and its -R @file recipients), met through the real
// launcher in a folder every local user may write (mode 1777): a link
// planted there is never followed (the root-only file behind it stays as it
// was), and a named pipe neither holds the run nor the stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "adapters/oracle_queue/tests/queue_home.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/monitorclient.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

// A home with a folder pub/ open to every local user, whose one watch puts
// each input on the queue with the card that cardOf makes for the home.
class PutHome {
 public:
  explicit PutHome(const std::function<std::string(const LauncherHome&)>& cardOf) {
    home.WriteIni();
    DeclareRawQueue(home);
    EXPECT_EQ(mkdir((home / "pub").c_str(), 0777), 0);
    EXPECT_EQ(chmod((home / "pub").c_str(), 01777), 0);
    const std::string card = cardOf(home);
    WriteFile(home / "maps/put.qmc", "QRXMAP 1\n"
                                     "input\n  name In\n  type file\n  resource in/a.txt\nend\n"
                                     "output\n  name Queue\n  type 104\n  resource " + card +
                                         "\n  rule in(1)\nend\n");
    q::Watch w = LauncherHome::UpperWatch();
    w.mapFile = "maps/put.qmc";
    w.mapName = "put";
    w.outputs[0].targetType = 104;
    w.outputs[0].target = card;
    home.WriteSystem("put.qsl", {w});
  }
  // Starts the server, runs one input and waits for the run's end.
  std::unique_ptr<Process> RunOne() {
    auto p = home.StartRunning();
    net::MonitorClient monitor;
    EXPECT_TRUE(monitor.ConnectRegistered(home.monitorPort()));
    WriteFile(home / "in/a.txt", "abc");
    std::optional<net::MonitorPacket> ended;
    const auto until = std::chrono::steady_clock::now() + 90s;
    while (!(ended && ended->type == 2) && std::chrono::steady_clock::now() < until) ended = monitor.Read(5s);
    EXPECT_TRUE(ended && ended->type == 2) << "the run did not end\n" << home.Report();
    return p;
  }
  // SIGUSR1 ends the server within a bound; returns its standard error.
  std::string Stop(Process& p) {
    p.Signal(SIGUSR1);
    ProcessResult r = p.Wait(60s);
    EXPECT_FALSE(r.timed_out) << "the server did not stop on SIGUSR1\n" << home.Report();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.err;
  }
  LauncherHome home;
};

TEST(TaqFiles, PlantedLinksForTraceAndBackupAreNotFollowed) {
  PutHome h([](const LauncherHome& home) {
    return "-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ -T " + (home / "pub/aq.trace") +
           " -BAK " + (home / "pub/aq.bak");
  });
  const std::string trace = h.home / "pub/aq.trace", backup = h.home / "pub/aq.bak";
  for (const char* victim : {"victim.trace", "victim.bak"}) {
    WriteFile(h.home / victim, std::string("root only: ") + victim + "\n");
    ASSERT_EQ(chmod((h.home / victim).c_str(), 0600), 0);
  }
  ASSERT_EQ(symlink((h.home / "victim.trace").c_str(), trace.c_str()), 0);
  ASSERT_EQ(symlink((h.home / "victim.bak").c_str(), backup.c_str()), 0);
  auto p = h.RunOne();
  const std::string err = h.Stop(*p);
  EXPECT_EQ(ReadFile(h.home / "victim.trace"), "root only: victim.trace\n");
  EXPECT_EQ(ReadFile(h.home / "victim.bak"), "root only: victim.bak\n");
  EXPECT_NE(err.find("file '" + trace + "' not opened: it is a symbolic link"), std::string::npos) << err;
  for (const std::string& link : {trace, backup}) {
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << link;
  }
}

// A trace (-T new, -T+ appended) and a backup (-BAK) write into a new file
// (the server user's alone, starting with its heading) or an earlier file
// of their own kind (emptied or appended to); an operator's file and a
// root copy of /etc/passwd are left byte for byte, and the reason is said
// (a trace's on standard error, a backup's in the card's trace).
TEST(TaqFiles, TracesAndBackupsWriteOnlyNewFilesOrTheirOwnEarlierOnes) {
  struct Row {
    const char* what;
    const char* option;    // the file's option on the card
    const char* heading;   // the first words of a file it starts
    const char* kind;      // the kind the reason names
    std::string earlier;   // an earlier file of its own
    bool appends;
  };
  const Row rows[] = {
      {"a new trace (-T)", "-T", "qrx adapter trace started ", "trace",
       "qrx adapter trace started Thu Dec 17 13:31:24 2026\nearlier run\n", false},
      {"an appended trace (-T+)", "-T+", "qrx adapter trace started ", "trace",
       "qrx adapter trace started Thu Dec 17 13:31:24 2026\nearlier run\n", true},
      {"a backup (-BAK)", "-BAK", "qrx queue adapter backup started ", "queue adapter backup",
       "Data passed to adapter (size = 3):\nxyz", false},
  };
  const struct {
    const char* what;
    std::string before;  // empty: no file there
    bool own;            // its own earlier file
  } columns[] = {{"a missing file", "", false},
                 {"its own earlier file", "<earlier>", true},
                 {"an operator's file", "the operator's notes\n", false},
                 {"root's copy of /etc/passwd", "root:x:0:0:root:/root:/bin/bash\n", false}};
  for (const Row& row : rows) {
    for (const auto& col : columns) {
      SCOPED_TRACE(std::string(row.what) + " into " + col.what);
      const bool backup = std::string(row.option) == "-BAK";
      PutHome h([&](const LauncherHome& home) {
        const std::string file = row.option + std::string(" ") + (home / "pub/target");
        // A backup's refusal is said in the card's trace.
        return "-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ " + file +
               (backup ? " -T " + (home / "card.trace") : std::string());
      });
      const std::string target = h.home / "pub/target";
      const std::string before = col.own ? row.earlier : col.before;
      if (!before.empty()) {
        WriteFile(target, before);
        ASSERT_EQ(chmod(target.c_str(), 0644), 0);
      }
      auto p = h.RunOne();
      const std::string err = h.Stop(*p);
      const std::string said = err + (backup ? ReadFile(h.home / "card.trace") : std::string());
      const std::string after = ReadFile(target);
      struct stat st {};
      ASSERT_EQ(stat(target.c_str(), &st), 0) << said;
      if (!before.empty() && !col.own) {
        EXPECT_EQ(after, before) << said;
        EXPECT_EQ(st.st_mode & 07777, 0644u);
        const std::string reason = (backup ? "backup file " + target + ": " : "'" + target + "' not opened: ") +
                                   "it holds something other than a " + row.kind;
        EXPECT_NE(said.find(reason), std::string::npos) << said;
      } else if (row.appends && col.own) {
        EXPECT_EQ(after.rfind(before, 0), 0u) << after;
        EXPECT_GT(after.size(), before.size()) << after;
      } else {
        EXPECT_EQ(after.rfind(row.heading, 0), 0u) << after.substr(0, 200) << said;
        EXPECT_EQ(after.find("earlier run"), std::string::npos) << after;
        if (backup) {
          EXPECT_NE(after.find("Data passed to adapter (size = 3):\nabc"), std::string::npos) << after;
        }
        if (!col.own) {
          EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
      }
    }
  }
}

// A password or recipients file that is a named pipe fails the run at once
// with the reason, and the server still stops on SIGUSR1.
TEST(TaqFiles, PasswordAndRecipientFilesThatArePipesFailTheRunAndNeverHoldTheStop) {
  for (const bool recipients : {false, true}) {
    PutHome h([&](const LauncherHome& home) {
      const std::string fifo = home / "pub/names";
      return recipients ? "-US scott -PW @" + (home / "pw") + " -C ORCL -Q RQ -R @" + fifo +
                              " -T " + (home / "aq.trace")
                        : "-US scott -PW @" + fifo + " -C ORCL -Q RQ -T " + (home / "aq.trace");
    });
    const std::string fifo = h.home / "pub/names";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto p = h.RunOne();
    h.Stop(*p);
    EXPECT_NE(h.home.Report().find("MAP ERROR"), std::string::npos) << recipients << h.home.Report();
    const std::string trace = ReadFile(h.home / "aq.trace");
    const std::string why = recipients ? "Failed to open recipients file: " : "Failed to open password file: ";
    EXPECT_NE(trace.find(why + fifo + ": it is a named pipe"), std::string::npos) << recipients << "\n" << trace;
    if (p->running()) {
      // Lets a held open return, so that the process can be reaped.
      const int writer = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (writer >= 0) close(writer);
    }
  }
}

}  // namespace
}  // namespace qrx::test
