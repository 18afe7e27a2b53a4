// OCI stand-in: sessions, the object model, value texts and LOB writes under
// row locks, against a declared database in a temporary directory.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/oci.h"
#include "platform/oci_catalogue.h"
#include "platform/oci_test.h"
#include "tests/support/oci/session.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

// Drives an OCI implementation through its public calls and checks return codes, error numbers and
// resulting bytes. Each fixture test writes this declaration text to its own directory, points an
// environment variable at it, reloads the catalogue and then logs on; that order matters, because
// types looked up before a reload do not outlive it. From there a test creates or selects objects,
// reaches their attributes by name and commits or rolls back. The child case is started as a
// second process by a parent test and shares its store through the inherited environment. The
// catalogue tests at the end skip the fixture and write their own declarations.
const char* kDecl =
    "# test database\n"
    "database ORCL store=orcl.sqlite connect=ORCL.WORLD,//localhost/orcl default\n"
    "user SCOTT Tiger\n"
    "type SCOTT.ADDRESS object STREET varchar2(40), ZIP number(5)\n"
    "type SCOTT.NUMS varray(3) of number(10,2)\n"
    "type SCOTT.GRID varray(2) of NUMS\n"
    "type SCOTT.PERSON object NAME varchar2(30), AGE number, HOME ADDRESS, SCORES NUMS,"
    " PHOTO blob, NOTES clob, BORN date, SEEN timestamp(3) with time zone, WAIT interval day(2) to second(3)\n"
    "queue_table SCOTT.QT payload SCOTT.PERSON\n"
    "queue SCOTT.Q queue_table SCOTT.QT\n"
    "queue SCOTT.QX queue_table SCOTT.QT exception\n"
    "user SYSTEM manager dba\n"
    "user ADAMS wood\n"
    "queue_table ADAMS.RQT payload raw multiple_consumers\n"
    "queue ADAMS.RQ queue_table ADAMS.RQT\n";

using ocitest::Conn;
using ocitest::LastCode;
using ocitest::LastError;

// Gives each test a fresh store and an open SCOTT session. It also looks up the PERSON type, whose
// attributes cover strings, numbers, an embedded object, a collection, LOBs and date types.
class OciTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qrx::test::WriteFile(dir_ / "db.decl", kDecl);
    // The variable has to point at the new file before the reload, since an earlier test in the
    // same process may have left it naming a directory of its own.
    setenv("QRX_OCI_DECLARATIONS", (dir_ / "db.decl").c_str(), 1);
    ocisTestReloadDeclarations();
    // A fatal failure here makes googletest skip the test body, so the bodies can use the session
    // and person_ without checking them.
    ASSERT_EQ(c_.Open("ORCL", "scott", "Tiger"), 0) << LastError(c_.err);
    // Names are passed with explicit lengths, 5 for SCOTT and 6 for PERSON. The handle belongs to
    // the catalogue just loaded, so a test that reloads declarations must fetch it again.
    ASSERT_EQ(OCITypeByName(c_.env, c_.err, c_.svc, reinterpret_cast<const OraText*>("SCOTT"), 5,
                            reinterpret_cast<const OraText*>("PERSON"), 6, nullptr, 0,
                            OCI_DURATION_DEFAULT, OCI_TYPEGET_HEADER, &person_),
              OCI_SUCCESS);
  }
  // Looks up one attribute by a path of a single name and returns the address of its slot, not its
  // value. For a string, LOB or collection the slot holds a pointer, so callers cast to a pointer
  // to a pointer; an embedded object is returned as the instance itself.
  void* Attr(void* obj, const char* name, OCIInd* status = nullptr, void** ind = nullptr) {
    const OraText* names[] = {reinterpret_cast<const OraText*>(name)};
    ub4 lens[] = {static_cast<ub4>(strlen(name))};
    OCIInd st = 0;
    void* in = nullptr;
    void* val = nullptr;
    OCIType* t = nullptr;
    // Locals receive every output, so callers may leave out status and ind. EXPECT is used because
    // the ASSERT macros return without a value and cannot stand in a function that returns a
    // pointer; after a failure the result may be null.
    EXPECT_EQ(OCIObjectGetAttr(c_.env, c_.err, obj, nullptr, nullptr, names, lens, 1, nullptr, 0,
                               &st, &in, &val, &t),
              OCI_SUCCESS);
    if (status) *status = st;
    if (ind) *ind = in;
    return val;
  }
  // Changes an attribute's null status alone: the null indicator and value arguments leave its
  // contents to be written through the slot from Attr. The ASSERT inside leaves only this helper,
  // not the calling test.
  void SetInd(void* obj, const char* name, OCIInd st) {
    const OraText* names[] = {reinterpret_cast<const OraText*>(name)};
    ub4 lens[] = {static_cast<ub4>(strlen(name))};
    ASSERT_EQ(OCIObjectSetAttr(c_.env, c_.err, obj, nullptr, nullptr, names, lens, 1, nullptr, 0, st,
                               nullptr, nullptr),
              OCI_SUCCESS);
  }
  // Declared before c_ and therefore destroyed after it, so the session goes away while the
  // directory holding its store still exists.
  qrx::test::TempDir dir_{"ocitest"};
  Conn c_;
  OCIType* person_ = nullptr;
};

TEST_F(OciTest, SessionsCheckPasswordAndConnectString) {
  // Passwords compare without regard to case, as an upper-cased inline
  // password needs; a different one is refused.
  Conn anyCase;
  EXPECT_EQ(anyCase.Open("ORCL", "SCOTT", "TIGER"), 0);
  Conn bad;
  EXPECT_EQ(bad.Open("ORCL", "SCOTT", "tigers"), 1017);
  Conn cut;
  // A proper prefix of the password is refused too, so the comparison has to cover the whole
  // length and not stop at the end of the shorter text.
  EXPECT_EQ(cut.Open("ORCL", "SCOTT", "Tige"), 1017);
  Conn unknown;
  // An undeclared connect string fails with 12154 before any password matters, which tells it
  // apart from the 1017 of a wrong password.
  EXPECT_EQ(unknown.Open("NOWHERE", "SCOTT", "Tiger"), 12154);
  Conn viaAlias;
  // The declaration lists //localhost/orcl in lower case, so this logon also shows that connect
  // strings match without regard to case.
  EXPECT_EQ(viaAlias.Open("//localhost/ORCL", "Scott", "Tiger"), 0);
  Conn byDefault;
  EXPECT_EQ(byDefault.Open("", "SCOTT", "Tiger"), 0);

  OCIStmt* st = nullptr;
  ASSERT_EQ(OCIHandleAlloc(c_.env, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr), OCI_SUCCESS);
  const char* q = "select 1 from dual";
  ASSERT_EQ(OCIStmtPrepare(st, c_.err, reinterpret_cast<const OraText*>(q), static_cast<ub4>(strlen(q)), OCI_NTV_SYNTAX, 0), OCI_SUCCESS);
  // Zero iterations execute the query without fetching, so no output column has to be defined
  // first.
  EXPECT_EQ(OCIStmtExecute(c_.svc, st, c_.err, 0, 0, nullptr, nullptr, 0), OCI_SUCCESS);
  // Simulates a lost connection on this service context. The statement that just succeeded must
  // now fail with 3113, the code for a connection that has gone away.
  ocisTestBreakConnection(c_.svc, 1);
  EXPECT_EQ(OCIStmtExecute(c_.svc, st, c_.err, 0, 0, nullptr, nullptr, 0), OCI_ERROR);
  EXPECT_EQ(LastCode(c_.err), 3113);
  // The connection is restored first, so that the next failure can only come from the statement
  // text.
  ocisTestBreakConnection(c_.svc, 0);
  const char* other = "delete from qt";
  // An unsupported statement is refused when it is prepared, not when it is executed.
  EXPECT_EQ(OCIStmtPrepare(st, c_.err, reinterpret_cast<const OraText*>(other), static_cast<ub4>(strlen(other)), OCI_NTV_SYNTAX, 0), OCI_ERROR);
  EXPECT_EQ(LastCode(c_.err), 900);
  OCIHandleFree(st, OCI_HTYPE_STMT);
  // Error records end with OCI_NO_DATA; a null handle is invalid.
  sb4 code;
  OraText buf[64];
  // Records count from 1. The failed prepare left one record, so asking for the second reports the
  // end of the list.
  EXPECT_EQ(OCIErrorGet(c_.err, 2, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR), OCI_NO_DATA);
  EXPECT_EQ(OCIErrorGet(nullptr, 1, nullptr, &code, buf, sizeof buf, OCI_HTYPE_ERROR), OCI_INVALID_HANDLE);
}

TEST_F(OciTest, NewObjectsHaveNullAttributesAndTypedSlots) {
  void* obj = nullptr;
  ASSERT_EQ(OCIObjectNew(c_.env, c_.err, c_.svc, SQLT_NTY, person_, nullptr, OCI_DURATION_DEFAULT, 1, &obj), OCI_SUCCESS);
  OCIInd* ind = nullptr;
  ASSERT_EQ(OCIObjectGetInd(c_.env, c_.err, obj, reinterpret_cast<void**>(&ind)), OCI_SUCCESS);
  // The first indicator is the one of the object as a whole: a new object is itself not null,
  // although its attributes are.
  EXPECT_EQ(ind[0], OCI_IND_NOTNULL);
  OCIInd st;
  void* homeInd = nullptr;
  void* home = Attr(obj, "HOME", &st, &homeInd);
  EXPECT_EQ(st, OCI_IND_NULL);
  ASSERT_NE(homeInd, nullptr);
  // For an embedded object the indicator pointer leads to that object's own indicators, whose
  // first entry says whether HOME as a whole is null.
  EXPECT_EQ(static_cast<OCIInd*>(homeInd)[0], OCI_IND_NULL);

  // A string attribute: length word first, resize keeps the bytes.
  auto** name = static_cast<OCIString**>(Attr(obj, "NAME", &st));
  EXPECT_EQ(st, OCI_IND_NULL);
  // Makes room for five bytes before the copy. The slot is passed by address because a resize may
  // replace the string, so the text pointer is fetched afterwards.
  ASSERT_EQ(OCIStringResize(c_.env, c_.err, 5, name), OCI_SUCCESS);
  memcpy(OCIStringPtr(c_.env, *name), "Alice", 5);
  *reinterpret_cast<ub4*>(*name) = 3;  // cut by the length word
  // The size is read from the length word: five bytes were copied, but with 3 stored there the
  // string is "Ali".
  EXPECT_EQ(OCIStringSize(c_.env, *name), 3u);
  // The null status is kept apart from the text, so filling in the bytes needs this separate step
  // to make the attribute count as present.
  SetInd(obj, "NAME", OCI_IND_NOTNULL);
  Attr(obj, "NAME", &st);
  EXPECT_EQ(st, OCI_IND_NOTNULL);

  // Embedded object attributes through the embedded instance.
  auto** street = static_cast<OCIString**>(Attr(home, "STREET", &st));
  // The slot inside HOME can be reached while HOME is still null; the embedded instance exists
  // regardless of its indicator.
  ASSERT_NE(street, nullptr);
  SetInd(obj, "HOME", OCI_IND_NOTNULL);
  // homeInd was fetched before the change and still shows it, so it points at the live indicator
  // and not at a snapshot.
  EXPECT_EQ(static_cast<OCIInd*>(homeInd)[0], OCI_IND_NOTNULL);

  // Collections: append copies, iterate, VARRAY limit, trim.
  auto** scores = static_cast<OCIColl**>(Attr(obj, "SCORES", &st));
  OCINumber n;
  const char* txt = "12.5";
  ASSERT_EQ(OCINumberFromText(c_.err, reinterpret_cast<const OraText*>(txt), 4, reinterpret_cast<const OraText*>("99.9"), 4, nullptr, 0, &n), OCI_SUCCESS);
  OCIInd nn = OCI_IND_NOTNULL, isnull = OCI_IND_NULL;
  // SCORES is a varray(3). The null element takes a place like the others, so the appends give
  // sizes 1, 2 and 3, and the fourth is refused with 22165.
  EXPECT_EQ(OCICollAppend(c_.env, c_.err, &n, &nn, *scores), OCI_SUCCESS);
  EXPECT_EQ(OCICollAppend(c_.env, c_.err, &n, &isnull, *scores), OCI_SUCCESS);
  EXPECT_EQ(OCICollAppend(c_.env, c_.err, &n, &nn, *scores), OCI_SUCCESS);
  EXPECT_EQ(OCICollAppend(c_.env, c_.err, &n, &nn, *scores), OCI_ERROR);
  EXPECT_EQ(LastCode(c_.err), 22165);
  OCIIter* it = nullptr;
  ASSERT_EQ(OCIIterCreate(c_.env, c_.err, *scores, &it), OCI_SUCCESS);
  int count = 0, nulls = 0;
  boolean eoc = 0;
  void* elem;
  void* eind;
  // Reaching the end is reported through eoc and not through an error, so both are tested before
  // the element is counted. With three elements the body runs three times and one indicator is
  // null.
  while (OCIIterNext(c_.env, c_.err, it, &elem, &eind, &eoc) == OCI_SUCCESS && !eoc) {
    ++count;
    nulls += *static_cast<OCIInd*>(eind) == OCI_IND_NULL;
  }
  EXPECT_EQ(count, 3);
  EXPECT_EQ(nulls, 1);
  OCIIterDelete(c_.env, c_.err, &it);
  // Trimming 4 from a collection of 3 fails and removes nothing, as the following trim of exactly
  // 3 shows by succeeding.
  EXPECT_EQ(OCICollTrim(c_.env, c_.err, 4, *scores), OCI_ERROR);
  EXPECT_EQ(OCICollTrim(c_.env, c_.err, 3, *scores), OCI_SUCCESS);
  // Starts at -1 so that a size call that wrote nothing could not pass for an empty collection.
  sb4 size = -1;
  OCICollSize(c_.env, c_.err, *scores, &size);
  EXPECT_EQ(size, 0);

  // RAW values: at most 65535 bytes.
  OCIRaw* raw = nullptr;
  std::string big(70000, 'x');
  EXPECT_EQ(OCIRawAssignBytes(c_.env, c_.err, reinterpret_cast<const ub1*>(big.data()), 70000, &raw), OCI_ERROR);
  // raw is still null here, so this call allocates the value; it is not part of obj and is not
  // released with it.
  ASSERT_EQ(OCIRawAssignBytes(c_.env, c_.err, reinterpret_cast<const ub1*>("a|b"), 3, &raw), OCI_SUCCESS);
  EXPECT_EQ(OCIRawSize(c_.env, raw), 3u);
  EXPECT_EQ(memcmp(OCIRawPtr(c_.env, raw), "a|b", 3), 0);
  EXPECT_EQ(OCIObjectFree(c_.env, c_.err, obj, OCI_OBJECTFREE_FORCE), OCI_SUCCESS);
  EXPECT_EQ(OCIObjectFree(c_.env, c_.err, obj, OCI_OBJECTFREE_FORCE), OCI_ERROR);  // twice
  // The bytes and the header are separate heap blocks. The bytes go first, because their address
  // is obtained through the header.
  free(OCIRawPtr(c_.env, raw));
  free(raw);
}

// A collection of collections takes the inner collection itself; anything
// else handed over as one (the address of a slot, an object, another
// collection type) is refused with an error, never followed.
TEST_F(OciTest, NestedCollectionsTakeOnlyACollectionOfTheirItemType) {
  // GRID is a varray(2) whose items are NUMS, so a NUMS instance is the one kind of value that
  // outer accepts.
  OCIType* grid = c_.Type("SCOTT", "GRID");
  OCIType* nums = c_.Type("SCOTT", "NUMS");
  ASSERT_NE(grid, nullptr);
  void* outer = nullptr;
  void* inner = nullptr;
  void* person = nullptr;
  ASSERT_EQ(OCIObjectNew(c_.env, c_.err, c_.svc, SQLT_NCO, grid, nullptr, OCI_DURATION_DEFAULT, 1, &outer), OCI_SUCCESS);
  ASSERT_EQ(OCIObjectNew(c_.env, c_.err, c_.svc, SQLT_NCO, nums, nullptr, OCI_DURATION_DEFAULT, 1, &inner), OCI_SUCCESS);
  ASSERT_EQ(OCIObjectNew(c_.env, c_.err, c_.svc, SQLT_NTY, person_, nullptr, OCI_DURATION_DEFAULT, 1, &person), OCI_SUCCESS);
  OCINumber n;
  ASSERT_EQ(OCINumberFromText(c_.err, reinterpret_cast<const OraText*>("7"), 1, reinterpret_cast<const OraText*>("9"), 1, nullptr, 0, &n), OCI_SUCCESS);
  OCIInd nn = OCI_IND_NOTNULL;
  ASSERT_EQ(OCICollAppend(c_.env, c_.err, &n, &nn, static_cast<OCIColl*>(inner)), OCI_SUCCESS);
  auto* outerColl = static_cast<OCIColl*>(outer);
  // The three wrong arguments are the address of the variable holding the collection, an object
  // that is no collection, and a collection of type GRID where NUMS is needed. All compile, since
  // the element parameter is untyped, so the check has to happen at run time.
  for (const void* wrong : {static_cast<const void*>(&inner), static_cast<const void*>(person), static_cast<const void*>(outer)}) {
    EXPECT_EQ(OCICollAppend(c_.env, c_.err, wrong, &nn, outerColl), OCI_ERROR);
    EXPECT_EQ(LastCode(c_.err), 22275);
  }
  ASSERT_EQ(OCICollAppend(c_.env, c_.err, inner, &nn, outerColl), OCI_SUCCESS) << LastError(c_.err);
  // The item is a copy: iterating gives the slot holding it.
  OCIIter* it = nullptr;
  ASSERT_EQ(OCIIterCreate(c_.env, c_.err, outerColl, &it), OCI_SUCCESS);
  void* elem = nullptr;
  void* eind = nullptr;
  // Starts as true, so the assertion after the call also fails if the iterator never sets the
  // flag.
  boolean eoc = 1;
  ASSERT_EQ(OCIIterNext(c_.env, c_.err, it, &elem, &eind, &eoc), OCI_SUCCESS);
  ASSERT_FALSE(eoc);
  // elem is the address of the item's slot, and the slot holds the collection pointer, hence the
  // extra dereference. An append takes the collection itself, while iteration hands back one level
  // more.
  OCIColl* copy = *static_cast<OCIColl**>(elem);
  EXPECT_NE(copy, inner);
  sb4 size = 0;
  EXPECT_EQ(OCICollSize(c_.env, c_.err, copy, &size), OCI_SUCCESS);
  // The copy has its own contents: it holds the one number that was appended to inner beforehand.
  EXPECT_EQ(size, 1);
  OCIIterDelete(c_.env, c_.err, &it);
  // Freeing outer releases its copy but leaves inner alone, so inner still needs its own free and
  // that free must succeed.
  for (void* p : {outer, inner, person}) EXPECT_EQ(OCIObjectFree(c_.env, c_.err, p, OCI_OBJECTFREE_FORCE), OCI_SUCCESS);
}

// One conversion there and back: in is parsed with inFmt, the number is printed with outFmt, and
// the result must equal text exactly.
struct NumCase {
  const char* in;
  const char* inFmt;
  const char* outFmt;
  const char* text;
};

TEST_F(OciTest, NumberTextsByFormatModel) {
  // FM drops padding and trailing zeros but keeps the decimal point of the model, so 5 under
  // FM999.99 prints as "5." and 0 as "0.". 1.005 under FM9.99 must give 1.01: halves round away
  // from zero on decimal digits, whereas a binary double holds slightly less than 1.005 and would
  // give 1.00. The 38-digit case likewise rules out passing through a double.
  const NumCase cases[] = {
      {"1234.5", "9999.9", "FM99999999.99", "1234.5"},
      {"-42", "S99", "FM99999", "-42"},
      {"5", "9", "FM999.99", "5."},
      {".5", ".9", "FM999.99", ".5"},
      {"0", "9", "FM999.99", "0."},
      {"1.005", "9.999", "FM9.99", "1.01"},
      {"+7", "S9", "FM9", "7"},
      {"12345678901234567890123456789012345678", "99999999999999999999999999999999999999",
       "FM99999999999999999999999999999999999999", "12345678901234567890123456789012345678"},
      {"-.25", "S.99", "FM9999999999999999999999999999.99999999999999999999999999999", "-.25"},
  };
  for (const auto& c : cases) {
    OCINumber n;
    ASSERT_EQ(OCINumberFromText(c_.err, reinterpret_cast<const OraText*>(c.in), static_cast<ub4>(strlen(c.in)),
                                reinterpret_cast<const OraText*>(c.inFmt), static_cast<ub4>(strlen(c.inFmt)), nullptr, 0, &n),
              OCI_SUCCESS)
        << c.in << " " << LastError(c_.err);
    OraText buf[100];
    // Goes in as the buffer's capacity and comes back as the length of the text, which is why the
    // string below is built from it and not from a terminator.
    ub4 size = sizeof buf;
    ASSERT_EQ(OCINumberToText(c_.err, &n, reinterpret_cast<const OraText*>(c.outFmt), static_cast<ub4>(strlen(c.outFmt)), nullptr, 0, &size, buf), OCI_SUCCESS) << c.in;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), c.text) << c.in << " with " << c.outFmt;
  }
  OCINumber n;
  // A value wider than its model is an error of the call, not text of '#'.
  ASSERT_EQ(OCINumberFromText(c_.err, reinterpret_cast<const OraText*>("123456"), 6,
                              reinterpret_cast<const OraText*>("999999"), 6, nullptr, 0, &n),
            OCI_SUCCESS);
  OraText wide[100];
  ub4 wideSize = sizeof wide;
  // 123456 has six integer digits and FM9999 has room for four.
  EXPECT_EQ(OCINumberToText(c_.err, &n, reinterpret_cast<const OraText*>("FM9999"), 6, nullptr, 0, &wideSize, wide),
            OCI_ERROR);
  EXPECT_EQ(LastCode(c_.err), 22065);
  // Here the format model itself is rejected, with 1481; in the next call the model is valid and
  // the text does not fit it.
  EXPECT_EQ(OCINumberFromText(c_.err, reinterpret_cast<const OraText*>("1E+5"), 4, reinterpret_cast<const OraText*>("9ES9"), 4, nullptr, 0, &n), OCI_ERROR);
  EXPECT_EQ(LastCode(c_.err), 1481);
  EXPECT_EQ(OCINumberFromText(c_.err, reinterpret_cast<const OraText*>("1x"), 2, reinterpret_cast<const OraText*>("99"), 2, nullptr, 0, &n), OCI_ERROR);
  // 0.0025 has no exact binary form, so exact equality after the round trip means the decimal
  // number kept enough digits to recover the same double.
  double d = 2.5e-3, back = 0;
  ASSERT_EQ(OCINumberFromReal(c_.err, &d, sizeof d, &n), OCI_SUCCESS);
  ASSERT_EQ(OCINumberToReal(c_.err, &n, sizeof back, &back), OCI_SUCCESS);
  EXPECT_EQ(back, d);
}

TEST_F(OciTest, DateTimestampAndIntervalTexts) {
  OCIDate dt;
  const char* fmt = "YYYY-MM-DD HH24:MI:SS";
  // The model has no time part, so the time becomes midnight and is printed below as 00:00:00.
  ASSERT_EQ(OCIDateFromText(c_.err, reinterpret_cast<const OraText*>("2007-03-01"), 10, reinterpret_cast<const OraText*>("YYYY-MM-DD"), 10, nullptr, 0, &dt), OCI_SUCCESS);
  OraText buf[64];
  ub4 size = 19;  // exactly the text: no room for a NUL is needed
  ASSERT_EQ(OCIDateToText(c_.err, &dt, reinterpret_cast<const OraText*>(fmt), static_cast<ub1>(strlen(fmt)), nullptr, 0, &size, buf), OCI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), "2007-03-01 00:00:00");
  // Ten bytes cannot hold the 19 characters of the text. The call fails; it does not deliver a
  // shortened date.
  size = 10;
  EXPECT_EQ(OCIDateToText(c_.err, &dt, reinterpret_cast<const OraText*>(fmt), static_cast<ub1>(strlen(fmt)), nullptr, 0, &size, buf), OCI_ERROR);
  // Covers a month given by name and a two-digit year, where 07 becomes 2007.
  ASSERT_EQ(OCIDateFromText(c_.err, reinterpret_cast<const OraText*>("01-MAR-07"), 9, reinterpret_cast<const OraText*>("DD-MON-YY"), 9, nullptr, 0, &dt), OCI_SUCCESS);
  EXPECT_EQ(dt.year, 2007);
  // The text matches the model but the day does not exist, so the fields are checked against the
  // calendar and not just for their form.
  EXPECT_EQ(OCIDateFromText(c_.err, reinterpret_cast<const OraText*>("2007-02-30"), 10, reinterpret_cast<const OraText*>("YYYY-MM-DD"), 10, nullptr, 0, &dt), OCI_ERROR);

  OCIDateTime* ts = nullptr;
  ASSERT_EQ(OCIDescriptorAlloc(c_.env, reinterpret_cast<void**>(&ts), OCI_DTYPE_TIMESTAMP_TZ, 0, nullptr), OCI_SUCCESS);
  const char* tzfmt = "YYYY-MM-DD HH24:MI:SS.FF TZR TZD";
  // The trailing blank belongs to the text: the model puts a space before TZD, and a zone given as
  // an offset has no abbreviation to follow it. Printing must reproduce that blank for the round
  // trip to match.
  const char* tztext = "2007-03-01 14:05:00.123456 -05:30 ";
  ASSERT_EQ(OCIDateTimeFromText(c_.env, c_.err, reinterpret_cast<const OraText*>(tztext), strlen(tztext), reinterpret_cast<const OraText*>(tzfmt), static_cast<ub1>(strlen(tzfmt)), nullptr, 0, ts), OCI_SUCCESS) << LastError(c_.err);
  size = sizeof buf;
  // The 6 asks for six fractional digits, matching .123456 in the input.
  ASSERT_EQ(OCIDateTimeToText(c_.env, c_.err, ts, reinterpret_cast<const OraText*>(tzfmt), static_cast<ub1>(strlen(tzfmt)), 6, nullptr, 0, &size, buf), OCI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), size), tztext);
  OCIDescriptorFree(ts, OCI_DTYPE_TIMESTAMP_TZ);

  OCIInterval* iv = nullptr;
  ASSERT_EQ(OCIDescriptorAlloc(c_.env, reinterpret_cast<void**>(&iv), OCI_DTYPE_INTERVAL_DS, 0, nullptr), OCI_SUCCESS);
  const char* ivtext = "-03 04:05:06.789";
  ASSERT_EQ(OCIIntervalFromText(c_.env, c_.err, reinterpret_cast<const OraText*>(ivtext), strlen(ivtext), iv), OCI_SUCCESS);
  size_t rl = 0;
  // Two digits for the days and three for the fraction of a second reproduce the input exactly,
  // including the leading zero of 03.
  ASSERT_EQ(OCIIntervalToText(c_.env, c_.err, iv, 2, 3, buf, sizeof buf, &rl), OCI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rl), ivtext);
  // Hours beyond 23 are refused and not carried into the day field.
  EXPECT_EQ(OCIIntervalFromText(c_.env, c_.err, reinterpret_cast<const OraText*>("+1 25:00:00"), 11, iv), OCI_ERROR);
  OCIDescriptorFree(iv, OCI_DTYPE_INTERVAL_DS);
  ASSERT_EQ(OCIDescriptorAlloc(c_.env, reinterpret_cast<void**>(&iv), OCI_DTYPE_INTERVAL_YM, 0, nullptr), OCI_SUCCESS);
  ASSERT_EQ(OCIIntervalFromText(c_.env, c_.err, reinterpret_cast<const OraText*>("+2-11"), 5, iv), OCI_SUCCESS);
  // With a leading precision of two the years are zero-padded, so +2-11 comes back as +02-11.
  ASSERT_EQ(OCIIntervalToText(c_.env, c_.err, iv, 2, 0, buf, sizeof buf, &rl), OCI_SUCCESS);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), rl), "+02-11");
  OCIDescriptorFree(iv, OCI_DTYPE_INTERVAL_YM);
}

// Selects the stored payload, optionally for update; returns the object.
void* Select(Conn& c, const char* msgid, bool forUpdate, OCIType* t, sword* rc) {
  // The row is fetched by the execute itself, which runs with one iteration, so the define calls
  // must come before it. Only the execute's status reaches the caller, through rc. The caller owns
  // the returned object and frees it with OCIObjectFree.
  OCIStmt* st = nullptr;
  OCIHandleAlloc(c.env, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
  std::string q = std::string("select user_data from SCOTT.QT where msgid='") + msgid + "'" +
                  (forUpdate ? " for update" : "");
  OCIStmtPrepare(st, c.err, reinterpret_cast<const OraText*>(q.c_str()), static_cast<ub4>(q.size()), OCI_NTV_SYNTAX, 0);
  OCIDefine* def = nullptr;
  // Starts null so that the fetch allocates the instance; without a matching row there is nothing
  // to return.
  void* obj = nullptr;
  void* ind = nullptr;
  // The plain define has no buffer, because the destination of an object column is supplied by the
  // object define that follows.
  OCIDefineByPos(st, &def, c.err, 1, nullptr, 0, SQLT_NTY, nullptr, nullptr, nullptr, 0);
  OCIDefineObject(def, c.err, t, &obj, nullptr, &ind, nullptr);
  *rc = OCIStmtExecute(c.svc, st, c.err, 1, 0, nullptr, nullptr, 0);
  // The object outlives the statement. So does a row lock taken by "for update", which belongs to
  // the transaction and lasts until commit or rollback.
  OCIHandleFree(st, OCI_HTYPE_STMT);
  return obj;
}

TEST_F(OciTest, LobsAreWrittenPiecewiseOnlyUnderRowLock) {
  void* obj = nullptr;
  ASSERT_EQ(OCIObjectNew(c_.env, c_.err, c_.svc, SQLT_NTY, person_, nullptr, OCI_DURATION_DEFAULT, 1, &obj), OCI_SUCCESS);
  // A message id is 32 hexadecimal digits, plus one byte for the terminating NUL.
  char msgid[33];
  ASSERT_EQ(ocisTestStorePayload(c_.svc, c_.err, "SCOTT.Q", person_, obj, nullptr, msgid), OCI_SUCCESS) << LastError(c_.err);
  // Ends the storing transaction, so the plain select below starts without any hold on the row.
  ASSERT_EQ(OCITransCommit(c_.svc, c_.err, 0), OCI_SUCCESS);
  OCIObjectFree(c_.env, c_.err, obj, OCI_OBJECTFREE_FORCE);

  sword rc;
  void* plain = Select(c_, msgid, false, person_, &rc);
  ASSERT_EQ(rc, OCI_SUCCESS) << LastError(c_.err);
  auto** lob = static_cast<OCILobLocator**>(Attr(plain, "NOTES"));
  ub4 amt = 0;
  char piece[] = "abc";
  // The row was selected without "for update", so the write fails with 22920, the code for a LOB
  // whose row is not locked.
  EXPECT_EQ(OCILobWrite(c_.svc, c_.err, *lob, &amt, 1, piece, 3, OCI_ONE_PIECE, nullptr, nullptr, 0, 1), OCI_ERROR);
  EXPECT_EQ(LastCode(c_.err), 22920);
  OCIObjectFree(c_.env, c_.err, plain, OCI_OBJECTFREE_FORCE);

  void* locked = Select(c_, msgid, true, person_, &rc);
  ASSERT_EQ(rc, OCI_SUCCESS) << LastError(c_.err);
  lob = static_cast<OCILobLocator**>(Attr(locked, "NOTES"));
  // The first piece fixes the starting position, 1, and OCI_NEED_DATA means the write is still
  // open. The later pieces pass 0 and continue where the previous one ended.
  EXPECT_EQ(OCILobWrite(c_.svc, c_.err, *lob, &amt, 1, piece, 3, OCI_FIRST_PIECE, nullptr, nullptr, 0, 1), OCI_NEED_DATA);
  char more[] = "dé";
  // The length counts bytes: d takes one and é takes two in UTF-8, which makes 3.
  EXPECT_EQ(OCILobWrite(c_.svc, c_.err, *lob, &amt, 0, more, 3, OCI_NEXT_PIECE, nullptr, nullptr, 0, 1), OCI_NEED_DATA);
  // The last piece is one byte, "a". Together the pieces are abc, dé and a: seven bytes but six
  // characters.
  EXPECT_EQ(OCILobWrite(c_.svc, c_.err, *lob, &amt, 0, piece, 1, OCI_LAST_PIECE, nullptr, nullptr, 0, 1), OCI_SUCCESS);
  ASSERT_EQ(OCITransCommit(c_.svc, c_.err, 0), OCI_SUCCESS);
  // The lock lapsed with the commit.
  EXPECT_EQ(OCILobWrite(c_.svc, c_.err, *lob, &amt, 1, piece, 3, OCI_ONE_PIECE, nullptr, nullptr, 0, 1), OCI_ERROR);
  OCIObjectFree(c_.env, c_.err, locked, OCI_OBJECTFREE_FORCE);

  // Another session sees the committed contents.
  Conn other;
  ASSERT_EQ(other.Open("ORCL", "SCOTT", "Tiger"), 0);
  void* seen = Select(other, msgid, false, person_, &rc);
  ASSERT_EQ(rc, OCI_SUCCESS) << LastError(other.err);
  lob = static_cast<OCILobLocator**>(Attr(seen, "NOTES"));
  ub4 len = 0;
  ASSERT_EQ(OCILobGetLength(other.svc, other.err, *lob, &len), OCI_SUCCESS);
  EXPECT_EQ(len, 6u);  // characters
  char buf[32];
  // Holds the capacity on the way in and the number of bytes read on the way out. That is 7 here,
  // against the length of 6 characters reported above.
  amt = sizeof buf;
  ASSERT_EQ(OCILobRead(other.svc, other.err, *lob, &amt, 1, buf, sizeof buf, nullptr, nullptr, 0, 1), OCI_SUCCESS);
  EXPECT_EQ(std::string(buf, amt), "abcdéa");
  OCIObjectFree(other.env, other.err, seen, OCI_OBJECTFREE_FORCE);

  // A rolled-back write leaves the committed contents.
  void* again = Select(c_, msgid, true, person_, &rc);
  lob = static_cast<OCILobLocator**>(Attr(again, "NOTES"));
  EXPECT_EQ(OCILobWrite(c_.svc, c_.err, *lob, &amt, 1, piece, 3, OCI_ONE_PIECE, nullptr, nullptr, 0, 1), OCI_SUCCESS);
  ASSERT_EQ(OCITransRollback(c_.svc, c_.err, 0), OCI_SUCCESS);
  // Cleared so that the 6 from the earlier length call cannot satisfy the check if this call
  // fails.
  len = 0;
  OCILobGetLength(c_.svc, c_.err, *lob, &len);
  EXPECT_EQ(len, 6u);
  OCIObjectFree(c_.env, c_.err, again, OCI_OBJECTFREE_FORCE);
  // An unknown message id selects no row.
  Select(c_, "0123456789ABCDEF0123456789ABCDEF", false, person_, &rc);
  // Because the execute also fetches, a missing row shows up as its return status, not in a
  // separate fetch.
  EXPECT_EQ(rc, OCI_NO_DATA);
}

TEST_F(OciTest, ProcessesShareTheStoreThroughItsLocks) {
  void* obj = nullptr;
  ASSERT_EQ(OCIObjectNew(c_.env, c_.err, c_.svc, SQLT_NTY, person_, nullptr, OCI_DURATION_DEFAULT, 1, &obj), OCI_SUCCESS);
  char first[33];
  ASSERT_EQ(ocisTestStorePayload(c_.svc, c_.err, "SCOTT.Q", person_, obj, nullptr, first), OCI_SUCCESS);
  ASSERT_EQ(OCITransCommit(c_.svc, c_.err, 0), OCI_SUCCESS);
  // This session locks the row; another process's enqueue waits for it.
  sword rc;
  void* locked = Select(c_, first, true, person_, &rc);
  ASSERT_EQ(rc, OCI_SUCCESS);
  // The other process is this test program again, running the child case.
  std::string out = dir_ / "child.msgid";
  // The child inherits this variable together with the declarations path set in SetUp. As it does
  // not use the fixture, it writes no declarations of its own and opens this test's store.
  setenv("QRX_OCI_CHILD_OUT", out.c_str(), 1);
  // /proc/self/exe is the running program on Linux. The DISABLED_ prefix keeps the child case out
  // of ordinary runs, so it has to be both named by the filter and enabled by the second flag.
  qrx::test::Process child({"/proc/self/exe", "--gtest_filter=OciChild.DISABLED_StoresOnePayload",
                            "--gtest_also_run_disabled_tests"});
  // Half a second for the child to start, log on and reach the lock. It must not have finished by
  // then, since the row is still locked here.
  usleep(500 * 1000);
  EXPECT_TRUE(child.running()) << "the other process did not wait for the lock";
  // Releases the lock and therefore has to come before Wait; the other way round, each process
  // would wait for the other.
  ASSERT_EQ(OCITransCommit(c_.svc, c_.err, 0), OCI_SUCCESS);
  const qrx::test::ProcessResult r = child.Wait();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  // The child writes this file after its commit, so an id read from it names a row that is already
  // committed.
  std::string id = qrx::test::ReadFile(out);
  ASSERT_EQ(id.size(), 32u);
  // Its commit is visible here.
  void* theirs = Select(c_, id.c_str(), false, person_, &rc);
  EXPECT_EQ(rc, OCI_SUCCESS) << LastError(c_.err);
  if (theirs) OCIObjectFree(c_.env, c_.err, theirs, OCI_OBJECTFREE_FORCE);
  OCIObjectFree(c_.env, c_.err, locked, OCI_OBJECTFREE_FORCE);
  OCIObjectFree(c_.env, c_.err, obj, OCI_OBJECTFREE_FORCE);
}

// Run by ProcessesShareTheStoreThroughItsLocks in a process of its own.
TEST(OciChild, DISABLED_StoresOnePayload) {
  // Set by the parent test; without it there is nowhere to report the message id, so the case
  // stops at once.
  const char* out = getenv("QRX_OCI_CHILD_OUT");
  ASSERT_NE(out, nullptr);
  Conn c;
  ASSERT_EQ(c.Open("ORCL", "SCOTT", "Tiger"), 0) << LastError(c.err);
  OCIType* t = nullptr;
  ASSERT_EQ(OCITypeByName(c.env, c.err, c.svc, reinterpret_cast<const OraText*>("SCOTT"), 5,
                          reinterpret_cast<const OraText*>("PERSON"), 6, nullptr, 0, 8, 0, &t), OCI_SUCCESS);
  void* o = nullptr;
  ASSERT_EQ(OCIObjectNew(c.env, c.err, c.svc, SQLT_NTY, t, nullptr, 8, 1, &o), OCI_SUCCESS);
  char id[33] = {0};
  // This is where the child is held up while the parent keeps its row locked.
  ASSERT_EQ(ocisTestStorePayload(c.svc, c.err, "SCOTT.Q", t, o, nullptr, id), OCI_SUCCESS) << LastError(c.err);
  // Has to precede writing the file, because the parent looks the row up as soon as it has the id.
  ASSERT_EQ(OCITransCommit(c.svc, c.err, 0), OCI_SUCCESS);
  OCIObjectFree(c.env, c.err, o, OCI_OBJECTFREE_FORCE);
  qrx::test::WriteFile(out, id);
}

TEST_F(OciTest, CatalogueDescribesTypesInPreOrder) {
  OCISTypeEntry* e = nullptr;
  int n = 0;
  // The lower-case name finds SCOTT.PERSON, so type names are matched without regard to case.
  ASSERT_EQ(ocisDescribeType(c_.svc, "scott.person", &e, &n), 0);
  std::string shape;
  // Flattens each entry to event, name, colon and type code, so one string comparison checks order
  // and nesting. A missing name contributes nothing.
  for (int i = 0; i < n; ++i) shape += std::to_string(e[i].event) + (e[i].name ? e[i].name : "") + ":" + std::to_string(e[i].sqlt) + " ";
  // Event 0 is a plain entry, 1 opens a nested type and 2 closes it. HOME thus encloses STREET and
  // ZIP, and SCORES encloses a single ITEM entry that stands for its elements.
  EXPECT_EQ(shape,
            "0NAME:1 0AGE:2 1HOME:108 0STREET:1 0ZIP:2 2HOME:0 1SCORES:122 0ITEM:2 2SCORES:0 "
            "0PHOTO:113 0NOTES:112 0BORN:12 0SEEN:188 0WAIT:190 ");
  // Counting from 0, entry 7 is the ITEM inside SCORES, and its 3 is the limit of varray(3). Entry
  // 2 is the one that opens HOME and carries the name of the embedded type.
  EXPECT_EQ(e[7].occurrences, 3u);
  EXPECT_STREQ(e[2].typeName, "SCOTT.ADDRESS");
  // The entries come as one heap block that the caller must free.
  free(e);
  EXPECT_EQ(ocisDescribeType(c_.svc, "SCOTT.NOPE", &e, &n), 4043);
}

// Runs a one-row dictionary query as the queue adapter does: values bound
// in order, four text columns. Returns the fetch status.
sword Dictionary(Conn& c, const char* sql, std::vector<std::string> binds, std::string out[4],
                 sb2 ind[4], sb4 size = 62) {
  // Each step runs only while rc is still a success, so the returned status is that of the first
  // call that failed and its details remain in c.err.
  OCIStmt* st = nullptr;
  OCIHandleAlloc(c.env, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr);
  sword rc = OCIStmtPrepare(st, c.err, reinterpret_cast<const OraText*>(sql), static_cast<ub4>(strlen(sql)), OCI_NTV_SYNTAX, 0);
  for (size_t i = 0; rc == OCI_SUCCESS && i < binds.size(); ++i) {
    OCIBind* b = nullptr;
    // Positions count from 1, and the length includes the NUL that SQLT_STR expects. binds is the
    // function's own copy, so the buffers stay valid until the execute reads them.
    rc = OCIBindByPos(st, &b, c.err, static_cast<ub4>(i + 1), binds[i].data(), static_cast<sb4>(binds[i].size() + 1), SQLT_STR, nullptr, nullptr, nullptr, 0, nullptr, 0);
  }
  // Zero iterations leave the fetching to OCIStmtFetch, so the columns can be defined after the
  // execute.
  if (rc == OCI_SUCCESS) rc = OCIStmtExecute(c.svc, st, c.err, 0, 0, nullptr, nullptr, 0);
  // The size argument is the length announced for each column and must not exceed these 64 bytes.
  char buf[4][64];
  for (int i = 0; rc == OCI_SUCCESS && i < 4; ++i) {
    OCIDefine* d = nullptr;
    rc = OCIDefineByPos(st, &d, c.err, static_cast<ub4>(i + 1), buf[i], size, SQLT_STR, &ind[i], nullptr, nullptr, 0);
  }
  if (rc == OCI_SUCCESS || rc == OCI_SUCCESS_WITH_INFO) {
    rc = OCIStmtFetch(st, c.err, 1, OCI_FETCH_NEXT, 0);
    // A truncated value still counts as a row, so the columns are copied for both statuses. An
    // indicator of -1 marks null, where the buffer holds nothing usable.
    if (rc == OCI_SUCCESS || rc == OCI_SUCCESS_WITH_INFO)
      for (int i = 0; i < 4; ++i) out[i] = ind[i] == -1 ? "<null>" : buf[i];
  }
  OCIHandleFree(st, OCI_HTYPE_STMT);
  return rc;
}

// :usr occurs twice and binding goes by position, so callers pass the user twice and then the
// queue name.
const char* kOwnQueue =
    "select t.type, t.object_type, upper(:usr) || '.' || q.name, upper(:usr) || '.' || q.queue_table"
    " from user_queue_tables t, user_queues q where t.queue_table = q.queue_table"
    " and q.queue_type = 'NORMAL_QUEUE' and q.name = :que";
// Takes the queue name as its single bind. The owner joins the tables as well, since a queue
// table's name is unique only within its owner.
const char* kAnyOwner =
    "select t.type, t.object_type, q.owner || '.' || q.name, q.owner || '.' || q.queue_table"
    " from sys.dba_queue_tables t, sys.dba_queues q where t.queue_table = q.queue_table"
    " and t.owner = q.owner and q.queue_type = 'NORMAL_QUEUE' and q.name = :que";

TEST_F(OciTest, DictionaryQueriesReadTheDeclaredQueues) {
  std::string out[4];
  sb2 ind[4];
  // The user is bound in lower case and the expected names are in upper case, so upper() in the
  // query is evaluated as well.
  ASSERT_EQ(Dictionary(c_, kOwnQueue, {"scott", "scott", "Q"}, out, ind), OCI_SUCCESS) << LastError(c_.err);
  EXPECT_EQ(out[0] + " " + out[1] + " " + out[2] + " " + out[3], "OBJECT SCOTT.PERSON SCOTT.Q SCOTT.QT");
  // Exception queues are not found by name; bound values are values only.
  EXPECT_EQ(Dictionary(c_, kOwnQueue, {"scott", "scott", "QX"}, out, ind), OCI_NO_DATA);
  // Pasted into the statement, this value would make the condition true and return a row; bound,
  // it is just a queue name that does not exist.
  EXPECT_EQ(Dictionary(c_, kOwnQueue, {"scott", "scott", "Q' or '1'='1"}, out, ind), OCI_NO_DATA);
  // The database-wide views need a user declared "dba".
  EXPECT_EQ(Dictionary(c_, kAnyOwner, {"RQ"}, out, ind), OCI_ERROR);
  EXPECT_EQ(LastCode(c_.err), 942);
  Conn sys;
  ASSERT_EQ(sys.Open("ORCL", "system", "manager"), 0);
  ASSERT_EQ(Dictionary(sys, kAnyOwner, {"RQ"}, out, ind), OCI_SUCCESS) << LastError(sys.err);
  // A raw payload has no object type, so the second column is null.
  EXPECT_EQ(out[0] + " " + out[1] + " " + out[2] + " " + out[3], "RAW <null> ADAMS.RQ ADAMS.RQT");
  // A value cut to its buffer is success with information.
  EXPECT_EQ(Dictionary(sys, kAnyOwner, {"RQ"}, out, ind, 5), OCI_SUCCESS_WITH_INFO);
  EXPECT_EQ(LastCode(sys.err), 1406);
  // A size of 5 leaves four characters and the NUL, so ADAMS.RQ is cut to ADAM. RAW, at three
  // characters, still fits.
  EXPECT_EQ(out[2], "ADAM");
  // Only the dictionary views can be read.
  EXPECT_EQ(Dictionary(c_, "select msgid, payload, queue, state from messages", {}, out, ind), OCI_ERROR);
  EXPECT_EQ(LastCode(c_.err), 942);
}

}  // namespace

namespace {

// Each reload frees the catalogue's types and makes new ones, often at the
// addresses the old ones had: a type's name handed out by a description is
// the name of this catalogue's type, never that of a type of an earlier one.
TEST(OciCatalogue, DescribedTypeNamesFollowAReload) {
  qrx::test::TempDir dir("ocicat");
  const std::string decl = dir / "db.decl";
  setenv("QRX_OCI_DECLARATIONS", decl.c_str(), 1);
  // The embedded type has another name in each round, so a name remembered from round 3 would read
  // PLACE3 in round 4 and fail the comparison.
  for (int round = 0; round < 20; ++round) {
    const std::string inner = "PLACE" + std::to_string(round);
    qrx::test::WriteFile(decl, "database ORCL store=orcl.sqlite default\nuser SCOTT Tiger\n"
                               "type SCOTT." + inner + " object STREET varchar2(40)\n"
                               "type SCOTT.OUTER object HOME " + inner + "\n");
    // Comes after the file is written and before the logon, so the session works with this round's
    // types.
    ocisTestReloadDeclarations();
    Conn c;
    ASSERT_EQ(c.Open("ORCL", "scott", "Tiger"), 0) << LastError(c.err);
    OCISTypeEntry* e = nullptr;
    int n = 0;
    ASSERT_EQ(ocisDescribeType(c.svc, "SCOTT.OUTER", &e, &n), 0);
    ASSERT_GE(n, 1);
    // The first entry opens HOME, the sole attribute of OUTER, and so carries the name of the
    // embedded type.
    EXPECT_STREQ(e[0].typeName, ("SCOTT." + inner).c_str()) << "round " << round;
    free(e);
  }
}

}  // namespace

namespace {

// A declaration file that does not load refuses every logon, and the refusal
// names the file, the line and what is wrong with it; comments and blank
// lines count as lines. Names are resolved after the whole file is read, so
// an undeclared type is named without a line.
TEST(OciCatalogue, AFaultyDeclarationNamesItsLineAndWhatIsWrong) {
  const char* kDb = "database ORCL store=orcl.sqlite default\n";
  // expected begins right after the file's path. Keywords are reported in upper case, while
  // options such as 'shared' keep their spelling. In the last case the unqualified ADDRESS is
  // reported under the schema of the type that uses it.
  const struct {
    std::string text, expected;
  } kCases[] = {
      {"user SCOTT Tiger\n", ":1: 'USER' before any database line"},
      {"# a comment\n\nbogus\n", ":3: 'BOGUS' before any database line"},
      {"database ORCL\n", ":1: a database needs a name and store=FILE"},
      {"database ORCL store=o.sqlite shared\n", ":1: unknown database option 'shared'"},
      {std::string(kDb) + "user\n", ":2: user needs a name"},
      {std::string(kDb) + "user SCOTT Tiger admin\n", ":2: unknown user option 'admin'"},
      {std::string(kDb) + "frobnicate SCOTT\n", ":2: unknown keyword 'FROBNICATE'"},
      {std::string(kDb) + "type POINT object X number\n", ":2: type names are SCHEMA.NAME"},
      {std::string(kDb) + "type SCOTT.P object\n", ":2: an object type needs attributes"},
      {std::string(kDb) + "type SCOTT.P object X\n", ":2: attribute 'X' has no type"},
      {std::string(kDb) + "type SCOTT.P object X number(3) extra\n", ":2: unexpected text in type"},
      {std::string(kDb) + "type SCOTT.V varray of number\n", ":2: varray needs a limit: varray(N)"},
      {std::string(kDb) + "type SCOTT.V table number\n", ":2: collections are declared 'of TYPE'"},
      {std::string(kDb) + "type SCOTT.V list of number\n", ":2: type kind must be object, varray(N) or table"},
      {std::string(kDb) + "queue_table SCOTT.QT\n", ":2: queue_table OWNER.NAME payload TYPE"},
      {std::string(kDb) + "queue SCOTT.Q table SCOTT.QT\n", ":2: queue OWNER.NAME queue_table OWNER.TABLE"},
      {std::string(kDb) + "type SCOTT.P object HOME ADDRESS\n", ": type SCOTT.ADDRESS is not declared"},
  };
  qrx::test::TempDir dir("ocicatbad");
  const std::string decl = dir / "db.decl";
  setenv("QRX_OCI_DECLARATIONS", decl.c_str(), 1);
  for (const auto& c : kCases) {
    qrx::test::WriteFile(decl, c.text);
    ocisTestReloadDeclarations();
    Conn conn;
    // The refusal has the same code as an unknown connect string, so the message text is what
    // identifies the fault. Cases that declare no user also end here and not with 1017, because
    // loading fails before any logon is checked.
    EXPECT_EQ(conn.Open("ORCL", "scott", "Tiger"), 12154) << c.text;
    // The path and the expected text are searched for as one piece, which ties the line number to
    // this file and allows other wording around it.
    EXPECT_NE(LastError(conn.err).find(decl + c.expected), std::string::npos)
        << c.text << " gave " << LastError(conn.err);
  }
  // The same file with the faults mended loads.
  qrx::test::WriteFile(decl, std::string(kDb) + "user SCOTT Tiger\n");
  ocisTestReloadDeclarations();
  Conn conn;
  // Success after all the failed loads shows that a reload starts afresh and that no earlier error
  // sticks.
  EXPECT_EQ(conn.Open("ORCL", "scott", "Tiger"), 0) << LastError(conn.err);
}

}  // namespace
