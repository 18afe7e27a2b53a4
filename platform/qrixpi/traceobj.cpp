// Trace handles for adapters: a CVpiTrace with entry and exit records
// (see qrixpi_adapter.h).
#include <cstdarg>
#include <cstring>
#include <new>

#include "platform/qrixpi_adapter.h"
#include "platform/qrixpi_classes.h"

// Gives C callers a handle around one CVpiTrace: creation allocates and opens it, the print calls
// forward text to it, close closes the trace, and destroy frees the object. Creation hands out a
// handle only once the file has opened. Closing leaves the object allocated, so destroy is still
// needed afterwards.
struct VpiTraceObject {
  CVpiTrace trace;
};

// On a failed open, *why receives a malloc'd text that the caller must free. For a bad argument or
// lack of memory it stays null.
extern "C" int vpiTraceCreateWhy(VPITRACE* out, const char* path, int append, int /*limit*/, char** why) {
  if (why != nullptr) *why = nullptr;
  if (out == nullptr) return VPI_E_ARGUMENT;
  *out = nullptr;
  auto* t = new (std::nothrow) VpiTraceObject;
  if (t == nullptr) return VPI_E_MEMORY;
  // The path is tested first, so Open never receives null.
  if (path == nullptr || t->trace.Open(path, append) != 0) {
    // The text is copied before the delete below, because the error is read from the object about
    // to go.
    if (why != nullptr) *why = strdup(path == nullptr ? "no trace file named" : t->trace.OpenError().c_str());
    delete t;
    return VPI_E_IO;
  }
  *out = t;
  return 0;
}

extern "C" int vpiTraceCreateEx(VPITRACE* out, const char* path, int append, int limit) {
  return vpiTraceCreateWhy(out, path, append, limit, nullptr);
}

extern "C" void vpiTracePrintf(VPITRACE trace, const char* fmt, ...) {
  if (trace == nullptr || fmt == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  trace->trace.VPrintf(0, fmt, ap);
  va_end(ap);
}

extern "C" void vpiTraceEntry(VPITRACE trace, const char* name) {
  if (trace != nullptr) trace->trace.Printf(0, "Entering %s", name ? name : "");
}

extern "C" void vpiTraceExit(VPITRACE trace, const char* name, int result) {
  if (trace != nullptr) trace->trace.Printf(0, "Leaving %s (rc = %d)", name ? name : "", result);
}

extern "C" void vpiTraceClose(VPITRACE trace) {
  if (trace != nullptr) trace->trace.Close();
}

extern "C" void vpiTraceDestroy(VPITRACE trace) { delete trace; }
