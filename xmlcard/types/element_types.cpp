// Element, type definition and content group roles of the type model: the
// children they mirror, their lookups, and what they do with a start tag.
#include "types/element_types.h"

#include <xercesc/util/XMLString.hpp>

#include "bridge.h"
#include "engine_records.h"
#include "types/attribute_types.h"
#include "types/document_types.h"
#include "types/object_reporter.h"

namespace xmlcard {

namespace {


std::string utf8(const XMLCh* s) { return CoreEngineXSDHandler::transcodeToUtf8(s); }

// A null right side, such as an attribute value that is absent, compares as unequal instead of
// being dereferenced.
bool equalsNoCase(const std::u16string& a, const XMLCh* b) {
  return b && xercesc::XMLString::compareIString(a.c_str(), b) == 0;
}

}  // namespace

// The role is known once the base constructor has run. Other roles, such as text and simple
// content, get no name here, which is why the name is tested before each use below.
QrixXMLElement::QrixXMLElement(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex)
    : QrixXMLType(h, owner, typeIndex) {
  if (role == XML_ELEMENT) fetchName(h, vinfo::kElementName, true);
  else if (role == XML_ATTRIBUTE) fetchName(h, vinfo::kAttributeName, false);
}

// Roles without a case of their own, text among them, become QrixXMLElement children. Single parts
// go to slots, and content and groups are also entered as containers, which findType searches
// last.
QrixXMLType* QrixXMLElement::createQrixXMLType(ObjectReporter& h, uint16_t t) {
  switch (engineRole(h, t)) {
    case DOC_Default: {
      auto* c = new QrixNonXMLType(h, this, t);
      addXMLType(c);
      // Makes buildDataObjects keep the content offset for this element, which handOverText then
      // passes along with the value record.
      hasDefaultChild = true;
      return c;
    }
    case XML_COMPLEXTYPE: return fillSlot(typeDef, new QrixXMLTypeDef(h, this, t));
    case XML_CONTENT: {
      auto* c = fillSlot(content, new QrixXMLContent(h, this, t));
      addContainer(c);
      return c;
    }
    case XML_ATTRIBUTELIST: return fillSlot(attributeList, new QrixXMLAttributeList(h, this, t));
    case XML_CONTENT_GROUP:
    case XML_CONTENT_MORE: {
      auto* c = new QrixXMLContent(h, this, t);
      addXMLCont(c);
      addContainer(c);
      return c;
    }
    case XML_SIMPLECONTENT: return fillSlot(simpleContent, new QrixXMLElement(h, this, t));
    default: {
      auto* c = new QrixXMLElement(h, this, t);
      addXMLType(c);
      return c;
    }
  }
}

QrixXMLType* QrixXMLElement::findType(ObjectReporter& h, const char* n, const char* uri, uint32_t nameHash) {
  // The search recurses into abstract children, choice groups and containers; the guard limits the
  // nesting, and a search that goes too deep counts as not found.
  ObjectReporter::LookupDepth depth(h);
  if (depth.tooDeep()) return nullptr;
  buildModel(h);
  QrixXMLType* found = nullptr;
  const auto& kids = children();
  for (size_t i = 0; i < kids.size() && !found; ++i) {
    QrixXMLType* c = kids[i].get();
    // The tests run in order for each child. An abstract child or a choice group that has not
    // ended is searched inside, and the assignment within the condition already stores the result,
    // hence the empty braces; if that search fails, the next test still gets its turn.
    if (learnedMatch(h, *c, n, uri, nameHash)) found = c;
    else if (c->isAbstract && (found = c->findType(h, n, uri, nameHash))) {}
    else if (c->isChoiceGroup && !h.state(c).ended && (found = c->findType(h, n, uri, nameHash))) {}
    else if (nameMatches(h, *c, n, uri, true)) {
      found = c;
      setPrecedingText(h, i);
    }
  }
  // Containers come last, so a direct child wins over an equally named element inside a group.
  for (size_t i = 0; !found && i < containers().size(); ++i) found = containers()[i]->findType(h, n, uri, nameHash);
  // A match lifts the error state, during which endSchema neither hands over text nor closes
  // items.
  if (found) h.setElementError(false);
  return found;
}

// One method serves three situations: a repetition of this element handed back to it, its own
// start tag, and the start tag of a child. With handedUp set, a type further down could not place
// the tag, ended its own item and passed the tag up.
void QrixXMLElement::buildDataObjects(tagXMLSet& e, bool handedUp) {
  ObjectReporter& h = *e.handler;
  buildModel(h);
  // A repeated element: ends this item and begins a new item of the owner.
  if (handedUp && h.getCurrentElement() == this && name && e.name && *name == *e.name) {
    h.endObject(this);
    if (owner) {
      // An element that occurs exactly once can repeat only together with its owner, so the
      // owner's item is ended and begun anew first. With bounds such as 1 and 5 the owner's item
      // stays open.
      if (minOccurs == 1 && maxOccurs == 1) {
        h.endObject(owner);
        h.beginObject(owner, 1, false);
      }
      owner->buildDataObjects(e, false);
    } else {
      h.traceError(e, -9);
    }
    return;
  }
  const bool isCurrent = handedUp || h.getCurrentElement() == this;
  if (e.kind != tagXMLSet::kStartTag) return;
  ItemState& me = h.state(this);
  // An item's own tag is told from a child's by the matched list, which keeps an element already
  // entered there from taking a nested tag of the same name for its own. A known hash decides
  // first, the plain name only without one.
  const bool ownTag = !h.isElementOnStack(this) &&
                      (me.nameHash != 0 ? matchedBy(h, e)
                                        : (name && !name->empty() && e.name && !e.name->empty() && *name == *e.name));
  if (ownTag) {
    if (attributeList) reportAttributeList(h, attributeList.get(), e);
    if (content) {
      QrixXMLType* g = content.get();
      h.beginObjects(this, g, false);
      h.beginObject(g, 1, false);
      // A group only stands open and waits for the children's tags; content of another role is
      // handed this tag at once.
      if (!h.anyMode() && !isGroupRole(g->role)) g->buildDataObjects(e, false);
    } else if (typeDef) {
      h.beginObjects(this, typeDef.get(), false);
      typeDef->buildDataObjects(e, false);
    } else if (simpleContent) {
      h.pushObjectToStack(simpleContent.get());
    }
    return;
  }
  std::string xsi;
  const bool replaced = findXsiType(h, e, true, false, xsi);
  if (replaced) e.name = std::make_unique<std::string>(xsi);
  // A name replaced by the schema-instance type no longer fits the event's hash, so the lookup
  // then runs with hash 0.
  QrixXMLType* t = findType(h, e.nameText(), e.uriText(), replaced ? 0 : e.nameHash);
  recordNameHash(h, t, e);
  if (!t && !handedUp) {
    t = findAnyType(h, XML_ELEMENT);
    // With the wildcard taken, startElement copies this tag and those nested in it as text instead
    // of looking them up.
    if (t) h.setAnyMode(true);
  }
  if (!t) {
    // While an error is already noted, the unknown tag is dropped silently and the stack stays as
    // it is.
    if (h.elementError()) return;
    if (owner) {
      h.endObject(this);
      owner->buildDataObjects(e, true);
    } else {
      h.traceError(e, -9);
    }
    return;
  }
  // endSchema and endDtd compare this declaration with that of the ending element to see how far
  // up items must be closed.
  if (isCurrent) me.lastDeclaration = e.object;
  if (t->hasDefaultChild) h.state(t).data.contentOffset = h.getCurrentOffset();
  h.beginObjects(this, t, false);
  h.beginObject(t, 1, false);
  e.kind = tagXMLSet::kStartTag;
  if (!h.anyMode()) {
    t->buildDataObjects(e, false);
    // Entered only after the child has had its own tag: one already on the matched list would
    // treat that tag as a child's.
    h.pushMatched(t);
  }
}

QrixXMLType* QrixXMLTypeDef::createQrixXMLType(ObjectReporter& h, uint16_t t) {
  switch (engineRole(h, t)) {
    case XML_CONTENT:
    case XML_CONTENT_GROUP: return fillSlot(content, new QrixXMLContent(h, this, t));
    case XML_ATTRIBUTELIST: return fillSlot(attributeList, new QrixXMLAttributeList(h, this, t));
    case XML_ELEMENT: {
      auto* c = new QrixXMLElement(h, this, t);
      addXMLType(c);
      return c;
    }
    default: return fillSlot(otherElement, new QrixXMLElement(h, this, t));
  }
}

// The first call opens the definition and its content. One that is already open, was handed the
// tag, or has neither content nor otherElement ends its item and passes the tag to its owner.
void QrixXMLTypeDef::buildDataObjects(tagXMLSet& e, bool handedUp) {
  ObjectReporter& h = *e.handler;
  buildModel(h);
  const bool wasCurrent = h.getCurrentElement() == this;
  if (!handedUp && !wasCurrent) {
    h.beginObject(this, 1, false);
    if (attributeList && e.attributeCount != 0) reportAttributeList(h, attributeList.get(), e);
    if (content) {
      QrixXMLType* g = content.get();
      h.beginObjects(this, g, false);
      h.beginObject(g, 1, false);
      if (!h.anyMode() && !isGroupRole(g->role)) g->buildDataObjects(e, false);
      return;
    }
    if (otherElement) {
      h.pushObjectToStack(otherElement.get());
      return;
    }
  }
  if (owner) {
    h.endObject(this);
    owner->buildDataObjects(e, true);
  } else {
    h.traceError(e, -9);
  }
}

QrixXMLType* QrixXMLContent::createQrixXMLType(ObjectReporter& h, uint16_t t) {
  switch (engineRole(h, t)) {
    case XML_ELEMENT:
    case XML_SIMPLECONTENT:
    case XML_PCDATA_MIXED: {
      auto* c = new QrixXMLElement(h, this, t);
      addXMLType(c);
      return c;
    }
    case XML_ATTRIBUTE: {
      auto* c = new QrixXMLAttributeType(h, this, t);
      addXMLType(c);
      return c;
    }
    case XML_CONTENT:
    case XML_CONTENT_GROUP:
    case XML_CONTENT_MORE: {
      // The nested group is owned by the slot and listed as a container too, so findType reaches
      // it through containers().
      auto* c = fillSlot(content, new QrixXMLContent(h, this, t));
      addContainer(c);
      return c;
    }
    case XML_ATTRIBUTELIST: return fillSlot(attributeList, new QrixXMLAttributeList(h, this, t));
    default: return nullptr;
  }
}

// Searches like the element's lookup, but does not look into choice groups separately and leaves
// the error state as it is.
QrixXMLType* QrixXMLContent::findType(ObjectReporter& h, const char* n, const char* uri, uint32_t nameHash) {
  ObjectReporter::LookupDepth depth(h);
  if (depth.tooDeep()) return nullptr;
  buildModel(h);
  const auto& kids = children();
  for (size_t i = 0; i < kids.size(); ++i) {
    QrixXMLType* c = kids[i].get();
    if (learnedMatch(h, *c, n, uri, nameHash)) return c;
    if (c->isAbstract)
      if (QrixXMLType* t = c->findType(h, n, uri, nameHash)) return t;
    if (nameMatches(h, *c, n, uri, true)) {
      setPrecedingText(h, i);
      return c;
    }
  }
  for (QrixXMLType* g : containers())
    if (QrixXMLType* t = g->findType(h, n, uri, nameHash)) return t;
  return nullptr;
}

void QrixXMLContent::buildDataObjects(tagXMLSet& e, bool handedUp) {
  ObjectReporter& h = *e.handler;
  buildModel(h);
  const bool isCurrent = handedUp || h.getCurrentElement() == this;
  std::string xsi;
  // Here the whole value counts, prefix included, and the first such attribute decides; the lookup
  // keeps the event's hash.
  if (findXsiType(h, e, false, true, xsi)) e.name = std::make_unique<std::string>(xsi);
  QrixXMLType* t = findType(h, e.nameText(), e.uriText(), e.nameHash);
  recordNameHash(h, t, e);
  if (attributeList && e.attributeCount != 0 && !isCurrent) reportAttributeList(h, attributeList.get(), e);
  if (t) {
    if (isCurrent) h.state(this).lastDeclaration = e.object;
    ItemState& ts = h.state(t);
    // For a repeating group of a and b, each occurring once, a second a finds its type already
    // ended: the group's item is closed and a new one opened before that a begins.
    if (h.getCurrentElement() == this && maxOccurs != 1 && ts.ended && t->minOccurs == 1 && t->maxOccurs == 1) {
      // A new item of this repeating group begins.
      h.endObject(this);
      h.beginObject(this, 1, false);
    }
    if (t->owner && t->isChoiceGroup) {
      QrixXMLType* o = t->owner;
      // The sum is zero with a non-zero maximum only when the bounds cancel, as 1 and -1 do; the
      // flags then stay untouched. With 0 and 1 the sum is 1, and the choice group is marked for
      // closing.
      const bool keep = o->minOccurs + o->maxOccurs == 0 && o->maxOccurs != 0;
      if (!keep) {
        ts.data.closePending = 1;
        h.state(o).data.closePending = 0;
      }
    }
    e.kind = tagXMLSet::kStartTag;
    h.beginObjects(this, t, false);
    h.beginObject(t, 1, false);
    if (!h.anyMode()) t->buildDataObjects(e, false);
    return;
  }
  // The nested group is tried once. If it hands the tag back, handedUp makes isCurrent true and
  // the tag goes on to the owner, so the two cannot pass it back and forth.
  if (content && !isCurrent) {
    h.pushObjectToStack(content.get());
    content->buildDataObjects(e, false);
  } else if (owner) {
    h.endObject(this);
    owner->buildDataObjects(e, true);
  } else {
    h.traceError(e, -9);
  }
}

// Opens and closes the list in one go, without the stack. A name ending at 2 and a tag closing at
// 8 give a list at 2 of length 6; without attributes the list is still reported, but nothing
// inside it.
void reportAttributeList(ObjectReporter& h, QrixXMLType* list, tagXMLSet& e) {
  const Positions& p = h.pos();
  int32_t id = h.begin(list, p.nameEnd);
  if (e.attributeCount != 0) list->buildDataObjects(e, false);
  h.end(list, id, p.tagClose - p.nameEnd);
  h.log(list, p.nameEnd, p.tagClose - p.nameEnd);
  list->reset(h);
}

// Finds the attribute by namespace, not by a fixed prefix, ignoring case. With several, the last
// wins unless firstOnly is set, and typeName stays untouched when none is found.
bool findXsiType(ObjectReporter& h, tagXMLSet& e, bool afterColon, bool firstOnly, std::string& typeName) {
  if (!e.attributes) return false;
  bool found = false;
  for (uint32_t i = 0; i < e.attributeCount; ++i) {
    const xercesc::XMLAttr* a = e.attributes->elementAt(i);
    const XMLCh* prefix = a->getPrefix();
    if (!prefix || !*prefix) continue;
    if (xercesc::XMLString::compareIString(a->getName(), u"type") != 0) continue;
    if (!equalsNoCase(h.uriText(a->getURIId()), u"http://www.w3.org/2001/XMLSchema-instance")) continue;
    if (!h.xsiPrefix()) h.setXsiPrefix(prefix);
    std::string v = utf8(a->getValue());
    if (afterColon) {
      // "p:Item" gives "Item"; a value that ends in its colon is kept whole.
      size_t c = v.find(':');
      if (c != std::string::npos && c + 1 < v.size()) v = v.substr(c + 1);
    }
    typeName = v;
    found = true;
    if (firstOnly) break;
  }
  return found;
}

}  // namespace xmlcard
