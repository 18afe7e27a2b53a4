// The card I/O callbacks driven directly, the way the engine calls them:
// handle numbering, descriptor, memory and region handles, end of card and
// end of burst.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/entryguard.h"
#include "sysio/opener.h"
#include "platform/qrixpi.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/tests/run_fixture.h"
#include "tests/support/testenv.h"

using qrx::cardio::test::OpenDescriptorCount;
using qrx::cardio::test::RunFixture;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WriteFile;

namespace {

// Runs the card I/O functions against real temporary files, memory buffers and parent-run regions,
// and checks both the return values and the state they leave behind. A RunFixture stands for one
// run with a given number of input and output cards. An open or create yields a handle number,
// reads, writes and seeks go through that number, and ending the card or closing it settles who
// holds the data. The service callbacks, the lock switch and the counters are shared by the whole
// process, so tests set them before the first open and put them back at the end. ReadAll drains a
// handle from its current position, which lets the tests check seeks by what is left to read.
std::string ReadAll(TavrIOState* st, int32_t h) {
  std::string out;
  char buf[7];  // small on purpose: reads cross piece boundaries
  int32_t n;
  while ((n = tavrRead(st, h, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  // A read that returns -1 ends the loop just as 0 does, so a failed read shows up as a short
  // string in the caller's comparison and not as an error of its own.
  return out;
}

// A new table already counts one reserved entry, so wHandles starts at 1 and the first open gets
// number 2. That entry carries 0xffff in both index fields because 0 is a real index, the first
// card.
TEST(TavrIOTable, SlotsAndReservedItem) {
  RunFixture f(1, 1);
  TavrIO* io = f.io();
  EXPECT_EQ(io->lpState, f.st());
  EXPECT_EQ(io->lpCallerContext, nullptr);
  // Every slot the engine calls is the guarded form of its function.
  EXPECT_EQ(io->pfnOpen, (&base::Guarded<tavrOpen, -1>::Call));
  EXPECT_EQ(io->pfnEndBurst, (&base::Guarded<tavrEndBurst, -1>::Call));
  EXPECT_EQ(io->pfnResetIO, (&base::Guarded<ResetIO, 0>::Call));
  for (void* p : io->lpReserved17) EXPECT_EQ(p, nullptr);
  EXPECT_EQ(f.st()->wHandles, 1);
  EXPECT_EQ(f.st()->lpHandles[0].wCardIndex, 0xffff);
  EXPECT_EQ(f.st()->lpHandles[0].wEchoIndex, 0xffff);
  TavrIO* none = nullptr;
  FreeTavrIO(&none);  // a NULL table is accepted
}

// The handle number and the card index behave differently on failure. wHandles goes from 1 to 2
// for the missing file and stays there, so the next open gets 3, while wNextCard falls back to 0.
// Code that works out a card from its handle number would go wrong after one failed open.
TEST(TavrIOHandles, NumberingUsesUpFailedCardOpens) {
  TempDir dir;
  WriteFile(dir / "in2.txt", "second");
  RunFixture f(2, 0);
  // The first card's file is missing: its number is used up, -1 returned,
  // the card index given back and the input status set.
  int32_t h1 = tavrOpen(f.st(), (dir / "missing.txt").c_str(), TAVRIO_CARD_FILE, O_RDONLY);
  EXPECT_EQ(h1, -1);
  EXPECT_EQ(f.st()->wHandles, 2);
  EXPECT_EQ(f.item(2).wCardStatus, 12);
  EXPECT_EQ(f.st()->wNextCard, 0);
  int32_t h2 = tavrOpen(f.st(), (dir / "in2.txt").c_str(), TAVRIO_CARD_FILE, O_RDONLY);
  EXPECT_EQ(h2, 3);
  EXPECT_EQ(ReadAll(f.st(), h2), "second");
  EXPECT_EQ(tavrClose(f.st(), h2, 0), 0);
}

TEST(TavrIOHandles, OutOfRangeHandlesFailEveryCall) {
  RunFixture f(0, 1);
  char buf[4];
  // The run has opened nothing, so 2 is the first number not yet given out and tests the upper
  // bound exactly. INT32_MAX catches a bounds check that adds to the handle before comparing.
  for (int32_t h : {-1, 2, 1000, INT32_MAX}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(tavrRead(f.st(), h, buf, 4), -1);
    EXPECT_EQ(tavrWrite(f.st(), h, "x", 1), -1);
    EXPECT_EQ(tavrSeek(f.st(), h, 0, SEEK_SET), -1);
    EXPECT_EQ(Seek64(f.st(), h, 0, SEEK_SET), -1);
    EXPECT_EQ(tavrClose(f.st(), h, 0), -1);
    EXPECT_EQ(tavrEndCard(f.st(), h, 0, 0, 0), -1);
  }
  EXPECT_EQ(tavrClose(f.st(), 0, 0), 0);  // handle 0 closes nothing
}

TEST(TavrIOFiles, OutputCreatedWithoutCreateFlagInputMissingFails) {
  TempDir dir;
  RunFixture f(1, 1);
  f.rec(0).nCardRetries = 2;  // retries with no wait before failing
  EXPECT_EQ(tavrOpen(f.st(), (dir / "nope").c_str(), TAVRIO_CARD_FILE, O_RDONLY), -1);
  EXPECT_EQ(f.item(2).wCardStatus, 12);
  // The output card does not exist: created with mode 0666 (less umask).
  mode_t old = umask(0);
  sysio::RereadUmask();  // the opener reads the mask once
  int32_t h = tavrOpen(f.st(), (dir / "out").c_str(), TAVRIO_CARD_FILE, O_WRONLY);
  // The mask belongs to the whole process, so it is put back before the first ASSERT, which would
  // leave the test at once. Each change needs its own RereadUmask, or the opener would go on using
  // the mask it read earlier.
  umask(old);
  sysio::RereadUmask();
  ASSERT_GT(h, 0);
  struct stat sb;
  ASSERT_EQ(stat((dir / "out").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0666u);
  EXPECT_EQ(tavrWrite(f.st(), h, "abc", 3), 3);
  EXPECT_EQ(tavrClose(f.st(), h, 0), 0);
  EXPECT_EQ(ReadFile(dir / "out"), "abc");
}

TEST(TavrIOFiles, CreateTruncatesExistingKeepsInodeAndCreatesNewExclusively) {
  TempDir dir;
  RunFixture f(0, 2);
  WriteFile(dir / "old", "old contents");
  struct stat before, after;
  // The inode is compared to prove that the old file is emptied in place and not replaced by a new
  // one. Hard links and descriptors that others hold on it therefore still refer to the same file.
  stat((dir / "old").c_str(), &before);
  int32_t h = tavrCreat(f.st(), (dir / "old").c_str(), TAVRIO_CARD_FILE, 0);
  ASSERT_GT(h, 0);
  stat((dir / "old").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(after.st_size, 0);
  EXPECT_EQ(tavrClose(f.st(), h, 0), 0);
  int32_t h2 = tavrCreat(f.st(), (dir / "new").c_str(), TAVRIO_CARD_FILE, 0);
  ASSERT_GT(h2, 0);
  EXPECT_EQ(tavrWrite(f.st(), h2, "n", 1), 1);
  EXPECT_EQ(tavrClose(f.st(), h2, 0), 0);
  EXPECT_EQ(ReadFile(dir / "new"), "n");
  // A directory cannot be created as a file: the failure is reported.
  EXPECT_EQ(tavrCreat(f.st(), dir.path().c_str(), TAVRIO_BACKUP_FILE, 0), -1);
}

TEST(TavrIOFiles, MissingWorkFileIsCreatedOnOpen) {
  TempDir dir;
  RunFixture f(1, 0);
  f.map().nRetryCount = 5;
  f.map().nRetryInterval = 100;  // would take minutes if the open retried
  std::string work = dir / "m.I01";
  int32_t h = tavrOpen(f.st(), work.c_str(), TAVRIO_WORK_FILE, O_RDWR);
  ASSERT_GT(h, 0);
  EXPECT_TRUE(qrx::test::FileExists(work));
  EXPECT_EQ(f.item(h).wCardIndex, 0);  // I01: the first input
  EXPECT_EQ(tavrWrite(f.st(), h, "work", 4), 4);
  EXPECT_EQ(f.rec(0).dwWorkSize, 4u);
  EXPECT_EQ(tavrClose(f.st(), h, 0), 0);
  // Work files kept in memory: created as memory handles, nothing on disk.
  f.map().bWorkInMemory = 1;
  std::string memWork = dir / "m.I01.mem";
  // The name ends in I01 once more, and the bytes written are again counted on rec(0), the first
  // input.
  int32_t m = tavrCreat(f.st(), (memWork + "I01").c_str(), TAVRIO_WORK_FILE, 0);
  ASSERT_GT(m, 0);
  EXPECT_EQ(f.item(m).wKind, TAVRIO_KIND_MEMORY);
  EXPECT_EQ(tavrWrite(f.st(), m, "in memory", 9), 9);
  // The size is 9 and not 4 + 9: it describes the work file just written and is no running total
  // over the card's work files.
  EXPECT_EQ(f.rec(0).dwWorkSize, 9u);
  // Offset 3 skips "in " in the nine bytes written, so the read that follows returns "memory".
  EXPECT_EQ(tavrSeek(f.st(), m, 3, SEEK_SET), 3);
  EXPECT_EQ(ReadAll(f.st(), m), "memory");
  EXPECT_EQ(tavrClose(f.st(), m, 0), 0);
  EXPECT_FALSE(qrx::test::FileExists(memWork + "I01"));
}

TEST(TavrIOFiles, ReadAtEndSetsEndOfDataAndKeepOpenLeavesDescriptor) {
  TempDir dir;
  WriteFile(dir / "in", "xy");
  RunFixture f(1, 0);
  int32_t h = tavrOpen(f.st(), (dir / "in").c_str(), TAVRIO_CARD_FILE, O_RDONLY);
  ASSERT_GT(h, 0);
  EXPECT_EQ(ReadAll(f.st(), h), "xy");
  EXPECT_EQ(f.item(h).bEndOfData, 1);
  // The descriptor number is saved while the handle is open, so that fcntl can probe it
  // afterwards: F_GETFD succeeds on an open descriptor and returns -1 on a closed one. The probe
  // holds only while nothing else in the process opens a descriptor, since the number could be
  // reused.
  int fd = f.item(h).fd;
  EXPECT_EQ(tavrClose(f.st(), h, 1), 0);
  EXPECT_NE(fcntl(fd, F_GETFD), -1) << "mode 1 keeps the descriptor open";
  EXPECT_EQ(tavrClose(f.st(), h, 0), 0);
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(tavrClose(f.st(), h, 0), 0) << "a second close releases nothing twice";
}

TEST(TavrIOFiles, SeeksPast2GiBOnlyThrough64BitSlot) {
  TempDir dir;
  RunFixture f(1, 0);
  std::string path = dir / "big";
  int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // The cast comes before the shift because 5 << 29 is 2684354560, more than a 32-bit int can
  // hold. The one byte written there makes the file 2684354561 bytes long, and that is the end
  // position which the 32-bit seek below cannot return.
  const int64_t far = (int64_t(5) << 29);  // 2.5 GiB, sparse
  ASSERT_EQ(pwrite(fd, "Z", 1, far), 1);
  close(fd);
  int32_t h = tavrOpen(f.st(), path.c_str(), TAVRIO_WORK_FILE, O_RDONLY);
  ASSERT_GT(h, 0);
  EXPECT_EQ(Seek64(f.st(), h, far, SEEK_SET), far);
  char c = 0;
  EXPECT_EQ(tavrRead(f.st(), h, &c, 1), 1);
  EXPECT_EQ(c, 'Z');
  // Cleared first so that the EOVERFLOW checked below can only come from this seek and not from an
  // earlier call.
  errno = 0;
  EXPECT_EQ(tavrSeek(f.st(), h, 0, SEEK_END), -1) << "a position past 2 GiB is not wrapped";
  EXPECT_EQ(errno, EOVERFLOW);
  EXPECT_EQ(tavrClose(f.st(), h, 0), 0);
}

TEST(TavrIOMemory, EchoInputReadsCallerDataWithoutEndOfData) {
  RunFixture f(1, 0);
  char data[] = "hello echo";
  // The size given is 10, the text without its terminating NUL, so the NUL is not part of what the
  // handle delivers.
  f.SetEcho({EchoEntry{data, 10, 1, 0, 1, 0, 0, 0, 1}});
  int32_t h = tavrOpen(f.st(), "", TAVRIO_ECHO, O_RDONLY);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(ReadAll(f.st(), h), "hello echo");
  EXPECT_EQ(tavrRead(f.st(), h, data, 1), 0);
  // A file handle sets bEndOfData once a read finds no more data, as the file test above shows. An
  // echo input returns 0 at its end but leaves the flag alone, so callers cannot rely on the flag
  // for both kinds.
  EXPECT_EQ(f.item(h).bEndOfData, 0);
  // No echo item left: a second echo input fails and is not numbered.
  f.map().nCardsOpened = 0;
  EXPECT_EQ(tavrOpen(f.st(), "", TAVRIO_ECHO, O_RDONLY), -1);
  EXPECT_EQ(f.st()->wHandles, 2);
}

TEST(TavrIOMemory, SeekStopsAtEndAndWriteInsideExtends) {
  RunFixture f(0, 1);
  f.SetEcho({EchoEntry{}});
  int32_t h = tavrCreat(f.st(), "", TAVRIO_ECHO, 0);
  ASSERT_GT(h, 0);
  EXPECT_EQ(tavrWrite(f.st(), h, "abcdef", 6), 6);
  // The position is 6 and the offset is the largest 32-bit value, so a sum kept in 32 bits would
  // wrap to 5. The seek has to stop at the end of the data instead.
  EXPECT_EQ(tavrSeek(f.st(), h, UINT32_MAX, SEEK_CUR), 6);
  EXPECT_EQ(tavrSeek(f.st(), h, 4, SEEK_SET), 4);
  // Writing four bytes at position 4 replaces "ef" with "XY" and appends "ZW". The size becomes 4
  // + 4 = 8, not 6 + 4.
  EXPECT_EQ(tavrWrite(f.st(), h, "XYZW", 4), 4);  // over the end from inside
  EXPECT_EQ(f.item(h).dwDataSize, 8u);
  EXPECT_EQ(tavrSeek(f.st(), h, 0, SEEK_SET), 0);
  EXPECT_EQ(ReadAll(f.st(), h), "abcdXYZW");
  EXPECT_EQ(tavrSeek(f.st(), h, 0, 7), -1) << "an unknown whence is refused";
}

TEST(TavrIOMemory, ManySmallWritesKeepFewPieces) {
  RunFixture f(0, 1);
  f.SetEcho({EchoEntry{}});
  int32_t h = tavrCreat(f.st(), "", TAVRIO_ECHO, 0);
  ASSERT_GT(h, 0);
  char piece[64];
  const int count = 200000;  // 12.8 MB in 64-byte writes
  for (int i = 0; i < count; ++i) {
    std::memset(piece, 'a' + i % 26, sizeof piece);
    ASSERT_EQ(tavrWrite(f.st(), h, piece, sizeof piece), 64);
  }
  // A reference into the handle table, not a copy: lpBuffer is read through it after tavrEndCard
  // has joined the pieces into one block.
  const TavrIOHandle& item = f.item(h);
  EXPECT_EQ(item.dwDataSize, uint64_t(count) * 64);
  EXPECT_LT(item.dwSegments, 64u) << "pieces grow with the data";
  ASSERT_EQ(tavrEndCard(f.st(), h, uint32_t(item.dwDataSize), 0, 0), 0);
  ASSERT_NE(item.lpBuffer, nullptr);
  // A step of 997 samples 201 of the 200000 writes. It shares no factor with 26, so the expected
  // letter changes from one sample to the next and misplaced pieces show up.
  for (int i = 0; i < count; i += 997)
    ASSERT_EQ(item.lpBuffer[size_t(i) * 64 + 63], char('a' + i % 26)) << i;
}

// Closing passes ownership of the buffer to the echo entry and sets bHandedOver. From then on
// FreeTavrIO has to leave the block alone, and whoever holds the entry releases it with free.
// Without that flag the block would be freed twice.
TEST(TavrIOMemory, EchoOutputHandedOverAtClose) {
  RunFixture f(0, 1);
  f.SetEcho({EchoEntry{}});
  int32_t h = tavrCreat(f.st(), "", TAVRIO_ECHO, 0);
  ASSERT_GT(h, 0);
  EXPECT_EQ(tavrWrite(f.st(), h, "out", 3), 3);
  EXPECT_EQ(tavrEndCard(f.st(), h, 3, 0, 0), 0);
  EXPECT_EQ(tavrClose(f.st(), h, 0), 0);
  ASSERT_NE(f.echo(0).lpData, nullptr);
  EXPECT_EQ(std::string(f.echo(0).lpData, f.echo(0).dwSize), "out");
  EXPECT_EQ(f.item(h).bHandedOver, 1);
  char* kept = f.echo(0).lpData;
  FreeTavrIO(f.table());  // must not free the handed-over buffer
  EXPECT_EQ(*f.table(), nullptr);
  EXPECT_EQ(kept[0], 'o');
  free(kept);
}

TEST(TavrIOMemory, EchoClosedWithoutEndCardKeepsItsData) {
  RunFixture f(0, 1);
  f.SetEcho({EchoEntry{}});
  int32_t h = tavrCreat(f.st(), "", TAVRIO_ECHO, 0);
  EXPECT_EQ(tavrWrite(f.st(), h, "a", 1), 1);
  EXPECT_EQ(tavrWrite(f.st(), h, "b", 1), 1);
  // No tavrEndCard has run, so the close itself has to gather both writes into the one block that
  // is handed over.
  EXPECT_EQ(tavrClose(f.st(), h, 0), 0);
  ASSERT_NE(f.echo(0).lpData, nullptr);
  EXPECT_EQ(std::string(f.echo(0).lpData, f.echo(0).dwSize), "ab");
  free(f.echo(0).lpData);
}

TEST(TavrIOMemory, DatabaseCardKeepsOpenedNameAndAuditTruncates) {
  RunFixture f(1, 0);
  // Database cards pass their data through their adapter object's stream.
  VPIOBJ map = nullptr;
  ASSERT_EQ(vpiMapCreateAllObjects(&map, "m", nullptr, f.map().optBlock.lpCards, 1, nullptr, nullptr), 0);
  // The adapter object has to be on the map before the open, since the card's data goes through
  // its stream. At the end the pointer is cleared before the object is destroyed, so the map is
  // not left pointing at a dead object.
  f.map().hMapObj = map;
  int32_t h = tavrOpen(f.st(), "customers", TAVRIO_DATABASE, O_RDONLY);
  ASSERT_GT(h, 0);
  EXPECT_STREQ(f.item(h).szAdapterMsg, "customers");
  EXPECT_EQ(f.item(h).wKind, TAVRIO_KIND_MEMORY);
  EXPECT_EQ(f.item(h).bStream, 1);
  // An audit log in memory: the cut survives the close.
  f.map().bAuditInMemory = 1;
  int32_t a = tavrCreat(f.st(), "audit.log", TAVRIO_AUDIT_LOG, 0);
  ASSERT_GT(a, 0);
  EXPECT_EQ(tavrWrite(f.st(), a, "<keep/><drop/>", 14), 14);
  // Each of the two tags is 7 bytes long, so cutting at 7 keeps exactly the first. The result is
  // compared by length because nothing here promises a terminating NUL.
  EXPECT_EQ(tavrTruncate(f.st(), a, 7), 0);
  EXPECT_EQ(tavrClose(f.st(), a, 0), 0);
  EXPECT_EQ(f.map().dwAuditMem, 7u);
  EXPECT_EQ(std::string(f.map().lpAuditMem, 7), "<keep/>");
  free(f.map().lpAuditMem);
  f.map().hMapObj = nullptr;
  vpiObjectDestroy(map);
}

// A sub-run reading a region of its parent's input.
TEST(TavrIORegion, ReadsOnlyItsWindowAndRestoresParent) {
  TempDir dir;
  WriteFile(dir / "parent", "0123456789");
  RunFixture parent(1, 0);
  int32_t ph = tavrOpen(parent.st(), (dir / "parent").c_str(), TAVRIO_CARD_FILE, O_RDONLY);
  ASSERT_GT(ph, 0);
  char c;
  ASSERT_EQ(tavrRead(parent.st(), ph, &c, 1), 1);  // parent at position 1
  RunFixture sub(1, 0);
  // A region open needs both this flag and the parent's state. The last part of the test sets only
  // lpParentIO and is refused.
  sub.request().bSubRun = 1;
  sub.request().lpParentIO = parent.st();
  struct Case { const char* path; bool ok; };
  // A region path has the form parent handle, start, length, joined by dots. The cases cover a
  // missing part, handle 0, a handle the parent never opened, and characters that are not digits.
  // The two with 18446744073709551615, the largest 64-bit value, would wrap to 0 if start and
  // length were simply added, and the last has too many digits for 64 bits.
  for (Case k : {Case{"2.3", false}, Case{"0.3.4", false}, Case{"9.3.4", false},
                 Case{"2.3.4x", false}, Case{"2.a.4", false},
                 Case{"2.18446744073709551615.1", false}, Case{"2.1.18446744073709551615", false},
                 Case{"2.99999999999999999999999.1", false}}) {
    SCOPED_TRACE(k.path);
    EXPECT_EQ(tavrOpen(sub.st(), k.path, TAVRIO_REGION, 0), -1);
    EXPECT_EQ(sub.st()->wHandles, 1) << "a failed region open is not numbered";
  }
  std::string path = std::to_string(ph) + ".3.4";
  int32_t h = tavrOpen(sub.st(), path.c_str(), TAVRIO_REGION, 0);
  ASSERT_EQ(h, 2);
  EXPECT_EQ(ReadAll(sub.st(), h), "3456") << "read from the window's start without a seek";
  EXPECT_EQ(tavrSeek(sub.st(), h, 1, SEEK_SET), 1);
  EXPECT_EQ(ReadAll(sub.st(), h), "456");
  // Positions count from the window's start, so the end is 4, the window's length, and not 7, its
  // end in the parent file.
  EXPECT_EQ(tavrSeek(sub.st(), h, 0, SEEK_END), 4);
  EXPECT_EQ(tavrSeek(sub.st(), h, 100, SEEK_SET), 4) << "clamped to the region";
  // Region handles answer an unknown whence with 0, while memory handles answer with -1, so the
  // two cannot share one error check.
  EXPECT_EQ(tavrSeek(sub.st(), h, 1, 9), 0) << "unknown whence does nothing";
  EXPECT_EQ(tavrWrite(sub.st(), h, "x", 1), -1);
  EXPECT_EQ(tavrClose(sub.st(), h, 0), 0);
  EXPECT_EQ(tavrSeek(parent.st(), ph, 0, SEEK_CUR), 1) << "parent position restored";
  // Outside a sub-run the same path is refused.
  RunFixture top(1, 0);
  top.request().lpParentIO = parent.st();
  EXPECT_EQ(tavrOpen(top.st(), path.c_str(), TAVRIO_REGION, 0), -1);
  EXPECT_EQ(tavrClose(parent.st(), ph, 0), 0);
}

// Counts adapter puts and card clean-ups.
int gPuts = 0, gCleanups = 0;
int CountPut(const char*, TavrIOState*, int) { return ++gPuts, 1; }
// Hands back the status it was given, so counting a clean-up adds no result of its own.
int CountCleanup(MAPSTORUN*, TavrIO*, int status, int, int) { return ++gCleanups, status; }

class TavrIOEndCard : public ::testing::Test {
 protected:
  void SetUp() override {
    gPuts = gCleanups = 0;
    MapRunServices s{};
    s.SetOutputBuffer = CountPut;
    s.DoCleanup = CountCleanup;
    SetMapRunServices(&s);
  }
  // Runs even when an assertion has ended the test early. Tests without this fixture, such as the
  // one for a missing adapter get, depend on no services being registered.
  void TearDown() override { SetMapRunServices(nullptr); }
};

// The run has two cards, so nCardsEnded goes to 1 for the input and wraps to 0 for the output,
// with nCardPhase at 4 and then 2. The output is put even though nothing was written to it. A
// repeated end in the same burst does not put it again, and only tavrEndBurst makes the next put
// possible, so gPuts reads 1, 1, 2.
TEST_F(TavrIOEndCard, PhasesWrapAndOutputPutOncePerBurst) {
  TempDir dir;
  WriteFile(dir / "in", "abc");
  RunFixture f(1, 1);
  int32_t in = tavrOpen(f.st(), (dir / "in").c_str(), TAVRIO_CARD_FILE, O_RDONLY);
  int32_t out = tavrCreat(f.st(), "app-target", TAVRIO_APPLICATION, 0);
  ASSERT_GT(in, 0);
  ASSERT_GT(out, 0);
  EXPECT_EQ(f.item(out).wKind, TAVRIO_KIND_MEMORY);
  EXPECT_STREQ(f.item(out).lpszCommand, "app-target");
  EXPECT_EQ(tavrEndCard(f.st(), in, 3, 0, 0), 0);
  EXPECT_EQ(f.map().nCardsEnded, 1);
  EXPECT_EQ(f.map().nCardPhase, 4);
  EXPECT_EQ(tavrEndCard(f.st(), out, 0, 0, 0), 0);
  EXPECT_EQ(f.map().nCardsEnded, 0);
  EXPECT_EQ(f.map().nCardPhase, 2);
  EXPECT_EQ(f.item(out).lpBuffer, nullptr) << "no pieces: no buffer";
  EXPECT_EQ(gPuts, 1);
  EXPECT_EQ(tavrEndCard(f.st(), out, 0, 0, 0), 0);
  EXPECT_EQ(gPuts, 1) << "ended twice in one burst: one put";
  EXPECT_EQ(tavrEndBurst(f.st(), 0, 0), 0);
  EXPECT_EQ(gCleanups, 1);
  EXPECT_EQ(f.st()->nBursts, 1);
  EXPECT_EQ(tavrEndCard(f.st(), out, 0, 0, 0), 0);
  EXPECT_EQ(gPuts, 2) << "the next burst puts again";
  EXPECT_EQ(tavrClose(f.st(), in, 0), 0);
}

TEST_F(TavrIOEndCard, AdapterInputUsedSizeMustMatch) {
  RunFixture f(1, 0);
  int32_t h = tavrOpen(f.st(), "app-source", TAVRIO_APPLICATION, O_RDONLY);
  ASSERT_GT(h, 0);
  // Set by hand because no get callback is registered here. Using 4 of the 10 bytes fails and sets
  // bInputCut, using all 10 gives 0, and the same call gives 1 once bEndOfData is set.
  f.item(h).dwDataSize = 10;  // what the adapter fetched
  EXPECT_EQ(tavrEndCard(f.st(), h, 4, 1, 0), -1);
  EXPECT_EQ(f.st()->bInputCut, 1);
  EXPECT_EQ(tavrEndCard(f.st(), h, 10, 0, 0), 0);
  f.item(h).bEndOfData = 1;
  EXPECT_EQ(tavrEndCard(f.st(), h, 10, 0, 0), 1);
}

TEST_F(TavrIOEndCard, CardScopeOutputIsCleanedUpAtItsEnd) {
  RunFixture f(0, 1);
  f.rec(0).wCardScope = 4;
  int32_t h = tavrCreat(f.st(), "cmd", TAVRIO_APPLICATION, 0);
  ASSERT_GT(h, 0);
  // No tavrEndBurst follows, so the one clean-up counted must come from ending the card itself.
  EXPECT_EQ(tavrEndCard(f.st(), h, 0, 0, 0), 0);
  EXPECT_EQ(gCleanups, 1);
}

TEST(TavrIOAdapters, MissingAdapterGetFailsTheRead) {
  RunFixture f(1, 0);
  int32_t h = tavrOpen(f.st(), "source", TAVRIO_APPLICATION, O_RDONLY);
  ASSERT_GT(h, 0);
  char buf[4];
  // The open succeeds without a get callback, and the lack of one comes out only at the first
  // read. The reason is kept in nAdapterRC, as the caller sees just -1.
  EXPECT_EQ(tavrRead(f.st(), h, buf, 4), -1);
  EXPECT_EQ(f.item(h).nAdapterRC, -99999);
}

TEST(TavrIOAdapters, NamedAdaptersByTheirConditions) {
  RunFixture f(2, 0);
  // An adapter served through an exit library: a memory handle.
  int32_t h = tavrOpen(f.st(), "-HOST mail", 100, O_RDONLY);
  ASSERT_GT(h, 0);
  EXPECT_EQ(f.item(h).wKind, TAVRIO_KIND_MEMORY);
  EXPECT_STREQ(f.item(h).lpszCommand, "-HOST mail");
  // An adapter that works only through platform adapter objects, which this
  // runtime does not reach: refused as not found, and not numbered.
  EXPECT_EQ(tavrOpen(f.st(), "-QUEUE q", 102, O_RDONLY), -1);
  EXPECT_EQ(f.st()->wHandles, 2);
  // The refused open leaves wHandles at 2 but writes its return code into the entry just past the
  // count, so the reason can still be read there.
  EXPECT_EQ(f.item(3).nAdapterRC, -99999);
}

TEST(TavrIOFiles, RenameAndRemoveReportErrno) {
  TempDir dir;
  WriteFile(dir / "a", "1");
  EXPECT_EQ(tavrRename(nullptr, (dir / "a").c_str(), (dir / "b").c_str(), 0), 0);
  EXPECT_NE(tavrRename(nullptr, (dir / "a").c_str(), (dir / "c").c_str(), 0), 0);
  EXPECT_EQ(tavrRemove(nullptr, (dir / "b").c_str(), 0), 0);
  // A failed remove returns the errno value itself and not -1, so callers must test for nonzero.
  EXPECT_EQ(tavrRemove(nullptr, (dir / "b").c_str(), 2), ENOENT);
}

// The engine removes and renames onto only names it made itself: a file of
// another user at such a name (a shadow's, an audit log's) stays theirs.
TEST(TavrIOFiles, RemoveAndRenameLeaveAnotherUsersFile) {
  // Root is needed for the chown, and it also sharpens the test: the kernel's permission checks
  // would let root delete or replace the file, so both refusals have to come from the functions'
  // own ownership check.
  if (geteuid() != 0) GTEST_SKIP() << "a file of another user needs root";
  TempDir dir;
  const std::string theirs = dir / "Tav_m_1_1.log.tmp";
  WriteFile(theirs, "theirs");
  ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
  WriteFile(dir / "mine", "mine");
  EXPECT_NE(tavrRemove(nullptr, theirs.c_str(), 2), 0);
  EXPECT_NE(tavrRename(nullptr, (dir / "mine").c_str(), theirs.c_str(), 0), 0);
  EXPECT_EQ(ReadFile(theirs), "theirs");
  EXPECT_EQ(ReadFile(dir / "mine"), "mine");
}

TEST(TavrIOFiles, EveryDescriptorClosedAfterARun) {
  TempDir dir;
  WriteFile(dir / "in", "data");
  int before = OpenDescriptorCount();
  {
    // The fixture lives in an inner scope so that it is destroyed before descriptors are counted
    // again. The create that fails is included because an error path can leak a descriptor too.
    RunFixture f(1, 2);
    int32_t in = tavrOpen(f.st(), (dir / "in").c_str(), TAVRIO_CARD_FILE, O_RDONLY);
    int32_t o1 = tavrCreat(f.st(), (dir / "o1").c_str(), TAVRIO_CARD_FILE, 0);
    int32_t bad = tavrCreat(f.st(), (dir / "no/such/dir").c_str(), TAVRIO_CARD_FILE, 0);
    EXPECT_EQ(bad, -1);
    for (int32_t h : {in, o1}) EXPECT_EQ(tavrClose(f.st(), h, 0), 0);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

// A file-lock registry joined through the access check: a file held by
// someone else is waited for, then refused; /dev/null and type-1 opens take
// no lock; a close releases what the open took.
int gLockCalls = 0, gReleases = 0;
std::string gBusyPath;
// The verdict goes into *result, and the return value is 0 in every case. Mode 3 is taken as a
// release; for other modes the busy path gets 6, which the open treats as held, and any other path
// gets 4. Releases add to gLockCalls as well.
int FakeRegistry(int, int mode, int* result, const char* path) {
  ++gLockCalls;
  if (mode == 3) {
    ++gReleases;
    *result = 5;
    return 0;
  }
  *result = path && gBusyPath == path ? 6 : 4;
  return 0;
}

TEST(TavrIOLocks, RegistryDecidesWhenLockingIsOn) {
  TempDir dir;
  WriteFile(dir / "free", "f");
  WriteFile(dir / "busy", "b");
  MapRunServices s{};
  s.FileAccessCheck = FakeRegistry;
  SetMapRunServices(&s);
  int saved = gnTavrDoFileLocks;
  gnTavrDoFileLocks = 1;
  gBusyPath = dir / "busy";
  gLockCalls = gReleases = 0;
  {
    RunFixture f(3, 0);
    f.rec(1).nCardRetries = 2;  // two more tries, no wait
    int32_t h = tavrOpen(f.st(), (dir / "free").c_str(), TAVRIO_CARD_FILE, O_RDONLY);
    ASSERT_GT(h, 0);
    EXPECT_EQ(gLockCalls, 1);
    // Counted after the first open, so its descriptor is part of the baseline and only one left
    // behind by the refused file would show.
    int before = OpenDescriptorCount();
    EXPECT_EQ(tavrOpen(f.st(), gBusyPath.c_str(), TAVRIO_CARD_FILE, O_RDONLY), -1);
    EXPECT_EQ(gLockCalls, 4) << "first try and two retries";
    EXPECT_EQ(OpenDescriptorCount(), before) << "the refused file is closed again";
    EXPECT_EQ(f.st()->wHandles, 3) << "the refused open used up its number";
    int32_t n = tavrOpen(f.st(), "/dev/null", TAVRIO_CARD_FILE, O_RDONLY);
    int32_t u = tavrOpen(f.st(), gBusyPath.c_str(), TAVRIO_NOLOCK_FILE, O_RDONLY);
    EXPECT_GT(n, 0);
    EXPECT_GT(u, 0);
    EXPECT_EQ(gLockCalls, 4) << "no lock for /dev/null or type 1";
    for (int32_t x : {h, n, u}) EXPECT_EQ(tavrClose(f.st(), x, 0), 0);
    EXPECT_EQ(gReleases, 1) << "only the locked file releases";
  }
  // Five by now: one call for the free file, three for the busy one and one release. Comparing
  // with this later shows that neither open nor close asked the registry.
  const int calls = gLockCalls;
  // Locking off: the registry is not asked at all.
  gnTavrDoFileLocks = 0;
  {
    RunFixture f(1, 0);
    int32_t h = tavrOpen(f.st(), gBusyPath.c_str(), TAVRIO_CARD_FILE, O_RDONLY);
    EXPECT_GT(h, 0);
    EXPECT_EQ(tavrClose(f.st(), h, 0), 0);
  }
  EXPECT_EQ(gLockCalls, calls);
  gnTavrDoFileLocks = saved;
  SetMapRunServices(nullptr);
}

// An event-server instance sees the lock wait (statistics and its pending
// file) and has its output card files flushed for its journal.
std::vector<std::string> gEvents;
// The three callbacks append to one list, so the test checks the order of events across them and
// not just that each took place.
void OnStat(int kind, int delta, THREADPARAM*) {
  gEvents.push_back("stat " + std::to_string(kind) + " " + std::to_string(delta));
}
void OnPending(THREADPARAM*, const char* path) {
  gEvents.push_back(std::string("pending ") + (path ? "set" : "cleared"));
}
int OnJournal(THREADPARAM*) {
  gEvents.push_back("journal");
  return 1;
}

TEST(TavrIOInstance, LockWaitAndJournalFlushReachTheInstance) {
  TempDir dir;
  WriteFile(dir / "busy", "b");
  MapRunServices s{};
  s.FileAccessCheck = FakeRegistry;
  s.DoStat = OnStat;
  s.SetPendingFile = OnPending;
  s.JournalActive = OnJournal;
  SetMapRunServices(&s);
  int saved = gnTavrDoFileLocks;
  gnTavrDoFileLocks = 1;
  gBusyPath = dir / "busy";
  gEvents.clear();
  {
    RunFixture f(1, 1);
    // Only a non-null token to mark the run as belonging to an instance. The callbacks here ignore
    // it, and none may read through it, because it points at the fixture and not at a THREADPARAM.
    f.request().lpThreadParam = reinterpret_cast<THREADPARAM*>(&f);
    EXPECT_EQ(tavrOpen(f.st(), gBusyPath.c_str(), TAVRIO_CARD_FILE, O_RDONLY), -1);
    // The wait is closed in the reverse order of its start, and the +1 and -1 cancel out although
    // the open is refused, so a failed wait leaves no count or pending file behind.
    EXPECT_EQ(gEvents, (std::vector<std::string>{"pending set", "stat 6 1", "stat 6 -1",
                                                 "pending cleared"}));
    gEvents.clear();
    int32_t out = tavrCreat(f.st(), (dir / "out").c_str(), TAVRIO_CARD_FILE, 0);
    ASSERT_GT(out, 0);
    EXPECT_EQ(tavrClose(f.st(), out, 0), 0);
    // The output's lock is granted at the first request, so no wait events appear and the journal
    // question is the only entry.
    EXPECT_EQ(gEvents, std::vector<std::string>{"journal"});
  }
  gnTavrDoFileLocks = saved;
  SetMapRunServices(nullptr);
}

}  // namespace
