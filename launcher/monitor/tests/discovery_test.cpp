// The search for launcher system files: only regular *.qsl files, never
// *.tmp names, in name order; a folder that cannot be read is an error
// without a start-up error of its own.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "launcher/config/qslfile.h"
#include "launcher/record/reportlog.h"
#include "launcher/dispatch/triggers.h"
#include "runtime/foundation/debuglog.h"
#include "tools/qslwrite/qslwriter.h"
#include "tests/support/testenv.h"

namespace {

namespace q = qrx::qsl;

// Only the map path differs between callers, so the szMapFile of a loaded watch tells which file
// on disk it was read from.
q::QslFile OneWatch(const std::string& map) {
  q::Watch w;
  w.mapFile = map;
  w.mapName = "m";
  q::InputCard in;
  in.source = "/in/x.txt";
  in.trigger = 1;
  w.inputs.push_back(in);
  q::OutputCard out;
  out.target = "/out/x.txt";
  w.outputs.push_back(out);
  q::Section s;
  s.version = 25;
  s.system = "S";
  s.watches = {w};
  q::QslFile f;
  f.sections.push_back(s);
  return f;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    snprintf(gszTavrHomeDir, sizeof gszTavrHomeDir, "%s", home_.path().c_str());
    qrx::test::MakeDirs(home_ / "systems");
    LLogInit("", 1);
    // se outlives the fixture object, so each test starts it from an empty table and a count of 0.
    se.dwCount = 0;
    se.lpWatches = nullptr;
  }
  void TearDown() override {
    // The count goes in with the table, so both are cleared only after this call.
    FreePET(se.lpWatches, se.dwCount);
    se.lpWatches = nullptr;
    se.dwCount = 0;
  }
  qrx::test::TempDir home_{"dischome"};
};

TEST_F(Discovery, ReadsOnlyRegularQslFilesInNameOrder) {
  // Written b before a, so that creation order cannot pass for name order.
  OneWatch("/m/b.qmc").Write(home_ / "systems/b.qsl");
  OneWatch("/m/a.qmc").Write(home_ / "systems/a.qsl");
  OneWatch("/m/t.qmc").Write(home_ / "systems/b.qsl.tmp");
  // A directory whose name fits the pattern: only its type can keep it out of the count of 2.
  qrx::test::MakeDirs(home_ / "systems/c.qsl");
  ASSERT_EQ(tavrFindQslFiles((home_ / "systems").c_str(), "*.qsl", &se), 0);
  // Stops the test here on a wrong count, since the lines below index entries 0 and 1.
  ASSERT_EQ(se.dwCount, 2u);
  EXPECT_STREQ((*se.lpWatches)[0].szMapFile, "/m/a.qmc");
  EXPECT_STREQ((*se.lpWatches)[1].szMapFile, "/m/b.qmc");
}

TEST_F(Discovery, AFolderThatCannotBeReadIsAnError) {
  // SetUp makes only "systems", so this path does not exist.
  EXPECT_EQ(tavrFindQslFiles((home_ / "absent").c_str(), "*.qsl", &se), -1);
  EXPECT_EQ(se.dwCount, 0u);
}

}  // namespace
