// The RUN sub-maps of a watch's map, found when the map is loaded at
// start-up: a sub-map kept beside its caller is a file the server reads as
// a map, and must be its own before the first run loads it, or a trigger
// pattern or an input card that covers it would take it as an input.
// Threads: start-up's.
#pragma once

#include <cstdint>

#include "tavrio.h"

namespace qrx::launcher {

// Notes with the server's own files every sub-map that the map at `mapFile`
// (of watch `watch`, counted from 1) RUNs, at every depth: each sub-map's
// own run() rules are read as well. A name the engine cannot read is noted
// all the same, since a later run would load it under that name.
void NoteRunSubMaps(const char* mapFile, uint32_t watch, TavrIO* io);

}  // namespace qrx::launcher
