// The file-adapter journal of a run against the real file adapter library:
// which cards are journaled with which indexes, what the start reports about
// the input files, status reports and the end.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "launcher/dispatch/eventintake.h"
#include "launcher/dispatch/t4journal.h"
#include "launcher/config/qslfile.h"
#include "runtime/cardio/maprun_records.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WriteFile;

// One watch and one run of it, with the library's journal in a temporary file.
class T4Journal : public ::testing::Test {
 protected:
  void SetUp() override {
    lib_ = dlopen((qrx::test::LibDir() + "/libt4file.so").c_str(), RTLD_NOW);
    ASSERT_NE(lib_, nullptr) << dlerror();
    lpfnJournalFileTrigger = reinterpret_cast<LPFNJOURNAL>(dlsym(lib_, "JournalFileTrigger"));
    ASSERT_NE(lpfnJournalFileTrigger, nullptr);
    setenv("QRX_T4FILE_JOURNAL", (dir_ / "journal").c_str(), 1);
    savedSe_ = se;
    watchCell_ = &watch_;
    se.lpWatches = &watchCell_;
    se.dwCount = 1;
  }
  void TearDown() override {
    unsetenv("QRX_T4FILE_JOURNAL");
    lpfnJournalFileTrigger = nullptr;
    se = savedSe_;
    if (lib_) dlclose(lib_);
  }
  // Inputs as (trigger, source type, delete); outputs as target types.
  void Configure(std::vector<MAPINPUTCARDS> in, std::vector<uint16_t> outTypes, bool auditShadow) {
    inputs_ = std::move(in);
    outputs_.assign(outTypes.size(), MAPOUTPUTCARDS{});
    for (size_t o = 0; o < outTypes.size(); ++o) outputs_[o].wTargetType = outTypes[o];
    watch_.wInputCount = static_cast<uint16_t>(inputs_.size());
    watch_.wOutputCount = static_cast<uint16_t>(outputs_.size());
    watch_.lpInputCards = inputs_.data();
    watch_.lpOutputCards = outputs_.data();
    size_t n = inputs_.size() + outputs_.size();
    cards_.assign(n, CARDINFO{});
    runs_.assign(n, CardRunRecord{});
    shadows_.assign(n, std::string());
    for (size_t c = 0; c < n; ++c) {
      std::string name = dir_ / ("card" + std::to_string(c));
      snprintf(cards_[c].szResource, sizeof cards_[c].szResource, "%s", name.c_str());
      shadows_[c] = name + ".shadow";
      runs_[c].lpszActualName = shadows_[c].data();
      runs_[c].wActionIndex = static_cast<uint16_t>(c + 1);
    }
    run_ = MAPSTORUN{};
    run_.optBlock.lpCards = cards_.data();
    run_.optBlock.dwCardCount = static_cast<uint32_t>(n);
    run_.lpCardRun = runs_.data();
    snprintf(run_.szAuditDir, sizeof run_.szAuditDir, "%s", (dir_ / "run.log").c_str());
    audit_ = dir_ / "run.log.tmp";
    run_.lpszAuditFile = auditShadow ? audit_.data() : nullptr;
    tp_ = THREADPARAM{};
    tp_.lpRun = &run_;
    tp_.dwInstance = 7;
  }
  static MAPINPUTCARDS In(uint32_t trigger, uint16_t type, uint16_t del) {
    MAPINPUTCARDS c{};
    c.bTrigger = trigger;
    c.wSourceType = type;
    c.wDelete = del;
    return c;
  }
  std::string Journal() { return ReadFile(dir_ / "journal"); }

  TempDir dir_;
  void* lib_ = nullptr;
  SYSTEM_EVENTS savedSe_{};
  EVENT_TRIGGER watch_{};
  EVENT_TRIGGER* watchCell_ = nullptr;
  std::vector<MAPINPUTCARDS> inputs_;
  std::vector<MAPOUTPUTCARDS> outputs_;
  std::vector<CARDINFO> cards_;
  std::vector<CardRunRecord> runs_;
  std::vector<std::string> shadows_;
  std::string audit_;
  MAPSTORUN run_{};
  THREADPARAM tp_{};
};

// Runs that have nothing to journal report nothing and stay inactive.
TEST_F(T4Journal, NotJournaledWithoutConsumedFileInputsOrWrittenFiles) {
  struct Case {
    const char* name;
    std::vector<MAPINPUTCARDS> inputs;
    std::vector<uint16_t> outputs;
    bool audit;
  };
  const Case cases[] = {
      {"inputs kept", {In(1, 0, 0), In(1, 0, 2)}, {0, 0}, true},
      {"input not a file", {In(1, 100, 1)}, {0}, true},
      {"input does not trigger", {In(0, 0, 1)}, {0}, true},
      {"no output file, no audit shadow", {In(1, 0, 1)}, {100}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.inputs, c.outputs, c.audit);
    EXPECT_EQ(InitializeT4FileJournal(&tp_), 1);
    EXPECT_EQ(tp_.journal.bActive, 0);
    EXPECT_EQ(tp_.journal.lpInputs, nullptr);
    UpdateT4FileJournal(&tp_, 5, 0);
    TerminateT4FileJournal(&tp_);
    EXPECT_EQ(Journal(), "");
  }
}

// Two output files and the audit shadow get output indexes 0, 1 and 2; the
// consumed input is reported with its size and time; statuses and the end
// follow, and nothing is reported for an unjournaled card or after the end.
TEST_F(T4Journal, StartStatusAndEnd) {
  Configure({In(1, 0, 1), In(1, 0, 0), In(0, 0, 1), In(1, 0, 1)}, {0, 100, 0}, true);
  WriteFile(cards_[0].szResource, "12345");
  struct stat st;
  ASSERT_EQ(stat(cards_[0].szResource, &st), 0);
  ASSERT_EQ(InitializeT4FileJournal(&tp_), 1);
  EXPECT_EQ(tp_.journal.bActive, 1);
  EXPECT_EQ(tp_.journal.wInputs, 2);
  EXPECT_EQ(tp_.journal.wOutputs, 3);
  const uint16_t expectIds[] = {0, kNotJournaled, kNotJournaled, 1, 0, kNotJournaled, 1};
  for (size_t c = 0; c < runs_.size(); ++c) EXPECT_EQ(runs_[c].wJournalId, expectIds[c]) << c;
  EXPECT_EQ(run_.wAuditJournalId, 2);

  std::string j = Journal();
  EXPECT_NE(j.find("JournalFileTrigger instance=7 op=1"), std::string::npos) << j;
  EXPECT_NE(j.find("inputs=2 outputs=3"), std::string::npos) << j;
  // The file that exists is reported with its size and time; the missing
  // one with zeros.
  EXPECT_NE(j.find("JournalInput instance=7 index=0 name=" + std::string(cards_[0].szResource) + " size=5 mtime=" +
                   std::to_string(st.st_mtime)),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("JournalInput instance=7 index=1 name=" + std::string(cards_[3].szResource) + " size=0 mtime=0"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("JournalOutput instance=7 index=1 name=" + std::string(cards_[6].szResource) + " actual=" +
                   shadows_[6] + " status=0 action=7"),
            std::string::npos)
      << j;
  EXPECT_NE(j.find("JournalOutput instance=7 index=2 name=" + std::string(run_.szAuditDir) + " actual=" + audit_ +
                   " status=0 action=0"),
            std::string::npos)
      << j;

  size_t before = Journal().size();
  UpdateT4FileJournal(&tp_, 5, kNotJournaled);
  UpdateT4FileJournal(&tp_, 5, 3);  // past the outputs
  UpdateT4FileJournal(nullptr, 5, 0);
  EXPECT_EQ(Journal().size(), before);
  UpdateT4FileJournal(&tp_, 6, 2);
  EXPECT_NE(Journal().find("op=2 index=2"), std::string::npos) << Journal();
  EXPECT_NE(Journal().find(" actual=" + audit_ + " status=6 action=0"), std::string::npos) << Journal();

  TerminateT4FileJournal(&tp_);
  EXPECT_NE(Journal().find("JournalFileTrigger instance=7 op=3"), std::string::npos) << Journal();
  EXPECT_EQ(tp_.journal.lpOutputs, nullptr);
  // A status after the end reaches no freed entry and reports nothing.
  before = Journal().size();
  UpdateT4FileJournal(&tp_, 5, 0);
  TerminateT4FileJournal(&tp_);
  EXPECT_EQ(Journal().size(), before);
}

// The run releases each shadow name as the shadow is settled, before its
// end is reported: the block's entries keep names of their own, so the file
// adapter never reads a released one.
TEST_F(T4Journal, EntriesOutliveTheRunsShadowNames) {
  Configure({In(1, 0, 1)}, {0}, true);
  ASSERT_EQ(InitializeT4FileJournal(&tp_), 1);
  const std::string shadow = shadows_[1], audit = audit_;
  // What the settling of the shadows leaves behind in the run's records.
  shadows_[1].assign(shadows_[1].size(), 'X');
  audit_.assign(audit_.size(), 'X');
  runs_[1].lpszActualName = nullptr;
  run_.lpszAuditFile = nullptr;
  UpdateT4FileJournal(&tp_, 6, 0);
  UpdateT4FileJournal(&tp_, 6, 1);
  std::string j = Journal();
  EXPECT_NE(j.find("index=0 name=" + std::string(cards_[1].szResource) + " actual=" + shadow + " status=6"),
            std::string::npos) << j;
  EXPECT_NE(j.find("index=1 name=" + std::string(run_.szAuditDir) + " actual=" + audit + " status=6"),
            std::string::npos) << j;
  ASSERT_NE(tp_.journal.lpOutputs, nullptr);
  EXPECT_STREQ(tp_.journal.lpOutputs[0].lpszActualName, shadow.c_str());
  TerminateT4FileJournal(&tp_);  // frees the kept names (the sanitizer build checks)
  EXPECT_EQ(tp_.journal.lpInputs, nullptr);
}

}  // namespace
