// The private PostgreSQL cluster of end-to-end tests (see pgcluster.h).
#include "tests/support/pgcluster.h"

#include <sys/stat.h>
#include <unistd.h>

namespace qrx::test {

namespace {

const std::string kPgBin = "/usr/lib/postgresql/15/bin/";

uid_t PostgresUid() {
  auto r = RunProcess({"/usr/bin/id", "-u", "postgres"});
  return static_cast<uid_t>(std::stoul(r.out.empty() ? "0" : r.out));
}

}  // namespace

bool PgCluster::Available() { return access((kPgBin + "initdb").c_str(), X_OK) == 0; }

PgCluster::PgCluster() : dir_("qrxpg") {
  if (chown(dir_.path().c_str(), PostgresUid(), static_cast<gid_t>(-1)) != 0) {
    error_ = "cannot hand the cluster directory to postgres";
    return;
  }
  data_ = dir_ / "data";
  auto init = AsPostgres({kPgBin + "initdb", "-D", data_, "-A", "trust", "-U", "postgres", "--no-sync"});
  if (init.exit_code != 0) {
    error_ = "initdb failed: " + init.err;
    return;
  }
  auto start = AsPostgres({kPgBin + "pg_ctl", "-D", data_, "-w", "-l", dir_ / "log", "-o",
                           "-c listen_addresses='' -c fsync=off -k " + dir_.path(), "start"});
  started_ = start.exit_code == 0;
  if (!started_) error_ = "pg_ctl start failed: " + start.out + start.err + ReadFile(dir_ / "log");
}

PgCluster::~PgCluster() {
  if (started_) AsPostgres({kPgBin + "pg_ctl", "-D", data_, "-m", "immediate", "stop"});
}

std::string PgCluster::Uri(const std::string& db) const {
  return "postgresql:///" + db + "?host=" + dir_.path() + "&port=5432";
}

bool PgCluster::RequirePassword(const std::string& user) {
  std::string hba = ReadFile(data_ + "/pg_hba.conf");
  WriteFile(data_ + "/pg_hba.conf", "local all " + user + " scram-sha-256\n" + hba);
  return AsPostgres({kPgBin + "pg_ctl", "-D", data_, "reload"}).exit_code == 0;
}

ProcessResult PgCluster::Psql(const std::string& db, const std::string& sql) const {
  return RunProcess({"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir_.path(), "-U", "postgres",
                     "-d", db, "-At", "-c", sql});
}

ProcessResult PgCluster::AsPostgres(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/usr/sbin/runuser", "-u", "postgres", "--"});
  return RunProcess(argv, {}, std::chrono::seconds(60));
}

}  // namespace qrx::test
