// Reading launcher system files: every record version, conversion of older
// records, paths made absolute, watch numbering across files, and faulty
// files that must fail with their own start-up error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>

#include "launcher/record/reportlog.h"
#include "launcher/config/reportconfig.h"
#include "launcher/config/qslfile.h"
#include "launcher/dispatch/triggers.h"
#include "runtime/foundation/foundation.h"
#include "tools/qslwrite/qslwriter.h"
#include "tests/support/hostile_links.h"
#include "tests/support/testenv.h"

namespace {

namespace q = qrx::qsl;
using qrx::test::MakeDirs;
using qrx::test::ReadFile;
using qrx::test::TempDir;

// Builds the smallest watch the tests need: one map, one triggering input and one output, with
// everything else left at the writer's defaults. It returns by value, so a test can spoil one
// field of its copy and know that any difference in the result comes from that field.
q::Watch SimpleWatch(const std::string& map, const std::string& input, const std::string& output) {
  q::Watch w;
  w.mapFile = map;
  w.mapName = "upper";
  q::InputCard in;
  in.source = input;
  in.trigger = 1;
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = output;
  w.outputs.push_back(out);
  return w;
}

// Runs the reader against a throwaway home folder. A test describes a file with the q:: types,
// Write puts it under systems, Read loads it into the global se, and W looks at the result.
// Failures are seen through LogCount (message log) and StartupReport (launcher.txt). As se and the
// logging state are global, TearDown has to release them or the next test would start with this
// one's watches.
class QslRead : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must be set before any read: relative map paths are made absolute against this folder, so
    // "./maps/a.qmc" becomes <home>/maps/a.qmc.
    snprintf(gszTavrHomeDir, sizeof gszTavrHomeDir, "%s", home_.path().c_str());
    MakeDirs(home_ / "systems");
    LLogInit("S", 1);  // start-up errors go to <home>/launcher.txt
    OpenMessageLog();
    // A zero count makes the first file's watches start at index 0, and the null pointer tells
    // Read to allocate and Reset that there is nothing to free.
    se.dwCount = 0;
    se.lpWatches = nullptr;
  }
  void TearDown() override {
    Reset();
    TerminateQRIXLog();
    close_qrixICU();
  }
  // Releases what the reads so far loaded.
  void Reset() {
    // Null when a test loaded nothing or has already called Reset itself, so calling this again
    // from TearDown does no harm.
    if (se.lpWatches) {
      DestroyTriggers();  // the trigger-table names the reader made
      // FreePET needs the count, so dwCount may only be cleared after this call.
      FreePET(se.lpWatches, se.dwCount);
    }
    se.lpWatches = nullptr;
    se.dwCount = 0;
  }
  // The message log at <home>/msg.log with every level on, as start-up opens it.
  void OpenMessageLog() {
    ASSERT_EQ(init_qrixICU(), 1);
    // The level flags have to be on for LogCount to find anything, since it counts lines in the
    // message log.
    qrx::test::WriteFile(home_ / "qrx.ini", "[Launcher]\nLogInfo=1\nLogError=1\nLogFatal=1\n");
    snprintf(gszQelsDebugFile, sizeof gszQelsDebugFile, "%s", (home_ / "msg.log").c_str());
    InitLogMsgs();
    HPROFILE prof = myOpenPrivateProfile((home_ / "qrx.ini").c_str(), 1024);
    INILoggingFlags(prof);
    myClosePrivateProfile(prof);
  }
  // Start-up errors of the reader: message 5116 lines with the key's text.
  size_t LogCount(const std::string& key) {
    // Counts over the whole log of the test, which keeps growing from read to read. A caller that
    // expects one new line must therefore compare with a count taken before the read, unless the
    // key cannot have appeared yet.
    std::string text = "Event server error : " + key;
    std::string log = ReadFile(home_ / "msg.log");
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // Loads one file and is true only when processQslFile returns 1. Watches add up in se over
  // several calls until Reset.
  bool Read(const std::string& name) {
    // lpWatches points to a pointer to the watch array, so only that one outer slot is allocated
    // here, zeroed to mean that no array exists yet.
    if (!se.lpWatches) se.lpWatches = static_cast<EVENT_TRIGGER**>(calloc(1, sizeof(EVENT_TRIGGER*)));
    return processQslFile((home_ / "systems").c_str(), name.c_str(), &se) == 1;
  }
  // Returns void because ASSERT_TRUE can only be used in a function without a result.
  void Write(const std::string& name, const q::QslFile& f) { ASSERT_TRUE(f.Write(home_ / ("systems/" + name))); }
  // No bounds check: i must be below se.dwCount, and the reference must not be used after Reset
  // has freed the array.
  const EVENT_TRIGGER& W(uint32_t i) { return (*se.lpWatches)[i]; }
  std::string StartupReport() {
    // LLogStartUp has to run before launcher.txt is read, so that the text returned includes the
    // errors reported so far.
    LLogStartUp(0);
    return ReadFile(home_ / "launcher.txt");
  }
  TempDir home_;
};

// One file with two chained sections of different versions. The old section gives watch 0 and the
// current one watches 1 and 2, so the indexes below follow the order in the file.
TEST_F(QslRead, MixedVersionsLoadEveryWatchWithAbsolutePaths) {
  q::QslFile f;
  q::Section old;
  old.version = 22;
  old.system = "OLD";
  // Card paths are relative to the map's directory, not to the home folder: with the map in
  // <home>/maps, "in/a.txt" must load as <home>/maps/in/a.txt.
  q::Watch a = SimpleWatch("./maps/a.qmc", "in/a.txt", "out/a.txt");
  a.pendingHigh = 9;  // not in version 22: must read as 0
  old.watches.push_back(a);
  f.sections.push_back(old);
  q::Section cur;
  cur.system = "NEW";
  // Covers the paths that must stay as written: an input that is already absolute, wildcard
  // included, and an output with a colon as its second character.
  q::Watch b = SimpleWatch("maps/b.qmc", "/abs/in/*.txt", "C:out.txt");
  b.pendingHigh = 7;
  b.pendingLow = 2;
  b.inputs[0].backup = "bk";
  b.inputs[0].eValue = 3;
  // SimpleWatch sets the trigger to 1, so reading 0 later shows that the reader cleared it. The
  // upper-case extension shows that the check ignores case.
  q::Watch c = SimpleWatch("/opt/m/c.qmc", "in/c.TMP", "o.txt");
  // The interval and options are filled in although the timer is off, so the zeros expected below
  // must come from the reader and not from the file.
  c.tt.on = 0;
  c.tt.interval = 5;
  c.tt.unit = 4;
  c.tt.options = 0x11;
  cur.watches = {b, c};
  f.sections.push_back(cur);
  Write("mixed.qsl", f);
  ASSERT_TRUE(Read("mixed.qsl"));
  ASSERT_EQ(se.dwCount, 3u);
  std::string home = home_.path();
  EXPECT_EQ(std::string(W(0).szMapFile), home + "/maps/a.qmc");
  EXPECT_EQ(std::string(W(0).lpInputCards[0].szSource), home + "/maps/in/a.txt");
  EXPECT_EQ(std::string(W(0).lpOutputCards[0].szTarget), home + "/maps/out/a.txt");
  EXPECT_EQ(W(0).nPendingHigh, 0);
  EXPECT_EQ(std::string(W(1).szMapFile), home + "/maps/b.qmc");
  EXPECT_STREQ(W(1).lpInputCards[0].szSource, "/abs/in/*.txt");
  EXPECT_STREQ(W(1).lpOutputCards[0].szTarget, "C:out.txt");  // second character ':' is kept
  EXPECT_STREQ(W(1).lpInputCards[0].szBackup, "bk");
  EXPECT_EQ(W(1).lpInputCards[0].wEValue, 3);
  EXPECT_EQ(W(1).nPendingHigh, 7);
  EXPECT_EQ(W(1).nPendingLow, 2);
  EXPECT_EQ(W(1).lpInputCards[0].bTrigger, 1u);
  EXPECT_STREQ(W(2).szMapFile, "/opt/m/c.qmc");
  EXPECT_STREQ(W(2).lpInputCards[0].szSource, "/opt/m/in/c.TMP");
  EXPECT_EQ(W(2).lpInputCards[0].bTrigger, 0u);  // a .tmp input never triggers
  EXPECT_EQ(W(2).tt.wInterval, 0);               // time trigger off: no interval,
  EXPECT_EQ(W(2).tt.dwOptions, 0u);              // no options
  EXPECT_STREQ(ttr[1].szSystemName, "NEW");
  EXPECT_STREQ(ttr[0].szSystemName, "OLD");
  EXPECT_EQ(std::string(ttr[0].szQslPath), home + "/systems/mixed.qsl");
}

// Versions 23 and 24 already hold the pending limits, which must survive, unlike in version 22.
// The engine text must come back empty and the trace mode 0 whatever the file says, while the
// retry settings move to dwMapRetries and dwMapRetrySecs.
TEST_F(QslRead, OlderVersionsConvertPendingLimitsAndResetEngineFields) {
  for (uint16_t version : {23, 24}) {
    q::QslFile f;
    q::Section s;
    s.version = version;
    q::Watch w = SimpleWatch("/m/x.qmc", "in.txt", "out.txt");
    w.pendingHigh = 11;
    w.pendingLow = 4;
    w.eo.engineText = "engine";
    w.eo.word1216 = 9;
    w.eo.retryPresent = 1;
    w.eo.retryCount = 3;
    w.eo.retrySecs = 15;
    w.inputs[0].eValue = 2;
    w.inputs[0].fetchUnit = 6;
    s.watches.push_back(w);
    f.sections.push_back(s);
    std::string name = "v" + std::to_string(version) + ".qsl";
    Write(name, f);
    // There is no Reset between the two files, so the new watch sits at the old count: index 0 for
    // version 23 and 1 for version 24.
    uint32_t first = se.dwCount;
    ASSERT_TRUE(Read(name)) << version;
    const EVENT_TRIGGER& e = W(first);
    EXPECT_EQ(e.nPendingHigh, 11) << version;
    EXPECT_EQ(e.nPendingLow, 4) << version;
    EXPECT_STREQ(e.eo.szEngineText, "") << version;
    EXPECT_EQ(e.eo.wMapAdapterTraceMode, 0) << version;
    EXPECT_EQ(e.dwMapRetries, 3u) << version;
    EXPECT_EQ(e.dwMapRetrySecs, 15u) << version;
    EXPECT_EQ(e.lpInputCards[0].wEValue, 2) << version;
    EXPECT_EQ(e.lpInputCards[0].dwCardFetchUnit, 6) << version;
    EXPECT_STREQ(e.lpInputCards[0].szSource, "/m/in.txt") << version;
  }
}

// 1.qsl brings two watches and 2.qsl one, so the watch of the second file must land at index 2.
// This also relies on the search taking 1.qsl before 2.qsl.
TEST_F(QslRead, WatchesOfLaterFilesAreNumberedAfterEarlierOnes) {
  q::QslFile f;
  q::Section s;
  s.watches = {SimpleWatch("/m/a.qmc", "a", "b"), SimpleWatch("/m/b.qmc", "a", "b")};
  f.sections.push_back(s);
  Write("1.qsl", f);
  f.sections[0].watches = {SimpleWatch("/m/c.qmc", "a", "b")};
  Write("2.qsl", f);
  Write("3.qsl.tmp", f);  // never read
  // The search returns 0 on success and -1 on failure, unlike processQslFile, where 1 means
  // success. Had 3.qsl.tmp been read as well, the count would be 4.
  ASSERT_EQ(tavrFindQslFiles((home_ / "systems").c_str(), "*.qsl", &se), 0) << "search";
  ASSERT_EQ(se.dwCount, 3u);
  EXPECT_STREQ(W(2).szMapFile, "/m/c.qmc");
}

// The systems folder reached through another user's link in a folder every
// user may write: refused with the reason, and the target's system files
// neither listed nor read.
TEST_F(QslRead, SystemsFolderThroughAnotherUsersLinkIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
  q::QslFile f;
  q::Section s;
  s.watches = {SimpleWatch("/m/a.qmc", "a", "b")};
  f.sections.push_back(s);
  // A valid file, so that a count of 0 at the end means the link was refused and not that there
  // was nothing to load.
  Write("1.qsl", f);
  const std::string pub = home_ / "pub";
  ASSERT_TRUE(qrx::test::MakePublicFolder(pub));
  ASSERT_TRUE(qrx::test::PlantOthersLink(pub + "/systems", home_ / "systems"));
  EXPECT_EQ(tavrFindQslFiles((pub + "/systems").c_str(), "*.qsl", &se), -1);
  EXPECT_EQ(se.dwCount, 0u) << "a watch was read through the link";
  // The target's names are not listed either (before, each was named in a
  // refusal of its own: the folder was listed through the link).
  EXPECT_EQ(StartupReport().find("1.qsl"), std::string::npos) << StartupReport();
  // The report must name the link itself and the uid owning it, so that an administrator can see
  // which step of the path was refused.
  EXPECT_NE(StartupReport().find("'" + pub + "/systems' on the way is a symbolic link and the link belongs to uid 65534"),
            std::string::npos)
      << StartupReport();
}

// A file of zero bytes is a success with no watches, whereas one cut in the middle of its data is
// an error (the "truncated" case in FaultyFilesFailWithTheirOwnError).
TEST_F(QslRead, EmptyFileLoadsNothing) {
  qrx::test::WriteFile(home_ / "systems/empty.qsl", "");
  ASSERT_TRUE(Read("empty.qsl"));
  EXPECT_EQ(se.dwCount, 0u);
}

// SetUp has created the folder, so it exists but holds no file. That fails the search, although a
// single empty file reads without error.
TEST_F(QslRead, EmptySystemsFolderIsAStartupError) {
  EXPECT_EQ(tavrFindQslFiles((home_ / "systems").c_str(), "*.qsl", &se), -1);
  // The report names the folder it looked in.
  EXPECT_NE(StartupReport().find("No launcher system files found in " + (home_ / "systems") +
                                 " (the server reads the *.qsl files there)."),
            std::string::npos)
      << StartupReport();
}

// Each faulty file stops the read with its own start-up error.
TEST_F(QslRead, FaultyFilesFailWithTheirOwnError) {
  // Builds a new valid file for each case, so one case's damage cannot carry over into the next.
  auto good = [] {
    q::QslFile f;
    q::Section s;
    s.watches = {SimpleWatch("/m/a.qmc", "a", "b")};
    f.sections.push_back(s);
    return f;
  };
  // One kind of damage with the two texts it must produce: report for launcher.txt and key for the
  // message log. Contradictions in the structure, such as a bad magic or chain, count as invalid.
  // Data that runs out, as with a cut file or a count of 0xFFFFFFF0, counts as unreadable.
  struct Case {
    const char* name;
    std::function<void(q::QslFile*)> spoil;
    const char* report;
    const char* key;  // the error key's text in the message log
  } cases[] = {
      {"magic", [](q::QslFile* f) { f->sections[0].magic = "TAVRINEX___XXX__"; }, "Launcher system file is invalid:", "Not a launcher system file"},
      {"version", [](q::QslFile* f) { f->sections[0].version = 26; }, "Launcher system file version not supported:", "Launcher system file version not supported"},
      {"truncated", [](q::QslFile* f) { f->truncateTo = 1000; }, "Launcher system file cannot be read:", "Cannot read a launcher system file"},
      {"self chain", [](q::QslFile* f) { f->sections[0].chain = q::Chain::kSelf; }, "Launcher system file is invalid:", "Not a launcher system file"},
      {"past end", [](q::QslFile* f) { f->sections[0].chain = q::Chain::kPastEnd; }, "Launcher system file is invalid:", "Not a launcher system file"},
      {"backward", [](q::QslFile* f) {
         // The second section has to exist before its chain can point back. Following that chain
         // would visit the same sections again without end.
         f->sections.push_back(f->sections[0]);
         f->sections[1].chain = q::Chain::kBackward;
       }, "Launcher system file is invalid:", "Not a launcher system file"},
      {"huge count", [](q::QslFile* f) { f->sections[0].watchCount = 0xFFFFFFF0u; }, "Launcher system file cannot be read:", "Cannot read a launcher system file"},
      {"huge card count", [](q::QslFile* f) { f->sections[0].watches[0].inputCount = 60000; }, "Launcher system file cannot be read:", "Cannot read a launcher system file"},
      {"unterminated", [](q::QslFile* f) { f->unterminatedStrings = true; }, "Launcher system file is invalid:", "Not a launcher system file"},
  };
  for (const auto& c : cases) {
    q::QslFile f = good();
    c.spoil(&f);
    std::string name = std::string(c.name) + ".qsl";
    // Case names double as file names, so "self chain" is written as self_chain.qsl.
    for (char& ch : name)
      if (ch == ' ') ch = '_';
    Write(name, f);
    // Several cases share a key, so only the increase counts. It must be exactly one: a fault
    // reported twice fails as well.
    size_t keysBefore = LogCount(c.key);
    EXPECT_FALSE(Read(name)) << c.name;
    EXPECT_EQ(LogCount(c.key), keysBefore + 1) << c.name;
    std::string report = StartupReport();
    EXPECT_NE(report.find(std::string(c.report) + "\n\t\t" + name), std::string::npos) << c.name << "\n" << report;
  }
  EXPECT_FALSE(Read("missing.qsl"));
  // None of the cases above uses this key, so the total can be checked without a count from
  // before.
  EXPECT_EQ(LogCount("Cannot open a launcher system file"), 1u);
  EXPECT_NE(StartupReport().find("Launcher system file cannot be opened:\n\t\tmissing.qsl"), std::string::npos);
}

// A relative card path joined to the map's directory keeps every character
// its field holds; one that would not fit fails the watch's loading with an
// error naming the path, never a cut path naming another file.
TEST_F(QslRead, FullCardPathsAreWholeOrTheWatchFails) {
  const std::string mapDir = "/m";  // "/m/" is prefixed to every relative path
  // The longest name that still fits: 2049 - 2 - 1 = 2046 characters, which "/m/" brings to
  // exactly 2049. One more character, as in the cases below, must fail.
  const std::string longest(2049 - mapDir.size() - 1, 's');
  q::QslFile ok;
  q::Section s;
  s.watches = {SimpleWatch(mapDir + "/a.qmc", longest, "out/" + std::string(400, 't'))};
  ok.sections.push_back(s);
  Write("long.qsl", ok);
  ASSERT_TRUE(Read("long.qsl")) << ReadFile(home_ / "msg.log");
  EXPECT_EQ(std::string(W(0).lpInputCards[0].szSource), mapDir + "/" + longest);
  EXPECT_EQ(std::string(W(0).lpOutputCards[0].szTarget), mapDir + "/out/" + std::string(400, 't'));
  // Empties se, so that the failing cases start without the watch just checked.
  Reset();

  // Spoils one field of an otherwise good watch; what is the wording by which the error must name
  // that field. The audit location already fails with 257 characters, far fewer than a card path
  // may have.
  struct Case {
    const char* name;
    std::function<void(q::Watch*)> spoil;
    const char* what;
  } cases[] = {
      {"source", [&](q::Watch* w) { w->inputs[0].source = longest + "x"; }, "source of input 1"},
      {"target", [&](q::Watch* w) { w->outputs[0].target = longest + "x"; }, "target of output 1"},
      {"audit", [&](q::Watch* w) { w->eo.auditLocation = std::string(257, 'a'); }, "audit location"},
  };
  for (const auto& c : cases) {
    q::QslFile f;
    q::Section bad;
    q::Watch w = SimpleWatch(mapDir + "/a.qmc", "in/a.txt", "out/a.txt");
    c.spoil(&w);
    bad.watches = {w};
    f.sections.push_back(bad);
    std::string name = std::string(c.name) + ".qsl";
    Write(name, f);
    EXPECT_FALSE(Read(name)) << c.name;
    EXPECT_NE(ReadFile(home_ / "msg.log").find(std::string("Full path of the ") + c.what + " of map /m/a.qmc"),
              std::string::npos) << c.name << "\n" << ReadFile(home_ / "msg.log");
    EXPECT_NE(StartupReport().find("Launcher system file is invalid:\n\t\t" + name), std::string::npos) << c.name;
    Reset();
  }
}

// The first file brings 2500 watches and the second 2501, together 5001, one more than the 5000
// allowed. The second file must be refused as a whole, leaving the count at 2500.
TEST_F(QslRead, MoreWatchesThanTheTableHoldsIsAnError) {
  q::QslFile f;
  q::Section s;
  s.watches.assign(2500, SimpleWatch("/m/a.qmc", "a", "b"));
  f.sections.push_back(s);
  Write("a.qsl", f);
  f.sections[0].watches.push_back(SimpleWatch("/m/a.qmc", "a", "b"));
  Write("b.qsl", f);
  ASSERT_TRUE(Read("a.qsl"));
  EXPECT_FALSE(Read("b.qsl"));
  EXPECT_EQ(se.dwCount, 2500u);
  EXPECT_NE(StartupReport().find("Launcher system file is invalid:\n\t\tb.qsl"), std::string::npos);
}

// Damaged files (bytes flipped anywhere, counts and offsets included) are
// either read or refused; the reader never reads outside the file. Run under
// the sanitizer build this catches any unchecked offset.
TEST_F(QslRead, RandomDamageIsReadOrRefusedNeverOverrun) {
  q::QslFile f;
  for (uint16_t version : {22, 24, 25}) {
    q::Section s;
    s.version = version;
    s.watches = {SimpleWatch("/m/a.qmc", "in/a.txt", "out/a.txt"), SimpleWatch("m.qmc", "x", "y")};
    f.sections.push_back(s);
  }
  std::vector<uint8_t> good = f.Bytes();
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed, wrapping at 32 bits, so every run damages
  // the same bytes and a failure can be repeated. The first draw is 3554416254, which gives 1 + 6
  // = 7 flips in round 0.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> bytes = good;
    int flips = 1 + static_cast<int>(next() % 8);
    for (int i = 0; i < flips; ++i) {
      // Favour the headers and the counts, where damage matters most.
      size_t at = (next() % 4 == 0) ? (next() % 64) : (next() % bytes.size());
      // Takes bits 16 to 23 of the draw, because the lowest bits of such a generator repeat after
      // very few steps.
      bytes[at] = static_cast<uint8_t>(next() >> 16);
    }
    // Every tenth round also cuts the file, possibly to nothing. The cut comes after the flips,
    // which need a non-zero size for their modulo.
    if (round % 10 == 0) bytes.resize(next() % bytes.size());
    qrx::test::WriteFile(home_ / "systems/d.qsl", std::string(bytes.begin(), bytes.end()));
    Reset();
    // The result is ignored on purpose, since both outcomes are allowed. What counts is that the
    // call returns and the table stays within its limit.
    Read("d.qsl");
    EXPECT_LE(se.dwCount, 5000u);
  }
}

}  // namespace
