// A hosted name-list library whose compare entry answers what the asking
// card's command says ("answer N", or "throw" to leave by an exception), so
// that the host's reading of every kind of answer can be seen: a get tells
// whether the card logged on by itself ("own"), runs on a session the
// library really lent ("borrowed") or was never logged on at all.
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "adapter_config50.h"
#include "exitparam.h"
#include "qrx_export.h"

namespace {

struct Instance {
  int answer = 0;
  bool throws = false;
  bool connected = false;
  bool borrowed = false;
};

Instance* Of(EXITPARAM* ep) {
  return static_cast<Instance*>(ep->lpAdaptParms != nullptr ? ep->lpAdaptParms : ep->lpv);
}

void Release(EXITPARAM* ep) {
  delete Of(ep);
  ep->lpAdaptParms = nullptr;
  ep->lpv = nullptr;
}

}  // namespace

extern "C" {

QRX_EXPORT int CompareValidate(EXITPARAM* ep) {
  auto* inst = new Instance;
  const std::string cmd = ep->lpszCmdLine != nullptr ? ep->lpszCmdLine : "";
  if (cmd == "throw") inst->throws = true;
  else if (cmd.rfind("answer ", 0) == 0) inst->answer = std::atoi(cmd.c_str() + 7);
  ep->lpAdaptParms = inst;
  ep->nReturn = 0;
  return 0;
}

// The candidate (lpv) asks to use the session of the connected card.
QRX_EXPORT int CompareAsk(EXITPARAM* ep) {
  auto* candidate = static_cast<Instance*>(ep->lpv);
  if (candidate->throws) throw std::runtime_error("the question could not be asked");
  ep->nReturn = candidate->answer;
  candidate->borrowed = candidate->answer == 1;
  return 0;
}

QRX_EXPORT int CompareConnect(EXITPARAM* ep) {
  if (ep->bCleanup != 0) {
    Release(ep);
  } else if (Instance* inst = Of(ep)) {
    inst->connected = true;
  }
  ep->nReturn = 0;
  return 0;
}

// A borrower's instance ends with its only call.
QRX_EXPORT int CompareGet(EXITPARAM* ep) {
  Instance* inst = Of(ep);
  if (inst == nullptr || (!inst->connected && !inst->borrowed)) {
    ep->nReturn = -1;
    ExitParamSetMessage(ep, "NEVER LOGGED ON");
    return 0;
  }
  const char* text = inst->connected ? "own" : "borrowed";
  ep->lpDataFromApp = strdup(text);
  ep->dwFromLen = static_cast<uint32_t>(std::strlen(text));
  ep->nReturn = 0;
  if (inst->borrowed) Release(ep);
  return 0;
}

QRX_EXPORT extern const AdapterConfig50 shapecompare_config50;
const AdapterConfig50 shapecompare_config50 = {
    ADAPTER_CONFIG50_SIZE,
    {"", "", "CompareGet", "", "", "", "CompareValidate", "CompareAsk", "CompareConnect", "", "", ""}};

}  // extern "C"
