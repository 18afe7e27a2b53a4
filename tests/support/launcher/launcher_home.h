// A temporary home directory for the event server with its INI file, an
// upper-casing map, launcher system files and in/out folders, and the way
// to start the real launcher on it.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/qslwrite/qslwriter.h"
#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {

class LauncherHome {
 public:
  LauncherHome();
  // The home in `parent`, a folder the test made (its temporary folder stays
  // in /tmp).
  explicit LauncherHome(const std::string& parent);
  const std::string& path() const { return home_.path(); }
  std::string operator/(const std::string& name) const { return home_ / name; }

  // The default INI file (message log, report log with every kind); extra
  // lines are added to [Launcher].
  void WriteIni(const std::string& extraLauncherLines = "");
  // A watch on in/*.txt that upper-cases into out/ with maps/upper.qmc.
  static qsl::Watch UpperWatch();
  void WriteSystem(const std::string& name, const qsl::QslFile& file);
  void WriteSystem(const std::string& name, const std::vector<qsl::Watch>& watches, uint16_t version = 25);

  // An environment variable for every launcher started from now on.
  void SetEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  ProcessOptions Options() const;
  std::unique_ptr<Process> Start(const std::string& program = "launcher",
                                 std::vector<std::string> args = {}) const;

  // The status, monitor and control ports every launcher started from here
  // gets with -S (free ports, so that tests running at once never meet).
  int statusPort() const { return ports_[0]; }
  int monitorPort() const { return ports_[1]; }
  int controlPort() const { return ports_[2]; }
  // The -S option naming them, for a launcher started by other means.
  std::string PortsOption() const;

  std::string ExitStatus() const { return ReadFile(home_ / ".launcherExitStatus"); }
  std::string Report() const { return ReadFile(home_ / "launcher.txt"); }
  std::string MessageLog() const { return ReadFile(home_ / "msg.log"); }
  std::string Journal() const { return ReadFile(home_ / "rm.journal"); }
  // How many lines of the resource manager's journal start with `line`.
  size_t JournalCount(const std::string& line) const;
  // Runs of the server with process id `pid` that the resource manager's
  // journal shows booked and not yet ended (the journal is written line by
  // line as it happens, so after a kill it shows what the kill cut short).
  int RunsInFlight(int pid) const;
  // Waits until the journal shows `count` runs ended and the status port
  // counts no map running. A run's entry goes before its report block is
  // written, and a server that stops writes no more blocks: only then is
  // each ended run's block in the report log. A server that is gone (or
  // never listened; `server`, when given, ended) counts as done; false when
  // the bound passed first.
  bool WaitRunsOver(size_t count, Process* server = nullptr,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // Kills the running server p with SIGKILL at a random moment up to
  // maxWaitMs from now (sooner once enough() holds, so that work is left to
  // cut), but only once a run is in flight; then checks that the kill cut
  // one. Returns false when no run was ever in flight.
  bool KillWhileRunsInFlight(Process& p, unsigned randomNumber, int maxWaitMs,
                             const std::function<bool()>& enough) const;
  // How many events the resource manager's journal shows launched, by what
  // the watch's wildcard stood for (a file's name stem, a correlation).
  std::map<std::string, int> LaunchesByWildcard() const;
  // How many of the server's process semaphore sets (named by the id files
  // in its temporary directory) exist.
  int SemaphoreSets() const;
  // The PID file is named after the DebugLog file when the INI file names
  // one: <home>/msg.log has its last '.' more than 20 characters in, so the
  // whole name "msg.log" is kept (.msg.logPID); else it is .launcherPID.
  std::string PidFile() const { return home_ / ".msg.logPID"; }
  bool PidFileExists() const { return FileExists(PidFile()) || FileExists(home_ / ".launcherPID"); }
  // Waits until the report log shows that start-up succeeded.
  bool WaitRunning() const;
  // Starts the launcher and waits until this process has started: its id in
  // the PID file, then start-up success (a killed server before it left the
  // same words in the report log).
  std::unique_ptr<Process> StartRunning() const;
  // Stops a server with SIGUSR1 and checks that it ended with 0, also in the
  // exit-status file.
  void StopCleanly(Process& p) const;

 private:
  TempDir home_;
  TempDir tmp_;
  std::map<std::string, std::string> env_;
  int ports_[3];
};

}  // namespace qrx::test
