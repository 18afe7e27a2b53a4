// The card of a run that a queue watch's event started: it remembers the
// messages the event gave it and tells the listener that raised them what
// became of each (taq_redelivery.h). A message its transaction took off the
// queue and committed is done; one that was rolled back, or never taken, is
// given back, and the listener raises it again.
#include "taq.h"
#include "taq_redelivery.h"

namespace {
constexpr size_t kIdBytes = 16;
constexpr int kTriggeredCard = 15;  // operation context of a watch's triggered input card

const unsigned char* Bytes(const std::string& id) { return reinterpret_cast<const unsigned char*>(id.data()); }
}  // namespace

void CTaqAdapter::_claimCollection() {
  m_Claimed.clear();
  m_Taken.clear();
  m_bClaimedOnce = true;
  auto coll = static_cast<VPIMSGCOLL>(GetPtr(VPI_P_MSG_COLL));
  if (!coll || GetInt(VPI_P_CONTEXT) != kTriggeredCard) return;
  vpiMsgCollGotoFirst(coll);
  const void* id = nullptr;
  int n = 0;
  while (vpiMsgCollGetNext(coll, &id, &n, nullptr, nullptr) == 0)
    if (id && n == static_cast<int>(kIdBytes)) m_Claimed.emplace_back(static_cast<const char*>(id), kIdBytes);
  vpiMsgCollGotoFirst(coll);
}

void CTaqAdapter::_noteTaken(const std::string& id) {
  if (id.size() == kIdBytes && !m_Claimed.empty()) m_Taken.push_back(id);
}

// The open transaction ended: committed (its messages are done) or rolled
// back (they are on the queue again).
void CTaqAdapter::_settleTaken(bool givenBack) {
  for (const std::string& id : m_Taken) {
    if (givenBack)
      Info("Message rolled back onto the queue for its watch (MID = %s).",
           _GetMsgID(Bytes(id), kIdBytes, kIdBytes).c_str());
    taqredelivery::Settled(Bytes(id), givenBack);
    for (auto it = m_Claimed.begin(); it != m_Claimed.end(); ++it)
      if (*it == id) {
        m_Claimed.erase(it);
        break;
      }
  }
  m_Taken.clear();
}

// The card ends: every message it did not settle stays on the queue (a
// transaction still open ends with the session, rolled back).
void CTaqAdapter::_giveBackClaimed() {
  for (const std::string& id : m_Claimed) {
    Info("Message left on the queue for its watch (MID = %s).", _GetMsgID(Bytes(id), kIdBytes, kIdBytes).c_str());
    taqredelivery::Settled(Bytes(id), true);
  }
  m_Claimed.clear();
  m_Taken.clear();
}
