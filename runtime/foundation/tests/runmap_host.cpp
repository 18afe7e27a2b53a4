// A host process that runs command strings through RunMap the way a
// program embedding the runtime does, for the tests that read what a
// map-run process leaves in the runtime's own files:
//   foundation_runmap_host <command> [<command run on a thread of its own>]
// Each run prints "run<n> code=<code> echo=[<echo>] message=[<message>]".
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "exitparam.h"
#include "exitparam_text.h"
#include "runtime/commandrun/rundriver.h"

namespace {

void RunOne(int n, const std::string& command) {
  std::string text = command;
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.lpDataToApp = text.data();
  ep.dwToLen = static_cast<uint32_t>(text.size());
  RunMap(&ep);
  const std::string echo = ep.lpDataFromApp != nullptr
                               ? std::string(static_cast<char*>(ep.lpDataFromApp), ep.dwFromLen)
                               : std::string();
  std::free(ep.lpDataFromApp);
  std::printf("run%d code=%d echo=[%s] message=[%s]\n", n, ep.nReturn, echo.c_str(),
              ExitParamMessageText(ep).c_str());
  (void)std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    (void)std::fprintf(stderr, "usage: foundation_runmap_host <command> [<command on a thread of its own>]\n");
    return 64;
  }
  RunOne(1, argv[1]);
  if (argc > 2) {
    // A host thread other than the one that started the runtime.
    std::thread second([arg = std::string(argv[2])] { RunOne(2, arg); });
    second.join();
  }
  return 0;
}
