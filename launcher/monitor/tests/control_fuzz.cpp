// libFuzzer entry for the control port's request reader: the input is what a
// client sends on one connection. Whatever it sends, every stored adapter
// trace record names no file outside the trace folder (a plain name or none),
// and the connection ends when the input does.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "launcher/config/qslfile.h"
#include "launcher/monitor/servers.h"
#include "launcher/dispatch/tracename.h"
#include "launcher/dispatch/triggers.h"
#include "launcher/monitor/tests/fuzz_peer.h"
#include "runtime/foundation/debuglog.h"
#include "tests/support/fuzz_scratch.h"

namespace {

void SetUpOnce() {
  static bool done = false;
  if (done) return;
  done = true;
  snprintf(gszTavrHomeDir, sizeof gszTavrHomeDir, "%s", qrx::test::FuzzScratchDir("qrxfuzzctl").c_str());
  se.dwCount = 3;  // three watches' trace records to write
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SetUpOnce();
  fuzzpeer::RunConnection(data, size, [](int fd) { monitor::ControlSockThread(fd); });
  for (uint32_t w = 0; w < se.dwCount; ++w) {
    const std::string name = ttr[w].trace.szFile;
    if (!name.empty() && !qrx::launcher::TraceNameProblem(name).empty()) abort();
    if (ttr[w].trace.byMode == 3 && name.empty()) abort();
  }
  return 0;
}
