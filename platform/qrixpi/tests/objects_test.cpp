// Platform objects: properties of each kind, adapter streams made on demand,
// maps with their cards and adapters, attached cards, stale handles, and
// streams with pages, positions and files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/qrixpi.h"
#include "runrecords.h"
#include "tests/support/testenv.h"

namespace {

// Drives platform objects through their C interface: a bare connection stores properties, a map
// builds its cards and adapters, and a stream is filled, read back and saved. Each test makes its
// own objects and destroys them before it ends, so nothing carries over to the next. Calls whose
// handle later lines depend on use ASSERT, the others mostly EXPECT. Destroyed handles are passed
// in again on purpose, to see them refused.
TEST(VpiObjects, PropertiesKeepOneValueOfOneKind) {
  VPIOBJ o = nullptr;
  ASSERT_EQ(vpiObjectCreate(&o, VPI_OBJ_CONNECTION), 0);
  int n = 7;
  EXPECT_EQ(vpiPropertyGetInteger(o, 305, 0, &n), VPI_E_NOT_SET);
  EXPECT_EQ(n, 7) << "a failed read leaves the value";
  EXPECT_EQ(vpiPropertySetInteger(o, 305, 0, 17), 0);
  EXPECT_EQ(vpiPropertyGetInteger(o, 305, 0, &n), 0);
  EXPECT_EQ(n, 17);
  // Length 4 cuts "-x 1 -y" to "-x 1", and the stored text must come back NUL-terminated although
  // the source has no NUL there.
  EXPECT_EQ(vpiPropertySetText(o, 318, 0, "-x 1 -y", 4), 0);
  const char* text = nullptr;
  int len = 0;
  EXPECT_EQ(vpiPropertyGetText(o, 318, 0, &text, &len), 0);
  EXPECT_STREQ(text, "-x 1");
  EXPECT_EQ(len, 4);
  EXPECT_EQ(vpiPropertyGetInteger(o, 318, 0, &n), VPI_E_NOT_SET) << "text is not an integer";
  // The zero in the middle would end a text early; a binary value has to keep all three bytes by
  // its length.
  char bytes[] = {1, 0, 2};
  EXPECT_EQ(vpiPropertySetBinary(o, 1000, 0, bytes, 3), 0);
  const void* got = nullptr;
  EXPECT_EQ(vpiPropertyGetBinary(o, 1000, 0, &got, &len), 0);
  EXPECT_EQ(len, 3);
  EXPECT_EQ(std::memcmp(got, bytes, 3), 0);
  void* p = nullptr;
  EXPECT_EQ(vpiPropertySetPtr(o, 325, 0, bytes), 0);
  EXPECT_EQ(vpiPropertyGetPtr(o, 325, 0, &p), 0);
  EXPECT_EQ(p, bytes);
  EXPECT_EQ(vpiObjectDestroy(o), 0);
  EXPECT_EQ(VpiCheckObjectValid(o, 0), -1);
  EXPECT_EQ(vpiPropertySetInteger(o, 1, 0, 1), VPI_E_ARGUMENT) << "a stale handle is refused";
}

TEST(VpiObjects, MapsOwnCardsAdaptersAndStreams) {
  CARDINFO cards[2] = {};
  cards[0].wCardNumber = 1;
  cards[0].wAdapterType = 6;
  cards[1].wCardNumber = 2;
  VPIOBJ map = nullptr;
  ASSERT_EQ(vpiMapCreateAllObjects(&map, "/m/x.qmc", nullptr, cards, 2, nullptr, nullptr), 0);
  VPIOBJ card = nullptr, adapter = nullptr, back = nullptr, in = nullptr, in2 = nullptr;
  ASSERT_EQ(vpiMapGetCardObject(map, 0, &card), 0);
  ASSERT_EQ(vpiCardGetAdapterObject(card, &adapter), 0);
  EXPECT_EQ(VpiCheckObjectValid(adapter, VPI_OBJ_ADAPTER), 0);
  EXPECT_EQ(vpiAdaptGetCardObject(adapter, &back), 0);
  EXPECT_EQ(back, card);
  EXPECT_EQ(vpiCardGetMapObject(card, &back), 0);
  EXPECT_EQ(back, map);
  int type = 0;
  EXPECT_EQ(vpiPropertyGetInteger(adapter, 300, 0, &type), 0);
  // The 6 is the wAdapterType of cards[0], so card index 0 leads to the first CARDINFO.
  EXPECT_EQ(type, 6);
  ASSERT_EQ(vpiPropertyGetObject(adapter, VPI_P_INPUT_STREAM, 0, &in), 0);
  ASSERT_EQ(vpiPropertyGetObject(adapter, VPI_P_INPUT_STREAM, 0, &in2), 0);
  EXPECT_EQ(in, in2) << "one input stream per adapter";
  CARDINFO temp = {};
  temp.wCardNumber = 0xFFFF;
  VPIOBJ attached = nullptr;
  ASSERT_EQ(vpiMapAttachCard(map, &attached, &temp), 0);
  EXPECT_EQ(vpiMapDetachCard(map, attached), 0);
  // Detaching also destroys the card: its handle is stale while the map still lives.
  EXPECT_EQ(VpiCheckObjectValid(attached, 0), -1);
  // Card, adapter and stream are not destroyed one by one; the stream hangs off the adapter, two
  // levels below the map.
  EXPECT_EQ(vpiObjectDestroy(map), 0);
  EXPECT_EQ(VpiCheckObjectValid(card, 0), -1);
  EXPECT_EQ(VpiCheckObjectValid(in, 0), -1) << "the map took what it owns with it";
}

TEST(VpiObjects, StreamsPagesPositionsAndFiles) {
  VPIOBJ s = nullptr;
  ASSERT_EQ(vpiObjectCreate(&s, VPI_OBJ_STREAM), 0);
  void* page = nullptr;
  ASSERT_EQ(vpiStreamNewPageRef(s, "hello ", 6, &page), 0);
  EXPECT_EQ(vpiStreamWritePage(s, page), 0);
  EXPECT_EQ(vpiStreamWrite(s, "world", 5), 0);
  uint32_t size = 0, count = 0;
  EXPECT_EQ(vpiStreamGetSize(s, &size), 0);
  // The page's 6 bytes plus the 5 written directly, so "world" begins at offset 6.
  EXPECT_EQ(size, 11u);
  char buf[16] = "";
  EXPECT_EQ(vpiStreamSeek(s, 6, 0), 0);
  // Asking for 16 bytes with 5 left is a success; only count tells how much of buf was filled.
  EXPECT_EQ(vpiStreamRead(s, buf, sizeof buf, &count), 0);
  EXPECT_EQ(std::string(buf, count), "world");
  EXPECT_EQ(vpiStreamRead(s, buf, sizeof buf, &count), 0);
  EXPECT_EQ(count, 0u) << "at the end";
  EXPECT_EQ(vpiStreamSeek(s, 1, 2), VPI_E_ARGUMENT) << "past the end";
  qrx::test::TempDir dir("vpistream");
  std::string file = dir / "s.txt";
  // The reads above left the position at the end, yet both saves write all 11 bytes. The last
  // argument 0 starts the file, 1 appends, hence the text twice.
  EXPECT_EQ(vpiStreamToFile(s, file.c_str(), 0), 0);
  EXPECT_EQ(vpiStreamToFile(s, file.c_str(), 1), 0);
  EXPECT_EQ(qrx::test::ReadFile(file), "hello worldhello world");
  // A name the placement refuses (here one kept for the server's own
  // bookkeeping) is neither made nor appended to.
  const std::string kept = dir / ".launcherExitStatus";
  EXPECT_EQ(vpiStreamToFile(s, kept.c_str(), 0), VPI_E_IO);
  EXPECT_FALSE(qrx::test::FileExists(kept));
  // The refused name now exists, so the append attempt could do damage: its content must stay the
  // same.
  qrx::test::WriteFile(kept, "0\n");
  EXPECT_EQ(vpiStreamToFile(s, kept.c_str(), 1), VPI_E_IO);
  EXPECT_EQ(qrx::test::ReadFile(kept), "0\n");
  EXPECT_EQ(vpiStreamSetSize(s, 0), 0);
  EXPECT_EQ(vpiStreamGetSize(s, &size), 0);
  EXPECT_EQ(size, 0u);
  vpiObjectDestroy(s);
}

}  // namespace
