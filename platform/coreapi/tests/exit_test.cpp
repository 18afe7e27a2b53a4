// Calls that leave the engine: the EXITPARAM each exit type receives, the
// data handed back (and freed by the engine), failures that end the run with
// 30, and a RUN exit that runs another map on the same thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/coreapi.h"
#include "test_io.h"

using namespace qrx::coreapi::test;

namespace {

// What the exit callback saw, copied out of the engine's record.
struct SeenExit {
  uint16_t type = 0;
  std::string text, arg;
  bool textNull = false, argNull = false;
  std::string data;         // lpDataToApp up to dwToLen
  uint32_t toLen = 0;
  uint32_t size = 0;
  // Stays 0xffff when the engine passes no lpv, which tells a missing row from row 0.
  uint16_t validatorRow = 0xffff;
  std::string schema;
  uint32_t unitSize = 0;
  int32_t fromRule = -1;
  std::string mapPath;
};

// The exit callback has no parameter for test data, so tests and callback communicate through
// these globals: a test sets the answer before the run and reads the records after it. The fixture
// resets them for each test.
std::vector<SeenExit> gSeen;
int32_t gAnswerReturn = 0;  // nReturn to set; negative answers 0
std::string gReturnData;

// Copies the terminator too, so even an empty answer is a real allocation. It must come from
// malloc, because the engine frees it.
char* MallocCopy(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  std::memcpy(p, s.data(), s.size() + 1);
  return p;
}

// Stands in for the runtime's callback: it records the call first, then answers as gAnswerReturn
// and gReturnData say. A return value of 1 reports success and 0 failure.
int32_t RecordingExit(TavrIOState* st, uint16_t type, char* text, char* arg, EXITPARAM* ep) {
  EXPECT_NE(st, nullptr);
  // The record's size is part of the binary interface, as is the offset 360 read further down;
  // changing the layout must make this fail.
  EXPECT_EQ(ep->dwSize, 808u);
  SeenExit s;
  s.type = type;
  s.textNull = text == nullptr;
  s.argNull = arg == nullptr;
  if (text) s.text = text;
  if (arg) s.arg = arg;
  s.toLen = ep->dwToLen;
  // Assigned by length because the data can hold zero bytes, as the slack and the RUN work area
  // do.
  if (ep->lpDataToApp) s.data.assign(static_cast<const char*>(ep->lpDataToApp), ep->dwToLen);
  if (ep->lpv) s.validatorRow = *static_cast<const uint16_t*>(ep->lpv);
  if (ep->lpInternal) {
    const char* schema = nullptr;
    // The schema pointer is stored at byte 360 of the internal record; memcpy reads it without
    // assuming alignment.
    std::memcpy(&schema, static_cast<const char*>(ep->lpInternal) + 360, sizeof schema);
    if (schema) s.schema = schema;
  }
  s.unitSize = ep->uUnitSize;
  s.fromRule = ep->bFromRule;
  if (ep->lpszMapDirectory) s.mapPath = ep->lpszMapDirectory;
  gSeen.push_back(s);
  ep->nReturn = gAnswerReturn;
  // The message is set for negative answers alone; the engine is expected to put the number in
  // front of it.
  if (gAnswerReturn < 0) ExitParamSetMessage(ep, "callee said no");
  // The engine owns and frees whatever comes back.
  ep->lpDataFromApp = MallocCopy(gReturnData);
  // The length leaves out the terminator that MallocCopy added.
  ep->dwFromLen = static_cast<uint32_t>(gReturnData.size());
  return gAnswerReturn >= 0 ? 1 : 0;
}

struct ExitRun {
  uint16_t code;
  std::string output;
  std::string resultText;
};

// Loads a map with one echo input and one echo output around the given rule, runs it once and
// returns what came out. The default input is 7 bytes long, a number the length checks below rely
// on.
ExitRun RunRule(const std::string& rule, const std::string& input = "in-data") {
  ScratchDir dir;
  std::string path = dir / "m.qmc";
  WriteFile(path, "QRXMAP 1\ninput\ntype echo\nresource i\nend\noutput\ntype echo\nresource o\nrule " + rule +
                      "\nend\n");
  TestIo io;
  io.echoInputs = {input};
  int16_t code = 0;
  void* map = LoadTavrMap(path.c_str(), nullptr, nullptr, io.Table(), RecordingExit, &code);
  EXPECT_NE(map, nullptr) << rule;
  TavrMapResult result{};
  ExitRun r;
  r.code = RunTavrMap(map, nullptr, 0, nullptr, -1, io.Table(), &result, nullptr);
  r.output = io.memoryOutputs["o"];
  if (result.lpText) r.resultText.assign(result.lpText, result.dwLen);
  // The result text belongs to the caller and is released with free.
  std::free(result.lpText);
  UnLoadTavrMap(map, io.Table());
  // Checked after unloading, so a handle held by either the run or the loaded map would be
  // counted.
  EXPECT_EQ(io.OpenHandles(), 0);
  return r;
}

class Exits : public ::testing::Test {
 protected:
  void SetUp() override {
    // The globals outlive a test, so without this reset a record or a negative answer would leak
    // into the next one.
    gSeen.clear();
    gAnswerReturn = 0;
    gReturnData.clear();
  }
};

// The library's answer takes the place of the exit call inside concat, so the literal that follows
// is appended to FROM-LIB, not to the input.
TEST_F(Exits, LibraryExitGetsDataWithSlackAndItsReturnedDataIsTheOutput) {
  gReturnData = "FROM-LIB";
  ExitRun r = RunRule("concat(exit(\"libx.so\", \"Transform\", in(1)), \"!\")");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "FROM-LIB!");
  ASSERT_EQ(gSeen.size(), 1u);
  const SeenExit& s = gSeen[0];
  EXPECT_EQ(s.type, 1);
  EXPECT_EQ(s.text, "libx.so");
  EXPECT_EQ(s.arg, "Transform");
  EXPECT_EQ(s.toLen, 7u + 256u) << "the data length carries 256 bytes of slack";
  // The slack is zero-filled and counted in dwToLen: 7 bytes of input and 256 zeros make 263.
  EXPECT_EQ(s.data, std::string("in-data") + std::string(256, '\0'));
  EXPECT_NE(s.mapPath.find("m.qmc"), std::string::npos);
}

TEST_F(Exits, EachExitKindGetsItsTypeTextsAndRecords) {
  struct Row {
    std::string rule;
    uint16_t type;
    std::string text, arg;
  };
  // The two database kinds swap their arguments on the way out: the query arrives as the text and
  // the database as the argument, although the rule names the database first.
  const Row rows[] = {
      {"get(\"FILE\", \"/tmp/in.txt\")", 6, "FILE", "/tmp/in.txt"},
      {"put(\"MQ\", \"-q out\", in(1))", 7, "MQ", "-q out"},
      {"fnlib(\"calc->total\", in(1))", 9, "calc->total", ""},
      {"dbquery(\"sqlite:c.db\", \"select 1\")", 4, "select 1", "sqlite:c.db"},
      {"dblookup(\"sqlite:c.db\", \"select 2\")", 5, "select 2", "sqlite:c.db"},
      {"exit(\"tr a-z A-Z\", \"\", in(1))", 1, "tr a-z A-Z", ""},
      {"query(\"topic\", \"item\")", 2, "topic", "item"},
  };
  for (const Row& row : rows) {
    gSeen.clear();
    EXPECT_EQ(RunRule(row.rule).code, 0) << row.rule;
    // Stops the test here, since the checks below index the first record.
    ASSERT_EQ(gSeen.size(), 1u) << row.rule;
    EXPECT_EQ(gSeen[0].type, row.type) << row.rule;
    EXPECT_EQ(gSeen[0].text, row.text) << row.rule;
    // A null argument is recorded as an empty string, so the fnlib row passes here; the last check
    // of this test tells null from empty.
    EXPECT_EQ(gSeen[0].arg, row.arg) << row.rule;
  }
  gSeen.clear();
  RunRule("dbquery(\"db\", \"q\")");
  // With at(), a run that never reached the callback throws instead of reading past the vector.
  EXPECT_EQ(gSeen.at(0).unitSize, 2u);
  EXPECT_EQ(gSeen.at(0).fromRule, 1);
  gSeen.clear();
  RunRule("fnlib(\"calc->total\", in(1))");
  EXPECT_TRUE(gSeen.at(0).argNull);
}

TEST_F(Exits, RunExitDataIsAWorkAreaThenOptionsAndSizedEchoInputs) {
  gReturnData = "sub-output";
  ExitRun r = RunRule("run(\"sub\", \"-OE1 -A\", in(1), \"x -OF1 /etc/passwd\")");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "sub-output");
  ASSERT_EQ(gSeen.size(), 1u);
  const SeenExit& s = gSeen[0];
  EXPECT_EQ(s.type, 3);
  EXPECT_EQ(s.text, "sub");
  EXPECT_TRUE(s.argNull);
  // Each input is announced by its number and byte count, so S18 covers the whole second text,
  // including the part that looks like an option. The string is 49 bytes long, which makes toLen
  // 264 + 49 = 313.
  std::string options = "-OE1 -A -IE1S7 in-data -IE2S18 x -OF1 /etc/passwd";
  EXPECT_EQ(s.toLen, 264u + options.size()) << "RUN data has no slack";
  EXPECT_EQ(s.data.substr(0, 264), std::string(264, '\0'));
  EXPECT_EQ(s.data.substr(264), options) << "data is sized, so it cannot add options";
}

// The validator's returned report must not replace the data: the output is the validated input.
// The row travels through lpv and the schema through the internal record, while the text stays
// null.
TEST_F(Exits, ValidatorGetsItsRowAndSchemaAndPassesTheDataThrough) {
  gReturnData = "validator report";
  ExitRun r = RunRule("validate(7, in(1), \"orders.xsd\")");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.output, "in-data");
  ASSERT_EQ(gSeen.size(), 1u);
  EXPECT_EQ(gSeen[0].type, 8);
  EXPECT_TRUE(gSeen[0].textNull);
  EXPECT_EQ(gSeen[0].validatorRow, 7);
  EXPECT_EQ(gSeen[0].schema, "orders.xsd");
  EXPECT_EQ(gSeen[0].toLen, 7u + 256u);
}

TEST_F(Exits, FailingExitEndsTheRunWithThirtyAndTheCalleesMessage) {
  gAnswerReturn = -5;
  gReturnData = "ignored";
  // The exit fails before fail(8) can count, so the run ends with 30 rather than 8, and the
  // literal a that came before it is discarded too.
  ExitRun r = RunRule("concat(\"a\", exit(\"libx.so\", \"Fn\", in(1)), fail(8))");
  EXPECT_EQ(r.code, 30);
  EXPECT_EQ(r.resultText, "-5 callee said no");
  EXPECT_EQ(r.output, "") << "nothing is written for a failed burst";
}

TEST_F(Exits, NoExitCallbackIsAFailedFunctionNotACrash) {
  ScratchDir dir;
  std::string path = dir / "m.qmc";
  WriteFile(path, "QRXMAP 1\noutput\ntype echo\nresource o\nrule get(\"FILE\", \"x\")\nend\n");
  TestIo io;
  int16_t code = 0;
  // Loading succeeds without a callback; the lack of one shows when the rule runs.
  void* map = LoadTavrMap(path.c_str(), nullptr, nullptr, io.Table(), nullptr, &code);
  ASSERT_NE(map, nullptr);
  TavrMapResult result{};
  EXPECT_EQ(RunTavrMap(map, nullptr, 0, nullptr, -1, io.Table(), &result, nullptr), 30);
  // Must hold before the next line, which builds a string from the pointer.
  ASSERT_NE(result.lpText, nullptr);
  EXPECT_NE(std::string(result.lpText).find("no exit callback"), std::string::npos);
  std::free(result.lpText);
  UnLoadTavrMap(map, io.Table());
}

// A RUN exit that runs another loaded map nested on the same thread, the way
// the runtime's RUN exit does.
void* gSubMap = nullptr;
// Refuses other exit types with 0. For a RUN exit it runs gSubMap, which the test must have loaded
// beforehand, and hands back that run's output as the exit's data.
int32_t NestedRunExit(TavrIOState*, uint16_t type, char*, char*, EXITPARAM* ep) {
  if (type != 3) return 0;
  // The nested run has its own TestIo, so its output o cannot mix with the parent's output of the
  // same name.
  TestIo io;
  io.echoInputs = {"nested"};
  TavrMapResult result{};
  uint16_t rc = RunTavrMap(gSubMap, nullptr, 0, nullptr, -1, io.Table(), &result, nullptr);
  ep->nReturn = rc;
  std::string out = io.memoryOutputs["o"];
  ep->lpDataFromApp = MallocCopy(out);
  ep->dwFromLen = static_cast<uint32_t>(out.size());
  return rc == 0 ? 1 : 0;
}

// The parent calls the sub map twice, so the engine must return cleanly from a nested run and
// enter it again while the outer rule is half evaluated. The sub map upper-cases its fixed input,
// nested, whatever the parent passes.
TEST_F(Exits, RunExitMayRunAnotherMapNestedOnTheSameThread) {
  ScratchDir dir;
  std::string sub = dir / "sub.qmc", parent = dir / "parent.qmc";
  WriteFile(sub, "QRXMAP 1\ninput\ntype echo\nresource i\nend\noutput\ntype echo\nresource o\nrule upper(in(1))\nend\n");
  WriteFile(parent, "QRXMAP 1\ninput\ntype echo\nresource i\nend\noutput\ntype echo\nresource o\n"
                    "rule concat(in(1), \"+\", run(\"sub\", \"\"), \"+\", run(\"sub\", \"\"))\nend\n");
  TestIo io;
  int16_t code = 0;
  gSubMap = LoadTavrMap(sub.c_str(), nullptr, nullptr, io.Table(), nullptr, &code);
  void* map = LoadTavrMap(parent.c_str(), nullptr, nullptr, io.Table(), NestedRunExit, &code);
  ASSERT_NE(gSubMap, nullptr);
  ASSERT_NE(map, nullptr);
  io.echoInputs = {"outer"};
  // The result record may be null when the caller does not want the text.
  EXPECT_EQ(RunTavrMap(map, nullptr, 0, nullptr, -1, io.Table(), nullptr, nullptr), 0);
  EXPECT_EQ(io.memoryOutputs["o"], "outer+NESTED+NESTED");
  EXPECT_EQ(io.OpenHandles(), 0);
  UnLoadTavrMap(map, io.Table());
  UnLoadTavrMap(gSubMap, io.Table());
}

}  // namespace
