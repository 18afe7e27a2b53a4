// Building the outgoing message: the headers come from the options and the
// registered addresses, the body is the card's data wrapped as MIME by the
// encoding library; the file is then checked and completed before the SMTP
// dialogue sends it.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <set>
#include <string>

#include "adapters/common/jobs.h"
#include "adapters/common/paths.h"
#include "adapters/common/wsock.h"
#include "linesafe.h"
#include "mailcore.h"
#include "memfile.h"
#include "outbound.h"
#include "encoded_words.h"
#include "platform/enclib.h"

const char kMailerText[] = "Ornek Solvane Brevane e-mail Adapter 1.0.0.0\n";

namespace {

const char kPlaceholderDate[] = "Date: Mon, 14 Apr 1997 14:27:26 (CDT) -0500\n";
const char kDefaultBoundary[] = "==:_-+-+-+.+.+-+-+-_:==";
const char kTextPart[] = "Content-Type: text/plain\r\n";
const char kTextPartUtf8[] = "Content-Type: text/plain; charset=utf-8\r\n";

InetSession* S(void* s) { return static_cast<InetSession*>(s); }

// "\"name\" <address>" when the name is set and differs, else the address.
// A name is a value: its quotes and backslashes are escaped, so it cannot
// close the quoted string and name another mailbox; a name outside
// US-ASCII goes out as encoded words.
std::string Mailbox(const char* name, const char* address) {
  if (name[0] == '\0' || strcmp(name, address) == 0) return address;
  if (HasEightBit(name)) return EncodedWords(name) + " <" + address + ">";
  std::string quoted = "\"";
  for (const char* p = name; *p; ++p) {
    if (*p == '"' || *p == '\\') quoted += '\\';
    quoted += *p;
  }
  return quoted + "\" <" + address + ">";
}

// The Subject's value: folded at its own line breaks, or, outside
// US-ASCII, as encoded words (its line breaks then blanks).
std::string SubjectValue(const char* subject) {
  if (!HasEightBit(subject)) return FoldedHeaderValue(subject);
  std::string flat;
  for (const char* p = subject; *p; ++p) flat += (*p == '\r' || *p == '\n') ? ' ' : *p;
  return EncodedWords(flat);
}

// The text part's header: a UTF-8 text says its charset.
const char* TextPartHeader(const char* data, size_t length) {
  const std::string text(data != nullptr ? data : "", data != nullptr ? length : 0);
  return HasEightBit(text) && IsUtf8(text) ? kTextPartUtf8 : kTextPart;
}

// The whole content of an open file, read from its start.
bool ReadWhole(FILE* f, std::string* out) {
  if (fseek(f, 0, SEEK_END) != 0) return false;
  const long size = ftell(f);
  if (size < 0) return false;
  rewind(f);
  out->resize(static_cast<size_t>(size));
  if (size > 0 && fread(&(*out)[0], 1, out->size(), f) != out->size()) return false;
  rewind(f);
  return true;
}

bool Write(FILE* f, const std::string& text) {
  return text.empty() || fwrite(text.data(), 1, text.size(), f) == text.size();
}

// Writes `text` to the message file from its start and cuts what was there
// beyond it.
bool Finish(FILE* f) { return fflush(f) == 0 && TruncateStream(f, ftell(f)); }

// The headers a message may hold once (RFC 5322 3.6, and MIME-Version),
// lower case.
const char* const kSingleHeaders[] = {"date", "from", "sender", "reply-to", "to", "cc", "bcc", "message-id",
                                      "in-reply-to", "references", "subject", "mime-version"};

// The single headers the header block at the front of `text` holds (its
// lines up to the first empty one; CR LF or LF ends), lower case.
std::set<std::string> SingleHeadersIn(const std::string& text) {
  std::set<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) break;
    const size_t colon = line.find(':');
    if (line[0] != ' ' && line[0] != '\t' && colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
      for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
      for (const char* single : kSingleHeaders)
        if (name == single) found.insert(name);
    }
    at = end + 1;
  }
  return found;
}

// The header block; 1 when -hdr+ took a header block off the text. A single
// header that the card's own header lines hold (the -hdr+ block, or the
// raw message's header) is the card's: the options' line for it is left
// out, so that the message holds each such header once.
int WriteHeadersEx(InetSession* s, std::string* text) {
  AdapterInstance* inst = s->instance;
  LogInfo* log = &inst->trace;
  s->noDate = 0;
  vmsg(log, "Writing RFC 822 headers...");
  FILE* f = inst->workStream[0];
  if (f == nullptr) {
    emsg(log, "WriteHeaders: internal error (memory allocation or file open failure), no headers written");
    return 0;
  }
  std::string block;
  const bool wantBlock = inst->hdrPlusFound && text != nullptr;
  const bool extracted = wantBlock && extractHeaders(s, text, &block);
  std::set<std::string> card;
  if (extracted) card = SingleHeadersIn(block);
  else if (s->raw && text != nullptr) card = SingleHeadersIn(*text);
  // Whether the options' line for a header is written.
  auto ours = [&](const char* name) {
    if (card.count(name) == 0) return true;
    vmsg(log, "The card's own %s header is sent; the options' one is left out.", name);
    return false;
  };
  std::string h;
  if (ours("date")) h += kPlaceholderDate;
  // In front of a raw message (-raw -header) the message's own Subject
  // stands, and its From unless the card gives one: no empty or default line.
  if ((!s->raw || s->originatorAddress[0] != '\0') && ours("from"))
    h += "From: " + Mailbox(s->originatorName, s->originatorAddress) + "\n";
  // A line break in the subject is folded: it continues the value.
  if (!s->raw && ours("subject"))
    h += "Subject: " + SubjectValue(inst->subject[0] ? inst->subject : kDefaultSubject) + "\n";
  // Blind copies are recipients of the envelope only: no bcc header is
  // written, or every recipient would learn them.
  if (s->hasRecipients) {
    static const char* const kPrefix[] = {"To: ", "cc: "};
    static const char* const kName[] = {"to", "cc"};
    for (int g = 0; g < 2; ++g) {
      const int first = g * 100;
      if (s->recipientAddresses[first][0] == '\0' || !ours(kName[g])) continue;
      h += kPrefix[g];
      bool any = false;
      for (int i = first; i < first + 100; ++i) {
        if (s->recipientAddresses[i][0] == '\0') continue;
        if (any) h += ",\n  ";
        h += Mailbox(s->recipientNames[i], s->recipientAddresses[i]);
        any = true;
      }
      h += "\n";
    }
  }
  if (inst->receiptFound) h += "Return-Receipt-To: " + Mailbox(s->originatorName, s->originatorAddress) + "\n";
  h += std::string("X-Mailer: ") + kMailerText;
  if (s->priority == 1) h += "Importance: low\nX-Priority: 5\n";
  else if (s->priority == 2) h += "Importance: high\nX-Priority: 1\n";
  if (ours("mime-version")) h += "MIME-Version: 1.0\n";
  Write(f, h);
  if (wantBlock && !extracted) {
    emsg(log, "WriteHeaders: No headers written.");
    return 0;
  }
  if (extracted) {
    vmsg(log, "Extracting headers\n");
    Write(f, block);
  } else {
    vmsg(log, "Not extracting headers\n");
  }
  vmsg(log, "...RFC822 headers written.");
  return extracted ? 1 : 0;
}

}  // namespace

void WriteHeaders(InetSession* s, std::string* text) { WriteHeadersEx(s, text); }

bool extractHeaders(InetSession* s, std::string* text, std::string* block) {
  LogInfo* log = &s->instance->trace;
  vmsg(log, "ALL DATA: \n%s", text->c_str());
  const size_t at = text->find("\r\n\r\n");
  if (at == std::string::npos) {
    emsg(log,
         "Mapping failure: Header information does not terminate with a double '<CR><LF>' character "
         "sequence.");
    return false;
  }
  *block = text->substr(0, at + 2);
  text->erase(0, at + 4);
  if (text->empty()) *text = "\r\n";
  vmsg(log, "Body starts from:\n%s", text->c_str());
  vmsg(log, "\nHEADER:\n%s", block->c_str());
  return true;
}

int PreprocessSMTPData(InetSession* s, tavriobuf* card, std::string* text) {
  AdapterInstance* inst = s->instance;
  LogInfo* log = &inst->trace;
  FILE* f = inst->workStream[0];
  const int extracted = WriteHeadersEx(s, text);
  const long headerBytes = ftell(f);
  vmsg(log, "Wrote %d bytes of basic RFC 822 header data.", static_cast<int>(headerBytes));
  std::string bytes;
  if (extracted) {
    bytes = *text;
  } else {
    const int32_t n = tavriolenr(card);
    if (n > 0) bytes.assign(static_cast<const char*>(tavriogetptrr(card)), static_cast<size_t>(n));
  }
  vmsg(log, "Preprocessing %d bytes.", static_cast<int>(bytes.size()));
  char* body = nullptr;
  int rc = 0;
  if (inst->attachFound || inst->attach[0] != '\0') {
    char name[ADPT_PATH_MAX * 2];
    AttachmentFileName(inst, name, sizeof name);
    char* attachment = nullptr;
    rc = ComposeMIMEAttachment(bytes.data(), bytes.size(), name, s->contentType, &attachment);
    if (rc == 0 && inst->text != nullptr) {
      const char* lines[] = {TextPartHeader(inst->text, static_cast<size_t>(inst->textLength))};
      char* textPart = nullptr;
      // The -text value stays with the instance: a host-managed instance
      // sends it again with its next card.
      rc = ComposeMIMEObject(lines, 1, inst->text, static_cast<size_t>(inst->textLength), 0, &textPart);
      if (rc == 0) {
        char header[160];
        snprintf(header, sizeof header, "Content-Type: multipart/mixed; boundary=\"%s\"\r\n",
                 s->boundary[0] ? s->boundary : kDefaultBoundary);
        const char* headers[] = {header};
        const char* parts[] = {textPart, attachment};
        rc = ComposeMIMEMultipart(headers, 1, parts, 2, s->boundary[0] ? s->boundary : kDefaultBoundary, &body);
      }
      free(textPart);
      free(attachment);
    } else {
      body = attachment;
    }
  } else {
    const char* lines[] = {TextPartHeader(bytes.data(), bytes.size())};
    rc = ComposeMIMEObject(lines, 1, bytes.data(), bytes.size(), 0, &body);
  }
  if (rc != 0 || body == nullptr) {
    free(body);
    rmsg(log, -1, "PreprocessSMTPData: memory allocation failed.");
    return -1;
  }
  const size_t bodyBytes = strlen(body);
  const bool written = fwrite(body, 1, bodyBytes, f) == bodyBytes && Finish(f);
  free(body);
  if (!written) {
    emsg(log, "Disk error occurred.");
    return -1;
  }
  vmsg(log, "Preprocessed message is %d bytes (%d + %d).", static_cast<int>(headerBytes + static_cast<long>(bodyBytes)),
       static_cast<int>(headerBytes), static_cast<int>(bodyBytes));
  return 0;
}

int SMTPSendMessage(void* self, const char*, const char* text, const char* filePath, const char*, int) {
  InetSession* s = S(self);
  if (s == nullptr || s->instance == nullptr) return -12;
  AdapterInstance* inst = s->instance;
  LogInfo* log = &inst->trace;
  vmsg(log, "SMTPSendMessage begins...");
  WSInfo* ws = inst->session;
  if (ws == nullptr) {
    rmsg(log, -12, "SMTPSendMessage: null connection handle.");
    return -12;
  }
  snprintf(ws->successChars, sizeof ws->successChars, "2");
  snprintf(ws->dataGoChars, sizeof ws->dataGoChars, "3");
  snprintf(ws->failChars, sizeof ws->failChars, "45");
  ws->log = log;
  ws->multiLineReplies = 1;

  // 3. The message file: the attachment work file, or a new one.
  const char* path = filePath != nullptr ? filePath : "";
  if (strcasecmp(path, inst->workFile) != 0) {
    emsg(log, "SMTPSendMessage: Internal tempfile error.");
    return -11;
  }
  bool fresh = false;
  if (path[0] == '\0') {
    if (!OpenMessageFile(inst)) {
      emsg(log, "SMTPSendMessage: Internal tempfile error.");
      return -11;
    }
    fresh = true;
  } else if (inst->workStream[0] == nullptr) {
    emsg(log, "SMTPSendMessage: Internal tempfile error.");
    return -11;
  }
  FILE* f = inst->workStream[0];

  // 4. Prepared once per message file.
  const bool prepared = s->prepared && strcmp(s->preparedFile, inst->workFile) == 0;
  if (!prepared) {
    // The instance's text is bytes of its length (card data may hold NULs);
    // any other text handed in is a C string.
    std::string message;
    if (text != nullptr)
      message.assign(text, text == inst->text ? static_cast<size_t>(inst->textLength) : strlen(text));
    int rc = 0;
    if (s->raw) {
      if (inst->headerFound) WriteHeaders(s, &message);
      rc = Write(f, message) && Finish(f) ? 0 : -1;
      msg(log, "Processing raw RFC822 data for SMTP message.");
    } else {
      std::string content;
      tavriobuf card{};
      if (fresh) {
        _tavrio_init(&card, message.data(), static_cast<int32_t>(message.size()));
      } else {
        if (!ReadWhole(f, &content)) rc = -1;
        _tavrio_init(&card, content.data(), static_cast<int32_t>(content.size()));
      }
      rewind(f);
      vmsg(log, "Message text is:\n%s", message.c_str());
      if (rc == 0) rc = PreprocessSMTPData(s, &card, &message);
    }
    s->prepared = 1;
    snprintf(s->preparedFile, sizeof s->preparedFile, "%s", inst->workFile);
    s->checkFailed = rc != 0 || !ProcessFile(s);
  }
  if (s->checkFailed) {
    emsg(log, "SMTPSendMessage: Error Processing File.");
    return -9;
  }

  // 5. The dialogue.
  vmsg(log, "SMTPSendMessage: invoking mailer...");
  const int ok = Mail(s);
  vmsg(log, "SMTPSendMessage: mailer was %ssuccessful.", ok ? "" : "un");
  vmsg(log, "...SMTPSendMessage ends");
  if (ok) s->messageSent = 1;
  return ok ? 0 : 1;
}
