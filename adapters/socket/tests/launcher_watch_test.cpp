// Socket watches written into launcher system files and served by the real
// launcher: the resource manager starts the listener, a peer's message
// becomes an event of the watch, the triggered map reads it through its
// socket card and its answer (an output card to the listener's address,
// which reuses the event's connection) arrives on the same connection.
// Server mode exclusive and shared, client mode reconnecting, and a stop
// that ends a map's blocked read instead of waiting for its time-out.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adapters/socket/tests/peer.h"
#include "tests/support/launcher/launcher_home.h"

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
  EXPECT_NE(journal.find("LaunchAdapter watch=0 card=0 source=" + cmd + "\\s-MEM\\s0x"), std::string::npos);
  EXPECT_NE(journal.find("RMAddPendingEntry watch=0 type=101"), std::string::npos);
  // Once stopped, the listener is gone.
  home_.StopCleanly(*p_);
  p_.reset();
  EXPECT_LT(ConnectTo("127.0.0.1", port).get(), 0);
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

TEST_F(SocketWatchInLauncher, ConnectionsOverTheBoundAreRefusedAndSaidOncePerSpell) {
  home_.SetEnv("ZN_SOCKET_MAX_CONNECTIONS", "2");
  int port = FreePort();
  Start({ReplyWatch(Address(port) + " -MODE S -LSN 60", Address(port))});
  // The server ended the connection (a reset or a close) within the limit.
  auto ended = [](int fd, int ms) {
    struct pollfd pfd = {fd, POLLIN, 0};
    char c;
    return poll(&pfd, 1, ms) > 0 && recv(fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) <= 0;
  };
  std::vector<Fd> idle;
  for (int i = 0; i < 2; ++i) idle.push_back(ConnectRetry("127.0.0.1", port));
  for (int i = 0; i < 3; ++i) {
    Fd over = ConnectTo("127.0.0.1", port);
    ASSERT_GE(over.get(), 0);
    EXPECT_TRUE(ended(over.get(), 20000)) << "connection " << i << " over the bound was taken";
  }
  const std::string where = "watch 1 (t4sockt trigger card 1): ";
  const std::string full = "warning: " + where + "holds 2 connections at once (ZN_SOCKET_MAX_CONNECTIONS)";
  EXPECT_TRUE(WaitFor([&] { return home_.Report().find(full) != std::string::npos; }, 30s)) << home_.Report();
  // A peer that goes gives its slot back; the next is served end to end.
  idle.pop_back();
  Fd client;
  ASSERT_TRUE(WaitFor([&] {
    client = ConnectTo("127.0.0.1", port);
    if (client.get() < 0) return false;
    WriteAll(client.get(), Sized("room"));
    return !ended(client.get(), 1000);
  }, 30s));
  EXPECT_EQ(ReadN(client.get(), 4 + 7), Sized("re:room"));
  const std::string again = where + "takes new connections again; ";
  EXPECT_TRUE(WaitFor([&] { return home_.Report().find(again) != std::string::npos; }, 30s)) << home_.Report();
  const std::string log = home_.Report();
  EXPECT_EQ(log.find(full), log.rfind(full)) << log;
}

// The launcher's resident memory in bytes.
int64_t ResidentBytes(pid_t pid) {
  long long pages = 0, resident = 0;
  if (std::sscanf(ReadFile("/proc/" + std::to_string(pid) + "/statm").c_str(), "%lld %lld", &pages, &resident) != 2)
    return -1;
  return resident * sysconf(_SC_PAGESIZE);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Peers on two watches each send all but the last bytes of a message just
// under the message limit and keep their connections: what the server holds
// of such messages stays within its one room across the watches (by its own
// count, and in its memory), the report says so once per spell, and a peer
// with a whole message is served once the others end.
TEST_F(SocketWatchInLauncher, MessagesNotYetWholeHoldABoundedRoomAcrossTheServer) {
  constexpr int64_t kMessageLimit = 1 << 20, kHeld = 3 << 20, kPeers = 16;
  home_.SetEnv("ZN_SOCKET_MAX_MESSAGE_BYTES", std::to_string(kMessageLimit));
  home_.SetEnv("ZN_SOCKET_MAX_HELD_BYTES", std::to_string(kHeld));
  const int ports[2] = {FreePort(), FreePort()};
  Start({ReplyWatch(Address(ports[0]) + " -MODE S -LSN 120", Address(ports[0])),
         ReplyWatch(Address(ports[1]) + " -MODE S -LSN 120", Address(ports[1]))});
  ASSERT_GE(ConnectRetry("127.0.0.1", ports[1]).get(), 0);
  const int64_t before = ResidentBytes(p_->pid());
  // The most the server's resident memory grew, sampled until the test ends.
  std::atomic<int64_t> most{0};
  std::atomic<bool> sampling{true};
  std::thread sampler([&] {
    while (sampling.load()) {
      const int64_t grown = ResidentBytes(p_->pid()) - before;
      if (grown > most.load()) most = grown;
      std::this_thread::sleep_for(5ms);
    }
  });
  struct Join {
    std::atomic<bool>& flag;
    std::thread& t;
    ~Join() {
      flag = false;
      t.join();
    }
  } joinSampler{sampling, sampler};
  const std::string cut = Sized(std::string(size_t(kMessageLimit - 8), 'h')).substr(0, size_t(kMessageLimit - 16));
  // The peers send from threads of their own: the server may stop reading them.
  struct Peers {
    std::vector<Fd> fds;
    std::vector<std::thread> senders;
    void End() {
      for (Fd& c : fds) (void)shutdown(c.get(), SHUT_RDWR);
      for (std::thread& t : senders) t.join();
      senders.clear();
      fds.clear();
    }
    ~Peers() { End(); }
  } hostile;
  for (int i = 0; i < kPeers; ++i) {
    hostile.fds.push_back(ConnectRetry("127.0.0.1", ports[i % 2]));
    ASSERT_GE(hostile.fds.back().get(), 0);
    hostile.senders.emplace_back([fd = hostile.fds.back().get(), &cut] { WriteAll(fd, cut); });
  }
  // Until the server says its room is full, or holds far more than the room.
  const std::string full = " bytes (ZN_SOCKET_MAX_HELD_BYTES): more wait or are reset";
  const bool said = WaitFor([&] {
    return home_.Report().find(full) != std::string::npos || most.load() > kPeers * kMessageLimit * 3 / 4;
  }, 60s);
  // The server's own count, as the report gives it.
  const std::string log = home_.Report();
  const size_t at = log.find("messages not yet whole hold ");
  EXPECT_TRUE(said && at != std::string::npos) << "the server grew by " << most.load() << " bytes\n" << log;
  if (at != std::string::npos) {
    EXPECT_LE(std::stoll(log.substr(at + 28)), kHeld) << log;
  }
  // A message within the first piece of room waits for it, never reset; it
  // is served whole, mixed with nothing, once the others end.
  const std::string body(60000, 'w');
  Fd good = ConnectRetry("127.0.0.1", ports[0]);
  ASSERT_GE(good.get(), 0);
  WriteAll(good.get(), Sized(body));
  hostile.End();
  EXPECT_EQ(ReadN(good.get(), 4 + 3 + body.size()), Sized("re:" + body));
  sampling = false;
  // Resident memory stays near the room (the allocator keeps some of what
  // reset connections freed), far below what the peers sent. Sanitizer
  // builds keep freed blocks resident (quarantine) or add shadow memory in
  // proportion, so there the server's own count above shows the bound.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  EXPECT_LT(most.load(), 2 * kHeld + (2 << 20)) << "the server grew by " << most.load() << " bytes";
#endif
  std::fprintf(stderr, "held room: the server grew by at most %lld bytes with %lld peers\n", (long long)most.load(),
               (long long)kPeers);
  EXPECT_TRUE(WaitFor([&] { return home_.Report().find("messages not yet whole have room again") != std::string::npos; },
                      30s)) << home_.Report();
  // Said once per spell, with its end: not once per connection.
  const std::string after = home_.Report();
  EXPECT_EQ(Count(after, full), Count(after, "messages not yet whole have room again")) << after;
  EXPECT_LT(Count(after, full), size_t(kPeers) / 2) << after;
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
  std::thread collect([&] {
    // Every connection the adapter makes, read to its end.
    for (int i = 0; i < 2; ++i) {
      Fd c = peer.Accept();
      if (c.get() < 0) return;
      received += ReadAll(c.get());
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
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry") >= 1; }, 60s)) << home.Journal();
  WriteFile(home / "in/good.txt", "good");
  ASSERT_TRUE(WaitFor([&] { return !FileExists(home / "in/good.txt"); }, 60s)) << home.Report();
  home.StopCleanly(*p);
  collect.join();
  EXPECT_EQ(ReadFile(home / "in/bad.txt"), "bad");
  EXPECT_EQ(ReadFile(home / "out/good.txt"), "good");
  EXPECT_EQ(received, Sized("good")) << "a failed run's message went out";
}

}  // namespace
}  // namespace qrx::test
