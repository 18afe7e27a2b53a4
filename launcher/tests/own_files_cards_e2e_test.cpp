// Cards never take, delete or replace the server's own files, through the
// real server. Each row is a file the server reads or keeps (every watch's
// map and the sub-maps they RUN, at every depth, before any run loaded
// them, the INI, the system and alias files, its logs, PID file, home lock,
// the resource manager's journal and its journal folder); each column a
// card over it: a trigger input whose pattern covers it (delete on), an
// input that names it (delete on), and an output that names it, without and
// with delete. The file stays as it was, the start-up names every such
// card, a run that meets the file fails with the reason, and the watch
// still runs the other files its pattern covers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qrx::qsl;

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The watches' maps RUN a sub-map kept beside them, which RUNs another:
// both are files the server reads as maps from its start, before any run
// has loaded them.
const char kUpperRunsSub[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule upper(run(\"sub\", \"-OE1\", in(1)))\nend\n";
// A map with two file inputs that upper-cases the first through the sub-map.
const char kTwoInputs[] =
    "QRXMAP 1\n"
    "input\n  name In\n  type file\n  resource in/data.txt\nend\n"
    "input\n  name Extra\n  type file\n  resource in/extra.txt\nend\n"
    "output\n  name Out\n  type file\n  resource out/data.txt\n  rule upper(run(\"sub\", \"-OE1\", in(1)))\nend\n";
const char kSub[] =
    "QRXMAP 1\n"
    "input\n  type echo\nend\n"
    "output\n  type echo\n  rule run(\"deep.qmc\", \"-OE1\", in(1))\nend\n";
const char kDeep[] =
    "QRXMAP 1\n"
    "input\n  type echo\nend\n"
    "output\n  type echo\n  rule in(1)\nend\n";

struct Row {
  const char* what;
  const char* file;     // under the home
  const char* pattern;  // a trigger pattern over it, from maps/ (null: none is tried)
  const char* sentinel;  // a file the pattern covers too, which runs ("extra" its wildcard part)
  bool live;            // the server writes it as it runs: it only grows
  const char* reason;   // what the refusals say, after the file's name
  // An input card that names a log makes the log yield (as a watched
  // folder makes the message log yield): the log is not written from then
  // on, said at start-up, and the file is the watch's.
  bool namedInputTried = true;
};

const char kOwn[] = "it is the server's own";
const char kKept[] = "the name .launcherLock is kept for the server's own bookkeeping";
const char kJournals[] = "it lies in the server's own journal folder";

const Row kRows[] = {
    {"the watch's map", "maps/upper.qmc", "*.qmc", "maps/extra.qmc", false, kOwn},
    {"another watch's map", "maps/two.qmc", "*.qmc", "maps/extra.qmc", false, kOwn},
    {"a RUN sub-map no run has loaded yet", "maps/sub.qmc", "s*.qmc", "maps/sextra.qmc", false, kOwn},
    {"a sub-map's RUN sub-map", "maps/deep.qmc", "d*.qmc", "maps/dextra.qmc", false, kOwn},
    {"the INI file", "config/qrx.ini", "../config/*.ini", "config/extra.ini", false, kOwn},
    {"the system file", "systems/a.qsl", "../systems/*.qsl", "systems/extra.qsl", false, kOwn},
    {"the alias file", "config/aliases.txt", "../config/*.txt", "config/extra.txt", false, kOwn},
    {"the report log", "launcher.txt", "../*.txt", "extra.txt", true, kOwn, false},
    // A watched folder is no place for the message log: it yields there.
    {"the message log", "msg.log", nullptr, nullptr, true, kOwn, false},
    {"the PID file", ".msg.logPID", "../*PID", "extraPID", false, kOwn},
    {"the resource manager's journal", "rm.journal", "../*.journal", "extra.journal", true, kOwn},
    {"the home's lock", ".launcherLock", "../.l*", ".lextra", false, kKept},
    {"a file in the journal folder", ".launcherJournals/extra.txt", nullptr, nullptr, false, kJournals},
};

q::Watch Upper(const std::string& input, const std::string& output, uint16_t outputDelete) {
  q::Watch w = LauncherHome::UpperWatch();
  w.inputs[0].source = input;
  w.outputs[0].target = output;
  w.outputs[0].deleteMode = outputDelete;
  return w;
}

// Watch 1: the row's trigger pattern; watch 2: an input naming the file;
// watches 3 and 4: an output naming it, without and with delete. Each of
// watches 2 to 4 has a folder of its own to start its run.
std::vector<q::Watch> Watches(const Row& row) {
  const std::string named = std::string("../") + row.file;
  std::vector<q::Watch> w;
  if (row.pattern != nullptr) w.push_back(Upper(row.pattern, "../out/*.txt", 0));
  if (row.pattern != nullptr && row.namedInputTried) {
    q::Watch two = Upper("../in2/*.txt", "../out/*.txt", 0);
    two.mapFile = "maps/two.qmc";
    two.mapName = "two";
    q::InputCard extra;
    extra.source = named;
    extra.deleteMode = 1;
    two.inputs.push_back(extra);
    w.push_back(two);
  }
  w.push_back(Upper("../in3/*.txt", named, 0));
  w.push_back(Upper("../in4/*.txt", named, 1));
  return w;
}

struct Seen {
  bool exists = false;
  ino_t ino = 0;
  std::string text;
};

Seen Look(const std::string& path) {
  Seen s;
  struct stat st {};
  s.exists = lstat(path.c_str(), &st) == 0;
  s.ino = st.st_ino;
  if (s.exists) s.text = ReadFile(path);
  return s;
}

TEST(OwnFilesCards, NoCardTakesDeletesOrReplacesAFileTheServerReadsOrKeeps) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    LauncherHome home;
    for (const char* dir : {"in2", "in3", "in4"}) MakeDirs(home / dir);
    WriteFile(home / "maps/upper.qmc", kUpperRunsSub);
    WriteFile(home / "maps/two.qmc", kTwoInputs);
    WriteFile(home / "maps/sub.qmc", kSub);
    WriteFile(home / "maps/deep.qmc", kDeep);
    WriteFile(home / "config/aliases.txt", "NOTUSED = nothing\n");
    home.WriteIni("ResourceCfgFile=" + (home / "config/aliases.txt") + "\n");
    const std::vector<q::Watch> watches = Watches(row);
    home.WriteSystem("a.qsl", watches);
    const std::string file = home / row.file;
    auto p = home.StartRunning();
    const Seen before = Look(file);
    size_t runs = 2;
    if (row.pattern != nullptr) {
      WriteFile(home / row.sentinel, "abc\n");
      ++runs;
    }
    if (row.pattern != nullptr && row.namedInputTried) {
      WriteFile(home / "in2/a.txt", "abc\n");
      ++runs;
    }
    WriteFile(home / "in3/a.txt", "abc\n");
    WriteFile(home / "in4/a.txt", "abc\n");
    // Every run ends: the sentinel's, and the failed ones of the cards
    // that name the file.
    EXPECT_TRUE(home.WaitRunsOver(runs, p.get(), ScaledForSanitizers(60s))) << home.Report();
    // No event was raised for the file itself, neither by the start's scan
    // of the folder nor by the watcher as the file changes: only the
    // sentinel's and the other watches' files ran.
    for (const auto& [wildcard, launches] : home.LaunchesByWildcard())
      EXPECT_TRUE(wildcard == "extra" || wildcard == "a") << wildcard << " launched " << launches;
    const Seen after = Look(file);  // before the stop, which removes the PID file
    home.StopCleanly(*p);
    const ProcessResult r = p->Wait(10s);
    const std::string said = r.err + home.Report() + home.MessageLog();

    EXPECT_EQ(after.exists, before.exists);
    EXPECT_EQ(after.ino, before.ino);
    if (row.live) {
      EXPECT_EQ(after.text.substr(0, before.text.size()), before.text);
    } else {
      EXPECT_EQ(after.text, before.text);
    }
    // The watch over the file still runs the other files it covers; the
    // run that reads the file fails with the reason; the output cards are
    // refused, the reason said where the one with delete leaves the file.
    if (row.pattern != nullptr) {
      EXPECT_EQ(ReadFile(home / "out/extra.txt"), "ABC\n") << said;
      EXPECT_FALSE(FileExists(home / row.sentinel));
    }
    if (row.pattern != nullptr && row.namedInputTried) {
      EXPECT_TRUE(Has(said, "' not opened: " + std::string(row.reason))) << said;
    }
    EXPECT_TRUE(Has(said, "output 1: ")) << said;
    EXPECT_TRUE(Has(said, row.reason)) << said;
    if (before.exists) {
      EXPECT_TRUE(Has(said, "Output not deleted after its run, and never will be: " + file + ": " + row.reason))
          << said;
    }
    // The start-up named each card over the file.
    const size_t cards = watches.size();
    for (size_t w = 1; w <= cards; ++w) {
      // A trigger over the report log is named as the report log's place.
      const bool reportLog = w == 1 && std::string(row.file) == "launcher.txt";
      const std::string naming = reportLog ? "of watch 1 covers it" : "watch " + std::to_string(w) + ": its ";
      EXPECT_TRUE(Has(r.err, naming)) << naming << "\n" << r.err;
    }
  }
}

// The resource manager's journal is a setting too: QRX_RM_JOURNAL naming a
// watch's map, its RUN sub-map, a system file, the INI file or an
// operator's file ends the start with the reason on standard error, before
// any line goes into the file (the report log is not begun yet), which
// keeps its bytes and its mode. An earlier journal is taken on.
TEST(OwnFilesCards, TheJournalsVariableNamingAFileNotAJournalEndsTheStart) {
  struct Row {
    const char* what;
    const char* file;
    const char* reason;
  } const rows[] = {
      {"the watch's map", "maps/upper.qmc", "it holds something other than a resource manager journal"},
      {"its RUN sub-map", "maps/sub.qmc", "it holds something other than a resource manager journal"},
      {"the system file", "systems/a.qsl", "it holds something other than a resource manager journal"},
      {"the INI file", "config/qrx.ini", "it is the server's own INI file"},
      {"an operator's file", "notes.txt", "it holds something other than a resource manager journal"},
      {"an earlier journal", "old.journal", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LauncherHome home;
    home.WriteIni();
    WriteFile(home / "maps/upper.qmc", kUpperRunsSub);
    WriteFile(home / "maps/sub.qmc", kSub);
    WriteFile(home / "maps/deep.qmc", kDeep);
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    WriteFile(home / "notes.txt", "the operator's notes\n");
    WriteFile(home / "old.journal", "LaunchAdapter watch=1 wildcard=x\n");
    const std::string file = home / row.file;
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    const std::string before = ReadFile(file);
    home.SetEnv("QRX_RM_JOURNAL", file);
    if (row.reason == nullptr) {
      auto p = home.StartRunning();
      home.StopCleanly(*p);
      EXPECT_EQ(ReadFile(file).substr(0, before.size()), before);
      EXPECT_GT(ReadFile(file).size(), before.size()) << "the earlier journal was not taken on";
      continue;
    }
    auto p = home.Start();
    const ProcessResult r = p->Wait(60s);
    EXPECT_NE(r.exit_code, 0) << r.err;
    const std::string said = "QRX_RM_JOURNAL=" + file + " is refused: " + row.reason;
    EXPECT_TRUE(Has(r.err, said)) << r.err;
    EXPECT_EQ(ReadFile(file), before);
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
  }
}

}  // namespace
}  // namespace qrx::test
