// Card overrides of event runs: where a watch card's backup goes by its
// flags, how burst mode spreads from the inputs to the outputs, and how the
// warning setting turns into the card's two flags.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/config/qslfile.h"
#include "launcher/dispatch/fileoverrides.h"
#include "launcher/dispatch/threadparam.h"
#include "launcher/dispatch/triggers.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/commandrun/cardoverrides.h"

namespace {

// Runs DoFileOverrides on one made-up watch with three input and two output cards, then checks the
// card and run records it fills. SetUp hangs the watch on the global se, a test sets flags in
// inputs_ and outputs_, and Apply builds the run and makes the call. Cards share one index, inputs
// at 0 to 2 and outputs at 3 and 4.
class FileOverrides : public ::testing::Test {
 protected:
  void SetUp() override {
    watch_.wInputCount = 3;
    watch_.wOutputCount = 2;
    watch_.lpInputCards = inputs_;
    watch_.lpOutputCards = outputs_;
    watches_ = &watch_;
    se.lpWatches = &watches_;
    se.dwCount = 1;
    std::strcpy(szPIDandTIME, "_42_");
  }
  void TearDown() override {
    FreeMaskedAliasesCommandLines(&run_);
    for (int i = 0; i < run_.nEcho; ++i) std::free(run_.lpEcho[i].lpData);
    std::free(run_.lpEcho);
    std::free(run_.lpCardRun);
    FreeThreadParam(&tp_);
    // se outlives the fixture, so its pointer to the member watches_ must not be left behind for
    // the next test.
    se.lpWatches = nullptr;
    se.dwCount = 0;
  }
  // Applies the watch to a fresh run of its five file cards.
  int Apply() {
    AllocThreadParam(&tp_, 3, 2);
    // Picks entry 0 of se.lpWatches, the only one SetUp registers.
    tp_.dwWatch = 0;
    tp_.nWildCard = -1;
    for (int c = 0; c < 5; ++c) {
      std::snprintf(tp_.lpIO[c].szName, sizeof tp_.lpIO[c].szName, "/data/card%d", c);
      tp_.lpIO[c].wType = 0;
      tp_.lpIO[c].lpszWildcard = nullptr;
      tp_.lpIO[c].dwWildcardLen = 0;
      cards_[c].byCardFlags = c < 3 ? CARD_FLAG_INPUT : 0;
    }
    std::strcpy(run_.szMapDir, "/maps");
    std::strcpy(run_.szMapBase, "m");
    run_.nUniqueFile = 7;
    run_.optBlock.lpCards = cards_;
    run_.optBlock.dwCardCount = 5;
    tp_.lpRun = &run_;
    return DoFileOverrides(&tp_, nullptr);
  }

  MAPINPUTCARDS inputs_[3]{};
  MAPOUTPUTCARDS outputs_[2]{};
  EVENT_TRIGGER watch_{};
  EVENT_TRIGGER* watches_ = nullptr;
  CARDINFO cards_[5]{};
  MAPSTORUN run_{};
  THREADPARAM tp_{};
};

TEST_F(FileOverrides, BackupPathAndModeFollowTheFlags) {
  std::strcpy(inputs_[0].szBackup, "save/in.dat");
  inputs_[0].wOverrideFlags = 0x4;          // on error, into the map directory
  std::strcpy(inputs_[1].szBackup, "save/in.dat");
  inputs_[1].wOverrideFlags = 0x4 | 0x10 | 0x1 | 0x2;  // always, appended, in its location
  std::strcpy(outputs_[0].szBackup, "/arch/x");
  outputs_[0].wOverrideFlags = 0x4 | 0x20;  // unique name
  ASSERT_EQ(Apply(), 1);
  // Without 0x10 the folder part of the name is dropped: save/in.dat lands directly in /maps. Card
  // 1 has the flag and keeps save/ below /maps.
  EXPECT_STREQ(cards_[0].szBackupPath, "/maps/in.dat");
  EXPECT_EQ(run_.lpCardRun[0].wBackupMode, 2);
  EXPECT_STREQ(cards_[1].szBackupPath, "/maps/save/in.dat");
  EXPECT_EQ(run_.lpCardRun[1].wBackupMode, 1 + 4);
  // The unique name replaces /arch/x altogether: map base m, then _42_ from szPIDandTIME, 7 from
  // nUniqueFile, and I4 for card index 3 counted from one.
  EXPECT_STREQ(cards_[3].szBackupPath, "/maps/Tav_m_42_7.I4.bak");
  EXPECT_EQ(run_.lpCardRun[2].wBackupMode, 0) << "no backup asked for";
}

TEST_F(FileOverrides, BurstInputsMakeEveryOutputRunInBursts) {
  for (int mode : {0, 1}) {
    SCOPED_TRACE(mode);
    inputs_[1].dwCardMode = mode;
    inputs_[2].bWarningsFail = 1;
    ASSERT_EQ(Apply(), 1);
    EXPECT_EQ(run_.bAnyBurst, mode);
    EXPECT_EQ(run_.lpCardRun[1].bBurstMode, mode);
    EXPECT_EQ(cards_[1].bIntegral, mode == 0 ? 1 : 0);
    EXPECT_EQ(run_.lpCardRun[0].bBurstMode, 0) << "an integral input stays integral";
    // Outputs_ asks for no burst itself; input 1 alone switches both outputs.
    EXPECT_EQ(run_.lpCardRun[3].bBurstMode, mode);
    EXPECT_EQ(run_.lpCardRun[4].bBurstMode, mode);
    EXPECT_EQ(run_.lpCardRun[2].bWarnFail, 1);
    // The two flags are opposites: card 2 fails on warnings and so does not ignore them, while
    // card 0, left at zero, ignores them.
    EXPECT_EQ(cards_[2].bIgnoreWarnings, 0);
    EXPECT_EQ(cards_[0].bIgnoreWarnings, 1);
    EXPECT_STREQ(cards_[4].szResource, "/data/card4");
    std::free(run_.lpCardRun);
    // The next Apply needs a fresh run, and TearDown frees this pointer again, which is harmless
    // only when it is null.
    run_.lpCardRun = nullptr;
    FreeThreadParam(&tp_);
  }
}

}  // namespace
