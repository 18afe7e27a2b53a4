// What one source may make the report log write. A peer whose every message
// makes its watch's run fail would otherwise add a whole block per message
// (gigabytes an hour from one local peer). A source is a watch and the kind
// of its runs' ends (failed or warned, and the return code): the first
// blocks of a source within a spell are written whole, the rest of the
// spell are counted, and once the spell is over one line says how many
// were left out. A spell that follows one that left blocks out keeps only
// its first block whole (the operator sees what fails now, not the same
// ten blocks a minute). Sources are kept apart, so a flood of one watch, or
// of one kind of failure, never hides another's first blocks.
// Threads: none of its own; the report log's writer calls it under its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace record {

// Blocks of one source written whole per spell, and the spell.
constexpr unsigned kReportWholeBlocks = 10;
constexpr std::chrono::seconds kReportSpell{60};

// The source of a run's block.
struct ReportSource {
  uint32_t watch = 0;       // the watch's index
  std::string shown;        // how the line names the watch ("watch 2 (map orders)")
  bool error = true;        // failed (else warned)
  int code = 0;             // the run's return code
};

class ReportBudget {
 public:
  using Clock = std::chrono::steady_clock;

  // sources: the most sources told apart at once; past it, a watch's further
  // kinds share one count, so the table stays bounded whatever the codes.
  ReportBudget(Clock::duration spell, unsigned whole, size_t sources = 1024);

  // Whether a block of `source` is written now (counted when it is not).
  bool Admit(const ReportSource& source, Clock::time_point now);
  // The lines of the spells that ended by `now` with blocks left out (every
  // spell with blocks left out, when `all`: the server is stopping); each
  // is said once.
  std::vector<std::string> Due(Clock::time_point now, bool all);

 private:
  using Key = std::tuple<uint32_t, bool, int>;
  static constexpr int kOtherCodes = -2147483647 - 1;  // a watch's kinds past the table's bound
  struct Spell {
    Clock::time_point since;
    std::string began;        // its wall-clock start, for the line
    unsigned written = 0;
    uint64_t leftOut = 0;
    bool flooded = false;     // the spell before it left blocks out
    std::string shown;
  };
  static std::string Line(const Key& key, const Spell& s);

  Clock::duration spell_;
  unsigned whole_;
  size_t sources_;
  std::map<Key, Spell> spells_;
};

// The budget of the process's report log (its settings from the
// environment: QRX_REPORT_WHOLE_BLOCKS, QRX_REPORT_SPELL_SECONDS).
ReportBudget& RunBlockBudget();

}  // namespace record
