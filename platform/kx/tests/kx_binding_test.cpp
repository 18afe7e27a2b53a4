// End-to-end tests of the queue manager through one set of bindings: built
// twice, against the client bindings (TCP) and against the server bindings
// (Unix socket, KX_TEST_LOCAL). Each test runs its own kxqmd.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/kx.h"
#include "tests/support/kx/kx_daemon.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

// One fixture name per binding, so the two test binaries register
// different test names.
#ifdef KX_TEST_LOCAL
#define KxTest KxServerBindingTest
#else
#define KxTest KxClientBindingTest
#endif

namespace {

using Clock = std::chrono::steady_clock;

struct Codes {
  KXLONG cc = -1, reason = -1;
};

struct Got {
  Codes codes;
  KXMD md = KXMD_DEFAULT;
  KXGMO gmo = KXGMO_DEFAULT;
  KXLONG length = -1;
  std::string data;
};

std::string Id(const std::string& text) {
  std::string id(24, '\0');
  std::memcpy(id.data(), text.data(), std::min<size_t>(24, text.size()));
  return id;
}

// Plain connect and open, usable where no test assertion may run (a forked
// child, a thread that outlives the daemon); 0 on failure.
KXHCONN ConnectTo(const std::string& qmgr, KXLONG* reason) {
  char name[KX_NAME_LENGTH] = {};
  std::memcpy(name, qmgr.data(), std::min(qmgr.size(), sizeof name));
  KXHCONN h = 0;
  KXLONG cc;
  KXCONN(name, &h, &cc, reason);
  return h;
}

KXHOBJ OpenOn(KXHCONN h, const std::string& queue, KXLONG options, const std::string& qmgr,
              KXLONG* reason) {
  KXOD od = KXOD_DEFAULT;
  std::memcpy(od.ObjectName, queue.data(), std::min(queue.size(), sizeof od.ObjectName));
  std::memcpy(od.ObjectQMgrName, qmgr.data(), std::min(qmgr.size(), sizeof od.ObjectQMgrName));
  KXHOBJ o = 0;
  KXLONG cc;
  KXOPEN(h, &od, options, &o, &cc, reason);
  return o;
}

// One get into a small buffer, for a forked child; returns the completion code.
KXLONG GetOne(KXHCONN c, KXHOBJ o, KXLONG options, KXLONG wait = 0) {
  KXMD md = KXMD_DEFAULT;
  KXGMO gmo = KXGMO_DEFAULT;
  gmo.Options = options;
  gmo.WaitInterval = wait;
  char buf[64];
  KXLONG len = 0, cc, reason;
  KXGET(c, o, &md, &gmo, sizeof buf, buf, &len, &cc, &reason);
  return cc;
}

class KxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(daemon_.Start());
    ASSERT_EQ(daemon_.Adm({"define", "QM1", "Q"}), 0);
    ASSERT_EQ(daemon_.Adm({"define", "QM1", "PQ", "persistence=1"}), 0);
  }
  void TearDown() override {
    for (KXHCONN& h : conns_)
      if (h) {
        KXLONG cc, reason;
        KXDISC(&h, &cc, &reason);
      }
    EXPECT_TRUE(daemon_.Stop());
  }

  KXHCONN Connect(const std::string& qmgr = "") {
    KXLONG reason = 0;
    KXHCONN h = ConnectTo(qmgr, &reason);
    EXPECT_NE(h, 0) << reason;
    conns_.push_back(h);
    return h;
  }

  KXHOBJ Open(KXHCONN h, const std::string& queue, KXLONG options, const std::string& qmgr = "") {
    KXLONG reason = 0;
    KXHOBJ o = OpenOn(h, queue, options, qmgr, &reason);
    EXPECT_NE(o, 0) << reason;
    return o;
  }

  Codes Put(KXHCONN h, KXHOBJ o, const std::string& data, KXLONG options = KXPMO_NO_SYNCPOINT,
            KXMD* md_io = nullptr) {
    KXMD md = KXMD_DEFAULT;
    if (!md_io) md_io = &md;
    KXPMO pmo = KXPMO_DEFAULT;
    pmo.Options = options;
    Codes c;
    KXPUT(h, o, md_io, &pmo, static_cast<KXLONG>(data.size()), data.data(), &c.cc, &c.reason);
    return c;
  }

  // A get with the adapter's usual settings; sel may carry selection fields.
  Got Get(KXHCONN h, KXHOBJ o, KXLONG options, KXLONG buffer = 65536, const KXMD* sel = nullptr,
          KXLONG match = KXMO_MATCH_MSG_ID | KXMO_MATCH_CORREL_ID, KXLONG wait = 0) {
    Got g;
    if (sel) g.md = *sel;
    g.md.Version = KXMD_VERSION_2;
    g.gmo.Version = 2;
    g.gmo.Options = options;
    g.gmo.MatchOptions = match;
    g.gmo.WaitInterval = wait;
    std::vector<char> buf(static_cast<size_t>(buffer) + 1);
    KXGET(h, o, &g.md, &g.gmo, buffer, buf.data(), &g.length, &g.codes.cc, &g.codes.reason);
    if (g.codes.cc != KXCC_FAILED) g.data.assign(buf.data(), static_cast<size_t>(g.gmo.ReturnedLength));
    return g;
  }

  KXLONG Depth(const std::string& queue) {
    KXHCONN h = Connect();
    KXHOBJ o = Open(h, queue, KXOO_INQUIRE);
    KXLONG sel = KXIA_CURRENT_Q_DEPTH, depth = -1, cc, reason;
    KXINQ(h, o, 1, &sel, 1, &depth, 0, nullptr, &cc, &reason);
    EXPECT_EQ(cc, KXCC_OK) << reason;
    KXCLOSE(h, &o, 0, &cc, &reason);
    return depth;
  }

  kxtest::Daemon daemon_;
  std::vector<KXHCONN> conns_;
};

TEST_F(KxTest, CommitMakesPutsVisibleAndBackoutReturnsGetsWithTheirCount) {
  KXHCONN a = Connect("QM1"), b = Connect();
  KXHOBJ out = Open(a, "Q", KXOO_OUTPUT);
  KXHOBJ in_b = Open(b, "Q", KXOO_INPUT_SHARED);
  ASSERT_EQ(Put(a, out, "one", KXPMO_SYNCPOINT).cc, KXCC_OK);
  ASSERT_EQ(Put(a, out, "two", KXPMO_SYNCPOINT).cc, KXCC_OK);
  EXPECT_EQ(Get(b, in_b, KXGMO_NO_SYNCPOINT).codes.reason, KXRC_NO_MSG_AVAILABLE);
  KXLONG cc, reason;
  KXCMIT(a, &cc, &reason);
  ASSERT_EQ(cc, KXCC_OK);

  Got g = Get(b, in_b, KXGMO_SYNCPOINT);
  ASSERT_EQ(g.codes.cc, KXCC_OK);
  EXPECT_EQ(g.data, "one");
  EXPECT_EQ(g.md.BackoutCount, 0);
  KXBACK(b, &cc, &reason);
  ASSERT_EQ(cc, KXCC_OK);
  g = Get(b, in_b, KXGMO_SYNCPOINT);
  EXPECT_EQ(g.data, "one");
  EXPECT_EQ(g.md.BackoutCount, 1);
  KXCMIT(b, &cc, &reason);
  EXPECT_EQ(Get(b, in_b, KXGMO_NO_SYNCPOINT).data, "two");
  EXPECT_EQ(Depth("Q"), 0);

  // A put backed out never shows.
  ASSERT_EQ(Put(a, out, "gone", KXPMO_SYNCPOINT).cc, KXCC_OK);
  KXBACK(a, &cc, &reason);
  EXPECT_EQ(Get(b, in_b, KXGMO_NO_SYNCPOINT).codes.reason, KXRC_NO_MSG_AVAILABLE);
}

TEST_F(KxTest, AClientThatVanishesHasItsWorkBackedOut) {
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "PQ", KXOO_OUTPUT);
  ASSERT_EQ(Put(h, out, "kept").cc, KXCC_OK);
  qrx::test::Process vanishing([] {
    // The child takes the message and a put under syncpoint, then dies.
    KXLONG cc, reason;
    KXHCONN c = ConnectTo("", &reason);
    KXHOBJ o = OpenOn(c, "PQ", KXOO_INPUT_SHARED | KXOO_OUTPUT, "", &reason);
    if (GetOne(c, o, KXGMO_SYNCPOINT) != KXCC_OK) return 1;
    KXMD pmd = KXMD_DEFAULT;
    KXPMO pmo = KXPMO_DEFAULT;
    pmo.Options = KXPMO_SYNCPOINT;
    KXPUT(c, o, &pmd, &pmo, 5, "ghost", &cc, &reason);
    return cc == KXCC_OK ? 0 : 1;
  });
  ASSERT_EQ(vanishing.Wait().exit_code, 0);
  KXHOBJ in = Open(h, "PQ", KXOO_INPUT_SHARED);
  // The daemon backs the child's work out once it sees the connection end.
  Got g = Get(h, in, KXGMO_WAIT | KXGMO_NO_SYNCPOINT, 65536, nullptr, 3, 5000);
  ASSERT_EQ(g.codes.cc, KXCC_OK) << g.codes.reason;
  EXPECT_EQ(g.data, "kept");
  EXPECT_EQ(g.md.BackoutCount, 1);
  EXPECT_EQ(Get(h, in, KXGMO_NO_SYNCPOINT).codes.reason, KXRC_NO_MSG_AVAILABLE);

  // A client killed while its get waits without limit: the daemon notices
  // during the wait and backs out what the client had taken.
  ASSERT_EQ(Put(h, out, "again").cc, KXCC_OK);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  qrx::test::Process waiting([&] {
    KXLONG reason;
    KXHCONN c = ConnectTo("", &reason);
    KXHOBJ o = OpenOn(c, "PQ", KXOO_INPUT_SHARED, "", &reason);
    GetOne(c, o, KXGMO_SYNCPOINT);
    ssize_t n = write(ready[1], "x", 1);
    (void)n;
    GetOne(c, o, KXGMO_SYNCPOINT | KXGMO_WAIT, KXWI_UNLIMITED);
    return 2;
  });
  const pid_t pid = waiting.pid();
  char x;
  ASSERT_EQ(read(ready[0], &x, 1), 1);
  close(ready[0]);
  close(ready[1]);
  // Kill once the child is shown waiting for the daemon's answer to its get.
  EXPECT_TRUE(qrx::test::WaitFor([&] {
    qrx::test::BlockedCall c;
    return qrx::test::ThreadBlockedCall(pid, pid, &c) &&
           (c.nr == SYS_read || c.nr == SYS_recvfrom || c.nr == SYS_recvmsg || c.nr == SYS_poll || c.nr == SYS_ppoll);
  }, std::chrono::seconds(60)));
  waiting.Kill();
  g = Get(h, in, KXGMO_WAIT | KXGMO_NO_SYNCPOINT, 65536, nullptr, 3, 5000);
  ASSERT_EQ(g.codes.cc, KXCC_OK) << g.codes.reason;
  EXPECT_EQ(g.data, "again");
  EXPECT_EQ(g.md.BackoutCount, 1);
}

TEST_F(KxTest, BrowseCursorAndGetsUnderIt) {
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "Q", KXOO_OUTPUT);
  for (const char* m : {"A", "B", "C"}) ASSERT_EQ(Put(h, out, m).cc, KXCC_OK);
  KXHOBJ q = Open(h, "Q", KXOO_BROWSE | KXOO_INPUT_SHARED);
  EXPECT_EQ(Get(h, q, KXGMO_BROWSE_NEXT).data, "A");  // no cursor yet: from the head
  EXPECT_EQ(Get(h, q, KXGMO_BROWSE_NEXT).data, "B");
  EXPECT_EQ(Get(h, q, KXGMO_BROWSE_MSG_UNDER_CURSOR).data, "B");
  EXPECT_EQ(Get(h, q, KXGMO_MSG_UNDER_CURSOR | KXGMO_NO_SYNCPOINT).data, "B");
  EXPECT_EQ(Get(h, q, KXGMO_MSG_UNDER_CURSOR).codes.reason, KXRC_NO_MSG_UNDER_CURSOR);
  EXPECT_EQ(Get(h, q, KXGMO_BROWSE_NEXT).data, "C");
  EXPECT_EQ(Get(h, q, KXGMO_BROWSE_NEXT).codes.reason, KXRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(Get(h, q, KXGMO_BROWSE_FIRST).data, "A");
  EXPECT_EQ(Depth("Q"), 2);

  // Under syncpoint the message under the cursor is reserved, and a back-out
  // returns it where it was.
  Got g = Get(h, q, KXGMO_MSG_UNDER_CURSOR | KXGMO_SYNCPOINT);
  EXPECT_EQ(g.data, "A");
  EXPECT_EQ(Get(h, q, KXGMO_BROWSE_FIRST).data, "C");
  KXLONG cc, reason;
  KXBACK(h, &cc, &reason);
  g = Get(h, q, KXGMO_BROWSE_MSG_UNDER_CURSOR);
  EXPECT_EQ(g.data, "C");
  g = Get(h, q, KXGMO_BROWSE_FIRST);
  EXPECT_EQ(g.data, "A");
  EXPECT_EQ(g.md.BackoutCount, 1);
  EXPECT_EQ(Get(h, q, KXGMO_BROWSE_MSG_UNDER_CURSOR).md.BackoutCount, 1);
  // Browsing needs the browse option, getting an input option.
  KXHOBJ only_out = Open(h, "Q", KXOO_OUTPUT);
  EXPECT_EQ(Get(h, only_out, KXGMO_BROWSE_FIRST).codes.reason, KXRC_NOT_OPEN_FOR_CALL);
}

TEST_F(KxTest, TruncationFailsWithoutMovingOrWarnsWhenAccepted) {
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "Q", KXOO_OUTPUT);
  std::string big(10000, 'x');
  big[9999] = 'z';
  ASSERT_EQ(Put(h, out, big).cc, KXCC_OK);
  ASSERT_EQ(Put(h, out, "next").cc, KXCC_OK);
  KXHOBJ q = Open(h, "Q", KXOO_BROWSE | KXOO_INPUT_SHARED);

  Got g = Get(h, q, KXGMO_BROWSE_NEXT, 4196);
  EXPECT_EQ(g.codes.cc, KXCC_FAILED);
  EXPECT_EQ(g.codes.reason, KXRC_TRUNCATED_MSG_FAILED);
  EXPECT_EQ(g.length, 10000);
  // The retry with the grown buffer gets the same message: nothing moved.
  g = Get(h, q, KXGMO_BROWSE_NEXT, 10000);
  EXPECT_EQ(g.codes.cc, KXCC_OK);
  EXPECT_EQ(g.data, big);

  g = Get(h, q, KXGMO_NO_SYNCPOINT, 4196);
  EXPECT_EQ(g.codes.reason, KXRC_TRUNCATED_MSG_FAILED);
  g = Get(h, q, KXGMO_NO_SYNCPOINT | KXGMO_ACCEPT_TRUNCATED_MSG, 4);
  EXPECT_EQ(g.codes.cc, KXCC_WARNING);
  EXPECT_EQ(g.codes.reason, KXRC_TRUNCATED_MSG_ACCEPTED);
  EXPECT_EQ(g.data, "xxxx");
  EXPECT_EQ(g.length, 10000);
  EXPECT_EQ(Get(h, q, KXGMO_NO_SYNCPOINT).data, "next");

  // A message of several megabytes travels in frames larger than the
  // socket buffers, both ways.
  std::string large(3 << 20, '\0');
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 4096);
  ASSERT_EQ(Put(h, out, large).cc, KXCC_OK);
  g = Get(h, q, KXGMO_NO_SYNCPOINT, static_cast<KXLONG>(large.size()));
  ASSERT_EQ(g.codes.cc, KXCC_OK) << g.codes.reason;
  EXPECT_TRUE(g.data == large);

  // Data is never converted: asking for another character set warns.
  ASSERT_EQ(Put(h, out, "as stored").cc, KXCC_OK);
  KXMD ask = KXMD_DEFAULT;
  ask.CodedCharSetId = 1208;
  g = Get(h, q, KXGMO_NO_SYNCPOINT | KXGMO_CONVERT, 100, &ask);
  EXPECT_EQ(g.codes.cc, KXCC_WARNING);
  EXPECT_EQ(g.codes.reason, KXRC_NOT_CONVERTED);
  EXPECT_EQ(g.data, "as stored");
}

TEST_F(KxTest, SelectionByIdsAndPriorityOrder) {
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "Q", KXOO_OUTPUT);
  struct {
    const char* data;
    const char* correl;
    KXLONG priority;
  } puts[] = {{"low-x", "X", 1}, {"low-y", "Y", 1}, {"high-y", "Y", 7}, {"mid-x", "X", 4}};
  std::string msgid_of_low_y;
  for (auto& p : puts) {
    KXMD md = KXMD_DEFAULT;
    md.Priority = p.priority;
    std::memcpy(md.CorrelId, Id(p.correl).data(), 24);
    ASSERT_EQ(Put(h, out, p.data, KXPMO_NO_SYNCPOINT, &md).cc, KXCC_OK);
    EXPECT_NE(std::string(reinterpret_cast<char*>(md.MsgId), 24), std::string(24, '\0'));
    if (std::string(p.data) == "low-y") msgid_of_low_y.assign(reinterpret_cast<char*>(md.MsgId), 24);
  }
  KXHOBJ in = Open(h, "Q", KXOO_INPUT_SHARED);
  KXMD sel = KXMD_DEFAULT;
  std::memcpy(sel.MsgId, msgid_of_low_y.data(), 24);
  EXPECT_EQ(Get(h, in, KXGMO_NO_SYNCPOINT, 100, &sel).data, "low-y");
  sel = KXMD_DEFAULT;
  std::memcpy(sel.CorrelId, Id("X").data(), 24);
  EXPECT_EQ(Get(h, in, KXGMO_NO_SYNCPOINT, 100, &sel).data, "mid-x");  // priority first
  EXPECT_EQ(Get(h, in, KXGMO_NO_SYNCPOINT, 100, &sel).data, "low-x");
  EXPECT_EQ(Get(h, in, KXGMO_NO_SYNCPOINT, 100, &sel).codes.reason, KXRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(Get(h, in, KXGMO_NO_SYNCPOINT).data, "high-y");  // zero ids match any
}

TEST_F(KxTest, WaitsEndWithAMessageOrAtTheirInterval) {
  KXHCONN h = Connect(), p = Connect();
  KXHOBJ in = Open(h, "Q", KXOO_INPUT_SHARED);
  auto t0 = Clock::now();
  Got g = Get(h, in, KXGMO_WAIT | KXGMO_NO_SYNCPOINT, 100, nullptr, 3, 300);
  EXPECT_EQ(g.codes.reason, KXRC_NO_MSG_AVAILABLE);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(280));

  KXHOBJ out = Open(p, "Q", KXOO_OUTPUT);
  std::thread putter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Put(p, out, "late", KXPMO_SYNCPOINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    KXLONG cc, reason;
    KXCMIT(p, &cc, &reason);  // the commit, not the put, wakes the waiter
  });
  g = Get(h, in, KXGMO_WAIT | KXGMO_NO_SYNCPOINT, 100, nullptr, 3, KXWI_UNLIMITED);
  putter.join();
  EXPECT_EQ(g.codes.cc, KXCC_OK);
  EXPECT_EQ(g.data, "late");
}

TEST_F(KxTest, GroupsAreGatedUntilCompleteAndReadInLogicalOrder) {
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "Q", KXOO_OUTPUT);
  KXHOBJ in = Open(h, "Q", KXOO_INPUT_SHARED | KXOO_BROWSE);
  ASSERT_EQ(Put(h, out, "loose").cc, KXCC_OK);
  const char* members[] = {"g1", "g2", "g3"};
  for (int i = 0; i < 3; ++i) {
    KXMD md = KXMD_DEFAULT;
    md.Version = KXMD_VERSION_2;
    md.MsgFlags = i == 2 ? KXMF_LAST_MSG_IN_GROUP : KXMF_MSG_IN_GROUP;
    ASSERT_EQ(Put(h, out, members[i], KXPMO_SYNCPOINT | KXPMO_LOGICAL_ORDER, &md).cc, KXCC_OK);
    EXPECT_EQ(md.MsgSeqNumber, i + 1);
    KXLONG cc, reason;
    if (i == 1) KXCMIT(h, &cc, &reason);  // two of three visible
  }
  const KXLONG group_opts = KXGMO_ALL_MSGS_AVAILABLE | KXGMO_LOGICAL_ORDER | KXGMO_NO_SYNCPOINT;
  // Only the loose message qualifies while the group is incomplete.
  EXPECT_EQ(Get(h, in, group_opts | KXGMO_BROWSE_FIRST).data, "loose");
  EXPECT_EQ(Get(h, in, group_opts | KXGMO_BROWSE_NEXT).codes.reason, KXRC_NO_MSG_AVAILABLE);
  KXLONG cc, reason;
  KXCMIT(h, &cc, &reason);
  EXPECT_EQ(Get(h, in, KXGMO_NO_SYNCPOINT).data, "loose");

  // A reader that backs out half-way through the group starts it again.
  Got first = Get(h, in, (group_opts & ~KXGMO_NO_SYNCPOINT) | KXGMO_SYNCPOINT);
  ASSERT_EQ(first.data, "g1");
  KXBACK(h, &cc, &reason);

  // A listener browses the whole group in logical order, then a reader
  // gathers it the way a reader of whole groups does.
  std::string browsed;
  for (KXLONG pos = KXGMO_BROWSE_FIRST;; pos = KXGMO_BROWSE_NEXT) {
    Got b = Get(h, in, group_opts | pos, 4, nullptr, KXMO_NONE);
    if (b.codes.cc == KXCC_FAILED) break;
    browsed += b.data + ",";
  }
  EXPECT_EQ(browsed, "g1,g2,g3,");
  // Browsing from the top again leaves the group a browse stands in.
  EXPECT_EQ(Get(h, in, group_opts | KXGMO_BROWSE_FIRST, 4, nullptr, KXMO_NONE).data, "g1");
  EXPECT_EQ(Get(h, in, group_opts | KXGMO_BROWSE_FIRST, 4, nullptr, KXMO_NONE).data, "g1");
  Got g = Get(h, in, group_opts);
  ASSERT_EQ(g.codes.cc, KXCC_OK);
  std::string gathered = g.data;
  KXLONG flags = g.md.MsgFlags;
  while (!(flags & KXMF_LAST_MSG_IN_GROUP)) {
    KXMD sel = g.md;
    std::memset(sel.MsgId, 0, 24);
    std::memset(sel.CorrelId, 0, 24);
    g = Get(h, in, group_opts, 65536, &sel, 7);
    ASSERT_EQ(g.codes.cc, KXCC_OK) << g.codes.reason;
    EXPECT_NE(g.md.MsgFlags & KXMF_MSG_IN_GROUP, 0);
    gathered += g.data;
    flags = g.md.MsgFlags;
  }
  EXPECT_EQ(gathered, "g1g2g3");
  EXPECT_EQ(g.md.MsgSeqNumber, 3);
  EXPECT_EQ(Depth("Q"), 0);

  // A browser whose next member is taken meanwhile moves on past the group.
  std::string gid;
  for (const char* m : {"x1", "x2", "x3"}) {
    KXMD md = KXMD_DEFAULT;
    md.Version = KXMD_VERSION_2;
    md.MsgFlags = std::string(m) == "x3" ? KXMF_LAST_MSG_IN_GROUP : KXMF_MSG_IN_GROUP;
    ASSERT_EQ(Put(h, out, m, KXPMO_NO_SYNCPOINT | KXPMO_LOGICAL_ORDER, &md).cc, KXCC_OK);
    gid.assign(reinterpret_cast<char*>(md.GroupId), 24);
  }
  ASSERT_EQ(Put(h, out, "after").cc, KXCC_OK);
  EXPECT_EQ(Get(h, in, group_opts | KXGMO_BROWSE_FIRST).data, "x1");
  KXMD second = KXMD_DEFAULT;
  second.Version = KXMD_VERSION_2;
  std::memcpy(second.GroupId, gid.data(), 24);
  second.MsgSeqNumber = 2;
  EXPECT_EQ(Get(h, in, KXGMO_NO_SYNCPOINT, 100, &second,
                KXMO_MATCH_GROUP_ID | KXMO_MATCH_MSG_SEQ_NUMBER).data,
            "x2");
  EXPECT_EQ(Get(h, in, group_opts | KXGMO_BROWSE_NEXT).data, "after");
}

TEST_F(KxTest, SegmentsReassembleOnlyWhenAllArePresent) {
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "Q", KXOO_OUTPUT);
  KXHOBJ in = Open(h, "Q", KXOO_INPUT_SHARED);
  std::string body;
  for (int i = 0; i < 10000; ++i) body += static_cast<char>('a' + i % 26);
  std::string first_msgid;
  for (int off = 0; off < 10000; off += 4000) {
    KXMD md = KXMD_DEFAULT;
    md.Version = KXMD_VERSION_2;
    md.MsgFlags = off + 4000 >= 10000 ? KXMF_LAST_SEGMENT : KXMF_SEGMENT;
    ASSERT_EQ(Put(h, out, body.substr(off, 4000), KXPMO_SYNCPOINT | KXPMO_LOGICAL_ORDER, &md).cc,
              KXCC_OK);
    EXPECT_EQ(md.Offset, off);
    if (off == 0) first_msgid.assign(reinterpret_cast<char*>(md.MsgId), 24);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(md.MsgId), 24), first_msgid);
    KXLONG cc, reason;
    if (off == 4000) KXCMIT(h, &cc, &reason);  // two of three visible
  }
  const KXLONG seg_opts = KXGMO_ALL_SEGMENTS_AVAILABLE | KXGMO_LOGICAL_ORDER | KXGMO_NO_SYNCPOINT;
  EXPECT_EQ(Get(h, in, seg_opts).codes.reason, KXRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(Get(h, in, KXGMO_COMPLETE_MSG | KXGMO_NO_SYNCPOINT).codes.reason, KXRC_NO_MSG_AVAILABLE);
  KXLONG cc, reason;
  KXCMIT(h, &cc, &reason);

  // Whole: one get, segment flags cleared.
  KXHCONN b = Connect();
  KXHOBJ browse = Open(b, "Q", KXOO_BROWSE);
  Got whole = Get(b, browse, KXGMO_COMPLETE_MSG | KXGMO_BROWSE_FIRST, 20000);
  ASSERT_EQ(whole.codes.cc, KXCC_OK);
  EXPECT_EQ(whole.data, body);
  EXPECT_EQ(whole.md.MsgFlags & (KXMF_SEGMENT | KXMF_LAST_SEGMENT), 0);

  // Piece by piece, matching on the first segment's identifiers.
  Got g = Get(h, in, seg_opts);
  ASSERT_EQ(g.codes.cc, KXCC_OK);
  std::string gathered = g.data;
  int pieces = 1;
  while (!(g.md.MsgFlags & KXMF_LAST_SEGMENT)) {
    KXMD sel = g.md;
    g = Get(h, in, seg_opts, 65536, &sel, 7);
    ASSERT_EQ(g.codes.cc, KXCC_OK) << g.codes.reason;
    EXPECT_NE(g.md.MsgFlags & KXMF_SEGMENT, 0);  // the last one is a segment too
    gathered += g.data;
    ++pieces;
  }
  EXPECT_EQ(pieces, 3);
  EXPECT_EQ(gathered, body);
}

TEST_F(KxTest, QueueAttributesRefusePuts) {
  ASSERT_EQ(daemon_.Adm({"define", "QM1", "SMALL", "maxdepth=1", "maxlength=10"}), 0);
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "SMALL", KXOO_OUTPUT);
  EXPECT_EQ(Put(h, out, "12345678901").reason, KXRC_MSG_TOO_BIG);
  KXMD md = KXMD_DEFAULT;
  KXLONG too_big_cc, too_big;
  KXPUT(h, out, &md, nullptr, 104857601, "x", &too_big_cc, &too_big);  // refused before sending
  EXPECT_EQ(too_big, KXRC_MSG_TOO_BIG);
  EXPECT_EQ(Put(h, out, "ok").cc, KXCC_OK);
  EXPECT_EQ(Put(h, out, "full").reason, KXRC_QUEUE_FULL);
  ASSERT_EQ(daemon_.Adm({"alter", "QM1", "Q", "put=inhibited"}), 0);
  KXHOBJ q = Open(h, "Q", KXOO_OUTPUT);
  Codes c = Put(h, q, "refused");
  EXPECT_EQ(c.cc, KXCC_FAILED);
  EXPECT_EQ(c.reason, KXRC_PUT_INHIBITED);
  ASSERT_EQ(daemon_.Adm({"alter", "QM1", "Q", "put=enabled", "get=inhibited"}), 0);
  EXPECT_EQ(Put(h, q, "accepted").cc, KXCC_OK);
  KXHOBJ in = Open(h, "Q", KXOO_INPUT_SHARED);
  EXPECT_EQ(Get(h, in, KXGMO_NO_SYNCPOINT).codes.reason, KXRC_GET_INHIBITED);
  // Unknown names.
  KXOD od = KXOD_DEFAULT;
  std::memcpy(od.ObjectName, "NOPE", 4);
  KXHOBJ o = 0;
  KXLONG cc, reason;
  KXOPEN(h, &od, KXOO_OUTPUT, &o, &cc, &reason);
  EXPECT_EQ(reason, KXRC_UNKNOWN_OBJECT);
  KXHCONN x = 0;
  KXCONN("NOSUCHQM", &x, &cc, &reason);
  EXPECT_EQ(reason, KXRC_UNKNOWN_QMGR);
  EXPECT_EQ(x, 0);
}

TEST_F(KxTest, DefaultQueueManagerNameAndContext) {
  KXHCONN h = Connect();
  KXOD od = KXOD_DEFAULT;
  od.ObjectType = KXOT_Q_MGR;
  KXHOBJ o = 0;
  KXLONG cc, reason;
  KXOPEN(h, &od, KXOO_INQUIRE | KXOO_FAIL_IF_QUIESCING, &o, &cc, &reason);
  ASSERT_EQ(cc, KXCC_OK);
  KXLONG sel = KXCA_Q_MGR_NAME;
  char name[49] = {};
  KXINQ(h, o, 1, &sel, 0, nullptr, 48, name, &cc, &reason);
  ASSERT_EQ(cc, KXCC_OK) << reason;
  EXPECT_EQ(std::string(name), "QM1" + std::string(45, ' '));

  // Generated context, and kept context only with the open option for it.
  KXHOBJ out = Open(h, "Q", KXOO_OUTPUT);
  KXMD md = KXMD_DEFAULT;
  ASSERT_EQ(Put(h, out, "ctx", KXPMO_NO_SYNCPOINT, &md).cc, KXCC_OK);
  EXPECT_EQ(md.PutApplType, KXAT_UNIX);
  EXPECT_NE(md.PutDate[0], '\0');
  EXPECT_NE(std::string(md.UserIdentifier, 12), std::string(12, ' '));
  KXMD mine = KXMD_DEFAULT;
  std::memcpy(mine.PutApplName, "mine", 4);
  EXPECT_EQ(Put(h, out, "ctx", KXPMO_SET_ALL_CONTEXT, &mine).reason, KXRC_CONTEXT_NOT_ALLOWED);
  KXHOBJ ctx = Open(h, "Q", KXOO_OUTPUT | KXOO_SET_ALL_CONTEXT);
  ASSERT_EQ(Put(h, ctx, "ctx", KXPMO_SET_ALL_CONTEXT, &mine).cc, KXCC_OK);
  EXPECT_EQ(std::string(mine.PutApplName, 4), "mine");
}

TEST_F(KxTest, PutsReachAQueueOfAnotherQueueManager) {
  ASSERT_EQ(daemon_.Adm({"define", "QM2", "ERR"}), 0);
  KXHCONN h = Connect("QM1");
  KXHOBJ out = Open(h, "ERR", KXOO_OUTPUT, "QM2");
  ASSERT_EQ(Put(h, out, "routed", KXPMO_SYNCPOINT).cc, KXCC_OK);
  KXHCONN two = Connect("QM2");
  KXHOBJ in = Open(two, "ERR", KXOO_INPUT_SHARED);
  EXPECT_EQ(Get(two, in, KXGMO_NO_SYNCPOINT).codes.reason, KXRC_NO_MSG_AVAILABLE);
  KXLONG cc, reason;
  KXDISC(&h, &cc, &reason);  // a normal end commits
  conns_[0] = 0;
  EXPECT_EQ(Get(two, in, KXGMO_NO_SYNCPOINT).data, "routed");
}

TEST_F(KxTest, PersistentMessagesSurviveARestartAndOthersDoNot) {
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "Q", KXOO_OUTPUT);
  KXMD md = KXMD_DEFAULT;
  md.Persistence = KXPER_PERSISTENT;
  ASSERT_EQ(Put(h, out, "durable", KXPMO_NO_SYNCPOINT, &md).cc, KXCC_OK);
  ASSERT_EQ(Put(h, out, "fleeting").cc, KXCC_OK);  // queue default: not persistent
  KXHOBJ pout = Open(h, "PQ", KXOO_OUTPUT);
  ASSERT_EQ(Put(h, pout, "by default").cc, KXCC_OK);
  ASSERT_TRUE(daemon_.Stop());
  KXLONG cc, reason;
  KXCMIT(h, &cc, &reason);
  EXPECT_EQ(reason, KXRC_CONNECTION_BROKEN);
  ASSERT_TRUE(daemon_.Start());
  KXHCONN n = Connect();
  KXHOBJ in = Open(n, "Q", KXOO_INPUT_SHARED);
  EXPECT_EQ(Get(n, in, KXGMO_NO_SYNCPOINT).data, "durable");
  EXPECT_EQ(Get(n, in, KXGMO_NO_SYNCPOINT).codes.reason, KXRC_NO_MSG_AVAILABLE);
  KXHOBJ pin = Open(n, "PQ", KXOO_INPUT_SHARED);
  EXPECT_EQ(Get(n, pin, KXGMO_NO_SYNCPOINT).data, "by default");
}

TEST_F(KxTest, AKilledDaemonKeepsCommittedUnitsWholeAndBacksOutTheRest) {
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "PQ", KXOO_OUTPUT | KXOO_INPUT_SHARED);
  for (int i = 0; i < 10; ++i) ASSERT_EQ(Put(h, out, "base" + std::to_string(i)).cc, KXCC_OK);
  // Another connection holds five gets and a put in an open unit of work.
  KXHCONN holder = Connect();
  KXHOBJ hq = Open(holder, "PQ", KXOO_OUTPUT | KXOO_INPUT_SHARED);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Get(holder, hq, KXGMO_SYNCPOINT).codes.cc, KXCC_OK);
  ASSERT_EQ(Put(holder, hq, "uncommitted", KXPMO_SYNCPOINT).cc, KXCC_OK);

  // A writer commits units of 20 puts until the daemon dies under it. In its
  // third unit it stops after 10 puts until the daemon has been killed, so
  // the kill lands inside an open unit.
  std::atomic<int> committed{0}, failedUnit{-1};
  std::atomic<bool> midUnit{false}, killed{false};
  std::thread writer([&] {
    KXLONG cc = KXCC_OK, reason;
    KXHCONN w = ConnectTo("", &reason);
    KXHOBJ o = OpenOn(w, "PQ", KXOO_OUTPUT, "", &reason);
    if (!o) cc = KXCC_FAILED;
    int unit = 0;
    for (; cc != KXCC_FAILED; ++unit) {
      for (int i = 0; i < 20 && cc != KXCC_FAILED; ++i) {
        if (unit == 2 && i == 10) {
          midUnit = true;
          qrx::test::WaitFor([&] { return killed.load(); }, std::chrono::seconds(120));
        }
        KXMD md = KXMD_DEFAULT;
        KXPMO pmo = KXPMO_DEFAULT;
        pmo.Options = KXPMO_SYNCPOINT;
        std::string data = "unit" + std::to_string(unit);
        KXPUT(w, o, &md, &pmo, static_cast<KXLONG>(data.size()), data.data(), &cc, &reason);
      }
      if (cc != KXCC_FAILED) KXCMIT(w, &cc, &reason);
      if (cc != KXCC_FAILED) ++committed;
    }
    failedUnit = unit - 1;
    KXDISC(&w, &cc, &reason);
  });
  EXPECT_TRUE(qrx::test::WaitFor([&] { return midUnit.load(); }, std::chrono::seconds(120)));
  daemon_.Kill();
  killed = true;
  writer.join();
  // The writer felt the kill in the unit it was holding open.
  EXPECT_EQ(committed.load(), 2);
  EXPECT_EQ(failedUnit.load(), 2);

  ASSERT_TRUE(daemon_.Start());
  KXHCONN n = Connect();
  KXHOBJ in = Open(n, "PQ", KXOO_INPUT_SHARED);
  std::map<std::string, int> units;
  int base = 0, backed_out = 0;
  for (;;) {
    Got g = Get(n, in, KXGMO_NO_SYNCPOINT);
    if (g.codes.cc != KXCC_OK) {
      EXPECT_EQ(g.codes.reason, KXRC_NO_MSG_AVAILABLE);
      break;
    }
    EXPECT_NE(g.data, "uncommitted");
    if (g.data.rfind("base", 0) == 0) {
      ++base;
      backed_out += g.md.BackoutCount;
    } else {
      ++units[g.data];
    }
  }
  EXPECT_EQ(base, 10);
  EXPECT_EQ(backed_out, 5);
  // Both committed units are there whole; nothing of the open one.
  EXPECT_EQ(units, (std::map<std::string, int>{{"unit0", 20}, {"unit1", 20}}));
}

// Writers on several connections commit at once, so their commits share
// store flushes. After a kill every unit whose commit was answered is there
// whole, and so is every persistent put answered outside syncpoint; of what
// each writer had in flight there is all or nothing.
TEST_F(KxTest, ConcurrentCommitsAnsweredBeforeAKillAreAllKept) {
  constexpr int kWriters = 6, kPuts = 5;
  std::atomic<int> units[kWriters] = {}, singles[kWriters] = {};
  auto put = [](KXHCONN c, KXHOBJ o, const std::string& data, KXLONG options, KXLONG* cc) {
    KXMD md = KXMD_DEFAULT;
    KXPMO pmo = KXPMO_DEFAULT;
    pmo.Options = options;
    KXLONG reason;
    KXPUT(c, o, &md, &pmo, static_cast<KXLONG>(data.size()), data.data(), cc, &reason);
  };
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w)
    writers.emplace_back([&, w] {
      KXLONG cc = KXCC_OK, reason;
      KXHCONN c = ConnectTo("", &reason);
      KXHOBJ o = OpenOn(c, "PQ", KXOO_OUTPUT, "", &reason);
      if (!o) cc = KXCC_FAILED;
      for (int unit = 0; cc != KXCC_FAILED; ++unit) {
        const std::string tag = "w" + std::to_string(w);
        for (int i = 0; i < kPuts && cc != KXCC_FAILED; ++i)
          put(c, o, tag + "u" + std::to_string(unit), KXPMO_SYNCPOINT, &cc);
        if (cc != KXCC_FAILED) KXCMIT(c, &cc, &reason);
        if (cc == KXCC_FAILED) break;
        units[w] = unit + 1;
        put(c, o, tag + "s" + std::to_string(unit), KXPMO_NO_SYNCPOINT, &cc);
        if (cc != KXCC_FAILED) singles[w] = unit + 1;
      }
      KXDISC(&c, &cc, &reason);
    });
  auto all_going = [&] {
    for (auto& u : units)
      if (u < 3) return false;
    return true;
  };
  EXPECT_TRUE(qrx::test::WaitFor(all_going, std::chrono::seconds(120)));
  daemon_.Kill();
  for (auto& t : writers) t.join();

  ASSERT_TRUE(daemon_.Start());
  KXHCONN n = Connect();
  KXHOBJ in = Open(n, "PQ", KXOO_INPUT_SHARED);
  std::map<std::string, int> got;
  for (;;) {
    Got g = Get(n, in, KXGMO_NO_SYNCPOINT);
    if (g.codes.cc != KXCC_OK) {
      EXPECT_EQ(g.codes.reason, KXRC_NO_MSG_AVAILABLE);
      break;
    }
    ++got[g.data];
  }
  for (int w = 0; w < kWriters; ++w) {
    const std::string tag = "w" + std::to_string(w);
    const int answered = units[w], single = singles[w];
    ASSERT_GE(answered, 3) << tag;
    for (int u = 0; u < answered; ++u) EXPECT_EQ(got[tag + "u" + std::to_string(u)], kPuts) << tag << u;
    const int in_flight = got[tag + "u" + std::to_string(answered)];
    EXPECT_TRUE(in_flight == 0 || in_flight == kPuts) << tag << " unit in flight: " << in_flight;
    EXPECT_EQ(got[tag + "u" + std::to_string(answered + 1)], 0) << tag;
    for (int u = 0; u < single; ++u) EXPECT_EQ(got[tag + "s" + std::to_string(u)], 1) << tag << u;
    EXPECT_LE(got[tag + "s" + std::to_string(single)], 1) << tag;
    EXPECT_EQ(got[tag + "s" + std::to_string(single + 1)], 0) << tag;
  }
}

// A flush that fails (here the store's files may not grow) fails every
// request whose change it carried: a persistent put outside syncpoint and a
// unit whose step rode in the same transaction. Neither is there afterwards.
TEST_F(KxTest, AFailedFlushFailsEveryRequestItCarried) {
  ASSERT_TRUE(daemon_.Stop());
  rlimit old{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 256 * 1024;
  auto prev = signal(SIGXFSZ, SIG_IGN);  // the daemon inherits both
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool started = daemon_.Start();
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, prev);
  ASSERT_TRUE(started);

  KXHCONN a = Connect();
  KXHOBJ ao = Open(a, "PQ", KXOO_OUTPUT);
  ASSERT_EQ(Put(a, ao, "unit", KXPMO_SYNCPOINT).cc, KXCC_OK);
  KXHCONN b = Connect();
  KXHOBJ bo = Open(b, "PQ", KXOO_OUTPUT);
  Codes big = Put(b, bo, std::string(512 * 1024, 'x'));
  EXPECT_EQ(big.cc, KXCC_FAILED);
  EXPECT_EQ(big.reason, KXRC_STORAGE_ERROR);
  KXLONG cc, reason;
  KXCMIT(a, &cc, &reason);
  EXPECT_EQ(cc, KXCC_FAILED);
  EXPECT_EQ(reason, KXRC_STORAGE_ERROR);

  daemon_.Kill();
  ASSERT_TRUE(daemon_.Start());
  KXHCONN n = Connect();
  KXHOBJ in = Open(n, "PQ", KXOO_INPUT_SHARED);
  Got g = Get(n, in, KXGMO_NO_SYNCPOINT, 1024 * 1024);
  EXPECT_EQ(g.codes.reason, KXRC_NO_MSG_AVAILABLE) << g.data.size();
}

TEST_F(KxTest, AGoneDaemonGivesConnectionBrokenAndNoNewConnections) {
  KXHCONN h = Connect();
  KXHOBJ q = Open(h, "Q", KXOO_INPUT_SHARED);
  daemon_.Kill();
  Got g = Get(h, q, KXGMO_NO_SYNCPOINT);
  EXPECT_EQ(g.codes.cc, KXCC_FAILED);
  EXPECT_EQ(g.codes.reason, KXRC_CONNECTION_BROKEN);
  KXLONG cc, reason;
  KXCMIT(h, &cc, &reason);
  EXPECT_EQ(reason, KXRC_CONNECTION_BROKEN);
  KXHCONN x = 0;
  char name[KX_NAME_LENGTH] = {};
  KXCONN(name, &x, &cc, &reason);
  EXPECT_EQ(cc, KXCC_FAILED);
  EXPECT_EQ(reason, KXRC_QMGR_NOT_AVAILABLE);
  KXDISC(&h, &cc, &reason);  // releases the broken handle
  EXPECT_EQ(h, 0);
  conns_[0] = 0;
}

TEST_F(KxTest, ChannelDefinitionsReachTheDaemonOnlyThroughTheClientBindings) {
  KXCD cd = KXCD_DEFAULT;
  std::string conn = "127.0.0.1(" + std::to_string(daemon_.port()) + ")";
  std::memcpy(cd.ConnectionName, conn.data(), conn.size());
  KXCNO cno = KXCNO_DEFAULT;
  cno.Version = KXCNO_VERSION_5;
  cno.ClientConnPtr = &cd;
  unsetenv("KX_SERVER");
  KXHCONN h = 0;
  KXLONG cc, reason;
  KXCONNX("QM2", &cno, &h, &cc, &reason);
#ifdef KX_TEST_LOCAL
  EXPECT_EQ(cc, KXCC_FAILED);
  EXPECT_EQ(reason, KXRC_CHANNEL_ERROR);
#else
  ASSERT_EQ(cc, KXCC_OK) << reason;
  conns_.push_back(h);
  // A name that does not parse, and a transport other than TCP.
  std::strcpy(cd.ConnectionName, "127.0.0.1(12x)");
  KXHCONN bad = 0;
  KXCONNX("", &cno, &bad, &cc, &reason);
  EXPECT_EQ(reason, KXRC_CHANNEL_ERROR);
  cd.TransportType = KXXPT_LU62;
  KXCONNX("", &cno, &bad, &cc, &reason);
  EXPECT_EQ(reason, KXRC_CHANNEL_ERROR);
#endif
}

#ifndef KX_TEST_LOCAL  // kxadm and the daemon's wire are one: one run of these is enough
// A raw loopback connection to the daemon, for requests no binding sends.
int RawConnection(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(port));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends bytes and reads the reply's codes; false when the daemon closed.
bool Exchange(int fd, const std::string& bytes, KXLONG* cc, KXLONG* reason) {
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    return false;
  uint32_t n = 0;
  char codes[8];
  if (recv(fd, &n, 4, MSG_WAITALL) != 4 || n < 8 || recv(fd, codes, 8, MSG_WAITALL) != 8)
    return false;
  std::memcpy(cc, codes, 4);
  std::memcpy(reason, codes + 4, 4);
  std::string rest(n - 8, '\0');
  return n == 8 || recv(fd, rest.data(), rest.size(), MSG_WAITALL) == static_cast<ssize_t>(rest.size());
}

std::string Frame(const std::string& body) {
  uint32_t n = static_cast<uint32_t>(body.size());
  return std::string(reinterpret_cast<char*>(&n), 4) + body;
}

TEST_F(KxTest, MalformedRequestsFailOrEndOnlyTheirOwnConnection) {
  KXLONG cc = -1, reason = -1;
  int fd = RawConnection(daemon_.port());
  ASSERT_GE(fd, 0);
  // A put cut short, an unknown operation, a get before any connect.
  const std::string cases[] = {std::string("\x05\x01\x00", 3), std::string("\x63", 1),
                               std::string("\x06", 1) + std::string(460, '\0')};
  for (const auto& body : cases) {
    ASSERT_TRUE(Exchange(fd, Frame(body), &cc, &reason));
    EXPECT_EQ(cc, KXCC_FAILED);
    EXPECT_TRUE(reason == KXRC_BAD_ARGUMENT || reason == KXRC_HCONN_ERROR) << reason;
  }
  // A frame longer than any message ends the connection.
  EXPECT_FALSE(Exchange(fd, std::string("\xff\xff\xff\xff", 4), &cc, &reason));
  close(fd);
  // The daemon goes on serving everyone else.
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "Q", KXOO_OUTPUT);
  EXPECT_EQ(Put(h, out, "still here").cc, KXCC_OK);
  KXLONG disc_cc, disc_reason;
  KXDISC(&h, &disc_cc, &disc_reason);
  conns_.clear();
  std::string err;
  EXPECT_TRUE(daemon_.Stop(&err));  // the refusal is told
  EXPECT_NE(err.find("a request of 4294967295 bytes exceeds the cap"), std::string::npos) << err;
  ASSERT_TRUE(daemon_.Start());
}

// An administration request as kxadm sends it.
std::string AdminFrame(const std::vector<std::string>& words) {
  std::string body(1, '\x14');
  auto i32 = [&](int32_t v) { body.append(reinterpret_cast<const char*>(&v), 4); };
  i32(static_cast<int32_t>(words.size()));
  for (const auto& w : words) {
    i32(static_cast<int32_t>(w.size()));
    body += w;
  }
  return Frame(body);
}

// The users the operator allows may reach the TCP port; only the daemon's
// owner its Unix socket. Administration (here: deleting a queue that holds a persistent
// message, and stopping the daemon) must not be served over TCP.
TEST_F(KxTest, AdministrationIsServedOnTheOwnersSocketOnly) {
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "PQ", KXOO_OUTPUT);
  ASSERT_EQ(Put(h, out, "keep me").cc, KXCC_OK);
  KXLONG cc = -1, reason = -1;
  KXCLOSE(h, &out, 0, &cc, &reason);
  int fd = RawConnection(daemon_.port());
  ASSERT_GE(fd, 0);
  for (const auto& words : {std::vector<std::string>{"delete", "QM1", "PQ"}, {"define", "QM1", "X"}, {"stop"}}) {
    ASSERT_TRUE(Exchange(fd, AdminFrame(words), &cc, &reason)) << words[0];
    EXPECT_EQ(cc, KXCC_FAILED) << words[0];
    EXPECT_EQ(reason, KXRC_NOT_AUTHORIZED) << words[0];
  }
  close(fd);
  // Nothing changed, and the owner still administers through kxadm.
  EXPECT_EQ(Depth("PQ"), 1);
  std::string list;
  ASSERT_EQ(daemon_.Adm({"list", "QM1"}, &list), 0) << list;
  EXPECT_EQ(list.find("X depth"), std::string::npos) << list;
  EXPECT_EQ(daemon_.Adm({"define", "QM1", "X"}), 0);
  ASSERT_EQ(daemon_.Adm({"list", "QM1"}, &list), 0);
  EXPECT_NE(list.find("X depth=0"), std::string::npos) << list;
}

// Resident memory of a process, in bytes.
size_t ResidentBytes(int pid) {
  std::string status = qrx::test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// Bytes waiting unread in the daemon's ends of loopback connections, one
// count per client socket (-1 for one not listed), from one reading of
// /proc/net/tcp: on a busy machine the table is long and slow to read.
std::vector<long> UnreadByDaemon(int daemon_port, const std::vector<int>& client_fds) {
  char local[16];
  std::snprintf(local, sizeof local, ":%04X", daemon_port);
  std::vector<std::string> remotes;
  for (int fd : client_fds) {
    sockaddr_in me = {};
    socklen_t len = sizeof me;
    getsockname(fd, reinterpret_cast<sockaddr*>(&me), &len);
    char remote[16];
    std::snprintf(remote, sizeof remote, ":%04X", ntohs(me.sin_port));
    remotes.push_back(remote);
  }
  std::vector<long> unread(client_fds.size(), -1);
  std::string table = qrx::test::ReadFile("/proc/net/tcp");
  for (size_t at = 0, end; at < table.size(); at = end + 1) {
    end = table.find('\n', at);
    if (end == std::string::npos) end = table.size();
    char l[64] = "", r[64] = "";
    unsigned long tx = 0, rx = 0;
    if (std::sscanf(table.c_str() + at, "%*s %63s %63s %*s %lx:%lx", l, r, &tx, &rx) != 4) continue;
    if (!std::strstr(l, local)) continue;
    for (size_t i = 0; i < remotes.size(); ++i)
      if (std::strstr(r, remotes[i].c_str())) unread[i] = static_cast<long>(rx);
  }
  return unread;
}

// A length announced before any byte of its frame costs the daemon nothing:
// eight clients announcing 100 MB each, then sending one byte, leave its
// memory where it was.
TEST_F(KxTest, AnnouncedLengthsReserveNoMemory) {
  // The announced requests stay unfinished until the test closes them, however
  // long a busy machine makes the look below: with the daemon's usual request
  // time (30 s) it would end them itself, and say so, first.
  ASSERT_TRUE(daemon_.Stop());
  ASSERT_TRUE(daemon_.Start({"--request-timeout", "3600"}));
  const size_t before = ResidentBytes(daemon_.pid());
  ASSERT_GT(before, 0u);
  std::vector<int> fds;
  const uint32_t announced = 104857600;
  const std::string head = std::string(reinterpret_cast<const char*>(&announced), 4) + "\x05";
  for (int i = 0; i < 8; ++i) {
    int fd = RawConnection(daemon_.port());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    fds.push_back(fd);
  }
  // Once the daemon has read every byte sent, it has done whatever it does
  // for an announced length.
  EXPECT_TRUE(qrx::test::WaitFor([&] {
    for (long unread : UnreadByDaemon(daemon_.port(), fds))
      if (unread != 0) return false;
    return true;
  }, std::chrono::seconds(120)));
  const size_t after = ResidentBytes(daemon_.pid());
  EXPECT_LT(after, before + (32u << 20)) << "resident " << before << " -> " << after;
  for (int fd : fds) close(fd);
  KXHCONN h = Connect();
  KXHOBJ out = Open(h, "Q", KXOO_OUTPUT);
  EXPECT_EQ(Put(h, out, "still here").cc, KXCC_OK);
}

// The frame cap, the budget of bytes being received and the connection cap
// each end only the connection that passes them, and say so.
TEST_F(KxTest, RequestsBeyondTheCapsEndOnlyTheirConnection) {
  ASSERT_TRUE(daemon_.Stop());
  ASSERT_TRUE(daemon_.Start({"--max-frame", "4194304", "--max-in-flight", "1048576", "--max-connections", "2"}));
  KXLONG cc = -1, reason = -1;
  auto announce = [](uint32_t n) { return std::string(reinterpret_cast<const char*>(&n), 4); };
  {  // a request longer than the frame cap
    int fd = RawConnection(daemon_.port());
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Exchange(fd, announce(4194305), &cc, &reason));
    close(fd);
  }
  {  // a request within the cap whose bytes pass the budget
    int fd = RawConnection(daemon_.port());
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(Exchange(fd, announce(2000000) + std::string(2000000, 'x'), &cc, &reason));
    close(fd);
  }
  // Two connections are served; a third is closed at once, while the
  // owner's socket stays open.
  int a = RawConnection(daemon_.port()), b = RawConnection(daemon_.port());
  ASSERT_TRUE(a >= 0 && b >= 0);
  ASSERT_TRUE(Exchange(a, Frame(std::string("\x63", 1)), &cc, &reason));
  ASSERT_TRUE(Exchange(b, Frame(std::string("\x63", 1)), &cc, &reason));
  int c = RawConnection(daemon_.port());
  ASSERT_GE(c, 0);
  EXPECT_FALSE(Exchange(c, Frame(std::string("\x63", 1)), &cc, &reason));
  close(c);
  EXPECT_EQ(daemon_.Adm({"define", "QM1", "Y"}), 0);
  close(a);
  // A slot that frees is served again.
  EXPECT_TRUE(qrx::test::WaitFor([&] {
    int d = RawConnection(daemon_.port());
    bool served = d >= 0 && Exchange(d, Frame(std::string("\x63", 1)), &cc, &reason);
    if (d >= 0) close(d);
    return served;
  }));
  close(b);
  std::string err;
  EXPECT_TRUE(daemon_.Stop(&err));
  EXPECT_NE(err.find("a request of 4194305 bytes exceeds the cap of 4194304 (--max-frame)"), std::string::npos)
      << err;
  EXPECT_NE(err.find("no room for a request of 2000000 bytes (--max-in-flight)"), std::string::npos) << err;
  EXPECT_NE(err.find("TCP serves 2 connections (--max-connections): new ones are closed"), std::string::npos)
      << err;
  ASSERT_TRUE(daemon_.Start());
}


// Idle connections are closed after the idle time, so clients that hold
// every slot and send nothing keep a newly started client out only that long.
TEST_F(KxTest, IdleConnectionsFreeTheirSlots) {
  ASSERT_TRUE(daemon_.Stop());
  ASSERT_TRUE(daemon_.Start({"--max-connections", "2", "--idle-timeout", "1"}));
  int a = RawConnection(daemon_.port()), b = RawConnection(daemon_.port());
  ASSERT_TRUE(a >= 0 && b >= 0);
  KXHCONN h = 0;
  EXPECT_TRUE(qrx::test::WaitFor([&] {
    KXLONG reason = 0;
    h = ConnectTo("", &reason);
    return h != 0;
  }, std::chrono::seconds(20)));
  if (h != 0) conns_.push_back(h);
  char byte;
  EXPECT_EQ(recv(a, &byte, 1, 0), 0);  // the daemon closed the idle ones
  close(a);
  close(b);
  std::string err;
  EXPECT_TRUE(daemon_.Stop(&err));
  EXPECT_NE(err.find("TCP connection closed: idle for 1 s (--idle-timeout)"), std::string::npos) << err;
  ASSERT_TRUE(daemon_.Start());
}

// A client that sends requests and never reads their replies: once the
// socket buffers between them are full the daemon cannot hand over the next
// reply, and its connection's thread and slot (and any messages its unit of
// work holds) stayed taken for as long as the client liked; the idle time
// never ran, the daemon not waiting for a request. A reply must be taken
// within the request time: the connection is closed, the slot goes to the
// next client, and the daemon says why.
TEST_F(KxTest, AClientThatNeverReadsItsRepliesLosesItsSlot) {
  ASSERT_TRUE(daemon_.Stop());
  ASSERT_TRUE(daemon_.Start({"--max-connections", "1", "--request-timeout", "2"}));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  const int small = 4096;  // a small window: the daemon's replies back up sooner
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in sin = {};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(daemon_.port()));
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  // Unknown operations, each answered "bad argument", until the connection
  // takes nothing more for 2 s: the replies fill this end, then the daemon
  // stops reading.
  std::string batch;
  for (int i = 0; i < 2000; ++i) batch += Frame(std::string("\x63", 1));
  size_t sent = 0, at = 0;
  const auto give_up = Clock::now() + std::chrono::seconds(120);
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 2000) <= 0 || Clock::now() > give_up) break;
    const ssize_t n = send(fd, batch.data() + at, batch.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
    at = (at + static_cast<size_t>(n)) % batch.size();
  }
  ASSERT_GT(sent, 0u);
  // The daemon ends the connection (this end sees its close or reset)
  // without this end reading a byte.
  pollfd ended{fd, POLLRDHUP, 0};
  EXPECT_EQ(poll(&ended, 1, 30000), 1) << "the daemon still holds the connection";
  EXPECT_NE(ended.revents & (POLLRDHUP | POLLHUP | POLLERR), 0);
  // Its one slot serves the next client.
  KXHCONN h = 0;
  EXPECT_TRUE(qrx::test::WaitFor([&] {
    KXLONG reason = 0;
    h = ConnectTo("", &reason);
    return h != 0;
  }, std::chrono::seconds(20)));
  if (h != 0) conns_.push_back(h);
  close(fd);
  for (KXHCONN& c : conns_) {
    KXLONG cc, reason;
    KXDISC(&c, &cc, &reason);
  }
  conns_.clear();
  std::string err;
  EXPECT_TRUE(daemon_.Stop(&err));
  EXPECT_NE(err.find("TCP connection closed: a reply not taken 2 s after it was ready (--request-timeout)"),
            std::string::npos) << err.substr(0, 4000);
  ASSERT_TRUE(daemon_.Start());
}

// An administration command of more words than the daemon takes is refused
// whole: the words past the 64th were dropped, so a queue was defined
// without its last attributes and the command answered as done.
TEST_F(KxTest, AnAdministrationCommandTooLongIsRefusedWhole) {
  std::vector<std::string> words = {"define", "QM1", "LONGQ"};
  while (words.size() < 64) words.push_back("persistence=1");
  words.push_back("maxdepth=5");
  std::string out;
  EXPECT_NE(daemon_.Adm(words, &out), 0) << out;
  EXPECT_NE(out.find("65 words; at most 64"), std::string::npos) << out;
  ASSERT_EQ(daemon_.Adm({"list", "QM1"}, &out), 0);
  EXPECT_EQ(out.find("LONGQ"), std::string::npos) << out;
  words.pop_back();  // 64 words are taken
  EXPECT_EQ(daemon_.Adm(words, &out), 0) << out;
}

// Another local user opens many connections and trickles a byte of a
// request on each now and then: it gets no more than its share of the TCP
// slots, and a request still unfinished the request time after its first
// byte ends its connection. The owner connects all the while.
TEST_F(KxTest, OneUserTricklingBytesCannotTakeEverySlot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_TRUE(daemon_.Stop());
  ASSERT_TRUE(daemon_.Start(
      {"--max-connections", "8", "--max-per-user", "4", "--request-timeout", "2", "--allow-user", "nobody"}));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const int port = daemon_.port();
  // The other user, in a forked copy of this program that runs as nobody
  // (the fixture ends it however the test ends).
  qrx::test::ProcessOptions nobody;
  nobody.uid = 65534, nobody.gid = 65534;
  qrx::test::Process other([&]() -> int {
    close(ready[0]);
    int fds[12];
    for (int& fd : fds) fd = RawConnection(port);
    const char one = 'x';
    if (write(ready[1], &one, 1) != 1) return 4;
    // A byte on each every 0.1 s until the daemon has closed them all (at
    // most 30 s): exit 0 then, else 5.
    bool open[12];
    for (bool& o : open) o = true;
    for (int round = 0; round < 300; ++round) {
      int still = 0;
      // A request of 100 bytes announced a byte at a time, then its body.
      const uint32_t length = 100;
      const char* announced = reinterpret_cast<const char*>(&length);
      const char* next = round < 4 ? announced + round : &one;
      for (int i = 0; i < 12; ++i) {
        char got;
        if (open[i] && recv(fds[i], &got, 1, MSG_DONTWAIT) == 0) open[i] = false;
        if (open[i]) (void)send(fds[i], next, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        still += open[i] ? 1 : 0;
      }
      if (still == 0) return 0;
      usleep(100000);
    }
    return 5;
  }, nobody);
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  // The other user holds four of the eight slots: the owner gets one now.
  KXLONG reason = 0;
  KXHCONN h = ConnectTo("", &reason);
  EXPECT_NE(h, 0) << "reason " << reason;
  if (h != 0) conns_.push_back(h);
  // The trickled requests end at their request time: the other user's
  // client sees every connection closed.
  const qrx::test::ProcessResult r = other.Wait(std::chrono::seconds(20));
  EXPECT_TRUE(!r.timed_out && r.signal == 0 && r.exit_code == 0)
      << "exit " << r.exit_code << ", signal " << r.signal << (r.timed_out ? ", timed out" : "");
  std::string err;
  EXPECT_TRUE(daemon_.Stop(&err));
  EXPECT_NE(err.find("TCP connection of user 65534 closed: the user holds 4 TCP connections (--max-per-user)"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("TCP connection closed: a request unfinished 2 s after its first byte (--request-timeout)"),
            std::string::npos)
      << err;
  ASSERT_TRUE(daemon_.Start());
}

// A request's reply, read whole: the codes and the bytes after them.
struct RawReply {
  KXLONG cc = -1, reason = -1;
  std::string rest;
};

// Sends one request and reads its whole reply; false when the daemon closed.
bool Ask(int fd, const std::string& body, RawReply* out) {
  const std::string bytes = Frame(body);
  if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
  uint32_t n = 0;
  if (recv(fd, &n, 4, MSG_WAITALL) != 4 || n < 8 || n > (1u << 20)) return false;
  std::string reply(n, '\0');
  if (recv(fd, reply.data(), n, MSG_WAITALL) != static_cast<ssize_t>(n)) return false;
  std::memcpy(&out->cc, reply.data(), 4);
  std::memcpy(&out->reason, reply.data() + 4, 4);
  out->rest = reply.substr(8);
  return true;
}

std::string Blob(const std::string& s) {
  const int32_t n = static_cast<int32_t>(s.size());
  return std::string(reinterpret_cast<const char*>(&n), 4) + s;
}

// A connect request to the default queue manager, claiming `user`.
std::string ConnectBody(const std::string& user) {
  return std::string(1, '\x01') + std::string(KX_NAME_LENGTH, '\0') + Blob(user) + Blob("rawclient");
}

// Another local user (nobody, in a forked copy of this program) connects
// over TCP and reports the reply on its standard output as "cc reason text".
qrx::test::ProcessResult ConnectAsNobody(int port) {
  qrx::test::ProcessOptions nobody;
  nobody.uid = 65534, nobody.gid = 65534;
  qrx::test::Process other([port]() -> int {
    int fd = RawConnection(port);
    RawReply r;
    if (fd < 0 || !Ask(fd, ConnectBody("nobody"), &r)) return 3;
    const std::string text = r.rest.size() >= 4 ? r.rest.substr(4) : std::string();
    std::printf("%d %d %s", static_cast<int>(r.cc), static_cast<int>(r.reason), text.c_str());
    (void)std::fflush(stdout);  // the forked copy may end without flushing
    return 0;
  }, nobody);
  return other.Wait(std::chrono::seconds(30));
}

// Queue data is the owner's: another local user is refused, told why, and
// the refusal logged, unless the operator lists the user or a group of its.
TEST_F(KxTest, OtherUsersAreServedOnlyWhereTheOperatorListsThem) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const struct {
    std::vector<std::string> options;
    bool admitted;
  } cases[] = {
      {{}, false},
      {{"--allow-user", "nobody"}, true},
      {{"--allow-user", "65534"}, true},
      {{"--allow-user", "root"}, false},
      {{"--allow-group", "65534"}, true},  // nobody's primary group
  };
  for (const auto& c : cases) {
    const std::string label = c.options.empty() ? "default" : c.options[0] + " " + c.options[1];
    ASSERT_TRUE(daemon_.Stop());
    ASSERT_TRUE(daemon_.Start(c.options)) << label;
    const qrx::test::ProcessResult r = ConnectAsNobody(daemon_.port());
    ASSERT_TRUE(!r.timed_out && r.signal == 0 && r.exit_code == 0) << label << ": exit " << r.exit_code;
    std::string err;
    EXPECT_TRUE(daemon_.Stop(&err));
    if (c.admitted) {
      EXPECT_EQ(r.out.rfind("0 0 ", 0), 0u) << label << ": " << r.out;
      EXPECT_EQ(err.find("connection refused"), std::string::npos) << label << ": " << err;
    } else {
      EXPECT_EQ(r.out.rfind("2 " + std::to_string(KXRC_NOT_AUTHORIZED) + " user 65534 (nobody) may not use this "
                            "queue manager", 0), 0u) << label << ": " << r.out;
      EXPECT_NE(err.find("TCP connection refused: user 65534 (nobody) may not use this queue manager"),
                std::string::npos) << label << ": " << err;
    }
    ASSERT_TRUE(daemon_.Start());
  }
  // The owner is served as ever.
  KXHCONN h = Connect();
  EXPECT_EQ(Put(h, Open(h, "Q", KXOO_OUTPUT), "owner").cc, KXCC_OK);
}

#ifndef KX_TEST_LOCAL  // another user reaches the daemon over TCP only
// The client bindings hand on the daemon's words on a refusal: who may use
// it when a connection is refused, who may set a message's context when an
// open is; a call that succeeds leaves no words, and a short buffer gets
// the text's beginning, ended, with the whole length returned.
TEST_F(KxTest, TheBindingsHandOnTheDaemonsReasonForARefusal) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  qrx::test::ProcessOptions nobody;
  nobody.uid = 65534, nobody.gid = 65534;
  auto said = [] {
    char text[1024];
    const KXLONG n = KXREASONTEXT(text, sizeof text);
    return n < 0 ? std::string("?") : std::string(text);
  };
  const std::vector<std::vector<std::string>> starts = {{}, {"--allow-user", "nobody"}};
  for (const auto& options : starts) {
    std::string logged;  // the refusals of the run before are on it
    daemon_.Stop(&logged);
    ASSERT_TRUE(daemon_.Start(options));
    qrx::test::Process other([&]() -> int {
      KXLONG reason = 0;
      KXHCONN h = ConnectTo("", &reason);
      std::printf("connect %d [%s]\n", static_cast<int>(reason), said().c_str());
      if (h == 0) {
        char shortText[8];
        const KXLONG whole = KXREASONTEXT(shortText, sizeof shortText);
        std::printf("short [%s] %d\n", shortText, static_cast<int>(whole) == static_cast<int>(said().size()));
      } else {
        OpenOn(h, "Q", KXOO_OUTPUT | KXOO_SET_IDENTITY_CONTEXT, "", &reason);
        std::printf("context %d [%s]\n", static_cast<int>(reason), said().c_str());
        OpenOn(h, "Q", KXOO_OUTPUT, "", &reason);
        std::printf("output %d [%s]\n", static_cast<int>(reason), said().c_str());
      }
      (void)std::fflush(stdout);
      return 0;
    }, nobody);
    const qrx::test::ProcessResult r = other.Wait(std::chrono::seconds(30));
    ASSERT_TRUE(!r.timed_out && r.signal == 0 && r.exit_code == 0) << "exit " << r.exit_code;
    const std::string refused = "user 65534 (nobody) may not use this queue manager: it serves its own user, root";
    if (options.empty()) {
      EXPECT_NE(r.out.find("connect 2324 [" + refused), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("short [user 65] 1\n"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("connect 0 []\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("context 2324 [user nobody may not set a message's identity or context: that is for the "
                           "queue manager's own user and root]\n"),
                std::string::npos)
          << r.out;
      EXPECT_NE(r.out.find("output 0 []\n"), std::string::npos) << r.out;
    }
  }
  std::string err;
  daemon_.Stop(&err);
  ASSERT_TRUE(daemon_.Start());
}
#endif

// A listed user's messages carry its own login name as their sender,
// whatever name its client claims at connect, and it may not set a
// message's identity itself.
TEST_F(KxTest, APutCarriesThePeersRealUserWhateverItClaims) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  ASSERT_TRUE(daemon_.Stop());
  ASSERT_TRUE(daemon_.Start({"--allow-user", "nobody"}));
  qrx::test::ProcessOptions nobody;
  nobody.uid = 65534, nobody.gid = 65534;
  const int port = daemon_.port();
  qrx::test::Process other([port]() -> int {
    int fd = RawConnection(port);
    RawReply r;
    if (fd < 0 || !Ask(fd, ConnectBody("root"), &r) || r.cc != KXCC_OK) return 3;
    auto open = [&](KXLONG options) {
      KXOD od = KXOD_DEFAULT;
      std::memcpy(od.ObjectName, "Q", 1);
      const std::string body = std::string(1, '\x03') + std::string(reinterpret_cast<const char*>(&od), sizeof od) +
                               std::string(reinterpret_cast<const char*>(&options), 4);
      RawReply o;
      return Ask(fd, body, &o) ? o : RawReply{};
    };
    // Setting the identity itself is the owner's alone.
    const RawReply ctx = open(KXOO_OUTPUT | KXOO_SET_IDENTITY_CONTEXT);
    if (ctx.cc != KXCC_FAILED || ctx.reason != KXRC_NOT_AUTHORIZED) return 4;
    const RawReply out = open(KXOO_OUTPUT);
    if (out.cc != KXCC_OK || out.rest.size() < 4) return 5;
    KXMD md = KXMD_DEFAULT;
    std::memcpy(md.UserIdentifier, "root        ", 12);
    KXPMO pmo = KXPMO_DEFAULT;
    pmo.Options = KXPMO_NO_SYNCPOINT;
    const std::string body = std::string(1, '\x05') + out.rest.substr(0, 4) +
                             std::string(reinterpret_cast<const char*>(&md), sizeof md) +
                             std::string(reinterpret_cast<const char*>(&pmo), sizeof pmo) + Blob("from nobody");
    RawReply put;
    return Ask(fd, body, &put) && put.cc == KXCC_OK ? 0 : 6;
  }, nobody);
  const qrx::test::ProcessResult r = other.Wait(std::chrono::seconds(30));
  ASSERT_TRUE(!r.timed_out && r.signal == 0 && r.exit_code == 0) << "exit " << r.exit_code;
  KXHCONN h = Connect();
  Got g = Get(h, Open(h, "Q", KXOO_INPUT_SHARED), KXGMO_NO_SYNCPOINT);
  ASSERT_EQ(g.codes.cc, KXCC_OK) << g.codes.reason;
  EXPECT_EQ(g.data, "from nobody");
  EXPECT_EQ(std::string(g.md.UserIdentifier, 12), "nobody      ");
  KXLONG cc, reason;
  for (KXHCONN& c : conns_) KXDISC(&c, &cc, &reason);
  conns_.clear();
  std::string err;
  EXPECT_TRUE(daemon_.Stop(&err));
  EXPECT_NE(err.find("TCP connection of nobody claimed the user name 'root': its messages carry 'nobody'"),
            std::string::npos) << err;
  ASSERT_TRUE(daemon_.Start());
}

// Resident memory says what the daemon holds only with the system's
// allocator and no shadow memory: AddressSanitizer's allocator keeps freed
// blocks in quarantine, and ThreadSanitizer's shadow grows with each byte the
// daemon touches.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

// The peak resident memory of the daemon, from /proc.
size_t PeakBytes(int pid) {
  std::string status = qrx::test::ReadFile("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

// A request buffer that grows holds its old and its new copy at once for a
// moment: both count against --max-in-flight, so the daemon's memory never
// passes it, and what a request held goes back once it ends.
TEST_F(KxTest, GrowingRequestsStayWithinTheBudgetAndTheirMemoryGoesBack) {
  ASSERT_TRUE(daemon_.Stop());
  const size_t budget = 64u << 20;
  ASSERT_TRUE(daemon_.Start({"--max-in-flight", std::to_string(budget)}));
  const size_t before = ResidentBytes(daemon_.pid());
  ASSERT_GT(before, 0u);
  const uint32_t size = 60u << 20;  // grown from 32 MiB, both held: over the budget
  int fd = RawConnection(daemon_.port());
  ASSERT_GE(fd, 0);
  std::string bytes = std::string(reinterpret_cast<const char*>(&size), 4) + std::string(size, 'x');
  for (size_t at = 0; at < bytes.size();) {  // until sent or refused
    ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  char byte;
  recv(fd, &byte, 1, 0);  // the answer, or the close of a refusal
  const size_t peak = PeakBytes(daemon_.pid());
  if (kMemoryIsMeasurable) {
    EXPECT_LT(peak, before + budget + (4u << 20)) << "resident " << before << ", peak " << peak;
  }
  close(fd);
  if (kMemoryIsMeasurable) {
    EXPECT_TRUE(qrx::test::WaitFor([&] { return ResidentBytes(daemon_.pid()) < before + (16u << 20); }))
        << "resident " << before << " -> " << ResidentBytes(daemon_.pid());
  }
  std::string err;
  EXPECT_TRUE(daemon_.Stop(&err));
  EXPECT_NE(err.find("no room for a request of 62914560 bytes (--max-in-flight)"), std::string::npos) << err;
  ASSERT_TRUE(daemon_.Start());
}

TEST_F(KxTest, AdministrationCommandDefinesPutsAndGets) {
  std::string out;
  EXPECT_EQ(daemon_.Adm({"define", "QM1", "ADM", "priority=3", "maxdepth=9"}), 0);
  EXPECT_NE(daemon_.Adm({"define", "QM1", "ADM"}, &out), 0);  // exists
  EXPECT_NE(out.find("queue exists"), std::string::npos);
  EXPECT_NE(daemon_.Adm({"alter", "QM1", "ADM", "priority=12"}, &out), 0);
  EXPECT_NE(out.find("bad attribute: priority=12"), std::string::npos);
  ASSERT_EQ(daemon_.Adm({"put", "QM1", "ADM", "--group", "a", "b"}), 0);
  ASSERT_EQ(daemon_.Adm({"list", "QM1"}, &out), 0);
  EXPECT_NE(out.find("ADM depth=2 persistence=0 priority=3 maxdepth=9"), std::string::npos) << out;
  ASSERT_EQ(daemon_.Adm({"get", "QM1", "ADM", "--all"}, &out), 0);
  EXPECT_NE(out.find("seq=1 offset=0 flags=8 priority=3"), std::string::npos) << out;
  EXPECT_NE(out.find("flags=24 priority=3 persistence=0 backout=0 length=1 data=b"),
            std::string::npos)
      << out;
  EXPECT_EQ(daemon_.Adm({"get", "QM1", "ADM"}, &out), 3);
  EXPECT_EQ(daemon_.Adm({"depth", "QM1", "ADM"}, &out), 0);
  EXPECT_EQ(out, "0\n");
  EXPECT_EQ(daemon_.Adm({"delete", "QM1", "ADM"}), 0);
  EXPECT_NE(daemon_.Adm({"depth", "QM1", "ADM"}), 0);
  ASSERT_EQ(daemon_.Adm({"qmgrs"}, &out), 0);
  EXPECT_EQ(out, "* QM1\n  QM2\n");
}

// kxadm as the guide uses it, on the line after "kxqmd ... &": it waits for
// a daemon that is still starting (here started after kxadm itself), and
// "stop" returns once the daemon has ended, so that a daemon started next
// on the same home finds the home free.
TEST(KxAdm, WaitsForAStartingDaemonAndStopWaitsForItsEnd) {
  qrx::test::TempDir home("kxadm");
  const std::string adm = qrx::test::BinPath("kxadm");
  const std::string qmd = qrx::test::BinPath("kxqmd");
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    qrx::test::Process define({adm, "--home", home.path(), "define-qmgr", "QM" + std::to_string(round + 2)});
    qrx::test::Process daemon({qmd, "--home", home.path(), "--port", "0", "--qmgr", "QM1"});
    auto defined = define.Wait(std::chrono::seconds(60));
    EXPECT_EQ(defined.exit_code, 0) << defined.err;
    auto stopped = qrx::test::RunProcess({adm, "--home", home.path(), "stop"}, {}, std::chrono::seconds(60));
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_FALSE(daemon.running()) << "kxadm stop returned while the daemon still ran";
    daemon.Wait(std::chrono::seconds(60));
  }
}
#endif

}  // namespace
