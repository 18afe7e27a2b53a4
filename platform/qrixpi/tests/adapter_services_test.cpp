// The adapter services of the platform-interface stand-in: adapter objects
// over tables, typed property sets, traces, message collections, wildcard
// extraction.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/qrixpi.h"
#include "platform/qrixpi_adapter.h"
#include "platform/qrixpi_classes.h"
#include "platform/qrixpi_text.h"
#include "tests/support/testenv.h"

namespace {

// Builds a map with one card, hangs an adapter on the card, and checks the links between them, the
// starting values of a property set, and that destroying the map ends the adapter.
TEST(QrixpiAdapterServices, AdapterObjectsBelongToTheirCardAndCarryTypedProperties) {
  std::vector<char> record(8072, 0);
  VPIOBJ map = nullptr, card = nullptr, adapter = nullptr, conn = nullptr;
  ASSERT_EQ(vpiMapCreateAllObjects(&map, "/m/x.qmc", nullptr, record.data(), 1, nullptr, nullptr), 0);
  ASSERT_EQ(vpiMapGetCardObject(map, 0, &card), 0);
  // Only the address matters: the adapter has to hand back this same pointer.
  static const int table = 42;
  ASSERT_EQ(vpiAdapterCreate(&adapter, card, &table), 0);
  EXPECT_EQ(vpiObjectGetTable(adapter), &table);
  VPIOBJ back = nullptr;
  ASSERT_EQ(vpiAdaptGetCardObject(adapter, &back), 0);
  EXPECT_EQ(back, card);
  // The refused call gets the variable that holds the live adapter, and the steps below go on
  // using it, so they also need a failed create to leave the handle alone.
  EXPECT_NE(vpiAdapterCreate(&adapter, map, &table), 0);  // only a card owns adapters

  // The types are given to consecutive numbers from 1000 on: integer 1000, text 1001, binary 1002,
  // pointer 1003.
  const int types[] = {VPI_PROP_INT, VPI_PROP_TEXT, VPI_PROP_BINARY, VPI_PROP_PTR};
  ASSERT_EQ(vpiObjectNewPropColl(adapter, 1000, 4, types), 0);
  // These start with values other than the expected defaults, so a getter that returns 0 without
  // storing anything is noticed.
  int i = 7;
  const char* text = nullptr;
  const void* bin = nullptr;
  void* ptr = &i;
  int n = -1;
  EXPECT_EQ(vpiPropertyGetInteger(adapter, 1000, 0, &i), 0);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(vpiPropertyGetText(adapter, 1001, 0, &text, &n), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(vpiPropertyGetBinary(adapter, 1002, 0, &bin, &n), 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(vpiPropertyGetPtr(adapter, 1003, 0, &ptr), 0);
  EXPECT_EQ(ptr, nullptr);
  // 9 is not an accepted property type, so the whole set has to be refused.
  const int bad[] = {9};
  EXPECT_NE(vpiObjectNewPropColl(adapter, 2000, 1, bad), 0);

  // The connection is created without an owner, so it is destroyed by its own call and not with
  // the map.
  ASSERT_EQ(vpiConnectionCreate(&conn, &table), 0);
  EXPECT_EQ(VpiCheckObjectValid(conn, VPI_OBJ_CONNECTION), 0);
  EXPECT_EQ(vpiObjectDestroy(conn), 0);
  EXPECT_EQ(vpiObjectDestroy(map), 0);  // takes the card and its adapter along
  EXPECT_NE(VpiCheckObjectValid(adapter, 0), 0);
}

// What an adapter object hands back: attached properties live in the
// adapter's storage both ways, errors are the code and text a host reads
// from properties 0 and 1, status texts reach the map's procedure, and
// property 2 leads from the adapter to its card and on to the map.
struct StatusSeen {
  std::string text;
  void* arg = nullptr;
};
// Stands in for the host's status procedure. It records what arrives, with a null text kept apart
// from an empty one, and its return value 5 is what the map has to pass back as the answer.
int RecordStatus(void* arg, char* text, void*) {
  auto* seen = static_cast<StatusSeen*>(arg);
  seen->arg = arg;
  seen->text = text ? text : "(null)";
  return 5;
}

// Follows reports in both directions: through attached storage, through the error properties and
// through the status procedure.
TEST(QrixpiAdapterServices, AdapterReportsReachTheHost) {
  std::vector<char> record(8072, 0);
  StatusSeen seen;
  VPIOBJ map = nullptr, card = nullptr, adapter = nullptr, owner = nullptr;
  ASSERT_EQ(vpiMapCreateAllObjects(&map, "/m/x.qmc", nullptr, record.data(), 1, RecordStatus, &seen), 0);
  ASSERT_EQ(vpiMapGetCardObject(map, 0, &card), 0);
  ASSERT_EQ(vpiAdapterCreate(&adapter, card, nullptr), 0);
  ASSERT_EQ(vpiPropertyGetObject(adapter, VPI_P_OWNER, 0, &owner), 0);
  EXPECT_EQ(owner, card);
  // The same variable is input and output here, which climbs one level: from the card to the map.
  ASSERT_EQ(vpiPropertyGetObject(owner, VPI_P_OWNER, 0, &owner), 0);
  EXPECT_EQ(owner, map);
  EXPECT_NE(vpiPropertyGetObject(map, VPI_P_OWNER, 0, &owner), 0);  // a map has none

  const int types[] = {VPI_PROP_TEXT, VPI_PROP_INT};
  ASSERT_EQ(vpiObjectNewPropColl(adapter, 1000, 2, types), 0);
  char buffer[8] = "abc";
  int32_t flag = 3;
  ASSERT_EQ(vpiPropertyAttachExternalText(adapter, 1000, buffer, sizeof buffer), 0);
  ASSERT_EQ(vpiPropertyAttachExternalInteger(adapter, 1001, &flag), 0);
  const char* text = nullptr;
  int n = 0, i = 0;
  // No property call is made for this change. The getters below must therefore read the attached
  // storage itself and not a value saved when it was attached.
  std::strcpy(buffer, "trace");  // the adapter writes its own storage
  flag = 9;
  ASSERT_EQ(vpiPropertyGetText(adapter, 1000, 0, &text, &n), 0);
  EXPECT_STREQ(text, "trace");
  EXPECT_EQ(n, 5);
  ASSERT_EQ(vpiPropertyGetInteger(adapter, 1001, 0, &i), 0);
  EXPECT_EQ(i, 9);
  // Length 0 has the text measured. The 8-byte buffer keeps the first 7 characters and a
  // terminator, which gives "a-much-".
  ASSERT_EQ(vpiPropertySetText(adapter, 1000, 0, "a-much-longer-name", 0), 0);  // the host writes
  EXPECT_STREQ(buffer, "a-much-");                                              // cut, terminated
  ASSERT_EQ(vpiPropertySetInteger(adapter, 1001, 0, -4), 0);
  EXPECT_EQ(flag, -4);
  // A buffer of size 0 could not even hold the terminator, so attaching it has to fail.
  EXPECT_NE(vpiPropertyAttachExternalText(adapter, 1000, buffer, 0), 0);
  EXPECT_NE(vpiPropertyAttachExternalInteger(adapter, 1001, nullptr), 0);

  ASSERT_EQ(vpiObjectSetError(adapter, -7, "server said no"), 0);
  ASSERT_EQ(vpiPropertyGetInteger(adapter, VPI_P_RC, 0, &i), 0);
  EXPECT_EQ(i, -7);
  ASSERT_EQ(vpiPropertyGetText(adapter, VPI_P_ERRTEXT, 0, &text, &n), 0);
  EXPECT_STREQ(text, "server said no");
  // Success with a null text must clear the old message, or a host would read a stale error after
  // a good call.
  ASSERT_EQ(vpiObjectSetError(adapter, 0, nullptr), 0);
  ASSERT_EQ(vpiPropertyGetText(adapter, VPI_P_ERRTEXT, 0, &text, &n), 0);
  EXPECT_STREQ(text, "");

  int32_t answer = 0;
  ASSERT_EQ(vpiMapReportStatus(map, "3 messages read", &answer), 0);
  // The text must arrive at the procedure, along with the argument given at creation, and also
  // stay readable as a property of the map.
  EXPECT_EQ(seen.text, "3 messages read");
  EXPECT_EQ(seen.arg, &seen);
  EXPECT_EQ(answer, 5);
  ASSERT_EQ(vpiPropertyGetText(map, VPI_P_STATUS_TEXT, 0, &text, &n), 0);
  EXPECT_STREQ(text, "3 messages read");
  EXPECT_NE(vpiMapReportStatus(card, "x", &answer), 0);  // only maps show status
  EXPECT_NE(vpiObjectSetError(nullptr, -1, "x"), 0);
  EXPECT_EQ(vpiObjectDestroy(map), 0);
}

// Checks the exact lines of a trace file, then appending, a path that cannot be opened, and calls
// with a null trace.
TEST(QrixpiAdapterServices, TracesWriteLinesWithEntryAndExitRecords) {
  qrx::test::TempDir dir;
  VPITRACE t = nullptr;
  ASSERT_EQ(vpiTraceCreateEx(&t, (dir / "a.log").c_str(), 0, 0x7fffffff), 0);
  vpiTraceEntry(t, "op");
  vpiTracePrintf(t, "value %d", 5);
  vpiTraceExit(t, "op", -20);
  vpiTraceDestroy(t);
  const std::string text = qrx::test::ReadFile(dir / "a.log");
  // rfind with position 0 tests only the start of the text. The rest of the heading line varies,
  // so the comparison of the records begins after the first newline.
  EXPECT_EQ(text.rfind("qrx adapter trace started ", 0), 0u) << text;
  EXPECT_EQ(text.substr(text.find('\n') + 1), "Entering op\nvalue 5\nLeaving op (rc = -20)\n");
  ASSERT_EQ(vpiTraceCreateEx(&t, (dir / "a.log").c_str(), 1, 0), 0);
  vpiTracePrintf(t, "more");
  vpiTraceDestroy(t);
  // Appending adds the new line only, with no second heading.
  EXPECT_EQ(qrx::test::ReadFile(dir / "a.log"), text + "more\n");
  EXPECT_EQ(vpiTraceCreateEx(&t, (dir / "no/such/dir.log").c_str(), 0, 0), VPI_E_IO);
  // t still held the destroyed trace before the failed create, so this proves that the call resets
  // the handle.
  EXPECT_EQ(t, nullptr);
  vpiTracePrintf(nullptr, "ignored");
  vpiTraceDestroy(nullptr);
}

// Covers copying, order, the read cursor and its rewind, and finally reading while another thread
// adds.
TEST(QrixpiAdapterServices, MessageCollectionsKeepCopiesInOrder) {
  VPIMSGCOLL c = vpiMsgCollCreate();
  ASSERT_NE(c, nullptr);
  std::string id = "key-1";
  ASSERT_EQ(vpiMsgCollNewMsg(c, id.data(), int(id.size()), "part", 4), 0);
  // Reusing the string's storage would change the first message if only its address had been kept.
  id = "key-2";  // the collection holds its own copy
  ASSERT_EQ(vpiMsgCollNewMsg(c, id.data(), int(id.size()), nullptr, 0), 0);
  int count = 0;
  ASSERT_EQ(vpiMsgCollGetCount(c, &count), 0);
  EXPECT_EQ(count, 2);
  const void* got;
  int n, tn;
  const char* text;
  ASSERT_EQ(vpiMsgCollGetNext(c, &got, &n, &text, &tn), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(got), size_t(n)), "key-1");
  EXPECT_EQ(std::string(text, size_t(tn)), "part");
  ASSERT_EQ(vpiMsgCollGetNext(c, &got, &n, &text, &tn), 0);
  // A message added without a text yields null, not an empty string.
  EXPECT_EQ(text, nullptr);
  EXPECT_TRUE(vpiMsgCollIsEnd(c));
  // Running off the end has its own code, and the cursor can be set back afterwards.
  EXPECT_EQ(vpiMsgCollGetNext(c, &got, &n, nullptr, nullptr), VPI_MSGCOLL_END);
  ASSERT_EQ(vpiMsgCollGotoFirst(c), 0);
  ASSERT_EQ(vpiMsgCollGetNext(c, &got, &n, nullptr, nullptr), 0);
  EXPECT_EQ(std::string(static_cast<const char*>(got), size_t(n)), "key-1");
  // A listener may add while a run reads.
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) vpiMsgCollNewMsg(c, "k", 1, nullptr, 0);
  });
  // After the rewind one old message, key-2, is still unread, and the writer adds 1000. The loop
  // needs 1000 of these 1001, so it cannot wait for a message that never comes. An empty moment
  // just means another try.
  int read = 0;
  while (read < 1000)
    if (vpiMsgCollGetNext(c, &got, &n, nullptr, nullptr) == 0) ++read;
  writer.join();
  vpiMsgCollDestroy(c);
}

// The class form: its own collection, or one it is handed and leaves alive.
TEST(QrixpiAdapterServices, MessageCollectionClassOwnsOrServes) {
  // Lives outside the block below, so it can be examined after both class objects are gone.
  VPIMSGCOLL outer = vpiMsgCollCreate();
  ASSERT_NE(outer, nullptr);
  {
    CVpiMessageColl own;
    ASSERT_NE(own.Handle(), nullptr);
    EXPECT_TRUE(own.IsEnd());
    ASSERT_EQ(own.NewMsg("a", 1, "one", 3), 0);
    // Message ids are bytes with a length: the NUL in the middle has to survive, which is why the
    // check below builds its strings with an explicit size.
    ASSERT_EQ(own.NewMsg("b\0c", 3), 0);
    EXPECT_EQ(own.NewMsg(nullptr, 2), VPI_E_ARGUMENT);
    EXPECT_EQ(own.GetCount(), 2);
    const void* id;
    int n = 0, tn = 0;
    const char* text = nullptr;
    ASSERT_EQ(own.GetNext(&id, &n, &text, &tn), 0);
    EXPECT_EQ(std::string(text, size_t(tn)), "one");
    ASSERT_EQ(own.GetNext(&id, &n), 0);
    EXPECT_EQ(std::string(static_cast<const char*>(id), size_t(n)), std::string("b\0c", 3));
    EXPECT_NE(own.GetNext(&id, &n), 0);
    own.GotoFirst();
    EXPECT_FALSE(own.IsEnd());

    CVpiMessageColl served;
    // From here served works on outer and must not destroy it when it goes out of scope.
    served.Attach(outer);
    ASSERT_EQ(served.NewMsg("x", 1), 0);
  }
  int count = 0;
  ASSERT_EQ(vpiMsgCollGetCount(outer, &count), 0);  // still alive after the class went
  // Only "x" is counted; the two messages of own went to a separate collection.
  EXPECT_EQ(count, 1);
  vpiMsgCollDestroy(outer);
}

// Byte strings with NUL bytes are found where they stand.
TEST(QrixpiAdapterServices, MemnstrFindsByteStrings) {
  // The bytes stand at a 0, b 1, NUL 2, c 3, d 4, NUL 5, e 6, f 7. An empty search text is found
  // at 0, and a negative length finds nothing.
  const char range[] = "ab\0cd\0ef";  // 8 bytes and a terminator
  struct Case {
    const char* text;
    long length;
    long at;  // -1: not found
  } cases[] = {{"\0cd", 3, 2}, {"ef", 2, 6}, {"", 0, 0}, {"\0ef", 3, 5}, {"fg", 2, -1}, {"ab", -1, -1}};
  for (const Case& c : cases) {
    char* hit = vpi_memnstr(range, 8, c.text, c.length);
    if (c.at < 0) EXPECT_EQ(hit, nullptr) << c.at;
    else EXPECT_EQ(hit, range + c.at);
  }
  // The first 5 bytes end with "d", while "ef" starts at 6.
  EXPECT_EQ(vpi_memnstr(range, 5, "ef", 2), nullptr);  // outside the length
  EXPECT_EQ(vpi_memnstr(nullptr, 8, "a", 1), nullptr);
}

// Runs each pattern through both the plain comparison and the extraction, which must agree on
// whether it matches.
TEST(QrixpiAdapterServices, WildcardsMatchAndTellWhatTheStarStoodFor) {
  struct Case {
    // part is the text the first star covered, and empty for a pattern without one; "?" matches a
    // character but is not reported. In "*-*" the first star takes as much as it can, so "x-y-z"
    // gives "x-y" and not "x".
    const char* pattern;
    const char* text;
    bool match;
    const char* part;
  } cases[] = {
      {"ORDER-*", "ORDER-77", true, "77"},   {"*", "anything", true, "anything"},
      {"A*C", "ABBC", true, "BB"},           {"A*C", "ABBD", false, nullptr},
      {"A?C", "ABC", true, ""},              {"*-*", "x-y-z", true, "x-y"},
      {"exact", "exact", true, ""},          {"exact", "exactly", false, nullptr},
      {"A**", "A", true, ""},                {"", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    int n = int(std::strlen(c.text));
    // Pattern length -1 stands for a NUL-terminated pattern; the result is 0 for a match and 1 for
    // none.
    EXPECT_EQ(vpiCompareWildcard(c.pattern, -1, c.text, n), c.match ? 0 : 1);
    char* part = nullptr;
    int len = -1;
    EXPECT_EQ(vpiExtractWildcard(c.pattern, c.text, n, &part, &len), c.match ? 0 : 1);
    if (c.match) {
      ASSERT_NE(part, nullptr);
      EXPECT_STREQ(part, c.part);
      EXPECT_EQ(len, int(std::strlen(c.part)));
    } else {
      // Without a match no memory is handed out.
      EXPECT_EQ(part, nullptr);
    }
    // The part is allocated for the caller, who has to free it. After a mismatch it is null, which
    // free accepts.
    std::free(part);
  }
}

}  // namespace
