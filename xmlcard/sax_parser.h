// The parser object of one card's parse: the library's SAX parser with
// source offsets, plus what the layer needs from the scanner's side:
// - the code of the last error the scanner reported, so that decisions are
//   taken on codes and never on message texts;
// - the DOCTYPE declaration, handed to the document handler for its extent.
#pragma once

#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/SAXParser.hpp>
#include <xercesc/util/XercesVersion.hpp>

static_assert(XERCES_VERSION_MAJOR == 3 && XERCES_VERSION_MINOR == 2,
              "the offset rules of this layer were measured on Xerces-C 3.2");

namespace xmlcard {

class QrixXMLDocHandlerImpl;
class QrixEntityResolver;

class QrixSAXParser : public xercesc::SAXParser {
 public:
  QrixSAXParser(xercesc::XMLValidator* validator, xercesc::MemoryManager* memory,
                xercesc::XMLGrammarPool* pool, QrixXMLDocHandlerImpl* handler);

  // Byte offset of the current reader; 0 when no reader is open.
  uint32_t srcOffset() const;
  int lastErrorCode() const { return lastError_; }
  // The last error was a well-formedness error (not a validity error).
  bool lastErrorIsMarkup() const { return lastMarkup_; }
  QrixXMLDocHandlerImpl* docHandler() const { return handler_; }
  // The namespace name of a URI id of the current parse.
  const XMLCh* uriText(unsigned uriId) const { return getScanner().getURIText(uriId); }

  void error(const unsigned int errCode, const XMLCh* const msgDomain,
             const xercesc::XMLErrorReporter::ErrTypes errType, const XMLCh* const errorText,
             const XMLCh* const systemId, const XMLCh* const publicId,
             const XMLFileLoc lineNum, const XMLFileLoc colNum) override;
  void doctypeDecl(const xercesc::DTDElementDecl& elemDecl, const XMLCh* const publicId,
                   const XMLCh* const systemId, const bool hasIntSubset,
                   const bool hasExtSubset) override;

  // The card is validated against its own DTD: a document's internal subset
  // may declare entities and notations for its text, never an element or an
  // attribute list, which would add to or loosen the card's rules.
  // `resolver` reads the card's DTD as the DOCTYPE's external subset.
  void keepCardDtd(QrixEntityResolver* resolver) { cardDtdResolver_ = resolver; }
  void startIntSubset() override;
  void endIntSubset() override;
  void elementDecl(const xercesc::DTDElementDecl& decl, const bool isIgnored) override;
  void startAttList(const xercesc::DTDElementDecl& elemDecl) override;

 private:
  void refuseSubsetDeclaration(const char* kind, const XMLCh* name);
  QrixXMLDocHandlerImpl* handler_;
  QrixEntityResolver* cardDtdResolver_ = nullptr;
  bool externalSubset_ = false;
  bool inIntSubset_ = false;
  int lastError_ = 0;
  bool lastMarkup_ = false;
};

}  // namespace xmlcard
