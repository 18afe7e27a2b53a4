// Eight threads make their first validator call through row 2 at once; the
// probe prints how often the XML card layer was initialised and how many
// item calls arrived. Run with the stand-in XML layer on the library path.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <thread>
#include <vector>

#include "exitparam.h"
#include "runtime/exits/exitproc.h"

int main() {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([] {
      uint16_t row[32] = {2};
      EXITPARAM ep;
      ExitParamInit(&ep);
      ep.lpv = row;
      InvokeExternalParser(&ep);
    });
  }
  for (auto& t : threads) t.join();
  void* lib = dlopen("libqrixxmlparser.so", RTLD_NOW | RTLD_NOLOAD);
  auto inits = lib ? reinterpret_cast<int (*)()>(dlsym(lib, "TestInitCount")) : nullptr;
  auto items = lib ? reinterpret_cast<int (*)()>(dlsym(lib, "TestItemCount")) : nullptr;
  std::printf("inits=%d items=%d\n", inits ? inits() : -1, items ? items() : -1);
  // A failed validation's text comes back trimmed; a row outside the table
  // calls nothing and fails the exit.
  uint16_t row[32] = {1};
  char data[] = "not xml";
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.lpv = row;
  ep.lpDataToApp = data;
  ep.dwToLen = sizeof data - 1;
  int r = TavrExitProc(nullptr, EXIT_TYPE_VALIDATOR, nullptr, nullptr, &ep);
  std::printf("result=%d nReturn=%d text=[%s]\n", r, ep.nReturn,
              ep.lpDataFromApp ? static_cast<char*>(ep.lpDataFromApp) : "");
  free(ep.lpDataFromApp);
  uint16_t outside[32] = {40};
  ExitParamInit(&ep);
  ep.lpv = outside;
  ep.nReturn = 77;
  InvokeExternalParser(&ep);
  std::printf("outside=%d [%s]\n", ep.nReturn, ep.szErrMsg);
  return 0;
}
