// The sweep over marked processes: see child_marks.h.
#include "tests/support/child_marks.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace qrx::test {

namespace {

// The starting environment of process pid ("" when gone, a zombie, or not
// ours to read), bounded: the mark sits among the variables, never beyond.
std::string StartingEnvironment(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/environ";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char block[16384];
  ssize_t n;
  while (text.size() < (4u << 20) && (n = read(fd, block, sizeof block)) > 0) text.append(block, static_cast<size_t>(n));
  (void)close(fd);  // read-only: nothing to lose
  return text;
}

bool Carries(const std::string& environment, const std::string& entry, bool whole_entry) {
  for (size_t at = 0; at < environment.size();) {
    size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    const size_t len = end - at;
    if (whole_entry ? (len == entry.size() && environment.compare(at, len, entry) == 0)
                    : (len >= entry.size() && environment.compare(at, entry.size(), entry) == 0))
      return true;
    at = end + 1;
  }
  return false;
}

// The soft limit of real-time CPU time of process pid ("Max realtime
// timeout" in /proc/<pid>/limits), or 0 when gone or unlimited.
rlim_t RealtimeLimitOf(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/limits";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[4096];
  const ssize_t n = read(fd, text, sizeof text - 1);
  (void)close(fd);  // read-only: nothing to lose
  if (n <= 0) return 0;
  text[n] = '\0';
  const char* line = std::strstr(text, "Max realtime timeout");
  if (line == nullptr) return 0;
  line += std::strlen("Max realtime timeout");
  while (*line == ' ') ++line;
  char* end = nullptr;
  const unsigned long long v = std::strtoull(line, &end, 10);
  return end == line ? 0 : static_cast<rlim_t>(v);
}

// The mark an environment entry stands for: "<variable>=<owner>.<n>" (or
// its owner's prefix "<variable>=<owner>.", n then 0).
rlim_t LimitOfEntry(const std::string& entry) {
  const size_t eq = entry.find('=');
  if (eq == std::string::npos) return 0;
  char* end = nullptr;
  const long owner = std::strtol(entry.c_str() + eq + 1, &end, 10);
  if (owner <= 0 || *end != '.') return 0;
  return ChildMarkLimit(static_cast<pid_t>(owner), std::strtoul(end + 1, nullptr, 10));
}

// The process group of pid, from the fifth field of /proc/<pid>/stat (the
// name in parentheses before it may hold blanks), or -1.
pid_t GroupOf(const char* pid) {
  const std::string path = std::string("/proc/") + pid + "/stat";
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[1024];
  const ssize_t n = read(fd, text, sizeof text - 1);
  (void)close(fd);  // read-only: nothing to lose
  if (n <= 0) return -1;
  text[n] = '\0';
  const char* after = std::strrchr(text, ')');
  int ppid = 0, pgrp = -1;
  char state = 0;
  if (after == nullptr || std::sscanf(after + 1, " %c %d %d", &state, &ppid, &pgrp) != 3) return -1;
  return pgrp;
}

int OnePass(const std::string& entry, bool whole_entry, rlim_t mark) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  const pid_t self = getpid();
  int ended = 0;
  while (dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || pid == self) continue;
    const rlim_t limit = RealtimeLimitOf(e->d_name);
    const bool limitMarked = mark != 0 && (whole_entry ? limit == mark
                                                       : (limit & kOwnerMarkMask) == (mark & kOwnerMarkMask));
    if (!limitMarked && !Carries(StartingEnvironment(e->d_name), entry, whole_entry)) continue;
    const pid_t group = GroupOf(e->d_name);
    if (kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++ended;
    // A marked group leader's group is the test's too: members that cleared
    // their environment go with it.
    if (group == pid) (void)kill(-group, SIGKILL);  // the group may be gone already
  }
  (void)closedir(proc);  // read-only: nothing to lose
  return ended;
}

}  // namespace

std::string ChildMarkEntry(pid_t owner, unsigned long n) {
  return OwnerMarkPrefix(owner) + std::to_string(n);
}

std::string OwnerMarkPrefix(pid_t owner) {
  return std::string(kChildMarkVariable) + "=" + std::to_string(owner) + ".";
}

rlim_t ChildMarkLimit(pid_t owner, unsigned long n) {
  // A value no one sets by chance: bit 50, the owner above bit 20, n below.
  return (static_cast<rlim_t>(1) << 50) | (static_cast<rlim_t>(owner) << 20) | (n & 0xFFFFF);
}

void TakeChildMarkLimit(rlim_t mark) {
  struct rlimit r;
  if (getrlimit(RLIMIT_RTTIME, &r) != 0) return;
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < mark) return;  // the environment's mark must do
  r.rlim_cur = mark;
  (void)setrlimit(RLIMIT_RTTIME, &r);  // as above: the environment still marks the child
}

int EndMarkedProcesses(const std::string& entry, bool whole_entry) {
  const rlim_t mark = LimitOfEntry(entry);
  int total = 0;
  // A killed process keeps its environment readable until it is torn down:
  // passes go on, briefly, until one finds nothing left.
  for (int pass = 0; pass < 200; ++pass) {
    const int ended = OnePass(entry, whole_entry, mark);
    if (ended == 0) break;
    total += ended;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return total;
}

}  // namespace qrx::test
