// Marks of claimed input versions (see sysio/claim_marks.h).
#include "sysio/claim_marks.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace sysio {
namespace {

// Orders by all four fields, so a file rewritten in place, with a new change time, counts as
// another version and can be claimed afresh.
struct VersionLess {
  bool operator()(const FileVersion& a, const FileVersion& b) const {
    return std::tie(a.dev, a.ino, a.size, a.ctimeNs) < std::tie(b.dev, b.ino, b.size, b.ctimeNs);
  }
};

struct Mark {
  uint64_t marker = 0;
  uint64_t madeAt = 0;  // runs numbered below it began before the mark
};

struct Marks {
  std::mutex mu;
  uint64_t nextRun = 1;
  // Starts at 1: ClaimInput takes a marker of 0 as none given yet.
  uint64_t nextMarker = 1;
  std::set<uint64_t> inFlight;
  std::map<FileVersion, Mark, VersionLess> byVersion;
  std::deque<std::pair<FileVersion, uint64_t>> byAge;  // (version, marker), oldest first

  // Drops the marks no run in flight began before. mu held.
  void Prune() {
    const uint64_t oldest = inFlight.empty() ? nextRun : *inFlight.begin();
    while (!byAge.empty()) {
      const auto it = byVersion.find(byAge.front().first);
      if (it != byVersion.end() && it->second.marker == byAge.front().second) {
        // madeAt never falls along byAge, so the first mark still needed ends the sweep. With runs
        // 1 and 2 in flight, a mark gets madeAt 3; it stays while 2 runs (3 > 2) and goes once
        // both have ended.
        if (it->second.madeAt > oldest) break;
        byVersion.erase(it);
      }
      // Also reached by a pair whose mark was withdrawn or now bears another marker.
      byAge.pop_front();
    }
  }
};

Marks& TheMarks() {
  static Marks* marks = new Marks;  // outlives the runs of threads at exit
  return *marks;
}

}  // namespace

RunInFlight::RunInFlight() {
  Marks& m = TheMarks();
  std::lock_guard<std::mutex> lock(m.mu);
  number_ = m.nextRun++;
  m.inFlight.insert(number_);
}

RunInFlight::~RunInFlight() {
  Marks& m = TheMarks();
  std::lock_guard<std::mutex> lock(m.mu);
  // Erased before pruning, or this run would still hold its marks.
  m.inFlight.erase(number_);
  m.Prune();
}

uint64_t NewClaimMarker() {
  Marks& m = TheMarks();
  std::lock_guard<std::mutex> lock(m.mu);
  return m.nextMarker++;
}

bool MarkClaimedVersion(const FileVersion& version, uint64_t marker) {
  Marks& m = TheMarks();
  std::lock_guard<std::mutex> lock(m.mu);
  m.Prune();
  // An existing mark is left as it is: its own marker gets true again, another gets false.
  const auto [it, made] = m.byVersion.try_emplace(version, Mark{marker, m.nextRun});
  if (made) m.byAge.emplace_back(version, marker);
  return it->second.marker == marker;
}

void UnmarkClaimedVersion(const FileVersion& version, uint64_t marker) {
  Marks& m = TheMarks();
  std::lock_guard<std::mutex> lock(m.mu);
  const auto it = m.byVersion.find(version);
  // A claim that was refused must not lift the winner's mark. The pair in byAge is left for Prune.
  if (it != m.byVersion.end() && it->second.marker == marker) m.byVersion.erase(it);
}

}  // namespace sysio
