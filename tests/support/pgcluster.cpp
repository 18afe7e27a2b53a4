// The private PostgreSQL cluster of end-to-end tests (see pgcluster.h).
#include "tests/support/pgcluster.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qrx::test {

namespace {

const std::string kPgBin = "/usr/lib/postgresql/15/bin/";

}  // namespace

bool PgCluster::Available() { return access((kPgBin + "initdb").c_str(), X_OK) == 0; }

PgCluster::PgCluster() : dir_("qrxpg") {
  const passwd* pg = getpwnam("postgres");
  if (pg == nullptr || chown(dir_.path().c_str(), pg->pw_uid, static_cast<gid_t>(-1)) != 0) {
    error_ = "cannot hand the cluster directory to postgres";
    return;
  }
  data_ = dir_ / "data";
  auto init = AsPostgres({kPgBin + "initdb", "-D", data_, "-A", "trust", "-U", "postgres", "--no-sync"});
  if (init.exit_code != 0) {
    error_ = "initdb failed: " + init.err;
    return;
  }
  // The server runs in the foreground as a child of the test, so that it
  // ends with the test whatever happens (pg_ctl would leave it on its own).
  const int log = open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ProcessOptions opts;
  opts.stdout_fd = opts.stderr_fd = log;
  opts.uid = pg->pw_uid;
  opts.gid = pg->pw_gid;
  server_ = std::make_unique<Process>(
      std::vector<std::string>{kPgBin + "postgres", "-D", data_, "-c", "listen_addresses=", "-c", "fsync=off",
                               "-k", dir_.path()},
      opts);
  if (log >= 0) (void)close(log);  // the server has its own
  started_ = WaitFor([&] {
    return !server_->running() ||
           RunProcess({"/usr/bin/pg_isready", "-q", "-h", dir_.path(), "-p", "5432"}).exit_code == 0;
  }, std::chrono::seconds(60)) && server_->running();
  if (!started_) error_ = "postgres did not start: " + ReadFile(dir_ / "log");
}

PgCluster::~PgCluster() {
  if (!server_) return;
  server_->Signal(SIGQUIT);  // the immediate stop: no checkpoint to wait for
  server_->Wait(std::chrono::seconds(60));
}

std::string PgCluster::Uri(const std::string& db) const {
  return "postgresql:///" + db + "?host=" + dir_.path() + "&port=5432";
}

bool PgCluster::RequirePassword(const std::string& user) {
  std::string hba = ReadFile(data_ + "/pg_hba.conf");
  WriteFile(data_ + "/pg_hba.conf", "local all " + user + " scram-sha-256\n" + hba);
  if (!started_ || !server_->running()) return false;
  server_->Signal(SIGHUP);  // as pg_ctl reload does
  // The server rereads its files when it gets to the signal, which on a busy
  // machine can be after the caller's next connection: wait until a logon
  // as user without a password is actually refused for the want of one.
  ProcessOptions opts;
  opts.unset_env = {"PGPASSWORD", "PGSERVICE"};
  opts.env["PGPASSFILE"] = "/dev/null";
  return WaitFor([&] {
    auto r = RunProcess({"/usr/bin/psql", "-X", "-w", "-h", dir_.path(), "-U", user, "-d", "postgres", "-c",
                         "SELECT 1"},
                        opts);
    return !server_->running() || (r.exit_code != 0 && r.err.find("no password supplied") != std::string::npos);
  }, std::chrono::seconds(60)) && server_->running();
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
