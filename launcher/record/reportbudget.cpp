// The report log's budget per source (see reportbudget.h).
#include "launcher/record/reportbudget.h"

#include <cstdlib>
#include <ctime>

#include "base/wholenumber.h"

namespace record {

namespace {

std::string WallClockNow() {
  const time_t now = time(nullptr);
  struct tm local {};
  char text[64] = "";
  if (localtime_r(&now, &local) == nullptr || strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &local) == 0)
    return "?";
  return text;
}

// A whole number in [1, max] from the environment, else fallback (a wrong
// value is named at start-up with the other environment numbers).
int64_t Setting(const char* name, int64_t fallback, int64_t max) {
  const char* v = getenv(name);
  int64_t n = 0;
  return v != nullptr && base::ParseWholeNumber(v, 1, max, &n) ? n : fallback;
}

}  // namespace

ReportBudget::ReportBudget(Clock::duration spell, unsigned whole, size_t sources, std::string log)
    : spell_(spell), whole_(whole == 0 ? 1 : whole), sources_(sources), log_(std::move(log)) {}

bool ReportBudget::Admit(const ReportSource& source, Clock::time_point now) {
  Key key{source.watch, source.kind};
  std::string what = source.what;
  auto it = spells_.find(key);
  if (it == spells_.end()) {
    // Past the bound, a watch's further kinds share one count: a map whose
    // return codes vary from message to message gets no budget per code.
    if (spells_.size() >= sources_) {
      for (auto s = spells_.begin(); s != spells_.end();) {
        if (s->second.leftOut == 0 && now - s->second.since >= spell_)
          s = spells_.erase(s);
        else
          ++s;
      }
    }
    if (spells_.size() >= sources_) {
      key = Key{source.watch, ""};
      what = source.others;
    }
    it = spells_.find(key);
    if (it == spells_.end()) it = spells_.emplace(key, Spell{now, WallClockNow(), 0, 0, false, what}).first;
  }
  Spell& s = it->second;
  if (now - s.since >= spell_) {
    // A spell that left blocks out ends when its line is said (Due, which
    // the writer asks first); until then the block counts in it.
    if (s.leftOut != 0) {
      ++s.leftOut;
      return false;
    }
    s = Spell{now, WallClockNow(), 0, 0, s.flooded, s.what};
  }
  const unsigned whole = s.flooded ? 1 : whole_;
  if (s.written < whole) {
    ++s.written;
    return true;
  }
  ++s.leftOut;
  return false;
}

std::vector<std::string> ReportBudget::Due(Clock::time_point now, bool all) {
  std::vector<std::string> lines;
  for (auto& [kind, line] : DueByKind(now, all)) lines.push_back(std::move(line));
  return lines;
}

std::vector<std::pair<std::string, std::string>> ReportBudget::DueByKind(Clock::time_point now, bool all) {
  std::vector<std::pair<std::string, std::string>> lines;
  for (auto it = spells_.begin(); it != spells_.end();) {
    Spell& s = it->second;
    const bool over = now - s.since >= spell_;
    if (s.leftOut != 0 && (over || all)) {
      lines.emplace_back(it->first.second, Line(s));
      // The next spell of a flooded source starts now: its first block is
      // still written whole.
      s = Spell{now, WallClockNow(), 0, 0, true, s.what};
      ++it;
    } else if (over && s.leftOut == 0) {
      it = spells_.erase(it);  // nothing left out: the source starts afresh
    } else {
      ++it;
    }
  }
  return lines;
}

std::string ReportBudget::Line(const Spell& s) const {
  return "Left out of the " + log_ + ": " + std::to_string(s.leftOut) + " more " + s.what + ", in the spell from " +
         s.began + " (the first " + std::to_string(s.written) + " written whole)";
}

namespace {

// A budget with the settings of the environment; it outlives detached
// threads at exit, so it is never destroyed.
ReportBudget& BudgetFromSettings(const char* log) {
  return *new ReportBudget(std::chrono::seconds(Setting("QRX_REPORT_SPELL_SECONDS", kReportSpell.count(), 86400)),
                           static_cast<unsigned>(Setting("QRX_REPORT_WHOLE_BLOCKS", kReportWholeBlocks, 1000000)),
                           1024, log);
}

}  // namespace

ReportBudget& RunBlockBudget() {
  static ReportBudget& budget = BudgetFromSettings("report log");
  return budget;
}

ReportBudget& RunLineBudget() {
  static ReportBudget& budget = BudgetFromSettings("message log");
  return budget;
}

ReportBudget& PortLineBudget() {
  static ReportBudget& budget = BudgetFromSettings("message log");
  return budget;
}

}  // namespace record
