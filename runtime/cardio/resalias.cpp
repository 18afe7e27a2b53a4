// Alias table and context of a run, and the look-ups over them.
#include "runtime/cardio/resalias.h"

#include <cstring>
#include <string>

#include "runtime/cardio/tavrio_internal.h"

extern "C" {
// Table for runs that are not sub-runs. While it is null, GetResourceAlias copies its text
// unchanged and ResolveRunLocation returns 0 without touching the path.
HRESALIAS mrah = nullptr;
}

extern "C" HRESALIAS RunAliasTable(const RunRequest* rq, const char** context) {
  *context = nullptr;
  // A sub-run gets its request's own table even when that is null, with no fallback to mrah. Its
  // context stays null unless bEventServer is set.
  if (rq && rq->bSubRun) {
    if (rq->bEventServer) *context = static_cast<const char*>(rq->lpAliasCtx);
    return static_cast<HRESALIAS>(rq->hAlias);
  }
  if (rq) *context = static_cast<const char*>(rq->lpAliasCtx);
  return mrah;
}

extern "C" void GetResourceAlias(const char* text, char* out, TavrIOState* st) {
  if (text == nullptr || out == nullptr) return;
  const char* context = nullptr;
  HRESALIAS table = RunAliasTable(qrx::cardio::RequestOf(st), &context);
  // The resolver is told out holds the text length plus 256, so a 10-character text needs a
  // 266-byte buffer from the caller.
  uint32_t size = uint32_t(std::strlen(text) + 256);
  uint16_t type = 0, failure = 0;
  if (table == nullptr) {
    std::memcpy(out, text, std::strlen(text) + 1);
    return;
  }
  ResolveCommandLineAlias(table, context, text, out, nullptr, &size, &type, &failure);
}

extern "C" int ResolveRunLocation(RunRequest* rq, char* path, char* masked) {
  const char* context = nullptr;
  HRESALIAS table = RunAliasTable(rq, &context);
  masked[0] = '\0';
  if (table == nullptr) return 0;
  uint32_t size = MAPSTORUN_PATH;
  uint16_t type = 0, failure = 0;
  int rc = ResolveCommandLineAlias(table, context, path, path, masked, &size, &type, &failure);
  // A name the table does not know still counts as resolved; other failures return 0.
  return rc == RESALIAS_OK || rc == RESALIAS_UNKNOWN_NAME ? 1 : 0;
}
