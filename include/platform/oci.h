/* Oracle Call Interface stand-in (libclntsh.so): the OCI calls the Oracle
 * object stream library and the Oracle queue adapter make, with the names,
 * codes and signatures of the vendor's published interface, served by a
 * small database of our own.
 *
 * The databases. The file named by the environment variable
 * QRX_OCI_DECLARATIONS declares them (read once, on the first
 * OCIServerAttach or OCITypeByName; see platform/oci/DECLARATIONS.md): for each
 * database the connect strings that reach it, its users with their
 * passwords, its object and collection types, queue tables and queues. Each
 * database keeps its rows (stored payload objects, LOB contents, queued
 * messages) in one SQLite file that several processes share through
 * SQLite's own locking; a commit is durable when OCITransCommit returns.
 *
 * Decisions taken where the vendor's interface leaves the stand-in free:
 *   - Sessions: user names and passwords compare without regard to letter
 *     case, as the database's older default logon did (the queue adapter
 *     upper-cases a password given inline). An unknown connect string fails
 *     with ORA-12154; an
 *     empty one reaches the database declared "default" (or the first).
 *   - Transactions: one per service context, begun by its first write or
 *     "for update" select and ended by OCITransCommit or OCITransRollback.
 *     SQLite has no row locks: a locked row is a write transaction on the
 *     whole store, so a second writer waits (up to 10 s, then ORA-00054).
 *   - OCIString and OCIRaw start with their ub4 length word; the bytes lie
 *     elsewhere (OCIStringPtr / OCIRawPtr) and stay valid until the next
 *     resize. A string keeps a NUL after its bytes.
 *   - A new object (OCIObjectNew, value TRUE) is not null; every attribute of
 *     it is null, embedded objects exist with a null atomic indicator, every
 *     collection attribute is an empty collection, every LOB attribute an
 *     empty LOB. Scalar instances start null-valued (zero, empty).
 *   - Indicator structures: an object's structure is an array of OCIInd, the
 *     atomic indicator first, then one per attribute in declaration order.
 *     OCIObjectGetAttr returns an indicator structure only for object-type
 *     attributes (the embedded object's own array); for all others it
 *     returns the null status only.
 *   - Attribute values: OCIObjectGetAttr and OCIIterNext hand out, for
 *     NUMBER and DATE the OCINumber / OCIDate in place; for text, RAW, LOB,
 *     timestamp, interval and collection values the address of the slot
 *     that holds the OCIString* / OCIRaw* / OCILobLocator* / OCIDateTime* /
 *     OCIInterval* / OCIColl*; for an embedded object the object itself.
 *   - Type codes given to OCIObjectNew may be OCI type codes or the SQLT
 *     external codes (the object library passes the latter).
 *   - LOBs: amounts and offsets are bytes for BLOB and CLOB alike; only
 *     OCILobGetLength counts characters (UTF-8 code points) for a CLOB.
 *     The database character set is UTF-8: CLOB text that is not valid
 *     UTF-8 is refused when its write completes (ORA-12713), as a database
 *     that cannot convert it would, so no CLOB holds bytes its length
 *     does not count.
 *     A stored LOB is written only through a locator fetched by a
 *     "for update" select in the open transaction of the same service
 *     context (else ORA-22920). Pieces: ONE, or FIRST, NEXT..., LAST; the
 *     first piece's offset holds for the whole sequence.
 *   - NUMBER holds up to 38 significant decimal digits. Format models served:
 *     "FM" prefix, "9", "0", "S", ".", "D", ",", "G". A value too wide for
 *     its model gives the model's length plus one '#'.
 *   - DATE texts: "YYYY", "MM", "DD", "HH24", "MI", "SS", "MON", "YY", "FF",
 *     "TZR" (+HH:MI or UTC) and "TZD" (empty for offset zones) with any
 *     literal separators. A text longer than the buffer fails (ORA-01877);
 *     no NUL is added unless room is left.
 *   - Intervals: "+YY-MM" and "+DD HH:MI:SS.FFFFFF" forms, leading field and
 *     fractional precision from the caller.
 *   - OCI_SUCCESS_WITH_INFO is returned where the vendor's interface would
 *     (a fetch truncated into a short buffer).
 *
 * Statements served:
 *   - "select 1 from dual";
 *   - "select user_data from [OWNER.]QUEUE_TABLE where msgid='HEX32'
 *     [for update]", returning the payload through OCIDefineObject;
 *   - data dictionary queries: any SELECT (in SQLite's dialect, which
 *     covers "||", upper() and joins) over the views user_queue_tables
 *     (queue_table, type 'RAW'/'OBJECT', object_type, recipients),
 *     user_queues (name, queue_table, queue_type 'NORMAL_QUEUE' or
 *     'EXCEPTION_QUEUE'), and, for users declared "dba", sys.dba_queue_tables
 *     and sys.dba_queues (the same with owner). Placeholders ":name" or ":1"
 *     are bound in order with OCIBindByPos (SQLT_STR, SQLT_CHR, SQLT_INT).
 *     Such a query reads nothing but these views. OCIStmtExecute with iters
 *     0 fetches no row; OCIStmtFetch fetches one (SQLT_STR, SQLT_CHR,
 *     SQLT_INT defines; a cut text gives OCI_SUCCESS_WITH_INFO, ORA-01406,
 *     and its full length in the indicator).
 * Any other text fails with ORA-00900.
 *
 * Threading: an environment and its handles may be used by one thread at a
 * time; different environments are independent. The type catalogue is
 * read-only once loaded.
 *
 * Ownership: handles and descriptors are freed with OCIHandleFree /
 * OCIDescriptorFree (binds and defines go with their statement); objects
 * from OCIObjectNew, and objects fetched through OCIDefineObject, are the
 * caller's to free with OCIObjectFree.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qrx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned char ub1;
typedef signed char sb1;
typedef unsigned short ub2;
typedef short sb2;
typedef unsigned int ub4;
typedef int sb4;
typedef int sword;
typedef unsigned int uword;
typedef int boolean;
typedef unsigned char OraText;
typedef ub2 OCIDuration;
typedef ub2 OCITypeCode;
typedef int OCITypeGetOpt;
typedef sb2 OCIInd;

typedef struct OCIEnv OCIEnv;
typedef struct OCIError OCIError;
typedef struct OCIServer OCIServer;
typedef struct OCISvcCtx OCISvcCtx;
typedef struct OCISession OCISession;
typedef struct OCIStmt OCIStmt;
typedef struct OCIDefine OCIDefine;
typedef struct OCIBind OCIBind;
typedef struct OCISnapshot OCISnapshot;
typedef struct OCISubscription OCISubscription;
typedef struct OCIType OCIType;
typedef struct OCIIter OCIIter;
typedef struct OCIColl OCIColl;
typedef struct OCIString OCIString;
typedef struct OCIRaw OCIRaw;
typedef struct OCILobLocator OCILobLocator;
typedef struct OCIDateTime OCIDateTime;
typedef struct OCIInterval OCIInterval;

/* A decimal number in 22 bytes (the stand-in's own encoding). */
typedef struct OCINumber {
  ub1 bytes[22];
} OCINumber;

/* A date and time of day, seconds resolution. */
typedef struct OCIDate {
  sb2 year;
  ub1 month;
  ub1 day;
  ub1 hour;
  ub1 minute;
  ub1 second;
  ub1 pad;
} OCIDate;

/* Statuses. */
#define OCI_SUCCESS 0
#define OCI_SUCCESS_WITH_INFO 1
#define OCI_NEED_DATA 99
#define OCI_NO_DATA 100
#define OCI_ERROR (-1)
#define OCI_INVALID_HANDLE (-2)
#define OCI_STILL_EXECUTING (-3123)
#define OCI_CONTINUE (-24200)

/* Modes. */
#define OCI_DEFAULT 0
#define OCI_OBJECT 2
#define OCI_EVENTS 4

/* Handle and descriptor types. */
#define OCI_HTYPE_ENV 1
#define OCI_HTYPE_ERROR 2
#define OCI_HTYPE_SVCCTX 3
#define OCI_HTYPE_STMT 4
#define OCI_HTYPE_BIND 5
#define OCI_HTYPE_DEFINE 6
#define OCI_HTYPE_DESCRIBE 7
#define OCI_HTYPE_SERVER 8
#define OCI_HTYPE_SESSION 9
#define OCI_HTYPE_SUBSCRIPTION 13
#define OCI_DTYPE_LOB 50
#define OCI_DTYPE_AQENQ_OPTIONS 57
#define OCI_DTYPE_AQDEQ_OPTIONS 58
#define OCI_DTYPE_AQMSG_PROPERTIES 59
#define OCI_DTYPE_AQAGENT 60
#define OCI_DTYPE_INTERVAL_YM 62
#define OCI_DTYPE_INTERVAL_DS 63
#define OCI_DTYPE_AQNFY_DESCRIPTOR 64
#define OCI_DTYPE_TIMESTAMP 68
#define OCI_DTYPE_TIMESTAMP_TZ 69
#define OCI_DTYPE_TIMESTAMP_LTZ 70

/* Attributes. */
#define OCI_ATTR_SERVER 6
#define OCI_ATTR_SESSION 7
#define OCI_ATTR_USERNAME 22
#define OCI_ATTR_PASSWORD 23

#define OCI_CRED_RDBMS 1
#define OCI_NTV_SYNTAX 1
#define OCI_FETCH_NEXT 2

/* LOB pieces. */
#define OCI_ONE_PIECE 0
#define OCI_FIRST_PIECE 1
#define OCI_NEXT_PIECE 2
#define OCI_LAST_PIECE 3

#define OCI_DURATION_DEFAULT 8
#define OCI_DURATION_SESSION 10
#define OCI_TYPEGET_HEADER 0
#define OCI_TYPEGET_ALL 1
#define OCI_OBJECTFREE_FORCE 1
#define OCI_IND_NOTNULL 0
#define OCI_IND_NULL (-1)

/* External (SQLT) codes. */
#define SQLT_CHR 1
#define SQLT_NUM 2
#define SQLT_INT 3
#define SQLT_STR 5
#define SQLT_LNG 8
#define SQLT_DAT 12
#define SQLT_BIN 23
#define SQLT_LBI 24
#define SQLT_LVC 94
#define SQLT_AFC 96
#define SQLT_NTY 108
#define SQLT_REF 110
#define SQLT_CLOB 112
#define SQLT_BLOB 113
#define SQLT_BFILEE 114
#define SQLT_NCO 122
#define SQLT_TIMESTAMP 187
#define SQLT_TIMESTAMP_TZ 188
#define SQLT_INTERVAL_YM 189
#define SQLT_INTERVAL_DS 190
#define SQLT_TIMESTAMP_LTZ 232

/* Type codes (where they differ from the SQLT codes). */
#define OCI_TYPECODE_VARCHAR2 9
#define OCI_TYPECODE_RAW 95
#define OCI_TYPECODE_OBJECT 108
#define OCI_TYPECODE_NAMEDCOLLECTION 122
#define OCI_TYPECODE_VARRAY 247
#define OCI_TYPECODE_TABLE 248

typedef sb4 (*OCICallbackLobRead)(void* ctxp, const void* bufp, ub4 len, ub1 piece);
typedef sb4 (*OCICallbackLobWrite)(void* ctxp, void* bufp, ub4* lenp, ub1* piece);

/* ---- Environment, handles, errors ---------------------------------------
 * Every call returns OCI_SUCCESS, or OCI_ERROR with a record on the error
 * handle (OCIErrorGet), or OCI_INVALID_HANDLE for a null or foreign handle. */

/* Process set-up; any mode is accepted. The allocator hooks must be null. */
QRX_EXPORT sword OCIInitialize(ub4 mode, void* ctxp, void* (*malocfp)(void*, size_t),
                               void* (*ralocfp)(void*, void*, size_t),
                               void (*mfreefp)(void*, void*));
QRX_EXPORT sword OCIEnvInit(OCIEnv** envp, ub4 mode, size_t xtramemsz, void** usrmempp);
/* Allocates a child handle of an environment (types 2, 3, 4, 8, 9, 13). */
QRX_EXPORT sword OCIHandleAlloc(const void* parenth, void** hndlpp, ub4 type, size_t xtramem_sz,
                                void** usrmempp);
/* Frees a handle. A define or describe handle (6 or 7) is freed with its
 * statement; freeing it alone is accepted and does nothing. Freeing an
 * environment frees everything allocated under it. */
QRX_EXPORT sword OCIHandleFree(void* hndlp, ub4 type);
/* Record recordno (from 1) of an error (type 2) or environment (type 1)
 * handle: OCI_SUCCESS with the code and text, OCI_NO_DATA after the last. */
QRX_EXPORT sword OCIErrorGet(void* hndlp, ub4 recordno, OraText* sqlstate, sb4* errcodep,
                             OraText* bufp, ub4 bufsiz, ub4 type);
QRX_EXPORT sword OCIAttrSet(void* trgthndlp, ub4 trghndltyp, void* attributep, ub4 size,
                            ub4 attrtype, OCIError* errhp);
QRX_EXPORT sword OCIAttrGet(const void* trgthndlp, ub4 trghndltyp, void* attributep, ub4* sizep,
                            ub4 attrtype, OCIError* errhp);
/* Descriptors: LOB locators, timestamps, intervals and the AQ descriptors. */
QRX_EXPORT sword OCIDescriptorAlloc(const void* parenth, void** descpp, ub4 type,
                                    size_t xtramem_sz, void** usrmempp);
QRX_EXPORT sword OCIDescriptorFree(void* descp, ub4 type);
/* No transaction manager is served: both return null. */
QRX_EXPORT OCIEnv* xaoEnv(OraText* dbname);
QRX_EXPORT OCISvcCtx* xaoSvcCtx(OraText* dbname);

/* ---- Sessions and transactions ---------------------------------------- */
QRX_EXPORT sword OCIServerAttach(OCIServer* srvhp, OCIError* errhp, const OraText* dblink,
                                 sb4 dblink_len, ub4 mode);
QRX_EXPORT sword OCIServerDetach(OCIServer* srvhp, OCIError* errhp, ub4 mode);
/* Checks the session's user name and password (attributes 22 and 23)
 * against the attached database: ORA-01017 when they do not match. */
QRX_EXPORT sword OCISessionBegin(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 credt,
                                 ub4 mode);
/* Ends the session; an open transaction is rolled back. */
QRX_EXPORT sword OCISessionEnd(OCISvcCtx* svchp, OCIError* errhp, OCISession* usrhp, ub4 mode);
QRX_EXPORT sword OCITransCommit(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);
QRX_EXPORT sword OCITransRollback(OCISvcCtx* svchp, OCIError* errhp, ub4 flags);

/* ---- Statements ------------------------------------------------------- */
QRX_EXPORT sword OCIStmtPrepare(OCIStmt* stmtp, OCIError* errhp, const OraText* stmt,
                                ub4 stmt_len, ub4 language, ub4 mode);
/* Runs the statement; with iters 1 (or for a query, 0) the first row is
 * fetched into the defines (OCI_NO_DATA when there is none). */
QRX_EXPORT sword OCIStmtExecute(OCISvcCtx* svchp, OCIStmt* stmtp, OCIError* errhp, ub4 iters,
                                ub4 rowoff, const OCISnapshot* snap_in, OCISnapshot* snap_out,
                                ub4 mode);
QRX_EXPORT sword OCIBindByPos(OCIStmt* stmtp, OCIBind** bindp, OCIError* errhp, ub4 position,
                              void* valuep, sb4 value_sz, ub2 dty, void* indp, ub2* alenp,
                              ub2* rcodep, ub4 maxarr_len, ub4* curelep, ub4 mode);
QRX_EXPORT sword OCIDefineByPos(OCIStmt* stmtp, OCIDefine** defnp, OCIError* errhp,
                                ub4 position, void* valuep, sb4 value_sz, ub2 dty, void* indp,
                                ub2* rlenp, ub2* rcodep, ub4 mode);
QRX_EXPORT sword OCIDefineObject(OCIDefine* defnp, OCIError* errhp, const OCIType* type,
                                 void** pgvpp, ub4* pvszsp, void** indpp, ub4* indszp);
QRX_EXPORT sword OCIStmtFetch(OCIStmt* stmtp, OCIError* errhp, ub4 nrows, ub2 orientation,
                              ub4 mode);

/* ---- Types and objects ------------------------------------------------ */
/* Looks a type up in the attached database's catalogue ("SYS"."RAW" is the
 * RAW payload type); ORA-04043 when there is none. A null or empty schema
 * means the session's user. */
QRX_EXPORT sword OCITypeByName(OCIEnv* env, OCIError* err, const OCISvcCtx* svc,
                               const OraText* schema_name, ub4 s_length,
                               const OraText* type_name, ub4 t_length,
                               const OraText* version_name, ub4 v_length,
                               OCIDuration pin_duration, OCITypeGetOpt get_option,
                               OCIType** tdo);
QRX_EXPORT sword OCIObjectNew(OCIEnv* env, OCIError* err, const OCISvcCtx* svc,
                              OCITypeCode typecode, OCIType* tdo, void* table,
                              OCIDuration duration, boolean value, void** instance);
QRX_EXPORT sword OCIObjectGetInd(OCIEnv* env, OCIError* err, void* instance, void** null_struct);
QRX_EXPORT sword OCIObjectGetAttr(OCIEnv* env, OCIError* err, void* instance, void* null_struct,
                                  OCIType* tdo, const OraText** names, const ub4* lengths,
                                  const ub4 name_count, const ub4* indexes,
                                  const ub4 index_count, OCIInd* attr_null_status,
                                  void** attr_null_struct, void** attr_value,
                                  OCIType** attr_tdo);
/* Sets an attribute's null status (and its value when attr_value is not
 * null; the value is copied). For an object-type attribute the status
 * becomes the embedded object's atomic indicator. */
QRX_EXPORT sword OCIObjectSetAttr(OCIEnv* env, OCIError* err, void* instance, void* null_struct,
                                  OCIType* tdo, const OraText** names, const ub4* lengths,
                                  const ub4 name_count, const ub4* indexes,
                                  const ub4 index_count, const OCIInd null_status,
                                  const void* attr_null_struct, const void* attr_value);
/* Frees an instance made by OCIObjectNew or fetched by a statement, with
 * everything it holds. */
QRX_EXPORT sword OCIObjectFree(OCIEnv* env, OCIError* err, void* instance, ub2 flags);
/* Unpins a type or object; the catalogue keeps types, so this only checks. */
QRX_EXPORT sword OCIObjectUnpin(OCIEnv* env, OCIError* err, void* object);

/* ---- Collections ------------------------------------------------------ */
QRX_EXPORT sword OCIIterCreate(OCIEnv* env, OCIError* err, const OCIColl* coll, OCIIter** itr);
QRX_EXPORT sword OCIIterDelete(OCIEnv* env, OCIError* err, OCIIter** itr);
/* Next element: its value (as OCIObjectGetAttr hands values out) and its
 * indicator (an object element's indicator structure, else its OCIInd).
 * *eoc TRUE and no element at the end. Elements move when the collection
 * changes. */
QRX_EXPORT sword OCIIterNext(OCIEnv* env, OCIError* err, OCIIter* itr, void** elem,
                             void** elemind, boolean* eoc);
QRX_EXPORT sword OCICollSize(OCIEnv* env, OCIError* err, const OCIColl* coll, sb4* size);
QRX_EXPORT sword OCICollTrim(OCIEnv* env, OCIError* err, sb4 trim_num, OCIColl* coll);
/* Appends a copy of elem: an OCINumber* / OCIDate* / OCIString* / OCIRaw* /
 * OCILobLocator* / OCIDateTime* / OCIInterval* or an object instance, with
 * its indicator (null: not null). ORA-22165 past a VARRAY's limit. */
QRX_EXPORT sword OCICollAppend(OCIEnv* env, OCIError* err, const void* elem, const void* elemind,
                               OCIColl* coll);

/* ---- Strings and raws ------------------------------------------------- */
QRX_EXPORT ub4 OCIStringSize(OCIEnv* env, const OCIString* vs);
QRX_EXPORT OraText* OCIStringPtr(OCIEnv* env, const OCIString* vs);
/* Sets the length to new_size (contents kept up to it, the rest zero);
 * *str may be null (a new string is made). */
QRX_EXPORT sword OCIStringResize(OCIEnv* env, OCIError* err, ub4 new_size, OCIString** str);
QRX_EXPORT ub4 OCIRawSize(OCIEnv* env, const OCIRaw* raw);
QRX_EXPORT ub1* OCIRawPtr(OCIEnv* env, const OCIRaw* raw);
QRX_EXPORT sword OCIRawResize(OCIEnv* env, OCIError* err, ub2 new_size, OCIRaw** raw);
QRX_EXPORT sword OCIRawAssignBytes(OCIEnv* env, OCIError* err, const ub1* rhs, ub4 rhs_len,
                                   OCIRaw** lhs);

/* ---- Numbers, dates, timestamps, intervals ---------------------------- */
/* *buf_size: in, the buffer size; out, the bytes written (no NUL). */
QRX_EXPORT sword OCINumberToText(OCIError* err, const OCINumber* number, const OraText* fmt,
                                 ub4 fmt_length, const OraText* nls_params, ub4 nls_p_length,
                                 ub4* buf_size, OraText* buf);
QRX_EXPORT sword OCINumberFromText(OCIError* err, const OraText* str, ub4 str_length,
                                   const OraText* fmt, ub4 fmt_length, const OraText* nls_params,
                                   ub4 nls_p_length, OCINumber* number);
/* rsl_length 4 (float) or 8 (double). */
QRX_EXPORT sword OCINumberToReal(OCIError* err, const OCINumber* number, uword rsl_length,
                                 void* rsl);
QRX_EXPORT sword OCINumberFromReal(OCIError* err, const void* rnum, uword rnum_length,
                                   OCINumber* number);
QRX_EXPORT sword OCIDateToText(OCIError* err, const OCIDate* date, const OraText* fmt,
                               ub1 fmt_length, const OraText* lang_name, ub4 lang_length,
                               ub4* buf_size, OraText* buf);
QRX_EXPORT sword OCIDateFromText(OCIError* err, const OraText* date_str, ub4 d_str_length,
                                 const OraText* fmt, ub1 fmt_length, const OraText* lang_name,
                                 ub4 lang_length, OCIDate* date);
QRX_EXPORT sword OCIDateTimeToText(void* hndl, OCIError* err, const OCIDateTime* date,
                                   const OraText* fmt, ub1 fmt_length, ub1 fsprec,
                                   const OraText* lang_name, size_t lang_length, ub4* buf_size,
                                   OraText* buf);
QRX_EXPORT sword OCIDateTimeFromText(void* hndl, OCIError* err, const OraText* date_str,
                                     size_t dstr_length, const OraText* fmt, ub1 fmt_length,
                                     const OraText* lang_name, size_t lang_length,
                                     OCIDateTime* datetime);
QRX_EXPORT sword OCIIntervalToText(void* hndl, OCIError* err, const OCIInterval* inter,
                                   ub1 lfprec, ub1 fsprec, OraText* buffer, size_t buflen,
                                   size_t* resultlen);
QRX_EXPORT sword OCIIntervalFromText(void* hndl, OCIError* err, const OraText* inpstring,
                                     size_t str_len, OCIInterval* result);

/* ---- Advanced Queuing ---------------------------------------------------
 * Queues are declared in the declaration file; messages live in the store.
 *   - Order: a dequeue takes the ready message with the lowest priority
 *     number first, then the earliest enqueued. Navigation FIRST_MSG starts
 *     from the top; NEXT_MSG continues after the message the same options
 *     descriptor gave last (also after a removal).
 *   - Visibility: an enqueue or removal ON_COMMIT belongs to the service
 *     context's transaction and is seen by other sessions, in this process
 *     or another sharing the store, once it is committed; IMMEDIATE commits
 *     it at once when no transaction is open, and inside an open
 *     transaction goes with it.
 *   - A message with a delay is ready delay seconds after its enqueue time;
 *     one with an expiration (seconds, -1 never) is no longer dequeued once
 *     it has been ready that long.
 *   - Correlation of a dequeue is a LIKE pattern ('%', '_').
 *   - Multi-consumer queue tables need a consumer name on dequeue; a message
 *     enqueued with a recipient list is for those consumers, one without is
 *     for every consumer; each consumer removes its own copy.
 *   - Wait: only OCI_DEQ_NO_WAIT is served; no message gives ORA-25228, as
 *     does a message id that is not (yet) visible.
 *   - Message ids are 16-byte RAW values.
 *   - Subscriptions (namespace AQ, name "[OWNER.]QUEUE" or, for a
 *     multi-consumer queue, "[OWNER.]QUEUE:CONSUMER") call their callback on
 *     a thread of the stand-in for every message committed on the queue
 *     after the registration, in enqueue order, from any process sharing the
 *     store; the notify descriptor holds the message id and properties and
 *     is valid during the call only. OCISubscriptionUnRegister (or freeing
 *     the handle) returns once no callback runs or will run. */
typedef struct OCIAQEnqOptions OCIAQEnqOptions;
typedef struct OCIAQDeqOptions OCIAQDeqOptions;
typedef struct OCIAQMsgProperties OCIAQMsgProperties;
typedef struct OCIAQAgent OCIAQAgent;
typedef struct OCIAQNfyDescriptor OCIAQNfyDescriptor;

#define OCI_ATTR_VISIBILITY 47
#define OCI_ATTR_CONSUMER_NAME 50
#define OCI_ATTR_DEQ_MODE 51
#define OCI_ATTR_NAVIGATION 52
#define OCI_ATTR_WAIT 53
#define OCI_ATTR_DEQ_MSGID 54
#define OCI_ATTR_PRIORITY 55
#define OCI_ATTR_DELAY 56
#define OCI_ATTR_EXPIRATION 57
#define OCI_ATTR_CORRELATION 58
#define OCI_ATTR_ATTEMPTS 59
#define OCI_ATTR_RECIPIENT_LIST 60
#define OCI_ATTR_EXCEPTION_QUEUE 61
#define OCI_ATTR_ENQ_TIME 62
#define OCI_ATTR_MSG_STATE 63
#define OCI_ATTR_AGENT_NAME 64
#define OCI_ATTR_AGENT_ADDRESS 65
#define OCI_ATTR_SENDER_ID 68
#define OCI_ATTR_QUEUE_NAME 70
#define OCI_ATTR_NFY_MSGID 71
#define OCI_ATTR_MSG_PROP 72
#define OCI_ATTR_SUBSCR_NAME 94
#define OCI_ATTR_SUBSCR_CALLBACK 95
#define OCI_ATTR_SUBSCR_CTX 96
#define OCI_ATTR_SUBSCR_NAMESPACE 98
#define OCI_ATTR_SUBSCR_RECPTPROTO 149
#define OCI_ATTR_SUBSCR_RECPTPRES 195

#define OCI_DEQ_BROWSE 1
#define OCI_DEQ_LOCKED 2
#define OCI_DEQ_REMOVE 3
#define OCI_DEQ_REMOVE_NODATA 4
#define OCI_DEQ_FIRST_MSG 1
#define OCI_DEQ_NEXT_MSG 3
#define OCI_DEQ_IMMEDIATE 1
#define OCI_DEQ_ON_COMMIT 2
#define OCI_ENQ_IMMEDIATE 1
#define OCI_ENQ_ON_COMMIT 2
#define OCI_DEQ_WAIT_FOREVER (-1)
#define OCI_DEQ_NO_WAIT 0
#define OCI_MSG_READY 0
#define OCI_MSG_WAITING 1
#define OCI_MSG_PROCESSED 2
#define OCI_MSG_EXPIRED 3
#define OCI_SUBSCR_NAMESPACE_AQ 1
#define OCI_SUBSCR_PROTO_OCI 0
#define OCI_SUBSCR_PRES_DEFAULT 0

/* Notification callback: (context, subscription, payload, payload length,
 * descriptor, mode). */
typedef ub4 (*OCISubscriptionNotify)(void* ctx, OCISubscription* subscrhp, void* pay, ub4 payl,
                                     void* desc, ub4 mode);

/* Enqueues *payload (an OCIRaw* for a RAW queue, else an object instance
 * with *payload_ind its indicator structure; a RAW payload whose indicator
 * (*(OCIInd**)payload_ind) is OCI_IND_NULL, or a null *payload, is stored as
 * a null payload). *msgid gets the new id (allocated when null).
 * ORA-24010 unknown queue, ORA-25215 payload type of another queue. */
QRX_EXPORT sword OCIAQEnq(OCISvcCtx* svchp, OCIError* errhp, OraText* queue_name,
                          OCIAQEnqOptions* enqopt, OCIAQMsgProperties* msgprop,
                          OCIType* payload_tdo, void** payload, void** payload_ind,
                          OCIRaw** msgid, ub4 flags);
/* Dequeues per the options into *payload (allocated when null, else
 * reused: a RAW is reassigned, an object overwritten), its indicator, the
 * message properties and *msgid. A null stored payload sets the indicator
 * to OCI_IND_NULL. */
QRX_EXPORT sword OCIAQDeq(OCISvcCtx* svchp, OCIError* errhp, OraText* queue_name,
                          OCIAQDeqOptions* deqopt, OCIAQMsgProperties* msgprop,
                          OCIType* payload_tdo, void** payload, void** payload_ind,
                          OCIRaw** msgid, ub4 flags);
/* Registers count subscriptions; ORA-24010 unknown queue, ORA-25256 a
 * multi-consumer queue named without a consumer. */
QRX_EXPORT sword OCISubscriptionRegister(OCISvcCtx* svchp, OCISubscription** subscrhpp, ub2 count,
                                         OCIError* errhp, ub4 mode);
QRX_EXPORT sword OCISubscriptionUnRegister(OCISvcCtx* svchp, OCISubscription* subscrhp,
                                           OCIError* errhp, ub4 mode);

/* ---- LOBs ------------------------------------------------------------- */
QRX_EXPORT sword OCILobGetLength(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp,
                                 ub4* lenp);
/* Reads up to bufl bytes from offset (1-based) in one call; *amtp out is
 * the count read. Callbacks are not served (must be null). */
QRX_EXPORT sword OCILobRead(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* amtp,
                            ub4 offset, void* bufp, ub4 bufl, void* ctxp,
                            OCICallbackLobRead cbfp, ub2 csid, ub1 csfrm);
/* Writes buflen bytes at offset (ONE or FIRST piece) or after the previous
 * piece (NEXT, LAST). FIRST and NEXT return OCI_NEED_DATA; ONE and LAST
 * store the contents and return OCI_SUCCESS. The LOB is cut after the last
 * byte written. */
QRX_EXPORT sword OCILobWrite(OCISvcCtx* svchp, OCIError* errhp, OCILobLocator* locp, ub4* amtp,
                             ub4 offset, void* bufp, ub4 buflen, ub1 piece, void* ctxp,
                             OCICallbackLobWrite cbfp, ub2 csid, ub1 csfrm);

#ifdef __cplusplus
}
static_assert(sizeof(OCINumber) == 22, "OCINumber layout");
static_assert(sizeof(OCIDate) == 8, "OCIDate layout");
static_assert(offsetof(OCIDate, hour) == 4, "OCIDate layout");
#endif
