// Pending limits against every order of arrival, through the real launcher:
// sets of two and of three partners are renamed into the watched folder in
// seeded random orders, under the server's limit and a watch's own, with and
// without an expiry, beside a one-input watch. Whatever the order, every set
// runs once with its own halves, nothing is left in the folder, the other
// watch's file runs, no complete set runs as expired halves, and the most
// pending instances the status port reports never pass the limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher/join_maps.h"
#include "tests/support/launcher/launcher_home.h"
#include "tests/support/netclients/controlclient.h"
#include "tests/support/netclients/statusclient.h"

namespace {

using namespace std::chrono_literals;
using qrx::test::FileExists;
using qrx::test::kJoin3Map;
using qrx::test::kJoinMap;
using qrx::test::LauncherHome;
using qrx::test::ReadFile;
using qrx::test::WaitFor;
using qrx::test::WriteFile;
namespace q = qrx::qsl;

const std::vector<std::string> kExts = {"pa", "pb", "pc"};
constexpr int32_t kPause = 2, kResume = 3;
constexpr int kPausedState = 3;
constexpr int kMostPendingField = 14;  // statistics offset 56

struct Case {
  const char* name;
  int inputs;        // partners per set
  int sets;
  const char* ini;   // [Launcher] lines
  int32_t high = 0;  // the watch's own limit
  int32_t low = 0;
  uint16_t expirySeconds = 0;
  bool pauses = false;           // an operator pauses and resumes while the sets come
  const char* rmIni = nullptr;   // [ResourceManager] lines: files then wait to settle
};

q::Watch SetWatch(const Case& c) {
  q::Watch w;
  w.mapFile = c.inputs == 2 ? "maps/join2.qmc" : "maps/join3.qmc";
  w.mapName = "join";
  for (int i = 0; i < c.inputs; ++i) {
    q::InputCard in;
    in.source = "../in/*." + kExts[i];
    in.trigger = 1;
    in.deleteMode = 1;
    w.inputs.push_back(in);
  }
  q::OutputCard out;
  out.target = "../out/*.out";
  w.outputs.push_back(out);
  w.pendingHigh = c.high;
  w.pendingLow = c.low;
  if (c.expirySeconds != 0) {
    w.pendingExpiry = c.expirySeconds;
    w.pendingExpiryUnit = 2;
  }
  return w;
}

std::string Expected(const Case& c, int set) {
  const std::string n = std::to_string(set);
  std::string text;
  for (int i = 0; i < c.inputs; ++i) text += (i ? "+" : "") + std::string(1, static_cast<char>('a' + i)) + n;
  return text;
}

std::vector<std::string> Left(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// A home for one server: the set watch of `c` beside the one-input watch.
void Prepare(LauncherHome& home, const Case& c, const std::string& moreIni = "") {
  WriteFile(home / "maps/join2.qmc", kJoinMap);
  WriteFile(home / "maps/join3.qmc", kJoin3Map);
  home.WriteIni(c.ini + moreIni);
  home.WriteSystem("a.qsl", {SetWatch(c), LauncherHome::UpperWatch()});
  qrx::test::MakeDirs(home / "stage");
}

// An operator's pause and resume through the control port, with `during`
// done in between: a quick one resumes 0 to 30 ms after that, whatever the
// server made of the pause; a slow one waits until the server says it has
// paused.
template <typename During>
void PauseAndResume(const LauncherHome& home, std::mt19937& random, During during) {
  qrx::test::net::ControlClient control;
  ASSERT_TRUE(control.Connect(home.controlPort()));
  const bool slow = random() % 4 == 0;
  ASSERT_EQ(control.Command(kPause), qrx::test::net::Echo(kPause));
  during();
  if (slow)
    ASSERT_TRUE(WaitFor([&] { return control.State() == kPausedState; }, 60s)) << "the pause never took hold";
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 31));
  ASSERT_EQ(control.Command(kResume), qrx::test::net::Echo(kResume));
}

// One server: the files of every set and the other watch's file are made
// aside, then renamed into in/ in the order the seed gives, with pauses and
// resumes between them where the case has them.
void RunOneOrder(const Case& c, unsigned seed) {
  SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed) + " (replay: QRX_PENDING_ORDER_ROW='" +
               c.name + "' QRX_PENDING_ORDER_SEED=" + std::to_string(seed) + ")");
  LauncherHome home;
  Prepare(home, c, c.rmIni != nullptr ? c.rmIni : "");
  std::vector<std::string> names;
  for (int s = 0; s < c.sets; ++s)
    for (int i = 0; i < c.inputs; ++i) {
      const std::string name = "x" + std::to_string(s) + "." + kExts[i];
      WriteFile(home / ("stage/" + name), std::string(1, static_cast<char>('a' + i)) + std::to_string(s));
      names.push_back(name);
    }
  WriteFile(home / "stage/other.txt", "other");
  names.push_back("other.txt");
  std::mt19937 random(seed);
  std::shuffle(names.begin(), names.end(), random);

  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
  auto putIn = [&](const std::string& name) {
    // Fresh, so that a settle time applies from now (an older file is quiet
    // enough already).
    if (c.rmIni != nullptr)
      std::filesystem::last_write_time(home / ("stage/" + name), std::filesystem::file_time_type::clock::now());
    std::filesystem::rename(home / ("stage/" + name), home / ("in/" + name));
  };
  for (size_t next = 0; next < names.size();) {
    if (!c.pauses || random() % 4 != 0) {
      putIn(names[next++]);
      continue;
    }
    // One to four files come while the pause lasts.
    const size_t until = std::min(names.size(), next + 1 + random() % 4);
    PauseAndResume(home, random, [&] {
      while (next < until) putIn(names[next++]);
    });
    if (::testing::Test::HasFatalFailure()) return;
  }
  auto done = [&] {
    for (int s = 0; s < c.sets; ++s)
      if (!FileExists(home / ("out/x" + std::to_string(s) + ".out"))) return false;
    return FileExists(home / "out/other.txt") && Left(home / "in").empty();
  };
  const bool finished = WaitFor(done, 120s);
  qrx::test::net::StatusClient status;
  std::optional<std::vector<int32_t>> fields;
  if (status.Connect(home.statusPort())) fields = status.Statistics();
  home.StopCleanly(*p);
  std::string left;
  for (const std::string& n : Left(home / "in")) left += n + " ";
  ASSERT_TRUE(finished) << "left in in/: " << left << "\n" << home.Report();
  for (int s = 0; s < c.sets; ++s)
    EXPECT_EQ(ReadFile(home / ("out/x" + std::to_string(s) + ".out")), Expected(c, s)) << "set " << s;
  EXPECT_EQ(ReadFile(home / "out/other.txt"), "OTHER");
  // Each set ran once, and the other watch's file once.
  EXPECT_EQ(home.JournalCount("RMAddRunEntry "), static_cast<size_t>(c.sets) + 1) << home.Journal();
  const std::string report = home.Report();
  EXPECT_EQ(report.find("Input missing"), std::string::npos) << report;
  EXPECT_EQ(report.find("MAP ERROR"), std::string::npos) << report;
  ASSERT_TRUE(fields.has_value());
  // The server's limit counts every watch's instances; a watch's own limit
  // counts its own, and the other watch's one file may wait beside them.
  const std::string ini = c.ini;
  const size_t serverLimit = ini.find("InitPendingHigh=");
  if (c.high == 0 && serverLimit == std::string::npos) return;  // no limit to keep
  const int32_t limit = c.high != 0 ? c.high + 1 : std::stoi(ini.substr(serverLimit + 16));
  EXPECT_LE((*fields)[kMostPendingField], limit) << "most pending instances";
}

// The seeds each row runs: QRX_PENDING_ORDER_SEED replays one seed,
// QRX_PENDING_ORDER_SEEDS sets how many (3 by default; the soak script runs
// many), QRX_PENDING_ORDER_ROW keeps the row of that name.
std::vector<unsigned> Seeds(const Case& c) {
  if (const char* one = std::getenv("QRX_PENDING_ORDER_SEED")) return {static_cast<unsigned>(std::stoul(one))};
  const char* many = std::getenv("QRX_PENDING_ORDER_SEEDS");
  const unsigned count = many != nullptr ? static_cast<unsigned>(std::stoul(many)) : 3;
  std::vector<unsigned> seeds;
  for (unsigned k = 1; k <= count; ++k) seeds.push_back(k * 7919u + static_cast<unsigned>(c.sets));
  return seeds;
}

template <size_t N>
void RunSeeds(const Case (&cases)[N]) {
  const char* row = std::getenv("QRX_PENDING_ORDER_ROW");
  for (const Case& c : cases) {
    if (row != nullptr && std::string(c.name) != row) continue;
    for (unsigned seed : Seeds(c)) {
      RunOneOrder(c, seed);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

TEST(PendingOrders, EverySetRunsInAnyOrderUnderEveryLimit) {
  const Case cases[] = {
      {"server 3/1, pairs", 2, 20, "InitPendingHigh=3\nInitPendingLow=1\n"},
      {"server 2/0, triples", 3, 12, "InitPendingHigh=2\nInitPendingLow=0\n"},
      {"server 5/2, pairs, 8 threads", 2, 30, "MaxThreads=8\nInitPendingHigh=5\nInitPendingLow=2\n"},
      {"server 3/1, triples, expiry", 3, 12, "InitPendingHigh=3\nInitPendingLow=1\n", 0, 0, 3},
      {"watch 2/1, pairs", 2, 20, "", 2, 1},
      {"watch 3/1, triples", 3, 12, "", 3, 1},
      {"watch 2/1, pairs, expiry", 2, 20, "", 2, 1, 3},
  };
  RunSeeds(cases);
}

// The same with an operator who pauses and resumes while the sets come,
// quickly and slowly, and with files that wait out a settle time longer
// than an instance's expiry: no instance expires while its partner lies in
// its folder or is held, and a resume lets in whatever a pause held.
TEST(PendingOrders, EverySetRunsThroughPausesResumesAndSettleTimes) {
  constexpr char kSettle[] = "[ResourceManager]\nSettleMs=2500\nStableMs=5000\n";
  const Case cases[] = {
      {"server 3/1, pairs, pauses", 2, 12, "InitPendingHigh=3\nInitPendingLow=1\n", 0, 0, 0, true},
      {"watch 3/1, pairs, pauses", 2, 12, "", 3, 1, 0, true},
      {"server 3/1, pairs, pauses, expiry, settle", 2, 8, "InitPendingHigh=3\nInitPendingLow=1\n", 0, 0, 2, true,
       kSettle},
      {"watch 2/1, triples, pauses, expiry, settle", 3, 6, "", 2, 1, 2, true, kSettle},
      {"no limit, pairs, pauses, expiry, settle", 2, 8, "", 0, 0, 2, true, kSettle},
  };
  RunSeeds(cases);
}


// Whether the resource manager asked about `file` of in/ during a pause and
// was told no.
bool RefusedDuringPause(const LauncherHome& home, const std::string& file) {
  return home.Journal().find("wanted=0 source=" + (home / "maps/../in/") + file + "\n") != std::string::npos;
}

// Three first halves meet a limit of three waiting instances; a pause, their
// partners renamed in while it lasts and refused, and a resume, all while the
// main thread is held (a preload library holds it in its sleep), so that the
// main loop never sees the pause. Once resumed, the partners are taken: each
// pair runs once, the other watch's file runs, nothing stays in in/.
TEST(PendingOrders, AQuickPauseAndResumeWhileTheLimitIsMetLetsThePartnersIn) {
  const Case cases[] = {
      {"the server's limit 3/1", 2, 3, "InitPendingHigh=3\nInitPendingLow=1\n"},
      {"the watch's limit 3/1", 2, 3, "", 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    Prepare(home, c);
    const std::string gates = home / "gates";
    qrx::test::MakeDirs(gates);
    home.SetEnv("LD_PRELOAD", HOLD_MAIN_SHIM);
    home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
    home.SetEnv("QRX_TEST_HOLD_MAIN_DIR", gates);
    for (int s = 0; s < c.sets; ++s) WriteFile(home / ("stage/x" + std::to_string(s) + ".pb"), "b" + std::to_string(s));
    WriteFile(home / "stage/other.txt", "other");
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    for (int s = 0; s < c.sets; ++s) WriteFile(home / ("in/x" + std::to_string(s) + ".pa"), "a" + std::to_string(s));
    ASSERT_TRUE(WaitFor([&] {
      return home.JournalCount("RMAddPendingEntry watch=0 ") == static_cast<size_t>(c.sets) &&
             home.Journal().find("RMPauseTrigger") != std::string::npos;
    }, 30s)) << home.Journal();
    WriteFile(gates + "/hold", "");
    ASSERT_TRUE(WaitFor([&] { return FileExists(gates + "/held"); }, 30s)) << "the main thread was not held";
    qrx::test::net::ControlClient control;
    ASSERT_TRUE(control.Connect(home.controlPort()));
    ASSERT_EQ(control.Command(kPause), qrx::test::net::Echo(kPause));
    for (int s = 0; s < c.sets; ++s) {
      const std::string name = "x" + std::to_string(s) + ".pb";
      std::filesystem::rename(home / ("stage/" + name), home / ("in/" + name));
    }
    std::filesystem::rename(home / "stage/other.txt", home / "in/other.txt");
    ASSERT_TRUE(WaitFor([&] {
      for (int s = 0; s < c.sets; ++s)
        if (!RefusedDuringPause(home, "x" + std::to_string(s) + ".pb")) return false;
      return true;
    }, 30s)) << home.Journal();
    ASSERT_EQ(control.Command(kResume), qrx::test::net::Echo(kResume));
    std::filesystem::remove(gates + "/hold");
    auto done = [&] {
      for (int s = 0; s < c.sets; ++s)
        if (!FileExists(home / ("out/x" + std::to_string(s) + ".out"))) return false;
      return FileExists(home / "out/other.txt") && Left(home / "in").empty();
    };
    const bool finished = WaitFor(done, 60s);
    home.StopCleanly(*p);
    std::string left;
    for (const std::string& n : Left(home / "in")) left += n + " ";
    ASSERT_TRUE(finished) << "left in in/: " << left << "\n" << home.Journal();
    for (int s = 0; s < c.sets; ++s)
      EXPECT_EQ(ReadFile(home / ("out/x" + std::to_string(s) + ".out")), Expected(c, s)) << "set " << s;
    EXPECT_EQ(ReadFile(home / "out/other.txt"), "OTHER");
    EXPECT_EQ(home.JournalCount("RMAddRunEntry "), static_cast<size_t>(c.sets) + 1) << home.Journal();
  }
}

// The main loop's resume applies the pause and the limit as they stand when
// it applies them. Its continue of the triggers is held (by the preload
// library) while three first halves come and meet the server's limit; let
// go, it must not undo the limit's pause: a fourth first half is then held
// by the resource manager and asked about (and refused), never handed to
// the server, and every pair still runs once its partner comes.
TEST(PendingOrders, TheMainLoopsResumeLeavesTheTriggersPausedForAMetLimit) {
  const Case c{"server 3/1", 2, 4, "InitPendingHigh=3\nInitPendingLow=1\n"};
  LauncherHome home;
  Prepare(home, c);
  const std::string gates = home / "gates";
  qrx::test::MakeDirs(gates);
  home.SetEnv("LD_PRELOAD", HOLD_MAIN_SHIM);
  home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  home.SetEnv("QRX_TEST_HOLD_MAIN_DIR", gates);
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  qrx::test::net::ControlClient control;
  ASSERT_TRUE(control.Connect(home.controlPort()));
  ASSERT_EQ(control.Command(kPause), qrx::test::net::Echo(kPause));
  ASSERT_TRUE(WaitFor([&] { return control.State() == kPausedState; }, 60s)) << "the pause never took hold";
  WriteFile(gates + "/hold-continue", "");
  ASSERT_EQ(control.Command(kResume), qrx::test::net::Echo(kResume));
  ASSERT_TRUE(WaitFor([&] { return FileExists(gates + "/continue-held"); }, 30s)) << "the resume was not held";
  for (int s = 0; s < 3; ++s) WriteFile(home / ("in/x" + std::to_string(s) + ".pa"), "a" + std::to_string(s));
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMAddPendingEntry watch=0 ") == 3; }, 30s)) << home.Journal();
  std::filesystem::remove(gates + "/hold-continue");
  ASSERT_TRUE(WaitFor([&] { return !FileExists(gates + "/continue-held"); }, 30s));
  WriteFile(home / "in/x3.pa", "a3");
  const std::string handed = "LaunchAdapter watch=0 card=0 source=" + (home / "maps/../in/x3.pa") + " ";
  ASSERT_TRUE(WaitFor([&] {
    return RefusedDuringPause(home, "x3.pa") || home.Journal().find(handed) != std::string::npos;
  }, 30s)) << home.Journal();
  EXPECT_EQ(home.Journal().find(handed), std::string::npos) << "the triggers ran on while the limit was met\n"
                                                           << home.Journal();
  for (int s = 0; s < c.sets; ++s) WriteFile(home / ("in/x" + std::to_string(s) + ".pb"), "b" + std::to_string(s));
  auto done = [&] {
    for (int s = 0; s < c.sets; ++s)
      if (!FileExists(home / ("out/x" + std::to_string(s) + ".out"))) return false;
    return Left(home / "in").empty();
  };
  const bool finished = WaitFor(done, 60s);
  home.StopCleanly(*p);
  ASSERT_TRUE(finished) << home.Journal();
  for (int s = 0; s < c.sets; ++s)
    EXPECT_EQ(ReadFile(home / ("out/x" + std::to_string(s) + ".out")), Expected(c, s)) << "set " << s;
}

// An event the resource manager is handing over when the pause takes hold
// (its delivery thread is held by the preload library until the server says
// it has paused) is not lost: it runs after the resume, and nothing stays in
// in/.
TEST(PendingOrders, AnEventHandedOverAsThePauseTakesHoldRunsAfterTheResume) {
  LauncherHome home;
  home.WriteIni();
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  const std::string gates = home / "gates";
  qrx::test::MakeDirs(gates);
  home.SetEnv("LD_PRELOAD", HOLD_MAIN_SHIM);
  home.SetEnv("ASAN_OPTIONS", "verify_asan_link_order=0");
  home.SetEnv("QRX_TEST_HOLD_MAIN_DIR", gates);
  home.SetEnv("QRX_TEST_HOLD_DELIVERY_NAME", "/late.txt");
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  WriteFile(gates + "/hold-delivery", "");
  WriteFile(home / "in/late.txt", "late");
  ASSERT_TRUE(WaitFor([&] { return FileExists(gates + "/delivery-held"); }, 30s)) << home.Journal();
  qrx::test::net::ControlClient control;
  ASSERT_TRUE(control.Connect(home.controlPort()));
  ASSERT_EQ(control.Command(kPause), qrx::test::net::Echo(kPause));
  ASSERT_TRUE(WaitFor([&] { return control.State() == kPausedState; }, 60s)) << "the pause never took hold";
  std::filesystem::remove(gates + "/hold-delivery");
  // The server gives the event back to be held through the pause.
  EXPECT_TRUE(WaitFor([&] { return home.JournalCount("RMHoldEventAgain watch=0 ") == 1; }, 30s)) << home.Journal();
  ASSERT_EQ(control.Command(kResume), qrx::test::net::Echo(kResume));
  const bool ran = WaitFor([&] { return ReadFile(home / "out/late.txt") == "LATE" && Left(home / "in").empty(); }, 60s);
  home.StopCleanly(*p);
  EXPECT_TRUE(ran) << home.Journal();
}

// The first half of a pair starts an instance that may wait two seconds;
// its partner is written while the instance waits and lies in its folder
// for the four seconds of SettleMs, past the expiry. It counts as come: the
// pair runs once as one, and nothing stays in in/.
TEST(PendingOrders, AnInstanceWaitsWhileItsPartnerSettlesInItsFolder) {
  const Case c{"expiry 2 s", 2, 1, "", 0, 0, 2};
  LauncherHome home;
  // A closed file waits the shorter of SettleMs and StableMs.
  Prepare(home, c, "[ResourceManager]\nSettleMs=4000\nStableMs=8000\n");
  auto p = home.Start();
  ASSERT_TRUE(home.WaitRunning()) << home.Report();
  WriteFile(home / "in/x0.pa", "a0");
  ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMAddPendingEntry watch=0 ") == 1; }, 30s)) << home.Journal();
  WriteFile(home / "in/x0.pb", "b0");
  const bool finished = WaitFor([&] { return FileExists(home / "out/x0.out") && Left(home / "in").empty(); }, 60s);
  home.StopCleanly(*p);
  ASSERT_TRUE(finished) << home.Report() << home.Journal();
  EXPECT_EQ(ReadFile(home / "out/x0.out"), Expected(c, 0));
  const std::string report = home.Report();
  EXPECT_EQ(report.find("Input missing"), std::string::npos) << report;
  EXPECT_EQ(report.find("MAP ERROR"), std::string::npos) << report;
  EXPECT_EQ(home.JournalCount("RMAddRunEntry "), 1u) << home.Journal();
}

}  // namespace
