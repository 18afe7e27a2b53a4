// RunMap end to end through the stand-in engine: a command string with echo
// data in and echoed output back, file cards through their shadows, results
// and messages, warning rules, the record checks and the clean-up mends
// (a shadow that cannot be moved into place is kept and reported).
#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/maprun/statuscodes.h"
#include "runtime/runmap/rundriver.h"
#include "tests/support/testenv.h"

using qrx::test::FileExists;
using qrx::test::MakeDirs;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WriteFile;

namespace {

// Each test case runs in its own process (one case per CTest entry), so the
// runtime's one-time start sees this case's directories.
class RunMapTest : public ::testing::Test {
 protected:
  // The last argument of setenv overwrites a value inherited from the caller, so a developer's own
  // runtime home cannot leak into a case. Both variables must be in place before the first Run, as
  // the runtime reads its directories at its one-time start.
  void SetUp() override {
    MakeDirs(home_ / "bin");
    setenv("QRX_HOME_DIR", home_.path().c_str(), 1);
    setenv("QRX_TMP_DIR", tmp_.path().c_str(), 1);
  }

  struct Result {
    int code;
    std::string message;
    std::string echo;
  };

  // Fills a fresh record, calls RunMap and copies the results out before anything is freed. The
  // command is copied into a local string because lpDataToApp points at writable text, which has
  // to outlive the call.
  Result Run(const std::string& cmd, uint8_t flags = 0, uint32_t size = EXITPARAM_SIZE,
             void* lpv = nullptr) {
    EXITPARAM ep;
    ExitParamInit(&ep);
    ep.lpv = lpv;
    ep.dwSize = size;
    std::string text = cmd;
    ep.lpDataToApp = text.data();
    ep.dwToLen = static_cast<uint32_t>(text.size());
    // The request flags travel inside szErrMsg, the same array the message is read from after the
    // run, so they must be written before RunMap.
    ep.szErrMsg[EXITPARAM_FLAGS_OFFSET - 68] = static_cast<char>(flags);
    RunMap(&ep);
    Result r{ep.nReturn, ep.szErrMsg, ""};
    // The echo is taken by its length and not as a C string. The buffer is the caller's to free,
    // and a null one is fine for free.
    if (ep.lpDataFromApp) r.echo.assign(static_cast<char*>(ep.lpDataFromApp), ep.dwFromLen);
    free(ep.lpDataFromApp);
    // Holds for the short record too: a call made with EXITPARAM_BASE_SIZE still comes back with
    // the full size.
    EXPECT_EQ(ep.dwSize, static_cast<uint32_t>(EXITPARAM_SIZE));
    return r;
  }

  // Writes the map with its header line and returns the path without the .qmc extension, which is
  // how the commands name it. The relative resource names in the body are looked for beside the
  // map, so the cases check their files in dir_.
  std::string Map(const std::string& name, const std::string& body) {
    WriteFile(dir_ / (name + ".qmc"), "QRXMAP 1\n" + body);
    return dir_ / name;
  }

  static std::string Message(int code) {
    char text[100] = "";
    GetMessage(code, text);
    return text;
  }

  // Counts names that contain ".tmp" anywhere, which is how shadows and unfinished audit files
  // show up. A directory that cannot be opened counts as 0.
  int TmpFilesIn(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) n += std::strstr(e->d_name, ".tmp") != nullptr;
      closedir(d);
    }
    return n;
  }

  TempDir home_{"runmap_home"}, tmp_{"runmap_tmp"}, dir_{"runmap_maps"};
};

TEST_F(RunMapTest, EchoDataInUpperCasedEchoOutBackWithItsSize) {
  // The map's own cards are files: the overrides make them echo cards.
  std::string map = Map("up", "input\n  type file\n  resource none.txt\nend\n"
                               "output\n  type file\n  resource out.txt\n  rule upper(in(1))\nend\n");
  // none.txt is never written, so the input can only come from the command. The quotes are not
  // part of the data: three characters go in, and the S on the output option puts "3 " before ABC.
  Result r = Run(map + " -IE1 'abc' -OE1S");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.message, Message(0));
  EXPECT_FALSE(r.message.empty());
  EXPECT_EQ(r.echo, "3 ABC");
  EXPECT_FALSE(FileExists(dir_ / "out.txt"));
}

TEST_F(RunMapTest, FileToFileGoesThroughTheShadowAndLeavesNone) {
  WriteFile(dir_ / "in.txt", "hello");
  std::string map = Map("copy", "input\n  type file\n  resource in.txt\nend\n"
                                 "output\n  type file\n  resource out.txt\n  rule upper(in(1))\nend\n");
  Result r = Run(map);
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), "HELLO");
  EXPECT_EQ(TmpFilesIn(dir_.path()), 0);
  EXPECT_EQ(r.echo, "0") << "no output echoed: the code is";
}

TEST_F(RunMapTest, ShadowThatCannotBeMovedIsKeptAndReported) {
  WriteFile(dir_ / "in.txt", "data");
  // A file cannot be renamed over a directory, so every attempt in MoveIntoPlace fails and it
  // returns a negative code.
  MakeDirs(dir_ / "out.txt");   // a directory where the output should go
  WriteFile(dir_ / "out.txt/x", "keeps the directory non-empty");
  std::string map = Map("blocked", "input\n  type file\n  resource in.txt\nend\n"
                                    "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n");
  Result r = Run(map);
  // The map itself worked, so DoCleanup turns the failed move into a result of its own: 76 for an
  // output, where an input would give 75.
  EXPECT_EQ(r.code, 76);
  EXPECT_EQ(TmpFilesIn(dir_.path()), 1) << "the only copy of the output stays";
}

TEST_F(RunMapTest, OnSuccessAndOnFailureSettleOutputFiles) {
  // CreateOnContent: an empty output is not created, and the input of the
  // same name is deleted with it; a non-empty one is.
  WriteFile(dir_ / "same.txt", "");
  // Input and output name the same empty file. Outputs are settled first: the shadow has size 0,
  // so it is dropped and MarkNotCreated changes the action of the input with the equal resource
  // name to delete. The input's turn comes afterwards, and the file goes. Settling inputs first
  // would leave it there.
  std::string empty = Map("empty", "input\n  type file\n  resource same.txt\nend\n"
                                    "output\n  type file\n  resource same.txt\n  onsuccess oncontent\n"
                                    "  rule in(1)\nend\n");
  EXPECT_EQ(Run(empty).code, 0);
  EXPECT_FALSE(FileExists(dir_ / "same.txt"));

  // Append adds to what the target held.
  WriteFile(dir_ / "log.txt", "old\n");
  // log.txt must exist beforehand to reach AppendFile, which copies the shadow to the end of the
  // target; with no target the shadow would simply be renamed.
  std::string append = Map("append", "input\n  type echo\nend\n"
                                      "output\n  type file\n  resource log.txt\n  append yes\n"
                                      "  rule in(1)\nend\n");
  EXPECT_EQ(Run(append + " -IE1 new").code, 0);
  EXPECT_EQ(ReadFile(dir_ / "log.txt"), "old\nnew");

  // A failed map rolls back (shadow deleted, target untouched) or commits.
  WriteFile(dir_ / "keep.txt", "before");
  // The rule fails with 12, so SettleFileCard skips the success actions and puts the shadow on the
  // drop list because of the rollback setting.
  std::string rollback = Map("rollback", "input\n  type echo\nend\n"
                                          "output\n  type file\n  resource keep.txt\n"
                                          "  onfailure rollback\n  rule fail(12)\nend\n");
  EXPECT_EQ(Run(rollback + " -IE1 x").code, 12);
  EXPECT_EQ(ReadFile(dir_ / "keep.txt"), "before");
  EXPECT_EQ(TmpFilesIn(dir_.path()), 0);
  std::string commit = Map("commit", "input\n  type echo\nend\n"
                                      "output\n  type file\n  resource made.txt\n"
                                      "  onfailure commit\n  rule fail(12)\nend\n");
  // Without rollback an existing shadow is moved into place even though the map failed. The result
  // stays 12, since a successful move does not change it.
  EXPECT_EQ(Run(commit + " -IE1 x").code, 12);
  EXPECT_TRUE(FileExists(dir_ / "made.txt")) << "commit moves what was written";
  EXPECT_EQ(TmpFilesIn(dir_.path()), 0);
}

TEST_F(RunMapTest, InputsAreDeletedOnlyAfterARunThatCompleted) {
  WriteFile(dir_ / "in.txt", "abc");
  std::string ok = Map("del", "input\n  type file\n  resource in.txt\n  onsuccess delete\nend\n"
                               "output\n  type echo\n  rule in(1)\nend\n");
  std::string bad = Map("delbad", "input\n  type file\n  resource in.txt\n  onsuccess delete\n"
                                  "end\noutput\n  type echo\n  rule fail(12)\nend\n");
  // The failing map has to run first, because the good one deletes the input both share.
  // SettleFileCard looks at the success action only when the map, or a card with its own scope,
  // succeeded, so code 12 never reaches the delete.
  EXPECT_EQ(Run(bad).code, 12);
  EXPECT_TRUE(FileExists(dir_ / "in.txt")) << "a failed run keeps its input";
  EXPECT_EQ(Run(ok + " -OE1").code, 0);
  EXPECT_FALSE(FileExists(dir_ / "in.txt"));
}

TEST_F(RunMapTest, ResultsOfSeveralMapsAndWarningRules) {
  std::string bad = Map("bad", "input\n  type echo\nend\noutput\n  type echo\n  rule fail(12)\nend\n");
  std::string good = Map("good", "input\n  type echo\nend\noutput\n  type echo\n  rule in(1)\nend\n");
  // Neither map echoes its output, so the echo holds the codes: "12" and then "0" give "120". The
  // return code is 0 although the first map failed.
  Result two = Run(bad + " -IE1 x " + good + " -IE1 y");
  EXPECT_EQ(two.code, 0);
  EXPECT_EQ(two.echo, "120") << "the code of each map, no separator";

  std::string warn = Map("warn", "input\n  type echo\nend\n"
                                 "output\n  type echo\n  rule warn(14, in(1))\nend\n");
  // The same warning 14 is settled in two ways: -F14 makes it a failure, returned as -14 with the
  // code echoed in place of the output, while -Z14 makes it 0 and lets the output through.
  EXPECT_EQ(Run(warn + " -IE1 x -OE1 -F14").code, -14);
  EXPECT_EQ(Run(warn + " -IE1 x -OE1 -F14").echo, "-14");
  Result z = Run(warn + " -IE1 x -OE1 -Z14");
  EXPECT_EQ(z.code, 0);
  EXPECT_EQ(z.echo, "x");
}

TEST_F(RunMapTest, RecordChecksParseErrorsAndListing) {
  // No map called "anything" exists, so 138 and 137 come from checks on the record itself, made
  // before a map is looked for.
  Result size = Run("anything", 0, EXITPARAM_BASE_SIZE);
  EXPECT_EQ(size.code, 138);
  EXPECT_EQ(size.message, Message(138));
  EXPECT_EQ(Run("anything", EXITPARAM_REQ_EVENTSERVER).code, 137);
  EXPECT_EQ(Run("anything", 4).code, 137);

  Result parse = Run(dir_ / "m -B");
  EXPECT_EQ(parse.code, 56);
  EXPECT_EQ(parse.echo, "56");
  EXPECT_EQ(parse.message, Message(56));
  EXPECT_EQ(Run("").code, 0);
  // Built by hand because Run always sets a text pointer. An empty command is accepted with 0, but
  // a record without any text gives 54.
  EXITPARAM none;
  ExitParamInit(&none);
  RunMap(&none);
  EXPECT_EQ(none.nReturn, 54) << "no command text at all";
  free(none.lpDataFromApp);

  std::string map = Map("list", "input\n  type echo\nend\noutput\n  type echo\n  rule in(1)\nend\n");
  EXPECT_EQ(Run(map + " -L").code, 105);
}

TEST_F(RunMapTest, AuditKeptInMemoryIsEchoedAfterTheOutput) {
  std::string map = Map("aud", "input\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
  Result r = Run(map + " -IE1 'a<b' -OE1S -AEMS");
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(r.echo.rfind("3 A<B", 0), 0u) << r.echo;
  // Skips the five characters of "3 A<B". What remains is the audit's own size, a blank and the
  // audit, as the S in -AEMS asks for.
  std::string rest = r.echo.substr(5);
  size_t blank = rest.find(' ');
  ASSERT_NE(blank, std::string::npos);
  std::string audit = rest.substr(blank + 1);
  // The size counts everything up to the end of the echo, the final newline included.
  EXPECT_EQ(std::to_string(audit.size()), rest.substr(0, blank));
  EXPECT_EQ(audit.rfind("<MapAudit StartTime=", 0), 0u);
  EXPECT_NE(audit.find("MapStatus=\"Valid\""), std::string::npos);
  EXPECT_NE(audit.find("</MapAudit>\n"), std::string::npos);
}

TEST_F(RunMapTest, ConcurrentRequestsKeepTheirOwnDataAndAudit) {
  std::string map = Map("conc", "input\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
  Run(map + " -IE1 warm -OE1");   // the one-time start, before the threads
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, and the slots are read after the joins, so no lock is
  // needed.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string data = "t" + std::to_string(t) + "r" + std::to_string(i);
        Result r = Run(map + " -IE1 " + data + " -OE1S -AEM");
        std::string upper = data;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // For thread 0, run 10 the data is "t0r10", so the echo must start with "5
        // T0R10<MapAudit". The audit has no size before it because -AEM lacks the S.
        std::string want = std::to_string(data.size()) + " " + upper + "<MapAudit";
        // The audit must also show the command with a placeholder where the echo data stood. Only
        // a thread's first failure is printed; the rest are just counted.
        if (r.code != 0 || r.echo.rfind(want, 0) != 0 ||
            r.echo.find("-IE1 %lt;data;%gt; -OE1S %lt;data;%gt; -AEM") == std::string::npos)
          if (++failures[t] == 1) ADD_FAILURE() << r.code << " " << r.message << ": " << r.echo;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

TEST_F(RunMapTest, ConditionalAuditFileOnlyWhenTheRunFails) {
  std::string good = Map("cond", "input\n  type echo\nend\noutput\n  type echo\n  rule in(1)\nend\n");
  EXPECT_EQ(Run(good + " -IE1 x -AER").code, 0);
  EXPECT_FALSE(FileExists(dir_ / "cond.log")) << "all valid: no audit file";
  EXPECT_EQ(TmpFilesIn(dir_.path()), 0);

  std::string bad = Map("condbad", "input\n  type echo\nend\n"
                                    "output\n  type echo\n  rule fail(12)\nend\n");
  EXPECT_EQ(Run(bad + " -IE1 x -AER").code, 12);
  std::string log = ReadFile(dir_ / "condbad.log");
  EXPECT_NE(log.find("MapStatus=\"Error\" mapreturn=\"12\""), std::string::npos) << log;
  // The closing tag and its newline are 12 characters, so this checks that the document of a
  // failed run is completed too.
  EXPECT_EQ(log.substr(log.size() - 12), "</MapAudit>\n");
  EXPECT_EQ(TmpFilesIn(dir_.path()), 0);
}

TEST_F(RunMapTest, AuditFileIsReplacedOrAppended) {
  std::string map = Map("app", "input\n  type echo\nend\noutput\n  type echo\n  rule in(1)\nend\n");
  // Counts opening tags only, one for each audit document in the log.
  auto documents = [&] {
    std::string log = ReadFile(dir_ / "app.log");
    int n = 0;
    for (size_t at = log.find("<MapAudit Start"); at != std::string::npos;
         at = log.find("<MapAudit Start", at + 1))
      ++n;
    return n;
  };
  // The runs build on one another, hence the ASSERTs: two plain runs leave one document, -AE+
  // makes it two, and -AER+ on a valid run keeps it at two.
  ASSERT_EQ(Run(map + " -IE1 a -AE").code, 0);
  ASSERT_EQ(Run(map + " -IE1 a -AE").code, 0);
  EXPECT_EQ(documents(), 1) << "a new log replaces the old one";
  ASSERT_EQ(Run(map + " -IE1 a -AE+").code, 0);
  ASSERT_EQ(Run(map + " -IE1 a -AER+").code, 0);
  EXPECT_EQ(documents(), 2) << "+ appends; a conditional log of a valid run adds nothing";
  EXPECT_EQ(TmpFilesIn(dir_.path()), 0);
}

TEST_F(RunMapTest, SubRunTakesOneMapAndShowsItsTitle) {
  std::string map = Map("sub", "input\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
  RUNPARENT parent{};
  Result r = Run(map + " -IE1 ab -OE1 -AEM", EXITPARAM_REQ_SUBRUN, EXITPARAM_SIZE, &parent);
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(r.echo.rfind("AB<MapAudit", 0), 0u) << r.echo;
  EXPECT_NE(r.echo.find("<Platform>RUN Function for Linux("), std::string::npos);
  // A sub-run with two maps is refused with 56, the code a bad option gives.
  EXPECT_EQ(Run(map + " " + map, EXITPARAM_REQ_SUBRUN, EXITPARAM_SIZE, &parent).code, 56);
}

}  // namespace
