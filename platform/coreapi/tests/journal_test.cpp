// The call journal switched on from the environment: a child process with
// QRX_ENGINE_JOURNAL set runs a map, and the parent reads what it recorded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/coreapi.h"
#include "test_io.h"
#include "tests/support/subprocess.h"

using namespace qrx::coreapi::test;

namespace {

// Runs only inside the child started below (disabled in a normal run).
TEST(JournalChild, DISABLED_RunsOneMap) {
  // The parent passes the directory this way; without it the test was started by hand and has
  // nowhere to write its map.
  const char* dir = std::getenv("COREAPI_CHILD_DIR");
  if (!dir) GTEST_SKIP() << "started by JournalFromEnvironment only";
  std::string d = dir;
  // Both cards are of type echo, so their data stays in memory and the map text is the one file
  // written here.
  WriteFile(d + "/m.qmc", "QRXMAP 1\ninput\ntype echo\nresource i\nend\noutput\ntype echo\nresource o\nrule upper(in(1))\nend\n");
  TestIo io;
  io.echoInputs = {"abc"};
  int16_t code = 0;
  void* map = LoadTavrMap((d + "/m.qmc").c_str(), nullptr, nullptr, io.Table(), nullptr, &code);
  ASSERT_NE(map, nullptr);
  // No cards are passed, so the map's own resources "i" and "o" are used; the parent looks for
  // these names in the journal.
  EXPECT_EQ(RunTavrMap(map, nullptr, 0, nullptr, -1, io.Table(), nullptr, nullptr), 0);
  EXPECT_EQ(io.memoryOutputs["o"], "ABC");
  UnLoadTavrMap(map, io.Table());
}

TEST(JournalFromEnvironment, RecordsEveryCallOfTheChildsRun) {
  ScratchDir dir;
  std::string journal = dir / "journal.txt";
  qrx::test::ProcessOptions opts;
  // Set for the child alone, so the parent's own engine calls stay out of the journal.
  opts.env["QRX_ENGINE_JOURNAL"] = journal;
  opts.env["COREAPI_CHILD_DIR"] = dir.Path();
  // On Linux /proc/self/exe is the running test binary. Both flags are needed: the filter picks
  // the one test, and without the other flag it would stay disabled.
  auto r = qrx::test::RunProcess({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=JournalChild.DISABLED_RunsOneMap"}, opts);
  // A skipped child also exits with 0, so the journal lines below are what prove that the map ran.
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::string text = ReadFile(journal);
  size_t pos = 0;
  // The L lines come from loading the map file, the R1 lines from the run. Handle 3 is the input
  // and 4 the output, and "abc" gives the length 3 throughout.
  for (const char* line : {"L open type=1", "L close", "R1 begin map=", "R1 open type=4 flags=0 path=\"i\" -> 3",
                           "R1 creat type=4 flags=2 path=\"o\" -> 4", "R1 write h=4 len=3 -> 3",
                           "R1 endcard h=3 bytes=3", "R1 endcard h=4 bytes=3", "R1 endburst status=0 flag=1 -> 0",
                           "R1 close h=3", "R1 close h=4", "R1 end rc=0"}) {
    // The search starts at the previous match, which checks the order while allowing other lines
    // in between.
    size_t at = text.find(line, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    pos = at;
  }
}

}  // namespace
