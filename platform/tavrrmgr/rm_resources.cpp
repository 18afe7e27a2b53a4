// Adapter gets and puts through platform adapter objects. The platform's
// adapter objects are not part of this stand-in yet, so every get and put
// fails honestly with a reason in RMGetLastError, unless a test serves them.
#include <atomic>

#include "exports.h"
#include "journal.h"
#include "rm_table.h"

using qrx::rm::HandleKind;
using qrx::rm::JournalLine;
using qrx::rm::Table;

namespace {

thread_local std::string lastError;
std::atomic<RMTestResourceFn> handler{nullptr};

int Serve(const char* call, int isGet, HRMTABLE hpt, RMOBJ adapter,
          uint8_t* status) {
  Table& t = Table::Get();
  uint8_t statusIn = status ? *status : 0;
  bool live;
  bool fail;
  {
    std::lock_guard<std::mutex> lock(t.mu);
    live = t.IsLive(hpt, HandleKind::kTable);
    fail = live && t.TakeFailure(call);
  }
  int rc = -1;
  if (!live) {
    lastError = "resource manager handle is not open";
  } else if (status == nullptr || adapter == nullptr) {
    lastError = "no adapter object or status byte";
  } else if (fail) {
    lastError = "injected failure";
  } else if (RMTestResourceFn fn = handler.load(); fn != nullptr) {
    const char* error = nullptr;
    rc = fn(isGet, adapter, status, &error);
    lastError = rc < 0 && error ? error : "";
  } else {
    lastError = "adapter objects are not available";
  }
  JournalLine(call).Num("status", statusIn).Num("result", rc).Write();
  return rc;
}

}  // namespace

extern "C" int RMGetResource(HRMTABLE hpt, RMOBJ adapter, uint8_t* status) {
  return Serve("RMGetResource", 1, hpt, adapter, status);
}

extern "C" int RMPutResource(HRMTABLE hpt, RMOBJ adapter, uint8_t* status) {
  return Serve("RMPutResource", 0, hpt, adapter, status);
}

extern "C" const char* RMGetLastError(void) {
  JournalLine("RMGetLastError").Text("text", lastError.c_str()).Write();
  return lastError.c_str();
}

extern "C" int RMServesAdapterObjects(void) { return handler.load() != nullptr ? 1 : 0; }

extern "C" void RMTestSetResourceHandler(RMTestResourceFn fn) {
  handler.store(fn);
}
