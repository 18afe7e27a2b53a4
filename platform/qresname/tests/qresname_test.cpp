// Alias files and ${NAME} resolution: contexts over globals, types, masking
// of secrets, bounded in-place results, reloads while other threads resolve.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/qresname.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::TempDir;
using qrx::test::WriteFile;

// INDIR stands here three times: once as a global, once under a full path and once under a bare
// file name, so a look-up shows by its value which section answered. The plain line and [other]
// are the two lines the loader has to report, and the quoted value keeps its outer spaces.
const char kFile[] =
    "# site aliases\n"
    "INDIR = /data/in\n"
    "out_dir = \" /data/out \"\n"
    "QUEUE:102 = ORDERS.IN\n"
    "!DBPASS = s3cret\n"
    "this line is not an entry\n"
    "[aliases /site/systems/east.qsl]\n"
    "INDIR = /east/in\n"
    "[aliases west.qsl]\n"
    "INDIR = /west/in\n"
    "[other]\n";

// path is built from dir, so dir must stay declared first. The table is freed in the destructor
// body, before the members and their folder go away.
struct Fixture {
  TempDir dir;
  std::string path = dir / "aliases.txt";
  HRESALIAS table = nullptr;
  uint16_t report = 99;
  Fixture() {
    WriteFile(path, kFile);
    table = LoadResourceNameAliases(path.c_str(), 1, &report, 0);
  }
  ~Fixture() { FreeResourceAliasTable(table); }
};

struct Result {
  int rc;
  std::string out, masked;
  uint16_t type;
};

// Both buffers get one byte more than the capacity passed on, filled with 'Z', so a write past the
// end of out shows at out[cap]. The checks use EXPECT because gtest's ASSERT macros need a
// function that returns void.
Result Resolve(HRESALIAS t, const char* ctx, const std::string& in,
               uint32_t cap = 256, uint16_t typeIn = 0) {
  std::vector<char> out(cap + 1, 'Z'), masked(cap + 1, 'Z');
  uint16_t type = typeIn, failure = 77;
  int rc = ResolveCommandLineAlias(t, ctx, in.c_str(), out.data(), masked.data(),
                                   &cap, &type, &failure);
  // failure starts at 77, so this also catches a call that returns a code but leaves the failure
  // field unwritten.
  EXPECT_EQ(rc, failure);
  EXPECT_EQ(out[cap], 'Z') << "wrote past the capacity";
  return {rc, out.data(), masked.data(), type};
}

TEST(Aliases, LoadReportsBadLinesAndMissingFiles) {
  Fixture f;
  ASSERT_NE(f.table, nullptr);
  EXPECT_EQ(f.report, RESALIAS_BAD_LINES) << "one plain line, one [other]";
  uint16_t report = 0;
  EXPECT_EQ(LoadResourceNameAliases((f.dir / "none").c_str(), 1, &report, 0),
            nullptr);
  EXPECT_EQ(report, RESALIAS_CANNOT_READ);
}

// In these rows masked stays empty when nothing was replaced, as for "plain text". An unknown name
// keeps its text and sets the code, but later names are still resolved: "${NOPE}/${INDIR}" gives
// "${NOPE}//data/in". Type 102 comes from the key "QUEUE:102".
TEST(Aliases, ResolutionTable) {
  Fixture f;
  struct Case {
    const char* ctx;
    const char* in;
    int rc;
    const char* out;
    const char* masked;
    uint16_t type;
  } cases[] = {
      {nullptr, "${INDIR}/a.txt", 0, "/data/in/a.txt", "/data/in/a.txt", 0},
      {nullptr, "${indir}/${OUT_DIR}", 0, "/data/in/ /data/out ",
       "/data/in/ /data/out ", 0},
      {"/site/systems/east.qsl", "${INDIR}/x", 0, "/east/in/x", "/east/in/x", 0},
      {"/other/place/west.qsl", "${INDIR}/x", 0, "/west/in/x", "/west/in/x", 0},
      {"/site/systems/north.qsl", "${INDIR}/x", 0, "/data/in/x", "/data/in/x", 0},
      {nullptr, "-QN ${QUEUE}", 0, "-QN ORDERS.IN", "-QN ORDERS.IN", 102},
      {nullptr, "-u app -p ${DBPASS}", 0, "-u app -p s3cret",
       "-u app -p ********", 0},
      {nullptr, "plain text", 0, "plain text", "", 0},
      {nullptr, "${NOPE}/${INDIR}", RESALIAS_UNKNOWN_NAME, "${NOPE}//data/in",
       "${NOPE}//data/in", 0},
      {nullptr, "${INDIR", 0, "${INDIR", "", 0},
      {nullptr, "$HOME and ${}", RESALIAS_UNKNOWN_NAME, "$HOME and ${}", "", 0},
  };
  for (const Case& c : cases) {
    Result r = Resolve(f.table, c.ctx, c.in);
    EXPECT_EQ(r.rc, c.rc) << c.in;
    EXPECT_EQ(r.out, c.out) << c.in;
    EXPECT_EQ(r.masked, c.masked) << c.in;
    EXPECT_EQ(r.type, c.type) << c.in;
  }
}

TEST(Aliases, InPlaceAndBounded) {
  Fixture f;
  char buf[32] = "${INDIR}/file.dat";
  uint32_t cap = sizeof buf;
  uint16_t failure = 9;
  // Input and output are the same buffer here, and the masked text and the type are left out with
  // null pointers.
  EXPECT_EQ(ResolveCommandLineAlias(f.table, nullptr, buf, buf, nullptr, &cap,
                                    nullptr, &failure), 0);
  EXPECT_STREQ(buf, "/data/in/file.dat");

  // "ORDERS.IN" needs 10 bytes: a capacity of 9 keeps the text "${QUEUE}".
  Result r = Resolve(f.table, nullptr, "${QUEUE}", 9, 5);
  EXPECT_EQ(r.rc, RESALIAS_TOO_LONG);
  // The unresolved text is 8 characters plus the NUL, so it just fits the capacity of 9.
  EXPECT_EQ(r.out, "${QUEUE}");
  EXPECT_EQ(r.masked, "");
  EXPECT_EQ(r.type, 5) << "a failed resolution keeps the caller's type";
  r = Resolve(f.table, nullptr, "${QUEUE}", 10);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.out, "ORDERS.IN");
  // A longer input than the capacity is cut, never overrun.
  r = Resolve(f.table, nullptr, "abcdefghijklmnop", 8);
  EXPECT_EQ(r.rc, RESALIAS_TOO_LONG);
  EXPECT_EQ(r.out, "abcdefg");

  r = Resolve(nullptr, nullptr, "${INDIR}", 64);
  EXPECT_EQ(r.rc, RESALIAS_BAD_ARGUMENT);
  // Even without a table the input is copied to the output unchanged, so the caller still has
  // usable text beside the error code.
  EXPECT_EQ(r.out, "${INDIR}");
  uint32_t zero = 0;
  EXPECT_EQ(ResolveCommandLineAlias(f.table, nullptr, buf, buf, nullptr, &zero,
                                    nullptr, nullptr), RESALIAS_BAD_ARGUMENT);
}

// The handle stays the same across reloads, so the reader may see the old or the new value, but
// nothing else. bad and stop are atomic because two threads use them.
TEST(Aliases, ReloadWhileResolving) {
  Fixture f;
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!stop) {
      Result r = Resolve(f.table, nullptr, "${INDIR}");
      if (r.out != "/data/in" && r.out != "/new/in") ++bad;
    }
  });
  WriteFile(f.dir / "b.txt", "INDIR = /new/in\n");
  for (int i = 0; i < 200; ++i) {
    // Odd rounds load the file with bad lines, which still replaces the entries. The last round, i
    // = 199, is odd, so the table ends with "/data/in", which the check after the failed reload
    // relies on.
    ASSERT_EQ(UpdateResourceAliasTable(f.table, (f.dir / (i % 2 ? "aliases.txt" : "b.txt")).c_str()),
              i % 2 ? RESALIAS_BAD_LINES : RESALIAS_OK);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  // A failed reload keeps the entries; a null path reads the table's file.
  EXPECT_EQ(UpdateResourceAliasTable(f.table, (f.dir / "gone").c_str()),
            RESALIAS_CANNOT_READ);
  EXPECT_EQ(Resolve(f.table, nullptr, "${INDIR}").out, "/data/in");
  WriteFile(f.path, "INDIR = /changed\n");
  // The first load and the last successful reload both used f.path, so a null path must pick up
  // its rewritten content.
  EXPECT_EQ(UpdateResourceAliasTable(f.table, nullptr), 0);
  EXPECT_EQ(Resolve(f.table, nullptr, "${INDIR}").out, "/changed");
}

}  // namespace
