// Starts threads from a small descriptor (detached, system scope) and lets the
// event server's threads park themselves: a thread waits on a condition
// variable until some other thread wakes it by its id. (A pause holds the
// server's threads in the pause gate instead, pausegate.h.)
#pragma once

#include <pthread.h>

#include <cstddef>
#include <cstdint>

extern "C" {

struct ThreadDesc {
  char szThreadName[80];
  void* (*lpfnStart)(void*);
  void* lpArg;
  uint16_t wPriorityLevel;  // carried, not applied
  uint16_t wFlag;           // always 1
  pthread_t* ptid;          // receives the new thread's id
};
static_assert(offsetof(ThreadDesc, lpfnStart) == 80);
static_assert(offsetof(ThreadDesc, wPriorityLevel) == 96);
static_assert(offsetof(ThreadDesc, ptid) == 104);

struct SuspendNode {
  int32_t bWake;
  pthread_t tidSuspended;  // zero while free
  pthread_cond_t condWake;
  SuspendNode* pNextNode;
  SuspendNode* pPrevNode;
};

extern int32_t nThreadPriority[6];

int CreateThread(ThreadDesc* desc);
int SuspendThread(pthread_t tid);
int ResumeThread(pthread_t tid);
int initSuspendedList();
int initSuspendedNode();
int tavrSetupThreadPriority();
char* stringToUpper(char* text);
char* stringToLower(char* text);

}  // extern "C"

// Reserves the caller's place in the suspended-thread list before it makes
// its suspension visible to others (a flag they test before resuming it). A
// resume that arrives between the announcement and SuspendThread is kept, so
// the thread does not sleep through it. 1, or 0 on failure.
int AnnounceSuspend(pthread_t self);
// Frees the nodes of the suspended-thread list (process exit).
void FreeSuspendedList();
// Number of nodes in the list (free and in use), and of nodes in use.
int SuspendedListSize();
int SuspendedThreadCount();
// Starts a detached service thread through CreateThread with priority level 1.
int StartServiceThread(const char* name, void* (*fn)(void*), void* arg, pthread_t* tid);
