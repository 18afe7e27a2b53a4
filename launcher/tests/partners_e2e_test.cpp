// How a watch that waits for several inputs pairs them, seen from outside the
// real launcher: each partner joins the instance whose name it bears, pending
// limits hold back new instances but never the partners that complete the
// waiting ones, a newer file put under an input's name while its run waits
// runs as an arrival of its own, and a missing input of an expired instance
// is never read from any file.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/launcher/join_maps.h"
#include "tests/support/launcher/launcher_home.h"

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

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

q::InputCard Input(const std::string& source) {
  q::InputCard c;
  c.source = source;
  c.trigger = 1;
  c.deleteMode = 1;
  return c;
}

q::OutputCard Output(const std::string& target) {
  q::OutputCard c;
  c.target = target;
  return c;
}

// A watch of the join map over in/<text>.<ext> for each extension, writing
// out/<text>.out.
q::Watch PairWatch(const std::vector<std::string>& exts, const std::string& map = "maps/join.qmc") {
  q::Watch w;
  w.mapFile = map;
  w.mapName = "join";
  for (const std::string& ext : exts) w.inputs.push_back(Input("../in/*." + ext));
  w.outputs = {Output("../out/*.out")};
  return w;
}

// Names in `dir` (not recursive).
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& x : v) s += x + " ";
  return s;
}

class Partners : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(home_ / "maps/join.qmc", kJoinMap);
    WriteFile(home_ / "maps/join3.qmc", kJoin3Map);
  }
  std::unique_ptr<qrx::test::Process> Start(const std::vector<q::Watch>& watches, const std::string& ini = "") {
    home_.WriteIni(ini);
    home_.WriteSystem("a.qsl", watches);
    auto p = home_.Start();
    EXPECT_TRUE(home_.WaitRunning()) << home_.Report() << home_.MessageLog();
    return p;
  }
  void Stop(qrx::test::Process& p) {
    p.Signal(SIGUSR1);
    auto r = p.Wait(60s);
    EXPECT_EQ(r.exit_code, 0) << home_.MessageLog();
  }
  size_t Calls(const std::string& call) {
    const std::string j = home_.Journal();
    return Count(j, "\n" + call + " ") + (j.rfind(call + " ", 0) == 0 ? 1 : 0);
  }

  LauncherHome home_;
};

// Fifty pairs dropped in a random order: each output holds the two halves of
// its own pair, no pair is lost, and every run is a success.
TEST_F(Partners, EachPartnerJoinsTheInstanceOfItsOwnName) {
  auto p = Start({PairWatch({"pa", "pb"})}, "MaxThreads=8\n");
  const int kPairs = 50;
  std::vector<std::string> files;
  for (int i = 0; i < kPairs; ++i) {
    files.push_back("x" + std::to_string(i) + ".pa");
    files.push_back("x" + std::to_string(i) + ".pb");
  }
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::shuffle(files.begin(), files.end(), random);
  for (const std::string& f : files) {
    const std::string n = f.substr(1, f.find('.') - 1);
    WriteFile(home_ / ("in/" + f), (f.back() == 'a' ? "a" : "b") + n);
  }
  auto done = [&] {
    for (int i = 0; i < kPairs; ++i)
      if (!FileExists(home_ / ("out/x" + std::to_string(i) + ".out"))) return false;
    return Names(home_ / "in").empty();
  };
  ASSERT_TRUE(WaitFor(done, 120s)) << "seed " << seed << "; left in in/: " << Joined(Names(home_ / "in"))
                                   << "\n" << home_.Report();
  for (int i = 0; i < kPairs; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(ReadFile(home_ / ("out/x" + n + ".out")), "a" + n + "+b" + n) << "seed " << seed;
  }
  Stop(*p);
  EXPECT_EQ(Calls("RMAddRunEntry"), size_t(kPairs)) << "seed " << seed;
  EXPECT_EQ(home_.Report().find("MAP ERROR"), std::string::npos) << home_.Report();
}

// The case of the issue as an operator met it: with x1.pa and x2.pa waiting,
// x2.pb joins x2.pa (not the instance that waited first), and x1.pb then
// joins x1.pa; the same with three inputs, where b and c arrive before a.
TEST_F(Partners, APartnerDoesNotJoinTheFirstWaitingInstance) {
  auto p = Start({PairWatch({"pa", "pb"}), PairWatch({"qa", "qb", "qc"}, "maps/join3.qmc")});
  WriteFile(home_ / "in/x1.pa", "a1");
  ASSERT_TRUE(WaitFor([&] { return Calls("RMAddPendingEntry") >= 1; }, 20s));
  WriteFile(home_ / "in/x2.pa", "a2");
  ASSERT_TRUE(WaitFor([&] { return Calls("RMAddPendingEntry") >= 2; }, 20s));
  WriteFile(home_ / "in/x2.pb", "b2");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home_ / "out/x2.out"); }, 20s)) << home_.Report();
  EXPECT_EQ(ReadFile(home_ / "out/x2.out"), "a2+b2");
  EXPECT_TRUE(FileExists(home_ / "in/x1.pa"));
  WriteFile(home_ / "in/x1.pb", "b1");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home_ / "out/x1.out"); }, 20s)) << home_.Report();
  EXPECT_EQ(ReadFile(home_ / "out/x1.out"), "a1+b1");

  WriteFile(home_ / "in/y1.qb", "b1");
  WriteFile(home_ / "in/y2.qc", "c2");
  WriteFile(home_ / "in/y2.qb", "b2");
  WriteFile(home_ / "in/y1.qc", "c1");
  ASSERT_TRUE(WaitFor([&] { return Calls("RMAddPendingEntry") >= 8; }, 20s)) << home_.Journal();
  WriteFile(home_ / "in/y2.qa", "a2");
  WriteFile(home_ / "in/y1.qa", "a1");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home_ / "out/y1.out") && FileExists(home_ / "out/y2.out"); }, 20s))
      << home_.Report() << Joined(Names(home_ / "in"));
  EXPECT_EQ(ReadFile(home_ / "out/y1.out"), "a1+b1+c1");
  EXPECT_EQ(ReadFile(home_ / "out/y2.out"), "a2+b2+c2");
  EXPECT_TRUE(WaitFor([&] { return Names(home_ / "in").empty(); }, 10s)) << Joined(Names(home_ / "in"));
  Stop(*p);
  EXPECT_EQ(home_.Report().find("MAP ERROR"), std::string::npos) << home_.Report();
}

// A first input of a fixed name: two instances made by b1 and b2 both wait
// for in/k.ra; neither is dropped, and each k.ra that comes completes one of
// them, the one that waited first first.
TEST_F(Partners, InstancesWaitingForOneFixedNameEachTakeOne) {
  q::Watch w = PairWatch({"rb"});
  w.inputs.insert(w.inputs.begin(), Input("../in/k.ra"));
  auto p = Start({w}, "LogDebug=1\n");
  WriteFile(home_ / "in/x1.rb", "b1");
  ASSERT_TRUE(WaitFor([&] { return Calls("RMAddPendingEntry") >= 1; }, 20s));
  WriteFile(home_ / "in/x2.rb", "b2");
  ASSERT_TRUE(WaitFor([&] { return Calls("RMAddPendingEntry") >= 2; }, 20s)) << home_.Journal();
  WriteFile(home_ / "in/k.ra", "k1");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home_ / "out/x1.out") && !FileExists(home_ / "in/k.ra"); }, 20s))
      << home_.Report() << Joined(Names(home_ / "in"));
  EXPECT_EQ(ReadFile(home_ / "out/x1.out"), "k1+b1");
  WriteFile(home_ / "in/k.ra", "k2");
  ASSERT_TRUE(WaitFor([&] { return FileExists(home_ / "out/x2.out"); }, 20s))
      << home_.Report() << Joined(Names(home_ / "in"));
  EXPECT_EQ(ReadFile(home_ / "out/x2.out"), "k2+b2");
  EXPECT_TRUE(WaitFor([&] { return Names(home_ / "in").empty(); }, 10s)) << Joined(Names(home_ / "in"));
  Stop(*p);
  EXPECT_EQ(home_.Report().find("Not run"), std::string::npos) << home_.Report();
  EXPECT_EQ(home_.MessageLog().find("Cannot add the instance"), std::string::npos) << home_.MessageLog();
}

// An instance whose wait expired runs without its missing input, and that
// input is read from no file: not even from one named as the lists show
// it, "(expired)", in the map's folder. The report says what became of the
// run: it failed without the input, or (a map that does without the card)
// went on; no system reason is given for a file that was never looked for.
TEST_F(Partners, AnExpiredInstancesMissingInputIsReadFromNoFile) {
  struct Row {
    const char* name;
    const char* map;
    const char* said;
    const char* notSaid;
  };
  const std::string optionalMap =
      "QRXMAP 1\n"
      "input\n  name A\n  type file\n  resource in/a.dat\nend\n"
      "input\n  name B\n  type file\n  resource in/b.dat\n  optional yes\nend\n"
      "output\n  name Out\n  type file\n  resource out/ab.txt\n  rule concat(in(1), \"+\")\nend\n";
  const Row rows[] = {
      {"the map needs the input", kJoinMap, "Input missing, its run fails: input 2 of map", "went on without it"},
      {"the map does without it", optionalMap.c_str(), "Input missing, its run went on without it: input 2 of map",
       "its run fails"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LauncherHome home;
    WriteFile(home / "maps/join.qmc", row.map);
    WriteFile(home / "maps/(expired)", "EVIL");
    q::Watch w = PairWatch({"pa", "pb"});
    w.pendingExpiry = 1;
    w.pendingExpiryUnit = 2;  // seconds
    home.WriteIni();
    home.WriteSystem("a.qsl", {w});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    WriteFile(home / "in/x1.pa", "a1");
    ASSERT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry ") >= 1; }, 30s)) << home.Journal();
    home.StopCleanly(*p);
    EXPECT_EQ(ReadFile(home / "out/x1.out").find("EVIL"), std::string::npos) << ReadFile(home / "out/x1.out");
    EXPECT_EQ(ReadFile(home / "maps/(expired)"), "EVIL");
    const std::string report = home.Report();
    EXPECT_NE(report.find(row.said), std::string::npos) << report;
    EXPECT_EQ(report.find(row.notSaid), std::string::npos) << report;
    EXPECT_NE(report.find("did not arrive before its instance's wait expired"), std::string::npos) << report;
    EXPECT_EQ(report.find("(expired): No such file"), std::string::npos) << report;
  }
}

// A once-only watch with two trigger inputs runs its first complete set;
// the half of another set that waited beside it is not run, stays in its
// folder, and the report log says so, as for a whole set.
TEST_F(Partners, AOnceOnlyWatchSaysAHalfThatWaitedWasNotRun) {
  q::Watch w = PairWatch({"pa", "pb"});
  w.tt.on = 1;
  w.tt.options = 0x1;
  auto p = Start({w});
  WriteFile(home_ / "in/x2.pa", "a2");
  ASSERT_TRUE(WaitFor([&] { return Calls("RMAddPendingEntry") >= 1; }, 30s)) << home_.Journal();
  WriteFile(home_ / "in/x1.pa", "a1");
  WriteFile(home_ / "in/x1.pb", "b1");
  ASSERT_TRUE(WaitFor([&] { return ReadFile(home_ / "out/x1.out") == "a1+b1"; }, 30s)) << home_.Report();
  auto said = [&] {
    const std::string r = home_.Report();
    const size_t at = r.find("Not run, left in place: ");
    return at != std::string::npos && r.find("x2.pa", at) != std::string::npos;
  };
  EXPECT_TRUE(WaitFor(said, 30s)) << home_.Report();
  Stop(*p);
  EXPECT_EQ(ReadFile(home_ / "in/x2.pa"), "a2");
  EXPECT_FALSE(FileExists(home_ / "out/x2.out"));
}

// Low marks above their high marks are named at start-up, the server's and
// a watch's, with what they do.
TEST_F(Partners, ALowMarkAboveItsHighMarkIsNamed) {
  q::Watch w = PairWatch({"pa", "pb"});
  w.pendingHigh = 2;
  w.pendingLow = 4;
  auto p = Start({w}, "InitPendingHigh=3\nInitPendingLow=5\n");
  Stop(*p);
  const std::string report = home_.Report();
  EXPECT_NE(report.find("InitPendingLow=5 is above InitPendingHigh=3"), std::string::npos) << report;
  EXPECT_NE(report.find("low mark 4 is above its high mark 2"), std::string::npos) << report;
}

// Seven first halves against a limit of five waiting instances, the server's
// or the watch's own: five wait, and the two that come while the limit is
// met are held back (the resource manager asks the server about them and
// is told no); the partners of the five are taken all the same (at least
// the first one through the pause, as the count cannot fall without it)
// and run; once the count has fallen to the low mark the two held back come,
// and their partners complete them. Another watch's file runs too, and no
// restart is needed.
TEST_F(Partners, APendingLimitHoldsBackNewInstancesButNotTheirPartners) {
  struct Case {
    const char* name;
    int32_t watchHigh;
    const char* ini;
  };
  const Case cases[] = {
      {"the watch's own limit", 5, ""},
      {"the server's limit", 0, "InitPendingHigh=5\nInitPendingLow=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    WriteFile(home / "maps/join.qmc", kJoinMap);
    q::Watch pairs = PairWatch({"pa", "pb"});
    pairs.pendingHigh = c.watchHigh;
    pairs.pendingLow = c.watchHigh != 0 ? 2 : 0;
    home.WriteIni(std::string("MaxThreads=8\n") + c.ini);
    home.WriteSystem("a.qsl", {pairs, LauncherHome::UpperWatch()});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
    for (int i = 0; i < 5; ++i) WriteFile(home / ("in/x" + std::to_string(i) + ".pa"), "a" + std::to_string(i));
    ASSERT_TRUE(WaitFor([&] { return home.Journal().find("RMPauseTrigger") != std::string::npos; }, 20s))
        << home.Journal();
    for (int i = 5; i < 7; ++i) WriteFile(home / ("in/x" + std::to_string(i) + ".pa"), "a" + std::to_string(i));
    WriteFile(home / "in/other.txt", "other");
    auto refused = [&](const std::string& file) {
      return home.Journal().find("wanted=0 source=" + (home / "maps/../in/") + file + "\n") != std::string::npos;
    };
    ASSERT_TRUE(WaitFor([&] { return refused("x5.pa") && refused("x6.pa"); }, 20s)) << home.Journal();
    EXPECT_EQ(Count(home.Journal(), "RMAddPendingEntry watch=0 "), 5u) << "an instance started past the limit\n"
                                                                << home.Journal();
    for (int i = 0; i < 5; ++i) WriteFile(home / ("in/x" + std::to_string(i) + ".pb"), "b" + std::to_string(i));
    // The two held back are taken once the limit lets them in.
    auto booked = [&](const std::string& file) {
      return home.Journal().find("/in/" + file + "\n") != std::string::npos;
    };
    ASSERT_TRUE(WaitFor([&] { return booked("x5.pa") && booked("x6.pa"); }, 60s))
        << home.Journal() << home.MessageLog();
    for (int i = 5; i < 7; ++i) WriteFile(home / ("in/x" + std::to_string(i) + ".pb"), "b" + std::to_string(i));
    auto done = [&] {
      for (int i = 0; i < 7; ++i)
        if (!FileExists(home / ("out/x" + std::to_string(i) + ".out"))) return false;
      return FileExists(home / "out/other.txt") && Names(home / "in").empty();
    };
    ASSERT_TRUE(WaitFor(done, 60s)) << Joined(Names(home / "in")) << home.Report() << home.Journal();
    for (int i = 0; i < 7; ++i) {
      const std::string n = std::to_string(i);
      EXPECT_EQ(ReadFile(home / ("out/x" + n + ".out")), "a" + n + "+b" + n);
    }
    EXPECT_EQ(ReadFile(home / "out/other.txt"), "OTHER");
    home.StopCleanly(*p);
    EXPECT_NE(home.Journal().find("HeldWhilePaused watch=0 card=1 wanted=1 "), std::string::npos) << home.Journal();
    EXPECT_EQ(home.Report().find("MAP ERROR"), std::string::npos) << home.Report();
  }
}

// A newer file renamed over an input while its run waits out the watch's
// delay: the run reads the newer file, once, and nothing waits afterwards
// (no restart). The same for the first half of a pair, its partner, and the
// one input of a one-input watch.
TEST_F(Partners, ANewerFilePutUnderAnInputsNameWhileItsRunWaitsIsTheOneThatRuns) {
  struct Case {
    const char* name;
    bool pair;
    const char* replaced;  // in in/
    const char* output;    // in out/
    const char* expected;
  };
  const Case cases[] = {
      {"first half", true, "k1.pa", "k1.out", "a2+b1"},
      {"partner", true, "k1.pb", "k1.out", "a1+b2"},
      {"one-input watch", false, "k1.txt", "k1.txt", "A2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    WriteFile(home / "maps/join.qmc", kJoinMap);
    q::Watch w = c.pair ? PairWatch({"pa", "pb"}) : LauncherHome::UpperWatch();
    w.mapDelayMs = 3000;
    home.WriteIni();
    home.WriteSystem("a.qsl", {w});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report() << home.MessageLog();
    if (c.pair) {
      WriteFile(home / "in/k1.pa", "a1");
      WriteFile(home / "in/k1.pb", "b1");
    } else {
      WriteFile(home / "in/k1.txt", "a1");
    }
    // The run has started and waits out its delay.
    ASSERT_TRUE(WaitFor([&] { return home.MessageLog().find("Map run started") != std::string::npos; }, 20s))
        << home.MessageLog();
    const std::string name = home / (std::string("in/") + c.replaced);
    const std::string newer = std::string(c.replaced).back() == 'b' ? "b2" : "a2";
    WriteFile(name + ".new", newer);
    ASSERT_EQ(::rename((name + ".new").c_str(), name.c_str()), 0);
    ASSERT_TRUE(WaitFor([&] { return FileExists(home / (std::string("out/") + c.output)); }, 30s))
        << home.Report() << home.Journal();
    EXPECT_EQ(ReadFile(home / (std::string("out/") + c.output)), c.expected);
    EXPECT_TRUE(WaitFor([&] { return Names(home / "in").empty(); }, 20s)) << Joined(Names(home / "in"));
    home.StopCleanly(*p);
    EXPECT_EQ(Count(home.Journal(), "RMAddRunEntry "), 1u) << home.Journal();
    EXPECT_EQ(home.Report().find("MAP ERROR"), std::string::npos) << home.Report();
    EXPECT_EQ(home.Report().find("Input not read"), std::string::npos) << home.Report();
  }
}

}  // namespace
