// Loaded maps and instances: what a map handle stands for, and the
// process-wide table of live handles. A handle is only ever used after it is
// found in the table, so a stale or foreign pointer gives an error code, not
// a crash, and a run keeps its map alive even if it is unloaded meanwhile.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreapi.h"
#include "qmc_map.h"

namespace qrx::coreapi {

// The run settings taken from the option block at load time; used by runs
// that pass no block or no cards (the debugger path).
struct LoadDefaults {
  std::vector<CARDINFO> cards;        // empty: the map's own cards
  std::optional<std::string> workPrefix;
  std::optional<std::string> tracePath;
  uint8_t traceFlags = 0;
  uint16_t traceInCard = 0;
  uint16_t traceOutCard = 0;
  int32_t audit = -1;
};

struct LoadedMap {
  std::shared_ptr<const MapProgram> program;
  std::string path;
  LPFNTAVRSTATUS statusProc = nullptr;
  LPFNTAVREXIT exitProc = nullptr;
  std::shared_ptr<const LoadDefaults> defaults;
  bool instance = false;

  // Break points are the one mutable part of a handle.
  mutable std::mutex breakMutex;
  std::vector<std::array<uint8_t, COREAPI_BREAKPOINT_SIZE>> breakPoints;
};

// Registers a handle and returns its opaque pointer.
void* RegisterHandle(std::shared_ptr<LoadedMap> map);
// The live handle, or null.
std::shared_ptr<LoadedMap> FindHandle(void* handle);
// Removes a handle from the table; null when it was not live. instance
// selects which kind may be removed, so FreeInstance cannot unload a map.
std::shared_ptr<LoadedMap> RemoveHandle(void* handle, bool instance);

struct Counters {
  uint64_t loads = 0, unloads = 0, runs = 0, instances = 0, live = 0;
};
Counters ReadCounters();
void CountLoad();
void CountRun();
void CountInstance();

// Test delays (coreapi_test.h): milliseconds slept in each load and before
// each burst; 0 when off.
void SetTestDelays(uint32_t loadMs, uint32_t burstMs);
uint32_t LoadDelayMs();
uint32_t BurstDelayMs();

}  // namespace qrx::coreapi
