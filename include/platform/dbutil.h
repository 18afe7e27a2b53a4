/* Database utility library: connects to a database and describes the columns
 * of a query, a table or a procedure as a list of Column_Def records, and
 * keeps the substitution variables used in SQL texts.
 *
 * Threading: no call starts threads or takes locks. A connection handle may
 * be used by one thread at a time; different connections are independent.
 *
 * Backends. Only the ODBC type ("ODBC-UNIX") is served; its first connection
 * text (the data source) chooses the engine:
 *   - "postgresql://..." or "postgres://..."  PostgreSQL through libpq;
 *   - "sqlite:PATH" or any other text          the SQLite file PATH, opened
 *                                              read-only (a mistyped path is
 *                                              an error, never a new file).
 * Every other type keyword (and an empty one) fails with an error text saying
 * the type is not supported by this library.
 * The engines' client libraries are loaded on the first connection with
 * dlopen; when one does not load, ConnectToDB returns DBU_LIBRARY_NOT_LOADED
 * and leaves the loader's error pending for dlerror(). The library names can
 * be overridden with QRX_DBUTIL_SQLITE_LIBRARY and QRX_DBUTIL_PQ_LIBRARY.
 *
 * Statements are described, never executed (RunQuery excepted): SQLite
 * compiles them only, and refuses a text holding more than one statement;
 * PostgreSQL prepares and describes them. Table and procedure names are always bound as parameters.
 *
 * SQLite columns: declared SQL type -> Column_Def (SQLite's own rule: names
 * matched whole first, then by the substrings of its type affinity):
 *   type                      class  length      precision/scale  sized
 *   CHAR(n) VARCHAR(n) ...    0      n           -/-1             0
 *   TEXT, CLOB, none          3      0           -/-1             0
 *   TINYINT                   1      3           -/-1             0
 *   SMALLINT                  1/10   5           -/-1             0/1
 *   INT INTEGER MEDIUMINT     1/11   10          -/-1             0/1
 *   BIGINT                    1      19          -/-1             0
 *   BOOLEAN                   1      1           -/-1             0
 *   REAL FLOAT4               4      4           -/-1             1
 *   DOUBLE FLOAT FLOAT8       5      8           -/-1             1
 *   NUMERIC(p,s) DECIMAL(p,s) 6      p+2         p/s (none: 38/-1) 0
 *   DATE                      12     10          0/0              0
 *   TIME[(f)]                 12     8 (+f+1)    0/f              0
 *   TIMESTAMP[(f)] DATETIME   12     19 (+f+1)   0/f              0
 *   TIME/TIMESTAMP WITH TIME ZONE 3  0           -/-1             0 (text as stored)
 *   INTEGER PRIMARY KEY (the table's row id under its own name) as BIGINT,
 *                             never null (SQLite fills it in when NULL is inserted)
 *   BLOB BYTEA                7      0 (var.)    -/-1             1 (mark 1)
 *   BINARY(n)                 7      n (fixed)   -/-1             0 (mark 0)
 * Integers are described as text (class 1) while option bit 0x40 is set
 * (the default); with it clear, SMALLINT and INTEGER become binary integers
 * (classes 10 and 11). Option bit 0x02 is accepted and not used.
 *
 * PostgreSQL columns are classified by PostgreSQL's own type facts (the base
 * type of a domain, its category and type modifier), never by the name rule
 * above (which would make interval or point an integer):
 *   type                          class  length        notes
 *   int2 int4 int8                as SMALLINT, INTEGER, BIGINT above
 *   float4 float8                 4/5    4/8           sized
 *   numeric(p,s)                  6      p+2           p/s
 *   numeric (no precision)        3      0             unsized text: up to 131072
 *                                                      digits before the point
 *   varchar(n) bpchar(n)          0      n
 *   text, unbounded varchar       3      0             unsized text
 *   bit(n) varbit(n)              0      n
 *   date                          12     10
 *   time(f) timestamp(f)          12     8/19 (+f+1)   f defaults to 6
 *   timetz timestamptz interval   3      0             text with a zone or span
 *   boolean                       0      1             't' or 'f'
 *   money                         0      27            "-$92,233,720,368,547,758.08"
 *   point line lseg box path      3      0             geometric text
 *   polygon circle
 *   inet cidr / macaddr / macaddr8 0     43 / 17 / 23
 *   uuid                          0      36
 *   json jsonb xml, ranges        3      0
 *   enum                          0      longest label
 *   bytea                         7      0 (var.)      sized (mark 1)
 *   domain                        its base type, with the domain's modifier
 *   other types                   3      0
 * Arrays get their element's item with occurrences 2147483647; composite
 * values are described as a 0x1000 entry, their attributes (0x4000) and a
 * 0x2000 entry.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qrx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Return codes. */
#define DBU_OK 0
#define DBU_NO_MEMORY (-1001)
#define DBU_FILE_NOT_OPENED (-1013)
#define DBU_NOT_FOUND (-1026)
#define DBU_LIBRARY_NOT_LOADED (-1027)
#define DBU_FAILED (-1028)
#define DBU_BAD_VARIABLE (-1069)

/* Every Column_Def name is a heap block of at least this many bytes, so the
 * script writer can rewrite it in place (valid form, "_N" suffixes). */
#define DBU_NAME_CAPACITY 272

/* Structure flags. */
#define DBU_COMPLEX_BEGIN 0x1000
#define DBU_COMPLEX_END 0x2000
#define DBU_TYPE_MEMBER 0x4000
#define DBU_COLLECTION_INLINE 0x0002

/* Option word bits read by this library. */
#define DBU_OPT_UNUSED_02 0x02
#define DBU_OPT_INTEGERS_AS_TEXT 0x40

/* Direction mask of BuildProcedureDef. */
#define DBU_ARG_IN 1
#define DBU_ARG_OUT 2
#define DBU_ARG_INOUT 4

#define DBU_UNBOUNDED_OCCURS 2147483647u

typedef struct Column_Def {
  char* name;               /* heap, DBU_NAME_CAPACITY bytes at least */
  uint32_t length;
  uint32_t displaySize;
  int32_t valueSize;
  int32_t textSize;
  uint32_t typeClass;
  uint32_t precision;
  int16_t scale;            /* negative: none */
  int16_t nullable;         /* 0: NOT NULL */
  int16_t extTypeCode;      /* external type code of the engine; 0 here */
  int16_t cardType;         /* 5 string, 4 float, 12 date */
  uint32_t sized;           /* set by the library */
  uint32_t sizedItem;       /* preset for binary: 1 variable length */
  uint16_t structFlags;
  uint16_t reserved;
  int32_t complexWritten;   /* written by the script writer */
  char* typeName;           /* heap or null */
  uint32_t occurrences;     /* 0 means 1 */
  uint32_t charsetCode;     /* 9: little-endian Unicode */
  char* dbmsName;           /* heap; "SQLite" or "PostgreSQL" */
  struct Column_Def* next;
} Column_Def;

typedef struct DBDefinition {
  char typeKeyword[16];
  int32_t qualifiedNames;
  uint16_t platform;
  char surround[10];
  char* databaseName;
  char* connText[6];        /* roles depend on the type keyword */
  struct DBDefinition* next;
} DBDefinition;

typedef struct DBVariable {
  char name[256];           /* with its surrounding '#' characters */
  char value[256];
  int32_t used;
  struct DBVariable* next;
} DBVariable;

typedef struct DB_SPECIAL_STRINGS {
  char delimiterLength[4];
  char terminatorLength[4];
  char delimiter[64];
  char terminator[64];
  char release;
} DB_SPECIAL_STRINGS;

typedef struct DBConnectContext {
  void* handles[5];         /* environment, error, session, server, service */
} DBConnectContext;

/* Connects as the definition says. Returns 0 and an opaque connection in
 * *conn (released with DisconnectDB), DBU_LIBRARY_NOT_LOADED with dlerror()
 * pending, or another code with a malloc'd error text in *errText (the
 * caller frees it). The text never holds the password. `unused` is ignored. */
QRX_EXPORT int ConnectToDB(DBDefinition* def, void** unused, void** conn, char** errText,
                           DB_SPECIAL_STRINGS* special);

/* As ConnectToDB, for running statements: an SQLite file is opened for
 * reading and writing (still never created). */
QRX_EXPORT int ConnectToDBForRun(DBDefinition* def, void** conn, char** errText);

/* Runs one SQL statement on a connection and returns its rows as text in a
 * malloc'd *result (NUL-terminated, *length bytes before the NUL; the caller
 * frees it): the values of a row joined by columnSep, every row followed by
 * rowEnd, NULL as an empty value. At most maxRows rows (0: all). A text
 * holding more than one statement is refused, never run in part. Returns
 * 0; DBU_FAILED with a malloc'd *errText (the engine's own message);
 * DBU_NO_MEMORY. */
QRX_EXPORT int RunQuery(const char* sql, void* conn, uint32_t maxRows, const char* columnSep,
                        const char* rowEnd, char** result, uint32_t* length, char** errText);

/* Closes a connection from ConnectToDB; null is accepted. */
QRX_EXPORT void DisconnectDB(void* conn);

/* Describe the result columns of one statement, a table's columns, or the
 * arguments of a procedure whose direction is in `directions`. Return a list
 * the caller releases with FreeColumnDefs, or null with a malloc'd error text
 * in *errText. Nothing is executed. */
QRX_EXPORT Column_Def* BuildQueryDef(char* sql, DBDefinition* def, void* conn, char** errText,
                                     int optionWord);
QRX_EXPORT Column_Def* BuildTableDef(char* table, DBDefinition* def, void* conn, char** errText,
                                     int optionWord);
QRX_EXPORT Column_Def* BuildProcedureDef(char* proc, DBDefinition* def, void* conn,
                                         char** errText, int directions, int optionWord);

/* The column definitions of an Oracle queue payload type (SCHEMA.TYPE; null
 * for a RAW payload), read from the Oracle client stand-in's catalogue
 * through the service context in ctx->handles[4]. dbType must be "ORACLE".
 * Returns the list (release it with FreeColumnDefs) and *status 0, or null
 * with *status DBU_NOT_FOUND (no such type) or DBU_FAILED. The shape of the
 * list is described in platform/dbutil/typedef.cpp. */
QRX_EXPORT Column_Def* BuildTypeDef(const char* typeName, const char* dbType,
                                    DBConnectContext* ctx, int* status, int mode);

/* Releases a list from a Build*Def call; null is accepted. */
QRX_EXPORT void FreeColumnDefs(Column_Def* list);

/* Reads the database dbName of a query file (any of its four forms) and
 * returns its run-time source (the RUN line, EXECUTIONSOURCE, or the second
 * source of a binary version-2 file; the only source where the file has one),
 * its user and its plain password as malloc'd texts (empty when the file has
 * none), released with FreeExtractDBParms. Returns 0; DBU_FILE_NOT_OPENED
 * when the file does not open; DBU_NOT_FOUND when it has no such database;
 * a reader's negative code when the file cannot be read. The outputs stay
 * null on failure. */
QRX_EXPORT int ExtractDBParms(const char* path, const char* dbName, char** user,
                              char** password, char** connect);
QRX_EXPORT void FreeExtractDBParms(char* user, char* password, char* connect);

/* Replaces every variable name in text by its value. Returns 0 with a
 * malloc'd result (the caller frees it), or null when no name occurs; a
 * non-zero code (no memory) leaves *result null. Marks used variables. */
QRX_EXPORT int SubstituteVars(DBVariable* list, char* text, char** result);

/* Adds one variable from "#NAME#=value" or "NAME=value" (which gains its
 * '#'s) at the end of *list. Returns 0, or DBU_BAD_VARIABLE when the text
 * has no '=', an empty name, a '#' inside the name, or a name or value of
 * 256 bytes or more; DBU_NO_MEMORY when memory runs out. */
QRX_EXPORT int AddVariable(DBVariable** list, char* optText);

/* Releases a variable list; null is accepted. */
QRX_EXPORT void FreeVariables(DBVariable* list);

#ifdef __cplusplus
}

static_assert(sizeof(Column_Def) == 88, "Column_Def layout");
static_assert(offsetof(Column_Def, typeClass) == 24, "Column_Def layout");
static_assert(offsetof(Column_Def, sized) == 40, "Column_Def layout");
static_assert(offsetof(Column_Def, structFlags) == 48, "Column_Def layout");
static_assert(offsetof(Column_Def, typeName) == 56, "Column_Def layout");
static_assert(offsetof(Column_Def, next) == 80, "Column_Def layout");
static_assert(sizeof(DBDefinition) == 96, "DBDefinition layout");
static_assert(offsetof(DBDefinition, databaseName) == 32, "DBDefinition layout");
static_assert(offsetof(DBDefinition, connText) == 40, "DBDefinition layout");
static_assert(sizeof(DBVariable) == 528, "DBVariable layout");
static_assert(offsetof(DBVariable, next) == 520, "DBVariable layout");
static_assert(sizeof(DB_SPECIAL_STRINGS) == 137, "DB_SPECIAL_STRINGS layout");
static_assert(sizeof(DBConnectContext) == 40, "DBConnectContext layout");
#endif
