// Validator exits. The engine picks a service by its row in a fixed table of
// library and function names. A row's function is bound the first time it is
// used and stays bound until the process ends; the first call of any of rows
// 1 to 6 also initialises the XML card layer, once. Binding happens under a
// lock, so concurrent first calls bind and initialise only once; the services
// themselves run unlocked. A row beyond the table, or one whose function
// cannot be bound, fails the exit: a validation that never ran must not pass
// the card.
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>

#include "base/entryguard.h"
#include "platform/qrixpi.h"
#include "runtime/exits/exitlib.h"
#include "runtime/exits/exitproc.h"
#include "runtime/foundation/debuglog.h"

namespace {

struct ValidatorRow {
  const char* library;
  const char* function;
};

constexpr int kRows = 19;
constexpr int kInitRow = 7;
constexpr ValidatorRow validators[kRows] = {
    {"marnok", "TavrExternalParser"},        {"qrixxmlparser", "ValidateXMLInput"},
    {"qrixxmlparser", "HandleItemData"},     {"qrixxmlparser", "HandleGroupStart"},
    {"qrixxmlparser", "HandleGroupEnd"},     {"qrixxmlparser", "TerminateMap"},
    {"qrixxmlparser", "GetXmlSyntax"},       {"qrixxmlparser", "InitiateLibrary"},
    {"qrixxmlparser", "TerminateLibrary"},   {"pemrik", "ValidateXMLInput"},
    {"pemrik", "HandleItemData"},            {"pemrik", "HandleGroupStart"},
    {"pemrik", "HandleGroupEnd"},            {"qrixxmlparser", "HandleXMLFreeInstance"},
    {"qrixxmlparser", "GetXMLCardErrorMsg"}, {"pemrik", "ValidateXDSInput"},
    {"pemrik", "GetXmlSyntax"},              {"pemrik", "TerminateMap"},
    {"qrixxmlparser", "HandleXMLFreeInstance"},
};

using Service = void (*)(EXITPARAM*);
using Initiate = int (*)(int);

std::mutex gmtValidators;
VPILIB externalModules[kRows];  // guarded by gmtValidators
void* externalProcs[kRows];     // guarded by gmtValidators

// The row's function, binding it (and initialising the XML card layer for
// rows 1 to 6) when not yet bound; null when it cannot be bound.
Service Bind(int row) {
  std::lock_guard<std::mutex> g(gmtValidators);
  if (externalProcs[row] != nullptr) return reinterpret_cast<Service>(externalProcs[row]);
  if (externalModules[row] == nullptr) {
    VPILIB lib = vpiLoadLibrary(validators[row].library, 0, 0, nullptr, nullptr);
    if (lib == nullptr) {
      TAVR_DEBUG(0, "Validator library not loaded: ", validators[row].library);
      return nullptr;
    }
    externalModules[row] = lib;
    if (row >= 1 && row <= 6 && externalProcs[kInitRow] == nullptr) {
      externalModules[kInitRow] = lib;
      void* init = vpiGetProcAddress(lib, validators[kInitRow].function);
      if (init == nullptr) return nullptr;
      externalProcs[kInitRow] = init;
      reinterpret_cast<Initiate>(init)(0);
    }
  }
  void* fn = vpiGetProcAddress(externalModules[row], validators[row].function);
  if (fn == nullptr) {
    TAVR_DEBUG(0, "Validator function not found: ", validators[row].function);
    return nullptr;
  }
  externalProcs[row] = fn;
  return reinterpret_cast<Service>(fn);
}

// Marks the exit failed: the card is not validated when no service ran.
void Refuse(EXITPARAM* ep, const std::string& why) {
  ep->nReturn = EXITPARAM_RC_NO_VALIDATOR;
  ExitParamSetMessage(ep, why.c_str());
  TAVR_DEBUG(0, why.c_str(), "");
}

}  // namespace

extern "C" void InvokeExternalParser(EXITPARAM* ep) {
  if (ep == nullptr || ep->lpv == nullptr) return;
  uint16_t row = 0;
  std::memcpy(&row, ep->lpv, sizeof row);
  if (row >= kRows) {
    Refuse(ep, "Validator row " + std::to_string(row) + " is unknown (rows 0 to " +
                   std::to_string(kRows - 1) + ")");
    return;
  }
  Service fn = Bind(row);
  if (fn == nullptr) {
    Refuse(ep, std::string("Validator not available: ") + validators[row].library + " " +
                   validators[row].function);
    return;
  }
  if (row == kInitRow) {
    // The library's own start-up runs guarded as its services do.
    base::GuardEntry(
        "validator start", [&] { reinterpret_cast<Initiate>(reinterpret_cast<void*>(fn))(0); },
        [&](const std::string& reason) { Refuse(ep, reason); });
    return;
  }
  CallExitFunction(fn, ep);
}
