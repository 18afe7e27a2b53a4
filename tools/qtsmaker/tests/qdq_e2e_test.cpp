// qtsmaker with query files (-m): one SQLite database and one query
// described in the four forms give the same script as the command-line run;
// file variables are substituted and -v overrides them; look-up failures
// and a missing schema give their messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/qdq/fixtures.h"
#include "tools/qtsmaker/tests/qts_runner.h"
#include "tools/qtsmaker/tests/script_check.h"

namespace {

using qrx::test::ReadFile;
using qrx::test::WriteFile;
using qtstest::RunQts;

const char kSchema[] =
    "CREATE TABLE ORDERS(ID INTEGER NOT NULL, NAME VARCHAR(20), AMOUNT NUMERIC(10,2), "
    "CREATED DATE);";

class QtsQueryFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qtstest::MakeSqliteDb(tmp_ / "orders.db", kSchema);
    qrx::test::MakeDirs(tmp_ / "home/src");
    WriteFile(tmp_ / "home/src/qdq.xsd",
              ReadFile(qtstest::QtsSourceDir() + "/platform/qdq/qdq.xsd"));
    WriteForms(qdqtest::Fixture{});
  }

  void WriteForms(const qdqtest::Fixture& f) {
    WriteFile(tmp_ / "xml.qdq", qdqtest::XmlForm(f));
    WriteFile(tmp_ / "tagged.qdq", qdqtest::TaggedForm(f));
    WriteFile(tmp_ / "keyword.qdq", qdqtest::KeywordForm(f));
    WriteFile(tmp_ / "binary.qdq", qdqtest::BinaryForm(f));
  }

  qrx::test::ProcessResult Run(std::vector<std::string> args) {
    return RunQts({args, tmp_.path(), "", {}, {{"QRX_HOME_DIR", tmp_ / "home"}}});
  }

  // A successful run's script, structurally checked.
  std::string Script(std::vector<std::string> args, const std::string& qts) {
    args.insert(args.end(), {"-o", qts, "-f", "out.qtt"});
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "QTS file " + qts +
                         " produced successfully.\n");
    std::string s = ReadFile(tmp_ / qts);
    for (const std::string& p : qtstest::CheckScript(s)) ADD_FAILURE() << qts << ": " << p;
    return s;
  }

  qrx::test::TempDir tmp_{"qtsqdq"};
};

const char* const kForms[] = {"xml.qdq", "tagged.qdq", "keyword.qdq", "binary.qdq"};

// The run-time source names a file that does not exist: every form must hand
// qtsmaker the design-time source for these runs to succeed.
TEST_F(QtsQueryFileTest, FourFormsGiveTheCommandLineScript) {
  qdqtest::Fixture f;
  std::string expected = Script({"-z", "ODBC", "-d", "orders.db", "-u", "", "-p", "", "-s", f.sql,
                                 "-n", "Q1", "-v", "CUST=1"},
                                "cli.qts");
  ASSERT_NE(expected.find("<ITEM>Column Q1 Data,AMOUNT\r\n"), std::string::npos);
  for (const char* form : kForms) {
    std::vector<std::string> args{"-m", form, "-b", "MYDB", "-q", "Q1"};
    // The binary form holds no variables: its run gives the value with -v.
    if (std::string(form) == "binary.qdq") args.insert(args.end(), {"-v", "CUST=1"});
    EXPECT_EQ(Script(args, std::string(form) + ".qts"), expected) << form;
  }
  std::string table = Script({"-z", "ODBC", "-d", "orders.db", "-u", "", "-p", "", "-t",
                              "ORDERS"},
                             "cli_table.qts");
  for (const char* form : kForms)
    EXPECT_EQ(Script({"-m", form, "-b", "MYDB", "-t", "ORDERS"}, std::string(form) + ".t.qts"),
              table)
        << form;
}

TEST_F(QtsQueryFileTest, FileVariablesAreSubstitutedAndOverridden) {
  qdqtest::Fixture f;
  f.sql = "SELECT #COL# FROM ORDERS";
  f.variable = "#COL#";
  f.value = "NAME";
  WriteForms(f);
  for (const char* form : {"xml.qdq", "tagged.qdq", "keyword.qdq"}) {
    std::string byFile = Script({"-m", form, "-b", "MYDB", "-q", "Q1"}, "v1.qts");
    EXPECT_NE(byFile.find("<ITEM>Column Q1 Data,NAME\r\n"), std::string::npos) << form;
    std::string byOption =
        Script({"-m", form, "-b", "MYDB", "-q", "Q1", "-v", "COL=AMOUNT"}, "v2.qts");
    EXPECT_NE(byOption.find("<ITEM>Column Q1 Data,AMOUNT\r\n"), std::string::npos) << form;
    EXPECT_EQ(byOption.find("Data,NAME\r\n"), std::string::npos) << form;
  }
}

TEST_F(QtsQueryFileTest, LookUpFailuresGiveTheirMessages) {
  for (const char* form : kForms) {
    std::string file = form;
    struct Case {
      std::vector<std::string> args;
      std::string message;
      std::string why;  // on standard error
    } cases[] = {
        {{"-b", "MYDB", "-q", "NOPE"},
         "Information for query NOPE could not be retrieved from " + file + ".\n",
         "no such query"},
        {{"-b", "OTHER", "-q", "Q1"},
         "Information for query Q1 could not be retrieved from " + file + ".\n",
         "no such "},  // the query in that database, or that database
        {{"-b", "OTHER", "-t", "ORDERS"},
         "Information for table ORDERS in database OTHER could not be retrieved from " + file +
             ".\n",
         "no such database"},
    };
    for (Case& c : cases) {
      // A binary file names each query's database in the query itself; its
      // query look-up does not take the database name.
      if (file == "binary.qdq" && c.args[1] == "OTHER" && c.args[2] == "-q") continue;
      std::vector<std::string> args{"-m", file, "-o", "x.qts", "-f", "x.qtt"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      auto r = Run(args);
      EXPECT_EQ(r.exit_code, 1) << form;
      EXPECT_EQ(r.out, c.message) << form;
      EXPECT_NE(r.err.find(file + ": " + c.why), std::string::npos) << form << r.err;
    }
  }
  EXPECT_FALSE(qrx::test::FileExists(tmp_ / "x.qts"));
}

TEST_F(QtsQueryFileTest, XmlFormNeedsItsSchema) {
  auto r = RunQts({{"-m", "xml.qdq", "-b", "MYDB", "-q", "Q1", "-o", "x.qts", "-f", "x.qtt"},
                   tmp_.path(),
                   "",
                   {},
                   {{"QRX_HOME_DIR", tmp_ / "nohome"}}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Information for query Q1 could not be "
                   "retrieved from xml.qdq.\n");
  EXPECT_NE(r.err.find("the schema of XML query files, " + (tmp_ / "nohome") +
                       "/src/qdq.xsd, cannot be read"),
            std::string::npos)
      << r.err;
}

TEST_F(QtsQueryFileTest, MissingFileIsReported) {
  auto r = Run({"-m", "none.qdq", "-b", "MYDB", "-q", "Q1", "-o", "x.qts", "-f", "x.qtt"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Information for query Q1 could not be "
                   "retrieved from none.qdq.\n");
}

}  // namespace
