// Building the trigger table from loaded watches and the stand-in engine's
// maps: trigger flags, wildcard card, pending lifetime, the card-count check
// (every faulty watch is reported) and the preloaded maps.
#include <gtest/gtest.h>

#include <string>

#include "launcher/record/reportlog.h"
#include "launcher/config/reportconfig.h"
#include "launcher/config/qslfile.h"
#include "launcher/dispatch/triggers.h"
#include "runtime/foundation/foundation.h"
#include "runtime/foundation/resstrings.h"
#include "tools/qslwrite/qslwriter.h"
#include "tests/support/testenv.h"

namespace {

namespace q = qrx::qsl;
using qrx::test::MakeDirs;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WriteFile;

// A map of the stand-in engine with the given numbers of cards.
std::string MapText(int inputs, int outputs) {
  std::string text = "QRXMAP 1\n";
  for (int i = 1; i <= inputs; ++i) text += "input\n  resource in" + std::to_string(i) + ".txt\nend\n";
  for (int o = 1; o <= outputs; ++o) text += "output\n  resource out" + std::to_string(o) + ".txt\n  rule upper(in(1))\nend\n";
  return text;
}

q::Watch MakeWatch(const std::string& map, int inputs, int outputs) {
  q::Watch w;
  w.mapFile = map;
  w.mapName = "m";
  for (int i = 0; i < inputs; ++i) {
    q::InputCard in;
    in.source = "in" + std::to_string(i + 1) + ".txt";
    w.inputs.push_back(in);
  }
  for (int o = 0; o < outputs; ++o) {
    q::OutputCard out;
    out.target = "out.txt";
    w.outputs.push_back(out);
  }
  return w;
}

// An application input that triggers, with the given source text.
q::InputCard Card(const std::string& source) {
  q::InputCard c;
  c.trigger = 1;
  c.sourceType = 6;
  c.source = source;
  return c;
}

class TriggerTable : public ::testing::Test {
 protected:
  void SetUp() override {
    snprintf(gszTavrHomeDir, sizeof gszTavrHomeDir, "%s", home_.path().c_str());
    MakeDirs(home_ / "systems");
    MakeDirs(home_ / "maps");
    WriteFile(home_ / "maps/one.qmc", MapText(1, 1));
    WriteFile(home_ / "maps/two.qmc", MapText(2, 1));
    init_qrixICU();  // the report log's texts come from the bundle
    LLogInit("S", 1);
    se.lpWatches = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
    se.dwCount = 0;
  }
  void TearDown() override {
    DestroyTriggers();
    FreePET(se.lpWatches, se.dwCount);
    se.lpWatches = nullptr;
    close_qrixICU();
  }
  int Load(const std::vector<q::Watch>& watches) {
    q::QslFile f;
    q::Section s;
    s.watches = watches;
    f.sections.push_back(s);
    EXPECT_TRUE(f.Write(home_ / "systems/t.qsl"));
    EXPECT_EQ(processQslFile((home_ / "systems").c_str(), "t.qsl", &se), 1);
    return LoadTriggers(&se);
  }
  std::string Map(const char* name) { return home_ / ("maps/" + std::string(name)); }
  TempDir home_;
};

TEST_F(TriggerTable, TriggerFlagsOfEachWatch) {
  std::vector<q::Watch> w;
  q::Watch timeOnly = MakeWatch(Map("one.qmc"), 1, 1);  // 0: time trigger, no trigger card
  timeOnly.tt.on = 1;
  timeOnly.tt.interval = 5;
  timeOnly.tt.unit = 4;
  timeOnly.pendingExpiry = 2;
  timeOnly.pendingExpiryUnit = 1;
  w.push_back(timeOnly);
  q::Watch oneCard = MakeWatch(Map("one.qmc"), 1, 1);  // 1: one trigger card
  oneCard.inputs[0].trigger = 1;
  oneCard.pendingExpiry = 2;
  oneCard.pendingExpiryUnit = 3;
  w.push_back(oneCard);
  q::Watch twoWild = MakeWatch(Map("two.qmc"), 2, 1);  // 2: two wildcard trigger cards
  twoWild.inputs[0] = Card("in*.a");
  twoWild.inputs[1] = Card("x*");
  twoWild.tt.on = 1;
  twoWild.tt.options = 0x10;
  w.push_back(twoWild);
  q::Watch oneWild = MakeWatch(Map("two.qmc"), 2, 1);  // 3: one wildcard card, once only
  oneWild.inputs[0] = Card("in*.a");
  oneWild.tt.on = 1;
  oneWild.tt.options = 0x1;
  w.push_back(oneWild);
  q::Watch allOrNone = MakeWatch(Map("two.qmc"), 2, 1);  // 4: file triggers, all-or-none
  allOrNone.inputs[0].trigger = allOrNone.inputs[1].trigger = 1;
  allOrNone.tt.on = 1;
  allOrNone.tt.options = 0x10;
  allOrNone.inputs[0].rollback = 0xff;
  w.push_back(allOrNone);
  ASSERT_EQ(Load(w), 1);

  EXPECT_EQ(ttr[0].bSingleTrigger, 1);
  EXPECT_EQ(ttr[0].wTriggerMode, 2);
  EXPECT_EQ(ttr[0].bTimeTrigger, 1);
  EXPECT_NE(ttr[0].tNextRun, 0);
  EXPECT_EQ(ttr[0].dwPendingExpiry, 120u);
  EXPECT_EQ(ttr[1].bSingleTrigger, 1);
  EXPECT_EQ(ttr[1].bEventTrigger, 1);
  EXPECT_EQ(ttr[1].wTriggerMode, 0);
  EXPECT_EQ(ttr[1].tNextRun, 0);
  EXPECT_EQ(ttr[1].dwPendingExpiry, 2u);
  EXPECT_EQ(ttr[2].nWildCard, -2);
  EXPECT_EQ(ttr[2].bSingleTrigger, 0);
  EXPECT_EQ(ttr[3].nWildCard, 0);
  EXPECT_EQ(ttr[3].wWildOffset, 2);
  EXPECT_EQ(ttr[3].wWildSpan, 1);
  EXPECT_EQ(ttr[3].wWildLen, 5);
  EXPECT_EQ(ttr[3].bTimeTrigger, 1);
  EXPECT_EQ(ttr[3].wOnceState, 1);
  EXPECT_EQ(ttr[4].wTriggerMode, 1);
  EXPECT_EQ((*se.lpWatches)[4].lpInputCards[0].dwRollback, 1u);
  // Trigger cards carry the watch's source in the map's card information.
  ASSERT_NE(ttr[4].lpCardInfo, nullptr);
  EXPECT_EQ(ttr[4].wCards, 3);
  EXPECT_EQ(std::string(ttr[4].lpCardInfo[0].szResource), home_.path() + "/maps/in1.txt");
  EXPECT_EQ(ttr[4].lpCardInfo[0].nEngine2116, 1);
  EXPECT_EQ(ttr[4].lpCardInfo[2].nEngine2116, 0);
  for (int i = 0; i < 5; ++i) EXPECT_NE(ttr[i].hMap, nullptr) << i;
  EXPECT_EQ(ttr[1].trace.byMode, 1);
  EXPECT_NE(lpfnFileDelete, nullptr);  // the file adapter's delete entry is bound
}

TEST_F(TriggerTable, EveryFaultyWatchIsReported) {
  std::vector<q::Watch> w;
  w.push_back(MakeWatch(Map("one.qmc"), 1, 2));     // the map has one output: card count differs
  w.push_back(MakeWatch(Map("missing.qmc"), 1, 1)); // no map at all
  w.push_back(MakeWatch(Map("two.qmc"), 1, 2));     // inputs of the map do not lead: 1 vs 2
  w.push_back(MakeWatch(Map("one.qmc"), 1, 1));     // fine
  EXPECT_EQ(Load(w), 0);
  LLogStartUp(0);
  std::string report = ReadFile(home_ / "launcher.txt");
  EXPECT_NE(report.find("The card count of the map differs from its watch: " + Map("one.qmc")), std::string::npos) << report;
  EXPECT_NE(report.find("A map of a watch cannot be loaded or its cards cannot be read:\n\t\t" + Map("missing.qmc")), std::string::npos) << report;
  EXPECT_NE(report.find("The card count of the map differs from its watch: " + Map("two.qmc")), std::string::npos) << report;
}

TEST_F(TriggerTable, NoWatchesIsAnError) { EXPECT_EQ(LoadTriggers(&se), 0); }

}  // namespace
