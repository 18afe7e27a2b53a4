// Installs the exit handlers and the platform map object's calls in the
// map-run services table (see exitservices.h); slots another host filled
// stay theirs.
#include "runtime/exits/exitservices.h"

#include <mutex>

#include "platform/qrixpi.h"
#include "runtime/exits/adapterio.h"
#include "runtime/exits/exitlib.h"
#include "runtime/cardio/maprun_services.h"

extern "C" void InstallExitServices(void) {
  static std::once_flag once;
  std::call_once(once, [] {
    EditMapRunServices([](MapRunServices* t, void*) {
      MapRunServices& s = *t;
      if (s.GetInputBuffer == nullptr) s.GetInputBuffer = GetInputBuffer;
      if (s.SetOutputBuffer == nullptr) s.SetOutputBuffer = SetOutputBuffer;
      if (s.InitLibExit == nullptr) s.InitLibExit = [] { InitLibExit(); };
      if (s.FreeLibExit == nullptr) s.FreeLibExit = FreeLibExit;
      // Listener events and properties of the run's platform map object.
      if (s.MapReportEvent == nullptr)
        s.MapReportEvent = [](void* map, int event, int a, int b) {
          vpiMapReportEvent(static_cast<VPIOBJ>(map), event, a, b);
        };
      if (s.MapSetIntProperty == nullptr)
        s.MapSetIntProperty = [](void* map, int id, int index, int value) {
          vpiPropertySetInteger(static_cast<VPIOBJ>(map), id, index, value);
        };
    }, nullptr);
  });
}
