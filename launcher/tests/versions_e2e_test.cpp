// Newer versions of an input renamed over its name, through the real
// launcher: producers write each version under a temporary name and rename
// it over the watched name, a version every few milliseconds, while the
// watch appends each input it runs to a log. A ledger of what the producers
// published judges the log: every record there is a published version's,
// whole, at most once, and the last version of each name (it stood still)
// exactly once. Seeded random orders; a failing order prints its seed, and
// QRX_VERSIONS_SEED replays one. Beside them, a seam holds two runs that
// read one version until a newer one stands under the name: only one of
// them stands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/tests/fault_calls.h"
#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// One line in, the line upper-cased out.
const char kRecordMap[] =
    "QRXMAP 1\n"
    "option delete_work yes\n"
    "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource ../out/data.txt\n  rule upper(in(1))\nend\n";

// A watch of `folder`/*.txt (trigger, delete, OnFailure Rollback) appending
// each input to `log`.
qsl::Watch AppendingWatch(const std::string& folder, const std::string& log) {
  qsl::Watch w = LauncherHome::UpperWatch();
  w.eo.workFileMode = 1;
  w.inputs[0].source = folder + "/*.txt";
  w.inputs[0].rollback = 1;
  w.outputs[0].target = log;
  w.outputs[0].append = 1;
  w.outputs[0].rollback = 1;
  return w;
}

// The record of one version, as published and as the log must hold it.
std::string Record(int name, int version, unsigned seed) {
  return "n" + std::to_string(name) + " v" + std::to_string(version) + " seed " + std::to_string(seed) + "\n";
}

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return s;
}

// Writes `data` under a temporary name and renames it over `name`.
void Publish(const std::string& folder, const std::string& name, const std::string& data) {
  const std::string part = folder + "/" + name + ".part";
  WriteFile(part, data);
  ASSERT_EQ(rename(part.c_str(), (folder + "/" + name).c_str()), 0);
}

// What the logs must show, from the ledger alone. Empty when it holds.
std::string JudgeLedger(const std::string& logs, const std::map<std::string, bool>& published) {
  std::ostringstream bad;
  if (!logs.empty() && logs.back() != '\n') bad << "the log ends in a torn record\n";
  std::map<std::string, int> seen;
  std::istringstream lines(logs);
  for (std::string line; std::getline(lines, line);) {
    const std::string record = line + "\n";
    if (published.count(record) == 0) bad << "not a published record, or torn: " << line << "\n";
    else if (++seen[record] == 2) bad << "appended twice: " << line << "\n";
  }
  for (const auto& [record, last] : published)
    if (last && seen[record] == 0) bad << "the last version of its name never ran: " << record;
  return bad.str();
}

struct Producers {
  const char* name;
  int names;      // names renamed over at once
  int watches;    // watches of the folder, each appending to a log of its own
  int maxGapMs;   // a version every 0..maxGapMs ms
};

void PrintTo(const Producers& p, std::ostream* out) { *out << p.name; }

class RenamedOverVersions : public ::testing::TestWithParam<Producers> {};

// One seeded order: producers publish, then the last versions stand still
// until they ran. Returns what the ledger found wrong.
std::string RunOrder(const Producers& p, unsigned seed) {
  LauncherHome home;
  home.WriteIni("MaxThreads=8\n");
  WriteFile(home / "maps/upper.qmc", kRecordMap);
  std::vector<qsl::Watch> watches;
  std::vector<std::string> logs;
  for (int w = 0; w < p.watches; ++w) {
    logs.push_back(home / ("out/log" + std::to_string(w) + ".txt"));
    WriteFile(logs.back(), "");
    watches.push_back(AppendingWatch(home / "in", logs.back()));
  }
  home.WriteSystem("a.qsl", watches);
  auto server = home.StartRunning();
  std::mt19937 random(seed);
  std::map<std::string, bool> published;
  std::vector<int> versions(static_cast<size_t>(p.names), 0);
  const int steps = 40 * p.names;
  for (int step = 0; step < steps; ++step) {
    const int n = static_cast<int>(random() % static_cast<unsigned>(p.names));
    const std::string record = Record(n, ++versions[static_cast<size_t>(n)], seed);
    published[Upper(record)] = false;
    Publish(home / "in", "n" + std::to_string(n) + ".txt", record);
    // The producers' pace is the order under test, not a wait for a result.
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % static_cast<unsigned>(p.maxGapMs + 1)));
  }
  for (int n = 0; n < p.names; ++n)
    if (versions[static_cast<size_t>(n)] > 0) published[Upper(Record(n, versions[static_cast<size_t>(n)], seed))] = true;
  const bool taken = WaitFor([&] { return ListDir(home / "in").empty(); }, 120s);
  home.StopCleanly(*server);
  std::string all;
  for (const std::string& log : logs) all += ReadFile(log);
  std::string bad = JudgeLedger(all, published);
  if (!taken) bad += "inputs left in the folder\n";
  const std::string report = home.Report();
  return bad.empty() ? bad : bad + "--- the report log's end\n" + report.substr(report.size() - std::min<size_t>(report.size(), 4000));
}

TEST_P(RenamedOverVersions, EachVersionRunsAtMostOnceAndTheLastOnce) {
  std::vector<unsigned> seeds = {11, 12, 13};
  if (const char* replay = getenv("QRX_VERSIONS_SEED")) seeds = {static_cast<unsigned>(strtoul(replay, nullptr, 10))};
  for (unsigned seed : seeds) {
    const std::string bad = RunOrder(GetParam(), seed);
    EXPECT_EQ(bad, "") << "seed " << seed << " (replay with QRX_VERSIONS_SEED=" << seed << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, RenamedOverVersions,
                         ::testing::Values(Producers{"OneName", 1, 1, 30}, Producers{"ThreeNames", 3, 1, 20},
                                           Producers{"TwoWatchesTwoNames", 2, 2, 30}),
                         [](const auto& info) { return std::string(info.param.name); });

// Two watches of one folder run one version; both runs are held after
// reading it (at their first write of its record) while a newer version is
// renamed over the name. Only one of the two may stand: the claim finds
// "another file" under the name for both, and must still tell them apart.
TEST(TwoRunsOfOneVersion, OnlyOneStandsWhenANewerFileWasRenamedOverMeanwhile) {
  LauncherHome home;
  home.WriteIni("MaxThreads=4\n");
  WriteFile(home / "maps/upper.qmc", kRecordMap);
  const std::string logA = home / "out/a.log.txt", logB = home / "out/b.log.txt";
  WriteFile(logA, "");
  WriteFile(logB, "");
  home.WriteSystem("a.qsl", {AppendingWatch(home / "in", logA), AppendingWatch(home / "in", logB)});
  // The first matching write holds its run at the first gate; the second
  // (the other run's: the first is held before the second slot counts it)
  // is the second slot's first, held at its gate.
  ArmFault(home, "write", "", "wait", 1);
  ArmFault(home, "write", "", "wait", 1, "_2");
  for (const std::string slot : {"", "_2"}) {
    home.SetEnv("QRX_TEST_FAULT_NAME" + slot, ".txt");
    home.SetEnv("QRX_TEST_FAULT_TEXT" + slot, "X V1");
    home.SetEnv("QRX_TEST_FAULT_GATE" + slot, home / ("gate" + slot));
  }
  auto server = home.StartRunning();
  Publish(home / "in", "x.txt", "x v1\n");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home / "gate.reached") && FileExists(home / "gate_2.reached"); }, 60s))
      << home.Report();
  Publish(home / "in", "x.txt", "x v2\n");
  WriteFile(home / "gate.open", "");
  WriteFile(home / "gate_2.open", "");
  EXPECT_TRUE(WaitFor([&] { return ListDir(home / "in").empty(); }, 60s)) << home.Report();
  home.StopCleanly(*server);
  EXPECT_EQ(JudgeLedger(ReadFile(logA) + ReadFile(logB), {{"X V1\n", false}, {"X V2\n", true}}), "")
      << home.Report();
}

// A version renamed over a name whose booking waits (one instance at a
// time, the first run held) takes the booking over, and its run consumes
// it. A look at that version taken before its consumption, and reported
// only after it (the watcher held between the two), must find it dealt
// with: the claim holds the file the run took over, not the one first
// reported, so the consumed version is never handed over a second time.
TEST(ARebookedVersion, ALookTakenBeforeItsConsumptionDoesNotReportItAgain) {
  LauncherHome home;
  // No rescans meanwhile: the looks come from notices alone.
  home.WriteIni("MaxThreads=4\n[ResourceManager]\nRescanMs=600000\n");
  WriteFile(home / "maps/upper.qmc", kRecordMap);
  const std::string log = home / "out/log.txt";
  WriteFile(log, "");
  qsl::Watch w = AppendingWatch(home / "in", log);
  w.maxInstances = 1;
  home.WriteSystem("a.qsl", {w});
  ArmFault(home, "write", "log.txt", "wait", 1);  // the first run's append
  home.SetEnv("QRX_TEST_FAULT_TEXT", "A V1");
  home.SetEnv("QRX_TEST_FAULT_GATE", home / "run");
  home.SetEnv("QRX_TEST_WATCH_HOLD_NAME", "b.txt");
  home.SetEnv("QRX_TEST_WATCH_HOLD_GATE", home / "look");
  auto server = home.StartRunning();
  const std::string b = home / "in/b.txt";
  Publish(home / "in", "a.txt", "a v1\n");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home / "run.reached"); }, 60s)) << home.Report();
  Publish(home / "in", "b.txt", "b v1\n");
  ASSERT_TRUE(WaitFor([&] { return home.Journal().find("name=" + b + "\n") != std::string::npos; }, 60s))
      << home.Journal();
  Publish(home / "in", "b.txt", "b v2\n");
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("PendingFileReplaced ") == 1; }, 60s)) << home.Journal();
  // A look at the second version, held after it: a writer that closes the
  // file without writing tells the watcher to look.
  WriteFile(home / "look.arm", "");
  const int fd = open(b.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(WaitFor([&] { return FileExists(home / "look.1.reached"); }, 60s)) << home.Journal();
  ASSERT_EQ(unlink((home / "look.arm").c_str()), 0);
  // Both runs end, the second consuming the version it took over.
  WriteFile(home / "run.open", "");
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry ") == 2 && !FileExists(b); }, 60s))
      << home.Journal();
  WriteFile(home / "look.1.open", "");
  // A file after the held look is reported after it: once it ran, the
  // held look's report is made.
  Publish(home / "in", "c.txt", "c v1\n");
  EXPECT_TRUE(WaitFor([&] { return ListDir(home / "in").empty(); }, 60s)) << home.Report();
  EXPECT_TRUE(home.WaitRunsOver(3, server.get()));
  home.StopCleanly(*server);
  EXPECT_EQ(home.LaunchesByWildcard()["b"], 1) << home.Journal() << home.Report();
  EXPECT_EQ(JudgeLedger(ReadFile(log), {{"A V1\n", true}, {"B V1\n", false}, {"B V2\n", true}, {"C V1\n", true}}),
            "")
      << home.Report();
}

// A notice that an input's name went, read only after the input's run
// consumed it, may be of an earlier move: here the input is moved out of its
// name and back while its booking waits, and the watcher is held after the
// look at it that the move back caused, before it reads on, while its run
// consumes it. The consumed input's claim must outlive that notice: the
// held look was taken before the consumption and must not report the input
// again.
TEST(AConsumedInput, ARemovalNoticeReadLateLeavesItsClaimForTheSweep) {
  LauncherHome home;
  home.WriteIni("MaxThreads=4\n[ResourceManager]\nRescanMs=600000\n");
  WriteFile(home / "maps/upper.qmc", kRecordMap);
  const std::string log = home / "out/log.txt";
  WriteFile(log, "");
  qsl::Watch w = AppendingWatch(home / "in", log);
  w.maxInstances = 1;
  home.WriteSystem("a.qsl", {w});
  ArmFault(home, "write", "log.txt", "wait", 1);  // the first run's append
  home.SetEnv("QRX_TEST_FAULT_TEXT", "A V1");
  home.SetEnv("QRX_TEST_FAULT_GATE", home / "run");
  home.SetEnv("QRX_TEST_WATCH_HOLD_NAME", "b.txt");
  home.SetEnv("QRX_TEST_WATCH_HOLD_GATE", home / "look");
  auto server = home.StartRunning();
  const std::string b = home / "in/b.txt", away = home / "in/b.away";
  Publish(home / "in", "a.txt", "a v1\n");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home / "run.reached"); }, 60s)) << home.Report();
  Publish(home / "in", "b.txt", "b v1\n");
  ASSERT_TRUE(WaitFor([&] { return home.Journal().find("name=" + b + "\n") != std::string::npos; }, 60s))
      << home.Journal();
  // The watcher is held at a look first, so that it reads both notices of
  // the move out and back at once, then at the look the move back caused.
  WriteFile(home / "look.arm", "");
  const int fd = open(b.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(WaitFor([&] { return FileExists(home / "look.1.reached"); }, 60s)) << home.Journal();
  ASSERT_EQ(rename(b.c_str(), away.c_str()), 0);
  ASSERT_EQ(rename(away.c_str(), b.c_str()), 0);
  WriteFile(home / "look.1.open", "");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home / "look.2.reached"); }, 60s)) << home.Journal();
  ASSERT_EQ(unlink((home / "look.arm").c_str()), 0);
  WriteFile(home / "run.open", "");
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry ") == 2 && !FileExists(b); }, 60s))
      << home.Journal();
  WriteFile(home / "look.2.open", "");
  Publish(home / "in", "c.txt", "c v1\n");
  EXPECT_TRUE(WaitFor([&] { return ListDir(home / "in").empty(); }, 60s)) << home.Report();
  EXPECT_TRUE(home.WaitRunsOver(3, server.get()));
  home.StopCleanly(*server);
  EXPECT_EQ(home.LaunchesByWildcard()["b"], 1) << home.Journal() << home.Report();
  EXPECT_EQ(JudgeLedger(ReadFile(log), {{"A V1\n", true}, {"B V1\n", true}, {"C V1\n", true}}), "")
      << home.Report();
}

}  // namespace
}  // namespace qrx::test
