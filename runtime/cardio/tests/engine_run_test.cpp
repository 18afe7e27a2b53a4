// Maps run end to end through the I/O table and the stand-in engine: the test
// host prepares the run records the way the run driver does (card
// information, card run records, echo items), loads and runs the map, and
// checks the outputs byte for byte and that no descriptor stays open.
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/coreapi.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/mapsettings.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/cardio/tests/run_fixture.h"
#include "tests/support/testenv.h"

using qrx::cardio::test::OpenDescriptorCount;
using qrx::test::ReadFile;
using qrx::test::TempDir;
using qrx::test::WriteFile;

namespace {

// One map run as the run driver sets it up.
class MapHost {
 public:
  // InitStuff reads the map named by szMapPath, so the path and the request pointer are set first.
  // The cards and the read code are thus ready before Run, and a map that can't be read leaves
  // cards() null with the reason in readCode().
  explicit MapHost(const std::string& mapPath) : m_(std::make_unique<MAPSTORUN>()) {
    std::snprintf(m_->szMapPath, sizeof m_->szMapPath, "%s", mapPath.c_str());
    m_->lpRunRequest = &rq_;
    InitStuff(m_.get(), 1);
  }
  // Echo inputs point into the strings of echoIn_, which free themselves, so only the output
  // items' data is released here. The card array belongs to the host as well and is null after a
  // failed read, which free accepts.
  ~MapHost() {
    free(m_->optBlock.lpCards);
    for (auto& e : echo_)
      if (!e.bInput) free(e.lpData);
  }
  // The run record holds raw pointers to rq_, recs_ and echo_ of this very object, so a copy would
  // point into the original's members.
  MapHost(const MapHost&) = delete;
  MapHost& operator=(const MapHost&) = delete;

  CARDINFO* cards() { return m_->optBlock.lpCards; }
  uint32_t count() { return m_->optBlock.dwCardCount; }
  int16_t readCode() { return m_->wResult; }

  // Echo inputs in input order; one empty echo item per echo output.
  void SetEchoInputs(std::vector<std::string> inputs) { echoIn_ = std::move(inputs); }

  MAPSTORUN& map() { return *m_; }

  // Builds the records, then loads, runs and unloads the map over a fresh I/O table. It returns 52
  // when no table can be had, the load's code when the map doesn't load (6 if that code is 0), and
  // otherwise the engine's result. Echo items are appended and not cleared, so a host serves one
  // Run.
  uint16_t Run() {
    BuildCardRecords();
    TavrIO* io = InitTavrIO();
    if (io == nullptr) return 52;
    io->lpState->lpMapsToRun = m_.get();
    io->lpState->lpRequest = &rq_;
    int16_t code = 0;
    void* map = LoadTavrMap(m_->szMapPath, nullptr, &m_->optBlock, io, nullptr, &code);
    uint16_t rc = uint16_t(code ? code : 6);
    if (map) {
      io->lpState->bRunStarted = 1;
      TavrMapResult result{};
      rc = RunTavrMap(map, cards(), uint16_t(count()), m_->optBlock.lpszWorkPrefix, -1, io,
                      &result, &m_->optBlock);
      // The engine hands its result text over to the caller, so it is freed here, before the map
      // is unloaded.
      free(result.lpText);
      UnLoadTavrMap(map, io);
    }
    // The count lives in the table's state, which FreeTavrIO releases before setting io to null,
    // so it has to be taken first.
    handles_ = io->lpState->wHandles;
    FreeTavrIO(&io);
    return rc;
  }

  std::string EchoOutput(size_t i) {
    size_t seen = 0;
    for (auto& e : echo_)
      if (!e.bInput && seen++ == i) return e.lpData ? std::string(e.lpData, e.dwSize) : "";
    return "<none>";
  }
  int handles() const { return handles_; }

 private:
  // Inputs are counted in a first pass because an output's number is its card index less that
  // count. With two inputs and one output the cards are numbered 0, 1 and again 0. This relies on
  // the inputs standing before the outputs in the card array.
  void BuildCardRecords() {
    recs_.assign(count(), CardRunRecord{});
    int inputs = 0;
    for (uint32_t i = 0; i < count(); ++i)
      if (cards()[i].byCardFlags & CARD_FLAG_INPUT) ++inputs;
    size_t nextIn = 0;
    for (uint32_t i = 0; i < count(); ++i) {
      const CARDINFO& c = cards()[i];
      bool in = (c.byCardFlags & CARD_FLAG_INPUT) != 0;
      recs_[i].bInputSide = in;
      recs_[i].nSideNumber = in ? int(i) : int(i) - inputs;
      recs_[i].wCardScope = c.wScopeSetting ? c.wScopeSetting : 1;
      if (c.wAdapterType != ADAPTER_ECHO) continue;
      EchoEntry e{};
      e.bInput = in;
      if (in && nextIn < echoIn_.size()) {
        // The item borrows the string's bytes, so echoIn_ must stay unchanged until the run is
        // over; bNotOwned marks the data as not the item's to free. An echo input without a string
        // stays empty.
        e.lpData = echoIn_[nextIn].data();
        e.dwSize = echoIn_[nextIn++].size();
        e.bNotOwned = 1;
      }
      echo_.push_back(e);
    }
    // The pointers are taken only after the loop, since push_back may move the storage of echo_
    // while it grows.
    m_->lpCardRun = recs_.data();
    m_->nInputCards = inputs;
    m_->lpEcho = echo_.data();
    m_->nEcho = int(echo_.size());
    m_->nEchoNext = 0;
    m_->nCardsOpened = 0;
  }

  std::unique_ptr<MAPSTORUN> m_;
  RunRequest rq_{};
  std::vector<CardRunRecord> recs_;
  std::vector<EchoEntry> echo_;
  std::vector<std::string> echoIn_;
  int handles_ = 0;
};

// The fixed seed yields the same bytes on every call, so a failure can be repeated and a shorter
// string is the beginning of a longer one.
std::string RandomBytes(size_t n) {
  std::mt19937 gen(42);
  std::string s(n, '\0');
  for (auto& c : s) c = char(gen() & 0xff);
  return s;
}

TEST(EngineRun, FileToFileIsByteExact) {
  TempDir dir;
  std::string data = RandomBytes(3 << 20);  // 3 MB, every byte value
  WriteFile(dir / "in.bin", data);
  WriteFile(dir / "copy.qmc",
            "QRXMAP 1\n"
            "input\n  type file\n  resource " + dir / "in.bin" + "\nend\n"
            "output\n  type file\n  resource " + dir / "out.bin" + "\n  rule in(1)\nend\n"
            "output\n  type file\n  resource " + dir / "up.txt" +
            "\n  rule upper(\"abc\")\nend\n");
  // Counted before the host exists, so a descriptor left open by reading the map would show up
  // too, not just one from the run.
  int before = OpenDescriptorCount();
  MapHost host(dir / "copy.qmc");
  ASSERT_EQ(host.count(), 3u) << "engine code " << host.readCode();
  EXPECT_EQ(host.Run(), 0);
  EXPECT_EQ(OpenDescriptorCount(), before);
  // Compared inside EXPECT_TRUE so that a mismatch doesn't print megabytes of binary data.
  EXPECT_TRUE(ReadFile(dir / "out.bin") == data) << "copy differs";
  EXPECT_EQ(ReadFile(dir / "up.txt"), "ABC");
}

TEST(EngineRun, MemoryToMemoryThroughEcho) {
  TempDir dir;
  WriteFile(dir / "echo.qmc",
            "QRXMAP 1\n"
            "input\n  type echo\nend\n"
            "input\n  type echo\nend\n"
            "output\n  type echo\n  rule concat(upper(in(1)), \"|\", in(2))\nend\n");
  // The length is given because the literal holds a NUL: 3 + 1 + 3 = 7 bytes, where the plain
  // constructor would stop after "bin".
  std::string second("bin\0ary", 7);
  MapHost host(dir / "echo.qmc");
  ASSERT_EQ(host.count(), 3u) << "engine code " << host.readCode();
  // Must come before Run, which builds the echo items from these strings, one for each echo input
  // in card order.
  host.SetEchoInputs({"hello", second});
  EXPECT_EQ(host.Run(), 0);
  EXPECT_EQ(host.EchoOutput(0), "HELLO|" + second);
}

TEST(EngineRun, BurstMapOutputsEveryBurst) {
  TempDir dir;
  std::string lines;
  for (int i = 1; i <= 7; ++i) lines += "line" + std::to_string(i) + "\n";
  WriteFile(dir / "lines.txt", lines);
  WriteFile(dir / "burst.qmc",
            "QRXMAP 1\n"
            "input\n  type file\n  mode burst\n  fetch 2\n  terminator \"\\n\"\n"
            "  resource " + dir / "lines.txt" + "\nend\n"
            "output\n  type file\n  resource " + dir / "out.txt" +
            "\n  rule concat(\"[\", upper(in(1)), \"]\")\nend\n"
            "output\n  type echo\n  rule in(1)\nend\n");
  int before = OpenDescriptorCount();
  MapHost host(dir / "burst.qmc");
  ASSERT_EQ(host.count(), 3u) << "engine code " << host.readCode();
  EXPECT_EQ(host.Run(), 0);
  EXPECT_EQ(OpenDescriptorCount(), before);
  // Seven lines fetched two at a time make bursts of 2, 2, 2 and 1 lines. The rule runs once per
  // burst, hence four bracketed groups, the last holding a single line.
  EXPECT_EQ(ReadFile(dir / "out.txt"),
            "[LINE1\nLINE2\n][LINE3\nLINE4\n][LINE5\nLINE6\n][LINE7\n]");
  EXPECT_EQ(host.EchoOutput(0), lines) << "echo output collects every burst";
}

TEST(EngineRun, FailureMidwayClosesEveryHandle) {
  TempDir dir;
  WriteFile(dir / "in.txt", "abc");
  // The second output's directory does not exist: its open fails after the
  // input and the first output are open.
  WriteFile(dir / "fail.qmc",
            "QRXMAP 1\n"
            "input\n  type file\n  resource " + dir / "in.txt" + "\nend\n"
            "output\n  type file\n  resource " + dir / "o1.txt" + "\n  rule in(1)\nend\n"
            "output\n  type file\n  resource " + dir / "none/o2.txt" + "\n  rule in(1)\nend\n");
  int before = OpenDescriptorCount();
  {
    MapHost host(dir / "fail.qmc");
    ASSERT_EQ(host.count(), 3u);
    EXPECT_EQ(host.Run(), 9);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
  // A forced failure after the data was built ends the run with its code.
  WriteFile(dir / "code.qmc",
            "QRXMAP 1\n"
            "input\n  type file\n  resource " + dir / "in.txt" + "\nend\n"
            "output\n  type file\n  resource " + dir / "o3.txt" + "\n  rule fail(12)\nend\n");
  {
    MapHost host(dir / "code.qmc");
    EXPECT_EQ(host.Run(), 12);
  }
  EXPECT_EQ(OpenDescriptorCount(), before);
}

TEST(EngineRun, UnreadableMapLeavesNoCards) {
  TempDir dir;
  WriteFile(dir / "bad.qmc", "not a map\n");
  // Only the constructor is exercised here: a file that isn't a map gives code 4, a file that
  // doesn't exist gives 3.
  MapHost bad(dir / "bad.qmc");
  EXPECT_EQ(bad.cards(), nullptr);
  EXPECT_EQ(bad.readCode(), 4);
  MapHost missing(dir / "missing.qmc");
  EXPECT_EQ(missing.cards(), nullptr);
  EXPECT_EQ(missing.readCode(), 3);
}

// Work files named by the run's directories: on disk (removed afterwards)
// or kept in memory, where nothing reaches the disk.
TEST(EngineRun, WorkFilesOnDiskOrInMemory) {
  TempDir dir;
  WriteFile(dir / "a.txt", "first");
  WriteFile(dir / "b.txt", "second");
  for (const char* mode : {"unique", "memory"}) {
    SCOPED_TRACE(mode);
    WriteFile(dir / "w.qmc",
              std::string("QRXMAP 1\noption work_mode ") + mode + "\n"
              "input\n  type file\n  resource " + dir / "a.txt" + "\nend\n"
              "input\n  type file\n  resource " + dir / "b.txt" + "\nend\n"
              "output\n  type file\n  resource " + dir / "out.txt" +
              "\n  rule concat(in(2), in(1))\nend\n");
    MapHost host(dir / "w.qmc");
    ASSERT_EQ(host.count(), 3u);
    // Both directory calls come before Run, which passes the work prefix of the option block to
    // the engine.
    ASSERT_EQ(GotoMapDirectory(&host.map()), 1);
    ASSERT_EQ(FixDirectories(&host.map()), 1);
    EXPECT_EQ(host.Run(), 0);
    EXPECT_EQ(ReadFile(dir / "out.txt"), "secondfirst");
    std::string base = host.map().szWorkDir;
    if (std::string(mode) == "unique") {
      // Work files outlast the run, one per input and numbered from 1 in card order, until
      // DeleteWorkFiles removes them.
      EXPECT_EQ(ReadFile(base + "I01"), "first");
      EXPECT_EQ(ReadFile(base + "I02"), "second");
      DeleteWorkFiles(&host.map());
      EXPECT_FALSE(qrx::test::FileExists(base + "I01"));
      EXPECT_FALSE(qrx::test::FileExists(base + "I02"));
    } else {
      EXPECT_EQ(host.map().optBlock.lpszWorkPrefix, nullptr);
    }
  }
  // Nothing but the inputs, the map and the output is left in the directory.
  int entries = 0;
  // Names beginning with a dot are skipped, which drops "." and "..". If the directory can't be
  // opened the count stays 0 and the check below fails.
  if (DIR* d = opendir(dir.path().c_str())) {
    while (dirent* e = readdir(d)) entries += e->d_name[0] == '.' ? 0 : 1;
    closedir(d);
  }
  // The four are a.txt, b.txt, w.qmc and out.txt; both modes write the same map and output names,
  // so the second pass adds none.
  EXPECT_EQ(entries, 4);
}

// Concurrent runs each have their own table and state; only the I/O
// section is shared. Every thread's output must be its own input's.
TEST(EngineRun, ConcurrentRunsKeepTheirOwnData) {
  TempDir dir;
  const int threads = 4, rounds = 5;
  for (int t = 0; t < threads; ++t) {
    std::string n = std::to_string(t);
    // The inputs share their random beginning, so the differing length and the thread number at
    // the end are what expose one run's data in another's output.
    WriteFile(dir / ("in" + n), RandomBytes(size_t(100000 + t)) + n);
    WriteFile(dir / ("m" + n + ".qmc"),
              "QRXMAP 1\n"
              "input\n  type file\n  resource " + dir / ("in" + n) + "\nend\n"
              "output\n  type file\n  resource " + dir / ("out" + n) +
              "\n  rule in(1)\nend\n");
  }
  // Each thread writes only its own element and the main thread reads them after the joins, so no
  // lock is needed.
  std::vector<int> failures(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      std::string n = std::to_string(t);
      for (int r = 0; r < rounds; ++r) {
        MapHost host(dir / ("m" + n + ".qmc"));
        if (host.Run() != 0 || ReadFile(dir / ("out" + n)) != ReadFile(dir / ("in" + n)))
          ++failures[size_t(t)];
      }
    });
  for (auto& th : pool) th.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[size_t(t)], 0) << "thread " << t;
}

// Adapter cards: the get hands data to the input's handle, the put sees the
// output's data of one burst at a time.
std::vector<std::string> gPuts;
// Copies the handle's data at the moment of the put, so each entry shows what that one call was
// given, even if the buffer is reused for the next burst.
int CapturePut(const char* cmd, TavrIOState* st, int item) {
  const TavrIOHandle& h = st->lpHandles[item];
  gPuts.push_back(std::string(cmd) + ":" +
                  (h.lpBuffer ? std::string(h.lpBuffer, h.dwDataSize) : std::string()));
  return 1;
}
// Supplies the whole input as one segment and marks the end of data at once. The text is static so
// that the segment's pointer stays valid after the return; 12 is its length without the closing
// NUL.
int ServeGet(const char*, TavrIOState* st, int item) {
  static char data[] = "from adapter";
  TavrIOHandle& h = st->lpHandles[item];
  h.lpSegments = static_cast<TavrIOSegment*>(calloc(1, sizeof(TavrIOSegment)));
  h.dwSegments = h.dwSegCap = 1;
  h.lpSegments[0] = TavrIOSegment{data, 12, 0, 11, 0};
  h.dwDataSize = 12;
  h.bEndOfData = 1;
  return 1;
}

TEST(EngineRun, AdapterOutputPutOncePerBurstWithThatBurstsData) {
  TempDir dir;
  WriteFile(dir / "lines.txt", "a\nb\nc\n");
  WriteFile(dir / "adapter.qmc",
            "QRXMAP 1\n"
            "input\n  type file\n  mode burst\n  fetch 1\n  resource " + dir / "lines.txt" +
            "\nend\n"
            "input\n  type application\n  resource source-cmd\nend\n"
            "output\n  type application\n  resource target-cmd\n"
            "  rule concat(upper(in(1)), in(2))\nend\n");
  MapRunServices s{};
  s.SetOutputBuffer = CapturePut;
  s.GetInputBuffer = ServeGet;
  SetMapRunServices(&s);
  gPuts.clear();
  {
    MapHost host(dir / "adapter.qmc");
    ASSERT_EQ(host.count(), 3u) << "engine code " << host.readCode();
    EXPECT_EQ(host.Run(), 0);
  }
  // The table and gPuts are process-wide, so the slots are taken out again for the tests that
  // follow.
  SetMapRunServices(nullptr);
  // With fetch 1 the three lines make three bursts, so three puts. Each holds its own line in
  // upper case, newline included, followed by the adapter input's text, which is there again for
  // every burst.
  EXPECT_EQ(gPuts, (std::vector<std::string>{"target-cmd:A\nfrom adapter",
                                             "target-cmd:B\nfrom adapter",
                                             "target-cmd:C\nfrom adapter"}));
}

}  // namespace
