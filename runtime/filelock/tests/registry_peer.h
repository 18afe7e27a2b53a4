// Test side of the registry harness: runs registry_harness as a real process
// on one temporary directory and talks to it line by line, and checks that a
// test leaves no System V object behind.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <memory>
#include <set>
#include <string>

#include "tests/support/subprocess.h"

namespace qrx::test {

class RegistryPeer {
 public:
  // Starts the harness with the environment of the calling test process.
  RegistryPeer();
  // A peer still running is stopped (its semaphores closed); one that does
  // not answer is killed.
  ~RegistryPeer();
  RegistryPeer(const RegistryPeer&) = delete;
  RegistryPeer& operator=(const RegistryPeer&) = delete;

  pid_t pid() const { return pid_; }
  // Sends one command and returns its answer line ("" when none came).
  std::string Ask(const std::string& command);
  // Send and Answer split Ask, so that several peers can work at once.
  bool Send(const std::string& command);
  std::string Answer();
  // Whether an answer line has come (without waiting for one).
  bool Ready();
  // "rc=<n>..." answers: the number after "<key>=".
  long AskNumber(const std::string& command, const std::string& key = "rc");
  // Ends the process with SIGKILL and reaps it.
  void Kill();
  // Waits for a process that ends by itself; its wait status (-1 when none).
  int Reap();
  // Lets the process close its semaphores and exit; waits for it.
  void Stop();

 private:
  std::unique_ptr<Process> process_;
  pid_t pid_ = -1;  // the harness's id while it runs, else -1
  int to_ = -1, from_ = -1;
  std::string buffered_;
};

// The number after "<key>=" in a line, or -9999 when missing.
long Field(const std::string& line, const std::string& key);

// System V objects left behind by a test: segments named by the registry
// files of tmpDir, or made since `since` by one of the given processes and
// holding a registry, and the semaphore sets keyed on the directory. A
// segment already marked for destruction counts as removed (it is given up
// to 10 s to go). Each one found is removed (so one failing test does not
// spoil the machine) and named in the result; empty when nothing was left.
std::string RemoveLeftoverIpc(const std::set<pid_t>& creators, const std::string& tmpDir,
                              time_t since);

// Whether a segment of that id exists (`ipcs -m` is asked, as a user would).
bool IpcsListsSegment(int shmId);

}  // namespace qrx::test
