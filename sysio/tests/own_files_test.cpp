// The server's own files as a card would meet them: by identity (a hard
// link, another spelling), by name once replaced (an editor's rename over
// a map), by a bookkeeping name, and anywhere in the journal folder; an
// input a watch reads at each run and an unrelated file are no one's own.
#include "sysio/logopen.h"
#include "sysio/own_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "tests/support/testenv.h"

namespace {

using qrx::test::TempDir;
using qrx::test::WriteFile;

std::string ProblemAt(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "no file " + path;
  return sysio::OwnFileProblem(st, path);
}

TEST(OwnFiles, KnownByIdentityNameBookkeepingAndJournalFolder) {
  TempDir home("ownfiles");
  WriteFile(home / "map.qmc", "map\n");
  WriteFile(home / "lookup.txt", "lookup\n");
  WriteFile(home / "other.txt", "other\n");
  sysio::NoteServerFile(home / "map.qmc", "map of watch 1");
  sysio::NoteWatchInputFile(home / "lookup.txt", "input of watch 1");
  sysio::NoteKeptFolder(home / "journals", "journal folder");
  sysio::GatherOwnFileIdentities();
  ASSERT_EQ(link((home / "map.qmc").c_str(), (home / "link.qmc").c_str()), 0);
  qrx::test::MakeDirs(home / "sub");
  qrx::test::MakeDirs(home / "journals");
  WriteFile(home / "journals/x.txt", "x\n");
  WriteFile(home / ".qrxsomething", "x\n");
  const std::string map = "it is the server's own map of watch 1 " + (home / "map.qmc");
  struct Case {
    std::string path;
    std::string problem;
  } const cases[] = {
      {home / "map.qmc", map},
      {home / "./sub/../map.qmc", map},
      {home / "link.qmc", map},
      {home / "journals/x.txt", "it lies in the server's own journal folder " + (home / "journals") +
                                    ", which holds its bookkeeping alone"},
      {home / ".qrxsomething", "the name .qrxsomething is kept for the server's own bookkeeping"},
      {home / "lookup.txt", ""},
      {home / "other.txt", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ProblemAt(c.path), c.problem) << c.path;
  // An editor writes a new file and renames it over the map: a new inode
  // under the map's name is still the map.
  WriteFile(home / "map.new", "map, edited\n");
  ASSERT_EQ(rename((home / "map.new").c_str(), (home / "map.qmc").c_str()), 0);
  EXPECT_EQ(ProblemAt(home / "map.qmc"), map);
  // A file noted once the configuration is loaded (a RUN sub-map) is known
  // at once.
  WriteFile(home / "sub.qmc", "sub\n");
  sysio::NoteServerFile(home / "sub.qmc", "RUN sub-map");
  ASSERT_EQ(link((home / "sub.qmc").c_str(), (home / "sublink").c_str()), 0);
  EXPECT_EQ(ProblemAt(home / "sublink"), "it is the server's own RUN sub-map " + (home / "sub.qmc"));
  // A watch's input that a run then loads as a map is read by the server
  // itself: no card takes it from then on, the watch's card included.
  sysio::NoteServerFile(home / "lookup.txt", "RUN sub-map");
  EXPECT_EQ(ProblemAt(home / "lookup.txt"), "it is the server's own RUN sub-map " + (home / "lookup.txt"));
  EXPECT_EQ(sysio::KeptFolderProblem(home / "journals/new.txt"),
            "it lies in the server's own journal folder " + (home / "journals") + ", which holds its bookkeeping alone");
  EXPECT_EQ(sysio::KeptFolderProblem(home / "journalsx/new.txt"), "");
}

// A map compiled anew is renamed over the old one: the old map's inode,
// kept at another name (or given to another file once freed), is no
// longer the server's. Once its next run notes the map again, a hard link
// of the new map is the map.
TEST(OwnFiles, AFileIsKnownByWhatItsNameHoldsNow) {
  TempDir home("ownfiles");
  WriteFile(home / "map.qmc", "map\n");
  sysio::NoteServerFile(home / "map.qmc", "map of watch 1");
  sysio::GatherOwnFileIdentities();
  ASSERT_EQ(link((home / "map.qmc").c_str(), (home / "old.qmc").c_str()), 0);
  const std::string map = "it is the server's own map of watch 1 " + (home / "map.qmc");
  EXPECT_EQ(ProblemAt(home / "old.qmc"), map);
  WriteFile(home / "map.new", "map, compiled anew\n");
  ASSERT_EQ(rename((home / "map.new").c_str(), (home / "map.qmc").c_str()), 0);
  EXPECT_EQ(ProblemAt(home / "old.qmc"), "");
  // The note tells whether the name stood (a run takes it for its look at
  // the map's folder).
  EXPECT_TRUE(sysio::NoteServerFile(home / "map.qmc", "map of watch 1"));
  ASSERT_EQ(link((home / "map.qmc").c_str(), (home / "new.qmc").c_str()), 0);
  EXPECT_EQ(ProblemAt(home / "new.qmc"), map);
  EXPECT_EQ(ProblemAt(home / "old.qmc"), "");
  // A removed map leaves its inode to no one's file.
  ASSERT_EQ(unlink((home / "map.qmc").c_str()), 0);
  EXPECT_EQ(ProblemAt(home / "new.qmc"), "");
  EXPECT_FALSE(sysio::NoteServerFile(home / "map.qmc", "map of watch 1"));
  EXPECT_EQ(ProblemAt(home / "new.qmc"), "") << "noted while gone: known by no identity";
}

}  // namespace
