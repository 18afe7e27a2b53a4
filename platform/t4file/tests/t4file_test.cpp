// The file adapter library as the event server uses it: loaded at run time,
// its four entries found by name, each journaling what it is given.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/t4file.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::TempDir;

using Entry = int (*)(EXITPARAM*);

// Loads the built adapter library with dlopen, calls its entries through pointers found by name,
// and compares the lines they leave on disk with the expected text. The fixture points the journal
// at a file in a temporary directory; a test fills a record, calls an entry through Call and reads
// the file back with Lines. The library keeps its settings between calls, so the order of calls
// within a test decides where lines go. The last test needs no fixture: it runs nm on the library
// file to check its exports.
std::string LibPath() { return qrx::test::LibDir() + "/libt4file.so"; }

// SetUp stops at the first missing library or entry, so a test body runs only with the whole
// entry_ map filled. TearDown still runs after such a stop, hence its null test before dlclose.
class T4FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // instead of a later call. RTLD_LOCAL keeps its names out of the lookups of libraries loaded
    // later.
    lib_ = dlopen(LibPath().c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
    for (const char* name : {"SetJournalDir", "SetT4FileExtras", "JournalFileTrigger", "FileDelete"}) {
      auto fn = reinterpret_cast<Entry>(dlsym(lib_, name));
      ASSERT_NE(fn, nullptr) << name;
      entry_[name] = fn;
    }
    journal_ = dir_ / "journal";
    // The variable takes precedence over any journal directory a test sets. TearDown removes it so
    // that it does not reach the next test.
    setenv("QRX_T4FILE_JOURNAL", journal_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("QRX_T4FILE_JOURNAL");
    if (lib_ != nullptr) dlclose(lib_);
  }
  // The record goes by reference, so the caller can look at nReturn afterwards. A name outside the
  // loaded set makes at() throw.
  int Call(const char* name, EXITPARAM& ep) { return entry_.at(name)(&ep); }
  // Gives a record whose size the entries accept. Tests take a fresh one per call so that no field
  // of an earlier call carries over.
  static EXITPARAM Record() {
    EXITPARAM ep;
    ExitParamInit(&ep);
    return ep;
  }
  // The newline ending the last line adds no empty element, so the vector's size is the number of
  // lines written.
  std::vector<std::string> Lines(const std::string& path) {
    std::istringstream in(qrx::test::ReadFile(path));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  TempDir dir_;
  std::string journal_;
  void* lib_ = nullptr;
  std::map<std::string, Entry> entry_;
};

TEST_F(T4FileTest, EntriesJournalWhatTheyAreGiven) {
  std::string log = dir_ / "t4file.log";
  EXITPARAM ep = Record();
  // This directory is never created: the journal goes to the file the environment names, and the
  // entry only records the text.
  std::string jdir = dir_ / "jdir";
  ep.lpszMapDirectory = jdir.data();
  EXPECT_EQ(Call("SetJournalDir", ep), 0);

  char marker[] = "_4242170000_";
  T4FileExtras extras{log.data(), marker, 25, 50, 60, 1};
  ep = Record();
  ep.lpv = &extras;
  EXPECT_EQ(Call("SetT4FileExtras", ep), 0);

  // The blank in the first name checks the escaping: "a 1.dat" must appear as "a\s1.dat", since a
  // bare blank separates fields.
  char in0[] = "/in/a 1.dat", in1[] = "/in/b.dat";
  char out0[] = "/out/x.dat", act0[] = "/out/Tav1.x", audit[] = "/log/run.log";
  T4FileJournalInput inputs[2] = {{in0, 11, {}, 1700000000}, {in1, 0, {}, 0}};
  // The second output has no actual name, which must be journaled as "actual=-".
  T4FileJournalOutput outputs[2] = {{out0, act0, 0, 4, {}}, {audit, nullptr, 0, 0, {}}};
  T4FileJournal block{0, 2, 2, inputs, outputs, 0, {}};
  ep = Record();
  ep.dwMapInstance = 7;
  ep.lpDataToApp = &block;
  ep.wScope = T4FILE_OP_START;
  EXPECT_EQ(Call("JournalFileTrigger", ep), 0);
  // Changed between the calls to show that the block is read anew: the start line has status=0,
  // the status line status=5. The status call names index 0, so the second output is not repeated.
  outputs[0].wStatus = 5;
  ep.wScope = T4FILE_OP_STATUS;
  ep.wCardNum = 0;
  EXPECT_EQ(Call("JournalFileTrigger", ep), 0);
  ep.wScope = T4FILE_OP_END;
  ep.wCardNum = 0;
  EXPECT_EQ(Call("JournalFileTrigger", ep), 0);

  std::vector<std::string> want = {
      "SetJournalDir dir=" + jdir + " result=0",
      "SetT4FileExtras log=" + log + " marker=_4242170000_ listen=25 sleep=50 scanwait=60 trigger=1 result=0",
      "JournalFileTrigger instance=7 op=1 index=0 inputs=2 outputs=2 result=0",
      "JournalInput instance=7 index=0 name=/in/a\\s1.dat size=11 mtime=1700000000",
      "JournalInput instance=7 index=1 name=/in/b.dat size=0 mtime=0",
      "JournalOutput instance=7 index=0 name=/out/x.dat actual=/out/Tav1.x status=0 action=4",
      "JournalOutput instance=7 index=1 name=/log/run.log actual=- status=0 action=0",
      "JournalFileTrigger instance=7 op=2 index=0 inputs=2 outputs=2 result=0",
      "JournalOutput instance=7 index=0 name=/out/x.dat actual=/out/Tav1.x status=5 action=4",
      "JournalFileTrigger instance=7 op=3 index=0 inputs=2 outputs=2 result=0",
  };
  EXPECT_EQ(Lines(journal_), want);
  // The log gets the lines after the settings, each under this run's marker.
  std::vector<std::string> logged = Lines(log);
  // Ten lines reach the journal and nine the log, because SetJournalDir ran before a log path was
  // known.
  ASSERT_EQ(logged.size(), want.size() - 1);
  EXPECT_EQ(logged.front(), "_4242170000_ " + want[1]);
  EXPECT_EQ(logged.back(), "_4242170000_ " + want.back());
}

TEST_F(T4FileTest, TheJournalGoesToTheJournalDirectoryByDefault) {
  // The environment would win over the directory, so it has to go before the first call.
  unsetenv("QRX_T4FILE_JOURNAL");
  std::string jdir = dir_ / "jdir";
  qrx::test::MakeDirs(jdir);
  EXITPARAM ep = Record();
  ep.lpszMapDirectory = jdir.data();
  ASSERT_EQ(Call("SetJournalDir", ep), 0);
  // Zeroed, with no arrays and no counts: an end call needs neither.
  T4FileJournal block{};
  ep = Record();
  ep.lpDataToApp = &block;
  ep.wScope = T4FILE_OP_END;
  ep.dwMapInstance = 3;
  ASSERT_EQ(Call("JournalFileTrigger", ep), 0);
  std::vector<std::string> lines = Lines(jdir + "/t4file.journal");
  // The first line is SetJournalDir's own, since the new directory is in force before that line is
  // written.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "JournalFileTrigger instance=3 op=3 index=0 inputs=0 outputs=0 result=0");
  struct stat st;
  ASSERT_EQ(stat((jdir + "/t4file.journal").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions, which must admit the owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(T4FileTest, IncompleteRecordsAreRefusedAndJournaled) {
  T4FileJournalOutput out{};
  // One output and no inputs, shared by the two bad cases below so that only the operation or the
  // index is at fault.
  T4FileJournal block{0, 0, 1, nullptr, &out, 1, {}};
  struct Case {
    const char* entry;
    EXITPARAM ep;
    const char* line;
  };
  EXITPARAM base = Record();
  base.dwSize = EXITPARAM_BASE_SIZE;  // too short for the fields used
  // Filled in so that the size alone causes the refusal; the line then shows "dir=-", not "/j".
  base.lpszMapDirectory = const_cast<char*>("/j");
  EXITPARAM noBlock = Record();
  EXITPARAM badOp = Record();
  badOp.lpDataToApp = &block;
  // No operation has this number. The trigger line still gives the counts, but no output line
  // follows it.
  badOp.wScope = 9;
  EXITPARAM badIndex = Record();
  badIndex.lpDataToApp = &block;
  badIndex.wScope = T4FILE_OP_STATUS;
  badIndex.wCardNum = 1;  // one output entry: index 0 only
  EXITPARAM noExtras = Record();
  std::vector<Case> cases = {
      {"SetJournalDir", base, "SetJournalDir dir=- result=-1"},
      {"JournalFileTrigger", noBlock, "JournalFileTrigger result=-1"},
      {"JournalFileTrigger", badOp, "JournalFileTrigger instance=0 op=9 index=0 inputs=0 outputs=1 result=-1"},
      {"JournalFileTrigger", badIndex, "JournalFileTrigger instance=0 op=2 index=1 inputs=0 outputs=1 result=-1"},
      {"SetT4FileExtras", noExtras, "SetT4FileExtras result=-1"},
  };
  std::vector<std::string> want;
  // By reference, so that nReturn is checked in the very record the entry was given.
  for (Case& c : cases) {
    EXPECT_EQ(Call(c.entry, c.ep), -1) << c.line;
    EXPECT_EQ(c.ep.nReturn, -1) << c.line;
    want.push_back(c.line);
  }
  EXPECT_EQ(Lines(journal_), want);
  // Comes after the journal comparison because this call, too, writes a line. With no record to
  // fill, the return value is the only answer.
  EXPECT_EQ(entry_.at("SetJournalDir")(nullptr), -1);
}

TEST_F(T4FileTest, FileDeleteRemovesFilesButNeverDirectories) {
  std::string file = dir_ / "in.dat", sub = dir_ / "sub";
  qrx::test::WriteFile(file, "x");
  qrx::test::MakeDirs(sub);
  struct Case {
    std::string name;
    int rc;
  } cases[] = {{file, 0}, {file, 0} /* gone already */, {sub, -1}, {"", -1}};
  // The order matters: the second case repeats the first name to show that a missing file still
  // gives 0.
  for (Case& c : cases) {
    EXITPARAM ep = Record();
    ep.lpszCmdLine = c.name.data();
    EXPECT_EQ(Call("FileDelete", ep), c.rc) << c.name;
  }
  EXPECT_FALSE(qrx::test::FileExists(file));
  EXPECT_TRUE(qrx::test::FileExists(sub));
  std::vector<std::string> lines = Lines(journal_);
  // One line per call, including the two refused ones.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "FileDelete name=" + file + " result=0");
  EXPECT_EQ(lines[2], "FileDelete name=" + sub + " result=-1");
}

TEST(T4FileLibrary, ExportsExactlyTheFourEntries) {
  // -D reads the dynamic symbol table, which is what dlsym searches, and --defined-only leaves out
  // the symbols the library imports.
  auto r = qrx::test::RunProcess({"/usr/bin/nm", "-D", "--defined-only", LibPath()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::set<std::string> names;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    // A line of nm holds address, type letter and name; a line with fewer words is skipped.
    std::string addr, type, name;
    // GNU unique symbols ("u") are the compiler's own copies of inline
    // library statics, which debug builds keep; they are not entry points.
    // The process-wide slots of sysio (qrx_sysio_*) are exported by every
    // library that links it, so that each copy binds to the program's.
    if (words >> addr >> type >> name && type != "u" && name.rfind("qrx_sysio_", 0) != 0) names.insert(name);
  }
  // Comparing whole sets catches an unintended export as well as a missing entry.
  EXPECT_EQ(names, (std::set<std::string>{"FileDelete", "JournalFileTrigger",
                                          "SetJournalDir", "SetT4FileExtras"}));
}

}  // namespace
