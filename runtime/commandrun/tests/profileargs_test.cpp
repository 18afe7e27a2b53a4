// Leading "-prof=" and "-N=" arguments: the record read from a complete
// profile file, a refused incomplete one, and texts without them; and the
// return to a host's home folder.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "runtime/commandrun/homedir.h"
#include "runtime/commandrun/profileargs.h"
#include "tests/support/testenv.h"

using qrx::test::TempDir;
using qrx::test::WriteFile;

namespace {

// The profile name is quoted because it holds a blank. The returned rest starts right after the
// closing quote, so it keeps the blank before "/d/m".
TEST(ProfileArgs, RecordFromACompleteFileOnly) {
  TempDir dir("runmap_prof");
  WriteFile(dir / "p 1.txt", "FON=1\nTON=2\nFVAL=3\nTVAL=4\nFSON=5\nTSON=65535\nDLM=-7\nOUT=/o/out.txt\r\n");
  std::string text = "  -prof='" + dir.path() + "/p 1.txt' /d/m -AE";
  ProfileFlags* rec = nullptr;
  const char* rest = GetProfileFlags(text.c_str(), &rec);
  EXPECT_STREQ(rest, " /d/m -AE");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->wFON, 1);
  // 65535 would come back as -1 from a signed 16-bit field; DLM shows that a negative value
  // survives too.
  EXPECT_EQ(rec->wTSON, 65535);
  EXPECT_EQ(rec->nDLM, -7);
  // The CRLF that ends the file is not part of the value.
  EXPECT_STREQ(rec->lpszOut, "/o/out.txt");
  free(rec);

  WriteFile(dir / "short.txt", "FON=1\nTON=2\nFVAL=3\n");
  std::string bad = "-prof=" + dir.path() + "/short.txt m";
  EXPECT_STREQ(GetProfileFlags(bad.c_str(), &rec), " m");
  // rec still holds the pointer freed above, so this passes only if the refusing call sets it to
  // null. The argument is consumed all the same.
  EXPECT_EQ(rec, nullptr);
  EXPECT_STREQ(GetProfileFlags("/d/m -prof=x", &rec), "/d/m -prof=x");
  EXPECT_EQ(rec, nullptr);
}

TEST(ProfileArgs, SettingsFileName) {
  char name[PROFILE_NAME_MAX] = "";
  EXPECT_STREQ(GetINIFile(" -n=/etc/q.ini /d/m", name), " /d/m");
  EXPECT_STREQ(name, "/etc/q.ini");
  // Here the argument is the whole text, so the rest is empty; the quotes are dropped from the
  // name.
  EXPECT_STREQ(GetINIFile("-N='a b.ini'", name), "");
  EXPECT_STREQ(name, "a b.ini");
  EXPECT_STREQ(GetINIFile("/d/m -N=x", name), "/d/m -N=x");
}

TEST(HomeDirectory, ReturnEntersTheFolderOrSaysWhyNot) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  TempDir home("homedir");
  EXPECT_EQ(ReturnToHomeDirectory(home.path().c_str()), 0);
  char now[4096];
  ASSERT_NE(getcwd(now, sizeof now), nullptr);
  // getcwd gives a path with symbolic links resolved, so the expected path is resolved likewise.
  char* real = realpath(home.path().c_str(), nullptr);
  EXPECT_STREQ(now, real);
  free(real);
  EXPECT_EQ(ReturnToHomeDirectory((home.path() + "/missing").c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ReturnToHomeDirectory(nullptr), -1);
  // The working folder belongs to the whole process; later cases would otherwise start in the
  // temporary one.
  ASSERT_EQ(ReturnToHomeDirectory(before), 0);
}

}  // namespace
