// The message log's bound on the lines of runs and of port clients. A peer
// whose every message makes its watch's run fail would otherwise add a "Map
// run failed" line (and more at info level) per message without end, and so
// would any local user connecting to the status, monitor or control port in
// a loop (a line when the connection is taken, one when it starts, one when
// it closes). The lines a worker writes while it runs a watch's event, and
// those the intake writes while it takes one, go through the same budget as
// the report log's run blocks (reportbudget.h, the same settings): per watch
// and message id, the first lines of a spell whole, the rest counted, and one
// line per spell, under the same message id, saying how many were left out.
// The lines a port's listener or a thread serving one of its clients writes
// share one such budget per port (status, monitor, control) and level,
// whatever their message (so a flood of connections never hides the first
// refusals); the count line goes under a count id of its own per level, so
// it never reads as one of the lines it counts. Lines outside runs, events
// and ports (start, stop, configuration, the resource manager's)
// and trace and debug lines, which the operator turns on to follow every run,
// stay whole.
// Threads: any; the budget has its own lock, and the count lines are written
// outside it.
#pragma once

#include <cstdint>
#include <string>

namespace record {

// Marks the calling thread as running or taking an event of `watch` (`shown`
// names it in the count lines) for the scope's life; a scope within another
// keeps the outer one's watch.
class RunLinesOfWatch {
 public:
  RunLinesOfWatch(uint32_t watch, std::string shown);
  ~RunLinesOfWatch();
  RunLinesOfWatch(const RunLinesOfWatch&) = delete;
  RunLinesOfWatch& operator=(const RunLinesOfWatch&) = delete;

 private:
  bool outer_;  // not nested in another run's scope on this thread
};

// Marks the calling thread as a port's listener or as serving one of its
// clients (`port`: "status", "monitor" or "control") for the scope's life:
// its info, warning and error lines share that port's budgets, also inside a
// run's scope (a client dropped by a run's push is the port's line). A scope
// within another replaces it until it ends.
class RunLinesOfPort {
 public:
  explicit RunLinesOfPort(const char* port);
  ~RunLinesOfPort();
  RunLinesOfPort(const RunLinesOfPort&) = delete;
  RunLinesOfPort& operator=(const RunLinesOfPort&) = delete;

 private:
  int outer_;  // the port of the scope it replaces (-1: none)
};

// Puts the bound on the message log (before the workers start).
void BoundRunLines();
// Writes the count lines of spells that ended with lines left out; every
// such line, ended or not, when `all` (the server stops).
void SayLeftOutRunLines(bool all);

}  // namespace record
