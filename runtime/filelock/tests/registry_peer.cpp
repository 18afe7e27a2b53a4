// Test side of the registry harness (see registry_peer.h).
#include "runtime/filelock/tests/registry_peer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/support/semsets.h"
#include "tests/support/testenv.h"

namespace qrx::test {

// Runs the harness as a child process over two pipes, one command line out and one answer line
// back, and clears up the System V objects a test leaves. pid_ is the state the methods share: it
// is above zero only while a harness is taken to be running, so after a failed pipe, a kill or a
// wait, commands return their failure values at once. Bytes read past one answer stay in buffered_
// for the next, so answers come back in the order they were sent. Cleanup is separate from the
// peers and works from the registry files and the kernel's segment table.
RegistryPeer::RegistryPeer() {
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  ProcessOptions opts;
  opts.stdin_fd = in[0];
  opts.stdout_fd = out[1];
  opts.capture = false;
  process_ = std::make_unique<Process>(std::vector<std::string>{BinPath("registry_harness")}, opts);
  pid_ = process_->pid();
  // The child's ends must be closed here: while this process held the write end of the answer
  // pipe, read would never report end of file after the harness exits.
  close(in[0]);
  close(out[1]);
  to_ = in[1];
  from_ = out[0];
}

RegistryPeer::~RegistryPeer() {
  if (pid_ > 0) Stop();
  if (to_ != -1) close(to_);
  if (from_ != -1) close(from_);
}

std::string RegistryPeer::Ask(const std::string& command) {
  return Send(command) ? Answer() : "";
}

bool RegistryPeer::Send(const std::string& command) {
  if (pid_ <= 0) return false;
  const std::string line = command + "\n";
  return write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
}

std::string RegistryPeer::Answer() {
  if (pid_ <= 0) return "";
  for (;;) {
    // One read may bring several lines. With "rc=0\nrc=4\n" buffered, this call returns "rc=0" and
    // the next finds "rc=4" without touching the pipe.
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return answer;
    }
    struct pollfd p = {from_, POLLIN, 0};
    // Each wait for more bytes lasts at most two minutes; a timeout or an error gives "", as does
    // end of file below.
    if (poll(&p, 1, 120000) <= 0) return "";
    char block[512];
    const ssize_t n = read(from_, block, sizeof block);
    if (n <= 0) return "";
    buffered_.append(block, static_cast<size_t>(n));
  }
}

bool RegistryPeer::Ready() {
  // A line that an earlier read already took from the pipe is invisible to poll, so the buffer is
  // checked first.
  if (buffered_.find('\n') != std::string::npos) return true;
  struct pollfd p = {from_, POLLIN, 0};
  return pid_ > 0 && poll(&p, 1, 0) == 1;
}

long RegistryPeer::AskNumber(const std::string& command, const std::string& key) {
  return Field(Ask(command), key);
}

void RegistryPeer::Kill() {
  if (pid_ <= 0) return;
  process_->Kill();
  pid_ = -1;
}

int RegistryPeer::Reap() {
  if (pid_ <= 0) return -1;
  const ProcessResult r = process_->Wait(std::chrono::minutes(10));
  pid_ = -1;
  if (r.timed_out) return -1;
  // Rebuilds a raw wait status for WIFSIGNALED and its relatives: signal 9 gives 9, exit code 3
  // gives 768.
  return r.signal != 0 ? W_EXITCODE(0, r.signal) : W_EXITCODE(r.exit_code, 0);
}

void RegistryPeer::Stop() {
  if (pid_ <= 0) return;
  // Any other reply, including the "" of a timeout or a closed pipe, ends in a kill, so no
  // cooperative exit is waited for.
  if (Ask("stop") != "stopped") {
    Kill();
    return;
  }
  process_->Wait(std::chrono::minutes(2));
  pid_ = -1;
}

long Field(const std::string& line, const std::string& key) {
  const std::string tag = key + "=";
  // A match counts only at the line's start or after a space. For key "id" in "pid=7 id=3", the
  // hit inside "pid=" is passed over and the result is 3.
  size_t at = line.find(tag);
  while (at != std::string::npos && at > 0 && line[at - 1] != ' ') at = line.find(tag, at + 1);
  if (at == std::string::npos) return -9999;
  return std::strtol(line.c_str() + at + tag.size(), nullptr, 10);
}

namespace {

// Ids of segments this test's registry files name: the current one in
// .tavrShm and the retired ones of .tavrOldShm (30-byte records, the id from
// offset 18).
std::set<long> NamedSegments(const std::string& tmpDir) {
  std::set<long> ids;
  for (const char* name : {"/.tavrShm", "/.tavrOldShm"}) {
    const std::string data = ReadFile(tmpDir + name);
    // A trailing partial record is ignored: 70 bytes yield two records. An id of -1 stands for no
    // segment and is dropped below.
    for (size_t at = 0; at + 30 <= data.size(); at += 30) {
      const long id = std::strtol(data.c_str() + at + 18, nullptr, 10);
      if (id >= 0) ids.insert(id);
    }
  }
  return ids;
}

// Whether a segment starts with the registry's guard text.
bool HoldsRegistry(int id) {
  void* at = shmat(id, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) return false;
  static const char kGuard[] = "SHM_GUARD_ZONE_";
  // sizeof includes the terminating NUL, so 16 bytes are compared.
  const bool ours = std::memcmp(at, kGuard, sizeof kGuard) == 0;
  shmdt(at);
  return ours;
}

// Segments this test made that still exist. A segment marked for
// destruction is waited for instead: it goes once its last attachment does,
// which a process that has just ended may hold for a little while.
std::vector<int> OwnSegments(const std::set<pid_t>& creators, const std::string& tmpDir,
                             time_t since, bool* waiting) {
  const std::set<long> named = NamedSegments(tmpDir);
  std::vector<int> found;
  *waiting = false;
  struct shm_info info;
  // SHM_INFO returns the highest index in use in the kernel's table. SHM_STAT takes such an index,
  // not an id, and returns the id; unused or unreadable entries give -1.
  const int maxIndex = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
  for (int index = 0; index <= maxIndex; ++index) {
    struct shmid_ds ds;
    const int id = shmctl(index, SHM_STAT, &ds);
    if (id < 0) continue;
    // Another process may get a pid this test's processes had once they
    // ended: a creator's pid alone does not make the segment this test's.
    const bool isNamed = named.count(id) != 0;
    if (!isNamed && (creators.count(ds.shm_cpid) == 0 || ds.shm_ctime < since)) continue;
    if (ds.shm_perm.mode & SHM_DEST) {
      *waiting = true;  // never attached here: that would keep it longer
      continue;
    }
    // A segment named by the files counts whatever it contains; one matched by creator and time
    // must also show the guard text.
    if (isNamed || HoldsRegistry(id)) found.push_back(id);
  }
  return found;
}

}  // namespace

std::string RemoveLeftoverIpc(const std::set<pid_t>& creators, const std::string& tmpDir,
                              time_t since) {
  std::ostringstream left;
  bool waiting = false;
  std::vector<int> segments = OwnSegments(creators, tmpDir, since, &waiting);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waiting ends early once a live segment is found, since the result is then already not empty.
  while (waiting && segments.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    segments = OwnSegments(creators, tmpDir, since, &waiting);
  }
  for (int id : segments) {
    left << "segment " << id << " ";
    shmctl(id, IPC_RMID, nullptr);
  }
  for (int project : {711, 712, 715}) {
    const int id = PublishedSemaphoreSet(tmpDir, project);
    if (id < 0) continue;
    left << "semaphore " << project << " ";
    semctl(id, 0, IPC_RMID);
  }
  return left.str();
}

bool IpcsListsSegment(int shmId) {
  FILE* p = popen("ipcs -m", "r");
  if (p == nullptr) return false;
  char line[512];
  bool found = false;
  while (fgets(line, sizeof line, p) != nullptr) {
    std::istringstream in(line);
    std::string key;
    long id = -1;
    // ipcs prints the key, then the id. Heading lines fail the numeric read and are skipped.
    if (in >> key >> id && id == shmId) found = true;
  }
  pclose(p);
  return found;
}

}  // namespace qrx::test
