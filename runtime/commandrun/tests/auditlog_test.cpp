// The audit log against golden files (times, dates, the machine name and
// the temporary directory masked): one scenario per audit-level combination
// and outcome, each written to a file and kept in memory (echoed); a conditional log of an all-valid run leaves no file; run
// values are XML-escaped. QRX_UPDATE_GOLDEN=1 rewrites the golden files.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/commandrun/auditlog.h"
#include "runtime/commandrun/tests/parser_fixture.h"
#include "tests/support/testenv.h"

using qrx::test::FileExists;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WriteFile;

namespace {

struct Levels {
  int exec, data, map, card, burst;
};

struct Scenario {
  const char* name;
  Levels lv;
  int code;
  bool conditional;    // the log goes through a shadow file
  bool memoryToo;      // also kept in memory and echoed
  bool expectFile;
};

const Scenario kScenarios[] = {
    {"all_always_valid", {1, 1, 1, 1, 1}, 0, false, true, true},
    {"on_error_with_error", {2, 2, 2, 2, 2}, 12, true, true, true},
    {"on_warning_with_warning", {3, 3, 3, 3, 3}, 14, true, true, true},
    {"on_error_with_warning", {2, 2, 2, 2, 2}, 14, true, false, false},
    {"on_error_all_valid", {2, 2, 2, 2, 2}, 0, true, false, false},
    {"data_onerror_valid_burst", {1, 2, 0, 0, 0}, 0, true, true, true},
    {"data_always_exec_only", {1, 1, 0, 0, 0}, 0, false, true, true},
    {"function_failed_30", {1, 0, 0, 0, 0}, 30, false, true, true},
    {"off_summary_only", {1, 0, 0, 0, 0}, 8, false, true, true},
};

// One map run's records as the run driver holds them after the engine ran:
// two inputs (a file, echo data) and one output file, with their handles.
class AuditRun {
 public:
  AuditRun(const TempDir& dir, const Scenario& s, bool memory) : dir_(dir) {
    io_ = InitTavrIO();
    m_.lpRunRequest = &rq_;
    io_->lpState->lpMapsToRun = &m_;
    io_->lpState->lpRequest = &rq_;
    std::snprintf(m_.szMapPath, sizeof m_.szMapPath, "%s/map.qmc", dir.path().c_str());
    m_.lpszArgs = strdup(("'" + std::string(m_.szMapPath) +
                          "' -IE2 %lt;data;%gt; -OF1 'out & <1>.txt' -AE").c_str());
    SetLevels(s.lv);
    m_.exeOpts.bRetry = 1;
    m_.nRetryCount = 3;
    m_.nRetryInterval = 10;
    m_.optBlock.dwPageSize = 64 * 1024;
    m_.optBlock.wPageCount = 8;
    m_.bWorkInMemory = 1;
    m_.bAuditInMemory = memory;
    m_.bConditionalAudit = s.conditional;
    std::snprintf(m_.szAuditDir, sizeof m_.szAuditDir, "%s/map.log", dir.path().c_str());
    if (s.conditional && !memory) m_.lpszAuditFile = strdup((dir / "map.log.tmp").c_str());
    BuildCards();
  }
  ~AuditRun() {
    for (int32_t h : cardHandles_) io_->pfnClose(io_->lpState, h, 0);
    FreeTavrIO(&io_);
    free(m_.lpszArgs);
    free(m_.lpszAuditFile);
    free(m_.lpAuditMem);
    free(m_.lpEngineResult);
  }

  // What the run driver and the engine do, in their order.
  void Run(int code, const char* engineText) {
    m_.hAuditFile = tavrCreat(io_->lpState, m_.szAuditDir, TAVRIO_AUDIT_LOG, 0);
    ASSERT_GT(m_.hAuditFile, 0);
    DoAuditLogHeader(io_);
    if (m_.nDataAudit) Write(engineText);   // the engine's data audit of burst 1
    m_.wResult = static_cast<int16_t>(code);
    io_->lpState->nBursts = 1;
    DoBurstStatus(io_, static_cast<int16_t>(code));
    if (code == 30) {
      m_.lpEngineResult = strdup("lookup \"k\" failed <no row> & gave up");
      m_.dwEngineResultLen = static_cast<uint32_t>(strlen(m_.lpEngineResult));
    }
    WriteAuditMsg(io_, "0.120", code, m_.dwFailMask);
    if (m_.nMapSettingsAudit) DoMapSettings(io_);
    if (m_.nCardSettingsAudit) DoCardSettings(io_);
    DoAuditLogTrailer(io_);
  }

  std::string Memory() const {
    return m_.lpAuditMem ? std::string(m_.lpAuditMem, m_.dwAuditMem) : std::string();
  }
  MAPSTORUN& map() { return m_; }
  // Makes card i one of another kind with another resource.
  void SetCard(size_t i, uint16_t type, const std::string& resource) {
    cards_[i].wAdapterType = type;
    std::snprintf(cards_[i].szResource, sizeof cards_[i].szResource, "%s", resource.c_str());
  }

 private:
  void SetLevels(const Levels& lv) {
    m_.nExecAudit = lv.exec;
    m_.nDataAudit = lv.data;
    m_.nMapSettingsAudit = lv.map;
    m_.nCardSettingsAudit = lv.card;
    m_.nBurstAudit = lv.burst;
    m_.exeOpts.bAudit = 1;
  }

  void Write(const char* text) {
    io_->pfnWrite(io_->lpState, m_.hAuditFile, text, static_cast<uint32_t>(strlen(text)));
  }

  void AddCard(uint16_t type, bool input, const std::string& resource) {
    CARDINFO c{};
    c.wAdapterType = type;
    c.byCardFlags = input ? CARD_FLAG_INPUT : 0;
    c.bIntegral = 1;
    std::snprintf(c.szResource, sizeof c.szResource, "%s", resource.c_str());
    cards_.push_back(c);
  }

  void BuildCards() {
    WriteFile(dir_ / "in.txt", "hello");
    WriteFile(dir_ / "out & <1>.txt", "HELLO WORLD");
    AddCard(ADAPTER_FILE, true, dir_ / "in.txt");
    AddCard(ADAPTER_ECHO, true, "%lt;data;%gt;");
    AddCard(ADAPTER_FILE, false, dir_ / "out & <1>.txt");
    cards_[0].byCardFlags |= CARD_FLAG_REUSE_WORK;
    cards_[2].bBackup = cards_[2].bBackupAlways = 1;
    std::snprintf(cards_[2].szBackupPath, sizeof cards_[2].szBackupPath, "bk/<out>");
    runs_.resize(cards_.size());
    for (size_t i = 0; i < cards_.size(); ++i) {
      int32_t h = tavrOpen(io_->lpState, "/dev/null", TAVRIO_NOLOCK_FILE, O_RDONLY);
      ASSERT_GT(h, 0);
      cardHandles_.push_back(h);
      CardRunRecord& r = runs_[i];
      r.bOpened = 1;
      r.dwHandleItem = static_cast<uint32_t>(h - 1);
      r.bInputSide = i < 2;
      r.nSideNumber = i < 2 ? static_cast<int>(i) : static_cast<int>(i) - 2;
      r.wCardScope = 1;
      r.bWarnFail = 1;   // as the override step derives it from bIgnoreWarnings 0
      TavrIOHandle& item = io_->lpState->lpHandles[h - 1];
      item.dwBurstBytes = 5 + i;
      item.dwBurstBase = 5 + i;
      item.dwDataSize = 5 + i;
      item.wCardStatus = 0;
    }
    runs_[0].dwWorkSize = 100;
    runs_[2].bRollback = 1;
    runs_[2].wBackupMode = 1;   // always, create
    runs_[2].nCardRetries = 2;
    runs_[2].nCardRetryWait = 5;
    m_.optBlock.lpCards = cards_.data();
    m_.optBlock.dwCardCount = static_cast<uint32_t>(cards_.size());
    m_.lpCardRun = runs_.data();
    m_.nInputCards = 2;
  }

  const TempDir& dir_;
  TavrIO* io_ = nullptr;
  MAPSTORUN m_{};
  RunRequest rq_{};
  std::vector<CARDINFO> cards_;
  std::vector<CardRunRecord> runs_;
  std::vector<int32_t> cardHandles_;
};

// Replaces every text between `open` and the next `close` with "*".
std::string MaskBetween(std::string text, const std::string& open, const std::string& close) {
  for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at + 1)) {
    size_t from = at + open.size();
    size_t to = text.find(close, from);
    if (to == std::string::npos) break;
    text.replace(from, to - from, "*");
  }
  return text;
}

std::string Mask(std::string text, const std::string& dir) {
  text = MaskBetween(text, "StartTime=\"", "\"");
  text = MaskBetween(text, "ElapsedSec=\"", "\"");
  text = MaskBetween(text, "TimeStamp=\"", "\"");
  text = MaskBetween(text, "<TimeStamp>", "</TimeStamp>");
  text = MaskBetween(text, "Linux(", ")");
  for (size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "$DIR");
  return text;
}

std::string GoldenPath(const char* name) {
  return std::string(RUNMAP_GOLDEN_DIR) + "/" + name + ".xml";
}

void CheckGolden(const char* name, const std::string& got) {
  std::string path = GoldenPath(name);
  if (std::getenv("QRX_UPDATE_GOLDEN")) WriteFile(path, got);
  ASSERT_TRUE(FileExists(path)) << "missing golden file " << path;
  EXPECT_EQ(got, ReadFile(path)) << "golden " << name;
}

constexpr const char* kEngineText = "\n<engine data audit of burst 1, long enough to outlast>\n";

class AuditGolden : public ::testing::TestWithParam<Scenario> {};

TEST_P(AuditGolden, FileAndEchoedLogMatchTheGolden) {
  commandrun::test::EnsureBundle();
  const Scenario& s = GetParam();
  TempDir dir("runmap_audit");
  {
    AuditRun run(dir, s, false);
    run.Run(s.code, kEngineText);
    EXPECT_FALSE(FileExists(dir / "map.log.tmp")) << "the shadow never stays";
    ASSERT_EQ(FileExists(dir / "map.log"), s.expectFile);
    if (s.expectFile) CheckGolden(s.name, Mask(ReadFile(dir / "map.log"), dir.path()));
  }
  if (s.memoryToo) {
    AuditRun run(dir, s, true);
    run.Run(s.code, kEngineText);
    // The echoed log differs from the file only where it names its location.
    CheckGolden((std::string(s.name) + "_echoed").c_str(), Mask(run.Memory(), dir.path()));
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, AuditGolden, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(AuditAppend, ConditionalLogAppendsOnlyItsLivePart) {
  commandrun::test::EnsureBundle();
  TempDir dir("runmap_audit");
  const std::string earlier = "<MapAudit StartTime=\"EARLIER RUN\">\n</MapAudit>\n";
  WriteFile(dir / "map.log", earlier);
  Scenario s{"append", {1, 2, 0, 0, 0}, 0, true, false, true};
  AuditRun run(dir, s, false);
  run.map().bAppendAudit = 1;
  run.Run(0, kEngineText);
  std::string log = ReadFile(dir / "map.log");
  EXPECT_EQ(log.rfind(earlier + "<MapAudit", 0), 0u) << log;
  EXPECT_EQ(log.find("engine data audit"), std::string::npos) << "discarded burst text stays out";
  EXPECT_EQ(log.size() - log.rfind("</MapAudit>\n"), std::string("</MapAudit>\n").size());
  EXPECT_FALSE(FileExists(dir / "map.log.tmp"));
}

// The log kept beside map.log under a fresh name ("map_<number>.log"),
// with no shadow left; "" when there is none or more than one.
std::string KeptBeside(const TempDir& dir) {
  std::vector<std::string> beside;
  for (const std::string& n : qrx::test::ListDir(dir.path()))
    if (n.rfind("map_", 0) == 0 && n.size() > 8 && n.compare(n.size() - 4, 4, ".log") == 0) beside.push_back(n);
  EXPECT_FALSE(FileExists(dir / "map.log.tmp")) << "the shadow is left as scratch";
  return beside.size() == 1 ? ReadFile(dir / beside[0]) : std::string();
}

TEST(AuditAppend, LogThatCannotBeAppendedIsKeptBesideItsFile) {
  commandrun::test::EnsureBundle();
  TempDir dir("runmap_audit");
  Scenario s{"append_blocked", {2, 0, 0, 0, 0}, 12, true, false, true};
  AuditRun run(dir, s, false);
  run.map().bAppendAudit = 1;
  qrx::test::MakeDirs(dir / "map.log");   // the final file cannot be written
  run.Run(12, kEngineText);
  std::string kept = KeptBeside(dir);
  EXPECT_NE(kept.find("MapStatus=\"Error\" mapreturn=\"12\""), std::string::npos) << kept;
}

// A file at the log's name that is no audit log (an operator's notes put
// there while the run went on) is never appended to: it keeps its bytes, and
// the run's log is kept beside it.
TEST(AuditAppend, AFileThatIsNoAuditLogIsNotAppendedTo) {
  commandrun::test::EnsureBundle();
  TempDir dir("runmap_audit");
  Scenario s{"append_foreign", {2, 0, 0, 0, 0}, 12, true, false, true};
  AuditRun run(dir, s, false);
  run.map().bAppendAudit = 1;
  const std::string notes = "the operator's notes, no audit log\n";
  WriteFile(dir / "map.log", notes);
  run.Run(12, kEngineText);
  EXPECT_EQ(ReadFile(dir / "map.log"), notes);
  const std::string kept = KeptBeside(dir);
  EXPECT_NE(kept.find("MapStatus=\"Error\" mapreturn=\"12\""), std::string::npos) << kept;
}

// An adapter card's command is its resource: the card settings and the
// execution log show it with its password masked, however it is spelt.
TEST(AuditSettings, AnAdapterCardsPasswordIsMasked) {
  commandrun::test::EnsureBundle();
  TempDir dir("runmap_audit");
  const std::string secret = "Tiger7x";
  for (const std::string& spelt : {"-PW " + secret, "-pw '" + secret + " b'", "-PW" + secret}) {
    SCOPED_TRACE(spelt);
    Scenario s{"masked", {1, 1, 1, 1, 1}, 0, false, false, true};
    AuditRun run(dir, s, false);
    run.SetCard(1, 104, "-US scott " + spelt + " -Q RQ");
    run.Run(0, kEngineText);
    const std::string log = ReadFile(dir / "map.log");
    EXPECT_NE(log.find("-US scott -"), std::string::npos) << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
}

TEST(AuditHelpers, DateSplitAndMonitorArea) {
  setenv("TZ", "UTC", 1);
  tzset();
  char date[32];
  GetDate(date, 1796083200);   // 2026-12-01 00:00:00 UTC
  EXPECT_STREQ(date, "December 1, 2026");

  char d[MAPSTORUN_PATH], f[MAPSTORUN_PATH];
  SplitDirectoryAndFile("/file.log", d, f);
  EXPECT_STREQ(d, "");
  EXPECT_STREQ(f, "file.log");
  SplitDirectoryAndFile("a/b/c.log", d, f);
  EXPECT_STREQ(d, "a/b");
  EXPECT_STREQ(f, "c.log");
  SplitDirectoryAndFile("plain", d, f);
  EXPECT_STREQ(d, "");
  EXPECT_STREQ(f, "plain");

  CARDINFO card{};
  std::memset(card.abyOverride, 0x5a, sizeof card.abyOverride);
  std::memset(card.byEngine2105, 0x5a, sizeof card.byEngine2105);
  TavrIOHandle h{};
  h.tStamp = 0x123456789;
  h.dwBurstBase = 777;
  DoLauncherBLF(&card, &h);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&card);
  int32_t stamp, bytes;
  std::memcpy(&stamp, raw + 2089, 4);
  std::memcpy(&bytes, raw + 2093, 4);
  EXPECT_EQ(stamp, 0x23456789);
  EXPECT_EQ(bytes, 777);
  for (int i = 2097; i < 2109; ++i) EXPECT_EQ(raw[i], 0) << i;
  EXPECT_EQ(raw[2109], 0x5a) << "nothing past the 20-byte area";
}

TEST(AuditTrace, BannersAndWhenTheFileIsEmptied) {
  TempDir dir("runmap_trace");
  MapAdapterTraceRecord rec{};
  rec.byMode = 3;
  std::snprintf(rec.szFile, sizeof rec.szFile, "%s", (dir / "t.trc").c_str());
  // A file that holds no trace (an operator's notes) is neither appended
  // to nor emptied: the trace is not written, and the file keeps its bytes.
  WriteFile(dir / "t.trc", "OLD\n");
  EXPECT_EQ(WriteMapAdapterTrace(&rec, 7, "/m/a.qmc", 0, 1), 0);
  EXPECT_EQ(WriteMapAdapterTrace(&rec, 7, "/m/a.qmc", 1, 1), 0);
  EXPECT_EQ(ReadFile(dir / "t.trc"), "OLD\n");
  const std::string old = "Map /m/a.qmc started with 2 cards\n";
  WriteFile(dir / "t.trc", old);
  EXPECT_EQ(WriteMapAdapterTrace(&rec, 7, "/m/a.qmc", 0, 1), 1);
  EXPECT_EQ(ReadFile(dir / "t.trc").rfind(old + "-------- ", 0), 0u) << "a RUN start appends";
  EXPECT_EQ(WriteMapAdapterTrace(&rec, 7, "/m/a.qmc", 1, 1), 1);
  std::string t = ReadFile(dir / "t.trc");
  EXPECT_EQ(t.rfind("******** Ornek Solvane QRIX Map Adapter Trace File (EXE-START) ********\n", 0),
            0u) << "a top-level start empties the file";
  EXPECT_NE(t.find("Instance: 7  Map: /m/a.qmc\n\n"), std::string::npos);
  EXPECT_EQ(WriteMapAdapterTrace(&rec, 7, "/m/a.qmc", 1, 0), 1);
  EXPECT_NE(ReadFile(dir / "t.trc").find("\n******** Ornek Solvane QRIX Map Adapter Trace File "
                                         "(EXE-END)********\n"), std::string::npos);
  rec.bySwitch = 2;
  EXPECT_EQ(WriteMapAdapterTrace(&rec, 7, "/m/b.qmc", 1, 1), 1);
  EXPECT_NE(ReadFile(dir / "t.trc").find("EXE-END"), std::string::npos) << "append switch keeps";
  rec.byMode = 1;
  EXPECT_EQ(WriteMapAdapterTrace(&rec, 7, "/m/b.qmc", 1, 1), 0);
}

}  // namespace
