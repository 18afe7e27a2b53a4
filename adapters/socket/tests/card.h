// A socket card as the mapping engine drives it: one call record carried
// through validate, connect or compare, gets and puts, disconnect and free.
#pragma once

#include <cstdlib>
#include <string>

#include "tests/support/adapters/adapter_host.h"

namespace qrx::test {

class Card {
 public:
  Card(const AdapterHost& host, std::string cmd, bool input = true, uint32_t instance = 1)
      : host_(host), cmd_(std::move(cmd)) {
    ep_ = CardRecord(cmd_.c_str(), input);
    ep_.dwMapInstance = instance;
  }
  ~Card() { Free(); }
  Card(const Card&) = delete;
  Card& operator=(const Card&) = delete;

  int Validate() { return host_.Call(ADAPTER_ROLE_VALIDATE_COMMAND, &ep_); }
  int Connect() { return host_.Call(ADAPTER_ROLE_CONNECT, &ep_); }
  // This card's record asks to reuse `existing`'s socket; the verdict.
  int Reuse(Card& existing) {
    EXITPARAM r = existing.ep_;
    r.lpv = ep_.lpAdaptParms;
    r.bSource = ep_.bSource;
    r.dwMapInstance = ep_.dwMapInstance;
    return host_.Call(ADAPTER_ROLE_COMPARE_CONNECTIONS, &r);
  }
  // One get: the bytes delivered (the request is sent first when given).
  std::string Get(const std::string& request = "", uint32_t unit = 1, int burst = 0) {
    ep_.dwToLen = uint32_t(request.size());
    ep_.lpDataToApp = const_cast<char*>(request.data());
    ep_.uUnitSize = unit;
    ep_.bBurst = burst;
    ep_.lpDataFromApp = nullptr;
    ep_.dwFromLen = 0;
    rc_ = host_.Call(ADAPTER_ROLE_GET, &ep_);
    std::string out(static_cast<char*>(ep_.lpDataFromApp) ? static_cast<char*>(ep_.lpDataFromApp) : "",
                    ep_.dwFromLen);
    std::free(ep_.lpDataFromApp);
    ep_.lpDataFromApp = nullptr;
    ep_.dwToLen = 0;
    return out;
  }
  int Put(const std::string& data) {
    ep_.dwToLen = uint32_t(data.size());
    ep_.lpDataToApp = const_cast<char*>(data.data());
    rc_ = host_.Call(ADAPTER_ROLE_PUT, &ep_);
    ep_.dwToLen = 0;
    return rc_;
  }
  void Disconnect() { host_.Call(ADAPTER_ROLE_DISCONNECT, &ep_); }
  void Free() {
    if (ep_.lpAdaptParms) host_.Call(ADAPTER_ROLE_FREE_PARMS, &ep_);
    ep_.lpAdaptParms = nullptr;
  }
  // Validate and connect; true when both succeeded.
  bool Open() { return Validate() == 0 && Connect() == 0; }

  EXITPARAM& record() { return ep_; }
  int rc() const { return rc_; }
  std::string message() const { return Message(ep_); }

 private:
  const AdapterHost& host_;
  std::string cmd_;
  EXITPARAM ep_;
  int rc_ = 0;
};

}  // namespace qrx::test
