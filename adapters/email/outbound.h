// The steps of sending one message on the SMTP side: composing the message
// file (header block and MIME body), checking and completing it, and the
// SMTP dialogue that delivers it to every recipient.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "adapters/common/tavriobuf.h"
#include "inet_session.h"

// Composition (compose.cpp).
extern const char kMailerText[];   // the X-Mailer placeholder value, line feed included
void WriteHeaders(InetSession* session, std::string* text);
// Splits a header block (up to and including the first CR LF of the first
// CR LF CR LF) off the front of `text`, which keeps the rest (or CR LF when
// nothing follows). False, with the text unchanged, when there is none.
bool extractHeaders(InetSession* session, std::string* text, std::string* block);
int PreprocessSMTPData(InetSession* session, tavriobuf* card, std::string* text);

// The outbound checker (outcheck.cpp): 1 when the message may be sent.
int ProcessFile(InetSession* session);
int ProcessHeader(InetSession* session, const std::string& header, long lineStart, long nextLine);
int ProcessAddr(AdapterInstance* instance, const char* value, char (*slots)[SMTP_NAME], int count);
// Whether an address (local-part@domain, no brackets) fits what RFC 5321
// allows: a local part of up to 64 characters and a path of up to 256 (the
// address and its angle brackets); else false with the reason in `why`.
bool AddressFitsSmtp(const std::string& address, std::string* why);

// The dialogue (smtpdialog.cpp): 1 when every recipient was served.
int Mail(InetSession* session);
void MailProlog(LogInfo* log);
