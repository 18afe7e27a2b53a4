// Return-code judgement and texts (see statuscodes.h).
#include "runtime/cardio/statuscodes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/qrixicu.h"
#include "platform/tavradpt.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/cardio/maprun_services.h"

namespace {

// The warnings in the order of their -F / -Z bits.
constexpr int kWarnings[] = {14, 18, 21, 26, 27, 28, 29, 34};

// The code itself is the index, so an entry's position is its meaning: 8 gives MapInputInvalid and
// 14 gives MapOutputInvalid. Inserting or dropping a key shifts every later code's text, and the
// upper bound in MapCodeKey has to move with the table.
const char* const kMapKeys0To36[] = {
    "MapCompleted", "MapUserAborted", "MapNoMemory", "MapOpenMapFailed", "MapReadMapFailed",
    "MapReadInputFailed", "MapBadMmh", "MapBadCardNo", "MapInputInvalid",
    "MapOpenOutputFailed", "MapInternalError", "MapBuildOutputFailed", "MapOpenInputFailed",
    "MapOpenWorkFailed", "MapOutputInvalid", "MapWrongCompiler", "MapDiskWriteError",
    "MapDiskReadError", "MapPageUseCtError", "MapNoOptions", "MapReopenFailed",
    "MapInputNoConsumed", "MapPageSizeTooSmall", "MapCantReuseWorkFile", "MapDatabaseError",
    "MapFileAttributeError", "MapOutputInErrorWarn", "MapOutContainsErrWarn",
    "MapInContainsErrWarn", "MapUnknownInOutWarn", "MapFailFunction", "MapNeedJapanese",
    "MapBadMih", "MapMihInUse", "MapNeedMorePagesW", "MapNeedMorePagesE",
    "MapOpenScratchFailed"};

// Indexed by code - 50, so 53 lands on slot 3, MapOpenAuditFail. Codes 37 to 49 lie between the
// two tables and have no key.
const char* const kMapKeys50To77[] = {
    "MapNoMemory", "MapCardOverrideBad", "MapIoInitFailure", "MapOpenAuditFail",
    "MapNoCmdLine", "MapRecursiveCmdFile", "MapBadCmdLine", "MapBadCmdLineW",
    "MapBadCmdLineB", "MapBadCmdLineR", "MapBadCmdLineA", "MapBadCmdLineP", "MapBadCmdLineY",
    "MapBadCmdLineT", "MapBadCmdLineG", "MapBadCmdLineI", "MapEchoSizeInvalid",
    "MapInputAdptInvalid", "MapBadCmdLineO", "MapOutputAdptInvalid", "MapCmdLineMemFail",
    "MapBadCmdLineD", "MapBadCmdLineF", "MapResourceMgrFail", "MapBadCmdLineZ",
    "MapInputAdptFail", "MapOutputAdptFail", "MapInvalidMapName"};

// Keys of 101..191; nullptr where the code has none (126, 190).
const char* const kIoKeys[] = {
    "IoMemAllocErr", "IoNoMemStreamErr", "IoOpenBatchErr", "IoReadBatchErr",
    "IoInvCmdLineErr", "IoExecCmdErr", "IoInvMapDirErr", "IoMapOpenErr", "IoTempNameErr",
    "IoCreateTempFileErr", "IoOpenTempFileErr", "IoReadTempErr", "IoWriteTempErr",
    "IoCreateComFileErr", "IoReadComErr", "IoExecComErr", "IoOpenExitErr", "IoReadExitErr",
    "IoOpenPipeErr", "IoPipeCloseErr", "IoCreateCmFileErr", "IoWriteCmFileErr",
    "IoExecCmFileErr", "IoRedirIoFileErr", "IoRedirIoScreenErr", nullptr, "IoProcessTmpErr",
    "IoInaccessibleErr", "IoRenameTmpErr", "IoSearchTmpErr", "IoInputAccessErr",
    "IoShadowErr", "IoAdapterErr", "IoShmInitErr", "IoSemErr", "IoShmRemoveErr",
    "IoUnknownSrcErr", "IoInvExitParmErr", "IoWriteShmidErr", "IoReadShmidErr",
    "IoEmptyShmidErr", "IoGetCwdErr", "IoPathToLongErr", "IoShmAddIdErr",
    "IoOverrideCardsErr", "IoAddRunentryErr", "IoShmUpdFile", "IoShmCoreDump", "IoUidFiles",
    "IoOshmGetLock", "IoOshmRelLock", "IoCshmGetLock", "IoCshmRelLock", "IoCshmGenErr",
    "IoOpenShmidErr", "IoShmVerErr", "IoShmUpdErr", "IoOpenPidErr", "IoOpenInfoErr",
    "IoOpenSemErr", "IoOpenMutexErr", "IoIpcSetupErr", "IoSigHandlerErr", "IoNoMapsErr",
    "IoEnvDebugErr", "IoEnvFileLockErr", "IoEnvTmpDirErr", "IoEnvHomeDirErr",
    "IoShmCreateErr", "IoShmAttachErr", "IoShmDetachErr", "IoShmCleanErr", "IoShmCorrErr",
    "IoShmDeleteErr", "IoShmStatErr", "IoShmInvUsrErr", "IoPidUpdErr", "IoPidReadErr",
    "IoInitializeApiErr", "IoUpdateShmUid", "IoUPdShmUid", "IoTavrShmErr", "IoInvShmIdErr",
    "IoInvUidErr", "IoOldShmCleanErr", "IoOpenDebugErr", "IoOpenDebug5Err",
    "IoKeyCreateErr", "IoOpenEventErr", nullptr, "IoInitTableErr"};
// A key lost or added would shift the texts of the codes behind it, so the build stops on a wrong
// count. Codes without a key keep a nullptr slot for the same reason.
static_assert(sizeof kIoKeys / sizeof kIoKeys[0] == 91, "one key slot per code 101..191");

// File names some runtime texts end with.
const char* FileSuffix(int code) {
  // The name is appended directly to the text, with no separator in between. Other codes add an
  // empty string, which leaves their text unchanged.
  switch (code) {
    case 147: case 155: case 180: case 182: case 183: case 184: return ".tavrShm";
    case 158: case 177: case 178: return ".tavrPid";
    case 159: return "ioDebug.log";
    case 160: return "tavrsem.log";
    case 161: return "tavrmutex.log";
    case 186: return "debug.log";
    case 187: return "debug5.log";
    case 189: return "events.txt";
    default: return "";
  }
}

// At most room - 1 characters, then a NUL.
void CopyCut(char* out, size_t room, const char* text) {
  // The room must be at least 1: with 0 the subtraction would wrap to a huge limit.
  size_t n = strnlen(text, room - 1);
  std::memcpy(out, text, n);
  out[n] = '\0';
}

}  // namespace

// Returns 1 when the code counts as success and puts the code to report in *shown. A warning's
// position in kWarnings is its bit in failMask: 18 is at position 1, so a mask of 2 makes it fail
// and shows -18. Codes that are neither 0 nor a listed warning fail and are shown unchanged.
extern "C" int IsSuccess(int16_t* shown, uint32_t failMask, int16_t code) {
  // As an unsigned value a negative code matches no warning: -14 becomes 65522 and is judged a
  // failure.
  uint16_t value = uint16_t(code);
  *shown = code;
  if (value == 0) return 1;
  for (int bit = 0; bit < 8; ++bit) {
    if (value != kWarnings[bit]) continue;
    // The fail bit is tested before the success bit, so it wins when both are set for one warning.
    if (failMask & (1u << bit)) {
      *shown = int16_t(-int(value));
      return 0;
    }
    // The second group of bits hides the warning: the call succeeds either way, but the code shown
    // becomes 0.
    if (failMask & (1u << (bit + MAP_FAILBIT_SHIFT_SUCCESS))) *shown = 0;
    return 1;
  }
  return 0;
}

extern "C" const char* MapCodeKey(int code) {
  if (code >= 0 && code <= 36) return kMapKeys0To36[code];
  if (code >= 50 && code <= 77) return kMapKeys50To77[code - 50];
  if (code == 1000) return "MapIdle";
  if (code == 1001) return "MapRunning";
  return "MapUnknownError";
}

extern "C" const char* RuntimeCodeKey(int code) {
  // The range test must come before the table access; a nullptr slot such as 126 then falls
  // through to the unknown key.
  if (code >= 101 && code <= 191 && kIoKeys[code - 101]) return kIoKeys[code - 101];
  return "IoUnknownErr";
}

extern "C" void GetIcuResourceString(const char* key, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return;
  // Emptied first, so that without an open bundle the caller gets an empty string and not old
  // contents.
  buffer[0] = '\0';
  int room = size, status = 0;
  if (dih) qrixICU_getCharString(dih, key, buffer, &room, &status);
  buffer[size - 1] = '\0';
}

// Accepts the negated codes IsSuccess shows: -18 has bit 0x8000 set and is turned back into 18,
// and so is its unsigned 16-bit form 65518. The result is 1 even when no text was found.
extern "C" int GetStatusString(int code, char* buffer, int size) {
  // Negative 16-bit codes share the entry of their absolute value.
  if (code & 0x8000) code = -int(int16_t(uint16_t(code)));
  GetIcuResourceString(MapCodeKey(code), buffer, size);
  if (size > 0) buffer[size - 1] = '\0';
  return 1;
}

// The buffer must hold at least 98 bytes, since the size is not passed in. Codes up to 100,
// negative ones included, take the map texts; higher ones take the runtime texts.
extern "C" void GetMessage(int code, char* buffer) {
  if (code <= 100) {
    GetStatusString(code, buffer, 97);
    return;
  }
  const char* key = RuntimeCodeKey(code);
  // Leaves a debug entry for a code without a key of its own; its message then uses the
  // IoUnknownErr text.
  if (code < 101 || code > 191 || kIoKeys[code - 101] == nullptr)
    fnDoDebug("tavrmsg", 0, errno, "", "", 1);
  // A text of our own: the bundle's shared work buffer is not thread-safe.
  char text[2000] = "";
  GetStringFromResource(nullptr, key, text, sizeof text);
  char joined[2100];
  std::snprintf(joined, sizeof joined, "%s%s", text, FileSuffix(code));
  // The cut comes after the join, so a long text gives up its file name first.
  CopyCut(buffer, 98, joined);
}

// Strips the folder and the last extension: "/maps/calc.v2.so" becomes "calc.v2". The dot is
// searched only after the last slash, so one in a folder name does not count. Null gives an empty
// name, and longer names are cut to 32 characters.
extern "C" void FunctionBaseName(const char* text, char out[33]) {
  out[0] = '\0';
  if (text == nullptr) return;
  const char* base = std::strrchr(text, '/');
  base = base ? base + 1 : text;
  const char* dot = std::strrchr(base, '.');
  size_t n = dot ? size_t(dot - base) : std::strlen(base);
  if (n > 32) n = 32;
  std::memcpy(out, base, n);
  out[n] = '\0';
}

namespace {

void AdapterShortName(int adapterType, char* out, int size) {
  out[0] = '\0';
  int len = 0;
  // The service's own naming function goes first when one is set. The size must be at least 1,
  // because the last byte is then set to NUL whichever function filled the buffer.
  if (auto fn = GetMapRunServices()->GetAdptString) fn(out, adapterType, 2, size, &len);
  else GetAdptString(out, adapterType, ADPT_NAME_SHORT, uint32_t(size), nullptr);
  out[size - 1] = '\0';
}

void CountFunctionFailure(int kind, int adapterType, int result, const char* name,
                          MAPSTORUN* m) {
  int16_t shown = 0;
  // A negative result is a failure for every kind. Kind 3 also goes through IsSuccess with an
  // empty mask, so a warning such as 14 is not reported while 8 is.
  bool failed = result < 0 || (kind == 3 && !IsSuccess(&shown, 0, int16_t(result)));
  if (!failed || m->lpThreadParam == nullptr) return;
  auto report = GetMapRunServices()->FunctionFailed;
  if (report == nullptr) return;
  // The record lives on this stack frame, so the receiver must copy whatever it wants to keep
  // after the call.
  FunctionFailure f{};
  f.dwKind = (kind >= 1 && kind <= 6) ? uint32_t(kind) : 0;
  f.nResult = result;
  if (name) FunctionBaseName(name, f.szName);
  else AdapterShortName(adapterType, f.szName, 33);
  report(m->lpThreadParam, &f);
}

}  // namespace

// Keeps the map record's current phase and activity name in step with the calls. Phase 1 sets both
// as a call begins; any other phase clears the name and falls back to a phase worked out from the
// card counts. Failures are looked at only for call type 1 in phase 2.
extern "C" void ReportAdapterEvent(int kind, int callType, int phase, int, int adapterType,
                                   int result, const char* name, MAPSTORUN* m) {
  if (m == nullptr) return;
  if (callType == 1 && phase == 2) CountFunctionFailure(kind, adapterType, result, name, m);
  m->szActivityName[0] = '\0';
  if (phase == 1) {
    if (callType == 1) {
      m->nCardPhase = kind == 2 ? 7 : kind == 3 ? 5 : 6;
      if (name) FunctionBaseName(name, m->szActivityName);
      else AdapterShortName(adapterType, m->szActivityName, 21);
    } else {
      m->nCardPhase = kind == 1 ? 1 : 3;
    }
    return;
  }
  // Between calls the phase follows the input cards: with two inputs and one card ended it is 2,
  // and once both have ended it is 4.
  m->nCardPhase = m->nCardsEnded < m->nInputCards ? 2 : 4;
}
