// A preload library that lands a fault on one file-system call of the
// server, for tests of kills and races at an exact point of placing an
// output or consuming an input: the call (rename, renameat, renameat2, link,
// linkat, unlink, unlinkat or write) whose file name (its last component;
// for write, the file the descriptor holds) contains QRX_TEST_FAULT_NAME,
// the QRX_TEST_FAULT_NTH-th such call (1 when unset; 0: every one), meets
// QRX_TEST_FAULT_ACTION:
//   kill      the process is killed with SIGKILL before the call;
//   wait      the calling thread waits before the call: it makes the file
//             QRX_TEST_FAULT_GATE + ".reached", and goes on once the test
//             makes QRX_TEST_FAULT_GATE + ".open" (the test changes files
//             meanwhile);
//   tear      (write) half the bytes are written, then SIGKILL;
//   errno:N   the call fails with errno N.
// QRX_TEST_FAULT_CALLS lists the calls watched, by name, comma-separated
// (fgetxattr, fsetxattr, fsync and fdatasync too, by the file the
// descriptor holds).
// QRX_TEST_FAULT_TEXT, when set, narrows a watched write to one whose bytes
// contain that text (one kind of line of a log several threads write).
// QRX_TEST_WATCH_HOLD_NAME, when set, holds the resource manager's
// file-watching thread right after each look that found a regular file
// whose name contains it (a look taken, its report not yet made), while
// QRX_TEST_WATCH_HOLD_GATE + ".arm" exists: the nth such hold makes
// GATE + ".<n>.reached" and goes on once the test makes GATE + ".<n>.open".
// A second and a third fault, each with its own count, may be set at once
// through the same variables ending in _2 and _3 (QRX_TEST_FAULT_CALLS_2,
// ..._NAME_2, ..._ACTION_2, ..._NTH_2, ..._GATE_2, ..._TEXT_2): a write
// that fails, then a kill at a later call, or holds at gates of their own.
#include <dlfcn.h>
#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kSlots = 3;
std::atomic<int> gSeen[kSlots];

// The variable `name` of fault slot `slot` (0: no suffix, 1: "_2", 2: "_3").
// Nothing is allocated: a write may come from a signal handler.
const char* Setting(const char* name, int slot) {
  static const char* const kSuffix[kSlots] = {"", "_2", "_3"};
  char full[64];
  snprintf(full, sizeof full, "%s%s", name, kSuffix[slot]);
  return getenv(full);
}

bool Watched(const char* call, int slot) {
  const char* calls = Setting("QRX_TEST_FAULT_CALLS", slot);
  if (calls == nullptr) return false;
  const size_t n = strlen(call);
  for (const char* p = strstr(calls, call); p != nullptr; p = strstr(p + 1, call))
    if ((p == calls || p[-1] == ',') && (p[n] == '\0' || p[n] == ',')) return true;
  return false;
}

bool NameMatches(const char* path, int slot) {
  const char* want = Setting("QRX_TEST_FAULT_NAME", slot);
  if (path == nullptr || want == nullptr || *want == '\0') return false;
  const char* slash = strrchr(path, '/');
  return strstr(slash ? slash + 1 : path, want) != nullptr;
}

bool FdMatches(int fd, int slot) {
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return NameMatches(path, slot);
}

// True when this matching call is the one to act on.
bool Due(int slot) {
  const char* nth = Setting("QRX_TEST_FAULT_NTH", slot);
  const int want = nth ? atoi(nth) : 1;
  const int seen = ++gSeen[slot];
  return want == 0 || seen == want;
}

// Holds the calling thread at the gate until the test opens it.
void Wait(int slot) {
  const char* gate = Setting("QRX_TEST_FAULT_GATE", slot);
  if (gate == nullptr) return;
  const std::string reached = std::string(gate) + ".reached", open = std::string(gate) + ".open";
  if (FILE* f = fopen(reached.c_str(), "w")) (void)fclose(f);
  while (access(open.c_str(), F_OK) != 0) usleep(10000);
}

// Acts before a call; returns -1 with errno set when the call is to fail.
int Act(int slot) {
  const char* action = Setting("QRX_TEST_FAULT_ACTION", slot);
  if (action == nullptr) return 0;
  if (strcmp(action, "kill") == 0) kill(getpid(), SIGKILL);
  if (strcmp(action, "wait") == 0) Wait(slot);
  if (strncmp(action, "errno:", 6) == 0) {
    errno = atoi(action + 6);
    return -1;
  }
  return 0;
}

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// True when a call of `call` on the names `a` (and `b`) is to fail: each
// slot that watches it and whose name matches counts the call and acts.
bool Hit(const char* call, const char* a, const char* b = nullptr) {
  for (int slot = 0; slot < kSlots; ++slot)
    if (Watched(call, slot) && (NameMatches(a, slot) || (b != nullptr && NameMatches(b, slot))) && Due(slot) &&
        Act(slot) != 0)
      return true;
  return false;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int rename(const char* from, const char* to) {
  if (Hit("rename", from, to)) return -1;
  return Next<int (*)(const char*, const char*)>("rename")(from, to);
}

extern "C" __attribute__((visibility("default"))) int renameat(int fd1, const char* from, int fd2, const char* to) {
  if (Hit("renameat", from, to)) return -1;
  return Next<int (*)(int, const char*, int, const char*)>("renameat")(fd1, from, fd2, to);
}

extern "C" __attribute__((visibility("default"))) int renameat2(int fd1, const char* from, int fd2, const char* to,
                                                               unsigned flags) {
  if (Hit("renameat2", from, to)) return -1;
  return Next<int (*)(int, const char*, int, const char*, unsigned)>("renameat2")(fd1, from, fd2, to, flags);
}

extern "C" __attribute__((visibility("default"))) int link(const char* from, const char* to) {
  if (Hit("link", from, to)) return -1;
  return Next<int (*)(const char*, const char*)>("link")(from, to);
}

extern "C" __attribute__((visibility("default"))) int linkat(int fd1, const char* from, int fd2, const char* to,
                                                            int flags) {
  if (Hit("linkat", from, to)) return -1;
  return Next<int (*)(int, const char*, int, const char*, int)>("linkat")(fd1, from, fd2, to, flags);
}

extern "C" __attribute__((visibility("default"))) int unlink(const char* path) {
  if (Hit("unlink", path)) return -1;
  return Next<int (*)(const char*)>("unlink")(path);
}

extern "C" __attribute__((visibility("default"))) int unlinkat(int fd, const char* path, int flags) {
  if (Hit("unlinkat", path)) return -1;
  return Next<int (*)(int, const char*, int)>("unlinkat")(fd, path, flags);
}

extern "C" __attribute__((visibility("default"))) ssize_t write(int fd, const void* buf, size_t count) {
  static auto real = Next<ssize_t (*)(int, const void*, size_t)>("write");
  // Read once: a write may come from a signal handler, where nothing may allocate.
  static const bool watched[kSlots] = {Watched("write", 0), Watched("write", 1), Watched("write", 2)};
  static const char* const text[kSlots] = {Setting("QRX_TEST_FAULT_TEXT", 0), Setting("QRX_TEST_FAULT_TEXT", 1),
                                           Setting("QRX_TEST_FAULT_TEXT", 2)};
  for (int slot = 0; slot < kSlots; ++slot) {
    if (!watched[slot] || count <= 1 || !FdMatches(fd, slot)) continue;
    if (text[slot] != nullptr && *text[slot] != '\0' && memmem(buf, count, text[slot], strlen(text[slot])) == nullptr)
      continue;
    if (!Due(slot)) continue;
    const char* action = Setting("QRX_TEST_FAULT_ACTION", slot);
    if (action != nullptr && strcmp(action, "tear") == 0) {
      (void)real(fd, buf, count / 2);
      (void)fsync(fd);
      kill(getpid(), SIGKILL);
    }
    if (Act(slot) != 0) return -1;
  }
  return real(fd, buf, count);
}

// The calls on a descriptor: the attributes of a file, as a file system
// that keeps none of users answers them (errno:95), its syncs, or any
// other fault the action names.
namespace {
bool DescriptorHit(const char* call, int fd) {
  for (int slot = 0; slot < kSlots; ++slot)
    if (Watched(call, slot) && FdMatches(fd, slot) && Due(slot) && Act(slot) != 0) return true;
  return false;
}
}  // namespace

extern "C" __attribute__((visibility("default"))) ssize_t fgetxattr(int fd, const char* name, void* value,
                                                                   size_t size) {
  if (DescriptorHit("fgetxattr", fd)) return -1;
  return Next<ssize_t (*)(int, const char*, void*, size_t)>("fgetxattr")(fd, name, value, size);
}

extern "C" __attribute__((visibility("default"))) int fsetxattr(int fd, const char* name, const void* value,
                                                               size_t size, int flags) {
  if (DescriptorHit("fsetxattr", fd)) return -1;
  return Next<int (*)(int, const char*, const void*, size_t, int)>("fsetxattr")(fd, name, value, size, flags);
}

extern "C" __attribute__((visibility("default"))) int fsync(int fd) {
  if (DescriptorHit("fsync", fd)) return -1;
  return Next<int (*)(int)>("fsync")(fd);
}

extern "C" __attribute__((visibility("default"))) int fdatasync(int fd) {
  if (DescriptorHit("fdatasync", fd)) return -1;
  return Next<int (*)(int)>("fdatasync")(fd);
}

// The watcher's hold (QRX_TEST_WATCH_HOLD_NAME), set through the resource
// manager's test hook once the program's libraries are in.
namespace {

std::atomic<int> gWatchHolds{0};

void AtWatcherLook(int where, const char* path) {
  const char* want = getenv("QRX_TEST_WATCH_HOLD_NAME");
  const char* gate = getenv("QRX_TEST_WATCH_HOLD_GATE");
  if (where != 0 || path == nullptr || want == nullptr || gate == nullptr) return;
  const char* slash = strrchr(path, '/');
  if (strstr(slash ? slash + 1 : path, want) == nullptr) return;
  if (access((std::string(gate) + ".arm").c_str(), F_OK) != 0) return;
  const std::string nth = std::string(gate) + "." + std::to_string(++gWatchHolds);
  if (FILE* f = fopen((nth + ".reached").c_str(), "w")) (void)fclose(f);
  while (access((nth + ".open").c_str(), F_OK) != 0) usleep(10000);
}

__attribute__((constructor)) void SetWatcherHold() {
  if (getenv("QRX_TEST_WATCH_HOLD_NAME") == nullptr) return;
  using SetHook = void (*)(void (*)(int, const char*));
  if (auto set = reinterpret_cast<SetHook>(dlsym(RTLD_DEFAULT, "RMTestSetWatcherHook"))) set(AtWatcherLook);
}

}  // namespace
