// The database utility library through its C interface: variables and
// substitution, the declared-type mapping on a real SQLite file, read-only
// opening, refusal of statement lists, and the engine-library load failure.
#include "platform/dbutil.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

struct VarList {
  DBVariable* head = nullptr;
  ~VarList() { FreeVariables(head); }
};

TEST(DbuVariables, AddForms) {
  VarList v;
  EXPECT_EQ(AddVariable(&v.head, const_cast<char*>("#A#=1")), 0);
  EXPECT_EQ(AddVariable(&v.head, const_cast<char*>("B=two=2")), 0);
  EXPECT_EQ(AddVariable(&v.head, const_cast<char*>("EMPTY=")), 0);
  ASSERT_NE(v.head, nullptr);
  EXPECT_STREQ(v.head->name, "#A#");
  EXPECT_STREQ(v.head->next->name, "#B#");
  EXPECT_STREQ(v.head->next->value, "two=2");
  EXPECT_STREQ(v.head->next->next->value, "");
  for (const char* bad : {"noequals", "=1", "##=1", "A#B=1", "#A=1"})
    EXPECT_EQ(AddVariable(&v.head, const_cast<char*>(bad)), DBU_BAD_VARIABLE) << bad;
  std::string longValue = "L=" + std::string(256, 'v');
  EXPECT_EQ(AddVariable(&v.head, longValue.data()), DBU_BAD_VARIABLE);
  FreeVariables(nullptr);
}

TEST(DbuVariables, SubstituteOncePerOccurrence) {
  VarList v;
  AddVariable(&v.head, const_cast<char*>("A=#B#"));
  AddVariable(&v.head, const_cast<char*>("B=x"));
  AddVariable(&v.head, const_cast<char*>("UNUSED=y"));
  char* result = nullptr;
  char text[] = "#A# and #B# and #A";
  ASSERT_EQ(SubstituteVars(v.head, text, &result), 0);
  ASSERT_NE(result, nullptr);
  // A value is not searched again: #A# becomes the text #B#.
  EXPECT_STREQ(result, "#B# and x and #A");
  std::free(result);
  EXPECT_EQ(v.head->used, 1);
  EXPECT_EQ(v.head->next->next->used, 0);
  char none[] = "no names";
  EXPECT_EQ(SubstituteVars(v.head, none, &result), 0);
  EXPECT_EQ(result, nullptr);
}

class DbuSqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = qrx::test::RunProcess(
        {"/usr/bin/sqlite3", db_,
         "CREATE TABLE T(C1 CHAR(3) NOT NULL, C2 NVARCHAR(40), C3 CLOB, C4 TINYINT, C5 BIGINT,"
         " C6 BOOLEAN, C7 DECIMAL(5), C8 NUMERIC, C9 TIME(2), C10 DATETIME, C11 VARBINARY(9),"
         " C12 FLOAT, C13 MEDIUMINT, C14 JSONB, C15);"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    def_.connText[0] = db_.data();
    std::snprintf(def_.typeKeyword, sizeof def_.typeKeyword, "ODBC-UNIX");
    ASSERT_EQ(ConnectToDB(&def_, nullptr, &conn_, &err_, nullptr), 0) << err_;
  }
  void TearDown() override {
    DisconnectDB(conn_);
    std::free(err_);
  }
  qrx::test::TempDir tmp_{"dbutil"};
  std::string db_ = tmp_ / "t.db";
  DBDefinition def_ = {};
  void* conn_ = nullptr;
  char* err_ = nullptr;
};

TEST_F(DbuSqliteTest, DeclaredTypesMapToColumnDefinitions) {
  struct Expect {
    uint32_t cls, length, precision;
    int16_t scale, nullable;
    uint32_t sized, mark;
  };
  const Expect expect[] = {
      {0, 3, 0, -1, 0, 0, 0},   {0, 40, 0, -1, 1, 0, 0},  {3, 0, 0, -1, 1, 0, 0},
      {1, 3, 0, -1, 1, 0, 0},   {1, 19, 0, -1, 1, 0, 0},  {1, 1, 0, -1, 1, 0, 0},
      {6, 7, 5, 0, 1, 0, 0},    {6, 40, 38, -1, 1, 0, 0}, {12, 11, 0, 2, 1, 0, 0},
      {12, 19, 0, 0, 1, 0, 0},  {7, 9, 0, -1, 1, 1, 1},   {5, 8, 0, -1, 1, 1, 0},
      {1, 10, 0, -1, 1, 0, 0},  {3, 0, 0, -1, 1, 0, 0},   {3, 0, 0, -1, 1, 0, 0},
  };
  Column_Def* cols = BuildTableDef(const_cast<char*>("T"), &def_, conn_, &err_, 0x42);
  ASSERT_NE(cols, nullptr) << err_;
  size_t i = 0;
  for (Column_Def* c = cols; c; c = c->next, ++i) {
    ASSERT_LT(i, std::size(expect));
    const Expect& e = expect[i];
    EXPECT_EQ(c->name, "C" + std::to_string(i + 1));
    EXPECT_EQ(c->typeClass, e.cls) << c->name;
    EXPECT_EQ(c->length, e.length) << c->name;
    EXPECT_EQ(c->precision, e.precision) << c->name;
    EXPECT_EQ(c->scale, e.scale) << c->name;
    EXPECT_EQ(c->nullable, e.nullable) << c->name;
    EXPECT_EQ(c->sized, e.sized) << c->name;
    EXPECT_EQ(c->sizedItem, e.mark) << c->name;
    EXPECT_STREQ(c->dbmsName, "SQLite");
  }
  EXPECT_EQ(i, std::size(expect));
  FreeColumnDefs(cols);

  // Integers as binary numbers when bit 0x40 is clear.
  Column_Def* bin = BuildQueryDef(const_cast<char*>("SELECT C13, C4 FROM T"), &def_, conn_, &err_, 0x02);
  ASSERT_NE(bin, nullptr) << err_;
  EXPECT_EQ(bin->typeClass, 11u);
  EXPECT_EQ(bin->sized, 1u);
  EXPECT_EQ(bin->next->typeClass, 1u);  // TINYINT stays text: no one-byte class is chosen
  FreeColumnDefs(bin);
}

TEST_F(DbuSqliteTest, StatementsAreDescribedNotRun) {
  const std::pair<const char*, const char*> refused[] = {
      {"SELECT 1; DELETE FROM T", "only one SQL statement may be described"},
      {"  ", "the text holds no SQL statement"},
      {"-- only a comment", "the text holds no SQL statement"},
      {"CREATE TABLE X(A)", "the statement returns no columns"},
      {"SELECT * FROM MISSING", "no such table: MISSING"},
  };
  for (const auto& [sql, why] : refused) {
    std::free(err_);
    err_ = nullptr;
    EXPECT_EQ(BuildQueryDef(const_cast<char*>(sql), &def_, conn_, &err_, 0x42), nullptr) << sql;
    ASSERT_NE(err_, nullptr) << sql;
    EXPECT_STREQ(err_, why) << sql;
  }
  std::free(err_);
  err_ = nullptr;
  Column_Def* ok = BuildQueryDef(const_cast<char*>("SELECT C1 FROM T;  \n"), &def_, conn_, &err_, 0x42);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->nullable, 0);  // NOT NULL followed back to the table column
  FreeColumnDefs(ok);
}

// A view column that shows a table's row id is described as the table and
// a query describe that column: 19 digits, never null. Other view columns,
// and a key SQLite does not make the row id (a DESC key), stay as declared.
TEST(DbuSqliteViews, RowIdColumnOfAViewIsDescribedAsTheTablesIs) {
  qrx::test::TempDir tmp("dbutilv");
  const std::string db = tmp / "v.db";
  auto r = qrx::test::RunProcess(
      {"/usr/bin/sqlite3", db,
       "CREATE TABLE t(id INTEGER PRIMARY KEY, n INTEGER);"
       "CREATE TABLE d(id INTEGER PRIMARY KEY DESC, n INTEGER);"
       "CREATE VIEW v AS SELECT id AS vid, n FROM t;"
       "CREATE VIEW \"we\"\"ird\" AS SELECT n, id FROM t;"
       "CREATE VIEW vd AS SELECT id AS vid FROM d;"
       "CREATE TABLE nopk(a TEXT);"
       "CREATE VIEW vr AS SELECT rowid AS r, a FROM nopk;"
       "CREATE TABLE own(rowid INTEGER, a TEXT);"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  DBDefinition def = {};
  std::string path = db;
  def.connText[0] = path.data();
  std::snprintf(def.typeKeyword, sizeof def.typeKeyword, "ODBC-UNIX");
  void* conn = nullptr;
  char* err = nullptr;
  ASSERT_EQ(ConnectToDB(&def, nullptr, &conn, &err, nullptr), 0) << err;
  struct Case {
    const char* what;
    bool table;
    uint32_t length[2];
    int16_t nullable[2];
  } cases[] = {{"t", true, {19, 10}, {0, 1}},
               {"SELECT id AS vid, n FROM t", false, {19, 10}, {0, 1}},
               {"v", true, {19, 10}, {0, 1}},
               {"we\"ird", true, {10, 19}, {1, 0}},
               {"vd", true, {10, 0}, {1, 0}},
               // The row id of a table with no alias for it, by any of its
               // names, in a query or a view; a column that only bears the
               // name stays as declared.
               {"SELECT rowid AS r, a FROM nopk", false, {19, 0}, {0, 1}},
               {"SELECT _rowid_, oid FROM nopk", false, {19, 19}, {0, 0}},
               {"vr", true, {19, 0}, {0, 1}},
               {"SELECT rowid FROM own", false, {10, 0}, {1, 0}}};
  for (const Case& c : cases) {
    Column_Def* cols = c.table ? BuildTableDef(const_cast<char*>(c.what), &def, conn, &err, 0x42)
                               : BuildQueryDef(const_cast<char*>(c.what), &def, conn, &err, 0x42);
    ASSERT_NE(cols, nullptr) << c.what << ": " << (err ? err : "");
    int i = 0;
    for (Column_Def* col = cols; col != nullptr && i < 2; col = col->next, ++i) {
      if (c.length[i] == 0) break;
      EXPECT_EQ(col->length, c.length[i]) << c.what << " column " << i;
      EXPECT_EQ(col->nullable, c.nullable[i]) << c.what << " column " << i;
    }
    FreeColumnDefs(cols);
  }
  DisconnectDB(conn);
  std::free(err);
}

TEST(DbuConnections, RefusalsAndLoadFailure) {
  qrx::test::TempDir tmp("dbutilc");
  DBDefinition def = {};
  void* conn = nullptr;
  char* err = nullptr;
  std::snprintf(def.typeKeyword, sizeof def.typeKeyword, "ORA-UNIX");
  EXPECT_EQ(ConnectToDB(&def, nullptr, &conn, &err, nullptr), DBU_FAILED);
  EXPECT_STREQ(err, "database type 'ORA-UNIX' is not supported by this database utility library");
  std::free(err);

  // A mistyped path is an error, never a new empty database.
  std::snprintf(def.typeKeyword, sizeof def.typeKeyword, "ODBC-UNIX");
  std::string path = "sqlite:" + (tmp / "typo.db");
  def.connText[0] = path.data();
  EXPECT_EQ(ConnectToDB(&def, nullptr, &conn, &err, nullptr), DBU_FAILED);
  EXPECT_STREQ(err, "unable to open database file");
  std::free(err);
  EXPECT_FALSE(qrx::test::FileExists(tmp / "typo.db"));
}

// The engine library is loaded on the first PostgreSQL connection; this
// process makes none before, so the override name is the one tried.
TEST(DbuConnections, EngineLibraryMissingLeavesLoaderError) {
  setenv("QRX_DBUTIL_PQ_LIBRARY", "libqtsnothere.so.3", 1);
  DBDefinition def = {};
  std::snprintf(def.typeKeyword, sizeof def.typeKeyword, "ODBC-UNIX");
  def.connText[0] = const_cast<char*>("postgresql:///x");
  void* conn = nullptr;
  char* err = nullptr;
  EXPECT_EQ(ConnectToDB(&def, nullptr, &conn, &err, nullptr), DBU_LIBRARY_NOT_LOADED);
  const char* why = dlerror();
  ASSERT_NE(why, nullptr);
  EXPECT_NE(std::string(why).find("libqtsnothere.so.3"), std::string::npos) << why;
  EXPECT_EQ(err, nullptr);
  unsetenv("QRX_DBUTIL_PQ_LIBRARY");
}

}  // namespace
