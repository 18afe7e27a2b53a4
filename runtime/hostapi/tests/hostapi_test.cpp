// The host entries of the runtime: in-process runs of map sets through the
// stand-in engine (memory stream, echo pieces, failures), map information,
// adapter listeners on the stand-in resource manager with real file
// triggers, the command-mode status procedure in a real engine run, the card
// listing and the help topics from the resource bundle.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/coreapi.h"
#include "platform/coreapi_test.h"
#include "platform/qrixpi.h"
#include "platform/tavrrmgr_test.h"
#include "runtime/exits/exitproc.h"
#include "runtime/hostapi/cmdmode.h"
#include "runtime/hostapi/hostapi.h"
#include "runtime/hostapi/listeners.h"
#include "runtime/cardio/mapsettings.h"
#include "runtime/commandrun/rundriver.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

using qrx::test::MakeDirs;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WaitFor;
using qrx::test::WriteFile;

namespace {

// One input card and two output cards, so LoadMapSet counts 3. Outputs are numbered from 1 on
// their own: for the input "abc" card 1 gives "ABC" and card 2 gives "<abc>". The two audit
// options matter to the tests that ask for card 0, which is answered with the audit log.
const char kTwoOutputs[] =
    "QRXMAP 1\n"
    "option audit 1\n"
    "option audit_execution 1\n"
    "input\n  name Words\n  resource words.txt\nend\n"
    "output\n  name Upper\n  resource upper.txt\n  rule upper(in(1))\nend\n"
    "output\n  name Quoted\n  resource quoted.txt\n  rule concat(\"<\", in(1), \">\")\nend\n";

// Holds one start of the API for the length of a test, and at most one loaded set. A test that
// calls InitPAPI itself has to give that start back with ExitPAPI, or the count stays above 0
// after TearDown and the next test inherits the table.
class HostApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(home_ / "bin");
    // Both folders go into the environment before InitPAPI, since a start without a home folder
    // fails. The runtime itself starts once per process: after the first success StartRuntimeOnce
    // returns early for later fixtures.
    setenv("QRX_HOME_DIR", home_.path().c_str(), 1);
    setenv("QRX_TMP_DIR", tmp_.path().c_str(), 1);
    // Takes the count from 0 to 1, which makes the resource manager's table. A null alias file
    // leaves the process without an alias table, which the rows on reloading aliases depend on.
    ASSERT_EQ(InitPAPI(nullptr), 0);
  }
  void TearDown() override { ExitPAPI(); }

  // Loads a map set from text (a file, or a memory image under dir_).
  RUNPARENT* Load(const std::string& text, bool image = false) {
    // For an image, LoadMapSet gets the folder instead of a file path and names the map itself.
    // The length passed is the text's size, without a terminating NUL.
    std::string path = dir_ / "map.qmc";
    if (!image) WriteFile(path, text);
    set_ = image ? LoadMapSet(dir_.path().c_str(), &opts_, &cards_, &count_, &error_, text.data(),
                              int32_t(text.size()))
                 : LoadMapSet(path.c_str(), &opts_, &cards_, &count_, &error_, nullptr, 0);
    return set_;
  }
  // The card records are a separate malloc block that the caller frees, while the options are
  // handed back together with the set. The members are nulled because tests load again into them,
  // and the table of entries checks after each row that set_ is null.
  void Free() {
    std::free(cards_);
    cards_ = nullptr;
    FreeMapSet(set_, opts_);
    set_ = nullptr;
    opts_ = nullptr;
  }

  TempDir home_{"hostapi_home"}, tmp_{"hostapi_tmp"}, dir_{"hostapi_maps"};
  RUNPARENT* set_ = nullptr;
  EXEOPTS* opts_ = nullptr;
  CARDINFO* cards_ = nullptr;
  uint16_t count_ = 0;
  int16_t error_ = 0;
};

// Without data the item is a request for an output: null pointer, length 0. With data it borrows
// the string's storage, so the string has to outlive the run. The const_cast is there because the
// field is a plain char pointer used in both directions.
PAPIDataItem Item(uint16_t card, const std::string* data = nullptr) {
  PAPIDataItem it{};
  it.wCard = card;
  if (data) {
    it.lpData = const_cast<char*>(data->data());
    it.dwLen = uint32_t(data->size());
  }
  return it;
}

// Goes by the length and not by a NUL, and turns a null item into an empty string. Read an item
// before FreeEchoData, which sets its pointer to null.
std::string Text(const PAPIDataItem& it) { return it.lpData ? std::string(it.lpData, it.dwLen) : ""; }

// Drives the stream functions directly on a buffer placed in slot 0, which the open answers with
// handle 1. The size of 9 counts "QRXMAP 1" and its newline but not the array's closing NUL, so a
// read that went one byte too far would show.
TEST(HostMemoryStream, SeeksFromTheEndAndReadsWithinTheImage) {
  TavrIO* io = InitTavrIO();
  ASSERT_NE(io, nullptr);
  char image[] = "QRXMAP 1\n";
  TavrIOState* st = io->lpState;
  st->lpHandles[0].lpBuffer = image;
  st->lpHandles[0].dwDataSize = 9;
  EXPECT_EQ(runtavOpen(st, "/maps/_in_memory_", 1, 0), 1);
  // Origin 2 is the end of the image, so an offset of 0 gives its size, 9. An offset of 3 gives 9
  // - 3 = 6, unlike lseek, where a positive offset from the end moves past it.
  EXPECT_EQ(runtavSeek(st, 1, 0, 2), 9);
  EXPECT_EQ(runtavSeek(st, 1, 3, 2), 6);  // counted back from the end
  char buf[16] = "";
  // From position 6 there are 9 - 6 = 3 bytes left, so a request for 16 is cut to 3. The read
  // after it starts at 9 and gives 0.
  EXPECT_EQ(runtavRead(st, 1, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), " 1\n");
  EXPECT_EQ(runtavRead(st, 1, buf, sizeof buf), 0);
  // A seek past the end is accepted and its position reported as asked; it is the following read
  // that notices and gives nothing.
  EXPECT_EQ(runtavSeek(st, 1, 20, 0), 20);
  EXPECT_EQ(runtavRead(st, 1, buf, sizeof buf), 0);  // past the end: nothing
  EXPECT_EQ(runtavClose(st, 1, 0), 0);
  // Detaches the array, which lives on this function's stack, before the state is freed, so that
  // FreeTavrIO finds no buffer in the slot.
  st->lpHandles[0].lpBuffer = nullptr;
  FreeTavrIO(&io);
}

// Follows an image through load, run and release: its made-up path, the outputs answered in the
// order of the request rather than of the cards, and the clearing that FreeEchoData does.
TEST_F(HostApiTest, ImageLoadsUnderInMemoryNameAndRunsOutputsThenAudit) {
  ASSERT_NE(Load(kTwoOutputs, true), nullptr) << error_;
  EXPECT_EQ(std::string(set_->lpSubMap->szMapPath), dir_.path() + "/_in_memory_");
  EXPECT_EQ(count_, 3);
  std::string word = "hello";
  PAPIDataItem in[] = {Item(1, &word)};
  // Card 2, the audit log, and a card the map does not have.
  PAPIDataItem out[] = {Item(0), Item(2), Item(7)};
  // The lists point at the item arrays and do not copy them, so the results are read through in
  // and out after the run. The number is the count of items, which FreeEchoData later resets to 0
  // for the outputs.
  PAPIDataList inputs{nullptr, in, 1, {}};
  PAPIDataList outputs{nullptr, out, 3, {}};
  char text[120] = "";
  EXPECT_EQ(RunMapSet(set_, opts_, cards_, count_, &inputs, &outputs, text, sizeof text), 0);
  EXPECT_STRNE(text, "");
  // Item 1 asked for card 2, the Quoted output, hence "<hello>" and not "HELLO". Each item is
  // matched by its card number, and its place in the array carries no meaning.
  EXPECT_EQ(Text(out[1]), "<hello>");
  EXPECT_NE(Text(out[0]).find("<MapAudit"), std::string::npos) << Text(out[0]);
  EXPECT_NE(Text(out[0]).find("</MapAudit>"), std::string::npos) << Text(out[0]);
  EXPECT_NE(Text(out[0]).find("<ExecutionSummary"), std::string::npos) << Text(out[0]);
  // Asking for a card that does not exist is not an error of the run: the code stays 0 and the
  // item comes back with null data and length 0.
  EXPECT_EQ(out[2].lpData, nullptr);
  EXPECT_EQ(out[2].dwLen, 0u);
  // The pieces lie in the echo buffer: card 2's, then the audit log.
  ASSERT_NE(outputs.lpEcho, nullptr);
  EXPECT_LT(out[1].lpData, out[0].lpData);
  // Has to come after the last look at the items, since their data lies inside the buffer this
  // call releases. The emptied list and nulled pointers keep a caller from reading released memory
  // through them.
  EXPECT_EQ(FreeEchoData(&outputs), 1);
  EXPECT_EQ(outputs.wCount, 0);
  EXPECT_EQ(out[0].lpData, nullptr);
  Free();
}

// A failing rule gives its code as the run's code, here 12, and the output item stays null. The
// audit log is still handed over, so a host can find out what went wrong from card 0 and the
// status text.
TEST_F(HostApiTest, FailedRunGivesNoOutputsButItsAuditAndText) {
  ASSERT_NE(Load("QRXMAP 1\noption audit 1\noption audit_execution 1\n"
                 "input\n  resource in.txt\nend\n"
                 "output\n  resource out.txt\n  rule fail(12)\nend\n"),
            nullptr)
      << error_;
  std::string word = "x";
  PAPIDataItem in[] = {Item(1, &word)};
  PAPIDataItem out[] = {Item(1), Item(0)};
  PAPIDataList inputs{nullptr, in, 1, {}};
  PAPIDataList outputs{nullptr, out, 2, {}};
  char text[120] = "";
  EXPECT_EQ(RunMapSet(set_, nullptr, nullptr, 0, &inputs, &outputs, text, sizeof text), 12);
  EXPECT_STRNE(text, "");
  EXPECT_EQ(out[0].lpData, nullptr);
  EXPECT_NE(Text(out[1]).find("<MapAudit"), std::string::npos) << Text(out[1]);
  FreeEchoData(&outputs);

  // Without the audit log the buffer holds only the code's text, which no
  // item may take for a length.
  PAPIDataItem only[] = {Item(1)};
  PAPIDataList one{nullptr, only, 1, {}};
  // The same input list serves a second run because a run leaves the items' data in place. A null
  // text buffer of size 0 is allowed too; the code alone then tells of the failure.
  EXPECT_EQ(RunMapSet(set_, nullptr, nullptr, 0, &inputs, &one, nullptr, 0), 12);
  EXPECT_EQ(only[0].lpData, nullptr);
  FreeEchoData(&one);
  Free();
}

// The map has one input, so the item for card 3 has no target. Of the two items for card 1 the
// first wins: "abc" gives "ABC", and "dup" is dropped without an error.
TEST_F(HostApiTest, ItemsForCardsTheMapLacksOrNamedTwiceAreIgnored) {
  ASSERT_NE(Load(kTwoOutputs), nullptr) << error_;
  std::string stray = "zzz", word = "abc", again = "dup";
  PAPIDataItem in[] = {Item(3, &stray), Item(1, &word), Item(1, &again)};
  PAPIDataItem out[] = {Item(1), Item(1), Item(2)};
  PAPIDataList inputs{nullptr, in, 3, {}};
  PAPIDataList outputs{nullptr, out, 3, {}};
  EXPECT_EQ(RunMapSet(set_, nullptr, nullptr, 0, &inputs, &outputs, nullptr, 0), 0);
  EXPECT_EQ(Text(out[0]), "ABC");
  EXPECT_EQ(Text(out[1]), "ABC");  // both items asking for card 1 see its data
  EXPECT_EQ(Text(out[2]), "<abc>");
  FreeEchoData(&outputs);
  Free();
}

// Calling with neither a set nor an instance is refused with 0xFFFF before anything is written,
// which the untouched text buffer shows.
TEST_F(HostApiTest, RunsWithoutSetOrInstanceAndEmptyListsAreRefused) {
  char text[20] = "untouched";
  EXPECT_EQ(CallRunMap(nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr, nullptr, text,
                       sizeof text),
            0xFFFF);
  EXPECT_STREQ(text, "untouched");
  // With a count of 0 the release reports success and leaves lpEcho alone. The marker is a stack
  // variable, so an attempt to free it would be a heap error and not a silent pass.
  PAPIDataList empty{};
  char marker = 0;
  empty.lpEcho = &marker;  // never freed while the count is 0
  EXPECT_EQ(FreeEchoData(&empty), 1);
  EXPECT_EQ(empty.lpEcho, &marker);
}

// Two instances of one set raise its sub-map's nInstances to 2, and each release lowers it again.
// The extended loader also hands out the default status procedure and its argument, the status
// field inside the new instance.
TEST_F(HostApiTest, InstancesAreCountedAndMapObjectsNumbered) {
  ASSERT_NE(Load(kTwoOutputs), nullptr) << error_;
  PAPIMapInstance* a = LoadMapInstance(set_);
  LPFNPAPISTATUS proc = nullptr;
  void* ctx = nullptr;
  PAPIMapInstance* b = LoadMapInstanceEx(set_, &proc, &ctx);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(proc, PAPIStatusProc);
  EXPECT_EQ(ctx, &b->status);
  EXPECT_EQ(set_->lpSubMap->nInstances, 2);
  VPIOBJ map = nullptr;
  ASSERT_EQ(vpiMapCreateAllObjects(&map, "m", opts_, cards_, count_, nullptr, nullptr), 0);
  // Property 101 is the map object's instance number, and 0 means it has none yet, so the run has
  // to give it one. The check asks for at least 1 because the counter belongs to the process and
  // earlier tests may have moved it.
  ASSERT_EQ(vpiPropertySetInteger(map, 101, 0, 0), 0);
  std::string word = "abc";
  PAPIDataItem in[] = {Item(1, &word)};
  PAPIDataItem out[] = {Item(1)};
  PAPIDataList inputs{nullptr, in, 1, {}};
  PAPIDataList outputs{nullptr, out, 1, {}};
  EXPECT_EQ(RunMapInstance(b, map, nullptr, nullptr, 0, &inputs, &outputs, nullptr, 0), 0);
  EXPECT_EQ(Text(out[0]), "ABC");
  FreeEchoData(&outputs);
  int number = 0;
  EXPECT_EQ(vpiPropertyGetInteger(map, 101, 0, &number), 0);
  EXPECT_GE(number, 1);
  vpiObjectDestroy(map);
  EXPECT_EQ(FreeMapInstance(a), 1);
  EXPECT_EQ(FreeMapInstance(b), 1);
  // A null instance is accepted and reported as released. It does not lower the count a second
  // time, which the 0 below confirms after exactly two real releases.
  EXPECT_EQ(FreeMapInstance(nullptr), 1);
  EXPECT_EQ(set_->lpSubMap->nInstances, 0);
  Free();
}

// Each of `threads` host threads loads its own instance of the set and runs
// it `runs` times through run(instance, thread, run), which says whether the
// run did what it should. The number of runs that did not.
template <typename Run>
int RunOnThreads(RUNPARENT* set, int threads, int runs, Run run) {
  // Atomic because the workers add to it at the same time. The callable is shared by reference
  // between them, so whatever it changes needs its own lock or atomic.
  std::atomic<int> failed{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      // The thread number is captured by value, since the loop goes on changing t while the thread
      // runs. The instance belongs to this thread alone, so no two threads run the same one.
      PAPIMapInstance* inst = LoadMapInstance(set);
      if (inst == nullptr) {
        // A thread that gets no instance counts its whole share as failed, so the result stays a
        // number of runs: with 1100 runs each, one such thread adds 1100.
        failed += runs;
        return;
      }
      for (int r = 0; r < runs; ++r)
        if (!run(inst, t, r)) ++failed;
      FreeMapInstance(inst);
    });
  // Joining before the return lets the caller free the set right afterwards, as no instance of it
  // is in use by then.
  for (std::thread& th : pool) th.join();
  return failed;
}

// Runs the instance on one echo input; its code, and echo output 1 in *out.
uint16_t RunOnce(PAPIMapInstance* inst, const std::string& data, std::string* out) {
  // The item points at the caller's string, which is only read. A null map object and no options
  // or cards leave the run with what the instance already carries.
  PAPIDataItem in[] = {Item(1, &data)};
  PAPIDataItem outs[] = {Item(1)};
  PAPIDataList inputs{nullptr, in, 1, {}};
  PAPIDataList outputs{nullptr, outs, 1, {}};
  uint16_t code = RunMapInstance(inst, nullptr, nullptr, nullptr, 0, &inputs, &outputs, nullptr, 0);
  *out = Text(outs[0]);
  // The output has been copied into *out by now; after this call the item no longer points at it.
  FreeEchoData(&outputs);
  return code;
}

// Sorted because a directory is listed in no defined order, which lets a test compare the whole
// list and so notice a file too many as well as one missing.
std::vector<std::string> FileNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs of one map on eight host threads at once, with the map's plain work
// files (named after the map), deleted after each run: every run gets its
// own input's output, and no work file stays.
TEST_F(HostApiTest, ConcurrentRunsOfAMapWithPlainWorkFilesNeverCollide) {
  ASSERT_NE(Load("QRXMAP 1\noption delete_work yes\ninput\n  name In\n  resource in.txt\nend\n"
                 "output\n  name Out\n  resource out.txt\n  rule upper(in(1))\nend\n"),
            nullptr)
      << error_;
  std::mutex mu;
  std::string firstBad;
  // Eight threads with 1100 runs each make 8800 runs. Every input names its thread and run, so an
  // output that came from another run's work file differs from what is expected and is not taken
  // for a success.
  int failed = RunOnThreads(set_, 8, 1100, [&](PAPIMapInstance* inst, int t, int r) {
    std::string data = "thread " + std::to_string(t) + " run " + std::to_string(r) + "\n";
    std::string out;
    uint16_t code = RunOnce(inst, data, &out);
    // Builds the expected output in place: "thread 3 run 7" becomes "THREAD 3 RUN 7", and the
    // newline stays as it is.
    std::transform(data.begin(), data.end(), data.begin(), ::toupper);
    if (code == 0 && out == data) return true;
    // Keeps the first failure alone, under a lock as several workers may fail at once. Reporting
    // it after the join gives one readable message instead of thousands.
    std::lock_guard<std::mutex> g(mu);
    if (firstBad.empty()) firstBad = "code " + std::to_string(code) + " output \"" + out + "\"";
    return false;
  });
  EXPECT_EQ(failed, 0) << "first failure: " << firstBad;
  // The set was loaded from a file, so map.qmc is the one name that belongs here. A work file left
  // by any run would lengthen the list.
  EXPECT_EQ(FileNames(dir_.path()), std::vector<std::string>{"map.qmc"}) << "no work file stays";
  Free();
}

// PUT of a whole file from runs on eight host threads, all to one target,
// while a reader watches it: every run succeeds, the target is always one
// complete write and never a mix or a part, and no temporary file stays.
TEST_F(HostApiTest, ConcurrentPutsToOneFileLeaveOneWholeWrite) {
  ASSERT_NE(Load("QRXMAP 1\noption work_mode memory\ninput\n  name In\n  resource in.txt\nend\n"
                 "output\n  name Out\n  resource out.txt\n  rule put(\"none\", \"target.dat\", in(1))\nend\n"),
            nullptr)
      << error_;
  // One mebibyte per write, so that a write takes long enough for the reader and the other writers
  // to meet it halfway.
  constexpr size_t kSize = 1 << 20;
  const std::string target = dir_ / "target.dat";
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, badReads{0};
  std::thread reader([&] {
    // An empty read counts neither as a read nor as a bad one. Any other must have the full size
    // and consist of one letter, since a mixture of two writers would contain two different
    // letters.
    while (!done) {
      std::string seen = qrx::test::ReadFile(target);
      if (seen.empty()) continue;  // not written yet
      ++reads;
      if (seen.size() != kSize || seen.find_first_not_of(seen[0]) != std::string::npos) ++badReads;
    }
  });
  std::vector<std::string> payloads;
  // Thread 0 writes a block of 'a', thread 7 one of 'h'. One letter per writer is what makes a
  // mixed file recognisable without knowing who wrote last.
  for (int t = 0; t < 8; ++t) payloads.emplace_back(kSize, char('a' + t));
  std::atomic<int> codes{0};
  int failed = RunOnThreads(set_, 8, 25, [&](PAPIMapInstance* inst, int t, int) {
    std::string out;
    uint16_t code = RunOnce(inst, payloads[size_t(t)], &out);
    // Remembers a failing code for the message; with several failures the last one stored remains.
    if (code != 0) codes = code;
    return code == 0;
  });
  // Set once the writers have been joined, so the reader watches for the whole time they work. It
  // is joined in turn before its counters are compared.
  done = true;
  reader.join();
  EXPECT_EQ(failed, 0) << "a failed run's code: " << codes;
  EXPECT_EQ(badReads, 0) << "of " << reads << " reads of the target";
  // Says that the final content is one whole write, but not whose, because the order of the last
  // writers is not defined.
  std::string last = qrx::test::ReadFile(target);
  ASSERT_EQ(last.size(), kSize);
  EXPECT_EQ(last.find_first_not_of(last[0]), std::string::npos);
  EXPECT_EQ(FileNames(dir_.path()), (std::vector<std::string>{"map.qmc", "target.dat"}));
  Free();
}

// A debugged run loads a map of its own instead of the set's, so its break points stay out of
// ordinary runs. The counters show that extra map being loaded and unloaded within the call.
TEST_F(HostApiTest, DebuggedRunLoadsItsOwnMapWithTheBreakPoints) {
  ASSERT_NE(Load(kTwoOutputs), nullptr) << error_;
  PAPIMapInstance* inst = LoadMapInstance(set_);
  ASSERT_NE(inst, nullptr);
  // The debugger block is built by hand: a head of 40 bytes, then one record per break point. The
  // count is a 32-bit value at byte 36, so it ends where the records begin, and memcpy writes it
  // without needing alignment.
  std::vector<uint8_t> debugger(40 + 2 * COREAPI_BREAKPOINT_SIZE, 0);
  int32_t points = 2;
  std::memcpy(debugger.data() + 36, &points, sizeof points);
  std::string word = "dbg";
  PAPIDataItem in[] = {Item(1, &word)};
  PAPIDataItem out[] = {Item(1)};
  PAPIDataList inputs{nullptr, in, 1, {}};
  PAPIDataList outputs{nullptr, out, 1, {}};
  CoreApiCounters before{}, after{};
  CoreApiGetCounters(&before);
  EXPECT_EQ(DebugMapInstance(inst, nullptr, nullptr, nullptr, 0, &inputs, &outputs, nullptr, 0,
                             debugger.data()),
            0);
  CoreApiGetCounters(&after);
  EXPECT_EQ(Text(out[0]), "DBG");
  // Differences are compared rather than totals, because the engine's counters also hold what
  // other tests loaded. The debug callbacks must be null again after the run, as they are global
  // to the process.
  EXPECT_EQ(after.loads - before.loads, 1u);
  EXPECT_EQ(after.unloads - before.unloads, 1u);
  EXPECT_EQ(lpGlobalDebugCallBacks, nullptr);
  FreeEchoData(&outputs);
  FreeMapInstance(inst);
  Free();
}

TEST_F(HostApiTest, CardAndDatabaseInformation) {
  std::string path = dir_ / "info.qmc";
  WriteFile(path, "QRXMAP 1\ninput\n  type database\n  resource sel\n  db orders.db\nend\n"
                  "output\n  resource o.txt\n  rule in(1)\nend\n");
  CARDINFO* cards = nullptr;
  uint16_t count = 0;
  int16_t error = 0;
  EXEOPTS opts{};
  // On success the call allocates the card array, which the caller frees with std::free. One input
  // and one output make the count 2.
  EXPECT_EQ(GetCardIOs(path.c_str(), &cards, &count, &opts, &error), 1);
  EXPECT_EQ(count, 2);
  CARDINFO* kept = cards;
  // An array pointer that is not null is refused, so the first array is not overwritten and lost.
  // Callers therefore have to start from null.
  EXPECT_EQ(GetCardIOs(path.c_str(), &cards, &count, &opts, &error), 0);  // already set
  EXPECT_EQ(cards, kept);
  std::free(cards);
  void* info = nullptr;
  EXPECT_EQ(GetDatabaseInfo(path.c_str(), "sel", &info), 1);
  ASSERT_NE(info, nullptr);
  EXPECT_NE(std::string(static_cast<char*>(info)).find("orders.db"), std::string::npos);
  std::free(info);
  // Set back to null so that the next call fails for the missing file. With the old pointer it
  // would be refused for the other reason, and the check would prove nothing.
  cards = nullptr;
  EXPECT_EQ(GetCardIOs((dir_ / "missing.qmc").c_str(), &cards, &count, &opts, &error), 0);
}

// An instance prepared from a path is lent to RunMap's parameter block. RunMapUsesInstance with 1
// stores the pointer and sets the request flag; with 0 it takes both back, and the instance is
// still the caller's to free.
TEST_F(HostApiTest, PreparedInstanceRunsThroughRunMap) {
  std::string path = dir_ / "prep.qmc";
  WriteFile(path, kTwoOutputs);
  RUNPARENT* inst = InitializeRunMapInstance(path.c_str());
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->lpSubMap->nCards, 3);
  EXITPARAM ep;
  ExitParamInit(&ep);
  RunMapUsesInstance(&ep, inst, 1);
  EXPECT_EQ(ep.lpv, inst);
  EXPECT_EQ(ExitParamRequestFlags(&ep) & EXITPARAM_REQ_PREPARED, EXITPARAM_REQ_PREPARED);
  // The S after an echo output asks for each piece to be led by its length and a blank. With input
  // "ab", card 1 gives "2 AB" and card 2 gives "4 <ab>", joined without a separator to "2 AB4
  // <ab>".
  std::string cmd = path + " -IE1 'ab' -OE1S -OE2S";
  // Runs twice with the same block, so that the second run meets a map that is already loaded. The
  // data pointer and length are set again for each run.
  for (int i = 0; i < 2; ++i) {
    ep.lpDataToApp = cmd.data();
    ep.dwToLen = uint32_t(cmd.size());
    int profile = 7;
    ProfileMap(&ep, &profile);
    EXPECT_EQ(ep.nReturn, 0) << ep.szErrMsg;
    EXPECT_EQ(std::string(static_cast<char*>(ep.lpDataFromApp), ep.dwFromLen), "2 AB4 <ab>");
    // The answer is a malloc block that passes to the caller. It is released and nulled in every
    // round, so the next run starts without a stale pointer.
    std::free(ep.lpDataFromApp);
    ep.lpDataFromApp = nullptr;
  }
  EXPECT_NE(inst->lpSubMap->hLoadedMap, nullptr);  // loaded once, kept for the next run
  RunMapUsesInstance(&ep, inst, 0);
  EXPECT_EQ(ep.lpv, nullptr);
  EXPECT_EQ(ExitParamRequestFlags(&ep) & EXITPARAM_REQ_PREPARED, 0);
  EXPECT_EQ(FreeRunMapInstance(inst), 1);
}

// Shared by the log function and the test that reads the list. A null detail is stored as empty
// text, because adding a null pointer to a std::string is undefined.
std::mutex gLogLock;
std::vector<std::string> gLogged;
void RecordLog(int id, const char* detail, int, const char*, int) {
  std::lock_guard<std::mutex> g(gLogLock);
  gLogged.push_back(std::to_string(id) + ":" + (detail ? detail : ""));
}

// Without a function the message entry gives 0 and the message goes nowhere; with one it gives 1.
// The list then holds the second message alone. The function is taken out again at the end, since
// it is set for the whole process.
TEST_F(HostApiTest, LogMessagesReachTheCallersFunctionOnlyWhenSet) {
  SetRunMapLogFunction(nullptr);
  EXPECT_EQ(run_ZNLogMsg(4133, "x", 0, "f", 1), 0);
  SetRunMapLogFunction(RecordLog);
  EXPECT_EQ(run_ZNLogMsg(4133, "detail", 2, "f", 1), 1);
  SetRunMapLogFunction(nullptr);
  std::lock_guard<std::mutex> g(gLogLock);
  ASSERT_EQ(gLogged.size(), 1u);
  EXPECT_EQ(gLogged[0], "4133:detail");
}

// Walks through the count of starts. SetUp made it 1, so the second start raises it to 2 and keeps
// the live table, and the stop after it goes back to 1 without destroying anything.
TEST_F(HostApiTest, SecondStartKeepsTheTable) {
  void* table = PAPITable();
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(InitPAPI(nullptr), 0);
  EXPECT_EQ(PAPITable(), table);
  ExitPAPI();
  EXPECT_EQ(PAPITable(), table);  // one reference left
  std::string aliases = dir_ / "aliases.txt";
  WriteFile(aliases, "DIR=/data\n");
  // Here the count is above 1 and a file is given, so InitPAPI takes its early branch: it loads
  // the aliases into the running process and leaves the table alone.
  EXPECT_EQ(InitPAPI(aliases.c_str()), 0);
  EXPECT_EQ(RefreshResourceNames(aliases.c_str()), 0);
  // A start that cannot read its alias file gives 1 but has already raised the count, now to 3.
  // That is why two stops follow, leaving 1 for TearDown.
  EXPECT_EQ(InitPAPI((dir_ / "none.txt").c_str()), 1);
  ExitPAPI();
  ExitPAPI();
}

// ---------------------------------------------------------------------------
// Adapter listeners.

struct Delivery {
  // The number that RegisterAdapterListener returned, which is the slot index plus one: the first
  // slot, 0, is listener 1.
  int id;
  std::string adapter, source;
};
// Callbacks arrive on the adapter's thread while the test reads on its own, so each access to the
// list takes this lock.
std::mutex gDeliveryLock;
std::vector<Delivery> gDeliveries;

// Stores copies of both texts, so the record does not depend on how long the caller keeps them.
// Returning 0 marks the event as handled.
int Listen(int id, const char* adapter, const char* source) {
  std::lock_guard<std::mutex> g(gDeliveryLock);
  gDeliveries.push_back({id, adapter, source});
  return 0;
}

// Takes the lock itself, so it must not be called while gDeliveryLock is held: a std::mutex is not
// recursive. The tests wait on it first and lock afterwards to look at the entries.
size_t Delivered() {
  std::lock_guard<std::mutex> g(gDeliveryLock);
  return gDeliveries.size();
}

class HostListenerTest : public HostApiTest {
 protected:
  void SetUp() override {
    HostApiTest::SetUp();
    // Set before InitListeners, so that the value is there when watching begins. The sleeps of 600
    // ms in the tests are three times this 200.
    setenv("QRX_RM_RESCAN_MS", "200", 1);
    ASSERT_EQ(InitListeners(), 0);
    std::lock_guard<std::mutex> g(gDeliveryLock);
    gDeliveries.clear();
  }
  void TearDown() override {
    // The reverse of SetUp: the listeners go while the API and its table are still there for them.
    ExitListeners();
    HostApiTest::TearDown();
  }
  // A file pattern for one extension in the watched folder. Tests choose an extension of their
  // own, and use "none" when a listener must occupy a slot without hearing any file.
  std::string Template(const std::string& ext) { return watched_ / ("*." + ext); }
  TempDir watched_{"hostapi_watched"};
};

// Takes one listener through its whole life. The file written during the pause is not lost: the
// count stays at 1 until the resume and then becomes 2. After the removal a third file changes
// nothing.
TEST_F(HostListenerTest, FileTriggerReachesTheCallbackWhilePausedEventsWait) {
  int id = RegisterAdapterListener("FILE", Template("in").c_str(), Listen);
  ASSERT_EQ(id, 1);
  WriteFile(watched_ / "a.in", "1");
  ASSERT_TRUE(WaitFor([] { return Delivered() == 1; }));
  {
    std::lock_guard<std::mutex> g(gDeliveryLock);
    EXPECT_EQ(gDeliveries[0].id, 1);
    EXPECT_EQ(gDeliveries[0].adapter, "FILE");
    EXPECT_EQ(gDeliveries[0].source, watched_ / "a.in");
  }
  EXPECT_EQ(PauseAdapterListener(id), 0);
  WriteFile(watched_ / "b.in", "2");
  // Showing that nothing comes needs a fixed wait, unlike the arrivals, which WaitFor can end
  // early.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(Delivered(), 1u);
  EXPECT_EQ(ResumeAdapterListener(id), 0);
  ASSERT_TRUE(WaitFor([] { return Delivered() == 2; }));
  EXPECT_EQ(UnregisterAdapterListener(id), 0);
  WriteFile(watched_ / "c.in", "3");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  RMTestWaitIdle(2000);
  EXPECT_EQ(Delivered(), 2u);
  // A number whose listener is gone gives -1, and so does 0, which no registration hands out on
  // success.
  EXPECT_EQ(UnregisterAdapterListener(id), -1);
  EXPECT_EQ(PauseAdapterListener(0), -1);
  EXPECT_EQ(ResumeAdapterListener(id), -1);
  EXPECT_EQ(ListenerCount(), 0);
}

TEST_F(HostListenerTest, TableGrowsAndFreedSlotsAreReused) {
  // Numbers run from 1 to 50 and exactly fill the first table. One more registration takes it from
  // 50 to 100 slots, and the numbers handed out before stay valid.
  for (int i = 1; i <= 50; ++i)
    ASSERT_EQ(RegisterAdapterListener("FILE", Template("none").c_str(), Listen), i);
  EXPECT_EQ(ListenerTableSize(), 50);
  EXPECT_EQ(RegisterAdapterListener("FILE", Template("none").c_str(), Listen), 51);
  EXPECT_EQ(ListenerTableSize(), 100);
  // Slot 3 is the lowest free one, so the next registration gets 3 rather than 52. One removed and
  // one added leaves the count at 51.
  EXPECT_EQ(UnregisterAdapterListener(3), 0);
  EXPECT_EQ(RegisterAdapterListener("FILE", Template("none").c_str(), Listen), 3);
  EXPECT_EQ(ListenerCount(), 51);
  // No template file is left behind in the scratch directory.
  EXPECT_EQ(qrx::test::ReadFile("zyxwvu"), "");
}

// Calls the callback entry directly with a made-up batch. wWatch is a slot index from 0, so 0 is
// listener 1 and 5 is free here. A free slot ends the batch: a valid event behind it is not
// delivered, one before it is.
TEST_F(HostListenerTest, DeliveryStopsAtTheFirstFreeSlot) {
  ASSERT_EQ(RegisterAdapterListener("FILE", Template("none").c_str(), Listen), 1);
  char one[] = "/x/one", two[] = "/x/two";
  TriggerCombo combos[2] = {};
  combos[0].lpszSource = one;
  combos[0].wWatch = 5;  // a free slot
  combos[1].lpszSource = two;
  combos[1].wWatch = 0;
  EXITPARAM ep;
  ExitParamInit(&ep);
  // The batch travels in the parameter block: the array in lpv, and the number of its entries, not
  // of bytes, in dwToLen.
  ep.lpv = combos;
  ep.dwToLen = 2;
  lfCallback(&ep);
  EXPECT_EQ(Delivered(), 0u);
  combos[0].wWatch = 0;
  combos[1].wWatch = 5;
  lfCallback(&ep);
  ASSERT_EQ(Delivered(), 1u);
  std::lock_guard<std::mutex> g(gDeliveryLock);
  EXPECT_EQ(gDeliveries[0].source, "/x/one");
}

// A host callback that throws (it runs on the adapter's listener thread):
// its event fails, said in the call's result, and the next listener of the
// same call is still delivered to.
int Throwing(int, const char*, const char*) { throw std::runtime_error("the host failed"); }

// Unlike a free slot, a callback that throws does not end the batch. The exception stays inside
// lfCallback, the failure appears in nReturn, and the event for slot 1 still arrives.
TEST_F(HostListenerTest, ACallbackThatThrowsFailsItsEventOnly) {
  ASSERT_EQ(RegisterAdapterListener("FILE", Template("none").c_str(), Throwing), 1);
  ASSERT_EQ(RegisterAdapterListener("FILE", Template("none").c_str(), Listen), 2);
  char one[] = "/x/one", two[] = "/x/two";
  TriggerCombo combos[2] = {};
  combos[0].lpszSource = one;
  combos[0].wWatch = 0;
  combos[1].lpszSource = two;
  combos[1].wWatch = 1;
  EXITPARAM ep;
  ExitParamInit(&ep);
  ep.lpv = combos;
  ep.dwToLen = 2;
  EXPECT_NO_THROW(lfCallback(&ep));
  EXPECT_EQ(ep.nReturn, EXITPARAM_RC_FAILED);
  ASSERT_EQ(Delivered(), 1u);
  std::lock_guard<std::mutex> g(gDeliveryLock);
  EXPECT_EQ(gDeliveries[0].source, "/x/two");
}

// A callback that removes its own listener while it is being delivered to.
int SelfRemoving(int id, const char*, const char*) {
  // Removes the listener first and takes the delivery lock afterwards, so the lock is not held
  // while the listener code does its own work.
  UnregisterAdapterListener(id);
  std::lock_guard<std::mutex> g(gDeliveryLock);
  gDeliveries.push_back({id, "", ""});
  return 0;
}

// Puts two things together: a removal from inside the listener's own callback, and another thread
// that keeps changing the table meanwhile. A deadlock between them would show as a hang.
TEST_F(HostListenerTest, CallbackMayRemoveItsListenerWhileOthersRegister) {
  int id = RegisterAdapterListener("FILE", Template("go").c_str(), SelfRemoving);
  ASSERT_EQ(id, 1);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop) {
      int other = RegisterAdapterListener("FILE", Template("none").c_str(), Listen);
      if (other > 0) UnregisterAdapterListener(other);
    }
  });
  WriteFile(watched_ / "x.go", "1");
  // The result is kept instead of asserted on the spot, because a failed assertion returns at
  // once, and destroying a thread that has not been joined ends the process.
  bool seen = WaitFor([] { return Delivered() >= 1; });
  stop = true;
  churn.join();
  EXPECT_TRUE(seen);
  // The listener is already gone through its own callback, so its number is unknown now.
  EXPECT_EQ(PauseAdapterListener(id), -1);
}

// ---------------------------------------------------------------------------
// Command-mode support.

// The runtime is started (InitPAPI), so the resource texts are there.
class HostStatusTest : public HostApiTest {
 protected:
  void SetUp() override {
    HostApiTest::SetUp();
    // The status state lies in globals of the process, so it is reset before each test and again
    // after it. An interval of 0 means that progress is not shown.
    bTavrCCAbort = 0;
    MapStatusStart(0);
  }
  void TearDown() override {
    bTavrCCAbort = 0;
    MapStatusStart(0);
    SetRunStopQuery(nullptr);
    HostApiTest::TearDown();
  }
};

using HostCmdModeTest = HostApiTest;

// With an interval of 0 MapStatusProc copies the counts and returns before it shows progress or
// tunes the frequency, hence the empty output and the unchanged 64. The interrupt is looked at
// before that point, so it works with a hidden display as well.
TEST_F(HostStatusTest, HiddenDisplayStillStopsOnInterrupt) {
  TavrMapStatus rec{};
  rec.dwFrequency = 64;
  testing::internal::CaptureStderr();
  EXPECT_EQ(MapStatusProc(nullptr, nullptr, &rec), 1);
  CCHandler();
  EXPECT_EQ(MapStatusProc(nullptr, nullptr, &rec), 0);
  // The first call with a record after the interrupt sets this. Later calls, with or without a
  // record, keep answering 0 while the abort flag stands.
  EXPECT_EQ(bDone, 1);
  EXPECT_EQ(MapStatusProc(nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rec.dwFrequency, 64u);
}

// The query a server would install; any value other than 0 means that runs are to end.
int Stopping() { return 1; }

// The stop query and the interrupt are separate reasons to end. MapStatusProc asks the query
// before it looks at the record, so a null record is stopped too.
TEST_F(HostStatusTest, ServerStopEndsRuns) {
  EXPECT_EQ(SetTavrMapStatus(), 1);
  SetRunStopQuery(Stopping);
  EXPECT_EQ(SetTavrMapStatus(), 0);
  EXPECT_EQ(MapStatusProc(nullptr, nullptr, nullptr), 0);
}

TEST_F(HostStatusTest, LongRunShowsHoursAndFrequencyFollowsTheClock) {
  MapStatusStart(1);
  // 3725 seconds are 3600 + 2 * 60 + 5, which is shown as 1:02:05. A run of an hour or more takes
  // the text with three time parts, a shorter one the text with two.
  tmStart = time(nullptr) - 3725;
  TavrMapStatus rec{};
  rec.dwInputValue = 3;
  rec.dwObjectsFound = 4;
  rec.dwFrequency = 100;
  // Calls in the same second as the last adjustment double the frequency.
  bool doubled = false;
  // Doubling needs the clock to stand in the same second as tmIntervalLast. If the second turns
  // between setting it and the call, the difference is 1, which neither doubles nor halves, so the
  // attempt is repeated up to three times.
  for (int attempt = 0; attempt < 3 && !doubled; ++attempt) {
    rec.dwFrequency = 100;
    // At 0 the next call adjusts the frequency; above 0 it would merely count down.
    nUpdateInterval = 0;
    tmIntervalLast = time(nullptr);
    testing::internal::CaptureStderr();
    EXPECT_EQ(MapStatusProc(nullptr, const_cast<char*>("busy"), &rec), 1);
    std::string shown = testing::internal::GetCapturedStderr();
    EXPECT_NE(shown.find("Elapsed 1:02:05"), std::string::npos) << shown;
    EXPECT_NE(shown.find("busy\n"), std::string::npos) << shown;
    doubled = rec.dwFrequency == 200;
  }
  EXPECT_TRUE(doubled);
  // The next call only counts down.
  testing::internal::CaptureStderr();
  // The adjustment has set the countdown back to the interval, 1. This call takes it to 0 and
  // leaves the frequency at 200.
  MapStatusProc(nullptr, nullptr, &rec);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.dwFrequency, 200u);
  // Slow calls halve it, never below 2.
  tmIntervalLast = time(nullptr) - 5;
  nUpdateInterval = 0;
  testing::internal::CaptureStderr();
  MapStatusProc(nullptr, nullptr, &rec);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.dwFrequency, 100u);
  // Halving asks for a frequency above 2, so at 2 it stays. It can therefore never sink to 0, from
  // which doubling would not bring it back.
  rec.dwFrequency = 2;
  tmIntervalLast = time(nullptr) - 5;
  nUpdateInterval = 0;
  testing::internal::CaptureStderr();
  MapStatusProc(nullptr, nullptr, &rec);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rec.dwFrequency, 2u);
}

// What the engine saw of the frequency, around MapStatusProc.
std::vector<uint32_t> gFrequencies;
// Atomic because the interrupting thread watches it during the run. The list of frequencies has no
// such reader and is looked at after the run.
std::atomic<size_t> gStatusCalls{0};
int RecordingStatus(void* state, char* text, void* record) {
  // Noted before MapStatusProc may change it, so each entry is the value the engine called with. A
  // call without a record is counted but adds no entry.
  if (record) gFrequencies.push_back(static_cast<TavrMapStatus*>(record)->dwFrequency);
  ++gStatusCalls;
  return MapStatusProc(state, text, record);
}

// Sets up a run by hand, the way the command-line host does, without the API's run entries. The
// rule would take 1000 steps of 5 ms, so at least 5 seconds; the interrupt must end it with code 1
// before that.
TEST_F(HostStatusTest, InterruptStopsALongMapWithCodeOne) {
  TempDir dir("hostapi_slow");
  std::string path = dir / "slow.qmc";
  WriteFile(path, "QRXMAP 1\noutput\n  type echo\n  rule slow(1000, 5, \"x\")\nend\n");
  // Zeroed storage, so the fields not set below are null or 0. The path and the run request have
  // to be in place before InitStuff is called on it.
  auto* m = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
  RunRequest rq{};
  std::snprintf(m->szMapPath, sizeof m->szMapPath, "%s", path.c_str());
  m->lpRunRequest = &rq;
  InitStuff(m, 1);
  ASSERT_EQ(m->optBlock.dwCardCount, 1u);
  // One run record and one echo entry suffice, since the map has a single card, an echo output.
  // Both live on this function's stack and must outlast the run.
  CardRunRecord rec{};
  rec.wCardScope = 1;
  EchoEntry echo{};
  m->lpCardRun = &rec;
  m->lpEcho = &echo;
  m->nEcho = 1;
  m->hAuditFile = -1;
  TavrIO* io = InitTavrIO();
  // The I/O table's state is how the engine's callbacks find this run: its maps and its request
  // are hung into it before the map is loaded.
  io->lpState->lpMapsToRun = m;
  io->lpState->lpRequest = &rq;
  io->lpState->bRunStarted = 1;
  // An interval of 1 switches the display and the tuning on, in contrast to the fixture's 0, and
  // also sets the start time that the elapsed time is counted from.
  MapStatusStart(1);
  gFrequencies.clear();
  gStatusCalls = 0;
  int16_t code = 0;
  void* map = LoadTavrMap(path.c_str(), RecordingStatus, &m->optBlock, io, TavrExitProc, &code);
  ASSERT_NE(map, nullptr) << code;
  // Interrupts once the run is well under way (its status procedure has been
  // called often enough to adapt its frequency), however slow the machine.
  std::thread interrupt([] {
    qrx::test::WaitFor([] { return gStatusCalls.load() >= 50; }, std::chrono::seconds(120));
    CCHandler();
  });
  TavrMapResult result{};
  testing::internal::CaptureStderr();
  auto start = std::chrono::steady_clock::now();
  uint16_t rc = RunTavrMap(map, m->optBlock.lpCards, 1, nullptr, -1, io, &result, &m->optBlock);
  auto took = std::chrono::steady_clock::now() - start;
  std::string shown = testing::internal::GetCapturedStderr();
  interrupt.join();
  EXPECT_EQ(rc, 1);
  EXPECT_LT(took, std::chrono::seconds(4));  // 1000 steps of 5 ms were not all taken
  EXPECT_NE(shown.find("Elapsed"), std::string::npos);
  // Calls that come faster than one a second make MapStatusProc double the frequency, so the last
  // recorded value lies above the first.
  ASSERT_GE(gFrequencies.size(), 3u);
  EXPECT_GT(gFrequencies.back(), gFrequencies.front());  // fast calls were slowed down
  // The map goes before the I/O table it was loaded with, because the unload still needs that
  // table. The echo data was allocated during the run and is freed here.
  UnLoadTavrMap(map, io);
  FreeTavrIO(&io);
  std::free(echo.lpData);
  std::free(m->optBlock.lpCards);
  std::free(m);
}

// Inputs and outputs are numbered apart: the map's third card is listed as output 1. The letter
// before the resource is the card's type, F for a file, D for a database and A for an application.
TEST_F(HostCmdModeTest, CardListNumbersOutputsFromOne) {
  std::string path = dir_ / "list.qmc";
  WriteFile(path,
            "QRXMAP 1\n"
            "input\n  name First\n  resource a.txt\nend\n"
            "input\n  name Second\n  type database\n  resource sel\nend\n"
            "output\n  name Result\n  type application\n  resource app cmd\n  rule in(1)\nend\n");
  auto* m = static_cast<MAPSTORUN*>(std::calloc(1, sizeof(MAPSTORUN)));
  std::snprintf(m->szMapPath, sizeof m->szMapPath, "%s", path.c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(ListCardInfo(m), 1);
  std::string shown = testing::internal::GetCapturedStderr();
  EXPECT_NE(shown.find("Cards of map " + path), std::string::npos) << shown;
  EXPECT_NE(shown.find(" Input #   1  First                F a.txt\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find(" Input #   2  Second               D sel\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Output #   1  Result               A app cmd\n"), std::string::npos) << shown;
  // The same structure is used again with another path. A map that cannot be read gives 0 and says
  // so on standard error, instead of an empty list.
  std::snprintf(m->szMapPath, sizeof m->szMapPath, "%s", (dir_ / "missing.qmc").c_str());
  testing::internal::CaptureStderr();
  EXPECT_EQ(ListCardInfo(m), 0);
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(EditCards(m), 1);
  std::free(m);
}

// A topic is found by its letter in either case, with a leading backslash allowed: "\t" in the
// table is a backslash and a t. A letter without a topic, or no letter, gives 0, prints nothing
// and leaves bUsage as it was.
TEST_F(HostCmdModeTest, HelpTopicsComeFromTheBundle) {
  struct Case {
    const char* option;
    int result;
    const char* firstLine;
  } cases[] = {{"\\t", 1, "-T  Trace files"}, {"a", 1, "-A  Audit log"}, {"Y", 1, "-Y  I/O retry"},
               {"B", 0, nullptr}, {"", 0, nullptr}};
  for (const Case& c : cases) {
    // Cleared for each case, or the 1 from an earlier topic would hide a call that fails to set
    // it.
    bUsage = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(DoExtendedHelpUsage(c.option), c.result) << c.option;
    std::string shown = testing::internal::GetCapturedStderr();
    if (c.firstLine) {
      // Searching backwards from position 0 can match at the start alone, so this tests how the
      // output begins.
      EXPECT_EQ(shown.rfind(c.firstLine, 0), 0u) << c.option << ": " << shown;
      EXPECT_EQ(bUsage, 1);
    } else {
      EXPECT_EQ(shown, "");
      EXPECT_EQ(bUsage, 0);
    }
  }
  testing::internal::CaptureStderr();
  DoHelp(11);
  std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 18);
}

}  // namespace

// ---------------------------------------------------------------------------
// What each entry of the in-process API does for the host that calls it, a
// row per behaviour: the host (this program) calls the entries and reads
// back what it would see, a file, a code, a text, an engine count.

namespace {

// Engine loads and unloads made by act.
template <typename Act>
std::string LoadsAround(Act act) {
  // Takes the difference of two readings, so loads by earlier tests do not matter. A map loaded
  // and released inside act reads "loads+1 unloads+1" behind act's own text.
  CoreApiCounters before{}, after{};
  CoreApiGetCounters(&before);
  std::string seen = act();
  CoreApiGetCounters(&after);
  return seen + " loads+" + std::to_string(after.loads - before.loads) + " unloads+" +
         std::to_string(after.unloads - before.unloads);
}

std::atomic<int> gHostStatusCalls{0};
std::mutex gEventsLock;
std::string gEventsSeen;  // each progress event told, once, in the order first told
// A host's status procedure (its argument: where the map object is) that
// notes the last progress event told on the map, lets the run take three
// steps, then stops it.
int StopAfterThree(void* where, char*, void*) {
  int event = 0;
  // The argument is the address of the variable that holds the map object, not the object itself:
  // the procedure is registered by the very call that creates the object, so its value is not
  // known at that time.
  vpiPropertyGetInteger(*static_cast<VPIOBJ*>(where), 150, 0, &event);
  std::lock_guard<std::mutex> g(gEventsLock);
  if (gEventsSeen.find(" " + std::to_string(event)) == std::string::npos) gEventsSeen += " " + std::to_string(event);
  // Calls 1, 2 and 3 give 1 and let the run go on; the fourth gives 0 and stops it. The counter
  // has to be set to 0 before the run.
  return ++gHostStatusCalls <= 3 ? 1 : 0;
}

}  // namespace

// Each row runs one scenario and boils what the host saw down to a single text. The rows share the
// fixture's set and the count of starts, so each one has to free its set and balance its starts
// and stops.
TEST_F(HostApiTest, WhatEachEntryDoesForItsCaller) {
  const std::string fileMap =
      "QRXMAP 1\ninput\n  name In\n  resource in.txt\nend\n"
      "output\n  name Out\n  resource out.txt\n  rule upper(in(1))\nend\n";
  const std::string failing = "QRXMAP 1\ninput\n  resource in.txt\nend\noutput\n  resource out.txt\n  rule fail(12)\nend\n";
  WriteFile(dir_ / "rel.qmc", kTwoOutputs);
  WriteFile(dir_ / "files.qmc", fileMap);
  WriteFile(dir_ / "in.txt", "from the file\n");
  WriteFile(dir_ / "failing.qmc", failing);
  WriteFile(dir_ / "slow.qmc", "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n  rule concat(in(1), slow(1000, 5, \"x\"))\nend\n");
  char cwd[4096] = "";
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The working folder is moved so that relative names can be tried. It belongs to the whole
  // process, so the old one is put back at the end.
  ASSERT_EQ(chdir(dir_.path().c_str()), 0);
  // Unlike the fixture's Load, this hands over the path exactly as given, which is what the rows
  // on relative names need.
  auto load = [&](const std::string& path, const void* image = nullptr, int32_t len = 0) {
    set_ = LoadMapSet(path.c_str(), &opts_, &cards_, &count_, &error_, image, len);
    return set_;
  };
  // One run with "abc" as echo input 1. It copies output 1 before releasing the buffer, and is
  // used where a row cares about the surroundings of a run more than about the run.
  auto echoRun = [&](std::string* out) {
    std::string word = "abc";
    PAPIDataItem in[] = {Item(1, &word)};
    PAPIDataItem outs[] = {Item(1)};
    PAPIDataList inputs{nullptr, in, 1, {}};
    PAPIDataList outputs{nullptr, outs, 1, {}};
    uint16_t code = RunMapSet(set_, nullptr, nullptr, 0, &inputs, &outputs, nullptr, 0);
    *out = Text(outs[0]);
    FreeEchoData(&outputs);
    return code;
  };
  const struct Row {
    const char* sentence;
    std::function<std::string()> act;
    std::string want;
  } rows[] = {
      {"a map file named without a folder is loaded from the working folder",
       [&] {
         std::string seen = load("rel.qmc") ? set_->lpSubMap->szMapPath : "no set";
         Free();
         return seen;
       },
       dir_ / "rel.qmc"},
      {"a map image given a folder without a leading slash is named under the working folder",
       [&] {
         // The path is empty, so the image counts as lying in the working folder. One is taken off
         // sizeof because the array includes the closing NUL, which is not map text.
         std::string seen = load("", kTwoOutputs, int32_t(sizeof kTwoOutputs - 1)) ? set_->lpSubMap->szMapPath
                                                                                   : "no set";
         Free();
         return seen;
       },
       dir_ / "_in_memory_"},
      {"a map that cannot be read gives no set and the engine's code",
       [&] {
         // Nothing is freed on this path: the load gave null, so set_ is already as the check
         // after the row wants it.
         std::string seen = load("nosuch.qmc") ? "a set" : "no set";
         return seen + " " + std::to_string(error_);
       },
       "no set 3"},
      {"freeing a set reports 1 and unloads its map",
       [&] {
         return LoadsAround([&] {
           if (!load("rel.qmc")) return std::string("no set");
           // Spelled out instead of calling Free, because the row wants the value that FreeMapSet
           // returns.
           std::free(cards_);
           cards_ = nullptr;
           int rc = FreeMapSet(set_, opts_);
           set_ = nullptr;
           opts_ = nullptr;
           return std::to_string(rc);
         });
       },
       "1 loads+1 unloads+1"},
      {"a run without data lists runs the map's own cards",
       [&] {
         if (!load("files.qmc")) return std::string("no set");
         // With both lists null no card is redirected: the run reads in.txt and writes out.txt in
         // the working folder, and the result is found in the file.
         uint16_t code = RunMapSet(set_, nullptr, nullptr, 0, nullptr, nullptr, nullptr, 0);
         Free();
         return std::to_string(code) + " " + ReadFile(dir_ / "out.txt");
       },
       "0 FROM THE FILE\n"},
      {"the caller's card records are as they were after a run that hands data through them",
       [&] {
         if (!load("files.qmc")) return std::string("no set");
         // A byte copy of the caller's card records. The run is given those records and redirects
         // their cards to echo data, so the comparison afterwards shows that every byte was put
         // back.
         std::vector<char> before(reinterpret_cast<char*>(cards_),
                                  reinterpret_cast<char*>(cards_) + size_t(count_) * sizeof(CARDINFO));
         std::string word = "x", out;
         PAPIDataItem in[] = {Item(1, &word)};
         PAPIDataItem outs[] = {Item(1)};
         PAPIDataList inputs{nullptr, in, 1, {}};
         PAPIDataList outputs{nullptr, outs, 1, {}};
         uint16_t code = RunMapSet(set_, opts_, cards_, count_, &inputs, &outputs, nullptr, 0);
         out = Text(outs[0]);
         FreeEchoData(&outputs);
         bool same = std::memcmp(before.data(), cards_, before.size()) == 0;
         Free();
         return std::to_string(code) + " " + out + (same ? " unchanged" : " changed");
       },
       "0 X unchanged"},
      {"the status text is cut to the caller's buffer, ended by a NUL",
       [&] {
         if (!load("failing.qmc")) return std::string("no set");
         // Nine bytes hold eight characters and the NUL. Filling them with '#' makes sure the end
         // comes from the run and not from a zero that happened to be there. The failing map is
         // run twice so that the whole text and the cut one can be compared.
         char whole[200] = "", cut[9];
         std::memset(cut, '#', sizeof cut);
         RunMapSet(set_, nullptr, nullptr, 0, nullptr, nullptr, whole, sizeof whole);
         uint16_t code = RunMapSet(set_, nullptr, nullptr, 0, nullptr, nullptr, cut, sizeof cut);
         Free();
         bool prefix = std::strlen(whole) > 8 && std::string(whole, 8) == std::string(cut);
         return std::to_string(code) + (prefix ? " the text's first 8 characters" : " \"" + std::string(cut) + "\"");
       },
       "12 the text's first 8 characters"},
      {"a map object that carries an instance number keeps it",
       [&] {
         if (!load("rel.qmc")) return std::string("no set");
         PAPIMapInstance* inst = LoadMapInstance(set_);
         VPIOBJ map = nullptr;
         vpiMapCreateAllObjects(&map, "m", opts_, cards_, count_, nullptr, nullptr);
         // A number other than 0 counts as already given, so the run leaves it alone instead of
         // taking the next one from its counter.
         vpiPropertySetInteger(map, 101, 0, 42);
         std::string word = "a";
         PAPIDataItem in[] = {Item(1, &word)};
         PAPIDataList inputs{nullptr, in, 1, {}};
         uint16_t code = RunMapInstance(inst, map, nullptr, nullptr, 0, &inputs, nullptr, nullptr, 0);
         int number = 0;
         vpiPropertyGetInteger(map, 101, 0, &number);
         vpiObjectDestroy(map);
         FreeMapInstance(inst);
         Free();
         return std::to_string(code) + " " + std::to_string(number);
       },
       "0 42"},
      {"the host's status procedure decides whether a run goes on, and the run's progress is told on its map "
       "object",
       [&] {
         if (!load("slow.qmc")) return std::string("no set");
         PAPIMapInstance* inst = LoadMapInstance(set_);
         VPIOBJ map = nullptr;
         // The map object is created with the host's own procedure and the address of map as its
         // argument, so this run asks the host and not the default procedure.
         vpiMapCreateAllObjects(&map, "m", opts_, cards_, count_, StopAfterThree, &map);
         gHostStatusCalls = 0;
         gEventsSeen.clear();
         auto start = std::chrono::steady_clock::now();
         std::string word = "x";
         PAPIDataItem in[] = {Item(1, &word)};
         PAPIDataList inputs{nullptr, in, 1, {}};
         uint16_t code = RunMapInstance(inst, map, nullptr, nullptr, 0, &inputs, nullptr, nullptr, 0);
         // The slow rule needs at least 5 seconds when left alone, so ending within 4 shows that
         // the procedure's 0 cut it short.
         bool early = std::chrono::steady_clock::now() - start < std::chrono::seconds(4);
         vpiObjectDestroy(map);
         FreeMapInstance(inst);
         Free();
         return std::to_string(code) + (early ? " stopped early" : " ran on") + " events" + gEventsSeen;
       },
       "1 stopped early events 1 4 16"},
      {"after the last stop the table is gone, and a new start makes one again",
       [&] {
         // Gives back the fixture's own start, so the count reaches 0 and the table is destroyed.
         // The start after it restores the count to 1, as TearDown expects.
         ExitPAPI();
         std::string seen = PAPITable() == nullptr ? "gone" : "kept";
         int rc = InitPAPI(nullptr);
         return seen + " " + std::to_string(rc) + (PAPITable() != nullptr ? " made" : " none");
       },
       "gone 0 made"},
      {"a run while the API is stopped makes a table of its own and leaves none behind",
       [&] {
         if (!load("rel.qmc")) return std::string("no set");
         // The set stays loaded while the API is stopped. The run has to get along without a table
         // and must not leave one, or the next start would keep a table that it does not own and
         // the last stop would not destroy it.
         ExitPAPI();
         std::string out;
         uint16_t code = echoRun(&out);
         std::string table = PAPITable() == nullptr ? "none" : "left";
         Free();
         InitPAPI(nullptr);
         return std::to_string(code) + " " + out + " " + table;
       },
       "0 ABC none"},
      {"reloading aliases without an alias table fails with 1",
       [&] { return std::to_string(RefreshResourceNames((dir_ / "rel.qmc").c_str())); }, "1"},
      {"reloading an alias file that cannot be read fails with 1",
       [&] {
         WriteFile(dir_ / "aliases.txt", "DIR=/data\n");
         int first = InitPAPI((dir_ / "aliases.txt").c_str());
         int again = RefreshResourceNames((dir_ / "gone.txt").c_str());
         // Takes the count from 2 back to 1. Since the alias table is freed only at 0, it stays
         // loaded from here on, so the row that expects no alias table has to come before this
         // one.
         ExitPAPI();
         return std::to_string(first) + " " + std::to_string(again);
       },
       "0 1"},
      {"aliases the start loads apply to the runs, and aliases reloaded in place to the next run",
       [&] {
         const std::string aliases = dir_ / "exits.aliases";
         WriteFile(aliases, std::string("EXITLIB = ") + HOSTAPI_TEST_EXIT_LIB + "\nFN = UpperExit\n");
         WriteFile(dir_ / "aliased.qmc", "QRXMAP 1\ninput\n  type echo\nend\noutput\n  type echo\n"
                                         "  rule exit(\"${EXITLIB}\", \"${FN}\", in(1))\nend\n");
         // An alias table is still there from the row before, so this start updates it in place
         // instead of loading a new one.
         int started = InitPAPI(aliases.c_str());
         std::string first, second;
         if (load("aliased.qmc") != nullptr) echoRun(&first);
         // The names in the map stay the same while the file now points FN at another function of
         // the library. The set is not loaded again, so the change from "ABC" to "abc" shows that
         // a run looks the names up anew.
         WriteFile(aliases, std::string("EXITLIB = ") + HOSTAPI_TEST_EXIT_LIB + "\nFN = EndProbe\n");
         int reloaded = RefreshResourceNames(aliases.c_str());
         if (set_ != nullptr) echoRun(&second);
         if (set_ != nullptr) Free();
         ExitPAPI();
         return std::to_string(started) + " " + first + " " + std::to_string(reloaded) + " " + second;
       },
       "0 ABC 0 abc"},
      {"a prepared instance of a map named from the working folder carries its whole path",
       [&] {
         RUNPARENT* inst = InitializeRunMapInstance("./rel.qmc");
         std::string seen = inst ? inst->lpSubMap->szMapPath : "none";
         if (inst) FreeRunMapInstance(inst);
         return seen + (InitializeRunMapInstance("./nosuch.qmc") == nullptr ? " missing: none" : " missing: made");
       },
       dir_ / "rel.qmc missing: none"},
      {"freeing a prepared instance unloads the map its runs left loaded",
       [&] {
         // Prepared outside the counted part, so the one load that is counted is the run's, and
         // the one unload is that of FreeRunMapInstance.
         RUNPARENT* inst = InitializeRunMapInstance("rel.qmc");
         if (inst == nullptr) return std::string("none");
         return LoadsAround([&] {
           EXITPARAM ep;
           ExitParamInit(&ep);
           RunMapUsesInstance(&ep, inst, 1);
           std::string cmd = dir_ / "rel.qmc -IE1 a -OE1";
           ep.lpDataToApp = cmd.data();
           ep.dwToLen = uint32_t(cmd.size());
           RunMap(&ep);
           std::free(ep.lpDataFromApp);
           return std::to_string(ep.nReturn) + " " + std::to_string(FreeRunMapInstance(inst));
         });
       },
       "0 1 loads+1 unloads+1"},
      {"the database information of a card that has none is not given",
       [&] {
         void* info = nullptr;
         int rc = GetDatabaseInfo((dir_ / "rel.qmc").c_str(), "Words", &info);
         // Freeing a null pointer does nothing, so this covers both the expected case and the one
         // where information was given after all.
         std::free(info);
         return std::to_string(rc) + (info == nullptr ? " none" : " some");
       },
       "0 none"},
  };
  for (const Row& row : rows) {
    // Puts the row's sentence into the message of a failure, as the checks below are the same for
    // each row.
    SCOPED_TRACE(row.sentence);
    EXPECT_EQ(row.act(), row.want);
    EXPECT_EQ(set_, nullptr);
  }
  ASSERT_EQ(chdir(cwd), 0);
}

// Starts and stops of the API on eight host threads, while a ninth runs a
// map set: the count of starts is kept whole, so the table lives as long as
// one start is left and every run sees it.
TEST_F(HostApiTest, StartsAndStopsOnManyThreadsKeepTheTableForTheirRuns) {
  ASSERT_NE(Load(kTwoOutputs), nullptr) << error_;
  // The fixture's start is held throughout, so the count moves between 1 and 9 and never reaches
  // 0. The table's address must therefore be the same at the end.
  void* table = PAPITable();
  std::atomic<bool> done{false};
  std::atomic<int> badRuns{0}, runs{0};
  std::thread runner([&] {
    // Goes on until the starters are done and at least 20 runs have been made, so that quick
    // starters cannot leave the runner with next to nothing.
    while (!done || runs < 20) {
      std::string word = "t";
      PAPIDataItem in[] = {Item(1, &word)};
      PAPIDataItem out[] = {Item(1)};
      PAPIDataList inputs{nullptr, in, 1, {}};
      PAPIDataList outputs{nullptr, out, 1, {}};
      if (RunMapSet(set_, nullptr, nullptr, 0, &inputs, &outputs, nullptr, 0) != 0 || Text(out[0]) != "T")
        ++badRuns;
      FreeEchoData(&outputs);
      ++runs;
    }
  });
  std::vector<std::thread> pool;
  std::atomic<int> badStarts{0};
  for (int t = 0; t < 8; ++t)
    pool.emplace_back([&] {
      // 200 pairs on each of eight threads make 1600 starts and as many stops. A single lost
      // update of the count would end in a destroyed table or one that is never released.
      for (int i = 0; i < 200; ++i) {
        if (InitPAPI(nullptr) != 0) ++badStarts;
        ExitPAPI();
      }
    });
  for (std::thread& th : pool) th.join();
  done = true;
  runner.join();
  EXPECT_EQ(badStarts, 0);
  EXPECT_EQ(badRuns, 0) << "of " << runs;
  EXPECT_EQ(PAPITable(), table) << "the fixture's start still holds the table";
  Free();
}

// A start whose runtime cannot start (no home folder is set) gives 179; the
// case runs in a process of its own, where no start has run yet.
TEST(HostApiStart, AStartWhoseRuntimeCannotStartGives179) {
  // The variable tells parent and child apart. Without it the program starts itself again for this
  // one test and judges by the exit code; with it the real case runs. A plain TEST is used because
  // the fixture would set a home folder.
  if (getenv("QRX_TEST_OWN_PROCESS") == nullptr) {
    qrx::test::ProcessOptions own;
    own.env["QRX_TEST_OWN_PROCESS"] = "1";
    own.unset_env = {"QRX_HOME_DIR"};
    auto r = qrx::test::RunProcess(
        {"/proc/self/exe", "--gtest_filter=HostApiStart.AStartWhoseRuntimeCannotStartGives179"}, own);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return;
  }
  // The table is made before the runtime start fails, and the count has gone up as well. A failed
  // start therefore still has to be given back with ExitPAPI.
  EXPECT_EQ(InitPAPI(nullptr), 179);
  ExitPAPI();
  // Nor is a map file's information read.
  TempDir dir("hostapi_nostart");
  WriteFile(dir / "m.qmc", kTwoOutputs);
  CARDINFO* cards = nullptr;
  uint16_t count = 0;
  int16_t error = 0;
  EXEOPTS opts{};
  EXPECT_EQ(GetCardIOs((dir / "m.qmc").c_str(), &cards, &count, &opts, &error), 0);
  EXPECT_EQ(cards, nullptr);
}

namespace {

// A folder under root whose path is `length` characters long, made.
std::string DeepFolder(const std::string& root, size_t length) {
  // Adds parts of 201 characters, slash included, while more than that is missing, then one last
  // part of just the right length. Linux limits a single name to 255 bytes. From a root of 40
  // characters to 2040: nine parts give 1849, then a slash and 190 letters.
  std::string dir = root;
  while (dir.size() + 201 < length) dir += "/" + std::string(200, 'd');
  dir += "/" + std::string(length - dir.size() - 1, 'e');
  MakeDirs(dir);
  return dir;
}

}  // namespace

// What registering a listener and its events do, a row per behaviour, through
// real file triggers of the resource manager: the callback gets the whole
// name of the file that came, up to the 2095 characters a host's buffer is
// promised, and a longer name is not handed on at all (cut, it would name
// another file; whole, it would overrun that buffer); a command line longer than the
// listener's card can hold is refused whole rather than cut (a cut template
// would watch another folder); registration tells the slot it takes on
// standard output.
TEST_F(HostListenerTest, WhatARegistrationAndItsEventsDo) {
  // The pattern adds 5 characters, so the first command line has 2045, within the card's 2050, and
  // the second has 2105 and is refused.
  const std::string fits = DeepFolder(watched_.path(), 2040);
  const std::string tooLong = DeepFolder(watched_.path(), 2100);
  // 2040 + "/" + 51 + ".in": 2095 characters, the longest a callback gets;
  // one more character and the name is not handed on.
  const std::string longest = std::string(2095 - fits.size() - 4, 'n') + ".in";
  // 2096 - 2040 - 4 = 52 letters and ".in" make a name of 55. With the folder and a slash that is
  // 2040 + 1 + 55 = 2096, one more than a callback is handed.
  const std::string overLong = std::string(2096 - fits.size() - 4, 'o') + ".in";
  const struct Row {
    const char* sentence;
    std::string command;  // the listener's command line: a file template
    std::string file;     // then written; "" for none
    int id;
    std::string printed, delivered;
  } rows[] = {
      {"an event hands the callback the whole name of its file, up to 2095 characters", fits + "/*.in",
       fits + "/" + longest, 1, "index is 0\n", fits + "/" + longest},
      {"a command line longer than the listener's card holds is refused, not cut", tooLong + "/*.in", "", 0,
       "index is 1\n", ""},
      {"a refused registration leaves its slot free for the next one", Template("ok"), watched_ / "a.ok", 2,
       "index is 1\n", watched_ / "a.ok"},
  };
  // The listeners of earlier rows stay registered, so the numbers build on each other. The printed
  // index counts from 0 and the returned number from 1: index 1 is printed for the refused row and
  // again for the next, which then gets number 2.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    {
      std::lock_guard<std::mutex> g(gDeliveryLock);
      gDeliveries.clear();
    }
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int id = RegisterAdapterListener("FILE", row.command.c_str(), Listen);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.printed);
    EXPECT_EQ(id, row.id);
    if (id == 0) {
      EXPECT_NE(said.find("longer than a listener's card holds (2050)"), std::string::npos) << said;
    }
    // The refused row has no listener, so there is no event to wait for.
    if (row.file.empty()) continue;
    WriteFile(row.file, "x");
    ASSERT_TRUE(WaitFor([] { return Delivered() == 1; }));
    std::lock_guard<std::mutex> g(gDeliveryLock);
    EXPECT_EQ(gDeliveries[0].source, row.delivered);
    EXPECT_EQ(gDeliveries[0].source.size(), row.delivered.size());
  }
  // The first row's listener still watches `fits`: a name one character past
  // what a callback is handed reaches no callback and is said; a file after
  // it shows the folder was looked at.
  {
    std::lock_guard<std::mutex> g(gDeliveryLock);
    gDeliveries.clear();
  }
  testing::internal::CaptureStderr();
  // The name that is too long is written first. Were it handed on, it would be among the
  // deliveries by the time the second file has arrived and the resource manager is idle.
  WriteFile(fits + "/" + overLong, "x");
  WriteFile(fits + "/after.in", "x");
  const bool came = WaitFor([] { return Delivered() >= 1; });
  // Waiting for idle after the first arrival gives a wrong second delivery time to show before the
  // entries are counted.
  RMTestWaitIdle(2000);
  const std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(came);
  EXPECT_NE(said.find("source name of 2096 characters is longer than a listener's callback is handed (2095)"),
            std::string::npos)
      << said;
  std::lock_guard<std::mutex> g(gDeliveryLock);
  ASSERT_EQ(gDeliveries.size(), 1u);
  EXPECT_EQ(gDeliveries[0].source, fits + "/after.in");
}

// Once the listeners stop, a file that comes reaches no callback of theirs
// and nothing fails; a new start takes registrations again. The stopped
// listener's slot is taken again by then, so a trigger of it still alive
// would deliver the late file there; the new listener's own file, in the
// same folder, shows that the folder was looked at.
TEST_F(HostListenerTest, StoppedListenersHearNothing) {
  ASSERT_EQ(RegisterAdapterListener("FILE", Template("in").c_str(), Listen), 1);
  EXPECT_EQ(ExitListeners(), 0);
  EXPECT_EQ(ListenerTableSize(), 0);
  WriteFile(watched_ / "late.in", "1");
  // The same process starts its listeners a second time, with an empty table, so the next
  // registration gets number 1 again.
  ASSERT_EQ(InitListeners(), 0);
  ASSERT_EQ(RegisterAdapterListener("FILE", Template("go").c_str(), Listen), 1);
  WriteFile(watched_ / "now.go", "2");
  ASSERT_TRUE(WaitFor([] { return Delivered() >= 1; }));
  RMTestWaitIdle(2000);
  std::lock_guard<std::mutex> g(gDeliveryLock);
  ASSERT_EQ(gDeliveries.size(), 1u);
  EXPECT_EQ(gDeliveries[0].source, watched_ / "now.go");
}

// A listener registered in the slot of one just removed hears its own files
// (its object may stand where the removed one's stood).
TEST_F(HostListenerTest, AListenerInAFreedSlotHearsItsFiles) {
  ASSERT_EQ(RegisterAdapterListener("FILE", Template("a").c_str(), Listen), 1);
  ASSERT_EQ(UnregisterAdapterListener(1), 0);
  ASSERT_EQ(RegisterAdapterListener("FILE", Template("b").c_str(), Listen), 1);
  WriteFile(watched_ / "x.b", "1");
  ASSERT_TRUE(WaitFor([] { return Delivered() == 1; }));
  std::lock_guard<std::mutex> g(gDeliveryLock);
  EXPECT_EQ(gDeliveries[0].source, watched_ / "x.b");
}

// What the map-load option block that a host has filled from a map's
// options holds, a row per field, read at the block's byte offsets.
TEST(HostMapOptions, WhatTheLoadOptionBlockHolds) {
  // The offsets are the block's layout as a host sees it, so moving a field breaks a row even when
  // the code still compiles. The rows with two settings check that one of them has no effect
  // without the other, such as a page size without a count.
  const struct Row {
    const char* sentence;
    std::function<void(EXEOPTS&)> set;
    size_t offset, width;
    uint32_t want;
  } rows[] = {
      {"the card count", [](EXEOPTS&) {}, 44, 4, 3},
      {"page size and count together give the size in bytes",
       [](EXEOPTS& o) { o.wPageSizeKB = 64, o.wPageCount = 8; }, 40, 4, 65536},
      {"page size and count together give the count", [](EXEOPTS& o) { o.wPageSizeKB = 64, o.wPageCount = 8; },
       52, 2, 8},
      {"a page size without a count gives no size", [](EXEOPTS& o) { o.wPageSizeKB = 64; }, 40, 4, 0},
      {"input tracing of one card names the card",
       [](EXEOPTS& o) { o.bTrace = o.bTraceInputs = 1, o.wInputTraceMode = 2, o.wTraceInCard = 2; }, 54, 2, 2},
      {"input tracing of one card sets the input trace flag",
       [](EXEOPTS& o) { o.bTrace = o.bTraceInputs = 1, o.wInputTraceMode = 2, o.wTraceInCard = 2; }, 62, 1, 1},
      {"input tracing of an object range gives its first object",
       [](EXEOPTS& o) { o.bTrace = o.bTraceInputs = 1, o.wInputTraceMode = 3, o.dwTraceFirst = 5, o.dwTraceLast = 9; },
       32, 4, 5},
      {"input tracing of an object range gives its last object",
       [](EXEOPTS& o) { o.bTrace = o.bTraceInputs = 1, o.wInputTraceMode = 3, o.dwTraceFirst = 5, o.dwTraceLast = 9; },
       36, 4, 9},
      {"an object range without input tracing gives none",
       [](EXEOPTS& o) { o.wInputTraceMode = 3, o.dwTraceFirst = 5; }, 32, 4, 0},
      {"output tracing of one card names the card",
       [](EXEOPTS& o) { o.bTrace = o.bTraceOutputs = 1, o.wOutputTraceMode = 2, o.wTraceOutCard = 1; }, 56, 2, 1},
      {"all three kinds of tracing set all three flags",
       [](EXEOPTS& o) { o.bTrace = o.bTraceInputs = o.bTraceOutputs = o.bTraceSummary = 1; }, 62, 1, 7},
      {"validating until the first bad input is told", [](EXEOPTS& o) { o.bValidateFirst = 1; }, 58, 2, 1},
      {"the century value is passed on", [](EXEOPTS& o) { o.wCentury = 1950; }, 60, 2, 1950},
      {"ignoring size gives flag 2", [](EXEOPTS& o) { o.bIgnoreSize = 1; }, 63, 1, 2},
      {"ignoring presentation gives flag 4", [](EXEOPTS& o) { o.bIgnorePresentation = 1; }, 63, 1, 4},
      {"ignoring restrictions is not this entry's to set", [](EXEOPTS& o) { o.nRestrictions = 1; }, 63, 1, 0},
      {"the second data-audit format is told when its bit and a level are set",
       [](EXEOPTS& o) { o.nDataAudit = 0x10002; }, 64, 1, 1},
      {"the second data-audit format bit without a level is not",
       [](EXEOPTS& o) { o.nDataAudit = 0x10000; }, 64, 1, 0},
  };
  // Three records, which is where the card count of 3 in the first row comes from.
  CARDINFO cards[3] = {};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    EXEOPTS opts{};
    row.set(opts);
    MapOptionBlock block;
    std::memset(&block, 0xAB, sizeof block);  // every byte the entry leaves alone shows
    DoMapOptionDefaults(&block, &opts, cards, 3);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&block);
    uint32_t value = 0;
    // Puts the bytes together with the lowest first: the century 1950 is stored as 0x9E, 0x07 and
    // read as 158 + 7 * 256.
    for (size_t i = 0; i < row.width; ++i) value |= uint32_t(bytes[row.offset + i]) << (8 * i);
    EXPECT_EQ(value, row.want);
    // These fields are the same for each row. As the block was filled with 0xAB before, a null
    // pointer or a 0 here was really written by the entry.
    EXPECT_EQ(block.lpCards, cards);
    EXPECT_STREQ(block.lpszTraceFile, "qel");
    EXPECT_EQ(block.lpszWorkPrefix, nullptr);
    EXPECT_EQ(block.lpszHfnPath, nullptr);
    EXPECT_EQ(block.byReserved65, 0);
  }
}

// Map objects without an instance number get one from the run that takes
// them: runs and debugged runs count apart, each from 1. The case runs in a
// process of its own, where neither count has moved yet.
TEST_F(HostApiTest, RunsAndDebuggedRunsNumberTheirMapObjectsApart) {
  // The parent starts this program again with the variable set and a filter for this one test,
  // then returns. The child finds the variable and goes on, with both counters still at their
  // beginning.
  if (getenv("QRX_TEST_OWN_PROCESS") == nullptr) {
    qrx::test::ProcessOptions own;
    own.env["QRX_TEST_OWN_PROCESS"] = "1";
    auto r = qrx::test::RunProcess(
        {"/proc/self/exe", "--gtest_filter=HostApiTest.RunsAndDebuggedRunsNumberTheirMapObjectsApart"}, own);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return;
  }
  ASSERT_NE(Load(kTwoOutputs), nullptr) << error_;
  PAPIMapInstance* inst = LoadMapInstance(set_);
  ASSERT_NE(inst, nullptr);
  // A debugger block of just the head, all zeros, so the number of break points at byte 36 is 0.
  std::vector<uint8_t> debugger(40, 0);
  const struct Row {
    const char* sentence;
    bool debugged;
    int number;
  } rows[] = {
      {"a run's map object gets the first run number", false, 1},
      {"a debugged run's map object gets the first debug number", true, 1},
      {"the next run's gets the next run number", false, 2},
      {"the next debugged run's gets the next debug number", true, 2},
  };
  // Runs and debugged runs take turns, so a shared counter would give 1, 2, 3, 4 where 1, 1, 2, 2
  // is wanted.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sentence);
    // A new map object per row, since one that has been numbered keeps its number in later runs.
    VPIOBJ map = nullptr;
    ASSERT_EQ(vpiMapCreateAllObjects(&map, "m", opts_, cards_, count_, nullptr, nullptr), 0);
    ASSERT_EQ(vpiPropertySetInteger(map, 101, 0, 0), 0);
    std::string word = "n";
    PAPIDataItem in[] = {Item(1, &word)};
    PAPIDataList inputs{nullptr, in, 1, {}};
    uint16_t code = row.debugged
                        ? DebugMapInstance(inst, map, nullptr, nullptr, 0, &inputs, nullptr, nullptr, 0, debugger.data())
                        : RunMapInstance(inst, map, nullptr, nullptr, 0, &inputs, nullptr, nullptr, 0);
    EXPECT_EQ(code, 0);
    int number = 0;
    EXPECT_EQ(vpiPropertyGetInteger(map, 101, 0, &number), 0);
    EXPECT_EQ(number, row.number);
    vpiObjectDestroy(map);
  }
  FreeMapInstance(inst);
  Free();
}
