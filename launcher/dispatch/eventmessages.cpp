// Unclaimed event messages go back to their listener (see eventmessages.h).
#include "launcher/dispatch/eventmessages.h"

#include <cstring>
#include <string>

#include "launcher/dispatch/threadparam.h"
#include "platform/qrixpi_adapter.h"
#include "runtime/adapters/card_session.h"

void GiveBackUnclaimedMessages(const THREADPARAM* tp) {
  if (tp == nullptr || tp->lpIO == nullptr) return;
  for (uint16_t i = 0; i < tp->wInputs; ++i) {
    const THREADIO& io = tp->lpIO[i];
    if (io.wType == ADAPTER_FILE) continue;  // a file's name is no adapter command
    std::string source(io.szName, strnlen(io.szName, sizeof io.szName));
    // A claimed token answers null: the card that took it settles it.
    if (VPIMSGCOLL coll = qrx::adapters::TakeEventCollection(&source)) vpiMsgCollGiveBack(coll);
  }
}
