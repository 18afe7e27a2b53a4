// Numbered properties of platform objects (see qrixpi.h). An adapter's two
// streams are made the first time property 319 or 320 is asked for; an
// unset property 2 answers the object's owner.
#include <algorithm>
#include <cstring>

#include "objects_internal.h"

using namespace qrx::vpi;

namespace {

// A write to an attached property of the same kind lands in the caller's
// storage; a text is cut to the buffer and always NUL-terminated.
void WriteThrough(const Prop& attached, const Prop& p) {
  if (p.kind == Prop::kInt) {
    *static_cast<int32_t*>(attached.ext) = static_cast<int32_t>(p.number);
    return;
  }
  // The copy ends at the first NUL of the new text and keeps one byte back for the terminator, so
  // storage of 8 bytes takes at most 7 characters. extSize has to be at least 1, or the
  // subtraction wraps around.
  size_t n = std::min(std::strlen(p.bytes.c_str()), attached.extSize - 1);
  std::memcpy(attached.ext, p.bytes.data(), n);
  static_cast<char*>(attached.ext)[n] = '\0';
}

// All the setters end here. It takes the object's lock itself, so it must not be called with that
// lock already held.
int Set(VPIOBJ obj, int id, int index, Prop p) {
  VpiObject* o = Live(obj, 0);
  if (o == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(o->lock);
  // An attached property is written through only when the kinds agree. A value of another kind
  // replaces the whole entry, and the link to the caller's storage goes with it.
  auto it = o->props.find({id, index});
  if (it != o->props.end() && it->second.ext != nullptr && it->second.kind == p.kind) {
    WriteThrough(it->second, p);
    return 0;
  }
  o->props[{id, index}] = std::move(p);
  return 0;
}

// The property of the kind under the object's lock; null when unset.
const Prop* Find(VpiObject* o, int id, int index, Prop::Kind kind) {
  auto it = o->props.find({id, index});
  return it != o->props.end() && it->second.kind == kind ? &it->second : nullptr;
}

// Runs under the adapter's lock, after Find has missed. The new stream is put in the owned list
// and also stored as property {id, 0}, so the next request finds it there and gets the same stream
// instead of a second one.
VpiObject* AdapterStream(VpiObject* o, int id) {
  if (o->kind != VPI_OBJ_ADAPTER || (id != VPI_P_INPUT_STREAM && id != VPI_P_OUTPUT_STREAM))
    return nullptr;
  VpiObject* s = NewObject(VPI_OBJ_STREAM, o);
  if (s == nullptr) return nullptr;
  o->owned.push_back(s);
  Prop p;
  p.kind = Prop::kObject;
  p.pointer = s;
  o->props[{id, 0}] = p;
  return s;
}

}  // namespace

extern "C" int vpiPropertySetInteger(VPIOBJ obj, int id, int index, int value) {
  return Set(obj, id, index, Prop::Int(value));
}

extern "C" int vpiPropertyGetInteger(VPIOBJ obj, int id, int index, int* value) {
  VpiObject* o = Live(obj, 0);
  if (o == nullptr || value == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(o->lock);
  // The kind is part of the lookup: a property that holds a text answers VPI_E_NOT_SET here, just
  // like one that was never set.
  const Prop* p = Find(o, id, index, Prop::kInt);
  if (p == nullptr) return VPI_E_NOT_SET;
  *value = p->ext != nullptr ? *static_cast<const int32_t*>(p->ext) : static_cast<int>(p->number);
  return 0;
}

extern "C" int vpiPropertySetText(VPIOBJ obj, int id, int index, const char* text, int length) {
  if (text == nullptr || length < 0) return VPI_E_ARGUMENT;
  // Length 0 means "measure it", so an empty text is set by passing "" with 0. A positive length
  // is taken as given.
  size_t n = length == 0 ? std::strlen(text) : size_t(length);
  return Set(obj, id, index, Prop::Text(text, n));
}

// The caller gets a pointer into the property's own storage, not a copy. Setting the property
// again can change or invalidate it, so a text needed for longer has to be copied.
extern "C" int vpiPropertyGetText(VPIOBJ obj, int id, int index, const char** text, int* length) {
  VpiObject* o = Live(obj, 0);
  if (o == nullptr || text == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(o->lock);
  const Prop* p = Find(o, id, index, Prop::kText);
  if (p == nullptr) return VPI_E_NOT_SET;
  if (p->ext != nullptr) {
    *text = static_cast<const char*>(p->ext);
    // The length is measured on each call because the owner of attached storage may have rewritten
    // it directly. strnlen keeps the scan inside the buffer if no terminator is there.
    if (length) *length = static_cast<int>(strnlen(*text, p->extSize));
    return 0;
  }
  *text = p->bytes.c_str();
  if (length) *length = static_cast<int>(p->bytes.size());
  return 0;
}

extern "C" int vpiPropertySetBinary(VPIOBJ obj, int id, int index, const void* data, int length) {
  // A null pointer is accepted with length 0 and stores an empty value, which is set and differs
  // from a missing property.
  if ((data == nullptr && length > 0) || length < 0) return VPI_E_ARGUMENT;
  Prop p;
  p.kind = Prop::kBinary;
  if (length > 0) p.bytes.assign(static_cast<const char*>(data), size_t(length));
  return Set(obj, id, index, std::move(p));
}

extern "C" int vpiPropertyGetBinary(VPIOBJ obj, int id, int index, const void** data, int* length) {
  VpiObject* o = Live(obj, 0);
  if (o == nullptr || data == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(o->lock);
  const Prop* p = Find(o, id, index, Prop::kBinary);
  if (p == nullptr) return VPI_E_NOT_SET;
  *data = p->bytes.data();
  if (length) *length = static_cast<int>(p->bytes.size());
  return 0;
}

extern "C" int vpiPropertySetPtr(VPIOBJ obj, int id, int index, void* value) {
  Prop p;
  p.kind = Prop::kPtr;
  p.pointer = value;
  return Set(obj, id, index, p);
}

extern "C" int vpiPropertyGetPtr(VPIOBJ obj, int id, int index, void** value) {
  VpiObject* o = Live(obj, 0);
  if (o == nullptr || value == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(o->lock);
  const Prop* p = Find(o, id, index, Prop::kPtr);
  if (p == nullptr) return VPI_E_NOT_SET;
  *value = p->pointer;
  return 0;
}

// Only the handle is recorded. The value is not added to the owned list, unlike a stream made by
// AdapterStream.
extern "C" int vpiPropertySetObject(VPIOBJ obj, int id, int index, VPIOBJ value) {
  Prop p;
  p.kind = Prop::kObject;
  p.pointer = value;
  return Set(obj, id, index, p);
}

extern "C" int vpiPropertyGetObject(VPIOBJ obj, int id, int index, VPIOBJ* value) {
  VpiObject* o = Live(obj, 0);
  if (o == nullptr || value == nullptr) return VPI_E_ARGUMENT;
  std::lock_guard<std::mutex> g(o->lock);
  // A stored value is looked up first, so an object set explicitly under the owner's or a stream's
  // number wins over the fallbacks below.
  const Prop* p = Find(o, id, index, Prop::kObject);
  if (p != nullptr) {
    *value = static_cast<VPIOBJ>(p->pointer);
    return 0;
  }
  if (id == VPI_P_OWNER && index == 0 && o->owner != nullptr) {
    *value = o->owner;
    return 0;
  }
  // Streams exist for index 0 only. For other objects and numbers AdapterStream returns null,
  // which ends as VPI_E_NOT_SET.
  VpiObject* stream = index == 0 ? AdapterStream(o, id) : nullptr;
  if (stream == nullptr) return VPI_E_NOT_SET;
  *value = stream;
  return 0;
}
