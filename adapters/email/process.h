// Process mode: an entry run in a child process connected by two pipes. The
// caller side sends the call record with the entry's name and receives it
// back with the entry's results; a call that announces its clean-up call
// keeps its child, linked from lpv, for that call.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include "exitparam.h"
#include "qrx_export.h"
#include "qrx_static_assert.h"

// One child on the caller side.
struct AdapterProcess {
  int32_t pid;
  int32_t toChild[2];    // read end (the child's), write end
  int32_t fromChild[2];  // read end, write end (the child's)
  AdapterProcess* next;  // the lpv value before this child was kept
};
QRX_STATIC_ASSERT(sizeof(AdapterProcess) == 32, "AdapterProcess size");
QRX_STATIC_ASSERT(offsetof(AdapterProcess, next) == 24, "AdapterProcess link");

// The pipe form's fixed header: 64-bit fields in the host's byte order.
struct ExitParamPipeHeader {
  int64_t magic;
  int64_t nameLength;
  int64_t cmdLineLength;
  int64_t dwSize;
  int64_t dwToLen;
  int64_t dwFromLen;
  int64_t uRetryCount;
  int64_t uRetryInterval;
  int64_t bRollback;
  int64_t bCleanup;
  int64_t nReturn;
  char szErrMsg[100];
  char szFile[260];
};
QRX_STATIC_ASSERT(sizeof(ExitParamPipeHeader) == 448, "pipe header size");
QRX_STATIC_ASSERT(offsetof(ExitParamPipeHeader, szErrMsg) == 88, "pipe header message");
QRX_STATIC_ASSERT(offsetof(ExitParamPipeHeader, szFile) == 188, "pipe header file");

// The header's magic says what follows the parts (name, command line, data):
//   EXITPARAM_PIPE_MAGIC        nothing: szErrMsg is the whole message;
//   EXITPARAM_PIPE_MAGIC_ASKS   nothing, and the sender reads an answer in the
//                               whole form (a request of the caller side);
//   EXITPARAM_PIPE_MAGIC_WHOLE  the whole message, longer than szErrMsg
//                               holds: an int64 length, then its bytes.
// Only an answer to a request that asked is sent in the whole form, so a
// child program of an older install, which reads no magic and sends only
// the plain form, still pairs with a newer caller, and the reverse.
enum {
  EXITPARAM_PIPE_MAGIC = 0x41424344,
  EXITPARAM_PIPE_MAGIC_ASKS = 0x41424345,
  EXITPARAM_PIPE_MAGIC_WHOLE = 0x41424346,
  EXITPARAM_PIPE_EOF = -999
};
// The longest whole message the pipe carries; a longer one goes cut to it,
// and a received length above it refuses the record.
enum { EXITPARAM_PIPE_MAX_MESSAGE = 64 * 1024 };

extern "C" {

QRX_EXPORT int safe_write(int fd, const void* data, size_t length);
QRX_EXPORT int safe_read(int fd, void* buffer, size_t length);
QRX_EXPORT int SendExitParam(EXITPARAM* record, int fd, const char* name);
QRX_EXPORT int ReceiveExitParam(EXITPARAM* record, int fd, char** name);
QRX_EXPORT int samain(void);
QRX_EXPORT int start_adapter(AdapterProcess* process, const char* program);
QRX_EXPORT AdapterProcess* call_adapter(EXITPARAM* record, const char* name, const char* program);

}  // extern "C"
