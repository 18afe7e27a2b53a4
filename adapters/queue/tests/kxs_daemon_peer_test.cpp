// Who the queue manager daemon is, and how long the server waits for it,
// through the real launcher. Each server has a put watch (a file into the
// queue OUT) and, where it matters, a listen watch on the queue IN.
//   - Another local user (nobody) runs her own kxqmd where the server looks
//     for its queue manager, over TCP and over the Unix socket: the server
//     refuses her daemon with the reason, puts nothing on her queues and
//     runs nothing she queued; a listener of hers that counts what it is
//     sent gets connections and not one byte.
//   - A daemon of the server's own user that accepts and never answers (or
//     answers the connect only) fails the run within KX_TIMEOUT_SECONDS,
//     its input kept, and frees the server's only worker for another watch.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

constexpr uid_t kNobody = 65534;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

ProcessOptions Nobody() {
  ProcessOptions o;
  o.uid = kNobody, o.gid = kNobody;
  return o;
}

// The two ways the adapter reaches its daemon.
struct Transport {
  const char* name;
  int type;      // the adapter's card type: 103 client bindings (TCP), 102 server bindings (Unix socket)
  bool unixSocket;
};

void PrintTo(const Transport& t, std::ostream* os) { *os << t.name; }

std::string TransportName(const ::testing::TestParamInfo<Transport>& p) { return p.param.name; }

// Points the server at the daemon: KX_SERVER for TCP, KX_HOME for the Unix socket.
void Aim(LauncherHome& home, const Transport& t, const std::string& daemonHome, int port) {
  if (t.unixSocket) home.SetEnv("KX_HOME", daemonHome);
  else home.SetEnv("KX_SERVER", "127.0.0.1(" + std::to_string(port) + ")");
}

// in/*.txt into the queue OUT (a failed run keeps its input), and, with
// `listen`, the messages of IN whose correlation starts ORD into out/; then
// the `others`.
void WriteWatches(LauncherHome& home, int type, bool listen, const std::string& extraIni = "",
                  const std::vector<q::Watch>& others = {}) {
  home.WriteIni(extraIni);
  const std::string t = std::to_string(type);
  WriteFile(home / "maps/put.qmc", "QRXMAP 1\ninput\n  name In\n  type file\n  resource ../in/a.txt\nend\n"
                                   "output\n  name Queue\n  type " + t +
                                       "\n  resource -QMN QM1 -QN OUT\n  rule in(1)\nend\n");
  q::Watch put;
  put.mapFile = "maps/put.qmc";
  put.mapName = "put";
  q::InputCard file;
  file.source = "../in/*.txt";
  file.trigger = 1;
  file.deleteMode = 1;
  file.rollback = 1;
  put.inputs.push_back(file);
  q::OutputCard queue;
  queue.targetType = static_cast<uint16_t>(type);
  queue.target = "-QMN QM1 -QN OUT";
  queue.rollback = 1;
  put.outputs.push_back(queue);
  std::vector<q::Watch> watches{put};
  if (listen) {
    WriteFile(home / "maps/get.qmc", "QRXMAP 1\ninput\n  name Queue\n  type " + t +
                                         "\n  resource -QMN QM1 -QN IN\nend\n"
                                         "output\n  name Out\n  type file\n  resource ../out/none.txt\n  rule in(1)\nend\n");
    q::Watch get;
    get.mapFile = "maps/get.qmc";
    get.mapName = "get";
    q::InputCard in;
    in.sourceType = static_cast<uint16_t>(type);
    in.trigger = 1;
    in.deleteMode = 1;
    in.source = "-QMN QM1 -QN IN -CID ORD* -REFRESH";
    get.inputs.push_back(in);
    q::OutputCard out;
    out.target = "../out/*.txt";
    get.outputs.push_back(out);
    watches.push_back(get);
  }
  watches.insert(watches.end(), others.begin(), others.end());
  home.WriteSystem("q.qsl", watches);
}

void Drop(LauncherHome& home, const std::string& folder, const std::string& name, const std::string& text) {
  WriteFile(home / (folder + "/" + name + ".part"), text);
  ASSERT_EQ(rename((home / (folder + "/" + name + ".part")).c_str(), (home / (folder + "/" + name)).c_str()), 0);
}

// A folder made by the test and given to nobody (her daemon's home).
std::string HerFolder(const TempDir& dir) {
  EXPECT_EQ(chmod(dir.path().c_str(), 0755), 0);  // she may reach hers
  const std::string path = dir / "her";
  MakeDirs(path);
  EXPECT_EQ(chown(path.c_str(), kNobody, kNobody), 0);
  EXPECT_EQ(chmod(path.c_str(), 0700), 0);
  return path;
}

int HerAdm(const std::string& herHome, const std::vector<std::string>& words, std::string* out = nullptr) {
  std::vector<std::string> argv = {BinPath("kxadm"), "--home", herHome};
  argv.insert(argv.end(), words.begin(), words.end());
  const ProcessResult r = RunProcess(argv, Nobody());
  if (out) *out = r.out + r.err;
  return r.exit_code;
}

// The MAP ERROR block's Reason line, or "".
std::string ReasonLine(const std::string& report) {
  const size_t block = report.find("MAP ERROR");
  const size_t reason = block == std::string::npos ? block : report.find("Reason:", block);
  return reason == std::string::npos ? "" : report.substr(reason, report.find('\n', reason) - reason);
}

const char kRefused[] = "runs as user 65534 (nobody), not as root, this server's user or the user KX_DAEMON_USER names";

class KxsForeignDaemon : public ::testing::TestWithParam<Transport> {};

// Her kxqmd, with her message waiting on IN, where the server looks for its
// queue manager: the server's put fails with the reason and its input
// kept, her OUT stays empty, and her message is neither run nor taken.
TEST_P(KxsForeignDaemon, IsRefusedAndNothingSheQueuesRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a daemon as another user";
  const Transport t = GetParam();
  TempDir dir("kxforeign");
  const std::string her = HerFolder(dir);
  Process daemon({BinPath("kxqmd"), "--home", her, "--port", "0", "--qmgr", "QM1", "--exit-with-parent"}, Nobody());
  ASSERT_TRUE(WaitFor([&] { return FileExists(her + "/kxqmd.port") || !daemon.running(); }, 30s));
  const int port = std::atoi(ReadFile(her + "/kxqmd.port").c_str());
  ASSERT_GT(port, 0);
  ASSERT_EQ(HerAdm(her, {"define", "QM1", "IN"}), 0);
  ASSERT_EQ(HerAdm(her, {"define", "QM1", "OUT"}), 0);
  ASSERT_EQ(HerAdm(her, {"put", "QM1", "IN", "--correlid", "ORD1", "her order"}), 0);

  LauncherHome home;
  Aim(home, t, her, port);
  WriteWatches(home, t.type, true);
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  Drop(home, "in", "a.txt", "SECRET payroll line");
  EXPECT_TRUE(WaitFor([&] { return Has(ReasonLine(home.Report()), kRefused); }, 60s)) << home.Report();
  EXPECT_TRUE(WaitFor([&] { return Has(home.Report(), "listening not started"); }, 60s)) << home.Report();
  home.StopCleanly(*p);

  const std::string report = home.Report();
  const size_t warned = report.find("listening not started");
  ASSERT_NE(warned, std::string::npos) << report;
  EXPECT_TRUE(Has(report.substr(warned, report.find('\n', warned) - warned), kRefused)) << report;
  EXPECT_TRUE(Has(home.MessageLog(), "Map run failed")) << home.MessageLog();
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "SECRET payroll line");
  EXPECT_TRUE(ListDir(home / "out").empty());
  std::string depth;
  ASSERT_EQ(HerAdm(her, {"depth", "QM1", "OUT"}, &depth), 0) << depth;
  EXPECT_EQ(depth.substr(0, depth.find('\n')), "0");
  ASSERT_EQ(HerAdm(her, {"depth", "QM1", "IN"}, &depth), 0) << depth;
  EXPECT_EQ(depth.substr(0, depth.find('\n')), "1");
}

// Her listener counts the connections it takes and every byte they bring
// until the test closes its standard input, then prints both.
int CountingListener(const std::string& her, bool unixSocket) {
  int l = socket(unixSocket ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (unixSocket) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s/kxqmd.sock", her.c_str());
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &n) != 0)
      return 2;
    WriteFile(her + "/port.part", std::to_string(ntohs(a.sin_port)));
  }
  if (listen(l, 16) != 0) return 3;
  if (!unixSocket && rename((her + "/port.part").c_str(), (her + "/port").c_str()) != 0) return 3;
  std::vector<pollfd> fds{{0, POLLIN, 0}, {l, POLLIN, 0}};
  size_t connections = 0, bytes = 0;
  for (;;) {
    if (poll(fds.data(), fds.size(), -1) < 0) return 4;
    if (fds[0].revents) break;  // the test is done
    if (fds[1].revents & POLLIN) {
      fds.push_back({accept4(l, nullptr, nullptr, SOCK_CLOEXEC), POLLIN, 0});
      ++connections;
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      const ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) bytes += static_cast<size_t>(got);
      else fds[i].events = 0;  // the client closed: nothing more comes
    }
  }
  dprintf(1, "connections=%zu bytes=%zu\n", connections, bytes);  // the forked copy ends without flushing stdio
  return 0;
}

TEST_P(KxsForeignDaemon, ReceivesNotOneByte) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  const Transport t = GetParam();
  TempDir dir("kxforeign");
  const std::string her = HerFolder(dir);
  int done[2];  // closing done[1] tells her listener to report
  ASSERT_EQ(pipe2(done, O_CLOEXEC), 0);
  ProcessOptions o = Nobody();
  o.stdin_fd = done[0];
  Process listener([&] {
    (void)close(done[1]);
    return CountingListener(her, t.unixSocket);
  }, o);
  (void)close(done[0]);
  const std::string ready = t.unixSocket ? her + "/kxqmd.sock" : her + "/port";
  ASSERT_TRUE(WaitFor([&] { return FileExists(ready) || !listener.running(); }, 30s));
  const int port = t.unixSocket ? 0 : std::atoi(ReadFile(her + "/port").c_str());

  LauncherHome home;
  Aim(home, t, her, port);
  WriteWatches(home, t.type, false);
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  Drop(home, "in", "a.txt", "SECRET payroll line");
  EXPECT_TRUE(WaitFor([&] { return Has(home.Report(), "MAP ERROR"); }, 60s)) << home.Report();
  home.StopCleanly(*p);
  (void)close(done[1]);
  const ProcessResult r = listener.Wait(30s);
  EXPECT_TRUE(Has(ReasonLine(home.Report()), kRefused)) << home.Report();
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "SECRET payroll line");
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  unsigned connections = 0, bytes = 1;
  ASSERT_EQ(std::sscanf(r.out.c_str(), "connections=%u bytes=%u", &connections, &bytes), 2) << r.out;
  EXPECT_GE(connections, 1u) << "the server never reached her listener, so it proves nothing";
  EXPECT_EQ(bytes, 0u);
}

INSTANTIATE_TEST_SUITE_P(Transports, KxsForeignDaemon,
                         ::testing::Values(Transport{"Tcp", 103, false}, Transport{"UnixSocket", 102, true}),
                         TransportName);

// A daemon of the server's own user on loopback TCP that accepts and never
// answers, or answers the connect (completion and reason 0) and then
// nothing: it holds each connection until the test ends.
class SilentDaemon {
 public:
  explicit SilentDaemon(bool answerConnect) : answer_(answerConnect) {
    listener_ = ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SilentDaemon() {
    stop_ = true;
    thread_.join();
    for (const pollfd& p : held_) (void)close(p.fd);
    (void)close(listener_);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      if (answer_) AnswerConnect(fd);
      held_.push_back({fd, 0, 0});
      ++accepted_;
    }
  }
  // Reads the connect request (a u32 length and its bytes) and answers
  // a frame of two zero codes.
  static void AnswerConnect(int fd) {
    uint32_t n = 0;
    if (recv(fd, &n, 4, MSG_WAITALL) != 4) return;
    std::string body(n, '\0');
    if (n > 0 && recv(fd, body.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return;
    const uint32_t reply[3] = {8, 0, 0};
    (void)send(fd, reply, sizeof reply, MSG_NOSIGNAL);
  }

  bool answer_;
  int listener_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<pollfd> held_;
  std::thread thread_;
};

class KxsSilentDaemon : public ::testing::TestWithParam<bool> {};

// A run into the silent daemon on a server with one worker: a server that
// waits without bound holds that worker for as long as the daemon stays, so
// the plain file of the other watch never runs. Here the run fails within
// the bound, saying so, its input kept, and the plain file is copied.
TEST_P(KxsSilentDaemon, FailsTheRunWithinTheBoundAndAnotherWatchRuns) {
  SilentDaemon daemon(GetParam());
  LauncherHome home;
  home.SetEnv("KX_SERVER", "127.0.0.1(" + std::to_string(daemon.port()) + ")");
  home.SetEnv("KX_TIMEOUT_SECONDS", "2");
  MakeDirs(home / "plain");
  q::Watch plain = LauncherHome::UpperWatch();
  plain.inputs[0].source = "../plain/*.txt";
  WriteWatches(home, 103, false, "MaxThreads=1\n", {plain});
  auto p = home.StartRunning();
  ASSERT_TRUE(p) << home.Report();
  Drop(home, "in", "a.txt", "line a");
  ASSERT_TRUE(WaitFor([&] { return daemon.accepted() >= 1; }, 60s)) << home.Report();
  Drop(home, "plain", "b.txt", "plain");
  EXPECT_TRUE(WaitFor([&] { return FileExists(home / "out/b.txt"); }, 60s)) << home.Report();
  const std::string said = "the queue manager daemon did not answer within 2 s (KX_TIMEOUT_SECONDS)";
  EXPECT_TRUE(WaitFor([&] { return Has(ReasonLine(home.Report()), said); }, 60s)) << home.Report();
  home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(home / "in/a.txt"), "line a");
}

INSTANTIATE_TEST_SUITE_P(Replies, KxsSilentDaemon, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) {
                           return std::string(p.param ? "AfterItsConnect" : "FromTheStart");
                         });

}  // namespace
}  // namespace qrx::test
