// The whole-message table beside the call record: what a reader is shown
// after each way a record's message can be written, on concurrent threads,
// and when more records carry long messages than the table keeps.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "exitparam.h"
#include "exitparam_text.h"

namespace {

std::string LongText(const std::string& tag) {
  std::string text = tag + ":";
  while (text.size() < 140) text += " the reason goes on";
  return text + " END";
}

TEST(WholeMessage, AReaderSeesTheWholeTextOnlyWhileTheFieldBeginsIt) {
  ASSERT_NE(ExitParamKeepWholeMessage, nullptr) << "the runtime links the table";
  const std::string whole = LongText("one");
  const struct Row {
    const char* name;
    void (*after)(EXITPARAM*);  // what happens after the long text was set
    std::string shown;
  } rows[] = {
      {"set", [](EXITPARAM*) {}, whole},
      {"set again short", [](EXITPARAM* ep) { ExitParamSetMessage(ep, "short"); }, "short"},
      {"written directly", [](EXITPARAM* ep) { snprintf(ep->szErrMsg, sizeof ep->szErrMsg, "direct"); }, "direct"},
      {"first byte changed", [](EXITPARAM* ep) { ep->szErrMsg[0] = 'X'; }, "X" + whole.substr(1, EXITPARAM_MSG_MAX - 1)},
      {"re-initialised", [](EXITPARAM* ep) { ExitParamInit(ep); }, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXITPARAM ep;
    ExitParamInit(&ep);
    ExitParamSetMessage(&ep, whole.c_str());
    EXPECT_EQ(std::string(ep.szErrMsg), whole.substr(0, EXITPARAM_MSG_MAX)) << "the field keeps its 99 characters";
    row.after(&ep);
    EXPECT_EQ(ExitParamMessageText(ep), row.shown);
    EXPECT_EQ(ExitParamMessageText(ep), row.shown) << "a second reader is shown the same";
    ExitParamInit(&ep);
  }
}

TEST(WholeMessage, ConcurrentRecordsEachKeepTheirOwnText) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      EXITPARAM ep;
      for (int i = 0; i < 2000; ++i) {
        ExitParamInit(&ep);
        const std::string text = LongText("thread " + std::to_string(t) + " call " + std::to_string(i));
        ExitParamSetMessage(&ep, text.c_str());
        if (ExitParamMessageText(ep) != text) ++wrong[size_t(t)];
      }
      ExitParamInit(&ep);
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[size_t(t)], 0) << "thread " << t;
}

// Records that die without being set again leave their entries: the table
// keeps the newest, and an older record's reader is shown its 99 characters,
// never another record's text.
TEST(WholeMessage, TheTableKeepsTheNewestEntriesOnly) {
  std::vector<EXITPARAM> records(1000);
  for (size_t i = 0; i < records.size(); ++i) {
    ExitParamInit(&records[i]);
    ExitParamSetMessage(&records[i], LongText("record " + std::to_string(i)).c_str());
  }
  const std::string oldest = LongText("record 0");
  EXPECT_EQ(ExitParamMessageText(records.front()), oldest.substr(0, EXITPARAM_MSG_MAX));
  EXPECT_EQ(ExitParamMessageText(records.back()), LongText("record 999"));
  for (EXITPARAM& ep : records) ExitParamInit(&ep);
  EXPECT_EQ(ExitParamMessageText(records.back()), "");
}

}  // namespace
