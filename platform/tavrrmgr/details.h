// Details packets for the status service: a 16-byte header of big-endian
// int32 (total length, command, record count, up time) and the records.
#pragma once

#include <cstdint>
#include <vector>

#include "exports.h"
#include "rm_table.h"

namespace qrx::rm {

// REQUIRES t.mu held. Command RM_DETAILS_TRIGGERS lists every trigger as
// (watch, paused, held events); other commands give the header alone.
std::vector<uint8_t> BuildDetails(const Table& t, int32_t command,
                                  uint32_t upTime);

}  // namespace qrx::rm
