// The header scanner and the MIME parser. Both read the buffer in place,
// line by line up to CR LF. Lines of any length are handled whole (a long
// body line is never cut), joined headers are bounded, and a message nested
// deeper than the depth followed is refused whole: its parts are never read
// into a shared context, where their content would be lost. The contexts
// are made as the levels are reached, so a deep setting costs nothing for
// a flat message.
#include "mime.h"

#include <ctype.h>
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/enclib.h"
#include "recvlimits.h"

namespace {

struct Cursor {
  const char* p;
  const char* end;
};

// The next line without its CR LF. False at the end of the data; a last line
// without CR LF is returned too.
bool NextLine(Cursor& c, const char** line, size_t* length) {
  if (c.p >= c.end) return false;
  const char* at = c.p;
  while (true) {
    const char* cr = static_cast<const char*>(memchr(at, '\r', static_cast<size_t>(c.end - at)));
    if (cr == nullptr) {
      *line = c.p;
      *length = static_cast<size_t>(c.end - c.p);
      c.p = c.end;
      return true;
    }
    if (cr + 1 < c.end && cr[1] == '\n') {
      *line = c.p;
      *length = static_cast<size_t>(cr - c.p);
      c.p = cr + 2;
      return true;
    }
    at = cr + 1;
  }
}

bool StartsWith(const std::string& s, const char* prefix) {
  return strncasecmp(s.c_str(), prefix, strlen(prefix)) == 0;
}

// Continuation lines (starting with a blank or a tab) after a header line;
// appended to `line` (up to MIME_HEADER_MAX) when `append`, else skipped.
void ReadHeaderEx(Cursor& c, std::string& line, bool append) {
  while (c.p < c.end && (*c.p == ' ' || *c.p == '\t')) {
    const char* text;
    size_t n;
    if (!NextLine(c, &text, &n)) break;
    if (append && line.size() < MIME_HEADER_MAX)
      line.append(text, n < MIME_HEADER_MAX - line.size() ? n : MIME_HEADER_MAX - line.size());
  }
}

struct Part {
  std::string type, subtype, encoding, boundary, disposition, filename;
  void Clear() { *this = Part(); }
};

// Skips the skip character, blanks and tabs; takes the run up to the stop
// character, a blank or a tab (at most 63 characters kept).
std::string GetString(const char*& cur, char skip, char stop) {
  while (*cur && (*cur == skip || *cur == ' ' || *cur == '\t')) ++cur;
  const char* start = cur;
  while (*cur && *cur != stop && *cur != ' ' && *cur != '\t') ++cur;
  return std::string(start, static_cast<size_t>(cur - start)).substr(0, 63);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The filename parameter as RFC 2231 writes a name outside US-ASCII
// (filename*=charset'language'%XX..., or in numbered continuations), its
// bytes as they were sent but control characters; "" when the line has no
// such parameter.
std::string ExtendedFileName(const std::string& line, const std::string& lower) {
  std::vector<std::string> pieces;
  for (size_t at = lower.find("filename*"); at != std::string::npos; at = lower.find("filename*", at + 1)) {
    size_t p = at + 9;
    size_t index = 0;
    bool numbered = false;
    while (p < line.size() && isdigit(static_cast<unsigned char>(line[p]))) {
      index = index * 10 + static_cast<size_t>(line[p++] - '0');
      numbered = true;
    }
    if (numbered && index > 1000) continue;
    bool encoded = !numbered;
    if (numbered && p < line.size() && line[p] == '*') {
      encoded = true;
      ++p;
    }
    if (p >= line.size() || line[p] != '=') continue;
    ++p;
    std::string value;
    if (p < line.size() && line[p] == '"') {
      const size_t close = line.find('"', p + 1);
      value = line.substr(p + 1, close == std::string::npos ? std::string::npos : close - p - 1);
    } else {
      const size_t stop = line.find_first_of("; \t", p);
      value = line.substr(p, stop == std::string::npos ? std::string::npos : stop - p);
    }
    if (encoded && index == 0) {
      // charset'language' before the bytes
      const size_t first = value.find('\'');
      const size_t second = first == std::string::npos ? std::string::npos : value.find('\'', first + 1);
      if (second != std::string::npos) value.erase(0, second + 1);
    }
    if (encoded) {
      std::string bytes;
      for (size_t i = 0; i < value.size(); ++i) {
        const int hi = value[i] == '%' && i + 2 < value.size() ? HexValue(value[i + 1]) : -1;
        const int lo = hi >= 0 ? HexValue(value[i + 2]) : -1;
        if (lo >= 0) {
          // A decoded control character (a line end among them) would break
          // the name line the card gets: it stands as '_'.
          const int byte = hi * 16 + lo;
          bytes += byte < 0x20 || byte == 0x7f ? '_' : static_cast<char>(byte);
          i += 2;
        } else {
          bytes += value[i];
        }
      }
      value = bytes;
    }
    if (pieces.size() <= index) pieces.resize(index + 1);
    pieces[index] = value;
  }
  std::string name;
  for (const std::string& piece : pieces) name += piece;
  return name;
}

// The filename parameter of a Content-Disposition value, quoted or not, or
// in the RFC 2231 form.
std::string FileName(const std::string& line) {
  std::string lower(line);
  for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  if (std::string extended = ExtendedFileName(line, lower); !extended.empty()) return extended;
  const size_t at = lower.find("filename=");
  if (at == std::string::npos) return "";
  size_t v = at + 9;
  if (v < line.size() && line[v] == '"') {
    const size_t close = line.find('"', v + 1);
    return line.substr(v + 1, close == std::string::npos ? std::string::npos : close - v - 1);
  }
  const size_t stop = line.find_first_of("; \t", v);
  return line.substr(v, stop == std::string::npos ? std::string::npos : stop - v);
}

void FillContentType(Part& part, const std::string& line, LogInfo* log) {
  const char* cur = strchr(line.c_str(), ':');
  if (cur == nullptr) return;
  if (StartsWith(line, "Content-Transfer-Encoding:")) {
    part.encoding = GetString(cur, ':', ' ');
    vmsg(log, "Found Content-Transfer-Encoding: %s", part.encoding.c_str());
  } else if (StartsWith(line, "Content-Disposition:")) {
    part.disposition = GetString(cur, ':', ' ');
    part.filename = FileName(line);
    vmsg(log, "Found Content-Disposition: %s", part.disposition.c_str());
  } else if (StartsWith(line, "Content-Type:")) {
    part.type = GetString(cur, ':', '/');
    part.subtype = GetString(cur, '/', ';');
    for (int params = 0; *cur && params < 10; ++params) {
      const std::string name = GetString(cur, ';', '=');
      while (*cur == '=' || *cur == ' ' || *cur == '\t') ++cur;
      std::string value;
      if (*cur == '"') {
        const char* close = strchr(cur + 1, '"');
        value.assign(cur + 1, close ? static_cast<size_t>(close - cur - 1) : strlen(cur + 1));
        cur = close ? close + 1 : cur + strlen(cur);
        while (*cur == ' ' || *cur == '\t') ++cur;
      } else {
        value = GetString(cur, '=', ';');
      }
      if (strcasecmp(name.c_str(), "boundary") == 0) part.boundary = ("--" + value).substr(0, 63);
      if (name.empty() && value.empty()) break;
    }
    vmsg(log, "Found Content-Type: %s/%s.", part.type.c_str(), part.subtype.c_str());
  }
}

bool IsContentHeader(const std::string& line) {
  return StartsWith(line, "Content-Type:") || StartsWith(line, "Content-Transfer-Encoding:") ||
         StartsWith(line, "Content-Disposition:");
}

// Base64 body lines: groups of four taken across line ends, blanks skipped.
struct Base64Stream {
  char group[4];
  int held = 0;
  void Feed(const char* text, size_t n, std::string& out) {
    for (size_t i = 0; i < n; ++i) {
      const char ch = text[i];
      if (!(isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/' || ch == '=')) continue;
      group[held++] = ch;
      if (held == 4) {
        unsigned char bytes[3];
        const int k = Base64DecodeGroup(group, bytes);
        if (k > 0) out.append(reinterpret_cast<char*>(bytes), static_cast<size_t>(k));
        held = 0;
      }
    }
  }
};

}  // namespace

int FindHeader(tavriobuf* buf, char* out, int size, const char* name, int occurrence, LogInfo* log,
               int* found) {
  if (found) *found = 0;
  if (size > 0) out[0] = '\0';
  msg(log, "Scanning for %s Header...", name);
  _tavrio_reset(buf);
  vmsg(log, "length=%d", tavriolenr(buf));
  Cursor c{reinterpret_cast<const char*>(buf->pInpos),
           reinterpret_cast<const char*>(buf->pInpos) + buf->nInlen};
  const size_t nameLen = strlen(name);
  int seen = 0;
  const char* text;
  size_t n;
  while (NextLine(c, &text, &n)) {
    std::string line(text, n < MIME_HEADER_MAX ? n : MIME_HEADER_MAX);
    if (line.find(':') == std::string::npos) break;
    const bool match = strncasecmp(line.c_str(), name, nameLen) == 0;
    ReadHeaderEx(c, line, match);
    if (!match) continue;
    if (seen++ < occurrence) continue;
    vmsg(log, "Found %s", line.c_str());
    size_t from = nameLen;
    bool subject = nameLen >= 7;
    for (size_t i = 0; subject && i < 7; ++i) subject = toupper(static_cast<unsigned char>(name[i])) == "SUBJECT"[i];
    if (subject && from < line.size() && line[from] == ' ') ++from;
    if (size > 0) snprintf(out, static_cast<size_t>(size), "%s", line.c_str() + from);
    if (found) *found = 1;
    msg(log, "...scanning complete.");
    return 1;
  }
  msg(log, "...scanning complete.");
  return 0;
}

long ParseFile(tavriobuf* source, tavriobuf* card, int attach, int attname, const char* attnameLabel,
               int textWanted, LogInfo* log, std::string* tooDeep, int depth) {
  // Contexts are made only as levels are reached (each needs a line of the
  // message), so a setting past what any message can reach stands as given.
  if (depth <= 0) depth = static_cast<int>(std::min<int64_t>(MailMaxMimeDepth(), INT32_MAX - 1));
  // The message's own context and one per nested level.
  const int contexts = depth + 1;
  std::vector<Part> ctx(1);
  int levels = 0, state = 0, previous = 0;
  bool nameWritten = false, wanted = false, base64 = false, failed = false;
  std::string fileName;
  Base64Stream b64;
  std::string decoded;
  long written = 0;
  // A piece the card cannot take fails the whole parse: a card missing part
  // of the message must never pass for the message.
  auto put = [&](const char* data, size_t n) {
    if (n == 0 || failed) return;
    if (n > static_cast<size_t>(INT32_MAX) ||
        tavrwrite(card, data, static_cast<int32_t>(n)) != static_cast<int32_t>(n)) {
      rmsg(log, MIME_NOT_READ, "The card could not take %zu more bytes of the message: message not read.", n);
      failed = true;
      return;
    }
    written += static_cast<long>(n);
  };
  auto at = [&](int level) -> Part& {
    const size_t i = static_cast<size_t>(level < contexts ? level : contexts - 1);
    if (ctx.size() <= i) ctx.resize(i + 1);
    return ctx[i];
  };
  auto clearFrom = [&](int level) {
    if (ctx.size() > static_cast<size_t>(level)) ctx.resize(static_cast<size_t>(level));
  };
  msg(log, "Parsing...");
  Cursor c{reinterpret_cast<const char*>(source->pInpos),
           reinterpret_cast<const char*>(source->pInpos) + source->nInlen};
  const char* text;
  size_t n;
  while (!failed && NextLine(c, &text, &n)) {
    // a. Boundaries, lowest level first.
    bool boundary = false;
    for (int i = 0; i < levels && static_cast<size_t>(i) < ctx.size(); ++i) {
      const std::string& b = ctx[i].boundary;
      if (b.empty() || n < b.size() || memcmp(text, b.data(), b.size()) != 0) continue;
      boundary = true;
      // Whatever a closed inner multipart left in the deeper contexts goes
      // too: the type look-up of a part starts at the deepest level in use,
      // and an attachment after a nested multipart/alternative would
      // otherwise take the alternative's last type and encoding.
      if (n >= b.size() + 2 && text[b.size()] == '-' && text[b.size() + 1] == '-') {
        state = 3;
        levels = i;
        clearFrom(i);
      } else {
        previous = state;
        state = 0;
        levels = i + 1;
        if (levels >= contexts) {
          // No context is left for this part's headers: the message cannot be
          // read as it is built, so none of it is taken.
          char why[96];
          snprintf(why, sizeof why, "MIME nesting deeper than %d levels", depth);
          if (tooDeep == nullptr) {
            rmsg(log, MIME_NOT_READ, "%s: message not read.", why);
            failed = true;
            break;
          }
          *tooDeep = std::string(why) + " (QRX_MAIL_MAX_MIME_DEPTH)";
          msg(log, "%s: message not read.", tooDeep->c_str());
          return MIME_TOO_DEEP;
        }
        clearFrom(levels);
      }
      break;
    }
    if (boundary) continue;
    if (state == 1 || state == 3) continue;
    if (state == 0) {
      std::string line(text, n < MIME_HEADER_MAX ? n : MIME_HEADER_MAX);
      pmsg(log, "headerline%s", line.c_str());
      if (line.find(':') != std::string::npos) {
        const bool content = IsContentHeader(line);
        ReadHeaderEx(c, line, content);
        if (content) {
          FillContentType(at(levels), line, log);
          if (attname && StartsWith(line, "Content-Disposition: attachment;"))
            fileName = at(levels).filename;
        }
        continue;
      }
      previous = state;
      state = at(levels).boundary.empty() ? 2 : 1;
      if (levels < contexts) ++levels;
      continue;
    }
    // State 2: body lines.
    if (previous != 2) {
      previous = 2;
      std::string type, subtype, disposition, encoding;
      for (int i = levels; i >= 0; --i) {
        Part& p = at(i);
        if (type.empty() && !p.type.empty()) {
          type = p.type;
          subtype = p.subtype;
        }
        if (disposition.empty()) disposition = p.disposition;
        if (encoding.empty()) encoding = p.encoding;
      }
      if (type.empty()) type = "text", subtype = "plain";
      if (encoding.empty()) encoding = "7bit";
      const bool isAttachment = strncasecmp(disposition.c_str(), "attachment", 10) == 0;
      if (isAttachment) {
        wanted = attach != 0;
        vmsg(log, "disp: %s linebuf: %.*s", disposition.c_str(), static_cast<int>(n < 200 ? n : 200), text);
      } else {
        wanted = strcasecmp(type.c_str(), "text") == 0 ? textWanted != 0 : attach != 0;
      }
      base64 = strcasecmp(encoding.c_str(), "base64") == 0;
      b64.held = 0;
      msg(log, "%s a %s/%s%s with %s encoding.", !wanted ? "Skipping" : base64 ? "Decoding" : "Copying",
          type.c_str(), subtype.c_str(), isAttachment ? " attachment" : "", encoding.c_str());
      if (!wanted)
        msg(log, "Use the %s command to avoid skipping this item.",
            (isAttachment || strcasecmp(type.c_str(), "text") != 0) ? "-attach" : "-text");
    } else if (wanted && !base64) {
      put("\r\n", 2);
    }
    if (!wanted) continue;
    if (attname && !nameWritten) {
      const std::string label = attnameLabel && attnameLabel[0] ? attnameLabel : "X-Attachment-Name:";
      const std::string nameLine = label + " " + fileName + "\r\n\r\n";
      put(nameLine.data(), nameLine.size());
      nameWritten = true;
    }
    if (base64) {
      decoded.clear();
      b64.Feed(text, n, decoded);
      put(decoded.data(), decoded.size());
    } else {
      put(text, n);
    }
  }
  if (failed) return -1;
  msg(log, "...parsing complete.");
  if (state == 2 && previous == 2 && wanted && !base64) put("\r\n", 2);
  return failed ? -1 : written;
}
