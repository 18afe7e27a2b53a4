// libFuzzer entry for what a mail server can send back: the first byte picks
// how the session reads (one reply line, a command's reply, a multi-line
// reply with dot-terminated data in either line-end mode, a reply with the
// alternative reply settings), the rest is what the server sends before it
// half-closes. Every read path goes through the trace at programmer level.
// Built only with clang (see CMakeLists.txt).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "adapters/email/tests/fuzz_log.h"
#include "adapters/email/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int room = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  (void)!write(sv[1], data + 1, size - 1);
  shutdown(sv[1], SHUT_WR);

  WSInfo* ws = WSANewContext(FuzzTraceLog());
  ws->sock[0] = sv[0];
  WSASetSelectTimeout(ws, 1);
  strcpy(ws->successChars, "+");
  ws->recvMode = 9;
  const unsigned mode = data[0] % 8;
  if (mode >= 6) {  // reply codes as numbers, continuation lines allowed
    strcpy(ws->successChars, "23");
    strcpy(ws->failChars, "45");
    ws->multiLineReplies = 1;
    strcpy(ws->successValues, ":250:354:");
    ws->successValuesOn = 1;
  }
  for (int i = 0; i < 64; ++i) {
    int ok = 0;
    switch (mode) {
      case 0: {
        char line[1024];
        ok = RecvLine(ws, line, sizeof line, ws->successChars) > 0;
        break;
      }
      case 1: case 6:
        ok = _SendCmd(ws, ws->successChars, "STAT");
        break;
      case 2: case 3: case 7: {
        tavriobuf card{};
        if (mode == 3) ws->recvMode |= RECV_CRLF;
        ok = _SendCmdMLmio(ws, &card, "RETR %d", i + 1);
        tavriokillrw(&card);
        break;
      }
      case 4: {
        char line[64];  // shorter than many lines: they come in pieces
        ok = RecvLinesEx(ws, line, sizeof line, ws->successChars, 0) > 0;
        break;
      }
      case 5: {
        char block[100];
        ok = RecvBlock(ws, block, sizeof block, 0) > 0;
        break;
      }
    }
    if (!ok || ws->endOfData) break;
  }
  close(sv[0]);
  close(sv[1]);
  free(ws);
  return 0;
}
