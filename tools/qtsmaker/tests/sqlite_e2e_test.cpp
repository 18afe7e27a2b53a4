// qtsmaker against a SQLite file built by the test: scripts for a query, a
// table and the fixed layout equal the golden files and pass the structural
// check; prompted runs through a pipe give the same script as options.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/qtsmaker/tests/qts_runner.h"
#include "tools/qtsmaker/tests/script_check.h"

namespace {

using qrx::test::ReadFile;
using qtstest::QtsRun;
using qtstest::RunQts;

const char kSchema[] =
    "CREATE TABLE ORDERS(ID INTEGER NOT NULL, NAME VARCHAR(20), AMOUNT NUMERIC(10,2), "
    "CREATED DATE, UPDATED TIMESTAMP, PHOTO BLOB, \"ORDER DATE\" DATE, \"1ST\" VARCHAR(5));"
    "CREATE TABLE MEASURES(ID SMALLINT NOT NULL, RATIO DOUBLE, SCORE REAL, TAKEN TIMESTAMP(3), "
    "CODE BINARY(4), NOTE TEXT);";

class QtsSqliteRunTest : public ::testing::Test {
 protected:
  void SetUp() override { qtstest::MakeSqliteDb(tmp_ / "orders.db", kSchema); }

  // Runs qtsmaker with the connection options and extra arguments; returns
  // the script it wrote after checking the success line and its structure.
  std::string Produce(std::vector<std::string> extra, const std::string& qts) {
    std::vector<std::string> args{"-z", "ODBC", "-d", "orders.db", "-u", "", "-p", "",
                                  "-o", qts,    "-f", "out,1.qtt"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = RunQts({args, tmp_.path(), "", {}, {}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "QTS file " + qts +
                         " produced successfully.\n");
    std::string script = ReadFile(tmp_ / qts);
    for (const std::string& p : qtstest::CheckScript(script)) ADD_FAILURE() << qts << ": " << p;
    return script;
  }

  static std::string Golden(const std::string& name) {
    return ReadFile(qtstest::QtsSourceDir() + "/tools/qtsmaker/tests/golden/" + name);
  }

  qrx::test::TempDir tmp_{"qtssqlite"};
};

TEST_F(QtsSqliteRunTest, ScriptsEqualGoldenFiles) {
  struct Run {
    std::vector<std::string> args;
    const char* golden;
  };
  const Run runs[] = {
      {{"-s", "SELECT ID, NAME, AMOUNT FROM ORDERS WHERE ID = #CUST#", "-n", "Q1", "-v",
        "CUST=1"},
       "query_q1.qts"},
      {{"-t", "ORDERS"}, "table_orders.qts"},
      {{"-s", "SELECT ID, NAME, AMOUNT, CREATED, UPDATED FROM ORDERS", "-n", "Q2", "-x", "f"},
       "fixed_q2.qts"},
      // Integers as binary numbers bring in the sized groups.
      {{"-t", "MEASURES", "-x", "t"}, "table_measures_binary.qts"},
  };
  for (const Run& r : runs) {
    std::string script = Produce(r.args, r.golden);
    std::string golden = Golden(r.golden);
    ASSERT_FALSE(golden.empty()) << r.golden;
    EXPECT_EQ(script, golden) << r.golden;
  }
}

// Equal names from expressions: every rule of the unique names runs.
TEST_F(QtsSqliteRunTest, ExpressionColumnsGetUniqueNames) {
  std::string script = Produce({"-s", "SELECT 1 AS A, 2 AS A, 3 AS A_2, 'x' AS \"A B\"", "-n",
                                "Dup"},
                               "dup.qts");
  for (const char* item : {"<ITEM>Column Dup Data,A_1\r\n", "<ITEM>Column Dup Data,A_3\r\n",
                           "<ITEM>Column Dup Data,A_2\r\n", "<ITEM>Column Dup Data,A_B\r\n"})
    EXPECT_NE(script.find(item), std::string::npos) << item << script;
  // Expressions have no declared type: unsized text.
  EXPECT_NE(script.find("<CharTextWestern>[<SIZE>0,0],[<Western>],\r\n"), std::string::npos);
}

// The tree path comes out in UTF-8 by the locale's code set: UTF-8 stays
// under any locale, a Latin-1 name under C or Latin-1 is converted, and a
// name the code set cannot convert keeps its own bytes.
TEST_F(QtsSqliteRunTest, TreePathInUtf8) {
  const struct {
    const char* locale;
    const char* path;
    const char* expect;
  } cases[] = {
      {"C", "caf\xc3\xa9,{1}.qtt", "caf\xc3\xa9\\,\\{1\\}.qtt"},
      {"C.UTF-8", "caf\xc3\xa9,{1}.qtt", "caf\xc3\xa9\\,\\{1\\}.qtt"},
      {"C", "caf\xe9.qtt", "caf\xc3\xa9.qtt"},
      {"de_DE.ISO-8859-1", "caf\xe9.qtt", "caf\xc3\xa9.qtt"},
      {"C.UTF-8", "caf\xe9.qtt", "caf\xe9.qtt"},
  };
  for (const auto& c : cases) {
    auto r = RunQts({{"-z", "ODBC", "-d", "orders.db", "-u", "", "-p", "", "-t", "ORDERS", "-o",
                      "u.qts", "-f", c.path},
                     tmp_.path(), "", {}, {{"LC_ALL", c.locale}}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(ReadFile(tmp_ / "u.qts")
                  .find(std::string("\r\n<NEWTREE>") + c.expect +
                        ",[<ROOT>Data,DEFAULT,DELETE]\r\n"),
              std::string::npos)
        << c.locale << " " << c.path;
  }
}

// A writer holding the database exclusively makes the run wait a bounded
// time and fail with the engine's message, never hang.
TEST_F(QtsSqliteRunTest, LockedDatabaseFailsAfterBusyTimeout) {
  qrx::test::Process holder(
      {"/usr/bin/python3", "-c",
       "import sqlite3, sys, time\n"
       "c = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
       "c.execute('BEGIN EXCLUSIVE')\n"
       "c.execute('INSERT INTO ORDERS(ID) VALUES (1)')\n"
       "open(sys.argv[2], 'w').close()\n"
       "time.sleep(60)\n",
       tmp_ / "orders.db", tmp_ / "locked"});
  ASSERT_TRUE(qrx::test::WaitFor([&] { return qrx::test::FileExists(tmp_ / "locked"); }));
  auto r = RunQts({{"-z", "ODBC", "-d", "orders.db", "-u", "", "-p", "", "-t", "ORDERS", "-o",
                    "l.qts", "-f", "l.qtt"},
                   tmp_.path(), "", {}, {}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Column definitions could not be accessed.\n"
                   "Returned error was:\ndatabase is locked\n");
}

TEST_F(QtsSqliteRunTest, PromptedRunThroughPipeMatchesOptions) {
  std::string expected = Produce({"-t", "ORDERS"}, "table_orders.qts");
  // ODBC is the only adapter found, so no type menu; an empty data source and
  // an unknown kind are asked again.
  std::string input = "scott\nsecret\n\norders.db\nx\nt\nORDERS\nprompted.qts\nout,1.qtt\n";
  auto r = RunQts({{}, tmp_.path(), input, {"t4odbc"}, {}});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "ODBC adapter was found\n"
            "Enter the userid: Enter the password: Enter the data source: A value must be "
            "specified.\nEnter the data source: Generating tree for (S)QL statement, (T)able or "
            "(P)rocedure: Invalid response.\nGenerating tree for (S)QL statement, (T)able or "
            "(P)rocedure: Enter the table name: Enter the tree script file name (QTS file): "
            "Enter the tree file name (QTT file): QTS file prompted.qts produced "
            "successfully.\n");
  EXPECT_EQ(ReadFile(tmp_ / "prompted.qts"), expected);
}

TEST_F(QtsSqliteRunTest, PromptedQueryWithTypeMenu) {
  // Two adapters: the menu lists them from 1; 0, 3 and text are refused.
  std::string input = "0\n3\nx\n1\n\n\norders.db\ns\n\nSELECT ID FROM ORDERS\nQ3\nq3.qts\nq3.qtt\n";
  auto r = RunQts({{}, tmp_.path(), input, {"t4odbc", "t4ora"}, {}});
  const std::string menu = "Enter the number of the database type: \n  1 - ODBC\n  2 - Oracle\n";
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, menu + "Invalid response.\n" + menu + "Invalid response.\n" + menu +
                       "Invalid response.\n" + menu +
                       "Enter the userid: Enter the password: Enter the data source: Generating "
                       "tree for (S)QL statement, (T)able or (P)rocedure: Enter the SQL select "
                       "statement: A value must be specified.\nEnter the SQL select statement: "
                       "Enter a name for your query: Enter the tree script file name (QTS file): "
                       "Enter the tree file name (QTT file): QTS file q3.qts produced "
                       "successfully.\n");
  EXPECT_NE(ReadFile(tmp_ / "q3.qts").find("<GROUP>Q3 Data,DBSelect\r\n"), std::string::npos);
}

TEST_F(QtsSqliteRunTest, EndOfInputAtAPromptEndsTheRun) {
  auto r = RunQts({{"-z", "ODBC"}, tmp_.path(), "scott\n", {}, {}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Enter the userid: Enter the password: ");
}

TEST_F(QtsSqliteRunTest, NoTypeToChooseEndsInsteadOfAskingForever) {
  auto r = RunQts({{"-t", "ORDERS"}, tmp_.path(), "1\n1\n1\n", {}, {}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "No database adapter was found\nNo database type can be chosen: name one "
                   "with the -z option.\n");
}

TEST_F(QtsSqliteRunTest, SubstitutedStatementTooLongIsRefused) {
  std::string value(250, '9');
  std::vector<std::string> args{"-z", "ODBC", "-d", "orders.db", "-u", "", "-p", "", "-o",
                                "v.qts", "-f", "v.qtt", "-n", "V", "-v", "#V#=" + value};
  std::string sql = "SELECT ID FROM ORDERS WHERE ID IN (#V#";
  for (int i = 0; i < 9; ++i) sql += ",#V#";
  args.insert(args.end(), {"-s", sql + ")"});
  auto r = RunQts({args, tmp_.path(), "", {}, {}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "The SQL statement is longer than 2047 bytes "
                   "after variable substitution.\n");
  EXPECT_FALSE(qrx::test::FileExists(tmp_ / "v.qts"));
}

}  // namespace
