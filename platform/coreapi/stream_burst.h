// Building a run's outputs as a stream. When every input is a plain file
// read whole and every output rule is made only of literal text, inputs and
// upper-casing, the run needs no input in memory: each input is read through
// one fixed buffer and its bytes go straight to the outputs that use them
// (and, the first time, to its work file), so a run's memory does not grow
// with its data and each byte is copied once.
#pragma once

#include <cstdint>
#include <vector>

#include "engine_io.h"
#include "input_reader.h"
#include "qmc_rule.h"

namespace qrx::coreapi {

// Bytes read per call when streaming: large enough that the calls cost
// little next to the copying, small enough to keep a run's memory flat.
constexpr uint32_t kStreamChunk = 1024 * 1024;

// Whether an output rule can be built piece by piece.
bool IsStreamable(const Expr& rule);

struct StreamTargets {
  std::vector<const Expr*> rules;     // one per output card, in card order
  std::vector<int32_t> outputs;       // their handles
  std::vector<int32_t> workFiles;     // input work files (may be fewer than inputs)
};

struct StreamResult {
  uint16_t failure = 0;               // map code of the first failure, 0 = none
  uint16_t warning = 0;               // warn() codes met along the way
  std::vector<uint64_t> outBytes;     // bytes written to each output
};

// Builds every output of the one burst of such a run.
StreamResult StreamOutputs(EngineIo& io, std::vector<InputReader>& inputs,
                           const StreamTargets& targets);

}  // namespace qrx::coreapi
