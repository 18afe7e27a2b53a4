// The message log's bound on the lines of runs and port clients (see
// runlines.h).
#include "launcher/record/runlines.h"

#include <chrono>
#include <cstring>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

#include "launcher/record/reportbudget.h"
#include "runtime/foundation/catalogue.h"
#include "runtime/foundation/msgids.h"
#include "runtime/foundation/msglog.h"

namespace record {

namespace {

constexpr char kSource[] = "runlines";

// The watch whose event this thread runs; none outside a run.
struct ThreadRun {
  bool active = false;
  bool sayingCounts = false;  // the count lines themselves are never counted
  uint32_t watch = 0;
  std::string shown;
};
thread_local ThreadRun tlRun;

std::mutex& BudgetLock() {
  static std::mutex& lock = *new std::mutex;  // outlives detached threads at exit
  return lock;
}

// Info, warning and error lines: those a run adds at every event. Trace and
// debug lines are asked for to follow every run; fatal ones stop a watch.
bool CountedId(int id) { return id >= 2000 && id < 5000; }

// The ports whose clients' lines share a budget, by name; the port this
// thread serves (-1: none).
constexpr const char* kPorts[] = {"status", "monitor", "control"};
constexpr int kPortCount = 3;
thread_local int tlPort = -1;

int PortIndex(const char* port) {
  for (int i = 0; i < kPortCount; ++i)
    if (port != nullptr && std::strcmp(port, kPorts[i]) == 0) return i;
  return -1;
}

// Info, warning and error lines of a port are counted apart, so that a flood
// of connections never hides the first refusals.
constexpr const char* kLevels[] = {"info", "warning", "error"};
// The ids the count lines of a port's levels go under: their own, so a count
// never reads as one of the lines it counts (a closing, a refusal).
constexpr int kCountIds[] = {kMsgPortInfoLinesCounted, kMsgPortWarningLinesCounted, kMsgPortErrorLinesCounted};

// The id of the count line of a port source ("<port> <level>").
int PortCountId(const std::string& kind) {
  for (size_t i = 0; i < std::size(kLevels); ++i) {
    const std::string level = std::string(" ") + kLevels[i];
    if (kind.size() > level.size() && kind.compare(kind.size() - level.size(), level.size(), level) == 0)
      return kCountIds[i];
  }
  return kMsgServerWarning;
}

// Whether a port's line is written whole. REQUIRES BudgetLock.
bool AdmitPortLine(int port, int id, ReportBudget::Clock::time_point now) {
  const char* level = kLevels[id / 1000 - 2];  // CountedId: 2000 to 4999
  ReportSource source;
  source.watch = static_cast<uint32_t>(port);
  source.kind = std::string(kPorts[port]) + " " + level;
  source.what = std::string(level) + " lines of " + kPorts[port] +
                "-port clients (connections taken, started and closed, requests, refusals)";
  source.others = source.what;
  return PortLineBudget().Admit(source, now);
}

// The count lines due now (every one, when `all`), each with the id it is
// written under: a run's, the id of the lines it counts; a port's, the count
// id of its level. REQUIRES BudgetLock.
std::vector<std::pair<std::string, std::string>> DueLines(ReportBudget::Clock::time_point now, bool all) {
  std::vector<std::pair<std::string, std::string>> due = RunLineBudget().DueByKind(now, all);
  for (auto& [kind, line] : PortLineBudget().DueByKind(now, all))
    due.emplace_back(std::to_string(PortCountId(kind)), std::move(line));
  return due;
}

// Writes the due count lines, each under the id given by DueLines (at the
// level of the lines it counts, so it shows wherever they would have); a
// watch's ids past the table's bound share the generic warning.
void SayCounts(std::vector<std::pair<std::string, std::string>> due) {
  if (due.empty()) return;
  const bool was = tlRun.sayingCounts;
  tlRun.sayingCounts = true;
  for (const auto& [kind, line] : due) {
    const int id = kind.empty() ? kMsgServerWarning : std::stoi(kind);
    ZN_LOG_MSG(id, line.c_str(), -1, kSource);
  }
  tlRun.sayingCounts = was;
}

int Gate(int id) {
  if (tlRun.sayingCounts) return 1;
  std::vector<std::pair<std::string, std::string>> due;
  bool whole = true;
  try {
    {
      std::lock_guard<std::mutex> hold(BudgetLock());
      const auto now = ReportBudget::Clock::now();
      // Ended spells are looked for once a second, not at every line: the
      // walk covers every source, and the main loop says them too.
      static ReportBudget::Clock::time_point nextLook;
      if (now >= nextLook) {
        due = DueLines(now, false);
        nextLook = now + std::chrono::seconds(1);
      }
      if (tlPort >= 0 && CountedId(id)) {
        whole = AdmitPortLine(tlPort, id, now);
      } else if (tlRun.active && CountedId(id)) {
        ReportSource source;
        source.watch = tlRun.watch;
        source.kind = std::to_string(id);
        char code[20] = "";
        FormatLogCode(id, code);
        source.what = std::string("lines ") + code + " of " + tlRun.shown;
        source.others = "lines of " + tlRun.shown + " of messages not counted apart";
        whole = RunLineBudget().Admit(source, now);
      }
    }
    SayCounts(std::move(due));
  } catch (const std::exception&) {
    return 1;  // without room to count it, the line is written whole
  }
  return whole ? 1 : 0;
}

}  // namespace

RunLinesOfWatch::RunLinesOfWatch(uint32_t watch, std::string shown) : outer_(!tlRun.active) {
  if (!outer_) return;
  tlRun.active = true;
  tlRun.watch = watch;
  tlRun.shown = std::move(shown);
}

RunLinesOfWatch::~RunLinesOfWatch() {
  if (outer_) tlRun.active = false;
}

RunLinesOfPort::RunLinesOfPort(const char* port) : outer_(tlPort) {
  const int index = PortIndex(port);
  if (index >= 0) tlPort = index;
}

RunLinesOfPort::~RunLinesOfPort() { tlPort = outer_; }

void BoundRunLines() { SetMsgLogLineGate(Gate); }

void SayLeftOutRunLines(bool all) {
  std::vector<std::pair<std::string, std::string>> due;
  try {
    {
      std::lock_guard<std::mutex> hold(BudgetLock());
      due = DueLines(ReportBudget::Clock::now(), all);
    }
    SayCounts(std::move(due));
  } catch (const std::exception&) {
    return;  // the counts stay for the next time
  }
}

}  // namespace record
