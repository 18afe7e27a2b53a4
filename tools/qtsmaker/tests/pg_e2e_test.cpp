// qtsmaker against a private PostgreSQL 15 cluster on a Unix socket: the
// same objects as in SQLite give the same scripts, functions and procedures
// give procedure scripts, composite columns give object groups, and a
// described statement is never run. The cluster is stopped after the suite.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/pgcluster.h"
#include "tests/support/qdq/binary_writer.h"
#include "tests/support/qdq/fixtures.h"
#include "tools/qtsmaker/tests/qts_runner.h"
#include "tools/qtsmaker/tests/script_check.h"

namespace {

using qrx::test::ReadFile;
using qrx::test::RunProcess;
using qtstest::RunQts;

// Describes tables, statements and routines of a live PostgreSQL server through qtsmaker and
// checks the scripts it writes. One cluster and one database, filled from this schema, serve the
// whole suite, while a test gets its own folder with a matching SQLite file. Run starts the
// program; Script builds on it for runs that must succeed, checks the structure and returns the
// text, which tests search with Has. Because the database is shared, tests must leave items with
// its single row: two of them count it to show that nothing was executed.
const char kPgSchema[] =
    "CREATE TABLE items(id integer NOT NULL, name varchar(20), amount numeric(10,2), "
    "created date, taken timestamp(3), photo bytea);"
    "INSERT INTO items VALUES (1, 'one', 1.5, '2024-01-01', now(), NULL);"
    "CREATE TYPE address AS (street varchar(30), zip integer);"
    "CREATE TABLE people(id integer NOT NULL, home address, tags text[]);"
    "CREATE FUNCTION add_one(a integer, b numeric) RETURNS integer LANGUAGE sql AS "
    "'SELECT a + 1';"
    "CREATE PROCEDURE bump(IN x integer, INOUT y integer) LANGUAGE plpgsql AS "
    "$$ BEGIN y := x + 1; END $$;"
    "CREATE FUNCTION twice(a integer) RETURNS integer LANGUAGE sql AS 'SELECT a';"
    "CREATE FUNCTION twice(a text) RETURNS text LANGUAGE sql AS 'SELECT a';"
    "CREATE DOMAIN code AS varchar(5);"
    "CREATE DOMAIN small_code AS code;"
    "CREATE TYPE mood AS ENUM ('sad', 'happy', 'ecstatic');"
    "CREATE TABLE kinds(i2 int2, i4 int4 NOT NULL, i8 int8, num numeric(8,3), anynum numeric, "
    "r4 real, r8 double precision, cash money, vc varchar(12), ch char(3), txt text, "
    "d date, t time(2), ts timestamp, tstz timestamptz, span interval, flag boolean, "
    "pt point, bx box, addr inet, mac macaddr, js json, jb jsonb, id uuid, ints int4[], "
    "cd code, scd small_code, feel mood, bits bit(4), raw bytea);";

// Mirrors the items table of the PostgreSQL schema in column names, order and sizes, because the
// scripts made from both are compared as whole texts. A column changed in one must be changed in
// the other.
const char kSqliteSchema[] =
    "CREATE TABLE items(id INTEGER NOT NULL, name VARCHAR(20), amount NUMERIC(10,2), "
    "created DATE, taken TIMESTAMP(3), photo BLOB);";

using Cluster = qrx::test::PgCluster;

class QtsPgRunTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once before the suite's first test. It only records how far it got, in
  // cluster_ and schema_error_, and SetUp turns that into a skip or a failure for each test.
  static void SetUpTestSuite() {
    if (!Cluster::Available()) return;
    cluster_ = std::make_unique<Cluster>();
    // The object is kept although it failed to start, so that SetUp can still print its error.
    if (!cluster_->ok()) return;
    // The command goes through the postgres database because qts does not exist yet; the schema is
    // loaded only if it was created.
    auto r = cluster_->Psql("postgres", "CREATE DATABASE qts");
    if (r.exit_code == 0) r = cluster_->Psql("qts", kPgSchema);
    schema_error_ = r.exit_code == 0 ? "" : r.err;
  }
  static void TearDownTestSuite() { cluster_.reset(); }

  void SetUp() override {
    // Skipping here also keeps the test body from running, so the tests can use cluster_ without
    // checking it for null.
    if (!cluster_) GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed";
    // Checked before schema_error_, which is still empty when the cluster did not start and would
    // look like success.
    ASSERT_TRUE(cluster_->ok()) << cluster_->error();
    ASSERT_EQ(schema_error_, "");
    qtstest::MakeSqliteDb(tmp_ / "items.db", kSqliteSchema);
  }

  // The source is either a server address or an SQLite file name; both go with -z ODBC. The caller
  // adds what to describe (-t, -g or -s with -n) and any -x letters. Nothing is checked here, so
  // tests that expect a failure call it directly.
  qrx::test::ProcessResult Run(const std::string& source, std::vector<std::string> extra,
                               const std::string& qts) {
    std::vector<std::string> args{"-z", "ODBC", "-d", source, "-u", "postgres", "-p", "",
                                  "-o", qts,    "-f", "t.qtt"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunQts({args, tmp_.path(), "", {}, {}});
  }

  // A successful run's script, checked for structure.
  std::string Script(const std::string& source, std::vector<std::string> extra,
                     const std::string& qts) {
    auto r = Run(source, std::move(extra), qts);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    std::string s = ReadFile(tmp_ / qts);
    // CheckScript returns a list of problems, and each becomes a failure of its own that names the
    // script.
    for (const std::string& p : qtstest::CheckScript(s)) ADD_FAILURE() << qts << ": " << p;
    return s;
  }

  // The added line end means the text must reach the end of its line, so a longer range or an
  // extra field does not match. The start is not anchored, and a text may span lines if it holds
  // the line ends between them.
  static bool Has(const std::string& s, const std::string& line) {
    return s.find(line + "\r\n") != std::string::npos;
  }

  static std::unique_ptr<Cluster> cluster_;
  static std::string schema_error_;
  qrx::test::TempDir tmp_{"qtspgrun"};
};

std::unique_ptr<Cluster> QtsPgRunTest::cluster_;
std::string QtsPgRunTest::schema_error_;

TEST_F(QtsPgRunTest, SameScriptsAsSqlite) {
  // The statements leave out photo, which has no fixed length, and the fixed-format one leaves out
  // taken as well, so it is the one run whose two scripts must agree without any adjustment.
  const std::vector<std::vector<std::string>> runs = {
      {"-t", "items"},
      {"-t", "items", "-x", "t"},
      {"-s", "SELECT id, name, amount, created, taken FROM items WHERE id = 1", "-n", "Q"},
      {"-s", "SELECT id, name, amount, created FROM items", "-n", "Q", "-x", "f"},
  };
  // The one difference: PostgreSQL prints the fraction of `taken` with 0 to 3
  // digits, where SQLite keeps the text it was given.
  const std::string pgMask = "[:SS[.0-3\\]\\]", liteMask = "[:SS[.3-3\\]\\]";
  for (const auto& args : runs) {
    std::string pg = Script(cluster_->Uri("qts"), args, "pg.qts");
    std::string lite = Script("items.db", args, "lite.qts");
    // Two empty texts would pass the comparison below.
    EXPECT_FALSE(pg.empty());
    // A table run covers every column, so taken is in it; for a statement the text itself is
    // searched. The fourth run gives false, and then the PostgreSQL mask must be absent.
    const bool dated = args[0] == "-t" || args[1].find("taken") != std::string::npos;
    const size_t at = pg.find(pgMask);
    EXPECT_EQ(at != std::string::npos, dated) << args[1];
    // Only the first occurrence is exchanged, which is enough for the single timestamp column. Any
    // further difference remains and fails the comparison.
    if (at != std::string::npos) pg.replace(at, pgMask.size(), liteMask);
    EXPECT_EQ(pg, lite) << args[1];
  }
}

// Why a PostgreSQL time column's mask takes 0 to n fraction digits: the
// server prints a time(2) without its fraction's trailing zeros, so a mask
// of exactly two digits would refuse most of what it prints.
TEST_F(QtsPgRunTest, TimeFractionsArePrintedWithoutTrailingZeros) {
  auto v = cluster_->Psql("qts", "SELECT x::time(2) FROM (VALUES ('08:30:00'), ('23:59:59.50'), ('12:00:00.25')) AS v(x)");
  ASSERT_EQ(v.exit_code, 0) << v.err;
  // The value entered with .50 comes back as .5 and the one without a fraction has no point at
  // all, while .25 keeps both digits: zero, one and two digits all occur.
  EXPECT_EQ(v.out, "08:30:00\n23:59:59.5\n12:00:00.25\n");
  const std::string s = Script(cluster_->Uri("qts"), {"-t", "kinds"}, "kinds.qts");
  // Searched with find and not Has, because the line goes on after the mask.
  EXPECT_NE(s.find("<ITEM>Column kinds Data,t\r\n<CharDatetime>[<Western>],{HH24:MM:SS[.0-2\\]},"),
            std::string::npos)
      << s;
}

TEST_F(QtsPgRunTest, FunctionAndProcedureScripts) {
  std::string f = Script(cluster_->Uri("qts"), {"-g", "add_one"}, "f.qts");
  // The function's result is described as one more argument, RETURN_VALUE, after a and b.
  for (const char* l :
       {"<ITEM>add_one Data,Argument", "<ITEM>Argument add_one Data,a",
        "<ITEM>Argument add_one Data,b", "<ITEM>Argument add_one Data,RETURN_VALUE",
        "<SequenceComponent>a Argument,[<Range>0,1]",
        "<SequenceComponent>RETURN_VALUE Argument,[<Range>0,1]", "<GROUP>add_one Data,DBProcedure",
        "<SequenceComponent>ProcedureCall,[<Range>0,S]"})
    EXPECT_TRUE(Has(f, l)) << l << "\n" << f;
  EXPECT_NE(f.find("<GROUP>add_one Data,ProcedureCall,DEFAULT"), std::string::npos);

  std::string p = Script(cluster_->Uri("qts"), {"-g", "bump"}, "p.qts");
  for (const char* l : {"<SequenceComponent>x Argument,[<Range>0,1]",
                        "<SequenceComponent>y Argument,[<Range>0,1]", "<GROUP>bump Data,DBProcedure"})
    EXPECT_TRUE(Has(p, l)) << l << "\n" << p;
  // A procedure returns nothing of its own; the INOUT parameter y is listed as an ordinary
  // argument instead.
  EXPECT_EQ(p.find("RETURN_VALUE"), std::string::npos);
}

TEST_F(QtsPgRunTest, ObjectFailures) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // The name twice stands for an integer and a text version, so the name alone cannot pick one.
  // The table name holding a quote and a DROP gives no text of its own to match: for it only the
  // common heading is required, and the row count at the end shows that items is still there.
  const Case cases[] = {
      {{"-g", "twice"}, "procedure twice is overloaded"},
      {{"-g", "nothing_here"}, "procedure nothing_here was not found"},
      {{"-t", "nope"}, "table nope was not found"},
      {{"-t", "items'; DROP TABLE items; --"}, ""},
      {{"-s", "SELECT 1; SELECT 2", "-n", "Q"},
       "cannot insert multiple commands into a prepared statement"},
  };
  for (const Case& c : cases) {
    auto r = Run(cluster_->Uri("qts"), c.args, "x.qts");
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Column definitions could not be accessed.\nReturned error was:\n" +
                         c.error),
              std::string::npos)
        << r.out;
  }
  EXPECT_EQ(cluster_->Psql("qts", "SELECT count(*) FROM items").out, "1\n");
}

TEST_F(QtsPgRunTest, DescribedStatementIsNeverRun) {
  // RETURNING gives the DELETE a result column to describe. Had the statement been run, the count
  // below would be 0 instead of 1.
  Script(cluster_->Uri("qts"), {"-s", "DELETE FROM items RETURNING id", "-n", "D"}, "d.qts");
  EXPECT_EQ(cluster_->Psql("qts", "SELECT count(*) FROM items").out, "1\n");
}

TEST_F(QtsPgRunTest, CompositeAndArrayColumns) {
  std::string s = Script(cluster_->Uri("qts"), {"-t", "people"}, "people.qts");
  EXPECT_NE(s.find("<CATEGORY>people Data,ADT,,,,"), std::string::npos) << s;
  EXPECT_NE(s.find("<GROUP>ADT people Data,home,,,,"), std::string::npos) << s;
  // One text spans both lines, so street and zip must follow each other in the order the type
  // declares them.
  EXPECT_TRUE(Has(s, "<SequenceComponent>street Column,[<Range>0,1]\r\n<SequenceComponent>zip "
                     "Column,[<Range>0,1]"));
  EXPECT_TRUE(Has(s, "<SequenceComponent>home ADT,[<Range>0,1]"));
  // An array has no set length, so its range runs to 2147483647 where a plain column stops at 1.
  EXPECT_TRUE(Has(s, "<SequenceComponent>tags Column,[<Range>0,2147483647]"));

  // The composite column home rules out the fixed format. Run is used because Script would report
  // the expected failure.
  auto fixed = Run(cluster_->Uri("qts"), {"-t", "people", "-x", "f"}, "pf.qts");
  EXPECT_EQ(fixed.exit_code, 1);
  EXPECT_EQ(fixed.out, "QTS file pf.qts was not produced: a "
                       "complex column cannot be described in the fixed format.\n");
  EXPECT_FALSE(qrx::test::FileExists(tmp_ / "pf.qts"));
}

TEST_F(QtsPgRunTest, WrongPasswordNeverShown) {
  // Trust authentication ignores passwords, so use a missing database to get
  // a refusal that echoes connection details back.
  auto r = RunQts({{"-z", "ODBC", "-d", cluster_->Uri("nodb"), "-u", "postgres", "-p",
                    "pw-secret-9", "-t", "x", "-o", "o.qts", "-f", "o.qtt"},
                   tmp_.path(), "", {}, {}});
  EXPECT_EQ(r.exit_code, 1);
  // This address carries no password, so it must come out whole; masking may not touch the rest of
  // it.
  EXPECT_NE(r.out.find("Connection to datasource " + cluster_->Uri("nodb") + " failed.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"nodb\" does not exist"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("pw-secret"), std::string::npos);
}

// A version-1 binary file under the version text "009" was read with the
// version-2 layout, which took the password for the user name, and the
// server's refusal then quoted it. The file is now refused as damaged; and a
// database message that quotes the password never shows it.
TEST_F(QtsPgRunTest, UnknownQueryFileVersionNeverShowsThePassword) {
  qdqtest::BinFile b;
  b.version = 9;
  b.queries = {{"Q1", "MYDB", "SELECT id FROM items"}};
  b.databases = {{"ODBC", 'Y', {"MYDB", cluster_->Uri("qts"), "pwuser", "Pw-Secret-7"}}};
  qrx::test::WriteFile(tmp_ / "v9.qdq", qdqtest::WriteBinary(b));
  auto r = RunQts({{"-m", "v9.qdq", "-b", "MYDB", "-q", "Q1", "-o", "v9.qts", "-f", "v9.qtt"},
                   tmp_.path(), "", {}, {}});
  EXPECT_EQ(r.exit_code, 1);
  // Damage in a query file is reported on standard error, unlike the connection failures, which
  // are looked for in standard output.
  EXPECT_NE(r.err.find("v9.qdq: the file is damaged or cut short (-1012)"), std::string::npos)
      << r.err;
  EXPECT_EQ((r.out + r.err).find("Pw-Secret-7"), std::string::npos) << r.out << r.err;
  EXPECT_FALSE(qrx::test::FileExists(tmp_ / "v9.qts"));

  // Using the password as the user name too makes the server quote it in its refusal. The
  // quotation marks around it are not word characters, so MaskDatabaseMessage sees it as a word of
  // its own and puts four asterisks there.
  auto quoted = RunQts({{"-z", "ODBC", "-d", cluster_->Uri("qts"), "-u", "Pw-Secret-7", "-p",
                         "Pw-Secret-7", "-t", "items", "-o", "q.qts", "-f", "q.qtt"},
                        tmp_.path(), "", {}, {}});
  EXPECT_EQ(quoted.exit_code, 1);
  EXPECT_NE(quoted.out.find("role \"****\" does not exist"), std::string::npos) << quoted.out;
  EXPECT_EQ((quoted.out + quoted.err).find("Pw-Secret-7"), std::string::npos) << quoted.out;
}

// PostgreSQL columns are described by PostgreSQL's own type facts: interval
// and point hold "INT" in their names and are still no integers.
TEST_F(QtsPgRunTest, PostgresTypesByTheirOwnFacts) {
  std::string s = Script(cluster_->Uri("qts"), {"-t", "kinds"}, "kinds.qts");
  const std::string unsized = "<CharTextWestern>[<SIZE>0,0],[<Western>],";
  // The smallest and largest length, with the largest repeated as the padded width: text(0, 12)
  // for varchar(12).
  auto text = [](int min, int n) {
    return "<CharTextWestern>[<SIZE>" + std::to_string(min) + "," + std::to_string(n) +
           "],[<Western>],[<PadText><SP>,[<PaddedToFixedSize>" + std::to_string(n) +
           "],LEFT,FIXEDGROUP]";
  };
  // The padded width is one more than the digits, which leaves room for a sign: -32768 has 5
  // digits and takes 6 places. The minimum is 1 for the NOT NULL column i4 and 0 for those that
  // may be null.
  auto integer = [](int min, int n) {
    return "<CharNumber>[<CharInt>{L-" + std::to_string(min) + "####" + std::to_string(n) +
           "},,[<TotalDigits>" + std::to_string(min) + "," + std::to_string(n) +
           "],[<PadNumber>0,[<PaddedToFixedSize>" + std::to_string(n + 1) +
           "],RIGHT,FIXEDGROUP,AFTER]]";
  };
  const struct {
    const char* column;
    // Sizes follow from the declared types. The column num, numeric(8,3), has 5 digits before the
    // point and 3 after, and 10 places with sign and point; a timestamp takes 10 + 1 + 8 + 1 + 6 =
    // 26. The enum is as wide as its longest label, ecstatic, with 8. The domain small_code is
    // followed through code to varchar(5), and the array ints is described by its element type.
    std::string item;
  } cases[] = {
      {"i2", integer(0, 5)},
      {"i4", integer(1, 10)},
      {"i8", integer(0, 19)},
      {"num", "<CharNumber>[<Decimal>{L-####5['.'##3]},,,[<TotalDigits>0,8],[<PadNumber>0,"
              "[<PaddedToFixedSize>10],RIGHT,FIXEDGROUP,AFTER]]"},
      {"anynum", unsized},
      {"r4", "<BinaryNumber>[<BinFloat>4]"},
      {"r8", "<BinaryNumber>[<BinFloat>8]"},
      {"cash", text(0, 27)},
      {"vc", text(0, 12)},
      {"ch", text(0, 3)},
      {"txt", unsized},
      {"d", "<CharDatetime>[<Western>],{CCYY-MM-DD},[<PadText><SP>,[<PaddedToFixedSize>10],LEFT,"
            "FIXEDGROUP]"},
      // PostgreSQL drops a fraction's trailing zeros ("08:30:00", "23:59:59.5"):
      // 0 to n fraction digits.
      {"t", "<CharDatetime>[<Western>],{HH24:MM:SS[.0-2\\]},[<PadText><SP>,[<PaddedToFixedSize>11],"
            "LEFT,FIXEDGROUP]"},
      {"ts", "<CharDatetime>[<Western>],{CCYY-MM-DD}[ {HH24:MM[:SS[.0-6\\]\\]}\\],[<PadText><SP>,"
             "[<PaddedToFixedSize>26],LEFT,FIXEDGROUP]"},
      {"tstz", unsized},
      {"span", unsized},
      {"flag", text(0, 1)},
      {"pt", unsized},
      {"bx", unsized},
      {"addr", text(0, 43)},
      {"mac", text(0, 17)},
      {"js", unsized},
      {"jb", unsized},
      {"id", text(0, 36)},
      {"ints", integer(0, 10)},
      {"cd", text(0, 5)},
      {"scd", text(0, 5)},
      {"feel", text(0, 8)},
      {"bits", text(0, 4)},
      {"raw", "<BinaryText>[<SIZE>0,0]"},
  };
  // The item line and its description are searched as one text, so a description that belongs to
  // another column cannot satisfy the check.
  for (const auto& c : cases)
    EXPECT_TRUE(Has(s, std::string("<ITEM>Column kinds Data,") + c.column + "\r\n" + c.item))
        << c.column << "\n" << s;
}

// Query files that name a PostgreSQL database: the password of each form
// (literal, the program's own scrambled form, binary version 2) reaches the
// server, which asks for it.
TEST_F(QtsPgRunTest, QueryFilePasswordsReachTheServer) {
  // The password holds < and &, which XML must write as escapes, so a form that is not decoded
  // properly fails to log in.
  ASSERT_EQ(cluster_->Psql("qts", "CREATE ROLE pwuser LOGIN PASSWORD 'ti<g&er';"
                                  "GRANT SELECT ON items TO pwuser").exit_code,
            0);
  // The other tests connect without a password being asked for; this role must be asked, or the
  // logins below would prove nothing.
  ASSERT_TRUE(cluster_->RequirePassword("pwuser"));
  qrx::test::MakeDirs(tmp_ / "home/src");
  qrx::test::WriteFile(tmp_ / "home/src/qdq.xsd",
                       ReadFile(qtstest::QtsSourceDir() + "/platform/qdq/qdq.xsd"));
  qdqtest::Fixture f;
  f.design = cluster_->Uri("qts");
  // The run-time address names a database that does not exist, so a run that took it in place of
  // the design address would fail.
  f.run = cluster_->Uri("nodb");
  f.user = "pwuser";
  f.sql = "SELECT id, name FROM items WHERE id = #CUST#";
  const std::pair<const char*, std::string> forms[] = {
      {"xml.qdq", qdqtest::XmlForm(f)},
      {"tagged.qdq", qdqtest::TaggedForm(f)},
      {"keyword.qdq", qdqtest::KeywordForm(f)},
      {"binary.qdq", qdqtest::BinaryForm(f)}};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.end(), {"-o", "pw.qts", "-f", "pw.qtt"});
    return RunQts({args, tmp_.path(), "", {}, {{"QRX_HOME_DIR", tmp_ / "home"}}});
  };
  auto cli = run({"-z", "ODBC", "-d", f.design, "-u", "pwuser", "-p", f.password, "-s", f.sql,
                  "-n", "Q1", "-v", "CUST=1"});
  // The script made from plain options is the yardstick for the four forms, so the test cannot go
  // on without it.
  ASSERT_EQ(cli.exit_code, 0) << cli.out;
  std::string expected = ReadFile(tmp_ / "pw.qts");
  // The same command with another password must fail, which shows that the successes depend on the
  // password.
  auto wrong = run({"-z", "ODBC", "-d", f.design, "-u", "pwuser", "-p", "nope", "-s", f.sql,
                    "-n", "Q1", "-v", "CUST=1"});
  EXPECT_EQ(wrong.exit_code, 1) << "the server does not ask for the password";
  for (const auto& [name, bytes] : forms) {
    qrx::test::WriteFile(tmp_ / name, bytes);
    auto r = run({"-m", name, "-b", "MYDB", "-q", "Q1", "-v", "CUST=1"});
    EXPECT_EQ(r.exit_code, 0) << name << "\n" << r.out;
    // The statement, the query name Q1 and the variable equal those of the direct run, so the
    // scripts must agree byte for byte.
    EXPECT_EQ(ReadFile(tmp_ / "pw.qts"), expected) << name;
  }
}

}  // namespace
