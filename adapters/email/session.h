// The text-protocol session of a mail connection on the socket layer:
// connect and close politely, read and classify replies, send commands with
// their trace lines, and move dot-terminated message data into a card buffer.
#pragma once

#include <stdarg.h>

#include "adapters/common/tavriobuf.h"
#include "adapters/common/wsock.h"

// recvMode bits of the data transfer. RECV_HEADER_ONLY keeps the lines up to
// and including the first empty one and drops the rest of the data. With
// RECV_KEEP_STEP, data with a line over the line bound is read to its end
// (within the message bound) and dropped, so that the session stays in step
// for the next command; the receive then fails and leaves RECV_OVER_LINE set
// in recvMode. Otherwise a bound passed closes the connection.
enum : unsigned {
  RECV_END_MASK = 0x83, RECV_BINARY = 0x4, RECV_DOTS = 0x8, RECV_HEADER_ONLY = 0x10, RECV_CRLF = 0x20,
  RECV_NOEOL = 0x40, RECV_KEEP_STEP = 0x100, RECV_OVER_LINE = 0x200
};

int ConnectToServer(WSInfo* ws, const char* host, const char* service);
int _Disconnect(WSInfo* ws, int abort, int reset);
int _Disconnect2(WSInfo* ws, int abort, int reset, int stopOnFailure);

// Bytes delivered (a line without its end, or a full buffer of a longer
// line), 0 at the end of the connection, -1 on failure. `complete` (may be
// null) tells whether a line end was found.
int RecvBlockEx(WSInfo* ws, char* buffer, int size, unsigned flags, int* complete);
int RecvBlock(WSInfo* ws, char* buffer, int size, unsigned flags);
int RecvLineEx(WSInfo* ws, char* line, int size, const char* successChars, int flags);
int RecvLine(WSInfo* ws, char* line, int size, const char* successChars);
int RecvLinesEx(WSInfo* ws, char* line, int size, const char* successChars, int flags);

int SendBlock(WSInfo* ws, const char* data, int length, int flags);
int SendLine(WSInfo* ws, const char* text, int flags);

typedef int (*RecvDataFn)(WSInfo* ws, char* buffer, int size, void* user);
int _SendCmd_SendTextV(WSInfo* ws, const char* format, va_list args);
int _SendCmd_SendText(WSInfo* ws, const char* format, ...) __attribute__((format(printf, 2, 3)));
int _SendCmd_RecvRespNoErrRDF(WSInfo* ws, RecvDataFn dataFn, void* user, const char* successChars,
                              int noErr);
int _SendCmd(WSInfo* ws, const char* successChars, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
int _SendCmdNoErr(WSInfo* ws, const char* successChars, int noErr, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// A command whose reply is followed by data received into a card buffer.
int _SendCmdMLmio(WSInfo* ws, tavriobuf* card, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Data transfer into a card buffer (dot-terminated with recvMode 9).
int RecvDataTavrIO(WSInfo* ws, char* buffer, int size, tavriobuf* card);
int rdfRecvDataTavrIO(WSInfo* ws, char* buffer, int size, void* card);

// Message data sent after a command (SMTP sends with flags 9): 1 wraps the
// data in "DATA" and the final "."; 4 binary blocks; 8 dot-stuffing; 0x10
// neither measure nor rewind the source; 0x40 fixed records of recordWidth.
// 1 when everything was sent and accepted.
typedef int (*SendDataReader)(int op, void* source);  // 0 size, 1 rewind, 2 next byte or -1
int SendDataIOProc(WSInfo* ws, SendDataReader reader, void* source, int flags);
int _SendData(WSInfo* ws, FILE* file, int flags);
int _SendDataVPI(WSInfo* ws, FILE* file, int flags);
int _SendDataTavrIO(WSInfo* ws, tavriobuf* card, int flags);
int _SendDataMemoryBlock(WSInfo* ws, int count, const char* bytes, int flags);
int _SendDataStreams(WSInfo* ws, void* stream, void* secondStream, int flags);

// The IPv4 address of a server host (numeric or resolved), traced as
// "Server host is '%s'."; 1 when found.
int GetServerIP(WSInfo* ws, const char* host, struct in_addr* address);
