// Exits and adapters called by maps, end to end through RunMap and the
// stand-in engine: library, function-library, query and command exits, RUN
// of sub-maps (loaded once per parent map, or once per process through the
// loaded-map cache), exit-library adapter cards with their commit and
// rollback, GET and PUT of files, the validator rows (in a probe process
// that finds a stand-in XML layer on its library path), and concurrent runs
// sharing the exit-library table.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/coreapi_test.h"
#include "platform/qrixpi.h"
#include "platform/tavrrmgr_test.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/exitproc.h"
#include "runtime/exits/runmapcache.h"
#include "runtime/cardio/resalias.h"
#include "runtime/commandrun/rundriver.h"
#include "tests/support/runmap/runmap_fixture.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

using qrx::test::FileExists;
using qrx::test::MakeDirs;
using qrx::test::ReadFile;
using qrx::test::WriteFile;

namespace {

class ExitsTest : public qrx::test::RunMapFixture {
 protected:
  // A map from echo input 1 to echo output 1 through rule.
  std::string EchoMap(const std::string& name, const std::string& rule) {
    return Map(name, "input\n  type echo\nend\noutput\n  type echo\n  rule " + rule + "\nend\n");
  }

  // The echoed result of running an echo map on data.
  Result Echo(const std::string& map, const std::string& data) {
    return Run(map + " -IE1S" + std::to_string(data.size()) + " " + data + " -OE1");
  }

  // Lines of the engine journal that record exits.
  std::string Journal() { return ReadFile(tmp_ / "engine.journal"); }

  static std::string Lib() { return EXITS_TEST_LIB; }
};

TEST(SharedObjectName, OnlyARealLibraryFileNameSelectsALibrary) {
  struct Case {
    const char* text;
    int library;
  } cases[] = {
      {"/x/libcalc.so", 1}, {"libcalc.so  ", 1}, {"libz.so.1.2", 1}, {"tr a-z A-Z", 0},
      {"/opt/mysoft/run.sh", 0}, {"script.sort", 0}, {"x.so.bak", 0}, {".so", 0}, {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSharedObjectName(c.text), c.library) << c.text;
}

TEST_F(ExitsTest, LibraryExitsCallTheirFunctionAndJudgeItsResult) {
  std::string up = EchoMap("up", "exit(\"" + Lib() + "\", \"UpperExit\", in(1))");
  EXPECT_EQ(Echo(up, "abc").echo, "ABC");
  std::string touch = EchoMap("touch", "exit(\"" + Lib() + "\", \"TouchExit\", in(1))");
  EXPECT_EQ(Echo(touch, "abc").code, 0) << "nReturn left at 1 counts as served";
  std::string fail = EchoMap("fail", "exit(\"" + Lib() + "\", \"FailExit\", in(1))");
  EXPECT_EQ(Echo(fail, "abc").code, 30);
  std::string missing = EchoMap("missing", "exit(\"" + Lib() + "\", \"NoSuchExit\", in(1))");
  EXPECT_EQ(Echo(missing, "abc").code, 30);
  // One entry per (library, function); the failed look-up left none.
  EXPECT_EQ(ExitLibCount(), 3);
  EXPECT_EQ(Echo(up, "again").echo, "AGAIN");
  EXPECT_EQ(ExitLibCount(), 3);
  // Released at process exit: the table empties; a later call loads again.
  FreeLibExit();
  EXPECT_EQ(ExitLibCount(), 0);
  EXPECT_EQ(Echo(up, "after").echo, "AFTER");
}

// A user library whose exits throw C++ exceptions fails the call that
// threw, as an exit that reports a failure does; the process goes on and
// the next run is served.
TEST_F(ExitsTest, AnExceptionFromAUserLibraryFailsTheCallNotTheProcess) {
  std::string thrower = EchoMap("thrower", "exit(\"" + Lib() + "\", \"ThrowExit\", in(1))");
  ASSERT_EQ(CoreApiJournalEnable((tmp_ / "engine.journal").c_str()), 1);
  EXPECT_EQ(Echo(thrower, "abc").code, 30) << "as FailExit";
  EXPECT_NE(Journal().find("nReturn=-1"), std::string::npos) << "the exit's call failed, as one reporting -1";
  std::string input = Map("throwget", "input\n  type application\n  resource " +
                                          ("'" + Lib() + ",ThrowGet,-n 1'") +
                                          "\nend\noutput\n  type file\n  resource out.txt\n"
                                          "  rule in(1)\nend\n");
  Result r = Run(input);
  EXPECT_NE(r.code, 0) << r.message;
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), "") << "no data from an input that failed";
  std::string up = EchoMap("up", "exit(\"" + Lib() + "\", \"UpperExit\", in(1))");
  EXPECT_EQ(Echo(up, "still").echo, "STILL");
}

TEST_F(ExitsTest, FunctionLibraryComesFromTheHomeFolderAndCannotClimbOut) {
  MakeDirs(home_ / "function_libs");
  ASSERT_EQ(std::system(("cp " + Lib() + " " + home_ / "function_libs/libcalc.so").c_str()), 0);
  std::string ok = EchoMap("fn", "fnlib(\"calc->UpperExit\", in(1))");
  EXPECT_EQ(Echo(ok, "total").echo, "TOTAL");
  ASSERT_EQ(CoreApiJournalEnable((tmp_ / "engine.journal").c_str()), 1);
  for (const char* text : {"../calc->UpperExit", "calc", "/tmp/calc->UpperExit"}) {
    std::string bad = EchoMap("fnbad", std::string("fnlib(\"") + text + "\", in(1))");
    EXPECT_EQ(Echo(bad, "x").code, 30) << text;
  }
  std::string j = Journal();
  EXPECT_EQ(std::count(j.begin(), j.end(), '\n') >= 3, true);
  EXPECT_NE(j.find("nReturn=-99999"), std::string::npos);
}

TEST_F(ExitsTest, QueryExitsAreNeverServed) {
  ASSERT_EQ(CoreApiJournalEnable((tmp_ / "engine.journal").c_str()), 1);
  std::string q = EchoMap("q", "query(\"topic\", \"item\")");
  EXPECT_EQ(Echo(q, "x").code, 30);
  EXPECT_NE(Journal().find("exit type=2 text=\"topic\" -> 0 nReturn=-99999"), std::string::npos)
      << Journal();
}

TEST_F(ExitsTest, CommandExitGetsTheDataAsPlainWordsOrInAPrivateFile) {
  std::string script = tmp_ / "upper.sh";
  WriteFile(script, "#!/bin/sh\necho \"$@\" | tr a-z A-Z\n");
  chmod(script.c_str(), 0755);
  std::string words = EchoMap("words", "exit(\"" + script + "\", \"\", in(1))");
  // Shell syntax in the data stays text: nothing is run, nothing expanded.
  std::string hostile = "hello  world; touch " + tmp_ / "pwned" + " $(id) `id` 'q'";
  Result r = Echo(words, hostile);
  EXPECT_EQ(r.code, 0) << r.message;
  std::string target = tmp_ / "pwned";
  for (char& c : target) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(r.echo, "HELLO WORLD; TOUCH " + target + " $(ID) `ID` 'Q'\n");
  EXPECT_FALSE(FileExists(tmp_ / "pwned"));
  // File mode: the command gets a private temporary file, removed after.
  std::string file = EchoMap("file", "exit(\"tr a-z A-Z <\", \"  FILE=x\", in(1))");
  EXPECT_EQ(Echo(file, "in a file").echo, "IN A FILE");
  std::string mode = EchoMap("mode", "exit(\"stat -c %a\", \"file=\", in(1))");
  EXPECT_EQ(Echo(mode, "secret").echo, "600\n");
  ASSERT_EQ(CoreApiJournalEnable((tmp_ / "engine.journal").c_str()), 1);
  std::string fails = EchoMap("fails", "exit(\"exit 3;\", \"\", in(1))");
  EXPECT_EQ(Echo(fails, "x").code, 30);
  EXPECT_NE(Journal().find("nReturn=-99999"), std::string::npos);
  int left = 0;
  for (const char* name : {"qrxexit"})
    left += std::system(("ls " + tmp_.path() + " | grep -q " + name).c_str()) == 0;
  EXPECT_EQ(left, 0) << "temporary files are removed";
}

TEST_F(ExitsTest, CommandExitCodes) {
  EXITPARAM ep;
  ExitParamInit(&ep);
  char none[] = "";
  EXPECT_EQ(TavrExit(nullptr, const_cast<char*>("exit 3;"), none, &ep), 0);
  EXPECT_EQ(ep.nReturn, 120);
  free(ep.lpDataFromApp);
  ExitParamInit(&ep);
  EXPECT_EQ(TavrExit(nullptr, const_cast<char*>("true"), none, &ep), 1);
  EXPECT_EQ(ep.nReturn, 0);
  EXPECT_EQ(ep.dwFromLen, 0u);
  EXPECT_EQ(ep.lpDataFromApp, nullptr) << "no output, no buffer";
  ExitParamInit(&ep);
  EXPECT_EQ(TavrExit(nullptr, const_cast<char*>("head -c 200000 /dev/zero | tr '\\0' x;"), none, &ep), 1);
  EXPECT_EQ(ep.dwFromLen, 200000u);
  free(ep.lpDataFromApp);
}

TEST_F(ExitsTest, SubMapRunHundredTimesIsLoadedOnce) {
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "line" + std::to_string(i) + "\n";
  WriteFile(dir_ / "in.txt", lines);
  EchoMap("sub", "upper(in(1))");
  std::string parent = Map("parent",
                           "input\n  type file\n  resource in.txt\n  mode burst\n  fetch 1\nend\n"
                           "output\n  type file\n  resource out.txt\n  rule run(\"sub\", \"-OE1\", in(1))\nend\n");
  CoreApiCounters before{}, after{};
  CoreApiGetCounters(&before);
  ASSERT_EQ(CoreApiJournalEnable((tmp_ / "engine.journal").c_str()), 1);
  Result r = Run(parent);
  CoreApiJournalEnable(nullptr);
  CoreApiGetCounters(&after);
  EXPECT_EQ(r.code, 0) << r.message;
  // The sub-map file is read twice in all: its card information, then its load.
  std::string j = Journal();
  int opens = 0;
  std::string open = "open type=1 flags=0 path=\"" + dir_ / "sub.qmc\"";
  for (size_t at = j.find(open); at != std::string::npos; at = j.find(open, at + 1)) ++opens;
  EXPECT_EQ(opens, 2);
  std::string upper = lines;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), upper);
  EXPECT_EQ(after.loads - before.loads, 2u) << "the parent and the sub-map once";
  EXPECT_EQ(after.runs - before.runs, 101u);
  EXPECT_EQ(after.liveHandles, before.liveHandles) << "the sub-map is unloaded after the parent";
}

TEST_F(ExitsTest, MissingSubMapGivesThree) {
  ASSERT_EQ(CoreApiJournalEnable((tmp_ / "engine.journal").c_str()), 1);
  std::string parent = EchoMap("parent", "run(\"nosuch\", \"-OE1\", in(1))");
  EXPECT_EQ(Echo(parent, "x").code, 30);
  EXPECT_NE(Journal().find("exit type=3 text=\"nosuch\" -> 0 nReturn=3"), std::string::npos)
      << Journal();
}

TEST_F(ExitsTest, SubMapNamesAndWarnings) {
  // A name with a blank reaches the sub-run in quotes; a warning of the
  // sub-map still counts as success for the RUN function.
  Map("my sub", "input\n  type echo\nend\noutput\n  type echo\n  rule warn(21, upper(in(1)))\nend\n");
  std::string parent = EchoMap("parent", "run(\"my sub\", \"-OE1\", in(1))");
  Result r = Echo(parent, "quiet");
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.echo, "QUIET");
  // An absolute name with an extension is taken as it is.
  EchoMap("other", "concat(\"[\", in(1), \"]\")");
  ASSERT_EQ(std::rename((dir_ / "other.qmc").c_str(), (dir_ / "other.old").c_str()), 0);
  std::string abs = EchoMap("abs", "run(\"" + dir_ / "other.old" + "\", \"-OE1\", in(1))");
  EXPECT_EQ(Echo(abs, "x").echo, "[x]");
}

TEST_F(ExitsTest, NestedRunsReuseTheirSubMapsAtEachLevel) {
  EchoMap("leaf", "upper(in(1))");
  EchoMap("middle", "concat(\"<\", run(\"leaf\", \"-OE1\", in(1)), \">\")");
  std::string top = EchoMap("top", "concat(run(\"middle\", \"-OE1\", in(1)), run(\"middle\", \"-OE1\", in(1)))");
  CoreApiCounters before{}, after{};
  CoreApiGetCounters(&before);
  Result r = Echo(top, "ab");
  CoreApiGetCounters(&after);
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.echo, "<AB><AB>");
  // top once, middle once, leaf once per run of middle (its parent's entry
  // lives as long as that run of middle).
  EXPECT_EQ(after.loads - before.loads, 4u);
  EXPECT_EQ(after.liveHandles, before.liveHandles);
}

// A help request runs nothing, wherever "-?" stands and whoever asks (a
// command string or a RUN rule): no card of the map is read or written, the
// options after it are not looked at, and the request reports 0.
TEST_F(ExitsTest, AHelpRequestRunsNothingAndReportsZero) {
  const std::string keep = dir_ / "keep.txt";
  const std::string written = dir_ / "written.txt";
  const std::string helpdel = Map("helpdel",
                                  "input\n  type file\n  resource keep.txt\n  onsuccess delete\nend\n"
                                  "output\n  type file\n  resource written.txt\n  rule in(1)\nend\n"
                                  "output\n  type echo\n  rule in(1)\nend\n");
  EchoMap("parent", "concat(\"[\", run(\"helpdel\", \"-? -OE1\", in(1)), \"]\")");
  const struct Row {
    std::string command;
    std::string echo;
  } rows[] = {
      {helpdel + " -?", ""},
      {helpdel + " -? -OE1 -Bogus", ""},
      {"-? " + helpdel, ""},
      {helpdel + " " + helpdel + " -?", ""},
      // Through a RUN rule: the sub-run echoes nothing and counts as success.
      {dir_ / "parent -IE1S1 x -OE1", "[]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    WriteFile(keep, "the operator's own\n");
    Result r = Run(row.command);
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(r.echo, row.echo);
    EXPECT_EQ(ReadFile(keep), "the operator's own\n") << "the input is neither read away nor removed";
    EXPECT_FALSE(FileExists(written)) << "no output is written";
  }
}

// A RUN nesting that cannot end fails its run with the reason instead of
// recursing until the stack runs out: a map that runs itself, two maps
// that run each other, the same map under another spelling, and a chain of
// distinct maps deeper than the bound. A chain within the bound runs.
TEST_F(ExitsTest, ARunNestingThatCannotEndFailsWithItsReason) {
  EchoMap("self", "run(\"self\", \"-OE1\", in(1))");
  EchoMap("ping", "run(\"pong\", \"-OE1\", in(1))");
  EchoMap("pong", "run(\"ping\", \"-OE1\", in(1))");
  MakeDirs(dir_ / "sub");
  EchoMap("spelt", "run(\"sub/../spelt\", \"-OE1\", in(1))");
  // deep<i> runs deep<i+1>; the last one upper-cases.
  const int kDepth = 40;
  for (int i = 0; i < kDepth; ++i)
    EchoMap("deep" + std::to_string(i), "run(\"deep" + std::to_string(i + 1) + "\", \"-OE1\", in(1))");
  EchoMap("deep" + std::to_string(kDepth), "upper(in(1))");
  const struct Row {
    std::string map;
    std::string reason;
  } rows[] = {
      {"self", "self.qmc' is already running in the chain of its callers"},
      {"ping", "ping.qmc' is already running in the chain of its callers"},
      {"spelt", "spelt.qmc' is already running in the chain of its callers"},
      {"deep0", "levels deep, past the bound of 32 nested map runs"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.map);
    Result r = Echo(dir_ / row.map, "x");
    EXPECT_EQ(r.code, 30) << "the RUN function of the outermost map failed: " << r.message;
    EXPECT_NE(r.message.find(row.reason), std::string::npos) << r.message;
  }
  EXPECT_EQ(Echo(dir_ / ("deep" + std::to_string(kDepth - 31)), "x").echo, "X") << "32 levels run";
  // A host thread whose stack cannot hold the chain within the bound: the
  // nested run that would start with less than the reserve left is
  // refused with the reason, before it could overflow the stack.
  Result small;
  std::function<void()> body = [&] { small = Echo(dir_ / ("deep" + std::to_string(kDepth - 31)), "x"); };
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{640} * 1024), 0);
  pthread_t host{};
  ASSERT_EQ(pthread_create(
                &host, &attr,
                [](void* f) -> void* {
                  (*static_cast<std::function<void()>*>(f))();
                  return nullptr;
                },
                &body),
            0);
  ASSERT_EQ(pthread_join(host, nullptr), 0);
  pthread_attr_destroy(&attr);
  EXPECT_EQ(small.code, 30) << small.message;
  EXPECT_NE(small.message.find("KiB of stack left, less than the 512 KiB a nested map run needs"), std::string::npos)
      << small.message;
}

TEST_F(ExitsTest, CacheLoadsASubMapOncePerProcess) {
  LPFNRUNMAPTABLE lookup = nullptr;
  LPFNDECUSAGERUNMAPTABLE release = nullptr;
  ASSERT_EQ(InitializeRunMapTable(0, &lookup, &release), 1);
  EXPECT_EQ(InitializeRunMapTable(20, nullptr, nullptr), 0) << "the first settings stay";
  EXPECT_EQ(RunMapTableMax(), 300u);
  EchoMap("sub", "upper(in(1))");
  std::string parent = EchoMap("parent", "concat(run(\"sub\", \"-OE1\", in(1)), run(\"sub\", \"-OE1\", in(1)))");
  CoreApiCounters before{}, after{};
  CoreApiGetCounters(&before);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Echo(parent, "ab").echo, "ABAB");
  CoreApiGetCounters(&after);
  EXPECT_EQ(after.loads - before.loads, 3u + 1u) << "three parents, one sub-map";
  EXPECT_EQ(RunMapTableCount(), 1u);
  DestroyRunMapTable();
}

TEST_F(ExitsTest, FullCacheReplacesItsLeastRecentlyUsedFreeEntry) {
  // The cache takes its limit once per process, and earlier cases of this
  // program may have switched it on already: the case runs again in a
  // process of its own.
  if (!getenv("QRX_TEST_OWN_PROCESS")) {
    qrx::test::ProcessOptions own;
    own.env["QRX_TEST_OWN_PROCESS"] = "1";
    auto r = qrx::test::RunProcess(
        {"/proc/self/exe", "--gtest_filter=ExitsTest.FullCacheReplacesItsLeastRecentlyUsedFreeEntry"}, own);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return;
  }
  ASSERT_EQ(InitializeRunMapTable(5, nullptr, nullptr), 1);
  EXPECT_EQ(RunMapTableMax(), 10u);
  std::vector<std::string> paths;
  for (int i = 0; i < 12; ++i) paths.push_back(EchoMap("m" + std::to_string(i), "in(1)") + ".qmc");
  auto look = [&](int i, bool keep) {
    uint16_t count = 0, error = 0;
    int32_t slot = -1;
    CARDINFO* cards = nullptr;
    void* map = GetRunMapHandle(paths[i].c_str(), &count, nullptr, &cards, &slot, &error);
    EXPECT_NE(map, nullptr) << error;
    EXPECT_EQ(count, 2);
    free(cards);
    if (!keep) DecUsageRunMapTable(uint32_t(slot));
    return slot;
  };
  for (int i = 0; i < 10; ++i) look(i, false);
  sleep(1);
  look(0, false);  // m0 is now the most recently used
  EXPECT_EQ(look(10, false), 1) << "m1 is the oldest free entry";
  EXPECT_EQ(RunMapTableCount(), 10u);
  for (int i : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10}) look(i, true);  // every entry held
  EXPECT_EQ(look(11, true), 10) << "added beyond the limit";
  EXPECT_EQ(RunMapTableCount(), 11u);
  uint16_t count = 0, error = 0;
  int32_t slot = -1;
  CARDINFO* cards = nullptr;
  EXPECT_EQ(GetRunMapHandle((dir_ / "nosuch.qmc").c_str(), &count, nullptr, &cards, &slot, &error), nullptr);
  EXPECT_EQ(error, 3);
  EXPECT_EQ(RunMapTableCount(), 11u) << "a failed load leaves no entry";
  DestroyRunMapTable();
}

// An exit-library adapter card: its command text names the library, the
// function and the adapter's command line.
std::string AdapterText(const std::string& fn, const std::string& cmdLine) {
  return "'" + std::string(EXITS_TEST_LIB) + "," + fn + "," + cmdLine + "'";
}

TEST_F(ExitsTest, AdapterCardReadsThreeBurstsAndIsCommitted) {
  std::string log = tmp_ / "adapter.log";
  std::string map = Map("bursts", "input\n  type application\n  resource " +
                                      AdapterText("BurstGet", "-n 3 -log " + log) +
                                      "\n  mode burst\n  backup yes\n  backup_always yes\n"
                                      "  backup_path adapter.bak\nend\n"
                                      "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n");
  Result r = Run(map);
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), "burst 1\nburst 2\nburst 3\n");
  EXPECT_EQ(ReadFile(dir_ / "adapter.bak"), "burst 1\nburst 2\nburst 3\n") << "each burst backed up";
  EXPECT_EQ(ReadFile(log), "get 1\nget 2\nget 3\ncommit get\n");
}

// A burst whose adapter input came back empty is a burst of its own when
// the adapter reported a record for it and more follow (an empty message);
// an adapter that brings nothing, not even a record, ends the bursts however
// much more it promises.
TEST_F(ExitsTest, AnEmptyAdapterBurstRunsOnlyWhenItHoldsARecord) {
  const struct {
    const char* options;
    const char* out;
    const char* gets;
  } cases[] = {
      {"-n 3 -empty 2", "<burst 1\n><><burst 3\n>", "get 1\nget 2\nget 3\ncommit get\n"},
      {"-n 1000000 -silent 2", "<burst 1\n>", "get 1\nget 2\ncommit get\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    std::string log = tmp_ / "empty.log";
    (void)std::remove(log.c_str());
    std::string map = Map("empties", "input\n  type application\n  resource " +
                                         AdapterText("BurstGet", std::string(c.options) + " -log " + log) +
                                         "\n  mode burst\nend\n"
                                         "output\n  type file\n  resource out.txt\n  rule concat(\"<\", in(1), \">\")\nend\n");
    Result r = Run(map);
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(ReadFile(dir_ / "out.txt"), c.out);
    EXPECT_EQ(ReadFile(log), c.gets);
  }
}

TEST_F(ExitsTest, AdapterDataHandedOverInAFile) {
  std::string data = tmp_ / "adapter.data";
  std::string map = Map("filed", "input\n  type application\n  resource " +
                                     AdapterText("FileGet", "-file " + data) + "\nend\n"
                                     "output\n  type file\n  resource out.txt\n  rule upper(in(1))\nend\n");
  Result r = Run(map);
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), "DATA FROM A FILE\n");
}

TEST_F(ExitsTest, ExitTextsAndArgumentsResolveAliases) {
  WriteFile(tmp_ / "aliases", "EXITLIB = " + Lib() + "\nFN = UpperExit\n");
  mrah = LoadResourceNameAliases((tmp_ / "aliases").c_str(), 3, nullptr, 1);
  ASSERT_NE(mrah, nullptr);
  std::string up = EchoMap("aliased", "exit(\"${EXITLIB}\", \"${FN}\", in(1))");
  EXPECT_EQ(Echo(up, "via alias").echo, "VIA ALIAS");
  // Exit type 10 is reported but never served.
  EXITPARAM ep;
  ExitParamInit(&ep);
  char text[300] = "anything", arg[300] = "";
  EXPECT_EQ(TavrExitProc(nullptr, 10, text, arg, &ep), 0);
  EXPECT_EQ(ep.nReturn, EXITPARAM_RC_ADAPTER_NOT_FOUND);
  FreeResourceAliasTable(mrah);
  mrah = nullptr;
}

TEST_F(ExitsTest, FailingCommitFailsAGoodRunAndAFailedRunRollsBack) {
  std::string log = tmp_ / "adapter.log";
  std::string out = tmp_ / "put.txt";
  std::string put = Map("put", "input\n  type echo\nend\n"
                               "output\n  type application\n  resource " +
                                   AdapterText("FilePut", "-out " + out + " -log " + log + " -failcommit") +
                                   "\n  rule upper(in(1))\nend\n");
  EXPECT_EQ(Run(put + " -IE1 data").code, 76);
  EXPECT_EQ(ReadFile(out), "DATA");
  EXPECT_EQ(ReadFile(log), "commit put\n");
  std::string failing = Map("rollback", "input\n  type application\n  resource " +
                                            AdapterText("BurstGet", "-n 1 -log " + log) +
                                            "\nend\n"
                                            "output\n  type echo\n  rule concat(in(1), fail(12))\nend\n");
  EXPECT_EQ(Run(failing).code, 12) << "the map's own code stands";
  EXPECT_EQ(ReadFile(log), "commit put\nget 1\nrollback 12\n");
}

// The same failing commit one and two RUN levels down: the sub-map's card is
// settled at the end of the outermost map, which then fails as it would for
// its own card; a commit that goes through keeps the parent's success.
TEST_F(ExitsTest, FailingCommitInsideASubMapFailsTheRun) {
  std::string log = tmp_ / "adapter.log";
  std::string out = tmp_ / "put.txt";
  auto putMap = [&](const std::string& name, const std::string& flags) {
    Map(name, "input\n  type echo\nend\noutput\n  type application\n  resource " +
                  AdapterText("FilePut", "-out " + out + " -log " + log + flags) +
                  "\n  rule upper(in(1))\nend\n");
  };
  putMap("subok", "");
  putMap("subfail", " -failcommit");
  EchoMap("middle", "run(\"subfail\", \"\", in(1))");
  struct Case {
    const char* parentRule;
    int code;
  } cases[] = {
      {"run(\"subok\", \"\", in(1))", 0},
      {"run(\"subfail\", \"\", in(1))", 76},
      {"run(\"middle\", \"-OE1\", in(1))", 76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parentRule);
    std::remove(log.c_str());
    std::remove(out.c_str());
    std::string parent = EchoMap("parent", c.parentRule);
    Result r = Echo(parent, "data");
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_EQ(ReadFile(log), "commit put\n") << "the sub-map's card was settled once";
  }
}

// Names of the folder's files that end in ".tmp", blank-separated.
std::string TempFilesIn(const std::string& dir) {
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().extension() == ".tmp") names += e.path().filename().string() + " ";
  return names;
}

TEST_F(ExitsTest, GetAndPutOfFilesWithoutAnAdapter) {
  WriteFile(dir_ / "data.txt", "from a file");
  WriteFile(dir_ / "empty.txt", "");
  std::string get = EchoMap("get", "concat(get(\"none\", \"data.txt\"), get(\"none\", \"empty.txt\"))");
  EXPECT_EQ(Echo(get, "x").echo, "from a file");
  std::string put = EchoMap("put", "put(\"none\", \"written.txt\", in(1))");
  EXPECT_EQ(Echo(put, "payload").code, 0);
  EXPECT_EQ(ReadFile(dir_ / "written.txt"), "payload");
  EXPECT_EQ(TempFilesIn(dir_.path()), "");
  MakeDirs(dir_ / "blocked");
  WriteFile(dir_ / "blocked/x", "");
  std::string blocked = EchoMap("blocked", "put(\"none\", \"blocked\", in(1))");
  EXPECT_EQ(Echo(blocked, "y").code, 30);
  EXPECT_EQ(TempFilesIn(dir_.path()), "") << "no temporary file is left";
}

// Rule GET and PUT functions through an adapter's exit library (a stand-in
// of the e-mail adapter's library, on the probe's library path): the
// clean-ups they ask for are served at the end of the map, a PUT with the
// outputs and a GET after them; a GET of a RUN sub-map is settled by the map
// that ran it, and rolled back when that map fails after the sub-map.
TEST_F(ExitsTest, RuleFunctionsThroughAnAdapterLibraryAreSettledOutputsFirst) {
  std::string log = tmp_ / "rule.log", out = tmp_ / "put.txt";
  auto probe = [&](const std::string& cmd) {
    qrx::test::ProcessOptions opts;
    opts.env["LD_LIBRARY_PATH"] = EXITS_FAKEMAIL_DIR;
    opts.env["QRX_HOME_DIR"] = home_.path();
    opts.env["QRX_TMP_DIR"] = tmp_.path();
    qrx::test::ProcessResult p = qrx::test::RunProcess({EXITS_RUNMAP_PROBE, cmd}, opts);
    EXPECT_EQ(p.exit_code, 0) << p.err;
    return p.out;
  };
  std::string get = "get(\"EMAIL\", \"-n 1 -log " + log + "\")";
  std::string put = "put(\"EMAIL\", \"-out " + out + " -log " + log + "\", in(1))";
  std::string both = EchoMap("both", "concat(" + get + ", " + put + ")");
  EXPECT_EQ(probe(both + " -IE1 payload -OE1"), "code=0 echo=[burst 1\n]\n");
  EXPECT_EQ(ReadFile(out), "payload");
  EXPECT_EQ(ReadFile(log), "get 1\ncommit put\ncommit get\n");
  std::remove(log.c_str());
  std::string failing = EchoMap("failing", "concat(" + get + ", fail(12))");
  EXPECT_EQ(probe(failing + " -IE1 x -OE1").substr(0, 7), "code=12");
  EXPECT_EQ(ReadFile(log), "get 1\nrollback 12\n");
  std::remove(log.c_str());
  EchoMap("sub", get);
  std::string parent = EchoMap("parent", "concat(run(\"sub\", \"-OE1\", in(1)), run(\"sub\", \"-OE1\", in(1)))");
  EXPECT_EQ(probe(parent + " -IE1 x -OE1"), "code=0 echo=[burst 1\nburst 1\n]\n");
  EXPECT_EQ(ReadFile(log), "get 1\nget 1\ncommit get\ncommit get\n") << "the parent settles the sub-runs' GETs";
  std::remove(log.c_str());
  std::string failingParent = EchoMap("failparent", "concat(run(\"sub\", \"-OE1\", in(1)), fail(12))");
  EXPECT_EQ(probe(failingParent + " -IE1 x -OE1").substr(0, 7), "code=12");
  EXPECT_EQ(ReadFile(log), "get 1\nrollback 12\n") << "a sub-map's GET is not consumed before its parent's outputs";
}

// The resource manager's side of adapters that work through platform
// objects: records each call with what the adapter object carries.
std::vector<std::string> gObjectCalls;

int ObjectAdapter(int isGet, RMOBJ adapterObj, uint8_t* status, const char** error) {
  auto adapter = static_cast<VPIOBJ>(adapterObj);
  const char* cmd = "";
  int role = 0;
  vpiPropertyGetText(adapter, 318, 0, &cmd, nullptr);
  vpiPropertyGetInteger(adapter, 305, 0, &role);
  if (*status == 3) {
    VPIOBJ card = nullptr, map = nullptr;
    int code = -1;
    vpiAdaptGetCardObject(adapter, &card);
    vpiCardGetMapObject(card, &map);
    vpiPropertyGetInteger(map, 0, 0, &code);
    gObjectCalls.push_back(std::string(isGet ? "get" : "put") + " clean-up code=" + std::to_string(code));
    return 0;
  }
  VPIOBJ in = nullptr, out = nullptr;
  vpiPropertyGetObject(adapter, VPI_P_INPUT_STREAM, 0, &in);
  std::string data(64, '\0');
  uint32_t got = 0;
  vpiStreamRead(in, data.data(), uint32_t(data.size()), &got);
  data.resize(got);
  gObjectCalls.push_back(std::string(isGet ? "get " : "put ") + cmd + " role=" + std::to_string(role) +
                         " data=" + data);
  if (std::strstr(cmd, "broken")) {
    *error = "queue is broken";
    return -4;
  }
  if (std::strstr(cmd, "quiet")) return 5;  // a positive result, no data, nothing to settle
  if (isGet && role == 14) {
    // A card read: numbered messages, the second one the last.
    static int messages = 0;
    std::string reply = "message " + std::to_string(++messages);
    vpiPropertyGetObject(adapter, VPI_P_OUTPUT_STREAM, 0, &out);
    vpiStreamWrite(out, reply.data(), uint32_t(reply.size()));
    *status = messages >= 2 ? 3 : 1;  // settle later; the second ends the bursts
    return 0;
  }
  if (isGet) {
    std::string reply = std::string("message from ") + cmd;
    vpiPropertyGetObject(adapter, VPI_P_OUTPUT_STREAM, 0, &out);
    vpiStreamWrite(out, reply.data(), uint32_t(reply.size()));
  }
  *status = 1;  // call again to settle
  return 0;
}

TEST_F(ExitsTest, RuleFunctionsThroughPlatformObjectsAreServedByTheResourceManager) {
  RMTestSetResourceHandler(ObjectAdapter);
  std::string map = EchoMap("kxs", "concat(get(\"KXS\", \"-q orders\"), put(\"KXS\", \"-q out\", in(1)))");
  Result r = Echo(map, "payload");
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.echo, "message from -q orders");
  std::vector<std::string> want = {"get -q orders role=17 data=", "put -q out role=18 data=payload",
                                   "put clean-up code=0", "get clean-up code=0"};
  EXPECT_EQ(gObjectCalls, want);
  gObjectCalls.clear();
  std::string failing = EchoMap("kxsfail", "concat(get(\"KXS\", \"-q orders\"), fail(12))");
  EXPECT_EQ(Echo(failing, "x").code, 12);
  want = {"get -q orders role=17 data=", "get clean-up code=12"};
  EXPECT_EQ(gObjectCalls, want);
  gObjectCalls.clear();
  // A sub-map's GET is settled by the map that ran it, with that map's code.
  EchoMap("kxssub", "get(\"KXS\", \"-q orders\")");
  std::string parent = EchoMap("kxsparent", "concat(run(\"kxssub\", \"-OE1\", in(1)), fail(12))");
  EXPECT_EQ(Echo(parent, "x").code, 12);
  want = {"get -q orders role=17 data=", "get clean-up code=12"};
  EXPECT_EQ(gObjectCalls, want);
  gObjectCalls.clear();
  std::string broken = EchoMap("kxsbroken", "get(\"KXS\", \"-q broken\")");
  EXPECT_EQ(Echo(broken, "x").code, 30);
  gObjectCalls.clear();
  RMTestSetResourceHandler(nullptr);
}

// A peer on loopback that answers the first connection with `reply` and
// then shuts its sending side; it waits at most 60 s for that connection.
class OneReplyPeer {
 public:
  explicit OneReplyPeer(std::string reply) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply = std::move(reply)] {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 60000) != 1) return;
      const int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      accepted_ = true;
      if (send(c, reply.data(), reply.size(), MSG_NOSIGNAL) == ssize_t(reply.size())) shutdown(c, SHUT_WR);
      char sink[64];
      while (recv(c, sink, sizeof sink, 0) > 0) {
      }
      close(c);
    });
  }
  ~OneReplyPeer() {
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
  }
  int port() const { return port_; }
  bool accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
};

// What a rule's GET or PUT function gives its map, a row per behaviour:
// through a file, an adapter the resource manager serves, and an adapter's
// library: the one built beside the platform library, a stand-in of it (in
// a probe process that finds the stand-in first), or none at all (in a
// probe whose platform library stands in a folder of the test's own, where
// no adapter library is, so that the row holds whatever has been built).
TEST_F(ExitsTest, WhatARuleFunctionGivesItsMap) {
  WriteFile(dir_ / "data.txt", "from a file");
  const std::string handed = tmp_ / "handed.data";
  const std::string noAdapters = tmp_ / "noadapters";
  MakeDirs(noAdapters);
  ASSERT_EQ(symlink(EXITS_QRIXPI_LIB, (noAdapters + "/libqrixpi.so").c_str()), 0);
  OneReplyPeer peer("hello from a peer");
  ASSERT_NE(peer.port(), 0);
  const std::string peerAt = "-HOST 127.0.0.1 -PORT " + std::to_string(peer.port());
  enum Where { kInProcess, kStandIn, kNoAdapterLibrary };
  const struct Row {
    const char* sentence;
    std::string rule;
    Where where;
    bool manager;  // the resource manager serves adapter objects (the test's handler)
    int code;
    std::string echo, reason;  // the reason: a piece of the run's message
  } rows[] = {
      {"an exit text that names no adapter reads the file the argument names", "get(\"nosuchadapter\", \"data.txt\")",
       kInProcess, false, 0, "from a file", ""},
      {"a GET of a file that is not there fails the function", "get(\"none\", \"absent.txt\")", kInProcess, false, 30, "",
       "Adapter not found or failed before it ran"},
      {"an adapter whose exit library cannot be found fails the function",
       "get(\"SOCKET\", \"-h 127.0.0.1 -p 9\")", kNoAdapterLibrary, false, 30, "",
       "Adapter not found or failed before it ran"},
      {"a GET through the socket adapter gives the peer's message", "get(\"SOCKET\", \"" + peerAt + " -EOF -LSN 30\")",
       kInProcess, false, 0, "hello from a peer", ""},
      {"a command line the socket adapter refuses fails the function with its reason", "get(\"SOCKET\", \"-x 1\")",
       kInProcess, false, 30, "", "The_command_line_is_invalid"},
      {"a PUT whose command line the socket adapter refuses fails the function too",
       "put(\"SOCKET\", \"-x 1\", in(1))", kInProcess, false, 30, "", "The_command_line_is_invalid"},
      {"a command line the e-mail adapter refuses (no logon credentials) fails the function with its reason", "get(\"EMAIL\", \"-x 1\")",
       kInProcess, false, 30, "", "No logon credentials supplied"},
      {"a command line the queue adapter refuses fails the function with its reason",
       "get(\"KXS\", \"-QN orders -PKT many\")", kInProcess, false, 30, "", "-PKT is not a whole number"},
      {"a negative result of the resource manager fails the function with the manager's reason",
       "get(\"KXS\", \"-q broken\")", kInProcess, true, 30, "", "queue is broken"},
      {"a positive result of the resource manager is a success", "concat(get(\"KXS\", \"-q quiet\"), \"ok\")",
       kInProcess, true, 0, "ok", ""},
      {"a GET through an adapter that names a result file gives that file's data",
       "get(\"EMAIL\", \"-file " + handed + "\")", kStandIn, false, 0, "data from a file\n", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    gObjectCalls.clear();
    RMTestSetResourceHandler(row.manager ? ObjectAdapter : nullptr);
    const std::string map = EchoMap("fn", row.rule);
    Result r;
    if (row.where != kInProcess) {
      qrx::test::ProcessOptions opts;
      opts.env["LD_LIBRARY_PATH"] = row.where == kStandIn ? EXITS_FAKEMAIL_DIR : noAdapters;
      opts.env["QRX_HOME_DIR"] = home_.path();
      opts.env["QRX_TMP_DIR"] = tmp_.path();
      qrx::test::ProcessResult p = qrx::test::RunProcess({EXITS_RUNMAP_PROBE, map + " -IE1 x -OE1"}, opts);
      r.code = -1;
      char echo[256] = "";
      std::sscanf(p.out.c_str(), "code=%d echo=[%255[^]]", &r.code, echo);
      r.echo = echo;
      r.message = p.err;  // the probe writes the run's message there
    } else {
      r = Echo(map, "x");
    }
    EXPECT_EQ(r.code, row.code) << r.message;
    if (row.code == 0) {
      EXPECT_EQ(r.echo, row.echo);
    }
    EXPECT_NE(r.message.find(row.reason), std::string::npos) << r.message;
  }
  EXPECT_TRUE(peer.accepted()) << "the socket row reached its peer";
  RMTestSetResourceHandler(nullptr);
}

// The resource manager's side of cards of kinds 190 to 200 (and 32): what the
// adapter object carries about the call, read through the record address
// the object is given; an input of kind 190 says another kind served it.
std::vector<std::string> gRecordCalls;

int RecordAdapter(int isGet, RMOBJ adapterObj, uint8_t* status, const char**) {
  auto adapter = static_cast<VPIOBJ>(adapterObj);
  const char* address = "";
  int role = 0, read = 0, write = 0, kind = 0;
  vpiPropertyGetText(adapter, 330, 0, &address, nullptr);
  vpiPropertyGetInteger(adapter, 305, 0, &role);
  vpiPropertyGetInteger(adapter, 331, 0, &read);
  vpiPropertyGetInteger(adapter, 332, 0, &write);
  vpiPropertyGetInteger(adapter, 300, 0, &kind);
  auto* ep = reinterpret_cast<EXITPARAM*>(std::strtoull(address, nullptr, 10));
  VPIOBJ card = nullptr, map = nullptr;
  vpiAdaptGetCardObject(adapter, &card);
  vpiCardGetMapObject(card, &map);
  std::string data;
  if (!isGet) {
    VPIOBJ in = nullptr;
    vpiPropertyGetObject(adapter, VPI_P_INPUT_STREAM, 0, &in);
    data.resize(64);
    uint32_t got = 0;
    vpiStreamRead(in, data.data(), uint32_t(data.size()), &got);
    data.resize(got);
  }
  gRecordCalls.push_back(std::string(isGet ? "get" : "put") + " kind=" + std::to_string(kind) +
                         " role=" + std::to_string(role) + " read=" + std::to_string(read) +
                         " write=" + std::to_string(write) + " source=" + std::to_string(ep ? ep->bSource : -1) +
                         " map=" + (ep && ep->lpMapHandle == map ? "own" : "other") + " data=" + data);
  if (isGet) {
    VPIOBJ out = nullptr;
    vpiPropertyGetObject(adapter, VPI_P_OUTPUT_STREAM, 0, &out);
    vpiStreamWrite(out, "record data", 11);
  }
  *status = 0;
  return 0;
}

TEST_F(ExitsTest, RecordKindCardsHandTheirCallRecordToTheResourceManager) {
  RMTestSetResourceHandler(RecordAdapter);
  std::string map = Map("records", "input\n  type 190\n  resource \"-q in\"\nend\n"
                                    "output\n  type 195\n  resource \"-q out\"\n  rule upper(in(1))\nend\n");
  Result r = Run(map);
  EXPECT_EQ(r.code, 0) << r.message;
  std::vector<std::string> want = {"get kind=190 role=14 read=1 write=0 source=1 map=own data=",
                                   "put kind=195 role=16 read=0 write=1 source=0 map=own data=RECORD DATA"};
  EXPECT_EQ(gRecordCalls, want);
  gRecordCalls.clear();
  // A kind-32 input is told about the call too; its file stays its data.
  WriteFile(dir_ / "filled.txt", "file data");
  map = Map("filled", "input\n  type 32\n  resource " + dir_ / "filled.txt" + "\nend\n"
                      "output\n  type 195\n  resource \"-q out\"\n  rule upper(in(1))\nend\n");
  r = Run(map);
  EXPECT_EQ(r.code, 0) << r.message;
  want = {"get kind=32 role=14 read=1 write=0 source=1 map=own data=",
          "put kind=195 role=16 read=0 write=1 source=0 map=own data=FILE DATA"};
  EXPECT_EQ(gRecordCalls, want);
  gRecordCalls.clear();
  // A relative kind-32 file is the one beside the map, whatever the
  // process's working directory.
  map = Map("filledrel", "input\n  type 32\n  resource filled.txt\nend\n"
                         "output\n  type 195\n  resource \"-q out\"\n  rule upper(in(1))\nend\n");
  r = Run(map);
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(gRecordCalls, want);
  gRecordCalls.clear();
  // Its file missing, the run fails with 12 and the audit says the source
  // was not there, not that the card succeeded.
  map = Map("filledgone", "input\n  type 32\n  resource gone.txt\nend\n"
                          "output\n  type 195\n  resource \"-q out\"\n  rule upper(in(1))\nend\n");
  r = Run(map + " -AE");
  EXPECT_EQ(r.code, 12) << r.message;
  const std::string audit = ReadFile(dir_ / "filledgone.log");
  const size_t report = audit.find("<SourceReport   card=\"1\"");
  ASSERT_NE(report, std::string::npos) << audit;
  const std::string source = audit.substr(report, audit.find("</SourceReport>", report) - report);
  EXPECT_NE(source.find("adapterreturn=\"-1\">\n   <Message>Source not available</Message>"),
            std::string::npos) << source;
  EXPECT_NE(source.find("<Settings>" + (dir_ / "gone.txt") + "</Settings>"), std::string::npos) << source;
  gRecordCalls.clear();
  RMTestSetResourceHandler(nullptr);
}

// A platform-object adapter that hands "stream data" to every read and
// records what every write held.
std::vector<std::string> gStreamPuts;

int StreamAdapter(int isGet, RMOBJ adapterObj, uint8_t* status, const char**) {
  auto adapter = static_cast<VPIOBJ>(adapterObj);
  VPIOBJ stream = nullptr;
  vpiPropertyGetObject(adapter, isGet ? VPI_P_OUTPUT_STREAM : VPI_P_INPUT_STREAM, 0, &stream);
  if (isGet) {
    vpiStreamWrite(stream, "stream data", 11);
  } else if (*status != 3) {
    std::string data(256, '\0');
    uint32_t got = 0;
    vpiStreamRead(stream, data.data(), uint32_t(data.size()), &got);
    gStreamPuts.push_back(data.substr(0, got));
  }
  *status = 0;
  return 0;
}

TEST_F(ExitsTest, StreamCardsAreBackedUpFromTheirAdapterStreams) {
  RMTestSetResourceHandler(StreamAdapter);
  std::string map = Map("backups", "input\n  type 102\n  resource \"-q in\"\n  backup 1\n  backup_always 1\n"
                                   "  backup_path in.bak\nend\n"
                                   "output\n  type 102\n  resource \"-q out\"\n  backup 1\n  backup_always 1\n"
                                   "  backup_path out.bak\n  rule upper(in(1))\nend\n");
  Result r = Run(map);
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(ReadFile(dir_ / "in.bak"), "stream data");
  EXPECT_EQ(ReadFile(dir_ / "out.bak"), "STREAM DATA");
  gStreamPuts.clear();
  RMTestSetResourceHandler(nullptr);
}

// An output of the adapter named HTTP keeps its stream between bursts when
// its map runs as a RUN sub-map (and is not of burst scope); a top-level
// run of the same map empties it after every burst.
TEST_F(ExitsTest, HttpOutputsOfRunSubMapsKeepTheirStreams) {
  RMTestSetResourceHandler(StreamAdapter);
  WriteFile(dir_ / "lines.txt", "a\nb\n");
  std::string sub = Map("httpsub", "input\n  type file\n  resource lines.txt\n  mode burst\n  fetch 1\nend\n"
                                   "output\n  type echo\n  rule \"x\"\nend\n"
                                   "output\n  type 105\n  resource \"-u http://localhost/\"\n  rule in(1)\nend\n");
  EXPECT_EQ(Run(sub + " -OE1").code, 0);
  std::vector<std::string> top = gStreamPuts;
  gStreamPuts.clear();
  Result r = Echo(EchoMap("httpparent", "run(\"httpsub\", \"-OE1\")"), "x");
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(top, (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(gStreamPuts, (std::vector<std::string>{"a\n", "a\nb\n"}));
  gStreamPuts.clear();
  RMTestSetResourceHandler(nullptr);
}

TEST_F(ExitsTest, StreamCardsAreReadAndWrittenThroughTheirAdapterObjects) {
  gObjectCalls.clear();  // an earlier case may have left its last calls
  RMTestSetResourceHandler(ObjectAdapter);
  std::string map = Map("streams", "input\n  type 102\n  resource \"-q orders\"\n  mode burst\nend\n"
                                    "output\n  type 102\n  resource \"-q out\"\n  rule upper(in(1))\nend\n");
  Result r = Run(map);
  EXPECT_EQ(r.code, 0) << r.message;
  std::vector<std::string> want = {"get -q orders role=14 data=", "put -q out role=16 data=MESSAGE 1",
                                   "get -q orders role=14 data=", "put -q out role=16 data=MESSAGE 2",
                                   "put clean-up code=0", "get clean-up code=0"};
  EXPECT_EQ(gObjectCalls, want);
  gObjectCalls.clear();
  RMTestSetResourceHandler(nullptr);
}

TEST_F(ExitsTest, EightConcurrentRunsShareTheExitTable) {
  std::string up = EchoMap("up", "concat(exit(\"" + Lib() + "\", \"UpperExit\", in(1)), exit(\"" +
                                     Lib() + "\", \"TouchExit\", in(1)))");
  std::vector<std::thread> threads;
  FreeLibExit();  // an empty table, whatever earlier cases left in it
  std::vector<std::vector<std::string>> echoes(8);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) echoes[t].push_back(Echo(up, "run" + std::to_string(t) + "." + std::to_string(i)).echo);
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 8; ++t) {
    ASSERT_EQ(echoes[t].size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(echoes[t][i], "RUN" + std::to_string(t) + "." + std::to_string(i));
  }
  EXPECT_EQ(ExitLibCount(), 2);
}

TEST_F(ExitsTest, OutsideValidatorsCheckTheCardData) {
  struct Case {
    int row;
    const char* data;
    int code;
  } cases[] = {
      {0, "<a><b x='1'/><!-- c --></a>", 0}, {0, "<a><b></a>", 30}, {9, "<?xml version='1.0'?>\n<r>t</r>", 0},
      {9, "<r></r><r/>", 30}, {15, "<r>", 30}, {0, "plain text", 30},
      // Rows outside the table validate nothing, so they must fail the card
      // rather than pass it unchecked.
      {25, "<a><b></a>", 30}, {19, "<a/>", 30}, {65535, "<a/>", 30},
  };
  ASSERT_EQ(CoreApiJournalEnable((tmp_ / "engine.journal").c_str()), 1);
  size_t unknownRows = 0;
  for (const Case& c : cases) {
    std::string map = EchoMap("v" + std::to_string(c.row), "validate(" + std::to_string(c.row) + ", in(1))");
    Result r = Echo(map, c.data);
    EXPECT_EQ(r.code, c.code) << c.row << " " << c.data;
    if (c.code == 0) {
      EXPECT_EQ(r.echo, c.data);
    }
    // The refusal carries its own code, seen in the engine's exit record.
    std::string journal = Journal();
    size_t refused = 0;
    for (size_t at = journal.find("nReturn=-99997"); at != std::string::npos;
         at = journal.find("nReturn=-99997", at + 1))
      ++refused;
    if (c.row >= 19) ++unknownRows;
    EXPECT_EQ(refused, unknownRows) << journal;
  }
}

TEST_F(ExitsTest, ValidatorBindsTheXmlLayerOnceUnderConcurrentFirstCalls) {
  qrx::test::ProcessOptions opts;
  opts.env["LD_LIBRARY_PATH"] = EXITS_FAKEXML_DIR;
  qrx::test::ProcessResult p = qrx::test::RunProcess({EXITS_PROBE}, opts);
  ASSERT_EQ(p.exit_code, 0) << p.err;
  EXPECT_NE(p.out.find("inits=1 items=8"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("result=0 nReturn=-1 text=[bad]"), std::string::npos) << p.out;
  EXPECT_NE(p.out.find("outside=-99997 [Validator row 40 is unknown (rows 0 to 18)]"), std::string::npos)
      << p.out;
}

}  // namespace
