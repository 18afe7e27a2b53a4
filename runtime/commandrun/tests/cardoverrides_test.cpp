// Merging override records into a map's cards, the run records each card
// gets, echo texts turned into echo data, names made absolute, and shadow
// files: an input that cannot be copied whole stops the run.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cardio/eventinput.h"
#include "runtime/cardio/resalias.h"
#include "runtime/commandrun/cardoverrides.h"
#include "runtime/commandrun/cmdparser.h"
#include "runtime/commandrun/maprunlife.h"
#include "sysio/retry_pause.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WriteFile;

namespace {

// A map of two inputs and two outputs as the engine describes it.
class Cards : public ::testing::Test {
 protected:
  void SetUp() override {
    cards_ = static_cast<CARDINFO*>(calloc(4, sizeof(CARDINFO)));
    for (int i = 0; i < 4; ++i) {
      CARDINFO& c = cards_[i];
      c.wCardNumber = static_cast<uint16_t>(i + 1);
      c.byCardFlags = i < 2 ? CARD_FLAG_INPUT : 0;
      c.bIntegral = 1;
      c.wOnSuccess = 1;
      c.wScopeSetting = 1;
      c.wBackupType = ADAPTER_BACKUP_FILE;
      std::snprintf(c.szResource, sizeof c.szResource, "card%d.txt", i + 1);
    }
    m_.optBlock.lpCards = cards_;
    m_.optBlock.dwCardCount = 4;
    std::snprintf(m_.szMapDir, sizeof m_.szMapDir, "%s", dir_.path().c_str());
    std::snprintf(m_.szMapBase, sizeof m_.szMapBase, "map");
  }
  void TearDown() override {
    if (m_.lpCardRun)
      for (int i = 0; i < 4; ++i) free(m_.lpCardRun[i].lpszActualName);
    free(m_.lpCardRun);
    FreeMapParseData(&m_);
    free(cards_);
  }

  // Parses overrides for this map and moves them onto the record.
  void Overrides(const std::string& options) {
    RunRequest req{};
    ParseArgs(("/d/m " + options).c_str(), &req, 0);
    ASSERT_EQ(req.wError, 0);
    MAPSTORUN& parsed = req.lpMaps[0];
    m_.lpOverrides = parsed.lpOverrides;
    m_.nOverrides = parsed.nOverrides;
    m_.lpEcho = parsed.lpEcho;
    m_.nEcho = parsed.nEcho;
    parsed.lpOverrides = nullptr;
    parsed.nOverrides = 0;
    parsed.lpEcho = nullptr;
    parsed.nEcho = 0;
    FreeRunRequest(&req);
  }

  TempDir dir_{"runmap_cards"};
  CARDINFO* cards_ = nullptr;
  MAPSTORUN m_{};
};

TEST_F(Cards, OverridesReachTheirCardsAndSettingsFollow) {
  Overrides("-OF1X!B . -IF2R3:4 '/abs/in.txt' -OF2BPC out2.txt");
  ASSERT_EQ(OverrideCards(&m_, nullptr), 1);
  EXPECT_EQ(m_.nInputCards, 2);
  // Output card 1 is the third card: "." keeps its name, X deletes.
  EXPECT_EQ(std::string(cards_[2].szResource), dir_ / "card3.txt");
  EXPECT_EQ(m_.lpCardRun[2].wActionIndex, 1);
  EXPECT_EQ(cards_[2].wOnSuccess, 2);
  EXPECT_EQ(m_.lpCardRun[2].bRollback, 0);
  EXPECT_EQ(std::string(cards_[1].szResource), "/abs/in.txt") << "absolute names stay";
  EXPECT_EQ(m_.lpCardRun[1].nCardRetries, 3);
  EXPECT_EQ(m_.lpCardRun[1].nCardRetryWait, 4);
  EXPECT_EQ(std::string(cards_[3].szResource), dir_ / "out2.txt");
  EXPECT_EQ(m_.lpCardRun[3].bRollback, 1);
  EXPECT_EQ(m_.lpCardRun[3].wCardScope, 4);
  EXPECT_EQ(m_.lpCardRun[3].nSideNumber, 1);
  EXPECT_EQ(m_.lpCardRun[3].bInputSide, 0);
  EXPECT_EQ(std::string(cards_[0].szResource), dir_ / "card1.txt");
}

TEST_F(Cards, RunRecordsTakeModeWarningsAndFetchUnit) {
  cards_[0].bIgnoreWarnings = 1;
  cards_[1].bIntegral = 0;   // the second input is read in bursts
  cards_[1].dwFetchUnit = 5;
  ASSERT_EQ(OverrideCards(&m_, nullptr), 1);
  EXPECT_EQ(m_.bAnyBurst, 1);
  EXPECT_EQ(m_.lpCardRun[0].bBurstMode, 0);
  EXPECT_EQ(m_.lpCardRun[1].bBurstMode, 1);
  EXPECT_EQ(m_.lpCardRun[2].bBurstMode, 1) << "outputs after a burst card are burst too";
  EXPECT_EQ(m_.lpCardRun[3].bBurstMode, 1);
  EXPECT_EQ(m_.lpCardRun[1].dwUnitSize, 5u);
  EXPECT_EQ(m_.lpCardRun[0].bWarnFail, 0);
  EXPECT_EQ(m_.lpCardRun[2].bWarnFail, 1);
}

// Backup settings of the card override's K modifier: the mode and where the
// backup goes.
TEST_F(Cards, BackupModesAndPaths) {
  struct Row {
    const char* option;
    uint16_t mode;
    std::string path;   // "" with mode 0: no backup
  };
  const Row rows[] = {
      {"-OF1K'b.bak' .", 1, dir_ / "b.bak"},
      {"-OF1K1+'/x/y/b.bak' .", 6, "/x/y/b.bak"},
      {"-OF1K+1'rel/b.bak' .", 6, dir_ / "rel/b.bak"},
      {"-OF1K'/x/only-a-directory/' .", 0, ""},
      {"-OF1!K .", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.option);
    TearDown();
    m_ = MAPSTORUN{};
    SetUp();
    Overrides(row.option);
    ASSERT_EQ(OverrideCards(&m_, nullptr), 1);
    EXPECT_EQ(m_.lpCardRun[2].wBackupMode, row.mode);
    if (row.mode != 0) {
      EXPECT_EQ(std::string(cards_[2].szBackupPath), row.path);
    }
    EXPECT_EQ(m_.lpCardRun[3].wBackupMode, 0) << "other cards keep theirs";
  }
}

TEST_F(Cards, EchoTextOfTheMapBecomesEchoDataOnce) {
  cards_[0].wAdapterType = ADAPTER_ECHO;
  std::snprintf(cards_[0].szResource, sizeof cards_[0].szResource, "abc");
  ASSERT_EQ(OverrideCards(&m_, nullptr), 1);
  ASSERT_EQ(m_.nEcho, 1);
  EXPECT_EQ(std::string(m_.lpEcho[0].lpData, m_.lpEcho[0].dwSize), "abc");
  EXPECT_EQ(m_.lpEcho[0].wCard, 1);
  EXPECT_STREQ(cards_[0].szResource, ECHO_PLACEHOLDER);
  ASSERT_EQ(OverrideCards(&m_, nullptr), 1);
  EXPECT_EQ(m_.nEcho, 1) << "a second pass leaves it alone";
}

TEST_F(Cards, InputShadowCopyMustBeWhole) {
  ASSERT_EQ(OverrideCards(&m_, nullptr), 1);
  TavrIO* io = InitTavrIO();
  ASSERT_NE(io, nullptr);
  io->lpState->lpMapsToRun = &m_;
  WriteFile(dir_ / "card1.txt", std::string(100000, 'q'));
  cards_[0].byCardFlags |= CARD_FLAG_SHADOWED;
  ASSERT_EQ(DoShadows(&m_, io), 1);
  ASSERT_NE(m_.lpCardRun[0].lpszActualName, nullptr);
  EXPECT_EQ(ReadFile(m_.lpCardRun[0].lpszActualName), std::string(100000, 'q'));
  EXPECT_NE(m_.lpCardRun[2].lpszActualName, nullptr) << "outputs get shadow names";
  EXPECT_EQ(m_.lpCardRun[1].lpszActualName, nullptr) << "unmarked inputs are read directly";
  remove(m_.lpCardRun[0].lpszActualName);

  cards_[1].byCardFlags |= CARD_FLAG_SHADOWED;   // card2.txt does not exist
  EXPECT_EQ(DoShadows(&m_, io), 0) << "a failed input copy stops the run";
  std::string first = m_.lpCardRun[0].lpszActualName;
  EXPECT_TRUE(qrx::test::FileExists(first));
  DropShadows(&m_, io);
  EXPECT_FALSE(qrx::test::FileExists(first)) << "copies of a run that never starts go";
  EXPECT_EQ(m_.lpCardRun[0].lpszActualName, nullptr);
  FreeTavrIO(&io);
}

// What a host saw of a run's life before the engine.
class RecordingHooks : public commandrun::RunHooks {
 public:
  explicit RecordingHooks(bool book) : book_(book) {}
  bool Book(MAPSTORUN*, TavrIO*) override { return book_; }
  bool MakeMapObjects(MAPSTORUN*, TavrIO*) override { return objects = true; }
  int RunEngine(MAPSTORUN*, TavrIO*) override {
    engine = true;
    return 0;
  }
  void FailedStart(MAPSTORUN*, TavrIO*, commandrun::RunStep s, int c) override {
    step = s;
    code = c;
  }
  bool objects = false, engine = false;
  commandrun::RunStep step = commandrun::RunStep::kMapObjects;
  int code = -1;

 private:
  bool book_;
};

// The run life decides a failed start's code, one per cause, for every host
// (the event server's worker and the run driver alike): a booking refused is
// 73; an input that cannot be copied whole fails at its shadows with 132,
// not as "not enough memory". Neither reaches the map objects or the engine,
// and no shadow of the run is left.
TEST_F(Cards, AFailedStartHasOneCodePerCauseForEveryHost) {
  ASSERT_EQ(OverrideCards(&m_, nullptr), 1);
  TavrIO* io = InitTavrIO();
  ASSERT_NE(io, nullptr);
  io->lpState->lpMapsToRun = &m_;
  cards_[0].byCardFlags |= CARD_FLAG_SHADOWED;  // card1.txt does not exist
  struct Case {
    bool book;
    commandrun::RunStep step;
    int code;
  };
  for (const Case& c : {Case{false, commandrun::RunStep::kBooking, kMapResourceMgrFail},
                        Case{true, commandrun::RunStep::kShadows, kIoShadow}}) {
    RecordingHooks hooks(c.book);
    const commandrun::LivedRun run = commandrun::LiveMapRun(&m_, io, hooks);
    EXPECT_FALSE(run.started);
    EXPECT_EQ(run.step, c.step);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(hooks.step, c.step);
    EXPECT_EQ(hooks.code, c.code);
    EXPECT_FALSE(hooks.objects || hooks.engine);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m_.lpCardRun[i].lpszActualName, nullptr) << "card " << i + 1;
  }
  FreeTavrIO(&io);
}

// A host whose engine makes one retry pause (as a card open or an adapter
// call would) and then ends well.
class PausingHooks : public commandrun::RunHooks {
 public:
  bool MakeMapObjects(MAPSTORUN*, TavrIO*) override { return true; }
  int RunEngine(MAPSTORUN*, TavrIO*) override {
    paused = sysio::PauseBeforeRetry(std::chrono::milliseconds(1));
    return 0;
  }
  void CleanedUp(MAPSTORUN*, TavrIO*, int, bool cut) override { cutShort = cut; }
  bool paused = false, cutShort = false;
};

std::atomic<bool> gStopBegun{false};

// A retry pause the stop cut while the engine ran fails a step the map may
// do without: whatever the engine returns, the run is cut short, every
// card rolled back, and it ends with 1, not as a success. Without a stop
// (or in a program that hands in no stop question: a command-line run)
// the pause runs its course and the success stands.
TEST_F(Cards, APauseTheStopCutWhileTheEngineRanCutsTheRunShort) {
  m_.optBlock.dwCardCount = 2;  // the two inputs
  ASSERT_EQ(OverrideCards(&m_, nullptr), 1);
  struct Case {
    bool question, stopping;
  };
  for (const Case c : {Case{false, false}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(c.question ? (c.stopping ? "stopping" : "not stopping") : "no stop question");
    TavrIO* io = InitTavrIO();
    ASSERT_NE(io, nullptr);
    io->lpState->lpMapsToRun = &m_;
    for (int i = 0; i < 2; ++i) m_.lpCardRun[i].bRollback = 0;
    gStopBegun = c.stopping;
    sysio::SetStopBegun(c.question ? [] { return gStopBegun.load(); } : sysio::StopQuestion{nullptr});
    PausingHooks hooks;
    const commandrun::LivedRun run = commandrun::LiveMapRun(&m_, io, hooks);
    sysio::SetStopBegun(nullptr);
    ASSERT_TRUE(run.started);
    EXPECT_EQ(hooks.paused, !c.stopping);
    EXPECT_EQ(hooks.cutShort, c.stopping);
    EXPECT_EQ(run.settled.success, !c.stopping);
    EXPECT_EQ(run.settled.code, c.stopping ? kMapUserAborted : 0);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(m_.lpCardRun[i].bRollback, c.stopping ? 1 : 0) << "card " << i + 1;
    FreeTavrIO(&io);
  }
  free(m_.lpCardRun);  // two records, where the fixture frees four
  m_.lpCardRun = nullptr;
}

// The shadow copy of an input that arrived through an event copies the
// event's file alone: a link put under its name is refused, never copied.
TEST_F(Cards, InputShadowOfAnEventCopiesOnlyTheEventsFile) {
  ASSERT_EQ(OverrideCards(&m_, nullptr), 1);
  TavrIO* io = InitTavrIO();
  ASSERT_NE(io, nullptr);
  io->lpState->lpMapsToRun = &m_;
  const std::string input = cards_[0].szResource;
  WriteFile(input, "the event's data");
  struct stat st;
  ASSERT_EQ(stat(input.c_str(), &st), 0);
  SetEventInput(&m_.lpCardRun[0], 0, 1, st.st_dev, st.st_ino);
  cards_[0].byCardFlags |= CARD_FLAG_SHADOWED;
  ASSERT_EQ(DoShadows(&m_, io), 1);
  EXPECT_EQ(ReadFile(m_.lpCardRun[0].lpszActualName), "the event's data");
  DropShadows(&m_, io);

  WriteFile(dir_ / "secret", "secret");
  ASSERT_EQ(rename(input.c_str(), (dir_ / "moved").c_str()), 0);
  ASSERT_EQ(symlink((dir_ / "moved").c_str(), input.c_str()), 0);
  EXPECT_EQ(DoShadows(&m_, io), 0) << "a link in the input's place is not copied";
  EXPECT_EQ(m_.lpCardRun[0].nInputRefused, kInputIsLink);
  DropShadows(&m_, io);
  FreeTavrIO(&io);
}

TEST_F(Cards, ShortShadowNamesAndGeneratedBackupNames) {
  // The setting is read once per process, and earlier cases of this program
  // may have read it already: the case runs again in a process of its own.
  if (!getenv("QRX_TEST_OWN_PROCESS")) {
    qrx::test::ProcessOptions own;
    own.env["QRX_TEST_OWN_PROCESS"] = "1";
    auto r = qrx::test::RunProcess(
        {"/proc/self/exe", "--gtest_filter=Cards.ShortShadowNamesAndGeneratedBackupNames"}, own);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return;
  }
  setenv("QRX_USE83SHADOWFILES", "true", 1);
  CARDINFO* more = static_cast<CARDINFO*>(realloc(cards_, 5 * sizeof(CARDINFO)));
  ASSERT_NE(more, nullptr);
  cards_ = more;
  cards_[4] = cards_[3];
  cards_[4].wCardNumber = 5;
  std::snprintf(cards_[4].szResource, sizeof cards_[4].szResource, "/t/out5.txt");
  cards_[3].bBackup = 1;
  cards_[3].bBackupUnique = 1;
  m_.optBlock.lpCards = cards_;
  m_.optBlock.dwCardCount = 5;
  m_.nUniqueFile = 17;
  ASSERT_EQ(OverrideCards(&m_, nullptr), 1);
  TavrIO* io = InitTavrIO();
  io->lpState->lpMapsToRun = &m_;
  ASSERT_EQ(DoShadows(&m_, io), 1);
  // The side letter and seven fresh characters no one can guess.
  const std::string shadow = m_.lpCardRun[4].lpszActualName;
  EXPECT_TRUE(std::regex_match(shadow, std::regex(R"(/t/O[0-9A-Z]{7}\.tmp)"))) << shadow;
  std::string backup = cards_[3].szBackupPath;
  EXPECT_EQ(backup.rfind(dir_.path() + "/Tav_map", 0), 0u) << backup;
  EXPECT_EQ(backup.substr(backup.size() - 9), "17.O2.bak");
  FreeTavrIO(&io);
  free(m_.lpCardRun[4].lpszActualName);
  m_.lpCardRun[4].lpszActualName = nullptr;
}

TEST_F(Cards, AliasesResolveInNamesAndSecretsStayMasked) {
  WriteFile(dir_ / "aliases.txt", "[aliases]\nDATA = /data/in\n!PASS = s3cret\n");
  uint16_t report = 0;
  mrah = LoadResourceNameAliases((dir_ / "aliases.txt").c_str(), 3, &report, 1);
  ASSERT_NE(mrah, nullptr);
  std::snprintf(cards_[0].szResource, sizeof cards_[0].szResource, "${DATA}/a.txt");
  std::snprintf(cards_[2].szResource, sizeof cards_[2].szResource, "/out/${PASS}.txt");
  ASSERT_EQ(OverrideCards(&m_, nullptr), 1);
  EXPECT_STREQ(cards_[0].szResource, "/data/in/a.txt");
  EXPECT_STREQ(cards_[2].szResource, "/out/s3cret.txt");
  auto* masked = static_cast<char**>(cards_[2].lpMasked);
  ASSERT_NE(masked, nullptr);
  EXPECT_STREQ(masked[0], "/out/********.txt") << "what logs and reports show";
  EXPECT_EQ(cards_[1].lpMasked, nullptr) << "no alias, no masked text";
  FreeMaskedAliasesCommandLines(&m_);
  EXPECT_EQ(cards_[2].lpMasked, nullptr);
  FreeResourceAliasTable(mrah);
  mrah = nullptr;
}

}  // namespace
