// The installed service table of the map-run I/O layer (see the header).
#include "runtime/cardio/maprun_services.h"

namespace {
MapRunServices gServices{};
}

extern "C" void SetMapRunServices(const MapRunServices* services) {
  gServices = services ? *services : MapRunServices{};
}

extern "C" const MapRunServices* GetMapRunServices(void) { return &gServices; }
