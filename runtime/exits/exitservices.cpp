// Installs the exit handlers in the map-run services table (see
// exitservices.h); slots another host filled stay theirs.
#include "runtime/exits/exitservices.h"

#include <mutex>

#include "runtime/exits/adapterio.h"
#include "runtime/exits/exitlib.h"
#include "runtime/maprun/maprun_services.h"

extern "C" void InstallExitServices(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    MapRunServices s = *GetMapRunServices();
    if (s.GetInputBuffer == nullptr) s.GetInputBuffer = GetInputBuffer;
    if (s.SetOutputBuffer == nullptr) s.SetOutputBuffer = SetOutputBuffer;
    if (s.InitLibExit == nullptr) s.InitLibExit = [] { InitLibExit(); };
    if (s.FreeLibExit == nullptr) s.FreeLibExit = FreeLibExit;
    SetMapRunServices(&s);
  });
}
