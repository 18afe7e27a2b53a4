// Reads a compiled map file through the run's I/O table (open with I/O type 1,
// read, close: slots 0, 3 and 5), so that a host can serve a map image from
// memory by replacing those slots, then parses it.
#pragma once

#include <memory>
#include <string>

#include "qmc_map.h"
#include "tavrio.h"

namespace qrx::coreapi {

constexpr size_t kMaxMapBytes = 16u << 20;  // larger files are not maps of ours

// Loads and parses the map at path. Returns 0 and sets program, or 3 (cannot
// open), 4 (unreadable or malformed) or 15 (other format version).
int LoadMapProgram(TavrIO* io, const char* path, std::shared_ptr<const MapProgram>& program);

// Why the calling thread's last LoadMapProgram failed ("" after a success):
// for a malformed map, the line and what is wrong with it.
const std::string& LastLoadError();

}  // namespace qrx::coreapi
