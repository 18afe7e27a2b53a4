// The POP3 header look (TOP) over a socket pair whose other end answers like
// a server that sends the whole message for TOP: only the header lines are
// held, the body is read and dropped, and the session stays in step for the
// next command.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "adapters/common/instance.h"
#include "adapters/common/wsock.h"
#include "adapters/email/inet_session.h"
#include "adapters/email/session.h"

namespace {

std::string ReadCommand(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void WriteAll(int fd, const std::string& text) {
  for (size_t at = 0; at < text.size();) {
    const ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;
    at += static_cast<size_t>(n);
  }
}

TEST(Pop3Header, OnlyTheHeaderOfAWholeMessageSentForTopIsHeld) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  WSInfo* ws = WSANewContext(nullptr);
  ws->sock[0] = fds[0];
  ws->recvMode = 9;
  snprintf(ws->successChars, sizeof ws->successChars, "+");
  WSASetSelectMaxTimeout(ws, 20);
  WSASetSelectTimeout(ws, 20);
  auto* inst = static_cast<AdapterInstance*>(calloc(1, sizeof(AdapterInstance)));
  auto* s = static_cast<InetSession*>(calloc(1, sizeof(InetSession)));
  inst->session = ws;
  s->instance = inst;
  s->ownMessage = 1;
  s->currentMessage = &s->ownMessage;

  const std::string header = "Subject: kept\r\nFrom: a@example.org\r\n\r\n";
  std::string body;
  while (body.size() < (size_t{8} << 20)) body += "body line that is not the header\r\n";
  std::string commands;
  std::thread server([&] {
    commands += ReadCommand(fds[1]) + "\n";
    WriteAll(fds[1], "+OK\r\n" + header + body + ".\r\n");
    commands += ReadCommand(fds[1]) + "\n";
    WriteAll(fds[1], "+OK next\r\n");
  });

  ASSERT_EQ(POP3GetHeaderInit(s), 0);
  const std::string held(static_cast<const char*>(tavriogetptrr(&s->header)),
                         static_cast<size_t>(tavriolenr(&s->header)));
  EXPECT_EQ(held.size() < 4096 ? held : held.substr(0, 200) + "...", header);
  char subject[64] = "";
  POP3GetSubjectHeader(s, subject, sizeof subject);
  EXPECT_STREQ(subject, "kept");
  EXPECT_EQ(_SendCmd(ws, "+", "NOOP"), 1);
  EXPECT_STREQ(ws->replyLine, "+OK next");
  server.join();
  EXPECT_EQ(commands, "TOP 1 0\r\nNOOP\r\n");

  POP3FreeMemory(s);
  free(s);
  free(inst);
  close(fds[0]);
  close(fds[1]);
  free(ws);
}

}  // namespace
