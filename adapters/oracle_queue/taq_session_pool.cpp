// The idle-session pool of the queue adapter (see taq_session_pool.h).
// A handful of entries per process: a list scanned under one lock. Sessions
// are ended outside the lock, since logging off may write to the store.
#include "taq_session_pool.h"

#include <algorithm>
#include <mutex>
#include <vector>

void EndTaqSession(TaqSession& s) {
  if (s.svc && s.usr) OCISessionEnd(s.svc, s.err, s.usr, OCI_DEFAULT);
  if (s.srv) OCIServerDetach(s.srv, s.err, OCI_DEFAULT);
  if (s.usr) OCIHandleFree(s.usr, OCI_HTYPE_SESSION);
  if (s.svc) OCIHandleFree(s.svc, OCI_HTYPE_SVCCTX);
  if (s.srv) OCIHandleFree(s.srv, OCI_HTYPE_SERVER);
  if (s.err) OCIHandleFree(s.err, OCI_HTYPE_ERROR);
  if (s.env) OCIHandleFree(s.env, OCI_HTYPE_ENV);
  s = TaqSession{};
}

namespace taqpool {
namespace {

using Clock = std::chrono::steady_clock;

struct Idle {
  std::string host, user, password;
  TaqSession session;
  Clock::time_point since;
};

void Wipe(std::string& secret) { std::fill(secret.begin(), secret.end(), '\0'); }

struct Pool {
  std::mutex mu;
  std::vector<Idle> idle;  // oldest first
  // The library is being unloaded: nothing takes or gives any more.
  ~Pool() {
    for (auto& e : idle) {
      Wipe(e.password);
      EndTaqSession(e.session);
    }
  }
};

Pool& P() {
  static Pool pool;
  return pool;
}

// Moves the entries that match out of the pool. REQUIRES P().mu held.
template <class Match>
std::vector<TaqSession> Remove(Match match) {
  std::vector<TaqSession> out;
  auto& v = P().idle;
  for (auto it = v.begin(); it != v.end();) {
    if (match(*it)) {
      out.push_back(it->session);
      Wipe(it->password);
      it = v.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void EndAll(std::vector<TaqSession>& sessions) {
  for (auto& s : sessions) EndTaqSession(s);
}

}  // namespace

bool Take(const std::string& host, const std::string& user, const std::string& password,
          TaqSession* out) {
  std::vector<TaqSession> stale;
  bool found = false;
  {
    std::lock_guard<std::mutex> lock(P().mu);
    const auto now = Clock::now();
    stale = Remove([&](const Idle& e) { return now - e.since > kMaxIdle; });
    auto& v = P().idle;
    for (auto it = v.rbegin(); it != v.rend(); ++it)
      if (it->host == host && it->user == user && it->password == password) {
        *out = it->session;
        Wipe(it->password);
        v.erase(std::next(it).base());
        found = true;
        break;
      }
  }
  EndAll(stale);
  return found;
}

void Give(const std::string& host, const std::string& user, const std::string& password,
          TaqSession s) {
  {
    std::lock_guard<std::mutex> lock(P().mu);
    size_t same = std::count_if(P().idle.begin(), P().idle.end(),
                                [&](const Idle& e) { return e.host == host && e.user == user; });
    if (same < kMaxIdlePerKey) {
      P().idle.push_back(Idle{host, user, password, s, Clock::now()});
      return;
    }
  }
  EndTaqSession(s);
}

void Drop(const std::string& host, const std::string& user) {
  std::vector<TaqSession> gone;
  {
    std::lock_guard<std::mutex> lock(P().mu);
    gone = Remove([&](const Idle& e) { return e.host == host && e.user == user; });
  }
  EndAll(gone);
}

void DropAll() {
  std::vector<TaqSession> gone;
  {
    std::lock_guard<std::mutex> lock(P().mu);
    gone = Remove([](const Idle&) { return true; });
  }
  EndAll(gone);
}

size_t IdleCount() {
  std::lock_guard<std::mutex> lock(P().mu);
  return P().idle.size();
}

}  // namespace taqpool
