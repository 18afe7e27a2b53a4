// The message log's bound on the lines of runs. A peer whose every message
// makes its watch's run fail would otherwise add a "Map run failed" line (and
// more at info level) per message without end. The lines a worker writes
// while it runs a watch's event, and those the intake writes while it takes
// one, go through the same budget as the report log's run blocks
// (reportbudget.h, the same settings): per watch and message id, the first
// lines of a spell whole, the rest counted, and one line per spell, under the
// same message id, saying how many were left out. Lines outside runs and
// events (start, stop, configuration, the resource manager's) and trace and
// debug lines, which the operator turns on to follow every run, stay whole.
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

// Puts the bound on the message log (before the workers start).
void BoundRunLines();
// Writes the count lines of spells that ended with lines left out; every
// such line, ended or not, when `all` (the server stops).
void SayLeftOutRunLines(bool all);

}  // namespace record
