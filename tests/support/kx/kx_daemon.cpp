// Test support: see kx_daemon.h.
#include "tests/support/kx/kx_daemon.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace kxtest {

// Runs a daemon on a temporary home that outlives the process, so a Start after Stop or Kill finds
// the same files. Start lets the system choose the port, takes the port file as the sign that the
// daemon is up, and then publishes address and home in this process's environment.
bool Daemon::Start(const std::vector<std::string>& options) {
  std::string port_file = home_ / "kxqmd.port";
  // A port file left by an earlier run would end the wait below at once with the old port.
  unlink(port_file.c_str());
  std::vector<std::string> argv{qrx::test::BinPath("kxqmd"), "--home", home_.path(), "--port", "0",
                                "--qmgr", "QM1", "--qmgr", "QM2", "--exit-with-parent"};
  argv.insert(argv.end(), options.begin(), options.end());
  proc_ = std::make_unique<qrx::test::Process>(argv);
  // An early exit ends the wait too, without using up its time.
  if (!qrx::test::WaitFor([&] { return qrx::test::FileExists(port_file) || !proc_->running(); }))
    return false;
  port_ = std::atoi(qrx::test::ReadFile(port_file).c_str());
  if (port_ <= 0) return false;
  std::string server = "127.0.0.1(" + std::to_string(port_) + ")";
  setenv("KX_SERVER", server.c_str(), 1);
  setenv("KX_HOME", home_.path().c_str(), 1);
  return true;
}

bool Daemon::Stop(std::string* err) {
  if (!proc_) return true;
  proc_->Signal(SIGTERM);
  qrx::test::ProcessResult r = proc_->Wait(std::chrono::seconds(20));
  proc_.reset();
  size_t lines = 0;
  for (char c : r.err) lines += c == '\n';
  if (err) *err = r.err;
  // Extra lines fail the stop only when the caller did not ask for the text.
  if (r.exit_code != 0 || (lines > 2 && !err)) {
    std::fprintf(stderr, "kxqmd ended with %d:\n%s", r.exit_code, r.err.c_str());
    return false;
  }
  return true;
}

void Daemon::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(20));
  proc_.reset();
}

int Daemon::Adm(const std::vector<std::string>& words, std::string* out) {
  std::vector<std::string> argv = {qrx::test::BinPath("kxadm"), "--home", home_.path()};
  argv.insert(argv.end(), words.begin(), words.end());
  qrx::test::ProcessResult r = qrx::test::RunProcess(argv);
  if (out) *out = r.out + r.err;
  return r.exit_code;
}

}  // namespace kxtest
