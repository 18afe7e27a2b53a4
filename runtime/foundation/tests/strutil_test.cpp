// String and file-name utilities: temporary names, the first word of a text,
// concatenation; and the IPC set-up's use of the registry hook.
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/foundation/foundation.h"
#include "tests/support/testenv.h"

namespace qrx::test {
namespace {

TEST(TmpName, ShapesForEachKindOfDirectory) {
  const std::string pid = std::to_string(getpid());
  char out[TAVR_TMPNAM_SIZE];
  ASSERT_EQ(fnGetTmpNam("/work/dir", out), 0);
  // rfind with position 0 can match only at the start, so these checks mean "begins with": the
  // directory, one slash, then the process id.
  EXPECT_EQ(std::string(out).rfind("/work/dir/" + pid, 0), 0u) << out;
  EXPECT_TRUE(std::string(out).ends_with(".tmp")) << out;
  ASSERT_EQ(fnGetTmpNam("/work/dir/", out), 0);
  EXPECT_EQ(std::string(out).rfind("/work/dir/" + pid, 0), 0u) << "no second slash: " << out;
  EXPECT_EQ(std::string(out).find("//"), std::string::npos);
  ASSERT_EQ(fnGetTmpNam(nullptr, out), 0);
  EXPECT_EQ(std::string(out).rfind("/tmp/" + pid, 0), 0u) << out;
  EXPECT_FALSE(std::string(out).ends_with(".tmp"));
  EXPECT_FALSE(FileExists(out)) << "no file is left behind";
  // An empty directory differs from a null one: null falls back to /tmp, while empty gives a bare
  // name without a slash.
  ASSERT_EQ(fnGetTmpNam("", out), 0);
  EXPECT_EQ(std::string(out).rfind(pid, 0), 0u) << out;
  EXPECT_EQ(std::string(out).find('/'), std::string::npos);
  EXPECT_EQ(fnGetTmpNam(nullptr, nullptr), -1);
  // TAVR_TMPNAM_SIZE characters fill the buffer before any terminator, so the name cannot fit; the
  // call must fail and leave an empty string, not the previous name.
  const std::string tooLong(TAVR_TMPNAM_SIZE, 'd');
  EXPECT_EQ(fnGetTmpNam(tooLong.c_str(), out), -1);
  EXPECT_STREQ(out, "");
}

TEST(TmpName, NamesAreUnique) {
  std::set<std::string> names;
  char out[TAVR_TMPNAM_SIZE];
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(fnGetTmpNam("/x", out), 0);
    names.insert(out);
  }
  EXPECT_EQ(names.size(), 200u);
}

// The source is cut right after its first word: in "  first second" the blank at index 7 becomes
// the terminator, leaving "  first" with its leading blanks. Without a word the source stays
// unchanged.
TEST(StripWhite, FirstWordIsCutInPlace) {
  const struct {
    const char* in;
    const char* word;
    const char* sourceAfter;
  } cases[] = {
      {"  first second", "first", "  first"},
      {"\t\n", "", "\t\n"},
      {"", "", ""},
      {"word", "word", "word"},
      {"\tcmd\targ", "cmd", "\tcmd"},
      {"a\nb", "a", "a"},
  };
  for (const auto& c : cases) {
    char source[64], dest[64];
    snprintf(source, sizeof source, "%s", c.in);
    ASSERT_EQ(fnStripWhite(source, dest), 0);
    EXPECT_STREQ(dest, c.word) << "[" << c.in << "]";
    EXPECT_STREQ(source, c.sourceAfter) << "[" << c.in << "]";
  }
  char buf[4] = "";
  EXPECT_EQ(fnStripWhite(nullptr, buf), -1);
  EXPECT_EQ(fnStripWhite(buf, nullptr), -1);
}

TEST(Concat, JoinsIntoAFreeableBlock) {
  char* out = reinterpret_cast<char*>(1);
  char* joined = concatStrings(&out, "a/", "b", "/c");
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(out, joined);
  EXPECT_STREQ(joined, "a/b/c");
  free(joined);
  joined = concatStrings(&out, "left", "right", nullptr);
  ASSERT_NE(joined, nullptr);
  EXPECT_STREQ(joined, "leftright");
  free(joined);
  // A null part is skipped, first or last, while an empty part, as below, makes the whole join
  // fail.
  joined = concatStrings(&out, nullptr, "only", nullptr);
  ASSERT_NE(joined, nullptr);
  EXPECT_STREQ(joined, "only");
  free(joined);
  // A non-null start value, so that the null check shows the failed call itself cleared the
  // pointer.
  out = reinterpret_cast<char*>(1);
  EXPECT_EQ(concatStrings(&out, "a", "", "c"), nullptr);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(concatStrings(&out, "", "", ""), nullptr);
}

TEST(Upper, InPlace) {
  char text[] = "map_01.Mmc";
  EXPECT_EQ(_fstrupr(text), text);
  EXPECT_STREQ(text, "MAP_01.MMC");
  EXPECT_EQ(_fstrupr(nullptr), nullptr);
}

int gJoins = 0;
// Counts its calls in gJoins, so that the test can tell a skipped join from a failed one.
int JoinFails() {
  ++gJoins;
  return 1;
}

TEST(IpcSetup, SemaphoresAndRegistryJoin) {
  TempDir tmp("qrxipc");
  snprintf(gszTavrTmpDir, sizeof gszTavrTmpDir, "%s", tmp.path().c_str());
  gnTavrDoDebug = 1;
  gnTavrDoFileLocks = 0;
  gpfnTavrRegistryJoin = JoinFails;
  EXPECT_EQ(tavrIPC_Setup(), 0);
  EXPECT_NE(gnDebugSemID, -1);
  EXPECT_NE(gnRmgrSemID, -1);
  EXPECT_EQ(gnShmSemID, -1) << "locking off: no registry semaphore";
  EXPECT_EQ(gJoins, 0);
  gnTavrDoFileLocks = 1;
  EXPECT_EQ(tavrIPC_Setup(), 1) << "a failed registry join is reported";
  EXPECT_EQ(gJoins, 1);
  // The semaphore set is opened although the join failed, so this set-up needs its close too.
  EXPECT_NE(gnShmSemID, -1);
  gpfnTavrRegistryJoin = nullptr;
  EXPECT_EQ(tavrIPC_Setup(), 0) << "without a registry the join is skipped";
  // tavrIPC_Setup opened the sets twice more; close every opening.
  for (int i = 0; i < 3; ++i) {
    // Three set-ups ran with debugging on but only the last two with file locks on, hence three
    // rounds here and two for gnShmSemID. Each round passes a copy, so the global keeps its id for
    // the next.
    int debugId = gnDebugSemID, rmgrId = gnRmgrSemID;
    deleteProcCriticalSection(&debugId);
    deleteProcCriticalSection(&rmgrId);
  }
  for (int i = 0; i < 2; ++i) {
    int shmId = gnShmSemID;
    deleteProcCriticalSection(&shmId);
  }
  // The switches are process-wide: left on, they would carry over into later tests.
  gnTavrDoDebug = gnTavrDoFileLocks = 0;
}

}  // namespace
}  // namespace qrx::test
