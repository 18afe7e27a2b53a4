// The four readers, the header discard and the collecting helpers, over a
// socket pair whose far end the test writes byte by byte: partial prefixes,
// stalls, half-closes, huge announced lengths, markers across the window.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "adapters/socket/tests/peer.h"
#include "sockt.h"
#include "tests/support/testenv.h"

extern "C" int ShutdownAdapter(EXITPARAM*);
extern "C" int InitializeAdapter(EXITPARAM*);

namespace sockt {
namespace {

using qrx::test::Sized;
using qrx::test::WriteAll;

class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ap_.conn->socketnum = sv[0];
    peer_ = sv[1];
  }
  void TearDown() override {
    close(ap_.conn->socketnum);
    if (peer_ >= 0) close(peer_);
  }
  // Takes the framing settings of a command line; the socket stays.
  void Use(const char* line) {
    AdapterParms fresh;
    ASSERT_EQ(ParseCommandLine(line, &fresh, 0, nullptr), 0) << line;
    CopySettings(fresh);
  }
  void CopySettings(const AdapterParms& f) {
    ap_.bSized = f.bSized; ap_.bISized = f.bISized; ap_.nFixedSize = f.nFixedSize; ap_.fEOF = f.fEOF;
    ap_.nEOMLen = f.nEOMLen; memcpy(ap_.szEOM, f.szEOM, sizeof ap_.szEOM); ap_.nWindowSize = f.nWindowSize;
    ap_.nHeaderLen = f.nHeaderLen; memcpy(ap_.szHeader, f.szHeader, sizeof ap_.szHeader);
    ap_.nConnMode = f.nConnMode;
  }
  // Reads one message; the text of it, or "<null:status>".
  std::string Read(int64_t seconds = 2) {
    int64_t budget[2] = {seconds, 0};
    SocketMessage* m = ReadMessage(&ap_, budget);
    status_ = budget[1];
    if (!m) return "<null:" + std::to_string(budget[1]) + ">";
    std::string s(m->data ? m->data : "", m->length);
    Delete(m);
    return s;
  }
  void HalfClose() { shutdown(peer_, SHUT_WR); }
  AdapterParms ap_;
  int peer_ = -1;
  int64_t status_ = 0;
};

// Each case: command line (port added), bytes from the peer, half-close after, expected messages.
struct Case {
  const char* options;
  std::string bytes;
  bool halfClose;
  std::vector<std::string> messages;
};

TEST_F(Framing, ReadersCutTheStreamIntoMessages) {
  const Case cases[] = {
      {"", Sized("hello"), false, {"hello"}},
      {"-ISIZED", Sized("hello", true), false, {"hello"}},
      {"", std::string(4, '\0'), false, {""}},
      {"-FIXED 4", "abcdef", true, {"abcd", "<null:3>"}},
      {"-EOM 0x0D0A", "ab\r\ncd\r\n", false, {"ab", "cd"}},
      {"-EOM 0x0D0A", "\r\nx", false, {std::string(1, '\0')}},
      {"-EOM 0x0D0A -WNDSIZE 4", "abcde\r\n", false, {"abcde"}},
      {"-EOM END -WNDSIZE 5", "0123456789ENDxy", false, {"0123456789"}},
      {"-EOF", "xyz", true, {"xyz"}},
      {"-EOF", "", true, {""}},
      {"-EOM 0x0D0A", "abc", true, {"<null:3>"}},
      {"", Sized("hello").substr(0, 6), true, {"<null:3>"}},
      {"-DHDR HDR", Sized("xxHDRbody"), false, {"body"}},
      {"-DHDR HDR", Sized("xxHDR") + Sized("HDR"), false, {"xxHDR", "HDR"}},
  };
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    std::string line = std::string("-PORT 1 ") + c.options;
    Use(line.c_str());
    WriteAll(peer_, c.bytes);
    if (c.halfClose) HalfClose();
    for (const std::string& want : c.messages) EXPECT_EQ(Read(), want) << c.options;
  }
}

// A peer that closes inside a message: the message is dropped (the read
// ends as closed), and the trace says so, also when it traces errors only.
// A close between messages is the ordinary end and says nothing.
TEST_F(Framing, MessagesCutShortAreDroppedWithAWordInTheTrace) {
  char dir[] = "/tmp/t4socktcutXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string path = std::string(dir) + "/cut.log";
  struct CutCase {
    const char* options;
    std::string bytes;
    const char* said;  // nullptr: nothing said
  } cases[] = {
      {"", Sized("hello").substr(0, 6), "after 2 of the 5 bytes of a length-prefixed message"},
      {"", Sized("hello").substr(0, 4), "after 0 of the 5 bytes of a length-prefixed message"},
      {"-TE", Sized("hello").substr(0, 2), "after 2 of the 4 bytes of a length prefix"},
      {"-FIXED 4", "ab", "after 2 of the 4 bytes of a fixed-size message"},
      {"-EOM 0x0D0A -WNDSIZE 4", "abcdefg", "before the end-of-message marker: the incomplete message of 7 bytes"},
      {"", "", nullptr},
      {"-FIXED 4", "", nullptr},
      {"-EOM END", "", nullptr},
  };
  for (const CutCase& c : cases) {
    TearDown();
    SetUp();
    std::string line = std::string("-PORT 1 ") + c.options;
    Use(line.c_str());
    ap_.bTraceErrorsOnly = std::string(c.options) == "-TE";
    ap_.pTrace = std::make_shared<Trace>();
    ASSERT_TRUE(ap_.pTrace->Open(path.c_str(), false));
    WriteAll(peer_, c.bytes);
    HalfClose();
    EXPECT_EQ(Read(), "<null:3>") << c.options;
    ap_.pTrace.reset();
    const std::string trace = qrx::test::ReadFile(path);
    if (c.said) EXPECT_NE(trace.find(c.said), std::string::npos) << c.options << "\n" << trace;
    else EXPECT_EQ(trace.find("Connection closed by the peer"), std::string::npos) << c.options << "\n" << trace;
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
}

TEST_F(Framing, IsizedPrefixBelowFourAndHugeLengthsAreRefused) {
  Use("-PORT 1 -ISIZED");
  WriteAll(peer_, std::string("\0\0\0\2", 4));
  EXPECT_EQ(Read(), "<null:9>");  // a prefix that cannot count itself, not a lack of memory
  Use("-PORT 1");
  WriteAll(peer_, std::string("\xff\xff\xff\xff", 4));
  EXPECT_EQ(Read(), "<null:6>");  // over the cap: never allocated as announced
}

TEST_F(Framing, PrefixArrivingByteByByteIsOneLength) {
  Use("-PORT 1");
  std::thread writer([&] {
    for (char c : Sized("slow")) {
      WriteAll(peer_, std::string(1, c));
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
  });
  EXPECT_EQ(Read(5), "slow");
  writer.join();
}

TEST_F(Framing, StalledPrefixIsWaitedForWithoutSpinning) {
  Use("-PORT 1");
  WriteAll(peer_, std::string("\0\0", 2));
  struct rusage before, after;
  getrusage(RUSAGE_THREAD, &before);
  EXPECT_EQ(Read(2), "<null:1>");
  getrusage(RUSAGE_THREAD, &after);
  double cpu = double(after.ru_utime.tv_sec - before.ru_utime.tv_sec + after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
               double(after.ru_utime.tv_usec - before.ru_utime.tv_usec + after.ru_stime.tv_usec -
                      before.ru_stime.tv_usec) / 1e6;
  EXPECT_LT(cpu, 0.5);  // the two seconds were spent waiting, not peeking
}

TEST_F(Framing, SharedConnectionResumesAMessageAfterATimeOut) {
  Use("-PORT 1 -CCON S");
  std::string frame = Sized("resumed");
  WriteAll(peer_, frame.substr(0, 2));
  EXPECT_EQ(Read(1), "<null:1>");
  WriteAll(peer_, frame.substr(2, 5));
  EXPECT_EQ(Read(1), "<null:1>");
  EXPECT_EQ(ap_.bPartial, 1);
  WriteAll(peer_, frame.substr(7));
  EXPECT_EQ(Read(1), "resumed");

  Use("-PORT 1 -CCON S -EOM 0x0D0A");
  WriteAll(peer_, "par");
  EXPECT_EQ(Read(1), "<null:1>");
  WriteAll(peer_, "tial\r\n");
  EXPECT_EQ(Read(1), "partial");
}

TEST_F(Framing, ShutdownWakesABlockedReader) {
  Use("-PORT 1");
  // The shutdown comes once this thread is shown waiting in its read.
  const int reader = gettid();
  std::chrono::steady_clock::time_point stopped;
  std::thread stopper([&] {
    EXPECT_TRUE(qrx::test::WaitBlockedIn(getpid(), reader, {SYS_poll, SYS_ppoll}));
    stopped = std::chrono::steady_clock::now();
    ShutdownAdapter(nullptr);
  });
  EXPECT_EQ(Read(30), "<null:2>");
  auto ended = std::chrono::steady_clock::now();
  stopper.join();
  // Ended by the shutdown, long before the read's own 30 s.
  EXPECT_LT(ended - stopped, std::chrono::seconds(10));
  InitializeAdapter(nullptr);  // idle again: the pipe is drained
}

TEST(Collecting, GlueAndCheckForMarker) {
  ResultBuffer b;
  SocketMessage m;
  char text[] = "abc";
  m.data = text;
  m.length = 3;
  ASSERT_EQ(GlueMessageToBuffer(&b, &m, 0), 0);
  ASSERT_EQ(GlueMessageToBuffer(&b, &m, 0), 0);
  EXPECT_EQ(std::string(b.data, b.used), "abcabc");
  std::free(b.data);

  AdapterParms ap;
  memcpy(ap.szEOM, "\r\n", 2);
  ap.nEOMLen = 2;
  int64_t pos = 0;
  EXPECT_EQ(CheckForEOM(&ap, "a", 1, &pos), -1);
  EXPECT_EQ(pos, 0);
  EXPECT_EQ(CheckForEOM(&ap, "abc", 3, &pos), -1);
  EXPECT_EQ(pos, 1);
  EXPECT_EQ(CheckForEOM(&ap, "abc\r\n", 5, &pos), 3);
}

}  // namespace

}  // namespace sockt
