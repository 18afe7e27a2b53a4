// Markup of XML output cards: see output_markup.h.
//
// Last output group kinds: -1 none, 3 after an element's start tag, 10 after
// an attribute list's end, 30 after an attribute group's start, 31 between
// the two content items of an attribute.
#include "output_markup.h"

#include <cstdio>
#include <cstring>

#include <unicode/ucnv.h>
#include <xercesc/framework/XMLFormatter.hpp>
#include <xercesc/util/XMLException.hpp>

#include "bridge.h"
#include "converter_table.h"
#include "doc_handler.h"
#include "engine_records.h"
#include "exception.h"
#include "mem_format_target.h"
#include "transcoder.h"

namespace xmlcard {

namespace {

enum Role : uint16_t {
  kDocument = 2, kElement = 3, kAttribute = 4, kPcdata = 5, kSimpleContent = 7, kAttributeList = 10,
  kXmlDecl = 14, kProlog = 24, kContent = 26, kPcdata2 = 29
};
enum Token : unsigned { kColon, kLt, kGt, kLtSlash, kBlank, kEqQuote, kQuote, kEq, kXmlns, kXsi, kNewline, kQGt };

constexpr size_t kNameRoom = 16390;
// The five XML characters, then the white space written as references: a
// CR everywhere (a reader turns a CR it reads into a line end), TAB and LF
// in attribute values (a reader turns them into blanks).
const char kEscapable[8] = {'&', '\'', '"', '>', '<', '\r', '\t', '\n'};
const char* const kRefs[8] = {"&amp;", "&apos;", "&quot;", "&gt;", "&lt;", "&#13;", "&#9;", "&#10;"};
constexpr int kEscapedEverywhere = 6;

// Whether XML 1.0 can carry the character at chars[i] (a surrogate pair
// counts as one); `width` gets how many units it takes.
bool xmlCharacter(const std::u16string& chars, size_t i, size_t& width) {
  const char16_t c = chars[i];
  width = 1;
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  if (c >= 0xD800 && c <= 0xDBFF) {
    if (i + 1 < chars.size() && chars[i + 1] >= 0xDC00 && chars[i + 1] <= 0xDFFF) {
      width = 2;
      return true;
    }
    return false;
  }
  if (c >= 0xDC00 && c <= 0xDFFF) return false;
  return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

NamespacePairs splitNamespaceList(const std::string& text) {
  // Tokens in the manner of strtok, without skipping leading delimiters.
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (pos < text.size() && text[pos] != '\0') {
    size_t end = text.find_first_of(std::string("& \0", 3), pos);
    if (end == std::string::npos) end = text.size();
    tokens.push_back(text.substr(pos, end - pos));
    if (end >= text.size() || text[end] == '\0') break;
    pos = end + 1;
  }
  NamespacePairs pairs;
  for (size_t i = 0; i < tokens.size(); i += 2) {
    std::optional<std::string> p;
    if (i + 1 < tokens.size()) p = tokens[i + 1];
    pairs.emplace_back(tokens[i], p);
  }
  return pairs;
}

// One engine call: the parser block, its output record and the type.
struct OutputMarkup::Call {
  EXITPARAM* record;
  ParserInfo pi;
  char* out;
  uint16_t type;
  uint16_t role = 0;
  explicit Call(EXITPARAM* r)
      : record(r), pi(r->lpInternal), out(at(r->lpInternal, pinfo::kOutput)), type(peek<uint16_t>(out, outrec::kType)) {}
  void* vi() const { return pi.validation(); }
  void* dh() const { return pi.dataHandle(); }
  void* is() const { return pi.instanceSet(); }
  uint32_t* len(size_t ofs) const { return peek<uint32_t*>(out, ofs); }
  char* buf(size_t ofs) const { return peek<char*>(out, ofs); }
  // Writes markup into one of the engine's buffers; false when it does not fit.
  bool put(size_t bufOfs, size_t lenOfs, const std::string& text) const {
    uint32_t* n = len(lenOfs);
    if (!n) return text.empty();
    char* b = buf(bufOfs);
    if (text.size() > *n || (!b && !text.empty())) {
      *n = 0;
      return false;
    }
    if (!text.empty()) std::memcpy(b, text.data(), text.size());
    *n = uint32_t(text.size());
    return true;
  }
  bool start(const std::string& t) const { return put(outrec::kStartBuf, outrec::kStartLen, t); }
  bool end(const std::string& t) const { return put(outrec::kEndBuf, outrec::kEndLen, t); }
  int fail(const char* what) const {
    record->nReturn = -1;
    char msg[100];
    std::snprintf(msg, sizeof msg, "XML output: %s of type %u does not fit the engine's buffer", what, type);
    ExitParamSetMessage(record, msg);
    return -1;
  }
};

QrixXMLTranscoder* OutputMarkup::tc() {
  if (!tc_) tc_ = bridge_->GetTranscoder("UTF-8");
  return tc_;
}

// Another card or encoding begins a new output document: the handler's
// per-document state is dropped and built again for this call, and what was
// cached in the old encoding goes.
void OutputMarkup::newDocument(Call& c) {
  if (handler_) {
    handler_->DestroyDocument();
    handler_->BuildDocument(c.record);
  }
  lastKind_ = -1;
  inAttribute_ = false;
  for (auto& r : refs_) r.clear();
}

void OutputMarkup::switchTo(QrixXMLTranscoder* t, Call& c) {
  if (t == tc_) return;
  newDocument(c);
  tc_ = t;
}

void OutputMarkup::prologue(Call& c, bool loadNamespaces) {
  int32_t card = peek<uint16_t>(c.is(), iset::kOutputCard);
  if (card != card_ || documentEnded_) {
    card_ = card;
    documentEnded_ = false;
    encoding_ = "UTF-8";
    newDocument(c);
    tc_ = bridge_->GetTranscoder("UTF-8");
  }
  if (loadNamespaces) namespaces(c, uint16_t(card_));
}

const NamespacePairs& OutputMarkup::namespaces(Call& c, uint16_t card) {
  auto it = namespaces_.find(card);
  if (it != namespaces_.end()) return it->second;
  std::string text(kNameRoom, '\0');
  char* descs = peek<char*>(c.pi.mapSet(), mset::kCardDescriptors);
  auto fn = c.pi.callback<FnCardNamespaces>(vinfo::kCardNamespaces);
  int32_t n = -1;
  if (fn && descs && card > 0) n = fn(c.dh(), descs + size_t(card - 1) * cdesc::kSize, text.data(), int32_t(text.size()));
  text.resize(n > 0 ? size_t(n) : 0);
  NamespacePairs pairs = splitNamespaceList(text);
  // The schema-instance prefix an input document of this instance used is
  // declared too, unless the card's list declares that namespace already.
  static const char kSchemaInstance[] = "http://www.w3.org/2001/XMLSchema-instance";
  if (const std::u16string* xsi = input_ ? input_->schemaInstancePrefix() : nullptr) {
    bool listed = false;
    for (const auto& p : pairs) listed = listed || (p.first == kSchemaInstance && p.second && !p.second->empty());
    if (!listed) pairs.emplace_back(kSchemaInstance, CoreEngineXSDHandler::transcodeToUtf8(xsi->c_str()));
  }
  return namespaces_.emplace(card, std::move(pairs)).first->second;
}

std::string OutputMarkup::encodeUtf8(const std::string& utf8) {
  QrixXMLTranscoder* u = bridge_->GetTranscoder("UTF-8");
  std::u16string w = u ? u->decode(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size()) : std::u16string();
  return tc()->encode(reinterpret_cast<const XMLCh*>(w.data()), w.size());
}

// References are formatted by the XML library into memory, in the output
// encoding; an encoding the formatter cannot take gets them through the
// card's own transcoder.
std::string OutputMarkup::charRef(const char* ref) {
  try {
    QrixMemBufFormatTarget target(3000);
    xercesc::XMLFormatter formatter(tc()->GetEncodingName(), &target, xercesc::XMLFormatter::NoEscapes,
                                    xercesc::XMLFormatter::UnRep_Fail);
    std::u16string text(ref, ref + std::strlen(ref));
    formatter << reinterpret_cast<const XMLCh*>(text.c_str());
    if (target.getLen() != 0) return std::string(reinterpret_cast<const char*>(target.getRawBuffer()), target.getLen());
  } catch (const xercesc::XMLException&) {
  }
  return encodeUtf8(ref);
}

const std::string& OutputMarkup::prefix(Call& c, uint16_t card, uint16_t type) {
  auto key = std::make_tuple(card, tc(), type);
  auto it = prefixes_.find(key);
  if (it != prefixes_.end()) return it->second;
  std::string uri(kNameRoom, '\0');
  auto fn = c.pi.callback<FnTypeText>(vinfo::kNamespaceUri);
  int32_t n = fn ? fn(c.dh(), type, uri.data(), int32_t(uri.size())) : -1;
  uri.resize(n > 0 ? size_t(n) : 0);
  std::string encoded;
  if (!uri.empty())
    for (const auto& [name, p] : namespaces(c, card))
      if (name == uri) {
        if (p) encoded = encodeUtf8(*p);
        break;
      }
  return prefixes_.emplace(key, std::move(encoded)).first->second;
}

// The root element's namespace declarations, whole (never cut).
const std::string& OutputMarkup::declarations(Call& c, uint16_t card) {
  QrixXMLTranscoder* t = tc();
  decls_.clear();
  for (const auto& [name, p] : namespaces(c, card)) {
    std::string pre = p.value_or("");
    decls_ += t->getSpecialChars(kBlank);
    if (pre.empty()) decls_ += t->getSpecialChars(kXmlns);
    else if (pre != "xmlns") decls_ += t->getSpecialChars(kXmlns) + t->getSpecialChars(kColon);
    decls_ += encodeUtf8(pre);
    decls_ += t->getSpecialChars(kEqQuote);
    decls_ += encodeUtf8(name);
    decls_ += t->getSpecialChars(kQuote);
  }
  return decls_;
}

// Choice groups with substitution groups, and types that are abstract or an
// xsi type but not both, have no tags of their own.
bool OutputMarkup::tagAllowed(Call& c, uint16_t type) {
  if (bridge_->IsTypeAChoiceGroup(c.dh(), type) && bridge_->HasSubstitutionGroups(c.dh(), type)) return false;
  return (bridge_->IsAbstract(c.dh(), type) != 0) == (bridge_->IsXsiType(c.dh(), type) != 0);
}

std::string OutputMarkup::startTag(Call& c, uint16_t type, bool withDecls) {
  QrixXMLTranscoder* t = tc();
  std::string m;
  if (lastKind_ == 3 || lastKind_ == 10 || lastKind_ == 26) {
    m += t->getSpecialChars(kNewline);
    lastKind_ = -1;
  }
  const std::string& name = t->GetElementName(c.vi(), c.dh(), type);
  if (name.empty()) return m;
  bool prefixed = importerKind_ != 2 && bridge_->GetFormDefault(c.vi(), c.dh(), type) != 0;
  const std::string& pre = prefixed ? prefix(c, uint16_t(card_), type) : std::string();
  m += t->getSpecialChars(kLt);
  if (!pre.empty()) m += pre + t->getSpecialChars(kColon);
  m += name;
  if (withDecls && !rootDeclsWritten_) {
    rootDeclsWritten_ = true;
    const std::string& d = declarations(c, uint16_t(card_));
    m += d;
    if (!d.empty()) {
      RootDecl r;
      r.decls = d.substr(0, 5120);
      r.typeIndex = type;
      r.length = uint32_t(r.decls.size());
      r.cardNumber = uint32_t(card_);
      rootDecls_.push_back(std::move(r));
    }
  }
  m += t->getSpecialChars(kGt);
  lastKind_ = 3;
  return m;
}

std::string OutputMarkup::endTag(Call& c, uint16_t type, uint16_t card) {
  QrixXMLTranscoder* t = tc();
  const std::string& name = t->GetElementName(c.vi(), c.dh(), type);
  if (name.empty()) return {};
  bool prefixed = importerKind_ != 2 && bridge_->GetFormDefault(c.vi(), c.dh(), type) != 0;
  const std::string& pre = prefixed ? prefix(c, card, type) : std::string();
  std::string m = t->getSpecialChars(kLtSlash);
  if (!pre.empty()) m += pre + t->getSpecialChars(kColon);
  return m + name + t->getSpecialChars(kGt);
}

// Escapes the item's data character by character in the output encoding:
// characters other than those written as references are copied as their
// own bytes, so multi-byte data (UTF-16, Shift-JIS) is never split. Data
// with nothing to escape leaves the data-out length unchanged. Data that is
// not whole characters of the card's encoding, or holds a character XML 1.0
// cannot carry (control characters other than TAB, LF and CR, a lone
// surrogate, U+FFFE, U+FFFF), fails the item with the reason. False when
// the escaped data does not fit the engine's data-out buffer.
bool OutputMarkup::escape(Call& c, bool attribute) {
  char* dst = c.buf(outrec::kDataOut);
  uint32_t* dstLen = c.len(outrec::kDataOutLen);
  const char* src = peek<const char*>(c.out, outrec::kDataIn);
  uint32_t* srcLen = c.len(outrec::kDataInLen);
  if (!dst || !dstLen || !src || !srcLen || *srcLen == 0) return true;
  QrixXMLTranscoder* t = tc();
  std::u16string chars;
  std::vector<uint32_t> sizes;
  bool sized = false;
  try {
    sized = t->decodeSized(reinterpret_cast<const uint8_t*>(src), *srcLen, chars, sizes);
  } catch (const xercesc::XMLException&) {
  }
  if (!sized || !wholeCharacters(src, *srcLen))
    throw QrixXMLException("XML output: the data of type " + std::to_string(c.type) +
                               " is not whole characters of the card's encoding " + encoding_,
                           -1);
  const int escapable = attribute ? 8 : kEscapedEverywhere;
  auto special = [escapable](char16_t ch) -> int {
    for (int i = 0; i < escapable; ++i)
      if (ch == char16_t(kEscapable[i])) return i;
    return -1;
  };
  bool any = false;
  for (size_t i = 0, w = 1; i < chars.size(); i += w) {
    if (!xmlCharacter(chars, i, w)) {
      char u[16];
      std::snprintf(u, sizeof u, "U+%04X", unsigned(chars[i]));
      throw QrixXMLException("XML output: the data of type " + std::to_string(c.type) + " holds " + u +
                                 ", a character XML 1.0 cannot carry, so no reader would take the card",
                             -1);
    }
    any = any || special(chars[i]) >= 0;
  }
  if (!any) return true;
  std::string out;
  size_t ofs = 0, runStart = 0;
  for (size_t i = 0; i < chars.size(); ++i) {
    int k = special(chars[i]);
    if (k >= 0) {
      if (refs_[k].empty()) refs_[k] = charRef(kRefs[k]);
      out.append(src + runStart, ofs - runStart);
      out += refs_[k];
      runStart = ofs + sizes[i];
    }
    ofs += sizes[i];
  }
  out.append(src + runStart, *srcLen - runStart);
  uint32_t cap = peek<uint32_t>(c.out, outrec::kDataOutCap);
  if (out.size() > cap || *dstLen > cap - out.size()) return false;
  std::memcpy(dst + *dstLen, out.data(), out.size());
  *dstLen += uint32_t(out.size());
  return true;
}

void OutputMarkup::ConverterCloser::operator()(UConverter* c) const { ucnv_close(c); }

bool OutputMarkup::wholeCharacters(const char* data, size_t n) {
  if (checkedName_ != encoding_ || !checker_) {
    checkedName_ = encoding_;
    UErrorCode status = U_ZERO_ERROR;
    checker_.reset(ucnv_open(encoding_.c_str(), &status));
    if (U_FAILURE(status)) checker_.reset();
    if (!checker_) return true;
    ucnv_setToUCallBack(checker_.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  }
  ucnv_resetToUnicode(checker_.get());
  UChar buf[512];
  const char* in = data;
  const char* const end = data + n;
  for (;;) {
    UChar* out = buf;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_toUnicode(checker_.get(), &out, buf + 512, &in, end, nullptr, true, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) continue;
    return U_SUCCESS(status);
  }
}

// The character-set code of a type: its own, the map's default for 0, or
// for a group the first non-zero code among its components.
uint16_t OutputMarkup::FindCharSet(Call& c, uint16_t type, int depth) {
  void* ms = c.pi.mapSet();
  const char* types = ms ? peek<const char*>(ms, mset::kTypes) : nullptr;
  if (!types || depth > 64) return 0;
  const char* rec = types + size_t(type) * trec::kSize;
  uint8_t flags = peek<uint8_t>(rec, trec::kOutFlags);
  if (flags & 0x80) return 0;
  if (!(flags & 0x04)) {
    uint8_t code = peek<uint8_t>(rec, trec::kCharset);
    return code ? code : peek<uint8_t>(ms, mset::kDefaultCharset);
  }
  const char* comps = peek<const char*>(c.is(), iset::kComponents);
  uint16_t first = peek<uint16_t>(rec, trec::kFirstComponent), count = peek<uint16_t>(rec, trec::kComponentCount);
  for (uint16_t i = 0; comps && i < count; ++i) {
    uint16_t ct = peek<uint16_t>(comps + size_t(first + i) * comp::kSize, comp::kType);
    if (ct == type) continue;
    if (uint16_t code = FindCharSet(c, ct, depth + 1)) return code;
  }
  return 0;
}

int OutputMarkup::HandleGroupStart(EXITPARAM* record) {
  Call c(record);
  prologue(c, true);
  c.role = bridge_->GetTypeDocumentType(c.vi(), c.dh(), c.type);
  if (uint32_t* e = c.len(outrec::kEndLen)) *e = 0;
  switch (c.role) {
    case kDocument:
      if (rootDeclsWritten_ || xmlDeclSeen_ || tc() != bridge_->GetTranscoder("UTF-8")) {
        // The card's previous document stopped part-way (an entry failed):
        // this one starts again in UTF-8 with its root's declarations.
        rootDeclsWritten_ = xmlDeclSeen_ = false;
        encoding_ = "UTF-8";
        switchTo(bridge_->GetTranscoder("UTF-8"), c);
      }
      lastKind_ = -1;
      importerKind_ = bridge_->GetTypeImporterType(c.dh(), c.type);
      return c.start("") ? 0 : c.fail("markup");
    case kElement: {
      std::string m = tagAllowed(c, c.type) ? startTag(c, c.type, true) : std::string();
      return c.start(m) ? 0 : c.fail("start tag");
    }
    case kAttribute:
      lastKind_ = 30;
      inAttribute_ = true;
      return c.start("") ? 0 : c.fail("markup");
    case kAttributeList: {
      // Step the engine's output back over the ">" that closed the element's
      // start tag: the attributes overwrite it and the list's end writes it.
      // Only when that tag was just written, and by the bytes ">" takes in
      // the output encoding (two in UTF-16).
      if (lastKind_ != 3) return c.start("") ? 0 : c.fail("markup");
      int32_t back = int32_t(tc()->getSpecialCharLength(kGt));
      char* is = static_cast<char*>(c.is());
      char* cell = peek<char*>(is, iset::kCounterChain);
      char* entry = cell ? peek<char*>(cell, 0) : nullptr;
      if (entry) {
        while (entry && peek<int32_t>(entry, 16) == 0) entry = peek<char*>(entry, 0);
        if (entry) {
          poke<int32_t>(entry, 16, peek<int32_t>(entry, 16) - back);
          poke<int32_t>(entry, 8, peek<int32_t>(entry, 8) - back);
        }
      } else {
        int32_t ix = peek<int32_t>(is, iset::kOutputIndex) - back;
        poke<int32_t>(is, iset::kOutputIndex, ix);
        poke<int32_t>(is, iset::kOutputIndexB, ix);
        poke<int32_t>(is, iset::kOutputIndexC, ix);
      }
      return c.start("") ? 0 : c.fail("markup");
    }
    case kXmlDecl:
    case kProlog: {
      std::string name = FindOutputEncoding(FindCharSet(c, c.type));
      if (!name.empty()) {
        encoding_ = name;
        QrixXMLTranscoder* t = bridge_->GetTranscoder(name.c_str());
        if (t && t != tc()) switchTo(t, c);
      }
      lastKind_ = -1;
      xmlDeclSeen_ = true;
      return c.start(encodeUtf8("<?xml")) ? 0 : c.fail("XML declaration");
    }
    default:
      return c.start("") ? 0 : c.fail("markup");
  }
}

int OutputMarkup::HandleItemData(EXITPARAM* record) {
  Call c(record);
  prologue(c, false);
  c.role = bridge_->GetTypeDocumentType(c.vi(), c.dh(), c.type);
  QrixXMLTranscoder* t = tc();
  std::string start, end;
  bool escaped = true;
  switch (c.role) {
    case kElement: {
      start = startTag(c, c.type, false);
      if (!t->GetElementName(c.vi(), c.dh(), c.type).empty()) {
        escaped = escape(c, false);
        end = endTag(c, c.type, uint16_t(card_));
      }
      end += t->getSpecialChars(kNewline);
      lastKind_ = -1;
      break;
    }
    case kAttribute: {
      const std::string& name = t->GetElementName(c.vi(), c.dh(), c.type);
      const char* data = peek<const char*>(c.out, outrec::kDataIn);
      uint32_t* n = c.len(outrec::kDataInLen);
      if (xmlDeclSeen_ && name == encodeUtf8("encoding") && data && n) {
        uint16_t code = FindCharSet(c, c.type);
        if (isDoubleByteCode(code)) {
          QrixXMLTranscoder* from = bridge_->GetTranscoder(FindOutputEncoding(code).c_str());
          std::u16string w = from ? from->decode(reinterpret_cast<const uint8_t*>(data), *n) : std::u16string();
          encoding_ = CoreEngineXSDHandler::transcodeDataToUtf8(reinterpret_cast<const XMLCh*>(w.data()), w.size());
        } else {
          encoding_.assign(data, *n);
        }
      }
      if (!name.empty()) {
        bool prefixed = importerKind_ != 2 && bridge_->GetFormDefault(c.vi(), c.dh(), c.type) != 0;
        const std::string& pre = prefixed ? prefix(c, uint16_t(card_), c.type) : std::string();
        start = t->getSpecialChars(kBlank);
        if (!pre.empty()) start += pre + t->getSpecialChars(kColon);
        start += name + t->getSpecialChars(kEqQuote);
        end = t->getSpecialChars(kQuote);
      }
      escaped = escape(c, true);
      break;
    }
    case kPcdata:
    case kSimpleContent:
    case kPcdata2:
      escaped = escape(c, inAttribute_);
      lastKind_ = -1;
      break;
    case kContent:
      if (lastKind_ == 30) {
        start = t->getSpecialChars(kBlank);
        end = t->getSpecialChars(kEqQuote);
        lastKind_ = 31;
      } else if (lastKind_ == 31) {
        end = t->getSpecialChars(kQuote);
        lastKind_ = -1;
      }
      break;
    default:
      break;
  }
  if (!escaped) return c.fail("escaped data");
  if (!c.start(start)) return c.fail("start markup");
  if (!c.end(end)) return c.fail("end markup");
  return 0;
}

int OutputMarkup::HandleGroupEnd(EXITPARAM* record) {
  Call c(record);
  c.role = bridge_->GetTypeDocumentType(c.vi(), c.dh(), c.type);
  QrixXMLTranscoder* t = tc();
  if (uint32_t* s = c.len(outrec::kStartLen)) *s = 0;
  std::string end;
  QrixXMLTranscoder* next = nullptr;
  switch (c.role) {
    case kDocument:
      // The next card (also the same card in the instance's next run)
      // starts again in UTF-8 and its root declares its namespaces again.
      rootDeclsWritten_ = false;
      documentEnded_ = true;
      break;
    case kElement:
      if (tagAllowed(c, c.type)) {
        end = endTag(c, c.type, uint16_t(card_));
        lastKind_ = -1;
      }
      end += t->getSpecialChars(kNewline);
      break;
    case kAttributeList:
      end = t->getSpecialChars(kGt);
      lastKind_ = 10;
      break;
    case kAttribute:
      inAttribute_ = false;
      break;
    case kXmlDecl:
    case kProlog:
      xmlDeclSeen_ = false;
      end = t->getSpecialChars(kQGt);
      // Everything after "?>" is in the encoding the declaration names,
      // the line end too: a reader takes that encoding up right after the
      // declaration, and a one-byte "\n" would put a UTF-16 body out of step.
      next = bridge_->GetTranscoder(encoding_.c_str());
      end += (next ? next : t)->getSpecialChars(kNewline);
      break;
    default:
      break;
  }
  if (!c.end(end)) return c.fail("end markup");
  if (next) switchTo(next, c);
  return 0;
}

const OutputMarkup::RootDecl* OutputMarkup::GetGlobalDecl(uint32_t typeIndex, uint32_t cardNumber) const {
  for (const auto& r : rootDecls_)
    if (r.typeIndex == typeIndex && r.cardNumber == cardNumber) return &r;
  return nullptr;
}

int OutputMarkup::GetXmlSyntax(EXITPARAM* record) {
  Call c(record);
  c.role = bridge_->GetTypeDocumentType(c.vi(), c.dh(), c.type);
  QrixXMLTranscoder* t = tc();
  std::string start, end;
  switch (c.role) {
    case kElement: {
      // The card whose prefixes apply: the one the engine's record names,
      // else the current output card.
      uint16_t card = uint16_t(card_ < 0 ? 0 : card_);
      if (const char* rec = peek<const char*>(c.is(), iset::kSyntaxRecord))
        if (peek<uint8_t>(rec, crec::kInputFlags) & 0x20)
          card = uint16_t(peek<uint8_t>(rec, crec::kCardOffset) + peek<uint16_t>(c.is(), iset::kCardCounterA));
      const std::string& name = t->GetElementName(c.vi(), c.dh(), c.type);
      if (!name.empty()) {
        bool prefixed = importerKind_ != 2 && bridge_->GetFormDefault(c.vi(), c.dh(), c.type) != 0;
        const std::string& pre = prefixed ? prefix(c, card, c.type) : std::string();
        start = t->getSpecialChars(kLt);
        if (!pre.empty()) start += pre + t->getSpecialChars(kColon);
        start += name + t->getSpecialChars(kGt);
        // An element the input wrote as an empty-element tag (found by its
        // start offset there) ends in two bytes, "/>".
        const uint32_t* from = c.len(outrec::kDataInLen);
        if (from && input_ && input_->IsElementHasEmptyTag(c.type, *from)) {
          if (!c.start(start)) return c.fail("start markup");
          if (uint32_t* e = c.len(outrec::kEndLen)) *e = 2;
          return 0;
        }
        end = endTag(c, c.type, card);
      }
      break;
    }
    case kAttribute: {
      const std::string& name = t->GetElementName(c.vi(), c.dh(), c.type);
      if (!name.empty()) {
        start = name + t->getSpecialChars(kEqQuote);
        end = t->getSpecialChars(kQuote);
      }
      break;
    }
    case kXmlDecl:
    case kProlog:
      if (uint32_t* s = c.len(outrec::kStartLen)) *s = 5;
      if (uint32_t* e = c.len(outrec::kEndLen)) *e = 2;
      return 0;
    default:
      break;
  }
  if (!c.start(start)) return c.fail("start markup");
  if (!c.end(end)) return c.fail("end markup");
  return 0;
}

}  // namespace xmlcard
