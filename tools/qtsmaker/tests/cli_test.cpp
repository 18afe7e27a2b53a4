// Every syntax error, refusal and outcome message of the command line, each
// checked against the program's whole output and its exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "tools/qtsmaker/tests/qts_runner.h"

namespace {

using qtstest::kUsage;
using qtstest::QtsRun;
using qtstest::RunQts;

// Runs qtsmaker once per case and compares what it prints on standard output, and its exit status,
// with text spelled out here. The fixture gives a test a fresh folder holding a small SQLite
// database, and the program runs in that folder, so relative names such as o.qts land there.
// Tables of rows go through Check; tests that feed standard input, set the environment or look at
// files afterwards call RunQts themselves. Rows of one test share the folder, so a row can meet
// what an earlier one left.
const std::string kNoAdapter = "No database adapter was found\n";
const std::string kSyntax = "Syntax Error.\n";
// One text serves every forbidden pair between the two groups, so the rows that expect it (-m with
// -n, -b with -d, -q with -s) differ only in their options.
const std::string kExcl = "Arguments -n,-u,-p,-d and -s are mutually exclusive with arguments "
                          "-m, -b and -q.\n";

struct Case {
  const char* label;
  std::vector<std::string> args;
  std::string expected;  // the whole standard output
  int status;
};

class QtsCliTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // PHOTO is a BLOB without a size, and the runs with -x f or -x F rely on it: it is the
    // variable-length binary column that the fixed format refuses.
    qtstest::MakeSqliteDb(tmp_ / "orders.db",
                          "CREATE TABLE ORDERS(ID INTEGER NOT NULL, NAME VARCHAR(20), PHOTO BLOB);");
  }
  // A mismatch is reported with the row's label and the remaining rows still run. The adapters
  // apply to all rows of a call, so cases that need different adapters need separate calls.
  void Check(const std::vector<Case>& cases, const std::vector<std::string>& adapters = {}) {
    for (const Case& c : cases) {
      // The empty third field is the run's standard input; rows that get as far as the prompts
      // must therefore give every value as an option.
      QtsRun run{c.args, tmp_.path(), "", adapters, {}};
      auto r = RunQts(run);
      EXPECT_EQ(r.out, c.expected) << c.label;
      EXPECT_EQ(r.exit_code, c.status) << c.label;
    }
  }
  qrx::test::TempDir tmp_{"qtscli"};
};

TEST_F(QtsCliTest, SyntaxErrorsAndUsage) {
  std::string usage = kUsage;
  // A stray word is quoted back, cut to 30 characters: of the 36 given, A to Z and 0123 remain. An
  // option that needs a value but stands last is quoted too, while an unknown letter is not.
  // Asking for help prints the same usage text without the error line and exits with 0, even after
  // other options.
  Check({
      {"bare word", {"ORDERS"}, kSyntax + "Data in Error = 'ORDERS'\n" + usage, 1},
      {"long bare word cut at 30", {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"},
       kSyntax + "Data in Error = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123'\n" + usage, 1},
      {"unknown letter", {"-k", "value"}, kSyntax + usage, 1},
      {"letter out of range", {"-!"}, kSyntax + usage, 1},
      {"-q last", {"-t", "T", "-q"}, kSyntax + "Data in Error = '-q'\n" + usage, 1},
      {"-x last", {"-x"}, kSyntax + "Data in Error = '-x'\n" + usage, 1},
      {"-?", {"-?"}, usage, 0},
      {"-h", {"-h"}, usage, 0},
      {"/H after options", {"-s", "x", "/H"}, usage, 0},
  });
}

TEST_F(QtsCliTest, RefusedCombinations) {
  // The message is the whole expected output, so a refusal that also printed the usage text or a
  // prompt would fail its row.
  auto refused = [](const char* label, std::vector<std::string> args, std::string msg) {
    return Case{label, std::move(args), msg, 1};
  };
  // Several rows fix which rule wins. With -q, -s and -t together, the rule between the two groups
  // must speak before the -t rules. In "fq" the letter f is accepted and only q is named. A slot
  // holds kParmSize (2048) bytes, its terminator included, so 2048 characters is the shortest
  // value that does not fit. An empty -o is refused, although an empty -u or -p is accepted.
  Check({
      refused("-m with -n", {"-m", "f.qdq", "-n", "N"}, kExcl),
      refused("-b with -d", {"-b", "DB", "-d", "x"}, kExcl),
      refused("-q with -s before -t rules", {"-q", "Q", "-s", "x", "-t", "T"}, kExcl),
      refused("-t -s", {"-t", "T", "-s", "x"}, "Arguments -t and -s are mutually exclusive.\n"),
      refused("-t -g", {"-t", "T1", "-g", "P1"}, "Arguments -t and -g are mutually exclusive.\n"),
      refused("-t -q", {"-t", "T", "-q", "Q"}, "Arguments -t and -q are mutually exclusive.\n"),
      refused("-t -n", {"-t", "T", "-n", "N"}, "Arguments -t and -n are mutually exclusive.\n"),
      refused("-g -s", {"-g", "P", "-s", "x"}, "Arguments -g and -s are mutually exclusive.\n"),
      refused("-g -q", {"-g", "P", "-q", "Q"}, "Arguments -g and -q are mutually exclusive.\n"),
      refused("-g -n", {"-g", "P", "-n", "N"}, "Arguments -g and -n are mutually exclusive.\n"),
      refused("-q -m without -b", {"-m", "f.qdq", "-q", "Q1"},
              "Database -b argument is required with arguments qdqfile -m and query -q.\n"),
      refused("-z unknown", {"-z", "SQLSERVER"},
              "The database type specified in the -Z option is invalid.\n"),
      refused("-x letter", {"-x", "fq"}, "Option q is not valid with the -x flag.\n"),
      refused("value too long", {"-s", std::string(2048, 'x')},
              "The value of -s is longer than 2047 bytes.\n"),
      refused("-o empty", {"-z", "ODBC", "-d", "orders.db", "-u", "", "-p", "", "-t", "ORDERS", "-o", "", "-f", "o.qtt"},
              "Argument -o names no file: give the name of the QTS file to write.\n"),
  });
}

TEST_F(QtsCliTest, RunOutcomes) {
  // User and password are given as empty values rather than left out, because an option that is
  // missing would be prompted for and the prompt would enter the compared output.
  const std::vector<std::string> direct{"-u", "", "-p", "", "-o", "o.qts", "-f", "o.qtt"};
  // Appends the shared options to a row's own. Rows that need another -o, or -m (which excludes -u
  // and -p), list all their options instead.
  auto with = [&](std::vector<std::string> a) {
    a.insert(a.end(), direct.begin(), direct.end());
    return a;
  };
  // The order of rows matters in one place: the rows after the refused "drop table ORDERS"
  // describe ORDERS again, so they would fail had the second statement been run. The variable
  // without an equals sign is reported as -1069, yet the script is still written and the status
  // stays 0. For Oracle the error names the type as ORA-UNIX, not by the word given to -z.
  Check({
      {"success, options attached and slash form",
       with({"-zodbc", "/D", "orders.db", "-TORDERS"}),
       "QTS file o.qts produced successfully.\n", 0},
      {"lower-case -z accepted, other types not served",
       with({"-z", "oracle", "-d", "orcl", "-s", "select 1", "-n", "Q"}),
       "Connection to datasource orcl failed.\nError: database type 'ORA-UNIX' is "
                    "not supported by this database utility library.\n", 1},
      {"missing database file",
       with({"-z", "ODBC", "-d", "missing.db", "-t", "ORDERS"}),
       "Connection to datasource missing.db failed.\nError: unable to open "
                    "database file.\n", 1},
      {"unknown table",
       with({"-z", "ODBC", "-d", "orders.db", "-t", "NOPE"}),
       "Column definitions could not be accessed.\nReturned error was:\ntable NOPE "
                    "was not found\n", 1},
      {"two statements refused",
       with({"-z", "ODBC", "-d", "orders.db", "-s", "select 1; drop table ORDERS", "-n", "Q"}),
       "Column definitions could not be accessed.\nReturned error was:\nonly one "
                    "SQL statement may be described\n", 1},
      {"procedures on SQLite",
       with({"-z", "ODBC", "-d", "orders.db", "-g", "P"}),
       "Column definitions could not be accessed.\nReturned error was:\nstored "
                    "procedures are not supported by SQLite\n", 1},
      {"bad variable reported, run goes on",
       with({"-z", "ODBC", "-d", "orders.db", "-v", "NOEQUALS", "-t", "ORDERS"}),
       "Variable name processing error: -1069\n.QTS file o.qts produced "
                    "successfully.\n", 0},
      {"fixed layout with a variable binary",
       with({"-z", "ODBC", "-d", "orders.db", "-t", "ORDERS", "-x", "f"}),
       "QTS file o.qts was not produced: a variable-length binary column cannot "
                    "be described in the fixed format.\n", 1},
      {"script cannot be created",
       {"-z", "ODBC", "-d", "orders.db", "-t", "ORDERS", "-u", "", "-p", "", "-o",
        "nodir/o.qts", "-f", "o.qtt"},
       "QTS file nodir/o.qts could not be created.\nError: cannot write nodir/o.qts: cannot create a "
       "temporary file beside it (No such file or directory).\n", 1},
      {"a query file that does not open",
       {"-m", "f.qdq", "-b", "DB", "-t", "T", "-o", "o.qts", "-f", "o.qtt"},
       "Information for table T in database DB could not be retrieved from "
                    "f.qdq.\n", 1},
  });
}

// libpq's own error text varies, so only the masked line and the absence of
// every password are checked.
TEST_F(QtsCliTest, PasswordNeverShown) {
  // The password appears in three places: the -p option, the user part of the address and its
  // password parameter. All three values begin with the same stem, so one search covers them. The
  // socket folder does not exist, which makes the connection fail without a server.
  QtsRun run{{"-z", "ODBC", "-u", "u", "-p", "pw-secret-1", "-d",
              "postgresql://u:pw-secret-2@/x?host=/nonexistent&password=pw-secret-3", "-t", "T",
              "-o", "o.qts", "-f", "o.qtt"},
             tmp_.path(), "", {}, {}};
  auto r = RunQts(run);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find("Connection to datasource postgresql://u:****@/x?host=/nonexistent"
                       "&password=**** failed.\n"),
            std::string::npos)
      << r.out;
  // Standard error is searched as well, since a driver message could surface there.
  EXPECT_EQ((r.out + r.err).find("pw-secret"), std::string::npos) << r.out;
}

TEST_F(QtsCliTest, FixedLayoutScriptLeftNoPartialFile) {
  QtsRun run{{"-z", "ODBC", "-d", "orders.db", "-u", "", "-p", "", "-t", "ORDERS", "-x", "F",
              "-o", "fixed.qts", "-f", "o.qtt"},
             tmp_.path(), "", {}, {}};
  EXPECT_EQ(RunQts(run).exit_code, 1);
  // The folder is new for this test, so a file found here could only come from the refused run.
  EXPECT_FALSE(qrx::test::FileExists(tmp_ / "fixed.qts"));
}

// The prompts of each database type and of query-file mode, answered through
// a pipe; every run then stops at the connection or the query-file step.
TEST_F(QtsCliTest, PromptsByDatabaseType) {
  struct PromptCase {
    const char* label;
    std::vector<std::string> args;
    std::string input;
    std::string expected;
  };
  // Answers come from a pipe and are not echoed, so no line end follows a prompt and the next
  // prompt continues on the same line.
  const std::string files =
      "Enter the tree script file name (QTS file): Enter the tree file name (QTT file): ";
  const std::string kind3 = "Generating tree for (S)QL statement, (T)able or (P)rocedure: ";
  const std::string unsupported = "Error: database type '%s' is not supported by this database "
                                  "utility library.\n";
  // Puts the type's name in place of the two characters %s. It works on a copy because the
  // template is shared by the rows.
  auto notServed = [&](const char* keyword) {
    std::string t = unsupported;
    return t.replace(t.find("%s"), 2, keyword);
  };
  // Each input line answers one prompt, in order. The Oracle row takes eight: user, password,
  // connect string, kind, statement, query name and the two files. An empty ORVIX data source is
  // accepted and leaves two spaces in the failure message, whereas an empty database name in
  // query-file mode is refused and asked again. For SQLMP the answer q is invalid and repeats the
  // question; with -m the same q selects a query.
  const PromptCase cases[] = {
      {"oracle", {"-z", "ORACLE"}, "u\np\norcl\ns\nselect 1\nQ\no.qts\no.qtt\n",
       "Enter the userid: Enter the password: Enter the connect string: " + kind3 +
           "Enter the SQL select statement: Enter a name for your query: " + files +
           "Connection to datasource orcl failed.\n" + notServed("ORA-UNIX")},
      {"sybase", {"-z", "sybase", "-u", "u", "-p", "p"}, "srv\ndb\nt\nT1\no.qts\no.qtt\n",
       "Enter the server: Enter the database: " + kind3 + "Enter the table name: " + files +
           "Connection to datasource srv\\\\db failed.\n" + notServed("SYB-UNIX")},
      {"orvix: data source asked once", {"-z", "ORVIX", "-u", "u", "-p", "p"},
       "\np\nP1\no.qts\no.qtt\n",
       "Enter the data source: " + kind3 + "Enter the procedure name: " + files +
           "Connection to datasource  failed.\n" + notServed("ORVIX-UNIX")},
      {"sqlmp: no data source, short question", {"-z", "SQLMP", "-u", "u", "-p", "p"},
       "q\nt\nT1\no.qts\no.qtt\n",
       "Generating tree for (S)QL statement, (T)able: Invalid response.\n"
       "Generating tree for (S)QL statement, (T)able: Enter the table name: " + files +
           "Connection to datasource  failed.\n" + notServed("TAN_SQLMP")},
      {"query file, kind asked", {"-m", "f.qdq"}, "q\n\nDB\nQ1\no.qts\no.qtt\n",
       "Generating tree for (Q)uery, (T)able or (P)rocedure: Enter the database name: A value "
       "must be specified.\nEnter the database name: Enter the query name: " + files +
           "Information for query Q1 could not be retrieved from f.qdq.\n"},
      {"query file with a table", {"-m", "f.qdq", "-t", "T1", "-o", "o.qts", "-f", "o.qtt"}, "DB\n",
       "Enter the database name: Information for table T1 in database DB could not be "
       "retrieved from f.qdq.\n"},
  };
  for (const PromptCase& c : cases) {
    // With a pipe on standard input ReadAnswer leaves the terminal settings alone and reads a
    // hidden answer like any other line.
    auto r = RunQts({c.args, tmp_.path(), c.input, {}, {}});
    EXPECT_EQ(r.out, c.expected) << c.label;
    EXPECT_EQ(r.exit_code, 1) << c.label;
  }
}

// -o names a script in a folder every user may write (mode 1777), where
// another user (uid 65534) holds the name with a link, a pipe or a file of
// his, or a root file has a second name, or a folder on the way is his
// link: nothing is replaced, the entry stays as it was, and the program
// says why (before, the link and the pipe were replaced and the file
// refused without a reason).
TEST_F(QtsCliTest, ScriptNameHeldInASharedFolderIsLeftWithTheReason) {
  if (geteuid() != 0) GTEST_SKIP() << "entries of another user need root";
  const std::string pub = tmp_ / "pub", elsewhere = tmp_ / "elsewhere";
  qrx::test::MakeDirs(pub);
  // The mode is set separately because the umask can remove write bits when a folder is created.
  ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
  qrx::test::WriteFile(elsewhere, "root only\n");
  ASSERT_EQ(chmod(elsewhere.c_str(), 0600), 0);
  struct Held {
    const char* label;
    const char* name;     // -o, relative to the run's folder
    // Differs from name only in the last case, where the entry planted is the folder on the way
    // and not the script itself.
    const char* planted;  // the entry planted, relative to it
    std::function<void(const std::string&)> plant;
    std::string reason;
  };
  const Held cases[] = {
      {"link", "pub/o.qts", "pub/o.qts",
       [&](const std::string& at) { ASSERT_EQ(symlink(elsewhere.c_str(), at.c_str()), 0); },
       "a symbolic link of another user (uid 65534) stands at its name; it is theirs, and is not replaced"},
      {"pipe", "pub/o.qts", "pub/o.qts", [&](const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0666), 0); },
       "a named pipe (FIFO) of another user (uid 65534) stands at its name; it is theirs, and is not replaced"},
      {"file", "pub/o.qts", "pub/o.qts", [&](const std::string& at) { qrx::test::WriteFile(at, "his\n"); },
       "a file of another user (uid 65534) stands at its name; it is theirs, and is not replaced"},
      {"hard link", "pub/o.qts", "pub/o.qts",
       [&](const std::string& at) { ASSERT_EQ(link(elsewhere.c_str(), at.c_str()), 0); },
       "it has 2 names (hard links) in a folder others may write"},
      {"link on the way", "pub/dir/o.qts", "pub/dir",
       [&](const std::string& at) { ASSERT_EQ(symlink(tmp_.path().c_str(), at.c_str()), 0); },
       "'pub/dir' on the way is a symbolic link and the link belongs to uid 65534"},
  };
  for (const Held& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string name = c.name, planted = tmp_ / c.planted;
    c.plant(planted);
    struct stat before {};
    // An ASSERT inside a plant function leaves only that function, so this check is what stops the
    // test when nothing was planted.
    ASSERT_EQ(lstat(planted.c_str(), &before), 0);
    // A hard link shares its inode with elsewhere, so changing its owner would give that file away
    // too; this case needs it to stay root's.
    if (std::string(c.label) != "hard link") {
      // lchown changes a symbolic link itself, where chown would follow it to the target.
      ASSERT_EQ(lchown(planted.c_str(), 65534, 65534), 0);
    }
    auto r = RunQts({{"-zodbc", "-d", "orders.db", "-t", "ORDERS", "-u", "", "-p", "", "-o", name, "-f", "o.qtt"},
                     tmp_.path(), "", {}, {}});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.out.rfind("QTS file " + name + " could not be created.\nError: cannot write " + name + ": ", 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find(c.reason), std::string::npos) << r.out;
    struct stat after {};
    ASSERT_EQ(lstat(planted.c_str(), &after), 0);
    // Putting a new file in the entry's place would give the name another inode, even if the type
    // and owner looked alike.
    EXPECT_EQ(after.st_ino, before.st_ino) << "the entry was replaced";
    EXPECT_EQ(qrx::test::ReadFile(elsewhere), "root only\n");
    // pub/dir points back to the test's folder, so a script written through it would appear there
    // as o.qts.
    EXPECT_FALSE(qrx::test::FileExists(tmp_ / "o.qts")) << "written through the link on the way";
    // Most cases plant at the same name, and creating a link or pipe fails while the old entry
    // exists.
    ASSERT_EQ(unlink(planted.c_str()), 0);
  }
}

TEST_F(QtsCliTest, ProbeMessages) {
  struct Probe {
    const char* lib;
    const char* message;
  };
  const Probe probes[] = {{"t4odbc", "ODBC adapter was found\n"},
                          {"t4ora", "Oracle adapter was found\n"},
                          {"t4sybs", "Sybase adapter was found\n"},
                          {"t4orvix", "ORVIX adapter was found\n"},
                          {"t4plgn", "Pelgrin adapter was found\n"}};
  // The invalid -z value ends the run soon after the probe, so the output is just the adapter
  // message and the refusal. Each library is offered alone, because a message is expected only
  // when exactly one adapter is found.
  for (const Probe& p : probes)
    Check({{p.lib, {"-z", "SQLSERVER"},
            std::string(p.message) + "The database type specified in the -Z option is invalid.\n",
            1}},
          {p.lib});
  Check({{"two adapters: no message", {"-z", "SQLSERVER"},
          "The database type specified in the -Z option is invalid.\n", 1}},
        {"t4odbc", "t4plgn"});
}

// A failed client-library load shows the loader's current error, not one left
// over from the adapter probe (no probe library loads in this run).
TEST_F(QtsCliTest, LibraryLoadFailureShowsCurrentLoaderError) {
  // The environment variable names the SQLite client library to load, here one that does not
  // exist. As no adapter is offered either, the no-adapter line comes first and the loader's error
  // follows.
  QtsRun run{{"-z", "ODBC", "-d", "orders.db", "-u", "", "-p", "", "-t", "ORDERS", "-o", "o.qts",
              "-f", "o.qtt"},
             tmp_.path(), "", {}, {{"QRX_DBUTIL_SQLITE_LIBRARY", "libqtsabsent.so.9"}}};
  auto r = RunQts(run);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kNoAdapter + "Failed to load library.\nError:\nlibqtsabsent.so.9: cannot open "
                                "shared object file: No such file or directory\n");

  // A library that loads but lacks the engine's functions: its own error.
  run.env["QRX_DBUTIL_SQLITE_LIBRARY"] = "libm.so.6";
  // The maths library loads without trouble, so the failure moves on to the look-up of
  // sqlite3_open_v2.
  r = RunQts(run);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out.rfind(kNoAdapter + "Failed to load library.\nError:\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("undefined symbol: sqlite3_open_v2\n"), std::string::npos) << r.out;
  // An error left over from the probe would name one of the adapter libraries.
  EXPECT_EQ(r.out.find("libt4"), std::string::npos) << r.out;
}

}  // namespace
