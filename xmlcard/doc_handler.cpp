// Document handler: parse events and their byte extents. See doc_handler.h.
#include "doc_handler.h"

#include "offset_encodings.h"

#include "output_markup.h"

#include <cstring>

#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUniDefs.hpp>

#include "bridge.h"
#include "card.h"
#include "exitparam_text.h"
#include "exception.h"
#include "offset_encodings.h"
#include "parse_driver.h"
#include "sysio/peer_reader.h"
#include "run_log.h"
#include "sax_parser.h"
#include "transcoder.h"
#include "types/data_objects.h"
#include "types/object_reporter.h"
#include "verification_handler.h"
#include "xml_text.h"

namespace xmlcard {

using namespace xercesc;

namespace {

bool allWhiteSpace(const XMLCh* s, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (s[i] != 0x20 && s[i] != 0x09 && s[i] != 0x0A && s[i] != 0x0D) return false;
  return true;
}

}  // namespace

QrixXMLDocHandlerImpl::QrixXMLDocHandlerImpl(void* mapSet, CoreEngineXSDHandler* bridge)
    : mapSet_(mapSet),
      bridge_(bridge),
      verifier_(std::make_unique<QrixXMLVerificationHandler>(this)),
      transcoder_(std::make_unique<QrixXMLTranscoder>(bridge, "UTF-8")),
      objects_(std::make_unique<ObjectReporter>(*this)) {}

QrixXMLDocHandlerImpl::~QrixXMLDocHandlerImpl() = default;

void QrixXMLDocHandlerImpl::emit(const ParseEvent& e) {
  objects_->onEvent(e);
  if (sink_) sink_->onEvent(*this, e);
}

int QrixXMLDocHandlerImpl::recoverableLevel() const { return objects_->recoverableLevel(); }

bool QrixXMLDocHandlerImpl::IsElementHasEmptyTag(uint32_t typeIndex, uint32_t offset) const {
  return objects_->IsElementHasEmptyTag(typeIndex, offset);
}

const std::u16string* QrixXMLDocHandlerImpl::schemaInstancePrefix() const { return objects_->xsiPrefix(); }

void QrixXMLDocHandlerImpl::AddInputNameSpace(const XMLCh* uri, const XMLCh* prefix) {
  if (!uri || !*uri) return;
  for (const auto& p : inputNs_)
    if (p.first == uri) return;
  inputNs_.emplace_back(uri, prefix ? prefix : u"");
}

void QrixXMLDocHandlerImpl::chargeExpansion(uint64_t n) {
  if (expansion_.add(n, cardBytes_)) return;
  const std::string text = expansion_.overProcess() ? ProcessBudget::refusal(expansion_.processLimit())
                                                    : ExpansionBudget::refusal(cardBytes_);
  verifier_->push(QrixXMLException(text.c_str(), -1));
  throw QrixXMLException(text.c_str(), -1);
}

// Attribute values arrive expanded. Whatever they hold beyond the bytes of
// the tag itself (all of it for a tag inside an entity) came from entity
// references or from defaults of the grammar, which are copied per element
// just the same.
void QrixXMLDocHandlerImpl::chargeAttributeExpansion(const RefVectorOf<XMLAttr>& attrs, XMLSize_t count,
                                                     uint32_t o) {
  uint64_t chars = 0;
  for (XMLSize_t i = 0; i < count; ++i) chars += XMLString::stringLen(attrs.elementAt(i)->getValue());
  if (chars == 0) return;
  const uint64_t written = entityDepth_ > 0 || o < lastEnd_ ? 0 : (o - lastEnd_) / charSize_;
  if (chars > written) chargeExpansion(chars - written);
}

void QrixXMLDocHandlerImpl::refuseUnfollowedEncoding(const XMLCh* encoding) {
  const std::string text = unfollowedEncodingReason(encoding ? toLocal(encoding) : "", charSize_);
  if (text.empty()) return;
  refuseCard(text);
  throw QrixXMLException(text, -1);
}

void QrixXMLDocHandlerImpl::refuseCard(const std::string& text) { verifier_->push(QrixXMLException(text, -1)); }

void QrixXMLDocHandlerImpl::checkHostStop() {
  const sysio::StopSignal stop = sysio::HostStop();
  if (!stop.stopping || !stop.stopping()) return;
  const std::string text = "The server is stopping: the card's parse was ended before the card's end";
  refuseCard(text);
  throw QrixXMLException(text, -1);
}

void QrixXMLDocHandlerImpl::checkDepth() {
  if (emptyStack_.size() < maxDepth_) return;
  const std::string text = "The card's elements nest deeper than " + std::to_string(maxDepth_) + " levels (" +
                           kMaxDepthVariable +
                           "): the parser's time grows with the square of the depth, so the card is refused";
  refuseCard(text);
  throw QrixXMLException(text, -1);
}

void QrixXMLDocHandlerImpl::abortByUser() {
  verifier_->pushOwnError(-12, nullptr, nullptr, nullptr, getCurrentOffset());
  throw QrixXMLException("User Abort", -12);
}

OutputMarkup& QrixXMLDocHandlerImpl::output() {
  if (!output_) {
    output_ = std::make_unique<OutputMarkup>(bridge_, this);
    output_->setInputSide(this);
  }
  return *output_;
}

void QrixXMLDocHandlerImpl::DestroyDocument() {
  attrOfs_ = {};
  emptyStack_ = {};
  tok_ = RawTokenizer{};
}

void QrixXMLDocHandlerImpl::BuildDocument(EXITPARAM* record) {
  BuildDocument();
  if (record) reset(record->lpInternal);
}

void QrixXMLDocHandlerImpl::reset(void* parserInfo) { pinfo_ = parserInfo; }

void QrixXMLDocHandlerImpl::BuildDocument() {
  pos_ = Positions{};
  attrOfs_.clear();
  tok_ = RawTokenizer{};
  documentEnded_ = xmlDeclSeen_ = elementError_ = bomCounted_ = docTypePending_ = false;
  textRunOpen_ = rootEnded_ = grammarSeen_ = stoppedAfterRoot_ = false;
  lastEnd_ = rootEnd_ = 0;
  entityDepth_ = 0;
  expansion_.reset();
  cardBytes_ = 0;
  refStart_ = refEnd_ = textEndRaw_ = 0;
  insAt_ = UINT32_MAX;
  insWithinOwn_ = false;
  insLen_ = insChars_ = insLine_ = insColumn_ = 0;
  readEncoding_.clear();
  emptyStack_.clear();
  charSize_ = 1;
  maxDepth_ = size_t(sysio::Setting(kMaxDepthVariable, int64_t(kMaxElementDepth)));
}

void QrixXMLDocHandlerImpl::validateXMLInput(EXITPARAM* record) {
  BuildDocument();
  if (record && record->lpInternal) {
    ParserInfo pi(record->lpInternal);
    importerKind_ = pi.kind() == xparser::kKindSchema ? 1 : 2;
    if (instance_) namespacesResolved_ = !InstanceView(instance_).verificationOff();
    baseOffset_ = pi.baseOffset();
    hasBaseOffset_ = baseOffset_ != 0;
    // Size the input: from the engine's position to its end; a position at
    // the very end means the card is read from its base offset.
    auto tell = pi.callback<FnTell>(vinfo::kTell);
    auto seek = pi.callback<FnSeek>(vinfo::kSeek);
    if (tell && seek) {
      int32_t here = tell(pi.dataHandle());
      int32_t end = seek(pi.dataHandle(), 0, 2);
      inputSize_ = uint32_t(end);
      if (end != 0 && end == here) {
        seek(pi.dataHandle(), int32_t(baseOffset_), 0);
      } else {
        seek(pi.dataHandle(), here, 0);
        inputSize_ = uint32_t(end - here);
      }
    }
    if (instance_ && bridge_) card_ = bridge_->GetCurrentCard(instance_);
  }
  QrixXMLDocHandlerHelper::parse(record, this);
}

void QrixXMLDocHandlerImpl::readerWillRead(QrixSAXParser* p, EXITPARAM* record) {
  (void)record;
  if (instance_ && InstanceView(instance_).runLogWanted()) {
    logger_ = std::make_unique<QrixXMLLogger>(instance_, "UTF-8", baseOffset_, inputSize_, true);
    runLogOpen_ = true;
  }
  p->installAdvDocHandler(this);
  p->setValidationConstraintFatal(true);
  if (logger_) logger_->logComment("s", "Building the Object Model....");
  model_ = nullptr;
  if (card_ && pinfo_) {
    ParserInfo pi(pinfo_);
    model_ = card_->GetObjectModel(*objects_, pi.rootType(), pi.cardIndex());
  }
  if (logger_) logger_->logComment("s", "Parsing the internal buffer....");
  verifier_->readerWillRead(p, record);
}

void QrixXMLDocHandlerImpl::readerDidRead(QrixSAXParser* p, EXITPARAM* record) {
  verifier_->readerDidRead(p, record);
  if (logger_) {
    const std::string message = ExitParamMessageText(*record);
    logger_->log("sts", "\n<StatusMessage>", message.c_str(), "</StatusMessage>");
    logger_->log("s", "\n<DetailedStatusMessage>\n");
    if (record->dwFromLen && record->lpDataFromApp) {
      const std::string trace(static_cast<const char*>(record->lpDataFromApp), record->dwFromLen);
      logger_->log("t", trace.c_str());
    }
    logger_->log("s", "</DetailedStatusMessage>");
    logger_->log("sis", "\n<ReturnCode>", record->nReturn, "</ReturnCode>");
  }
  if (instance_) {
    InstanceView iv(instance_);
    if (verifier_->hadError()) iv.rejectCard();
    if (iv.cardStatus() == 0 && documentEnded_) {
      if (char* in = iv.inputRecord()) poke<uint8_t>(in, crec::kInputFlags, peek<uint8_t>(in, crec::kInputFlags) | 8);
    }
  }
  logger_.reset();
}

void QrixXMLDocHandlerImpl::flushLogger() {
  if (!runLogOpen_ || !instance_) return;
  QrixXMLLogger closing(instance_, "UTF-8", baseOffset_, inputSize_, false);
  closing.flushEndLog();
}

uint32_t QrixXMLDocHandlerImpl::here() const { return parser ? parser->srcOffset() : 0; }

uint32_t QrixXMLDocHandlerImpl::getCurrentOffset() const { return out(here()); }

const uint8_t* QrixXMLDocHandlerImpl::cardBytes(uint32_t from, uint32_t to) const {
  if (to < from || from < baseOffset_) return nullptr;
  uint32_t src = from - baseOffset_;
  // Past a DOCTYPE the layer inserted, the parser read its bytes too.
  if (insAt_ != UINT32_MAX && src >= insAt_) src += insLen_;
  return tok_.heldAt(src, to - from);
}

uint32_t QrixXMLDocHandlerImpl::unshift(uint32_t t) const {
  if (insAt_ == UINT32_MAX || t <= insAt_) return t;
  return t >= insAt_ + insLen_ ? t - insLen_ : insAt_;
}

void QrixXMLDocHandlerImpl::supplyDocType(uint32_t at, uint32_t bytes, uint32_t chars, uint32_t line, uint32_t column,
                                          bool withinOwn) {
  insWithinOwn_ = withinOwn;
  insAt_ = at;
  insLen_ = bytes;
  insChars_ = chars;
  insLine_ = line;
  insColumn_ = column;
}

void QrixXMLDocHandlerImpl::mapLocation(uint64_t line, uint64_t& column) const {
  if (insAt_ == UINT32_MAX || line != insLine_ || column <= insColumn_) return;
  column = column >= uint64_t(insColumn_) + insChars_ ? column - insChars_ : insColumn_;
}

void QrixXMLDocHandlerImpl::markEnd(uint32_t o) {
  if (entityDepth_ != 0) return;
  lastEnd_ = o;
  // Nothing before a finished construct is read again, except a pending
  // DOCTYPE's bytes.
  if (!docTypePending_) tok_.discardBefore(o);
}

// The scanner validates with scheme "always", and with "auto" once the
// document brought a grammar (a DOCTYPE, or schema hints on the root).
bool QrixXMLDocHandlerImpl::validating() const {
  if (!parser) return false;
  switch (parser->getValidationScheme()) {
    case SAXParser::Val_Always: return true;
    case SAXParser::Val_Never: return false;
    default: return grammarSeen_;
  }
}

void QrixXMLDocHandlerImpl::bytesArrived(size_t n) {
  cardBytes_ += n;
  if (tok_.sniffed()) return;
  tok_.sniff();
  if (tok_.sniffed() && !bomCounted_) {
    // The reader never counts a byte-order mark: the base offset does.
    bomCounted_ = true;
    baseOffset_ += tok_.bomLength();
    charSize_ = tok_.width();
  }
}

void QrixXMLDocHandlerImpl::startDocument() {
  uint32_t o = here();
  pos_.documentStart = out(o);
  pos_.prologEnd = pos_.documentStart;
  lastEnd_ = o;
  if (logger_) logger_->logComment("s", "Start of document");
  objects_->beginDocument(model_);
  extents_ = model_ != nullptr || sink_ != nullptr;
  ParseEvent e{ParseEvent::StartDocument};
  emit(e);
}

void QrixXMLDocHandlerImpl::XMLDecl(const XMLCh* const versionStr, const XMLCh* const encodingStr,
                                    const XMLCh* const standaloneStr, const XMLCh* const autoEncodingStr) {
  uint32_t o = here();
  xmlDeclSeen_ = true;
  pos_.declEnd = out(o);
  pos_.prologEnd = baseOffset_ + 5 * charSize_;
  // The position of the last '?' of the declaration.
  if (o >= 2 * charSize_ && tok_.unitIs(o - 2 * charSize_, '?')) pos_.declEnd = out(o - 2 * charSize_);
  if (logger_ && autoEncodingStr) {
    logger_->logComment("ssss", "Input document encoding=", "\"", toLocal(autoEncodingStr).c_str(), "\"");
  }
  // The card is refused by the name it declares. Text runs go back into the
  // encoding the parser reads the card in: for a one-byte form the parser's
  // last argument, which is the declared name unless that contradicts the
  // bytes ("UTF-16" declared over UTF-8 bytes is read as UTF-8); else the
  // form the bytes have, byte order included (a declared "UTF-16" does not
  // say it, and the parser's name for the form read may not either).
  const bool declared = encodingStr && *encodingStr;
  refuseUnfollowedEncoding(declared ? encodingStr : autoEncodingStr);
  if (charSize_ == 1) {
    const XMLCh* read = autoEncodingStr && *autoEncodingStr ? autoEncodingStr : encodingStr;
    if (read && *read) readEncoding_ = toLocal(read);
    objects_->setInputEncoding(read);
  }
  // The pseudo-attributes with the extents of their values.
  std::vector<DeclAttribute> attrs;
  const std::pair<const char*, const XMLCh*> named[3] = {
      {"version", versionStr}, {"encoding", encodingStr}, {"standalone", standaloneStr}};
  for (const auto& [name, value] : named) {
    if (!value || !*value) continue;
    DeclAttribute a;
    a.name = XmlChars(name).get();
    a.value = value;
    uint32_t open = 0, close = 0;
    if (declValue(name, o, open, close)) {
      a.valueOfs = out(open + charSize_);
      a.valueEndOfs = out(close);
    }
    attrs.push_back(std::move(a));
  }
  markEnd(o);
  ParseEvent e{ParseEvent::XmlDecl};
  e.declAttributes = &attrs;
  emit(e);
}

// The quotes around the value of pseudo-attribute `name` in the declaration
// that ends at `end`.
bool QrixXMLDocHandlerImpl::declValue(const char* name, uint32_t end, uint32_t& open, uint32_t& close) const {
  const uint32_t W = charSize_;
  const uint32_t n = uint32_t(std::strlen(name)) * W;
  for (uint32_t p = 0; p + n < end; p += W) {
    if (!tok_.textAt(p, name)) continue;
    uint32_t q = p + n;
    while (q < end && (tok_.unitIs(q, ' ') || tok_.unitIs(q, '\t') || tok_.unitIs(q, '\r') || tok_.unitIs(q, '\n'))) q += W;
    if (q >= end || !tok_.unitIs(q, '=')) continue;
    q += W;
    while (q < end && (tok_.unitIs(q, ' ') || tok_.unitIs(q, '\t') || tok_.unitIs(q, '\r') || tok_.unitIs(q, '\n'))) q += W;
    const char quote = tok_.unitIs(q, '"') ? '"' : tok_.unitIs(q, '\'') ? '\'' : 0;
    if (!quote) continue;
    for (uint32_t c = q + W; c < end; c += W)
      if (tok_.unitIs(c, quote)) {
        open = q;
        close = c;
        return true;
      }
    return false;
  }
  return false;
}

void QrixXMLDocHandlerImpl::docTypeSeen() {
  grammarSeen_ = true;
  if (insAt_ != UINT32_MAX && !insWithinOwn_) return;  // the layer's own declaration has no extent
  docTypePending_ = true;
  tryDocType();
}

// The DOCTYPE extent needs its closing '>' among the bytes read so far; when
// the internal subset is not all in yet, the next event tries again.
void QrixXMLDocHandlerImpl::lexPendingDocType() {
  auto dt = tok_.docTypeFrom(lastEnd_);
  if (!dt) {
    // Give up once the content has begun: the declaration was not ours.
    return;
  }
  docTypePending_ = false;
  lastEnd_ = dt->end;
  if (!dt->hasIdOrSubset) return;
  ParseEvent e{ParseEvent::DocType};
  e.docTypeStart = unshift(dt->start);
  e.docTypeEnd = unshift(dt->end);
  emit(e);
}

void QrixXMLDocHandlerImpl::docComment(const XMLCh* const comment) {
  tryDocType();
  objects_->comment(comment);
  textRunOpen_ = false;
  markEnd(here());
}

void QrixXMLDocHandlerImpl::docPI(const XMLCh* const target, const XMLCh* const data) {
  tryDocType();
  objects_->processingInstruction(target, data);
  textRunOpen_ = false;
  markEnd(here());
}

void QrixXMLDocHandlerImpl::startElement(const XMLElementDecl& elemDecl, const unsigned int uriId,
                                         const XMLCh* const prefix, const RefVectorOf<XMLAttr>& attrList,
                                         const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) {
  tryDocType();
  checkUserAbort();
  checkDepth();
  textRunOpen_ = false;
  const uint32_t o = here();
  const uint32_t W = charSize_;
  chargeAttributeExpansion(attrList, attrCount, o);
  bool empty = isEmpty;
  // The root's tag is read in any case: its attributes may name a grammar.
  const bool readTag = extents_ || isRoot;
  if (readTag) attrOfs_.assign(attrCount, AttributeOffsets{});
  else attrOfs_.clear();
  if (!readTag) {
    // Nothing reads the tag's extents.
  } else if (entityDepth_ > 0) {
    // Inside an entity's replacement text: the reference's extent stands in.
    pos_.tagStart = pos_.nameEnd = pos_.tagClose = out(refStart_);
    pos_.tagContentStart = out(refEnd_);
  } else if (tok_.startTagBefore(o, tag_)) {
    const auto* tag = &tag_;
    empty = empty || tag->empty;
    const bool raw = !tag->attributes.empty();
    pos_.tagStart = out(tag->lt);
    pos_.nameEnd = out(tag->nameEnd + (raw ? W : 0));
    pos_.tagClose = raw ? out(o - W) : pos_.nameEnd;
    pos_.tagContentStart = out(o);
    if (tag->empty) pos_.tagContentStart = pos_.tagClose = out(o - 2 * W);
    // The parser lists the attributes written in the tag first, in their
    // order, then those the grammar supplied; the names confirm each pairing.
    size_t next = 0;
    for (XMLSize_t i = 0; i < attrCount; ++i) {
      const XMLAttr* a = attrList.elementAt(i);
      if (isRoot && a->getURIId() != 0 && XMLString::equals(a->getName(), u"schemaLocation")) grammarSeen_ = true;
      if (isRoot && XMLString::equals(a->getName(), u"noNamespaceSchemaLocation")) grammarSeen_ = true;
      if (!a->getSpecified() || tag->attributes.empty()) continue;
      const char16_t* qn = a->getQName();
      size_t r = next < tag->attributes.size() ? next : 0;
      if (!tok_.nameIs(tag->attributes[r], qn)) {
        for (r = 0; r < tag->attributes.size() && !tok_.nameIs(tag->attributes[r], qn); ++r) {}
        if (r == tag->attributes.size()) continue;
      }
      next = r + 1;
      const auto& ra = tag->attributes[r];
      attrOfs_[i] = {out(ra.nameStart + W), out(ra.valueClose + W), out(ra.valueOpen + W), out(ra.valueClose),
                     out(ra.nameStart),     out(ra.nameEnd)};
    }
  }
  pos_.hasAttributes = attrCount > 0 ? 1 : 0;
  markEnd(o);
  emptyStack_.push_back(empty ? 1 : 0);
  if (!extents_) {
    // No type tree and no sink: nothing takes the event.
    if (isEmpty) endElementAt(elemDecl, uriId, prefix, isRoot, true, o);
    return;
  }
  ParseEvent e{ParseEvent::StartElement};
  e.decl = &elemDecl;
  e.uriId = uriId;
  e.prefix = prefix;
  e.name = elemDecl.getFullName();
  e.attributes = &attrList;
  e.attributeCount = attrCount;
  e.isEmpty = empty;
  e.isRoot = isRoot;
  emit(e);
  // The parser reports an empty element by its start alone.
  if (isEmpty) endElementAt(elemDecl, uriId, prefix, isRoot, true, o);
}

void QrixXMLDocHandlerImpl::endElement(const XMLElementDecl& elemDecl, const unsigned int uriId,
                                       const bool isRoot, const XMLCh* const prefix) {
  endElementAt(elemDecl, uriId, prefix, isRoot, false, here());
}

void QrixXMLDocHandlerImpl::endElementAt(const XMLElementDecl& decl, unsigned uriId, const XMLCh* prefix,
                                         bool isRoot, bool fromEmpty, uint32_t o) {
  checkUserAbort();
  textRunOpen_ = false;
  const uint32_t W = charSize_;
  bool empty = fromEmpty;
  if (!emptyStack_.empty()) {
    empty = empty || emptyStack_.back();
    emptyStack_.pop_back();
  }
  if (!extents_) {
    // Nothing reads the end tag's extent.
  } else if (entityDepth_ > 0) {
    pos_.endTagStart = out(refStart_);
    pos_.endTagEnd = out(refEnd_);
  } else if (empty) {
    pos_.endTagStart = out(o - 2 * W);
    pos_.endTagEnd = out(o);
  } else if (auto tag = tok_.endTagBefore(o)) {
    pos_.endTagStart = out(tag->lt);
    pos_.endTagEnd = out(tag->nameEnd + W);
  }
  pos_.hasAttributes = 0;
  markEnd(o);
  if (extents_) {
    ParseEvent e{ParseEvent::EndElement};
    e.decl = &decl;
    e.uriId = uriId;
    e.prefix = prefix;
    e.name = decl.getFullName();
    e.isRoot = isRoot;
    e.isEmpty = empty;
    emit(e);
  }
  if (isRoot && entityDepth_ == 0) {
    rootEnded_ = true;
    rootEnd_ = unshift(o);
    // The engine may ask to stop at the root's end: the document ends here,
    // and what follows cannot raise a markup error (the parser still checks
    // the document's ID references before it looks further).
    if (instance_ && InstanceView(instance_).currentCard() != 0) {
      stoppedAfterRoot_ = true;
      pos_.documentEnd = unshift(o);
      endDocument();
    }
  }
}

void QrixXMLDocHandlerImpl::docCharacters(const XMLCh* const chars, const XMLSize_t length,
                                          const bool cdataSection) {
  tryDocType();
  if ((++events_ & 0xFFu) == 0) checkHostStop();
  const uint32_t o = here();
  const uint32_t W = charSize_;
  auto send = [&] {
    ParseEvent e{ParseEvent::Text};
    e.text = chars;
    e.length = length;
    e.cdata = cdataSection;
    emit(e);
  };
  if (entityDepth_ > 0) chargeExpansion(length);
  if (cdataSection) {
    // The section begins where the last construct ended: '[' before content.
    uint32_t start = lastEnd_;
    if (entityDepth_ > 0) pos_.textStart = out(refStart_);
    else pos_.textStart = out(start + 8 * W);
    textRunOpen_ = false;
    markEnd(o);
    if (extents_) send();
    return;
  }
  if (!textRunOpen_) {
    pos_.textStart = out(entityDepth_ > 0 ? refStart_ : lastEnd_);
    textRunOpen_ = true;
  }
  if (entityDepth_ > 0) {
    pos_.textEnd = out(refEnd_);
  } else {
    // A piece cut at a reference arrives with the '&' already consumed.
    uint32_t end = o;
    if (end >= W && tok_.unitIs(end - W, '&')) end -= W;
    pos_.textEnd = out(end);
    textEndRaw_ = end;
  }
  markEnd(o);
  if (!extents_) return;  // nothing takes the text
  const bool blank = allWhiteSpace(chars, length);
  if (!validating()) {
    if (blank) return;
    send();
  } else if (blank && schemaGrammar()) {
    pos_.skipText = 1;
    send();
    pos_.skipText = 0;
  } else {
    send();
  }
}

void QrixXMLDocHandlerImpl::ignorableWhitespace(const XMLCh* const, const XMLSize_t, const bool) {
  markEnd(here());
}

void QrixXMLDocHandlerImpl::startEntityReference(const XMLEntityDecl&) {
  if (entityDepth_++ == 0) {
    refStart_ = lastEnd_;
    // The reference starts at its '&', past any text already sent.
    if (textRunOpen_) refStart_ = textEndRaw_;
    refEnd_ = tok_.referenceEnd(refStart_);
  }
}

void QrixXMLDocHandlerImpl::endEntityReference(const XMLEntityDecl&) {
  if (entityDepth_ > 0 && --entityDepth_ == 0) lastEnd_ = here();
}

void QrixXMLDocHandlerImpl::resetDocument() {}

void QrixXMLDocHandlerImpl::endDocument() {
  if (documentEnded_) return;
  if (!pos_.documentEnd) pos_.documentEnd = unshift(here());
  documentEnded_ = true;
  if (logger_) logger_->logComment("s", "End of document");
  ParseEvent e{ParseEvent::EndDocument};
  emit(e);
  // The card's level record gets where its document ended, and the
  // encoding its values are in.
  if (readEncoding_.empty()) {
    const unsigned w = tok_.width();
    readEncoding_ = w == 2 ? (tok_.bigEndian() ? "UTF-16BE" : "UTF-16LE")
                    : w == 4 ? (tok_.bigEndian() ? "UTF-32BE" : "UTF-32LE")
                             : "UTF-8";
  }
  if (instance_ && pinfo_) {
    if (char* lv = InstanceView(instance_).levelRecords()) {
      char* rec = lv + size_t(ParserInfo(pinfo_).cardIndex()) * level::kSize;
      poke<uint32_t>(rec, level::kDocumentEnd, pos_.documentEnd);
      poke<uint32_t>(rec, level::kBaseOffset, baseOffset_);
      char* name = at(rec, level::kEncoding);
      std::memset(name, 0, level::kEncodingRoom);
      if (readEncoding_.size() < level::kEncodingRoom) std::memcpy(name, readEncoding_.data(), readEncoding_.size());
    }
  }
}

void QrixXMLDocHandlerImpl::endOfDocumentByError() {
  // The parser stopped on the data behind the XML text: the document ended
  // with the root element.
  pos_.documentEnd = rootEnded_ ? rootEnd_ : unshift(here());
  endDocument();
}

}  // namespace xmlcard
