// XML run log: see run_log.h.
#include "run_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>

#include "engine_records.h"
#include "sysio/logopen.h"

namespace xmlcard {

namespace {

const char* const kRoleNames[30] = {
    "DOC_Default", "XML_DOCUMENT", "XML_DOCUMENT", "XML_ELEMENT", "XML_ATTRIBUTE",
    "XML_PCDATA", "XML_COMPLEXTYPE", "XML_SIMPLECONTENT", "XML_CONTENT", "XML_NAMESPACE",
    "XML_ATTRIBUTELIST", "XML_NAMESPACEPREFIX", "XML_NAMESPACEURI", "XML_BODY", "XML_XMLDECL",
    "XML_DOCTYPE", "XML_DOCTYPE_ROOTNAME", "XML_DOCTYPE_SYSTEM", "XML_DOCTYPE_FORMAT", "XML_DOCTYPE_URL",
    "XML_DOCTYPE_CONTENT", "XML_DOCTYPE_PUBLIC", "XML_DOCTYPE_PUBLIC_ID", "XML_ATTRIBUTE_NAME", "XML_PROLOG",
    "XML_DOCTYPE_ID", "XML_CONTENT", "XML_COMMENT", "XML_PI", "XML_PCDATA"};

// Length of the well-formed UTF-8 sequence at s (n bytes left), 0 if none.
size_t utf8Sequence(const unsigned char* s, size_t n) {
  const unsigned c = s[0];
  size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
  if (len == 0 || len > n || (len == 2 && c < 0xc2) || (len == 4 && c > 0xf4)) return 0;
  for (size_t i = 1; i < len; ++i)
    if ((s[i] & 0xc0) != 0x80) return 0;
  if (len == 3 && ((c == 0xe0 && s[1] < 0xa0) || (c == 0xed && s[1] >= 0xa0))) return 0;  // overlong, surrogate
  if (len == 4 && ((c == 0xf0 && s[1] < 0x90) || (c == 0xf4 && s[1] >= 0x90))) return 0;
  return len;
}

// Texts from outside (messages, names, paths) become character data the log
// can hold: markup characters as references (unless `references` is false,
// as inside a comment), and what XML cannot carry at all (control
// characters, bytes that are no UTF-8) as '?'.
std::string xmlText(const char* s, bool references = true) {
  std::string out;
  if (!s) return out;
  const size_t n = std::strlen(s);
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  for (size_t i = 0; i < n;) {
    const unsigned char c = u[i];
    switch (references ? c : 0) {
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      case '"': out += "&quot;"; ++i; continue;
      default: break;
    }
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') {
      out += '?';
      ++i;
      continue;
    }
    size_t len = utf8Sequence(u + i, n - i);
    if (len == 0) {
      out += '?';
      ++i;
      continue;
    }
    out.append(s + i, len);
    i += len;
  }
  return out;
}

// A comment may not hold "--" nor end in '-'.
std::string commentText(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '-' && !out.empty() && out.back() == '-') out += ' ';
    out += c;
  }
  if (!out.empty() && out.back() == '-') out += ' ';
  return out;
}

// 's' texts are written as given (markup), or in a comment as comment text;
// 't' texts are character data.
std::string formatValues(const char* format, va_list ap, bool comment) {
  std::string out;
  for (const char* f = format; f && *f; ++f) {
    if (*f == 'i') {
      out += std::to_string(va_arg(ap, int));
    } else if (*f == 's' || *f == 't') {
      const char* s = va_arg(ap, const char*);
      if (s) out += comment ? xmlText(s, false) : *f == 't' ? xmlText(s) : std::string(s);
    }
  }
  return out;
}

// A run log this layer wrote: a map's first card starts it with the XML
// declaration and the XMLRunLog element; a file a later card or the
// closing of an instance made (the map's first card was no XML card) starts
// with a Card element or the document's end; while another run of the map
// writes it, the file may hold part of its heading or what that run
// appended after a third emptied it. An empty file is anyone's and may be
// taken. Anything else at the log's name (an operator's file, a copy
// of a system file, another run's output) is no run log to empty or extend.
bool LooksLikeRunLog(int fd) {
  const auto head = sysio::LogHead(fd, 159);
  if (!head || head->empty()) return head.has_value();
  const std::string& text = *head;
  constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"";
  constexpr char kRoot[] = "<XMLRunLog v";
  // Another run of the map may be writing the log at this moment: the file
  // may hold the beginning of its heading only.
  if (std::string(kDeclaration).rfind(text, 0) == 0) return true;
  if (text.rfind(kDeclaration, 0) == 0) {
    const size_t end = text.find("\"?>\n");
    if (end == std::string::npos) return text.find('\n') == std::string::npos;  // the encoding's name still coming
    const std::string after = text.substr(end + 4, sizeof kRoot - 1);
    return std::string(kRoot).rfind(after, 0) == 0;
  }
  // Or, emptied by one run, it holds what another run of the map appended
  // since: a piece of a run log that begins where one of its writes does.
  // (Its comments are left out: many XML files begin with one.)
  for (const char* piece : {"<Card  Name=\"", "\n</XMLRunLog>", "\n</Card>", "\n<TypeEntry",
                            "\n<StatusMessage>", "\n<DetailedStatusMessage>", "\n<ReturnCode>"})
    if (text.rfind(piece, 0) == 0) return true;
  return false;
}

}  // namespace

const char* QrixXMLLogger::getDocumentTypeString(int role) {
  return role >= 0 && role < 30 ? kRoleNames[role] : "";
}

std::string QrixXMLLogger::fileNameFor(const char* mapFile) {
  if (!mapFile || !*mapFile) return "xmlparserlog.xml";
  std::string m = mapFile;
  m.resize(m.size() > 4 ? m.size() - 4 : 0);
  return m + "_log.xml";
}

QrixXMLLogger::QrixXMLLogger(void* is, const char* encoding, uint32_t baseOffset, uint32_t size, bool first)
    : encoding_(encoding && *encoding ? encoding : "UTF-8"), baseOffset_(baseOffset), size_(size) {
  InstanceView iv(is);
  fileName_ = fileNameFor(is ? iv.mapFileName() : nullptr);
  char* in = is ? iv.inputRecord() : nullptr;
  inputName_ = in ? std::string(in + crec::kInputName, strnlen(in + crec::kInputName, 260)) : "Memory input";
  void* ms = is ? iv.mapSet() : nullptr;
  uint16_t cardCount = 0;
  if (ms) {
    first_ = peek<uint32_t>(ms, mset::kLogFirst);
    last_ = peek<uint32_t>(ms, mset::kLogLast);
    cardCount = peek<uint16_t>(ms, mset::kCardCount);
  }
  // The map's first card starts the file; later cards append.
  const char* cur = is ? iv.currentDescriptor() : nullptr;
  const char* all = is ? iv.descriptors() : nullptr;
  bool firstCard = cur && all && peek<uint16_t>(cur, cdesc::kId) == peek<uint16_t>(all, cdesc::kId);
  // Named after the map, in the map's folder: through the one opener of
  // logs, so that a planted link or pipe, a file the server reads or keeps,
  // another live log and any existing file that is no earlier run log are
  // left as they are. It shows a run's input names and messages: a new one
  // (or an earlier one) is the server's user's alone, whatever the umask.
  {
    sysio::LogRequest req;
    req.kind = "run log of XML cards";
    req.how.access = O_RDWR;
    req.how.create = true;
    req.how.mode = 0600;
    req.how.setMode = true;
    const bool fresh = firstCard && first;
    req.how.truncate = fresh;
    req.how.append = !fresh;
    req.looksLike = LooksLikeRunLog;
    std::string why;
    file_ = sysio::OpenLogStream(fileName_, req, fresh ? "w+" : "a+", &why);
    if (!file_) (void)std::fprintf(stderr, "XML run log %s\n", why.c_str());
  }
  if (!file_ || !first) return;
  cardOpen_ = true;
  if (firstCard) {
    std::time_t now = std::time(nullptr);
    std::tm tmv;
    gmtime_r(&now, &tmv);
    char stamp[64];
    asctime_r(&tmv, stamp);
    write("<?xml version=\"1.0\" encoding=\"" + encoding_ + "\"?>\n");
    write(std::string("<XMLRunLog version=\"1.0\" TimeStamp=\"") + stamp + "\">\n");
  }
  // The card's name from the map's card-name records, by card position.
  std::string cardName;
  uint16_t id = cur ? peek<uint16_t>(cur, cdesc::kId) : 0;
  if (ms && id != 0 && all) {
    const char* names = peek<const char*>(ms, mset::kCardNames);
    uint16_t shift = peek<uint16_t>(ms, mset::kCardNameShift);
    for (uint16_t i = 0; names && i < cardCount && shift < 16; ++i) {
      if (peek<uint16_t>(all + i * cdesc::kSize, cdesc::kId) != id) continue;
      const char* rec = names + (size_t(i) << shift);
      int16_t len = peek<int16_t>(rec, 4);
      size_t n = len > 2 ? size_t(len - 2) : 0;
      cardName.assign(rec + 8, strnlen(rec + 8, std::min<size_t>(n, 255)));
      break;
    }
  }
  write("<Card  Name=\"" + xmlText(cardName.c_str()) + "\">\n");
  write("<InputName Size=\"" + std::to_string(size_) + "\" BaseOffset=\"" + std::to_string(baseOffset_) + "\">" +
        xmlText(inputName_.c_str()) + "</InputName>");
}

QrixXMLLogger::~QrixXMLLogger() {
  if (cardOpen_) finalize();
  if (file_) (void)std::fclose(file_);  // a log cannot report its own failed write
}

void QrixXMLLogger::write(const std::string& s) {
  if (!file_) return;
  (void)std::fwrite(s.data(), 1, s.size(), file_);  // a log cannot report its own failed write
  (void)std::fflush(file_);  // a log cannot report its own failed write
}

void QrixXMLLogger::log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = formatValues(format, ap, false);
  va_end(ap);
  write(s);
}

void QrixXMLLogger::logComment(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = formatValues(format, ap, true);
  va_end(ap);
  write("\n<!--" + commentText(s) + " --> ");
}

void QrixXMLLogger::log(const TypeInfo& t, const char*, uint32_t length) {
  int32_t n = counter_++;
  if (n < 0 || uint32_t(n) < first_ || uint32_t(n) > last_ || !file_) return;
  std::string s = "\n<TypeEntry";
  if (t.choice) s += " ChoiceGroup=\"true\"";
  if (t.mixed) s += " MixedType=\"true\"";
  if (t.unordered) s += " UnorderedGroup=\"true\"";
  s += ">";
  s += "\n\t<TypeName>" + xmlText(t.name.c_str()) + "</TypeName>";
  s += "\n\t<Type>" + std::to_string(t.type) + "</Type>";
  s += "\n\t<ParentType>" + (t.parent >= 0 ? std::to_string(t.parent) : std::string()) + "</ParentType>";
  s += "\n\t<Level>" + std::to_string(t.level) + "</Level>";
  s += "\n\t<DocumentType>" + std::string(getDocumentTypeString(t.role)) + "</DocumentType>";
  s += "\n\t<LogicalOffset>" + std::to_string(t.logicalOffset) + "</LogicalOffset>";
  s += "\n\t<LogicalLength>" + std::to_string(t.logicalLength) + "</LogicalLength>";
  s += "\n\t<Length>" + std::to_string(length) + "</Length>";
  s += "\n\t<ObjectNumber>" + std::to_string(n) + "</ObjectNumber>";
  s += "\n\t<Data></Data>";
  s += "\n</TypeEntry>";
  write(s);
}

void QrixXMLLogger::finalize() {
  write("\n</Card>");
  cardOpen_ = false;
}

void QrixXMLLogger::flushEndLog() { write("\n</XMLRunLog>"); }

}  // namespace xmlcard
