// Cards of name-list adapters (see card_session.h). A card's call record is
// kept for its whole life: ValidateCommand hangs the adapter's parameters on
// it, and every later entry reads them there. Before connecting, a new card
// asks every open card of the same library and run, in the order they
// opened, whether it may use that card's connection (CompareConnections);
// the first yes shares it, else the card connects by itself. That is how a
// map's answer reaches the connection its triggering message came on.
// Cards of other runs are not asked: a card's session ends with its run,
// and a connection it lent would be disconnected under the borrower, whose
// run may still be writing on it.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/adapters/card_session.h"

namespace qrx::adapters {

namespace {

class NameListSession;

// The open cards by library, for the connection comparison.
struct OpenCards {
  std::mutex mu;
  std::vector<NameListSession*> cards;
};
OpenCards& Open() {
  static auto* o = new OpenCards;
  return *o;
}

class NameListSession : public CardSession {
 public:
  NameListSession(const DescriptorLibrary& lib, const CardSettings& s)
      : lib_(lib), run_(s.run), command_(s.command), mapPath_(s.mapPath) {
    InitCardCallRecord(&ep_, s, command_, mapPath_);
    // The card's OnSuccess action, so that the adapter can tell an output
    // created on content only (nothing for an empty card) from others.
    ep_.wCleanupAction = ExitParamCleanupAction(s.action, false);
  }

  ~NameListSession() override {
    if (registered_) {
      std::lock_guard<std::mutex> g(Open().mu);
      auto& v = Open().cards;
      v.erase(std::remove(v.begin(), v.end(), this), v.end());
    }
    if (ep_.lpAdaptParms == nullptr) return;
    Call(ADAPTER_ROLE_DISCONNECT);
    Call(ADAPTER_ROLE_FREE_PARMS);
  }

  // Validation, then a shared or own connection.
  bool Start(Transfer* failure) {
    if (Call(ADAPTER_ROLE_VALIDATE_COMMAND) != 0 || ep_.lpAdaptParms == nullptr) {
      Fail(failure);
      return false;
    }
    bool shared = false;
    {
      std::lock_guard<std::mutex> g(Open().mu);
      if (ADAPTERENTRY compare = lib_.roles[ADAPTER_ROLE_COMPARE_CONNECTIONS]) {
        for (NameListSession* o : Open().cards) {
          if (&o->lib_ != &lib_ || o->run_ != run_ || o->ep_.lpAdaptParms == nullptr) continue;
          EXITPARAM r = o->ep_;
          r.lpv = ep_.lpAdaptParms;
          r.bSource = ep_.bSource;
          r.dwMapInstance = ep_.dwMapInstance;
          if (CallAdapterEntry(compare, &r) == 1) {
            shared = true;
            break;
          }
        }
      }
    }
    // A connection of its own is made outside the lock: connecting may take
    // as long as the peer makes it.
    if (!shared && Call(ADAPTER_ROLE_CONNECT) != 0) {
      Fail(failure);
      Call(ADAPTER_ROLE_FREE_PARMS);
      ep_.lpAdaptParms = nullptr;
      return false;
    }
    std::lock_guard<std::mutex> g(Open().mu);
    Open().cards.push_back(this);
    registered_ = true;
    return true;
  }

  Transfer DoGet(uint32_t unit, bool burst) override {
    Prepare();
    ep_.uUnitSize = unit;
    ep_.bBurst = burst ? 1 : 0;
    Transfer t;
    t.rc = Call(ADAPTER_ROLE_GET) != 0 && ep_.nReturn >= 0 ? -1 : ep_.nReturn;
    t.message = CallRecordMessage(ep_);
    t.data = ep_.lpDataFromApp;
    t.length = t.data ? ep_.dwFromLen : 0;
    ep_.lpDataFromApp = nullptr;
    t.records = ep_.dwRecords;
    t.more = burst && ep_.bBurst != 0;
    t.cleanup = ep_.bCleanup != 0;
    if (t.cleanup) wantsCleanup_ = true;
    return t;
  }

  Transfer DoPut(const void* data, uint32_t length) override {
    Prepare();
    ep_.lpDataToApp = const_cast<void*>(data);
    ep_.dwToLen = length;
    Transfer t;
    t.rc = Call(ADAPTER_ROLE_PUT) != 0 && ep_.nReturn >= 0 ? -1 : ep_.nReturn;
    ep_.lpDataToApp = nullptr;
    ep_.dwToLen = 0;
    t.message = CallRecordMessage(ep_);
    std::free(ep_.lpDataFromApp);
    ep_.lpDataFromApp = nullptr;
    t.cleanup = ep_.bCleanup != 0;
    if (t.cleanup) wantsCleanup_ = true;
    return t;
  }

  // The clean-up is the card's own get or put with the clean-up flag and the
  // map's code, and no data to send.
  void ForceRollback() override { ep_.bRollback = 1; }

  Transfer DoSettle(int code, bool final) override {
    Transfer t;
    if (!wantsCleanup_) return t;
    Prepare();
    ep_.bCleanup = 1;
    ep_.nReturn = code;
    ep_.bBurst = final ? 0 : ep_.bBurst;
    AdapterRole role = ep_.bSource ? ADAPTER_ROLE_GET : ADAPTER_ROLE_PUT;
    t.rc = Call(role) != 0 && ep_.nReturn >= 0 ? -1 : ep_.nReturn;
    t.message = CallRecordMessage(ep_);
    std::free(ep_.lpDataFromApp);
    ep_.lpDataFromApp = nullptr;
    ep_.bCleanup = 0;
    wantsCleanup_ = false;
    return t;
  }

 private:
  int Call(AdapterRole role) {
    return CallAdapterEntry(lib_.roles[role], &ep_);
  }
  void Prepare() {
    ResetCallRecord(&ep_);
  }
  void Fail(Transfer* failure) { FailFromCallRecord(ep_, failure); }

  const DescriptorLibrary& lib_;
  const void* run_;
  std::string command_;
  std::string mapPath_;
  EXITPARAM ep_;
  bool registered_ = false;
  bool wantsCleanup_ = false;
};

}  // namespace

std::unique_ptr<CardSession> OpenNameListSession(const DescriptorLibrary& lib, const CardSettings& s,
                                                 Transfer* failure) {
  auto session = std::make_unique<NameListSession>(lib, s);
  if (!session->Start(failure)) return nullptr;
  return session;
}

}  // namespace qrx::adapters
