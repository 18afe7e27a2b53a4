// The outbound message checker: reads the prepared message file once,
// completes the Date and X-Mailer placeholders in place, takes the envelope
// originator and recipients from the headers when the options gave none,
// refuses malformed headers, warns about body lines that may not survive
// transport, and removes Bcc headers so that blind copies stay blind.
#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "adapters/common/jobs.h"
#include "adapters/common/timeutil.h"
#include "adapters/common/version.h"
#include "memfile.h"
#include "outbound.h"

namespace {

constexpr size_t kLongLine = 80;

// One header as handed to ProcessHeader: unfolded text and the offsets of
// its first line and of the line after it.
struct Header {
  std::string text;
  long start = 0;
  long next = 0;
};

std::string Cut10(const char* text, size_t n) { return std::string(text, n < 10 ? n : 10) + "..."; }

void WarnEightBit(LogInfo* log, const char* text, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (static_cast<unsigned char>(text[i]) & 0x80) {
      rmsg(log, 8, "Warning! 8-bit data found in '%s'. It may be corrupted in transit.", Cut10(text, n).c_str());
      return;
    }
  }
}

// Reads a file line by line: each line without its line feed (and a
// carriage return before it), with the bytes it took from the file.
class LineReader {
 public:
  explicit LineReader(FILE* f) : f_(f) {}
  ~LineReader() { free(buffer_); }
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  bool Next(std::string* line, long* consumed) {
    const char* text;
    size_t n;
    if (!Next(&text, &n, consumed)) return false;
    line->assign(text, n);
    return true;
  }

  bool Next(const char** text, size_t* length, long* consumed) {
    const ssize_t n = getline(&buffer_, &capacity_, f_);
    if (n < 0) return false;
    size_t k = static_cast<size_t>(n);
    if (k > 0 && buffer_[k - 1] == '\n') {
      --k;
      if (k > 0 && buffer_[k - 1] == '\r') --k;
    }
    *text = buffer_;
    *length = k;
    *consumed = static_cast<long>(n);
    return true;
  }

 private:
  FILE* f_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
};

// The name of a header line (before its colon, trailing blanks dropped).
std::string NameOf(const std::string& header, size_t colon) {
  size_t n = colon;
  while (n > 0 && (header[n - 1] == ' ' || header[n - 1] == '\t')) --n;
  return header.substr(0, n);
}

// Overwrites the header line beginning at `start` with the new text and pads
// it with blanks to its old length, so that the message keeps its size and
// the offsets of the headers after it hold. The blanks go out with the
// message: trailing blanks are allowed in the Date and X-Mailer values.
int Rewrite(AdapterInstance* inst, FILE* f, std::string text, long start, long next) {
  char tail[2] = {0, 0};
  long end = next;
  if (next - start >= 2 && fseek(f, next - 2, SEEK_SET) == 0 && fread(tail, 1, 2, f) == 2) {
    if (tail[1] == '\n') end -= tail[0] == '\r' ? 2 : 1;
  } else if (next - start == 1) {
    end = start;
  }
  const size_t room = static_cast<size_t>(end - start);
  if (text.size() > room) text.resize(room);
  const std::string line = text + std::string(room - text.size(), ' ');
  if (fseek(f, start, SEEK_SET) != 0 || fwrite(line.data(), 1, line.size(), f) != line.size() ||
      fflush(f) != 0 || fseek(f, next, SEEK_SET) != 0) {
    HandleError(inst, "Disk error occurred.");
    return 0;
  }
  msg(&inst->trace, "Wrote Header: %s", text.c_str());
  return 1;
}

// Removes the byte ranges (ascending, not overlapping) from the file.
bool RemoveRanges(FILE* f, const std::vector<std::pair<long, long>>& ranges) {
  if (ranges.empty()) return true;
  if (fseek(f, 0, SEEK_END) != 0) return false;
  const long size = ftell(f);
  long to = ranges[0].first;
  std::vector<char> chunk(64 * 1024);
  for (size_t k = 0; k < ranges.size(); ++k) {
    const long until = k + 1 < ranges.size() ? ranges[k + 1].first : size;
    for (long from = ranges[k].second; from < until;) {
      const size_t n = static_cast<size_t>(until - from < static_cast<long>(chunk.size()) ? until - from
                                                                                          : static_cast<long>(chunk.size()));
      if (fseek(f, from, SEEK_SET) != 0 || fread(chunk.data(), 1, n, f) != n) return false;
      if (fseek(f, to, SEEK_SET) != 0 || fwrite(chunk.data(), 1, n, f) != n) return false;
      from += static_cast<long>(n);
      to += static_cast<long>(n);
    }
  }
  return TruncateStream(f, to) && fseek(f, 0, SEEK_SET) == 0;
}

// Splits an address list at commas that are outside quotes, angle brackets
// and comments, so that a display name such as "Doe, Jane" stays whole.
// A group ("Team: a@x, b@y;", or "undisclosed-recipients:;") gives its
// members only: its display name is no mailbox, and an empty group names
// no recipient at all, so it must never become a RCPT of its own.
std::vector<std::string> SplitAddresses(const char* value) {
  std::vector<std::string> pieces(1);
  bool quoted = false, literal = false;  // literal: a domain such as [IPv6:::1]
  int angle = 0, comment = 0;
  for (const char* p = value; *p; ++p) {
    const char c = *p;
    if (c == '\\' && quoted && p[1] != '\0') {
      pieces.back() += c;
      pieces.back() += *++p;
      continue;
    }
    if (c == '"' && comment == 0) quoted = !quoted;
    else if (!quoted && c == '(') ++comment;
    else if (!quoted && c == ')' && comment > 0) --comment;
    else if (!quoted && comment == 0 && c == '<') ++angle;
    else if (!quoted && comment == 0 && c == '>' && angle > 0) --angle;
    else if (!quoted && comment == 0 && c == '[') literal = true;
    else if (!quoted && comment == 0 && c == ']') literal = false;
    const bool outside = !quoted && !literal && angle == 0 && comment == 0;
    if (outside && c == ':') {
      pieces.back().clear();  // the group's display name
      continue;
    }
    if (outside && (c == ',' || c == ';')) {
      pieces.emplace_back();
      continue;
    }
    pieces.back() += c;
  }
  return pieces;
}

// Comments removed, runs of blanks (and control characters) made one blank,
// no blank at either end; the text between "<" and ">" when there is a "<"
// (to the end when no ">" follows).
std::string Normalised(const char* slot) {
  std::string out;
  int comment = 0;
  bool blank = false;
  for (const char* p = slot; *p; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '(') {
      ++comment;
      continue;
    }
    if (c == ')' && comment > 0) {
      --comment;
      blank = true;
      continue;
    }
    if (comment > 0) continue;
    if (c <= ' ' || c == 0x7f) {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  const size_t lt = out.find('<');
  if (lt != std::string::npos) {
    const size_t gt = out.find('>', lt + 1);
    out = out.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
    while (!out.empty() && out.back() == ' ') out.pop_back();
    while (!out.empty() && out.front() == ' ') out.erase(0, 1);
  }
  return out;
}

}  // namespace

bool AddressFitsSmtp(const std::string& address, std::string* why) {
  const size_t at = address.rfind('@');
  const size_t local = at == std::string::npos ? address.size() : at;
  if (local > 64) {
    *why = "the address '" + address.substr(0, 40) + "...' has a local part of " + std::to_string(local) +
           " characters, over the 64 that RFC 5321 allows.";
    return false;
  }
  if (address.size() + 2 > 256) {
    *why = "the address '" + address.substr(0, 40) + "...' is " + std::to_string(address.size()) +
           " characters, over the 254 that a path of 256 (RFC 5321) holds.";
    return false;
  }
  return true;
}

int ProcessAddr(AdapterInstance* inst, const char* value, char (*slots)[SMTP_NAME], int count) {
  int next = 0;
  while (next < count && slots[next][0] != '\0') ++next;
  for (const std::string& piece : SplitAddresses(value ? value : "")) {
    const std::string address = Normalised(piece.c_str());
    if (address.empty()) continue;
    // An address is sent whole or the message not at all: a cut address
    // would reach someone else, a dropped one no one.
    std::string why;
    if (next >= count)
      why = "Message refused: its headers name more than " + std::to_string(count) +
            (count == 1 ? " originator." : " recipients.");
    else if (!AddressFitsSmtp(address, &why))
      why = "Message refused: " + why;
    if (!why.empty()) {
      if (inst != nullptr) HandleError(inst, why.c_str());
      return 0;
    }
    // The slot keeps the address alone (a display name, however long, is
    // the message's own text and stays there).
    snprintf(slots[next++], SMTP_NAME, "%s", address.c_str());
  }
  for (int i = 0; i < count && slots[i][0] != '\0'; ++i)
    snprintf(slots[i], SMTP_NAME, "%s", Normalised(slots[i]).c_str());
  return 1;
}

int ProcessHeader(InetSession* s, const std::string& header, long lineStart, long nextLine) {
  AdapterInstance* inst = s->instance;
  FILE* f = inst->workStream[0];
  vmsg(&inst->trace, "Found Header: %s", header.c_str());
  const size_t colon = header.find(':');
  if (colon == std::string::npos) {
    HandleError(inst, "Invalid header found.");
    return 0;
  }
  const std::string name = NameOf(header, colon);
  const char* value = header.c_str() + colon + 1;
  const size_t valueRoom = header.size() - colon;  // from the colon, included
  if (strcasecmp(name.c_str(), "From") == 0 || strcasecmp(name.c_str(), "Sender") == 0) {
    if (!s->hasOriginator) return ProcessAddr(inst, value, &s->originatorAddress, 1);
  } else if (strcasecmp(name.c_str(), "To") == 0 || strcasecmp(name.c_str(), "cc") == 0 ||
             strcasecmp(name.c_str(), "bcc") == 0) {
    if (!s->hasRecipients) return ProcessAddr(inst, value, s->recipientAddresses, SMTP_RECIPIENTS);
  } else if (strcasecmp(name.c_str(), "Date") == 0 && !s->noDate) {
    if (valueRoom < 38) {
      HandleError(inst,
                  "Invalid date header:  must be long enough for 'Mon, 14 Apr 1997 14:27:26 (CDT) "
                  "-0500'  (at least 38 characters).");
      return 0;
    }
    char now[128];
    GetTime_english(now, sizeof now);
    std::string line = header.substr(0, colon + 1) + " " + now;
    // A long zone name does not fit the placeholder: its comment goes.
    const size_t paren = line.rfind(" (");
    if (line.size() > header.size() && paren != std::string::npos && paren > colon) line.resize(paren);
    return Rewrite(inst, f, line, lineStart, nextLine);
  } else if (strcasecmp(name.c_str(), "X-Mailer") == 0) {
    if (valueRoom < strlen(kMailerText) - 1) {
      char text[160];
      snprintf(text, sizeof text, "Invalid mailer specified:  must be long enough for %s", kMailerText);
      HandleError(inst, text);
      return 0;
    }
    char version[16] = "";
    GetFileVersion(nullptr, version, sizeof version);
    version[7] = '\0';
    return Rewrite(inst, f, std::string("X-Mailer: Ornek Solvane Brevane ") + version, lineStart, nextLine);
  }
  return 1;
}

int ProcessFile(InetSession* s) {
  AdapterInstance* inst = s->instance;
  FILE* f = inst->workStream[0];
  LogInfo* log = &inst->trace;
  if (f == nullptr || fseek(f, 0, SEEK_END) != 0) {
    HandleError(inst, "Insufficient memory to continue.");
    return 0;
  }
  vmsg(log, "Processing %d bytes of message data.", static_cast<int>(ftell(f)));
  rewind(f);

  // The header block, unfolded, with the offsets of each header.
  std::vector<Header> headers;
  LineReader reader(f);
  std::string line;
  long at = 0, consumed = 0;
  bool more = reader.Next(&line, &consumed);
  while (more && !line.empty()) {
    WarnEightBit(log, line.data(), line.size());
    Header h{line, at, at + consumed};
    at += consumed;
    while ((more = reader.Next(&line, &consumed)) && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      WarnEightBit(log, line.data(), line.size());
      h.text += line;
      at += consumed;
      h.next = at;
    }
    headers.push_back(std::move(h));
  }
  const long bodyStart = more ? at + consumed : at;

  std::vector<std::pair<long, long>> blind;
  for (const Header& h : headers) {
    if (!ProcessHeader(s, h.text, h.start, h.next)) return 0;
    const size_t colon = h.text.find(':');
    if (strcasecmp(NameOf(h.text, colon).c_str(), "bcc") == 0) blind.emplace_back(h.start, h.next);
  }

  if (more && fseek(f, bodyStart, SEEK_SET) == 0) {
    LineReader body(f);
    const char* text;
    size_t n;
    while (body.Next(&text, &n, &consumed)) {
      WarnEightBit(log, text, n);
      if (n > kLongLine)
        rmsg(log, 80, "Warning! Line too long (over 80 characters): '%s'. It may be wrapped in transit.",
             Cut10(text, n).c_str());
    }
  }

  int ok = 1;
  if (s->originatorAddress[0] == '\0') {
    HandleError(inst, "No valid From or Sender headers found (must be exactly one originator).");
    ok = 0;
  }
  if (!s->hasRecipients && s->recipientAddresses[0][0] == '\0') {
    HandleError(inst, "No valid To, cc, or bcc headers found (must be at least one recipient).");
    ok = 0;
  }
  if (ok && !RemoveRanges(f, blind)) {
    HandleError(inst, "Disk error occurred.");
    ok = 0;
  }
  if (ok && !blind.empty()) vmsg(log, "Removed %d Bcc header(s) from the message.", static_cast<int>(blind.size()));
  rewind(f);
  return ok;
}
