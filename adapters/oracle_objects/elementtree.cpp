// The element tree: built from the pre-order column definitions, bound to
// the attributes and items of an Oracle value, and the Oracle objects and
// collections the library makes for it.
#include <cstring>
#include <string>

#include "adp.h"

namespace {
[[noreturn]] void Throw(int rc, const char* scope) {
  throw CVpiException(rc, scope, gAdpErrLookup, gAdpErrCount);
}

// For these codes the value slot holds a pointer to the instance, such as a string, a LOB locator
// or a timestamp descriptor. For other codes, such as numbers, the field is the structure itself.
// _FieldToStruct and _StructToField both rely on this split, so a new code has to land on the
// right side.
bool PointerHeld(short code) {
  switch (code) {
    case SQLT_CHR: case SQLT_LNG: case SQLT_BIN: case SQLT_LBI: case SQLT_LVC: case SQLT_AFC:
    case SQLT_CLOB: case SQLT_BLOB: case SQLT_TIMESTAMP: case SQLT_TIMESTAMP_TZ:
    case SQLT_INTERVAL_YM: case SQLT_INTERVAL_DS: case SQLT_TIMESTAMP_LTZ:
      return true;
    default:
      return false;
  }
}

const OraText* Txt(const char* s) { return reinterpret_cast<const OraText*>(s); }
}  // namespace

// Frees nothing, so it suits only a subtree that owns no Oracle objects, such as a fresh clone
// whose pointers still name the original's instances.
void CAdp::_ForgetBindings(AdpNode* node) {
  node->data.ClearOraObjects();
  for (AdpNode* c = AdpTree::FirstChild(node); c; c = AdpTree::NextSibling(c)) _ForgetBindings(c);
}

bool CAdp::_HoldsLob(AdpNode* node) {
  if (node->data.IsLob()) return true;
  for (AdpNode* c = AdpTree::FirstChild(node); c; c = AdpTree::NextSibling(c))
    if (_HoldsLob(c)) return true;
  return false;
}

// Only direct children are checked. A NUMSS item whose child is a NUMS collection gives true, and
// so does an object item with a collection attribute.
bool CAdp::_IsNestedColl(AdpNode* node) const {
  const CAdpElementData& d = node->data;
  if (!d.IsComplex() || !d.InColl()) return false;
  for (AdpNode* c = AdpTree::FirstChild(node); c; c = AdpTree::NextSibling(c))
    if (c->data.IsColl()) return true;
  return false;
}

// Gives a made scalar the same kind of address that OCI returns for a fetched attribute: the
// slot's address when the slot holds a pointer, otherwise the structure that value points to.
void* CAdp::_FieldToStruct(AdpNode* node) {
  CAdpElementData& d = node->data;
  return PointerHeld(d.def->extTypeCode) ? static_cast<void*>(&d.value) : d.value;
}

// The value OCICollAppend takes for an item: the instance itself. A
// pointer-held scalar and a collection item are bound through the address
// of the slot that holds the instance, so that address is read once more;
// an object item is bound to the object.
void* CAdp::_StructToField(AdpNode* node) {
  CAdpElementData& d = node->data;
  bool viaSlot = d.IsColl() || (!d.IsComplex() && PointerHeld(d.def->extTypeCode));
  // For a number, place is the address of the object field, so the read below gives back object
  // itself. A null object gives null on both paths.
  void* place = viaSlot ? d.object : &d.object;
  return place ? *static_cast<void**>(place) : nullptr;
}

// r is shared by all recursion levels, so each entry is consumed once. For the entries A (begin),
// B, end, C, the call for A adds B and returns with r on the end entry. The caller steps past it
// and adds C as A's sibling.
void CAdp::_BuildElementTree(AdpNode* node, Column_Def*& r) {
  while (r) {
    unsigned short f = r->structFlags;
    if (!(f & DBU_TYPE_MEMBER)) return;
    if (f & DBU_COMPLEX_END) return;
    CAdpElementData data;
    data.def = r;
    AdpNode* child = AdpTree::NewLastChild(node, data);
    r = r->next;
    if (f & DBU_COMPLEX_BEGIN) {
      _BuildElementTree(child, r);
      if (r) r = r->next;  // past the closing entry
    }
  }
}

// Binds the children of a node that is itself already bound. Attributes are fetched by name.
// Collection items are fetched in turn into one item node, which is cloned for the next item, and
// the clone left over at the end is deleted. Two items thus use three nodes and leave two. With
// emptying set, this node's collection is trimmed and its item nodes are removed instead; deeper
// levels are not asked to empty.
void CAdp::_DevelopOraObjects(AdpNode* node, bool emptying) {
  // An empty collection item leaves its node without children, and the
  // node is cloned for the next item: give it its item node again.
  if (!AdpTree::FirstChild(node) && node->data.IsColl()) {
    Column_Def* r = node->data.def->next;
    _BuildElementTree(node, r);
  }
  AdpNode* e = AdpTree::FirstChild(node);
  while (e) {
    CAdpElementData& d = e->data;
    if (d.InColl()) {
      if (emptying) {
        _OraEmptyColl(node);
        _DeleteElementAndAfter(e);
        break;
      }
      if (!_OraGetNextCollItem(e, node)) {
        _DeleteElementAndAfter(e);
        break;
      }
    } else {
      _OraGetChild(e, node);
    }
    if (d.IsComplex()) _DevelopOraObjects(e, false);
    // A cloned item brings along the inner item nodes of its predecessor, and these are reused
    // before new ones are cloned. If the previous inner collection had three items and this one
    // has one, the second node finds no item and is deleted together with the third.
    if (d.InColl() && !AdpTree::NextSibling(e)) {
      AdpNode* copy = AdpTree::Clone(e);
      // The copy owns nothing yet: it is bound by the next step.
      _ForgetBindings(copy);
      AdpTree::InsertAfter(e, copy);
    }
    e = AdpTree::NextSibling(e);
  }
  // The iterator served this development.
  if (node->data.iter) {
    // _OraGetNextCollItem creates an iterator only when none is set, so one left here would make
    // the next development go on from the end instead of the first item.
    OCIIterDelete(m_env, m_err, &node->data.iter);
    node->data.iter = nullptr;
  }
}

// The parent must already have its object, indicator and type, because the attribute is looked up
// by name through them. The child then points into the parent's object and does not own what it is
// bound to.
void CAdp::_OraGetChild(AdpNode* child, AdpNode* parent) {
  CAdpElementData& c = child->data;
  CAdpElementData& p = parent->data;
  if (c.flags & CAdpElementData::kMade) _OraDestroyObject(child);
  c.ClearOraObjects();
  const char* name = c.def->name ? c.def->name : "";
  const OraText* names[] = {Txt(name)};
  ub4 lens[] = {static_cast<ub4>(strlen(name))};
  void* ind = nullptr;
  Check(OCIObjectGetAttr(m_env, m_err, p.object, p.indicator, p.type, names, lens, 1, nullptr, 0,
                         &c.nullInd, &ind, &c.object, &c.type),
        "OCIObjectGetAttr", "CAdp::_OraGetChild");
  // A scalar attribute has a null status but no indicator structure, so the node's own nullInd
  // stands in and indicator[0] can be read either way.
  c.indicator = ind ? static_cast<short*>(ind) : &c.nullInd;
}

// Does nothing when the type is already set. "SCOTT.NUMS" is split in place into schema SCOTT,
// length 5, and type NUMS; without a dot the schema stays null and OCI takes the user's own.
void CAdp::_LookupType(AdpNode* node, const char* scope) {
  CAdpElementData& d = node->data;
  if (!d.def->typeName || d.type) return;
  char* name = d.def->typeName;
  char* dot = strchr(name, '.');
  const char* schema = nullptr;
  ub4 slen = 0;
  const char* tname = name;
  if (dot) {
    *dot = 0;
    schema = name;
    slen = static_cast<ub4>(strlen(name));
    tname = dot + 1;
  }
  sword rc = OCITypeByName(m_env, m_err, m_svc, Txt(schema), slen, Txt(tname),
                           static_cast<ub4>(strlen(tname)), nullptr, 0, OCI_DURATION_DEFAULT,
                           OCI_TYPEGET_HEADER, &d.type);
  // The name belongs to the column definition, so the dot goes back before Check can leave the
  // function on an error.
  if (dot) *dot = '.';
  Check(rc, "OCITypeByName", scope);
}

// Returns false at the end of the collection and leaves the item's object and indicators as they
// were, so the caller has to drop the node. The iterator is kept in the collection's node between
// calls.
bool CAdp::_OraGetNextCollItem(AdpNode* item, AdpNode* coll) {
  CAdpElementData& i = item->data;
  CAdpElementData& c = coll->data;
  if (i.flags & CAdpElementData::kMade) _OraDestroyObject(item);
  // The iterator delivers the element and its indicator but no type, which _OraGetChild needs to
  // fetch the attributes of an object item.
  if (i.def->typeName) _LookupType(item, "CAdp::_OraGetNextCollItem");
  if (!c.iter) {
    OCIColl* oc = c.object ? *static_cast<OCIColl**>(c.object) : nullptr;
    Check(OCIIterCreate(m_env, m_err, oc, &c.iter), "OCIIterCreate", "CAdp::_OraGetNextCollItem");
  }
  boolean eoc = 0;
  void* elem = nullptr;
  void* ind = nullptr;
  Check(OCIIterNext(m_env, m_err, c.iter, &elem, &ind, &eoc), "OCIIterNext",
        "CAdp::_OraGetNextCollItem");
  if (eoc) return false;
  i.object = elem;
  i.indicator = static_cast<short*>(ind);
  // An item that comes without an indicator counts as null.
  i.nullInd = i.indicator ? i.indicator[0] : -1;
  return true;
}

// Where the instance is kept depends on the kind of node: a collection or scalar in value, with
// object leading to it, and an object directly in object. _OraDestroyObject picks the slot to free
// by the same rule, so the two must change together.
void CAdp::_OraCreateObject(AdpNode* node) {
  CAdpElementData& d = node->data;
  if (d.def->typeName && !d.type) {
    _LookupType(node, "CAdp::_OraCreateObject");
    // Marks a type looked up here, so that _OraDestroyObject unpins it; a type that was already
    // set is left alone.
    d.flags |= CAdpElementData::kPinned;
  }
  const char* scope = "CAdp::_OraCreateObject";
  OCITypeCode code = static_cast<OCITypeCode>(d.def->extTypeCode);
  if (d.IsColl()) {
    // A collection instance already in value is kept, unlike in the other two branches, which make
    // a new one on each call.
    if (!d.value)
      Check(OCIObjectNew(m_env, m_err, m_svc, code, d.type, nullptr, OCI_DURATION_DEFAULT, 1, &d.value),
            "OCIObjectNew", scope);
    d.object = &d.value;
    if (!d.indicator) {
      void* ind = nullptr;
      Check(OCIObjectGetInd(m_env, m_err, d.value, &ind), "OCIObjectGetInd", scope);
      d.indicator = static_cast<short*>(ind);
    }
  } else if (d.IsComplex()) {
    Check(OCIObjectNew(m_env, m_err, m_svc, code, d.type, nullptr, OCI_DURATION_DEFAULT, 1, &d.object),
          "OCIObjectNew", scope);
    void* ind = nullptr;
    Check(OCIObjectGetInd(m_env, m_err, d.object, &ind), "OCIObjectGetInd", scope);
    d.indicator = static_cast<short*>(ind);
  } else {
    Check(OCIObjectNew(m_env, m_err, m_svc, code, d.type, nullptr, OCI_DURATION_DEFAULT, 1, &d.value),
          "OCIObjectNew", scope);
    d.object = _FieldToStruct(node);
    d.indicator = &d.nullInd;
  }
  d.flags |= CAdpElementData::kMade;
}

void CAdp::_OraDestroyObject(AdpNode* node) {
  CAdpElementData& d = node->data;
  if ((d.flags & CAdpElementData::kPinned) && d.type) {
    Check(OCIObjectUnpin(m_env, m_err, d.type), "OCIObjectUnpin", "CAdp::_OraDestroyObject");
    d.type = nullptr;
  }
  if (d.flags & CAdpElementData::kMade) {
    // The reference lets the owning slot be both freed and cleared. For a collection, object is
    // the address of a slot and not an instance, so it must not be passed to OCIObjectFree.
    void*& p = (d.IsColl() || !d.IsComplex()) ? d.value : d.object;
    if (p) Check(OCIObjectFree(m_env, m_err, p, OCI_OBJECTFREE_FORCE), "OCIObjectFree", "CAdp::_OraDestroyObject");
    p = nullptr;
  }
  if (d.iter) OCIIterDelete(m_env, m_err, &d.iter);
  d.ClearOraObjects();
}

// Children go before their parent, since their bindings may point into the parent's object.
void CAdp::_DestroySubtree(AdpNode* node) {
  for (AdpNode* c = AdpTree::FirstChild(node); c; c = AdpTree::NextSibling(c)) _DestroySubtree(c);
  if (node->data.flags & (CAdpElementData::kMade | CAdpElementData::kPinned)) {
    if (m_env) _OraDestroyObject(node);
  } else {
    // Bindings of a clone or of the caller's value own nothing.
    node->data.ClearOraObjects();
  }
}

void CAdp::_OraEmptyColl(AdpNode* coll) {
  CAdpElementData& c = coll->data;
  OCIColl* oc = c.object ? *static_cast<OCIColl**>(c.object) : nullptr;
  sb4 n = 0;
  // Trimming removes items from the end, so trimming by the full size leaves the collection empty.
  Check(OCICollSize(m_env, m_err, oc, &n), "OCICollSize", "CAdp::_OraEmptyColl");
  Check(OCICollTrim(m_env, m_err, n, oc), "OCICollTrim", "CAdp::_OraEmptyColl");
}

// OCICollAppend copies the element, so the item's node still owns its instance afterwards and has
// to free it.
void CAdp::_OraAddCollItem(AdpNode* item, AdpNode* coll) {
  CAdpElementData& c = coll->data;
  OCIColl* oc = c.object ? *static_cast<OCIColl**>(c.object) : nullptr;
  Check(OCICollAppend(m_env, m_err, _StructToField(item), item->data.indicator, oc),
        "OCICollAppend", "CAdp::_OraAddCollItem");
}

// Passes an element's null state on to its parent, with no value. With group set the element
// counts as present: an indicator[0] of -1 is still reported as 0. nullInd is set before the name
// test, so it changes even for an element without a column name.
void CAdp::_OraSetIndicator(AdpNode* elem, AdpNode* parent, bool group) {
  CAdpElementData& e = elem->data;
  CAdpElementData& p = parent->data;
  if (group) e.nullInd = 0;
  if (!e.HasColumnName()) return;
  const char* name = e.def->name ? e.def->name : "";
  const OraText* names[] = {Txt(name)};
  ub4 lens[] = {static_cast<ub4>(strlen(name))};
  OCIInd status;
  const void* attrInd = nullptr;
  if (e.IsAdt()) {
    status = e.nullInd;
    attrInd = e.indicator;
  } else {
    status = e.indicator ? e.indicator[0] : e.nullInd;
    if (group) status = 0;
  }
  Check(OCIObjectSetAttr(m_env, m_err, p.object, p.indicator, p.type, names, lens, 1, nullptr, 0,
                         status, attrInd, nullptr),
        "OCIObjectSetAttr", "CAdp::_OraSetIndicator");
}

// Fetches the stored object into the root, whose type must be set beforehand because the define
// uses it.
void CAdp::_OraSelectObject(const char* select) {
  const char* scope = "_OraSelectObject";
  if (!select) Throw(-8, scope);
  AdpNode* root = m_tree.Root();
  CAdpElementData& r = root->data;
  OCIStmt* st = nullptr;
  Check(OCIHandleAlloc(m_env, reinterpret_cast<void**>(&st), OCI_HTYPE_STMT, 0, nullptr),
        "OCIHandleAlloc(OCI_HTYPE_STMT)", scope);
  try {
    Check(OCIStmtPrepare(st, m_err, Txt(select), static_cast<ub4>(strlen(select)), OCI_NTV_SYNTAX,
                         OCI_DEFAULT),
          "OCIStmtPrepare", scope);
    OCIDefine* def = nullptr;
    Check(OCIDefineByPos(st, &def, m_err, 1, nullptr, 0, SQLT_NTY, nullptr, nullptr, nullptr, OCI_DEFAULT),
          "OCIDefineByPos", scope);
    // A null obj makes OCI allocate the instance. Both variables are filled by the execute, so
    // they must outlive the define.
    void* obj = nullptr;
    void* ind = nullptr;
    Check(OCIDefineObject(def, m_err, r.type, &obj, nullptr, &ind, nullptr), "OCIDefineObject", scope);
    Check(OCIStmtExecute(m_svc, st, m_err, 1, 0, nullptr, nullptr, OCI_DEFAULT), "OCIStmtExecute", scope);
    // The object made by the last ProcessStream is stored now: release it
    // and keep the fetched one (the context frees it in turn).
    OCIType* type = r.type;
    unsigned char pinned = r.flags & CAdpElementData::kPinned;
    // The type is still needed for the fetched object. Taking the flag off keeps _OraDestroyObject
    // from unpinning it, and type and flag are put back afterwards.
    r.flags &= static_cast<unsigned char>(~CAdpElementData::kPinned);
    _OraDestroyObject(root);
    r.type = type;
    r.flags |= pinned;
    _BindRoot(obj, static_cast<short*>(ind));
    r.nullInd = r.indicator ? r.indicator[0] : 0;
    r.flags |= CAdpElementData::kMade;
  } catch (...) {
    OCIHandleFree(st, OCI_HTYPE_STMT);
    throw;
  }
  OCIHandleFree(st, OCI_HTYPE_STMT);
}

void CAdp::_DeleteElementAndAfter(AdpNode* node) {
  while (node) {
    // Read before the node is detached, because its sibling link is of no use after that.
    AdpNode* next = AdpTree::NextSibling(node);
    _DestroySubtree(node);
    AdpTree::Detach(node);
    AdpTree::Delete(node);
    node = next;
  }
}
