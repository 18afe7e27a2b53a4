// What one source may make the report log write. A peer whose every message
// makes its watch's run fail would otherwise add a whole block per message
// (gigabytes an hour from one local peer). A source is a watch and a kind of
// what its runs write (failed or warned with one return code, an adapter's
// warning): the first blocks of a source within a spell are written whole,
// the rest of the spell are counted, and once the spell is over one line
// says how many were left out. A spell that follows one that left blocks
// out keeps only its first block whole (the operator sees what fails now,
// not the same ten blocks a minute). Sources are kept apart, so a flood of
// one watch, or of one kind, never hides another's first blocks.
// Threads: none of its own; the report log's writer calls it under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace record {

// Blocks of one source written whole per spell, and the spell.
constexpr unsigned kReportWholeBlocks = 10;
constexpr std::chrono::seconds kReportSpell{60};

// The source of a run's block or line: a watch and a kind, each counted on
// its own.
struct ReportSource {
  uint32_t watch = 0;  // the watch's index
  std::string kind;    // what is counted apart within the watch ("failed 12")
  // What the line that ends a spell says was left out ("blocks of runs of
  // watch 2 (orders) that failed with return code 12"), and what it says
  // for the watch's kinds past the table's bound.
  std::string what, others;
};

class ReportBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // sources: the most sources told apart at once; past it, a watch's further
  // kinds share one count, so the table stays bounded whatever the kinds.
  // log: the log it bounds, as its lines name it ("report log").
  ReportBudget(Clock::duration spell, unsigned whole, size_t sources = 1024, std::string log = "report log");

  // Whether a block of `source` is written now (counted when it is not).
  bool Admit(const ReportSource& source, Clock::time_point now);
  // The lines of the spells that ended by `now` with blocks left out (every
  // spell with blocks left out, when `all`: the server is stopping); each
  // is said once.
  std::vector<std::string> Due(Clock::time_point now, bool all);
  // Due, each line with the kind of the source it counts ("" for a watch's
  // kinds past the table's bound).
  std::vector<std::pair<std::string, std::string>> DueByKind(Clock::time_point now, bool all);

 private:
  using Key = std::pair<uint32_t, std::string>;  // a watch's kinds past the table's bound: ""
  struct Spell {
    Clock::time_point since;
    std::string began;        // its wall-clock start, for the line
    unsigned written = 0;
    uint64_t leftOut = 0;
    bool flooded = false;     // the spell before it left blocks out
    std::string what;
  };
  std::string Line(const Spell& s) const;

  Clock::duration spell_;
  unsigned whole_;
  size_t sources_;
  std::map<Key, Spell> spells_;
  std::string log_;
};

// The budget of the process's report log (its settings from the
// environment: QRX_REPORT_WHOLE_BLOCKS, QRX_REPORT_SPELL_SECONDS).
ReportBudget& RunBlockBudget();
// The budget of the process's message log for the lines of runs, with the
// same settings: a spell and a number of whole lines per watch and message.
ReportBudget& RunLineBudget();
// The budget of the process's message log for the lines of port clients,
// with the same settings: a source per port.
ReportBudget& PortLineBudget();

}  // namespace record
