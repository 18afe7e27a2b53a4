// libFuzzer entry for what a peer or a command line can hand the socket
// adapter: the first byte picks a framing, the rest is what the peer sends
// (then it half-closes) and, cut at its first NUL, a command line to parse.
// Messages are read one by one and, after each, in batches as listeners do.
// Built only with clang (see CMakeLists.txt).
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "sockt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 65536) return 0;
  static const char* const kFramings[] = {
      "-PORT 1", "-PORT 1 -ISIZED", "-PORT 1 -FIXED 3", "-PORT 1 -EOF -WNDSIZE 7",
      "-PORT 1 -EOM 0x0D0A -WNDSIZE 2", "-PORT 1 -EOM abc -WNDSIZE 4 -DHDR xy", "-PORT 1 -CCON S -EOM ;",
      "-PORT 1 -CCON S"};
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  {
    sockt::AdapterParms parsed;
    sockt::ParseCommandLine(line.c_str(), &parsed, 0, nullptr);
  }
  sockt::AdapterParms ap;
  if (sockt::ParseCommandLine(kFramings[data[0] % 8], &ap, 0, nullptr) != 0) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int one = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &one, sizeof one);
  (void)!write(sv[1], line.data(), line.size());
  shutdown(sv[1], SHUT_WR);
  ap.conn->socketnum = sv[0];
  for (int i = 0; i < 1000; ++i) {
    int64_t budget[2] = {0, 0};
    sockt::SocketMessage* m = sockt::ReadMessage(&ap, budget);
    if (!m) break;
    sockt::Delete(m);
    if (budget[1] != sockt::READ_OK) break;
    // What a listener takes in one receive after each message.
    sockt::SocketMessageList *head = nullptr, *tail = nullptr;
    int64_t taken = sockt::TakeWaitingMessages(&ap, 1 + (data[0] >> 3) % 4, &head, &tail);
    sockt::DeleteList(head);
    if (taken < 0) break;
  }
  close(sv[0]);
  close(sv[1]);
  return 0;
}
