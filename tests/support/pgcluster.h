// A private PostgreSQL 15 cluster for end-to-end tests: made with initdb in
// a temporary directory owned by the postgres user, reached only through
// its Unix socket there (no TCP listener), run as a child of the test and
// stopped on destruction.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {

class PgCluster {
 public:
  PgCluster();
  ~PgCluster();
  PgCluster(const PgCluster&) = delete;
  PgCluster& operator=(const PgCluster&) = delete;

  // True when the server binaries are installed (otherwise tests skip).
  static bool Available();
  bool ok() const { return started_; }
  const std::string& error() const { return error_; }
  // The socket directory, and a libpq URI for database db through it.
  const std::string& SocketDir() const { return dir_.path(); }
  std::string Uri(const std::string& db) const;
  // Makes user log in with a password (SCRAM) while everyone else is
  // trusted, and reloads the configuration; true once the server refuses
  // user without a password.
  bool RequirePassword(const std::string& user);
  // Runs sql with psql as postgres in db, unaligned and without headers
  // (-At), stopping at the first error.
  ProcessResult Psql(const std::string& db, const std::string& sql) const;

 private:
  static ProcessResult AsPostgres(std::vector<std::string> argv);
  TempDir dir_;
  std::string data_;
  std::unique_ptr<Process> server_;
  bool started_ = false;
  std::string error_;
};

}  // namespace qrx::test
