// The XML type model's root class: construction from the engine type, lazy
// one-level building, lookups by name and by role, HasMore and reset. See
// xml_type.h.
#include "types/xml_type.h"

#include <cstring>

#include "bridge.h"
#include "engine_records.h"
#include "types/object_reporter.h"
#include "types/type_factory.h"
#include "xml_text.h"

namespace xmlcard {

// Copies the engine's facts about one type into a node, and answers lookups over the nodes below
// it. Children don't exist until findType, findAnyType or HasMore calls buildModel, which makes
// one level under the critical section. Lookups then walk children_, and findAnyType and HasMore
// may go on to containerList_. The shape stays in the node, while ended flags, learned names and
// text offsets go to the reporter's state for the running parse.
QrixXMLType::QrixXMLType(ObjectReporter& h, QrixXMLType* owner, uint16_t typeIndex)
    : typeIndex(typeIndex), owner(owner), id(owner ? owner->counter_->fetch_add(1) : 0),
      counter_(owner ? owner->counter_ : &ownCounter_) {
  // The root itself has id 0, so the counter shared by its whole tree starts at 1 for the first
  // type made below it.
  if (!owner) ownCounter_.store(1);
  CoreEngineXSDHandler& b = h.bridge();
  void* dh = h.dataHandle();
  role = b.GetTypeDocType(dh, typeIndex);
  isChoiceGroup = b.IsTypeAChoiceGroup(dh, typeIndex) != 0;
  isUnorderedGroup = b.IsTypeAnUnorderedGroup(dh, typeIndex) != 0;
  hasComponents = b.DoesTypeHaveComponents(dh, typeIndex) == 1;
  maxOccurs = b.GetTypeComponentMaxOccurance(dh, typeIndex);
  minOccurs = b.GetTypeComponentMinOccurance(dh, typeIndex);
  isMixed = b.IsMixed(dh, typeIndex) != 0;
  isAbstract = b.IsAbstract(dh, typeIndex) != 0;
  isXsiType = b.IsXsiType(dh, typeIndex) != 0;
  componentIndex = peek<uint16_t>(dh, handle::kComponentIndex);
}

// In this destructor the virtual slots() reaches only the base version, which is empty. Children
// in a subclass's slots must already have been released by the subclass's own destructor; this
// second pass frees the lists.
QrixXMLType::~QrixXMLType() { dismantle(); }

void QrixXMLType::releaseOwned(Owned& out) {
  for (auto* slot : slots())
    if (*slot) out.push_back(std::move(*slot));
  for (auto& c : children_) out.push_back(std::move(c));
  for (auto& c : containers_) out.push_back(std::move(c));
  children_.clear();
  containers_.clear();
  containerList_.clear();
}

void QrixXMLType::dismantle() {
  Owned pending;
  releaseOwned(pending);
  // Each type hands its children to the list before it dies, so the stack stays flat. For root, A,
  // B in a chain: A is popped, B is added, A is freed, then B is popped.
  while (!pending.empty()) {
    std::unique_ptr<QrixXMLType> t = std::move(pending.back());
    pending.pop_back();
    if (t) t->releaseOwned(pending);
    // t goes here, with nothing left below it.
  }
}

void QrixXMLType::fetchName(ObjectReporter& h, size_t nameSlot, bool withNamespace) {
  ParserInfo pi(static_cast<char*>(h.validationInfo()) - pinfo::kValidation);
  auto fetch = [&](size_t slot) -> std::unique_ptr<std::string> {
    auto fn = pi.callback<FnTypeText>(slot);
    if (!fn) return nullptr;
    char buf[1024] = {};
    int32_t n = fn(h.dataHandle(), typeIndex, buf, 1023);
    // A null name is not the same as an empty one: findAnyType takes only children whose name is
    // null. An overlong answer is cut, so 1500 becomes 1023 bytes.
    if (n < 0) return nullptr;
    if (n > 1023) n = 1023;
    return std::make_unique<std::string>(buf, size_t(n));
  };
  name = fetch(nameSlot);
  if (withNamespace) namespaceUri = fetch(vinfo::kNamespaceUri);
}

QrixXMLType* QrixXMLType::createQrixXMLType(ObjectReporter&, uint16_t) { return nullptr; }

void QrixXMLType::dropContainer(QrixXMLType* c) {
  for (auto it = containerList_.begin(); it != containerList_.end(); ++it)
    if (*it == c) {
      // Removes only the pointer and frees nothing. fillSlot calls this before it resets the slot,
      // so the list never keeps a pointer to a deleted group.
      containerList_.erase(it);
      return;
    }
}

void QrixXMLType::buildModel(ObjectReporter& h) {
  if (built()) return;
  CoreEngineXSDHandler& b = h.bridge();
  b.StartCriticalSection();
  try {
    // Tested again inside the section, since another thread may have built the level during the
    // wait; a second build would add the children twice.
    if (!built()) QrixXMLTypesFactory::buildXMLTypeTree(h, this);
  } catch (...) {
    b.EndCriticalSection();
    throw;
  }
  b.EndCriticalSection();
}

bool QrixXMLType::nameMatches(ObjectReporter& h, const QrixXMLType& child, const char* n, const char* uri,
                              bool strictEmpty) const {
  if (!child.name || !n || !sameText(*child.name, n)) return false;
  // Namespaces count only for importer kind 1 with both URIs present; otherwise the name alone
  // decides. With strictEmpty, an empty URI on either side is a mismatch.
  if (h.importerKind() != 1 || !uri || !child.namespaceUri) return true;
  if (strictEmpty && (!*uri || child.namespaceUri->empty())) return false;
  return sameText(*child.namespaceUri, uri);
}

bool QrixXMLType::learnedMatch(ObjectReporter& h, QrixXMLType& child, const char* n, const char* uri,
                               uint32_t nameHash) {
  if (nameHash == 0) return false;
  const ItemState& s = h.state(&child);
  return s.nameHash == nameHash && n && sameText(s.matchedName, n) && sameText(s.matchedUri, uri ? uri : "");
}

bool QrixXMLType::matchedBy(ObjectReporter& h, const tagXMLSet& e) {
  const ItemState& s = h.state(this);
  // The hash tests come first and guard the dereferences: keyName and keyUri must be set whenever
  // nameHash is not 0.
  return e.nameHash != 0 && s.nameHash == e.nameHash && s.matchedName == *e.keyName && s.matchedUri == *e.keyUri;
}

void QrixXMLType::setPrecedingText(ObjectReporter& h, size_t index) {
  if (index == 0) return;
  QrixXMLType* before = children_[index - 1].get();
  if (isTextRole(before->role)) h.state(children_[index].get()).precedingText = before;
}

QrixXMLType* QrixXMLType::findType(ObjectReporter& h, const char* n, const char* uri, uint32_t nameHash) {
  ObjectReporter::LookupDepth depth(h);
  // Each step down may build a further level, so a recursive type would give the search no end of
  // its own; past the limit the name counts as not found.
  if (depth.tooDeep()) return nullptr;
  buildModel(h);
  for (auto& up : children_) {
    QrixXMLType* c = up.get();
    if (learnedMatch(h, *c, n, uri, nameHash)) return c;
    // Abstract types and open choice groups are searched before their own name is compared, so a
    // match inside them wins over the wrapper.
    if (c->isAbstract)
      if (QrixXMLType* t = c->findType(h, n, uri, nameHash)) return t;
    if (c->isChoiceGroup && !h.state(c).ended)
      if (QrixXMLType* t = c->findType(h, n, uri, nameHash)) return t;
    if (nameMatches(h, *c, n, uri, false)) return c;
  }
  return nullptr;
}

QrixXMLType* QrixXMLType::findType(ObjectReporter& h, uint16_t r) {
  buildModel(h);
  for (auto& c : children_)
    if (c->role == r) return c.get();
  return nullptr;
}

QrixXMLType* QrixXMLType::findAnyType(ObjectReporter& h, uint16_t r) {
  ObjectReporter::LookupDepth depth(h);
  if (depth.tooDeep()) return nullptr;
  buildModel(h);
  for (size_t i = 0; i < children_.size(); ++i) {
    QrixXMLType* c = children_[i].get();
    // Only nameless children qualify as wildcards; a named child of the same role is passed over.
    if (!c->name && c->role == r) {
      setPrecedingText(h, i);
      return c;
    }
  }
  for (QrixXMLType* g : containerList_)
    if (QrixXMLType* t = g->findAnyType(h, r)) return t;
  return nullptr;
}

bool QrixXMLType::HasMore(ObjectReporter& h) {
  ObjectReporter::LookupDepth depth(h);
  if (depth.tooDeep()) return false;
  buildModel(h);
  bool r = false;
  for (auto& up : children_) {
    if (r) break;
    QrixXMLType* c = up.get();
    if (c->isAbstract) r = c->HasMore(h);
    if (!r) r = c->maxOccurs == 0 || c->maxOccurs > 1;
    // A maxOccurs of 0 was taken above as repeatable, like any value over 1. An unended child
    // counts here too, except text, and except in a choice group, where the alternatives not
    // chosen stay unended.
    if (!r) r = !h.state(c).ended && !isChoiceGroup && !isTextRole(c->role);
  }
  const bool group = isGroupRole(role);
  if (group && !r) {
    for (QrixXMLType* c : containerList_) {
      if (r) break;
      if (c->isAbstract) r = c->HasMore(h);
      if (!r) r = c->maxOccurs == 0 || c->maxOccurs > 1;
      if (!r) r = !h.state(c).ended && !isChoiceGroup;
    }
  }
  if (!r) return false;
  // In an ordered group, an ended optional last child closes the group even if an earlier child
  // may repeat. With a (maxOccurs 0) and then b (0 to 1), the loop says true because of a, but
  // once b has ended the answer is false.
  if (group && !isChoiceGroup && !isUnorderedGroup && !children_.empty()) {
    QrixXMLType* last = children_.back().get();
    if (h.state(last).ended && last->minOccurs == 0 && last->maxOccurs == 1) r = false;
  }
  return r;
}

void QrixXMLType::reset(ObjectReporter& h) {
  ObjectReporter::LookupDepth depth(h);
  h.state(this).data.reset();
  for (auto& c : children_) {
    // An abstract child's own children are searched as if they stood at this level, so their flags
    // are cleared too. Past the depth limit only the child's own flag is cleared.
    if (c->isAbstract && !depth.tooDeep()) c->reset(h);
    h.state(c.get()).ended = false;
  }
  for (QrixXMLType* c : containerList_) h.state(c).ended = false;
}

void QrixXMLType::processMixedContent(tagXMLSet& e, uint16_t flag) {
  ObjectReporter& h = *e.handler;
  QrixXMLType* t = findType(h, e.nameText(), e.uriText(), e.nameHash);
  // Done before the wildcard search, so a wildcard never learns the name of the one element it
  // happened to take here.
  recordNameHash(h, t, e);
  if (!t) {
    t = findAnyType(h, XML_ELEMENT);
    if (t) {
      h.setAnyMode(true);
    } else {
      // Nothing here takes the element, so this type is closed and the owner tries, level by
      // level; only a type without an owner reports -9.
      h.endObject(this);
      if (owner) owner->processMixedContent(e, flag);
      else h.traceError(e, -9);
      return;
    }
  }
  QrixXMLType* p = h.state(t).precedingText;
  if (!p) {
    h.traceError(e, -9);
    return;
  }
  h.beginObjects(this, t, true);
  // Waiting text is delivered as its own object before the element opens, which keeps document
  // order. If no value record is obtained, the text object is still opened and closed, with null
  // data and length 0.
  if (h.textPending()) {
    h.state(p).startOffset = h.pos().textStart;
    h.beginObject(p, 1, false);
    const uint32_t n = h.pendingTextBytes();
    void* rec = h.valueRecord(nullptr, int32_t(n), n, 0, 0);
    uint32_t len = rec ? h.drainRunsInto(rec) : 0;
    const char* data = rec ? peek<const char*>(rec, 16) : nullptr;
    h.endObject(p, data, len);
  }
  h.beginObject(t, 1, false);
  e.kind = tagXMLSet::kStartTag;
}

uint16_t engineRole(ObjectReporter& h, uint16_t type) {
  ParserInfo pi(static_cast<char*>(h.validationInfo()) - pinfo::kValidation);
  auto fn = pi.callback<FnRole>(vinfo::kRole);
  return fn ? fn(h.dataHandle(), type) : h.bridge().GetTypeDocType(h.dataHandle(), type);
}

void recordNameHash(ObjectReporter& h, QrixXMLType* t, const tagXMLSet& e) {
  if (!t || e.nameHash == 0) return;
  ItemState& s = h.state(t);
  // The first learned name stays for the whole state; later names for the same type go through the
  // full comparison.
  if (s.nameHash != 0) return;
  s.nameHash = e.nameHash;
  s.matchedName = *e.keyName;
  s.matchedUri = *e.keyUri;
}

}  // namespace xmlcard
