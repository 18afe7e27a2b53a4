// Whom the real launcher's control port serves: the server's user, root and
// the users ControlUsers names, over IPv4, IPv6 and IPv4-mapped addresses
// and whatever address of the host a client used. Another user's client is
// closed before its command is read (stop, pause and a trace record naming
// a file change nothing) and said once per spell in the message log; a
// client whose socket is closed before its owner is known is refused too
// (a closed socket would read as root's). Clients run in child processes
// that dropped to another user.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/controlclient.h"
#include "tests/support/netclients/monitorclient.h"
#include "tests/support/netclients/statusclient.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::LauncherHome;
using qrx::test::Process;
using qrx::test::ProcessOptions;
using qrx::test::WaitFor;
using qrx::test::WriteFile;
using namespace qrx::test::net;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOther = 65533;
constexpr int32_t kRunning = 4;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What a client's command got.
enum Outcome { kServed = 0, kClosedUnread = 1, kNoConnection = 2, kOtherReply = 3 };

enum class Command { kStop, kPause, kResume, kState, kTrace };

// Runs one control command as user `uid` from a child process, in the
// network namespace of process `netns` when it is not 0 (entered before the
// child drops to the user): whether it was answered (the echo; for the
// state, the state word) or the connection closed without a reply.
int CommandAs(uid_t uid, const std::string& host, int port, Command cmd, pid_t netns = 0) {
  Process child([&] {
    if (netns != 0) {
      const int ns = open(("/proc/" + std::to_string(netns) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) return int{kNoConnection};
      close(ns);
    }
    if (uid != 0 && (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0))
      return int{kNoConnection};
    ControlClient c;
    if (!c.Connect(port, host)) return int{kNoConnection};
    if (cmd == Command::kState) {
      auto state = c.State();
      return state ? 10 + *state : int{kClosedUnread};
    }
    std::optional<std::string> reply;
    int32_t word = 1;
    if (cmd == Command::kTrace) {
      word = 5;
      reply = c.SetTraces({TraceRecord{0, 3, 1, "planted.trc"}});
    } else {
      word = cmd == Command::kStop ? 1 : cmd == Command::kPause ? 2 : 3;
      reply = c.Command(word);
    }
    if (!reply) return int{kClosedUnread};
    return *reply == Echo(word) ? int{kServed} : int{kOtherReply};
  });
  return child.Wait(60s).exit_code;
}

std::unique_ptr<Process> StartServer(LauncherHome& home, const std::string& ini = "") {
  home.WriteIni(ini);
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.Start();
  EXPECT_TRUE(home.WaitRunning()) << home.Report();
  return p;
}

// The server is running as before and serves root: its state, and watch
// 0's trace record as it was at the start.
void ExpectUntouched(LauncherHome& home, Process& p) {
  ASSERT_TRUE(p.running());
  ControlClient root;
  ASSERT_TRUE(root.Connect(home.controlPort()));
  // A resume just served takes the main loop a moment; a pause that got
  // through would keep the state away from running.
  EXPECT_TRUE(WaitFor([&] { return root.State() == kRunning; }, 30s));
  auto traces = root.GetTraces();
  ASSERT_TRUE(traces);
  ASSERT_FALSE(traces->empty());
  EXPECT_EQ((*traces)[0].mode, 1);
  EXPECT_EQ((*traces)[0].file, "");
}

// A served pause shows: the state reaches paused (3); then root resumes.
void ResumeOnceThePauseTookHold(LauncherHome& home) {
  constexpr int32_t kPaused = 3;
  ControlClient root;
  ASSERT_TRUE(root.Connect(home.controlPort()));
  EXPECT_TRUE(WaitFor([&] { return root.State() == kPaused; }, 30s));
  EXPECT_EQ(root.Command(3), Echo(3));
}

void Stop(LauncherHome& home, Process& p) {
  ControlClient c;
  ASSERT_TRUE(c.Connect(home.controlPort()));
  EXPECT_EQ(c.Command(1), Echo(1));
  EXPECT_EQ(p.Wait(60s).exit_code, 0) << home.MessageLog();
}

// Another user's stop, pause and trace record, over IPv4 and IPv6: closed
// without a reply, nothing changes, no trace file, and one line in the
// message log names the user and the address of the first.
TEST(ControlUsers, AnotherUsersCommandsAreRefusedAndSaidOnce) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  LauncherHome home;
  auto p = StartServer(home);
  for (const char* host : {"127.0.0.1", "::1"}) {
    for (Command cmd : {Command::kStop, Command::kPause, Command::kTrace}) {
      SCOPED_TRACE(std::string(host) + " command " + std::to_string(static_cast<int>(cmd)));
      EXPECT_EQ(CommandAs(kNobody, host, home.controlPort(), cmd), kClosedUnread);
      ExpectUntouched(home, *p);
    }
  }
  const std::string said = "the control port refused the connection from 127.0.0.1: its socket belongs to user 65534";
  EXPECT_TRUE(WaitFor([&] { return home.MessageLog().find(said) != std::string::npos; }, 30s)) << home.MessageLog();
  EXPECT_EQ(Count(home.MessageLog(), "its socket belongs to user 65534"), 1u) << home.MessageLog();
  // The report log says it too: the message log is off unless named.
  EXPECT_EQ(Count(home.Report(), "warning: " + said), 1u) << home.Report();
  EXPECT_EQ(Count(home.Report(), "its socket belongs to user 65534"), 1u) << home.Report();
  EXPECT_FALSE(qrx::test::FileExists(home / "trace/planted.trc"));
  Stop(home, *p);
}

// Root and the users ControlUsers names (by number or by name) are served;
// a user it does not name is not.
TEST(ControlUsers, RootAndNamedUsersAreServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  struct Case {
    const char* setting;
    uid_t served, refused;
  };
  for (const Case& c : {Case{"", 0, kNobody}, Case{"ControlUsers=65534\n", kNobody, kOther},
                        Case{"ControlUsers=nobody\n", kNobody, kOther},
                        Case{"ControlUsers= 65533 , no-such-user-here\n", kOther, kNobody}}) {
    SCOPED_TRACE(c.setting);
    LauncherHome home;
    auto p = StartServer(home, c.setting);
    for (const char* host : {"127.0.0.1", "::1"}) {
      EXPECT_EQ(CommandAs(c.served, host, home.controlPort(), Command::kPause), kServed) << host;
      ResumeOnceThePauseTookHold(home);
      EXPECT_EQ(CommandAs(c.refused, host, home.controlPort(), Command::kPause), kClosedUnread) << host;
    }
    ExpectUntouched(home, *p);
    Stop(home, *p);
    if (std::string(c.setting).find("no-such-user-here") != std::string::npos) {
      EXPECT_NE(home.Report().find("\"no-such-user-here\" is no user of this host"), std::string::npos)
          << home.Report();
    }
  }
}

// Gives a folder the test made, and all in it, to `uid`.
void GiveTo(const std::string& folder, uid_t uid) {
  ASSERT_EQ(lchown(folder.c_str(), uid, uid), 0) << folder;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
    ASSERT_EQ(lchown(e.path().c_str(), uid, uid), 0) << e.path();
}

// A server that runs as a user of its own (nobody here) serves that user
// and root, and refuses another user, naming whom it serves.
TEST(ControlUsers, TheServersOwnUserIsServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run the server and clients as other users";
  qrx::test::TempDir parent("ctlusers");
  ASSERT_EQ(chmod(parent.path().c_str(), 0755), 0);  // the server's user passes through to its home
  // The folders above are not the test's to open: where another user may
  // not pass them, this case cannot run.
  for (std::string up = parent.path().substr(0, parent.path().rfind('/')); !up.empty();
       up = up.substr(0, up.rfind('/'))) {
    struct stat st {};
    ASSERT_EQ(stat(up.c_str(), &st), 0) << up;
    if ((st.st_mode & S_IXOTH) == 0) GTEST_SKIP() << up << " lets no other user through to the server's home";
  }
  LauncherHome home(parent.path());
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  ProcessOptions options = home.Options();
  GiveTo(home.path(), kNobody);
  GiveTo(options.env["QRX_TMP_DIR"], kNobody);
  options.uid = kNobody, options.gid = kNobody;
  Process p({qrx::test::BinPath("launcher"), home.PortsOption()}, options);
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  for (const char* host : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(CommandAs(kNobody, host, home.controlPort(), Command::kPause), kServed);
    ResumeOnceThePauseTookHold(home);  // root
    EXPECT_EQ(CommandAs(kOther, host, home.controlPort(), Command::kStop), kClosedUnread);
    ExpectUntouched(home, p);
  }
  const std::string said = "its socket belongs to user 65533, and only the server's user (uid 65534), root";
  EXPECT_TRUE(WaitFor([&] { return home.MessageLog().find(said) != std::string::npos; }, 30s)) << home.MessageLog();
  Stop(home, p);
}

// Whether every thread of pid has stopped.
bool AllStopped(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  const std::vector<std::string> tids = qrx::test::ListDir(task);
  if (tids.empty()) return false;
  for (const std::string& tid : tids) {
    const std::string stat = qrx::test::ReadFile(task + "/" + tid + "/stat");
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') return false;
  }
  return true;
}

// A client that sends its stop and closes its socket (or resets the
// connection) before the server takes it: the kernel shows a closed socket
// as root's, so its owner is unknown and it is refused. The server is held
// stopped while the client comes and goes, so that it meets the closed
// socket for certain.
TEST(ControlUsers, AClientGoneBeforeItIsKnownIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    LauncherHome home;
    auto p = StartServer(home);
    p->Signal(SIGSTOP);
    ASSERT_TRUE(WaitFor([&] { return AllStopped(p->pid()); }, 30s));
    ProcessOptions as;
    as.uid = kNobody, as.gid = kNobody;
    const int port = home.controlPort();
    Process child(
        [&] {
          ControlClient c;
          if (!c.Connect(port)) return 2;
          std::string stop;
          AppendBE32(stop, 1);
          if (!c.conn().SendAll(stop)) return 3;
          if (reset) {
            linger abort{1, 0};
            if (setsockopt(c.conn().fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort) != 0) return 4;
          }
          c.conn().Close();
          return 0;
        },
        as);
    EXPECT_EQ(child.Wait(60s).exit_code, 0);
    p->Signal(SIGCONT);
    EXPECT_TRUE(WaitFor([&] { return home.MessageLog().find("the control port refused the connection") !=
                                      std::string::npos; }, 30s))
        << home.MessageLog();
    EXPECT_NE(home.MessageLog().find("refused the connection from 127.0.0.1: the client"), std::string::npos)
        << home.MessageLog();
    EXPECT_NE(home.MessageLog().find("before its user could be known"), std::string::npos) << home.MessageLog();
    ExpectUntouched(home, *p);
    Stop(home, *p);
  }
}

// A client gone before it is known lends no one its user, not even a
// listening socket of root's that takes its address and port once its socket
// is gone (the kernel's lookup of one connection falls back to such a
// listener): nobody's stop, sent and closed while the server is stopped,
// is refused when the server looks at it, and the server runs on.
TEST(ControlUsers, ARootListenerOnAGoneClientsPortIsNotTheClientsUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  LauncherHome home;
  auto p = StartServer(home);
  // The port the client will use: free now (a bind without reuse proves it).
  int probe = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof at;
  ASSERT_EQ(bind(probe, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(getsockname(probe, reinterpret_cast<sockaddr*>(&at), &n), 0);
  (void)close(probe);
  p->Signal(SIGSTOP);
  ASSERT_TRUE(WaitFor([&] { return AllStopped(p->pid()); }, 30s));
  ProcessOptions as;
  as.uid = kNobody, as.gid = kNobody;
  const int port = home.controlPort();
  Process child(
      [&] {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Its closed end lingers a second at most, so the port comes free soon.
        const int linger2 = 1;
        if (fd < 0 || setsockopt(fd, IPPROTO_TCP, TCP_LINGER2, &linger2, sizeof linger2) != 0) return 2;
        if (bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return 3;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(uint16_t(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return 4;
        std::string stop;
        AppendBE32(stop, 1);
        if (send(fd, stop.data(), stop.size(), MSG_NOSIGNAL) != ssize_t(stop.size())) return 5;
        (void)close(fd);
        return 0;
      },
      as);
  ASSERT_EQ(child.Wait(60s).exit_code, 0);
  // Once nothing of the client's socket is left, root listens where it was.
  int squatter = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (squatter >= 0) (void)close(squatter);
        squatter = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return bind(squatter, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0;
      },
      60s));
  ASSERT_EQ(listen(squatter, 4), 0);
  p->Signal(SIGCONT);
  EXPECT_TRUE(WaitFor([&] { return home.MessageLog().find("the control port refused the connection") !=
                                    std::string::npos || !p->running(); }, 30s))
      << home.MessageLog();
  EXPECT_NE(home.MessageLog().find("refused the connection from 127.0.0.1: the client's socket on this host is gone"),
            std::string::npos)
      << home.MessageLog();
  ExpectUntouched(home, *p);
  (void)close(squatter);
  Stop(home, *p);
}

// The server's own connection is no control client, though it belongs to
// the server's user: a watch's socket output card aimed at the control port
// carries what its input file holds. Two bytes of data go out under sized
// framing as the word 2 (pause); the connection is refused unread, said in
// the report log, and the server keeps running.
TEST(ControlUsers, TheServersOwnConnectionIsRefused) {
  LauncherHome home;
  home.WriteIni();
  WriteFile(home / "maps/tell.qmc",
            "QRXMAP 1\ninput\n  name In\n  type file\n  resource in/data.txt\nend\n"
            "output\n  name Tell\n  type 101\n  resource -PORT 1\n  rule in(1)\nend\n");
  qrx::qsl::Watch w;
  w.mapFile = "maps/tell.qmc";
  w.mapName = "tell";
  qrx::qsl::InputCard in;
  in.source = "../in/*.txt";
  in.trigger = 1;
  in.deleteMode = 1;
  w.inputs.push_back(in);
  qrx::qsl::OutputCard out;
  out.targetType = 101;
  out.target = "-HOST 127.0.0.1 -PORT " + std::to_string(home.controlPort());
  w.outputs.push_back(out);
  home.WriteSystem("tell.qsl", {w});
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  WriteFile(home / "in/go.txt", "ab");
  const std::string said = "the server itself made the connection";
  ControlClient root;
  ASSERT_TRUE(root.Connect(home.controlPort()));
  // Either the refusal is said, or the pause took hold.
  EXPECT_TRUE(WaitFor([&] { return home.Report().find(said) != std::string::npos || root.State() != kRunning; }, 60s))
      << home.Report();
  EXPECT_NE(home.Report().find(said), std::string::npos) << home.Report();
  ExpectUntouched(home, *p);
  Stop(home, *p);
}

// A non-loopback address of this host, if it has one.
std::string HostAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return "";
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || (a->ifa_flags & IFF_LOOPBACK) ||
        !(a->ifa_flags & IFF_UP))
      continue;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text)) found = text;
  }
  freeifaddrs(list);
  return found;
}

// On every interface (ListenAddress=::, one dual-stack socket), an IPv4
// client arrives as an IPv4-mapped address, and a client on this host that
// uses one of the host's own addresses is still identified: neither passes
// as a client from another host.
TEST(ControlUsers, LocalUsersAreKnownWhateverAddressTheyUse) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  LauncherHome home;
  auto p = StartServer(home, "ListenAddress=::\n");
  std::vector<std::string> hosts = {"127.0.0.1", "::1"};
  const std::string own = HostAddress();
  if (!own.empty()) hosts.push_back(own);
  for (const std::string& host : hosts) {
    SCOPED_TRACE(host);
    EXPECT_EQ(CommandAs(kNobody, host, home.controlPort(), Command::kStop), kClosedUnread);
    EXPECT_EQ(CommandAs(0, host, home.controlPort(), Command::kPause), kServed);
    ResumeOnceThePauseTookHold(home);
    ExpectUntouched(home, *p);
  }
  EXPECT_NE(home.MessageLog().find("refused the connection from ::ffff:127.0.0.1: its socket belongs to user 65534"),
            std::string::npos)
      << home.MessageLog();
  Stop(home, *p);
}

// Runs `ip` with args in the network namespace of process `netns`.
bool Ip(pid_t netns, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"nsenter", "-t", std::to_string(netns), "-n", "ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  Process ip(argv);
  return ip.Wait(30s).exit_code == 0;
}

// A client from another host cannot be identified and is served (the
// operator put the port on the network); a local user on the same address
// of the host is still known and refused. The server runs in a network
// namespace of its own, the other host is a second one, and a virtual link
// joins them: nothing of the machine's own network changes.
TEST(ControlUsers, AClientFromAnotherHostIsServedAndALocalOneIsStillKnown) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces and other users";
  if (!qrx::test::FileExists("/usr/sbin/ip") && !qrx::test::FileExists("/sbin/ip")) GTEST_SKIP() << "no ip tool";
  LauncherHome home;
  home.WriteIni("ListenAddress=::\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  Process server({"unshare", "-n", qrx::test::BinPath("launcher"), home.PortsOption()}, home.Options());
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  Process other({"unshare", "-n", "sleep", "600"});
  const pid_t here = server.pid(), there = other.pid();
  ASSERT_TRUE(WaitFor([&] {
    return qrx::test::ReadFile("/proc/" + std::to_string(there) + "/comm").rfind("sleep", 0) == 0;
  }, 30s));
  if (!Ip(here, {"link", "add", "qv0", "type", "veth", "peer", "name", "qv1", "netns", std::to_string(there)}))
    GTEST_SKIP() << "no virtual links on this machine";
  ASSERT_TRUE(Ip(here, {"link", "set", "lo", "up"}));
  ASSERT_TRUE(Ip(here, {"addr", "add", "10.231.0.1/24", "dev", "qv0"}));
  ASSERT_TRUE(Ip(here, {"link", "set", "qv0", "up"}));
  ASSERT_TRUE(Ip(there, {"addr", "add", "10.231.0.2/24", "dev", "qv1"}));
  ASSERT_TRUE(Ip(there, {"link", "set", "qv1", "up"}));
  const int port = home.controlPort();
  // The link may take a moment to carry packets.
  ASSERT_TRUE(WaitFor([&] { return CommandAs(0, "10.231.0.1", port, Command::kState, there) == 10 + kRunning; }, 30s));
  EXPECT_EQ(CommandAs(kNobody, "10.231.0.1", port, Command::kPause, there), kServed);
  EXPECT_TRUE(WaitFor([&] { return CommandAs(0, "127.0.0.1", port, Command::kState, here) == 10 + 3; }, 30s));
  EXPECT_EQ(CommandAs(0, "127.0.0.1", port, Command::kResume, here), kServed);
  EXPECT_TRUE(WaitFor([&] { return CommandAs(0, "127.0.0.1", port, Command::kState, here) == 10 + kRunning; }, 30s));
  for (const char* host : {"10.231.0.1", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(host);
    EXPECT_EQ(CommandAs(kNobody, host, port, Command::kStop, here), kClosedUnread);
    EXPECT_EQ(CommandAs(0, host, port, Command::kState, here), 10 + kRunning);
  }
  EXPECT_NE(home.MessageLog().find("refused the connection from ::ffff:10.231.0.1: its socket belongs to user 65534"),
            std::string::npos)
      << home.MessageLog();
  EXPECT_EQ(CommandAs(0, "127.0.0.1", port, Command::kStop, here), kServed);
  EXPECT_EQ(server.Wait(60s).exit_code, 0) << home.MessageLog();
}

// Another user holds a full status or monitor port with busy clients (each
// asks over and over) and opens a new one whenever one is closed. The
// operator's client of root, connected before and idle between the
// server's pushes, stays connected and gets its pushes: a full port closes
// the idlest client of the user holding the most, never root's for
// another user's.
enum class Flooded { kStatus, kMonitor };

// Holds `count` busy clients of user `uid` on `port` for `spell`, opening a
// new one whenever one is closed; ends with how many were closed (at most
// 120).
int BusyFlood(Flooded kind, uid_t uid, int port, int count, std::chrono::milliseconds spell) {
  if (setgroups(0, nullptr) != 0 || setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0) return 126;
  std::vector<StatusClient> status(kind == Flooded::kStatus ? count : 0);
  std::vector<MonitorClient> monitors(kind == Flooded::kMonitor ? count : 0);
  auto open = [&](int i) {
    if (kind == Flooded::kStatus) {
      status[i].conn().Close();
      return status[i].Connect(port);
    }
    monitors[i].conn().Close();
    return monitors[i].Connect(port);
  };
  auto ask = [&](int i) {
    if (kind == Flooded::kStatus) return status[i].Statistics().has_value();
    if (!monitors[i].AskStart()) return false;
    auto start = monitors[i].Read(2s);
    return start && start->type == 3;
  };
  for (int i = 0; i < count; ++i) open(i);
  int closed = 0;
  const auto end = std::chrono::steady_clock::now() + spell;
  while (std::chrono::steady_clock::now() < end)
    for (int i = 0; i < count; ++i)
      if (!ask(i)) {
        ++closed;
        open(i);
      }
  return std::min(closed, 120);
}

TEST(PortShares, AnotherUsersBusyFloodNeverClosesRootsClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run clients as other users";
  for (const Flooded kind : {Flooded::kStatus, Flooded::kMonitor}) {
    const char* name = kind == Flooded::kStatus ? "status" : "monitor";
    SCOPED_TRACE(name);
    LauncherHome home;
    auto p = StartServer(home, "StatusMaxClients=6\nMonitorMaxClients=6\n");
    StatusClient rootStatus;
    MonitorClient rootMonitor;
    if (kind == Flooded::kStatus) {
      ASSERT_TRUE(rootStatus.Connect(home.statusPort()));
      ASSERT_TRUE(rootStatus.Statistics());  // its place is taken before the pushes
    } else {
      ASSERT_TRUE(rootMonitor.ConnectRegistered(home.monitorPort()));
    }
    const int port = kind == Flooded::kStatus ? home.statusPort() : home.monitorPort();
    Process flood([&] { return BusyFlood(kind, kNobody, port, 6, 15s); });
    // The port is full and the flood's own clients are closed for its newcomers.
    const std::string closing = std::string("6 ") + name + " clients are connected";
    ASSERT_TRUE(WaitFor([&] { return home.MessageLog().find(closing) != std::string::npos; }, 30s))
        << home.MessageLog();
    if (kind == Flooded::kStatus) {
      // A pause and a resume: the four state changes are pushed to root.
      ControlClient control;
      ASSERT_TRUE(control.Connect(home.controlPort()));
      EXPECT_EQ(control.Command(2), Echo(2));
      ASSERT_TRUE(WaitFor([&] { return control.State() == 3; }, 20s));
      EXPECT_EQ(control.Command(3), Echo(3));
      std::vector<int32_t> states;
      while (states.size() < 4) {
        auto push = rootStatus.ReadPush(111, 10s);
        ASSERT_TRUE(push) << "states so far: " << states.size() << "\n" << home.MessageLog();
        states.push_back(push->word(2));
      }
      EXPECT_EQ(states, (std::vector<int32_t>{2, 3, 5, 4}));
    } else {
      // A run: its start and end are sent to root's monitor client.
      qrx::test::WriteFile(home / "in/m.txt", "monitored\n");
      std::vector<uint8_t> types;
      while (types.size() < 2) {
        auto packet = rootMonitor.Read(20s);
        ASSERT_TRUE(packet) << "packets so far: " << types.size() << "\n" << home.MessageLog();
        if (packet->type == 1 || packet->type == 2) types.push_back(packet->type);
      }
      EXPECT_EQ(types, (std::vector<uint8_t>{1, 2}));
    }
    const int closed = flood.Wait(60s).exit_code;
    EXPECT_GT(closed, 0) << "the flood never met a full port";
    EXPECT_LE(closed, 120);
    // Root's client is still served after the flood.
    // (Details packets the server sends now and then may come first.)
    auto statistics = [&] {
      if (!rootStatus.Send(0)) return false;
      for (int i = 0; i < 20; ++i) {
        auto reply = rootStatus.ReadReply(10s);
        if (!reply) return false;
        if (reply->bytes.size() == 124) return true;
      }
      return false;
    };
    if (kind == Flooded::kStatus)
      EXPECT_TRUE(statistics()) << home.MessageLog();
    else
      EXPECT_TRUE(rootMonitor.AskStart() && rootMonitor.Read(10s)) << home.MessageLog();
    Stop(home, *p);
  }
}

}  // namespace
