// A whole server judged by a ledger of what producers published. Driven by
// a seed, producers publish versions of a few input names in every way a
// producer may (written in place, written aside and renamed over the name,
// hard-linked in, removed again), while the order also kills the server at
// random moments, stops it, holds its append target locked from another
// process and starts it again; some orders add a second watch of the same
// folder. The watches append each input they run to a log and audit each
// run into one appended audit log.
//
// The ledger alone judges the end, sharing nothing with the server: every
// line of the logs is a published version's record, whole, and stands once
// in all the logs together; every version no producer withdrew (removed,
// or replaced while it still stood) stands exactly once; nothing is left in
// the watched folder, and nothing but the logs in the output folder (an
// audit log kept beside its name at a stop counts as part of it). In
// orders without kills the audit log holds one whole block per run and one
// successful block per record.
//
// QRX_LEDGER_SEED=N replays one order; QRX_LEDGER_SEEDS=A-B runs a range
// (scripts/soak_ledger.sh runs many, in parallel). A failing order names
// its seed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// One input in, the same bytes appended to the log (records are written
// upper-case, so the copy is the record itself).
const char kLedgerMap[] =
    "QRXMAP 1\n"
    "option delete_work yes\n"
    "input\n  name In\n  type file\n  resource ../in/data.dat\nend\n"
    "output\n  name Out\n  type file\n  resource ../out/log.txt\n  rule upper(in(1))\nend\n";

// A watch of in/*.dat (trigger, delete, OnFailure Rollback) appending each
// input to `log`, and each run's execution summary to the audit log.
qsl::Watch LedgerWatch(const std::string& in, const std::string& log, const std::string& audit) {
  qsl::Watch w = LauncherHome::UpperWatch();
  w.eo.auditLocation = audit;
  // Audit on, appended, execution level 1.
  w.eo.raw = {{20, {1, 0, 0, 0}}, {32, {1, 0, 0, 0}}, {36, {1, 0, 0, 0}}};
  w.eo.workFileMode = 1;
  w.inputs[0].source = in + "/*.dat";
  w.inputs[0].rollback = 1;
  w.outputs[0].target = log;
  w.outputs[0].append = 1;
  w.outputs[0].rollback = 1;
  return w;
}

// What the producers published: each version's record and whether a
// producer withdrew it while it stood (then it may have run or not).
struct Ledger {
  struct Version {
    std::string record;
    bool withdrawn = false;
  };
  std::vector<Version> versions;
  std::map<int, int> standing;  // name -> the version last put there (-1 none)

  int Add(int name, std::string record) {
    versions.push_back({std::move(record), false});
    const int id = static_cast<int>(versions.size()) - 1;
    standing[name] = id;
    return id;
  }
  void Withdraw(int name) {
    auto it = standing.find(name);
    if (it != standing.end() && it->second >= 0) versions[static_cast<size_t>(it->second)].withdrawn = true;
  }
};

// The order's features, drawn from its seed.
struct Features {
  int names = 3;
  int steps = 60;
  bool kills = false;
  bool stops = false;
  bool locks = false;
  bool secondWatch = false;
  std::string Text() const {
    std::ostringstream s;
    s << names << " names, " << steps << " steps" << (kills ? ", kills" : "") << (stops ? ", stops" : "")
      << (locks ? ", locks" : "") << (secondWatch ? ", two watches" : "");
    return s.str();
  }
};

Features Draw(unsigned seed) {
  std::mt19937 r(seed * 2654435761u + 17);
  Features f;
  f.names = 1 + static_cast<int>(r() % 4);
  f.steps = 40 + static_cast<int>(r() % 40);
  f.kills = r() % 2 == 0;
  f.stops = r() % 2 == 0;
  f.locks = r() % 2 == 0;
  f.secondWatch = r() % 3 == 0;
  return f;
}

class Order {
 public:
  explicit Order(unsigned seed) : seed_(seed), f_(Draw(seed)), random_(seed) {}

  // Runs the order and returns what the ledger found wrong (empty: held).
  std::string Run();
  const Features& features() const { return f_; }

 private:
  std::string In(int name) const { return home_ / ("in/n" + std::to_string(name) + ".dat"); }
  std::string Stage() const { return home_ / ("stage/v" + std::to_string(ledger_.versions.size())); }
  unsigned Pick(unsigned n) { return static_cast<unsigned>(random_() % n); }
  std::string NewRecord(int name);
  void Gap(unsigned maxMs) { std::this_thread::sleep_for(std::chrono::milliseconds(Pick(maxMs + 1))); }

  void Step();
  void RenameOver(int name);
  void WriteInPlace(int name);
  void LinkIn(int name);
  void Remove(int name);
  void Disturb();
  void Restart();
  void HoldTheLogLocked();
  std::string Judge(bool drained);

  unsigned seed_;
  Features f_;
  std::mt19937 random_;
  LauncherHome home_;
  Ledger ledger_;
  std::unique_ptr<Process> server_;
  std::vector<std::unique_ptr<Process>> lockers_;
  std::vector<std::string> logs_;
  int kills_ = 0;
};

std::string Order::NewRecord(int name) {
  static const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string body(16 + Pick(3000), ' ');
  for (char& c : body) c = kLetters[Pick(sizeof kLetters - 1)];
  return "SEED" + std::to_string(seed_) + " V" + std::to_string(ledger_.versions.size()) + " N" +
         std::to_string(name) + " " + body + "\n";
}

// Written aside, then renamed over the name: a version still standing
// there is withdrawn (replaced).
void Order::RenameOver(int name) {
  const std::string stage = Stage();
  const std::string record = NewRecord(name);
  WriteFile(stage, record);
  const bool stood = FileExists(In(name));
  ASSERT_EQ(rename(stage.c_str(), In(name).c_str()), 0);
  if (stood) ledger_.Withdraw(name);
  ledger_.Add(name, record);
}

// Made at a free name and written there in two pieces while open.
void Order::WriteInPlace(int name) {
  const std::string record = NewRecord(name);
  const int fd = open(In(name).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return RenameOver(name);  // the name is taken: publish by rename instead
  ledger_.Add(name, record);
  const size_t half = record.size() / 2;
  ASSERT_EQ(write(fd, record.data(), half), static_cast<ssize_t>(half));
  Gap(20);
  ASSERT_EQ(write(fd, record.data() + half, record.size() - half), static_cast<ssize_t>(record.size() - half));
  ASSERT_EQ(close(fd), 0);
}

// Written aside, linked in at a free name, the aside name removed later.
void Order::LinkIn(int name) {
  const std::string stage = Stage();
  const std::string record = NewRecord(name);
  WriteFile(stage, record);
  if (link(stage.c_str(), In(name).c_str()) != 0) {
    ASSERT_EQ(unlink(stage.c_str()), 0);
    return;
  }
  ledger_.Add(name, record);
  Gap(20);
  ASSERT_EQ(unlink(stage.c_str()), 0);
}

void Order::Remove(int name) {
  if (unlink(In(name).c_str()) == 0) ledger_.Withdraw(name);
}

void Order::Restart() {
  server_ = home_.StartRunning();
  ASSERT_TRUE(server_) << home_.Report();
}

// Another process holds an open-file-description write lock on the log
// for a while, as another program appending to it would.
void Order::HoldTheLogLocked() {
  const std::string log = logs_[Pick(static_cast<unsigned>(logs_.size()))];
  const int holdMs = 200 + static_cast<int>(Pick(2300));
  lockers_.push_back(std::make_unique<Process>([log, holdMs] {
    const int fd = open(log.c_str(), O_RDWR);
    if (fd < 0) return 1;
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    if (fcntl(fd, F_OFD_SETLKW, &l) != 0) return 2;
    usleep(static_cast<useconds_t>(holdMs) * 1000);
    return 0;
  }));
}

void Order::Disturb() {
  std::vector<int> kinds;
  if (f_.kills) kinds.push_back(0);
  if (f_.stops) kinds.push_back(1);
  if (f_.locks) kinds.push_back(2);
  if (kinds.empty()) return;
  switch (kinds[Pick(static_cast<unsigned>(kinds.size()))]) {
    case 0:
      Gap(300);
      server_->Signal(SIGKILL);
      server_->Wait(30s);
      ++kills_;
      Restart();
      return;
    case 1:
      home_.StopCleanly(*server_);
      Restart();
      return;
    default:
      HoldTheLogLocked();
      return;
  }
}

void Order::Step() {
  const int name = static_cast<int>(Pick(static_cast<unsigned>(f_.names)));
  const unsigned what = Pick(100);
  if (what < 35) RenameOver(name);
  else if (what < 55) WriteInPlace(name);
  else if (what < 70) LinkIn(name);
  else if (what < 80) Remove(name);
  else if (what < 86) Disturb();
  Gap(40);
}

std::string Order::Run() {
  home_.WriteIni("MaxThreads=8\n");
  MakeDirs(home_ / "stage");
  const std::string audit = home_ / "out/audit.log";
  WriteFile(home_ / "maps/upper.qmc", kLedgerMap);
  std::vector<qsl::Watch> watches;
  for (int w = 0; w < (f_.secondWatch ? 2 : 1); ++w) {
    logs_.push_back(home_ / ("out/log" + std::to_string(w) + ".txt"));
    WriteFile(logs_.back(), "");
    watches.push_back(LedgerWatch(home_ / "in", logs_.back(), audit));
  }
  home_.WriteSystem("a.qsl", watches);
  Restart();
  for (int step = 0; step < f_.steps && !::testing::Test::HasFatalFailure(); ++step) Step();
  for (auto& locker : lockers_) locker->Wait(60s);
  // The versions left standing now stand still until they ran.
  const bool drained = WaitFor([&] { return ListDir(home_ / "in").empty(); }, ScaledForSanitizers(180s));
  home_.StopCleanly(*server_);
  return Judge(drained);
}

// Counts the places `what` stands in `text`.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

std::string Order::Judge(bool drained) {
  std::ostringstream bad;
  std::map<std::string, int> known;  // record -> version
  for (size_t v = 0; v < ledger_.versions.size(); ++v) known[ledger_.versions[v].record] = static_cast<int>(v);
  std::map<int, int> seen;
  std::map<int, std::string> where;  // version -> the logs it stands in, in order
  size_t records = 0;
  for (const std::string& log : logs_) {
    const std::string text = ReadFile(log);
    if (!text.empty() && text.back() != '\n') bad << log << " ends in a torn record\n";
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      const auto it = known.find(line + "\n");
      if (it == known.end()) {
        bad << "not a published record, or torn (" << line.size() << " bytes): " << line.substr(0, 40) << "\n";
        continue;
      }
      ++records;
      ++seen[it->second];
      where[it->second] += " " + log.substr(log.rfind('/') + 1);
    }
  }
  for (const auto& [version, count] : seen)
    if (count > 1) bad << "version " << version << " stands " << count << " times, in" << where[version] << "\n";
  for (size_t v = 0; v < ledger_.versions.size(); ++v)
    if (!ledger_.versions[v].withdrawn && seen[static_cast<int>(v)] == 0)
      bad << "version " << v << " was never withdrawn and never ran\n";
  if (!drained) bad << "inputs left in the watched folder:";
  for (const std::string& name : ListDir(home_ / "in")) bad << " " << name;
  if (!drained) bad << "\n";
  // An audit log the server could not append at a stop (another run held
  // its lock) is kept beside it under a fresh name: part of the audit.
  std::string audit = ReadFile(home_ / "out/audit.log");
  for (const std::string& name : ListDir(home_ / "out")) {
    const bool keptAudit = name.rfind("audit_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".log";
    if (keptAudit) audit += ReadFile(home_ / ("out/" + name));
    const bool log = name == "audit.log" || name.rfind("log", 0) == 0 || keptAudit;
    // The server's own lock files for append targets may stay.
    if (!log && name.rfind(".qrx", 0) != 0) bad << "left in the output folder: " << name << "\n";
  }
  if (kills_ == 0) {
    const size_t blocks = Count(audit, "<MapAudit StartTime=");
    if (blocks != Count(audit, "</MapAudit>")) bad << "the audit log holds a torn block\n";
    const size_t good = Count(audit, "MapStatus=\"Valid\" mapreturn=\"0\"");
    if (good != records)
      bad << "the audit log holds " << good << " successful runs for " << records << " records; it begins:\n"
          << audit.substr(0, 1500) << "\n";
  }
  return bad.str();
}

std::vector<unsigned> Seeds() {
  if (const char* one = getenv("QRX_LEDGER_SEED")) return {static_cast<unsigned>(strtoul(one, nullptr, 10))};
  if (const char* range = getenv("QRX_LEDGER_SEEDS")) {
    char* dash = nullptr;
    const unsigned first = static_cast<unsigned>(strtoul(range, &dash, 10));
    const unsigned last = dash && *dash == '-' ? static_cast<unsigned>(strtoul(dash + 1, nullptr, 10)) : first;
    std::vector<unsigned> seeds;
    for (unsigned s = first; s <= last; ++s) seeds.push_back(s);
    return seeds;
  }
  return {1, 2, 3, 4};
}

TEST(Ledger, EveryPublishedVersionStandsOnceAndNothingElse) {
  for (unsigned seed : Seeds()) {
    Order order(seed);
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + order.features().Text());
    const std::string bad = order.Run();
    EXPECT_EQ(bad, "") << "seed " << seed << " (" << order.features().Text()
                       << "); replay with QRX_LEDGER_SEED=" << seed;
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace qrx::test
