// Attribute roles of the type model: see attribute_types.h.
#include "types/attribute_types.h"

#include <xercesc/util/XMLString.hpp>

#include "bridge.h"
#include "engine_records.h"
#include "types/element_types.h"
#include "types/object_reporter.h"

namespace xmlcard {

using xercesc::XMLAttr;
using xercesc::XMLString;

namespace {
std::string utf8(const XMLCh* s) { return CoreEngineXSDHandler::transcodeToUtf8(s); }
// Null and empty strings count alike as no text.
bool hasText(const XMLCh* s) { return s && *s; }
}  // namespace

// Declared attributes and silently matched names join the general list, while the namespace type
// has a slot of its own. Other roles get no child and return null.
QrixXMLType* QrixXMLAttributeList::createQrixXMLType(ObjectReporter& h, uint16_t t) {
  switch (h.bridge().GetTypeDocType(h.dataHandle(), t)) {
    case XML_ATTRIBUTE: {
      auto* c = new QrixXMLAttributeType(h, this, t);
      addXMLType(c);
      return c;
    }
    case XML_NAMESPACE: return fillSlot(namespaceType, new QrixNamespaceAttributeType(h, this, t));
    case XML_ATTRIBUTE_NAME: {
      auto* c = new QrixXMLAttributeName(h, this, t);
      addXMLType(c);
      return c;
    }
    default: return nullptr;
  }
}

// Catches only the plain xmlns="..." form; xmlns:p="..." is recognized by its prefix in
// processSchemaAttributes.
bool QrixXMLAttributeList::isAttributeDefaultXmlns(const XMLAttr& a) {
  return !hasText(a.getPrefix()) && XMLString::equals(a.getName(), u"xmlns");
}

// Goes by the local name alone, without checking the namespace. As a side effect it records the
// attribute's prefix as the schema-instance prefix.
bool QrixXMLAttributeList::isAttributeAnXsdlHint(ObjectReporter& h, const XMLAttr& a) {
  const XMLCh* local = a.getName();
  if (!XMLString::equals(local, u"schemaLocation") && !XMLString::equals(local, u"noNamespaceSchemaLocation"))
    return false;
  if (hasText(a.getPrefix())) h.setXsiPrefix(a.getPrefix());
  return true;
}

// Unlike the hint test, this one confirms the namespace by its URI. The cheap name comparison
// comes first, so the URI text is fetched only for attributes called "type". A prefix recorded
// earlier is kept.
bool QrixXMLAttributeList::isAttributeAnXsiType(ObjectReporter& h, const XMLAttr& a) {
  if (!hasText(a.getName()) || !hasText(a.getPrefix())) return false;
  if (XMLString::compareIString(a.getName(), u"type") != 0) return false;
  const std::u16string uri = h.uriText(a.getURIId());
  if (!ObjectReporter::isSchemaInstance(uri)) return false;
  if (!h.xsiPrefix()) h.setXsiPrefix(a.getPrefix());
  return true;
}

// The model is built even when the tag turns out to have nothing to report. The offsets are
// widened to signed 64 bits so that a difference below zero does not wrap round.
void QrixXMLAttributeList::buildDataObjects(tagXMLSet& e, bool) {
  ObjectReporter& h = *e.handler;
  buildModel(h);
  const Positions& p = h.pos();
  if (!e.attributes) return;  // the XML declaration's pseudo-attributes are no tag's
  // A tag that writes no attribute may still have some: defaults of the
  // grammar.
  if (int64_t(p.tagClose) - int64_t(p.nameEnd) <= 0 && e.attributeCount == 0) return;
  // Kind 2 takes the DTD route, which gives namespace declarations and schema-instance attributes
  // no special treatment.
  if (h.importerKind() == 2) processDTDAttributes(e);
  else processSchemaAttributes(e);
}

// For p:id the search tries "id" first and "p:id" second. The first match stores the attribute's
// URI id in the item's state, where 0 means not yet set.
QrixXMLType* QrixXMLAttributeList::lookUp(ObjectReporter& h, const XMLAttr& a) {
  QrixXMLType* t = findByName(h, a.getName());
  if (!t) t = findByName(h, a.getQName());
  if (t) {
    ItemState& s = h.state(t);
    if (s.nameHash == 0) s.nameHash = a.getURIId();
  }
  return t;
}

QrixXMLType* QrixXMLAttributeList::findByName(ObjectReporter& h, const XMLCh* name) {
  // Attribute names are short and mostly ASCII: those are narrowed on the
  // stack, the rest go through the full conversion.
  char buf[64];
  size_t i = 0;
  // One place is kept for the terminator, so names of up to 63 ASCII characters stay on the stack.
  // A longer name, or one with a character from 0x80 up, stops the loop early and is converted in
  // full below. A null name is looked up as an empty string.
  for (; name && name[i] && name[i] < 0x80 && i + 1 < sizeof buf; ++i) buf[i] = char(name[i]);
  if (!name || !name[i]) {
    buf[i] = 0;
    return findType(h, buf, nullptr, 0);
  }
  return findType(h, utf8(name).c_str(), nullptr, 0);
}

void QrixXMLAttributeList::reportNamed(ObjectReporter& h, QrixXMLType* t, const XMLAttr& a,
                                       const AttributeOffsets& o) {
  // The caller still counts this as found, so neither the wildcard nor an error follows.
  if (t->role != XML_ATTRIBUTE) return;  // matched without a report
  ItemState& s = h.state(t);
  // The item covers the value only, not the name; a null value is reported with length 0.
  s.startOffset = o.valueOfs;
  s.endOffset = o.valueEndOfs;
  const XMLCh* v = a.getValue();
  h.buildSingleObject(t, v, v ? XMLString::stringLen(v) : 0);
}

void QrixXMLAttributeList::reportWildcard(ObjectReporter& h, tagXMLSet& e, QrixXMLType* w, const XMLAttr& a,
                                          const AttributeOffsets& o) {
  // The model must exist before containers() is read: the first part takes the name, the second
  // the value.
  w->buildModel(h);
  ItemState& ws = h.state(w);
  // The wildcard's object and its name part start at the name's first byte
  // (the scanner's own count is one character further in), and the name
  // part spans the name's bytes: counting its characters instead would cut
  // a name short in UTF-16 or with characters outside ASCII. Only a name or
  // value that differs from its raw bytes is handed over as a value.
  ws.startOffset = o.nameStart;
  ws.endOffset = o.rawEndOfs;
  // The id ties this begin to the end() below, which runs even when the wildcard lacks its two
  // parts, so the object does not stay open after the error.
  int32_t id = h.begin(w, ws.startOffset);
  const auto& parts = w->containers();
  if (parts.size() == 2) {
    h.state(parts[0]).startOffset = o.nameStart;
    h.state(parts[0]).endOffset = o.nameEnd;
    const XMLCh* qn = a.getQName();
    h.buildSingleObject(parts[0], qn, XMLString::stringLen(qn));
    h.state(parts[1]).startOffset = o.valueOfs;
    h.state(parts[1]).endOffset = o.valueEndOfs;
    const XMLCh* v = a.getValue();
    h.buildSingleObject(parts[1], v, XMLString::stringLen(v));
  } else {
    h.traceError(e, -10, "anyAttr");
  }
  // The length spans the whole attribute: nameStart 10 and rawEndOfs 20 give 10.
  h.end(w, id, ws.endOffset - ws.startOffset);
  h.log(w, 3);
}

// The order of the tests matters: namespace declarations are dropped first, then xsi:type, then
// declared types are tried, and the wildcard only after them.
void QrixXMLAttributeList::processSchemaAttributes(tagXMLSet& e) {
  ObjectReporter& h = *e.handler;
  for (uint32_t i = 0; i < e.attributeCount; ++i) {
    const XMLAttr& a = *e.attributes->elementAt(i);
    // The offset table may be missing or shorter than the attribute list; such attributes get
    // default offsets instead of a read past its end.
    const AttributeOffsets o = e.attributeOffsets && i < e.attributeOffsets->size() ? (*e.attributeOffsets)[i]
                                                                                    : AttributeOffsets{};
    if (XMLString::equals(a.getPrefix(), u"xmlns") || isAttributeDefaultXmlns(a)) continue;
    // A hint is not skipped here: it may still match a declared type or the wildcard. The flag
    // only keeps an unmatched hint from being traced as an error.
    const bool hint = h.xsiPrefix() ? false : isAttributeAnXsdlHint(h, a);
    QrixXMLType* cur = h.getCurrentElement();
    // isAttributeAnXsiType stands last because it may record the prefix. When the current element
    // has isXsiType set, the attribute is looked up like the others.
    if (cur && !cur->isXsiType && isAttributeAnXsiType(h, a)) continue;
    if (QrixXMLType* t = lookUp(h, a)) {
      reportNamed(h, t, a, o);
      continue;
    }
    QrixXMLType* w = findAnyType(h, XML_ATTRIBUTE);
    if (w && w->role == XML_ATTRIBUTE) {
      reportWildcard(h, e, w, a, o);
    } else if (!hint) {
      h.traceError(e, -10, utf8(a.getName()).c_str());
    } else if (!w) {
      // `hint` is true only if no prefix was known before this attribute, so clearing it restores
      // that state and a second hint in the same tag is recognized too.
      h.clearXsiPrefix();
    }
  }
}

// Every attribute is looked up, xmlns included. One that matches neither a declaration nor the
// wildcard is traced, and the loop goes on to the next.
void QrixXMLAttributeList::processDTDAttributes(tagXMLSet& e) {
  ObjectReporter& h = *e.handler;
  for (uint32_t i = 0; i < e.attributeCount; ++i) {
    const XMLAttr& a = *e.attributes->elementAt(i);
    const AttributeOffsets o = e.attributeOffsets && i < e.attributeOffsets->size() ? (*e.attributeOffsets)[i]
                                                                                    : AttributeOffsets{};
    if (QrixXMLType* t = lookUp(h, a)) {
      reportNamed(h, t, a, o);
      continue;
    }
    QrixXMLType* w = findAnyType(h, XML_ATTRIBUTE);
    if (!w || w->role != XML_ATTRIBUTE) h.traceError(e, -10, utf8(a.getName()).c_str());
    else reportWildcard(h, e, w, a, o);
  }
}

QrixXMLAttributeType::QrixXMLAttributeType(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex)
    : QrixXMLType(h, owner, typeIndex) {
  fetchName(h, vinfo::kElementName, true);
}

// Null does not always mean that nothing was made: a nested XML_ATTRIBUTE child is added, yet null
// is returned for it.
QrixXMLType* QrixXMLAttributeType::createQrixXMLType(ObjectReporter& h, uint16_t t) {
  switch (engineRole(h, t)) {
    case XML_ATTRIBUTE: addXMLType(new QrixXMLAttributeType(h, this, t)); return nullptr;
    case XML_PCDATA: {
      auto* c = new QrixXMLAttributeType(h, this, t);
      addXMLType(c);
      return c;
    }
    // Registered twice on purpose of lookup: as content and in containers(), the list from which
    // reportWildcard takes its parts.
    case XML_CONTENT_GROUP: {
      auto* c = new QrixXMLContent(h, this, t);
      addXMLCont(c);
      addContainer(c);
      return c;
    }
    default: return nullptr;
  }
}

// Only the prefix and the URI of a declaration become children; both are plain attribute types.
QrixXMLType* QrixNamespaceAttributeType::createQrixXMLType(ObjectReporter& h, uint16_t t) {
  uint16_t r = engineRole(h, t);
  if (r != XML_NAMESPACEPREFIX && r != XML_NAMESPACEURI) return nullptr;
  auto* c = new QrixXMLAttributeType(h, this, t);
  addXMLType(c);
  return c;
}

QrixXMLAttributeName::QrixXMLAttributeName(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex)
    : QrixXMLType(h, owner, typeIndex) {
  fetchName(h, vinfo::kElementName, false);
}

// Accepts only XML_ATTRIBUTE children and ignores other roles.
QrixXMLType* QrixXMLAttributeName::createQrixXMLType(ObjectReporter& h, uint16_t t) {
  if (engineRole(h, t) != XML_ATTRIBUTE) return nullptr;
  auto* c = new QrixXMLAttributeType(h, this, t);
  addXMLType(c);
  return c;
}

}  // namespace xmlcard
