// A location the server is configured with (watched, output and backup
// folders, the temporary folder) below a folder every local user may write
// (mode 1777), where another user (uid 65534) makes the location, or a
// folder on its way, as a symbolic link into a folder only root may use.
// The server follows no such link: the location is refused with the
// reason, and nothing is read, written or removed through it. A file with
// a second name (a hard link) in such a folder is refused alike, as an
// input and as a target. Each case runs the real launcher as root.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tests/support/launcher/launcher_home.h"

namespace qrx::test {
namespace {

using namespace std::chrono_literals;
namespace q = qrx::qsl;

constexpr uid_t kOther = 65534;
const char kSecret[] = "root only\n";
const char kRefusedOnTheWay[] = "on the way is a symbolic link and the link belongs to uid 65534";
const char kHardLinked[] = "names (hard links) in a folder others may write";

// A folder every local user may write, as /tmp is.
std::string PublicFolder(const LauncherHome& home, const std::string& name) {
  const std::string dir = home / name;
  MakeDirs(dir);
  EXPECT_EQ(chmod(dir.c_str(), 01777), 0);
  return dir;
}

// A folder only root may use, holding a root-only file `name`.
std::string Vault(const LauncherHome& home, const std::string& name) {
  const std::string dir = home / "vault";
  MakeDirs(dir);
  EXPECT_EQ(chmod(dir.c_str(), 0700), 0);
  WriteFile(dir + "/" + name, kSecret);
  EXPECT_EQ(chmod((dir + "/" + name).c_str(), 0600), 0);
  return dir;
}

// Another user's link at `at`, to `target`.
void PlantLink(const std::string& at, const std::string& target) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
  ASSERT_EQ(lchown(at.c_str(), kOther, kOther), 0);
}

void StopWithin(const LauncherHome& home, Process& p) {
  p.Signal(SIGUSR1);
  const ProcessResult r = p.Wait(60s);
  EXPECT_FALSE(r.timed_out) << "the server did not stop on SIGUSR1\n" << home.Report();
}

bool RunsEnded(const LauncherHome& home, size_t count) {
  return home.WaitRunsOver(count);
}

std::string Logs(const LauncherHome& home) { return home.Report() + home.MessageLog(); }

class LocationPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "links and files of another user need root";
  }
};

// The watched folder pub/in is a link to a root-only folder that holds a
// root-only file: made before the start, or made while the server waits
// for the missing folder. The file is neither copied out nor removed
// (before, it was placed in out/ and deleted), and the refusal is told.
TEST_F(LocationPaths, WatchedFolderMadeAsALinkIsRefused) {
  for (const bool beforeStart : {true, false}) {
    SCOPED_TRACE(beforeStart ? "link made before the start" : "link made while the server waits");
    LauncherHome home;
    // The resource manager's errors on: its own refusal shows that the
    // watcher itself looked at the folder (and took nothing).
    home.WriteIni("[Resource Manager]\nLogError=1\n");
    const std::string pub = PublicFolder(home, "pub"), vault = Vault(home, "w1.txt");
    q::Watch w = LauncherHome::UpperWatch();
    w.inputs[0].source = "../pub/in/*.txt";
    home.WriteSystem("a.qsl", {w});
    if (beforeStart) PlantLink(pub + "/in", vault);
    auto p = home.StartRunning();
    if (!beforeStart) PlantLink(pub + "/in", vault);
    // Told by the server (at the default levels) and by its watcher.
    const std::string told =
        "which is refused (folder '" + pub + "/in' refused: '" + pub + "/in' " + kRefusedOnTheWay;
    const std::string watcher =
        "A watched trigger directory cannot be read : folder '" + home.path() + "/maps/../pub/in' refused";
    EXPECT_TRUE(WaitFor([&] { return Logs(home).find(told) != std::string::npos; }, 60s)) << Logs(home);
    EXPECT_TRUE(WaitFor([&] { return home.MessageLog().find(watcher) != std::string::npos; }, 60s)) << Logs(home);
    StopWithin(home, *p);
    EXPECT_EQ(ReadFile(vault + "/w1.txt"), kSecret) << "the root file was consumed\n" << Logs(home);
    EXPECT_FALSE(FileExists(home / "out/w1.txt")) << "the root file was copied out\n" << Logs(home);
  }
}

// The output folder and a backup folder, each a link of another user in a folder others may write, aimed at a root-only
// folder whose file stands at the name the server would write.
TEST_F(LocationPaths, OutputAndBackupFoldersThroughALinkAreRefused) {
  struct Case {
    const char* name;
    const char* written;  // the name the server writes in the vault
    std::function<void(const std::string& pub, q::Watch&)> setUp;
  };
  const Case cases[] = {
      {"output folder", "w1.txt",
       [](const std::string&, q::Watch& w) { w.outputs[0].target = "../pub/out/*.txt"; }},
      {"input backup folder", "w1.bak",
       [](const std::string& pub, q::Watch& w) {
         w.inputs[0].backup = pub + "/out/*.bak";
         w.inputs[0].overrideFlags = 0x4 | 0x1 | 0x10;  // backup, always, into its location
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    home.WriteIni();
    const std::string pub = PublicFolder(home, "pub"), vault = Vault(home, c.written);
    q::Watch w = LauncherHome::UpperWatch();
    c.setUp(pub, w);
    home.WriteSystem("a.qsl", {w});
    PlantLink(pub + "/out", vault);
    auto p = home.StartRunning();
    WriteFile(home / "in/w1.txt", "attacker data\n");
    EXPECT_TRUE(RunsEnded(home, 1)) << Logs(home);
    StopWithin(home, *p);
    EXPECT_EQ(ReadFile(vault + "/" + c.written), kSecret) << "written through the link\n" << Logs(home);
    EXPECT_EQ(ListDir(vault), std::vector<std::string>{c.written});
    EXPECT_NE(Logs(home).find(kRefusedOnTheWay), std::string::npos) << Logs(home);
  }
}

// QRX_TMP_DIR, or QRX_HOME_DIR, names a link of another user to a
// root-only folder: the start fails and says why, and none of the server's
// files are made there (before, .tavrShm, .tavrPid and qrxAbort.log were
// made in the temporary folder, 0666, and the home was used through it).
TEST_F(LocationPaths, TemporaryOrHomeFolderThroughALinkEndsTheStart) {
  for (const std::string variable : {"QRX_TMP_DIR", "QRX_HOME_DIR"}) {
    SCOPED_TRACE(variable);
    LauncherHome home;
    home.WriteIni();
    home.WriteSystem("a.qsl", {LauncherHome::UpperWatch()});
    const std::string pub = PublicFolder(home, "pub"), vault = Vault(home, "keep");
    // The home through the link is a whole home, so only the link is wrong.
    if (variable == "QRX_HOME_DIR") {
      ASSERT_EQ(std::system(("cp -a " + home / "config" + " " + home / "systems" + " " + home / "maps" + " " +
                             home / "in" + " " + home / "out" + " " + vault).c_str()), 0);
    }
    const std::vector<std::string> before = ListDir(vault);
    PlantLink(pub + "/link", vault);
    home.SetEnv(variable, pub + "/link");
    home.SetEnv("QRX_FILE_LOCKING", "TRUE");
    auto p = home.Start();
    const ProcessResult r = p->Wait(60s);
    if (r.timed_out) {  // it started: the stop ends it (the process goes with the test's object)
      ADD_FAILURE() << "the server started through the link\n" << Logs(home);
      p->Signal(SIGUSR1);
      p->Wait(60s);
      continue;
    }
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("'" + pub + "/link' on the way"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(kRefusedOnTheWay), std::string::npos) << r.err;
    EXPECT_EQ(ListDir(vault), before);
  }
}

// A root-only file with a second name in a folder others may write (where
// fs.protected_hardlinks=0 lets any user make one): as a replaced output,
// an appended output and an input, it keeps its content and its name, and
// the refusal is told.
TEST_F(LocationPaths, HardLinkedFileInASharedFolderIsRefused) {
  struct Case {
    const char* name;
    const char* linked;  // where the second name stands, in the home
    std::function<void(q::Watch&)> setUp;
  };
  const Case cases[] = {
      {"replaced output", "pub/w1.txt", [](q::Watch& w) { w.outputs[0].target = "../pub/*.txt"; }},
      {"appended output", "pub/w1.txt",
       [](q::Watch& w) {
         w.outputs[0].target = "../pub/*.txt";
         w.outputs[0].append = 1;
       }},
      {"input", "pub/w1.txt", [](q::Watch& w) { w.inputs[0].source = "../pub/*.txt"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherHome home;
    home.WriteIni();
    PublicFolder(home, "pub");
    const std::string vault = Vault(home, "secret"), secret = vault + "/secret";
    ASSERT_EQ(link(secret.c_str(), (home / c.linked).c_str()), 0);
    q::Watch w = LauncherHome::UpperWatch();
    c.setUp(w);
    home.WriteSystem("a.qsl", {w});
    auto p = home.StartRunning();
    const bool input = std::string(c.name) == "input";
    if (!input) WriteFile(home / "in/w1.txt", "attacker data\n");
    EXPECT_TRUE(WaitFor([&] { return Logs(home).find(kHardLinked) != std::string::npos; }, 60s)) << Logs(home);
    if (!input) {
      EXPECT_TRUE(RunsEnded(home, 1)) << Logs(home);
    }
    StopWithin(home, *p);
    EXPECT_EQ(ReadFile(secret), kSecret) << Logs(home);
    struct stat st {};
    ASSERT_EQ(stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u) << "a name of the root file was removed\n" << Logs(home);
    EXPECT_FALSE(FileExists(home / "out/w1.txt")) << "the root file was copied out\n" << Logs(home);
  }
}

}  // namespace
}  // namespace qrx::test
