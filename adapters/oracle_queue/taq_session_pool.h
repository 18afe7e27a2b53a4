// Logged-on database sessions kept between a card's disconnect and the next
// card's connect with the same connect string, user and password, so that a
// watch's runs do not log on and off once per message. Only a sound session
// comes back: nothing left open in it, no failed call on it; a failure on
// any session of a key drops every idle session of that key, and a session
// idle for longer than a minute is ended instead of handed out.
//
// Thread-safe: cards connect and disconnect on their runs' threads. A
// session taken is owned by the connection that took it until it is given
// back or ended (EndTaqSession).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/oci.h"

// The handles of one logged-on session.
struct TaqSession {
  OCIEnv* env = nullptr;
  OCIError* err = nullptr;
  OCIServer* srv = nullptr;
  OCISvcCtx* svc = nullptr;
  OCISession* usr = nullptr;
};

// Logs off and frees the handles; what fails on the way is ignored (the
// session is being dropped). Leaves every handle null.
void EndTaqSession(TaqSession& s);

namespace taqpool {

// Idle sessions kept for one key at most; more are ended at once.
constexpr size_t kMaxIdlePerKey = 16;
// A session idle this long is ended rather than handed out.
constexpr std::chrono::seconds kMaxIdle{60};

// Moves an idle session of the key into *out: true when there was one (the
// caller still checks it before use). The most recently used comes first.
bool Take(const std::string& host, const std::string& user, const std::string& password,
          TaqSession* out);

// Keeps the session for the key, or ends it when the key has enough idle.
void Give(const std::string& host, const std::string& user, const std::string& password,
          TaqSession s);

// Ends every idle session of the connect string and user (a call on one of
// them failed: the others are suspect too).
void Drop(const std::string& host, const std::string& user);

// Ends every idle session (library clean-up).
void DropAll();

// Idle sessions kept now, over all keys (tests).
size_t IdleCount();

}  // namespace taqpool
