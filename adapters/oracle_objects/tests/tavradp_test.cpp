// The object stream library against the OCI stand-in: object texts go text ->
// object -> stored message -> LOB pass -> object -> text unchanged, and each
// failure comes with its code and trace line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/oci/session.h"
#include "platform/oci_test.h"
#include "adapters/tavradp.h"
#include "tests/support/testenv.h"

namespace {

using ocitest::Conn;
using ocitest::LastError;

// Declares the database, login, types and queues for the whole file; SetUp writes it to a file. A
// type is declared before the types and queue tables that use it. The order of attributes is part
// of the tests: SCOTT.MSG has 17, and tests address them by position, NAME as 0 and PEOPLE as 16.
// Adding, removing or moving one changes every text and index built on it.
const char* kDecl =
    "database ORCL store=orcl.sqlite\n"
    "user SCOTT tiger\n"
    "type SCOTT.ADDR object STREET varchar2(40), ZIP number(5)\n"
    "type SCOTT.NUMS varray(10) of number\n"
    "type SCOTT.ADDRS table of ADDR\n"
    "type SCOTT.SIMPLE object NAME varchar2(50), TAGS NUMS, HOME ADDR, DATA raw(2000)\n"
    "type SCOTT.MSG object NAME varchar2(50), TAGS NUMS, HOME ADDR, DATA raw(2000), NOTE clob,"
    " PIC blob, AMT number(10,2), CNT number(5), BIG number, SHRT number(5,-2), BORN date,"
    " AT timestamp(6) with time zone, TS timestamp(3), TS0 timestamp(0),"
    " YM interval year(2) to month, DS interval day(2) to second(3), PEOPLE ADDRS\n"
    "type SCOTT.FLT object X binary_double, Y binary_float\n"
    "type SCOTT.DOC object TITLE varchar2(20), BODY clob, SCAN blob\n"
    "type SCOTT.DOCS table of DOC\n"
    "type SCOTT.CLOBS varray(5) of clob\n"
    "type SCOTT.FILING object OWNER varchar2(20), DOCS DOCS, NOTES CLOBS\n"
    "queue_table SCOTT.QTF payload SCOTT.FILING\n"
    "queue SCOTT.QF queue_table SCOTT.QTF\n"
    "type SCOTT.WITHREF object R ref ADDR\n"
    "type SCOTT.WITHFILE object F bfile\n"
    "queue_table SCOTT.QT payload SCOTT.MSG\n"
    "queue SCOTT.Q queue_table SCOTT.QT\n"
    "queue_table SCOTT.QTN payload SCOTT.NUMS\n"
    "queue SCOTT.QN queue_table SCOTT.QTN\n"
    "type SCOTT.NUMSS varray(5) of NUMS\n"
    "type SCOTT.GRIDS table of NUMSS\n"
    "type SCOTT.NEST object NAME varchar2(20), B number, C number, D number, GRID NUMSS,"
    " CUBE GRIDS, WHERE ADDR\n"
    "queue_table SCOTT.QTX payload SCOTT.NEST\n"
    "queue SCOTT.QX queue_table SCOTT.QTX\n"
    // One attribute of each type the library converts, at its widest.
    "type SCOTT.LIM object VC varchar2(4000), CH char(10), LG long, N number, N38 number(38),"
    " NS number(38,38), BF binary_float, BD binary_double, DT date, R raw(2000), C clob, B blob,"
    " TS timestamp(9), TZ timestamp(9) with time zone, LTZ timestamp(6) with local time zone,"
    " YM interval year(9) to month, DS interval day(9) to second(9)\n"
    "queue_table SCOTT.QTL payload SCOTT.LIM\n"
    "queue SCOTT.QL queue_table SCOTT.QTL\n";

// Puts "|" between items and adds no release characters, so callers pass items already escaped. An
// empty item still takes its place: {"a", "", "b"} gives "a||b", which is how a null attribute
// appears in object text.
std::string Join(const std::vector<std::string>& v) {
  std::string s;
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "|" : "") + v[i];
  return s;
}

// Writing leaves the stream's position behind the text, so the seek to the start has to come
// before the read. The string is sized from the stream first, which makes an empty stream give "".
std::string StreamText(CVpiStream& s) {
  std::string out(static_cast<size_t>(s.GetSize()), '\0');
  s.Seek(0, 0);
  s.Read(out.data(), out.size());
  return out;
}

// Gives each test a database, a trace file and two library contexts. Read turns text into an
// object through in_, Write turns an object into text through out_, and RoundTrip joins them with
// a store, a LOB pass and a fresh select. Since the contexts are separate, writing an object does
// not disturb the one that read it. Both log to the same trace file, which tests search for the
// expected lines.
class TavradpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qrx::test::WriteFile(dir_ / "db.decl", kDecl);
    // The last argument 1 replaces a value left by an earlier test in the same process. The reload
    // that follows makes the new file count, so both steps must come before the login.
    setenv("QRX_OCI_DECLARATIONS", (dir_ / "db.decl").c_str(), 1);
    ocisTestReloadDeclarations();
    ASSERT_EQ(c_.Open("ORCL", "SCOTT", "tiger"), 0) << LastError(c_.err);
    ASSERT_EQ(trace_.Open((dir_ / "trace.log").c_str(), 0), 0);
    // The library finds its OCI handles by slot: environment in 0, error handle in 1, service
    // context in 4. BuildTypeDef gets them through this structure, so it can be filled only after
    // Open has made the handles.
    ctxHandles_.handles[0] = c_.env;
    ctxHandles_.handles[1] = c_.err;
    ctxHandles_.handles[4] = c_.svc;
    ASSERT_EQ(adpCreateContext(&in_, &trace_, nullptr), 0);
    ASSERT_EQ(adpCreateContext(&out_, &trace_, nullptr), 0);
  }
  // Runs even when an ASSERT in SetUp failed. A context may then still be null, which
  // adpDestroyContext answers with -8 instead of destroying anything.
  void TearDown() override {
    adpDestroyContext(in_, &trace_);
    adpDestroyContext(out_, &trace_);
    for (Column_Def* d : defs_) FreeColumnDefs(d);
  }
  // Builds a new definition list on each call and keeps it in defs_ until TearDown, so callers
  // must not free it. A failed build is reported here with the type's name, and the test goes on.
  Column_Def* Defs(const char* type) {
    int st = -1;
    Column_Def* d = BuildTypeDef(type, "ORACLE", &ctxHandles_, &st, 2);
    EXPECT_EQ(st, 0) << type;
    defs_.push_back(d);
    return d;
  }
  // Reads the whole file each time, so a search also finds lines from earlier steps of the same
  // test. A check proves something about its own step only if no earlier step writes the same
  // line.
  std::string Trace() { return qrx::test::ReadFile(dir_ / "trace.log"); }

  // Reads text into a new object with context in_.
  int Read(const std::string& text, const char* type, void** obj, short** ind,
           CVpiStream* stream = nullptr, int pageSize = 0) {
    // The local stream ends with this call. The LOB pass goes back to the stream for its texts, so
    // a caller that goes on to adpWriteLobs must pass a stream of its own and keep it alive until
    // then.
    CVpiStream local;
    CVpiStream& s = stream ? *stream : local;
    // Set before the first write, so that the text is laid out in pages of this size from its
    // first byte. Zero keeps the stream's default.
    if (pageSize) s.SetPageSize(static_cast<size_t>(pageSize));
    s.Write(text.data(), text.size());
    s.Seek(0, 0);
    Column_Def* d = Defs(type);
    std::string t(type);
    // Cuts the owner off the name: in "SCOTT.SIMPLE" the dot is at 5, so the type looked up is
    // "SIMPLE". Without a dot, npos + 1 wraps to 0 and the whole name is used.
    OCIType* tdo = c_.Type("SCOTT", t.substr(t.find('.') + 1).c_str());
    short nullInd = 0;
    *ind = nullptr;
    // Starts at -1, which is neither of the answers the tests expect, 0 and 1, so a call that
    // leaves it unset shows up in lobPending_.
    int pending = -1;
    int rc = adpProcessStream(in_, &trace_, &s, &d, c_.env, c_.err, c_.svc, obj, ind, &nullInd, tdo,
                              &pending);
    lobPending_ = pending;
    return rc;
  }
  // Writes an object's text with context out_.
  std::string Write(void* obj, short* ind, const char* type, int* rc = nullptr) {
    CVpiStream s;
    Column_Def* d = Defs(type);
    std::string t(type);
    OCIType* tdo = c_.Type("SCOTT", t.substr(t.find('.') + 1).c_str());
    // The first element of the indicator array is the null state of the object itself, and the
    // library takes it as a separate argument. Without an array the object counts as not null.
    int r = adpProcessObject(out_, &trace_, &s, &d, c_.env, c_.err, c_.svc, obj, ind,
                             ind ? ind[0] : 0, tdo);
    // A caller that passes rc judges the result itself, which the tests of failing writes need.
    // For the others a failure is reported here along with the trace. Either way the text written
    // so far is returned.
    if (rc) *rc = r;
    else EXPECT_EQ(r, 0) << Trace();
    return StreamText(s);
  }
  // The whole path of a message: text -> object -> stored -> LOB pass ->
  // selected again -> text.
  std::string RoundTrip(const std::string& text, int pageSize = 0, const char* type = "SCOTT.MSG",
                        const char* queue = "SCOTT.Q", const char* table = "SCOTT.QT") {
    void* obj = nullptr;
    short* ind = nullptr;
    // Declared here and not left to Read, because adpWriteLobs below reads the LOB texts from it.
    CVpiStream in;
    int rc = Read(text, type, &obj, &ind, &in, pageSize);
    EXPECT_EQ(rc, 0) << text << "\n" << Trace();
    // This string equals none of the expected texts, so the caller's comparison fails as well and
    // the steps below never see an object that was not read.
    if (rc) return "<read failed>";
    std::string typeName(type);
    OCIType* msg = c_.Type("SCOTT", typeName.substr(typeName.find('.') + 1).c_str());
    char msgid[33];
    EXPECT_EQ(ocisTestStorePayload(c_.svc, c_.err, queue, msg, obj, ind, msgid), OCI_SUCCESS)
        << LastError(c_.err);
    // Oracle lets a LOB be written only through a locator whose row is locked, hence "for update".
    // The lock lasts until the commit below; the second select only reads and does without it.
    std::string sel = std::string("select user_data from ") + table + " where msgid='" + msgid + "' for update";
    rc = adpWriteLobs(in_, &trace_, sel.c_str());
    EXPECT_EQ(rc, 0) << Trace();
    EXPECT_EQ(OCITransCommit(c_.svc, c_.err, 0), OCI_SUCCESS);
    // Read the stored message back.
    OCIStmt* st = nullptr;
    OCIHandleAlloc(c_.env, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
    sel = std::string("select user_data from ") + table + " where msgid='" + msgid + "'";
    OCIStmtPrepare(st, c_.err, reinterpret_cast<const OraText*>(sel.c_str()), static_cast<ub4>(sel.size()),
                   OCI_NTV_SYNTAX, 0);
    OCIDefine* def = nullptr;
    void* stored = nullptr;
    void* sind = nullptr;
    // An object column takes two defines: this one names the type SQLT_NTY without a buffer, and
    // OCIDefineObject then says where the object and its indicator go. As stored starts null, OCI
    // allocates the object itself, and the OCIObjectFree below gives it back.
    OCIDefineByPos(st, &def, c_.err, 1, nullptr, 0, SQLT_NTY, nullptr, nullptr, nullptr, 0);
    OCIDefineObject(def, c_.err, msg, &stored, nullptr, &sind, nullptr);
    EXPECT_EQ(OCIStmtExecute(c_.svc, st, c_.err, 1, 0, nullptr, nullptr, 0), OCI_SUCCESS);
    // The fetched object lives in the object cache and not in the statement, so the statement can
    // go before the object is written out.
    OCIHandleFree(st, OCI_HTYPE_STMT);
    std::string out = Write(stored, static_cast<short*>(sind), type);
    OCIObjectFree(c_.env, c_.err, stored, OCI_OBJECTFREE_FORCE);
    return out;
  }

  qrx::test::TempDir dir_{"tavradp"};
  Conn c_;
  CVpiTrace trace_;
  DBConnectContext ctxHandles_{};
  TAVRADP* in_ = nullptr;
  TAVRADP* out_ = nullptr;
  std::vector<Column_Def*> defs_;
  // What the last Read reported: 1 when LOB texts wait for adpWriteLobs, 0 when there are none. It
  // is a flag and not a count, as an object with several LOBs also gives 1.
  int lobPending_ = -1;
};

TEST_F(TavradpTest, ObjectTextsSurviveTheWholePath) {
  const std::string all = Join({"A!|B", "[1.|2.5]", "[Main St!||12345]", "3|xyz", "a!]b!!c",
                                "4|]|!x", "1234.5", "-42", ".5", "12300", "2007-03-01 14:05:00",
                                "2007-03-01 14:05:00.123456 -05:30 ", "2007-03-01 14:05:00.123",
                                "2007-03-01 14:05:00", "+01-06", "+03 04:05:06.789",
                                "[[x|1]|[y|2]]"});
  // The texts are in the form the library writes, or they would not compare equal: a NUMBER
  // without precision keeps its point, as in "1.", while NUMBER(5) gives "-42". In the last row
  // "[|]" is an address whose two attributes are null, which differs from a null address, and
  // PEOPLE holds an item with a null ZIP, a null item and an item with a null STREET.
  const std::vector<std::string> texts = {
      all,
      // Nulls everywhere; a null RAW and a null BLOB keep their "|" marker;
      // an empty collection keeps "[]".
      Join({"", "[]", "", "|", "", "|", "", "", "", "", "", "", "", "", "", "", ""}),
      // Collections with null items, a null object item, escapes of every
      // special string, CR LF in text, an empty RAW.
      Join({"x!\r\ny!!!]!|![", "[1.||3.]", "[|]", "0|", "!\r\n!!", "0|", "0.", "0", "-.001",
            "-100", "1999-12-31 23:59:59", "2000-01-01 00:00:00.000001 +00:00 ",
            "2000-01-01 00:00:00.000", "2000-01-01 00:00:00", "-10-11", "-00 00:00:00.001",
            "[[x!|y|]||[|5]]"}),
  };
  for (const auto& t : texts) EXPECT_EQ(RoundTrip(t), t);
  // The size is the length of the item: 19 bytes of date and time, 7 of ".123456", a space, 6 of
  // "-05:30" and a last space make 34. That last space belongs to the text, because the format
  // ends in TZD and a plain offset has no such name.
  EXPECT_NE(Trace().find("TIMESTAMP: format YYYY-MM-DD HH24:MI:SS.FF TZR TZD, size 34"), std::string::npos);
  EXPECT_NE(Trace().find("Processing LOB field - second pass..."), std::string::npos);
}

struct Canon {
  const char* field;  // the item as a card may hold it
  int column;         // which attribute of SCOTT.MSG it fills
  const char* back;   // how the library writes it again
};

TEST_F(TavradpTest, ItemsReadInOtherFormsComeBackCanonical) {
  const Canon cases[] = {
      {"a[b", 0, "a![b"},                                   // an unescaped "[" is data
      {"2007-03-01", 10, "2007-03-01 00:00:00"},            // DATE of 10 bytes: midnight
      {"2007-03-01 14:05", 10, "2007-03-01 14:05:00"},      // DATE of 16 bytes
      {"2007-03-01 14:05:00 and more", 10, "2007-03-01 14:05:00"},  // cut to 19 bytes
      {"+0042", 7, "42"},                                    // NUMBER read with S9999
      {"1234.567", 6, "1234.57"},                            // NUMBER(10,2) rounds
      {"12345", 9, "12300"},                                 // NUMBER(5,-2)
  };
  for (const auto& c : cases) {
    std::vector<std::string> f(17);
    // TAGS is left as an empty collection, and DATA and PIC take the "|" of a null RAW and a null
    // BLOB. The other attributes can stay empty, as null is written again as nothing.
    f[1] = "[]";
    f[3] = "|";
    f[5] = "|";
    f[c.column] = c.field;
    // Copied after the tested item is set, then changed in that one column, so the comparison also
    // shows that no neighbouring attribute was touched.
    std::vector<std::string> want = f;
    want[c.column] = c.back;
    EXPECT_EQ(RoundTrip(Join(f)), Join(want)) << c.field;
  }
  // NUMBER(5,-2) keeps five digits ahead of two zeros, up to 9999900, so its format needs seven
  // positions and no decimal point.
  EXPECT_NE(Trace().find("format \"FM9999999\""), std::string::npos);
  // A number too wide for its column is refused when it is stored.
  std::vector<std::string> f(17);
  f[1] = "[]";
  f[3] = f[5] = "|";
  f[7] = "123456";  // CNT is NUMBER(5)
  void* obj = nullptr;
  short* ind = nullptr;
  // Reading succeeds because an OCINumber carries no precision of its own. The limit of five
  // digits belongs to the attribute and is applied at the store, where six digits give ORA-01438.
  ASSERT_EQ(Read(Join(f), "SCOTT.MSG", &obj, &ind), 0);
  char msgid[33];
  EXPECT_EQ(ocisTestStorePayload(c_.svc, c_.err, "SCOTT.Q", c_.Type("SCOTT", "MSG"), obj, ind, msgid), OCI_ERROR);
  EXPECT_EQ(ocitest::LastCode(c_.err), 1438);
  OCITransRollback(c_.svc, c_.err, 0);
  EXPECT_NE(Trace().find("DATE: format YYYY-MM-DD HH24:MI, size 16"), std::string::npos);
}

TEST_F(TavradpTest, LobsSpanningPagesArriveInOrder) {
  // A CLOB with escapes, read from streams of small pages: every page
  // boundary, including one between a release character and what it escapes.
  std::string clob = "0123!|456!!789!]abc!\r\ndef![ghij";
  // The count 12 covers !, ], |, [, !, x, CR, LF, !, |, y and z. Counted bytes carry no release
  // characters, so here "!" is data, while in the CLOB before it "!" releases what follows.
  std::string blob = "12|!]|[!x\r\n!|yz";
  std::string text = Join({"n", "[]", "", "|", clob, blob});
  // Eleven attributes follow PIC, each null and each with the separator before it.
  text += std::string(11, '|');
  // Page size 1 asks for a boundary after every byte, so even the digits of the count and the CR
  // and LF of one line end are split; the larger sizes move the boundaries through the text.
  for (int page = 1; page <= 9; ++page) EXPECT_EQ(RoundTrip(text, page), text) << "page size " << page;
}

TEST_F(TavradpTest, LobsInsideCollectionItemsKeepTheirOwnTexts) {
  // The third document ends in "1|!]": the count takes "!" as the one byte of SCAN, so the "]"
  // after it closes the item. Without the count the two would read as a released bracket. The
  // second document has a null BODY and a null SCAN, and NOTES holds a null CLOB between two
  // others, so a text given to the wrong LOB would show.
  const std::string text = "me|[[a|x!|y|2|ab]|[b|||]|[c|zz|1|!]]|[one|t!!wo||three]";
  void* obj = nullptr;
  short* ind = nullptr;
  CVpiStream in;
  ASSERT_EQ(Read(text, "SCOTT.FILING", &obj, &ind, &in), 0) << Trace();
  // Several LOBs are waiting, all of them inside collection items, and the flag is still 1.
  EXPECT_EQ(lobPending_, 1);
  OCIType* filing = c_.Type("SCOTT", "FILING");
  char msgid[33];
  ASSERT_EQ(ocisTestStorePayload(c_.svc, c_.err, "SCOTT.QF", filing, obj, ind, msgid), OCI_SUCCESS)
      << LastError(c_.err);
  std::string sel = std::string("select user_data from SCOTT.QTF where msgid='") + msgid + "' for update";
  ASSERT_EQ(adpWriteLobs(in_, &trace_, sel.c_str()), 0) << Trace();
  ASSERT_EQ(OCITransCommit(c_.svc, c_.err, 0), OCI_SUCCESS);
  OCIStmt* st = nullptr;
  OCIHandleAlloc(c_.env, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
  sel = std::string("select user_data from SCOTT.QTF where msgid='") + msgid + "'";
  OCIStmtPrepare(st, c_.err, reinterpret_cast<const OraText*>(sel.c_str()), static_cast<ub4>(sel.size()), OCI_NTV_SYNTAX, 0);
  OCIDefine* def = nullptr;
  void* stored = nullptr;
  void* sind = nullptr;
  OCIDefineByPos(st, &def, c_.err, 1, nullptr, 0, SQLT_NTY, nullptr, nullptr, nullptr, 0);
  OCIDefineObject(def, c_.err, filing, &stored, nullptr, &sind, nullptr);
  ASSERT_EQ(OCIStmtExecute(c_.svc, st, c_.err, 1, 0, nullptr, nullptr, 0), OCI_SUCCESS);
  OCIHandleFree(st, OCI_HTYPE_STMT);
  EXPECT_EQ(Write(stored, static_cast<short*>(sind), "SCOTT.FILING"), text);
  OCIObjectFree(c_.env, c_.err, stored, OCI_OBJECTFREE_FORCE);
}

TEST_F(TavradpTest, SimpleExamplesAndBufferForm) {
  void* obj = nullptr;
  short* ind = nullptr;
  ASSERT_EQ(Read("A!|B|[1|2]||3|xyz", "SCOTT.SIMPLE", &obj, &ind), 0) << Trace();
  EXPECT_EQ(lobPending_, 0);
  // A NUMBER without precision writes with FM and a position for every
  // digit a NUMBER can hold: 126 integer, 130 decimal.
  EXPECT_EQ(Write(obj, ind, "SCOTT.SIMPLE"), "A!|B|[1.|2.]||3|xyz");
  EXPECT_NE(Trace().find("format \"FM" + std::string(126, '9') + "." + std::string(130, '9') + "\""),
            std::string::npos);

  // The buffer form stops after the object text and says where.
  Column_Def* d = Defs("SCOTT.SIMPLE");
  OCIType* tdo = c_.Type("SCOTT", "SIMPLE");
  // The object text is 15 bytes: "B|" is 2, "[7]|" is 4, "[s|1]|" is 6 and "1|x" is 3. No
  // separator stands before REST; the RAW's count of 1 is what ends the last attribute.
  const std::string buf = "B|[7]|[s|1]|1|xREST";
  const void* p = buf.data();
  short nullInd = 0;
  // The buffer form moves p to the first byte it did not use, which is what the offset check below
  // measures. The last argument may be null when the caller does not ask about pending LOBs, as
  // here, where the type has none.
  ASSERT_EQ(adpProcessBuffer(in_, &trace_, &p, buf.size(), &d, c_.env, c_.err, c_.svc, &obj, &ind,
                             &nullInd, tdo, nullptr),
            0);
  EXPECT_EQ(static_cast<const char*>(p) - buf.data(), 15);
  EXPECT_EQ(Write(obj, ind, "SCOTT.SIMPLE"), "B|[7.]|[s|1]|1|x");

  // A null root writes nothing at all.
  OCIInd* rootInd = reinterpret_cast<OCIInd*>(ind);
  // Changes only the indicator and leaves the values in place, so the empty text shows that the
  // null state decides. Write passes this same element on as the object's null state.
  rootInd[0] = OCI_IND_NULL;
  EXPECT_EQ(Write(obj, ind, "SCOTT.SIMPLE"), "");
}

TEST_F(TavradpTest, CollectionPayloadsAtTheRoot) {
  void* obj = nullptr;
  short* ind = nullptr;
  // A collection that is itself the payload has no brackets around it; those appear only when it
  // is an attribute or an item.
  ASSERT_EQ(Read("1|2.5||4", "SCOTT.NUMS", &obj, &ind), 0) << Trace();
  EXPECT_EQ(Write(obj, ind, "SCOTT.NUMS"), "1.|2.5||4.");
  sb4 n = 0;
  OCICollSize(c_.env, c_.err, static_cast<OCIColl*>(obj), &n);
  // The null third item counts as an element.
  EXPECT_EQ(n, 4);
  // Read again into the same context: the collection starts empty.
  ASSERT_EQ(Read("9", "SCOTT.NUMS", &obj, &ind), 0);
  OCICollSize(c_.env, c_.err, static_cast<OCIColl*>(obj), &n);
  EXPECT_EQ(n, 1);
}

// Collections whose items are collections: a varray of varrays, a table of
// them, next to an object; put and get give the text back byte for byte.
TEST_F(TavradpTest, NestedCollectionsRoundTrip) {
  // Null and empty must stay apart at each depth. In the third text GRID is "[]", a collection
  // without items, and CUBE is "[[]]", a collection with one empty item, while the first text has
  // CUBE as nothing at all, which is null. The fourth fills the varray(5) to its last place.
  const std::vector<std::string> texts = {
      "A||||[[1.|2.]]||",
      Join({"B", "1.", "", "3.", "[[1.|2.]|[]|[3.||5.]]", "[[[7.]|[8.|9.]]|[]]", "[Elm!|St|10001]"}),
      Join({"C", "", "", "", "[]", "[[]]", ""}),
      Join({"D", "", "", "", "[[1.]|[2.]|[3.]|[4.]|[5.]]", "", "[|]"}),
  };
  for (const auto& t : texts)
    EXPECT_EQ(RoundTrip(t, 0, "SCOTT.NEST", "SCOTT.QX", "SCOTT.QTX"), t) << Trace();
  // The first form as the issue gave it: the last attributes left out.
  void* obj = nullptr;
  short* ind = nullptr;
  // Attributes missing at the end are read as null. Writing gives them their separators again, so
  // the text comes back two "|" longer, for CUBE and WHERE.
  ASSERT_EQ(Read("A||||[[1|2]]", "SCOTT.NEST", &obj, &ind), 0) << Trace();
  EXPECT_EQ(Write(obj, ind, "SCOTT.NEST"), "A||||[[1.|2.]]||");
  // A sixth inner collection does not fit the varray(5).
  void* big = nullptr;
  short* bigInd = nullptr;
  // Only failure is asked for; which code comes back is left open.
  EXPECT_NE(Read("E||||[[1]|[2]|[3]|[4]|[5]|[6]]||", "SCOTT.NEST", &big, &bigInd), 0);
}

TEST_F(TavradpTest, FloatingPointValuesCannotBreakTheText) {
  OCIType* flt = c_.Type("SCOTT", "FLT");
  void* obj = nullptr;
  ASSERT_EQ(OCIObjectNew(c_.env, c_.err, c_.svc, SQLT_NTY, flt, nullptr, OCI_DURATION_DEFAULT, 1, &obj), OCI_SUCCESS);
  // Machine bytes that hold '|', ']', '!', '[' and CR LF.
  const unsigned char xb[8] = {'|', ']', '!', '[', '\r', '\n', 0xF0, 0x3F};
  // On a little-endian machine the last two bytes of each array hold the sign and exponent. They
  // make both values finite and a little above 1, so they are ordinary numbers whose low bytes
  // happen to be special characters.
  const unsigned char yb[4] = {'!', '|', 0x80, 0x3F};
  double x;
  float y;
  memcpy(&x, xb, 8);
  memcpy(&y, yb, 4);
  const char* names[] = {"X", "Y"};
  for (int i = 0; i < 2; ++i) {
    const OraText* nm[] = {reinterpret_cast<const OraText*>(names[i])};
    ub4 len[] = {1};
    OCINumber num;
    // The attributes are set and fetched as OCINumber, so each value is converted from its machine
    // form first; 8 and 4 are the sizes of the double and the float.
    ASSERT_EQ(OCINumberFromReal(c_.err, i == 0 ? static_cast<void*>(&x) : &y, i == 0 ? 8 : 4, &num), OCI_SUCCESS);
    ASSERT_EQ(OCIObjectSetAttr(c_.env, c_.err, obj, nullptr, flt, nm, len, 1, nullptr, 0, OCI_IND_NOTNULL, nullptr, &num), OCI_SUCCESS);
  }
  void* oind = nullptr;
  OCIObjectGetInd(c_.env, c_.err, obj, &oind);
  std::string text = Write(obj, static_cast<short*>(oind), "SCOTT.FLT");
  void* back = nullptr;
  short* bind = nullptr;
  ASSERT_EQ(Read(text, "SCOTT.FLT", &back, &bind), 0) << Trace();
  EXPECT_EQ(Write(back, bind, "SCOTT.FLT"), text);
  const OraText* nm[] = {reinterpret_cast<const OraText*>("X")};
  ub4 len[] = {1};
  OCIInd st;
  void* ai;
  void* val = nullptr;
  OCIType* at;
  ASSERT_EQ(OCIObjectGetAttr(c_.env, c_.err, back, nullptr, flt, nm, len, 1, nullptr, 0, &st, &ai, &val, &at), OCI_SUCCESS);
  double xr = 0;
  OCINumberToReal(c_.err, static_cast<OCINumber*>(val), 8, &xr);
  // Compares bytes and not values with a tolerance, so a change in the last bit on the way through
  // OCINumber and text would fail.
  EXPECT_EQ(memcmp(&xr, xb, 8), 0);
  // Only the object made here with OCIObjectNew is freed here; back was made by the context in_.
  OCIObjectFree(c_.env, c_.err, obj, OCI_OBJECTFREE_FORCE);
}

// The attributes of SCOTT.LIM in order.
enum LimCol { kVC, kCH, kLG, kN, kN38, kNS, kBF, kBD, kDT, kR, kC, kB, kTS, kTZ, kLTZ, kYM, kDS, kLimCols };

// The object text of SCOTT.LIM with one attribute set, the others null (a
// null RAW or BLOB keeps its "|").
std::string LimText(int col, const std::string& field) {
  std::vector<std::string> f(kLimCols);
  // The defaults come before the tested field, so that for kR or kB the field replaces the marker:
  // LimText(kR, "0|") gives an empty RAW and not a null one.
  f[kR] = f[kB] = "|";
  f[col] = field;
  return Join(f);
}

// Bytes as object text gives them: a special string after the release
// character.
std::string Released(const std::string& bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    // CR counts as special only with LF right behind it, and one release character covers the
    // pair: "a", CR, LF, "b" gains one "!" before CR, while a lone CR passes as it is. The length
    // check keeps a CR at the end from looking past the string.
    if (c == '|' || c == '[' || c == ']' || c == '!' || (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
      out += '!';
    out += c;
  }
  return out;
}

template <class T>
std::string Bytes(T v) {
  // Copies the value in the machine's own byte order, the form in which object text holds binary
  // floats. On a little-endian machine 63.0f gives 00 00 7C 42, and 7C is "|".
  std::string s(sizeof v, '\0');
  memcpy(s.data(), &v, sizeof v);
  return s;
}

struct Limit {
  int col;
  std::string field;
  std::string back;  // how it is written again; empty: the same
};

// Every type the library converts, at the edges of what it holds: text
// goes in, is stored, and comes out with every digit, byte and fraction.
TEST_F(TavradpTest, ValuesAtTheLimitsOfEachTypeRoundTrip) {
  const std::string nines(38, '9'), digits = "12345678901234567890123456789012345678";
  std::string all;
  // Runs through every byte value over and over, special characters and zero included. The rows
  // use it only behind a byte count, so it needs no release characters; its first 256 bytes hold
  // each value once.
  for (int i = 0; i < 2000; ++i) all += static_cast<char>(i % 256);
  // Lengths are counted before release: 3994 letters and 6 special bytes fill the 4000 of VC. The
  // expected text differs only for whole numbers in N, which has no precision and is written with
  // a point; N38 has scale 0 and gets none. The largest N has 38 nines and 88 zeros, 126 digits,
  // and with its point reaches the 127 characters that object text reads.
  const std::vector<Limit> rows = {
      {kVC, Released(std::string(3994, 'v') + "|[]!\r\n"), ""},
      {kCH, "abcdefghij", ""},
      {kLG, Released(std::string(32754, 'l') + "]|!\r\n["), ""},
      {kN, digits, digits + "."},
      {kN, "1" + std::string(28, '0'), "1" + std::string(28, '0') + "."},
      {kN, nines + std::string(88, '0'), nines + std::string(88, '0') + "."},
      {kN, "-1." + digits.substr(1), ""},
      {kN, "." + std::string(120, '0') + "1", ""},
      {kN, "-." + std::string(83, '0') + digits, ""},
      {kN, "0", "0."},
      {kN38, nines, ""},
      {kN38, "-" + nines, ""},
      {kNS, "." + digits, ""},
      {kNS, "-." + std::string(37, '0') + "1", ""},
      {kBF, Released(Bytes(63.0f)), ""},
      {kBF, Released(Bytes(std::numeric_limits<float>::max())), ""},
      {kBF, Released(Bytes(-std::numeric_limits<float>::denorm_min())), ""},
      {kBD, Released(Bytes(0.1)), ""},
      {kBD, Released(Bytes(-9.999999999999999e125)), ""},
      {kBD, Released(Bytes(1e-129)), ""},
      {kDT, "9999-12-31 23:59:59", ""},
      {kDT, "0001-01-01 00:00:00", ""},
      {kR, "2000|" + all, ""},
      {kR, "0|", ""},
      {kC, Released(std::string(100000, 'c') + "]|!\r\n["), ""},
      {kB, "256|" + all.substr(0, 256), ""},
      {kTS, "9999-12-31 23:59:59.999999999", ""},
      {kTS, "0001-01-01 00:00:00.000000001", ""},
      {kTZ, "9999-12-31 23:59:59.999999999 +14:00 ", ""},
      {kTZ, "2000-02-29 00:00:00.000000001 -12:00 ", ""},
      {kLTZ, "2000-01-01 00:00:00.000001", ""},
      {kYM, "+999999999-11", ""},
      {kYM, "-999999999-11", ""},
      // The client stand-in holds 106,751 days (see the refusal below).
      {kDS, "+000106750 23:59:59.999999999", ""},
      {kDS, "-000106750 23:59:59.999999999", ""},
  };
  for (const Limit& r : rows) {
    SCOPED_TRACE("column " + std::to_string(r.col) + ": " + r.field.substr(0, 60));
    const std::string text = LimText(r.col, r.field);
    EXPECT_EQ(RoundTrip(text, 0, "SCOTT.LIM", "SCOTT.QL", "SCOTT.QTL"), LimText(r.col, r.back.empty() ? r.field : r.back));
  }
}

struct Refusal {
  int col;
  std::string field;
  // The code Read must return. Zero means that Read accepts the value and the refusal has to come
  // from the store.
  int rc;
  const char* why;  // in the error's text, or the trace
};

// What a column cannot hold is refused when it is read, with the reason;
// never stored as another value.
TEST_F(TavradpTest, ValuesPastTheLimitsOfEachTypeAreRefusedWithTheReason) {
  // Unreleased, 63.0f is cut at its third byte, which is "|", so 2 bytes remain of 4. The largest
  // double is beyond the range of NUMBER and overflows, while the smallest is too small for it and
  // has to be caught by a check for loss. The N row has a point, 129 zeros and a 1, which is 131
  // characters. The N38 row has 39 digits for 38 places.
  const std::vector<Refusal> rows = {
      // A BINARY_FLOAT's machine bytes hold '|' (63.0) and were not released:
      // the item ends early.
      {kBF, Bytes(63.0f), ADP_ERR_BAD_FORMAT, "BINARY_FLOAT BF is 2 bytes, not 4"},
      {kBD, Released(Bytes(std::numeric_limits<double>::max())), -24, "numeric overflow"},
      {kBD, Released(Bytes(std::numeric_limits<double>::denorm_min())), ADP_ERR_BAD_FORMAT,
       "BINARY_DOUBLE BD 4.9406564584124654e-324 is not held whole"},
      {kN, "." + std::string(129, '0') + "1", ADP_ERR_BAD_FORMAT, "NUMBER N is 131 characters, over the 127"},
      {kN38, "1" + std::string(38, '0'), 0, "1438"},
      {kDS, "+999999999 23:59:59.999999999", -24, "errcode=1873"},
  };
  for (const Refusal& r : rows) {
    SCOPED_TRACE("column " + std::to_string(r.col));
    void* obj = nullptr;
    short* ind = nullptr;
    int rc = Read(LimText(r.col, r.field), "SCOTT.LIM", &obj, &ind);
    if (rc == 0) {
      // The column's own limit is the store's to enforce.
      char msgid[33];
      EXPECT_EQ(ocisTestStorePayload(c_.svc, c_.err, "SCOTT.QL", c_.Type("SCOTT", "LIM"), obj, ind, msgid), OCI_ERROR);
      // Without this, a row that expects Read to refuse could pass by being refused later, at the
      // store.
      EXPECT_EQ(r.rc, 0);
      EXPECT_NE(LastError(c_.err).find(r.why), std::string::npos) << LastError(c_.err);
      OCITransRollback(c_.svc, c_.err, 0);
      continue;
    }
    EXPECT_EQ(rc, r.rc);
    ASSERT_NE(VpiGetLastException(), nullptr);
    const std::string text = VpiGetLastException()->GetText();
    // Some reasons stand in the exception's text and others only in the trace, so either will do.
    // The trace still holds the earlier rows, which is why each row needs a reason of its own.
    EXPECT_TRUE(text.find(r.why) != std::string::npos || Trace().find(r.why) != std::string::npos)
        << text << "\n" << Trace();
  }
}

// A NUMBER without precision is written with all its digits and its scale;
// one whose text the reader could not take back is refused with the reason
// instead of being written cut or as '#'.
TEST_F(TavradpTest, StoredNumbersAreWrittenWholeOrRefused) {
  // The limit of 127 characters includes the point and the sign. With its point, 38 nines and 88
  // zeros take exactly 127 and are written; the same number with a minus takes 128 and is refused.
  // 1e-130 would need a point, 129 zeros and a 1, 131 in all.
  const std::string nines(38, '9'), digits = "12345678901234567890123456789012345678";
  struct Row {
    std::string value;  // as OCINumberFromText takes it
    std::string text;   // written; empty: refused
  } rows[] = {
      {digits, digits + "."},
      {"1e28", "1" + std::string(28, '0') + "."},
      {"1e-121", "." + std::string(120, '0') + "1"},
      {"1.2345678901234567890123456789012345678e-30", "." + std::string(29, '0') + digits},
      {"9." + nines.substr(1) + "e125", nines + std::string(88, '0') + "."},
      {"-9." + nines.substr(1) + "e125", ""},  // 128 characters with its sign
      {"1e-130", ""},
  };
  OCIType* lim = c_.Type("SCOTT", "LIM");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    void* obj = nullptr;
    // The object is built through OCI and not with Read, because the reader would turn down the
    // very texts that the last two rows are about.
    ASSERT_EQ(OCIObjectNew(c_.env, c_.err, c_.svc, SQLT_NTY, lim, nullptr, OCI_DURATION_DEFAULT, 1, &obj), OCI_SUCCESS);
    OCINumber num;
    ASSERT_EQ(OCINumberFromText(c_.err, reinterpret_cast<const OraText*>(r.value.c_str()),
                                static_cast<ub4>(r.value.size()), nullptr, 0, nullptr, 0, &num),
              OCI_SUCCESS)
        << LastError(c_.err);
    const OraText* nm[] = {reinterpret_cast<const OraText*>("N")};
    ub4 len[] = {1};
    ASSERT_EQ(OCIObjectSetAttr(c_.env, c_.err, obj, nullptr, lim, nm, len, 1, nullptr, 0, OCI_IND_NOTNULL, nullptr, &num),
              OCI_SUCCESS);
    void* oind = nullptr;
    OCIObjectGetInd(c_.env, c_.err, obj, &oind);
    int rc = 0;
    const std::string out = Write(obj, static_cast<short*>(oind), "SCOTT.LIM", &rc);
    if (r.text.empty()) {
      EXPECT_EQ(rc, ADP_ERR_BAD_FORMAT);
      ASSERT_NE(VpiGetLastException(), nullptr);
      EXPECT_NE(std::string(VpiGetLastException()->GetText()).find("NUMBER N is"), std::string::npos)
          << VpiGetLastException()->GetText();
      EXPECT_NE(std::string(VpiGetLastException()->GetText()).find("over the 127 object text reads"), std::string::npos);
    } else {
      EXPECT_EQ(rc, 0) << Trace();
      EXPECT_EQ(out, LimText(kN, r.text));
    }
    OCIObjectFree(c_.env, c_.err, obj, OCI_OBJECTFREE_FORCE);
  }
}

struct ErrCase {
  const char* text;
  const char* type;
  int rc;
  const char* traceLine;
};

TEST_F(TavradpTest, ReadErrorsComeWithTheirTraceLines) {
  // One character over the 127 that object text reads, so it is refused as a bad format. The
  // number of 1025 digits fails with a different code, -18.
  const std::string longNumber(128, '1');
  const std::string hugeNumber(1025, '1');
  // ErrCase keeps bare pointers, so these strings need names and must live as long as the table;
  // c_str() of a temporary would dangle.
  const std::string n128 = "x|[" + longNumber + "]";
  const std::string n1025 = "x|[" + hugeNumber + "]";
  // The offset in the trace is that of the byte after the release character. In "a!x" the "!" is
  // at 1 and the "x" it cannot release is at 2; in "ab!" the offset 3 is the end of the text.
  const ErrCase cases[] = {
      {"a!x|[1]", "SCOTT.SIMPLE", ADP_ERR_RELEASE_POSITION, "*ERR: at offset 2"},
      {"ab!", "SCOTT.SIMPLE", ADP_ERR_RELEASE_POSITION, "*ERR: at offset 3"},
      {"a|[1|2", "SCOTT.SIMPLE", 1, "*ERR: in CAdp::ProcessStream (-2)"},
      {n128.c_str(), "SCOTT.SIMPLE", ADP_ERR_BAD_FORMAT, "*ERR: in adpProcessStream (-2)"},
      {n1025.c_str(), "SCOTT.SIMPLE", -18, "*ERR: in adpProcessStream (-2)"},
      {"x", "SCOTT.WITHREF", ADP_ERR_UNSUPPORTED_TYPE, "*ERROR: REF type not supported"},
      {"x", "SCOTT.WITHFILE", ADP_ERR_UNSUPPORTED_TYPE, "*ERROR: BFILE type not supported"},
      {"x|[1e5]", "SCOTT.SIMPLE", -24, "returned by OCINumberFromText, errcode=1481"},
      {"x|[]|[a|1]|99999|x", "SCOTT.SIMPLE", ADP_ERR_BAD_FORMAT, "*ERR: RAW byte count '99999' not valid"},
  };
  for (const auto& c : cases) {
    void* obj = nullptr;
    short* ind = nullptr;
    EXPECT_EQ(Read(c.text, c.type, &obj, &ind), c.rc) << c.text;
    EXPECT_NE(Trace().find(c.traceLine), std::string::npos) << c.text << "\n" << Trace();
    ASSERT_NE(VpiGetLastException(), nullptr);
    EXPECT_EQ(VpiGetLastException()->GetRC(), c.rc);
  }
  EXPECT_STREQ(CVpiException(ADP_ERR_RELEASE_POSITION, "f", nullptr, 0).GetText(), "");
  // The texts of the library's own codes.
  void* obj = nullptr;
  short* ind = nullptr;
  Read("ab!", "SCOTT.SIMPLE", &obj, &ind);
  EXPECT_STREQ(VpiGetLastException()->GetText(), "Invalid relese character position");
}

TEST_F(TavradpTest, WriteErrorsAndMissingArguments) {
  OCIType* wr = c_.Type("SCOTT", "WITHREF");
  void* obj = nullptr;
  ASSERT_EQ(OCIObjectNew(c_.env, c_.err, c_.svc, SQLT_NTY, wr, nullptr, OCI_DURATION_DEFAULT, 1, &obj), OCI_SUCCESS);
  const OraText* nm[] = {reinterpret_cast<const OraText*>("R")};
  ub4 len[] = {1};
  OCIObjectSetAttr(c_.env, c_.err, obj, nullptr, wr, nm, len, 1, nullptr, 0, OCI_IND_NOTNULL, nullptr, nullptr);
  void* oind = nullptr;
  OCIObjectGetInd(c_.env, c_.err, obj, &oind);
  int rc = 0;
  Write(obj, static_cast<short*>(oind), "SCOTT.WITHREF", &rc);
  EXPECT_EQ(rc, ADP_ERR_UNSUPPORTED_TYPE);
  // Writing marks this line "*ERR:", while reading the same type marks it "*ERROR:", so a search
  // for one does not find the other.
  EXPECT_NE(Trace().find("*ERR: REF type not supported"), std::string::npos);
  OCIObjectFree(c_.env, c_.err, obj, OCI_OBJECTFREE_FORCE);

  // A missing argument gives -8 and also sets the last exception, so callers can rely on either.
  EXPECT_EQ(adpCreateContext(nullptr, &trace_, nullptr), -8);
  EXPECT_EQ(VpiGetLastException()->GetRC(), -8);
  EXPECT_EQ(adpDestroyContext(nullptr, &trace_), -8);
  CVpiStream s;
  Column_Def* d = Defs("SCOTT.SIMPLE");
  EXPECT_EQ(adpProcessObject(out_, &trace_, &s, &d, c_.env, c_.err, c_.svc, nullptr, nullptr, 0, nullptr), -8);
  EXPECT_EQ(adpWriteLobs(nullptr, &trace_, "x"), -8);
  // AdpWriteLobs throws the error that adpWriteLobs returns as a code. ADD_FAILURE is needed
  // because a call that throws nothing would otherwise pass unnoticed.
  try {
    AdpWriteLobs(nullptr, &trace_, "x");
    ADD_FAILURE() << "no exception";
  } catch (const CVpiException& e) {
    EXPECT_EQ(e.GetRC(), -8);
  }
}

TEST_F(TavradpTest, LobTextShorterThanRecordedFails) {
  void* obj = nullptr;
  short* ind = nullptr;
  CVpiStream in;
  std::string text = Join({"n", "[]", "", "|", "", "10|0123456789"}) + std::string(11, '|');
  ASSERT_EQ(Read(text, "SCOTT.MSG", &obj, &ind, &in), 0) << Trace();
  EXPECT_EQ(lobPending_, 1);
  OCIType* msg = c_.Type("SCOTT", "MSG");
  char msgid[33];
  ASSERT_EQ(ocisTestStorePayload(c_.svc, c_.err, "SCOTT.Q", msg, obj, ind, msgid), OCI_SUCCESS);
  // Cuts the stream after 4 of the 10 bytes that the count promised. This has to wait until after
  // Read: the first pass records where the LOB's text lies, and only the second goes back for the
  // bytes and finds them missing.
  in.SetSize(text.find("0123") + 4);  // the card ends early
  std::string sel = std::string("select user_data from SCOTT.QT where msgid='") + msgid + "' for update";
  EXPECT_EQ(adpWriteLobs(in_, &trace_, sel.c_str()), -21);
  EXPECT_NE(Trace().find("*ERR: in CAdp::_OraStreamToLobField (-2)"), std::string::npos);
  // Drops the stored message, whose BLOB was never filled.
  OCITransRollback(c_.svc, c_.err, 0);
}

TEST_F(TavradpTest, OracleErrorsMapToReturnCodes) {
  // Status 0 traces nothing (the trace holds only the heading it was
  // started with).
  const std::string started = Trace();
  // rfind with position 0 can match only at the start of the string, so this tests a prefix.
  EXPECT_EQ(started.rfind("qrx adapter trace started ", 0), 0u) << started;
  EXPECT_EQ(adpOraLogError(&trace_, c_.env, c_.err, c_.svc, "OCIFoo", OCI_SUCCESS), 0);
  EXPECT_EQ(Trace(), started);
  // A live connection and an ordinary error: -24 after the probe.
  OCIType* t = nullptr;
  sword st = OCITypeByName(c_.env, c_.err, c_.svc, reinterpret_cast<const OraText*>("SCOTT"), 5,
                           reinterpret_cast<const OraText*>("NOPE"), 4, nullptr, 0, 8, 0, &t);
  EXPECT_EQ(adpOraLogError(&trace_, c_.env, c_.err, c_.svc, "OCITypeByName", st), -24);
  EXPECT_NE(Trace().find("Error (-1) returned by OCITypeByName, errcode=4043\nORA-04043"), std::string::npos);
  // An unknown connect string: -13 without probing.
  Conn far;
  EXPECT_EQ(far.Open("NOWHERE", "SCOTT", "tiger"), 12154);
  EXPECT_EQ(adpOraLogError(nullptr, far.env, far.err, far.svc, "OCIServerAttach", OCI_ERROR), -13);
  // A lost connection: the probe fails, -13.
  ocisTestBreakConnection(c_.svc, 1);
  EXPECT_EQ(adpOraCheckConnection(c_.env, c_.err, c_.svc), -13);
  // The commit fails on the broken connection and supplies a real status to log; the -13 then says
  // that the connection is gone, where the live one above gave -24.
  st = OCITransCommit(c_.svc, c_.err, 0);
  EXPECT_EQ(adpOraLogError(&trace_, c_.env, c_.err, c_.svc, "OCITransCommit", st), -13);
  // The connection is restored before the checks below, which expect a working probe again.
  ocisTestBreakConnection(c_.svc, 0);
  EXPECT_EQ(adpOraCheckConnection(c_.env, c_.err, c_.svc), 0);
  // Success with information is success; its text is still traced.
  EXPECT_EQ(adpOraLogError(&trace_, c_.env, nullptr, c_.svc, "OCIStmtFetch", OCI_SUCCESS_WITH_INFO), 0);
  // Without an error handle there is no Oracle code to fetch, so the status itself takes its
  // place: 1 here gives "ORA-1", and -2 below gives "ORA--2".
  EXPECT_NE(Trace().find("Success with info (1) returned by OCIStmtFetch\nORA-1: No extended error information available"),
            std::string::npos);
  // No handles at all: one OCIErrorGet, then the probe cannot run: -13.
  EXPECT_EQ(adpOraLogError(&trace_, nullptr, nullptr, c_.svc, "OCIBar", OCI_INVALID_HANDLE), -13);
  EXPECT_NE(Trace().find("Error (-2) returned by OCIBar\nORA--2: Invalid handle"), std::string::npos);
}

TEST_F(TavradpTest, SpecialStringsFromTheRecord) {
  DB_SPECIAL_STRINGS ss;
  // The length fields hold decimal digits as text, not binary numbers. Clearing the record first
  // leaves zero bytes behind the digits that are copied in.
  memset(&ss, 0, sizeof ss);
  memcpy(ss.delimiterLength, "1", 1);
  memcpy(ss.terminatorLength, "2", 1);
  // With a comma as delimiter "|" becomes plain data, so in the text below the comma inside NAME
  // needs a release character and the "|" does not.
  ss.delimiter[0] = ',';
  memcpy(ss.terminator, "\r\n", 2);
  ss.release = '!';
  // One context reads, another writes: a context's own object goes with
  // its next call.
  TAVRADP* reader = nullptr;
  TAVRADP* writer = nullptr;
  ASSERT_EQ(adpCreateContext(&reader, &trace_, &ss), 0);
  ASSERT_EQ(adpCreateContext(&writer, &trace_, &ss), 0);
  // Read and Write work through in_ and out_, so the new contexts are put in their place. They are
  // swapped back before they are destroyed, which leaves the original pair for TearDown and
  // destroys each context once.
  std::swap(reader, in_);
  std::swap(writer, out_);
  void* obj = nullptr;
  short* ind = nullptr;
  ASSERT_EQ(Read("a!,b|c,[1,2],,3,xyz", "SCOTT.SIMPLE", &obj, &ind), 0) << Trace();
  EXPECT_EQ(Write(obj, ind, "SCOTT.SIMPLE"), "a!,b|c,[1.,2.],,3,xyz");
  std::swap(reader, in_);
  std::swap(writer, out_);
  adpDestroyContext(reader, &trace_);
  adpDestroyContext(writer, &trace_);
}

// A delimiter as long as its field (64 bytes) is used whole; a length over
// the field is refused, the error naming the string and the limit.
TEST_F(TavradpTest, SpecialStringsAreUsedWholeOrRefused) {
  // One brace, 38 equals signs and one brace make 40 bytes, matching the "40" set below. The
  // repeated sign makes a delimiter compared or copied only in part show up in the text.
  const std::string d = "{" + std::string(38, '=') + "}";
  DB_SPECIAL_STRINGS ss;
  memset(&ss, 0, sizeof ss);
  memcpy(ss.delimiterLength, "40", 2);
  memcpy(ss.terminatorLength, "2", 1);
  memcpy(ss.delimiter, d.data(), d.size());
  memcpy(ss.terminator, "\r\n", 2);
  ss.release = '!';
  TAVRADP* reader = nullptr;
  TAVRADP* writer = nullptr;
  ASSERT_EQ(adpCreateContext(&reader, &trace_, &ss), 0);
  ASSERT_EQ(adpCreateContext(&writer, &trace_, &ss), 0);
  std::swap(reader, in_);
  std::swap(writer, out_);
  void* obj = nullptr;
  short* ind = nullptr;
  // The same shape as "abc|[1|2]||3|xyz" with the long delimiter for each "|". The two in a row
  // stand around a null HOME.
  const std::string text = "abc" + d + "[1" + d + "2]" + d + d + "3" + d + "xyz";
  ASSERT_EQ(Read(text, "SCOTT.SIMPLE", &obj, &ind), 0) << Trace();
  EXPECT_EQ(Write(obj, ind, "SCOTT.SIMPLE"), "abc" + d + "[1." + d + "2.]" + d + d + "3" + d + "xyz");
  std::swap(reader, in_);
  std::swap(writer, out_);
  adpDestroyContext(reader, &trace_);
  adpDestroyContext(writer, &trace_);

  // In each case one length is over the limit and the other is within it, so the message must name
  // the right string.
  struct {
    const char* delimiterLength;
    const char* terminatorLength;
    const char* why;
  } cases[] = {
      {"65", "2", "The delimiter length 65 is over the limit of 64 bytes"},
      {"1", "100", "The terminator length 100 is over the limit of 64 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    // Cleared because a shorter length would leave old digits behind it: "1" copied over the "65"
    // of the first case would read as "15".
    memset(ss.delimiterLength, 0, sizeof ss.delimiterLength);
    memset(ss.terminatorLength, 0, sizeof ss.terminatorLength);
    memcpy(ss.delimiterLength, c.delimiterLength, strlen(c.delimiterLength));
    memcpy(ss.terminatorLength, c.terminatorLength, strlen(c.terminatorLength));
    TAVRADP* refused = nullptr;
    EXPECT_EQ(adpCreateContext(&refused, &trace_, &ss), ADP_ERR_BAD_FORMAT);
    // A refused call hands out no context, so there is nothing to destroy.
    EXPECT_EQ(refused, nullptr);
    ASSERT_NE(VpiGetLastException(), nullptr);
    EXPECT_STREQ(VpiGetLastException()->GetText(), c.why);
    EXPECT_NE(Trace().find(std::string("*ERR: ") + c.why), std::string::npos);
  }
}

// Needs no library context, so it stands outside the fixture and sets up its own declarations and
// login.
TEST(ColumnDefinitions, DerivedFromTheCatalogue) {
  qrx::test::TempDir dir("typedef");
  qrx::test::WriteFile(dir / "db.decl", kDecl);
  setenv("QRX_OCI_DECLARATIONS", (dir / "db.decl").c_str(), 1);
  ocisTestReloadDeclarations();
  Conn c;
  ASSERT_EQ(c.Open("", "SCOTT", "tiger"), 0);
  DBConnectContext ctx{};
  // The service context alone is enough for BuildTypeDef; the other slots stay null.
  ctx.handles[4] = c.svc;
  int st = -1;
  Column_Def* d = BuildTypeDef("SCOTT.SIMPLE", "ORACLE", &ctx, &st, 2);
  ASSERT_EQ(st, 0);
  // Flattens the list to name:type code:flags:occurrences for each entry, so one comparison covers
  // the order, the nesting and the number of entries.
  std::string shape;
  for (Column_Def* p = d; p; p = p->next)
    shape += std::string(p->name) + ":" + std::to_string(p->extTypeCode) + ":" +
             std::to_string(p->structFlags) + ":" + std::to_string(p->occurrences) + " ";
  // An attribute with a structure becomes an opening entry, its members, and a closing entry with
  // the same name and type code 0. The flags tell them apart: 16384 is on every entry, an opening
  // one adds 4096 (20480) and a closing one 8192 (24576). The 10 on ITEM is the limit of
  // varray(10).
  EXPECT_EQ(shape, "NAME:1:16384:0 TAGS:122:20480:0 ITEM:2:16384:10 TAGS:0:24576:0 HOME:108:20480:0 "
                   "STREET:1:16384:0 ZIP:2:16384:0 HOME:0:24576:0 DATA:23:16384:0 ");
  EXPECT_STREQ(d->next->typeName, "SCOTT.NUMS");
  // The second step reaches ITEM, a NUMBER without precision, for which Oracle reports the scale
  // -127.
  EXPECT_EQ(d->next->next->scale, -127);
  FreeColumnDefs(d);
  EXPECT_EQ(BuildTypeDef("SCOTT.NOPE", "ORACLE", &ctx, &st, 2), nullptr);
  EXPECT_EQ(st, DBU_NOT_FOUND);
  // The same type name that worked above gives no list when the database kind is not ORACLE.
  EXPECT_EQ(BuildTypeDef("SCOTT.SIMPLE", "SQLITE", &ctx, &st, 2), nullptr);
  // Without a type name the payload counts as plain bytes, and the list begins with a binary
  // column.
  Column_Def* raw = BuildTypeDef(nullptr, "ORACLE", &ctx, &st, 2);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(raw->extTypeCode, SQLT_BIN);
  FreeColumnDefs(raw);
}

}  // namespace
