// The typed half of a map instance's document handler: it converts the parse
// events of an XML input card into the engine's data objects. It holds a stack
// of the XML types open at the current place in the document: every start
// tag, the XML declaration and the DOCTYPE go to the type at the top, text runs
// are gathered, and each end tag settles which open types are complete. An
// object is opened with its start offset (begin report) and closed with its
// length (end report); a value goes along only for text that differs from
// its raw bytes (references, entities, CDATA sections, normalized white
// space and line ends, another encoding), and it is the document's text in
// the encoding the parser reads the card in: a character that encoding
// cannot write fails the card, never a substitute.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "types/data_objects.h"
#include "types/xml_type.h"

namespace xmlcard {

class CoreEngineXSDHandler;
class QrixXMLDocHandlerImpl;
class QrixXMLTranscoder;

class ObjectReporter {
 public:
  explicit ObjectReporter(QrixXMLDocHandlerImpl& doc);
  ~ObjectReporter();
  ObjectReporter(const ObjectReporter&) = delete;
  ObjectReporter& operator=(const ObjectReporter&) = delete;

  // Events from the document handler (positions are the handler's).
  void beginDocument(QrixXMLType* modelRoot);
  void onEvent(const ParseEvent& e);
  void comment(const XMLCh* text);
  void processingInstruction(const XMLCh* target, const XMLCh* data);
  void setInputEncoding(const XMLCh* name);

  // Context the type model reads.
  QrixXMLDocHandlerImpl& doc() { return doc_; }
  CoreEngineXSDHandler& bridge();
  void* validationInfo() const;
  void* dataHandle() const;
  int importerKind() const;
  // Every event asks for the states of the types it touches: the index
  // answers at once; growStates only runs for a type not seen yet.
  ItemState& state(const QrixXMLType* t) { return t->id < stateIndex_.size() ? *stateIndex_[t->id] : growStates(t); }
  bool anyMode() const { return anyMode_; }
  void setAnyMode(bool on) { anyMode_ = on; }
  bool elementError() const;
  void setElementError(bool v);
  std::u16string uriText(unsigned uriId) const;
  const std::u16string* xsiPrefix() const { return hasXsiPrefix_ ? &xsiPrefix_ : nullptr; }
  void setXsiPrefix(const XMLCh* prefix);
  void clearXsiPrefix() { hasXsiPrefix_ = false, xsiPrefix_.clear(); }
  static bool isSchemaInstance(const std::u16string& uri);

  // Positions (bytes in the card data).
  const Positions& pos() const;
  uint32_t baseOffset() const;
  bool hasBaseOffset() const;
  uint32_t getCurrentOffset() const;
  uint32_t shifted(uint32_t ofs) const { return hasBaseOffset() ? ofs + baseOffset() + 1 : ofs; }

  // Opening and closing engine objects.
  QrixXMLType* getCurrentElement() const { return currentElement_; }
  void beginObject(QrixXMLType* t, uint32_t count, bool fromTextStart);
  void pushObjectToStack(QrixXMLType* t);
  void beginObjects(QrixXMLType* ancestor, QrixXMLType* t, bool fromTextStart);
  QrixXMLType* endObject(QrixXMLType* t, const char* data = nullptr, uint32_t length = 0, bool pop = true,
                         bool wholeElement = false);
  void buildSingleObject(QrixXMLType* t, const XMLCh* text, size_t count);
  bool isElementOnStack(QrixXMLType* t) const;
  void pushMatched(QrixXMLType* t) { matched_.push_back(t); }
  void setCurrentType(tagXMLSet& e);

  // Engine reports written directly by the type model.
  int32_t begin(QrixXMLType* t, uint32_t ofs);
  void end(QrixXMLType* t, int32_t id, uint32_t length);
  void item(QrixXMLType* t, uint32_t ofs, uint32_t length);
  void log(QrixXMLType* t, uint32_t length);
  // The same for an object whose start was not kept in its state: the run
  // log shows the offset the engine was given.
  void log(QrixXMLType* t, uint32_t offset, uint32_t length);
  void* valueRecord(const char* text, int32_t zero, uint32_t length, uint8_t flag, int32_t ctx);
  // Moves the pending text runs into a value record; returns its length.
  uint32_t drainRunsInto(void* record);
  bool textPending() const { return !runs_.empty(); }
  uint32_t pendingTextBytes() const { return pendingBytes_; }

  // Lookups descend through abstract types, choice groups and content
  // groups; a type tree that nests them without end (an engine type that
  // includes itself) stops at this depth instead of exhausting the stack.
  static constexpr int kMaxLookupDepth = 200;
  struct LookupDepth {
    explicit LookupDepth(ObjectReporter& h) : h_(h) { ++h_.lookupDepth_; }
    ~LookupDepth() { --h_.lookupDepth_; }
    bool tooDeep() const { return h_.lookupDepth_ > kMaxLookupDepth; }
    LookupDepth(const LookupDepth&) = delete;
    LookupDepth& operator=(const LookupDepth&) = delete;

   private:
    ObjectReporter& h_;
  };

  // Errors the parse goes on after (-9, -10).
  void traceError(const tagXMLSet& e, int code, const char* attribute = nullptr);

  // Empty-element tags of element types in a one-byte encoding, by (type,
  // start offset): the output side writes such an element's end as "/>".
  // The level of the innermost open type marked recoverable, or -1.
  int recoverableLevel() const;
  bool IsElementHasEmptyTag(uint32_t typeIndex, uint32_t offset) const {
    return emptyTags_.count({typeIndex, offset}) != 0;
  }

 private:
  void startElement(const ParseEvent& e);
  void characters(const XMLCh* text, size_t count, bool cdata);
  void endElement(const ParseEvent& e);
  void endSchema(const ParseEvent& e);
  void endDtd(const ParseEvent& e);
  bool copyEndTag(const ParseEvent& e);
  void xmlDecl(const ParseEvent& e);
  void docType(const ParseEvent& e);
  void endDocument();
  void pushRun(const XMLCh* text, size_t count);
  // Whether the pending runs are exactly the card's bytes from `from` to
  // `to` (card offsets): then the engine reads the value from there.
  bool runsAreRaw(uint32_t from, uint32_t to);
  // Whether `bytes` (the text in the input's encoding; `exact`: written
  // without a substitute) are exactly the card's bytes from `from` to `to`.
  bool isRaw(uint32_t from, uint32_t to, const std::string& bytes, bool exact, const XMLCh* text, size_t count);
  // Fails the card: character `bad` of the text cannot be written in the
  // input's encoding.
  [[noreturn]] void refuseUnwritable(const std::string& why);
  std::string unwritable(const XMLCh* text, size_t count, size_t bad) const;
  // Text runs are kept for reuse once handed over: no allocation per run.
  void clearRuns();
  void popRun();
  void handOverText(QrixXMLType* textType, QrixXMLType* element);
  void anyText(const std::u16string& s);
  std::string startTagText(const ParseEvent& e) const;
  uint32_t startOffsetOf(QrixXMLType* t, bool inBegin) const;
  // The name key of an element: what lookups compare (its hash, name and
  // namespace, in UTF-8). Worked out once per element declaration and
  // namespace in a document, then taken from here.
  struct NameKeyEntry {
    const void* decl = nullptr;
    unsigned uriId = 0;
    std::u16string name;  // the qualified name it was worked out from
    uint32_t hash = 0;
    std::string keyName, keyUri;
    bool hasUri = false;       // the element is in a namespace
    bool namespaceAdded = false;  // the input's namespace list has seen it
  };
  const NameKeyEntry& nameKey(const ParseEvent& e, bool fromStartTag);
  uint32_t hashOf(const ParseEvent& e) const;
  void logType(QrixXMLType* t, const char* data, uint32_t length);
  QrixXMLTranscoder* inputTranscoder();
  ItemState& growStates(const QrixXMLType* t);
  void useStates(std::deque<ItemState>* states);

  QrixXMLDocHandlerImpl& doc_;
  QrixXMLType* modelRoot_ = nullptr;
  QrixXMLType* currentElement_ = nullptr;
  std::vector<QrixXMLType*> stack_, matched_, scratch_;
  std::vector<std::unique_ptr<QrixXMLCurrentData>> runs_, spareRuns_;
  std::string encoded_;  // the last run in the input's encoding
  uint32_t pendingBytes_ = 0;
  std::u16string pendingText_;  // the pending runs' text
  std::string unwritable_;      // why a pending run cannot be written, or ""
  std::u16string blank_;        // the white space of the current element that was set aside
  std::string inputName_;       // the input's encoding
  bool cdataFlag_ = false;  // the value record's flag: the text holds markup characters
  bool anyMode_ = false;
  int anyDepth_ = 0;
  bool elementStarted_ = false;
  int lookupDepth_ = 0;
  tagXMLSet event_;
  std::vector<DeclAttribute> declAttrs_;
  QrixXMLTranscoder* input_ = nullptr;  // the input's own encoding
  bool hasXsiPrefix_ = false;
  std::u16string xsiPrefix_;
  std::set<std::pair<uint32_t, uint32_t>> emptyTags_;
  // Per card tree: the state of each type, by its id.
  // A deque: adding a tree leaves the others where they are.
  std::deque<std::pair<const QrixXMLType*, std::deque<ItemState>>> trees_;
  std::deque<ItemState>* states_ = nullptr;
  // The address of each state of *states_, by type id (a deque keeps its
  // elements in place as it grows).
  std::vector<ItemState*> stateIndex_;
  std::unordered_map<const void*, NameKeyEntry> nameKeys_;  // by element declaration
  std::array<NameKeyEntry*, 32> recentKeys_{};
  std::unique_ptr<std::string> spareUri_;  // kept for the next element in a namespace
};

}  // namespace xmlcard
