// Process mode through libt4email.so bound by name: the pipe form of the
// call record, a rollback GetMail run in a child that the call record keeps
// until its clean-up call (the child started by fork alone, or as the
// t4emailproc program), and failures that leave no child behind.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>

#include "adapters/email/process.h"
#include "exitparam_text.h"
#include "tests/support/adapters/adapter_host.h"
#include "tests/support/email/network_env.h"
#include "tests/support/email/pop3_peers.h"
#include "tests/support/email/smtp_peers.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

const bool gNetwork = (UsePrivateNetwork(), true);

// A work directory, and the build's programs first on the path.
class WorkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    work_ = std::make_unique<TempDir>("t4emailproc");
    setenv("QRX_TMP_DIR", work_->path().c_str(), 1);
    setenv("PATH", (BinDir() + ":" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str(), 1);
  }
  void TearDown() override { work_.reset(); }

 private:
  std::unique_ptr<TempDir> work_;
};

const auto* gWorkEnv = ::testing::AddGlobalTestEnvironment(new WorkEnvironment);

using SendFn = int (*)(EXITPARAM*, int, const char*);
using ReceiveFn = int (*)(EXITPARAM*, int, char**);
using CallFn = AdapterProcess* (*)(EXITPARAM*, const char*, const char*);

// The state letter of a process from /proc, or ' ' when it is gone.
char ProcessState(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? ' ' : stat[close + 2];
}

bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD; }

class ProcessMode : public ::testing::Test {
 protected:
  std::string Bytes(int fd) {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }
  AdapterHost host_{LibDir() + "/libt4email.so", "t4email"};
  SendFn send_ = reinterpret_cast<SendFn>(host_.Symbol("SendExitParam"));
  ReceiveFn receive_ = reinterpret_cast<ReceiveFn>(host_.Symbol("ReceiveExitParam"));
  CallFn call_ = reinterpret_cast<CallFn>(host_.Symbol("call_adapter"));
  TempDir tmp_{"procmode"};
};

TEST_F(ProcessMode, ThePipeFormCarriesTheRecordAndAShortHeaderEnds) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  // No command line and no data: the header and the name only.
  EXITPARAM r;
  ExitParamInit(&r);
  r.nReturn = -5;
  r.dwFromLen = 12;  // with a null pointer: nothing is read from it
  ExitParamSetMessage(&r, "text");
  ASSERT_EQ(send_(&r, p[1], "GetMail"), 0);
  close(p[1]);
  const std::string wire = Bytes(p[0]);
  close(p[0]);
  ASSERT_EQ(wire.size(), 448u + 7u);
  ExitParamPipeHeader h;
  memcpy(&h, wire.data(), sizeof h);
  EXPECT_EQ(h.magic, 0x41424344);
  EXPECT_EQ(h.nameLength, 7);
  EXPECT_EQ(h.cmdLineLength, 0);
  EXPECT_EQ(h.dwSize, 808);
  EXPECT_EQ(h.dwFromLen, 0);
  EXPECT_EQ(h.nReturn, -5);
  EXPECT_STREQ(h.szErrMsg, "text");
  EXPECT_EQ(wire.substr(448), "GetMail");

  // Everything, both ways; the receiver owns fresh copies.
  ASSERT_EQ(pipe(p), 0);
  char cmd[] = "-server 127.0.0.1 -user u";
  char to[] = "to-data";
  char from[] = "from\0data";
  r.lpszCmdLine = cmd;
  r.lpDataToApp = to;
  r.dwToLen = 7;
  r.lpDataFromApp = from;
  r.dwFromLen = 9;
  r.bCleanup = 1;
  r.uRetryCount = 3;
  ASSERT_EQ(send_(&r, p[1], "PutMail"), 0);
  EXITPARAM got;
  memset(&got, 0, sizeof got);
  char* name = nullptr;
  ASSERT_EQ(receive_(&got, p[0], &name), 0);
  EXPECT_STREQ(name, "PutMail");
  EXPECT_STREQ(got.lpszCmdLine, cmd);
  EXPECT_NE(got.lpszCmdLine, cmd);
  EXPECT_EQ(std::string(static_cast<char*>(got.lpDataToApp), got.dwToLen), "to-data");
  EXPECT_EQ(std::string(static_cast<char*>(got.lpDataFromApp), got.dwFromLen), std::string(from, 9));
  EXPECT_EQ(got.bCleanup, 1);
  EXPECT_EQ(got.uRetryCount, 3u);
  EXPECT_EQ(got.nReturn, -5);
  free(name);
  free(got.lpszCmdLine);
  free(got.lpDataToApp);
  free(got.lpDataFromApp);

  // A header cut off, and lengths no record can have.
  ASSERT_EQ(write(p[1], wire.data(), 100), 100);
  close(p[1]);
  memset(&got, 0, sizeof got);
  EXPECT_EQ(receive_(&got, p[0], &name), -999);
  EXPECT_EQ(got.lpszCmdLine, nullptr);
  close(p[0]);
  ASSERT_EQ(pipe(p), 0);
  h.nameLength = 1 << 30;
  ASSERT_EQ(write(p[1], &h, sizeof h), static_cast<ssize_t>(sizeof h));
  close(p[1]);
  EXPECT_EQ(receive_(&got, p[0], &name), EINVAL);
  close(p[0]);

  // A whole message after the parts: its length is bounded before anything
  // is read for it, and a whole one within the bound reaches the record.
  const std::string longText(150, 'w');
  const struct {
    int64_t length;
    int rc;
  } trailers[] = {{-1, EINVAL}, {EXITPARAM_PIPE_MAX_MESSAGE + 1, EINVAL}, {int64_t{1} << 40, EINVAL}, {150, 0}};
  for (const auto& t : trailers) {
    SCOPED_TRACE(t.length);
    ExitParamPipeHeader w{};
    w.magic = EXITPARAM_PIPE_MAGIC_WHOLE;
    memcpy(w.szErrMsg, longText.data(), 99);
    std::string bytes(reinterpret_cast<const char*>(&w), sizeof w);
    bytes.append(reinterpret_cast<const char*>(&t.length), sizeof t.length);
    bytes += longText;
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(p[1]);
    ExitParamInit(&got);
    name = nullptr;
    EXPECT_EQ(receive_(&got, p[0], &name), t.rc);
    close(p[0]);
    free(name);
    EXPECT_EQ(ExitParamMessageText(got), t.rc == 0 ? longText : "");
  }
}

// Damaged records (lengths off, parts cut short) are refused or read whole,
// never read past; run under AddressSanitizer this also checks for leaks.
TEST_F(ProcessMode, DamagedRecordsNeverCrashTheReceiver) {
  std::mt19937 random(23);
  for (int round = 0; round < 400; ++round) {
    ExitParamPipeHeader h{};
    int64_t* lengths[] = {&h.nameLength, &h.cmdLineLength, &h.dwToLen, &h.dwFromLen};
    for (int64_t* n : lengths) {
      const unsigned pick = random() % 8;
      *n = pick == 0 ? -1 - static_cast<int64_t>(random() % 5) : pick == 1 ? (int64_t{1} << 40) : random() % 900;
    }
    std::string bytes(reinterpret_cast<char*>(&h), sizeof h);
    bytes.resize(random() % 2 ? random() % sizeof h : sizeof h + random() % 3000, 'x');
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(p[1]);
    EXITPARAM r;
    memset(&r, 0, sizeof r);
    char* name = nullptr;
    const int rc = receive_(&r, p[0], &name);
    close(p[0]);
    const int64_t total = static_cast<int64_t>(sizeof h) + h.nameLength + h.cmdLineLength + h.dwToLen + h.dwFromLen;
    if (rc == 0) {
      EXPECT_GE(static_cast<int64_t>(bytes.size()), total);
      free(name);
      free(r.lpszCmdLine);
      free(r.lpDataToApp);
      free(r.lpDataFromApp);
    } else {
      EXPECT_TRUE(rc == -999 || rc == EINVAL) << rc;
      EXPECT_EQ(r.lpszCmdLine, nullptr);
    }
  }
}

TEST_F(ProcessMode, ARollbackGetMailIsFinishedByItsKeptChildOnTheCleanupCall) {
  if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
  Dovecot dovecot("tester", "secret");
  const struct {
    const char* program;
    int mapResult;
    int left;
  } cases[] = {{nullptr, -3, 2}, {"t4emailproc", 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program ? c.program : "fork only");
    dovecot.Deliver("Subject: a\r\n\r\n1\r\n");
    dovecot.Deliver("Subject: b\r\n\r\n2\r\n");
    const std::string cmd = "-server 127.0.0.1 -user tester -pass secret -trace " + (tmp_ / "child.trc");
    EXITPARAM r = CardRecord(cmd.c_str(), true);
    r.bRollback = 1;
    void* const callerValue = &r;  // any value of the caller's: it comes back
    r.lpv = callerValue;
    AdapterProcess* child = call_(&r, "GetMail", c.program);
    ASSERT_NE(child, nullptr) << Message(r);
    EXPECT_EQ(r.nReturn, 0) << Message(r);
    EXPECT_EQ(r.bCleanup, 1);
    EXPECT_EQ(r.lpv, child);
    EXPECT_EQ(child->next, callerValue);
    EXPECT_EQ(r.lpszCmdLine, cmd.c_str());
    ASSERT_NE(r.lpDataFromApp, nullptr);
    EXPECT_EQ(std::string(static_cast<char*>(r.lpDataFromApp), r.dwFromLen), "1\r\n2\r\n");
    const pid_t pid = child->pid;
    const char state = ProcessState(pid);
    EXPECT_TRUE(state == 'S' || state == 'R') << state;  // waiting for its clean-up call
    EXPECT_EQ(dovecot.MessageCount(), 2);                 // nothing removed before it

    free(r.lpDataFromApp);
    r.lpDataFromApp = nullptr;
    r.nReturn = c.mapResult;
    EXPECT_EQ(call_(&r, "GetMail", c.program), nullptr);
    EXPECT_EQ(r.nReturn, 0) << Message(r);
    EXPECT_EQ(r.lpv, callerValue);
    EXPECT_EQ(ProcessState(pid), ' ');  // gone and reaped: no zombie
    EXPECT_EQ(dovecot.MessageCount(), c.left);
    for (int i = 0; i < 2 && dovecot.MessageCount() > 0; ++i) {
      EXITPARAM clear = CardRecord(cmd.c_str(), true);
      clear.uUnitSize = 0;
      host_.Call(ADAPTER_ROLE_GET, &clear);
      free(clear.lpDataFromApp);
    }
    ASSERT_EQ(dovecot.MessageCount(), 0);
  }
  EXPECT_NE(ReadFile(tmp_ / "child.trc").find("Run Completed"), std::string::npos);
}

// A refusal longer than the call record's message field reaches the caller
// whole from the child, forked or started as the adapter's program: a raw
// message whose Date header is too short for the date the adapter writes
// over it is refused before anything is sent.
TEST_F(ProcessMode, AChildsRefusalReachesTheCallerWhole) {
  if (!NoPrivateNetwork().empty()) GTEST_SKIP() << NoPrivateNetwork();
  SmtpPeer peer({"127.0.0.1"});
  const std::string reason =
      "Invalid date header:  must be long enough for 'Mon, 14 Apr 1997 14:27:26 (CDT) -0500'  (at least 38 "
      "characters).";
  ASSERT_GT(reason.size(), static_cast<size_t>(EXITPARAM_MSG_MAX));
  for (const char* program : {static_cast<const char*>(nullptr), "t4emailproc"}) {
    SCOPED_TRACE(program != nullptr ? program : "forked");
    std::string data = "From: a@example.org\r\nTo: b@example.org\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\nx";
    EXITPARAM r = CardRecord("-server 127.0.0.1 -raw", false);
    r.lpDataToApp = data.data();
    r.dwToLen = static_cast<uint32_t>(data.size());
    EXPECT_EQ(call_(&r, "PutMail", program), nullptr);
    EXPECT_EQ(r.nReturn, -9) << ExitParamMessageText(r);
    EXPECT_EQ(ExitParamMessageText(r), reason);
    EXPECT_EQ(Message(r), reason.substr(0, EXITPARAM_MSG_MAX));
    EXPECT_EQ(r.lpDataToApp, data.data());
  }
  EXPECT_EQ(peer.Count("DATA"), 0);
}

TEST_F(ProcessMode, AFailedChildIsReportedAndReaped) {
  const struct {
    const char* name;
    const char* program;
  } cases[] = {{"NoSuchEntry", nullptr}, {"GetMail", "qrx-no-such-program"}};
  for (const auto& c : cases) {
    EXITPARAM r = CardRecord("-server 127.0.0.1", true);
    EXPECT_EQ(call_(&r, c.name, c.program), nullptr);
    // A child that ends at once fails the call at the request's write or at
    // the answer's read, whichever the parent reaches after the child ended.
    if (r.nReturn == -3) {
      EXPECT_EQ(Message(r), "Error Sending Data.") << c.name;
    } else {
      EXPECT_EQ(r.nReturn, -4) << c.name;
      EXPECT_EQ(Message(r), "Error Receiving Data.") << c.name;
    }
    EXPECT_TRUE(NoChildLeft()) << c.name;
  }
  // A clean-up call with no kept child.
  EXITPARAM r = CardRecord("-server 127.0.0.1", true);
  r.bCleanup = 1;
  EXPECT_EQ(call_(&r, "GetMail", nullptr), nullptr);
  EXPECT_LT(r.nReturn, 0);
}

}  // namespace
}  // namespace qrx::test
