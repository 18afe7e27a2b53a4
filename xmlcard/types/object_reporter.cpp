// Object reporting: see object_reporter.h.
#include "types/object_reporter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include <xercesc/framework/XMLAttr.hpp>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/util/XMLString.hpp>

#include "bridge.h"
#include "doc_handler.h"
#include "engine_records.h"
#include "exception.h"
#include "run_log.h"
#include "sax_parser.h"
#include "transcoder.h"
#include "verification_handler.h"
#include "xml_text.h"

namespace xmlcard {

using xercesc::XMLString;

namespace {

constexpr const char16_t* kSchemaInstance = u"http://www.w3.org/2001/XMLSchema-instance";

// The engine's value record.
constexpr size_t kValueLength = 4, kValueFlags = 8, kValueData = 16;

std::string utf8(const XMLCh* s) { return s ? CoreEngineXSDHandler::transcodeToUtf8(s) : std::string(); }

// The qualified name split at its first ':'.
void splitName(const XMLCh* raw, std::u16string& prefix, std::u16string& local) {
  // "a:b:c" splits into "a" and "b:c"; without a colon the prefix is empty, and a null name leaves
  // both parts empty.
  std::u16string s = raw ? raw : u"";
  size_t c = s.find(u':');
  if (c == std::u16string::npos) {
    prefix.clear();
    local = s;
  } else {
    prefix = s.substr(0, c);
    local = s.substr(c + 1);
  }
}

}  // namespace

ObjectReporter::ObjectReporter(QrixXMLDocHandlerImpl& doc) : doc_(doc) {}
ObjectReporter::~ObjectReporter() = default;

CoreEngineXSDHandler& ObjectReporter::bridge() { return *doc_.bridge(); }
// The parser info is fetched from the document handler on each call, so this class keeps no copy
// that must be updated.
void* ObjectReporter::validationInfo() const { return ParserInfo(doc_.parserInfo()).validation(); }
void* ObjectReporter::dataHandle() const { return ParserInfo(doc_.parserInfo()).dataHandle(); }
int ObjectReporter::importerKind() const { return doc_.importerKind(); }
bool ObjectReporter::elementError() const { return doc_.elementError(); }
void ObjectReporter::setElementError(bool v) { doc_.setElementError(v); }
const Positions& ObjectReporter::pos() const { return doc_.positions(); }
uint32_t ObjectReporter::baseOffset() const { return doc_.baseOffset(); }
bool ObjectReporter::hasBaseOffset() const { return doc_.hasBaseOffset(); }
uint32_t ObjectReporter::getCurrentOffset() const { return doc_.getCurrentOffset(); }

// The index holds the addresses of the states. A deque keeps its elements in place when it grows
// at the end, so these stay valid while growStates adds more.
void ObjectReporter::useStates(std::deque<ItemState>* states) {
  states_ = states;
  stateIndex_.clear();
  if (!states_) return;
  for (ItemState& s : *states_) stateIndex_.push_back(&s);
}

// Makes room for a type whose id lies beyond the states so far: id 7 with five states grows them
// to eight and indexes entries 5 to 7. Used before any beginDocument, it first sets up states that
// belong to no root.
ItemState& ObjectReporter::growStates(const QrixXMLType* t) {
  if (!states_) {
    trees_.emplace_back(nullptr, std::deque<ItemState>{});
    useStates(&trees_.back().second);
  }
  if (t->id >= states_->size()) states_->resize(size_t(t->id) + 1);
  for (size_t i = stateIndex_.size(); i < states_->size(); ++i) stateIndex_.push_back(&(*states_)[i]);
  return *stateIndex_[t->id];
}

// Without a parser or for an unknown id the result is empty, which callers read as no namespace.
std::u16string ObjectReporter::uriText(unsigned uriId) const {
  QrixSAXParser* p = doc_.parser;
  if (!p) return {};
  const XMLCh* u = p->uriText(uriId);
  return u ? std::u16string(u) : std::u16string();
}

bool ObjectReporter::isSchemaInstance(const std::u16string& uri) {
  return XMLString::compareIString(uri.c_str(), kSchemaInstance) == 0;
}

void ObjectReporter::setXsiPrefix(const XMLCh* prefix) {
  hasXsiPrefix_ = true;
  xsiPrefix_ = prefix ? prefix : u"";
}

QrixXMLTranscoder* ObjectReporter::inputTranscoder() {
  // The choice is made once and kept until setInputEncoding replaces it or beginDocument clears it
  // for the next card.
  if (!input_) {
    // Without an XML declaration the encoding form decides.
    const RawTokenizer& t = doc_.tokenizer();
    const char* name = "UTF-8";
    if (t.width() == 2) name = t.bigEndian() ? "UTF-16BE" : "UTF-16LE";
    // (The parser's own UCS-4 transcoder writes a character outside the
    // BMP in the wrong byte order for big-endian UCS-4; the converter's
    // UTF-32 is the same form.)
    else if (t.width() == 4) name = t.bigEndian() ? "UTF-32BE" : "UTF-32LE";
    input_ = bridge().GetTranscoder(name);
    inputName_ = name;
  }
  return input_;
}

// A declaration without an encoding name leaves the present choice alone; the name is kept for the
// message in unwritable().
void ObjectReporter::setInputEncoding(const XMLCh* name) {
  if (!name || !*name) return;
  input_ = bridge().GetTranscoder(name);
  inputName_ = toLocal(name);
}

std::string ObjectReporter::unwritable(const XMLCh* text, size_t count, size_t bad) const {
  uint32_t c = bad < count ? text[bad] : 0;
  // Joins a surrogate pair into one character: D83D and DE00 give 0x10000 + 0xF400 + 0x200,
  // reported as U+1F600. An unpaired half is reported as it stands.
  if ((c & 0xFC00) == 0xD800 && bad + 1 < count && (text[bad + 1] & 0xFC00) == 0xDC00)
    c = 0x10000 + ((c - 0xD800) << 10) + (text[bad + 1] - 0xDC00u);
  char u[16];
  std::snprintf(u, sizeof u, "U+%04X", c);
  return std::string("A value of the card holds ") + u + ", which the card's encoding " + inputName_ +
         " cannot write (a reference, an entity or a default of the DTD made it): the map takes every value in the "
         "encoding the card is read in, so the card is refused rather than given a substitute";
}

// Never returns: the refusal is recorded with the document handler before the exception leaves, so
// the reason is kept there too.
void ObjectReporter::refuseUnwritable(const std::string& why) {
  doc_.refuseCard(why);
  throw QrixXMLException(why, -1);
}

bool ObjectReporter::isRaw(uint32_t from, uint32_t to, const std::string& bytes, bool exact, const XMLCh* text,
                           size_t count) {
  // Tells whether the engine may read the value straight from the card. If the encoding lost
  // nothing, the bytes are compared; otherwise `bytes` is ignored and the card's bytes are decoded
  // and compared with the text.
  const uint8_t* raw = doc_.cardBytes(from, to);
  if (!raw) return false;  // not held any more: the value goes along
  const size_t n = size_t(to - from);
  if (exact) return bytes.size() == n && (n == 0 || std::memcmp(bytes.data(), raw, n) == 0);
  // A character the encoding reads but cannot write back: the text is its
  // raw bytes when they read as it.
  const std::u16string read = inputTranscoder()->decode(raw, n);
  return read.size() == count && std::equal(read.begin(), read.end(), text);
}

bool ObjectReporter::runsAreRaw(uint32_t from, uint32_t to) {
  if (to < from) return false;
  const uint32_t n = to - from;
  // Once a character could not be written, the run bytes hold a substitute and prove nothing, so
  // the collected text is compared instead.
  if (!unwritable_.empty()) return isRaw(from, to, std::string(), false, pendingText_.data(), pendingText_.size());
  // The cheap test first: a reference written with five bytes but read as one character already
  // makes the lengths differ.
  if (pendingBytes_ != n) return false;
  const uint8_t* raw = doc_.cardBytes(from, to);
  if (!raw) return false;
  // The runs are compared piece by piece at a moving position, without joining them.
  size_t at = 0;
  for (const auto& r : runs_) {
    if (r->len > 0 && std::memcmp(r->data.get(), raw + at, size_t(r->len)) != 0) return false;
    at += size_t(r->len);
  }
  return at == n;
}

// ---------------------------------------------------------------- events

void ObjectReporter::beginDocument(QrixXMLType* root) {
  // Prepares the reporter for one document over the given type tree. Each root keeps its own
  // states, which are found again when the same tree is used for a later card.
  modelRoot_ = root;
  std::deque<ItemState>* states = nullptr;
  for (auto& t : trees_)
    if (t.first == root) states = &t.second;
  if (!states) {
    trees_.emplace_back(root, std::deque<ItemState>{});
    states = &trees_.back().second;
  }
  useStates(states);
  // The keys are found by declaration address, which another document may use for something else.
  // The recent slots point into this table, so both must be emptied together.
  nameKeys_.clear();
  recentKeys_.fill(nullptr);
  stack_.clear();
  matched_.clear();
  scratch_.clear();
  clearRuns();
  pendingBytes_ = 0;
  cdataFlag_ = anyMode_ = elementStarted_ = false;
  anyDepth_ = 0;
  currentElement_ = nullptr;
  input_ = nullptr;
  event_ = tagXMLSet{};
  // Count 0 puts the root on the stack without opening an engine object, and endObject skips the
  // engine call for it in turn. With a null root the stack stays empty and the later events are
  // ignored.
  if (root) beginObject(root, 0, false);
}

void ObjectReporter::onEvent(const ParseEvent& e) {
  switch (e.kind) {
    case ParseEvent::StartDocument: break;
    case ParseEvent::XmlDecl: xmlDecl(e); break;
    case ParseEvent::DocType: docType(e); break;
    case ParseEvent::StartElement:
      // White space before a child's start tag stood between elements and is dropped.
      blank_.clear();
      startElement(e);
      break;
    case ParseEvent::EndElement:
      endElement(e);
      // Cleared only after the end tag is handled, because endSchema may still take the white
      // space as the element's value.
      blank_.clear();
      break;
    case ParseEvent::Text:
      // Without a type tree nothing would take the text. White space the
      // grammar lets stand between elements is set aside: it belongs to the
      // text when other text follows in the same element, or when the
      // element is one of text (see endSchema).
      if (stack_.empty()) break;
      if (pos().skipText) {
        blank_.append(e.text, e.length);
        break;
      }
      if (!blank_.empty()) {
        characters(blank_.data(), blank_.size(), false);
        blank_.clear();
      }
      characters(e.text, e.length, e.cdata);
      break;
    case ParseEvent::EndDocument: endDocument(); break;
  }
}

void ObjectReporter::xmlDecl(const ParseEvent& e) {
  if (stack_.empty()) return;
  declAttrs_.clear();
  // The attributes are copied, so the pointer put into the event refers to storage of the reporter
  // itself.
  if (e.declAttributes) declAttrs_ = *e.declAttributes;
  event_.handler = this;
  event_.attributes = nullptr;
  event_.attributeCount = uint32_t(declAttrs_.size());
  event_.declAttributes = &declAttrs_;
  event_.kind = tagXMLSet::kXmlDecl;
  currentElement_ = stack_.back();
  currentElement_->buildDataObjects(event_, false);
  // Taken back after the call, so that later events do not appear to carry pseudo-attributes.
  event_.declAttributes = nullptr;
  event_.attributeCount = 0;
}

void ObjectReporter::docType(const ParseEvent& e) {
  if (stack_.empty()) return;
  currentElement_ = stack_.back();
  event_.handler = this;
  event_.kind = tagXMLSet::kDocType;
  // The offsets are passed on as they come; the types that report the DOCTYPE add the base offset.
  event_.docTypeStart = e.docTypeStart;
  event_.docTypeEnd = e.docTypeEnd;
  currentElement_->buildDataObjects(event_, false);
}

// The name key of an element: the hash, and the name and namespace that
// lookups compare.
uint32_t ObjectReporter::hashOf(const ParseEvent& e) const {
  // With namespaces resolved the name and its namespace are hashed. Otherwise importer kind 2
  // hashes the name as written, and the remaining kinds put the prefix in the namespace's place:
  // "p:item" is hashed as "item" with "p".
  if (doc_.namespacesResolved()) {
    std::u16string uri = uriText(e.uriId);
    return uint32_t(CoreEngineXSDHandler::hash2(e.name, uri.empty() ? nullptr : uri.c_str()));
  }
  if (importerKind() == 2) return uint32_t(CoreEngineXSDHandler::hash2(e.name, nullptr));
  std::u16string prefix, local;
  splitName(e.name, prefix, local);
  return uint32_t(CoreEngineXSDHandler::hash2(local.c_str(), prefix.empty() ? nullptr : prefix.c_str()));
}

const ObjectReporter::NameKeyEntry& ObjectReporter::nameKey(const ParseEvent& e, bool fromStartTag) {
  // A few slots by declaration address in front of the table: a card uses
  // few element declarations again and again.
  NameKeyEntry*& slot = recentKeys_[(reinterpret_cast<uintptr_t>(e.decl) >> 4) % recentKeys_.size()];
  // The slot keeps the address of the table's entry, so entries must stay where they are until
  // beginDocument empties both.
  if (!slot || slot->decl != e.decl) slot = &nameKeys_[e.decl];
  NameKeyEntry& k = *slot;
  const XMLCh* name = e.name ? e.name : u"";
  // The declaration alone is not enough: a different name or namespace id under the same address
  // rebuilds the entry, which also makes its namespace be registered again.
  const bool known = !k.name.empty() && k.uriId == e.uriId && sameText(k.name, name);
  if (!known) {
    k = NameKeyEntry{};
    k.decl = e.decl;
    k.uriId = e.uriId;
    k.name = name;
    k.hash = hashOf(e);
    std::u16string prefix, local;
    splitName(e.name, prefix, local);
    if (doc_.namespacesResolved()) {
      const std::u16string uri = uriText(e.uriId);
      k.hasUri = !uri.empty();
      // An element in a namespace is known by its local name and that
      // namespace, whatever prefix the document chose for it.
      k.keyName = k.hasUri ? utf8(local.c_str()) : utf8(e.name);
      if (k.hasUri) k.keyUri = utf8(uri.c_str());
    } else if (importerKind() == 2) {
      k.keyName = utf8(e.name);
    } else {
      k.keyName = utf8(local.c_str());
    }
  }
  // Namespaces are registered once for each entry and only from a start tag; endSchema asks for
  // the key with false.
  if (fromStartTag && !k.namespaceAdded) {
    k.namespaceAdded = true;
    if (doc_.namespacesResolved()) {
      if (k.hasUri) doc_.AddInputNameSpace(uriText(e.uriId).c_str(), e.prefix);
    } else if (importerKind() != 2) {
      std::u16string prefix, local;
      splitName(e.name, prefix, local);
      doc_.AddInputNameSpace(uriText(e.uriId).c_str(), prefix.c_str());
    }
  }
  return k;
}

// Fills the shared event record, settles text that stands before the tag, and hands the tag to the
// top of the stack, whose type finds the place for it and opens items. Within a wildcard the tag
// is copied as text instead.
void ObjectReporter::startElement(const ParseEvent& e) {
  if (!currentElement_) return;
  elementStarted_ = true;
  event_.handler = this;
  event_.object = e.decl;
  const NameKeyEntry& k = nameKey(e, true);
  // The event's name and namespace buffers are kept from element to element.
  if (!event_.name) event_.name = std::make_unique<std::string>();
  *event_.name = k.keyName;
  if (k.hasUri) {
    if (!event_.uri) event_.uri = spareUri_ ? std::move(spareUri_) : std::make_unique<std::string>();
    *event_.uri = k.keyUri;
  } else if (event_.uri) {
    // A null namespace is how the lookups learn that there is none, so the pointer must go; the
    // buffer is parked for the next element that needs one.
    spareUri_ = std::move(event_.uri);
  }
  event_.nameHash = k.hash;
  event_.keyName = &k.keyName;
  event_.keyUri = &k.keyUri;
  currentElement_ = stack_.empty() ? nullptr : stack_.back();
  if (!currentElement_) return;
  // Set on the enclosing item before the child is opened. The end handlers stop climbing at the
  // item that carries the ending element's declaration.
  state(currentElement_).lastDeclaration = e.decl;
  event_.attributes = e.attributes;
  event_.attributeCount = uint32_t(e.attributeCount);
  event_.attributeOffsets = &doc_.attributeOffsets();
  event_.kind = tagXMLSet::kStartTag;
  if (!anyMode_) {
    // Text before a child tag is processed first, to keep document order. That may close or open
    // items, so the top of the stack is read again.
    if (!runs_.empty() && !elementError()) {
      currentElement_->processMixedContent(event_, 0);
      currentElement_ = stack_.empty() ? nullptr : stack_.back();
    }
    if (!anyMode_ && currentElement_) {
      QrixXMLType* taker = currentElement_;
      taker->buildDataObjects(event_, false);
      // The document opens its child with pushObjectToStack, which leaves currentElement_ alone,
      // so it is read again here.
      if (taker->role == XML_DOCUMENT) currentElement_ = stack_.empty() ? nullptr : stack_.back();
    }
  }
  // Tested anew and not as an else: the call above may have turned wildcard mode on for this very
  // tag, which must then be copied too and brings anyDepth_ to 1.
  if (anyMode_) {
    ++anyDepth_;
    anyText(std::u16string(u"<") + (e.name ? e.name : u""));
    std::u16string attrs;
    for (size_t i = 0; e.attributes && i < e.attributeCount; ++i) {
      const xercesc::XMLAttr* a = e.attributes->elementAt(i);
      attrs += u" ";
      attrs += a->getQName();
      attrs += u"=\"";
      attrs += a->getValue();
      attrs += u"\"";
    }
    if (!attrs.empty()) anyText(attrs);
    anyText(u">");
  }
}

void ObjectReporter::anyText(const std::u16string& s) {
  pushRun(s.data(), s.size());
  // Copied markup begins with characters that characters() would flag, so it goes in through
  // pushRun and the flag is cleared.
  cdataFlag_ = false;
}

// Encodes one piece of text and appends it to the pending runs. pendingBytes_ must stay the sum of
// the run lengths and pendingText_ the same text in UTF-16, because runsAreRaw and drainRunsInto
// rely on both.
void ObjectReporter::pushRun(const XMLCh* text, size_t count) {
  bool ascii = false;
  size_t bad = 0;
  if (!inputTranscoder()->encodeExact(text, count, encoded_, &ascii, &bad)) {
    // Refused once the text is handed over as a value (it may yet turn
    // out to be the card's own bytes, which the engine reads as they are).
    if (unwritable_.empty()) unwritable_ = unwritable(text, count, bad);
    inputTranscoder()->encodeInto(text, count, encoded_);
  }
  pendingText_.append(text, count);
  // Room for the UTF-8 length times the input's character size (for ASCII
  // text its length), or for the encoded bytes when they are more.
  const unsigned width = doc_.charSize() ? doc_.charSize() : 1;
  const size_t room = ascii ? count * width : size_t(QrixXMLCurrentData::capacityFor(text, count, width));
  const size_t need = std::max(room, encoded_.size());
  std::unique_ptr<QrixXMLCurrentData> run;
  if (!spareRuns_.empty()) {
    run = std::move(spareRuns_.back());
    spareRuns_.pop_back();
    // A spare run that is too small at least doubles: a capacity of 64 becomes 128 for a need of
    // 100, and 300 for a need of 300.
    if (size_t(run->capacity) < need) {
      run->capacity = int32_t(std::max<size_t>(need, 2 * size_t(run->capacity)));
      run->data = std::make_unique<char[]>(size_t(run->capacity));
    }
  } else {
    run = std::make_unique<QrixXMLCurrentData>(int32_t(std::max<size_t>(need, 64)));
  }
  std::memcpy(run->data.get(), encoded_.data(), encoded_.size());
  run->len = int32_t(encoded_.size());
  pendingBytes_ += uint32_t(encoded_.size());
  runs_.push_back(std::move(run));
}

// Leaves pendingBytes_ alone; the callers set it to zero themselves.
void ObjectReporter::clearRuns() {
  while (!runs_.empty()) popRun();
  pendingText_.clear();
  unwritable_.clear();
}

void ObjectReporter::popRun() {
  // The run moves to the spares with its buffer, for pushRun to use again. There must be at least
  // one run.
  spareRuns_.push_back(std::move(runs_.back()));
  runs_.pop_back();
}

void ObjectReporter::characters(const XMLCh* text, size_t count, bool cdata) {
  pushRun(text, count);
  // Only the first character of the piece is tested, so "<b" sets the flag, while "a<b" does so
  // only if it comes as CDATA.
  const XMLCh c = count ? text[0] : 0;
  // The value record's flag marks text that holds markup characters.
  if (cdata || c == u'&' || c == u'<' || c == u'>' || c == u'`' || c == u'\'' || c == u'"') {
    if (QrixXMLLogger* l = doc_.logger()) l->logComment("s", "CDATA detected");
    cdataFlag_ = true;
  }
}

void ObjectReporter::comment(const XMLCh* text) {
  // Comments count only inside copied wildcard markup. Elsewhere they are left out, and text
  // around one then no longer equals its card bytes, so it is handed over as a value.
  if (!anyMode_ || stack_.empty()) return;
  characters(u"<!--", 4, false);
  characters(text, XMLString::stringLen(text), false);
  characters(u"-->", 3, false);
}

void ObjectReporter::processingInstruction(const XMLCh* target, const XMLCh* data) {
  if (!anyMode_ || stack_.empty()) return;
  // Rebuilt with exactly one space after the target, whatever stood in the card; a null target or
  // data adds nothing.
  std::u16string s = u"<?";
  s += target ? target : u"";
  s += u" ";
  s += data ? data : u"";
  s += u"?>";
  characters(s.data(), s.size(), false);
}

void ObjectReporter::endElement(const ParseEvent& e) {
  if (importerKind() == 2) endDtd(e);
  else endSchema(e);
}

namespace {
// Closable at the end of an enclosing element: it occurs once at most.
bool closable(const QrixXMLType* k) {
  // Bounds of 1 and 1, 0 and 0 or 1 and 0 pass, as do 0 and 1 except for a content group. A
  // maximum of 5 does not, since another occurrence may follow.
  const int32_t mn = k->minOccurs, mx = k->maxOccurs;
  return (mn == 1 && mx == 1) || (mn == 0 && mx == 0) || (mn == 1 && mx == 0) ||
         (mn == 0 && mx == 1 && k->role != XML_CONTENT_GROUP);
}
}  // namespace

// Inside copied wildcard markup the end tag is copied too; true while the
// wildcard's own element has not ended yet.
bool ObjectReporter::copyEndTag(const ParseEvent& e) {
  if (!anyMode_) return false;
  anyText(std::u16string(u"</") + (e.name ? e.name : u"") + u">");
  // startElement counts each copied start tag. A wildcard element with one child reaches 2; the
  // child's end tag leaves 1 and is done, the element's own leaves 0, and the caller closes the
  // item.
  if (--anyDepth_ > 0) {
    elementStarted_ = false;
    return true;
  }
  return false;
}

// Ends the item at the top of the stack, with its text if any is pending, and then climbs through
// the enclosing items that end along with it. Text equal to its card bytes needs only offsets;
// other text is first given a type to go to and is then copied into a value record.
void ObjectReporter::endSchema(const ParseEvent& e) {
  if (!currentElement_ || stack_.empty()) return;
  QrixXMLType* E = stack_.back();
  if (copyEndTag(e)) return;
  const NameKeyEntry& k = nameKey(e, false);
  const uint32_t hash = k.hash;
  const std::string& keyName = k.keyName;
  const std::string& keyUri = k.keyUri;
  auto sameElement = [&](QrixXMLType* t) {
    if (t->role != XML_ELEMENT) return false;
    const ItemState& s = state(t);
    // Equal hashes do not prove equal names, so the name and namespace of the match are compared
    // as well.
    return s.nameHash == hash && s.matchedName == keyName && s.matchedUri == keyUri;
  };
  bool same = !anyMode_ && sameElement(E);
  // Taken before any item is closed, because endObject moves currentElement_.
  const bool declChanged = state(currentElement_).lastDeclaration != e.decl;
  bool popped = false;
  // White space at the end of an element of text (or all of its text: a
  // reference to a blank, a line end) is part of its value.
  if (!blank_.empty() && !E->hasComponents && !E->isMixed && !anyMode_ && !elementError()) {
    pushRun(blank_.data(), blank_.size());
    blank_.clear();
  }
  if (!runs_.empty() && !elementError()) {
    popped = true;
    // Text that is exactly its bytes in the card (no reference, entity,
    // CDATA section, comment, line end or white space the parser changed):
    // the engine reads the value from the offsets. Anything else is handed
    // over as the document's text.
    const Positions& p = pos();
    // Copied wildcard text includes its tags, so it is compared from the item's start to the end
    // of the end tag; plain text is compared only between the tags.
    const bool raw = !E->isMixed && (anyMode_ ? runsAreRaw(state(E).startOffset, p.endTagEnd)
                                              : runsAreRaw(p.tagContentStart, p.endTagStart));
    if (raw) {
      // Closed without data: the length comes from the offsets, and the pending runs are simply
      // dropped.
      endObject(E);
      pendingBytes_ = 0;
      clearRuns();
      cdataFlag_ = false;
    } else {
      // Forces the search for a text type below, since the text of a mixed element belongs to a
      // child of it.
      if (E->isMixed) elementStarted_ = false;
      QrixXMLType* textType = E;
      // The flag is set by a start tag and cleared by an end tag. While it is set, no child has
      // ended since this element began and the text is its own value; after a child, a type for
      // the text must be found.
      if (!elementStarted_ && !anyMode_) {
        QrixXMLType* last = E->lastChild();
        if (!(last && isTextRole(last->role))) {
          // Closes open groups until the ending element itself is on top, or the content directly
          // below a complex type, which may hold the text. The model's root is never closed.
          while (E && !sameElement(E) && !(E->role == XML_CONTENT && E->owner && E->owner->role == XML_COMPLEXTYPE)) {
            if (E == modelRoot_) break;
            endObject(E);
            E = stack_.empty() ? nullptr : stack_.back();
          }
          if (!E) return;
        }
        last = E->lastChild();
        if (last && isTextRole(last->role)) {
          textType = last;
          beginObject(last, 1, false);
        } else if (E->isMixed) {
          QrixXMLType* t = nullptr;
          if (!E->containers().empty()) {
            QrixXMLType* first = E->containers().front();
            // Only the first group is searched, first by the text role itself and then for a
            // wildcard of that role.
            t = first->findType(*this, XML_PCDATA_MIXED);
            if (!t) t = first->findAnyType(*this, XML_PCDATA_MIXED);
          }
          if (t) {
            // The groups reopened on the way begin with the text.
            beginObjects(E, t, true);
            beginObject(t, 1, false);
            textType = t;
          }
        } else if (QrixXMLType* any = E->findAnyType(*this, XML_ELEMENT)) {
          // The wildcard also becomes the element whose state handOverText reads.
          beginObjects(E, any, false);
          beginObject(any, 1, false);
          E = textType = any;
        } else {
          traceError(event_, -9);
        }
      }
      handOverText(textType, E);
      same = false;
    }
  }
  if (!popped && !elementError()) endObject(E);
  // Climbs until an item's last declaration is the ending element's, which marks the item that
  // contains it.
  while (declChanged && currentElement_ && state(currentElement_).lastDeclaration != e.decl) {
    QrixXMLType* k = currentElement_;
    if (!closable(k) || k == modelRoot_) break;
    if (k->HasMore(*this)) break;
    if (sameElement(k)) {
      same = true;
      endObject(k, nullptr, 0, true, false);
    } else {
      // Once the element itself has been closed, same is true and the groups around it end behind
      // its end tag. With an end tag from 8 to 12 the element ends at 8 and its group at 12.
      endObject(k, nullptr, 0, true, same);
    }
  }
  elementStarted_ = false;
  anyMode_ = false;
  if (currentElement_ && currentElement_->role == XML_ELEMENT &&
      state(currentElement_).lastDeclaration != e.decl) {
    same = false;
    // Catches what the loop leaves: an element that may repeat is not closable there, yet its own
    // end tag does end this occurrence. A choice group directly above it is closed as well.
    if (sameElement(currentElement_)) {
      same = true;
      endObject(currentElement_);
    }
    if (currentElement_ && currentElement_->isChoiceGroup && currentElement_->role != XML_ELEMENT &&
        currentElement_ != modelRoot_)
      endObject(currentElement_, nullptr, 0, true, same);
  }
}

// Follows the same plan as endSchema, with fewer tests: pending text is handed over as a value
// record without comparing it to the card, and the error state does not hold anything back.
void ObjectReporter::endDtd(const ParseEvent& e) {
  if (!currentElement_ || stack_.empty()) return;
  QrixXMLType* E = stack_.back();
  if (copyEndTag(e)) return;
  const bool declChanged = state(currentElement_).lastDeclaration != e.decl;
  bool popped = false;
  if (!runs_.empty()) {
    popped = true;
    if (E->isMixed) elementStarted_ = false;
    QrixXMLType* textType = E;
    if (!elementStarted_ && !anyMode_) {
      // Closes groups until an element is on top; types of level 1 and the model's root stay open.
      while (E && E->role != XML_ELEMENT && E->level > 1 && E != modelRoot_) {
        endObject(E);
        E = stack_.empty() ? nullptr : stack_.back();
      }
      if (!E) return;
      QrixXMLType* last = E->lastChild();
      if (last && isTextRole(last->role)) {
        textType = last;
        beginObject(last, 1, false);
      } else {
        traceError(event_, -9);
      }
    }
    handOverText(textType, E);
  }
  if (!popped) endObject(E);
  while (declChanged && currentElement_ && state(currentElement_).lastDeclaration != e.decl) {
    QrixXMLType* k = currentElement_;
    if (!closable(k) || k == modelRoot_) break;
    if (k->HasMore(*this)) break;
    endObject(k);
  }
  if (currentElement_ && currentElement_->isChoiceGroup && currentElement_->role != XML_ELEMENT &&
      currentElement_ != modelRoot_)
    endObject(currentElement_);
  elementStarted_ = false;
  anyMode_ = false;
  // Here the name as written is compared and not the hash; an element without a name is left open.
  if (currentElement_ && currentElement_->role == XML_ELEMENT &&
      state(currentElement_).lastDeclaration != e.decl && currentElement_->name &&
      *currentElement_->name == utf8(e.name))
    endObject(currentElement_);
}

// Asks the engine for a record large enough for the pending text, fills it and closes the text's
// item with it. Without a record the text is dropped and the item is closed without data.
void ObjectReporter::handOverText(QrixXMLType* textType, QrixXMLType* element) {
  const ItemState& es = state(element);
  void* rec = valueRecord(nullptr, 0, pendingBytes_, element->hasDefaultChild ? 1 : 0,
                          int32_t(es.data.contentOffset));
  uint32_t len = 0;
  const char* data = nullptr;
  if (rec) {
    len = drainRunsInto(rec);
    data = peek<const char*>(rec, kValueData);
  } else {
    clearRuns();
    pendingBytes_ = 0;
  }
  endObject(textType, data, len, true, false);
  cdataFlag_ = false;
}

uint32_t ObjectReporter::drainRunsInto(void* rec) {
  // Comes before anything is written, so a refused text leaves the record as the engine gave it.
  if (!unwritable_.empty()) refuseUnwritable(unwritable_);
  const uint32_t total = pendingBytes_;
  if (cdataFlag_) poke<uint8_t>(rec, kValueFlags, uint8_t(peek<uint8_t>(rec, kValueFlags) | 1));
  poke<uint32_t>(rec, kValueLength, total);
  char* data = peek<char*>(rec, kValueData);
  uint32_t at = total;
  // Runs leave from the back, so the record is filled from its end: with runs of 3 and 4 bytes the
  // second goes to positions 3 to 6, then the first to 0 to 2. The clipping to `at` keeps a copy
  // from starting before the record's data.
  while (!runs_.empty() && pendingBytes_ > 0) {
    const QrixXMLCurrentData& r = *runs_.back();
    const uint32_t n = uint32_t(r.len) <= at ? uint32_t(r.len) : at;
    at -= n;
    if (data && n) std::memcpy(data + at, r.data.get() + (uint32_t(r.len) - n), n);
    pendingBytes_ -= n <= pendingBytes_ ? n : pendingBytes_;
    popRun();
  }
  clearRuns();
  pendingBytes_ = 0;
  cdataFlag_ = false;
  return total;
}

// Closes what is still open, except the root at the bottom. It does not use endObject, because
// these items end at the document's end and not at an end tag.
void ObjectReporter::endDocument() {
  ParserInfo pi(doc_.parserInfo());
  auto endCb = pi.callback<FnEndObject>(vinfo::kEndObject);
  const uint32_t docEnd = pos().documentEnd;
  while (stack_.size() > 1) {
    QrixXMLType* t = stack_.back();
    stack_.pop_back();
    poke<uint16_t>(dataHandle(), handle::kComponentIndex, t->componentIndex);
    ItemState& s = state(t);
    // The document's end is counted from the XML text; the types' starts
    // are card offsets.
    const uint32_t len = t->role == XML_DOCUMENT ? docEnd : docEnd + baseOffset() - s.startOffset;
    if (endCb) endCb(dataHandle(), int32_t(s.data.objectId), len, 1);
    if (doc_.logger()) {
      s.data.length = len;
      logType(t, nullptr, 0);
      doc_.logger()->logComment("s", "End of document");
    }
    t->reset(*this);
  }
  currentElement_ = stack_.empty() ? nullptr : stack_.back();
}

// ---------------------------------------------------------------- reports

uint32_t ObjectReporter::startOffsetOf(QrixXMLType* t, bool inBegin) const {
  // Chooses the offset by role: elements without components start at their content, text at the
  // text's start, groups at the tag.
  const Positions& p = pos();
  const uint16_t r = t->role;
  if ((r == XML_ELEMENT || r == XML_SIMPLECONTENT) && !t->hasComponents)
    return inBegin && anyMode_ ? p.tagStart : p.tagContentStart;
  if (r == XML_ELEMENT) {
    const uint32_t o = p.hasAttributes ? p.nameEnd : p.tagContentStart;
    // A lasting change: types opened later for the same tag take tagStart, and so begin where this
    // element does.
    doc_.mutablePositions().tagStart = o;
    return o;
  }
  if (r == XML_PCDATA_MIXED) return p.textStart;
  return p.tagStart;
}

// Pushes the item, makes it current and, unless count is 0, opens the engine object. The id
// returned by the engine must be kept, since end() needs it to close the same object.
void ObjectReporter::beginObject(QrixXMLType* t, uint32_t count, bool fromTextStart) {
  uint32_t o = startOffsetOf(t, true);
  if (fromTextStart) o = pos().textStart;
  ItemState& s = state(t);
  s.startOffset = o;
  s.data.startOffset = o;
  stack_.push_back(t);
  currentElement_ = t;
  if (count != 0) s.data.objectId = uint32_t(begin(t, o));
}

// Unlike beginObject it leaves currentElement_ as it was, so code that goes on with the new top
// has to read the stack.
void ObjectReporter::pushObjectToStack(QrixXMLType* t) {
  const uint32_t o = startOffsetOf(t, false);
  ItemState& s = state(t);
  s.startOffset = o;
  s.data.startOffset = o;
  stack_.push_back(t);
  s.data.objectId = uint32_t(begin(t, o));
}

// Opens the groups between the two types, neither of them included; the caller opens t itself. The
// way up is collected first and then unwound, so the outermost group is opened first.
void ObjectReporter::beginObjects(QrixXMLType* ancestor, QrixXMLType* t, bool fromTextStart) {
  scratch_.clear();
  for (QrixXMLType* p = t->parent; p && p != ancestor; p = p->parent) {
    scratch_.push_back(p);
    // When the last child of a sequence is on top, setCurrentType may end it without a lookup.
    if (!p->children().empty() && !p->isChoiceGroup) state(p->children().back().get()).data.closePending = 1;
  }
  while (!scratch_.empty()) {
    QrixXMLType* p = scratch_.back();
    scratch_.pop_back();
    beginObject(p, 1, fromTextStart);
  }
}

QrixXMLType* ObjectReporter::endObject(QrixXMLType* t, const char* data, uint32_t length, bool pop,
                                       bool wholeElement) {
  // The engine's handle must name the component before the end callback runs; end() sets it again
  // for its other callers.
  poke<uint16_t>(dataHandle(), handle::kComponentIndex, t->componentIndex);
  ItemState& s = state(t);
  const Positions& p = pos();
  uint32_t len = 0;
  if (t != modelRoot_) {
    // A text type closed with a value record reports the record's length.
    if (t->role == XML_PCDATA_MIXED || (data && isTextRole(t->role))) {
      len = length;
    } else {
      // An item from 3 with its end tag from 5 to 9 has length 2 as plain content and 6 when the
      // end tag belongs to it.
      s.endOffset = (anyMode_ || t->role == XML_BODY || wholeElement || t->isAbstract) ? p.endTagEnd : p.endTagStart;
      len = s.endOffset - s.startOffset;
    }
    end(t, int32_t(s.data.objectId), len);
    // When the tag closes two bytes before the element ends, as 2 and 4 do, start and end are one
    // tag; the element is remembered by type and start offset.
    if (t->role == XML_ELEMENT && !t->isAbstract && p.endTagEnd - 2 == p.tagClose)
      emptyTags_.insert({t->typeIndex, s.startOffset});
  }
  // Read by the lookups, which skip choice groups that have ended, and by QrixXMLContent to notice
  // a new repetition.
  s.ended = true;
  if (doc_.logger()) {
    s.data.length = len;
    logType(t, data, length);
  }
  // Reset comes last, because both the end call and the log entry read the offsets and the id from
  // the state.
  t->reset(*this);
  if (pop && !stack_.empty()) {
    stack_.pop_back();
    if (!matched_.empty()) matched_.pop_back();
  }
  currentElement_ = stack_.empty() ? nullptr : stack_.back();
  return currentElement_;
}

// Reports a value such as an attribute's in one step, without the stack. The caller must have set
// the start and end offsets in the type's state.
void ObjectReporter::buildSingleObject(QrixXMLType* t, const XMLCh* text, size_t count) {
  ItemState& s = state(t);
  const int32_t id = begin(t, s.startOffset);
  poke<uint16_t>(dataHandle(), handle::kComponentIndex, t->componentIndex);
  bool ascii = false;
  size_t bad = 0;
  std::string bytes;
  const bool exact = inputTranscoder()->encodeExact(text, count, bytes, &ascii, &bad);
  // A value supplied by the grammar has no bytes in the card (offsets 0).
  const bool written = s.startOffset != 0 || s.endOffset != 0;
  // Stands when the value equals its card bytes: the engine then reads this many bytes from the
  // start offset.
  uint32_t len = s.endOffset >= s.startOffset ? s.endOffset - s.startOffset : 0;
  if (!written || !isRaw(s.startOffset, s.endOffset, bytes, exact, text, count)) {
    // The value is not its raw bytes (references, entities, normalized
    // white space, a default of the grammar, another encoding).
    if (!exact) refuseUnwritable(unwritable(text, count, bad));
    // Room for at least two bytes per UTF-16 unit: 5 units in 5 bytes ask for 10, in 15 bytes for
    // 15. The true length is written into the record afterwards.
    const uint32_t room = bytes.size() > 2 * count ? uint32_t(bytes.size()) : uint32_t(2 * count);
    if (void* rec = valueRecord(nullptr, 0, room, 0, 0)) {
      poke<uint32_t>(rec, kValueLength, uint32_t(bytes.size()));
      if (char* d = peek<char*>(rec, kValueData)) std::memcpy(d, bytes.data(), bytes.size());
      len = uint32_t(bytes.size());
      if (doc_.logger()) {
        s.data.length = s.endOffset - s.startOffset;
        logType(t, bytes.c_str(), len);
      }
    }
  }
  end(t, id, len);
  t->reset(*this);
}

// The recoverable type nearest the top counts; -1 means that none is open.
int ObjectReporter::recoverableLevel() const {
  for (auto it = stack_.rbegin(); it != stack_.rend(); ++it)
    if ((*it)->recoverable) return (*it)->level;
  return -1;
}

bool ObjectReporter::isElementOnStack(QrixXMLType* t) const {
  // Compares the type objects themselves, so another type of the same name does not count.
  for (QrixXMLType* m : matched_)
    if (m == t) return true;
  return false;
}

// Ends items from the top upwards until one can take the event's name. The closePending mark is
// honoured only for the first item; those above it are ended only when their lookup fails.
void ObjectReporter::setCurrentType(tagXMLSet& e) {
  QrixXMLType* t = stack_.empty() ? nullptr : stack_.back();
  bool first = true;
  while (t) {
    if (first && state(t).data.closePending) {
      endObject(t);
      t = t->parent;
      first = false;
      continue;
    }
    first = false;
    QrixXMLType* found = t->findType(*this, e.nameText(), e.uriText(), e.nameHash);
    // A direct child found with precedingText set does not count as a place for the tag, so the
    // climb goes on.
    if (found && !(state(found).precedingText && found->level == t->level + 1)) break;
    endObject(t);
    t = t->parent;
  }
}

// Without a begin callback the id is 0, and the item is tracked here all the same.
int32_t ObjectReporter::begin(QrixXMLType* t, uint32_t ofs) {
  auto fn = ParserInfo(doc_.parserInfo()).callback<FnBeginObject>(vinfo::kBeginObject);
  return fn ? fn(dataHandle(), t->typeIndex, ofs, 1) : 0;
}

void ObjectReporter::end(QrixXMLType* t, int32_t id, uint32_t length) {
  poke<uint16_t>(dataHandle(), handle::kComponentIndex, t->componentIndex);
  auto fn = ParserInfo(doc_.parserInfo()).callback<FnEndObject>(vinfo::kEndObject);
  if (fn) fn(dataHandle(), id, length, 1);
}

// One call with start and length replaces the pair of begin and end, so there is no id to keep.
void ObjectReporter::item(QrixXMLType* t, uint32_t ofs, uint32_t length) {
  auto fn = ParserInfo(doc_.parserInfo()).callback<FnSimpleItem>(vinfo::kSimpleItem);
  if (fn) fn(dataHandle(), t->typeIndex, ofs, length);
}

void ObjectReporter::log(QrixXMLType* t, uint32_t length) {
  if (!doc_.logger()) return;
  // logType reads the length from the state, so it has to be stored first.
  state(t).data.length = length;
  logType(t, nullptr, 0);
}

void ObjectReporter::log(QrixXMLType* t, uint32_t offset, uint32_t length) {
  if (!doc_.logger()) return;
  state(t).data.startOffset = offset;
  log(t, length);
}

void* ObjectReporter::valueRecord(const char* text, int32_t zero, uint32_t length, uint8_t flag, int32_t ctx) {
  auto fn = ParserInfo(doc_.parserInfo()).callback<FnValueRecord>(vinfo::kValueRecord);
  // May be null, so a caller that fills the record must test it first.
  return fn ? fn(dataHandle(), text, zero, length, flag, ctx) : nullptr;
}

void ObjectReporter::logType(QrixXMLType* t, const char* data, uint32_t length) {
  QrixXMLLogger* l = doc_.logger();
  if (!l) return;
  const ItemState& s = state(t);
  QrixXMLLogger::TypeInfo info;
  info.name = t->name ? *t->name : std::string();
  info.type = t->typeIndex;
  info.parent = t->parent ? int(t->parent->typeIndex) : -1;
  info.level = t->level;
  info.role = t->role;
  info.logicalOffset = s.data.startOffset;
  info.logicalLength = s.data.length;
  info.choice = t->isChoiceGroup;
  info.mixed = t->isMixed;
  info.unordered = t->isUnorderedGroup;
  l->log(info, data, length);
}

void ObjectReporter::traceError(const tagXMLSet& e, int code, const char* attribute) {
  // Errors are only noted, and only when a verification handler is present; the caller carries on
  // afterwards.
  if (QrixXMLVerificationHandler* v = doc_.verificationHandler())
    v->pushOwnError(code, e.nameText(), e.uriText(), attribute, getCurrentOffset());
}

}  // namespace xmlcard
