// RunMap end to end through the stand-in engine: a command string with echo
// data in and echoed output back, file cards through their shadows, the
// files each OnSuccess, OnFailure and backup setting leaves (a table per
// side), results and messages, warning rules, the record checks and the
// clean-up mends (an output that cannot be moved into place or synced to
// disk fails the run, and its shadow goes; a backup never empties its own
// card's file).
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/statuscodes.h"
#include "runtime/commandrun/cardoverrides.h"
#include "runtime/commandrun/foldersync.h"
#include "runtime/commandrun/rundriver.h"
#include "sysio/placement.h"
#include "tests/support/runmap/runmap_fixture.h"
#include "tests/support/testenv.h"

using qrx::test::FileExists;
using qrx::test::MakeDirs;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WriteFile;

namespace {

class RunMapTest : public qrx::test::RunMapFixture {
 protected:
  static std::string Message(int code) {
    char text[100] = "";
    GetMessage(code, text);
    return text;
  }

  int TmpFilesIn(const std::string& dir) {
    int n = 0;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) n += std::strstr(e->d_name, ".tmp") != nullptr;
      closedir(d);
    }
    return n;
  }
};

TEST_F(RunMapTest, EchoDataInUpperCasedEchoOutBackWithItsSize) {
  // The map's own cards are files: the overrides make them echo cards.
  std::string map = Map("up", "input\n  type file\n  resource none.txt\nend\n"
                               "output\n  type file\n  resource out.txt\n  rule upper(in(1))\nend\n");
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

TEST_F(RunMapTest, ShadowThatCannotBeMovedFailsTheRunAndGoes) {
  WriteFile(dir_ / "in.txt", "data");
  MakeDirs(dir_ / "out.txt");   // a directory where the output should go
  WriteFile(dir_ / "out.txt/x", "keeps the directory non-empty");
  std::string map = Map("blocked", "input\n  type file\n  resource in.txt\nend\n"
                                    "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n");
  Result r = Run(map);
  EXPECT_EQ(r.code, 76);
  EXPECT_EQ(TmpFilesIn(dir_.path()), 0) << "a failed run leaves no shadow beside its target";
  EXPECT_EQ(ReadFile(dir_ / "in.txt"), "data");
}

int FailingFolderSync(const std::string&) { return EIO; }

// The output's folder cannot be synced after the rename: the output is not
// known to survive a crash, so the run fails rather than report success.
TEST_F(RunMapTest, AFolderSyncThatFailsFailsTheRun) {
  WriteFile(dir_ / "in.txt", "data");
  std::string map = Map("unsynced", "input\n  type file\n  resource in.txt\nend\n"
                                     "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n");
  commandrun::SetFolderSyncForTest(&FailingFolderSync);
  Result r = Run(map);
  commandrun::SetFolderSyncForTest(nullptr);
  EXPECT_EQ(r.code, 76);
  EXPECT_EQ(TmpFilesIn(dir_.path()), 0);
  EXPECT_EQ(ReadFile(dir_ / "in.txt"), "data");
}

// Swaps the output's shadow for another name of `gSwapIn` at the end of the
// burst: after the writer closed it, before the run places it (as another
// user who may write the folder could).
std::string gSwapDir, gSwapIn;
int gSwaps = 0;
int (*gCleanupBefore)(MAPSTORUN*, TavrIO*, int, int, int) = nullptr;  // the slot put back after the case

int SwappingCleanup(MAPSTORUN* m, TavrIO* io, int code, int final, int card) {
  if (final == 0 && card == -1 && !gSwapDir.empty())
    if (DIR* d = opendir(gSwapDir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (fnmatch("*.tmp", e->d_name, 0) != 0) continue;
        const std::string planted = gSwapDir + "/planted";
        if (link(gSwapIn.c_str(), planted.c_str()) == 0 &&
            rename(planted.c_str(), (gSwapDir + "/" + e->d_name).c_str()) == 0)
          ++gSwaps;
      }
      closedir(d);
    }
  return DoCleanup(m, io, code, final, card);
}

// What a run placed is known by the descriptor it wrote it through: a
// file put at the shadow's name after the write (here another name of a
// log) is neither placed nor noted as the run's output, and the log stays
// one the server may open.
TEST_F(RunMapTest, AFileSwappedInAtTheShadowsNameIsNeverNotedAsTheRunsOutput) {
  WriteFile(dir_ / "in.txt", "data");
  WriteFile(dir_ / "audit.log", "the server's log\n");
  std::string map = Map("swapped", "input\n  type file\n  resource in.txt\nend\n"
                                    "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n");
  gCleanupBefore = GetMapRunServices()->DoCleanup;
  EditMapRunServices([](MapRunServices* s, void*) { s->DoCleanup = SwappingCleanup; }, nullptr);
  gSwapDir = dir_.path();
  gSwapIn = dir_ / "audit.log";
  Result r = Run(map);
  gSwapDir.clear();
  EditMapRunServices([](MapRunServices* s, void*) { s->DoCleanup = gCleanupBefore ? gCleanupBefore : DoCleanup; },
                     nullptr);
  ASSERT_EQ(gSwaps, 1) << "the shadow was swapped once, between the write and the placement";
  EXPECT_EQ(r.code, 76) << r.message;
  EXPECT_FALSE(FileExists(dir_ / "out.txt"));
  EXPECT_EQ(ReadFile(dir_ / "in.txt"), "data");
  sysio::Placing how;
  how.kind = "audit log";
  EXPECT_EQ(sysio::PlacementProblemOf(dir_ / "audit.log", how), "");
  EXPECT_EQ(ReadFile(dir_ / "audit.log"), "the server's log\n");
}

// Takes the shadow's place with a new file that has its device and inode
// where the file system lets it (a freed inode number is often handed to
// the next new file): once the writer closed the shadow, before the
// placement takes it, the shadow's name is removed and files are made until
// one gets the number, and that one is put at the name (as another user who
// may write the folder could).
int gReuses = 0;
bool gReusedNumber = false;

void ReuseTheShadowsNumber(sysio::PlaceWindow when, int folder, const char* name) {
  if (when != sysio::PlaceWindow::kWritten || gReuses > 0) return;
  struct stat was {};
  if (fstatat(folder, name, &was, AT_SYMLINK_NOFOLLOW) != 0 || unlinkat(folder, name, 0) != 0) return;
  const std::string planted = "planted where the shadow was\n";
  for (int i = 0; i < 200 && gReuses == 0; ++i) {
    const std::string made = "planted" + std::to_string(i);
    const int fd = openat(folder, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    struct stat now {};
    const bool written = write(fd, planted.data(), planted.size()) == static_cast<ssize_t>(planted.size());
    gReusedNumber = fstat(fd, &now) == 0 && now.st_ino == was.st_ino && now.st_dev == was.st_dev;
    (void)close(fd);
    if (written && (gReusedNumber || i == 199)) gReuses += renameat(folder, made.c_str(), folder, name) == 0;
  }
}

// The writer's descriptor is kept until the placement: while it is open no
// other file can take the shadow's device and inode, so a file put at the
// shadow's name after the writer closed it is never placed, whatever number
// the file system gives it.
TEST_F(RunMapTest, AFileMadeAtTheShadowsNameAfterItsWriterClosedIsNeverPlaced) {
  WriteFile(dir_ / "in.txt", "data");
  std::string map = Map("reused", "input\n  type file\n  resource in.txt\nend\n"
                                   "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n");
  gReuses = 0;
  gReusedNumber = false;
  sysio::SetPlaceWindowForTest(&ReuseTheShadowsNumber);
  Result r = Run(map);
  sysio::SetPlaceWindowForTest(nullptr);
  ASSERT_EQ(gReuses, 1) << "the shadow's name was taken once, between its writer's close and its placement";
  EXPECT_FALSE(gReusedNumber) << "the shadow's inode stays the written file's while the run holds it";
  EXPECT_EQ(r.code, 76) << r.message;
  EXPECT_FALSE(FileExists(dir_ / "out.txt")) << ReadFile(dir_ / "out.txt");
  EXPECT_EQ(ReadFile(dir_ / "in.txt"), "data");
}

// Puts another name of `gSwapIn` at the output's name right after the run
// placed it there, once (as another user who may write the folder could).
int gAfterPlaced = 0;

void SwapAfterPlaced(sysio::PlaceWindow when, int folder, const char* name) {
  if (when != sysio::PlaceWindow::kPlaced || std::strcmp(name, "out.txt") != 0 || gAfterPlaced > 0) return;
  if (linkat(AT_FDCWD, gSwapIn.c_str(), folder, "planted", 0) == 0 &&
      renameat(folder, "planted", folder, name) == 0)
    ++gAfterPlaced;
}

// What a run placed is noted by the descriptor its writer wrote through,
// never by its name looked at again: a log put at the output's name right
// after the placement is not taken for the run's output, and stays the
// server's to open.
TEST_F(RunMapTest, AFileAtTheOutputsNameAfterItWasPlacedIsNeverNotedAsTheRunsOutput) {
  WriteFile(dir_ / "in.txt", "data");
  WriteFile(dir_ / "audit.log", "the server's log\n");
  std::string map = Map("afterplaced", "input\n  type file\n  resource in.txt\nend\n"
                                        "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n");
  gSwapIn = dir_ / "audit.log";
  gAfterPlaced = 0;
  sysio::SetPlaceWindowForTest(&SwapAfterPlaced);
  Result r = Run(map);
  sysio::SetPlaceWindowForTest(nullptr);
  ASSERT_EQ(gAfterPlaced, 1) << "the output's name was taken once, right after the placement";
  EXPECT_EQ(r.code, 0) << r.message;
  sysio::Placing how;
  how.kind = "audit log";
  EXPECT_EQ(sysio::PlacementProblemOf(dir_ / "audit.log", how), "");
  EXPECT_EQ(ReadFile(dir_ / "audit.log"), "the server's log\n");
}

// Swaps every shadow in the placement's folder for another name of
// `gSecret` (a file the server's user alone may read), once, when the
// placement of an output by its descriptor begins: after the run looked at
// its shadows, before a rename or copy (as a second server of the same user,
// or another user where hard links to others' files are allowed, could).
std::string gSecret;
int gSecretSwaps = 0;

void SwapShadowsForTheSecret(sysio::PlaceWindow when, int folder, const char*) {
  if (when != sysio::PlaceWindow::kLooked || gSecretSwaps > 0) return;
  const int listed = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* d = listed >= 0 ? fdopendir(listed) : nullptr;
  if (d == nullptr) return;
  std::vector<std::string> shadows;
  while (dirent* e = readdir(d))
    if (fnmatch("*.tmp", e->d_name, 0) == 0) shadows.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : shadows)
    if (linkat(AT_FDCWD, gSecret.c_str(), folder, "planted", 0) == 0 &&
        renameat(folder, "planted", folder, name.c_str()) == 0)
      ++gSecretSwaps;
}

// A run's outputs are placed from the descriptors their shadows were
// written through: a shadow swapped for another file once the placement
// looked at it is neither renamed over the target nor copied into it, and
// the run fails with its input kept. A replaced target keeps what it held;
// an appended file the run would make is not made.
TEST_F(RunMapTest, AShadowSwappedAfterThePlacementsLookIsNeverPlaced) {
  const char kSecret[] = "only the server's user may read this\n";
  struct Case {
    const char* what;
    const char* outputs;
    const char* before;  // the target before the run, or null
  } cases[] = {
      {"replaced", "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n", "old\n"},
      {"appended twice to a file the run makes",
       "output\n  type file\n  resource out.txt\n  append yes\n  rule in(1)\nend\n"
       "output\n  type file\n  resource out.txt\n  append yes\n  rule in(1)\nend\n",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dir = dir_ / (std::string("swap_") + (c.before ? "replaced" : "appended"));
    MakeDirs(dir);
    WriteFile(dir + "/in.txt", "data");
    if (c.before != nullptr) WriteFile(dir + "/out.txt", c.before);
    gSecret = dir_ / "secret";
    WriteFile(gSecret, kSecret);
    ASSERT_EQ(chmod(gSecret.c_str(), 0600), 0);
    gSecretSwaps = 0;
    // The map lies in the outputs' folder: its cards name files there.
    WriteFile(dir + "/swap.qmc", std::string("QRXMAP 1\ninput\n  type file\n  resource in.txt\nend\n") + c.outputs);
    const std::string map = dir + "/swap";
    sysio::SetPlaceWindowForTest(&SwapShadowsForTheSecret);
    Result r = Run(map);
    sysio::SetPlaceWindowForTest(nullptr);
    ASSERT_GE(gSecretSwaps, 1) << "the shadows were swapped in the window";
    EXPECT_EQ(r.code, 76) << r.message;
    EXPECT_EQ(ReadFile(dir + "/in.txt"), "data") << "the input is kept";
    const std::string out = ReadFile(dir + "/out.txt");
    EXPECT_EQ(out.find("only the server's user"), std::string::npos) << out;
    if (c.before != nullptr) {
      EXPECT_EQ(out, c.before);
    } else {
      EXPECT_FALSE(FileExists(dir + "/out.txt"));
    }
    EXPECT_EQ(ReadFile(gSecret), kSecret);
  }
}

// An event server's hooks, recorded in the order the run calls them. The
// start hook makes the run an instance's own and numbers the outputs, as the
// event server's journal does.
std::vector<std::string> gHookCalls;
char gInstance;

void HookStarted(MAPSTORUN* m) {
  gHookCalls.push_back("start");
  m->lpThreadParam = reinterpret_cast<THREADPARAM*>(&gInstance);
  for (uint32_t i = 0; i < m->optBlock.dwCardCount; ++i) m->lpCardRun[i].wJournalId = static_cast<uint16_t>(10 + i);
}
void HookEnded(MAPSTORUN*) { gHookCalls.push_back("end"); }
void HookStatus(THREADPARAM* tp, int status, uint16_t index) {
  EXPECT_EQ(tp, reinterpret_cast<THREADPARAM*>(&gInstance));
  gHookCalls.push_back("card " + std::to_string(index) + " status " + std::to_string(status));
}

// A run tells the hooks its start once the shadows exist, each output's
// status around its shadow's rename, and its end; a rename that fails is
// never reported as done.
TEST_F(RunMapTest, EventServerHooksSeeStartRenamesAndEnd) {
  const MapRunServices before = *GetMapRunServices();  // put back at the end for later cases
  MapRunServices hooks = before;
  hooks.RunStarted = HookStarted;
  hooks.RunEnded = HookEnded;
  hooks.OutputStatus = HookStatus;
  SetMapRunServices(&hooks);
  struct Case {
    const char* name;
    bool blocked;  // a directory where the output should go
    std::vector<std::string> calls;
  } cases[] = {
      {"moved", false, {"start", "card 11 status 5", "card 11 status 6", "end"}},
      {"blocked", true, {"start", "card 11 status 5", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gHookCalls.clear();
    std::string dir = dir_ / c.name;
    MakeDirs(dir);
    WriteFile(dir + "/in.txt", "data");
    if (c.blocked) {
      MakeDirs(dir + "/out.txt");
      WriteFile(dir + "/out.txt/x", "keeps the directory non-empty");
    }
    WriteFile(dir + "/m.qmc", "QRXMAP 1\ninput\n  type file\n  resource in.txt\nend\n"
                              "output\n  type file\n  resource out.txt\n  rule upper(in(1))\nend\n");
    Result r = Run(dir + "/m");
    EXPECT_EQ(r.code, c.blocked ? 76 : 0) << r.message;
    EXPECT_EQ(gHookCalls, c.calls);
  }
  // A run that stops before its engine starts owes no end.
  gHookCalls.clear();
  Run(dir_ / "missing");
  EXPECT_TRUE(gHookCalls.empty());
  SetMapRunServices(&before);
}

// One run of a map in a directory of its own: the files before, the map's
// cards, the command options, and what the directory must hold afterwards
// (kAbsent: no such file; a name with '*' must match exactly one file).
const char* const kAbsent = "<absent>";
using Files = std::vector<std::pair<std::string, std::string>>;
struct ActionRow {
  const char* name;
  Files before;
  std::string cards;
  std::string options;
  int code;
  Files after;
};

std::string EchoToFile(const std::string& settings, const std::string& rule) {
  return "input\n  type echo\nend\noutput\n  type file\n  resource out.txt\n" + settings +
         "  rule " + rule + "\nend\n";
}

std::string FileToEcho(const std::string& settings, const std::string& rule) {
  return "input\n  type file\n  resource in.txt\n" + settings +
         "end\noutput\n  type echo\n  rule " + rule + "\nend\n";
}

const std::string kBackupAlways = "  backup yes\n  backup_always yes\n  backup_path out.bak\n";
const std::string kBackupOnError = "  backup yes\n  backup_path out.bak\n";

// Output cards: OnSuccess, OnFailure and backups settle the target, its
// shadow and the backup file.
const ActionRow kOutputRows[] = {
    {"create", {}, EchoToFile("", "in(1)"), "-IE1 new", 0, {{"out.txt", "new"}}},
    // !Create: nothing is written, and a file of the target's name goes.
    {"not_create", {{"out.txt", "old"}}, EchoToFile("  onsuccess nocreate\n", "in(1)"),
     "-IE1 new", 0, {{"out.txt", kAbsent}}},
    {"oncontent_full", {}, EchoToFile("  onsuccess oncontent\n", "in(1)"), "-IE1 new", 0,
     {{"out.txt", "new"}}},
    // An empty CreateOnContent output is not created, and the input of the
    // same name is deleted with it.
    {"oncontent_empty", {{"same.txt", ""}},
     "input\n  type file\n  resource same.txt\nend\noutput\n  type file\n  resource same.txt\n"
     "  onsuccess oncontent\n  rule in(1)\nend\n", "", 0, {{"same.txt", kAbsent}}},
    {"append", {{"out.txt", "old\n"}}, EchoToFile("  append yes\n", "in(1)"), "-IE1 new", 0,
     {{"out.txt", "old\nnew"}}},
    {"rollback", {{"out.txt", "before"}}, EchoToFile("  onfailure rollback\n", "fail(12)"),
     "-IE1 x", 12, {{"out.txt", "before"}}},
    {"commit", {}, EchoToFile("  onfailure commit\n", "fail(12)"), "-IE1 x", 12,
     {{"out.txt", ""}}},
    {"backup_always_replaces", {{"out.bak", "stale"}}, EchoToFile(kBackupAlways, "in(1)"),
     "-IE1 new", 0, {{"out.txt", "new"}, {"out.bak", "new"}}},
    {"backup_always_appends", {{"out.bak", "old|"}},
     EchoToFile(kBackupAlways + "  backup_append yes\n", "in(1)"), "-IE1 new", 0,
     {{"out.txt", "new"}, {"out.bak", "old|new"}}},
    {"backup_on_error_not_on_success", {}, EchoToFile(kBackupOnError, "in(1)"), "-IE1 new", 0,
     {{"out.txt", "new"}, {"out.bak", kAbsent}}},
    // The backup of a rolled-back output holds what the failed run wrote
    // (nothing), never the older target's text.
    {"backup_on_error_of_rollback", {{"out.txt", "before"}},
     EchoToFile("  onfailure rollback\n" + kBackupOnError, "fail(12)"), "-IE1 x", 12,
     {{"out.txt", "before"}, {"out.bak", ""}}},
    {"backup_on_error_of_commit", {},
     EchoToFile("  onfailure commit\n" + kBackupOnError, "fail(12)"), "-IE1 x", 12,
     {{"out.txt", ""}, {"out.bak", ""}}},
    {"override_backup_in_subdirectory", {{"sub/.keep", ""}}, EchoToFile("", "in(1)"),
     "-IE1 new -OF1K'sub/o.bak' .", 0, {{"out.txt", "new"}, {"sub/o.bak", "new"}}},
    {"override_backup_generated_name", {}, EchoToFile("", "in(1)"), "-IE1 new -OF1Ku .", 0,
     {{"out.txt", "new"}, {"Tav_map*.O1.bak", "new"}}},
    {"override_backup_on_error_only", {}, EchoToFile("", "in(1)"),
     "-IE1 new -OF1K1'o.bak' .", 0, {{"out.txt", "new"}, {"o.bak", kAbsent}}},
    // A backup aimed at the target itself would empty it: it is refused.
    {"backup_onto_its_own_target", {}, EchoToFile("", "in(1)"),
     "-IE1 new -OF1K'out.txt' .", 0, {{"out.txt", "new"}}},
};

// Input cards: Keep and Delete with backups of the input.
const ActionRow kInputRows[] = {
    {"keep_backup_always", {{"in.txt", "abc"}},
     FileToEcho("  backup yes\n  backup_always yes\n  backup_path in.bak\n", "in(1)"), "", 0,
     {{"in.txt", "abc"}, {"in.bak", "abc"}}},
    {"delete_backup_always", {{"in.txt", "abc"}},
     FileToEcho("  onsuccess delete\n  backup yes\n  backup_always yes\n  backup_path in.bak\n",
                "in(1)"),
     "", 0, {{"in.txt", kAbsent}, {"in.bak", "abc"}}},
    {"delete_rolled_back_backup_on_error", {{"in.txt", "abc"}},
     FileToEcho("  onsuccess delete\n  onfailure rollback\n  backup yes\n  backup_path in.bak\n", "fail(12)"), "",
     12,
     {{"in.txt", "abc"}, {"in.bak", "abc"}}},
    {"override_backup_appends", {{"in.txt", "abc"}, {"in.bak", "1:"}},
     FileToEcho("", "in(1)"), "-IF1K+'in.bak' .", 0, {{"in.txt", "abc"}, {"in.bak", "1:abc"}}},
};

class CardActions : public RunMapTest {
 protected:
  // Runs the row's map in dir/<row> (no cards: no map file); every
  // expectation is checked.
  void Check(const ActionRow& row) {
    SCOPED_TRACE(row.name);
    std::string dir = dir_ / row.name;
    MakeDirs(dir);
    for (const auto& [name, data] : row.before) {
      std::string path = dir + "/" + name;
      MakeDirs(path.substr(0, path.rfind('/')));
      WriteFile(path, data);
    }
    if (!row.cards.empty()) WriteFile(dir + "/map.qmc", "QRXMAP 1\n" + row.cards);  // none: no map
    Result r = Run(dir + "/map " + row.options);
    EXPECT_EQ(r.code, row.code) << r.message;
    for (const auto& [name, want] : row.after) {
      std::string path = name.find('*') == std::string::npos ? dir + "/" + name : Match(dir, name);
      if (want == kAbsent) {
        EXPECT_FALSE(FileExists(path)) << name;
      } else {
        EXPECT_TRUE(FileExists(path)) << name;
        EXPECT_EQ(ReadFile(path), want) << name;
      }
    }
    EXPECT_EQ(TmpFilesIn(dir), 0) << "no shadow is left behind";
    EXPECT_EQ(Strays(dir, row), "") << "no file the row does not name is left";
  }

  // The entries of dir that are neither the map, a map's plain work files
  // (kept for the map's next run), nor named by the row (the first part of
  // a name in a folder names the folder), blank-separated.
  static std::string Strays(const std::string& dir, const ActionRow& row) {
    auto named = [&](const std::string& entry) {
      if (entry == "." || entry == ".." || entry == "map.qmc") return true;
      if (fnmatch("*.[IO][0-9][0-9A-Z]", entry.c_str(), 0) == 0) return true;
      for (const Files* files : {&row.before, &row.after})
        for (const auto& [name, data] : *files)
          if (name.substr(0, name.find('/')) == entry || fnmatch(name.c_str(), entry.c_str(), 0) == 0) return true;
      return false;
    };
    std::string strays;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (!named(e->d_name)) strays += std::string(e->d_name) + " ";
      closedir(d);
    }
    return strays;
  }

  // The one file of dir matching pattern, or "" when none or several do.
  static std::string Match(const std::string& dir, const std::string& pattern) {
    std::vector<std::string> found;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d))
        if (fnmatch(pattern.c_str(), e->d_name, 0) == 0) found.push_back(dir + "/" + e->d_name);
      closedir(d);
    }
    return found.size() == 1 ? found[0] : "";
  }
};

TEST_F(CardActions, OutputCardsSettleTargetShadowAndBackup) {
  for (const ActionRow& row : kOutputRows) Check(row);
}

// A unique backup's name is the run's (its marker and number), known
// beforehand to anyone who may write the folder. Another user's file there
// stays theirs; the backup goes beside it under that name with a fresh part.
TEST_F(CardActions, AUniqueBackupWhoseNameIsTakenGoesUnderAFreshOne) {
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  const std::string dir = dir_ / "backup_name_taken";
  MakeDirs(dir);
  WriteFile(dir + "/map.qmc", "QRXMAP 1\n" + EchoToFile("", "in(1)"));
  // The run marker is set by the process's first run: one run without a
  // backup first, so that the name below is the one the next run uses.
  ASSERT_EQ(Run(dir + "/map -IE1 first").code, 0);
  const std::string stem = std::string("Tav_map") + szPIDandTIME + std::to_string(uUniqueFile + 1) + ".O1";
  const std::string taken = dir + "/" + stem + ".bak";
  WriteFile(taken, "theirs");
  ASSERT_EQ(chown(taken.c_str(), 65534, 65534), 0);
  const Result r = Run(dir + "/map -IE1 new -OF1Ku .");
  EXPECT_EQ(r.code, 0) << r.message;
  EXPECT_EQ(ReadFile(dir + "/out.txt"), "new");
  EXPECT_EQ(ReadFile(taken), "theirs");
  const std::string fresh = Match(dir, stem + "_*.bak");
  ASSERT_FALSE(fresh.empty()) << "one backup under a fresh name";
  EXPECT_EQ(ReadFile(fresh), "new");
}

// A backup that failed switched itself off for the run; the card settings
// of the audit still show the backup that was asked for.
TEST_F(CardActions, FailedBackupStillShowsInTheCardSettings) {
  std::string map = Map("selfbak", EchoToFile("", "in(1)"));
  ASSERT_EQ(Run(map + " -IE1 new -OF1K'out.txt' . -AEC").code, 0);
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), "new");
  std::string log = ReadFile(dir_ / "selfbak.log");
  EXPECT_NE(log.find("<Backup switch=\"ON\"   when=\"Always\"   action=\"Create\">\n"
                     "      <Path>" + (dir_ / "out.txt") + "</Path>"),
            std::string::npos)
      << log;
}

TEST_F(CardActions, InputCardsKeepOrDeleteAndBackUp) {
  for (const ActionRow& row : kInputRows) Check(row);
}

// What a card override of the command string does to the files of a run, a
// row per behaviour: the override's name, its modifiers and what a refused
// override leaves alone. The parser's own tests show the record each option
// makes; these show what the run then reads, writes, keeps and deletes.
const std::string kTwoInputsToFile =
    "input\n  type echo\nend\ninput\n  type echo\nend\n"
    "output\n  type file\n  resource out.txt\n  rule in(2)\nend\n";
const std::string kFileToFile =
    "input\n  type file\n  resource in.txt\nend\n"
    "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n";
const ActionRow kOverrideRows[] = {
    {"output_name_replaced", {}, EchoToFile("", "in(1)"), "-IE1 new -OF1 other.txt", 0,
     {{"other.txt", "new"}, {"out.txt", kAbsent}}},
    // Output card 1 of a map with two inputs is the map's third card.
    {"output_number_counts_outputs_only", {}, kTwoInputsToFile, "-IE1 a -IE2 b -OF1 o1.txt", 0,
     {{"o1.txt", "b"}, {"out.txt", kAbsent}}},
    {"input_name_replaced", {{"in.txt", "own"}, {"alt.txt", "alt"}}, kFileToFile, "-IF1 alt.txt", 0,
     {{"in.txt", "own"}, {"alt.txt", "alt"}, {"out.txt", "alt"}}},
    // "." and a following option keep the map's own name; the settings apply.
    {"dot_keeps_the_name", {{"out.txt", "old"}}, EchoToFile("", "in(1)"), "-IE1 new -OF1X .", 0,
     {{"out.txt", kAbsent}}},
    {"option_after_keeps_the_name", {}, EchoToFile("", "in(1)"), "-OF1 -IE1 new", 0,
     {{"out.txt", "new"}}},
    // X on an output is !Create, X0 CreateOnContent.
    {"x0_output_empty_not_created", {}, EchoToFile("", "in(1)"), "-IE1S0 -OF1X0 .", 0,
     {{"out.txt", kAbsent}}},
    {"x0_output_with_content_created", {}, EchoToFile("", "in(1)"), "-IE1 new -OF1X0 .", 0,
     {{"out.txt", "new"}}},
    {"not_x_creates_despite_the_map", {}, EchoToFile("  onsuccess nocreate\n", "in(1)"),
     "-IE1 new -OF1!X .", 0, {{"out.txt", "new"}}},
    // X on an input deletes it after a good run, X0 only when it is empty.
    {"x_input_deleted", {{"in.txt", "abc"}}, FileToEcho("", "in(1)"), "-IF1X . -OE1", 0,
     {{"in.txt", kAbsent}}},
    {"x0_input_with_content_kept", {{"in.txt", "abc"}}, FileToEcho("", "in(1)"), "-IF1X0 . -OE1", 0,
     {{"in.txt", "abc"}}},
    {"x0_input_empty_deleted", {{"in.txt", ""}}, FileToEcho("", "in(1)"), "-IF1X0 . -OE1", 0,
     {{"in.txt", kAbsent}}},
    {"not_x_keeps_the_maps_deleted_input", {{"in.txt", "abc"}}, FileToEcho("  onsuccess delete\n", "in(1)"),
     "-IF1!X . -OE1", 0, {{"in.txt", "abc"}}},
    // + appends, !+ replaces whatever the map says.
    {"plus_appends", {{"out.txt", "old|"}}, EchoToFile("", "in(1)"), "-IE1 new -OF1+ .", 0,
     {{"out.txt", "old|new"}}},
    {"not_plus_replaces", {{"out.txt", "old|"}}, EchoToFile("  append yes\n", "in(1)"),
     "-IE1 new -OF1!+ .", 0, {{"out.txt", "new"}}},
    // B rolls a failed run's output back, !B commits it.
    {"b_rolls_back_the_output", {{"out.txt", "before"}}, EchoToFile("  onfailure commit\n", "fail(12)"),
     "-IE1 x -OF1B .", 12, {{"out.txt", "before"}}},
    {"not_b_commits_the_output", {{"out.txt", "before"}}, EchoToFile("  onfailure rollback\n", "fail(12)"),
     "-IE1 x -OF1!B .", 12, {{"out.txt", ""}}},
    {"b_keeps_the_input_of_a_failed_run", {{"in.txt", "abc"}},
     FileToEcho("  onsuccess delete\n  onfailure commit\n", "fail(12)"), "-IF1B .", 12, {{"in.txt", "abc"}}},
    {"not_b_consumes_the_input_of_a_failed_run", {{"in.txt", "abc"}},
     FileToEcho("  onsuccess delete\n  onfailure rollback\n", "fail(12)"), "-IF1!B .", 12,
     {{"in.txt", kAbsent}}},
    // A retry count given without its interval takes the whole word: the X after it does nothing.
    {"r_without_interval_loses_what_follows", {}, EchoToFile("", "in(1)"), "-IE1 new -OF1R2X .", 0,
     {{"out.txt", "new"}}},
    {"r_with_interval_keeps_what_follows", {}, EchoToFile("", "in(1)"), "-IE1 new -OF1R2:0X .", 0,
     {{"out.txt", kAbsent}}},
    // K without a location and without u turns the map's backup off.
    {"k_alone_turns_the_backup_off", {}, EchoToFile(kBackupAlways, "in(1)"), "-IE1 new -OF1K .", 0,
     {{"out.txt", "new"}, {"out.bak", kAbsent}}},
    {"k1_backs_up_a_failed_run_only", {}, EchoToFile("  onfailure commit\n", "fail(12)"),
     "-IE1 x -OF1K1'o.bak' .", 12, {{"out.txt", ""}, {"o.bak", ""}}},
    // Sized echo data may hold blanks; the parse goes on after it.
    {"sized_echo_holds_blanks", {}, EchoToFile("", "in(1)"), "-IE1S3 a b -OF1 .", 0, {{"out.txt", "a b"}}},
    // A second echo item for one card does not take the card's place.
    {"first_echo_of_a_card_is_its_data", {}, EchoToFile("", "in(1)"), "-IE1 first -IE1 second", 0,
     {{"out.txt", "first"}}},
    // A warning without a fail rule settles the cards as a good run would.
    {"warning_settles_as_success", {{"out.txt", "before"}},
     EchoToFile("  onfailure rollback\n", "warn(14, in(1))"), "-IE1 new", 14, {{"out.txt", "new"}}},
    // A refused override runs nothing: the input and the target stay.
    {"refused_output_modifier_touches_nothing", {{"in.txt", "abc"}, {"out.txt", "old"}},
     kFileToFile, "-IF1X . -OF1W .", 68, {{"in.txt", "abc"}, {"out.txt", "old"}}},
    {"refused_input_card_zero_touches_nothing", {{"in.txt", "abc"}},
     FileToEcho("  onsuccess delete\n", "in(1)"), "-IF0 x.txt", 65, {{"in.txt", "abc"}}},
};

TEST_F(CardActions, CardOverridesSettleTheFilesTheySay) {
  for (const ActionRow& row : kOverrideRows) Check(row);
}

// What a run whose card cannot be opened leaves behind, a row per cause:
// its code, every other card's file as its OnFailure says (a rolled-back
// input stays, a committed one is consumed as after any failed run), the
// target as it was, and no shadow.
const std::string kDeletedInputToFile =
    "input\n  type file\n  resource in.txt\n  onsuccess delete\n  onfailure rollback\nend\n"
    "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n";
const ActionRow kFailedCardRows[] = {
    {"missing_input", {{"out.txt", "old"}}, kFileToFile, "", 12, {{"in.txt", kAbsent}, {"out.txt", "old"}}},
    {"input_is_a_folder", {{"in.txt/x", ""}, {"out.txt", "old"}}, kFileToFile, "", 12, {{"out.txt", "old"}}},
    {"output_folder_missing", {{"in.txt", "abc"}}, kDeletedInputToFile, "-OF1 no/such/out.txt", 9,
     {{"in.txt", "abc"}, {"no", kAbsent}}},
    {"output_folder_missing_commit", {{"in.txt", "abc"}}, kFileToFile, "-IF1X . -OF1 no/such/out.txt", 9,
     {{"in.txt", kAbsent}, {"no", kAbsent}}},
    {"second_input_missing", {{"in.txt", "abc"}, {"out.txt", "old"}},
     "input\n  type file\n  resource in.txt\n  onsuccess delete\n  onfailure rollback\nend\n"
     "input\n  type file\n  resource gone.txt\nend\n"
     "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n",
     "", 12, {{"in.txt", "abc"}, {"out.txt", "old"}}},
    {"missing_map", {{"in.txt", "abc"}}, "", "", 3, {{"in.txt", "abc"}}},
    {"dev_null_input_reads_empty", {}, kFileToFile, "-IF1 /dev/null", 0, {{"out.txt", ""}}},
};

TEST_F(CardActions, ACardThatCannotBeOpenedFailsItsRunAndTouchesNoOther) {
  for (const ActionRow& row : kFailedCardRows) Check(row);
}

// What a RUN sub-map's own file cards leave behind, a row per behaviour:
// the sub-map's folder names its files, its overrides reach its cards, and
// its outputs and inputs are settled by its own result.
std::string SubMap(const std::string& cards) { return "QRXMAP 1\n" + cards; }
std::string RunParent(const std::string& rule, const std::string& second = "") {
  return "input\n  type echo\nend\noutput\n  type echo\n  rule " + rule + "\nend\n" + second;
}
const std::string kSubEchoToFile = SubMap(EchoToFile("  onfailure rollback\n", "in(1)"));
const ActionRow kSubRunRows[] = {
    {"sub_output_placed", {{"sub.qmc", kSubEchoToFile}}, RunParent("run(\"sub\", \"\", in(1))"), "-IE1 data", 0,
     {{"out.txt", "data"}}},
    {"sub_in_a_folder_writes_there", {{"lib/sub.qmc", kSubEchoToFile}},
     RunParent("run(\"lib/sub\", \"\", in(1))"), "-IE1 data", 0, {{"lib/out.txt", "data"}, {"out.txt", kAbsent}}},
    {"sub_override_lies_in_its_folder", {{"lib/sub.qmc", kSubEchoToFile}},
     RunParent("run(\"lib/sub\", \"-OF1 o.txt\", in(1))"), "-IE1 data", 0,
     {{"lib/o.txt", "data"}, {"lib/out.txt", kAbsent}, {"o.txt", kAbsent}}},
    {"sub_input_consumed", {{"sub.qmc", SubMap(FileToEcho("  onsuccess delete\n  onfailure rollback\n", "in(1)"))},
                            {"in.txt", "abc"}},
     RunParent("run(\"sub\", \"-OE1\")"), "-IE1 x", 0, {{"in.txt", kAbsent}}},
    // The RUN's data is its sub-map's first input: that card's file is
    // never read, and so never consumed.
    {"sub_input_given_as_data_stays",
     {{"sub.qmc", SubMap(FileToEcho("  onsuccess delete\n", "in(1)"))}, {"in.txt", "abc"}},
     "input\n  type echo\nend\noutput\n  type file\n  resource out.txt\n  rule run(\"sub\", \"-OE1\", in(1))\nend\n",
     "-IE1 x", 0, {{"in.txt", "abc"}, {"out.txt", "x"}}},
    {"failed_sub_rolls_back", {{"sub.qmc", SubMap(EchoToFile("  onfailure rollback\n", "fail(12)"))},
                               {"out.txt", "before"}},
     RunParent("run(\"sub\", \"\", in(1))"), "-IE1 x", 30, {{"out.txt", "before"}}},
    {"failed_sub_keeps_its_input",
     {{"sub.qmc", SubMap(FileToEcho("  onsuccess delete\n  onfailure rollback\n", "fail(12)"))}, {"in.txt", "abc"}},
     RunParent("run(\"sub\", \"-OE1\")"), "-IE1 x", 30, {{"in.txt", "abc"}}},
    // Where the guide departs: a sub-map that ended well is settled with
    // the outermost map, so a parent that fails places none of its outputs
    // and consumes none of its inputs.
    {"failed_parent_drops_a_good_subs_output", {{"sub.qmc", kSubEchoToFile}, {"out.txt", "before"}},
     RunParent("run(\"sub\", \"\", in(1))", "output\n  type echo\n  rule fail(12)\nend\n"), "-IE1 data", 12,
     {{"out.txt", "before"}}},
    {"failed_parent_keeps_a_good_subs_input",
     {{"sub.qmc", SubMap(FileToEcho("  onsuccess delete\n", "in(1)"))}, {"in.txt", "abc"}},
     RunParent("run(\"sub\", \"-OE1\")", "output\n  type echo\n  rule fail(12)\nend\n"), "-IE1 x", 12,
     {{"in.txt", "abc"}}},
};

TEST_F(CardActions, ARunSubMapSettlesItsOwnFiles) {
  for (const ActionRow& row : kSubRunRows) Check(row);
}

// A backup whose name the placement refuses is left out and the run goes
// on; the file and the reason are said on standard error, and what stands
// at the name is left as it was.
TEST_F(RunMapTest, ARefusedBackupIsNamedOnStandardErrorAndLeftAsItWas) {
  WriteFile(dir_ / "in.txt", "data");
  WriteFile(dir_ / "elsewhere.txt", "elsewhere");
  ASSERT_EQ(symlink((dir_ / "elsewhere.txt").c_str(), (dir_ / "link.bak").c_str()), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo.bak").c_str(), 0600), 0);
  WriteFile(dir_ / "open.bak", "operator");
  ASSERT_EQ(chmod((dir_ / "open.bak").c_str(), 0666), 0);
  const std::string map = Map("bak", "input\n  type file\n  resource in.txt\nend\n"
                                     "output\n  type file\n  resource out.txt\n  rule in(1)\nend\n");
  const struct Row {
    const char* name;
    const char* reason;
  } rows[] = {
      {"link.bak", "link"},
      {"fifo.bak", "named pipe"},
      {"open.bak", "other users may write it"},
      {"bak.qmc", "own map"},
      {"in.txt", "it is the input of a run"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = dir_ / row.name;
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    const std::string content = S_ISREG(before.st_mode) ? ReadFile(path) : "";
    testing::internal::CaptureStderr();
    const Result r = Run(map + " -OF1K'" + row.name + "' .");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.code, 0) << r.message;
    EXPECT_EQ(ReadFile(dir_ / "out.txt"), "data");
    const size_t at = err.find("backup file '" + path + "' not");
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_NE(err.find(row.reason, at), std::string::npos) << err;
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(ReadFile(path), content);
    }
  }
  EXPECT_EQ(ReadFile(dir_ / "elsewhere.txt"), "elsewhere");
}

// After a failed run an input is settled by its OnFailure setting: Commit
// consumes it as a success would, Rollback keeps it.
TEST_F(RunMapTest, FailedRunsConsumeCommitInputsAndKeepRollbackInputs) {
  auto failing = [&](const std::string& name, const std::string& onFailure) {
    return Map(name, "input\n  type file\n  resource in.txt\n  onsuccess delete\n  onfailure " + onFailure +
                         "\nend\noutput\n  type echo\n  rule fail(12)\nend\n");
  };
  WriteFile(dir_ / "in.txt", "abc");
  EXPECT_EQ(Run(failing("delrb", "rollback")).code, 12);
  EXPECT_TRUE(FileExists(dir_ / "in.txt")) << "a rolled-back run keeps its input";
  EXPECT_EQ(Run(failing("delcm", "commit")).code, 12);
  EXPECT_FALSE(FileExists(dir_ / "in.txt")) << "a committed failed run consumes its input";
  WriteFile(dir_ / "in.txt", "abc");
  std::string ok = Map("del", "input\n  type file\n  resource in.txt\n  onsuccess delete\n  onfailure rollback\nend\n"
                               "output\n  type echo\n  rule in(1)\nend\n");
  EXPECT_EQ(Run(ok + " -OE1").code, 0);
  EXPECT_FALSE(FileExists(dir_ / "in.txt"));
}

TEST_F(RunMapTest, ResultsOfSeveralMapsAndWarningRules) {
  std::string bad = Map("bad", "input\n  type echo\nend\noutput\n  type echo\n  rule fail(12)\nend\n");
  std::string good = Map("good", "input\n  type echo\nend\noutput\n  type echo\n  rule in(1)\nend\n");
  Result two = Run(bad + " -IE1 x " + good + " -IE1 y");
  EXPECT_EQ(two.code, 0);
  EXPECT_EQ(two.echo, "120") << "the code of each map, no separator";

  std::string warn = Map("warn", "input\n  type echo\nend\n"
                                 "output\n  type echo\n  rule warn(14, in(1))\nend\n");
  EXPECT_EQ(Run(warn + " -IE1 x -OE1 -F14").code, -14);
  EXPECT_EQ(Run(warn + " -IE1 x -OE1 -F14").echo, "-14");
  Result z = Run(warn + " -IE1 x -OE1 -Z14");
  EXPECT_EQ(z.code, 0);
  EXPECT_EQ(z.echo, "x");
}

TEST_F(RunMapTest, RecordChecksParseErrorsAndListing) {
  // The first calls of the process: refused before the runtime starts,
  // they still come back with their code's text.
  Result size = Run("anything", 0, EXITPARAM_BASE_SIZE);
  EXPECT_EQ(size.code, 138);
  EXPECT_FALSE(size.message.empty());
  EXPECT_EQ(size.message, Message(138));
  for (uint8_t flags : {uint8_t{EXITPARAM_REQ_EVENTSERVER}, uint8_t{4}}) {
    Result refused = Run("anything", flags);
    EXPECT_EQ(refused.code, 137);
    EXPECT_FALSE(refused.message.empty());
    EXPECT_EQ(refused.message, Message(137));
  }

  Result parse = Run(dir_ / "m -B");
  EXPECT_EQ(parse.code, 56);
  EXPECT_EQ(parse.echo, "56");
  EXPECT_EQ(parse.message, Message(56));
  EXPECT_EQ(Run("").code, 0);
  EXITPARAM none;
  ExitParamInit(&none);
  RunMap(&none);
  EXPECT_EQ(none.nReturn, 54) << "no command text at all";
  free(none.lpDataFromApp);

  std::string map = Map("list", "input\n  type echo\nend\noutput\n  type echo\n  rule in(1)\nend\n");
  EXPECT_EQ(Run(map + " -L").code, 105);
}

// What RunMap does with a command string, a row per sentence of the run
// driver's and the parser's behaviour that no other case here shows: what
// runs, what code and echo come back, and that nothing of a map that must
// not run is touched.
TEST_F(RunMapTest, WhatACommandStringRunsAndReports) {
  const std::string echo = Map("echo", "input\n  type echo\nend\noutput\n  type echo\n  rule in(1)\nend\n");
  const std::string missingDir = dir_ / "no/such/folder/m";
  // The case changes the working folder; later cases of this program name
  // files against the one it had, so it is put back however the case ends.
  const struct WorkingFolderBack {
    std::string was;
    WorkingFolderBack() {
      char here[4096];
      if (getcwd(here, sizeof here) != nullptr) was = here;
    }
    ~WorkingFolderBack() {
      if (!was.empty()) (void)chdir(was.c_str());
    }
  } back;
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  WriteFile(dir_ / "listing.cmd", echo + " -IE1 b -OE1 " + echo + " -L\n");
  const struct Row {
    const char* sentence;
    std::string command;
    uint8_t flags;
    int code;
    std::string echo;
  } rows[] = {
      {"an empty command string runs nothing and reports 0", "", 0, 0, ""},
      {"-L after the last map name ends the run with 105 before any map folder is looked at",
       missingDir + " -L", 0, 105, ""},
      {"-E outside console mode ends the run with 105", echo + " -EIF1 x", 0, 105, ""},
      {"-L after the second map name refuses the string before the first map runs",
       echo + " -IE1 a -OE1 " + echo + " -L", 0, 105, ""},
      {"-E on the second map refuses the string before the first map runs",
       echo + " -IE1 a -OE1 " + echo + " -EIF1 x", 0, 105, ""},
      {"-L in a command file refuses it before a map of the string or the file runs",
       echo + " -IE1 a -OE1 @" + (dir_ / "listing.cmd"), 0, 105, ""},
      {"-? runs nothing and reports 0, the maps before it included", echo + " -IE1 x -OE1 -?", 0, 0, ""},
      {"a map name without a folder is the working folder's", "echo -IE1 rel -OE1", 0, 0, "rel"},
      {"request flag 8 alone runs a request of its own", echo + " -IE1 eight -OE1", EXITPARAM_REQ_PREPARED, 0,
       "eight"},
      {"a map folder that cannot be reached ends the run with 107", missingDir + " -IE1 x", 0, 107, ""},
      {"maps run one after the other, each echoing in turn", echo + " -IE1 a -OE1 " + echo + " -IE1 b -OE1", 0, 0,
       "ab"},
      {"X keeps an output card's data from the caller", echo + " -IE1 a -OE1X", 0, 0, "0"},
      {"S0 gives a card empty data", echo + " -IE1S0 -OE1", 0, 0, ""},
      {"an override before any map name ends with 56 and echoes it", "-IE1 x " + echo, 0, 56, "56"},
      {"a map that cannot be read ends the whole run with 3, echoing nothing, and no map after it runs",
       dir_ / "nosuch -IE1 x -OE1 " + echo + " -IE1 b -OE1", 0, 3, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    const Result r = Run(row.command, row.flags);
    EXPECT_EQ(r.code, row.code) << r.message;
    EXPECT_EQ(r.echo, row.echo);
  }
  EXPECT_FALSE(FileExists(dir_ / "no")) << "no folder of a refused map is made";
  // A map named without a folder, from a working folder whose path is too
  // long to put in front of it: the whole path would not fit the run's
  // record, so the command string is refused (56) rather than the path cut,
  // and nothing runs.
  std::string deep = dir_.path();
  while (deep.size() <= 260) deep += "/" + std::string(40, 'd');
  MakeDirs(deep);
  WriteFile(deep + "/echo.qmc", ReadFile(echo + ".qmc"));
  ASSERT_EQ(chdir(deep.c_str()), 0);
  const Result longCwd = Run("echo -IE1 x -OE1");
  EXPECT_EQ(longCwd.code, 56) << longCwd.message;
  EXPECT_EQ(longCwd.echo, "56");
}

TEST_F(RunMapTest, AuditKeptInMemoryIsEchoedAfterTheOutput) {
  std::string map = Map("aud", "input\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
  Result r = Run(map + " -IE1 'a<b' -OE1S -AEMS");
  ASSERT_EQ(r.code, 0) << r.message;
  ASSERT_EQ(r.echo.rfind("3 A<B", 0), 0u) << r.echo;
  std::string rest = r.echo.substr(5);
  size_t blank = rest.find(' ');
  ASSERT_NE(blank, std::string::npos);
  std::string audit = rest.substr(blank + 1);
  EXPECT_EQ(std::to_string(audit.size()), rest.substr(0, blank));
  EXPECT_EQ(audit.rfind("<MapAudit StartTime=", 0), 0u);
  EXPECT_NE(audit.find("MapStatus=\"Valid\""), std::string::npos);
  EXPECT_NE(audit.find("</MapAudit>\n"), std::string::npos);
}

TEST_F(RunMapTest, ConcurrentRequestsKeepTheirOwnDataAndAudit) {
  std::string map = Map("conc", "input\n  type echo\nend\noutput\n  type echo\n  rule upper(in(1))\nend\n");
  Run(map + " -IE1 warm -OE1");   // the one-time start, before the threads
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        std::string data = "t" + std::to_string(t) + "r" + std::to_string(i);
        Result r = Run(map + " -IE1 " + data + " -OE1S -AEM");
        std::string upper = data;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        std::string want = std::to_string(data.size()) + " " + upper + "<MapAudit";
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
  EXPECT_EQ(log.substr(log.size() - 12), "</MapAudit>\n");
  EXPECT_EQ(TmpFilesIn(dir_.path()), 0);
}

TEST_F(RunMapTest, AuditFileIsReplacedOrAppended) {
  std::string map = Map("app", "input\n  type echo\nend\noutput\n  type echo\n  rule in(1)\nend\n");
  auto documents = [&] {
    std::string log = ReadFile(dir_ / "app.log");
    int n = 0;
    for (size_t at = log.find("<MapAudit Start"); at != std::string::npos;
         at = log.find("<MapAudit Start", at + 1))
      ++n;
    return n;
  };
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
  EXPECT_EQ(Run(map + " " + map, EXITPARAM_REQ_SUBRUN, EXITPARAM_SIZE, &parent).code, 56);
}

}  // namespace
