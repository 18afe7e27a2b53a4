// Small helpers over platform properties and fixed-width fields.
#include <cstring>

#include "adapter.h"

namespace kxs {

// Wraps the platform's property calls and converts between strings, fixed-width fields and
// hexadecimal identifiers. The getters come in two kinds: GetInt and GetStr return the platform's
// code, while IntOr, StrOr and PtrOr turn a failed read into a fallback, an empty string or null,
// so their callers cannot tell unset from empty. The helpers keep no state.
bool AllZero(const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i]) return false;
  return true;
}

int GetInt(VPIOBJ o, int id, int* v) { return vpiPropertyGetInteger(o, id, 0, v); }

int IntOr(VPIOBJ o, int id, int fallback) {
  int v = fallback;
  // The fallback is returned explicitly, so the result does not depend on what a failed call left
  // in v.
  return vpiPropertyGetInteger(o, id, 0, &v) == 0 ? v : fallback;
}

int GetStr(VPIOBJ o, int id, std::string* v) {
  const char* t = nullptr;
  int n = 0;
  // The property is tried as text first and then as binary, so identifiers stored with SetBin read
  // back through the same call. If both fail, *v is unchanged and the binary read's code is
  // returned.
  if (vpiPropertyGetText(o, id, 0, &t, &n) == 0) {
    v->assign(t, size_t(n));
    return 0;
  }
  const void* b = nullptr;
  int rc = vpiPropertyGetBinary(o, id, 0, &b, &n);
  if (rc == 0) v->assign(static_cast<const char*>(b), size_t(n));
  return rc;
}

std::string StrOr(VPIOBJ o, int id) {
  std::string v;
  GetStr(o, id, &v);
  return v;
}

int SetInt(VPIOBJ o, int id, int v) { return vpiPropertySetInteger(o, id, 0, v); }

int SetStr(VPIOBJ o, int id, const std::string& v) {
  // A text property of length 0 would be read up to a NUL: pass "" for empty.
  return v.empty() ? vpiPropertySetText(o, id, 0, "", 0)
                   : vpiPropertySetText(o, id, 0, v.data(), int(v.size()));
}

int SetBin(VPIOBJ o, int id, const void* p, size_t n) {
  return vpiPropertySetBinary(o, id, 0, p, int(n));
}

void* PtrOr(VPIOBJ o, int id) {
  void* p = nullptr;
  return vpiPropertyGetPtr(o, id, 0, &p) == 0 ? p : nullptr;
}

int SetPtr(VPIOBJ o, int id, void* p) { return vpiPropertySetPtr(o, id, 0, p); }

VPIOBJ MapOf(VPIOBJ adapter) {
  VPIOBJ card = nullptr, map = nullptr;
  if (vpiAdaptGetCardObject(adapter, &card) != 0) return nullptr;
  if (vpiCardGetMapObject(card, &map) != 0) return nullptr;
  return map;
}

std::string Hex(const unsigned char* id, size_t n) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // High half first: the byte 0x4A gives "4" and then "A".
    s += digits[id[i] >> 4];
    s += digits[id[i] & 15];
  }
  return s;
}

void Fill(void* field, size_t width, const std::string& value, char pad) {
  std::memset(field, pad, width);
  // A longer value is cut to the width and a shorter one keeps the padding: "ABC" in a
  // blank-padded field of 8 becomes "ABC" and five blanks. A value that fills the field leaves no
  // terminating NUL.
  std::memcpy(field, value.data(), std::min(width, value.size()));
}

std::string Field(const char* field, size_t width) {
  // Stops at the first NUL or at the full width, so a field without a terminator is read within
  // its bounds; trailing blanks stay.
  return std::string(field, strnlen(field, width));
}

std::string ObjectQmgr(const std::string& explicitName, const std::string& inUse) {
  if (!explicitName.empty()) return explicitName;
  // A name in use that starts with a star is no definite queue manager, so it yields the empty
  // name.
  if (!inUse.empty() && inUse[0] != '*') return inUse;
  return "";
}

int ConvertIDToHID(const unsigned char* id, char* out) {
  if (id == nullptr || out == nullptr) return kRcArgument;
  std::string h = Hex(id, 24);
  // 24 bytes make 48 digits, and the 49th character is the NUL; out must have room for all 49.
  std::memcpy(out, h.c_str(), 49);
  return 0;
}

// Two hexadecimal digits per byte; a digit that is not hexadecimal counts
// as 0, and an odd last digit fills the high half of its byte.
int ConvertHIDToID(const char* hex, unsigned char* out) {
  if (hex == nullptr || out == nullptr) return kRcArgument;
  size_t n = std::strlen(hex);
  // 48 digits fill the 24 bytes of an identifier. Shorter input writes only the bytes it covers,
  // so the caller must preset the rest of out.
  if (n > 48) return kRcArgument;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  for (size_t i = 0; i < n; i += 2) {
    // A star in either half makes the whole byte a star: "4A**" gives 0x4A and "*", while "4A7"
    // gives 0x4A and 0x70.
    int hi = hex[i] == '*' ? -1 : nibble(hex[i]);
    int lo = i + 1 < n ? (hex[i + 1] == '*' ? -1 : nibble(hex[i + 1])) : 0;
    // A "*" pair stays a "*" byte, so that a converted wildcard keeps its star.
    out[i / 2] = (hi < 0 || lo < 0) ? '*' : static_cast<unsigned char>(hi << 4 | lo);
  }
  return 0;
}

}  // namespace kxs
