// Parse driver: see parse_driver.h.
#include "parse_driver.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <sstream>

#include <xercesc/framework/XMLValidator.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/XMLString.hpp>

#include "bounded_memory.h"
#include "process_budget.h"
#include "card.h"
#include "doc_handler.h"
#include "engine_records.h"
#include "entity_resolver.h"
#include "exception.h"
#include "input_source.h"
#include "run_log.h"
#include "sax_parser.h"
#include "verification_handler.h"
#include "xml_text.h"
#include "sysio/peer_reader.h"

namespace xmlcard {

using namespace xercesc;

bool QrixXMLDocHandlerHelper::namespacesUsedInSchema(const char* text) {
  if (!text) return false;
  for (; *text; ++text)
    if (isWhiteSpaceChar(*text)) return true;
  return false;
}

void QrixXMLDocHandlerHelper::splitDirectoryAndFile(const std::string& path, std::string& dir, std::string& file) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) {
    dir.clear();
    file = path;
  } else {
    dir = path.substr(0, slash);
    file = path.substr(slash + 1);
  }
}

bool QrixXMLDocHandlerHelper::isRelativePath(const std::string& path) {
  if (path.empty()) return true;
  if (path[0] == '/') return false;
  if (path.size() >= 2 && path[0] == '\\' && path[1] == '\\') return false;
  if (path.size() >= 2 && ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z')) &&
      path[1] == ':')
    return false;
  return true;
}

std::string QrixXMLDocHandlerHelper::composeLocation(const std::string& metadata, const std::string& overrideText,
                                                     const std::string& mapPath) {
  if (metadata.empty()) return overrideText;
  std::string head, location = metadata;
  auto blank = metadata.find(' ');
  if (blank != std::string::npos && blank + 1 < metadata.size()) {
    head = metadata.substr(0, blank + 1);
    location = metadata.substr(blank + 1);
  }
  if (!overrideText.empty()) location = overrideText;
  std::string text = head;
  if (isRelativePath(location)) {
    std::string dir, file;
    splitDirectoryAndFile(mapPath, dir, file);
    for (char c : dir) {
      if (c == ' ') text += "%20";
      else text += c;
    }
    text += '/';
  }
  return text + location;
}

void QrixXMLDocHandlerHelper::setXMLSchemaLocation(QrixSAXParser* parser, int kind, const std::string& text) {
  XmlChars x(text);
  if (kind == xparser::kKindSchema && !namespacesUsedInSchema(text.c_str()))
    parser->setExternalNoNamespaceSchemaLocation(x.get());
  else
    parser->setExternalSchemaLocation(x.get());
}

void QrixXMLDocHandlerHelper::setParserFeatures(QrixSAXParser* parser, const void* block, void* instanceSet) {
  ParserInfo pi(const_cast<void*>(block));
  bool off = false;
  uint16_t word = 0;
  if (instanceSet) {
    InstanceView iv(instanceSet);
    off = iv.verificationOff();
    word = iv.validationWord();
  }
  if (pi.kind() == xparser::kKindSchema) parser->setDoSchema(!off);
  parser->setDoNamespaces(true);
  parser->setValidationSchemaFullChecking(false);
  const char* loc = pi.location();
  if ((loc && *loc) || word != 0)
    parser->setValidationScheme(off ? SAXParser::Val_Never : SAXParser::Val_Always);
  else
    parser->setValidationScheme(SAXParser::Val_Auto);
}

// Every location a schema-location text names: the text itself for a plain
// location, every second word of a list of namespace/location pairs, and
// the word after the root name of a DTD card's "root location".
static std::vector<std::string> locationsOf(int kind, const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.push_back(w);
  if (words.size() <= 1) return words;
  std::vector<std::string> out;
  for (size_t i = 1; i < words.size(); i += (kind == xparser::kKindSchema ? 2 : 1)) out.push_back(words[i]);
  return out;
}

namespace {

// The card's bytes read ahead up to its root element, and the DOCTYPE
// declaration that names the root and a DTD, in the card's encoding.
struct DocTypeAhead {
  RawTokenizer t;
  bool ownDocType = false;         // the card declares one itself
  RawTokenizer::DocType own;       // its extent
  std::optional<uint32_t> rootAt;  // the root's '<', counted after any BOM
  size_t at = 0;                   // the same, counted in the bytes read
  std::string decl;                // "<!DOCTYPE root SYSTEM "dtd">"
};

void readAhead(const ParserInfo& pi, const std::string& dtd, DocTypeAhead& a) {
  RawTokenizer& t = a.t;
  auto read = pi.callback<FnRead>(vinfo::kRead);
  while (read) {
    uint8_t chunk[4096];
    int32_t got = read(pi.dataHandle(), chunk, int32_t(sizeof chunk));
    if (got > 0) t.bytes().insert(t.bytes().end(), chunk, chunk + got);
    t.sniff();
    if (t.sniffed()) {
      if (auto dt = t.docTypeFrom(0)) {
        a.ownDocType = true;
        a.own = *dt;
        return;
      }
    }
    a.rootAt = t.rootTagFrom(0);
    if (a.rootAt && t.bytes().size() > size_t(*a.rootAt) + t.bomLength() + 256) break;
    if (got <= 0) break;
  }
  if (!a.rootAt) return;
  // The root's name as written, then the declaration around it.
  const uint32_t W = t.width();
  a.at = size_t(*a.rootAt) + t.bomLength();
  size_t nameEnd = a.at + W;
  auto isEnd = [&](size_t p) {
    if (p + W > t.bytes().size()) return true;
    return t.unitIs(uint32_t(p - t.bomLength()), ' ') || t.unitIs(uint32_t(p - t.bomLength()), '>') ||
           t.unitIs(uint32_t(p - t.bomLength()), '/') || t.unitIs(uint32_t(p - t.bomLength()), '\t') ||
           t.unitIs(uint32_t(p - t.bomLength()), '\n') || t.unitIs(uint32_t(p - t.bomLength()), '\r');
  };
  while (!isEnd(nameEnd)) nameEnd += W;
  const char quote = dtd.find('"') == std::string::npos ? '"' : '\'';
  a.decl = t.encodeAscii("<!DOCTYPE ");
  a.decl.append(t.bytes().begin() + long(a.at + W), t.bytes().begin() + long(nameEnd));
  a.decl += t.encodeAscii(std::string(" SYSTEM ") + quote + dtd + quote + ">");
}

// The location a DTD card's metadata (or its override) gives, joined to
// the map's directory when relative; "" when it names none.
std::string dtdLocationOf(const EXITPARAM* record, const ParserInfo& pi) {
  std::string overrideText;
  if (void* is = pi.instanceSet()) {
    void* ms = InstanceView(is).mapSet();
    uint16_t count = ms ? peek<uint16_t>(ms, mset::kCardCount) : 0;
    if (char* rec = InstanceView(is).currentCardRecord(count)) overrideText.assign(rec + crec::kOverride, strnlen(rec + crec::kOverride, 1024));
  }
  const std::string metadata = pi.location() ? pi.location() : "";
  if (metadata.empty() && overrideText.empty()) return {};
  const std::string mapPath = record->lpszMapDirectory ? record->lpszMapDirectory : "";
  const std::string text = QrixXMLDocHandlerHelper::composeLocation(metadata, overrideText, mapPath);
  std::string last;
  for (const auto& loc : locationsOf(pi.kind(), text)) last = loc;
  return last;
}

}  // namespace

// Where a document's own DOCTYPE needs the card's DTD named: just past its
// root name when it names no external subset itself; empty when it names
// one (the resolver hands the card's DTD for it).
static std::optional<uint32_t> externalIdSlot(const RawTokenizer& t, const RawTokenizer::DocType& dt) {
  const uint32_t W = t.width();
  auto space = [&](uint32_t p) { return t.unitIs(p, ' ') || t.unitIs(p, '\t') || t.unitIs(p, '\r') || t.unitIs(p, '\n'); };
  uint32_t p = dt.start + 9 * W;
  while (p < dt.end && space(p)) p += W;
  while (p < dt.end && !space(p) && !t.unitIs(p, '[') && !t.unitIs(p, '>')) p += W;
  const uint32_t nameEnd = p;
  while (p < dt.end && space(p)) p += W;
  if (t.textAt(p, "SYSTEM") || t.textAt(p, "PUBLIC")) return std::nullopt;
  return nameEnd;
}

// A DTD card that is always validated is read with the card's DTD as the
// document's external subset. A card without a DOCTYPE gets one naming the
// DTD, inserted before its root element; a DOCTYPE of the card's own that
// names no external subset gets the DTD's system id after its root name.
// The card's bytes up to there are read here and handed to the parser first.
static std::vector<uint8_t> supplyDocType(const ParserInfo& pi, QrixXMLDocHandlerImpl* client, const std::string& dtd) {
  DocTypeAhead a;
  readAhead(pi, dtd, a);
  RawTokenizer& t = a.t;
  if (a.ownDocType) {
    const auto slot = externalIdSlot(t, a.own);
    if (!slot) return std::move(t.bytes());
    const char quote = dtd.find('"') == std::string::npos ? '"' : '\'';
    const std::string id = t.encodeAscii(std::string(" SYSTEM ") + quote + dtd + quote);
    uint32_t line = 0, column = 0;
    t.lineAndColumn(*slot, line, column);
    client->supplyDocType(*slot, uint32_t(id.size()), uint32_t(id.size() / t.width()), line, column, true);
    const size_t at = size_t(*slot) + t.bomLength();
    std::vector<uint8_t> out(t.bytes().begin(), t.bytes().begin() + long(at));
    out.insert(out.end(), id.begin(), id.end());
    out.insert(out.end(), t.bytes().begin() + long(at), t.bytes().end());
    return out;
  }
  if (!a.rootAt) return std::move(t.bytes());
  uint32_t line = 0, column = 0;
  t.lineAndColumn(*a.rootAt, line, column);
  client->supplyDocType(*a.rootAt, uint32_t(a.decl.size()), uint32_t(a.decl.size() / t.width()), line, column, false);
  std::vector<uint8_t> out(t.bytes().begin(), t.bytes().begin() + long(a.at));
  out.insert(out.end(), a.decl.begin(), a.decl.end());
  out.insert(out.end(), t.bytes().begin() + long(a.at), t.bytes().end());
  return out;
}

char* QrixXMLDocHandlerHelper::getDTDLocation(EXITPARAM* record, uint32_t* length) {
  if (length) *length = 0;
  if (!record || !record->lpInternal || !length) return nullptr;
  ParserInfo pi(record->lpInternal);
  const std::string dtd = dtdLocationOf(record, pi);
  auto tell = pi.callback<FnTell>(vinfo::kTell);
  auto seek = pi.callback<FnSeek>(vinfo::kSeek);
  if (dtd.empty() || !tell || !seek) return nullptr;
  const int32_t start = tell(pi.dataHandle());
  DocTypeAhead a;
  readAhead(pi, dtd, a);
  if (a.ownDocType || !a.rootAt) {
    seek(pi.dataHandle(), start, 0);  // nothing to supply: the card reads as it is
    return nullptr;
  }
  const size_t n = a.at + a.decl.size();
  auto* out = static_cast<char*>(std::malloc(n + 1));
  if (!out) {
    seek(pi.dataHandle(), start, 0);
    throw QrixXMLException(-2);
  }
  std::memcpy(out, a.t.bytes().data(), a.at);
  std::memcpy(out + a.at, a.decl.data(), a.decl.size());
  out[n] = '\0';
  *length = uint32_t(n);
  // The engine goes on reading from the root element.
  seek(pi.dataHandle(), start + int32_t(a.at), 0);
  return out;
}

void QrixXMLDocHandlerHelper::parse(EXITPARAM* record, QrixXMLDocHandlerImpl* client) {
  // Declared first: everything the parser allocated goes back before it ends.
  BoundedMemoryManager memory(client->cardBytesCounter());
  std::unique_ptr<QrixSAXParser> parser;
  std::unique_ptr<QrixMemBufInputSource> source;
  std::unique_ptr<QrixEntityResolver> resolver;
  SecurityManager security;
  try {
    try {
      parser = std::make_unique<QrixSAXParser>(nullptr, &memory, nullptr, client);
    } catch (...) {
      throw QrixXMLException(-5);
    }
    client->parser = parser.get();
    client->readerWillRead(parser.get(), record);
    if (!record->lpv) {
      client->verificationHandler()->push(QrixXMLException("Invalid Exit Parameter", -3));
      throw QrixXMLException("Invalid Exit Parameter", -3);
    }
    record->lpDataFromApp = nullptr;
    record->dwFromLen = 0;
    if (!record->lpInternal) {
      client->verificationHandler()->push(QrixXMLException("Invalid Metadata parameter", -3));
      throw QrixXMLException("Invalid Metadata parameter", -3);
    }
    ParserInfo pi(record->lpInternal);
    void* is = pi.instanceSet();
    setParserFeatures(parser.get(), record->lpInternal, is);

    // Nothing is fetched but the card's own schema or DTD, and entity
    // expansion is bounded.
    std::string mapPath = record->lpszMapDirectory ? record->lpszMapDirectory : "";
    std::string mapDir, mapFile;
    splitDirectoryAndFile(mapPath, mapDir, mapFile);
    resolver = std::make_unique<QrixEntityResolver>(mapDir);
    parser->setXMLEntityResolver(resolver.get());
    parser->setDisableDefaultEntityResolution(true);
    // A lower count may be set; never a higher one than the layer's own.
    const int64_t expansions = sysio::Setting(kEntityExpansionVariable, kEntityExpansionLimit);
    security.setEntityExpansionLimit(
        static_cast<XMLSize_t>(std::min<int64_t>(expansions, kEntityExpansionLimit)));
    parser->setSecurityManager(&security);

    std::string overrideText;
    if (is) {
      void* ms = InstanceView(is).mapSet();
      uint16_t count = ms ? peek<uint16_t>(ms, mset::kCardCount) : 0;
      if (char* rec = InstanceView(is).currentCardRecord(count)) {
        size_t n = strnlen(rec + crec::kOverride, 1024);
        overrideText.assign(rec + crec::kOverride, n);
      }
    }
    std::string metadata = pi.location() ? pi.location() : "";
    std::string dtdLocation;
    if (!metadata.empty() || !overrideText.empty()) {
      std::string text = composeLocation(metadata, overrideText, mapPath);
      for (const auto& loc : locationsOf(pi.kind(), text)) {
        resolver->allow(loc);
        dtdLocation = loc;
      }
      setXMLSchemaLocation(parser.get(), pi.kind(), text);
      if (pi.kind() == xparser::kKindSchema && client->logger()) {
        client->logger()->logComment("ss", "schema location :", text.c_str());
        if (is && InstanceView(is).currentDescriptor())
          client->logger()->logComment(
              "s", InstanceView(is).verificationOff() ? "Document Verification :  OFF" : "Document Verification :  ON");
      }
    }
    try {
      source = std::make_unique<QrixMemBufInputSource>("inputBuffer", pi.validation(), pi.dataHandle(), client);
    } catch (...) {
      throw QrixXMLException(-6);
    }
    if (pi.kind() != xparser::kKindSchema && !dtdLocation.empty() &&
        parser->getValidationScheme() == SAXParser::Val_Always) {
      // The card's own DTD governs, whatever the document declares.
      parser->keepCardDtd(resolver.get());
      resolver->governWithDtd(dtdLocation);
      source->setPrefix(supplyDocType(pi, client, dtdLocation));
    }
    parser->setCalculateSrcOfs(true);
    parser->parse(*source);
    QrixXMLVerificationHandler::traceError(record, 0);
  } catch (const QrixXMLException& e) {
    QrixXMLVerificationHandler::traceError(record, e.code());
  } catch (const OutOfMemoryException&) {
    if (memory.exceeded()) {
      // Not the machine's memory: the card asked for more than it may.
      const std::string text = "The card needs more than " + std::to_string(memory.limit()) +
                               " bytes of parser memory (entity references expanding into an attribute value, "
                               "for example): the card is refused";
      client->verificationHandler()->push(QrixXMLException(text.c_str(), -1));
      QrixXMLVerificationHandler::traceError(record, -1);
    } else if (memory.processExceeded()) {
      // The cards parsed at once together, not this one alone.
      const std::string text = ProcessBudget::refusal(memory.processLimit());
      client->verificationHandler()->push(QrixXMLException(text.c_str(), -1));
      QrixXMLVerificationHandler::traceError(record, -1);
    } else {
      QrixXMLVerificationHandler::traceError(record, -2);
    }
  } catch (const std::bad_alloc&) {
    QrixXMLVerificationHandler::traceError(record, -2);
  } catch (...) {
    QrixXMLVerificationHandler::traceError(record, -8);
  }
  if (parser) client->readerDidRead(parser.get(), record);
  if (QrixCard* card = client->currentCard()) {
    const char* text = record->dwFromLen && record->lpDataFromApp ? static_cast<const char*>(record->lpDataFromApp) : "";
    card->setMessage(text);
  }
  client->parser = nullptr;
  client->endExpansion();
  // The parser goes before the objects it refers to.
  parser.reset();
}

}  // namespace xmlcard
