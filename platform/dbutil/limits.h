// What one statement may take, whatever the engine: a deadline for the whole
// statement (from its start to its last row, however steadily the server
// keeps sending), a cap on the rows and on the bytes of its result, and the
// stop of the program that hosts the library, which ends a statement under
// way. A database server is a peer like any other: a statement that never
// ends, or a result that never ends, must not hold a run, a stop or the
// process's memory.
//
// Settings (environment, read once per process; a value that is not a whole
// positive number keeps the default):
//   QRX_DB_STATEMENT_TIMEOUT   seconds for one statement (default 300)
//   QRX_DB_MAX_ROWS            rows of one result (default 1000000)
//   QRX_DB_MAX_RESULT_BYTES    bytes of one result's values (default 256 MiB)
//
// Threads: a StatementBudget belongs to the thread running its statement.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sysio/peer_reader.h"

namespace dbu {

struct StatementLimits {
  std::chrono::seconds deadline{300};
  uint64_t maxRows = 1000000;
  uint64_t maxBytes = uint64_t{256} << 20;
};

// The process's limits (the settings above).
const StatementLimits& Limits();

// One statement under way: its deadline runs from construction.
class StatementBudget {
 public:
  StatementBudget();

  sysio::Clock::time_point Deadline() const { return deadline_; }
  const sysio::StopSignal& Stop() const { return stop_; }
  bool Stopping() const { return stop_.stopping && stop_.stopping(); }
  bool Expired() const { return sysio::Clock::now() >= deadline_; }
  // Why the statement was ended: the deadline passed or the host stops
  // ("" while neither holds).
  std::string EndedWhy() const;
  // One more row of `bytes` bytes; false, with the reason, once the result
  // passes a cap.
  bool ChargeRow(size_t bytes, std::string& why);
  uint64_t Rows() const { return rows_; }

 private:
  sysio::Clock::time_point deadline_;
  sysio::StopSignal stop_;
  uint64_t rows_ = 0, bytes_ = 0;
};

}  // namespace dbu
