// Cards of hosted name-list adapters (see descriptor_library.h): the host
// validates the command (the adapter's instance comes back in the record),
// logs on through the connect entry, gets or puts with that instance, makes
// the clean-up call of a get or put that asked for one with the map's code
// (commit, or keep the data when the card rolls back a failed run), and at
// the card's end calls the connect entry again with the clean-up flag, which
// logs off and releases the instance.
// A hosted card always has a session of its own: such an adapter frees the
// instance of a card that took over another card's session at the end of
// that card's call, so the host could not end it; not sharing keeps every
// instance the host's until its end.
#include <cstdlib>
#include <cstring>

#include "runtime/adapters/card_session.h"

namespace qrx::adapters {

namespace {

class HostedSession : public CardSession {
 public:
  HostedSession(const DescriptorLibrary& lib, const CardSettings& s)
      : lib_(lib), command_(s.command), mapPath_(s.mapPath) {
    InitCardCallRecord(&ep_, s, command_, mapPath_);
    ep_.wCleanupAction = ExitParamCleanupAction(s.action, false);
  }

  ~HostedSession() override { End(); }

  // Validation, then the logon.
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
    if (!Logon(failure)) {
      End();
      return false;
    }
    return true;
  }

  Transfer Get(uint32_t unit, bool burst) override {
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

  Transfer Put(const void* data, uint32_t length) override {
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

  Transfer Settle(int code, bool final) override {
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

  // Before a get or put: the instance is there and logged on.
  bool Ready(Transfer* t) {
    if (instance_ == nullptr) {
      t->rc = -1;
      t->message = "the card's adapter session has ended";
      return false;
    }
    return !loggedOff_ || Logon(t);
  }

  // The logoff and release through the connect entry's clean-up call.
  void End() {
    if (instance_ == nullptr) return;
    Prepare();
    ep_.bCleanup = 1;
    Call(ADAPTER_ROLE_CONNECT);
    std::free(ep_.lpDataFromApp);
    ep_.lpDataFromApp = nullptr;
    instance_ = nullptr;
    ep_.lpv = ep_.lpAdaptParms = nullptr;
  }

  void Note(Transfer* t) {
    t->cleanup = ep_.bCleanup != 0;
    if (t->cleanup) wantsCleanup_ = true;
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
  std::string command_;
  std::string mapPath_;
  EXITPARAM ep_;
  void* instance_ = nullptr;
  bool wantsCleanup_ = false;
  bool loggedOff_ = false;
};

}  // namespace

std::unique_ptr<CardSession> OpenHostedSession(const DescriptorLibrary& lib, const CardSettings& s,
                                               Transfer* failure) {
  auto session = std::make_unique<HostedSession>(lib, s);
  if (!session->Start(failure)) return nullptr;
  return session;
}

}  // namespace qrx::adapters
