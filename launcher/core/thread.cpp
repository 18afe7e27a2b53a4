// Thread creation and self-suspension. Suspended threads wait in a list of
// nodes (grown 50 at a time, never shrunk while the process runs); every list
// change and every wake flag is guarded by gmtThreadSuspend, which is also
// the condition variables' mutex, so a resume can never slip between the test
// of the flag and the wait.
#include "launcher/core/thread.h"

#include <sched.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "launcher/core/globals.h"
#include "launcher/core/support.h"

extern "C" {
// Six consecutive levels above the calling thread's own priority, set by tavrSetupThreadPriority
// and zero until it has run; StartServiceThread reads slot 0.
int32_t nThreadPriority[6];
}

namespace {

SuspendNode* gpSTHead = nullptr;
SuspendNode* gpSTTail = nullptr;
// The nodes from gpSTHead up to and including this one are in use and those after it are free, so
// moving this pointer is what claims or gives back a node.
SuspendNode* gpSTLastU = nullptr;  // last node in use; null when none is

// A debug text with an error code (and a further text) put into `format`.
std::string CodeText(const char* format, long code, const char* extra = "") {
  char line[200];
  snprintf(line, sizeof line, format, code, extra);
  return line;
}

// Moves a woken node back into the free part of the list.
void ReleaseNode(SuspendNode* node) {
  // A tail in use means the whole list is in use, so stepping gpSTLastU back is enough; with a
  // single node it becomes null.
  if (node == gpSTTail) {
    if (gpSTLastU == node) gpSTLastU = node->pPrevNode;
    return;
  }
  if (node == gpSTHead) {
    gpSTHead = node->pNextNode;
    gpSTHead->pPrevNode = nullptr;
    if (gpSTLastU == node) gpSTLastU = nullptr;
  } else {
    if (gpSTLastU == node) gpSTLastU = node->pPrevNode;
    node->pPrevNode->pNextNode = node->pNextNode;
    // Both neighbours exist here, because the head and the tail were handled above.
    node->pNextNode->pPrevNode = node->pPrevNode;
  }
  node->pPrevNode = gpSTTail;
  node->pNextNode = nullptr;
  gpSTTail->pNextNode = node;
  gpSTTail = node;
}

SuspendNode* FindInUse(pthread_t tid) {
  if (!gpSTLastU) return nullptr;
  for (SuspendNode* n = gpSTHead;; n = n->pNextNode) {
    // The match is tested before the end of the range, so the last node in use is searched too.
    // Free nodes are never looked at.
    if (pthread_equal(n->tidSuspended, tid)) return n;
    if (n == gpSTLastU) return nullptr;
  }
}

// Takes the next free node for tid (growing the list when none is left).
SuspendNode* TakeNode(pthread_t tid) {
  // The two pointers are equal when every node is in use, and also when the list is still empty
  // (both null); either way the list must grow first.
  if (gpSTLastU == gpSTTail && initSuspendedList() != 0) return nullptr;
  SuspendNode* node = gpSTLastU ? gpSTLastU->pNextNode : gpSTHead;
  gpSTLastU = node;
  node->tidSuspended = tid;
  node->bWake = 0;
  return node;
}

}  // namespace

// Claims the node before the thread actually waits, so that a ResumeThread arriving in between
// finds it and leaves bWake set for SuspendThread to consume. Calling it twice keeps the one node.
// Returns 1 on success, 0 on failure.
int AnnounceSuspend(pthread_t self) {
  if (pthread_mutex_lock(&gmtThreadSuspend)) return 0;
  bool ok = FindInUse(self) || TakeNode(self);
  pthread_mutex_unlock(&gmtThreadSuspend);
  return ok ? 1 : 0;
}

// Returns 0 when the thread was started and -1 otherwise. The thread is detached, so nobody can
// join it, and whatever lpArg points to must stay valid for as long as the thread uses it.
extern "C" int CreateThread(ThreadDesc* desc) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc) {
    LauncherDebug(CodeText("Error: %ld; Unable To Initialize Attribute Object", rc).c_str());
    return -1;
  }
  int result = -1;
  int policy = 0;
  sched_param param{};
  if ((rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED)) != 0) {
    LauncherDebug(CodeText("Error: %ld; Unable To Set Thread Attribute To DETACHED State", rc).c_str());
  } else if ((rc = pthread_getschedparam(pthread_self(), &policy, &param)) != 0) {
    LauncherDebug(CodeText("Error: %ld; Unable To Get Schedule Policy For Current Thread", rc).c_str());
  } else if ((rc = pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM)) != 0) {
    LauncherDebug(CodeText("Error: %ld; Unable To Set Thread Attribute To PTHREAD_SCOPE_SYSTEM Scope", rc).c_str());
  } else {
    param.sched_priority = desc->wPriorityLevel;  // kept in the parameters only, as designed
    rc = pthread_create(desc->ptid, &attr, desc->lpfnStart, desc->lpArg);
    if (rc)
      LauncherDebug(CodeText("Error: %ld; Unable To Create New Thread, %s.", rc, strerror(rc)).c_str());
    else
      result = 0;
  }
  pthread_attr_destroy(&attr);
  return result;
}

// Blocks the caller until ResumeThread sets its wake flag; 1 after a resume, 0 on failure. Only
// the calling thread can be suspended, since the wait happens on its own stack.
extern "C" int SuspendThread(pthread_t tid) {
  if (!pthread_equal(tid, pthread_self())) {
    LauncherDebug("Error: SuspendThread() - Trying To Suspend Thread Other Than Self.");
    return 0;
  }
  if (pthread_mutex_lock(&gmtThreadSuspend)) {
    LauncherDebug("Error: SuspendThread() - Unable To Enter Critical Section.");
    return 0;
  }
  SuspendNode* node = FindInUse(tid);  // announced earlier: a resume may be waiting
  if (!node) {
    node = TakeNode(tid);
    if (!node) {
      LauncherDebug("SuspendThread: Error - initSuspendedList()");
      pthread_mutex_unlock(&gmtThreadSuspend);
      return 0;
    }
  }
  // The flag decides, not the signal: a resume given after AnnounceSuspend skips the wait
  // altogether, and a spurious wake-up goes back to waiting.
  while (!node->bWake) {
    int rc = pthread_cond_wait(&node->condWake, &gmtThreadSuspend);
    if (rc) LauncherDebug(CodeText("SuspendThread: Error on THREAD_COND_WAIT: [%ld].", rc).c_str());
  }
  node->bWake = 0;
  node->tidSuspended = pthread_t{};
  ReleaseNode(node);
  if (pthread_mutex_unlock(&gmtThreadSuspend)) {
    LauncherDebug("Error: SuspendThread() - Unable To Leave Critical Section.");
    return 0;
  }
  return 1;
}

// Returns 1 even when tid has no node in use, and then nothing is remembered: a thread that may be
// resumed before it waits must call AnnounceSuspend first. Several resumes before the wake-up
// count as one.
extern "C" int ResumeThread(pthread_t tid) {
  if (pthread_mutex_lock(&gmtThreadSuspend)) {
    LauncherDebug("Error: ResumeThread() - Unable To Enter Critical Section.");
    return 0;
  }
  if (SuspendNode* n = FindInUse(tid)) {
    n->bWake = 1;
    int rc = pthread_cond_signal(&n->condWake);
    if (rc) LauncherDebug(CodeText("ResumeThread: Error on THREAD_COND_SIGNAL: [%ld].", rc).c_str());
  }
  if (pthread_mutex_unlock(&gmtThreadSuspend)) {
    LauncherDebug("Error: ResumeThread() - Unable To Leave Critical Section.");
    return 0;
  }
  return 1;
}

// Appends one free node and takes no lock itself; TakeNode reaches it with gmtThreadSuspend held.
// The zeroed memory supplies the null links and the clear wake flag.
extern "C" int initSuspendedNode() {
  auto* node = static_cast<SuspendNode*>(calloc(1, sizeof(SuspendNode)));
  if (!node) {
    LauncherDebug("initSuspendedNode: Error - Unable To Malloc Node.", nullptr, errno);
    return 1;
  }
  if (pthread_cond_init(&node->condWake, nullptr)) {
    LauncherDebug("Error - initSuspendedNode(): THREAD_COND_INIT failure.");
    free(node);
    return -1;
  }
  if (!gpSTTail) {
    gpSTHead = gpSTTail = node;
  } else {
    node->pPrevNode = gpSTTail;
    gpSTTail->pNextNode = node;
    gpSTTail = node;
  }
  return 0;
}

// When a node fails, those already added stay in the list, so a later TakeNode can still use them.
extern "C" int initSuspendedList() {
  for (int i = 0; i < 50; ++i) {
    if (initSuspendedNode() != 0) {
      LauncherDebug(CodeText("initSuspendedList: Error Adding Node: [%ld].", i).c_str());
      return 1;
    }
  }
  return 0;
}

// No thread may still be waiting on a node, as its condition variable is destroyed and its memory
// freed. With all three pointers null again, the next TakeNode would build a new list.
void FreeSuspendedList() {
  pthread_mutex_lock(&gmtThreadSuspend);
  for (SuspendNode* n = gpSTHead; n;) {
    SuspendNode* next = n->pNextNode;
    pthread_cond_destroy(&n->condWake);
    free(n);
    n = next;
  }
  gpSTHead = gpSTTail = gpSTLastU = nullptr;
  pthread_mutex_unlock(&gmtThreadSuspend);
}

int SuspendedListSize() {
  pthread_mutex_lock(&gmtThreadSuspend);
  int n = 0;
  for (SuspendNode* p = gpSTHead; p; p = p->pNextNode) ++n;
  pthread_mutex_unlock(&gmtThreadSuspend);
  return n;
}

// Counts threads that have announced a suspension as well as those already waiting, since both
// hold a node.
int SuspendedThreadCount() {
  pthread_mutex_lock(&gmtThreadSuspend);
  int n = 0;
  for (SuspendNode* p = gpSTHead; gpSTLastU && p; p = p->pNextNode) {
    ++n;
    if (p == gpSTLastU) break;
  }
  pthread_mutex_unlock(&gmtThreadSuspend);
  return n;
}

// Returns 1 on success and 0 on failure, the reverse of CreateThread's zero for success. A caller
// at priority 0 gives the levels 1 to 6.
extern "C" int tavrSetupThreadPriority() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param)) return 0;
  for (int k = 1; k <= 6; ++k) nThreadPriority[k - 1] = param.sched_priority + k;
  return 1;
}

// Changes the text in place, ASCII letters only and whatever the locale. Null or empty text
// returns null, so the result must be checked before it is used.
extern "C" char* stringToUpper(char* text) {
  if (!text || !*text) return nullptr;
  for (char* p = text; *p; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

extern "C" char* stringToLower(char* text) {
  if (!text || !*text) return nullptr;
  for (char* p = text; *p; ++p)
    if (*p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
  return text;
}

// The descriptor may live on this stack because CreateThread hands only fn and arg to the new
// thread. A name too long for its field is cut; the result is CreateThread's, 0 or -1.
int StartServiceThread(const char* name, void* (*fn)(void*), void* arg, pthread_t* tid) {
  ThreadDesc d{};
  snprintf(d.szThreadName, sizeof d.szThreadName, "%s", name);
  d.lpfnStart = fn;
  d.lpArg = arg;
  d.wPriorityLevel = static_cast<uint16_t>(nThreadPriority[0]);
  d.wFlag = 1;
  d.ptid = tid;
  return CreateThread(&d);
}
