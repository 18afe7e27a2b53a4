// The object model: type look-up, objects with indicator arrays, collections
// and iterators, strings and raws, and the catalogue description served to
// the database utility stand-in.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "platform/oci/internal.h"
#include "platform/oci_catalogue.h"

namespace ocis {
namespace {
std::mutex gRegMu;
// Maps the addresses given to Register to their kinds. OCIObjectFree has only a void pointer and
// learns from here how to release it.
std::unordered_map<void*, InstKind> gReg;
}  // namespace

void Register(void* p, InstKind k) {
  std::lock_guard<std::mutex> lk(gRegMu);
  gReg[p] = k;
}

// Removing the entry claims the instance: a second call for the same address returns false and
// leaves k unset, so an instance is released once.
bool Unregister(void* p, InstKind* k) {
  std::lock_guard<std::mutex> lk(gRegMu);
  auto it = gReg.find(p);
  if (it == gReg.end()) return false;
  *k = it->second;
  gReg.erase(it);
  return true;
}

// The buffer starts as one zero byte, so buf can be read as an empty string at once. cap stays 0,
// which makes the first assignment allocate.
OCIString* NewString() {
  auto* s = static_cast<OCIString*>(calloc(1, sizeof(OCIString)));
  s->buf = static_cast<char*>(calloc(1, 1));
  return s;
}

OCIRaw* NewRaw() {
  auto* r = static_cast<OCIRaw*>(calloc(1, sizeof(OCIRaw)));
  r->buf = static_cast<ub1*>(calloc(1, 1));
  return r;
}

static void FreeString(OCIString* s) {
  if (!s) return;
  free(s->buf);
  free(s);
}

static void FreeRaw(OCIRaw* r) {
  if (!r) return;
  free(r->buf);
  free(r);
}

// cap counts the terminator, len does not: 3 bytes need cap 4. data must not point into the
// string's own buffer, which realloc may move before the copy.
void StringAssign(OCIString* s, const void* data, size_t n) {
  if (n + 1 > s->cap) {
    s->buf = static_cast<char*>(realloc(s->buf, n + 1));
    s->cap = static_cast<ub4>(n + 1);
  }
  if (n) memcpy(s->buf, data, n);
  s->buf[n] = 0;
  s->len = static_cast<ub4>(n);
}

void RawAssign(OCIRaw* r, const void* data, size_t n) {
  if (n + 1 > r->cap) {
    r->buf = static_cast<ub1*>(realloc(r->buf, n + 1));
    r->cap = static_cast<ub4>(n + 1);
  }
  if (n) memcpy(r->buf, data, n);
  r->len = static_cast<ub4>(n);
}

// Builds the empty value of the declared kind and makes the slot its owner. The old contents are
// overwritten, not released, so a slot in use must pass through FreeSlot first. Numbers need only
// the cleared bytes, which DecodeNumber reads as 0.
void InitSlot(Slot& s, const TypeDecl& decl) {
  memset(&s, 0, sizeof s);
  switch (decl.kind) {
    case Kind::Char: case Kind::Varchar: case Kind::Long: s.str = NewString(); break;
    case Kind::Raw: s.raw = NewRaw(); break;
    case Kind::Clob: case Kind::Blob:
      s.lob = new OCILobLocator;
      s.lob->clob = decl.kind == Kind::Clob;
      break;
    case Kind::Timestamp: case Kind::TimestampTz: case Kind::TimestampLtz:
      s.dt = new OCIDateTime;
      s.dt->code = SqltOf(decl.kind);
      break;
    case Kind::IntervalYM: case Kind::IntervalDS:
      s.iv = new OCIInterval;
      s.iv->ym = decl.kind == Kind::IntervalYM;
      break;
    // NewObject marks its result as not null; an embedded object that nobody has set must start as
    // null.
    case Kind::Object: s.obj = NewObject(decl.udt); s.obj->ind[0] = OCI_IND_NULL; break;
    case Kind::Coll: s.coll = NewColl(decl.udt); break;
    case Kind::Date: s.date.year = 1; s.date.month = 1; s.date.day = 1; break;
    default: break;
  }
}

// Must get the same declaration the slot was filled with, as the kind is taken from there alone.
// The final clear leaves null pointers, which a repeated call accepts.
void FreeSlot(Slot& s, const TypeDecl& decl) {
  switch (decl.kind) {
    case Kind::Char: case Kind::Varchar: case Kind::Long: FreeString(s.str); break;
    case Kind::Raw: FreeRaw(s.raw); break;
    case Kind::Clob: case Kind::Blob: delete s.lob; break;
    case Kind::Timestamp: case Kind::TimestampTz: case Kind::TimestampLtz: delete s.dt; break;
    case Kind::IntervalYM: case Kind::IntervalDS: delete s.iv; break;
    case Kind::Object: FreeObject(s.obj); break;
    case Kind::Coll: FreeColl(s.coll); break;
    default: break;
  }
  memset(&s, 0, sizeof s);
}

static ObjBody* CopyObject(const ObjBody* o);
static OCIColl* CopyColl(const OCIColl* c);

// Strings, raws, objects and collections are copied deep, so dst owns its own. dst is overwritten
// without release. A missing string or raw becomes an empty one, while the other pointer kinds
// must be present in src.
void CopySlot(Slot& dst, const Slot& src, const TypeDecl& decl) {
  memset(&dst, 0, sizeof dst);
  switch (decl.kind) {
    case Kind::Char: case Kind::Varchar: case Kind::Long:
      dst.str = NewString();
      if (src.str) StringAssign(dst.str, src.str->buf, src.str->len);
      break;
    case Kind::Raw:
      dst.raw = NewRaw();
      if (src.raw) RawAssign(dst.raw, src.raw->buf, src.raw->len);
      break;
    case Kind::Clob: case Kind::Blob:
      dst.lob = new OCILobLocator(*src.lob);
      // A piecewise write belongs to the locator it began on; the copy starts without one and
      // refuses a next piece until it gets a first.
      dst.lob->writing = false;
      dst.lob->wBuf.clear();
      break;
    case Kind::Timestamp: case Kind::TimestampTz: case Kind::TimestampLtz:
      dst.dt = new OCIDateTime(*src.dt);
      break;
    case Kind::IntervalYM: case Kind::IntervalDS: dst.iv = new OCIInterval(*src.iv); break;
    case Kind::Object: dst.obj = CopyObject(src.obj); break;
    case Kind::Coll: dst.coll = CopyColl(src.coll); break;
    default: memcpy(&dst, &src, sizeof dst); break;
  }
}

// ind has one entry more than slots: entry 0 is for the object, entry i + 1 for attribute i. Three
// attributes give four entries. The new object is not null while its attributes are.
ObjBody* NewObject(const OCIType* t) {
  auto* o = new ObjBody;
  o->type = t;
  o->slots.resize(t->attrs.size());
  o->ind.assign(t->attrs.size() + 1, OCI_IND_NULL);
  o->ind[0] = OCI_IND_NOTNULL;
  for (size_t i = 0; i < t->attrs.size(); ++i) InitSlot(o->slots[i], t->attrs[i].decl);
  return o;
}

OCIColl* NewColl(const OCIType* t) {
  auto* c = new OCIColl;
  c->type = t;
  return c;
}

// Walks the attributes of o->type to release the slots, so the type descriptor must outlive its
// objects.
void FreeObject(ObjBody* o) {
  if (!o) return;
  for (size_t i = 0; i < o->slots.size(); ++i) FreeSlot(o->slots[i], o->type->attrs[i].decl);
  o->magic = 0;
  delete o;
}

void FreeColl(OCIColl* c) {
  if (!c) return;
  for (auto& e : c->elems) FreeSlot(e->slot, c->type->elem);
  c->magic = 0;
  delete c;
}

// Does not start from NewObject: CopySlot would overwrite the values made there and lose them.
static ObjBody* CopyObject(const ObjBody* o) {
  auto* n = new ObjBody;
  n->type = o->type;
  n->ind = o->ind;
  n->slots.resize(o->slots.size());
  for (size_t i = 0; i < o->slots.size(); ++i) CopySlot(n->slots[i], o->slots[i], o->type->attrs[i].decl);
  return n;
}

static OCIColl* CopyColl(const OCIColl* c) {
  auto* n = NewColl(c->type);
  n->atomic = c->atomic;
  for (auto& e : c->elems) {
    auto ne = std::make_unique<CollElem>();
    ne->ind = e->ind;
    CopySlot(ne->slot, e->slot, c->type->elem);
    n->elems.push_back(std::move(ne));
  }
  return n;
}

// Sets the form in which callers get an attribute or element: the address of a number or date
// inside the slot, the object itself, or for the other kinds the address of the pointer in the
// slot. Nothing is copied, so the result dies with the slot.
void* SlotValue(Slot& s, const TypeDecl& decl) {
  switch (decl.kind) {
    case Kind::Number: case Kind::Float: case Kind::Double: return &s.num;
    case Kind::Date: return &s.date;
    case Kind::Object: return s.obj;
    default: return &s;  // the slot holds the pointer
  }
}

}  // namespace ocis

using namespace ocis;

namespace {

// SYS.RAW is built in and found without a connection; other names need an attached database and
// yield null without one.
OCIType* LookupType(const OCISvcCtx* svc, const std::string& schema, const std::string& name) {
  if (schema == "SYS" && name == "RAW") return const_cast<OCIType*>(RawType());
  if (!svc || !svc->srv || !svc->srv->db) return nullptr;
  return const_cast<OCIType*>(svc->srv->db->FindType(schema + "." + name));
}

std::string UpperN(const OraText* p, ub4 n) {
  return p ? base::Upper(std::string_view(reinterpret_cast<const char*>(p), n)) : std::string();
}

// Takes one name only, so a path through nested objects yields -1. Without lengths the name must
// be zero-terminated. It is raised to upper case before the comparison.
int AttrIndex(const OCIType* t, const OraText** names, const ub4* lengths, ub4 count) {
  if (!t || !names || !names[0] || count != 1) return -1;
  std::string n = UpperN(names[0], lengths ? lengths[0] : static_cast<ub4>(strlen(reinterpret_cast<const char*>(names[0]))));
  for (size_t i = 0; i < t->attrs.size(); ++i)
    if (t->attrs[i].name == n) return static_cast<int>(i);
  return -1;
}

bool IsObj(const void* p) { return p && static_cast<const ObjBody*>(p)->magic == kObjMagic; }
bool IsColl(const void* p) { return p && static_cast<const OCIColl*>(p)->magic == kCollMagic; }

}  // namespace

extern "C" {

sword OCITypeByName(OCIEnv* env, OCIError* err, const OCISvcCtx* svc, const OraText* schema_name,
                    ub4 s_length, const OraText* type_name, ub4 t_length, const OraText*, ub4,
                    OCIDuration, OCITypeGetOpt, OCIType** tdo) {
  if (!ValidHandle(env, OCI_HTYPE_ENV) || !tdo) return OCI_INVALID_HANDLE;
  ClearErr(err);
  std::string schema = UpperN(schema_name, s_length);
  std::string name = UpperN(type_name, t_length);
  // SYS.RAW skips the session check. For the rest CheckSvc comes first, because the default schema
  // is read from the session.
  if (!(schema == "SYS" && name == "RAW")) {
    if (sword rc = CheckSvc(svc, err)) return rc;
    if (schema.empty()) schema = svc->ses->user;
  }
  OCIType* t = LookupType(svc, schema, name);
  if (!t) return Fail(err, 4043, "object %s.%s does not exist", schema.c_str(), name.c_str());
  *tdo = t;
  return OCI_SUCCESS;
}

sword OCIObjectNew(OCIEnv* env, OCIError* err, const OCISvcCtx*, OCITypeCode typecode,
                   OCIType* tdo, void*, OCIDuration, boolean, void** instance) {
  if (!ValidHandle(env, OCI_HTYPE_ENV) || !instance) return OCI_INVALID_HANDLE;
  ClearErr(err);
  Kind k;
  if (!KindOfCode(typecode, &k)) return Fail(err, 21500, "internal error code, arguments: [unknown type code %d]", typecode);
  if ((k == Kind::Object || k == Kind::Coll) && (!tdo || tdo->magic != 0x54595045))
    return Fail(err, 21560, "argument tdo is null, invalid, or out of range");
  // The descriptor, not the type code, decides between object and collection, so either code works
  // with either kind of type.
  if (k == Kind::Object && tdo->coll) k = Kind::Coll;
  if (k == Kind::Coll && !tdo->coll) k = Kind::Object;
  // Registers each result, which is what lets OCIObjectFree accept it later.
  auto made = [&](void* p, InstKind kind) {
    Register(p, kind);
    *instance = p;
    return OCI_SUCCESS;
  };
  if (k == Kind::Object && tdo->raw) return made(NewRaw(), InstKind::Raw);  // a RAW payload
  switch (k) {
    case Kind::Object: return made(NewObject(tdo), InstKind::Object);
    case Kind::Coll: return made(NewColl(tdo), InstKind::Coll);
    case Kind::Number: return made(calloc(1, sizeof(OCINumber)), InstKind::Number);
    case Kind::Date: {
      auto* d = static_cast<OCIDate*>(calloc(1, sizeof(OCIDate)));
      d->year = 1;
      d->month = d->day = 1;
      return made(d, InstKind::Date);
    }
    case Kind::Raw: return made(NewRaw(), InstKind::Raw);
    case Kind::Clob: case Kind::Blob: {
      auto* l = new OCILobLocator;
      l->clob = k == Kind::Clob;
      return made(l, InstKind::Lob);
    }
    case Kind::Timestamp: case Kind::TimestampTz: case Kind::TimestampLtz: {
      auto* d = new OCIDateTime;
      d->code = SqltOf(k);
      return made(d, InstKind::DateTime);
    }
    case Kind::IntervalYM: case Kind::IntervalDS: {
      auto* v = new OCIInterval;
      v->ym = k == Kind::IntervalYM;
      return made(v, InstKind::Interval);
    }
    default: return made(NewString(), InstKind::String);
  }
}

// An object answers with its whole indicator array, a collection with its single indicator. Both
// stay owned by the instance and must not be freed by the caller.
sword OCIObjectGetInd(OCIEnv* env, OCIError* err, void* instance, void** null_struct) {
  if (!ValidHandle(env, OCI_HTYPE_ENV) || !null_struct) return OCI_INVALID_HANDLE;
  ClearErr(err);
  if (IsObj(instance)) {
    *null_struct = static_cast<ObjBody*>(instance)->ind.data();
    return OCI_SUCCESS;
  }
  if (IsColl(instance)) {
    *null_struct = &static_cast<OCIColl*>(instance)->atomic;
    return OCI_SUCCESS;
  }
  return Fail(err, 21710, "argument is expecting a valid memory address of an object");
}

// Finds the attribute by name and returns pointers into the instance, not copies. They hold until
// the attribute is set again or the instance is freed. Each output is optional.
sword OCIObjectGetAttr(OCIEnv* env, OCIError* err, void* instance, void*, OCIType* tdo,
                       const OraText** names, const ub4* lengths, const ub4 name_count,
                       const ub4*, const ub4, OCIInd* attr_null_status, void** attr_null_struct,
                       void** attr_value, OCIType** attr_tdo) {
  if (!ValidHandle(env, OCI_HTYPE_ENV)) return OCI_INVALID_HANDLE;
  ClearErr(err);
  if (!IsObj(instance)) return Fail(err, 21710, "argument is expecting a valid memory address of an object");
  auto* o = static_cast<ObjBody*>(instance);
  if (tdo && tdo != o->type) return Fail(err, 21560, "argument tdo is null, invalid, or out of range");
  int i = AttrIndex(o->type, names, lengths, name_count);
  if (i < 0) return Fail(err, 22309, "attribute with name does not exist");
  const Attr& a = o->type->attrs[i];
  Slot& s = o->slots[i];
  // An embedded object carries its own indicators, and its entry 0 is the one reported; for other
  // kinds the entry in the parent is used.
  if (a.decl.kind == Kind::Object) {
    if (attr_null_status) *attr_null_status = s.obj->ind[0];
    if (attr_null_struct) *attr_null_struct = s.obj->ind.data();
  } else {
    if (attr_null_status) *attr_null_status = o->ind[i + 1];
    if (attr_null_struct) *attr_null_struct = nullptr;
  }
  if (attr_value) *attr_value = SlotValue(s, a.decl);
  if (attr_tdo) *attr_tdo = const_cast<OCIType*>(a.decl.udt);
  return OCI_SUCCESS;
}

// Copies the value into the instance, so the caller keeps its own. With a null attr_value only the
// indicator changes and the old value stays.
sword OCIObjectSetAttr(OCIEnv* env, OCIError* err, void* instance, void*, OCIType* tdo,
                       const OraText** names, const ub4* lengths, const ub4 name_count,
                       const ub4*, const ub4, const OCIInd null_status, const void*,
                       const void* attr_value) {
  if (!ValidHandle(env, OCI_HTYPE_ENV)) return OCI_INVALID_HANDLE;
  ClearErr(err);
  if (!IsObj(instance)) return Fail(err, 21710, "argument is expecting a valid memory address of an object");
  auto* o = static_cast<ObjBody*>(instance);
  if (tdo && tdo != o->type) return Fail(err, 21560, "argument tdo is null, invalid, or out of range");
  int i = AttrIndex(o->type, names, lengths, name_count);
  if (i < 0) return Fail(err, 22309, "attribute with name does not exist");
  const Attr& a = o->type->attrs[i];
  Slot& s = o->slots[i];
  if (attr_value) {
    Slot src;
    const TypeDecl& sp = a.decl;
    memset(&src, 0, sizeof src);
    // The forms match what SlotValue hands out: numbers and dates by address, objects directly,
    // the rest as the address of a pointer.
    switch (sp.kind) {
      case Kind::Number: case Kind::Float: case Kind::Double:
        src.num = *static_cast<const OCINumber*>(attr_value); break;
      case Kind::Date: src.date = *static_cast<const OCIDate*>(attr_value); break;
      case Kind::Object: src.obj = const_cast<ObjBody*>(static_cast<const ObjBody*>(attr_value)); break;
      default: memcpy(&src, attr_value, sizeof(void*)); break;  // the pointer itself
    }
    // CopySlot overwrites without releasing, so the old value has to go first.
    FreeSlot(s, sp);
    CopySlot(s, src, sp);
  }
  o->ind[i + 1] = null_status;
  // Keeps the embedded object's own indicator in step, since that is the one OCIObjectGetAttr
  // reports.
  if (a.decl.kind == Kind::Object) s.obj->ind[0] = null_status;
  return OCI_SUCCESS;
}

// Frees only instances in the registry. Embedded objects are not in it and fail with 21710; they
// go with their owner. The kind picks the release that matches the allocation: free for calloc,
// delete for new.
sword OCIObjectFree(OCIEnv* env, OCIError* err, void* instance, ub2) {
  if (!ValidHandle(env, OCI_HTYPE_ENV)) return OCI_INVALID_HANDLE;
  ClearErr(err);
  InstKind k;
  if (!instance || !Unregister(instance, &k))
    return Fail(err, 21710, "argument is expecting a valid memory address of an object");
  switch (k) {
    case InstKind::Object: FreeObject(static_cast<ObjBody*>(instance)); break;
    case InstKind::Coll: FreeColl(static_cast<OCIColl*>(instance)); break;
    case InstKind::Number: case InstKind::Date: free(instance); break;
    case InstKind::String: FreeString(static_cast<OCIString*>(instance)); break;
    case InstKind::Raw: FreeRaw(static_cast<OCIRaw*>(instance)); break;
    case InstKind::Lob: delete static_cast<OCILobLocator*>(instance); break;
    case InstKind::DateTime: delete static_cast<OCIDateTime*>(instance); break;
    case InstKind::Interval: delete static_cast<OCIInterval*>(instance); break;
  }
  return OCI_SUCCESS;
}

// Only checks its arguments: no pin count is kept, and the object lives until OCIObjectFree.
sword OCIObjectUnpin(OCIEnv* env, OCIError* err, void* object) {
  if (!ValidHandle(env, OCI_HTYPE_ENV)) return OCI_INVALID_HANDLE;
  ClearErr(err);
  if (!object) return Fail(err, 21710, "argument is expecting a valid memory address of an object");
  return OCI_SUCCESS;
}

// The iterator refers to the collection and does not copy it, so the collection must outlive its
// use. Release it with OCIIterDelete; it is not in the registry.
sword OCIIterCreate(OCIEnv* env, OCIError* err, const OCIColl* coll, OCIIter** itr) {
  if (!ValidHandle(env, OCI_HTYPE_ENV) || !itr) return OCI_INVALID_HANDLE;
  ClearErr(err);
  if (!IsColl(coll)) return Fail(err, 22275, "invalid collection");
  auto* it = new OCIIter;
  it->coll = const_cast<OCIColl*>(coll);
  *itr = it;
  return OCI_SUCCESS;
}

sword OCIIterDelete(OCIEnv* env, OCIError*, OCIIter** itr) {
  if (!ValidHandle(env, OCI_HTYPE_ENV) || !itr) return OCI_INVALID_HANDLE;
  delete *itr;
  *itr = nullptr;
  return OCI_SUCCESS;
}

// Reaching the end is a success with eoc set to 1; elem and elemind are then left untouched. The
// size is compared afresh on each call, so elements appended meanwhile are still reached.
sword OCIIterNext(OCIEnv* env, OCIError* err, OCIIter* itr, void** elem, void** elemind,
                  boolean* eoc) {
  if (!ValidHandle(env, OCI_HTYPE_ENV) || !itr || !eoc) return OCI_INVALID_HANDLE;
  ClearErr(err);
  OCIColl* c = itr->coll;
  if (!IsColl(c)) return Fail(err, 22275, "invalid collection");
  if (itr->next >= c->elems.size()) {
    *eoc = 1;
    return OCI_SUCCESS;
  }
  CollElem& e = *c->elems[itr->next++];
  *eoc = 0;
  const TypeDecl& sp = c->type->elem;
  if (elem) *elem = SlotValue(e.slot, sp);
  if (elemind) *elemind = sp.kind == Kind::Object ? static_cast<void*>(e.slot.obj->ind.data()) : &e.ind;
  return OCI_SUCCESS;
}

sword OCICollSize(OCIEnv* env, OCIError* err, const OCIColl* coll, sb4* size) {
  if (!ValidHandle(env, OCI_HTYPE_ENV) || !size) return OCI_INVALID_HANDLE;
  ClearErr(err);
  if (!IsColl(coll)) return Fail(err, 22275, "invalid collection");
  *size = static_cast<sb4>(coll->elems.size());
  return OCI_SUCCESS;
}

sword OCICollTrim(OCIEnv* env, OCIError* err, sb4 trim_num, OCIColl* coll) {
  if (!ValidHandle(env, OCI_HTYPE_ENV)) return OCI_INVALID_HANDLE;
  ClearErr(err);
  if (!IsColl(coll)) return Fail(err, 22275, "invalid collection");
  // Checked before anything is removed, so a refused trim leaves the collection whole. From five
  // elements a trim of 2 leaves the first three.
  if (trim_num < 0 || static_cast<size_t>(trim_num) > coll->elems.size())
    return Fail(err, 22167, "given trim size [%d] must be less than or equal to [%zu]", trim_num, coll->elems.size());
  for (sb4 i = 0; i < trim_num; ++i) {
    FreeSlot(coll->elems.back()->slot, coll->type->elem);
    coll->elems.pop_back();
  }
  return OCI_SUCCESS;
}

// Appends a copy of elem, or an empty element when elem is null. The element joins the list at the
// very end, so a refused call leaves the collection as it was.
sword OCICollAppend(OCIEnv* env, OCIError* err, const void* elem, const void* elemind,
                    OCIColl* coll) {
  if (!ValidHandle(env, OCI_HTYPE_ENV)) return OCI_INVALID_HANDLE;
  ClearErr(err);
  if (!IsColl(coll)) return Fail(err, 22275, "invalid collection");
  const OCIType* t = coll->type;
  // Only a varray has a limit: with limit 3 the fourth append fails.
  if (t->varray && coll->elems.size() >= static_cast<size_t>(t->limit))
    return Fail(err, 22165, "given index [%zu] must be in the range of [0] to [%d]", coll->elems.size(), t->limit - 1);
  const TypeDecl& sp = t->elem;
  auto e = std::make_unique<CollElem>();
  Slot src;
  memset(&src, 0, sizeof src);
  bool have = elem != nullptr;
  if (have) {
    switch (sp.kind) {
      case Kind::Number: case Kind::Float: case Kind::Double: src.num = *static_cast<const OCINumber*>(elem); break;
      case Kind::Date: src.date = *static_cast<const OCIDate*>(elem); break;
      case Kind::Object:
        if (!IsObj(elem)) return Fail(err, 21710, "argument is expecting a valid memory address of an object");
        src.obj = const_cast<ObjBody*>(static_cast<const ObjBody*>(elem));
        break;
      case Kind::Coll:
        // A nested collection is handed over as the collection itself; the
        // address of a slot or anything else is refused, as the real client
        // refuses an invalid collection.
        if (!IsColl(elem) || static_cast<const OCIColl*>(elem)->type != sp.udt)
          return Fail(err, 22275, "invalid collection");
        src.coll = const_cast<OCIColl*>(static_cast<const OCIColl*>(elem));
        break;
      // The pointer itself is passed for these kinds, not its address as in OCIObjectSetAttr. It
      // goes in through str because the pointer members share the slot's first bytes.
      default: src.str = const_cast<OCIString*>(static_cast<const OCIString*>(elem)); break;
    }
  }
  // The test on src.str therefore covers the pointer kinds together. Numbers and dates lie in the
  // slot by value, so they are named by kind.
  if (have && (sp.kind == Kind::Number || sp.kind == Kind::Float || sp.kind == Kind::Double || sp.kind == Kind::Date || src.str)) {
    CopySlot(e->slot, src, sp);
  } else {
    InitSlot(e->slot, sp);
  }
  if (sp.kind == Kind::Object) {
    // An explicit indicator wins, then the object's own, and without an element null. The result
    // is kept both in the object and in the element, as OCIIterNext hands out the object's array.
    OCIInd atomic = elemind ? *static_cast<const OCIInd*>(elemind) : (have ? src.obj->ind[0] : OCI_IND_NULL);
    e->slot.obj->ind[0] = atomic;
    e->ind = atomic;
  } else {
    e->ind = elemind ? *static_cast<const OCIInd*>(elemind) : (have ? OCI_IND_NOTNULL : OCI_IND_NULL);
  }
  coll->elems.push_back(std::move(e));
  return OCI_SUCCESS;
}

ub4 OCIStringSize(OCIEnv*, const OCIString* vs) { return vs ? vs->len : 0; }
OraText* OCIStringPtr(OCIEnv*, const OCIString* vs) {
  return vs ? reinterpret_cast<OraText*>(vs->buf) : nullptr;
}

sword OCIStringResize(OCIEnv* env, OCIError* err, ub4 new_size, OCIString** str) {
  if (!ValidHandle(env, OCI_HTYPE_ENV) || !str) return OCI_INVALID_HANDLE;
  ClearErr(err);
  if (!*str) *str = NewString();
  OCIString* s = *str;
  if (new_size + 1 > s->cap) {
    char* nb = static_cast<char*>(realloc(s->buf, new_size + 1));
    if (!nb) return Fail(err, 4030, "out of process memory");
    // Clears the bytes from the old length to the new terminator: going from 3 to 9 clears 10 - 3
    // = 7 bytes.
    memset(nb + s->len, 0, new_size + 1 - s->len);
    s->buf = nb;
    s->cap = new_size + 1;
  }
  s->len = new_size;
  s->buf[new_size] = 0;
  return OCI_SUCCESS;
}

ub4 OCIRawSize(OCIEnv*, const OCIRaw* raw) { return raw ? raw->len : 0; }
ub1* OCIRawPtr(OCIEnv*, const OCIRaw* raw) { return raw ? raw->buf : nullptr; }

sword OCIRawResize(OCIEnv* env, OCIError* err, ub2 new_size, OCIRaw** raw) {
  if (!ValidHandle(env, OCI_HTYPE_ENV) || !raw) return OCI_INVALID_HANDLE;
  ClearErr(err);
  if (!*raw) {
    *raw = NewRaw();
    // Registered so that the caller can free the new raw with OCIObjectFree.
    Register(*raw, InstKind::Raw);
  }
  OCIRaw* r = *raw;
  if (new_size + 1u > r->cap) {
    ub1* nb = static_cast<ub1*>(realloc(r->buf, new_size + 1u));
    if (!nb) return Fail(err, 4030, "out of process memory");
    memset(nb + r->len, 0, new_size + 1u - r->len);
    r->buf = nb;
    r->cap = new_size + 1u;
  }
  r->len = new_size;
  return OCI_SUCCESS;
}

sword OCIRawAssignBytes(OCIEnv* env, OCIError* err, const ub1* rhs, ub4 rhs_len, OCIRaw** lhs) {
  if (!ValidHandle(env, OCI_HTYPE_ENV) || !lhs) return OCI_INVALID_HANDLE;
  ClearErr(err);
  // The same bound that the 16-bit size of OCIRawResize sets; checked before a new raw is made, so
  // a refusal leaves lhs alone.
  if (rhs_len > 65535) return Fail(err, 22828, "RAW value of %u bytes exceeds 65535", rhs_len);
  if (!*lhs) {
    // A new instance: the caller frees it with OCIObjectFree.
    *lhs = NewRaw();
    Register(*lhs, InstKind::Raw);
  }
  RawAssign(*lhs, rhs, rhs_len);
  return OCI_SUCCESS;
}

// ---- Catalogue description ------------------------------------------------

static void Describe(const OCIType* t, std::vector<OCISTypeEntry>& out);

// Appends a flat form of one attribute or element. A nested type is bracketed by an entry with
// event 1 and one with event 2 under the same name: ID and an object ADDR holding CITY give ID,
// ADDR, CITY, ADDR.
static void DescribeTypeDecl(const char* name, const TypeDecl& sp, unsigned occurs,
                         std::vector<OCISTypeEntry>& out) {
  OCISTypeEntry e{};
  e.name = name;
  e.sqlt = SqltOf(sp.kind);
  e.length = sp.length;
  e.precision = sp.precision;
  e.scale = sp.scale;
  e.floatBytes = sp.kind == Kind::Float ? 4 : sp.kind == Kind::Double ? 8 : 0;
  e.occurrences = occurs;
  if (sp.kind == Kind::Object || sp.kind == Kind::Coll) {
    e.event = 1;
    e.typeName = nullptr;
    out.push_back(e);
    size_t at = out.size() - 1;
    Describe(sp.udt, out);
    (void)at;
    OCISTypeEntry c{};
    c.event = 2;
    c.name = name;
    out.push_back(c);
    return;
  }
  out.push_back(e);
}

// Qualified names handed out: one stable copy per name for the life of the
// process. Keyed by the name, never by the type's address: a catalogue reload
// frees its types, and a new type at a reused address has another name.
static const char* QualifiedOf(const OCIType* t) {
  static std::mutex mu;
  static std::unordered_set<std::string> names;
  std::lock_guard<std::mutex> lk(mu);
  // Set elements keep their address when the table grows, so a pointer given out earlier stays
  // valid.
  return names.insert(t->Qualified()).first->c_str();
}

// Recurses through DescribeTypeDecl. A collection yields an entry for its element, with the varray
// limit or 2147483647 as occurrences; an object yields its attributes in declared order with 0.
static void Describe(const OCIType* t, std::vector<OCISTypeEntry>& out) {
  if (t->coll) {
    const TypeDecl& sp = t->elem;
    const char* itemName = (sp.kind == Kind::Object || sp.kind == Kind::Coll) ? sp.udt->name.c_str() : "ITEM";
    // Noted before the call, since nested entries follow the opening one; afterwards the last
    // entry may be the closing one, which gets no type name.
    size_t at = out.size();
    DescribeTypeDecl(itemName, sp, t->varray ? static_cast<unsigned>(t->limit) : 2147483647u, out);
    if (sp.udt) out[at].typeName = QualifiedOf(sp.udt);
    return;
  }
  for (const Attr& a : t->attrs) {
    size_t at = out.size();
    DescribeTypeDecl(a.name.c_str(), a.decl, 0, out);
    if (a.decl.udt) out[at].typeName = QualifiedOf(a.decl.udt);
  }
}

// Returns 0 or an error number instead of filling an error handle. out and count are cleared
// before the connection is checked, so a later failure leaves them empty. The array comes from
// malloc and passes to the caller.
int ocisDescribeType(OCISvcCtx* svc, const char* qualified, OCISTypeEntry** out, int* count) {
  if (!out || !count || !qualified) return 1;
  *out = nullptr;
  *count = 0;
  if (!ValidHandle(svc, OCI_HTYPE_SVCCTX) || !svc->srv || !svc->srv->db) return 3114;
  if (svc->srv->Lost()) return 3113;
  if (!svc->ses || !svc->ses->active) return 1012;
  std::string q = base::Upper(qualified);
  if (q.find('.') == std::string::npos) q = svc->ses->user + "." + q;
  const OCIType* t = svc->srv->db->FindType(q);
  if (!t) return 4043;
  std::vector<OCISTypeEntry> v;
  Describe(t, v);
  *out = static_cast<OCISTypeEntry*>(malloc(sizeof(OCISTypeEntry) * (v.empty() ? 1 : v.size())));
  // At least one entry is requested, so null means no memory and not a type without attributes.
  if (!*out) return 4030;
  if (!v.empty()) memcpy(*out, v.data(), sizeof(OCISTypeEntry) * v.size());
  *count = static_cast<int>(v.size());
  return 0;
}

}  // extern "C"
