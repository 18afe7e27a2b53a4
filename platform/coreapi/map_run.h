// One run of a loaded map: opens the cards in order, reads the inputs burst
// by burst, builds each output from its rule, ends every card and burst, and
// closes every handle it opened before it returns, whatever happened.
#pragma once

#include <cstdint>

#include "loaded_map.h"

namespace qrx::coreapi {

struct RunArgs {
  const LoadedMap* map = nullptr;
  const CARDINFO* cards = nullptr;  // the run's card array (never null here)
  size_t cardCount = 0;
  const char* workPrefix = nullptr;
  int32_t audit = -1;
  const char* tracePath = nullptr;
  uint8_t traceFlags = 0;
  uint16_t traceInCard = 0;   // 0: trace every input
  uint16_t traceOutCard = 0;  // 0: trace every output
  TavrIO* io = nullptr;
  TavrMapResult* result = nullptr;
};

// Runs the map; returns the map code (see coreapi.h).
uint16_t ExecuteRun(const RunArgs& args);

}  // namespace qrx::coreapi
