// The query-file readers on files written by the tests: the four forms give
// the same model and blocks, with the documented connection sources; the
// shared operations; edge cases of each form; and hostile input (lengths
// beyond the file, over-long fields, DTDs and remote schemas).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/testenv.h"
#include "platform/qdq/blocks.h"
#include "tests/support/qdq/binary_writer.h"
#include "tests/support/qdq/fixtures.h"

namespace {

using qrx::test::ReadFile;
using qrx::test::WriteFile;

// GoogleTest builds a new fixture object for each test, so each test writes its files into its own
// temporary directory. The XML support, by contrast, is set up once for the whole suite.
class QdqTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_EQ(initializeQDQXML(), 0); }
  static void TearDownTestSuite() { uninitializeQDQXML(); }
  // The schema is copied into a private home directory and QRX_HOME_DIR is pointed there before
  // the test body runs, because the XML reader checks documents against the configured schema. The
  // variable belongs to the process, so this must be repeated for each test's new directory.
  void SetUp() override {
    qrx::test::MakeDirs(tmp_ / "home/src");
    WriteFile(tmp_ / "home/src/qdq.xsd", ReadFile(std::string(QDQ_SOURCE_DIR) + "/qdq.xsd"));
    setenv("QRX_HOME_DIR", (tmp_ / "home").c_str(), 1);
  }
  std::string Write(const std::string& name, const std::string& bytes) {
    WriteFile(tmp_ / name, bytes);
    return tmp_ / name;
  }
  // Every fixture form, by file path.
  std::vector<std::string> Forms(const qdqtest::Fixture& f = {}) {
    // Some tests look for "binary" in the path to relax their checks for that form. Renaming the
    // file would quietly bring those checks back, and the same word in the temporary directory's
    // prefix would drop them for the other forms too.
    return {Write("f.xml.qdq", qdqtest::XmlForm(f)), Write("f.tagged.qdq", qdqtest::TaggedForm(f)),
            Write("f.keyword.qdq", qdqtest::KeywordForm(f)),
            Write("f.binary.qdq", qdqtest::BinaryForm(f))};
  }
  qrx::test::TempDir tmp_{"qdq"};
};

// All lists of one file, released at the end.
struct Model : qdq::ModelLists {
  // The result is stored instead of asserted, so the same helper serves tests that expect an error
  // code. A test that goes on to read the lists has to check rc first.
  int rc = 0;
  // The short names are references to the inherited list heads. They are bound before the
  // constructor body runs and so show whatever BuildDBQueryList stores there.
  DBQuery*& q = queries;
  DBDefinition*& d = databases;
  KeyEntry*& k = keys;
  DBVariable*& v = variables;
  Model(const std::string& path, int runFlag) {
    rc = BuildDBQueryList(path.c_str(), &queries, &databases, &keys, &columns, &variables,
                          &typeTrees, runFlag);
  }
};

// Building a std::string from a null pointer is undefined. The substitute text turns a missing
// value into an ordinary failed comparison with a readable message.
std::string Str(const char* s) { return s ? s : "(null)"; }

// Reads from the offset up to the first null byte, so it suits fixed fields that end in a null and
// not lists with nulls inside them.
std::string Field(const char* block, size_t offset) { return block + offset; }

// The output buffer is as long as the scrambled text plus a null, which relies on decoding never
// making the text longer. An empty input still gets a one-byte buffer. The returned string ends at
// the first null.
std::string Decoded(const std::string& scrambled) {
  std::vector<char> out(scrambled.size() + 1);
  DecodePassword(scrambled.c_str(), out.data());
  return out.data();
}

TEST_F(QdqTest, FourFormsGiveOneModel) {
  qdqtest::Fixture f;
  for (const std::string& path : Forms()) {
    bool binary = path.find("binary") != std::string::npos;
    for (int run : {0, 1}) {
      Model m(path, run);
      ASSERT_EQ(m.rc, 0) << path;
      ASSERT_TRUE(m.d && m.q && m.k) << path;
      // The run flag chooses the source in text 1; the other is in text 4.
      EXPECT_EQ(Str(m.d->connText[0]), run ? f.run : f.design) << path;
      EXPECT_EQ(Str(m.d->connText[3]), run ? f.design : f.run) << path;
      EXPECT_EQ(Str(m.d->connText[1]), f.user) << path;
      EXPECT_EQ(Str(m.d->connText[2]), f.password) << path;
      EXPECT_EQ(Str(m.d->databaseName), f.database);
      EXPECT_EQ(Str(m.q->queryName), f.query);
      EXPECT_EQ(Str(m.q->databaseName), f.database);
      EXPECT_EQ(Str(m.q->sql), f.sql) << path;
      EXPECT_EQ(std::string(m.k->text + m.k->tableOffset), f.table);
      // The key list is a run of null-terminated names: "ID" takes 3 bytes and "NAME" takes 5, 8
      // in all. Both strings are built with explicit lengths, since otherwise the comparison would
      // end after "ID".
      EXPECT_EQ(std::string(m.k->text + m.k->keysOffset, m.k->keysLength), std::string("ID\0NAME\0", 8));
      // The variable checks below apply to the XML, tagged and keyword forms.
      if (binary) continue;
      ASSERT_TRUE(m.v) << path;
      EXPECT_EQ(std::string(m.v->name), f.variable);
      EXPECT_EQ(std::string(m.v->value), f.value);
    }
  }
}

// The look-ups carry the design-time source in every form; the password
// comes back as the driver reads it (descrambled above version 2).
TEST_F(QdqTest, FourFormsGiveOneBlock) {
  qdqtest::Fixture f;
  for (const std::string& path : Forms()) {
    char* block = nullptr;
    int size = 0;
    ASSERT_EQ(RetrieveQueryInfo(path.c_str(), "Q1", "MYDB", nullptr, &size, &block), 0) << path;
    // The block starts with its version as text, and this number decides whether the password
    // further down has to be descrambled before it is compared.
    int version = MYATOI(block);
    EXPECT_EQ(Field(block, QIB_CONNECTION), f.design) << path;
    EXPECT_EQ(Field(block, 376), f.user);
    std::string pw = Field(block, 409);
    EXPECT_EQ(version > 2 ? Decoded(pw) : pw, f.password) << path;
    // Lengths and offsets are stored in the block as decimal text, so they go through MYATOI or
    // MYATOL before use. The main text begins at QIB_TEXT, and the other offsets count from there.
    EXPECT_EQ(std::string(block + QIB_TEXT, static_cast<size_t>(MYATOI(block + QIB_MAIN_LENGTH))),
              f.sql);
    std::free(block);

    // The file names the table ORDERS, so this look-up also shows that case is ignored. The block
    // gives back the caller's spelling, "orders", and not the one in the file.
    char table[256] = "orders";
    ASSERT_EQ(RetrieveDBTableInfo(path.c_str(), "MYDB", table, nullptr, &size, &block), 0) << path;
    long keyOffset = MYATOL(block + QIB_KEY_OFFSET), keyLength = MYATOL(block + QIB_KEY_LENGTH);
    EXPECT_EQ(std::string(block + QIB_TEXT + keyOffset, static_cast<size_t>(keyLength)),
              std::string("ID\0NAME\0", 8))
        << path;
    EXPECT_EQ(std::string(block + QIB_TEXT), "orders");
    std::free(block);

    // The part before the colon selects the database. In the text forms the part after it comes
    // back as the sixth text of the block.
    char db[] = "MYDB:extra";
    ASSERT_EQ(RetrieveDBInfo(path.c_str(), db, nullptr, &size, &block), 0) << path;
    std::vector<std::string> texts;
    // This block is a chain of null-terminated texts and size is the length of the whole chain.
    // Each step skips one text and its null: "DBInfoBlock" has 11 characters, so the next text
    // starts at 12. Empty texts count as entries and keep the later indexes in place.
    for (int at = 0; at < size; at += static_cast<int>(std::strlen(block + at)) + 1)
      texts.push_back(block + at);
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts[0], "DBInfoBlock");
    EXPECT_EQ(texts[2], f.design) << path;
    EXPECT_EQ(texts[3], f.user);
    // The password is scrambled here whatever the form, unlike in the query block, where that
    // depends on the version.
    EXPECT_EQ(Decoded(texts[4]), f.password) << path;
    if (path.find("binary") == std::string::npos) {
      EXPECT_EQ(texts.at(5), "extra") << path;
    }
    std::free(block);

    // At this point block still holds the address that was just freed. The null check after the
    // two failed look-ups shows that a failure resets the pointer, so a caller cannot free the old
    // block twice.
    EXPECT_EQ(RetrieveQueryInfo(path.c_str(), "NOPE", "MYDB", nullptr, &size, &block),
              QDQ_NO_QUERY);
    char other[] = "OTHER";
    EXPECT_EQ(RetrieveDBInfo(path.c_str(), other, nullptr, &size, &block), QDQ_NO_DATABASE);
    EXPECT_EQ(block, nullptr);
  }
}

TEST_F(QdqTest, PasswordScrambler) {
  // The samples cover the empty password, a single character, characters that may not appear in
  // the scrambled text, and the longest password accepted, which must still fit
  // QDQ_SCRAMBLED_SIZE.
  for (std::string pw : {std::string(), std::string("a"), std::string("ti<g&er"),
                         std::string("'\"\x7f>"), std::string(QDQ_PASSWORD_MAX, 'x')}) {
    char out[QDQ_SCRAMBLED_SIZE];
    ASSERT_EQ(EncodePassword(pw.c_str(), out), 0);
    EXPECT_EQ(out[0], '#');
    EXPECT_EQ(std::strpbrk(out, "<>'\"\x7f"), nullptr) << out;
    // Position 1 is directly after the leading "#", so the plain password must not simply follow
    // the mark. For an empty password the search is for "#" itself, which is found at 0.
    EXPECT_NE(std::string(out).find(pw.empty() ? "#" : pw), 1u);
    EXPECT_EQ(Decoded(out), pw);
  }
  char out[QDQ_SCRAMBLED_SIZE];
  EXPECT_EQ(EncodePassword(std::string(QDQ_PASSWORD_MAX + 1, 'x').c_str(), out), -1);
  EXPECT_EQ(Decoded("#x"), "");  // too short to hold its length
  EXPECT_EQ(Decoded(""), "");
}

TEST_F(QdqTest, EntityTable) {
  // The replacement is done in place and the text grows, here from 5 to 12 characters, so the
  // caller's array needs spare room.
  char a[128] = "a<b&c";
  EXPECT_EQ(SubXMLChars(a), 0);
  EXPECT_STREQ(a, "a&lt;b&amp;c");
  // Known entities are turned back into their characters, while an unknown one such as "&foo;" is
  // left as it stands.
  char b[128] = "&amp;&foo;";
  EXPECT_EQ(SubXMLSubs(b), 0);
  EXPECT_STREQ(b, "&&foo;");
  // Each "&" would become the five characters of "&amp;", so 40 of them need 200. The array holds
  // just 41 bytes, so the refusal has to come before anything is written back, and the text must
  // be unchanged.
  std::string big(40, '&');
  std::vector<char> c(big.begin(), big.end());
  c.push_back('\0');
  EXPECT_EQ(SubXMLChars(c.data()), -1);  // 200 bytes would not fit the work area
  EXPECT_EQ(std::string(c.data()), big);
}

TEST_F(QdqTest, TableNamesVariablesAndPlatforms) {
  // Surrounding blanks and case do not matter. A schema on one side alone is ignored, but when
  // both names have one the schemas must agree, so HR.ORDERS and SCOTT.ORDERS differ.
  const struct {
    const char *a, *b;
    int match;
  } names[] = {{" orders ", "ORDERS", 1}, {"ORDERS", "scott.orders", 1},
               {"SCOTT.ORDERS", "ORDERS", 1}, {"HR.ORDERS", "SCOTT.ORDERS", 0},
               {"ORDERS", "ORDER", 0}};
  for (const auto& n : names) {
    std::string a = n.a, b = n.b;
    EXPECT_EQ(TableNamesMatch(a.data(), b.data()), n.match) << n.a << " " << n.b;
  }
  char t1[256] = "ORDERS", t2[256] = "HR.ORDERS";
  QualifyTableName(t1, "SCOTT");
  QualifyTableName(t2, "SCOTT");
  EXPECT_STREQ(t1, "SCOTT.ORDERS");
  EXPECT_STREQ(t2, "HR.ORDERS");
  // The qualified name would be 6 + 1 + 250 = 257 characters plus a null, more than the 256-byte
  // buffer.
  std::string longName(250, 'T');
  std::vector<char> t3(256);
  std::memcpy(t3.data(), longName.c_str(), longName.size() + 1);
  QualifyTableName(t3.data(), "SCHEMA");  // would not fit: left as it is
  EXPECT_EQ(std::string(t3.data()), longName);

  DBVariable vars[2] = {};
  std::strcpy(vars[0].name, "#CUST#");
  std::strcpy(vars[1].name, "# x#");
  vars[0].next = &vars[1];
  // The list is walked through the next pointers, and the zeroed second entry ends it. The
  // characters of "# x#" do occur in the statement, inside quotes and with a blank after the first
  // mark, yet that variable stays unmarked.
  MarkUsedVariables(vars, "SELECT * FROM T WHERE A = #CUST# AND B = '# x#'");
  EXPECT_EQ(vars[0].used, 1);
  EXPECT_EQ(vars[1].used, 0);

  // Platform names are case-sensitive, and 0 is the answer for a name that is not found.
  EXPECT_EQ(GetPlatformNumber("LINUX"), 11);
  EXPECT_EQ(GetPlatformNumber("linux"), 0);
  EXPECT_STREQ(GetPlatformString(99), "UNKNOWN");
}

// The form is told by the first bytes; each reader answers as its form does.
TEST_F(QdqTest, FormRecognition) {
  // List pointers may be null for lists the caller does not want. The XML and tagged samples both
  // begin with "<QDQ>", so that tag alone does not settle the form, and an empty file falls
  // through to the binary reader.
  DBDefinition* d = nullptr;
  DBQuery* q = nullptr;
  EXPECT_EQ(BuildDBQueryList(Write("k.qdq", "[<QDQ>\n<VERSION>007</VERSION>\n").c_str(), &q, &d,
                             nullptr, nullptr, nullptr, nullptr, 0),
            0);  // keyword: nothing it knows, nothing read
  EXPECT_EQ(BuildDBQueryList(Write("x.qdq", "<QDQ>\n<VERSION>005</VERSION>\n<OTHER/>\n</QDQ>\n").c_str(),
                             &q, &d, nullptr, nullptr, nullptr, nullptr, 0),
            QDQ_BAD_CONTENT);  // XML, not valid against the schema
  EXPECT_EQ(BuildDBQueryList(Write("t.qdq", "<QDQ>\r\n<VERSION>006</VERSION>\r\n</QDQ>\r\n").c_str(),
                             &q, &d, nullptr, nullptr, nullptr, nullptr, 0),
            0);  // tagged
  EXPECT_EQ(BuildDBQueryList(Write("s.qdq", "<QDQ>").c_str(), &q, &d, nullptr, nullptr, nullptr,
                             nullptr, 0),
            QDQ_BAD_CONTENT);  // XML, not well-formed
  EXPECT_EQ(BuildDBQueryList(Write("e.qdq", "").c_str(), nullptr, &d, nullptr, nullptr, nullptr,
                             nullptr, 0),
            QDQ_READ_FAILED);  // binary, no header
  EXPECT_EQ(BuildDBQueryList((tmp_ / "none.qdq").c_str(), &q, &d, nullptr, nullptr, nullptr,
                             nullptr, 0),
            QDQ_NOT_OPENED);
  EXPECT_EQ(d, nullptr);
  EXPECT_EQ(q, nullptr);
}

TEST_F(QdqTest, TaggedLines) {
  std::string path = Write("lines.qdq",
                           "<VERSION>007</VERSION>\n  <DATABASE name=\"D1\">\n"
                           "<VARIABLE name=\"#V1#\">abc</VARIABLE>\n\n   \n</DATABASE>\n"
                           "<TYPE>ODBC</TYPE>\nplain\n");
  int fd = 0;
  ASSERT_EQ(DBOpenFile(path.c_str(), 1, &fd), 0);
  DBLineReader r;
  DBInitLineRead(&fd, &r);
  char tag[256], value[256];
  // For a tag with a name attribute and no text, the attribute is the value. For VARIABLE the name
  // becomes the tag and the text the value. Leading blanks and blank lines are skipped, and a
  // closing tag comes back with its slash and an empty value. A line without tags clears both
  // buffers, so nothing from the line before is left in them.
  const struct {
    int rc;
    const char *tag, *value;
  } lines[] = {{0, "VERSION", "007"}, {0, "DATABASE", "D1"}, {0, "#V1#", "abc"},
               {0, "/DATABASE", ""},  {0, "TYPE", "ODBC"},   {QDQ_BAD_CONTENT, "", ""}};
  for (const auto& l : lines) {
    EXPECT_EQ(DBReadXMLValue(&r, tag, sizeof tag, value, sizeof value, nullptr, 7), l.rc);
    EXPECT_STREQ(tag, l.tag);
    EXPECT_STREQ(value, l.value);
  }
  EXPECT_EQ(DBReadXMLValue(&r, tag, sizeof tag, value, sizeof value, nullptr, 7), -1);
  DBCloseFile(&fd);
}

// Values longer than their fixed fields fail the reader instead of running
// over them or being cut.
TEST_F(QdqTest, OverLongFieldsAreRefused) {
  qdqtest::Fixture f;
  f.variable = "#" + std::string(300, 'V') + "#";
  Model tagged(Write("v.qdq", qdqtest::TaggedForm(f)), 1);
  EXPECT_EQ(tagged.rc, DB_LINE_TOO_LONG);  // longer than the tag buffer
  std::string kw = qdqtest::KeywordForm(qdqtest::Fixture{});
  // "TYPE=ODBC-UNIX" is 14 characters long, and the replacement puts a 40-character type in its
  // place.
  kw.replace(kw.find("TYPE=ODBC-UNIX"), 14, "TYPE=" + std::string(40, 'T'));
  Model keyword(Write("t.qdq", kw), 1);
  EXPECT_EQ(keyword.rc, QDQ_BAD_CONTENT);
  // A password whose scrambled form does not fit its block field.
  qdqtest::Fixture p;
  p.password = std::string(40, 'p');
  char* block = nullptr;
  int size = 0;
  EXPECT_EQ(RetrieveQueryInfo(Write("p.qdq", qdqtest::TaggedForm(p)).c_str(), "Q1", "MYDB", nullptr,
                              &size, &block),
            QDQ_BAD_CONTENT);
  EXPECT_EQ(block, nullptr);
}

TEST_F(QdqTest, KeywordSectionsKeepTheirOrder) {
  std::string kw = qdqtest::KeywordForm(qdqtest::Fixture{});
  std::string blank = kw;
  // A blank line is not skipped in this form: the reader expects TABLE on exactly this line.
  blank.insert(blank.find("TABLE=ORDERS"), "\r\n");
  EXPECT_EQ(Model(Write("b.qdq", blank), 1).rc, QDQ_BAD_KEY_LINE);
  // A sized value followed by a line feed alone eats the next key's first
  // character.
  std::string lf = kw;
  // The carriage return stands at + 6, right after the six characters of "#CUST#". With it gone,
  // the two characters skipped after the value are the line feed and the "T", so the next key
  // reads "RIGGER".
  size_t at = lf.find("#CUST#\r\nTRIGGER");
  lf.erase(at + 6, 1);
  EXPECT_EQ(Model(Write("l.qdq", lf), 1).rc, QDQ_BAD_KEY_LINE);
  // A size beyond the file ends in end of input, without allocating it.
  std::string huge = kw;
  // The offset of 10 steps over "QUERYSIZE=", and the two digits of the real size are replaced.
  huge.replace(huge.find("QUERYSIZE=") + 10, 2, "2000000000");
  EXPECT_EQ(Model(Write("h.qdq", huge), 1).rc, DB_END_OF_INPUT);
}

TEST_F(QdqTest, BinaryVersionsAndDamage) {
  qdqtest::BinFile b;
  b.version = 1;
  // "Q" is a prefix of "Q1" and comes after it, so the look-up of "Q" below must compare whole
  // names to reach "SELECT 2".
  b.queries = {{"Q1", "DB", "SELECT 1"}, {"Q", "DB", "SELECT 2"}};
  b.databases = {{"ODBC", 'N', {"DB", "src"}}};
  b.keys = {{"DB", "T1", {"A"}}, {"DB", "T2", {"B"}}};
  // This version 1 database has a single source, so texts 1 and 4 are both "src" and the run flag
  // makes no difference.
  for (int run : {0, 1}) {
    Model m(Write("v1.qdq", qdqtest::WriteBinary(b)), run);
    ASSERT_EQ(m.rc, 0);
    EXPECT_EQ(Str(m.d->connText[0]), "src");
    EXPECT_EQ(Str(m.d->connText[3]), "src");
    EXPECT_EQ(m.d->connText[1], nullptr);  // logon flag N: no user
    ASSERT_TRUE(m.k && m.k->next);
    EXPECT_STREQ(m.k->text + m.k->tableOffset, "T2");  // reverse file order
  }
  char* block = nullptr;
  int size = 0;
  ASSERT_EQ(RetrieveQueryInfo(Write("v1.qdq", qdqtest::WriteBinary(b)).c_str(), "Q", nullptr,
                              nullptr, &size, &block),
            0);
  EXPECT_STREQ(block + QIB_TEXT, "SELECT 2");
  EXPECT_STREQ(block, "001");
  std::free(block);

  // With version 0 the key list comes back empty, although the same key entries were given to the
  // writer.
  b.version = 0;
  char table[256] = "T1";
  ASSERT_EQ(RetrieveDBTableInfo(Write("v0.qdq", qdqtest::WriteBinary(b)).c_str(), "DB", table,
                                nullptr, &size, &block),
            0);
  EXPECT_EQ(MYATOI(block + QIB_KEY_LENGTH), 0);
  std::free(block);

  b.version = 2;
  // One database of an unknown type fails the whole read, even though the ODBC entry before it is
  // valid.
  b.databases.push_back({"SYB", 'N', {"S"}});
  EXPECT_EQ(Model(Write("syb.qdq", qdqtest::WriteBinary(b)), 1).rc, QDQ_UNKNOWN_TYPE);
  b.magic = "Nonsense";
  std::string bad = Write("magic.qdq", qdqtest::WriteBinary(b));
  DBQuery* q = nullptr;
  DBDefinition* d = nullptr;
  // The answer to a wrong file mark depends on the lists asked for: with queries it is an error,
  // with databases alone it is success and an empty list.
  EXPECT_EQ(BuildDBQueryList(bad.c_str(), &q, nullptr, nullptr, nullptr, nullptr, nullptr, 0),
            QDQ_BAD_CONTENT);
  EXPECT_EQ(BuildDBQueryList(bad.c_str(), nullptr, &d, nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(d, nullptr);

  // Lengths beyond the end of the file are refused before any allocation.
  qdqtest::BinFile small;
  small.queries = {{"Q", "DB", "S"}};
  std::string damaged = qdqtest::WriteBinary(small);
  // The length field is seven digits wide and the replacement has the same width, so the rest of
  // the file keeps its place.
  damaged.replace(30, 7, "9999999");  // the query name's length
  EXPECT_EQ(Model(Write("d.qdq", damaged), 1).rc, QDQ_READ_FAILED);
  EXPECT_EQ(RetrieveQueryInfo((tmp_ / "d.qdq").c_str(), "x", nullptr, nullptr, &size, &block),
            QDQ_READ_FAILED);
}

// A version a form does not know is a damaged file for every reader: read
// with a known version's layout its texts would land in the wrong fields
// (in the binary form the password became the user name).
TEST_F(QdqTest, UnknownVersionsAreRefusedAsDamaged) {
  qdqtest::BinFile b;
  b.version = 9;  // a version-1 layout under the version text "009"
  b.queries = {{"Q1", "MYDB", "SELECT 1"}};
  b.databases = {{"ORACLE", 'Y', {"MYDB", "conn", "scott", "S3cret"}}};
  b.keys = {{"MYDB", "ORDERS", {"ID"}}};
  std::string keyword = qdqtest::KeywordForm({});
  keyword.replace(keyword.find("VERSION=5"), 9, "VERSION=9");
  std::string tagged = qdqtest::TaggedForm({});
  // The 11 characters of the closing tag and its line feed are stepped over, so the second VERSION
  // line follows the first. The start of the file is unchanged and is still recognised as tagged;
  // it is the later version that is refused.
  size_t after = tagged.find("</VERSION>\n") + 11;
  tagged.insert(after, "<VERSION>009</VERSION>\n");
  std::string binaryText = qdqtest::WriteBinary(b);
  std::string letters = binaryText;
  // The version text sits at bytes 16 to 18 of the binary form. "00x" checks that a version which
  // is not a number is refused like an unknown one.
  letters.replace(16, 3, "00x");
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"binary.qdq", binaryText}, {"letters.qdq", letters}, {"keyword.qdq", keyword},
      {"tagged.qdq", tagged},
  };
  for (const Case& c : cases) {
    std::string path = Write(c.name, c.bytes);
    EXPECT_EQ(Model(path, 0).rc, QDQ_READ_FAILED) << c.name;
    char* block = nullptr;
    int size = 0;
    EXPECT_EQ(RetrieveQueryInfo(path.c_str(), "Q1", nullptr, nullptr, &size, &block),
              QDQ_READ_FAILED)
        << c.name;
    EXPECT_EQ(block, nullptr);
    char table[256] = "ORDERS";
    EXPECT_EQ(RetrieveDBTableInfo(path.c_str(), "MYDB", table, nullptr, &size, &block),
              QDQ_READ_FAILED)
        << c.name;
    EXPECT_EQ(block, nullptr);
    char database[] = "MYDB";
    EXPECT_EQ(RetrieveDBInfo(path.c_str(), database, nullptr, &size, &block), QDQ_READ_FAILED)
        << c.name;
    EXPECT_EQ(block, nullptr);
  }
  // The same file under its own version is read, with the user in its place.
  b.version = 1;
  Model m(Write("v1.qdq", qdqtest::WriteBinary(b)), 0);
  ASSERT_EQ(m.rc, 0);
  // For this ORACLE entry the user is text 1 and the password text 2, whereas the ODBC fixtures
  // have the source first and the user second.
  EXPECT_EQ(Str(m.d->connText[0]), "scott");
  EXPECT_EQ(Str(m.d->connText[1]), "S3cret");
}

// The XML reader reads nothing but the document and the configured schema.
TEST_F(QdqTest, XmlFetchesNothing) {
  // The address is left with port 0, so the system picks a free port and getsockname tells which.
  // The test never accepts: a connection waiting in the backlog is enough to make the socket
  // readable.
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
  std::string good = qdqtest::XmlForm(qdqtest::Fixture{});
  // The declaration and the opening root tag are cut off so that each document can supply its own.
  // The closing root tag stays in the body.
  std::string body = good.substr(good.find("<QDQ>") + 5);
  const std::string docs[] = {
      "<?xml version=\"1.0\"?>\n<!DOCTYPE QDQ [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>\n"
      "<QDQ>&e;" + body,
      "<?xml version=\"1.0\"?>\n<!DOCTYPE QDQ SYSTEM \"" + url + ".dtd\">\n<QDQ>" + body,
      "<?xml version=\"1.0\"?>\n<!DOCTYPE QDQ [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b "
      "\"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">]>\n"
      "<QDQ><VERSION>&c;</VERSION>" + body.substr(body.find("<DATABASE")),
  };
  // The documents use an external entity, an external DTD and nested entities, the last growing
  // from 10 to 100 to 1000 characters. All three are refused with no database returned.
  for (const std::string& doc : docs) {
    Model m(Write("bad.qdq", doc), 0);
    EXPECT_EQ(m.rc, QDQ_BAD_CONTENT) << doc.substr(0, 160);
    EXPECT_EQ(m.d, nullptr);
  }
  // A schema hint in the document is not followed: the configured schema
  // is the one used.
  EXPECT_EQ(Model(Write("hint.qdq", "<?xml version=\"1.0\"?>\n<QDQ xmlns:xsi=\"http://www.w3.org/"
                                    "2001/XMLSchema-instance\" xsi:noNamespaceSchemaLocation=\"" +
                                    url + ".xsd\">" + body),
                  0)
                .rc,
            0);
  // A single poll after all the documents covers the DTD and the schema hint together. A result of
  // 0 means that no connection arrived within 100 milliseconds.
  pollfd p{listener, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 100), 0) << "the reader connected to " << url;
  close(listener);
  // The reader must still accept a good document after the refusals above.
  EXPECT_EQ(Model(Write("good.qdq", good), 0).rc, 0);
}

// Points where the forms differ by design.
TEST_F(QdqTest, FormSpecifics) {
  // A version-3 keyword query has no trigger and table list.
  std::string kw = qdqtest::KeywordForm(qdqtest::Fixture{});
  kw.replace(kw.find("VERSION=5"), 9, "VERSION=3");
  for (const char* line : {"PLATFORM=11\r\n", "QUALIFIEDNAMES=FALSE\r\n", "SURROUNDCHARS=\r\n",
                           "TRIGGER=\r\n", "TABLELIST=ORDERS\r\n"})
    kw.erase(kw.find(line), std::strlen(line));
  std::string v3 = Write("v3.qdq", kw);
  Model m(v3, 0);
  ASSERT_EQ(m.rc, 0);
  EXPECT_EQ(m.q->trigger, nullptr);
  EXPECT_EQ(m.q->tableList, nullptr);
  // The QUALIFIEDNAMES=FALSE line was removed above, so this is the default for a file that does
  // not say.
  EXPECT_EQ(m.d->qualifiedNames, 1);
  char* block = nullptr;
  int size = 0;
  ASSERT_EQ(RetrieveQueryInfo(v3.c_str(), "Q1", nullptr, nullptr, &size, &block), 0);
  // A missing text has the length "0" but an empty offset, so a reader of the block should test
  // the length before using the offset.
  EXPECT_STREQ(block + QIB_TRIGGER_LENGTH, "0");
  EXPECT_STREQ(block + QIB_TABLES_LENGTH, "0");
  EXPECT_STREQ(block + QIB_TRIGGER_OFFSET, "");
  std::free(block);

  // XML: the type keyword follows the platform; a table list goes back to
  // its commas in the block.
  std::string xml = qdqtest::XmlForm(qdqtest::Fixture{});
  std::string tables = xml;
  tables.replace(tables.find("<TABLELIST>ORDERS<"), 18, "<TABLELIST>T1,T2,T3<");
  std::string path = Write("tables.qdq", tables);
  Model t(path, 0);
  ASSERT_EQ(t.rc, 0);
  // In the model the commas become nulls and an extra null ends the list: three names of 3 bytes
  // each and the final null make 10 bytes.
  EXPECT_EQ(std::string(t.q->tableList, 10), std::string("T1\0T2\0T3\0\0", 10));
  EXPECT_STREQ(t.d->typeKeyword, "ODBC-UNIX");
  ASSERT_EQ(RetrieveQueryInfo(path.c_str(), "Q1", "MYDB", nullptr, &size, &block), 0);
  EXPECT_EQ(std::string(block + QIB_TEXT + MYATOI(block + QIB_TABLES_OFFSET)), "T1,T2,T3");
  std::free(block);
  const struct {
    const char *type, *platform;
    int rc;
    const char* keyword;
  } types[] = {{"ORACLE", "HPITANIUM", 0, "ORA-UNIX"},
               {"ORACLE", "WINDOWS", 0, "ORACLE"},
               {"MSSQLSVR", "LINUX", QDQ_BAD_CONTENT, nullptr},
               {"ODBC", "MARS", QDQ_BAD_CONTENT, nullptr}};
  for (const auto& c : types) {
    std::string doc = xml;
    doc.replace(doc.find("<TYPE>ODBC<"), 11, std::string("<TYPE>") + c.type + "<");
    doc.replace(doc.find("<PLATFORM>LINUX<"), 16, std::string("<PLATFORM>") + c.platform + "<");
    Model x(Write("type.qdq", doc), 0);
    EXPECT_EQ(x.rc, c.rc) << c.type << " " << c.platform;
    // The refused combinations carry no keyword, and the guard also keeps the test from reading a
    // database that was not built.
    if (c.keyword) {
      EXPECT_STREQ(x.d->typeKeyword, c.keyword);
    }
  }

  // Tagged version 6: an ORVIX/ZERLOC database has no RUNSOURCE line.
  std::string tagged = qdqtest::TaggedForm(qdqtest::Fixture{});
  tagged.replace(tagged.find("007"), 3, "006");
  tagged.replace(tagged.find("ODBC-UNIX"), 9, "ORVIX/ZERLOC");
  // The erased range runs from the start of the RUNSOURCE line to the start of the USER line, so
  // no blank line is left behind.
  tagged.erase(tagged.find("  <RUNSOURCE>"), tagged.find("  <USER>") - tagged.find("  <RUNSOURCE>"));
  Model z(Write("zerloc.qdq", tagged), 1);
  ASSERT_EQ(z.rc, 0);
  // The run flag is 1, but with a single source there is nothing to swap. It stays in text 1 and
  // text 4 is null, unlike the version 1 binary file, which fills both.
  EXPECT_EQ(Str(z.d->connText[0]), "orders.db");
  EXPECT_EQ(z.d->connText[3], nullptr);
  EXPECT_EQ(Str(z.d->connText[1]), "scott");
}

}  // namespace
