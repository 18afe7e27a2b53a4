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

// The thread's record, created zero-filled when `create`; null otherwise or
// on allocation failure. REQUIRES: tavrresultlock held.
AdapterResult* ThreadRecord(bool create) {
  if (!gResultAvailable) return nullptr;
  auto* r = static_cast<AdapterResult*>(vpiTlsGetValue(gResultSlot));
  if (r == nullptr && create) {
    r = static_cast<AdapterResult*>(calloc(1, sizeof(AdapterResult)));
    if (r != nullptr && vpiTlsSetValue(gResultSlot, r) < 0) {
      free(r);
      r = nullptr;
    }
  }
  return r;
}

void Record(int code, const char* text, bool force) {
  pthread_mutex_lock(&tavrresultlock);
  if (AdapterResult* r = ThreadRecord(true)) {
    if (force || (r->code >= 0 && (r->code == 0 || code <= 0))) {
      r->code = code;
      CopyText(r->text, sizeof r->text, text);
    }
  }
  pthread_mutex_unlock(&tavrresultlock);
}

// Steps 1-3 of the merge; `text` is a 100-byte buffer holding the given text.
int Merge(int code, char* text) {
  AdapterResult r{};
  if (!GetTavrinexResult(&r)) return code;
  if (r.code != 0 && !(code < r.code)) {
    code = r.code;
    CopyText(text, 100, r.text);
  }
  if (r.auditLogName[0] != '\0') {
    std::string why;
    FILE* f = OpenLogFile(r.auditLogName, false, &why);
    if (f == nullptr) return code;
    (void)fprintf(f, "\nStatus: %s\n", text);  // the status line is also returned to the caller
    (void)fflush(f);  // the status line is also returned to the caller
    (void)fclose(f);  // the status line is also returned to the caller
    snprintf(text, 100, "See [%.92s].", r.auditLogName);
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
    free(vpiTlsGetValue(gResultSlot));
    vpiTlsSetValue(gResultSlot, nullptr);
  }
  pthread_mutex_unlock(&tavrresultlock);
}

QRX_EXPORT void SetTavrinexResult(int code, const char* text) { Record(code, text, false); }

QRX_EXPORT void SetTavrinexResultEx1(int code, const char* text, int force) {
  Record(code, text, force != 0);
}

QRX_EXPORT void SetTavrinexResultV(int code, const char* format, va_list args) {
  char buf[512];
  vsnprintf(buf, sizeof buf, format ? format : "", args);
  SetTavrinexResult(code, buf);
}

QRX_EXPORT void SetTavrinexResultEx(int code, const char* format, ...) {
  va_list args;
  va_start(args, format);
  SetTavrinexResultV(code, format, args);
  va_end(args);
}

QRX_EXPORT void SetTavrinexAuditLogName(const char* name) {
  pthread_mutex_lock(&tavrresultlock);
  if (AdapterResult* r = ThreadRecord(true)) CopyText(r->auditLogName, sizeof r->auditLogName, name);
  pthread_mutex_unlock(&tavrresultlock);
}

QRX_EXPORT int GetTavrinexResult(AdapterResult* out) {
  pthread_mutex_lock(&tavrresultlock);
  AdapterResult* r = ThreadRecord(false);
  if (r != nullptr) {
    vpiTlsSetValue(gResultSlot, nullptr);
  }
  pthread_mutex_unlock(&tavrresultlock);
  if (r == nullptr) return 0;
  if (out != nullptr) {
    if (r->code != 0) {
      out->code = r->code;
      memcpy(out->text, r->text, sizeof out->text);
    }
    memcpy(out->auditLogName, r->auditLogName, sizeof out->auditLogName);
  }
  free(r);
  return 1;
}

QRX_EXPORT void HandleTavrinexResult(EXITPARAM* record, int code, const char* text) {
  if (record == nullptr) return;
  char merged[100];
  CopyText(merged, sizeof merged, text);
  code = Merge(code, merged);
  record->nReturn = code;
  ExitParamSetMessage(record, merged);
}

QRX_EXPORT int HandleTavrinexResultVPI(void* object, int code, const char* text) {
  const int rc = code < 0 ? -1 : 0;
  if (object == nullptr) return rc;
  char merged[100];
  CopyText(merged, sizeof merged, text);
  const int mergedCode = Merge(code, merged);
  VpiObjectSetError(object, mergedCode, merged);
  return rc;
}

}  // extern "C"
