// Running maps through an I/O table: byte-exact outputs for file, memory and
// burst maps, the order of the engine's calls, failures midway that still
// close every handle, warnings, work files, traces and data audit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <ostream>
#include <string>

#include "platform/coreapi.h"
#include "platform/coreapi_test.h"
#include "platform/coreapi/stream_burst.h"
#include "test_io.h"

using namespace qrx::coreapi::test;

namespace {

// Test names from a case's description.
template <typename T>
std::string ParamName(const ::testing::TestParamInfo<T>& info) {
  // GoogleTest accepts just letters, digits and underscores here, so "five lines by two" becomes
  // "five_lines_by_two". The results must be unique within a suite, so two descriptions may not
  // differ in punctuation alone.
  std::string name;
  for (const char* c = info.param.what; *c; ++c) name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  return name;
}

// Loads a map text written to dir/name and keeps the handle for the test.
class Loaded {
 public:
  // The load gets a table of its own, so its calls do not show up in the events a test checks for
  // the run. A failed load leaves a null handle for the test to assert on. Pass a different name
  // to keep two maps in one directory.
  Loaded(const ScratchDir& dir, const std::string& text, LPFNTAVRSTATUS status = nullptr,
         LPFNTAVREXIT exitProc = nullptr, const char* name = "m.qmc") {
    path_ = dir / name;
    WriteFile(path_, text);
    TestIo io;
    handle_ = LoadTavrMap(path_.c_str(), status, nullptr, io.Table(), exitProc, &code_);
  }
  // Unloading here covers tests that leave early through a failed ASSERT. A fresh table is enough,
  // as the one used for the load is already gone.
  ~Loaded() {
    TestIo io;
    UnLoadTavrMap(handle_, io.Table());
  }
  void* Handle() const { return handle_; }
  int16_t Code() const { return code_; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  void* handle_ = nullptr;
  int16_t code_ = -1;
};

// Card array of a map with each card's resource replaced (a run-time override).
std::vector<CARDINFO> Cards(const std::string& path, std::vector<std::string> resources) {
  TestIo io;  // its own table, so the run's table sees only the run
  uint16_t n = 0;
  int16_t code = 0;
  CARDINFO* raw = GetCardInfo(path.c_str(), &n, io.Table(), nullptr, &code);
  std::vector<CARDINFO> cards(raw, raw + n);
  std::free(raw);
  // Stops at the shorter of the two lists: an empty list leaves the map's own resources in place,
  // which the echo maps rely on.
  for (size_t i = 0; i < resources.size() && i < cards.size(); ++i)
    std::snprintf(cards[i].szResource, sizeof cards[i].szResource, "%s", resources[i].c_str());
  return cards;
}

// Runs the map with the length of the array as the card count. Without a result from the caller,
// the text goes to a local one and is freed here; with one, the caller has to free lpText. An
// audit of -1 means no audit log.
uint16_t RunLoaded(const Loaded& map, TestIo& io, std::vector<CARDINFO>& cards, TavrMapResult* result = nullptr,
                   char* workPrefix = nullptr, int32_t audit = -1, MapOptionBlock* block = nullptr) {
  TavrMapResult local{};
  uint16_t rc = RunTavrMap(map.Handle(), cards.data(), static_cast<uint16_t>(cards.size()), workPrefix,
                           audit, io.Table(), result ? result : &local, block);
  if (!result) std::free(local.lpText);
  return rc;
}

// Has no burst mode, so the input arrives whole and the brackets enclose it once.
const char* kUpperMap = R"(QRXMAP 1
input
  resource in.txt
end
output
  resource out.txt
  rule concat("<", upper(in(1)), ">")
end
)";

TEST(RunMap, FileToFileIsByteExactAndReplacesOldContent) {
  ScratchDir dir;
  Loaded map(dir, kUpperMap);
  ASSERT_NE(map.Handle(), nullptr);
  // The explicit length of 8 pins the count of bytes, including a control byte and one above 127.
  // Upper-casing must change the letters and leave \x01 and \xe9 alone; the two brackets make the
  // result 10 bytes.
  std::string input("abc\r\n\x01z\xe9", 8);
  WriteFile(dir / "in.txt", input);
  // The old content is longer than the 10 new bytes, so a file that was not truncated would show
  // leftover 'o's.
  WriteFile(dir / "out.txt", std::string(100, 'o'));
  TestIo io;
  auto cards = Cards(map.Path(), {dir / "in.txt", dir / "out.txt"});
  EXPECT_EQ(RunLoaded(map, io, cards), 0);
  EXPECT_EQ(ReadFile(dir / "out.txt"), std::string("<ABC\r\n\x01Z\xe9>", 10));
  EXPECT_EQ(io.OpenHandles(), 0);
}

TEST(RunMap, EchoInputToEchoOutputInMemory) {
  ScratchDir dir;
  // The three cards share one resource name, so the inputs can be told apart only by their order:
  // in(1) receives "first". The name also has to reach the table unchanged, with its %lt; and %gt;
  // left as they are.
  Loaded map(dir, R"(QRXMAP 1
input
  type echo
  resource "%lt;data;%gt;"
end
input
  type echo
  resource "%lt;data;%gt;"
end
output
  type echo
  resource "%lt;data;%gt;"
  rule concat(in(2), "|", upper(in(1)))
end
)");
  TestIo io;
  // The length is given because the data holds a NUL, which would end a plain C string. The result
  // has 7 + 1 + 5 = 13 bytes.
  io.echoInputs = {"first", std::string("se\0cond", 7)};
  auto cards = Cards(map.Path(), {});
  EXPECT_EQ(RunLoaded(map, io, cards), 0);
  EXPECT_EQ(io.memoryOutputs["%lt;data;%gt;"], std::string("se\0cond|FIRST", 13));
}

// One input and how it must be cut into bursts. The entries of bytesPerBurst add up to the size of
// data, since the engine may neither drop nor repeat a byte.
struct BurstCase {
  const char* what;
  std::string data;
  int fetch;
  std::string terminator;
  std::vector<uint32_t> bytesPerBurst;  // input bytes used in each burst
};

// GoogleTest finds this overload by argument lookup and prints the description in place of the raw
// struct.
void PrintTo(const BurstCase& c, std::ostream* os) { *os << c.what; }

class BurstMaps : public ::testing::TestWithParam<BurstCase> {};

TEST_P(BurstMaps, DeliverFetchUnitsAndRebuildTheInputExactly) {
  const BurstCase& c = GetParam();
  ScratchDir dir;
  std::string terminator;
  // Writes the terminator as hex escapes, because a raw line break would split the map line:
  // "\r\n" becomes \x0d\x0a. The masks keep the index within 0 to 15 even where char is signed.
  for (char ch : c.terminator) terminator += "\\x" + std::string(1, "0123456789abcdef"[(ch >> 4) & 15]) +
                                             std::string(1, "0123456789abcdef"[ch & 15]);
  Loaded map(dir, "QRXMAP 1\ninput\nresource in\nmode burst\nfetch " + std::to_string(c.fetch) +
                      "\nterminator \"" + terminator + "\"\nend\noutput\nresource out\nrule in(1)\nend\n");
  ASSERT_NE(map.Handle(), nullptr);
  WriteFile(dir / "in", c.data);
  TestIo io;
  auto cards = Cards(map.Path(), {dir / "in", dir / "out"});
  EXPECT_EQ(RunLoaded(map, io, cards), 0) << c.what;
  EXPECT_EQ(ReadFile(dir / "out"), c.data) << c.what;
  std::vector<uint32_t> used;
  std::vector<int32_t> cuts;
  // The input's endcard calls come once per burst, so they give both the number of bursts and the
  // bytes used in each.
  for (const auto& e : io.endCards)
    if (e.path == dir / "in") used.push_back(e.bytes), cuts.push_back(e.cut);
  EXPECT_EQ(used, c.bytesPerBurst) << c.what;
  // cut is 1 while more input follows and 0 in the last burst. For an exact multiple such as four
  // lines by two, the engine must know at the second burst that nothing is left, and not add an
  // empty third.
  for (size_t i = 0; i < cuts.size(); ++i)
    EXPECT_EQ(cuts[i], i + 1 < cuts.size() ? 1 : 0) << c.what << " burst " << i;
}

// A record is width + 1 bytes long with its newline, so Lines(3000, 99) gives 300000 bytes. The
// changing letter makes swapped or lost records visible.
std::string Lines(int n, int width) {
  std::string s;
  for (int i = 0; i < n; ++i) s += std::string(static_cast<size_t>(width), char('a' + i % 26)) + "\n";
  return s;
}

// In the first case the lines take 2, 3, 4, 2 and 3 bytes, so pairs give 5 and 6 and the last line
// alone 3. Empty input still runs one burst, with 0 bytes. With 100-byte records, the 656th covers
// bytes 65500 to 65599 and so lies across the first 64 KiB boundary.
INSTANTIATE_TEST_SUITE_P(
    Engine, BurstMaps,
    ::testing::Values(
        BurstCase{"five lines by two", "1\n22\n333\n4\n55\n", 2, "\n", {5, 6, 3}},
        BurstCase{"exact multiple", "a\nb\nc\nd\n", 2, "\n", {4, 4}},
        BurstCase{"unterminated tail", "a\nb\nc", 2, "\n", {4, 1}},
        BurstCase{"empty input", "", 3, "\n", {0}},
        BurstCase{"two-byte terminator", "x\r\ny\r\nz\r\n", 1, "\r\n", {3, 3, 3}},
        // 3000 records of 100 bytes cross the engine's 64 KiB reads.
        BurstCase{"records across read chunks", Lines(3000, 99), 1000, "\n", {100000, 100000, 100000}}),
    ParamName<BurstCase>);

TEST(RunMap, CallOrderOpensInputsFirstEndsEveryCardBeforeEachBurstAndClosesAll) {
  ScratchDir dir;
  std::string journal = dir / "journal.txt";
  // Switched on before the load, so the load's lines come first in the journal; the search below
  // passes over them.
  ASSERT_EQ(CoreApiJournalEnable(journal.c_str()), 1);
  Loaded map(dir, R"(QRXMAP 1
input
  resource a
  mode burst
  fetch 1
end
input
  resource b
end
output
  resource x
  rule in(1)
end
output
  resource y
  rule in(2)
end
)");
  WriteFile(dir / "a", "1\n2\n");
  WriteFile(dir / "b", "B");
  TestIo io;
  auto cards = Cards(map.Path(), {dir / "a", dir / "b", dir / "x", dir / "y"});
  EXPECT_EQ(RunLoaded(map, io, cards), 0);
  // Turned off before the file is read, and so that later tests do not write to it.
  CoreApiJournalEnable(nullptr);
  const std::string a = dir / "a", b = dir / "b", x = dir / "x", y = dir / "y";
  // Input a has two lines at one per burst, hence two rounds. Card b is ended in both although it
  // was read whole, and the last number of endburst turns to 1 in the final round.
  std::vector<std::string> expected = {
      "open " + a, "open " + b, "creat " + x, "creat " + y,
      "endcard " + a, "endcard " + b, "endcard " + x, "endcard " + y, "endburst 0 0",
      "endcard " + a, "endcard " + b, "endcard " + x, "endcard " + y, "endburst 0 1",
      "close " + a, "close " + b, "close " + x, "close " + y};
  EXPECT_EQ(io.events, expected);
  EXPECT_EQ(ReadFile(x), "1\n2\n");
  EXPECT_EQ(ReadFile(y), "BB") << "an integral input is seen by every burst";

  // The journal records the same sequence, with the engine's arguments.
  std::string text = ReadFile(journal);
  size_t pos = 0;
  // Handles 2 to 5 follow the order of opening: a, b, x, y. Card a uses 2 bytes per burst, with
  // cut=1 first and cut=0 at the end.
  for (const char* call : {"open type=0 flags=0", "open type=0", "creat type=0", "creat type=0",
                           "endcard h=2 bytes=2 cut=1", "endcard h=3", "endcard h=4", "endcard h=5",
                           "endburst status=0 flag=0", "endcard h=2 bytes=2 cut=0",
                           "endburst status=0 flag=1", "close h=2", "close h=3", "close h=4",
                           "close h=5 mode=0 -> 0", "end rc=0"}) {
    size_t at = text.find(call, pos);
    ASSERT_NE(at, std::string::npos) << "missing or out of order: " << call << "\n" << text;
    pos = at;
  }
}

// Status procedure that stops the run at its n-th call.
int gStopAt = 0;
// The callback is a plain function pointer, so its count lives in a global; a test that uses it
// must reset the count before the run.
int gStatusCalls = 0;
// 1 lets the run go on and 0 stops it. With gStopAt at 3, calls 1 and 2 answer 1 and the third
// answers 0.
int32_t StopAtN(void* ctx, char*, void* record) {
  EXPECT_NE(ctx, nullptr);
  EXPECT_NE(record, nullptr);
  return ++gStatusCalls < gStopAt ? 1 : 0;
}

// One way to make a run fail, and what must be seen afterwards. An empty failOpen or failWrite
// means that kind of failure is not wanted.
struct Midway {
  const char* what;
  std::string rule;
  std::string failOpen;   // card resource whose open fails
  std::string failWrite;  // card resource whose writes fail
  int stopAt;             // status call that answers 0; 0 never
  uint16_t code;
  bool burstEnded;        // the failing burst still ends every card
};

void PrintTo(const Midway& c, std::ostream* os) { *os << c.what; }

class FailureMidway : public ::testing::TestWithParam<Midway> {};

TEST_P(FailureMidway, StopsWithItsCodeAndClosesEveryHandle) {
  const Midway& m = GetParam();
  ScratchDir dir;
  // The large limit stands for "never stop"; a run this small does not reach it.
  gStopAt = m.stopAt ? m.stopAt : 1 << 30;
  gStatusCalls = 0;
  // The rule under test sits on y, the last card, so a, b and x are already in use when it fails.
  // Three lines with fetch 1 leave input over, which shows that the run really stops.
  Loaded map(dir, "QRXMAP 1\ninput\nresource a\nmode burst\nfetch 1\nend\ninput\nresource b\nend\n"
                  "output\nresource x\nrule in(1)\nend\noutput\nresource y\nrule " + m.rule + "\nend\n",
             StopAtN);
  ASSERT_NE(map.Handle(), nullptr) << m.what;
  WriteFile(dir / "a", "1\n2\n3\n");
  WriteFile(dir / "b", "B");
  TestIo io;
  // An empty name is skipped, as joining it to the directory would set a failing path nobody asked
  // for.
  if (!m.failOpen.empty()) io.failOpenPath = dir / m.failOpen;
  if (!m.failWrite.empty()) io.failWritePath = dir / m.failWrite;
  auto cards = Cards(map.Path(), {dir / "a", dir / "b", dir / "x", dir / "y"});
  EXPECT_EQ(RunLoaded(map, io, cards), m.code) << m.what;
  EXPECT_EQ(io.OpenHandles(), 0) << m.what;
  EXPECT_EQ(io.DoubleCloses(), 0) << m.what;
  // The final burst must be reported exactly once, with the failing code and the flag 1, for
  // example "endburst 16 1".
  bool ended = !io.events.empty() && io.events.size() > 4 &&
               std::count(io.events.begin(), io.events.end(), "endburst " + std::to_string(m.code) + " 1") == 1;
  EXPECT_EQ(ended, m.burstEnded) << m.what;
  // Output cards are ended with the bytes that reached them, not what was built.
  uint64_t endedBytes = 0;
  for (const auto& e : io.endCards)
    if (e.path == dir / "x") endedBytes += e.bytes;
  EXPECT_EQ(endedBytes, ReadFile(dir / "x").size()) << m.what;
}

// The two open failures return 12 for an input and 9 for an output, with no endburst carrying that
// code. In the other cases the cards are open by then, so the burst is still ended with the code.
INSTANTIATE_TEST_SUITE_P(
    Engine, FailureMidway,
    ::testing::Values(
        Midway{"input cannot be opened", "in(2)", "b", "", 0, 12, false},
        Midway{"output cannot be opened", "in(2)", "y", "", 0, 9, false},
        Midway{"forced code", "fail(8)", "", "", 0, 8, true},
        Midway{"output write fails", "in(2)", "", "y", 0, 16, true},
        Midway{"status procedure stops the second burst", "in(2)", "", "", 3, 1, true},
        Midway{"status procedure stops a slow map", "slow(1000, 1, in(2))", "", "", 5, 1, true}),
    ParamName<Midway>);

// A card marked optional that cannot be opened fails alone: the map goes
// on without it (an input reads empty, an output's data goes nowhere), and
// the card is neither ended nor closed.
TEST(RunMap, ACardTheMapDoesWithoutFailsAlone) {
  // b is an input and y an output, so the loop covers both sides with the same map.
  for (const char* missing : {"b", "y"}) {
    SCOPED_TRACE(missing);
    ScratchDir dir;
    Loaded map(dir, "QRXMAP 1\ninput\nresource a\nend\ninput\nresource b\noptional yes\nend\n"
                    "output\nresource x\nrule concat(in(1), in(2))\nend\n"
                    "output\nresource y\noptional yes\nrule in(1)\nend\n");
    ASSERT_NE(map.Handle(), nullptr);
    WriteFile(dir / "a", "A");
    WriteFile(dir / "b", "B");
    TestIo io;
    io.failOpenPath = dir / missing;
    auto cards = Cards(map.Path(), {dir / "a", dir / "b", dir / "x", dir / "y"});
    EXPECT_EQ(RunLoaded(map, io, cards), 0);
    // With b missing in(2) is empty and x holds "A"; with y missing x is complete. The std::string
    // makes this a comparison of text and not of pointers.
    EXPECT_EQ(ReadFile(dir / "x"), missing == std::string("b") ? "A" : "AB");
    EXPECT_EQ(io.OpenHandles(), 0);
    // The / binds before the +, so the full path is joined to the event name before comparing.
    for (const std::string& e : io.events)
      EXPECT_TRUE(e != "endcard " + dir / missing && e != "close " + dir / missing) << e;
  }
}

// With a status frequency of its own, the engine asks the status procedure
// at a burst's phases only once that many input records came: a small map
// never asks it, a larger one does (and stops).
TEST(RunMap, AStatusFrequencyOfTheMapsOwnSparesSmallMapsTheCall) {
  for (const int records : {2, 3}) {
    ScratchDir dir;
    // Stopping at the first call turns a single question from the engine into a failed run, so
    // both the code and the count show whether it asked. Both globals are set again for the second
    // pass.
    gStopAt = 1;
    gStatusCalls = 0;
    // One record per burst against a frequency of 3: two records stay below it, while the third
    // reaches it and triggers the call.
    Loaded map(dir, "QRXMAP 1\noption status_frequency 3\ninput\nresource a\nmode burst\nfetch 1\nend\n"
                    "output\nresource x\nrule in(1)\nend\n", StopAtN);
    ASSERT_NE(map.Handle(), nullptr);
    WriteFile(dir / "a", records == 2 ? "1\n2\n" : "1\n2\n3\n");
    TestIo io;
    auto cards = Cards(map.Path(), {dir / "a", dir / "x"});
    EXPECT_EQ(RunLoaded(map, io, cards), records == 2 ? 0 : 1) << records << " records";
    EXPECT_EQ(gStatusCalls, records == 2 ? 0 : 1) << records << " records";
  }
}

TEST(RunMap, ForcedCodeThirtyHandsBackItsTextOthersNone) {
  ScratchDir dir;
  WriteFile(dir / "a", "x");
  // The file name differs from the second map's because both live in the same directory at once.
  Loaded thirty(dir, "QRXMAP 1\ninput\nresource a\nend\noutput\nresource x\nrule fail(30, \"lookup failed\")\nend\n",
                nullptr, nullptr, "t.qmc");
  TestIo io;
  auto cards = Cards(thirty.Path(), {dir / "a", dir / "x"});
  TavrMapResult result{};
  EXPECT_EQ(RunLoaded(thirty, io, cards, &result), 30);
  ASSERT_NE(result.lpText, nullptr);
  // Built from the pointer and dwLen, so the length is checked along with the text.
  EXPECT_EQ(std::string(result.lpText, result.dwLen), "lookup failed");
  std::free(result.lpText);

  Loaded eight(dir, "QRXMAP 1\ninput\nresource a\nend\noutput\nresource x\nrule fail(8, \"no\")\nend\n",
               nullptr, nullptr, "e.qmc");
  TestIo io2;
  auto cards2 = Cards(eight.Path(), {dir / "a", dir / "x"});
  // Filled with a false pointer and a length on purpose: the checks below pass only if the engine
  // clears both fields itself. The pointer is neither read nor freed.
  result = TavrMapResult{reinterpret_cast<char*>(1), 5};
  EXPECT_EQ(RunLoaded(eight, io2, cards2, &result), 8);
  EXPECT_EQ(result.lpText, nullptr);
  EXPECT_EQ(result.dwLen, 0u);
}

TEST(RunMap, WarningEndsTheRunWithItsCodeAndKeepsTheOutput) {
  ScratchDir dir;
  Loaded map(dir, "QRXMAP 1\ninput\nresource a\nend\noutput\nresource x\nrule warn(21, upper(in(1)))\nend\n");
  WriteFile(dir / "a", "data");
  TestIo io;
  auto cards = Cards(map.Path(), {dir / "a", dir / "x"});
  // A warning's code becomes the result of the run although the output is complete, so a nonzero
  // result alone does not mean lost data.
  EXPECT_EQ(RunLoaded(map, io, cards), 21);
  EXPECT_EQ(ReadFile(dir / "x"), "DATA");
  EXPECT_EQ(io.events.back(), "close " + (dir / "x"));
  EXPECT_NE(std::find(io.events.begin(), io.events.end(), "endburst 21 1"), io.events.end());
}

TEST(RunMap, EndBurstFailureStopsTheBurstsWithItsCode) {
  ScratchDir dir;
  Loaded map(dir, "QRXMAP 1\ninput\nresource a\nmode burst\nfetch 1\nend\noutput\nresource x\nrule in(1)\nend\n");
  WriteFile(dir / "a", "1\n2\n3\n");
  TestIo io;
  // Makes the table's own endburst call fail, while the map itself has no error.
  io.endBurstAnswer = 76;
  auto cards = Cards(map.Path(), {dir / "a", dir / "x"});
  EXPECT_EQ(RunLoaded(map, io, cards), 76);
  // Three lines would give three bursts. The call itself still carries status 0 and flag 0, since
  // the engine had no error and more input to come; 76 is the answer to it.
  EXPECT_EQ(std::count(io.events.begin(), io.events.end(), "endburst 0 0"), 1) << "one burst only";
  EXPECT_EQ(io.OpenHandles(), 0);
}

TEST(RunMap, AdapterInputRunsOneBurstPerFetchUntilTheRuntimeSaysEnd) {
  ScratchDir dir;
  // No fetch count is given: the runtime decides how much a burst gets and when the input ends.
  Loaded map(dir, "QRXMAP 1\ninput\ntype application\nresource \"lib.so,Get,-x\"\nmode burst\nend\n"
                  "output\ntype echo\nresource e\nrule concat(in(1), \";\")\nend\n");
  TestIo io;
  io.adapterBursts["lib.so,Get,-x"] = {"one", "two", "three"};
  auto cards = Cards(map.Path(), {});
  EXPECT_EQ(RunLoaded(map, io, cards), 0);
  EXPECT_EQ(io.memoryOutputs["e"], "one;two;three;");
  std::vector<uint32_t> bytes;
  for (const auto& e : io.endCards)
    if (e.path == "lib.so,Get,-x") bytes.push_back(e.bytes);
  // The bytes are the lengths of "one", "two" and "three", so data from an earlier fetch must not
  // be counted again.
  EXPECT_EQ(bytes, (std::vector<uint32_t>{3, 3, 5})) << "bytes used equal each fetch";
}

TEST(RunMap, WorkFilesTraceAndDataAuditGoThroughTheTable) {
  ScratchDir dir;
  Loaded map(dir, "QRXMAP 1\ninput\nresource a\nmode burst\nfetch 1\nend\ninput\nresource b\nend\n"
                  "output\nresource x\nrule in(1)\nend\n");
  WriteFile(dir / "a", "1\n2\n");
  WriteFile(dir / "b", "bee");
  TestIo io;
  auto cards = Cards(map.Path(), {dir / "a", dir / "b", dir / "x"});
  std::string prefix = dir / "work.";
  std::string trace = dir / "m.qtr";
  // Existing content in the trace file shows whether the run appends to it or starts it anew.
  WriteFile(trace, "banner\n");
  MapOptionBlock block{};
  // The block holds bare pointers into these strings, so they must outlive the run.
  block.lpszTraceFile = trace.data();
  block.byTraceFlags = MOB_TRACE_INPUTS | MOB_TRACE_SUMMARY;
  block.wTraceInCard = 1;  // trace the first input only
  // The audit log is a handle the runtime opened before the run.
  int32_t audit = io.Table()->pfnCreat(io.Table()->lpState, (dir / "m.log").c_str(), 20, 0);
  // RunLoaded takes -1 as "no audit", so without a real handle the log check below would have
  // nothing to look at.
  ASSERT_GT(audit, 1);
  EXPECT_EQ(RunLoaded(map, io, cards, nullptr, prefix.data(), audit, &block), 0);
  // The run leaves this handle open because the test made it. It has to be closed here, or the
  // count at the end would not be 0.
  io.Table()->pfnClose(io.Table()->lpState, audit, 0);
  // The work file gathers the input over both bursts, while I02 below holds "bee" once although
  // both bursts see it.
  EXPECT_EQ(ReadFile(prefix + "I01"), "1\n2\n");
  EXPECT_EQ(ReadFile(prefix + "I02"), "bee");
  std::string t = ReadFile(trace);
  // rfind with position 0 tests for a prefix.
  EXPECT_EQ(t.rfind("banner\n", 0), 0u) << "trace lines are appended";
  // At one line per burst, the second burst reads "2\n": one record of 2 bytes. The audit line
  // below reports the same numbers.
  EXPECT_NE(t.find("Burst 2 input 1: 1 records, 2 bytes"), std::string::npos) << t;
  EXPECT_EQ(t.find("output"), std::string::npos) << "output tracing was not asked for";
  EXPECT_EQ(t.find("input 2"), std::string::npos) << "only the traced input card";
  EXPECT_NE(t.find("Map ended with code 0 after 2 bursts"), std::string::npos) << t;
  std::string log = ReadFile(dir / "m.log");
  EXPECT_NE(log.find("<DataAudit burst=\"2\" card=\"1\" side=\"input\" records=\"1\" bytes=\"2\"/>"),
            std::string::npos) << log;
  EXPECT_EQ(io.OpenHandles(), 0);
}

// Plain-file maps whose rules need no whole input are built as a stream,
// through a fixed buffer: the outputs, work files, record counts and audit
// must be what holding the whole input gives, also for an input larger than
// the buffer, read twice, or whose terminator spans two reads.
TEST(RunMap, StreamedRunsMatchTheWholeDataAcrossReadBoundaries) {
  ScratchDir dir;
  // Output x reads in(1) twice, y wraps it in a literal and a warning, and no rule uses input b at
  // all.
  Loaded map(dir, "QRXMAP 1\n"
                  "input\nresource a\nterminator \"aa\"\nend\n"
                  "input\nresource b\nend\n"
                  "output\nresource x\nrule concat(in(1), \"|\", upper(in(1)))\nend\n"
                  "output\nresource y\nrule warn(21, upper(concat(\"lit-\", in(1))))\nend\n");
  ASSERT_NE(map.Handle(), nullptr);
  // Larger than two reads; a terminator split by the first read boundary,
  // and "aaa" across the second: one terminator and a lone 'a', never two.
  constexpr size_t kRead = qrx::coreapi::kStreamChunk;
  std::string a;
  // The filler has no letter 'a', so the terminators are just those planted below. It runs well
  // past the second boundary, so there is data on both sides of it.
  for (size_t i = 0; a.size() < 2 * kRead + 100000; ++i) a += "line " + std::to_string(i) + " xyz\n";
  // Index kRead - 1 is the last byte of the first read, so the two 'a's fall into different reads;
  // the 'b' ends the pair.
  a.replace(kRead - 1, 3, "aab");
  // One 'a' closes the second read and two open the third. Matching has to go from left to right
  // across the boundary.
  a.replace(2 * kRead - 1, 3, "aaa");
  a += "aa tail without a terminator";
  // Also longer than one read, so copying an input no rule uses has to cross a boundary too.
  std::string b(kRead + 1000, 'b');
  WriteFile(dir / "a", a);
  WriteFile(dir / "b", b);
  auto upper = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  };
  size_t records = 0, end = 0;
  // Counts as the engine should: stepping by 2 after a match keeps "aaa" from counting twice. The
  // three planted terminators end three records and the unterminated tail adds one, so records is
  // 4.
  for (size_t p = 0; (p = a.find("aa", p)) != std::string::npos; p += 2, end = p) ++records;
  if (end < a.size()) ++records;
  TestIo io;
  auto cards = Cards(map.Path(), {dir / "a", dir / "b", dir / "x", dir / "y"});
  std::string prefix = dir / "work.";
  int32_t audit = io.Table()->pfnCreat(io.Table()->lpState, (dir / "m.log").c_str(), 20, 0);
  ASSERT_GT(audit, 1);
  EXPECT_EQ(RunLoaded(map, io, cards, nullptr, prefix.data(), audit), 21) << "the warning's code";
  io.Table()->pfnClose(io.Table()->lpState, audit, 0);
  // Compared inside EXPECT_TRUE so that a mismatch prints the short message and not the whole
  // data.
  EXPECT_TRUE(ReadFile(dir / "x") == a + "|" + upper(a)) << "output x differs";
  EXPECT_TRUE(ReadFile(dir / "y") == "LIT-" + upper(a)) << "output y differs";
  EXPECT_TRUE(ReadFile(prefix + "I01") == a) << "work file of the used input";
  EXPECT_TRUE(ReadFile(prefix + "I02") == b) << "work file of the input no rule uses";
  std::string log = ReadFile(dir / "m.log");
  EXPECT_NE(log.find("card=\"1\" side=\"input\" records=\"" + std::to_string(records) + "\" bytes=\"" +
                     std::to_string(a.size()) + "\""), std::string::npos) << log;
  // The 4 is the length of "LIT-", which comes before the copy of a.
  EXPECT_NE(log.find("card=\"2\" side=\"output\" bytes=\"" + std::to_string(4 + a.size()) + "\""),
            std::string::npos) << log;
  for (const auto& c : io.endCards) {
    if (c.path == dir / "x") {
      // Two copies of a and the '|' between them; the count must cover what was written over the
      // whole stream and not just the last buffer.
      EXPECT_EQ(c.bytes, 2 * a.size() + 1);
    }
  }
  EXPECT_EQ(io.OpenHandles(), 0);
}

TEST(RunMap, AppendOutputKeepsWhatTheFileHeld) {
  ScratchDir dir;
  // The append option is the difference from the byte-exact file test, where old content is
  // replaced.
  Loaded map(dir, "QRXMAP 1\ninput\nresource a\nend\noutput\nresource x\nappend yes\nrule in(1)\nend\n");
  WriteFile(dir / "a", "new");
  WriteFile(dir / "x", "old;");
  TestIo io;
  auto cards = Cards(map.Path(), {dir / "a", dir / "x"});
  EXPECT_EQ(RunLoaded(map, io, cards), 0);
  EXPECT_EQ(ReadFile(dir / "x"), "old;new");
}

}  // namespace
