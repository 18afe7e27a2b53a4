// Placing a run's outputs all or nothing: a placement that fails part way
// puts back what it placed (a new file, a replaced file, an append) and
// leaves the run's data under the shadows' names; a committed one keeps
// them and drops its copies; and the start after a kill reads a journal
// left half way: it cuts appends back and restores replaced files, or, when
// the run had placed everything, consumes the inputs that are unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/commandrun/outputplacement.h"
#include "tests/support/testenv.h"

namespace {

using commandrun::InputToConsume;
using commandrun::OutputPlacement;
using commandrun::OutputToPlace;
using commandrun::PlaceFailure;
using qrx::test::FileExists;
using qrx::test::ListDir;
using qrx::test::MakeDirs;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WriteFile;

OutputToPlace Output(const TempDir& dir, int card, const std::string& name, const std::string& data, bool append) {
  OutputToPlace o;
  o.card = card;
  o.shadow = dir / ("Tav_m_1_7.O" + std::to_string(card) + ".tmp");
  o.target = dir / name;
  o.append = append;
  WriteFile(o.shadow, data);
  return o;
}

// Three outputs of one run: a new file, a replaced one and an append.
struct ThreeOutputs {
  TempDir dir{"placement"};
  std::vector<OutputToPlace> outputs;
  ThreeOutputs() {
    WriteFile(dir / "old.txt", "old");
    WriteFile(dir / "log.txt", "HEADER\n");
    outputs = {Output(dir, 1, "new.txt", "new data", false), Output(dir, 2, "old.txt", "replacement", false),
               Output(dir, 3, "log.txt", "appended\n", true)};
  }
  void ExpectAsBefore() const {
    EXPECT_FALSE(FileExists(dir / "new.txt"));
    EXPECT_EQ(ReadFile(dir / "old.txt"), "old");
    EXPECT_EQ(ReadFile(dir / "log.txt"), "HEADER\n");
    // What the run wrote is back under the shadows' names (an append made
    // has no shadow left to append twice).
    EXPECT_EQ(ReadFile(outputs[0].shadow), "new data");
    EXPECT_EQ(ReadFile(outputs[1].shadow), "replacement");
    for (const std::string& n : ListDir(dir.path()))
      EXPECT_TRUE(n.find(".keep") == std::string::npos && n.find(".place") == std::string::npos) << n;
  }
};

TEST(OutputPlacement, PlacesEveryOutputAndSettlesWithoutLeavingCopies) {
  ThreeOutputs run;
  std::vector<std::pair<int, int>> statuses;
  OutputPlacement p([&](int card, int status) { statuses.push_back({card, status}); });
  PlaceFailure why;
  ASSERT_TRUE(p.Place(run.outputs, &why)) << why.error;
  EXPECT_EQ(ReadFile(run.dir / "new.txt"), "new data");
  EXPECT_EQ(ReadFile(run.dir / "old.txt"), "replacement");
  EXPECT_EQ(ReadFile(run.dir / "log.txt"), "HEADER\nappended\n");
  EXPECT_EQ(statuses, (std::vector<std::pair<int, int>>{{1, 5}, {1, 6}, {2, 5}, {2, 6}}));
  p.Commit({});
  p.Settle();
  EXPECT_EQ(ListDir(run.dir.path()), (std::vector<std::string>{"log.txt", "new.txt", "old.txt"}));
}

TEST(OutputPlacement, ALaterOutputThatFailsPutsBackTheEarlierOnes) {
  ThreeOutputs run;
  MakeDirs(run.dir / "blocked.txt");
  run.outputs.push_back(Output(run.dir, 4, "blocked.txt", "x", false));
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_FALSE(p.Place(run.outputs, &why));
  EXPECT_EQ(why.card, 4);
  EXPECT_EQ(why.error, EISDIR);
  run.ExpectAsBefore();
}

TEST(OutputPlacement, UndoAfterAFailedCommitOfAnotherOutputPutsEverythingBack) {
  ThreeOutputs run;
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_TRUE(p.Place(run.outputs, &why));
  p.Undo();
  run.ExpectAsBefore();
}

TEST(OutputPlacement, AShadowThatCouldNotBeSyncedPlacesNothing) {
  ThreeOutputs run;
  run.outputs[2].syncError = EIO;
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_FALSE(p.Place(run.outputs, &why));
  EXPECT_EQ(why.card, 3);
  EXPECT_STREQ(why.key, "AdptShadowSyncFail");
  EXPECT_EQ(why.error, EIO);
  run.ExpectAsBefore();
}

std::string Journal(const ThreeOutputs& run) { return run.outputs[2].shadow.substr(0, run.outputs[2].shadow.size() - 4) + ".place"; }

TEST(OutputPlacementRecovery, AKilledRunThatHadNotPlacedEverythingIsPutBack) {
  ThreeOutputs run;
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_TRUE(p.Place(run.outputs, &why));
  const std::string uncommitted = ReadFile(Journal(run));
  p.Commit({});
  // The journal as a kill before the commit leaves it.
  WriteFile(Journal(run), uncommitted);
  std::vector<std::string> notes;
  commandrun::RecoverPlacement(Journal(run), &notes);
  EXPECT_EQ(ReadFile(run.dir / "log.txt"), "HEADER\n");
  EXPECT_EQ(ReadFile(run.dir / "old.txt"), "old");
  EXPECT_FALSE(FileExists(run.dir / "new.txt"));
  EXPECT_FALSE(FileExists(Journal(run)));
  EXPECT_EQ(notes.size(), 3u);
  for (const std::string& n : notes) EXPECT_NE(n.find("killed run"), std::string::npos) << n;
}

TEST(OutputPlacementRecovery, AKilledRunThatHadPlacedEverythingConsumesItsUnchangedInputs) {
  ThreeOutputs run;
  WriteFile(run.dir / "in1.txt", "one");
  WriteFile(run.dir / "in2.txt", "two");
  std::vector<InputToConsume> inputs;
  for (const char* n : {"in1.txt", "in2.txt"}) {
    struct stat sb;
    ASSERT_EQ(stat((run.dir / n).c_str(), &sb), 0);
    inputs.push_back({run.dir / n, uint64_t(sb.st_dev), uint64_t(sb.st_ino), uint64_t(sb.st_size),
                      int64_t(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec});
  }
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_TRUE(p.Place(run.outputs, &why));
  p.Commit(inputs);
  const std::string journal = ReadFile(Journal(run));
  EXPECT_NE(journal.find("placed\n"), std::string::npos) << journal;
  p.Settle();
  // in2 written to since the run read it: it stays to run again.
  {
    FILE* f = fopen((run.dir / "in2.txt").c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs(" more", f);
    fclose(f);
  }
  WriteFile(Journal(run), journal);
  std::vector<std::string> notes;
  commandrun::RecoverPlacement(Journal(run), &notes);
  EXPECT_FALSE(FileExists(run.dir / "in1.txt"));
  EXPECT_EQ(ReadFile(run.dir / "in2.txt"), "two more");
  EXPECT_EQ(ReadFile(run.dir / "log.txt"), "HEADER\nappended\n");
  EXPECT_FALSE(FileExists(Journal(run)));
}

}  // namespace
