// The directory-monitor client (see dirmonclient.h). The program's path is
// checked before the fork, so the child only rewires its standard input and
// output and runs the program: between fork and exec a threaded process may
// call nothing that takes a lock.
#include "launcher/dirscan/dirmonclient.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/config/settings.h"
#include "launcher/core/globals.h"
#include "launcher/core/support.h"
#include "runtime/foundation/debuglog.h"

namespace {

// Both ends are -1 while no monitor is attached; the other functions test gToMonitor to tell
// whether one is running.
int gToMonitor = -1;    // write end of the monitor's standard input
int gFromMonitor = -1;  // read end of its standard output

// Resetting both to -1 makes a second call harmless and lets StartMonitor run again. The child is
// not waited for here; its id stays in gpidChildNo.
void ClosePipes() {
  if (gToMonitor >= 0) (void)close(gToMonitor);
  if (gFromMonitor >= 0) (void)close(gFromMonitor);
  gToMonitor = gFromMonitor = -1;
}

// Every message goes out as the full 1008 bytes, zero-filled, so the text is terminated whatever
// its length. A text of 999 bytes is the longest that fits; a longer one is refused before
// anything is written, which keeps the stream on a message boundary.
bool SendMessage(int32_t command, int32_t value, const char* text) {
  DirMonMessage m{};
  m.nCommand = command;
  m.nValue = value;
  if (text != nullptr) {
    size_t n = strlen(text);
    if (n >= sizeof m.szText) return false;
    memcpy(m.szText, text, n);
  }
  const char* p = reinterpret_cast<const char*>(&m);
  size_t left = sizeof m;
  while (left > 0) {
    ssize_t w = write(gToMonitor, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    left -= static_cast<size_t>(w);
  }
  return true;
}

// 1 readable, -1 when the server stops or pauses, or the pipe fails.
int WaitForReply() {
  // Polling in slices of 500 ms lets a stop or pause be noticed within about half a second. A
  // closed pipe also counts as readable here; ReadMessage then meets the end of file and fails.
  for (;;) {
    if (gnStopLauncher || gnPauseLauncher) return -1;
    pollfd p{gFromMonitor, POLLIN, 0};
    int r = poll(&p, 1, 500);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r > 0) return 1;
  }
}

// A pipe keeps no message boundaries, so a reply may come in pieces, say 400 and then 608 bytes,
// and is gathered until whole.
bool ReadMessage(DirMonMessage* m) {
  char* p = reinterpret_cast<char*>(m);
  size_t got = 0;
  while (got < sizeof *m) {
    ssize_t r = read(gFromMonitor, p + got, sizeof *m - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  m->szText[sizeof m->szText - 1] = '\0';
  return true;
}

int NextChange() {
  if (gToMonitor < 0 || !SendMessage(DIRMON_NEXT_CHANGE, 0, "")) return -1;
  if (WaitForReply() < 0) return -1;
  DirMonMessage reply{};
  if (!ReadMessage(&reply)) return -1;
  if (reply.nCommand == DIRMON_SHUTDOWN) {
    LauncherDebug("getChangedDir - Directory Monitor Is Shutting Down.");
    gnStopLauncher = 1;
    return -1;
  }
  char* end = nullptr;
  long index = strtol(reply.szText, &end, 10);
  // A text without leading digits leaves end at its start and fails; the range check comes before
  // the narrowing to int.
  if (end == reply.szText || index < 0 || index > INT32_MAX) return -1;
  return static_cast<int>(index);
}

int StartMonitor(int count, const char* const* directories) {
  if (gToMonitor >= 0) return -1;  // already running
  const std::string program = std::string(gszTavrHomeDir) + "/bin/ldirmon";
  if (access(program.c_str(), X_OK) != 0) {
    LauncherDebug("getChangedDir - Error: Unable To Locate 'dirmon': ", program.c_str());
    return -1;
  }
  // Close-on-exec keeps these ends out of other programs the server starts; a stray copy of a
  // write end would hide the end of file from its reader.
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return -1;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    (void)close(toChild[0]);
    (void)close(toChild[1]);
    return -1;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // dup2 clears close-on-exec on the copies.
    if (dup2(toChild[0], 0) < 0 || dup2(fromChild[1], 1) < 0) _exit(127);
    execl(program.c_str(), "ldirmon", static_cast<char*>(nullptr));
    // _exit skips the exit handlers and stdio buffers copied from the server.
    _exit(127);
  }
  (void)close(toChild[0]);
  (void)close(fromChild[1]);
  if (pid < 0) {
    (void)close(toChild[1]);
    (void)close(fromChild[0]);
    return -1;
  }
  gpidChildNo = pid;
  gToMonitor = toChild[1];
  gFromMonitor = fromChild[0];
  // With a delay of 250 and the folders /data/a and /data/b the monitor receives 5 250, then 5 7
  // /data/a, then 1 7 /data/b; the last command closes the list.
  bool sent = SendMessage(DIRMON_DIR, gnDirmonScanDelay, "");
  for (int i = 0; sent && i < count; ++i)
    sent = SendMessage(i == count - 1 ? DIRMON_LAST_DIR : DIRMON_DIR,
                       static_cast<int32_t>(strlen(directories[i])), directories[i]);
  if (!sent) {
    LauncherDebug("getChangedDir - Error: the directories could not be handed to the monitor");
    ClosePipes();
    return -1;
  }
  return NextChange();
}

}  // namespace

extern "C" int getChangedDir(int command, int count, const char* const* directories) {
  switch (command) {
    case 0: return StartMonitor(count, directories);
    case 1: return NextChange();
    case 2:
      if (gToMonitor >= 0) SendMessage(DIRMON_SHUTDOWN, 0, "");
      ClosePipes();
      return 0;
    default: {
      std::string n = std::to_string(command);
      LauncherDebug("getChangedDir - Error, Invalid Command: ", n.c_str());
      return -1;
    }
  }
}
