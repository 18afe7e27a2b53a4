// Test support: a kxqmd of its own on a temporary home and a free port, with
// kxadm at hand. The bindings under test find it through KX_SERVER and
// KX_HOME, which Start sets for this process.
#pragma once

#include <csignal>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace kxtest {

class Daemon {
 public:
  Daemon() : home_("kxqmd") {}
  ~Daemon() { Kill(); }

  // Starts (or restarts) the daemon on the same home, with extra options;
  // false when it did not come up.
  bool Start(const std::vector<std::string>& options = {});
  // SIGTERM and wait; false unless it ended cleanly (exit 0, nothing on
  // standard error beyond its two status lines). With err, what it wrote
  // there is handed back and may hold more lines.
  bool Stop(std::string* err = nullptr);
  void Kill();  // SIGKILL: no clean-up, like a crash
  // Runs kxadm with these words; returns its exit code, output in *out.
  int Adm(const std::vector<std::string>& words, std::string* out = nullptr);
  const std::string& home() const { return home_.path(); }
  int port() const { return port_; }
  // Process ID of the running daemon; 0 when none runs.
  int pid() const { return proc_ ? proc_->pid() : 0; }

 private:
  qrx::test::TempDir home_;
  std::unique_ptr<qrx::test::Process> proc_;
  int port_ = 0;
};

}  // namespace kxtest
