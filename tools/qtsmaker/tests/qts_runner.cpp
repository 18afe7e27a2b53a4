// Test runner for the qtsmaker program (see qts_runner.h).
#include "tools/qtsmaker/tests/qts_runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

namespace qtstest {

// The header's extern declaration gives this const pointer external linkage; without that include
// it would be local to this file.
const char* const kUsage =
    "qtsmaker can be used with an QDQ file or without.\n\nqtsmaker options when an QDQ file is "
    "being used:\n    [-m qdq_file] [-b database name]\n    [[-q query_name [-v var_name]] | "
    "[-t table_name] | [-g procedure_name]]\n\nqtsmaker options when no QDQ file is being "
    "used:\n\n    [-z ORACLE | -z ODBC | -z ORVIX | -z SYBASE]\n    [-u userid] [-p password] "
    "[-d datasource/connect string]\n    [-s SQL_statement | -t table_name | -g "
    "procedure_name]\n    [-n type_name]\n\nThe following options can be used in either "
    "mode:\n\n    [-f type_tree_file]\n    [-o qts_file]\n    [-x options]  where options can "
    "be :\n                    -x o :  Generate 1.4.0 compatible type tree\n                    "
    "-x f :  Generate a fixed format tree (default is delimited)\n";

std::string QtsLibDir() {
  const char* dir = std::getenv("QRX_LIB_DIR");
  // An empty variable counts as unset, so both cases fall back to the lib folder beside the
  // binaries.
  return dir && *dir ? dir : qrx::test::BinDir() + "/../lib";
}

std::string QtsSourceDir() {
  const char* dir = std::getenv("QRX_SOURCE_DIR");
  return dir && *dir ? dir : QTS_SOURCE_DIR;
}

// The folder is made inside the caller's tmp, so tmp has to outlive any process that loads from
// the returned path.
std::string ProbeDir(const qrx::test::TempDir& tmp, const std::vector<std::string>& adapters) {
  std::string dir = tmp / "probes";
  qrx::test::MakeDirs(dir);
  for (const std::string& a : adapters) {
    // For example, "t4odbc" becomes libt4odbc.so.
    std::string lib = "lib" + a + ".so";
    std::string target = QtsLibDir() + "/dbprobes/" + lib;
    // symlink does not check that its target exists, so this catches a failure to create the link,
    // such as a name listed twice, but not an unbuilt library.
    EXPECT_EQ(symlink(target.c_str(), (dir + "/" + lib).c_str()), 0) << target;
  }
  return dir;
}

qrx::test::ProcessResult RunQts(const QtsRun& run) {
  qrx::test::TempDir tmp("qtsprobe");
  std::vector<std::string> argv{qrx::test::BinPath("qtsmaker")};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  qrx::test::ProcessOptions opts;
  opts.env = run.env;
  // Set after run.env is copied, so it replaces any LD_LIBRARY_PATH given there; with no adapters
  // it names an empty folder.
  opts.env["LD_LIBRARY_PATH"] = ProbeDir(tmp, run.adapters);
  opts.cwd = run.cwd;
  opts.stdin_text = run.input;
  return qrx::test::RunProcess(argv, opts, std::chrono::seconds(30));
}

// ASSERT_EQ returns from this function only, so after a failure the caller carries on unless it
// checks for one.
void MakeSqliteDb(const std::string& path, const std::string& sql) {
  auto r = qrx::test::RunProcess({"/usr/bin/sqlite3", path, sql});
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

}  // namespace qtstest
