// Substitution variables: "-v" texts become DBVariable records, and
// SubstituteVars replaces their names in SQL texts in one left-to-right pass
// (a value is never searched again, so values cannot expand each other).
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dbutil.h"
#include "platform/dbutil/columnlist.h"

namespace {

// "#NAME#" from "#NAME#" or "NAME"; empty when the name is unusable.
std::string VariableName(std::string name) {
  if (name.size() >= 2 && name.front() == '#' && name.back() == '#')
    name = name.substr(1, name.size() - 2);
  if (name.empty() || name.find('#') != std::string::npos) return {};
  return "#" + name + "#";
}

// The variable whose name starts at text, or null.
const DBVariable* MatchAt(const DBVariable* list, const char* text) {
  for (const DBVariable* v = list; v; v = v->next) {
    size_t n = strnlen(v->name, sizeof v->name);
    if (n > 0 && std::strncmp(text, v->name, n) == 0) return v;
  }
  return nullptr;
}

}  // namespace

extern "C" {

QRX_EXPORT int AddVariable(DBVariable** list, char* optText) {
  if (!list || !optText) return DBU_BAD_VARIABLE;
  const char* eq = std::strchr(optText, '=');
  if (!eq) return DBU_BAD_VARIABLE;
  std::string name = VariableName(std::string(optText, static_cast<size_t>(eq - optText)));
  std::string value = eq + 1;
  if (name.empty() || name.size() >= sizeof(DBVariable::name) ||
      value.size() >= sizeof(DBVariable::value))
    return DBU_BAD_VARIABLE;
  auto* v = static_cast<DBVariable*>(std::calloc(1, sizeof(DBVariable)));
  if (!v) return DBU_NO_MEMORY;
  std::memcpy(v->name, name.c_str(), name.size() + 1);
  std::memcpy(v->value, value.c_str(), value.size() + 1);
  DBVariable** tail = list;
  while (*tail) tail = &(*tail)->next;
  *tail = v;
  return DBU_OK;
}

QRX_EXPORT int SubstituteVars(DBVariable* list, char* text, char** result) {
  if (!result) return DBU_FAILED;
  *result = nullptr;
  if (!list || !text) return DBU_OK;
  std::string out;
  bool replaced = false;
  for (const char* p = text; *p;) {
    DBVariable* v = const_cast<DBVariable*>(MatchAt(list, p));
    if (!v) {
      out.push_back(*p++);
      continue;
    }
    out.append(v->value, strnlen(v->value, sizeof v->value));
    p += strnlen(v->name, sizeof v->name);
    v->used = 1;
    replaced = true;
  }
  if (!replaced) return DBU_OK;
  *result = dbu::HeapText(out);
  return *result ? DBU_OK : DBU_NO_MEMORY;
}

QRX_EXPORT void FreeVariables(DBVariable* list) {
  while (list) {
    DBVariable* next = list->next;
    std::free(list);
    list = next;
  }
}

}  // extern "C"
