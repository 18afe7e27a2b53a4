// An adapter that listens by itself may hold things for each event it
// raises until a run's card takes them over: the socket adapter keeps the
// peer's messages (counted in its room for peers' bytes) and the
// connection. An event the intake drops (paused, refused, a once-only watch
// that already ran, a booking that failed) would leave them held until the
// server stops, and peers could fill that room with events that are never
// run. Every event the intake does not keep is therefore handed back here,
// as a card of a run that ends at once would hand it back.
#include "launcher/dispatch/eventletgo.h"

#include <string>

#include "exitparam.h"
#include "launcher/config/qslfile.h"
#include "platform/tavradpt.h"
#include "runtime/adapters/descriptor_library.h"

void LetEventGo(const TriggerCombo& event) {
  if (event.lpszSource == nullptr || se.lpWatches == nullptr || event.wWatch >= se.dwCount) return;
  const EVENT_TRIGGER& watch = (*se.lpWatches)[event.wWatch];
  if (event.wCard >= watch.wInputCount) return;
  char library[256] = "";
  uint32_t length = 0;
  const uint16_t type = watch.lpInputCards[event.wCard].wSourceType;
  if (GetAdptString(library, type, ADPT_NAME_LIBRARY, sizeof library, &length) == nullptr || library[0] == '\0' ||
      length >= sizeof library)
    return;
  const qrx::adapters::DescriptorLibrary* lib = qrx::adapters::FindDescriptorLibrary(library);
  // Only a library with the whole card life cycle can take the event back.
  if (lib == nullptr || lib->kind != qrx::adapters::LibraryKind::kNameList) return;
  ADAPTERENTRY validate = lib->roles[ADAPTER_ROLE_VALIDATE_COMMAND];
  ADAPTERENTRY disconnect = lib->roles[ADAPTER_ROLE_DISCONNECT];
  ADAPTERENTRY release = lib->roles[ADAPTER_ROLE_FREE_PARMS];
  std::string command = event.lpszSource;
  EXITPARAM call;
  ExitParamInit(&call);
  call.lpszCmdLine = command.data();
  call.bSource = 1;
  call.wCardNum = static_cast<uint16_t>(event.wCard + 1);
  if (validate(&call) != 0 || call.lpAdaptParms == nullptr) return;
  disconnect(&call);
  release(&call);
}
