// Cards of hosted name-list adapters (see descriptor_library.h): the host
// validates the command (the adapter's instance comes back in the record),
// then, before logging on, asks the adapter whether the card may use the
// session of a card of the same library that logged on earlier in the same
// run, at any RUN depth (CompareConnections). A card that may not logs on
// through the connect entry and is offered to the run's later cards. Gets
// and puts go with the card's instance; the clean-up call of a get or put
// that asked for one gets the map's code (commit, or keep the data when the
// card rolls back a failed run); at the card's end the connect entry is
// called again with the clean-up flag, which logs off and releases the
// instance.
// A card on another card's session (a borrower) never logs on or off: the
// adapter releases its instance at the end of its last call (the call that
// neither leaves a burst open nor asks for a clean-up call) and then takes
// it out of the record. The host reads that after every call and never
// names a released instance again: a borrower's next call starts a new
// instance, and the card's end calls the connect entry only while the
// record still names the instance (a burst the run did not finish). The
// adapter keeps a lent session open until the last card on it has ended,
// so a lender may end first.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "runtime/adapters/card_session.h"

namespace qrx::adapters {

namespace {

class HostedSession;

// The cards of each run that logged on by themselves, in the order they did:
// the sessions a later card of the run may be lent. A card leaves the list
// when its instance ends. Runs on other threads have their own entries.
struct Lenders {
  std::mutex mu;
  std::vector<HostedSession*> cards;
};
Lenders& TheLenders() {
  static auto* l = new Lenders;
  return *l;
}

class HostedSession : public CardSession {
 public:
  HostedSession(const DescriptorLibrary& lib, const CardSettings& s)
      : lib_(lib), run_(s.runRoot), command_(s.command), mapPath_(s.mapPath) {
    InitCardCallRecord(&ep_, s, command_, mapPath_);
    ep_.wCleanupAction = ExitParamCleanupAction(s.action, false);
  }

  ~HostedSession() override { End(); }

  // Validation, then a lent session or the card's own logon.
  bool Start(Transfer* failure) {
    Prepare();
    if (Call(ADAPTER_ROLE_VALIDATE_COMMAND) < 0 || ep_.nReturn < 0 || Instance() == nullptr) {
      Fail(failure);
      if (Instance() != nullptr) {
        instance_ = Instance();
        End();
      }
      return false;
    }
    instance_ = Instance();
    released_ = false;
    if (Borrow()) return true;
    if (!Logon(failure)) {
      End();
      return false;
    }
    Lend();
    return true;
  }

  Transfer DoGet(uint32_t unit, bool burst) override {
    Transfer t;
    if (!Ready(&t)) return t;
    Prepare();
    ep_.uUnitSize = unit;
    ep_.bBurst = burst ? 1 : 0;
    t.rc = Call(ADAPTER_ROLE_GET) < 0 && ep_.nReturn >= 0 ? -1 : ep_.nReturn;
    t.message = CallRecordMessage(ep_);
    t.data = ep_.lpDataFromApp;
    t.length = t.data ? ep_.dwFromLen : 0;
    ep_.lpDataFromApp = nullptr;
    t.records = ep_.dwRecords;
    t.more = burst && ep_.bBurst != 0;
    Note(&t);
    return t;
  }

  Transfer DoPut(const void* data, uint32_t length) override {
    Transfer t;
    if (!Ready(&t)) return t;
    Prepare();
    ep_.lpDataToApp = const_cast<void*>(data);
    ep_.dwToLen = length;
    t.rc = Call(ADAPTER_ROLE_PUT) < 0 && ep_.nReturn >= 0 ? -1 : ep_.nReturn;
    t.message = CallRecordMessage(ep_);
    ep_.lpDataToApp = nullptr;
    ep_.dwToLen = 0;
    std::free(ep_.lpDataFromApp);
    ep_.lpDataFromApp = nullptr;
    Note(&t);
    return t;
  }

  // The clean-up call is the card's own get or put with the clean-up flag
  // and the map's code. It ends the adapter's session, so a later burst of
  // the card logs on again first.
  void ForceRollback() override { ep_.bRollback = 1; }

  Transfer DoSettle(int code, bool final) override {
    Transfer t;
    if (!wantsCleanup_ || instance_ == nullptr) return t;
    Prepare();
    ep_.bCleanup = 1;
    ep_.nReturn = code;
    ep_.bBurst = final ? 0 : ep_.bBurst;
    t.rc = Call(ep_.bSource ? ADAPTER_ROLE_GET : ADAPTER_ROLE_PUT) < 0 && ep_.nReturn >= 0 ? -1 : ep_.nReturn;
    t.message = CallRecordMessage(ep_);
    std::free(ep_.lpDataFromApp);
    ep_.lpDataFromApp = nullptr;
    ep_.bCleanup = 0;
    wantsCleanup_ = false;
    loggedOff_ = true;
    NoteRelease();
    return t;
  }

 private:
  void* Instance() const { return ep_.lpAdaptParms != nullptr ? ep_.lpAdaptParms : ep_.lpv; }

  bool Logon(Transfer* failure) {
    Prepare();
    if (Call(ADAPTER_ROLE_CONNECT) < 0 || ep_.nReturn < 0) {
      Fail(failure);
      return false;
    }
    loggedOff_ = false;
    return true;
  }

  // Asks about the run's lenders of this library, in the order they logged
  // on; the first yes makes this card a borrower. The lenders are this
  // run's cards, served by this thread alone, so none ends meanwhile.
  bool Borrow() {
    ADAPTERENTRY compare = lib_.roles[ADAPTER_ROLE_COMPARE_CONNECTIONS];
    if (compare == nullptr || run_ == nullptr) return false;
    std::vector<void*> lenders;
    {
      Lenders& all = TheLenders();
      std::lock_guard<std::mutex> hold(all.mu);
      for (HostedSession* o : all.cards)
        if (o != this && &o->lib_ == &lib_ && o->run_ == run_ && o->instance_ != nullptr)
          lenders.push_back(o->instance_);
    }
    for (void* lender : lenders) {
      // The adapter's question: may the candidate (lpv) use the session of
      // the connected instance (lpAdaptParms)?
      EXITPARAM q;
      ExitParamInit(&q);
      q.lpAdaptParms = lender;
      q.lpv = instance_;
      q.bSource = ep_.bSource;
      q.dwMapInstance = ep_.dwMapInstance;
      // Only an answer of exactly 1 lends the session: a failed question
      // (a negative code, an exception the guard turned into -1) or any
      // other value leaves the card to log on by itself.
      if (CallAdapterEntry(compare, &q) >= 0 && q.nReturn == EXITPARAM_RC_MAY_SHARE) {
        borrower_ = true;
        loggedOff_ = false;
        return true;
      }
    }
    return false;
  }

  // Offers the card's own session to the run's later cards.
  void Lend() {
    if (run_ == nullptr || lending_) return;
    Lenders& all = TheLenders();
    std::lock_guard<std::mutex> hold(all.mu);
    all.cards.push_back(this);
    lending_ = true;
  }

  void Unlend() {
    if (!lending_) return;
    Lenders& all = TheLenders();
    std::lock_guard<std::mutex> hold(all.mu);
    all.cards.erase(std::remove(all.cards.begin(), all.cards.end(), this), all.cards.end());
    lending_ = false;
  }

  // After a call: an instance the record no longer names was released by
  // the adapter and is never named again.
  void NoteRelease() {
    if (instance_ == nullptr || ep_.lpAdaptParms != nullptr) return;
    Unlend();
    instance_ = nullptr;
    released_ = true;
    ep_.lpv = nullptr;
  }

  // Before a get or put: the instance is there and logged on. A borrower
  // whose instance the adapter released after its last call starts anew.
  bool Ready(Transfer* t) {
    if (instance_ == nullptr && released_) {
      borrower_ = false;
      ep_.lpv = ep_.lpAdaptParms = nullptr;
      if (!Start(t)) return false;
    }
    if (instance_ == nullptr) {
      t->rc = -1;
      t->message = "the card's adapter session has ended";
      return false;
    }
    return borrower_ || !loggedOff_ || Logon(t);
  }

  // The logoff and release through the connect entry's clean-up call, for an
  // instance the record still names.
  void End() {
    Unlend();
    if (instance_ == nullptr) return;
    Prepare();
    ep_.bCleanup = 1;
    // The logoff may answer what the server left undone (a QUIT it never
    // confirmed after the card's deletions): no caller sees this call, so
    // its answer goes to the run's report from here.
    if (Call(ADAPTER_ROLE_CONNECT) >= 0) Tell(int(ep_.nReturn), CallRecordMessage(ep_), false);
    std::free(ep_.lpDataFromApp);
    ep_.lpDataFromApp = nullptr;
    instance_ = nullptr;
    ep_.lpv = ep_.lpAdaptParms = nullptr;
  }

  void Note(Transfer* t) {
    t->cleanup = ep_.bCleanup != 0;
    if (t->cleanup) wantsCleanup_ = true;
    NoteRelease();
  }

  // The entries' own return value says whether a clean-up call will follow
  // (the answer is in nReturn); only a negative one is a failure.
  int Call(AdapterRole role) {
    return CallAdapterEntry(lib_.roles[role], &ep_);
  }

  // A fresh call on the card's instance.
  void Prepare() {
    ResetCallRecord(&ep_);
    ep_.lpv = ep_.lpAdaptParms = instance_;
  }

  void Fail(Transfer* failure) { FailFromCallRecord(ep_, failure); }

  const DescriptorLibrary& lib_;
  const void* run_;  // the outermost run the card belongs to
  std::string command_;
  std::string mapPath_;
  EXITPARAM ep_;
  void* instance_ = nullptr;
  bool wantsCleanup_ = false;
  bool loggedOff_ = false;
  bool borrower_ = false;  // the card uses a session another card lent it
  bool released_ = false;  // the adapter released the card's instance
  bool lending_ = false;   // the card is in the run's lenders
};

}  // namespace

std::unique_ptr<CardSession> OpenHostedSession(const DescriptorLibrary& lib, const CardSettings& s,
                                               Transfer* failure) {
  auto session = std::make_unique<HostedSession>(lib, s);
  if (!session->Start(failure)) return nullptr;
  return session;
}

}  // namespace qrx::adapters
