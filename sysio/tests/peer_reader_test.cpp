// The bounded reader against a peer on the other end of a socket pair: each
// cap ends a reply that passes it and names its setting, a peer that keeps
// sending within every other bound still meets the reply's deadline, and a
// stop (flag or wake descriptor) ends a wait at once.
#include "sysio/peer_reader.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace sysio {
namespace {

using namespace std::chrono_literals;

class Pair {
 public:
  Pair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd_), 0); }
  ~Pair() {
    for (int fd : fd_)
      if (fd >= 0) close(fd);
  }
  int ours() const { return fd_[0]; }
  void Send(const std::string& s) { ASSERT_EQ(write(fd_[1], s.data(), s.size()), ssize_t(s.size())); }
  void Close() {
    close(fd_[1]);
    fd_[1] = -1;
  }

 private:
  int fd_[2] = {-1, -1};
};

ReplyLimits Limits() {
  ReplyLimits l;
  l.maxLineBytes = 16;
  l.maxLines = 3;
  l.maxBytes = 40;
  l.deadline = 2s;
  l.lineSetting = "LINE_SETTING";
  l.linesSetting = "LINES_SETTING";
  l.bytesSetting = "BYTES_SETTING";
  l.deadlineSetting = "TIME_SETTING";
  return l;
}

TEST(LineReader, LinesWithEitherEndAndTheEndOfTheConnection) {
  Pair p;
  LineReader r(p.ours(), Limits());
  p.Send("one\r\ntwo\nthree-exactly-16\r\n");
  p.Close();
  std::string line;
  for (const char* want : {"one", "two", "three-exactly-16"}) {
    ASSERT_EQ(r.ReadLine(line), ReadStatus::kOk);
    EXPECT_EQ(line, want);
  }
  EXPECT_EQ(r.ReadLine(line), ReadStatus::kEnd);
}

struct CapCase {
  const char* name;
  std::string bytes;
  int goodLines;
  ReadStatus status;
  const char* setting;
};

TEST(LineReader, EachCapEndsTheReplyAndNamesItsSetting) {
  const CapCase cases[] = {
      {"line without end", std::string(17, 'x'), 0, ReadStatus::kLineTooLong, "LINE_SETTING"},
      {"long line ended", "ok\n" + std::string(17, 'y') + "\n", 1, ReadStatus::kLineTooLong, "LINE_SETTING"},
      {"fourth line", "a\nb\nc\nd\n", 3, ReadStatus::kTooManyLines, "LINES_SETTING"},
      {"many bytes", "0123456789abcde\n0123456789abcde\n0123456789\n", 2, ReadStatus::kTooLarge, "BYTES_SETTING"},
  };
  for (const CapCase& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    LineReader r(p.ours(), Limits());
    p.Send(c.bytes);  // the peer stays connected: only the cap can end the read
    std::string line;
    for (int i = 0; i < c.goodLines; ++i) ASSERT_EQ(r.ReadLine(line), ReadStatus::kOk);
    const ReadStatus s = r.ReadLine(line);
    EXPECT_EQ(s, c.status);
    EXPECT_NE(r.Explain(s).find(c.setting), std::string::npos) << r.Explain(s);
  }
}

TEST(LineReader, ANewReplyStartsItsCountsAfresh) {
  Pair p;
  LineReader r(p.ours(), Limits());
  std::string line;
  for (int reply = 0; reply < 3; ++reply) {
    r.BeginReply();
    p.Send("a\nb\nc\n");
    for (int i = 0; i < 3; ++i) ASSERT_EQ(r.ReadLine(line), ReadStatus::kOk);
  }
}

// A peer that sends one short line after another, each within every cap but
// the reply's deadline, is ended by the deadline.
TEST(LineReader, APeerThatNeverEndsItsReplyMeetsTheDeadline) {
  Pair p;
  ReplyLimits l = Limits();
  l.maxLines = 0;
  l.maxBytes = 0;
  l.deadline = 300ms;
  LineReader r(p.ours(), l);
  std::atomic<bool> done{false};
  std::thread peer([&] {
    while (!done) {
      p.Send("220-hello\r\n");
      std::this_thread::sleep_for(5ms);  // the peer's pace, not a wait of the test
    }
  });
  const auto start = Clock::now();
  std::string line;
  ReadStatus s;
  while ((s = r.ReadLine(line)) == ReadStatus::kOk) {
  }
  done = true;
  peer.join();
  EXPECT_EQ(s, ReadStatus::kTimeout);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_NE(r.Explain(s).find("TIME_SETTING"), std::string::npos);
}

TEST(LineReader, AStopEndsAWaitForASilentPeer) {
  for (bool viaFd : {false, true}) {
    SCOPED_TRACE(viaFd ? "wake descriptor" : "stop question");
    Pair p;
    ReplyLimits l = Limits();
    l.deadline = 0ms;  // nothing but the stop ends this wait
    std::atomic<bool> stop{false};
    const int wake = eventfd(0, EFD_CLOEXEC);
    StopSignal signal;
    if (viaFd) signal.wakeFd = wake;
    else signal.stopping = [&] { return stop.load(); };
    LineReader r(p.ours(), l, signal);
    std::atomic<bool> returned{false};
    ReadStatus s = ReadStatus::kOk;
    std::thread reader([&] {
      std::string line;
      s = r.ReadLine(line);
      returned = true;
    });
    EXPECT_FALSE(returned.load());
    stop = true;
    const uint64_t one = 1;
    ASSERT_EQ(write(wake, &one, sizeof one), ssize_t(sizeof one));
    reader.join();
    EXPECT_EQ(s, ReadStatus::kStopped);
    close(wake);
  }
}

TEST(LineReader, ExactBlocksAndReleaseKeepsUnreadBytes) {
  Pair p;
  ReplyLimits l = Limits();
  l.maxBytes = 0;
  LineReader r(p.ours(), l);
  p.Send("headbody-and-more");
  char head[4];
  ASSERT_EQ(r.ReadExact(head, 4), ReadStatus::kOk);
  EXPECT_EQ(std::string(head, 4), "head");
  r.Release();  // bytes still buffered: kept
  char rest[13];
  ASSERT_EQ(r.ReadExact(rest, 13), ReadStatus::kOk);
  EXPECT_EQ(std::string(rest, 13), "body-and-more");
  r.Release();
  EXPECT_EQ(r.Buffered(), 0u);
  p.Send("x");
  char x;
  EXPECT_EQ(r.ReadExact(&x, 1), ReadStatus::kOk);
  EXPECT_EQ(x, 'x');
}

// One wait for a thread that reads requests and flushes a send queue: it
// tells data, room to write and a nudge apart, asks for room only when told
// to, and a stop outranks them all.
TEST(WaitReady, SaysWhichCameOrThatNothingDid) {
  struct Case {
    const char* name;
    bool data, fullSendBuffer, wantWrite, nudge, stop;
    ReadStatus want;
    Ready ready;
  };
  const Case cases[] = {
      {"nothing", false, false, false, false, false, ReadStatus::kTimeout, {}},
      {"room asked for", false, false, true, false, false, ReadStatus::kOk, {false, true, false}},
      {"no room", false, true, true, false, false, ReadStatus::kTimeout, {}},
      {"data", true, true, true, false, false, ReadStatus::kOk, {true, false, false}},
      {"nudge", false, false, false, true, false, ReadStatus::kOk, {false, false, true}},
      {"stop", true, false, true, true, true, ReadStatus::kStopped, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    if (c.fullSendBuffer) {
      const std::string block(4096, 'x');
      while (send(p.ours(), block.data(), block.size(), MSG_DONTWAIT) > 0) {
      }
    }
    if (c.data) p.Send("r");
    const int nudge = eventfd(0, EFD_CLOEXEC), wake = eventfd(0, EFD_CLOEXEC);
    const uint64_t one = 1;
    if (c.nudge) {
      ASSERT_EQ(write(nudge, &one, sizeof one), ssize_t(sizeof one));
    }
    if (c.stop) {
      ASSERT_EQ(write(wake, &one, sizeof one), ssize_t(sizeof one));
    }
    StopSignal signal;
    signal.wakeFd = wake;
    Ready ready;
    ready.readable = ready.writable = ready.nudged = true;  // must be overwritten
    EXPECT_EQ(WaitReady(p.ours(), c.wantWrite, nudge, Clock::now() + 50ms, signal, &ready), c.want);
    if (c.want == ReadStatus::kOk) {
      EXPECT_EQ(ready.readable, c.ready.readable);
      EXPECT_EQ(ready.writable, c.ready.writable);
      EXPECT_EQ(ready.nudged, c.ready.nudged);
    }
    close(nudge);
    close(wake);
  }
}

TEST(Setting, OnlyWholePositiveNumbersCount) {
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {{"25", 25}, {"0", 7}, {"-3", 7}, {"12x", 7}, {"", 7}, {"99999999999999999999", 7}};
  for (const auto& c : cases) {
    setenv("SYSIO_TEST_SETTING", c.text, 1);
    EXPECT_EQ(Setting("SYSIO_TEST_SETTING", 7), c.want) << c.text;
  }
  unsetenv("SYSIO_TEST_SETTING");
}

}  // namespace
}  // namespace sysio
