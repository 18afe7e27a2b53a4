// The document handler of one map instance: receives the parser's events for
// an XML input card, turns the parser's one source offset per event into the
// byte extents of tags, attributes and text runs (through the raw-byte
// tokenizer), and runs the card's parse through the parse driver. The typed
// side (types/object_reporter.h) turns the events into the engine's data
// objects through the card's type tree; tests may plug in a recorder too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <xercesc/framework/XMLDocumentHandler.hpp>

#include "engine_records.h"
#include "expansion_budget.h"
#include "raw_tokenizer.h"
#include "reader_client.h"

namespace xmlcard {

class CoreEngineXSDHandler;
class QrixXMLVerificationHandler;
class QrixXMLLogger;
class QrixXMLTranscoder;
class QrixCard;
class OutputMarkup;
class ObjectReporter;
class QrixXMLType;

// Byte positions in the card data (base offset included unless noted).
struct Positions {
  uint32_t documentStart = 0, documentEnd = 0 /* relative to the base */, prologEnd = 0,
           declEnd = 0, textStart = 0, textEnd = 0, tagStart = 0, tagContentStart = 0,
           nameEnd = 0, tagClose = 0, endTagStart = 0, endTagEnd = 0;
  uint8_t hasAttributes = 0, skipText = 0;
};

// The four offsets of one attribute in a start tag, by its index in the
// parser's attribute list; all zero for an attribute the grammar supplied.
struct AttributeOffsets {
  uint32_t nameOfs = 0;      // one character past the start of the name
  uint32_t rawEndOfs = 0;    // just past the closing quote
  uint32_t valueOfs = 0;     // first character of the value as written
  uint32_t valueEndOfs = 0;  // the closing quote
  uint32_t nameStart = 0;    // the name's first byte
  uint32_t nameEnd = 0;      // just past the name's last byte
};

struct DeclAttribute;

struct ParseEvent {
  enum Kind { StartDocument, XmlDecl, DocType, StartElement, EndElement, Text, EndDocument };
  Kind kind;
  const xercesc::XMLElementDecl* decl = nullptr;  // start and end tags
  unsigned uriId = 0;
  const XMLCh* prefix = nullptr;
  const std::vector<DeclAttribute>* declAttributes = nullptr;  // XML declaration
  const XMLCh* name = nullptr;  // element qualified name
  const XMLCh* text = nullptr;  // character data
  size_t length = 0;
  bool cdata = false;
  bool isEmpty = false;
  bool isRoot = false;
  const xercesc::RefVectorOf<xercesc::XMLAttr>* attributes = nullptr;
  size_t attributeCount = 0;
  uint32_t docTypeStart = 0, docTypeEnd = 0;  // without the base offset
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void onEvent(const class QrixXMLDocHandlerImpl& handler, const ParseEvent& event) = 0;
};

class QrixXMLDocHandlerImpl : public xercesc::XMLDocumentHandler, public QrixXMLReaderClient {
 public:
  QrixXMLDocHandlerImpl(void* mapSet, CoreEngineXSDHandler* bridge);
  ~QrixXMLDocHandlerImpl() override;
  QrixXMLDocHandlerImpl(const QrixXMLDocHandlerImpl&) = delete;
  QrixXMLDocHandlerImpl& operator=(const QrixXMLDocHandlerImpl&) = delete;

  // Per call: the engine block of this call.
  void reset(void* parserInfo);
  void setInstance(void* instanceSet) { instance_ = instanceSet; }
  void* instance() const { return instance_; }
  void* parserInfo() const { return pinfo_; }

  // Parses the current input card; results travel in the record.
  void validateXMLInput(EXITPARAM* record);

  // Closes the run log of the instance (the log's document end).
  void flushLogger();

  // Parse-client side (around one parse).
  void readerWillRead(QrixSAXParser* parser, EXITPARAM* record) override;
  void readerDidRead(QrixSAXParser* parser, EXITPARAM* record) override;

  // Parser events.
  void docCharacters(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override;
  void docComment(const XMLCh* const comment) override;
  void docPI(const XMLCh* const target, const XMLCh* const data) override;
  void endDocument() override;
  void endElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int uriId,
                  const bool isRoot, const XMLCh* const prefix) override;
  void endEntityReference(const xercesc::XMLEntityDecl& entDecl) override;
  void ignorableWhitespace(const XMLCh* const chars, const XMLSize_t length, const bool cdataSection) override;
  void resetDocument() override;
  void startDocument() override;
  void startElement(const xercesc::XMLElementDecl& elemDecl, const unsigned int uriId,
                    const XMLCh* const prefix, const xercesc::RefVectorOf<xercesc::XMLAttr>& attrList,
                    const XMLSize_t attrCount, const bool isEmpty, const bool isRoot) override;
  void startEntityReference(const xercesc::XMLEntityDecl& entDecl) override;
  void XMLDecl(const XMLCh* const versionStr, const XMLCh* const encodingStr,
               const XMLCh* const standaloneStr, const XMLCh* const autoEncodingStr) override;

  // From the parser: the document's DOCTYPE declaration was read.
  void docTypeSeen();
  // Records why the card is refused (the caller then throws).
  void refuseCard(const std::string& text);
  // From the verification handler: the data after the XML text ended the
  // document (the XML text does not fill the card).
  void endOfDocumentByError();

  // Input stream side.
  RawTokenizer& tokenizer() { return tok_; }
  // A DOCTYPE the layer inserted before the root: `bytes` long at source
  // offset `at` (`chars` characters at line/column of the text read);
  // positions and error columns are mapped back to the card's own bytes.
  // `withinOwn`: the bytes name the card's DTD inside the document's own
  // DOCTYPE, which keeps its extent.
  void supplyDocType(uint32_t at, uint32_t bytes, uint32_t chars, uint32_t line, uint32_t column, bool withinOwn);
  void mapLocation(uint64_t line, uint64_t& column) const;
  // n more bytes of the card are in: sniffs the encoding form once enough
  // are, and counts them for the expansion budget.
  void bytesArrived(size_t n);
  const uint64_t* cardBytesCounter() const { return &cardBytes_; }
  // The card's parse is over: its expanded text leaves the process's budget.
  void endExpansion() { expansion_.release(); }

  // What the scanner-side reads and writes.
  const Positions& positions() const { return pos_; }
  const std::vector<AttributeOffsets>& attributeOffsets() const { return attrOfs_; }
  uint32_t baseOffset() const { return baseOffset_; }
  unsigned charSize() const { return charSize_; }
  int importerKind() const { return importerKind_; }
  void setImporterType(int kind) { importerKind_ = kind; }
  uint32_t inputSize() const { return inputSize_; }
  bool documentEnded() const { return documentEnded_; }
  bool stoppedAfterRoot() const { return stoppedAfterRoot_; }
  uint32_t getCurrentOffset() const;
  // The card's own bytes from card offset `from` up to `to` (the base offset
  // included, as the positions are), or null when they are not held any
  // more (a card's bytes are dropped behind the parse now and then).
  const uint8_t* cardBytes(uint32_t from, uint32_t to) const;
  // The name of the encoding the parser reads the card in, as the engine's
  // converters know it (the declaration's name only when the parser took
  // it up): the engine takes each value in it.
  const std::string& readEncoding() const { return readEncoding_; }
  Positions& mutablePositions() { return pos_; }
  bool hasBaseOffset() const { return hasBaseOffset_; }
  bool namespacesResolved() const { return namespacesResolved_; }

  // The input document's namespaces: (namespace name, prefix), first
  // prefix per name.
  void AddInputNameSpace(const XMLCh* uri, const XMLCh* prefix);
  const std::vector<std::pair<std::u16string, std::u16string>>& inputNamespaces() const { return inputNs_; }
  // The typed side: the card's objects reported to the engine.
  ObjectReporter& objects() { return *objects_; }
  // Whether an element of `typeIndex` that began at `offset` in an input
  // card was written as an empty-element tag.
  bool IsElementHasEmptyTag(uint32_t typeIndex, uint32_t offset) const;
  // The prefix of the schema-instance namespace an input document used, or
  // null.
  const std::u16string* schemaInstancePrefix() const;

  CoreEngineXSDHandler* bridge() const { return bridge_; }
  QrixXMLVerificationHandler* verificationHandler() const { return verifier_.get(); }
  QrixXMLLogger* logger() const { return logger_.get(); }
  QrixCard* currentCard() const { return card_; }
  QrixXMLTranscoder* transcoder() const { return transcoder_.get(); }
  // This instance's output-card state, made on first use.
  OutputMarkup& output();
  // Per-document state: dropped and built again for the call of `record`
  // whenever the output side moves to another card or encoding.
  void DestroyDocument();
  void BuildDocument(EXITPARAM* record);

  // The type model's recoverable level, when an error can be resumed from:
  // -1 when no open type is recoverable.
  virtual int recoverableLevel() const;
  void setElementError(bool v) { elementError_ = v; }
  bool elementError() const { return elementError_; }

  void setEventSink(EventSink* sink) { sink_ = sink; }

 private:
  void BuildDocument();
  void emit(const ParseEvent& e);
  bool declValue(const char* name, uint32_t end, uint32_t& open, uint32_t& close) const;
  uint32_t here() const;      // parser's source offset
  void markEnd(uint32_t o);   // a construct ended at o
  uint32_t unshift(uint32_t t) const;  // source offset to card text offset
  uint32_t out(uint32_t t) const { return unshift(t) + baseOffset_; }
  bool validating() const;
  bool schemaGrammar() const { return importerKind_ != 2; }
  // Every event asks both: the common answers are decided inline.
  void tryDocType() {
    if (docTypePending_) lexPendingDocType();
  }
  void lexPendingDocType();
  void endElementAt(const xercesc::XMLElementDecl& decl, unsigned uriId, const XMLCh* prefix, bool isRoot,
                    bool empty, uint32_t o);
  void checkUserAbort() {
    if (instance_ && InstanceView(instance_).cardStatus() == 1) abortByUser();
    // A stop of the host ends a parse in progress; asked now and then.
    if ((++events_ & 0xFFu) == 0) checkHostStop();
  }
  void checkHostStop();
  // Refuses the card when its elements nest deeper than kMaxElementDepth.
  void checkDepth();
  [[noreturn]] void abortByUser();
  // Refuses the card when the layer cannot give offsets in `encoding`.
  void refuseUnfollowedEncoding(const XMLCh* encoding);
  // Counts n characters that entity references produced; refuses the card
  // (code -1, the budget's text) once they pass its budget.
  void chargeExpansion(uint64_t n);
  void chargeAttributeExpansion(const xercesc::RefVectorOf<xercesc::XMLAttr>& attrs, XMLSize_t count, uint32_t o);

  void* mapSet_;
  CoreEngineXSDHandler* bridge_;
  void* instance_ = nullptr;
  void* pinfo_ = nullptr;
  std::unique_ptr<QrixXMLVerificationHandler> verifier_;
  std::unique_ptr<QrixXMLLogger> logger_;
  std::unique_ptr<QrixXMLTranscoder> transcoder_;  // this instance's own
  std::unique_ptr<OutputMarkup> output_;
  std::unique_ptr<ObjectReporter> objects_;
  std::vector<std::pair<std::u16string, std::u16string>> inputNs_;
  bool runLogOpen_ = false;
  QrixCard* card_ = nullptr;
  QrixXMLType* model_ = nullptr;  // the current card's type tree
  EventSink* sink_ = nullptr;

  // Per document.
  Positions pos_;
  std::vector<AttributeOffsets> attrOfs_;
  RawTokenizer tok_;
  RawTokenizer::StartTag tag_;  // storage reused from tag to tag
  uint32_t baseOffset_ = 0;
  bool hasBaseOffset_ = false;
  uint32_t inputSize_ = 0;
  unsigned charSize_ = 1;
  int importerKind_ = 1;
  bool namespacesResolved_ = true;
  bool documentEnded_ = false;
  bool xmlDeclSeen_ = false;
  bool elementError_ = false;
  bool bomCounted_ = false;
  bool docTypePending_ = false;
  uint32_t events_ = 0;
  size_t maxDepth_ = 0;  // elements nested deeper are refused
  bool insWithinOwn_ = false;  // the inserted bytes lie inside the card's own DOCTYPE
  bool textRunOpen_ = false;
  bool grammarSeen_ = false;
  bool stoppedAfterRoot_ = false;
  // Events, and the tag and attribute extents they carry, are made only
  // when something takes them: a type tree reporting objects, or an event
  // sink. An untyped card needs neither for its validation.
  bool extents_ = true;
  uint32_t lastEnd_ = 0;      // source offset where the last construct ended
  uint32_t rootEnd_ = 0;      // source offset just past the root's end tag
  bool rootEnded_ = false;
  int entityDepth_ = 0;
  ExpansionBudget expansion_;  // characters entity references produced
  uint64_t cardBytes_ = 0;     // bytes of the card read so far
  uint32_t refStart_ = 0;     // the '&' of the outermost entity reference
  uint32_t refEnd_ = 0;       // just past its ';'
  uint32_t textEndRaw_ = 0;   // source offset of the last text end
  uint32_t insAt_ = UINT32_MAX, insLen_ = 0, insChars_ = 0, insLine_ = 0, insColumn_ = 0;
  std::string readEncoding_;  // see readEncoding()
  std::vector<uint8_t> emptyStack_;  // per open element: written as "<x/>"
};

}  // namespace xmlcard
