// libFuzzer entry for the status port's request reader: the input is what a
// client sends on one connection. Whatever it sends, the server's answers
// stay framed: each packet starts with its own length, and the packets fill
// the answer stream exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "launcher/record/stats.h"
#include "launcher/monitor/servers.h"
#include "launcher/monitor/tests/fuzz_peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The lists and the statistics as a started server has them.
  static bool ready = (monitor::InitEventLogStuff(), DoStat(kStatReset, 0, nullptr), true);
  (void)ready;
  const std::string out = fuzzpeer::RunConnection(data, size, [](int fd) { monitor::StatSockThread(fd); });
  for (size_t at = 0; at < out.size();) {
    if (out.size() - at < 8) abort();
    uint32_t length = fuzzpeer::BE32(out, at);
    if (length < 8 || length > out.size() - at) abort();
    at += length;
  }
  return 0;
}
