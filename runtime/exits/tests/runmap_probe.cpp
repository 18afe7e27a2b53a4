// Runs one command string through RunMap and prints its code and echoed
// output, and its message on standard error: for tests that need the run in a process of its own, with its own
// library path.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "exitparam.h"
#include "exitparam_text.h"
#include "runtime/commandrun/rundriver.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string text = argv[1];
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.lpDataToApp = text.data();
  ep.dwToLen = uint32_t(text.size());
  RunMap(&ep);
  std::string echo = ep.lpDataFromApp ? std::string(static_cast<char*>(ep.lpDataFromApp), ep.dwFromLen) : "";
  std::free(ep.lpDataFromApp);
  std::printf("code=%d echo=[%s]\n", ep.nReturn, echo.c_str());
  std::fprintf(stderr, "%s\n", ExitParamMessageText(ep).c_str());
  return 0;
}
