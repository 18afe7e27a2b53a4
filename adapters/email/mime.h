// The RFC 822 header scanner and the MIME parser over card buffers holding
// mail with CR LF line ends.
#pragma once

#include <stddef.h>

#include <string>

#include "adapters/common/log.h"
#include "adapters/common/tavriobuf.h"

// Longest joined (folded) header kept; longer ones are cut at this length.
constexpr size_t MIME_HEADER_MAX = 4096;
// Nested parts followed by default (QRX_MAIL_MAX_MIME_DEPTH sets another
// depth). A message nested deeper is refused whole, never read in part.
constexpr int MIME_DEFAULT_DEPTH = 63;
// The code a parse that could not take the whole message records.
enum { MIME_NOT_READ = -105 };
// A parse that met a message nested deeper than the depth followed.
enum { MIME_TOO_DEEP = -2 };

// The value of the `occurrence`-th (from 0) header `name` (with its colon),
// folded lines joined, into `out` (at most size - 1 characters). `found`
// may be null. Returns 1 when found.
int FindHeader(tavriobuf* buf, char* out, int size, const char* name, int occurrence, LogInfo* log,
               int* found);

// Copies the wanted parts of the message in `source` into `card`: text parts
// when `textWanted`, attachments (and non-text parts) when `attach`, Base64
// decoded; with `attname` a name line labelled `attnameLabel` (default
// "X-Attachment-Name:") comes first. Returns the bytes written, or -1 with
// the reason recorded (MIME_NOT_READ) when the card cannot take what the
// message holds. A message nested deeper than `depth` levels (0: the
// setting) is not read: MIME_TOO_DEEP with the reason in `tooDeep` when one
// is given (the caller decides what becomes of the message), else -1 with
// the reason recorded.
long ParseFile(tavriobuf* source, tavriobuf* card, int attach, int attname, const char* attnameLabel,
               int textWanted, LogInfo* log, std::string* tooDeep = nullptr, int depth = 0);
