// A file the server wrote is placed from the descriptor it wrote through,
// never by its name again. Everyone who can put another file at the name of
// a shadow or temporary between the placement's look and its rename does so
// here, in the window the placement's test hook opens: another user through
// a group folder (mode 0775, which the kernel's guard of sticky folders does
// not cover) and through a sticky folder (1777), a second server of the same
// user that links a file the other user may not read, and the server itself
// placing an output named after the shadow. No such file is ever renamed over
// the target, and what a rename put there by mistake goes back.
// The other user is nobody (uid 65534): those cases need root.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "sysio/atomic_write.h"
#include "sysio/folder.h"
#include "sysio/placement.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::ReadFile;
using qrx::test::WriteFile;

constexpr uid_t kOther = 65534;
constexpr gid_t kOtherGroup = 65534;
const char kTheirs[] = "put there by someone else\n";
const char kSecret[] = "a secret the other user may not read\n";

enum class Who { kOtherUser, kSecondServer, kServerItself };

// What the hook does, once, in the window asked for.
struct Plan {
  Who who = Who::kOtherUser;
  sysio::PlaceWindow when = sysio::PlaceWindow::kLooked;
  std::string folder;  // where the swap is made
  std::string secret;  // a file elsewhere the second server links in
  bool done = false;
  bool swapped = false;  // the swap went through (the kernel may refuse it)
};
Plan gPlan;

// As the other user, through the folder's descriptor alone: its own file
// under a name of its own, then renamed over the shadow's name.
bool SwapAsOtherUser(int folder, const char* name) {
  static int n = 0;
  const std::string planted = "planted" + std::to_string(n++);
  qrx::test::ProcessOptions o;
  o.uid = kOther;
  o.gid = kOtherGroup;
  qrx::test::Process other(
      [&]() -> int {
        const int fd = openat(folder, planted.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return 2;
        const bool written = write(fd, kTheirs, sizeof kTheirs - 1) == static_cast<ssize_t>(sizeof kTheirs - 1);
        if (close(fd) != 0 || !written) return 3;
        return renameat(folder, planted.c_str(), folder, name) == 0 ? 0 : 1;
      },
      o);
  const qrx::test::ProcessResult r = other.Wait(std::chrono::seconds(30));
  EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << "the other user could not plant its file";
  return r.exit_code == 0;
}

void Swap(sysio::PlaceWindow when, int folder, const char* name) {
  if (gPlan.done || when != gPlan.when) return;
  gPlan.done = true;
  switch (gPlan.who) {
    case Who::kOtherUser:
      gPlan.swapped = SwapAsOtherUser(folder, name);
      break;
    case Who::kSecondServer:
      // Another name of a file only the server's user may read.
      gPlan.swapped = linkat(AT_FDCWD, gPlan.secret.c_str(), folder, "planted", 0) == 0 &&
                      renameat(folder, "planted", folder, name) == 0;
      break;
    case Who::kServerItself: {
      // An output whose name (from outside text) is the shadow's.
      const sysio::AtomicWriteResult r = sysio::WriteAtomically(gPlan.folder + "/" + name, kTheirs);
      gPlan.swapped = r.ok;
      break;
    }
  }
}

struct Case {
  const char* what;
  Who who;
  mode_t folderMode;  // the shared folder's mode (root's, group nogroup)
  sysio::PlaceWindow when;
  int rc;             // what the placement answers
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

class PlaceByDescriptor : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    if (GetParam().who == Who::kOtherUser && geteuid() != 0) {
      GTEST_SKIP() << "files of another user need root";
    }
    folder_ = dir_ / "shared";
    qrx::test::MakeDirs(folder_);
    // The secret lies outside the shared folder, closed to every other user.
    secret_ = dir_ / "secret";
    WriteFile(secret_, kSecret);
    ASSERT_EQ(chmod(secret_.c_str(), 0600), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(folder_.c_str(), 0, kOtherGroup), 0);
    }
    ASSERT_EQ(chmod(folder_.c_str(), GetParam().folderMode), 0);
    gPlan = Plan{GetParam().who, GetParam().when, folder_, secret_};
    sysio::SetPlaceWindowForTest(&Swap);
  }
  void TearDown() override { sysio::SetPlaceWindowForTest(nullptr); }

  // The target holds what the run wrote, or what it held before: never
  // the file another put at the shadow's name.
  void ExpectNoForeignFileAt(const std::string& target) {
    const std::string now = ReadFile(target);
    EXPECT_NE(now, kTheirs);
    EXPECT_NE(now, kSecret);
  }

  qrx::test::TempDir dir_{"placedesc"};
  std::string folder_, secret_;
};

// A new output (the rename that refuses to replace is the one made).
TEST_P(PlaceByDescriptor, ARenamedShadowIsTheFileWrittenOrNothingIsPlaced) {
  const Case& c = GetParam();
  const int fd = open((folder_ + "/shadow").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "new\n", 4), 4);
  const sysio::Folder folder = sysio::Folder::Open(folder_);
  ASSERT_TRUE(folder.ok()) << folder.why();
  sysio::Placing how;
  how.kind = "output";
  how.isOutput = true;
  std::string why;
  const int rc = sysio::PlaceByRenameAt(folder, "shadow", fd, folder, "target", how, &why);
  ASSERT_TRUE(gPlan.done) << "the window was never reached";
  EXPECT_EQ(gPlan.swapped, c.rc != 0) << "the swap went through exactly where the kernel lets it";
  EXPECT_EQ(rc, c.rc) << why;
  if (rc == 0) {
    EXPECT_EQ(ReadFile(folder_ + "/target"), "new\n");
  } else {
    EXPECT_NE(why.find("another file took the name"), std::string::npos) << why;
  }
  if (rc == ESTALE) {
    // Swapped between the proof and the rename: the swapper's own file went
    // to the target, where it could have put it itself. Nothing is moved
    // afterwards (it could as well be another writer's good output), and the
    // run is told its output was not placed.
    const std::string now = ReadFile(folder_ + "/target");
    EXPECT_TRUE(now == kTheirs || now == kSecret) << now;
    struct stat st {};
    ASSERT_EQ(stat(secret_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "the secret stays readable by its owner alone";
  } else {
    ExpectNoForeignFileAt(folder_ + "/target");
  }
  if (rc == EAGAIN) {
    EXPECT_FALSE(qrx::test::FileExists(folder_ + "/target")) << "nothing is placed";
  }
  EXPECT_EQ(ReadFile(secret_), kSecret);
  (void)close(fd);
}

// The whole-file replacement and the placement by path (an audit log)
// place through the same proofs.
TEST_P(PlaceByDescriptor, AReplacedFileAndALogPlacedByPathAreNeverAnotherFile) {
  const Case& c = GetParam();
  WriteFile(folder_ + "/state", "old\n");
  const sysio::AtomicWriteResult r = sysio::WriteAtomically(folder_ + "/state", "new\n");
  ASSERT_TRUE(gPlan.done) << "the window was never reached";
  EXPECT_EQ(r.ok, c.rc == 0) << r.error;
  if (c.rc != ESTALE) {
    ExpectNoForeignFileAt(folder_ + "/state");
    EXPECT_EQ(ReadFile(folder_ + "/state"), r.ok ? "new\n" : "old\n");
  }
  if (!r.ok) {
    EXPECT_NE(r.error.find("another file took the name"), std::string::npos) << r.error;
  }

  gPlan = Plan{c.who, c.when, folder_, secret_};
  const int fd = open((folder_ + "/log.tmp").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "log\n", 4), 4);
  sysio::Placing how;
  how.kind = "map audit log";
  const sysio::PathResult placed = sysio::PlaceByRename(fd, folder_ + "/log.tmp", folder_ + "/audit.log", how);
  (void)close(fd);
  ASSERT_TRUE(gPlan.done);
  EXPECT_EQ(placed.ok, c.rc == 0) << placed.error;
  if (c.rc != ESTALE) ExpectNoForeignFileAt(folder_ + "/audit.log");
  if (placed.ok) {
    EXPECT_EQ(ReadFile(folder_ + "/audit.log"), "log\n");
  } else {
    EXPECT_EQ(placed.error_number, c.rc) << placed.error;
  }
  EXPECT_EQ(ReadFile(secret_), kSecret);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& i) {
  static const char* const kNames[] = {"OtherUserGroupFolderAfterLook", "OtherUserGroupFolderInWindow",
                                       "OtherUserStickyFolder", "SecondServerLinksASecret",
                                       "ServerOutputNamedAfterShadow"};
  return kNames[i.index];
}

INSTANTIATE_TEST_SUITE_P(
    Swappers, PlaceByDescriptor,
    ::testing::Values(
        Case{"another user through a group folder, after the look", Who::kOtherUser, 0775,
             sysio::PlaceWindow::kLooked, EAGAIN},
        Case{"another user through a group folder, between the proof and the rename", Who::kOtherUser, 0775,
             sysio::PlaceWindow::kProved, ESTALE},
        // The sticky bit keeps the other user from taking a name of the
        // server's: the swap fails and the server's file is placed.
        Case{"another user through a sticky folder", Who::kOtherUser, 01777, sysio::PlaceWindow::kProved, 0},
        Case{"a second server linking in a file others may not read", Who::kSecondServer, 0755,
             sysio::PlaceWindow::kProved, ESTALE},
        Case{"the server itself, for an output named after the shadow", Who::kServerItself, 0755,
             sysio::PlaceWindow::kLooked, EAGAIN}),
    CaseName);

}  // namespace
