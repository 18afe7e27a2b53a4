// Runs the real qtsmaker for tests: chosen adapter probe libraries on the
#pragma once

#include <map>
// library path, a working directory, standard input text.
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qtstest {

struct QtsRun {
  std::vector<std::string> args;
  std::string cwd;
  std::string input;
  std::vector<std::string> adapters;  // e.g. "t4odbc": which probes load
  std::map<std::string, std::string> env;
};

qrx::test::ProcessResult RunQts(const QtsRun& run);

// A folder holding links to the chosen probe libraries (for LD_LIBRARY_PATH).
std::string ProbeDir(const qrx::test::TempDir& tmp, const std::vector<std::string>& adapters);

// Where the built libraries and the sources are. The test environment may
// carry only QRX_BIN_DIR, so both fall back on what the build knows.
std::string QtsLibDir();
std::string QtsSourceDir();

// The usage text, as printed.
extern const char* const kUsage;

// Runs the sqlite3 shell on a database file with the given SQL.
void MakeSqliteDb(const std::string& path, const std::string& sql);

}  // namespace qtstest
