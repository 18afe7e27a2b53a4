// Where the built programs and sources are, temporary directories, small file
// helpers and polling waits for end-to-end tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace qrx::test {

std::string BinDir();     // QRX_BIN_DIR, set by CTest
std::string LibDir();     // QRX_LIB_DIR
std::string SourceDir();  // QRX_SOURCE_DIR
std::string BinPath(const std::string& program);

// A fresh directory under /tmp (or under `parent`, a folder the test made),
// removed with its contents on destruction,
// together with the process semaphore sets keyed on it that no process has
// open any more (a child killed while it had one open leaves it behind).
// Under cmake/test_wrapper.sh it is also listed for the wrapper to remove
// once the test program has ended, should the program be killed first.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "qrxtest", const std::string& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Removes the process semaphore sets of dir (as a QRX_TMP_DIR), as its id
// files name them (semsets.h), that no process has open; returns how many
// went.
int RemoveSemaphoreSetsKeyedOn(const std::string& dir);

std::string ReadFile(const std::string& path);  // "" if missing
void WriteFile(const std::string& path, const std::string& data);
bool FileExists(const std::string& path);
void MakeDirs(const std::string& path);
// The names in a folder (without "." and ".."), sorted; empty if missing.
std::vector<std::string> ListDir(const std::string& dir);

// A TCP port that is free on the loopback addresses right now (the system
// picks it); for servers a test starts.
int FreePort();

// A TCP socket listening on 127.0.0.1 on a port the system picks (*port),
// for peers a test runs in its own threads; -1 on failure.
int ListenOnLoopback(int* port);

// Polls pred every few milliseconds until it holds or the limit passes.
bool WaitFor(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// How many times longer this build takes for the same work than the plain
// one: 4 under ThreadSanitizer, 2 under AddressSanitizer, else 1 (the test
// time limits are scaled alike). A wait whose bound is the time real work
// takes, rather than a time the product promises, is scaled by it.
int SanitizerSlowdown();
std::chrono::milliseconds ScaledForSanitizers(std::chrono::milliseconds limit);

// Thread ids of process pid whose name (/proc/<pid>/task/<tid>/comm) begins
// with prefix.
std::vector<int> ThreadsNamed(int pid, const std::string& prefix);

// The system call a thread is blocked in, from /proc/<pid>/task/<tid>/syscall:
// its number and first arguments. False while the thread runs, or when it is
// gone or may not be inspected. Lets a test see that another process is
// really waiting where the test says before it acts on that.
struct BlockedCall {
  long nr = -1;
  unsigned long args[6] = {};
};
bool ThreadBlockedCall(int pid, int tid, BlockedCall* call);

// Waits until thread tid of process pid is blocked in one of the system
// calls nrs (SYS_poll, ...); false when it was not within limit.
bool WaitBlockedIn(int pid, int tid, const std::vector<long>& nrs,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// True when some thread of pid named with prefix is blocked in a call that
// accept() takes.
bool SomeThreadBlocked(int pid, const std::string& prefix,
                       const std::function<bool(const BlockedCall&)>& accept);

// True when process pid has the file at path (same device and inode) open
// now, from /proc/<pid>/fd. Shows that a run holds the very file a test
// replaces next.
bool ProcessHasOpen(int pid, const std::string& path);

// Sanitizer builds: every program a test starts writes its sanitizer reports
// into a folder of the test process, and a report found there when the test
// is over fails it. Whether that is so in this build, and the reports there
// now (each file's name and text), taken away.
bool CollectingChildReports();
std::vector<std::string> TakeChildReports();

}  // namespace qrx::test
