// Parser object of one parse: see sax_parser.h.
#include "sax_parser.h"

#include <xercesc/framework/XMLValidator.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLUni.hpp>

#include "doc_handler.h"
#include "entity_resolver.h"
#include "exception.h"
#include "xml_text.h"

namespace xmlcard {

using namespace xercesc;

// The validator, memory manager and grammar pool go straight to the base class. The handler may be
// null, so later uses test it first. The cast is needed because getScanner() returns a const
// reference.
QrixSAXParser::QrixSAXParser(XMLValidator* validator, MemoryManager* memory, XMLGrammarPool* pool,
                             QrixXMLDocHandlerImpl* handler)
    : SAXParser(validator, memory, pool), handler_(handler) {
  // The stock parser does not listen to the DOCTYPE; this one reports its
  // extent to the document handler.
  const_cast<XMLScanner&>(getScanner()).setDocTypeHandler(this);
}

// Zero also stands for a failed query, so a caller cannot tell it from the start of the input.
uint32_t QrixSAXParser::srcOffset() const {
  try {
    XMLFilePos pos = getScanner().getSrcOffset();
    return static_cast<uint32_t>(pos);
  } catch (...) {
    return 0;
  }
}

void QrixSAXParser::error(const unsigned int errCode, const XMLCh* const msgDomain,
                          const XMLErrorReporter::ErrTypes errType, const XMLCh* const errorText,
                          const XMLCh* const systemId, const XMLCh* const publicId,
                          const XMLFileLoc lineNum, const XMLFileLoc colNum) {
  // Code and domain are stored before the base call, because that call reaches the error handler,
  // which may throw or ask for lastErrorCode().
  lastError_ = static_cast<int>(errCode);
  lastMarkup_ = XMLString::equals(msgDomain, XMLUni::fgXMLErrDomain);
  SAXParser::error(errCode, msgDomain, errType, errorText, systemId, publicId, lineNum, colNum);
}

void QrixSAXParser::doctypeDecl(const DTDElementDecl& elemDecl, const XMLCh* const publicId,
                                const XMLCh* const systemId, const bool hasIntSubset,
                                const bool hasExtSubset) {
  SAXParser::doctypeDecl(elemDecl, publicId, systemId, hasIntSubset, hasExtSubset);
  externalSubset_ = hasExtSubset;
  // The resolver is told here only when no internal subset follows. With both, as in r SYSTEM
  // 'r.dtd' [...], endIntSubset() tells it instead, so that an external entity read inside the
  // brackets is not taken for the card's DTD.
  if (cardDtdResolver_ && hasExtSubset && !hasIntSubset) cardDtdResolver_->expectExternalSubset();
  if (handler_) handler_->docTypeSeen();
}

void QrixSAXParser::startIntSubset() {
  inIntSubset_ = true;
  SAXParser::startIntSubset();
}

void QrixSAXParser::endIntSubset() {
  // Cleared before the external subset is read, so the same element declaration is refused between
  // the brackets but accepted from the card's DTD.
  inIntSubset_ = false;
  if (cardDtdResolver_ && externalSubset_) cardDtdResolver_->expectExternalSubset();
  SAXParser::endIntSubset();
}

void QrixSAXParser::elementDecl(const DTDElementDecl& decl, const bool isIgnored) {
  // Without a resolver set by keepCardDtd() nothing is refused. A refusal throws, so the base
  // class never sees the declaration.
  if (inIntSubset_ && cardDtdResolver_ && !isIgnored) refuseSubsetDeclaration("an element", decl.getFullName());
  SAXParser::elementDecl(decl, isIgnored);
}

void QrixSAXParser::startAttList(const DTDElementDecl& elemDecl) {
  if (inIntSubset_ && cardDtdResolver_) refuseSubsetDeclaration("an attribute list", elemDecl.getFullName());
  SAXParser::startAttList(elemDecl);
}

// The declaration is the grammar's already: the refusal ends the parse
// before anything else is said of the card.
void QrixSAXParser::refuseSubsetDeclaration(const char* kind, const XMLCh* name) {
  const std::string text = std::string("The document's own DOCTYPE declares ") + kind + " (" +
                           (name ? toLocal(name) : std::string()) +
                           "): the card is validated against its own DTD only, which the document may not add to or "
                           "loosen, so the card is refused";
  // The handler gets the reason first, since the throw below leaves this method for good.
  if (handler_) handler_->refuseCard(text);
  throw QrixXMLException(text, -1);
}

}  // namespace xmlcard
