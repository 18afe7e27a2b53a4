/* Database query files (.qdq): the common model every reader yields, the
 * query and database information blocks, the dispatchers that recognise a
 * file's form, and the readers of the four forms (binary versions 0-2,
 * keyword versions 3-5, tagged versions 6-7, XML).
 *
 * Built as one static library (platform/qdq) that qtsmaker (which exports
 * every name from its executable) and the database utility library (for
 * ExtractDBParms) both link; its header, like dbcommon.h, sits with the
 * platform's interfaces because both include it. Nothing here starts threads or takes locks; each call opens and
 * closes its own file.
 *
 * Which connection source each call returns. A database has a design-time
 * source (WINSOURCE, WINCONNECT, WINSERVER, WINLINK, DESIGNSOURCE; the only
 * one of a binary file below version 2) and a run-time source (the RUN lines,
 * EXECUTIONSOURCE, the second source of a binary version-2 item). The forms
 * disagree on which one they hand out; this library makes them agree:
 *   - BuildDBQueryList with run flag 0 puts the design-time source in the
 *     chosen text of each DBDefinition and the run-time one in the other
 *     text; with any other run flag the other way round. This holds for all
 *     four forms (the XML reader fills design-time first and the dispatcher
 *     exchanges the pair when the run flag is set). ExtractDBParms passes 1.
 *   - RetrieveQueryInfo, RetrieveDBTableInfo and RetrieveDBInfo always carry
 *     the design-time source: qtsmaker describes objects at design time. (The
 *     XML look-ups took the run-time source; they take the design-time one.)
 * Chosen and other texts by type keyword: ODBC group, OLEDB: text 1 chosen,
 * text 4 other; ORACLE, ORA-UNIX, MSSQLSVR, SYB, SYB-UNIX: text 3 chosen,
 * text 4 other; MSSQLSVR7: text 5 chosen, text 6 other.
 *
 * Passwords: the lists hold them plain; the blocks hold them scrambled
 * (EncodePassword), except in blocks of version "001" (binary files), which
 * hold them plain, descrambled from a version-2 file.
 *
 * Bounds: every text copied into a fixed field is checked; a value that does
 * not fit its block field fails the look-up (-1041) rather than being cut,
 * since a cut data source or password would connect somewhere else. Lengths
 * read from binary files are checked against the file's size.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "platform/dbutil.h"
#include "platform/dbcommon.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QDQ_NO_MEMORY (-1001)
#define QDQ_READ_FAILED (-1012)
#define QDQ_NOT_OPENED (-1013)
#define QDQ_UNKNOWN_TYPE (-1016)
#define QDQ_NO_SIZE (-1023)
#define QDQ_NO_QUERY (-1025)
#define QDQ_NO_DATABASE (-1026)
#define QDQ_BAD_CONTENT (-1041)
#define QDQ_BAD_ARGUMENT (-1065)
#define QDQ_MISSING_ARGUMENT (-1069)
#define QDQ_BAD_KEY_LINE (-1081)
#define QDQ_XML_INIT_FAILED (-1092)

/* Object kinds. */
#define QDQ_KIND_QUERY 1
#define QDQ_KIND_TABLE 2
#define QDQ_KIND_PROCEDURE 3

/* QueryInfoBlock header offsets (numbers are decimal text). */
#define QIB_VERSION 0
#define QIB_TYPE 4
#define QIB_TYPE_WIDTH 10
#define QIB_LAYOUT 14
#define QIB_ORIGIN 15
#define QIB_QUALIFIED 115
#define QIB_SURROUND 116
#define QIB_CONNECTION 120
#define QIB_KEY_OFFSET 456
#define QIB_KEY_LENGTH 462
#define QIB_MAIN_LENGTH 468
#define QIB_END_OFFSET 474
#define QIB_ENTRY_COUNT 480
#define QIB_TRIGGER_OFFSET 486
#define QIB_TRIGGER_LENGTH 492
#define QIB_TABLES_OFFSET 498
#define QIB_TABLES_LENGTH 504
#define QIB_EXTRA_OFFSET 510
#define QIB_EXTRA_LENGTH 516
#define QIB_SPECIAL 522
#define QIB_SPECIAL_SIZE 137
#define QIB_TEXT 659
#define QIB_ENTRY_SIZE 60

/* Largest password EncodePassword takes, and the output room it needs
 * (every scrambled character may become a six-character entity). */
#define QDQ_PASSWORD_MAX 124
#define QDQ_SCRAMBLED_SIZE (6 * (QDQ_PASSWORD_MAX + 4) + 1)

typedef struct DBQuery {
  char* queryName;
  char* databaseName;
  char* sql;
  char* trigger;
  char* tableList; /* names separated by NULs, an empty name last; null when none */
  struct DBQuery* next;
} DBQuery;

typedef struct KeyEntry {
  uint16_t databaseOffset; /* always 0 */
  uint16_t tableOffset;
  uint16_t keysOffset;
  uint16_t keysLength; /* key-column part, NULs included */
  char* text;          /* database, table, key names, each NUL-ended */
  struct KeyEntry* next;
} KeyEntry;

typedef struct DBColumnEntry {
  char* databaseName;
  char* objectName;
  char* columnName;
  uint16_t kind;
  int32_t format;
  int32_t length;
  int16_t interpretation;
  int16_t presentation;
  struct DBColumnEntry* next;
} DBColumnEntry;

typedef struct DBTypeTreeEntry {
  char* databaseName;
  char* objectName;
  char* tree;
  char date[32];
  uint16_t kind;
  struct DBTypeTreeEntry* next;
} DBTypeTreeEntry;

typedef struct DBEntryNode {
  void* entry;
  struct DBEntryNode* next;
} DBEntryNode;

typedef struct DBTableOrProc {
  char name[128];
  DBEntryNode* keys;
  DBEntryNode* columns;
  DBEntryNode* typeTrees;
  struct DBTableOrProc* next;
} DBTableOrProc;

/* Dispatchers. */
int BuildDBQueryList(const char* path, DBQuery** queries, DBDefinition** databases,
                     KeyEntry** keys, DBColumnEntry** columns, DBVariable** variables,
                     DBTypeTreeEntry** typeTrees, int runFlag);
int RetrieveQueryInfo(const char* path, const char* queryName, const char* databaseName,
                      const char* text, int* size, char** block);
int RetrieveDBTableInfo(const char* path, const char* databaseName, char* tableName,
                        const char* text, int* size, char** block);
int RetrieveDBInfo(const char* path, char* databaseName, const char* extra, int* size,
                   char** block);

/* Shared operations. */
void AddKeyEntry(KeyEntry** list, KeyEntry* entry);
KeyEntry* GetNextKeyEntry(int* file);
int TableNamesMatch(char* name, char* other);
void Translate2Upper(char* text);
void QualifyTableName(char* name, const char* qualifier); /* name holds 256 bytes */
int FindTablesOrProcs(DBTableOrProc** groups, const char* databaseName, int kind, KeyEntry* keys,
                      DBColumnEntry* columns, DBTypeTreeEntry* typeTrees);
void FreeTableOrProcList(DBTableOrProc* groups);
void MarkUsedVariables(DBVariable* variables, const char* text);
/* out holds QDQ_SCRAMBLED_SIZE bytes; returns 0, or -1 for a password longer
 * than QDQ_PASSWORD_MAX (out is then empty). */
int EncodePassword(const char* in, char* out);
/* out holds strlen(in) + 1 bytes and may be in. */
int DecodePassword(const char* in, char* out);

/* Releasing the model lists. FreeVariableList does what the database
 * utility library's FreeVariables does, so the readers need no link to it. */
void FreeVariableList(DBVariable* list);
void FreeQueryList(DBQuery* list);
void FreeDatabaseList(DBDefinition* list);
void FreeKeyList(KeyEntry* list);
void FreeColumnEntryList(DBColumnEntry* list);
void FreeTypeTreeList(DBTypeTreeEntry* list);

/* Tagged form primitives and tables. */
int DBReadXMLValue(DBLineReader* reader, char* tag, int tagSize, char* value, int valueSize,
                   char** multiLine, int version);
int DBSkipToXMLEndTag(DBLineReader* reader, const char* name);
uint16_t GetPlatformNumber(const char* name);
const char* GetPlatformString(int number);
/* In place; the result with its NUL must fit 128 bytes, else the text is
 * left unchanged and -1 returned. */
int SubXMLChars(char* text);
int SubXMLSubs(char* text);

/* Keyword form value readers. Nothing happens once *status is non-zero;
 * failures go to *status (-1081 a line without the key). Without allocate,
 * *value designates the caller's buffer: 32768 bytes for GetValue, length +
 * 2 for GetSizedValue. */
void GetValue(int* status, DBLineReader* reader, const char* key, char** value, int allocate);
void GetSizedValue(int* status, long length, DBLineReader* reader, const char* key, char** value,
                   int allocate);

/* Readers, by form. */
int ReadQDQFile_000_002(int* file, DBQuery** q, DBDefinition** d, KeyEntry** k,
                        DBColumnEntry** c, DBVariable** v, DBTypeTreeEntry** t, int runFlag);
int RetrieveQueryInfo_000_002(const char* path, int* file, const char* queryName,
                              const char* databaseName, const char* extra, const void* entries,
                              uint16_t count, int flag, int* size, char** block);
int RetrieveDBTableInfo_000_002(const char* path, int* file, const char* databaseName,
                                char* tableName, const char* extra, const void* entries,
                                uint16_t count, int flag, int* size, char** block);
int RetrieveInfo_000_002(int* file, const char* databaseName, const char* extra, int* size,
                         char** block);

int ReadQDQFile_003_005(int* file, DBQuery** q, DBDefinition** d, KeyEntry** k,
                        DBColumnEntry** c, DBVariable** v, DBTypeTreeEntry** t, int runFlag);
int RetrieveQueryInfo_003_005(const char* path, int* file, const char* queryName,
                              const char* databaseName, const char* extra, const void* entries,
                              uint16_t count, int flag, int* size, char** block);
int RetrieveDBTableInfo_003_005(const char* path, int* file, const char* databaseName,
                                char* tableName, const char* extra, const void* entries,
                                uint16_t count, int flag, int* size, char** block);
int RetrieveInfo_003_005(int* file, const char* databaseName, const char* extra, int* size,
                         char** block);

int ReadQDQFile_006_007(int* file, DBQuery** q, DBDefinition** d, KeyEntry** k,
                        DBColumnEntry** c, DBVariable** v, DBTypeTreeEntry** t, int runFlag);
int RetrieveQueryInfo_006_007(const char* path, int* file, const char* queryName,
                              const char* databaseName, const char* extra, const void* entries,
                              uint16_t count, int flag, int* size, char** block);
int RetrieveDBTableInfo_006_007(const char* path, int* file, const char* databaseName,
                                char* tableName, const char* extra, const void* entries,
                                uint16_t count, int flag, int* size, char** block);
int RetrieveInfo_006_007(int* file, const char* databaseName, const char* extra, int* size,
                         char** block);

int XMLReadQDQFile(const char* path, DBQuery** q, DBDefinition** d, KeyEntry** k,
                   DBColumnEntry** c, DBVariable** v, DBTypeTreeEntry** t);
int XMLRetrieveQueryInfo(const char* path, int* file, const char* queryName,
                         const char* databaseName, const char* extra, const void* entries,
                         uint16_t count, int flag, int* size, char** block);
int XMLRetrieveDBTableInfo(const char* path, int* file, const char* databaseName,
                           char* tableName, const char* extra, const void* entries,
                           uint16_t count, int flag, int* size, char** block);
int XMLRetrieveDBInfo(const char* path, const char* databaseName, const char* extra, int* size,
                      char** block);
/* The XML parser library must be initialised before the first XML parse.
 * Calls nest: each initialise is matched by one uninitialise. */
int initializeQDQXML(void);
int uninitializeQDQXML(void);

#ifdef __cplusplus
}
static_assert(sizeof(DBQuery) == 48, "DBQuery layout");
static_assert(sizeof(KeyEntry) == 24 && offsetof(KeyEntry, text) == 8, "KeyEntry layout");
static_assert(sizeof(DBColumnEntry) == 48 && offsetof(DBColumnEntry, kind) == 24,
              "DBColumnEntry layout");
static_assert(sizeof(DBTypeTreeEntry) == 72 && offsetof(DBTypeTreeEntry, date) == 24,
              "DBTypeTreeEntry layout");
static_assert(sizeof(DBTableOrProc) == 160 && offsetof(DBTableOrProc, keys) == 128,
              "DBTableOrProc layout");
#endif
