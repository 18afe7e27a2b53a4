// How the real launcher takes and opens the files of a watched folder: an
// input whose name is swapped after its event (for a symbolic link, a FIFO or
// another file) is not read through the new name, no worker blocks on it and
// a stop still ends; and a file its writer keeps open is not taken while it
// is being written, however long the writer pauses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;

// The upper-casing map behind a gate: each run reads its input, then waits
// until the file `go` exists in the home before it writes.
std::string GatedMap(const LauncherHome& home) {
  WriteFile(home / "gate.sh", "#!/bin/sh\nwhile [ ! -e " + (home / "go") + " ]; do sleep 0.05; done\n");
  chmod((home / "gate.sh").c_str(), 0755);
  return "QRXMAP 1\n"
         "input\n  name In\n  type file\n  resource ../in/data.txt\nend\n"
         "output\n  name Out\n  type file\n  resource ../out/data.txt\n"
         "  rule concat(exit(\"" + (home / "gate.sh") + "\", \"\", lit(\"x\")), upper(in(1)))\nend\n";
}

bool IsLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// What is put in the place of in/q.txt while its run waits for a worker.
// (Or the file itself gets a second name in its folder, which every user
// may write then.)
enum class Swap { kLinkToSecret, kFifo, kNewerFile, kSecondName };

struct SwapCase {
  const char* name;
  Swap swap;
  bool followLinks;
};

void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwappedInput : public ::testing::TestWithParam<SwapCase> {};

// One worker, held by a first run behind the gate; q.txt arrives and is
// booked, waiting for the worker; then its name is swapped, and the gate
// opened. A link or a pipe at the name is never read as q.txt's input: the
// run is refused with its reason in the report log and the server stops
// cleanly; a newer regular file under the name takes over the booking. The
// link stays in place, unless FollowLinks=1 makes links inputs: then the
// waiting run still refuses it, and the watch's next look runs it later as
// an arrival of its own, reading what it leads to.
TEST_P(SwappedInput, IsNotReadInPlaceOfTheFileItsEventWasRaisedFor) {
  const SwapCase& c = GetParam();
  TempDir outside("qrxsecret");
  WriteFile(outside / "shadow", "root:secret-hash\n");
  LauncherHome home;
  home.WriteIni("MaxThreads=1\n[ResourceManager]\nRescanMs=200\n" + std::string(c.followLinks ? "FollowLinks=1\n" : ""));
  WriteFile(home / "maps/upper.qmc", GatedMap(home));
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  if (c.swap == Swap::kSecondName) {
    ASSERT_EQ(chmod((home / "in").c_str(), 01777), 0);
  }
  auto p = home.StartRunning();
  WriteFile(home / "in/a.txt", "ahead");
  ASSERT_TRUE(WaitFor([&] { return home.RunsInFlight(p->pid()) == 1; }, 60s)) << home.Journal();
  const std::string q = home / "maps/../in/q.txt";  // as the watch names it
  WriteFile(q, "public");
  ASSERT_TRUE(WaitFor([&] { return home.Journal().find(" name=" + q + "\n") != std::string::npos; }, 60s))
      << home.Journal();
  // The first run holds the only worker: q.txt's run has not opened it yet.
  ASSERT_EQ(home.JournalCount("RMAddRunEntry "), 1u) << home.Journal();
  const std::string part = home / "in/q.swap";
  switch (c.swap) {
    case Swap::kLinkToSecret: ASSERT_EQ(symlink((outside / "shadow").c_str(), part.c_str()), 0); break;
    case Swap::kFifo: ASSERT_EQ(mkfifo(part.c_str(), 0644), 0); break;
    case Swap::kNewerFile: WriteFile(part, "newer"); break;
    case Swap::kSecondName: ASSERT_EQ(link(q.c_str(), part.c_str()), 0); break;
  }
  if (c.swap != Swap::kSecondName) {
    ASSERT_EQ(rename(part.c_str(), q.c_str()), 0);
  }
  WriteFile(home / "go", "");
  // Both runs end (a run blocked in the FIFO never would).
  EXPECT_TRUE(WaitFor([&] { return home.JournalCount("RMRemoveRunEntry ") >= 2; }, 60s)) << home.Journal();
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/a.txt") == "AHEAD"; }, 30s)) << home.Report();
  const std::string refused = "Input not read, left in place: " + q + ": ";
  // A newer regular file under the name takes over the waiting booking and
  // is what the run reads; a link or a pipe put there is refused.
  const size_t refusals = c.swap == Swap::kNewerFile ? 0u : 1u;
  if (refusals != 0) {
    EXPECT_TRUE(WaitFor([&] { return home.Report().find(refused) != std::string::npos; }, 30s)) << home.Report();
  } else {
    EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/q.txt") == "NEWER" && !FileExists(q); }, 60s))
        << home.Report();
  }
  if (c.swap == Swap::kLinkToSecret && c.followLinks) {
    // With FollowLinks=1 links are inputs: the link is not read as q.txt's
    // input, but the watch's next look takes it as an arrival of its own,
    // runs it through the file it leads to, and consumes the link.
    EXPECT_TRUE(WaitFor([&] {
      return ReadFile(home / "out/q.txt") == "ROOT:SECRET-HASH\n" && !FileExists(q) && !IsLink(q);
    }, 60s)) << home.Report();
  }
  if (c.swap == Swap::kSecondName) {
    // The second name is a state that passes: once the watch has looked at
    // the file again (after the run ended) and the name is gone, it runs.
    ASSERT_TRUE(WaitFor([&] {
      const std::string journal = home.Journal();
      const size_t ended = journal.rfind("RMRemoveRunEntry ");
      return ended != std::string::npos &&
             journal.find("FileHeld source=" + q + " reason=names", ended) != std::string::npos;
    }, 60s)) << home.Journal();
    ASSERT_EQ(unlink(part.c_str()), 0);
    EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/q.txt") == "PUBLIC" && !FileExists(q); }, 60s))
        << home.Report();
  }
  home.StopCleanly(*p);
  EXPECT_EQ(Count(home.Report(), refused), refusals) << home.Report();
  if (refusals != 0) {
    // q.txt's first run (the second run of the server, behind the gate)
    // read nothing through the name and left the input where it was: a
    // later run through a link (FollowLinks=1) is a run of its own.
    EXPECT_NE(home.Journal().find("RMRemoveRunEntry entry=2 pid=" + std::to_string(p->pid()) + " consumed=0 kept=1 "),
              std::string::npos)
        << home.Journal();
  }
  if (c.swap == Swap::kSecondName) {
    // Named by the reason the opener gave, not by a kind it is not.
    EXPECT_NE(home.Report().find(refused + "it was refused when opened: "), std::string::npos) << home.Report();
    EXPECT_NE(home.Report().find("it has 2 names (hard links)"), std::string::npos) << home.Report();
    EXPECT_EQ(home.Report().find("it is not a regular file"), std::string::npos) << home.Report();
  }
  EXPECT_EQ(ReadFile(outside / "shadow"), "root:secret-hash\n");
  struct stat st;
  if (c.swap == Swap::kLinkToSecret && !c.followLinks) {
    EXPECT_FALSE(FileExists(home / "out/q.txt")) << ReadFile(home / "out/q.txt");
    ASSERT_EQ(lstat(q.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays where it was put";
  }
  if (c.swap == Swap::kFifo) {
    EXPECT_FALSE(FileExists(home / "out/q.txt"));
    ASSERT_EQ(lstat(q.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
  }
}

INSTANTIATE_TEST_SUITE_P(Swaps, SwappedInput,
                         ::testing::Values(SwapCase{"LinkToASecret", Swap::kLinkToSecret, false},
                                           SwapCase{"LinkToASecretWithFollowLinks", Swap::kLinkToSecret, true},
                                           SwapCase{"Fifo", Swap::kFifo, false},
                                           SwapCase{"NewerRegularFile", Swap::kNewerFile, false},
                                           SwapCase{"SecondName", Swap::kSecondName, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A writer that writes in/x.txt in place, keeps it open and pauses for longer
// than the stable time between its pieces: the file is not taken while it is
// open for writing, and is taken whole once its writer closes it.
TEST(FileBeingWritten, IsNotTakenWhileItsWriterKeepsItOpen) {
  LauncherHome home;
  home.WriteIni("[ResourceManager]\nRescanMs=200\nStableMs=300\n");
  home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
  auto p = home.StartRunning();
  const std::string x = home / "maps/../in/x.txt";  // as the watch names it
  int fd = open(x.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "first piece\n", 12), 12);
  // The watcher looks at the file twice after a full stable time each
  // (or takes it, as it did when the pause alone decided).
  const std::string held = "FileHeld source=" + x + " reason=writing\n";
  const std::string launched = "LaunchAdapter watch=0 card=0 source=" + x + " ";
  EXPECT_TRUE(WaitFor([&] { return Count(home.Journal(), held) >= 2 || Count(home.Journal(), launched) > 0; }, 60s))
      << home.Journal();
  EXPECT_EQ(Count(home.Journal(), launched), 0u) << "taken half-written\n" << home.Journal();
  ASSERT_EQ(write(fd, "second piece\n", 13), 13);
  close(fd);
  EXPECT_TRUE(WaitFor([&] { return ReadFile(home / "out/x.txt") == "FIRST PIECE\nSECOND PIECE\n" && !FileExists(x); },
                      60s))
      << "out/x.txt: " << ReadFile(home / "out/x.txt") << "\n" << home.Journal();
  home.StopCleanly(*p);
  EXPECT_EQ(Count(home.Journal(), launched), 1u) << home.Journal();
}

}  // namespace
}  // namespace qrx::test
