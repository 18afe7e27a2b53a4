// Column_Def lists: allocation with room for the script writer to rewrite
// names in place, and release.
#include "platform/dbutil/columnlist.h"

#include <cstdlib>
#include <cstring>

#include "platform/dbutil/typemap.h"

namespace dbu {

// Turns column specs into a linked list of C records whose texts are separate malloc'd blocks, so
// that FreeColumnDefs can release a finished list, a partial list or a half-built record alike.
// The copy here includes the terminator.
char* HeapText(const std::string& text) {
  char* p = static_cast<char*>(std::malloc(text.size() + 1));
  if (p) std::memcpy(p, text.c_str(), text.size() + 1);
  return p;
}

namespace {

Column_Def* NewColumn(const ColumnSpec& s, const char* dbms, int optionWord, int timeFraction) {
  auto* d = static_cast<Column_Def*>(std::calloc(1, sizeof(Column_Def)));
  if (!d) return nullptr;
  // Zeroed because strncpy below adds no terminator to a name of 256 bytes or more; the capacity
  // must therefore stay above 256.
  d->name = static_cast<char*>(std::calloc(1, DBU_NAME_CAPACITY));
  d->typeName = HeapText(s.declType);
  d->dbmsName = HeapText(dbms);
  if (!d->name || !d->typeName || !d->dbmsName) {
    // Works on a half-filled record: calloc left the missing texts and next null.
    FreeColumnDefs(d);
    return nullptr;
  }
  // Names longer than the writer's limit are cut here; it cuts at 256 too.
  std::strncpy(d->name, s.name.c_str(), 256);
  d->nullable = s.notNull || s.rowId ? 0 : 1;
  d->occurrences = s.occurrences;
  d->structFlags = s.structFlags;
  // Begin and end entries of a composite only bracket its members, so they get no type mapping.
  if (s.structFlags & (DBU_COMPLEX_BEGIN | DBU_COMPLEX_END)) return d;
  if (s.pg.category != 0)
    ApplyPostgresType(s.pg, optionWord, d);
  else if (s.rowId)
    ApplyRowIdType(optionWord, d);
  else
    ApplyDeclaredType(s.declType, optionWord, timeFraction, d);
  return d;
}

}  // namespace

Column_Def* MakeColumnList(const ColumnSpecs& specs, const char* dbms, int optionWord,
                           int timeFraction, std::string& err) {
  if (specs.empty()) {
    err = "the object has no columns";
    return nullptr;
  }
  Column_Def* head = nullptr;
  // Points at the link to fill next, first head and then each record's next, so order is kept
  // without a special first case.
  Column_Def** tail = &head;
  for (const ColumnSpec& s : specs) {
    Column_Def* d = NewColumn(s, dbms, optionWord, timeFraction);
    if (!d) {
      FreeColumnDefs(head);
      err = "out of memory";
      return nullptr;
    }
    *tail = d;
    tail = &d->next;
  }
  return head;
}

}  // namespace dbu

extern "C" QRX_EXPORT void FreeColumnDefs(Column_Def* list) {
  while (list) {
    Column_Def* next = list->next;
    std::free(list->name);
    std::free(list->typeName);
    std::free(list->dbmsName);
    std::free(list);
    list = next;
  }
}
