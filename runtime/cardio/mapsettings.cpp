// A map's run fields derived from its execution settings (see mapsettings.h).
#include "runtime/cardio/mapsettings.h"

#include <cstdio>
#include <cstring>

#include "platform/coreapi.h"
#include "runtime/foundation/resstrings.h"

namespace {

// Without an I/O object the card fields and wResult stay as they were. If the cards can't be read,
// the count is forced to 0, so loops over the cards never touch the null list, and the reader's
// code goes to wResult.
void ReadCardInfo(MAPSTORUN* m) {
  TavrIO* io = InitTavrIO();
  if (io == nullptr) return;
  uint16_t count = 0;
  int16_t code = 0;
  CARDINFO* cards = GetCardInfo(m->szMapPath, &count, io, &m->exeOpts, &code);
  m->optBlock.lpCards = cards;
  m->optBlock.dwCardCount = cards ? count : 0;
  if (cards == nullptr) m->wResult = code;
  FreeTavrIO(&io);
}

// The mode is applied after bDeleteWork is copied, so mode 1 overrides it: bDeleteWork 0 with mode
// 1 still ends as 1. An unknown mode leaves bUniqueWork and bWorkInMemory unchanged.
void DeriveWork(MAPSTORUN* m, const EXEOPTS& eo) {
  m->bDeleteWork = eo.bDeleteWork;
  switch (eo.nWorkFileMode) {
    case 1: m->bUniqueWork = 1; m->bDeleteWork = 1; m->bWorkInMemory = 0; break;
    case 0: m->bUniqueWork = 0; m->bWorkInMemory = 0; break;
    case 2: m->bUniqueWork = 0; m->bWorkInMemory = 1; break;
    default: break;
  }
}

// Takes the settings writable because an audit with no kind selected is switched off in them as
// well; the fields already copied to the run stay.
void DeriveAudit(MAPSTORUN* m, EXEOPTS& eo) {
  if (!eo.bAudit) {
    m->bAppendAudit = m->bUniqueAudit = m->bAuditInMemory = m->bAuditSizePrefix = 0;
    m->nExecAudit = m->nDataAudit = m->nMapSettingsAudit = m->nCardSettingsAudit = 0;
    m->nBurstAudit = 0;
    return;
  }
  m->bAppendAudit = eo.bAppendAudit;
  m->bUniqueAudit = eo.bUniqueAudit;
  m->bAuditInMemory = eo.bAuditInMemory;
  m->nExecAudit = eo.nExecAudit;
  m->nDataAudit = eo.nDataAudit;
  m->nMapSettingsAudit = eo.nMapSettingsAudit;
  m->nCardSettingsAudit = eo.nCardSettingsAudit;
  m->bAuditSizePrefix = eo.bAuditSizePrefix;
  m->nBurstAudit = eo.nBurstAudit;
  if (!eo.nExecAudit && !eo.nDataAudit && !eo.nMapSettingsAudit && !eo.nCardSettingsAudit &&
      !eo.nBurstAudit)
    eo.bAudit = 0;
  else
    m->optBlock.byAuditFormat = (eo.nDataAudit & 0x10000) ? 1 : 0;
}

void DeriveValidation(MAPSTORUN* m, const EXEOPTS& eo) {
  MapOptionBlock& b = m->optBlock;
  b.byIgnoreFlags = 0;
  // With validation off the ignore flags are cleared, but wValidate keeps its earlier value.
  if (!eo.bValidation) return;
  if (eo.nRestrictions == 1) b.byIgnoreFlags |= MOB_IGNORE_RESTRICTIONS;
  if (eo.nRestrictions == 2) b.byIgnoreFlags |= MOB_IGNORE_T;
  if (eo.bIgnorePresentation) b.byIgnoreFlags |= MOB_IGNORE_PRESENTATION;
  if (eo.bIgnoreSize) b.byIgnoreFlags |= MOB_IGNORE_SIZE;
  b.wValidate = eo.bValidateFirst ? 1 : 0;
}

// Card and range fields are reset only for a side that is traced, so they mean something only
// while that side's flag is set.
void DeriveTrace(MAPSTORUN* m, const EXEOPTS& eo) {
  MapOptionBlock& b = m->optBlock;
  b.byTraceFlags = 0;
  if (!eo.bTrace) return;
  if (eo.bTraceInputs) {
    b.byTraceFlags |= MOB_TRACE_INPUTS;
    b.wTraceInCard = 0;
    b.dwTraceFirst = b.dwTraceLast = 0;
    // Mode 2 picks one card and mode 3 a range; any other mode keeps the zeros. Mode 3 with 10 and
    // 20 gives card 0 and range 10 to 20.
    if (eo.wInputTraceMode == 2) b.wTraceInCard = eo.wTraceInCard;
    if (eo.wInputTraceMode == 3) {
      b.dwTraceFirst = eo.dwTraceFirst;
      b.dwTraceLast = eo.dwTraceLast;
    }
  }
  if (eo.bTraceOutputs) {
    b.byTraceFlags |= MOB_TRACE_OUTPUTS;
    b.wTraceOutCard = 0;
    if (eo.wOutputTraceMode == 2) b.wTraceOutCard = eo.wTraceOutCard;
  }
  if (eo.bTraceSummary) b.byTraceFlags |= MOB_TRACE_SUMMARY;
}

// The location rule: flag 1 clear keeps the text less one trailing '/';
// flag 1 alone keeps the part after the last '/'; both give nothing.
void DeriveLocation(char* out, const char* text, int flag1, int flag2) {
  // Emptied first, so that both flags set leaves an empty string. The buffer must hold
  // MAPSTORUN_PATH bytes.
  out[0] = '\0';
  char copy[260];
  std::snprintf(copy, sizeof copy, "%s", text);
  if (!flag1) {
    FixDirString(copy);
    std::snprintf(out, MAPSTORUN_PATH, "%s", copy);
  } else if (!flag2) {
    // "/logs/run/a.trc" gives "a.trc", while "/logs/run/" gives an empty string.
    const char* slash = std::strrchr(copy, '/');
    std::snprintf(out, MAPSTORUN_PATH, "%s", slash ? slash + 1 : copy);
  }
}

}  // namespace

extern "C" void FixDirString(char* text) {
  size_t n = std::strlen(text);
  // Removes one slash at most, and only from texts longer than three characters: "/ab/" becomes
  // "/ab", but "/" and "/a/" stay.
  if (n > 3 && text[n - 1] == '/') text[n - 1] = '\0';
}

extern "C" void InitStuff(MAPSTORUN* m, int readCards) {
  GetStringFromResource(nullptr, "ApplicationName", m->szAppName, sizeof m->szAppName);
  std::snprintf(m->szExeName, sizeof m->szExeName, "%s", "kelv");
  m->bDone = m->bUsage = m->bEditCards = m->bListCardInfo = 0;
  // Runs ahead of the derivations because GetCardInfo is handed the address of exeOpts, which they
  // all read.
  if (readCards) ReadCardInfo(m);
  // A reference, not a copy: DeriveAudit's change to bAudit lands in the run's own settings.
  EXEOPTS& eo = m->exeOpts;
  m->lpEcho = nullptr;
  m->nEcho = 0;
  m->bHasInterval = m->bEchoOutWanted = m->bTraceGiven = m->bPagingGiven = 0;
  m->nRetryCount = eo.bRetry ? eo.wRetryCount : 0;
  m->nRetryInterval = eo.bRetry ? eo.wRetryInterval : 0;
  m->nOverrides = 0;
  DeriveWork(m, eo);
  DeriveAudit(m, eo);
  DeriveValidation(m, eo);
  DeriveTrace(m, eo);
  m->optBlock.wCentury = eo.bCentury ? eo.wCentury : 0;
  m->dwFailMask = eo.dwWarningMask;
  // Kilobytes to bytes: 64 becomes 65536.
  m->optBlock.dwPageSize = uint32_t(eo.wPageSizeKB) * 1024u;
  m->optBlock.wPageCount = eo.wPageCount;
  m->optBlock.hAuditFile = -1;
  // The work directory stays empty when bNoWorkDir is set.
  m->szMapDir[0] = m->szWorkDir[0] = m->szAuditDir[0] = m->szTraceDir[0] = '\0';
  m->szMapBase[0] = '\0';
  if (eo.bNoWorkDir == 0) std::snprintf(m->szWorkDir, MAPSTORUN_PATH, "%s", eo.szWorkDir);
  DeriveLocation(m->szTraceDir, eo.szTraceLocation, eo.bTraceLocFlag1, eo.bTraceLocFlag2);
  DeriveLocation(m->szAuditDir, eo.szAuditLocation, eo.bAuditLocFlag1, eo.bAuditLocFlag2);
}
