// Placing a run's outputs all or nothing: a placement that fails part way
// puts back what it placed (a new file, a replaced file, an append) and
// leaves the run's data under the shadows' names; a committed one keeps
// them and drops its copies; and the start after a kill reads a journal
// left half way (in the private folder, never beside the targets): it cuts
// appends back and restores replaced files, or, when the run had placed
// everything, consumes the inputs that are unchanged.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/commandrun/outputplacement.h"
#include "runtime/commandrun/placementrecovery.h"
#include "sysio/claim.h"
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
    // What the run wrote is back under the shadows' names, an append's
    // too (it tells the undo which bytes were the run's), and no undo
    // record is left.
    EXPECT_EQ(ReadFile(outputs[0].shadow), "new data");
    EXPECT_EQ(ReadFile(outputs[1].shadow), "replacement");
    EXPECT_EQ(ReadFile(outputs[2].shadow), "appended\n");
    for (const std::string& n : ListDir(dir.path())) EXPECT_NE(n.rfind(".qrxundo-", 0), 0u) << n;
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
  ASSERT_TRUE(p.Commit({}, &why));
  p.Settle();
  EXPECT_EQ(ListDir(run.dir.path()), (std::vector<std::string>{"log.txt", "new.txt", "old.txt"}));
}

// A run's shadow is seen in its target's folder while the run writes, so
// anyone who may make files there (a folder open to all) can take, before
// the placement, every name that follows from the shadow's. The copy of a
// replaced target is kept under a name of its own that no one can guess:
// what was put under those names neither fails the run nor is removed.
TEST(OutputPlacement, NamesFollowingFromAShadowTakenBeforehandNeitherFailTheRunNorAreRemoved) {
  struct Case {
    const char* what;
    void (*plant)(const std::string& at);
    bool (*stays)(const std::string& at);
  };
  const Case cases[] = {
      {"a folder", [](const std::string& at) { MakeDirs(at); },
       [](const std::string& at) {
         struct stat sb {};
         return lstat(at.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
       }},
      {"another user's file",
       [](const std::string& at) {
         WriteFile(at, "theirs");
         if (geteuid() == 0) {
           EXPECT_EQ(chown(at.c_str(), 65534, 65534), 0);
         }
       },
       [](const std::string& at) { return FileExists(at) && ReadFile(at) == "theirs"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ThreeOutputs run;
    std::string base = run.outputs[1].shadow;
    base.resize(base.size() - 4);  // ".tmp"
    for (const char* ending : {".keep", ".tmp.keep"}) c.plant(base + ending);
    OutputPlacement p;
    PlaceFailure why;
    ASSERT_TRUE(p.Place(run.outputs, &why)) << why.error << " " << why.reason;
    ASSERT_TRUE(p.Commit({}, &why));
    p.Settle();
    EXPECT_EQ(ReadFile(run.dir / "old.txt"), "replacement");
    for (const char* ending : {".keep", ".tmp.keep"}) EXPECT_TRUE(c.stays(base + ending)) << ending;
    // The run's own copy went with its commit.
    const std::string leaf = base.substr(base.rfind('/') + 1);
    for (const std::string& n : ListDir(run.dir.path()))
      EXPECT_TRUE(n.find("keep") == std::string::npos || n == leaf + ".keep" || n == leaf + ".tmp.keep") << n;
  }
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

// The private folder of a test's journals, set for the process.
struct JournalFolder {
  TempDir dir{"journals"};
  JournalFolder() {
    std::string why;
    EXPECT_TRUE(commandrun::SetPlacementJournalFolder(dir / ".launcherJournals", &why)) << why;
  }
  std::vector<std::string> Journals() const {
    std::vector<std::string> found;
    for (const std::string& n : ListDir(dir / ".launcherJournals"))
      if (commandrun::IsPlacementJournal(n)) found.push_back(n);
    return found;
  }
  std::string Only() const {
    std::vector<std::string> j = Journals();
    EXPECT_EQ(j.size(), 1u);
    return j.empty() ? std::string() : dir / (".launcherJournals/" + j[0]);
  }
  void Recover(std::vector<std::string>* notes, const commandrun::TargetFolderCheck& may = nullptr) const {
    commandrun::RecoverPlacements(may, notes);
  }
};

// The undo records of appends, on the appended targets (or beside them),
// as a kill before the commit leaves them (the commit removes them), to be
// put back with the journal such a kill leaves.
struct LeftRecords {
  std::map<std::string, std::string> records, attributes;
  explicit LeftRecords(const TempDir& dir) : dir_(dir) {
    for (const std::string& n : ListDir(dir.path())) {
      if (n.rfind(".qrxundo-", 0) == 0) records[n] = ReadFile(dir / n);
      char text[4096];
      const ssize_t got = getxattr((dir / n).c_str(), "user.qrxundo", text, sizeof text);
      if (got > 0) attributes[n] = std::string(text, static_cast<size_t>(got));
    }
    EXPECT_FALSE(records.empty() && attributes.empty()) << "no undo record of the appended target";
  }
  void PutBack() const {
    for (const auto& [name, text] : records) WriteFile(dir_ / name, text);
    for (const auto& [name, text] : attributes)
      EXPECT_EQ(setxattr((dir_ / name).c_str(), "user.qrxundo", text.data(), text.size(), 0), 0);
  }

 private:
  const TempDir& dir_;
};

InputToConsume ReadNow(const std::string& path) {
  struct stat sb {};
  EXPECT_EQ(stat(path.c_str(), &sb), 0);
  return {path, uint64_t(sb.st_dev), uint64_t(sb.st_ino), uint64_t(sb.st_size),
          int64_t(sb.st_ctim.tv_sec) * 1000000000 + sb.st_ctim.tv_nsec};
}

TEST(OutputPlacementRecovery, AKilledRunThatHadNotPlacedEverythingIsPutBack) {
  JournalFolder journals;
  ThreeOutputs run;
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_TRUE(p.Place(run.outputs, &why));
  const std::string journal = journals.Only();
  const std::string uncommitted = ReadFile(journal);
  for (const std::string& n : ListDir(run.dir.path()))
    EXPECT_EQ(n.find(".place"), std::string::npos) << "a journal beside the targets: " << n;
  const LeftRecords left(run.dir);
  ASSERT_TRUE(p.Commit({}, &why));
  // The journal as a kill before the commit leaves it.
  WriteFile(journal, uncommitted);
  left.PutBack();
  std::vector<std::string> notes;
  journals.Recover(&notes);
  EXPECT_EQ(ReadFile(run.dir / "log.txt"), "HEADER\n");
  EXPECT_EQ(ReadFile(run.dir / "old.txt"), "old");
  EXPECT_FALSE(FileExists(run.dir / "new.txt"));
  EXPECT_TRUE(journals.Journals().empty());
  EXPECT_EQ(notes.size(), 3u);
  for (const std::string& n : notes) EXPECT_NE(n.find("killed run"), std::string::npos) << n;
}

TEST(OutputPlacementRecovery, AKilledRunThatHadPlacedEverythingConsumesItsUnchangedInputs) {
  JournalFolder journals;
  ThreeOutputs run;
  WriteFile(run.dir / "in1.txt", "one");
  WriteFile(run.dir / "in2.txt", "two");
  std::vector<InputToConsume> inputs = {ReadNow(run.dir / "in1.txt"), ReadNow(run.dir / "in2.txt")};
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_TRUE(p.Place(run.outputs, &why));
  const std::string path = journals.Only();
  ASSERT_TRUE(p.Commit(inputs, &why));
  const std::string journal = ReadFile(path);
  EXPECT_NE(journal.find("\nP\n"), std::string::npos) << journal;
  p.Settle();
  // in2 written to since the run read it: it stays to run again.
  {
    FILE* f = fopen((run.dir / "in2.txt").c_str(), "a");
    ASSERT_NE(f, nullptr);
    fputs(" more", f);
    ASSERT_EQ(fclose(f), 0);
  }
  WriteFile(path, journal);
  std::vector<std::string> notes;
  journals.Recover(&notes);
  EXPECT_FALSE(FileExists(run.dir / "in1.txt"));
  EXPECT_EQ(ReadFile(run.dir / "in2.txt"), "two more");
  EXPECT_EQ(ReadFile(run.dir / "log.txt"), "HEADER\nappended\n");
  EXPECT_TRUE(journals.Journals().empty());
}

// A file system hands a freed inode number to the next file made, so the
// identities a killed run's journal recorded may, by the start, belong to
// files another user made at those names (the run's outputs and the kept
// copy cleared by a cleaner or a reboot, and that user's files made in the
// folder since, as anyone may in one open to all). They are theirs: the
// start neither renames one over the run's output nor removes one.
TEST(OutputPlacementRecovery, FilesAnotherUserMadeAtTheRecordedIdentitiesAreLeftAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const uid_t other = 65534;
  JournalFolder journals;
  ThreeOutputs run;
  struct stat old {};
  ASSERT_EQ(stat((run.dir / "old.txt").c_str(), &old), 0);
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_TRUE(p.Place(run.outputs, &why));
  const std::string path = journals.Only();
  std::string journal = ReadFile(path);
  std::string keep;
  for (const std::string& n : ListDir(run.dir.path()))
    if (n.find(".keep") != std::string::npos) keep = n;
  ASSERT_FALSE(keep.empty());
  const LeftRecords left(run.dir);
  ASSERT_TRUE(p.Commit({}, &why));
  left.PutBack();
  // The other user's file at the kept copy's name, with the size recorded
  // and the recorded inode number (written into the journal, which is what
  // the file system's reuse of the number amounts to).
  WriteFile(run.dir / keep, "bad");
  ASSERT_EQ(chown((run.dir / keep).c_str(), other, other), 0);
  struct stat theirs {};
  ASSERT_EQ(stat((run.dir / keep).c_str(), &theirs), 0);
  const std::string recorded = std::to_string(old.st_dev) + " " + std::to_string(old.st_ino) + " 3 ";
  const size_t at = journal.find(recorded);
  ASSERT_NE(at, std::string::npos) << journal;
  journal.replace(at, recorded.size(), std::to_string(theirs.st_dev) + " " + std::to_string(theirs.st_ino) + " 3 ");
  WriteFile(path, journal);
  // The inode of the run's new output, now the other user's file.
  ASSERT_EQ(chown((run.dir / "new.txt").c_str(), other, other), 0);
  std::vector<std::string> notes;
  journals.Recover(&notes);
  EXPECT_EQ(ReadFile(run.dir / "old.txt"), "replacement");
  EXPECT_EQ(ReadFile(run.dir / keep), "bad");
  EXPECT_EQ(ReadFile(run.dir / "new.txt"), "new data");
  int said = 0;
  for (const std::string& n : notes) said += n.find("belongs to another user (uid 65534)") != std::string::npos;
  EXPECT_EQ(said, 2) << ::testing::PrintToString(notes);
}

// An append card whose target is missing makes it: a kill before the
// commit must take the new file away, or the input, run again, would append
// its record to the file the killed run made; a kill after it consumes the
// input. Either way the record is in the target once.
TEST(OutputPlacementRecovery, AnAppendThatMadeItsTargetIsJournaledLikeAnyAppend) {
  JournalFolder journals;
  TempDir dir{"placement"};
  WriteFile(dir / "in.txt", "one");
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_TRUE(p.Place({Output(dir, 1, "log.txt", "record one\n", true)}, &why)) << why.error;
  EXPECT_EQ(ReadFile(dir / "log.txt"), "record one\n");
  ASSERT_EQ(journals.Journals().size(), 1u) << "no journal: a kill now leaves the record to be appended again";
  const std::string path = journals.Only();
  const std::string uncommitted = ReadFile(path);
  ASSERT_TRUE(p.Commit({ReadNow(dir / "in.txt")}, &why));
  const std::string committed = ReadFile(path);
  p.Settle();

  // Killed after the commit: the input goes, the record stays.
  WriteFile(path, committed);
  std::vector<std::string> notes;
  journals.Recover(&notes);
  EXPECT_FALSE(FileExists(dir / "in.txt"));
  EXPECT_EQ(ReadFile(dir / "log.txt"), "record one\n");
  EXPECT_TRUE(journals.Journals().empty());

  // Killed before it: the file the run made goes, so the run again makes it.
  WriteFile(dir / "in.txt", "one");
  WriteFile(path, uncommitted);
  notes.clear();
  journals.Recover(&notes);
  EXPECT_FALSE(FileExists(dir / "log.txt"));
  EXPECT_TRUE(FileExists(dir / "in.txt"));
  EXPECT_TRUE(journals.Journals().empty());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("Removed an output of a killed run"), std::string::npos) << notes[0];
}

// A journal cut short by a kill keeps its whole records: a commit cut in
// its middle is no commit (the outputs are put back and the inputs stay),
// and a target record cut short leaves the ones before it to put back.
TEST(OutputPlacementRecovery, AJournalCutShortKeepsItsWholeRecords) {
  for (const bool cutInCommit : {true, false}) {
    SCOPED_TRACE(cutInCommit ? "cut in the commit" : "cut in a target record");
    JournalFolder journals;
    ThreeOutputs run;
    WriteFile(run.dir / "in.txt", "input");
    OutputPlacement p;
    PlaceFailure why;
    ASSERT_TRUE(p.Place(run.outputs, &why));
    const std::string path = journals.Only();
    const std::string targets = ReadFile(path);
    const LeftRecords left(run.dir);
    ASSERT_TRUE(p.Commit({ReadNow(run.dir / "in.txt")}, &why));
    left.PutBack();
    const std::string full = ReadFile(path);
    ASSERT_GT(full.size(), targets.size() + 3);
    // Cut in the middle of the commit's records, or of the last target's.
    const std::string cut = cutInCommit ? full.substr(0, full.size() - 3) : targets.substr(0, targets.size() - 3);
    WriteFile(path, cut);
    std::vector<std::string> notes;
    journals.Recover(&notes);
    EXPECT_TRUE(FileExists(run.dir / "in.txt"));
    EXPECT_FALSE(FileExists(run.dir / "new.txt"));
    EXPECT_EQ(ReadFile(run.dir / "old.txt"), "old");
    // The append's record is the one cut short in the second case: its
    // bytes stay, since nothing whole says where they began.
    EXPECT_EQ(ReadFile(run.dir / "log.txt"), cutInCommit ? "HEADER\n" : "HEADER\nappended\n");
    bool said = false;
    for (const std::string& n : notes) said = said || n.find("cut short") != std::string::npos;
    EXPECT_TRUE(said);
  }
}

// Killed inside the undo of a failed placement, between moving the run's
// output away and putting the kept target back: the start puts it back.
TEST(OutputPlacementRecovery, AKillInsideAnUndoLeavesATargetThatTheStartPutsBack) {
  JournalFolder journals;
  ThreeOutputs run;
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_TRUE(p.Place(run.outputs, &why));
  const std::string path = journals.Only();
  const std::string journal = ReadFile(path);
  const LeftRecords left(run.dir);
  ASSERT_TRUE(p.Commit({}, &why));
  left.PutBack();
  // What the undo's first rename leaves: the run's data back under its
  // shadow's name, the target missing, its copy kept.
  ASSERT_EQ(rename((run.dir / "old.txt").c_str(), run.outputs[1].shadow.c_str()), 0);
  WriteFile(path, journal + "U\n");
  std::vector<std::string> notes;
  journals.Recover(&notes);
  EXPECT_EQ(ReadFile(run.dir / "old.txt"), "old");
  EXPECT_EQ(ReadFile(run.dir / "log.txt"), "HEADER\n");
  EXPECT_FALSE(FileExists(run.dir / "new.txt"));
  for (const std::string& n : ListDir(run.dir.path())) EXPECT_EQ(n.find(".keep"), std::string::npos) << n;
}

// Recovery acts only in folders the caller allows, and a journal too large
// for the cap is refused whole, without being read into memory.
TEST(OutputPlacementRecovery, ActsOnlyWhereAllowedAndReadsJournalsWithACap) {
  JournalFolder journals;
  ThreeOutputs run;
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_TRUE(p.Place(run.outputs, &why));
  const std::string path = journals.Only();
  const std::string journal = ReadFile(path);
  ASSERT_TRUE(p.Commit({}, &why));
  WriteFile(path, journal);
  std::vector<std::string> notes;
  journals.Recover(&notes, [](const sysio::Folder&) { return false; });
  EXPECT_EQ(ReadFile(run.dir / "log.txt"), "HEADER\nappended\n");
  EXPECT_EQ(ReadFile(run.dir / "old.txt"), "replacement");
  ASSERT_FALSE(notes.empty());
  EXPECT_NE(notes[0].find("no watch of this home names"), std::string::npos) << notes[0];

  WriteFile(path, journal);
  ASSERT_EQ(truncate(path.c_str(), off_t{1} << 30), 0);  // sparse: a gigabyte of nothing
  notes.clear();
  journals.Recover(&notes);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_NE(notes[0].find("larger than"), std::string::npos) << notes[0];
  EXPECT_EQ(ReadFile(run.dir / "log.txt"), "HEADER\nappended\n");
  EXPECT_TRUE(journals.Journals().empty());
}

// The target of an append rotated away (renamed, a new file in its place)
// before a later step fails: the undo cuts back the file it appended to,
// wherever it now is, and never the new file under the name.
TEST(OutputPlacement, TheUndoOfAnAppendNeverCutsAFileThatTookTheTargetsName) {
  ThreeOutputs run;
  OutputPlacement p;
  PlaceFailure why;
  ASSERT_TRUE(p.Place(run.outputs, &why));
  ASSERT_EQ(rename((run.dir / "log.txt").c_str(), (run.dir / "log.1").c_str()), 0);
  WriteFile(run.dir / "log.txt", "new");
  p.Undo();
  EXPECT_EQ(ReadFile(run.dir / "log.txt"), "new");
  EXPECT_EQ(ReadFile(run.dir / "log.1"), "HEADER\n");
}

// An output whose name was free when the run looked: a file another
// consumer put there since (its output of the same input) is never
// replaced, so that this run's undo cannot take it away; the run fails
// and puts back what it placed. Two outputs of one run to one new name
// are the run's own: the later replaces the earlier, as before.
TEST(OutputPlacement, ANewOutputNeverReplacesAFileThatTookItsNameSince) {
  {
    TempDir dir{"placement"};
    OutputPlacement p([&](int card, int status) {
      // Between the run's look and its rename: another server's output.
      if (card == 2 && status == 5) WriteFile(dir / "x.txt", "theirs\n");
    });
    std::vector<OutputToPlace> outputs = {Output(dir, 1, "first.txt", "mine first\n", false),
                                          Output(dir, 2, "x.txt", "mine\n", false)};
    PlaceFailure why;
    ASSERT_FALSE(p.Place(outputs, &why));
    EXPECT_EQ(why.card, 2);
    EXPECT_EQ(why.error, EEXIST);
    EXPECT_NE(why.reason.find("took its name"), std::string::npos) << why.reason;
    EXPECT_EQ(ReadFile(dir / "x.txt"), "theirs\n");
    EXPECT_FALSE(FileExists(dir / "first.txt")) << "the run's other output stands";
    EXPECT_EQ(ReadFile(outputs[1].shadow), "mine\n");
  }
  {
    TempDir dir{"placement"};
    OutputPlacement p;
    PlaceFailure why;
    ASSERT_TRUE(p.Place({Output(dir, 1, "x.txt", "earlier\n", false), Output(dir, 2, "x.txt", "later\n", false)}, &why))
        << why.reason;
    ASSERT_TRUE(p.Commit({}, &why));
    p.Settle();
    EXPECT_EQ(ReadFile(dir / "x.txt"), "later\n");
  }
}

// Two append outputs of one run to one file, by two spellings: the second
// joins the first (one length to cut back to, one lock), and each copies
// its own shadow whole, whether the run found the file or made it.
TEST(OutputPlacement, TwoAppendsOfOneRunToOneFileAppendBoth) {
  for (const bool exists : {true, false}) {
    TempDir dir{"placement"};
    if (exists) WriteFile(dir / "log.txt", "HEADER\n");
    MakeDirs(dir / "sub");
    std::vector<OutputToPlace> outputs = {Output(dir, 1, "log.txt", "first\n", true),
                                          Output(dir, 2, "sub/../log.txt", "second record\n", true)};
    OutputPlacement p;
    PlaceFailure why;
    ASSERT_TRUE(p.Place(outputs, &why)) << (exists ? "existing target: " : "new target: ") << why.error;
    ASSERT_TRUE(p.Commit({}, &why));
    p.Settle();
    EXPECT_EQ(ReadFile(dir / "log.txt"), std::string(exists ? "HEADER\n" : "") + "first\nsecond record\n");
    EXPECT_FALSE(FileExists(outputs[0].shadow));
    EXPECT_FALSE(FileExists(outputs[1].shadow));
  }
}

// Two consumers of one input (two watches of one server): both read it and
// write a record; the first to commit takes the input, the second finds it
// taken and its output is put back: an append cut back (its run keeps a
// journal, which names the claim), a new file of its own removed (no
// journal: the claim is booked as it is made).
TEST(ClaimedInputs, OfTwoRunsOfOneInputOnlyTheOneThatTakesItStands) {
  for (const bool append : {true, false}) {
    JournalFolder journals;
    TempDir dir{"placement"};
    WriteFile(dir / "log.txt", "HEADER\n");
    WriteFile(dir / "in.txt", "one");
    const InputToConsume read = ReadNow(dir / "in.txt");
    std::vector<OutputToPlace> first = {Output(dir, 1, append ? "log.txt" : "a.txt", "first\n", append)};
    std::vector<OutputToPlace> second = {Output(dir, 2, append ? "log.txt" : "b.txt", "second\n", append)};
    OutputPlacement a, b;
    PlaceFailure why;
    a.WillConsume({read});
    ASSERT_TRUE(a.Place(first, &why));
    ASSERT_TRUE(a.Commit({read}, &why));
    // Taken: aside until the run's clean-up is done, then gone.
    const sysio::FileVersion version{read.dev, read.ino, read.size, read.ctimeNs};
    EXPECT_FALSE(FileExists(dir / "in.txt"));
    EXPECT_EQ(ReadFile(a.ClaimedAt(read.path, version)), "one");
    a.DropClaims();
    EXPECT_EQ(a.Consumed(read.path, version), 1);
    EXPECT_EQ(a.ClaimedAt(read.path, version), "");
    a.Settle();
    b.WillConsume({read});
    ASSERT_TRUE(b.Place(second, &why));
    EXPECT_FALSE(b.Commit({read}, &why));
    EXPECT_TRUE(why.inputTaken);
    EXPECT_NE(why.reason.find("another consumer took the input of this run first"), std::string::npos) << why.reason;
    EXPECT_FALSE(FileExists(dir / "in.txt"));
    if (append) {
      EXPECT_EQ(ReadFile(dir / "log.txt"), "HEADER\nfirst\n");
      EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"Tav_m_1_7.O2.tmp", "log.txt"}));
    } else {
      EXPECT_EQ(ReadFile(dir / "a.txt"), "first\n");
      EXPECT_EQ(ListDir(dir.path()), (std::vector<std::string>{"Tav_m_1_7.O2.tmp", "a.txt", "log.txt"}));
    }
    EXPECT_TRUE(journals.Journals().empty());
  }
}

// A producer renames a new file over the input while its run is in flight:
// the file read is gone from its name, but no consumer took it, and this
// run is all that is left of it: it stands, and the newer file stays to run.
TEST(ClaimedInputs, ARunWhoseInputWasReplacedByAnotherFileStands) {
  JournalFolder journals;
  TempDir dir{"placement"};
  WriteFile(dir / "log.txt", "HEADER\n");
  WriteFile(dir / "in.txt", "one");
  const InputToConsume read = ReadNow(dir / "in.txt");
  OutputPlacement p;
  PlaceFailure why;
  p.WillConsume({read});
  ASSERT_TRUE(p.Place({Output(dir, 1, "log.txt", "ONE\n", true)}, &why));
  WriteFile(dir / "in.txt.part", "two");
  ASSERT_EQ(rename((dir / "in.txt.part").c_str(), (dir / "in.txt").c_str()), 0);
  ASSERT_TRUE(p.Commit({read}, &why)) << why.reason;
  p.DropClaims();
  p.Settle();
  EXPECT_EQ(ReadFile(dir / "log.txt"), "HEADER\nONE\n");
  EXPECT_EQ(ReadFile(dir / "in.txt"), "two");
  EXPECT_TRUE(journals.Journals().empty());
}

// A run killed after it moved its input aside: its journal, which named the
// aside before anything was placed, decides at the next start. Without the
// commit the input comes back under its name; with it, the input goes while
// it is the entry the run moved, and comes back when it was written to
// since.
TEST(ClaimedInputs, TheStartAfterAKillSettlesThemByTheJournal) {
  enum class Kill { kBeforeCommit, kAfterCommit, kAfterCommitWrittenSince };
  for (const Kill kill : {Kill::kBeforeCommit, Kill::kAfterCommit, Kill::kAfterCommitWrittenSince}) {
    JournalFolder journals;
    TempDir dir{"claims"};
    WriteFile(dir / "in.txt", "one");
    const InputToConsume in = ReadNow(dir / "in.txt");
    sysio::InputClaim claim;
    claim.path = in.path;
    claim.read = {in.dev, in.ino, in.size, in.ctimeNs};
    claim.aside = sysio::NewClaimAside();
    {
      commandrun::PlacementJournal journal;
      ASSERT_EQ(journal.Begin({}, {{claim.path, claim.read, claim.aside}}), 0);
      ASSERT_EQ(sysio::ClaimInput(&claim).what, sysio::Claimed::kClaimed);
      EXPECT_FALSE(FileExists(dir / "in.txt"));
      if (kill != Kill::kBeforeCommit) {
        commandrun::JournalInput rec{claim.path, claim.read, true, claim.entryCtimeNs};
        ASSERT_EQ(journal.Commit({rec}), 0);
      }
    }  // killed: the journal stays
    if (kill == Kill::kAfterCommitWrittenSince) {
      FILE* f = fopen((dir / claim.aside).c_str(), "a");
      ASSERT_NE(f, nullptr);
      fputs(" more", f);
      ASSERT_EQ(fclose(f), 0);
    }
    std::vector<std::string> notes;
    journals.Recover(&notes);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_TRUE(journals.Journals().empty());
    switch (kill) {
      case Kill::kBeforeCommit:
        EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"in.txt"});
        EXPECT_EQ(notes[0], "Put back under its name the input of a killed run whose outputs were undone: " + in.path);
        break;
      case Kill::kAfterCommit:
        EXPECT_TRUE(ListDir(dir.path()).empty());
        EXPECT_EQ(notes[0], "Removed the input of a killed run whose outputs were placed: " + in.path);
        break;
      case Kill::kAfterCommitWrittenSince:
        EXPECT_EQ(ReadFile(dir / "in.txt"), "one more");
        EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"in.txt"});
        EXPECT_NE(notes[0].find("written to since its run"), std::string::npos) << notes[0];
        break;
    }
  }
}

}  // namespace
