// Adapter gets and puts through platform adapter objects. An adapter whose
// library exports a resource entry (the database adapter) is served by it;
// other adapter objects fail with a reason in RMGetLastError, unless a test
// serves them.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "platform/qrixpi.h"
#include "platform/tavradpt.h"

#include "exports.h"
#include "journal.h"
#include "rm_table.h"

using qrx::rm::HandleKind;
using qrx::rm::JournalLine;
using qrx::rm::Table;

namespace {

thread_local std::string lastError;
std::atomic<RMTestResourceFn> handler{nullptr};

// The resource entry of the adapter object's kind, or null. Libraries are
// loaded once per kind and never unloaded (entries may be running).
RMAdapterResourceFn AdapterEntry(RMOBJ adapter) {
  static std::mutex mu;
  static std::map<int, RMAdapterResourceFn> entries;
  int kind = -1;
  if (vpiPropertyGetInteger(static_cast<VPIOBJ>(adapter), VPI_P_SERVING_KIND, 0, &kind) != 0 ||
      !AdptTestCondition(kind, ADPT_COND_OBJECTS))
    return nullptr;
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = entries.find(kind); it != entries.end()) return it->second;
  RMAdapterResourceFn fn = nullptr;
  char base[64] = "";
  if (GetAdptString(base, kind, ADPT_NAME_LIBRARY, sizeof base, nullptr) != nullptr && base[0] != '\0') {
    if (VPILIB lib = vpiLoadLibrary(base, 0, 0, nullptr, nullptr))
      fn = reinterpret_cast<RMAdapterResourceFn>(vpiGetProcAddress(lib, (std::string(base) + "_resource").c_str()));
  }
  entries[kind] = fn;
  return fn;
}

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
  } else if (RMAdapterResourceFn entry = AdapterEntry(adapter); entry != nullptr) {
    const char* error = nullptr;
    rc = entry(isGet, adapter, status, &error);
    lastError = rc < 0 ? (error ? error : "the adapter failed without a reason") : "";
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
