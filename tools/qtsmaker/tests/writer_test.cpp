// The script writer on synthetic column lists: name rules, unique names,
// the syntax line of every type class, date masks, the sized and complex
// parts, and the fixed-layout refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/testenv.h"
#include "tools/qtsmaker/datemask.h"
#include "tools/qtsmaker/dbqts.h"
#include "tools/qtsmaker/tests/script_check.h"

namespace {

char* Heap(const char* text, size_t size) {
  char* p = static_cast<char*>(std::calloc(1, size));
  std::snprintf(p, size, "%s", text);
  return p;
}

// A list built column by column; released with the library's own call.
class Columns {
 public:
  ~Columns() { FreeColumnDefs(head_); }
  Column_Def& Add(const char* name, uint32_t cls, uint32_t length = 0, const char* dbms = "SQLite") {
    auto* c = static_cast<Column_Def*>(std::calloc(1, sizeof(Column_Def)));
    c->name = Heap(name, DBU_NAME_CAPACITY);
    c->dbmsName = Heap(dbms, 64);
    c->typeClass = cls;
    c->length = c->displaySize = length;
    c->scale = -1;
    c->nullable = 1;
    *tail_ = c;
    tail_ = &c->next;
    return *c;
  }
  Column_Def* head() { return head_; }
  std::vector<std::string> Names() {
    std::vector<std::string> v;
    for (Column_Def* c = head_; c; c = c->next) v.push_back(c->name);
    return v;
  }

 private:
  Column_Def* head_ = nullptr;
  Column_Def** tail_ = &head_;
};

class QtsWriterTest : public ::testing::Test {
 protected:
  std::string Write(Columns& cols, int kind = QTS_KIND_TABLE, int word = 0x42,
                    const char* type = "ORDERS", int expect = 0) {
    std::string path = tmp_ / "t.qts";
    EXPECT_EQ(BuildDBTreeScript(type, cols.head(), path.c_str(), "t.qtt", kind, word), expect);
    std::string s = qrx::test::ReadFile(path);
    if (expect == 0)
      for (const std::string& p : qtstest::CheckScript(s)) ADD_FAILURE() << p << "\n" << s;
    return s;
  }
  static bool Has(const std::string& s, const std::string& line) {
    return s.find(line + "\r\n") != std::string::npos;
  }
  qrx::test::TempDir tmp_{"qtswriter"};
};

TEST(QtsNameRules, ValidForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"1ST", "#1ST"},         {"ORDER DATE", "ORDER_DATE"}, {" LEAD", "#_LEAD"},
      {"A-B", "A_B"},          {"A.B", "A#B"},               {"ok~#%\\?'_", "ok~#%\\?'_"},
      {"caf\xc3\xa9", "caf##"}, {"", "#"},                   {"-X", "#_X"},
  };
  for (const auto& [in, out] : cases) {
    char name[DBU_NAME_CAPACITY] = {};
    std::snprintf(name, sizeof name, "%s", in);
    MakeNameValid(name, 0);
    EXPECT_STREQ(name, out) << in;
  }
  char longName[DBU_NAME_CAPACITY] = {};
  std::memset(longName, 'N', 256);
  MakeNameValid(longName, 0);
  EXPECT_EQ(std::strlen(longName), 255u);
}

TEST(QtsNameRules, UniqueForms) {
  const std::vector<std::pair<std::vector<const char*>, std::vector<std::string>>> cases = {
      {{"ID", "ID", "ID"}, {"ID_1", "ID_2", "ID_3"}},
      {{"A B", "A-B", "A.B"}, {"A_B_1", "A_B_2", "A#B"}},
      // A later column already bears A_2: the duplicate skips to A_3.
      {{"A", "A", "A_2"}, {"A_1", "A_3", "A_2"}},
      // A_1 is taken, so the first A keeps its name.
      {{"A", "A_1", "A"}, {"A", "A_1", "A_2"}},
      {{"X", "Y"}, {"X", "Y"}},
  };
  for (const auto& [in, out] : cases) {
    Columns cols;
    for (const char* n : in) cols.Add(n, 0, 1);
    MakeColumnNamesValid(cols.head(), 0, "T");
    MakeColumnNamesUnique(cols.head());
    EXPECT_EQ(cols.Names(), out);
  }
}

TEST(QtsNameRules, UniqueSuffixOnLongestNames) {
  Columns cols;
  std::string n(255, 'L');
  for (int i = 0; i < 12; ++i) cols.Add(n.c_str(), 0, 1);
  MakeColumnNamesUnique(cols.head());
  std::vector<std::string> names = cols.Names();
  EXPECT_EQ(names.front(), n + "_1");
  EXPECT_EQ(names.back(), n + "_12");
}

TEST(QtsNameRules, ReleasesInTreePath) {
  char out[64];
  AddReleasesToFileName("a,b]c;d{e}f", out, sizeof out);
  EXPECT_STREQ(out, "a\\,b\\]c\\;d\\{e\\}f");
  AddReleasesToFileName("ab,cd", out, 4);  // never splits an escape pair
  EXPECT_STREQ(out, "ab");
}

// Sets LC_ALL for one scope and restores the old value.
class LocaleScope {
 public:
  explicit LocaleScope(const char* locale) {
    const char* old = std::getenv("LC_ALL");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("LC_ALL", locale, 1);
  }
  ~LocaleScope() {
    if (had_)
      setenv("LC_ALL", old_.c_str(), 1);
    else
      unsetenv("LC_ALL");
  }

 private:
  bool had_ = false;
  std::string old_;
};

// Names and the tree path go to UTF-8 by the locale's code set. Where the
// conversion fails (a code set nobody knows, bytes invalid in it) they keep
// their own bytes instead of becoming empty.
TEST_F(QtsWriterTest, NamesAndTreePathByTheLocale) {
  const struct {
    const char* locale;
    const char* tree;
    const char* expect;
  } cases[] = {
      {"C", "caf\xe9,{1}.qtt", "caf\xc3\xa9\\,\\{1\\}.qtt"},
      {"de_DE.ISO-8859-1", "caf\xe9.qtt", "caf\xc3\xa9.qtt"},
      {"en_US.UTF-8", "caf\xc3\xa9.qtt", "caf\xc3\xa9.qtt"},
      {"en_US.UTF-8", "caf\xe9.qtt", "caf\xe9.qtt"},
      {"xx_XX.NO-SUCH-CODESET", "t,{1}.qtt", "t\\,\\{1\\}.qtt"},
  };
  for (const auto& c : cases) {
    LocaleScope locale(c.locale);
    char name[DBU_NAME_CAPACITY] = "1ST DAY";
    MakeNameValid(name, 0);
    EXPECT_STREQ(name, "#1ST_DAY") << c.locale;
    Columns cols;
    cols.Add("A", 0, 1);
    std::string path = tmp_ / "t.qts";
    ASSERT_EQ(BuildDBTreeScript("T", cols.head(), path.c_str(), c.tree, 0, 0x42), 0);
    EXPECT_TRUE(Has(qrx::test::ReadFile(path),
                    std::string("<NEWTREE>") + c.expect + ",[<ROOT>Data,DEFAULT,DELETE]"))
        << c.locale << " " << c.tree;
  }
}

TEST_F(QtsWriterTest, DelimitedTableOfTheExample) {
  Columns cols;
  Column_Def& id = cols.Add("ID", 1, 10);
  id.nullable = 0;
  cols.Add("NAME", 0, 20);
  std::string s = Write(cols);
  const char* lines[] = {
      "<PI>UTF-8,ANALYZE\r\n\r\n",
      "<NEWTREE>t.qtt,[<ROOT>Data,DEFAULT,DELETE]",
      "<CATEGORY>Data,ORDERS\r\n<ITEM>ORDERS Data,Column\r\n<PROPAGATE>Column ORDERS "
      "Data,DELETESUBTYPES",
      "<ITEM>Column ORDERS Data,ID\r\n<CharNumber>[<CharInt>{L-1####10},,[<TotalDigits>1,10],"
      "[<PadNumber>0,[<PaddedToFixedSize>11],RIGHT,FIXEDGROUP,AFTER]]",
      "<ITEM>Column ORDERS Data,NAME\r\n<CharTextWestern>[<SIZE>0,20],[<Western>],[<PadText><SP>,"
      "[<PaddedToFixedSize>20],LEFT,FIXEDGROUP]",
      "<GROUP>ORDERS Data,Row,DEFAULT,,,[<TypeSyntax>,[<TERMINATOR>[<Literal>[<Western>NATIVE],"
      "<CR><LF>,NO]],[<RELEASE>[<OneByteLiteral>!]]]\r\n<Sequence>NO,[<Explicit>[<Delimited>"
      "[<DelimiterLiteral>[<Western>NATIVE],|]],PLACES]\r\n<SequenceComponent>ID Column,"
      "[<Range>0,1]\r\n<SequenceComponent>NAME Column,[<Range>0,1]",
      "<GROUP>ORDERS Data,DBTable\r\n<Sequence>NO,[<Implicit>]\r\n<SequenceComponent>Row,"
      "[<Range>0,S]",
  };
  for (const char* l : lines) EXPECT_TRUE(Has(s, l)) << l << "\n" << s;
  EXPECT_EQ(s.find("SizedGroup"), std::string::npos);
  EXPECT_EQ(s.find("ADT"), std::string::npos);
  EXPECT_EQ(s.rfind("<PI>", 0), 0u);
}

TEST_F(QtsWriterTest, FixedLayoutAndProcedureWords) {
  Columns cols;
  cols.Add("ID", 1, 10);
  cols.Add("N", 11, 4);
  std::string s = Write(cols, QTS_KIND_PROCEDURE, 0x46, "P1");
  EXPECT_TRUE(Has(s, "<GROUP>P1 Data,ProcedureCall,,,,[<TypeSyntax>,[<TERMINATOR>[<Literal>"
                     "[<Western>NATIVE],<CR><LF>,NO]]]\r\n<Sequence>NO,[<Explicit>[<Fixed>],PLACES]"));
  EXPECT_TRUE(Has(s, "<SequenceComponent>ID Argument,[<Range>1,1]"));
  // A binary number in the fixed layout is a plain component, no sized part.
  EXPECT_TRUE(Has(s, "<SequenceComponent>N Argument,[<Range>1,1]"));
  EXPECT_EQ(s.find("SizedGroup"), std::string::npos);
  EXPECT_TRUE(Has(s, "<GROUP>P1 Data,DBProcedure"));
  EXPECT_TRUE(Has(s, "<SequenceComponent>ProcedureCall,[<Range>0,S]"));
}

TEST_F(QtsWriterTest, SyntaxLineOfEveryTypeClass) {
  struct Case {
    uint32_t cls, length;
    const char* line;
  };
  const Case cases[] = {
      {4, 4, "<BinaryNumber>[<BinFloat>4]"},
      {5, 8, "<BinaryNumber>[<BinFloat>8]"},
      {9, 1, "<BinaryNumber>[<BinInt>1,YES,NATIVE]"},
      {10, 2, "<BinaryNumber>[<BinInt>2,YES,NATIVE]"},
      {11, 4, "<BinaryNumber>[<BinInt>4,YES,NATIVE]"},
      {3, 0, "<CharTextWestern>[<SIZE>0,0],[<Western>],"},
      {2, 70000, "<CharTextWestern>[<SIZE>0,0],[<Western>],"},
      {13, 12, "<CharTextWestern>[<SIZE>0,12],[<Western>],[<PadText><SP>,[<PaddedToFixedSize>12],"
               "LEFT,FIXEDGROUP]"},
      {7, 16, "<BinaryText>[<SIZE>16,16]"},
      {7, 70000, "<BinaryText>[<SIZE>0,0]"},
  };
  for (const Case& c : cases) {
    Columns cols;
    // The library flags binary numbers as sized, as the script needs.
    cols.Add("C", c.cls, c.length).sized = c.cls == 4 || c.cls == 5 || (c.cls >= 9 && c.cls <= 11);
    std::string s = Write(cols);
    EXPECT_TRUE(Has(s, std::string("<ITEM>Column ORDERS Data,C\r\n") + c.line))
        << c.cls << "\n" << s;
  }
  Columns wide;
  wide.Add("W", 3, 10).charsetCode = 9;
  EXPECT_TRUE(Has(Write(wide), "<CharTextWestern>[<SIZE>0,10],[<Western>UNICODE_LITTLEENDIAN],"
                               "[<PadText><SP>,[<PaddedToFixedSize>10],LEFT,FIXEDGROUP]"));
}

TEST_F(QtsWriterTest, DecimalsAndTheDecimalSeparator) {
  Columns cols;
  Column_Def& a = cols.Add("A", 6, 12);
  a.precision = 10;
  a.scale = 2;
  Column_Def& b = cols.Add("B", 8, 5);
  b.precision = 3;
  b.scale = 5;  // more decimals than digits: none before the separator
  Column_Def& c = cols.Add("C", 6, 40);
  c.precision = 38;
  std::string s = Write(cols);
  EXPECT_TRUE(Has(s, "<CharNumber>[<Decimal>{L-####8['.'##2]},,,[<TotalDigits>0,10],[<PadNumber>0,"
                     "[<PaddedToFixedSize>12],RIGHT,FIXEDGROUP,AFTER]]"));
  EXPECT_TRUE(Has(s, "<CharNumber>[<Decimal>{L-####0['.'##5]},,,[<TotalDigits>0,3],[<PadNumber>0,"
                     "[<PaddedToFixedSize>5],RIGHT,FIXEDGROUP,AFTER]]"));
  EXPECT_TRUE(Has(s, "<CharNumber>[<Decimal>{L-####38['.'##]},,,[<TotalDigits>0,38],[<PadNumber>0,"
                     "[<PaddedToFixedSize>40],RIGHT,FIXEDGROUP,AFTER]]"));

  setenv("NLS_NUMERIC_CHARACTERS", ",.", 1);
  Columns ora;
  ora.Add("A", 6, 12, "Oracle Database").precision = 10;
  ora.head()->scale = 2;
  EXPECT_NE(Write(ora).find("{L-####8[','##2]}"), std::string::npos);
  Columns other;
  other.Add("A", 6, 12, "SQLite").precision = 10;
  other.head()->scale = 2;
  EXPECT_NE(Write(other).find("{L-####8['.'##2]}"), std::string::npos);
  unsetenv("NLS_NUMERIC_CHARACTERS");
}

TEST(QtsDateMasks, Rules) {
  struct Case {
    uint32_t precision, length;
    int16_t scale;
    bool pelgrin, sqlServer;
    const char* mask;
    int size;
    bool postgres = false;
  };
  const Case cases[] = {
      {0, 4, 0, false, false, "{CCYY}", 4},
      {0, 7, -1, false, false, "{CCYY-MM}", 7},
      {0, 8, 0, false, false, "{HH24:MM:SS}", 8},
      {0, 9, 0, false, false, "{DD-MON-YY}", 9},
      {0, 12, 3, false, false, "{HH24:MM:SS.3-3}", 12},
      {0, 15, 2, true, false, "{HH24:MM:SS.2-2}", 11},
      {10, 99, 0, false, false, "{CCYY-MM-DD}", 10},
      {0, 13, 0, false, false, "{CCYY-MM-DD}[ {HH24}\\]", 13},
      {0, 13, 0, true, false, "{CCYY-MM-DD} {HH24}", 13},
      {0, 16, 0, false, false, "{CCYY-MM-DD}[ {HH24:MM}\\]", 16},
      {0, 16, 0, false, true, "{CCYY-MM-DD}[ {HH24:MM[:SS[.3-3\\]\\]}\\]", 23},
      {0, 16, 0, true, true, "{CCYY-MM-DD} {HH24:MM}", 16},
      {0, 19, 0, false, false, "{CCYY-MM-DD}[ {HH24:MM[:SS\\]}\\]", 19},
      {0, 19, 0, true, false, "{CCYY-MM-DD} {HH24:MM:SS}", 19},
      {0, 23, 0, false, false, "{CCYY-MM-DD}[ {HH24:MM[:SS[.3-3\\]\\]}\\]", 23},
      {0, 26, 6, true, false, "{CCYY-MM-DD} {HH24:MM:SS.6-6}", 26},
      {0, 35, 0, false, false, "{CCYY-MM-DD}[ {[HH24:MM:SS}\\]", 19},
      {0, 0, 0, false, false, "{CCYY-MM-DD}[ {[HH24:MM:SS}\\]", 19},
      {0, 20, 0, false, false, "", 20},
      {0, 11, 0, false, false, "", 11},
      {0, 15, 6, false, false, "{HH24:MM:SS[.0-6\\]}", 15, true},
      {0, 11, 2, false, false, "{HH24:MM:SS[.0-2\\]}", 11, true},
      {0, 8, 0, false, false, "{HH24:MM:SS}", 8, true},
      {0, 26, 6, false, false, "{CCYY-MM-DD}[ {HH24:MM[:SS[.0-6\\]\\]}\\]", 26, true},
      {0, 19, 0, false, false, "{CCYY-MM-DD}[ {HH24:MM[:SS\\]}\\]", 19, true},
  };
  for (const Case& c : cases) {
    DateMask m = ChooseDateMask(c.precision, c.length, c.scale, {c.pelgrin, c.sqlServer, c.postgres});
    EXPECT_EQ(m.mask, c.mask) << c.length << "/" << c.scale;
    EXPECT_EQ(m.size, c.size) << c.length << "/" << c.scale;
  }
}

TEST_F(QtsWriterTest, DateColumnsWithAndWithoutMask) {
  Columns cols;
  cols.Add("D", 12, 10);
  cols.Add("T", 12, 23, "Microsoft SQL Server");
  cols.Add("ODD", 12, 11);
  std::string s = Write(cols);
  EXPECT_TRUE(Has(s, "<CharDatetime>[<Western>],{CCYY-MM-DD},[<PadText><SP>,[<PaddedToFixedSize>10],"
                     "LEFT,FIXEDGROUP]"));
  EXPECT_TRUE(Has(s, "<CharDatetime>[<Western>],{CCYY-MM-DD}[ {HH24:MM[:SS[.3-3\\]\\]}\\],"
                     "[<PadText><SP>,[<PaddedToFixedSize>23],LEFT,FIXEDGROUP]"));
  EXPECT_TRUE(Has(s, "<ITEM>Column ORDERS Data,ODD\r\n<CharTextWestern>[<SIZE>0,11],[<Western>],"
                     "[<PadText><SP>,[<PaddedToFixedSize>11],LEFT,FIXEDGROUP]"));
}

TEST_F(QtsWriterTest, SizedPartFollowsTheLibraryFlag) {
  Columns cols;
  cols.Add("I", 11, 4).sized = 1;
  Column_Def& blob = cols.Add("B", 7, 0);
  blob.sized = blob.sizedItem = 1;  // variable length
  cols.Add("FIX", 7, 8);            // fixed binary: neither flag nor mark
  std::string s = Write(cols);
  EXPECT_TRUE(Has(s, "<CATEGORY>ORDERS Data,SizedGroup\r\n<ITEM>SizedGroup ORDERS Data,Sizeof\r\n"
                     "<CharNumber>[<CharInt>{0####12}]"));
  for (const char* n : {"I", "B"})
    EXPECT_TRUE(Has(s, std::string("<GROUP>SizedGroup ORDERS Data,") + n +
                           "\r\n<Sequence>NO,[<Explicit>[<Delimited>[<DelimiterLiteral>"
                           "[<Western>NATIVE],|]],PLACES]\r\n<SequenceComponent>Sizeof,"
                           "[<Range>1,1],,,EXCLUDESELF\r\n<SequenceComponent>" + n +
                           " Column,[<Range>0,1]"));
  EXPECT_TRUE(Has(s, "<SequenceComponent>I SizedGroup,[<Range>0,1]"));
  EXPECT_TRUE(Has(s, "<SequenceComponent>B SizedGroup,[<Range>0,1]"));
  EXPECT_TRUE(Has(s, "<BinaryText>[<SIZE>0,0]"));
  EXPECT_TRUE(Has(s, "<BinaryText>[<SIZE>8,8]"));
  EXPECT_TRUE(Has(s, "<SequenceComponent>FIX Column,[<Range>0,1]"));
  EXPECT_EQ(s.find("<GROUP>SizedGroup ORDERS Data,FIX"), std::string::npos);
}

TEST_F(QtsWriterTest, ComplexPartForNestedObjects) {
  Columns cols;
  cols.Add("ID", 1, 10);
  cols.Add("HOME", 0).structFlags = DBU_COMPLEX_BEGIN;
  cols.Add("STREET", 0, 30).structFlags = DBU_TYPE_MEMBER;
  Column_Def& geo = cols.Add("GEO", 0);
  geo.structFlags = DBU_COMPLEX_BEGIN | DBU_TYPE_MEMBER;
  geo.occurrences = 2147483647u;
  Column_Def& lat = cols.Add("LAT", 5, 8);
  lat.structFlags = DBU_TYPE_MEMBER;
  lat.sized = 1;
  cols.Add("", 0).structFlags = DBU_COMPLEX_END | DBU_TYPE_MEMBER;
  cols.Add("ZIP", 1, 5).structFlags = DBU_TYPE_MEMBER;
  cols.Add("", 0).structFlags = DBU_COMPLEX_END;
  cols.Add("OK", 1, 1);
  std::string s = Write(cols);
  const std::string adtSyntax =
      ",,,,[<TypeSyntax>[<INITIATOR>[<Literal>[<Western>NATIVE],\\[,NO]],[<TERMINATOR>[<Literal>"
      "[<Western>NATIVE],\\],NO]],[<RELEASE>[<OneByteLiteral>!]]]";
  EXPECT_TRUE(Has(s, "<CATEGORY>ORDERS Data,ADT" + adtSyntax));
  EXPECT_TRUE(Has(s, "<GROUP>ADT ORDERS Data,HOME" + adtSyntax +
                         "\r\n<Sequence>NO,[<Explicit>[<Delimited>[<DelimiterLiteral>[<Western>"
                         "NATIVE],|]],PLACES]\r\n<SequenceComponent>STREET Column,[<Range>0,1]\r\n"
                         "<SequenceComponent>GEO,[<Range>0,0]\r\n<SequenceComponent>ZIP Column,"
                         "[<Range>0,1]"));
  EXPECT_TRUE(Has(s, "<GROUP>ADT ORDERS Data,GEO" + adtSyntax +
                         "\r\n<Sequence>NO,[<Explicit>[<Delimited>[<DelimiterLiteral>[<Western>"
                         "NATIVE],|]],PLACES]\r\n<SequenceComponent>LAT SizedGroup,[<Range>0,1]"));
  EXPECT_TRUE(Has(s, "<SequenceComponent>ID Column,[<Range>0,1]\r\n<SequenceComponent>HOME ADT,"
                     "[<Range>0,1]\r\n<SequenceComponent>OK Column,[<Range>0,1]\r\n<GROUP>ORDERS Data,DBTable"));
  EXPECT_EQ(s.find("<ITEM>Column ORDERS Data,HOME"), std::string::npos);
}

TEST_F(QtsWriterTest, FixedLayoutRefusalsLeaveNoFile) {
  Columns blob;
  Column_Def& b = blob.Add("B", 7, 0);
  b.sized = b.sizedItem = 1;
  Write(blob, QTS_KIND_TABLE, 0x46, "T", QTS_FIXED_VARIABLE_BINARY);
  EXPECT_FALSE(qrx::test::FileExists(tmp_ / "t.qts"));

  Columns obj;
  obj.Add("O", 0).structFlags = DBU_COMPLEX_BEGIN;
  obj.Add("", 0).structFlags = DBU_COMPLEX_END;
  // An older script at the path stays as it was.
  qrx::test::WriteFile(tmp_ / "t.qts", "older");
  Write(obj, QTS_KIND_TABLE, 0x46, "T", QTS_FIXED_COMPLEX);
  EXPECT_EQ(qrx::test::ReadFile(tmp_ / "t.qts"), "older");
}

TEST_F(QtsWriterTest, ScriptCannotBeCreated) {
  Columns cols;
  cols.Add("A", 0, 1);
  std::string path = tmp_ / "missing/t.qts";
  EXPECT_EQ(BuildDBTreeScript("T", cols.head(), path.c_str(), "t.qtt", 0, 0x42), QTS_CANNOT_CREATE);
}

// A script is put in place whole: a write cut short, by a failed write or
// by the end of the program in the middle of it, leaves the older script at
// the path exactly as it was. A file-size limit of the child that writes
// cuts the write after its first bytes.
TEST_F(QtsWriterTest, AWriteCutShortLeavesTheOlderScriptWhole) {
  Columns cols;
  for (int i = 0; i < 40; ++i) cols.Add(("C" + std::to_string(i)).c_str(), 0, 10);
  const std::string path = tmp_ / "t.qts";
  const struct {
    const char* what;
    bool killed;
  } cases[] = {{"the write fails", false}, {"the program ends in the middle of the write", true}};
  for (const auto& c : cases) {
    qrx::test::WriteFile(path, "older");
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      (void)signal(SIGXFSZ, c.killed ? SIG_DFL : SIG_IGN);
      const rlimit limit{256, 256};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
      _exit(BuildDBTreeScript("T", cols.head(), path.c_str(), "t.qtt", 0, 0x42) == QTS_WRITE_FAILED ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (c.killed)
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << c.what << ": " << status;
    else
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.what << ": " << status;
    EXPECT_EQ(qrx::test::ReadFile(path), "older") << c.what;
  }
}

TEST_F(QtsWriterTest, LongTreePathIsEscapedWhole) {
  Columns cols;
  cols.Add("A", 0, 1);
  std::string tree(600, 'p');
  tree += ",{x}.qtt";
  std::string path = tmp_ / "t.qts";
  ASSERT_EQ(BuildDBTreeScript("T", cols.head(), path.c_str(), tree.c_str(), 0, 0x42), 0);
  EXPECT_TRUE(Has(qrx::test::ReadFile(path), "<NEWTREE>" + std::string(600, 'p') +
                                                 "\\,\\{x\\}.qtt,[<ROOT>Data,DEFAULT,DELETE]"));
}

}  // namespace
