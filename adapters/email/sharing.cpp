// Lifetime of a server session shared between instances: an instance may end
// before the instances that took over its connection, so its session block
// and socket context live on until the last of them is done, and the server
// session is closed only then.
#include <stdlib.h>

#include <mutex>

#include "adapters/common/spare_blocks.h"
#include "inet_session.h"
#include "mailcore.h"
#include "pop3login.h"
#include "session.h"
#include "adapters/common/wsock.h"

namespace {

// Cards of one group may be settled from different threads.
std::mutex gShareLock;

// The protocol logoff of a root session whose own instance has ended, done
// for the instance that used it last.
void CloseRoot(InetSession* root, AdapterInstance* heir) {
  root->instance = heir;
  if (heir->direction == DIRECTION_RECEIVE) {
    // The heir's call answers for this QUIT: it commits every card's deletions.
    if (!RM_POP3Logoff(root, root->deleted) && heir->mci != nullptr) heir->mci->app.quitUnconfirmed = 1;
    POP3FreeMemory(root);
    return;
  }
  WSInfo* ws = heir->session;
  if (ws != nullptr && (root->keepOpen || root->awaitingConnect)) {
    if (ws->sock[0] >= 0) _Disconnect(ws, 0, 1);
    WSATerm(ws);
  }
  root->keepOpen = root->awaitingConnect = 0;
}

// Drops one hold on `s`; once nobody holds it and its instance has ended it
// is freed, and so up the chain. The context passes to `heir` at the root.
void DropHold(InetSession* s, AdapterInstance* heir) {
  while (s != nullptr && --s->holders <= 0 && s->ownerGone) {
    InetSession* up = s->sharedFrom;
    if (up == nullptr) {
      CloseRoot(s, heir);
      heir->sessionShared = 0;
    }
    ForgetTaken(s);
    ReturnBlock(s);
    s = up;
  }
}

}  // namespace

void HoldSession(InetSession* sharer, InetSession* owner) {
  std::lock_guard<std::mutex> hold(gShareLock);
  if (sharer->sharedFrom == owner) return;
  sharer->sharedFrom = owner;
  ++owner->holders;
}

InetSession* OrphanedRoot(InetSession* s) {
  std::lock_guard<std::mutex> hold(gShareLock);
  for (InetSession* up = s->sharedFrom; up != nullptr; up = up->sharedFrom) {
    if (up->holders != 1 || !up->ownerGone) return nullptr;
    if (up->sharedFrom == nullptr) return up;
  }
  return nullptr;
}

InetSession* RootDoneWith(InetSession* s) {
  std::lock_guard<std::mutex> hold(gShareLock);
  for (InetSession* up = s->sharedFrom; up != nullptr; up = up->sharedFrom) {
    if (up->holders != 1 || !(up->ownerGone || up->logoffAsked)) return nullptr;
    if (up->sharedFrom == nullptr) return up;
  }
  return nullptr;
}

int ReleaseSession(InetSession* s) {
  std::lock_guard<std::mutex> hold(gShareLock);
  AdapterInstance* inst = s->instance;
  if (s->holders > 0) {
    // Others still use this session: it stays, and so does the context,
    // which the end of this instance must not free. A host-managed
    // instance lives on after its message state is released (a failed
    // send or receive), while the last of the others frees the context:
    // the instance lets go of it now, so that nothing it does later (its
    // logoff, its end) reaches a context that is gone.
    s->ownerGone = 1;
    if (inst != nullptr && inst->session != nullptr) {
      if (s->sharedFrom == nullptr) inst->sessionShared = 1;
      if (inst->session->log == &inst->trace) inst->session->log = nullptr;
      if (inst->session->ownLog == &inst->trace) inst->session->ownLog = nullptr;
      inst->session = nullptr;
    }
    s->instance = nullptr;
    return 0;
  }
  InetSession* up = s->sharedFrom;
  s->sharedFrom = nullptr;
  if (up != nullptr && inst != nullptr) DropHold(up, inst);
  return 1;
}
