// libFuzzer entry for the e-mail adapter's command line as map rules may
// build it from card data: the first byte picks the direction (bit 0 set:
// receive by POP3, else send by SMTP), the rest is the command line. It runs
// the real option pass and then the logon (USER, PASS, APOP) or the send
// (RSET, MAIL, RCPT, DATA) over a socket pair whose far end answers every
// command and receives each command as one record. Every command record
// must be one line: a CR, LF or NUL inside it would let a value start a
// command of its own. Built only with clang (see CMakeLists.txt).
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "adapters/common/entry.h"
#include "adapters/common/jobs.h"
#include "adapters/common/wsock.h"
#include "adapters/email/inet_session.h"
#include "adapters/email/mailcore.h"
#include "adapters/email/tests/fuzz_log.h"
#include "tests/support/fuzz_scratch.h"

namespace {

// Option files and the work folder live in a folder of our own. Option
// values never name a path (every "/" is replaced), so an audit or trace
// name is a plain file name: run the target from a scratch folder.
void Setup() {
  static const bool done = [] {
    setenv("QRX_TMP_DIR", qrx::test::FuzzScratchDir("t4emailoptfuzz").c_str(), 1);
    unsetenv("T4EMAIL_OPT");
    unsetenv("SS_DEBUG_FILE");
    unsetenv("SS_DEBUG_FILE_X");
    return true;
  }();
  (void)done;
}

// A command record that is not exactly one line ending in CR LF.
void CheckCommand(const char* record, size_t n) {
  const bool ended = n >= 2 && record[n - 2] == '\r' && record[n - 1] == '\n';
  for (size_t i = 0; i + 2 < n || (!ended && i < n); ++i) {
    if (record[i] == '\r' || record[i] == '\n' || record[i] == '\0') {
      fprintf(stderr, "a command carries a line break or NUL: %.*s\n", static_cast<int>(n), record);
      abort();
    }
  }
  if (!ended) {
    fprintf(stderr, "a command without its line end: %.*s\n", static_cast<int>(n), record);
    abort();
  }
}

// Reads every record the adapter sent, checking the commands; the message
// data after DATA is not a command.
void CheckSent(int fd) {
  char record[8192];
  bool data = false;
  for (;;) {
    const ssize_t n = recv(fd, record, sizeof record, MSG_DONTWAIT);
    if (n <= 0) return;
    if (data) continue;
    CheckCommand(record, static_cast<size_t>(n));
    data = n == 6 && memcmp(record, "DATA\r\n", 6) == 0;
  }
}

struct Case {
  bool receive;
  std::string cmd;
};
thread_local Case* tCase = nullptr;

int Body(EXITPARAM* r) {
  int code = 0;
  const char* text = nullptr;
  AdapterInstance* inst = NewMailInstance(r, &code, &text);
  if (inst == nullptr) return 0;
  inst->hostManaged = 1;
  MailCoreInfo* t = inst->mci;
  int sv[2] = {-1, -1};
  if (t->Flags(inst, t) && inst->session != nullptr &&
      socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) == 0) {
    WSInfo* ws = inst->session;
    ws->sock[0] = sv[0];
    WSASetSelectTimeout(ws, 1);
    WSASetSelectMaxTimeout(ws, 1);
    auto* router = static_cast<EMailRouter*>(t->provider);
    auto* s = static_cast<InetSession*>(router->nested.provider);
    if (tCase->receive) {
      // A greeting with a time stamp, so that APOP is tried too.
      snprintf(s->greeting, sizeof s->greeting, "+OK POP3 ready <1.2@fuzz>");
      for (int i = 0; i < 8; ++i) (void)!send(sv[1], "+OK\r\n", 5, 0);
      t->Logon(t->provider, inst->user, inst->pass);
    } else {
      // The kept connection of a host-managed card: Mail() goes on it
      // instead of connecting.
      static int32_t notWaiting = 0;
      s->sharedOpen = &notWaiting;
      if (s->gateway[0] == '\0') snprintf(s->gateway, sizeof s->gateway, "127.0.0.1");
      for (int i = 0; i < 48; ++i) (void)!send(sv[1], "250 OK\r\n", 8, 0);
      static const int kGroups[4] = {GROUP_FROM, GROUP_TO, GROUP_CC, GROUP_BCC};
      for (int kind = 0; kind < 4; ++kind) {
        const MailAddressGroup& g = t->app.groups[kGroups[kind]];
        for (int i = 0; i < GROUP_SLOTS; ++i)
          if (g.names[i][0] != '\0' || g.addrs[i][0] != '\0') t->AddRecipient(t->provider, kind, g.names[i], g.addrs[i]);
      }
      t->SendMessage(t->provider, inst->subject, "body\r\n", inst->workFile, inst->attach, inst->receiptFound);
    }
    CheckSent(sv[1]);
    if (ws->sock[0] == sv[0]) ws->sock[0] = -1;
  }
  if (sv[0] >= 0) close(sv[0]);
  if (sv[1] >= 0) close(sv[1]);
  DoFreeMem(inst);
  EOJ(inst, LOGCLOSE_COMPLETED);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 4096) return 0;
  Setup();
  (void)FuzzTraceLog();
  Case c{(data[0] & 1) != 0, std::string(reinterpret_cast<const char*>(data + 1), size - 1)};
  for (char& ch : c.cmd)
    if (ch == '/') ch = '_';
  tCase = &c;
  EXITPARAM r;
  ExitParamInit(&r);
  r.dwSize = EXITPARAM_SIZE;
  r.lpszCmdLine = c.cmd.data();  // a NUL ends the line, as it does for the engine
  r.bSource = c.receive ? 1 : 0;
  UnixMain(Body, &r);
  tCase = nullptr;
  return 0;
}
