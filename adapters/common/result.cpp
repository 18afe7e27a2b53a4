// Per-thread results (first failure wins, a failure replaces a warning) and
// the final merge of an entry into its call record or platform object.
#include "result.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "logfile.h"
#include "platform/qrixpi.h"
#include "vpiobject.h"

namespace {

pthread_mutex_t tavrresultlock = PTHREAD_MUTEX_INITIALIZER;
VPITLS gResultSlot = nullptr;
bool gResultAvailable = false;

// A host may unload the library: the slot's record goes with it.
__attribute__((destructor)) void ReleaseResultSlot() {
  gResultAvailable = false;
  if (gResultSlot != nullptr) vpiTlsDestroy(gResultSlot);
  gResultSlot = nullptr;
}

void CopyText(char* dst, size_t size, const char* src) {
  snprintf(dst, size, "%s", src ? src : "");
}

// The thread's record: the fixed form callers receive, and its text whole
// where the fixed form holds only its beginning (the call record's message
// keeps it whole beside szErrMsg in turn).
struct ThreadResult {
  AdapterResult fixed;
  char* whole;  // malloc'd, or null
};

void FreeThreadResult(void* p) {
  auto* r = static_cast<ThreadResult*>(p);
  if (r != nullptr) free(r->whole);
  free(r);
}

// The thread's record, created zero-filled when `create`; null otherwise or
// on allocation failure. REQUIRES: tavrresultlock held.
ThreadResult* ThreadRecord(bool create) {
  if (!gResultAvailable) return nullptr;
  auto* r = static_cast<ThreadResult*>(vpiTlsGetValue(gResultSlot));
  if (r == nullptr && create) {
    r = static_cast<ThreadResult*>(calloc(1, sizeof(ThreadResult)));
    if (r != nullptr && vpiTlsSetValue(gResultSlot, r) < 0) {
      free(r);
      r = nullptr;
    }
  }
  return r;
}

void Record(int code, const char* text, bool force) {
  pthread_mutex_lock(&tavrresultlock);
  if (ThreadResult* r = ThreadRecord(true)) {
    if (force || (r->fixed.code >= 0 && (r->fixed.code == 0 || code <= 0))) {
      r->fixed.code = code;
      CopyText(r->fixed.text, sizeof r->fixed.text, text);
      free(r->whole);
      r->whole = nullptr;
      if (text != nullptr && strlen(text) >= sizeof r->fixed.text) r->whole = strdup(text);
    }
  }
  pthread_mutex_unlock(&tavrresultlock);
}

// Takes the thread's record out: its fixed form into *out, its whole text
// into *whole. False when the thread has none.
bool TakeResult(AdapterResult* out, std::string* whole) {
  pthread_mutex_lock(&tavrresultlock);
  ThreadResult* r = ThreadRecord(false);
  if (r != nullptr) vpiTlsSetValue(gResultSlot, nullptr);
  pthread_mutex_unlock(&tavrresultlock);
  if (r == nullptr) return false;
  if (out != nullptr) {
    if (r->fixed.code != 0) {
      out->code = r->fixed.code;
      memcpy(out->text, r->fixed.text, sizeof out->text);
      if (whole != nullptr) *whole = r->whole != nullptr ? r->whole : r->fixed.text;
    }
    memcpy(out->auditLogName, r->fixed.auditLogName, sizeof out->auditLogName);
  }
  FreeThreadResult(r);
  return true;
}

// Steps 1-3 of the merge; `text` holds the given text.
int Merge(int code, std::string* text) {
  AdapterResult r{};
  std::string recorded;
  if (!TakeResult(&r, &recorded)) return code;
  if (r.code != 0 && !(code < r.code)) {
    code = r.code;
    *text = recorded;
  }
  if (r.auditLogName[0] != '\0') {
    std::string why;
    FILE* f = OpenLogFile(r.auditLogName, false, &why);
    if (f == nullptr) return code;
    (void)fprintf(f, "\nStatus: %s\n", text->c_str());  // the status line is also returned to the caller
    (void)fflush(f);  // the status line is also returned to the caller
    (void)fclose(f);  // the status line is also returned to the caller
    // The log's whole name: a cut one would send the operator nowhere.
    *text = std::string("See [") + r.auditLogName + "].";
  }
  return code;
}

}  // namespace

extern "C" {

QRX_EXPORT int InitTavrinexResult(void) {
  pthread_mutex_lock(&tavrresultlock);
  if (gResultSlot == nullptr) gResultSlot = vpiTlsCreate(0);
  if (gResultSlot != nullptr) {
    vpiTlsSetValue(gResultSlot, nullptr);
    gResultAvailable = true;
  }
  const bool ok = gResultAvailable;
  pthread_mutex_unlock(&tavrresultlock);
  return ok ? 1 : 0;
}

QRX_EXPORT void TermTavrinexResult(void) {
  pthread_mutex_lock(&tavrresultlock);
  if (gResultAvailable) {
    FreeThreadResult(vpiTlsGetValue(gResultSlot));
    vpiTlsSetValue(gResultSlot, nullptr);
  }
  pthread_mutex_unlock(&tavrresultlock);
}

QRX_EXPORT void SetTavrinexResult(int code, const char* text) { Record(code, text, false); }

QRX_EXPORT void SetTavrinexResultEx1(int code, const char* text, int force) {
  Record(code, text, force != 0);
}

// The text is formatted whole, however long: the reader keeps it whole too.
QRX_EXPORT void SetTavrinexResultV(int code, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = vsnprintf(nullptr, 0, format ? format : "", measure);
  va_end(measure);
  std::string buf(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  if (length > 0) vsnprintf(buf.data(), buf.size() + 1, format, args);
  SetTavrinexResult(code, buf.c_str());
}

QRX_EXPORT void SetTavrinexResultEx(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetTavrinexResultV(code, format, args);
  va_end(args);
}

QRX_EXPORT void SetTavrinexAuditLogName(const char* name) {
  pthread_mutex_lock(&tavrresultlock);
  if (ThreadResult* r = ThreadRecord(true)) CopyText(r->fixed.auditLogName, sizeof r->fixed.auditLogName, name);
  pthread_mutex_unlock(&tavrresultlock);
}

QRX_EXPORT int GetTavrinexResult(AdapterResult* out) { return TakeResult(out, nullptr) ? 1 : 0; }

QRX_EXPORT void HandleTavrinexResult(EXITPARAM* record, int code, const char* text) {
  if (record == nullptr) return;
  std::string merged = text != nullptr ? text : "";
  code = Merge(code, &merged);
  record->nReturn = code;
  ExitParamSetMessage(record, merged.c_str());
}

QRX_EXPORT int HandleTavrinexResultVPI(void* object, int code, const char* text) {
  const int rc = code < 0 ? -1 : 0;
  if (object == nullptr) return rc;
  std::string merged = text != nullptr ? text : "";
  const int mergedCode = Merge(code, &merged);
  VpiObjectSetError(object, mergedCode, merged.c_str());
  return rc;
}

}  // extern "C"
