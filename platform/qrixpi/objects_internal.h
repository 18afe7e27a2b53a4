// The object record behind VPIOBJ handles, shared by the object, property
// and stream families of the platform-interface stand-in.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/qrixpi.h"
#include "platform/qrixpi_classes.h"

// One property value; kind as in the property calls.
struct Prop {
  enum Kind { kInt, kText, kBinary, kPtr, kObject } kind = kInt;
  int64_t number = 0;
  std::string bytes;  // text (with its NUL kept by std::string) or binary
  void* pointer = nullptr;
  // An attached integer or text lives in the caller's storage: reads and
  // writes go there (extSize bytes for a text) instead of into this record.
  void* ext = nullptr;
  size_t extSize = 0;

  static Prop Int(int64_t v) {
    Prop p;
    p.kind = kInt;
    p.number = v;
    return p;
  }
  static Prop Text(const char* t, size_t n) {
    Prop p;
    p.kind = kText;
    p.bytes.assign(t, n);
    return p;
  }
};

struct VpiObject {
  int kind = 0;
  VpiObject* owner = nullptr;          // destroys this object with itself
  std::vector<VpiObject*> owned;       // destroyed with this object
  std::map<std::pair<int, int>, Prop> props;
  std::string record;                  // a card's CARDINFO record
  bool attached = false;               // a card attached after the map was made
  CVpiStream stream;                   // a stream's bytes and position
  VPIMAPSTATUSFN status = nullptr;     // a map's status procedure and its argument
  void* statusArg = nullptr;
  std::mutex lock;
};

namespace qrx::vpi {

// The live object obj of the kind (0: any), or null.
VpiObject* Live(VPIOBJ obj, int kind);
// A new registered object; null when memory ran out.
VpiObject* NewObject(int kind, VpiObject* owner);

}  // namespace qrx::vpi
