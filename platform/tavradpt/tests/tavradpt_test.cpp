// Adapter registry: names round-trip through their kinds, buffers are bounded,
// unknown types and kinds answer as unknown, and the traits the runtime and
// the event server branch on hold for the right types.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/tavradpt.h"

namespace {

// Checks the adapter registry through its three C look-ups: type to name, name to type, and type
// to trait. The array below feeds the round trip, where a name fetched for a type is looked up
// again and must lead back to it. The other tests use case tables or single calls for exact names,
// short buffers and trait bits. They share no changing state, so they can run in any order.
const int kTypes[] = {ADPT_TYPE_FILE,         ADPT_TYPE_DATABASE,
                      ADPT_TYPE_APPLICATION,  ADPT_TYPE_EMAIL,
                      ADPT_TYPE_SOCKET,       ADPT_TYPE_QUEUE_SERVER,
                      ADPT_TYPE_QUEUE_CLIENT, ADPT_TYPE_DB_QUEUE,
                      ADPT_TYPE_HTTP};

TEST(AdapterNames, ShortAndDisplayNamesRoundTrip) {
  for (int type : kTypes) {
    for (int kind : {ADPT_NAME_DISPLAY, ADPT_NAME_SHORT}) {
      char buf[64];
      // No name here is 99 bytes long, so a length left unwritten would show.
      uint32_t len = 99;
      ASSERT_EQ(GetAdptString(buf, type, kind, sizeof buf, &len), buf)
          << type << "/" << kind;
      EXPECT_EQ(len, std::string(buf).size());
      if (type == ADPT_TYPE_FILE) continue;  // 0 also means "no adapter"
      EXPECT_EQ(GetAdptFromString(buf, kind), type) << buf;
    }
  }
  // Blanks around the name are trimmed and case is ignored, so " email " finds "EMAIL".
  EXPECT_EQ(GetAdptFromString(" email ", ADPT_NAME_SHORT), ADPT_TYPE_EMAIL);
  // The same word fails as a library name, because that column holds "t4email".
  EXPECT_EQ(GetAdptFromString("EMAIL", ADPT_NAME_LIBRARY), 0) << "other kind";
  EXPECT_EQ(GetAdptFromString("NOPE", ADPT_NAME_SHORT), 0);
  EXPECT_EQ(GetAdptFromString("", ADPT_NAME_SHORT), 0);
  EXPECT_EQ(GetAdptFromString(nullptr, ADPT_NAME_SHORT), 0);
}

TEST(AdapterNames, LibraryAndEntryNames) {
  struct Case {
    int type, kind;
    // Null covers three cases with one answer: an unknown type, an unknown kind, and a known type
    // whose name is empty, such as the file adapter's GET.
    const char* want;  // null: unknown
  } cases[] = {
      {ADPT_TYPE_FILE, ADPT_NAME_LIBRARY, "t4file"},
      {ADPT_TYPE_EMAIL, ADPT_NAME_LIBRARY, "t4email"},
      {ADPT_TYPE_EMAIL, ADPT_NAME_GET, "GetMail"},
      {ADPT_TYPE_EMAIL, ADPT_NAME_PUT, "PutMail"},
      {ADPT_TYPE_SOCKET, ADPT_NAME_LIBRARY, "t4sockt"},
      {ADPT_TYPE_SOCKET, ADPT_NAME_GET, "Get"},
      {ADPT_TYPE_FILE, ADPT_NAME_GET, nullptr},   // no GET entry
      {ADPT_TYPE_DATABASE, ADPT_NAME_LIBRARY, "t4db"},
      {ADPT_TYPE_EMAIL, 3, nullptr},              // kind not in the registry
      {99, ADPT_NAME_DISPLAY, nullptr},           // type not in the registry
  };
  for (const Case& c : cases) {
    // Both start with stale values, so the null cases prove that a failed look-up empties the
    // buffer and zeroes the length.
    char buf[32] = "junk";
    uint32_t len = 7;
    char* got = GetAdptString(buf, c.type, c.kind, sizeof buf, &len);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << c.type << "/" << c.kind;
      EXPECT_STREQ(buf, "");
      EXPECT_EQ(len, 0u);
    } else {
      ASSERT_EQ(got, buf) << c.type << "/" << c.kind;
      EXPECT_STREQ(buf, c.want);
    }
  }
}

TEST(AdapterNames, BuffersAreBounded) {
  // One byte longer than the size passed below, so the last byte serves as a guard.
  char buf[5];
  std::memset(buf, 'x', sizeof buf);
  uint32_t len = 0;
  // A size of 4 leaves 3 bytes beside the terminator, so "t4email" becomes "t4e". A cut name still
  // counts as success, and the length reports the bytes copied, not the 7 of the full name.
  ASSERT_NE(GetAdptString(buf, ADPT_TYPE_EMAIL, ADPT_NAME_LIBRARY, 4, &len),
            nullptr);
  EXPECT_STREQ(buf, "t4e");
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(buf[4], 'x') << "nothing written past size";
  // Size 0 has no room even for a terminator, so the call returns null without touching the
  // buffer.
  EXPECT_EQ(GetAdptString(buf, ADPT_TYPE_EMAIL, ADPT_NAME_LIBRARY, 0, &len),
            nullptr);
  EXPECT_EQ(GetAdptString(nullptr, ADPT_TYPE_EMAIL, ADPT_NAME_LIBRARY, 8, nullptr),
            nullptr);
}

TEST(AdapterNames, Conditions) {
  struct Case {
    // Conditions are bit numbers. 31 is in range but not set for e-mail, while -1 and 64 must be
    // turned away before the shift, which is undefined for such counts.
    int type, condition, want;
  } cases[] = {
      {ADPT_TYPE_FILE, ADPT_COND_WILDCARD_IS_SOURCE, 0},
      {ADPT_TYPE_DATABASE, ADPT_COND_OBJECTS, 1},
      {ADPT_TYPE_EMAIL, ADPT_COND_WILDCARD_IS_SOURCE, 1},
      {ADPT_TYPE_EMAIL, ADPT_COND_OBJECTS, 0},       // served by its library
      {ADPT_TYPE_QUEUE_SERVER, ADPT_COND_OBJECTS, 1},
      {ADPT_TYPE_QUEUE_CLIENT, ADPT_COND_WILDCARD_IS_SOURCE, 1},
      {ADPT_TYPE_DB_QUEUE, ADPT_COND_OBJECTS, 1},
      {ADPT_TYPE_SOCKET, ADPT_COND_KEEPS_DATA, 0},
      // Held in a unit of work: databases and queues; a mail or a socket
      // send cannot be taken back.
      {ADPT_TYPE_QUEUE_CLIENT, ADPT_COND_TRANSACTIONAL, 1},
      {ADPT_TYPE_DB_QUEUE, ADPT_COND_TRANSACTIONAL, 1},
      {ADPT_TYPE_DATABASE, ADPT_COND_TRANSACTIONAL, 1},
      {ADPT_TYPE_EMAIL, ADPT_COND_TRANSACTIONAL, 0},
      {ADPT_TYPE_SOCKET, ADPT_COND_TRANSACTIONAL, 0},
      {ADPT_TYPE_EMAIL, 31, 0},
      {ADPT_TYPE_EMAIL, -1, 0},
      {ADPT_TYPE_EMAIL, 64, 0},
      {12345, ADPT_COND_OBJECTS, 0},
  };
  for (const Case& c : cases) {
    // Both sides are reduced to zero or non-zero, so the test does not depend on which non-zero
    // value means yes.
    EXPECT_EQ(AdptTestCondition(c.type, c.condition) != 0, c.want != 0)
        << c.type << "/" << c.condition;
  }
}

}  // namespace
