// A map card served by a descriptor library (descriptor_library.h): the
// adapter's state for one card of one run, from the card's first get or put
// to the end of the map. The session validates the command and connects (or
// shares a connection the adapter allows) when it opens, gets and puts, is
// settled by the clean-up (commit or roll back what the card did) and
// disconnects and frees everything when it is destroyed.
// Threads: one session is used by its run's thread only; sessions of other
// runs may be used at the same time.
#ifndef QRX_RUNTIME_ADAPTERS_CARD_SESSION_H
#define QRX_RUNTIME_ADAPTERS_CARD_SESSION_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/qrixpi_adapter.h"
#include "runtime/adapters/descriptor_library.h"

namespace qrx::adapters {

// Where a session's outcomes go: the report of the run the card or
// function belongs to. Every answer the adapter gives the session (a get, a
// put, a clean-up, and the logoff at the card's end, which no caller sees)
// passes through it once, at whatever map level or in whatever function the
// session was opened and whichever map settles it. `settling` marks the
// clean-up's answer.
using OutcomeSink = std::function<void(int code, const std::string& text, bool settling)>;

// What the runtime knows of the card when its session opens.
struct CardSettings {
  std::string command;      // the adapter command line
  bool input = true;
  bool triggered = false;   // input card of the watch whose event started the run
  VPIMSGCOLL messages = nullptr;  // the event's message collection (owned by the session)
  const void* run = nullptr;  // the run the card belongs to (its cards may share connections)
  // The outermost run, which its RUN sub-maps share: hosted cards of any
  // depth may share a session within it (null: the card shares none).
  const void* runRoot = nullptr;
  uint32_t mapInstance = 0;
  std::string mapPath;
  const void* cardRecord = nullptr;  // the card's CARDINFO
  uint16_t cardNumber = 0;  // 1-based within the map
  uint16_t scope = 1;       // 1 map, 2 burst, 4 card
  uint16_t action = 0;      // OnSuccess action index (0 keep, 1 delete, 2 on content)
  bool rollback = false;    // OnFailure Rollback
  bool integral = true;     // card read whole (not in bursts)
  uint32_t retries = 0;
  uint32_t retryWait = 0;
  OutcomeSink report;       // empty: the outcomes go nowhere but to the caller
};

// The outcome of one call.
struct Transfer {
  int rc = 0;               // 0, positive warning, negative failure
  std::string message;      // the adapter's text
  void* data = nullptr;     // get: malloc'd bytes, the caller frees
  uint32_t length = 0;
  uint32_t records = 0;     // get: messages delivered
  bool more = false;        // get in bursts: more data may follow
  bool cleanup = false;     // the adapter wants the clean-up call
};

class CardSession {
 public:
  virtual ~CardSession() = default;
  // unit: messages per call (0 all); burst: the card is read in bursts.
  Transfer Get(uint32_t unit, bool burst) { return Told(DoGet(unit, burst), false); }
  Transfer Put(const void* data, uint32_t length) { return Told(DoPut(data, length), false); }
  // The clean-up call: code is the map's working code (0 success); final is
  // set at the end of the map. Returns the result and text.
  Transfer Settle(int code, bool final) { return Told(DoSettle(code, final), true); }
  // A failed map's clean-up backs out what the card did, whatever the card's
  // OnFailure: the run was ended from outside, not by its data.
  virtual void ForceRollback() = 0;
  // Where the session's outcomes go (OpenCardSession sets it).
  void ReportTo(OutcomeSink sink) { report_ = std::move(sink); }

 protected:
  virtual Transfer DoGet(uint32_t unit, bool burst) = 0;
  virtual Transfer DoPut(const void* data, uint32_t length) = 0;
  virtual Transfer DoSettle(int code, bool final) = 0;
  // An outcome no caller is handed (the logoff at the card's end).
  void Tell(int code, const std::string& text, bool settling) const {
    if (report_ && code != 0) report_(code, text, settling);
  }

 private:
  Transfer Told(Transfer t, bool settling) const {
    Tell(t.rc, t.message, settling);
    return t;
  }
  OutcomeSink report_;
};

// Opens the card's session: validation and connection. Null with *failure
// filled when the adapter refused the command or could not connect.
std::unique_ptr<CardSession> OpenCardSession(const DescriptorLibrary& lib, CardSettings settings,
                                             Transfer* failure);

// The kinds (namelist_session.cpp, hosted_session.cpp, object_session.cpp).
std::unique_ptr<CardSession> OpenNameListSession(const DescriptorLibrary& lib, const CardSettings& s,
                                                 Transfer* failure);
std::unique_ptr<CardSession> OpenHostedSession(const DescriptorLibrary& lib, const CardSettings& s,
                                               Transfer* failure);
std::unique_ptr<CardSession> OpenObjectSession(const DescriptorLibrary& lib, CardSettings s,
                                               Transfer* failure);

// The call record of a name-list card, filled from its settings: command and
// map directory point into the session's own copies, which must outlive it.
void InitCardCallRecord(EXITPARAM* ep, const CardSettings& s, std::string& command, std::string& mapPath);
// A failed call's outcome: the record's negative code (else -1) and its text.
void FailFromCallRecord(const EXITPARAM& ep, Transfer* failure);
// Clears a call record's results and data for a fresh call on the card.
void ResetCallRecord(EXITPARAM* ep);
// The adapter's message text of a call record.
std::string CallRecordMessage(const EXITPARAM& ep);
// Calls a name-list entry of an adapter library on the record: the one way
// the runtime calls one. An exception that leaves the library (one built
// elsewhere, or an entry that is not guarded) fails the call with its reason
// in the record (nReturn -1, no clean-up call announced) and goes no
// further.
int CallAdapterEntry(ADAPTERENTRY entry, EXITPARAM* ep);

// Takes the event's collection token off a triggered card's command line
// (" -MSGCOLL <token>" at its end, see vpiMsgCollClaim) and claims it. The
// line loses the option whether or not the token is honoured; the result is
// the collection or null.
VPIMSGCOLL TakeEventCollection(std::string* command);

// The runtime's hold on a card's session (CardRunRecord.lpAdapterSession):
// the clean-up call (its result, *message its text) and the release at the
// end of the map, which also empties the hold.
int SettleCardSession(void* session, int code, bool final, std::string* message);
void ReleaseCardSession(void** session);
// The session's next clean-up of a failed map backs out (see ForceRollback).
void ForceCardSessionRollback(void* session);

}  // namespace qrx::adapters

#endif
