// What the operator reads of a failure, through the real launcher: a run
// whose output cannot be written (a full disk) names the file and the
// system's reason in its MAP ERROR block; a report-log block cut short by a
// full disk leaves the next block on a line of its own; a watch whose queue
// cannot be opened warns with the queue manager's reason code; a queue
// manager that refuses the server's connection is heard with its own words.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/kx/kx_daemon.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/mounts.h"
#include "tests/support/subprocess.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// Entered while the process has one thread, before any test starts more.
[[maybe_unused]] const bool gPrivateMounts = [] {
  std::string why;
  return EnterPrivateMounts(&why);
}();

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Whether something listens on the loopback port.
bool ConnectsTo(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  (void)close(fd);
  return ok;
}

// Writes to `path` until the disk under it is full.
void FillDisk(const std::string& path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  const std::string block(4096, 'x');
  while (write(fd, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(close(fd), 0);
}

// A full output disk fails the run with code 16; its block says which file
// could not be written and why, and the input stays.
TEST(FailureReasons, ADiskWriteErrorNamesTheFileAndTheSystemsReason) {
  std::string why;
  if (!EnterPrivateMounts(&why)) GTEST_SKIP() << why;
  LauncherHome home;
  auto disk = ScopedMount::Tmpfs(home / "out", 64 * 1024, &why);
  if (!disk) GTEST_SKIP() << why;
  home.WriteIni();
  qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].rollback = 1;  // a failed run keeps its input
  w.outputs[0].rollback = 1;
  home.WriteSystem("a.qsl", {w});
  FillDisk(home / "out/filler");
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  const std::string input(256 * 1024, 'a');
  WriteFile(home / "in/a.txt", input);
  ASSERT_TRUE(WaitFor([&] { return Has(home.Report(), "MAP ERROR"); }, 60s)) << home.Report();
  home.StopCleanly(*p);
  const std::string report = home.Report();
  EXPECT_TRUE(Has(report, "Return code:         16 ")) << report;
  EXPECT_TRUE(Has(report, "a.txt: No space left on device")) << report;
  EXPECT_TRUE(ReadFile(home / "in/a.txt") == input) << "the input of the failed run is not kept whole";
}

// The report log's disk fills while a block is written: what fits is
// written, and the next block, once there is room again, starts on a line of
// its own instead of running on from the cut text.
TEST(FailureReasons, ABlockCutShortByAFullDiskIsNotGluedToTheNext) {
  std::string why;
  if (!EnterPrivateMounts(&why)) GTEST_SKIP() << why;
  LauncherHome home;
  MakeDirs(home / "logs");
  auto disk = ScopedMount::Tmpfs(home / "logs", 256 * 1024, &why);
  if (!disk) GTEST_SKIP() << why;
  const std::string log = home / "logs/launcher.txt";
  WriteFile(home / "config/qrx.ini", "[Launcher]\nDebugLog=" + (home / "msg.log") + "\nLauncherLog=CSEWH=" + log + "\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.Start();
  ASSERT_TRUE(WaitFor([&] { return Has(ReadFile(log), "Start-up: success"); }, 60s)) << ReadFile(log);
  // The log's last page keeps room for 30 bytes: a block gets that far
  // (into its "System:" line), then the disk is full.
  {
    struct stat st {};
    ASSERT_EQ(stat(log.c_str(), &st), 0);
    const size_t pad = (2 * 4096 - 30 - static_cast<size_t>(st.st_size) % 4096) % 4096;
    const int fd = open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string text = std::string(pad > 0 ? pad - 1 : 0, '-') + (pad > 0 ? "\n" : "");
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(close(fd), 0);
  }
  FillDisk(home / "logs/filler");
  ASSERT_EQ(rmdir((home / "out").c_str()), 0);  // every run fails
  WriteFile(home / "in/a.txt", "abc\n");
  // The block fills the page and no more.
  auto size = [&] {
    struct stat st {};
    return stat(log.c_str(), &st) == 0 ? static_cast<size_t>(st.st_size) : 0;
  };
  ASSERT_TRUE(WaitFor([&] { return size() % 4096 == 0; }, 60s)) << ReadFile(log);
  ASSERT_EQ(unlink((home / "logs/filler").c_str()), 0);
  WriteFile(home / "in/b.txt", "abc\n");
  ASSERT_TRUE(home.WaitRunsOver(2)) << home.Journal();
  home.StopCleanly(*p);
  const std::string report = ReadFile(log);
  std::vector<size_t> blocks;
  for (size_t at = report.find("MAP ERROR"); at != std::string::npos; at = report.find("MAP ERROR", at + 1))
    blocks.push_back(at);
  ASSERT_EQ(blocks.size(), 2u) << "the cut block holds its first line" << report;
  for (const size_t at : blocks) EXPECT_EQ(report[at - 1], '\n') << report.substr(at - 40, 80);
}

// A queue watch on a queue that does not exist: its warning gives the
// queue manager's reason code (no such queue), on standard error and in the
// report log.
TEST(FailureReasons, AMissingQueueWarnsWithTheQueueManagersReason) {
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "OTHER"}), 0);
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/q.qmc",
            "QRXMAP 1\n"
            "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN NOSUCH\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/q.txt\n  rule in(1)\nend\n");
  qsl::Watch w;
  w.mapFile = "maps/q.qmc";
  w.mapName = "q";
  qsl::InputCard in;
  in.sourceType = 103;
  in.trigger = 1;
  in.deleteMode = 1;
  in.source = "-QMN QM1 -QN NOSUCH";
  w.inputs.push_back(in);
  qsl::OutputCard out;
  out.target = "../out/q.txt";
  w.outputs.push_back(out);
  home.WriteSystem("q.qsl", {w});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  const std::string said = "listening not started: Queue_could_not_be_opened (reason 2305) (-1003)";
  EXPECT_TRUE(WaitFor([&] { return Has(home.Report(), said); }, 60s)) << home.Report();
  p->Signal(SIGUSR1);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(Has(r.err, said)) << r.err;
  EXPECT_TRUE(daemon.Stop());
}


// A queue manager that will not serve the connecting user says why, and
// that text reaches the report log whole beside the reason code: for a
// queue card of a run (its MAP ERROR block) and for a queue watch (its
// warning). The server reaches the daemon through a TCP relay that runs as
// nobody (a user the server is told to trust as the daemon), so the daemon
// sees nobody connecting and refuses it.
TEST(FailureReasons, AQueueManagersRefusalReachesTheReportWithItsReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the relay as another user";
  kxtest::Daemon daemon;
  ASSERT_TRUE(daemon.Start());
  ASSERT_EQ(daemon.Adm({"define", "QM1", "BQ"}), 0);
  const int relayPort = FreePort();
  ProcessOptions nobody;
  nobody.uid = 65534, nobody.gid = 65534;
  Process relay({"socat", "TCP-LISTEN:" + std::to_string(relayPort) + ",bind=127.0.0.1,reuseaddr,fork",
                 "TCP:127.0.0.1:" + std::to_string(daemon.port())},
                nobody);
  ASSERT_TRUE(WaitFor([&] { return ConnectsTo(relayPort); }, 30s));
  LauncherHome home;
  home.SetEnv("KX_SERVER", "127.0.0.1(" + std::to_string(relayPort) + ")");
  // The operator names the relay's user, so that the bindings take it for the daemon.
  home.SetEnv("KX_DAEMON_USER", "nobody");
  home.WriteIni();
  WriteFile(home / "maps/q.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource ../in/a.txt\nend\n"
            "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN BQ\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/a.txt\n  rule concat(in(1), in(2))\nend\n");
  qsl::Watch run;
  run.mapFile = "maps/q.qmc";
  run.mapName = "q";
  qsl::InputCard file;
  file.source = "../in/*.txt";
  file.trigger = 1;
  file.deleteMode = 1;
  file.rollback = 1;  // a failed run keeps its input and places nothing
  run.inputs.push_back(file);
  qsl::InputCard queue;
  queue.sourceType = 103;
  queue.source = "-QMN QM1 -QN BQ";
  run.inputs.push_back(queue);
  qsl::OutputCard out;
  out.target = "../out/*.txt";
  out.rollback = 1;
  run.outputs.push_back(out);
  WriteFile(home / "maps/l.qmc",
            "QRXMAP 1\n"
            "input\n  name Queue\n  type 103\n  resource -QMN QM1 -QN BQ\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/q.txt\n  rule in(1)\nend\n");
  qsl::Watch listen = run;
  listen.mapFile = "maps/l.qmc";
  listen.mapName = "l";
  listen.inputs = {queue};
  listen.inputs[0].trigger = 1;
  listen.outputs[0].target = "../out/q.txt";
  home.WriteSystem("q.qsl", {run, listen});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  WriteFile(home / "in/a.part", "a");
  ASSERT_EQ(rename((home / "in/a.part").c_str(), (home / "in/a.txt").c_str()), 0);
  const std::string why =
      "(reason 2324): user 65534 (nobody) may not use this queue manager: it serves its own user, root and the "
      "users and groups listed with --allow-user and --allow-group";
  EXPECT_TRUE(WaitFor([&] { return Has(home.Report(), "MAP ERROR"); }, 60s)) << home.Report();
  EXPECT_TRUE(WaitFor([&] { return Has(home.Report(), "listening not started"); }, 60s)) << home.Report();
  p->Signal(SIGUSR1);
  const auto r = p->Wait(60s);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  const std::string report = home.Report();
  const size_t block = report.find("MAP ERROR");
  ASSERT_NE(block, std::string::npos) << report;
  const size_t reason = report.find("Reason:", block);
  ASSERT_NE(reason, std::string::npos) << report;
  const std::string reasonLine = report.substr(reason, report.find('\n', reason) - reason);
  EXPECT_TRUE(Has(reasonLine, why)) << report;
  const size_t warned = report.find("listening not started");
  const std::string warning = report.substr(warned, report.find('\n', warned) - warned);
  EXPECT_TRUE(Has(warning, why)) << report;
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "a");
  EXPECT_FALSE(FileExists(home / "out/a.txt"));
  std::string err;
  daemon.Stop(&err);
  EXPECT_TRUE(Has(err, "TCP connection refused: user 65534 (nobody) may not use this queue manager")) << err;
}

}  // namespace
}  // namespace qrx::test
