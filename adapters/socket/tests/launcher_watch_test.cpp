// Socket watches written into launcher system files and served by the real
// launcher: the resource manager starts the listener, a peer's message
// becomes an event of the watch, the triggered map reads it through its
// socket card and its answer (an output card to the listener's address,
// which reuses the event's connection) arrives on the same connection.
// Server mode exclusive and shared, client mode reconnecting, and a stop
// that ends a map's blocked read instead of waiting for its time-out.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/socket/tests/peer.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/monitorclient.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qsl;

// Answers each message of its input card with "re:" and the message.
const char kReplyMap[] =
    "QRXMAP 1\n"
    "input\n  name Request\n  type 101\n  resource -PORT 1\nend\n"
    "output\n  name Reply\n  type 101\n  resource -PORT 1\n  rule concat(\"re:\", in(1))\nend\n";

// A watch whose trigger card listens with `listen` and whose output card
// answers through `answer`.
q::Watch ReplyWatch(const std::string& listen, const std::string& answer) {
  q::Watch w;
  w.mapFile = "maps/reply.qmc";
  w.mapName = "reply";
  w.eo.workFileMode = 2;  // runs of the watch overlap: work in memory, not in one shared file
  q::InputCard in;
  in.sourceType = 101;
  in.source = listen;
  in.trigger = 1;
  w.inputs.push_back(in);
  q::OutputCard out;
  out.targetType = 101;
  out.target = answer;
  w.outputs.push_back(out);
  return w;
}

class SocketWatchInLauncher : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteIni();
    WriteFile(home_ / "maps/reply.qmc", kReplyMap);
  }
  void Start(const std::vector<q::Watch>& watches) {
    home_.WriteSystem("socket.qsl", watches);
    p_ = home_.StartRunning();
    ASSERT_TRUE(p_) << home_.Report();
  }
  void TearDown() override {
    if (p_) home_.StopCleanly(*p_);
    if (HasFailure()) std::fprintf(stderr, "%s\n%s\n", home_.MessageLog().c_str(), home_.Journal().c_str());
  }
  std::string Address(int port) { return "-HOST 127.0.0.1 -PORT " + std::to_string(port); }

  LauncherHome home_;
  std::unique_ptr<Process> p_;
};

TEST_F(SocketWatchInLauncher, ExclusiveServerAnswersEachConnectionOnItself) {
  int port = FreePort();
  Start({ReplyWatch(Address(port) + " -MODE S -LSN 5", Address(port))});
  for (const char* message : {"first", "second"}) {
    Fd client = ConnectRetry("127.0.0.1", port);
    ASSERT_GE(client.get(), 0);
    WriteAll(client.get(), Sized(message));
    EXPECT_EQ(ReadN(client.get(), 4 + 3 + std::strlen(message)), Sized(std::string("re:") + message));
    // The connection belonged to the run, which closed it at its end.
    EXPECT_EQ(ReadAll(client.get()), "");
  }
  // The events reached the event server with the hand-over on their lines
  // and were booked as the card's input.
  std::string cmd = Address(port) + " -MODE S -LSN 5";
  for (size_t at = cmd.find(' '); at != std::string::npos; at = cmd.find(' ', at)) cmd.replace(at, 1, "\\s");
  const std::string journal = home_.Journal();
  EXPECT_NE(journal.find("AdapterListeners type=101 watches=1 result=0"), std::string::npos);
  EXPECT_NE(journal.find("LaunchAdapter watch=0 card=0 source=" + cmd + "\\s-MEM\\s*"), std::string::npos);
  EXPECT_NE(journal.find("RMAddPendingEntry watch=0 type=101"), std::string::npos);
  // Once stopped, the listener is gone.
  home_.StopCleanly(*p_);
  p_.reset();
  EXPECT_LT(ConnectTo("127.0.0.1", port).get(), 0);
}

// The address of the listener's list that an event hands its run (-MEM)
// reaches no one who reads what the server shows: a failed run's report
// block, its card records on the monitor port, the message log and the
// journal show the card with a placeholder where the address stood, and the
// descriptor beside it. (The run taking the connection over through the
// real address is ExclusiveServerAnswersEachConnectionOnItself.)
TEST_F(SocketWatchInLauncher, TheHandedOverAddressIsShownNowhere) {
  WriteFile(home_ / "maps/refuse.qmc",
            "QRXMAP 1\n"
            "input\n  name Request\n  type 101\n  resource -PORT 1\nend\n"
            "output\n  name Reply\n  type 101\n  resource -PORT 1\n  rule fail(12, \"refused\")\nend\n");
  const int port = FreePort();
  const std::string cmd = Address(port) + " -MODE S -LSN 60";
  q::Watch w = ReplyWatch(cmd, Address(port));
  w.mapFile = "maps/refuse.qmc";
  w.mapName = "refuse";
  Start({w});
  net::MonitorClient monitor;
  ASSERT_TRUE(monitor.ConnectRegistered(home_.monitorPort()));
  Fd client = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(client.get(), 0);
  WriteAll(client.get(), Sized("ping"));
  std::optional<net::MonitorPacket> ended;
  for (int i = 0; i < 10 && !(ended && ended->type == 2); ++i) ended = monitor.Read(30s);
  ASSERT_TRUE(ended && ended->type == 2);
  ASSERT_GE(ended->count, 1u);
  const std::regex address("-MEM[^-]*0x[0-9a-fA-F]+");
  const std::regex placeholder(" -MEM \\*+ -SOC [0-9]+");
  EXPECT_TRUE(std::regex_search(ended->Card(0), placeholder)) << ended->Card(0).c_str();
  for (uint32_t i = 0; i < ended->count; ++i)
    EXPECT_FALSE(std::regex_search(ended->Card(i), address)) << i << ": " << ended->Card(i).c_str();
  ASSERT_TRUE(WaitFor([&] { return home_.Report().find("MAP ERROR") != std::string::npos; }, 30s)) << home_.Report();
  home_.StopCleanly(*p_);
  p_.reset();
  const std::string report = home_.Report();
  EXPECT_TRUE(std::regex_search(report, std::regex(cmd + " -MEM \\*+ -SOC [0-9]+"))) << report;
  // The journal escapes blanks ("-MEM\s0x..."), which the pattern spans.
  for (const std::string& log : {report, home_.MessageLog(), home_.Journal()})
    EXPECT_FALSE(std::regex_search(log, address)) << log;
}

// A card's trace named relatively goes beside the map that runs it, where
// the other adapters' card traces go, never into the server's working folder.
TEST_F(SocketWatchInLauncher, ACardsRelativeTraceGoesBesideTheMap) {
  int port = FreePort();
  Start({ReplyWatch(Address(port) + " -MODE S -LSN 5", Address(port) + " -T reply.trace")});
  Fd client = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(client.get(), 0);
  WriteAll(client.get(), Sized("traced"));
  EXPECT_EQ(ReadN(client.get(), 4 + 9), Sized("re:traced"));
  char cwd[4096] = "";
  const ssize_t n = readlink(("/proc/" + std::to_string(p_->pid()) + "/cwd").c_str(), cwd, sizeof cwd - 1);
  ASSERT_GT(n, 0);
  cwd[n] = '\0';
  home_.StopCleanly(*p_);
  p_.reset();
  EXPECT_NE(ReadFile(home_ / "maps/reply.trace").find("Put"), std::string::npos) << "no trace beside the map";
  if (std::string(cwd) != std::string(home_ / "maps")) {
    EXPECT_NE(access((std::string(cwd) + "/reply.trace").c_str(), F_OK), 0) << "a trace in the working folder " << cwd;
  }
}

TEST_F(SocketWatchInLauncher, SharedServerRaisesAnEventPerMessageAndAnswersOnTheOneConnection) {
  int port = FreePort();
  Start({ReplyWatch(Address(port) + " -MODE S -CCON S -LSN 5", Address(port))});
  Fd client = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(client.get(), 0);
  WriteAll(client.get(), Sized("one") + Sized("two"));
  // Two events, two runs; each run answers on the shared connection.
  std::set<std::string> got;
  for (int i = 0; i < 2; ++i) got.insert(ReadN(client.get(), 4 + 6));
  EXPECT_EQ(got, (std::set<std::string>{Sized("re:one"), Sized("re:two")}));
  // The connection stays open for more messages.
  WriteAll(client.get(), Sized("six"));
  EXPECT_EQ(ReadN(client.get(), 4 + 6), Sized("re:six"));
}

// A stop while a shared connection's messages wait for their runs: the
// messages no run finished exist nowhere once the server is gone, so the
// peer's connection ends with a reset, never an orderly close that would
// read as "all taken", and no line of the report log calls them kept.
TEST_F(SocketWatchInLauncher, AStopResetsAConnectionWhoseMessagesWereNotAllRun) {
  WriteFile(home_ / "maps/slow.qmc",
            "QRXMAP 1\n"
            "input\n  name Request\n  type 101\n  resource -PORT 1\nend\n"
            "output\n  name Reply\n  type 101\n  resource -PORT 1\n"
            "  rule slow(20, 25, concat(\"re:\", in(1)))\nend\n");
  const int port = FreePort();
  q::Watch w = ReplyWatch(Address(port) + " -MODE S -CCON S -LSN 5", Address(port));
  w.mapFile = "maps/slow.qmc";
  w.mapName = "slow";
  // Two workers: most messages wait for a run when the stop comes, however
  // fast the machine runs the first ones.
  home_.WriteIni("MaxThreads=2\n");
  Start({w});
  Fd client = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(client.get(), 0);
  constexpr int kMessages = 20;
  std::string all;
  for (int i = 0; i < kMessages; ++i) all += Sized("m" + std::to_string(10 + i));
  WriteAll(client.get(), all);
  // One answer (each is "re:m" and two digits behind its length) shows the
  // runs under way; the stop comes before the rest can have run.
  constexpr size_t kAnswer = 4 + 6;
  std::string got = ReadN(client.get(), kAnswer);
  ASSERT_EQ(got.size(), kAnswer);
  home_.StopCleanly(*p_);
  p_.reset();
  char buf[4096];
  ssize_t n;
  int error = 0;
  for (;;) {
    n = recv(client.get(), buf, sizeof buf, 0);
    if (n <= 0) {
      error = n < 0 ? errno : 0;
      break;
    }
    got.append(buf, size_t(n));
  }
  const size_t answered = got.size() / kAnswer;
  ASSERT_LT(answered, size_t(kMessages)) << "every message ran before the stop: the case shows nothing";
  EXPECT_EQ(error, ECONNRESET) << answered << " of " << kMessages
                               << " messages answered, and the connection ended in order (the rest lost in silence)\n" << home_.Report();
  const std::string report = home_.Report();
  EXPECT_EQ(report.find("inputs kept"), std::string::npos) << report;
}

TEST_F(SocketWatchInLauncher, ClientListenerAnswersOnItsConnectionAndReconnects) {
  TcpServer peer;
  Start({ReplyWatch(Address(peer.port()) + " -MODE C -LSN 5", Address(peer.port()))});
  for (const char* message : {"ping", "pong"}) {
    // The listener connects to us (again after we closed the last one).
    Fd c = peer.Accept();
    ASSERT_GE(c.get(), 0);
    WriteAll(c.get(), Sized(message));
    EXPECT_EQ(ReadN(c.get(), 4 + 7), Sized(std::string("re:") + message));
  }
}

// A server-mode watch whose port another program holds is named on
// standard error and in the report log, tries again, and is named once more
// when it listens; then it serves as usual.
TEST_F(SocketWatchInLauncher, TakenPortIsNamedAndTheWatchListensOnceItIsFree) {
  int port = 0;
  const int holder = ListenOnLoopback(&port);
  ASSERT_GE(holder, 0);
  Start({ReplyWatch(Address(port) + " -MODE S -LSN 5", Address(port))});
  const std::string where = "watch 1 (t4sockt trigger card 1): ";
  const std::string taken = where + "cannot listen on 127.0.0.1:" + std::to_string(port) + ": Address already in use";
  EXPECT_TRUE(WaitFor([&] { return home_.Report().find("warning: " + taken) != std::string::npos; }, 30s))
      << home_.Report();
  ASSERT_EQ(close(holder), 0);
  const std::string listening = where + "listening on 127.0.0.1:" + std::to_string(port) + " now";
  EXPECT_TRUE(WaitFor([&] { return home_.Report().find(listening) != std::string::npos; }, 30s)) << home_.Report();
  Fd client = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(client.get(), 0);
  WriteAll(client.get(), Sized("late"));
  EXPECT_EQ(ReadN(client.get(), 4 + 7), Sized("re:late"));
  p_->Signal(SIGUSR1);
  const auto r = p_->Wait(60s);
  p_.reset();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: " + taken), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(listening), std::string::npos) << r.err;
  // Said once each, not once a retry.
  EXPECT_EQ(r.err.find(taken), r.err.rfind(taken)) << r.err;
}

// Connects once the server's end of the last connection exists, so that the
// server makes its ends in the order the test connects: within one
// millisecond, on a busy machine, the kernel may make them in either order,
// and which connection is idle the longest is then the server's to say.
Fd ConnectInTurn(int port) {
  Fd c = ConnectRetry("127.0.0.1", port);
  if (c.get() >= 0) {
    EXPECT_TRUE(WaitFor([&] { return UnreadByOtherEnd(c.get()) >= 0; }, 30s));
  }
  return c;
}

// The server ended the connection (a reset or a close) within ms.
bool Ended(int fd, int ms) {
  struct pollfd pfd = {fd, POLLIN, 0};
  char c;
  return poll(&pfd, 1, ms) > 0 && recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
}

// Slots held by connections in the middle of a message cannot be given up:
// connections over the bound are refused, said once per spell, until one
// ends.
TEST_F(SocketWatchInLauncher, ConnectionsOverTheBoundAreRefusedAndSaidOncePerSpell) {
  home_.SetEnv("ZN_SOCKET_MAX_CONNECTIONS", "2");
  int port = FreePort();
  Start({ReplyWatch(Address(port) + " -MODE S -LSN 60", Address(port))});
  std::vector<Fd> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(ConnectRetry("127.0.0.1", port));
    WriteAll(busy.back().get(), Sized("busy").substr(0, 6));  // a message under way
  }
  const std::string where = "watch 1 (t4sockt trigger card 1): ";
  const std::string full = "warning: " + where + "holds 2 connections at once (ZN_SOCKET_MAX_CONNECTIONS), none";
  // Each holder has its message under way once a newcomer is refused; one
  // accepted before that (its holder's bytes not yet read) is not counted.
  int refused = 0;
  for (int i = 0; i < 40 && refused < 3; ++i) {
    Fd over = ConnectTo("127.0.0.1", port);
    ASSERT_GE(over.get(), 0);
    if (Ended(over.get(), 20000)) ++refused;
  }
  EXPECT_EQ(refused, 3);
  EXPECT_TRUE(WaitFor([&] { return home_.Report().find(full) != std::string::npos; }, 30s)) << home_.Report();
  for (Fd& b : busy) EXPECT_FALSE(Ended(b.get(), 0)) << "a connection in the middle of a message was closed";
  // A peer that goes gives its slot back; the next is served end to end.
  busy.pop_back();
  Fd client;
  ASSERT_TRUE(WaitFor([&] {
    client = ConnectTo("127.0.0.1", port);
    if (client.get() < 0) return false;
    WriteAll(client.get(), Sized("room"));
    return !Ended(client.get(), 1000);
  }, 30s));
  EXPECT_EQ(ReadN(client.get(), 4 + 7), Sized("re:room"));
  const std::string again = where + "takes new connections again; ";
  EXPECT_TRUE(WaitFor([&] { return home_.Report().find(again) != std::string::npos; }, 30s)) << home_.Report();
  const std::string log = home_.Report();
  EXPECT_EQ(log.find(full), log.rfind(full)) << log;
  // The holder still in the middle of its message is served once it ends.
  WriteAll(busy[0].get(), Sized("busy").substr(6));
  EXPECT_EQ(ReadN(busy[0].get(), 4 + 7), Sized("re:busy"));
}

// One peer holding every slot with connections that stay silent keeps no
// other client out: each newcomer takes the slot of the connection idle the
// longest, which is closed, and is served; said once while the slots stay
// full. A connection with a message under way keeps its slot.
TEST_F(SocketWatchInLauncher, IdleConnectionsHoldingEverySlotGiveWayToANewcomer) {
  home_.SetEnv("ZN_SOCKET_MAX_CONNECTIONS", "4");
  int port = FreePort();
  Start({ReplyWatch(Address(port) + " -MODE S -LSN 60", Address(port))});
  std::vector<Fd> idle;
  for (int i = 0; i < 3; ++i) idle.push_back(ConnectInTurn(port));
  Fd busy = ConnectInTurn(port);
  ASSERT_GE(busy.get(), 0);
  WriteAll(busy.get(), Sized("held").substr(0, 2));
  // A newcomer that stays silent too: taken (a refused one is reset at once,
  // as when the holders' readers had not yet begun to wait).
  Fd silent;
  ASSERT_TRUE(WaitFor([&] {
    silent = ConnectTo("127.0.0.1", port);
    return silent.get() >= 0 && !Ended(silent.get(), 1000);
  }, 30s)) << home_.Report();
  EXPECT_TRUE(Ended(idle[0].get(), 20000)) << "the idlest connection keeps its slot";
  // One that asks is served in place of the next idlest.
  Fd client = ConnectRetry("127.0.0.1", port);
  ASSERT_GE(client.get(), 0);
  WriteAll(client.get(), Sized("hello"));
  EXPECT_EQ(ReadN(client.get(), 4 + 8), Sized("re:hello")) << home_.Report();
  EXPECT_TRUE(Ended(idle[1].get(), 20000));
  for (auto [name, fd] : {std::pair{"the third idle", idle[2].get()}, {"the silent newcomer", silent.get()},
                          {"the one in the middle of a message", busy.get()}})
    EXPECT_FALSE(Ended(fd, 0)) << name << " was closed";
  const std::string closed = "warning: watch 1 (t4sockt trigger card 1): holds 4 connections at once "
                             "(ZN_SOCKET_MAX_CONNECTIONS): the connection idle the longest between messages";
  const std::string log = home_.Report();
  EXPECT_NE(log.find(closed), std::string::npos) << log;
  EXPECT_EQ(log.find(closed), log.rfind(closed)) << log;
  // The connection in the middle of its message is served once it ends.
  WriteAll(busy.get(), Sized("held").substr(2));
  EXPECT_EQ(ReadN(busy.get(), 4 + 7), Sized("re:held"));
}

// The launcher's resident memory in bytes (VmRSS).
int64_t ResidentBytes(pid_t pid) {
  const std::string status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmRSS:");
  return at == std::string::npos ? -1 : std::atoll(status.c_str() + at + 6) * 1024;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The most the server's resident memory grew since it was made, sampled
// until it is destroyed.
class GrowthSampler {
 public:
  explicit GrowthSampler(pid_t pid) : pid_(pid), before_(ResidentBytes(pid)), thread_([this] { Sample(); }) {}
  ~GrowthSampler() {
    sampling_ = false;
    thread_.join();
  }
  int64_t Most() const { return most_.load(); }
 private:
  void Sample() {
    while (sampling_.load()) {
      const int64_t grown = ResidentBytes(pid_) - before_;
      if (grown > most_.load()) most_ = grown;
      std::this_thread::sleep_for(5ms);
    }
  }
  pid_t pid_;
  int64_t before_;
  std::atomic<int64_t> most_{0};
  std::atomic<bool> sampling_{true};
  std::thread thread_;
};

// Peers that each send frames from a thread of their own (the server may
// stop reading them) and never read what comes back.
class Senders {
 public:
  void Add(Fd fd, const std::string* frame, int count) {
    // A small receive window: answers stay with the server sooner.
    const int small = 4096;
    (void)setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    fds_.push_back(std::move(fd));
    done_.push_back(std::make_unique<std::atomic<bool>>(false));
    sent_.push_back(std::make_unique<std::atomic<int64_t>>(0));
    threads_.emplace_back([fd = fds_.back().get(), frame, count, done = done_.back().get(), sent = sent_.back().get()] {
      for (int i = 0; i < count; ++i) {
        for (size_t at = 0; at < frame->size();) {
          const ssize_t w = send(fd, frame->data() + at, frame->size() - at, MSG_NOSIGNAL);
          if (w <= 0) {
            *done = true;
            return;
          }
          at += size_t(w);
          *sent += w;
        }
      }
      *done = true;
    });
  }
  size_t size() const { return fds_.size(); }
  int fd(size_t i) const { return fds_[i].get(); }
  bool Done(size_t i) const { return done_[i]->load(); }
  // Bytes of all peers that the server has read: sent, less what is still
  // queued at either end.
  int64_t ReadByServer() const {
    int64_t n = 0;
    for (size_t i = 0; i < fds_.size(); ++i)
      n += sent_[i]->load() - std::max(0L, QueuedOnOurEnd(fd(i))) - std::max(0L, UnreadByOtherEnd(fd(i)));
    return n;
  }
  void End() {
    for (Fd& c : fds_) (void)shutdown(c.get(), SHUT_RDWR);
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    fds_.clear();
  }
  ~Senders() { End(); }
 private:
  std::vector<Fd> fds_;
  std::vector<std::unique_ptr<std::atomic<bool>>> done_;
  std::vector<std::unique_ptr<std::atomic<int64_t>>> sent_;
  std::vector<std::thread> threads_;
};

// The three ways a watch takes what peers send: an exclusive server raises
// one event per connection; a shared server and a client-mode listener go on
// reading one connection and raise an event per message without waiting for
// the runs.
struct HoldCase {
  std::string name, options;
  int connections, messagesEach;
  // The listener goes on reading the connection, so the server must hold
  // its peer back, never reset it: its whole messages went out as events
  // whose runs take them, and its answers go as the peer reads. An
  // exclusive watch's peers may instead be refused (reset) when their
  // message over their share finds the room full.
  bool heldBack;
};

class HeldRoomInLauncher : public SocketWatchInLauncher, public ::testing::WithParamInterface<HoldCase> {};

// Peers send far more whole messages than the room holds, to a map that
// answers each on its connection while the peers never read: the runs stall
// in their answers and the events queue up. What the server holds of the
// peers' bytes, whole or not, stays within the room, so that it stops reading
// them (their sends stall) and its resident memory stays near the room and
// the runs' own, far below what the peers sent. Once the peers go, the room
// empties and the spell that said it was full ends.
TEST_P(HeldRoomInLauncher, ResidentMemoryStaysNearTheRoom) {
  const HoldCase& c = GetParam();
  // Answers larger than the kernel's buffers on both ends hold the runs.
  constexpr int64_t kMessage = 6 << 20, kRoom = 16 << 20, kWorkers = 2;
  home_.WriteIni("MaxThreads=" + std::to_string(kWorkers) + "\n");
  home_.SetEnv("ZN_SOCKET_MAX_MESSAGE_BYTES", std::to_string(2 * kMessage));
  home_.SetEnv("ZN_SOCKET_MAX_HELD_BYTES", std::to_string(kRoom));
  TcpServer remote;  // the peer a client-mode listener connects to
  const bool client = c.options.find("-MODE C") != std::string::npos;
  const int port = client ? remote.port() : FreePort();
  Start({ReplyWatch(Address(port) + " " + c.options, Address(port))});
  Senders peers;
  const std::string frame = Sized(std::string(size_t(kMessage), 'p'));
  std::unique_ptr<GrowthSampler> growth;
  const std::string full = " bytes (ZN_SOCKET_MAX_HELD_BYTES): more wait or are reset";
  for (int i = 0; i < c.connections; ++i) {
    Fd fd = client ? remote.Accept() : ConnectRetry("127.0.0.1", port);
    ASSERT_GE(fd.get(), 0);
    if (!growth) growth = std::make_unique<GrowthSampler>(p_->pid());
    peers.Add(std::move(fd), &frame, c.messagesEach);
    // Peers of an exclusive watch come one after another, each once the
    // last is settled: its message read whole, or refused (its connection
    // gone), or held back while the room is full. So their messages come
    // whole one by one, as from peers far apart in time.
    const int last = peers.fd(peers.size() - 1);
    ASSERT_TRUE(WaitFor([&] {
      const long unread = UnreadByOtherEnd(last);
      if (unread > 0) return home_.Report().find(full) != std::string::npos;
      return peers.Done(peers.size() - 1) && (unread < 0 || AllReadByOtherEnd(last));
    }, 60s)) << "peer " << i << " never settled";
  }
  // Until the server has read nothing more of the peers for a second, and
  // either took all they sent or says its room is full while it leaves
  // some of their bytes unread (a peer may be done sending while its last
  // bytes wait in the kernel's buffers).
  size_t stalled = 0;
  int64_t lastRead = -1;
  auto still = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] {
    size_t sending = 0, unread = 0;
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!peers.Done(i)) ++sending;
      if (UnreadByOtherEnd(peers.fd(i)) > 0) ++unread;
    }
    stalled = unread;
    const int64_t read = peers.ReadByServer();
    if (read != lastRead) {
      lastRead = read;
      still = std::chrono::steady_clock::now();
      return false;
    }
    if (std::chrono::steady_clock::now() - still < 1s) return false;
    if (unread == 0) return sending == 0;
    return home_.Report().find(full) != std::string::npos;
  }, 180s)) << home_.Report();
  const int64_t most = growth->Most();
  std::fprintf(stderr, "%s: the server grew by at most %lld bytes; %zu of %zu peers held back\n", c.name.c_str(),
               (long long)most, stalled, peers.size());
  if (c.heldBack) {
    EXPECT_GT(stalled, 0u) << "the server read all that its peers sent";
  }
  // Sanitizer builds keep freed blocks resident (quarantine) and add shadow
  // memory in proportion: there the server's own count shows the bound.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The room, what the allocator keeps of freed messages in its arenas (up
  // to twice as much again), and each stalled run's request and answer with
  // the engine's copies of them: far below what the peers sent.
  EXPECT_LT(most, 3 * kRoom + kWorkers * 6 * kMessage + (16 << 20)) << "the server grew by " << most << " bytes";
#endif
  const std::string log = home_.Report();
  const size_t at = log.find("messages held from peers hold ");
  ASSERT_NE(at, std::string::npos) << log;
  // Peers' bytes are read only into the room; the runs under way add their
  // cards' data and their answers to it without waiting (they are made
  // already): at most two messages a worker above it.
  EXPECT_LE(std::stoll(log.substr(at + 30)), kRoom + kWorkers * 2 * kMessage) << log;
  peers.End();
  const std::string again = "messages held from peers have room again";
  EXPECT_TRUE(WaitFor([&] {
    const std::string now = home_.Report();
    return Count(now, again) == Count(now, full);
  }, 60s)) << home_.Report();
  if (!c.heldBack) return;
  // Each spell's end says how it went: the peer waited, none was reset.
  const std::string ended = home_.Report();
  for (size_t at = ended.find(again); at != std::string::npos; at = ended.find(again, at + 1)) {
    const std::string line = ended.substr(at, ended.find('\n', at) - at);
    long long waited = -1, reset = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + again.size(), "; %lld connections waited, %lld were reset", &waited, &reset), 2)
        << line;
    EXPECT_EQ(reset, 0) << line;
    EXPECT_GT(waited, 0) << line;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, HeldRoomInLauncher,
    ::testing::Values(HoldCase{"exclusive", "-MODE S -LSN 120", 24, 1, false},
                      HoldCase{"shared", "-MODE S -CCON S -LSN 120", 1, 32, true},
                      HoldCase{"client", "-MODE C -LSN 120", 1, 32, true}),
    [](const ::testing::TestParamInfo<HoldCase>& info) { return info.param.name; });

// Reads until n bytes came, the peer closed, or the limit passed.
std::string ReadWithin(int fd, size_t n, std::chrono::seconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (out.size() < n) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    struct pollfd pfd = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, int(left.count())) <= 0) break;
    const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) break;
    out.append(buf, size_t(r));
  }
  return out;
}

// One peer fills the room with a message it never finishes. Peers of the same
// watch and of another still have their messages read and answered at once:
// within their share of the room they never wait for one that holds more
// than its own, which yields its message (its connection is reset).
TEST_F(SocketWatchInLauncher, APeerHoldingTheRoomKeepsNoOtherConnectionOrWatchWaiting) {
  constexpr int64_t kRoom = (4 << 20) + (64 << 10);
  home_.SetEnv("ZN_SOCKET_MAX_MESSAGE_BYTES", std::to_string(4 * kRoom));
  home_.SetEnv("ZN_SOCKET_MAX_HELD_BYTES", std::to_string(kRoom));
  const std::string trace = home_ / "hostile.trace";
  const int ports[2] = {FreePort(), FreePort()};
  Start({ReplyWatch(Address(ports[0]) + " -MODE S -LSN 120 -TE " + trace, Address(ports[0])),
         ReplyWatch(Address(ports[1]) + " -MODE S -LSN 120", Address(ports[1]))});
  // Its message's pieces double from 64 KiB: 4 MiB of the room are taken
  // (with the room for the message's records, all but 64 KiB less that) once
  // this much of it came.
  const std::string part = Sized(std::string(size_t(2 * kRoom), 'h')).substr(0, size_t((4 << 20) - 100));
  Fd hostile = ConnectRetry("127.0.0.1", ports[0]);
  ASSERT_GE(hostile.get(), 0);
  WriteAll(hostile.get(), part);
  ASSERT_TRUE(WaitFor([&] { return AllReadByOtherEnd(hostile.get()); }, 60s)) << "the server never read the hostile peer";
  // Each message needs more than the room has free.
  const std::string body(300000, 'w');
  std::vector<Fd> others;
  const auto start = std::chrono::steady_clock::now();
  for (int port : {ports[1], ports[0]}) {
    others.push_back(ConnectRetry("127.0.0.1", port));
    ASSERT_GE(others.back().get(), 0);
    WriteAll(others.back().get(), Sized(body));
  }
  for (size_t i = 0; i < others.size(); ++i) {
    EXPECT_EQ(ReadWithin(others[i].get(), 4 + 3 + body.size(), 60s), Sized("re:" + body)) << "peer " << i;
  }
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "held room: the other peers were answered after %.2f s\n", took);
  // The one that held the room was reset, and its trace says why.
  EXPECT_TRUE(WaitFor([&] {
    char b;
    const ssize_t r = recv(hostile.get(), &b, 1, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }, 30s));
  EXPECT_NE(ReadFile(trace).find("holds more than its share of the room"), std::string::npos) << ReadFile(trace);
}

// How peers reach a watch whose events are dropped: one message on each of
// many connections (exclusive), or many messages on one (shared mode).
struct DropCase {
  std::string name, options;
  int connections, messagesEach;
  size_t messageBytes;
};

class DroppedEventsInLauncher : public SocketWatchInLauncher, public ::testing::WithParamInterface<DropCase> {};

// A watch that runs once drops every event after its first. Each dropped
// event's message goes back to the room at once (and an exclusive
// connection is let go): peers that send such a watch far more than the
// room holds never fill it for good, and another watch's peer is still
// answered.
TEST_P(DroppedEventsInLauncher, GiveTheirRoomAndConnectionBack) {
  const DropCase& c = GetParam();
  constexpr int64_t kRoom = 1 << 20;
  home_.SetEnv("ZN_SOCKET_MAX_HELD_BYTES", std::to_string(kRoom));
  const int ports[2] = {FreePort(), FreePort()};
  q::Watch once = ReplyWatch(Address(ports[0]) + " " + c.options, Address(ports[0]));
  once.tt.on = 1;
  once.tt.options = 0x1;  // runs once only
  Start({once, ReplyWatch(Address(ports[1]) + " -MODE S -LSN 120", Address(ports[1]))});
  // The watch's one run: answered, or the connection closed when its clock
  // ran the watch first. Every event after it is dropped.
  {
    Fd first = ConnectRetry("127.0.0.1", ports[0]);
    ASSERT_GE(first.get(), 0);
    WriteAll(first.get(), Sized("first"));
    const std::string got = ReadWithin(first.get(), 4 + 8, 60s);
    ASSERT_TRUE(got.empty() || got == Sized("re:first")) << got;
    ASSERT_TRUE(WaitFor([&] { return ReadWithin(first.get(), 1, 1s).empty(); }, 60s));
  }
  // Together about four times the room.
  const std::string body(c.messageBytes, 'd');
  const std::string frame = Sized(body);
  Senders peers;
  for (int i = 0; i < c.connections; ++i) {
    Fd fd = ConnectRetry("127.0.0.1", ports[0]);
    ASSERT_GE(fd.get(), 0);
    peers.Add(std::move(fd), &frame, c.messagesEach);
    const int last = peers.fd(peers.size() - 1);
    // The server reads them whole; the watch runs none of them, so they
    // must give their room back for the next to be read.
    ASSERT_TRUE(WaitFor([&] { return peers.Done(peers.size() - 1) && AllReadByOtherEnd(last); }, 60s))
        << "connection " << i << " was never read whole\n" << home_.Report();
  }
  if (c.connections > 1) {
    // Each connection is closed by the server, unanswered.
    for (size_t i = 0; i < peers.size(); ++i)
      EXPECT_EQ(ReadWithin(peers.fd(i), 1, 60s), "") << "connection " << i << "\n" << home_.Report();
  }
  Fd other = ConnectRetry("127.0.0.1", ports[1]);
  ASSERT_GE(other.get(), 0);
  WriteAll(other.get(), Sized("still"));
  EXPECT_EQ(ReadWithin(other.get(), 4 + 8, 60s), Sized("re:still"));
  // Any spell of a full room has ended: the room emptied.
  const std::string full = " bytes (ZN_SOCKET_MAX_HELD_BYTES): more wait or are reset";
  const std::string again = "messages held from peers have room again";
  EXPECT_TRUE(WaitFor([&] {
    const std::string now = home_.Report();
    return Count(now, again) == Count(now, full);
  }, 60s)) << home_.Report();
}

INSTANTIATE_TEST_SUITE_P(Modes, DroppedEventsInLauncher,
                         ::testing::Values(DropCase{"exclusive", "-MODE S -LSN 120", 12, 1, (1 << 20) / 3},
                                           // Messages within the first piece a message takes, so
                                           // that none under way grows past the connection's share
                                           // (it would be reset while its own whole ones wait).
                                           DropCase{"shared", "-MODE S -CCON S -LSN 120", 1, 72, 60000}),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return info.param.name; });

// Peers that send a message each and never read the answer, far more of
// them than the server has workers and together far more than the room. The
// runs hand their answers over and end: no worker waits on such a peer, so
// a file watch and another socket watch are answered while the peers hold
// on; what the server holds for them (the messages its runs took, the
// answers not yet read) counts in the room, so it stops reading them and
// stays near the room.
TEST_F(SocketWatchInLauncher, PeersThatNeverReadHoldNoWorkerAndStayInTheRoom) {
  // Few workers keep the margin over the room small, and the peers send
  // more than four times the bound below: a server that let any kind of
  // byte it holds for them out of the room (a run's card data and the
  // messages it took, or the answers handed to the writer) grows past it.
  constexpr int64_t kMessage = 6 << 20, kRoom = 64 << 20, kWorkers = 2;
  constexpr int kPeers = 80;  // 480 MiB sent
  home_.WriteIni("MaxThreads=" + std::to_string(kWorkers) + "\n");
  home_.SetEnv("ZN_SOCKET_MAX_MESSAGE_BYTES", std::to_string(2 * kMessage));
  home_.SetEnv("ZN_SOCKET_MAX_HELD_BYTES", std::to_string(kRoom));
  const int ports[2] = {FreePort(), FreePort()};
  // The answers keep the card's default wait (-LSN 10,000,000 s).
  Start({ReplyWatch(Address(ports[0]) + " -MODE S -LSN 120", Address(ports[0])),
         ReplyWatch(Address(ports[1]) + " -MODE S -LSN 120", Address(ports[1])), LauncherHome::UpperWatch()});
  std::unique_ptr<GrowthSampler> growth = std::make_unique<GrowthSampler>(p_->pid());
  Senders peers;
  const std::string frame = Sized(std::string(size_t(kMessage), 'n'));
  for (int i = 0; i < kPeers; ++i) {
    Fd fd = ConnectRetry("127.0.0.1", ports[0]);
    ASSERT_GE(fd.get(), 0);
    peers.Add(std::move(fd), &frame, 1);
  }
  // Until more peers are answered in part than the server has workers (on
  // a server whose runs wait on them, never), and the server has read
  // nothing more of them for a second.
  int64_t lastRead = -1;
  auto still = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitFor([&] {
    size_t answered = 0;
    for (size_t i = 0; i < peers.size(); ++i) {
      long queued = 0;
      if (ioctl(peers.fd(i), FIONREAD, &queued) == 0 && queued > 0) ++answered;
    }
    const int64_t read = peers.ReadByServer();
    if (read != lastRead) {
      lastRead = read;
      still = std::chrono::steady_clock::now();
      return false;
    }
    return answered > size_t(kWorkers) && std::chrono::steady_clock::now() - still >= 1s;
  }, 120s)) << "the peers' runs never ended\n" << home_.Report();
  // While they hold on: another socket watch and a file watch are served.
  const auto start = std::chrono::steady_clock::now();
  Fd other = ConnectRetry("127.0.0.1", ports[1]);
  ASSERT_GE(other.get(), 0);
  WriteAll(other.get(), Sized("still"));
  EXPECT_EQ(ReadWithin(other.get(), 4 + 8, 60s), Sized("re:still"));
  WriteFile(home_ / "in/file.txt", "abc");
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/file.txt") == "ABC"; }, 60s)) << home_.Report();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const int64_t most = growth->Most();
  const int64_t read = peers.ReadByServer();
  std::fprintf(stderr, "peers that never read: the other watches were served in %.2f s; the server grew by at most "
               "%lld bytes and read %lld bytes for %lld sent\n", took, (long long)most, (long long)read,
               (long long)(kPeers * kMessage));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // The margin over the room is the runs under way, at most one a worker:
  // each adds its card's data and its answer to the room without waiting
  // (they are made already), and holds the engine's own copies of its
  // request and answer besides: four messages a worker. Blocks this large
  // go back to the system when freed. A server whose runs waited on these
  // peers grew to five times what they sent; one that left a run's bytes or
  // its handed answers out of the room grew by 120 to 150 MB here, past
  // this bound (112 MiB, a server that counts them all about 107 MB).
  EXPECT_LT(most, kRoom + kWorkers * 4 * kMessage) << "the server grew by " << most << " bytes";
#endif
  peers.End();
}

TEST_F(SocketWatchInLauncher, StopEndsAMapBlockedInARead) {
  // A watch started once by its time trigger whose map reads from a peer
  // that never sends; the read would wait two minutes.
  TcpServer silent;
  q::Watch w = ReplyWatch(Address(silent.port()) + " -LSN 120", "-HOST 127.0.0.1 -PORT 9");
  w.inputs[0].trigger = 0;
  w.tt.on = 1;
  w.tt.options = 1;  // once
  w.tt.interval = 1;
  w.tt.unit = 4;  // seconds
  Start({w});
  Fd c = silent.Accept();
  ASSERT_GE(c.get(), 0) << "the map never connected";
  // Stop only once the map's worker is shown waiting in its read: polling the
  // socket and the adapter's shutdown pipe with the card's two-minute limit.
  ASSERT_TRUE(WaitFor([&] {
    return SomeThreadBlocked(p_->pid(), "tavrinex", [](const BlockedCall& c) {
      if (c.nr == SYS_poll) return c.args[1] == 2 && c.args[2] >= 60000;
      return c.nr == SYS_ppoll && c.args[1] == 2;
    });
  }, 60s)) << "the map's worker never blocked in its read";
  auto stop = std::chrono::steady_clock::now();
  p_->Signal(SIGUSR1);
  // The read ends and the map lets its connection go (ReadAll gives up
  // after 10 s, long before the read's own two minutes).
  EXPECT_EQ(ReadAll(c.get()), "");
  double released = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
  auto r = p_->Wait(100s);
  double ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
  p_.reset();
  EXPECT_EQ(r.exit_code, 0) << home_.Report();
  EXPECT_LT(released, 10) << "the stop waited for the read's time-out";
  std::fprintf(stderr, "stop: connection released after %.2f s, launcher ended after %.2f s\n", released, ended);
}

// A file watch whose map writes its input to a file and sends it to a peer
// through a socket output card with OnFailure Rollback: the message waits
// for the run's end and goes only once the file is in place, so a run whose
// file cannot be placed (a folder stands at its name) sends nothing, and the
// next input's message arrives once, after its file.
TEST(SocketOutputInLauncher, AHeldMessageGoesOnlyOnceTheRunsFilesStand) {
  TcpServer peer;
  std::string received;
  std::atomic<bool> stopped{false};
  std::thread collect([&] {
    // Every connection the adapter makes, read to its end, however long the
    // server takes to start and run (a sanitizer build on a loaded machine
    // passes one Accept's 10 s): until an Accept begun after the server
    // stopped finds none waiting.
    for (;;) {
      const bool last = stopped;
      Fd c = peer.Accept();
      if (c.get() >= 0) {
        received += ReadAll(c.get());
      } else if (last) {
        return;
      }
    }
  });
  LauncherHome home;
  home.WriteIni();
  const std::string target = "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port()) + " -SIZED";
  WriteFile(home / "maps/send.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/data.txt\n  rule in(1)\nend\n"
            "output\n  name Peer\n  type 101\n  resource " + target + "\n  rule in(1)\nend\n");
  q::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/send.qmc";
  w.mapName = "send";
  w.inputs[0].rollback = 1;
  w.outputs[0].rollback = 1;
  q::OutputCard out;
  out.targetType = 101;
  out.target = target;
  out.rollback = 1;
  w.outputs.push_back(out);
  home.WriteSystem("a.qsl", {w});
  MakeDirs(home / "out/bad.txt");
  auto p = home.StartRunning();
  WriteFile(home / "in/bad.txt", "bad");
  const auto bound = ScaledForSanitizers(60s);
  const bool badEnded = WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") >= 1; }, bound);
  WriteFile(home / "in/good.txt", "good");
  const bool goodTaken = badEnded && WaitFor([&] { return !FileExists(home / "in/good.txt"); }, bound);
  home.StopCleanly(*p);
  stopped = true;
  collect.join();
  ASSERT_TRUE(badEnded) << home.Journal();
  ASSERT_TRUE(goodTaken) << home.Report();
  EXPECT_EQ(ReadFile(home / "in/bad.txt"), "bad");
  EXPECT_EQ(ReadFile(home / "out/good.txt"), "good");
  EXPECT_EQ(received, Sized("good")) << "a failed run's message went out";
}

// What the operator reads when a socket card or function is refused or
// fails: a watch whose trigger command a limit refuses names the option and
// its limit, as a map card with that command does; a rule's put() whose
// message is held for the run's end and then cannot be sent (a peer that
// never reads, so the send waits past its -LSN seconds) fails the run with
// the adapter's reason in its MAP ERROR block, not a bare return code.
TEST(SocketReasonsInLauncher, ARefusedTriggerAndAPutThatFailsAtTheRunsEndSayWhy) {
  LauncherHome home;
  home.WriteIni();
  TcpServer deaf;  // listens and never accepts: what is sent fills its window
  const std::string target = "-HOST 127.0.0.1 -PORT " + std::to_string(deaf.port()) + " -LSN 1";
  WriteFile(home / "maps/send.qmc",
            "QRXMAP 1\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/data.txt\n"
            "  rule concat(\"sent:\", put(\"SOCKET\", \"" + target + "\", in(1)))\nend\n");
  WriteFile(home / "maps/reply.qmc", kReplyMap);
  q::Watch send = LauncherHome::UpperWatch();
  send.mapFile = "maps/send.qmc";
  send.mapName = "send";
  send.inputs[0].rollback = 1;
  q::Watch refused = ReplyWatch("-HOST 127.0.0.1 -PORT 70000 -MODE S", "-PORT 1");
  home.WriteSystem("a.qsl", {send, refused});
  auto p = home.StartRunning();
  // A message far larger than the loopback's buffers of an unread socket.
  WriteFile(home / "in/a.part", std::string(size_t{16} << 20, 'a'));
  ASSERT_EQ(rename((home / "in/a.part").c_str(), (home / "in/a.txt").c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return home.Report().find("MAP ERROR") != std::string::npos; }, ScaledForSanitizers(60s)))
      << home.Report();
  home.StopCleanly(*p);
  const std::string refusal = "watch 2 (t4sockt trigger card 1): the adapter refused the watch: "
                              "The_command_line_is_invalid:_the_value_of_-PORT_is_not_a_whole_number_from_0_to_65535";
  EXPECT_NE(home.Report().find(refusal), std::string::npos) << home.Report();
  const std::string report = home.Report();
  const size_t block = report.find("MAP ERROR");
  ASSERT_NE(block, std::string::npos) << report;
  const std::string rest = report.substr(block, report.find("Audit", block) - block);
  EXPECT_NE(rest.find("Return code:         76"), std::string::npos) << rest;
  EXPECT_NE(rest.find("PUT function"), std::string::npos) << rest;
  EXPECT_NE(rest.find("Timeout_on_waiting_for_data_to_come"), std::string::npos) << rest;
  EXPECT_TRUE(FileExists(home / "in/a.txt"));
}

}  // namespace
}  // namespace qrx::test
