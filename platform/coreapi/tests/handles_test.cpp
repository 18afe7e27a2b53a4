// Map and instance handles: concurrent runs of one loaded map, instances that
// outlive their map, unknown handles, load-and-run in one call, the
// debugger's run with the cards given at load, and break points.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/coreapi.h"
#include "platform/coreapi_test.h"
#include "test_io.h"

using namespace qrx::coreapi::test;

namespace {

// The map that the tests below load: a burst takes up to three lines, upper-cases them and adds
// one '#'. The single line "abc\n" becomes "ABC\n#", while seven lines make bursts of 3, 3 and 1
// and so three '#'. CardsFor replaces both resource names with paths in a scratch directory.
const char* kMap = R"(QRXMAP 1
input
  resource in.txt
  mode burst
  fetch 3
end
output
  resource out.txt
  rule concat(upper(in(1)), "#")
end
)";

// Asks the engine for the map's own cards, then overwrites the resources: index 0 is the input,
// index 1 the output, so the map needs at least two cards. It works from the map file and not from
// a handle, which lets a test call it after the map was unloaded.
std::vector<CARDINFO> CardsFor(const std::string& path, const std::string& in, const std::string& out) {
  TestIo io;
  uint16_t n = 0;
  int16_t code = 0;
  CARDINFO* raw = GetCardInfo(path.c_str(), &n, io.Table(), nullptr, &code);
  std::vector<CARDINFO> cards(raw, raw + n);
  // The caller owns the returned array; the vector already holds a copy of it.
  std::free(raw);
  std::snprintf(cards[0].szResource, sizeof cards[0].szResource, "%s", in.c_str());
  std::snprintf(cards[1].szResource, sizeof cards[1].szResource, "%s", out.c_str());
  return cards;
}

TEST(Handles, FourThreadsRunOneLoadedMapConcurrently) {
  ScratchDir dir;
  std::string path = dir / "m.qmc";
  WriteFile(path, kMap);
  TestIo loadIo;
  int16_t code = 0;
  void* map = LoadTavrMap(path.c_str(), nullptr, nullptr, loadIo.Table(), nullptr, &code);
  ASSERT_NE(map, nullptr);
  // Taken after the load, so the comparison at the end covers just what the threads do.
  CoreApiCounters before{};
  CoreApiGetCounters(&before);

  constexpr int kThreads = 4, kRuns = 25;
  std::vector<std::thread> threads;
  // One slot per thread, sized up front: a thread writes its own element alone and the slots are
  // read after the joins, so no lock is needed.
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it; the rest is shared by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r) {
        std::string tag = std::to_string(t) + "-" + std::to_string(r);
        // The tag keeps the files of concurrent runs apart: thread 2, run 7 uses in2-7 and out2-7.
        std::string in = dir / ("in" + tag), out = dir / ("out" + tag);
        std::string data;
        for (int line = 0; line < 7; ++line) data += "t" + tag + "l" + std::to_string(line) + "\n";
        WriteFile(in, data);
        auto cards = CardsFor(path, in, out);
        TestIo io;
        uint16_t rc = RunTavrMap(map, cards.data(), 2, nullptr, -1, io.Table(), nullptr, nullptr);
        std::string expect;
        for (size_t from = 0; from < data.size();) {  // three lines per burst, '#' after each
          size_t end = from;
          for (int k = 0; k < 3 && end < data.size(); ++k) end = data.find('\n', end) + 1;
          std::string part = data.substr(from, end - from);
          for (char& c : part) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
          expect += part + "#";
          from = end;
        }
        // Failures are counted here and reported by the main thread, so one bad run does not cut
        // the others short.
        if (rc != 0 || ReadFile(out) != expect || io.OpenHandles() != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
  CoreApiCounters after{};
  CoreApiGetCounters(&after);
  EXPECT_GE(after.runs - before.runs, static_cast<uint64_t>(kThreads * kRuns));
  EXPECT_EQ(after.loads, before.loads) << "runs never reload the map";
  UnLoadTavrMap(map, loadIo.Table());
}

TEST(Handles, InstancesRunAndOutliveTheirMapUnknownHandlesAreRefused) {
  ScratchDir dir;
  std::string path = dir / "m.qmc";
  WriteFile(path, kMap);
  WriteFile(dir / "in.txt", "abc\n");
  TestIo io;
  int16_t code = 0;
  void* map = LoadTavrMap(path.c_str(), nullptr, nullptr, io.Table(), nullptr, &code);
  ASSERT_NE(map, nullptr);
  // The instance gets a handle of its own, and the steps below depend on the two handles being
  // told apart.
  void* inst = GetInstance(map, io.Table());
  ASSERT_NE(inst, nullptr);
  EXPECT_NE(inst, map);

  FreeInstance(map, io.Table());  // a map handle is not an instance: ignored
  UnLoadTavrMap(inst, io.Table());  // an instance is not a map: ignored
  UnLoadTavrMap(map, io.Table());

  auto cards = CardsFor(path, dir / "in.txt", dir / "out.txt");
  // The map handle is already gone, so this run works only if the instance keeps the map's content
  // alive.
  EXPECT_EQ(RunTavrMap(inst, cards.data(), 2, nullptr, -1, io.Table(), nullptr, nullptr), 0);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "ABC\n#");
  EXPECT_EQ(RunTavrMap(map, cards.data(), 2, nullptr, -1, io.Table(), nullptr, nullptr),
            COREAPI_RC_BAD_MAP_HANDLE) << "an unloaded map";
  // The address of a stack variable is a valid pointer that the engine did not hand out, so the
  // lookup has to refuse it.
  int local = 0;
  EXPECT_EQ(RunTavrMap(&local, cards.data(), 2, nullptr, -1, io.Table(), nullptr, nullptr),
            COREAPI_RC_BAD_MAP_HANDLE) << "a foreign pointer";
  EXPECT_EQ(GetInstance(&local, io.Table()), nullptr);
  // The instance is good and the map has two cards, so the count of 1 is the sole reason for the
  // refusal.
  EXPECT_EQ(RunTavrMap(inst, cards.data(), 1, nullptr, -1, io.Table(), nullptr, nullptr),
            COREAPI_RC_BAD_CARD_NUMBER);
  EXPECT_EQ(RunTavrMap(inst, cards.data(), 2, nullptr, -1, nullptr, nullptr, nullptr),
            COREAPI_RC_INTERNAL_ERROR) << "no I/O table";
  FreeInstance(inst, io.Table());
  // The same pointer value that ran above must be refused once its instance is freed.
  EXPECT_EQ(RunTavrMap(inst, cards.data(), 2, nullptr, -1, io.Table(), nullptr, nullptr),
            COREAPI_RC_BAD_MAP_HANDLE);
  EXPECT_EQ(io.OpenHandles(), 0);
}

TEST(Handles, UnloadWhileAnotherThreadRunsTheMapLetsTheRunFinish) {
  ScratchDir dir;
  std::string path = dir / "m.qmc";
  WriteFile(path, kMap);
  WriteFile(dir / "in.txt", "1\n2\n3\n4\n5\n6\n7\n");
  TestIo loadIo;
  int16_t code = 0;
  void* map = LoadTavrMap(path.c_str(), nullptr, nullptr, loadIo.Table(), nullptr, &code);
  ASSERT_NE(map, nullptr);
  auto cards = CardsFor(path, dir / "in.txt", dir / "out.txt");
  CoreApiSetDelays(0, 100);  // each of the three bursts waits a while
  // Starts at a value no successful run returns, so the 0 expected below can come only from the
  // runner. It is read after the join, which orders the two accesses.
  uint16_t rc = 0xffff;
  std::thread runner([&] {
    TestIo io;
    rc = RunTavrMap(map, cards.data(), 2, nullptr, -1, io.Table(), nullptr, nullptr);
  });
  // The run has its cards open (its output made) before the map is let go.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls every 2 ms for the output file, and gives up after 60 seconds so that a run that fails
  // early cannot hang the test.
  while (access((dir / "out.txt").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // This must stay an EXPECT: an ASSERT would return here with the runner still joinable, and
  // destroying a joinable std::thread ends the process.
  EXPECT_EQ(access((dir / "out.txt").c_str(), F_OK), 0) << "the run never opened its output";
  UnLoadTavrMap(map, loadIo.Table());
  runner.join();
  // The delays are set without a handle and outlast this test, so they are put back once the run
  // is over.
  CoreApiSetDelays(0, 0);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(ReadFile(dir / "out.txt"), "1\n2\n3\n#4\n5\n6\n#7\n#");
  TestIo io;
  EXPECT_EQ(RunTavrMap(map, cards.data(), 2, nullptr, -1, io.Table(), nullptr, nullptr),
            COREAPI_RC_BAD_MAP_HANDLE);
}

TEST(Handles, PerformMappingTakesCardsWorkPrefixAndAuditFromTheBlock) {
  ScratchDir dir;
  std::string path = dir / "m.qmc";
  WriteFile(path, kMap);
  WriteFile(dir / "other.txt", "x\ny\n");
  auto cards = CardsFor(path, dir / "other.txt", dir / "result.txt");
  // The engine adds the card's name to this prefix, so input 1 is copied to "w.I01" in the scratch
  // directory.
  std::string prefix = dir / "w.";
  MapOptionBlock block{};
  block.lpCards = cards.data();
  block.dwCardCount = 2;
  block.lpszWorkPrefix = prefix.data();
  // -1 stands for no audit file, the same value the direct runs above pass as an argument.
  block.hAuditFile = -1;
  TestIo io;
  CoreApiCounters before{};
  CoreApiGetCounters(&before);
  EXPECT_EQ(PerformMapping(path.c_str(), nullptr, &block, io.Table(), nullptr, nullptr), 0);
  EXPECT_EQ(ReadFile(dir / "result.txt"), "X\nY\n#");
  // The work file holds the input as read, before the rule upper-cases it.
  EXPECT_EQ(ReadFile(prefix + "I01"), "x\ny\n");
  CoreApiCounters after{};
  CoreApiGetCounters(&after);
  EXPECT_EQ(after.liveHandles, before.liveHandles) << "the map is unloaded again";
  // With the same block, a map file that does not exist ends in code 3.
  EXPECT_EQ(PerformMapping((dir / "none.qmc").c_str(), nullptr, &block, io.Table(), nullptr, nullptr), 3);
}

TEST(Handles, DebuggerRunUsesTheCardsGivenAtLoadAndBreakPointsAreRecorded) {
  ScratchDir dir;
  std::string path = dir / "m.qmc";
  WriteFile(path, kMap);
  WriteFile(dir / "dbg-in", "q\n");
  auto cards = CardsFor(path, dir / "dbg-in", dir / "dbg-out");
  MapOptionBlock block{};
  // Here the cards go in with the load; the run further down passes none.
  block.lpCards = cards.data();
  block.dwCardCount = 2;
  block.hAuditFile = -1;
  TestIo io;
  int16_t code = 0;
  void* map = LoadTavrMap(path.c_str(), nullptr, &block, io.Table(), nullptr, &code);
  ASSERT_NE(map, nullptr);
  cards.clear();  // the caller's array is gone; the engine kept its copy
  std::array<unsigned char, COREAPI_BREAKPOINT_SIZE> bp{};
  // The last argument is 0 to start a set and 1 to add to it. The same record is passed each time,
  // so the calls 0, 1, 1 count as 3 even though they are duplicates.
  SetBreakPoint(map, io.Table(), bp.data(), 0);
  SetBreakPoint(map, io.Table(), bp.data(), 1);
  SetBreakPoint(map, io.Table(), bp.data(), 1);
  EXPECT_EQ(CoreApiBreakPointCount(map), 3);
  SetBreakPoint(map, io.Table(), bp.data(), 0);
  EXPECT_EQ(CoreApiBreakPointCount(map), 1) << "0 starts a new set";
  TavrMapResult result{};
  // A null array with count 0 makes the engine fall back to the cards from the load. Without them
  // the run would use the map's own in.txt and out.txt, and dbg-out would not appear.
  EXPECT_EQ(RunTavrMap(map, nullptr, 0, nullptr, -1, io.Table(), &result, nullptr), 0);
  EXPECT_EQ(ReadFile(dir / "dbg-out"), "Q\n#");
  UnLoadTavrMap(map, io.Table());
  // -1 marks a handle that is no longer known, as opposed to 0 break points.
  EXPECT_EQ(CoreApiBreakPointCount(map), -1);
}

}  // namespace
