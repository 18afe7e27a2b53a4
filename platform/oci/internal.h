// Internal records of the OCI stand-in: the type catalogue, the handles, the
// in-memory object model and the SQLite store. Nothing here crosses the
// library boundary; the interface is include/platform/oci.h.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include "platform/oci.h"

namespace ocis {

// ---- Catalogue --------------------------------------------------------------
enum class Kind {
  Char, Varchar, Long, Number, Float, Double, Date, Raw, Clob, Blob,
  Timestamp, TimestampTz, TimestampLtz, IntervalYM, IntervalDS, Ref, Bfile, Object, Coll
};

struct TypeDecl {
  Kind kind = Kind::Varchar;
  int length = 0;       // characters or bytes; 0 unconstrained
  int precision = 0;    // NUMBER precision, interval leading precision
  int scale = 0;        // NUMBER scale (-127 unconstrained), fractional digits
  const OCIType* udt = nullptr;  // Object and Coll
  std::string udtName;  // as declared, resolved after loading
};

struct Attr {
  std::string name;
  TypeDecl decl;
};

struct Database;

struct QueueTableDecl {
  std::string owner, name, payload;  // payload "SCHEMA.TYPE" or "SYS.RAW"
  bool multiple = false;
};
struct QueueDecl {
  std::string owner, name, table;
  bool exception = false;
};

// True for kinds whose value a slot holds through a pointer.
bool IsPointerKind(Kind k);
// SQLT external code of a kind.
int SqltOf(Kind k);
// Kind for a type code or SQLT code given to OCIObjectNew; false if unknown.
bool KindOfCode(int code, Kind* k);

}  // namespace ocis

// The catalogue's type descriptor; OCIType* handed out point at these.
struct OCIType {
  uint32_t magic = 0x54595045;  // "TYPE"
  std::string schema, name;
  bool coll = false;
  bool varray = false;
  int limit = 0;  // VARRAY limit; 0 for a nested table
  bool raw = false;  // SYS.RAW
  std::vector<ocis::Attr> attrs;
  ocis::TypeDecl elem;
  std::string Qualified() const { return schema + "." + name; }
};

namespace ocis {

struct Database {
  std::string name;
  std::string storePath;
  std::vector<std::string> connects;
  bool isDefault = false;
  struct User {
    std::string name, password;
    bool dba = false;  // may read the database-wide dictionary views
  };
  std::vector<User> users;
  std::map<std::string, std::unique_ptr<OCIType>> types;  // "SCHEMA.NAME"
  std::vector<QueueTableDecl> queueTables;
  std::vector<QueueDecl> queues;
  std::atomic<bool> down{false};  // test control: the database went away
  const OCIType* FindType(const std::string& qualified) const;
};

struct Catalogue {
  std::vector<std::unique_ptr<Database>> dbs;
  std::string error;  // non-empty when the declarations did not load
};

// The process-wide catalogue, loaded on first use from QRX_OCI_DECLARATIONS.
const Catalogue& GetCatalogue();
// Loads declarations from a file into a new catalogue (for tests and reload).
std::unique_ptr<Catalogue> LoadCatalogue(const std::string& path);
// Replaces the process-wide catalogue (test control).
void ResetCatalogue();
// Counts the catalogue's replacements: a server attached under an earlier
// one has lost its database.
uint64_t CatalogueGeneration();
// The database a connect string reaches, or null.
Database* FindDatabase(const std::string& connect);
const OCIType* RawType();

// ---- Handles ---------------------------------------------------------------
constexpr uint32_t kHandleMagic = 0x4F434948;  // "OCIH"

struct ErrRec {
  int code;
  std::string text;
};

}  // namespace ocis

struct HandleBase {
  uint32_t magic = ocis::kHandleMagic;
  ub4 type = 0;
  OCIEnv* env = nullptr;
  std::vector<ocis::ErrRec> errs;
  virtual ~HandleBase() = default;
};

struct OCIEnv : HandleBase {
  std::vector<HandleBase*> children;
};
struct OCIError : HandleBase {};
struct OCIServer : HandleBase {
  ocis::Database* db = nullptr;
  uint64_t generation = 0;  // the catalogue's when attached
  bool broken = false;  // test control: the connection is lost
  // True when this connection or its whole database is gone.
  bool Lost() const {
    return broken || (db && (generation != ocis::CatalogueGeneration() || db->down));
  }
};
struct OCISession : HandleBase {
  std::string user, password;
  bool active = false;
  bool dba = false;
  ocis::Database* db = nullptr;
};
namespace ocis {
struct WriterGate;
}
struct OCISvcCtx : HandleBase {
  OCIServer* srv = nullptr;
  OCISession* ses = nullptr;
  sqlite3* store = nullptr;
  ocis::WriterGate* gate = nullptr;  // the store's, set with it
  bool inTxn = false;
  uint64_t serial = 0;  // counts transactions begun
  ~OCISvcCtx() override;
};
struct OCIDefine : HandleBase {
  ub4 pos = 0;
  void* valuep = nullptr;
  sb4 size = 0;
  ub2 dty = 0;
  void* indp = nullptr;
  ub2* rlenp = nullptr;
  const OCIType* tdo = nullptr;
  void** objpp = nullptr;
  void** indpp = nullptr;
};
struct OCIBind : HandleBase {
  ub4 pos = 0;
  void* valuep = nullptr;
  sb4 size = 0;
  ub2 dty = 0;
  void* indp = nullptr;
};
struct OCIStmt : HandleBase {
  enum Kind { None, Dual, UserData, Query } kind = None;
  std::string owner, table, msgid;
  bool forUpdate = false;
  bool needsDba = false;  // names a database-wide dictionary view
  std::string sql;  // a dictionary query, rewritten for the store
  sqlite3_stmt* query = nullptr;
  std::vector<std::unique_ptr<OCIDefine>> defines;
  std::vector<std::unique_ptr<OCIBind>> binds;
  ~OCIStmt() override { sqlite3_finalize(query); }
};


// ---- Advanced Queuing ------------------------------------------------------
constexpr uint32_t kAqMagic = 0x41514431;

struct OCIAQAgent {
  static constexpr ub4 kDtype = OCI_DTYPE_AQAGENT;
  uint32_t magic = kAqMagic;
  ub4 dtype = OCI_DTYPE_AQAGENT;
  std::string name, address;
};
struct OCIAQEnqOptions {
  static constexpr ub4 kDtype = OCI_DTYPE_AQENQ_OPTIONS;
  uint32_t magic = kAqMagic;
  ub4 dtype = OCI_DTYPE_AQENQ_OPTIONS;
  ub4 visibility = OCI_ENQ_ON_COMMIT;
};
struct OCIAQDeqOptions {
  static constexpr ub4 kDtype = OCI_DTYPE_AQDEQ_OPTIONS;
  uint32_t magic = kAqMagic;
  ub4 dtype = OCI_DTYPE_AQDEQ_OPTIONS;
  std::string consumer, correlation;
  ub4 visibility = OCI_DEQ_ON_COMMIT;
  ub4 mode = OCI_DEQ_REMOVE;
  ub4 navigation = OCI_DEQ_NEXT_MSG;
  sb4 wait = OCI_DEQ_WAIT_FOREVER;
  std::string msgid;        // 32 hex digits; empty: any message
  bool haveCursor = false;  // the message given last: its priority and row
  int64_t cursorPriority = 0;
  int64_t cursorRow = 0;
};
struct OCIAQMsgProperties {
  static constexpr ub4 kDtype = OCI_DTYPE_AQMSG_PROPERTIES;
  uint32_t magic = kAqMagic;
  ub4 dtype = OCI_DTYPE_AQMSG_PROPERTIES;
  sb4 priority = 1, delay = 0, expiration = -1, attempts = 0;
  ub4 state = OCI_MSG_READY;
  std::string correlation, exceptionQueue;
  OCIDate enqTime{};
  OCIAQAgent* sender = nullptr;        // set by the caller, not owned
  OCIAQAgent ownSender;                // filled by a dequeue
  bool senderFromDeq = false;
  std::vector<std::string> recipients;
};
struct OCIAQNfyDescriptor {
  static constexpr ub4 kDtype = OCI_DTYPE_AQNFY_DESCRIPTOR;
  uint32_t magic = kAqMagic;
  ub4 dtype = OCI_DTYPE_AQNFY_DESCRIPTOR;
  std::string queue, consumer;
  OCIRaw* msgid = nullptr;
  OCIAQMsgProperties props;
};

struct OCISubscription : HandleBase {
  OCISubscriptionNotify callback = nullptr;
  void* ctx = nullptr;
  ub4 nameSpace = 0, proto = 0, pres = 0;
  std::string name;
  // Delivery, once registered.
  std::string store, queue, consumer;
  bool multiple = false;
  int64_t watermark = 0;
  std::thread thread;
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  void Stop();
  ~OCISubscription() override { Stop(); }
};

// ---- Values ----------------------------------------------------------------
struct ObjBody;

union Slot {
  OCINumber num;
  OCIDate date;
  OCIString* str;
  OCIRaw* raw;
  OCILobLocator* lob;
  OCIDateTime* dt;
  OCIInterval* iv;
  OCIColl* coll;
  ObjBody* obj;
  unsigned char bytes[24];
};

struct OCIString {
  ub4 len;  // the length word comes first
  ub4 cap;
  char* buf;
};
struct OCIRaw {
  ub4 len;
  ub4 cap;
  ub1* buf;
};

constexpr uint32_t kObjMagic = 0x4F424A31;
constexpr uint32_t kCollMagic = 0x434F4C31;
constexpr uint32_t kLobMagic = 0x4C4F4231;
constexpr uint32_t kDtMagic = 0x44545431;
constexpr uint32_t kIvMagic = 0x49565431;

struct ObjBody {
  uint32_t magic = kObjMagic;
  const OCIType* type = nullptr;
  std::vector<Slot> slots;
  std::vector<OCIInd> ind;  // atomic first, then one per attribute
};

struct CollElem {
  Slot slot;
  OCIInd ind = 0;
};

struct OCIColl {
  uint32_t magic = kCollMagic;
  const OCIType* type = nullptr;
  OCIInd atomic = 0;
  std::vector<std::unique_ptr<CollElem>> elems;
};

struct OCIIter {
  OCIColl* coll = nullptr;
  size_t next = 0;
};

struct OCILobLocator {
  uint32_t magic = kLobMagic;
  bool clob = false;
  int64_t id = 0;        // row in the store; 0: held in memory
  std::string data;      // contents when held in memory
  OCISvcCtx* lockedBy = nullptr;
  uint64_t serial = 0;   // transaction of the lock
  bool writing = false;  // a piece sequence is open
  ub4 wOffset = 0;
  std::string wBuf;
};

struct OCIDateTime {
  uint32_t magic = kDtMagic;
  int code = SQLT_TIMESTAMP;
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanos = 0;
  int tzMinutes = 0;
};

struct OCIInterval {
  uint32_t magic = kIvMagic;
  bool ym = false;
  int64_t months = 0;  // year-to-month
  int64_t nanos = 0;   // day-to-second
};

namespace ocis {

// Records an error on an error (or environment) handle and returns OCI_ERROR.
sword Fail(void* errh, int code, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
// Clears the records of an error handle.
void ClearErr(void* errh);
bool ValidHandle(const void* h, ub4 type);
// Fails with ORA-03113 when the service context's connection is lost, with
// ORA-01012 when no session is open; else 0.
sword CheckSvc(const OCISvcCtx* svc, OCIError* err);

// Object model.
ObjBody* NewObject(const OCIType* t);
OCIColl* NewColl(const OCIType* t);
void InitSlot(Slot& s, const TypeDecl& decl);
void FreeSlot(Slot& s, const TypeDecl& decl);
void CopySlot(Slot& dst, const Slot& src, const TypeDecl& decl);
void FreeObject(ObjBody* o);
void FreeColl(OCIColl* c);
void* SlotValue(Slot& s, const TypeDecl& decl);  // as OCIObjectGetAttr hands it out
OCIString* NewString();
OCIRaw* NewRaw();
void StringAssign(OCIString* s, const void* data, size_t n);
void RawAssign(OCIRaw* r, const void* data, size_t n);

// Registry of top-level instances (OCIObjectNew, fetched payloads).
enum class InstKind { Object, Coll, Number, Date, String, Raw, Lob, DateTime, Interval };
void Register(void* p, InstKind k);
bool Unregister(void* p, InstKind* k);

// Store.
sword OpenStore(OCISvcCtx* svc, OCIError* err);
sword BeginWrite(OCISvcCtx* svc, OCIError* err);
sword EndTxn(OCISvcCtx* svc, OCIError* err, bool commit);
// Lets the next writer of the store in this process in; svc's write
// transaction is over (ended, rolled back or abandoned).
void LeaveWriterGate(OCISvcCtx* svc);
// Reads the payload of a stored message into a new registered instance.
sword LoadPayload(OCISvcCtx* svc, OCIError* err, const OCIStmt* st, const OCIType* want,
                  void** instance, void** ind);
// Stores a payload as a ready message of queue (OWNER.NAME, or NAME of the
// session user) in svc's open transaction; msgid gets 32 hex digits.
sword StoreMessage(OCISvcCtx* svc, OCIError* err, const char* queue, const OCIType* tdo,
                   void* payload, void* ind, char msgid[33]);
// Advanced Queuing.
struct MsgMeta {
  sb4 priority = 1, delay = 0, expiration = -1;
  std::string correlation, exceptionQueue, senderName, senderAddress;
  std::vector<std::string> recipients;
};
// Stores a message as StoreMessage does, with its properties (null meta:
// the defaults); a null payload is stored as a null payload.
sword StoreMessageEx(OCISvcCtx* svc, OCIError* err, const char* queue, const OCIType* tdo,
                     void* payload, void* ind, const MsgMeta* meta, char msgid[33]);
// Decodes a stored payload into *instance (a new registered instance when
// null, else overwritten in place); *ind gets its indicator structure.
bool DecodePayload(OCISvcCtx* svc, const OCIType* t, const void* data, size_t n,
                   void** instance, void** ind);
// The declared queue named by text (OWNER.NAME or NAME of the session user),
// its table and payload type; null when there is none.
const QueueDecl* FindQueue(const Database* db, const std::string& sessionUser,
                           const std::string& text, std::string* qualified);
const QueueTableDecl* QueueTableOf(const Database* db, const QueueDecl* q);
const OCIType* PayloadTypeOf(const Database* db, const QueueTableDecl* qt);
sword AqAttrSet(void* trg, ub4 type, void* value, ub4 size, ub4 attr, OCIError* err);
sword AqAttrGet(const void* trg, ub4 type, void* value, ub4* size, ub4 attr, OCIError* err);
bool AqDescriptorAlloc(ub4 type, void** out);
sword AqDescriptorFree(void* desc, ub4 type);
std::string LobContents(OCISvcCtx* svc, const OCILobLocator* loc, bool* ok);
sword StoreLob(OCISvcCtx* svc, OCIError* err, OCILobLocator* loc, const std::string& data);

// Decimal numbers: value = 0.digits x 10^exp; digits without leading or
// trailing zeros; empty digits is zero.
struct Dec {
  bool neg = false;
  std::string digits;
  int exp = 0;
};
Dec DecodeNumber(const OCINumber& n);
bool EncodeNumber(Dec d, OCINumber* n);  // false on overflow
bool DecFromString(const std::string& s, Dec* d);  // plain or exponent form
// Rounds a stored number to a column's scale and checks its precision, as a
// database does when it stores a value (precision 0: unconstrained); false
// when the value does not fit (ORA-01438).
bool ConstrainNumber(OCINumber* n, int precision, int scale);
std::string DecToPlain(const Dec& d);

}  // namespace ocis
