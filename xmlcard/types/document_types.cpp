// Document, body, XML declaration and prolog roles of the type model.
#include "types/document_types.h"

#include <xercesc/util/XMLString.hpp>

#include "bridge.h"
#include "engine_records.h"
#include "types/attribute_types.h"
#include "types/element_types.h"
#include "types/object_reporter.h"

namespace xmlcard {

namespace {
// The document's (or the body's) element type for a start tag: opened and
// handed the tag. False when no element type takes it.
bool openRootElement(ObjectReporter& h, QrixXMLType* from, tagXMLSet& e) {
  // The lookup starts at the caller, so the same code serves a document that has a body type and
  // one that opens its root element directly.
  QrixXMLType* t = from->findType(h, e.nameText(), e.uriText(), e.nameHash);
  if (!t) return false;
  recordNameHash(h, t, e);
  h.pushObjectToStack(t);
  // pushObjectToStack leaves closePending as it was, and setCurrentType ends a top item that still
  // carries the flag, so it is cleared before the element is handed its tag.
  h.state(t).data.closePending = 0;
  // An element's buildDataObjects returns without reporting for most events of another kind, so
  // the kind is restored here whatever an earlier step wrote into it.
  e.kind = tagXMLSet::kStartTag;
  t->buildDataObjects(e, false);
  return true;
}
}  // namespace

// The role decides where the new type is kept: elements join the children, content groups also
// join the containers, and the four single roles go into their slots.
QrixXMLType* QrixXMLDoc::createQrixXMLType(ObjectReporter& h, uint16_t t) {
  switch (h.bridge().GetTypeDocType(h.dataHandle(), t)) {
    case XML_ELEMENT: {
      auto* c = new QrixXMLElement(h, this, t);
      addXMLType(c);
      return c;
    }
    case XML_CONTENT:
    case XML_CONTENT_GROUP: {
      auto* c = new QrixXMLContent(h, this, t);
      addXMLCont(c);
      addContainer(c);
      return c;
    }
    case XML_BODY: return fillSlot(body, new QrixXMLGlobal(h, this, t));
    case XML_XMLDECL: return fillSlot(xmlDecl, new QrixXMLDecl(h, this, t));
    case XML_DOCTYPE: return fillSlot(docType, new QrixNonXMLType(h, this, t));
    case XML_PROLOG: return fillSlot(prolog, new QrixXMLProlog(h, this, t));
    default:
      // With importer kind 2 a type of any other role is taken for the DOCTYPE; otherwise null
      // tells the caller that nothing was mirrored.
      if (h.importerKind() == 2) return fillSlot(docType, new QrixNonXMLType(h, this, t));
      return nullptr;
  }
}

// Takes the declaration, the DOCTYPE and the first start tag, in that order of tests. They are
// separate ifs on e.kind, and the declaration branch may rewrite the kind, so the later tests see
// the new value. After a DOCTYPE the body is pushed without a tag, and the next start tag then
// reaches it from the top of the stack.
void QrixXMLDoc::buildDataObjects(tagXMLSet& e, bool) {
  ObjectReporter& h = *e.handler;
  buildModel(h);
  const Positions& p = h.pos();
  bool prologDone = false, bodyPushed = false;
  if (e.kind == tagXMLSet::kXmlDecl) {
    if (xmlDecl) {
      // The kind tells QrixXMLDecl who called it: from here it reports each pseudo-attribute as an
      // object of its own, from the prolog one attribute list.
      e.kind = tagXMLSet::kDeclFromDoc;
      int32_t id = h.begin(xmlDecl.get(), p.prologEnd);
      xmlDecl->buildDataObjects(e, false);
      uint32_t len = p.declEnd - p.prologEnd;
      h.end(xmlDecl.get(), id, len ? len : 3);
    } else if (prolog) {
      prolog->buildDataObjects(e, false);
    }
  }
  if (e.kind == tagXMLSet::kDocType) {
    const uint32_t len = uint32_t(e.docTypeEnd) - e.docTypeStart;
    if (docType) {
      // Where its '<' stands in the card: behind the base offset and any
      // byte-order mark.
      const uint32_t at = e.docTypeStart + h.baseOffset();
      int32_t id = h.begin(docType.get(), at);
      // The value record is asked for while the DOCTYPE's object is open, with no text but with
      // its length and card offset.
      h.valueRecord(nullptr, 0, len, 1, int32_t(at));
      h.end(docType.get(), id, len);
    } else if (prolog) {
      prolog->buildDataObjects(e, false);
      h.item(prolog.get(), h.shifted(0), e.docTypeStart);
      prolog->reset(h);
    }
    prologDone = true;
  }
  if (prologDone) {
    if (body) {
      h.pushObjectToStack(body.get());
      bodyPushed = true;
    }
  } else if (body && e.kind == tagXMLSet::kStartTag) {
    // A start tag arriving here means that no DOCTYPE closed the prolog, so it is reported now
    // with the offsets kept in its state, and only then reset.
    if (prolog) {
      ItemState& ps = h.state(prolog.get());
      h.item(prolog.get(), h.shifted(ps.startOffset), ps.endOffset - ps.startOffset);
      prolog->reset(h);
    }
    // The body goes on the stack before it sees the tag, because the root element it opens must
    // lie above it.
    h.pushObjectToStack(body.get());
    body->buildDataObjects(e, false);
    bodyPushed = true;
  }
  // Reached with a start tag only when the model has no body type: the document then opens the
  // root element itself.
  if (!bodyPushed && !prologDone && e.kind == tagXMLSet::kStartTag) openRootElement(h, this, e);
}

// Only elements are mirrored below the body; null makes any other role drop out of the model.
QrixXMLType* QrixXMLGlobal::createQrixXMLType(ObjectReporter& h, uint16_t t) {
  if (engineRole(h, t) != XML_ELEMENT) return nullptr;
  auto* c = new QrixXMLElement(h, this, t);
  addXMLType(c);
  return c;
}

void QrixXMLGlobal::buildDataObjects(tagXMLSet& e, bool) {
  ObjectReporter& h = *e.handler;
  buildModel(h);
  e.kind = tagXMLSet::kStartTag;
  // A root element that the model does not know is noted as error -9 and nothing is pushed for it.
  if (!openRootElement(h, this, e)) h.traceError(e, -9);
}

QrixXMLType* QrixXMLDecl::createQrixXMLType(ObjectReporter& h, uint16_t t) {
  switch (engineRole(h, t)) {
    case XML_ATTRIBUTE: {
      auto* c = new QrixXMLAttributeType(h, this, t);
      addXMLType(c);
      return c;
    }
    case XML_ATTRIBUTE_NAME: {
      auto* c = new QrixXMLAttributeName(h, this, t);
      addXMLType(c);
      return c;
    }
    case XML_ATTRIBUTELIST: return fillSlot(attributeList, new QrixXMLAttributeList(h, this, t));
    default: return nullptr;
  }
}

// Works in two ways, chosen by the kind the caller set. For the document each known
// pseudo-attribute becomes a single object with its value; for the prolog only the attribute list
// is reported, as one span. Without pseudo-attributes nothing is reported.
void QrixXMLDecl::buildDataObjects(tagXMLSet& e, bool) {
  ObjectReporter& h = *e.handler;
  buildModel(h);
  if (e.kind == tagXMLSet::kDeclFromDoc && e.declAttributes) {
    for (const DeclAttribute& a : *e.declAttributes) {
      const std::string n = CoreEngineXSDHandler::transcodeToUtf8(a.name.c_str());
      // Pseudo-attributes belong to no namespace, so the lookup passes neither a namespace nor a
      // hash.
      QrixXMLType* t = findType(h, n.c_str(), nullptr, 0);
      if (!t) continue;
      ItemState& s = h.state(t);
      if (t->role != XML_ATTRIBUTE) continue;
      // buildSingleObject takes the extent from the item's state, so both offsets must be set
      // before the call.
      s.startOffset = a.valueOfs;
      s.endOffset = a.valueEndOfs;
      h.buildSingleObject(t, a.value.c_str(), a.value.size());
    }
  } else if (e.kind == tagXMLSet::kDeclFromProlog && attributeList && e.declAttributes &&
             !e.declAttributes->empty()) {
    // The pseudo-attributes' span: from the first value to the last value's
    // closing quote.
    attributeList->buildDataObjects(e, false);
    // With values at 15 to 18 and 30 to 35 the list starts at 15 and is 20 long, so it also covers
    // the second name between them.
    const uint32_t s = e.declAttributes->front().valueOfs, end = e.declAttributes->back().valueEndOfs;
    h.item(attributeList.get(), s, end - s);
    attributeList->reset(h);
  }
}

QrixXMLType* QrixXMLProlog::createQrixXMLType(ObjectReporter& h, uint16_t t) {
  switch (engineRole(h, t)) {
    case XML_XMLDECL: return fillSlot(xmlDecl, new QrixXMLDecl(h, this, t));
    case XML_DOCTYPE: return fillSlot(docType, new QrixNonXMLType(h, this, t));
    default: return nullptr;
  }
}

// Reports its parts with item(), in one call each, and never pushes them on the stack; a part
// without a slot is passed over.
void QrixXMLProlog::buildDataObjects(tagXMLSet& e, bool) {
  ObjectReporter& h = *e.handler;
  buildModel(h);
  const Positions& p = h.pos();
  if (e.kind == tagXMLSet::kXmlDecl && xmlDecl) {
    e.kind = tagXMLSet::kDeclFromProlog;
    xmlDecl->buildDataObjects(e, false);
    // The declaration from its "<?xml" to just past its "?>".
    const uint32_t start = p.prologEnd - 5 * h.doc().charSize();
    // With one byte per character, prologEnd 5 and declEnd 19, the item starts at 0 and is 21
    // long; with two bytes per character the margins become 10 and 4.
    h.item(xmlDecl.get(), start, p.declEnd + 2 * h.doc().charSize() - start);
    xmlDecl->reset(h);
  } else if (e.kind == tagXMLSet::kDocType && docType) {
    // From its '<' to its '>', both included.
    h.item(docType.get(), e.docTypeStart + h.baseOffset(), uint32_t(e.docTypeEnd) - e.docTypeStart);
    docType->reset(h);
  }
}

}  // namespace xmlcard
