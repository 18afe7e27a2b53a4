// An orderly stop while a run waits between two tries of a failed step:
// the stop cuts the pause, the step fails, and the run is settled as one
// cut short by the stop (its input kept, none of its outputs placed), so
// that the server ends within seconds instead of waiting out the cards'
// retry schedule (here 1000 tries 30 s apart). Before, the pauses were
// plain sleeps: still running 200 s after SIGUSR1.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <ostream>
#include <string>

#include "sysio/retry_pause.h"
#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

const char kCutShort[] = "Stopped before it finished, inputs kept and no output written: ";

// The upper-casing map with a second input, read from a file of its own.
const char kTwoInputMap[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "input\n  name Side\n  type file\n  resource side/extra.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule upper(in(1))\nend\n";

struct RetryCase {
  const char* name;
  // Sets up the home so that a run of in/a.txt keeps failing one step.
  std::function<void(LauncherHome&, qsl::Watch&)> arrange;
  // True once the run waits between the tries of that step.
  std::function<bool(LauncherHome&, int pid)> waiting;
};

void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class StopDuringRetries : public ::testing::TestWithParam<RetryCase> {};

// Every card rolls back on failure, or every card commits: either way the
// stop keeps the input, as for any run the stop cuts short.
TEST_P(StopDuringRetries, TheStopCutsThePauseAndKeepsTheInput) {
  for (const int rollback : {1, 0}) {
    SCOPED_TRACE(rollback ? "OnFailure Rollback" : "OnFailure Commit");
    LauncherHome home;
    home.WriteIni();
    qsl::Watch w = LauncherHome::UpperWatch();
    w.inputs[0].rollback = static_cast<uint32_t>(rollback);
    w.outputs[0].rollback = static_cast<uint32_t>(rollback);
    GetParam().arrange(home, w);
    home.WriteSystem("a.qsl", {w});
    auto p = home.Start();
    ASSERT_TRUE(home.WaitRunning()) << home.Report();
    WriteFile(home / "in/a.txt", "hello");
    ASSERT_TRUE(WaitFor([&] { return GetParam().waiting(home, p->pid()); }, 60s)) << home.Report();
    ASSERT_EQ(kill(p->pid(), SIGUSR1), 0);
    // Well under one pause of the schedule (30 s).
    const auto r = p->Wait(20s);
    ASSERT_EQ(r.exit_code, 0) << home.Report();
    EXPECT_EQ(ReadFile(home / "in/a.txt"), "hello");
    const std::string report = home.Report();
    EXPECT_NE(report.find(kCutShort), std::string::npos) << report;
    for (const std::string& n : ListDir(home / "out")) EXPECT_EQ(n, "a.txt") << "out/" << n;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Pauses, StopDuringRetries,
    ::testing::Values(
        // A folder stands at the output's name: every placement try fails.
        // The run is placing once its shadow stands beside the target.
        RetryCase{"OutputPlacement",
                  [](LauncherHome& home, qsl::Watch& w) {
                    w.outputs[0].retries = 1000;
                    w.outputs[0].retrySecs = 30;
                    MakeDirs(home / "out/a.txt/in-the-way");
                  },
                  [](LauncherHome& home, int) {
                    for (const std::string& n : ListDir(home / "out"))
                      if (n.rfind("Tav_", 0) == 0) return true;
                    return false;
                  }},
        // A second input card whose file is missing: every open try fails.
        RetryCase{"InputCardOpen",
                  [](LauncherHome& home, qsl::Watch& w) {
                    WriteFile(home / "maps/upper.qmc", kTwoInputMap);
                    qsl::InputCard side;
                    side.source = home / "side/missing.txt";
                    side.retries = 1000;
                    side.retrySecs = 30;
                    w.inputs.push_back(side);
                  },
                  [](LauncherHome& home, int pid) { return home.RunsInFlight(pid) > 0; }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qrx::test

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// A card-open retry the stop cut, in a map that does without that card:
// only the card fails, and the engine still ends well (the engine journal
// shows "end rc=0"). The run did not do its work all the same: it is cut
// short by the stop like any other, its input kept (OnFailure Commit too)
// and no output placed. Before, it was settled as a success: its output
// placed and its input consumed.
//
// A home whose server writes the engine's journal and the debug log.
struct JournaledHome {
  JournaledHome() : tmp("cutopen") {
    home.SetEnv("QRX_ENGINE_JOURNAL", home / "engine.log");
    home.SetEnv("QRX_DEBUG", "TRUE");
    home.SetEnv("QRX_TMP_DIR", tmp.path());
    home.WriteIni();
  }
  std::string Engine() const { return ReadFile(home / "engine.log"); }

  // Starts the server on `w`, drops in/a.txt, waits until the engine has
  // opened the card named `before` (so that it is in the tries of `next`),
  // stops the server with SIGUSR1 and checks that the stop ended the
  // retries of that open, well within one 30-s pause.
  void StopDuringTheOpenOf(const qsl::Watch& w, const std::string& before, const std::string& next) {
    home.WriteSystem("a.qsl", {w});
    auto p = home.StartRunning();
    WriteFile(home / "in/a.txt", "hello");
    ASSERT_TRUE(WaitFor([&] { return Engine().find(before + "\" -> ") != std::string::npos; }, 60s))
        << Engine() << home.Report();
    ASSERT_EQ(Engine().find(next + "\" -> "), std::string::npos) << "the open ended before the stop";
    p->Signal(SIGUSR1);
    const auto r = p->Wait(20s);
    ASSERT_EQ(r.exit_code, 0) << home.Report();
    EXPECT_NE(Engine().find(next + "\" -> -1"), std::string::npos) << Engine();
    const std::string debug = ReadFile(tmp / ("ioDebug_" + std::to_string(p->pid()) + ".log"));
    EXPECT_NE(debug.find(std::string("tavrOpen- retries ended: [") + sysio::kStopEndedRetries + "]"), std::string::npos)
        << debug;
  }

  void ExpectCutShort() const {
    const std::string report = home.Report();
    EXPECT_NE(report.find("Stopped before it finished, inputs kept and no output written: "), std::string::npos)
        << report;
    EXPECT_EQ(ReadFile(home / "in/a.txt"), "hello") << report;
    EXPECT_EQ(ListDir(home / "out"), std::vector<std::string>{}) << report;
  }

  TempDir tmp;
  LauncherHome home;
};

// The upper-casing map with a second input it can do without. Its input is
// small: the engine never asks the status procedure, which would have told
// it that the server stops.
const char kOptionalSideMap[] =
    "QRXMAP 1\n"
    "option status_frequency 1000\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "input\n  name Side\n  type file\n  resource side/extra.txt\n  optional yes\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule upper(in(1))\nend\n";

qsl::Watch OptionalSideWatch(const LauncherHome& home, uint32_t retries, uint32_t rollback) {
  WriteFile(home / "maps/upper.qmc", kOptionalSideMap);
  qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].rollback = rollback;
  w.outputs[0].rollback = rollback;
  qsl::InputCard side;
  side.source = home / "side/missing.txt";
  side.retries = retries;
  side.retrySecs = 30;
  side.rollback = rollback;
  w.inputs.push_back(side);
  return w;
}

// Without a stop, the map ends well without its missing second input.
TEST(CardOpenCutByTheStop, WithoutAStopTheMapDoesWithoutTheCard) {
  JournaledHome h;
  h.home.WriteSystem("a.qsl", {OptionalSideWatch(h.home, 0, 1)});
  auto p = h.home.StartRunning();
  WriteFile(h.home / "in/a.txt", "hello");
  ASSERT_TRUE(WaitFor([&] { return !FileExists(h.home / "in/a.txt"); }, 60s)) << h.home.Report();
  h.home.StopCleanly(*p);
  EXPECT_EQ(ReadFile(h.home / "out/a.txt"), "HELLO");
  EXPECT_NE(h.Engine().find("end rc=0"), std::string::npos) << h.Engine();
}

// The upper-casing map with a second output it can do without, whose
// folder is missing: every try to create it fails.
const char kOptionalExtraMap[] =
    "QRXMAP 1\n"
    "option status_frequency 1000\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule upper(in(1))\nend\n"
    "output\n  name Extra\n  type file\n  resource extra/data.txt\n  optional yes\n  rule in(1)\nend\n";

qsl::Watch OptionalExtraWatch(const LauncherHome& home, uint32_t rollback) {
  WriteFile(home / "maps/upper.qmc", kOptionalExtraMap);
  qsl::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].rollback = rollback;
  w.outputs[0].rollback = rollback;
  qsl::OutputCard extra;
  extra.target = home / "nowhere/extra.txt";
  extra.retries = 1000;
  extra.retrySecs = 30;
  extra.rollback = rollback;
  w.outputs.push_back(extra);
  return w;
}

struct DoneWithout {
  const char* card;
  std::function<qsl::Watch(const LauncherHome&, uint32_t rollback)> watch;
  const char* before;  // the card opened before it
  const char* path;    // its file
};

TEST(CardOpenCutByTheStop, ACardTheMapDoesWithout) {
  const DoneWithout kCards[] = {
      {"an input", [](const LauncherHome& home, uint32_t rb) { return OptionalSideWatch(home, 1000, rb); },
       "/in/a.txt", "/side/missing.txt"},
      {"an output", OptionalExtraWatch, "/in/a.txt", "/nowhere/extra.txt"},
  };
  for (const DoneWithout& c : kCards)
    for (const uint32_t rollback : {1u, 0u}) {
      SCOPED_TRACE(std::string(c.card) + (rollback ? ", OnFailure Rollback" : ", OnFailure Commit"));
      JournaledHome h;
      h.StopDuringTheOpenOf(c.watch(h.home, rollback), c.before, c.path);
      EXPECT_NE(h.Engine().find("end rc=0"), std::string::npos) << "the engine ended well\n" << h.Engine();
      h.ExpectCutShort();
    }
}

// The same in a RUN sub-map: the sub-map ends well without its card, but
// the run it belongs to was cut by the stop: neither the sub-map's own
// input nor its append is settled, nor the outer run's.
TEST(CardOpenCutByTheStop, AnInputARunSubMapDoesWithout) {
  JournaledHome h;
  const LauncherHome& home = h.home;
  WriteFile(home / "maps/outer.qmc",
            "QRXMAP 1\n"
            "option status_frequency 1000\n"
            "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
            "output\n  name Out\n  type file\n  resource ../out/data.txt\n"
            "  rule concat(\"outer:\", run(\"sub\", \"-OE1\", in(1)))\nend\n");
  WriteFile(home / "maps/sub.qmc",
            "QRXMAP 1\n"
            "input\n  type echo\nend\n"
            "input\n  name Side\n  type file\n  resource ../subin/side.txt\n  onsuccess delete\nend\n"
            "input\n  name Missing\n  type file\n  resource ../subin/missing.txt\n  optional yes\n"
            "  retry 1000 30\nend\n"
            "output\n  type echo\n  rule concat(in(1), in(2))\nend\n"
            "output\n  name Log\n  type file\n  resource ../sublog/log.txt\n  append yes\n  rule \"[abc]\"\nend\n");
  MakeDirs(home / "subin");
  MakeDirs(home / "sublog");
  WriteFile(home / "subin/side.txt", "side");
  qsl::Watch w = LauncherHome::UpperWatch();
  w.mapFile = "maps/outer.qmc";
  w.mapName = "outer";
  w.inputs[0].rollback = 1;
  w.outputs[0].rollback = 1;
  h.StopDuringTheOpenOf(w, "/subin/side.txt", "/subin/missing.txt");
  h.ExpectCutShort();
  EXPECT_EQ(ReadFile(home / "subin/side.txt"), "side") << "the sub-map's input was consumed";
  EXPECT_EQ(ReadFile(home / "sublog/log.txt"), "") << "the sub-map's append was placed";
}

}  // namespace
}  // namespace qrx::test
