// Test side of the registry harness (see registry_peer.h).
#include "runtime/filelock/tests/registry_peer.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "tests/support/testenv.h"

namespace qrx::test {

RegistryPeer::RegistryPeer() {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return;
  const std::string program = BinPath("registry_harness");
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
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
    const size_t nl = buffered_.find('\n');
    if (nl != std::string::npos) {
      std::string answer = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return answer;
    }
    struct pollfd p = {from_, POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) return "";
    char block[512];
    const ssize_t n = read(from_, block, sizeof block);
    if (n <= 0) return "";
    buffered_.append(block, static_cast<size_t>(n));
  }
}

long RegistryPeer::AskNumber(const std::string& command, const std::string& key) {
  return Field(Ask(command), key);
}

void RegistryPeer::Kill() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void RegistryPeer::Stop() {
  if (pid_ <= 0) return;
  if (Ask("stop") != "stopped") {
    Kill();
    return;
  }
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

long Field(const std::string& line, const std::string& key) {
  const std::string tag = key + "=";
  size_t at = line.find(tag);
  while (at != std::string::npos && at > 0 && line[at - 1] != ' ') at = line.find(tag, at + 1);
  if (at == std::string::npos) return -9999;
  return std::strtol(line.c_str() + at + tag.size(), nullptr, 10);
}

std::string RemoveLeftoverIpc(const std::set<pid_t>& creators, const std::string& tmpDir) {
  std::ostringstream left;
  struct shm_info info;
  const int maxIndex = shmctl(0, SHM_INFO, reinterpret_cast<struct shmid_ds*>(&info));
  for (int index = 0; index <= maxIndex; ++index) {
    struct shmid_ds ds;
    const int id = shmctl(index, SHM_STAT, &ds);
    if (id < 0 || creators.count(ds.shm_cpid) == 0) continue;
    left << "segment " << id << " ";
    shmctl(id, IPC_RMID, nullptr);
  }
  for (int project : {711, 712, 715}) {
    const key_t key = ftok(tmpDir.c_str(), project);
    const int id = key == -1 ? -1 : semget(key, 0, 0);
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
    if (in >> key >> id && id == shmId) found = true;
  }
  pclose(p);
  return found;
}

}  // namespace qrx::test
