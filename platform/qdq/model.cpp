// Operations on the common query-file model: key entries, table-name
// matching and qualification, grouping by table or procedure, used
// variables, and releasing the lists.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/qdq/blocks.h"

// Builds and walks singly linked lists of heap nodes that describe a query file: key entries come
// from a packed byte stream, table names are compared and completed in place, and keys, columns
// and type trees are sorted into per-object groups. A group holds small nodes that point at the
// caller's entries, so releasing groups leaves the entries alone, and groups must not be used once
// those entries are gone. The release functions free a node's own texts before the node, and
// ModelLists::Free runs them for a whole model.
QDQ_API void AddKeyEntry(KeyEntry** list, KeyEntry* entry) {
  if (!list || !entry) return;
  entry->next = *list;
  *list = entry;
}

// Reads "NNNN" and that many bytes; the text must hold the database and table
// names, each NUL-ended, inside its length. Short reads give null.
QDQ_API KeyEntry* GetNextKeyEntry(int* file) {
  char digits[5] = {};
  if (DBReadFile(file, digits, 4) != 4) return nullptr;
  for (int i = 0; i < 4; ++i)
    if (!std::isdigit(static_cast<unsigned char>(digits[i]))) return nullptr;
  // Four digits cap the length at 9999, so the offsets stored further down fit uint16_t.
  int length = MYATOI(digits);
  if (length <= 0) return nullptr;
  std::string text(static_cast<size_t>(length), '\0');
  if (DBReadFile(file, text.data(), length) != length) return nullptr;
  size_t db = text.find('\0');
  // A missing first NUL carries npos over into table, so the single test below covers both names.
  size_t table = db == std::string::npos ? db : text.find('\0', db + 1);
  if (table == std::string::npos) return nullptr;
  auto* e = static_cast<KeyEntry*>(AllocAndClear(sizeof(KeyEntry)));
  if (!e) return nullptr;
  e->text = static_cast<char*>(std::malloc(text.size() + 1));
  if (!e->text) {
    std::free(e);
    return nullptr;
  }
  std::memcpy(e->text, text.data(), text.size());
  e->text[text.size()] = '\0';  // a last key name is always ended
  // For the nine bytes "DB\0TAB\0K1" the NULs are at 2 and 6, giving tableOffset 3, keysOffset 7
  // and keysLength 9 - 6 - 1 = 2.
  e->tableOffset = static_cast<uint16_t>(db + 1);
  e->keysOffset = static_cast<uint16_t>(table + 1);
  e->keysLength = static_cast<uint16_t>(text.size() - table - 1);
  return e;
}

QDQ_API void Translate2Upper(char* text) {
  if (text) StringToUppercase(text);
}

// Rewrites both arguments, so callers that need the originals must pass copies. After the exact
// comparison, one side may carry a qualifier the other lacks: "DBO.ORDERS" matches "ORDERS", but
// "A.T" does not match "B.T". The part cut off ends at the first dot.
QDQ_API int TableNamesMatch(char* name, char* other) {
  if (!name || !other) return 0;
  StringToUppercase(name);
  StringToUppercase(other);
  StringKlipLeft(name, " \t\r\n");
  size_t n = std::strlen(name);
  while (n > 0 && std::isspace(static_cast<unsigned char>(name[n - 1]))) name[--n] = '\0';
  if (std::strcmp(name, other) == 0) return 1;
  if (const char* dot = std::strchr(other, '.')) return std::strcmp(name, dot + 1) == 0;
  if (const char* dot = std::strchr(name, '.')) return std::strcmp(other, dot + 1) == 0;
  return 0;
}

// A qualified name that would not fit the 256-byte buffer leaves the name as
// it is (it then matches nothing qualified) rather than cutting it.
QDQ_API void QualifyTableName(char* name, const char* qualifier) {
  if (!name || !qualifier || std::strchr(name, '.')) return;
  std::string q = std::string(qualifier) + "." + name;
  // With a 3-character qualifier, a name of 251 characters still fits (3 + 1 + 251 + 1 = 256); one
  // of 252 stays unqualified.
  if (q.size() + 1 <= 256) std::memcpy(name, q.c_str(), q.size() + 1);
}

namespace {

// The group of that name, created at the head when missing; null when memory
// runs out. Names that do not fit a group's 128 bytes are not grouped.
DBTableOrProc* Group(DBTableOrProc** groups, const char* name, bool* failed) {
  // This null leaves failed untouched, so the caller passes over the entry and goes on; running
  // out of memory sets it and stops the passes.
  if (!name || std::strlen(name) >= sizeof(DBTableOrProc::name)) return nullptr;
  for (DBTableOrProc* g = *groups; g; g = g->next)
    if (std::strcmp(g->name, name) == 0) return g;
  auto* g = static_cast<DBTableOrProc*>(AllocAndClear(sizeof(DBTableOrProc)));
  if (!g) {
    *failed = true;
    return nullptr;
  }
  std::strcpy(g->name, name);
  g->next = *groups;
  *groups = g;
  return g;
}

bool Attach(DBEntryNode** list, void* entry) {
  auto* n = static_cast<DBEntryNode*>(AllocAndClear(sizeof(DBEntryNode)));
  if (!n) return false;
  n->entry = entry;
  // Inserting at the head means a group lists its entries in the reverse of their source order.
  n->next = *list;
  *list = n;
  return true;
}

bool Same(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

}  // namespace

// Three passes feed one group list through Group, so an object known from its keys, columns and
// type trees ends up in a single group. Keys count for tables alone. No match is a success with a
// null list.
QDQ_API int FindTablesOrProcs(DBTableOrProc** groups, const char* databaseName, int kind,
                              KeyEntry* keys, DBColumnEntry* columns,
                              DBTypeTreeEntry* typeTrees) {
  *groups = nullptr;
  DBTableOrProc* out = nullptr;
  bool failed = false;
  if (kind == QDQ_KIND_TABLE)
    for (KeyEntry* k = keys; k && !failed; k = k->next)
      if (Same(k->text, databaseName))
        if (DBTableOrProc* g = Group(&out, k->text + k->tableOffset, &failed))
          failed = !Attach(&g->keys, k);
  for (DBColumnEntry* c = columns; c && !failed; c = c->next)
    if (c->kind == kind && Same(c->databaseName, databaseName))
      if (DBTableOrProc* g = Group(&out, c->objectName, &failed))
        failed = !Attach(&g->columns, c);
  for (DBTypeTreeEntry* t = typeTrees; t && !failed; t = t->next)
    if (t->kind == kind && Same(t->databaseName, databaseName))
      if (DBTableOrProc* g = Group(&out, t->objectName, &failed))
        failed = !Attach(&g->typeTrees, t);
  // The caller's pointer is still null here, so a half-built list is released and does not leak
  // out.
  if (failed) {
    FreeTableOrProcList(out);
    return QDQ_NO_MEMORY;
  }
  *groups = out;
  return 0;
}

static void FreeNodes(DBEntryNode* n) {
  while (n) {
    DBEntryNode* next = n->next;
    std::free(n);
    n = next;
  }
}

QDQ_API void FreeTableOrProcList(DBTableOrProc* groups) {
  while (groups) {
    DBTableOrProc* next = groups->next;
    FreeNodes(groups->keys);
    FreeNodes(groups->columns);
    FreeNodes(groups->typeTrees);
    std::free(groups);
    groups = next;
  }
}

QDQ_API void MarkUsedVariables(DBVariable* variables, const char* text) {
  if (!text) return;
  const char* p = text;
  while ((p = std::strchr(p, '#')) != nullptr) {
    // In "#A B#C#" the scan from the first mark stops at the blank, so the search moves one
    // character on and then finds "#C#".
    size_t len = std::strcspn(p + 1, "# ,");
    if (p[1 + len] != '#') {  // a blank, a comma or the end: no token here
      ++p;
      continue;
    }
    size_t tokenLength = len + 2;
    // Variable names are stored with both marks, hence the comparison over the whole token;
    // strnlen copes with a name that fills its array without a NUL.
    if (tokenLength - 2 <= 254)
      for (DBVariable* v = variables; v; v = v->next)
        if (strnlen(v->name, sizeof v->name) == tokenLength &&
            std::strncmp(v->name, p, tokenLength) == 0)
          v->used = 1;
    // The closing mark is consumed too, so "#A#B#" yields "#A#" and not "#B#".
    p += tokenLength;
  }
}

QDQ_API void FreeQueryList(DBQuery* list) {
  while (list) {
    DBQuery* next = list->next;
    // Freeing null does nothing, so entries abandoned half filled can be released here as well.
    for (char* s : {list->queryName, list->databaseName, list->sql, list->trigger, list->tableList})
      std::free(s);
    std::free(list);
    list = next;
  }
}

QDQ_API void FreeDatabaseList(DBDefinition* list) {
  while (list) {
    DBDefinition* next = list->next;
    std::free(list->databaseName);
    for (char* s : list->connText) std::free(s);
    std::free(list);
    list = next;
  }
}

QDQ_API void FreeKeyList(KeyEntry* list) {
  while (list) {
    KeyEntry* next = list->next;
    std::free(list->text);
    std::free(list);
    list = next;
  }
}

QDQ_API void FreeColumnEntryList(DBColumnEntry* list) {
  while (list) {
    DBColumnEntry* next = list->next;
    for (char* s : {list->databaseName, list->objectName, list->columnName}) std::free(s);
    std::free(list);
    list = next;
  }
}

QDQ_API void FreeTypeTreeList(DBTypeTreeEntry* list) {
  while (list) {
    DBTypeTreeEntry* next = list->next;
    for (char* s : {list->databaseName, list->objectName, list->tree}) std::free(s);
    std::free(list);
    list = next;
  }
}

QDQ_API void FreeVariableList(DBVariable* list) {
  while (list) {
    DBVariable* next = list->next;
    std::free(list);
    list = next;
  }
}

void qdq::ModelLists::Free() {
  FreeQueryList(queries);
  FreeDatabaseList(databases);
  FreeKeyList(keys);
  FreeColumnEntryList(columns);
  FreeVariableList(variables);
  FreeTypeTreeList(typeTrees);
  // Cleared pointers make a second Free harmless.
  queries = nullptr;
  databases = nullptr;
  keys = nullptr;
  columns = nullptr;
  variables = nullptr;
  typeTrees = nullptr;
}
