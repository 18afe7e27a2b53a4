/* Queue product interface (KXCONN ... KXDISC), served by our own small queue
 * manager: the daemon kxqmd owns the queue managers and their queues, and two
 * bindings reach it:
 *   libkxic_r  client bindings: loopback TCP to the daemon;
 *   libkxm_r   server bindings: the daemon's Unix socket in its home folder.
 * Both export exactly the ten calls below (and KXREASONTEXT) and behave alike; they differ only
 * in how they find the daemon (see "Finding the daemon").
 *
 * Threading. Every call may be made from any thread. One connection handle
 * (KXHCONN) carries one request at a time: calls on the same handle from two
 * threads are serialised by the binding, so a waiting KXGET holds the handle
 * until it returns. Different handles are independent. No call starts a
 * thread or keeps a pointer to caller memory after it returns.
 *
 * Results. Every call ends with a completion code (KXCC_OK 0, KXCC_WARNING 1,
 * KXCC_FAILED 2) and a reason code (KXRC_*). Out parameters other than the
 * codes are written only as each call says. Null pointers where a call needs
 * memory give KXCC_FAILED with KXRC_BAD_ARGUMENT.
 *
 * Finding the daemon.
 *   libkxic_r: KXCONNX with connect options of Version 5 or more and a
 *     ClientConnPtr uses that channel definition: TransportType must be
 *     KXXPT_TCP (else KXRC_CHANNEL_ERROR) and ConnectionName is "host(port)"
 *     or "host" (port KX_DEFAULT_PORT). KXCONN, and KXCONNX without a channel
 *     definition, use the environment variable KX_SERVER in the same form,
 *     else "127.0.0.1(14150)".
 *   libkxm_r: the Unix socket "kxqmd.sock" in the folder named by the
 *     environment variable KX_HOME, else KX_DEFAULT_HOME (the socket is
 *     private to the daemon's user, mode 0600). A channel definition
 *     is refused (KXRC_CHANNEL_ERROR): these bindings never make client
 *     connections, and silently ignoring one would reach another queue manager
 *     than the caller named.
 *   Before anything is sent, the daemon's user is asked of the kernel (the
 *     Unix socket's peer credentials; on TCP to an address of this host the
 *     owners of the listening sockets that could have taken the connection,
 *     from /proc/net/tcp and tcp6): root, the caller's effective user and the
 *     user KX_DAEMON_USER names (a name or a number) are served; another
 *     daemon is refused with KXRC_QMGR_NOT_AVAILABLE and the user found
 *     (KXREASONTEXT). A daemon on another host is not judged.
 *   Each wait for the daemon (the connect, sending a request, each reply)
 *     ends after KX_TIMEOUT_SECONDS (default 20; a KXGMO_WAIT get's interval
 *     on top, none for KXWI_UNLIMITED) or at the host's stop: KXCONN then
 *     fails with KXRC_QMGR_NOT_AVAILABLE, a later call with
 *     KXRC_CONNECTION_BROKEN, and KXREASONTEXT says why.
 *   No daemon listening: KXCONN fails with KXRC_QMGR_NOT_AVAILABLE. A daemon
 *   that goes away under an open connection: every later call on the handle
 *   fails with KXRC_CONNECTION_BROKEN (2009); the daemon backs out the
 *   connection's open unit of work when it sees the connection end.
 *
 * Queue managers. One daemon hosts several named queue managers, one of them
 * the default. A name is at most 48 characters, blank- or NUL-padded; an empty
 * or all-blank name means the default. A leading "*" asks for the named queue
 * manager and falls back to the default when no such one exists.
 *
 * Queues and their attributes (set with the kxadm command): default
 * persistence (0 or 1, default 0), default priority (0-9, default 0), maximum
 * depth (default 5000), maximum message length (default 104857600), put
 * inhibited and get inhibited (default off). Messages are taken in priority
 * order, highest first, and in arrival order within one priority. Expiry and
 * report options are stored with the message and not acted on.
 *
 * Persistence. Persistent messages are kept in the queue manager's SQLite file
 * and survive a restart or a crash of the daemon as far as their puts and gets
 * were committed; non-persistent messages live only in the daemon's memory and
 * are gone after a restart. A message's persistence is fixed at put time
 * (KXPER_PERSISTENCE_AS_Q_DEF takes the queue's default).
 *
 * Units of work. Each connection has one unit of work. Puts and gets with
 * the syncpoint option join it; their messages stay invisible (puts) or
 * reserved (gets) until KXCMIT makes them final or KXBACK undoes them; a
 * backed-out get returns its message to the queue with its BackoutCount one
 * higher. Neither syncpoint option given: no syncpoint. KXDISC commits the
 * open unit of work (a normal end); a connection that ends otherwise (process
 * gone, socket closed, daemon killed) has it backed out, also on the next
 * daemon start when the daemon itself was killed. A unit of work may hold puts
 * to queues of another queue manager of the same daemon (an ObjectQMgrName
 * naming it): KXCMIT commits each queue manager in turn.
 *
 * Identifiers. Message, correlation and group identifiers are 24 bytes; in a
 * selection an identifier of 24 zero bytes matches any message. A put with a
 * zero MsgId (or KXPMO_NEW_MSG_ID) gets a generated one, unique within the
 * daemon's home folder; KXPMO_NEW_CORREL_ID generates a correlation
 * identifier the same way. Generated identifiers and the context are written
 * back into the caller's descriptor.
 *
 * Context. Without a context option a put gets generated context: the
 * connecting process's user name, blank application identity data, zero
 * accounting token, PutApplType KXAT_UNIX, its program name, and the put date
 * and time (UTC, "YYYYMMDD" and "HHMMSSTT"). KXPMO_SET_IDENTITY_CONTEXT keeps
 * the caller's identity fields (needs open option SET_IDENTITY_CONTEXT or
 * SET_ALL_CONTEXT); KXPMO_SET_ALL_CONTEXT keeps every context field (needs
 * open option SET_ALL_CONTEXT); else KXRC_CONTEXT_NOT_ALLOWED.
 *
 * Groups and segments (descriptor version 2). A logical message is a whole
 * message or the segments sharing its GroupId and MsgSeqNumber (MsgFlags
 * KXMF_SEGMENT, the last one KXMF_LAST_SEGMENT, Offset the byte position). A
 * group is the logical messages sharing a GroupId (KXMF_MSG_IN_GROUP, the last
 * one KXMF_LAST_MSG_IN_GROUP, MsgSeqNumber from 1).
 *   Put with KXPMO_LOGICAL_ORDER: the queue manager numbers the pieces: it
 *   generates the GroupId of a new group or segmented message, counts
 *   MsgSeqNumber within a group, computes Offset, and gives every segment of
 *   one logical message the MsgId of its first segment. Without it the
 *   caller's fields are stored as given (a zero GroupId on a grouped or
 *   segmented message is generated).
 *   Get or browse with KXGMO_LOGICAL_ORDER: the handle remembers where it is;
 *   within a started logical message or group the next piece is returned in
 *   order (identifier matching is then not applied), else the next message
 *   that starts a logical message and group. KXGMO_ALL_MSGS_AVAILABLE takes
 *   only messages of groups whose members are all on the queue,
 *   KXGMO_ALL_SEGMENTS_AVAILABLE only segments of logical messages whose
 *   segments are all there, KXGMO_COMPLETE_MSG returns a segmented logical
 *   message whole (its segments all present) with the segment flags cleared
 *   and Offset 0.
 *
 * Browsing. Each object handle opened for browse has one browse cursor.
 * KXGMO_BROWSE_FIRST starts from the head, KXGMO_BROWSE_NEXT moves on from the
 * cursor (from the head when there is none), KXGMO_BROWSE_MSG_UNDER_CURSOR
 * reads the message at the cursor again, and KXGMO_MSG_UNDER_CURSOR removes
 * it; the two last give KXRC_NO_MSG_UNDER_CURSOR (2034) when it is gone. A
 * logical-order browse whose next piece has been taken by a reader moves on
 * from its cursor to the next group or message (a get waits for the piece).
 *
 * Truncation. A message longer than the buffer: with
 * KXGMO_ACCEPT_TRUNCATED_MSG the first BufferLength bytes are returned with
 * KXCC_WARNING and KXRC_TRUNCATED_MSG_ACCEPTED and the get counts (the
 * message is removed, the cursor moves); without it KXCC_FAILED and
 * KXRC_TRUNCATED_MSG_FAILED (2080), nothing moves, and the descriptor and
 * DataLength (the full length) are filled so the caller can retry.
 *
 * Conversion. Messages are never converted: a KXGMO_CONVERT get whose
 * descriptor asks for another Encoding or CodedCharSetId than the message has
 * returns the data as stored with KXCC_WARNING and KXRC_NOT_CONVERTED.
 *
 * Waiting. KXGMO_WAIT waits up to WaitInterval milliseconds
 * (KXWI_UNLIMITED: without limit) for a message to qualify; otherwise, and
 * at the end of the wait, KXRC_NO_MSG_AVAILABLE (2033).
 */
#ifndef QRX_PLATFORM_KX_H
#define QRX_PLATFORM_KX_H

#include <stddef.h>
#include <stdint.h>

#include "qrx_export.h"
#include "qrx_static_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t KXLONG;
typedef KXLONG KXHCONN; /* 0: no connection */
typedef KXLONG KXHOBJ;  /* 0: no object */

#define KX_DEFAULT_PORT 14150
#define KX_DEFAULT_HOME "/var/lib/kxqmd"
#define KX_NAME_LENGTH 48
#define KX_ID_LENGTH 24

/* Completion codes. */
#define KXCC_OK 0
#define KXCC_WARNING 1
#define KXCC_FAILED 2

/* Reason codes. The four the adapter acts on are fixed by its callers; the
 * rest are this queue manager's own. */
#define KXRC_NONE 0
#define KXRC_CONNECTION_BROKEN 2009
#define KXRC_NO_MSG_AVAILABLE 2033
#define KXRC_NO_MSG_UNDER_CURSOR 2034
#define KXRC_TRUNCATED_MSG_FAILED 2080
#define KXRC_QMGR_NOT_AVAILABLE 2301    /* no daemon answers */
#define KXRC_UNKNOWN_QMGR 2302          /* no queue manager of that name */
#define KXRC_HCONN_ERROR 2303           /* unknown or closed connection handle */
#define KXRC_HOBJ_ERROR 2304            /* unknown or closed object handle */
#define KXRC_UNKNOWN_OBJECT 2305        /* no queue of that name */
#define KXRC_OPTIONS_ERROR 2306         /* options not valid for the call or the handle */
#define KXRC_PUT_INHIBITED 2307
#define KXRC_GET_INHIBITED 2308
#define KXRC_QUEUE_FULL 2309            /* maximum depth reached */
#define KXRC_MSG_TOO_BIG 2310           /* longer than the queue's maximum length */
#define KXRC_TRUNCATED_MSG_ACCEPTED 2311 /* with KXCC_WARNING */
#define KXRC_NOT_CONVERTED 2312         /* with KXCC_WARNING */
#define KXRC_CONTEXT_NOT_ALLOWED 2313
#define KXRC_STORAGE_ERROR 2314         /* the queue manager's store failed */
#define KXRC_BAD_STRUCTURE 2315         /* StrucId or Version of a structure not valid */
#define KXRC_SELECTOR_ERROR 2316
#define KXRC_NOT_OPEN_FOR_CALL 2317     /* handle not opened for get, browse, put or inquire */
#define KXRC_QMGR_STOPPING 2318
#define KXRC_BAD_ARGUMENT 2319          /* null pointer or negative length */
#define KXRC_CHANNEL_ERROR 2320         /* channel definition not usable */
#define KXRC_UNKNOWN_REMOTE_QMGR 2321   /* ObjectQMgrName names no queue manager here */
#define KXRC_BAD_MD_FIELD 2322          /* priority, persistence or flags out of range */
#define KXRC_ALREADY_CONNECTED 2323     /* a second connect on one link (the bindings never send one) */
#define KXRC_NOT_AUTHORIZED 2324        /* the user may not use the daemon, set a message's context, or administer it here (TCP) */

/* Structure identifiers and versions. */
#define KXMD_STRUC_ID "MD  "
#define KXMD_VERSION_1 1
#define KXMD_VERSION_2 2
#define KXMD_LENGTH_1 324
#define KXMD_LENGTH_2 364
#define KXGMO_STRUC_ID "GMO "
#define KXPMO_STRUC_ID "PMO "
#define KXOD_STRUC_ID "OD  "
#define KXCD_STRUC_ID "CD  "
#define KXCNO_STRUC_ID "CNO "

/* Message descriptor values. */
#define KXMT_REQUEST 1
#define KXMT_REPLY 2
#define KXMT_DATAGRAM 8
#define KXEI_UNLIMITED (-1)
#define KXENC_NATIVE 546
#define KXCCSI_Q_MGR 0
#define KXPRI_PRIORITY_AS_Q_DEF (-1)
#define KXPER_NOT_PERSISTENT 0
#define KXPER_PERSISTENT 1
#define KXPER_PERSISTENCE_AS_Q_DEF 2
#define KXAT_UNIX 6
#define KXMF_NONE 0
#define KXMF_SEGMENT 0x02
#define KXMF_LAST_SEGMENT 0x04
#define KXMF_MSG_IN_GROUP 0x08
#define KXMF_LAST_MSG_IN_GROUP 0x10
#define KXOL_UNDEFINED (-1)
#define KXFMT_NONE "        "
#define KXFMT_STRING "KXSTR   "

/* KXOPEN options. */
#define KXOO_INPUT_AS_Q_DEF 0x0001
#define KXOO_INPUT_SHARED 0x0002
#define KXOO_INPUT_EXCLUSIVE 0x0004
#define KXOO_BROWSE 0x0008
#define KXOO_OUTPUT 0x0010
#define KXOO_INQUIRE 0x0020
#define KXOO_SET_IDENTITY_CONTEXT 0x0400
#define KXOO_SET_ALL_CONTEXT 0x0800
#define KXOO_FAIL_IF_QUIESCING 0x2000

/* Object types. */
#define KXOT_Q 1
#define KXOT_Q_MGR 5

/* KXGET options. */
#define KXGMO_NO_WAIT 0x00000000
#define KXGMO_WAIT 0x00000001
#define KXGMO_SYNCPOINT 0x00000002
#define KXGMO_NO_SYNCPOINT 0x00000004
#define KXGMO_BROWSE_FIRST 0x00000010
#define KXGMO_BROWSE_NEXT 0x00000020
#define KXGMO_ACCEPT_TRUNCATED_MSG 0x00000040
#define KXGMO_MSG_UNDER_CURSOR 0x00000100
#define KXGMO_BROWSE_MSG_UNDER_CURSOR 0x00000800
#define KXGMO_FAIL_IF_QUIESCING 0x00002000
#define KXGMO_CONVERT 0x00004000
#define KXGMO_LOGICAL_ORDER 0x00008000
#define KXGMO_COMPLETE_MSG 0x00010000
#define KXGMO_ALL_MSGS_AVAILABLE 0x00020000
#define KXGMO_ALL_SEGMENTS_AVAILABLE 0x00040000
#define KXWI_UNLIMITED (-1)

/* Match options (KXGMO version 2; version 1 always matches message and
 * correlation identifier). */
#define KXMO_NONE 0x00
#define KXMO_MATCH_MSG_ID 0x01
#define KXMO_MATCH_CORREL_ID 0x02
#define KXMO_MATCH_GROUP_ID 0x04
#define KXMO_MATCH_MSG_SEQ_NUMBER 0x08
#define KXMO_MATCH_OFFSET 0x10

/* KXPUT options. */
#define KXPMO_NONE 0x0000
#define KXPMO_SYNCPOINT 0x0002
#define KXPMO_NO_SYNCPOINT 0x0004
#define KXPMO_NEW_MSG_ID 0x0040
#define KXPMO_NEW_CORREL_ID 0x0080
#define KXPMO_SET_IDENTITY_CONTEXT 0x0400
#define KXPMO_SET_ALL_CONTEXT 0x0800
#define KXPMO_FAIL_IF_QUIESCING 0x2000
#define KXPMO_LOGICAL_ORDER 0x8000

/* Channel definition values. */
#define KXCHT_CLNTCONN 6
#define KXXPT_LU62 1
#define KXXPT_TCP 2
#define KXXPT_NETBIOS 3
#define KXXPT_SPX 4
#define KXXPT_DECNET 5

/* Connect options. */
#define KXCNO_VERSION_1 1
#define KXCNO_VERSION_5 5

/* KXINQ selectors: below 2000 integer attributes, from 2000 text ones. */
#define KXIA_CURRENT_Q_DEPTH 3
#define KXIA_DEF_PRIORITY 6
#define KXIA_DEF_PERSISTENCE 5
#define KXIA_INHIBIT_GET 9
#define KXIA_INHIBIT_PUT 10
#define KXIA_MAX_Q_DEPTH 15
#define KXIA_MAX_MSG_LENGTH 13
#define KXCA_Q_NAME 2016
#define KXCA_Q_MGR_NAME 2015

/* Message descriptor: 324 bytes for version 1 (up to ApplOriginData), 364
 * for version 2. Host byte order. */
typedef struct tagKXMD {
  char StrucId[4];
  KXLONG Version;
  KXLONG Report;
  KXLONG MsgType;
  KXLONG Expiry;
  KXLONG Feedback;
  KXLONG Encoding;
  KXLONG CodedCharSetId;
  char Format[8];
  KXLONG Priority;
  KXLONG Persistence;
  unsigned char MsgId[24];
  unsigned char CorrelId[24];
  KXLONG BackoutCount;
  char ReplyToQ[48];
  char ReplyToQMgr[48];
  char UserIdentifier[12];
  unsigned char AccountingToken[32];
  char ApplIdentityData[32];
  KXLONG PutApplType;
  char PutApplName[28];
  char PutDate[8];
  char PutTime[8];
  char ApplOriginData[4];
  /* version 2 */
  unsigned char GroupId[24];
  KXLONG MsgSeqNumber;
  KXLONG Offset;
  KXLONG MsgFlags;
  KXLONG OriginalLength;
} KXMD;
QRX_STATIC_ASSERT(sizeof(KXMD) == 364, "KXMD version 2 is 364 bytes");
QRX_STATIC_ASSERT(offsetof(KXMD, Version) == 4, "KXMD version field at 4");
QRX_STATIC_ASSERT(offsetof(KXMD, MsgId) == 48, "KXMD MsgId offset");
QRX_STATIC_ASSERT(offsetof(KXMD, BackoutCount) == 96, "KXMD BackoutCount offset");
QRX_STATIC_ASSERT(offsetof(KXMD, GroupId) == 324, "KXMD version 1 ends at 324");

#define KXMD_DEFAULT                                                              \
  {{'M', 'D', ' ', ' '}, KXMD_VERSION_1, 0, KXMT_DATAGRAM, KXEI_UNLIMITED, 0,     \
   KXENC_NATIVE, KXCCSI_Q_MGR, {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '},          \
   KXPRI_PRIORITY_AS_Q_DEF, KXPER_PERSISTENCE_AS_Q_DEF, {0}, {0}, 0, {0}, {0},    \
   {0}, {0}, {0}, 0, {0}, {0}, {0}, {0}, {0}, 1, 0, KXMF_NONE, KXOL_UNDEFINED}

/* Get-message options. Version 1: StrucId to ResolvedQName; version 2 adds
 * MatchOptions to Segmentation; version 3 adds ReturnedLength. */
typedef struct tagKXGMO {
  char StrucId[4];
  KXLONG Version;
  KXLONG Options;
  KXLONG WaitInterval;     /* milliseconds, KXWI_UNLIMITED */
  KXLONG Reserved1;
  char ResolvedQName[48];  /* out: the queue's name */
  KXLONG MatchOptions;     /* KXMO_* */
  char GroupStatus;        /* out: 'G' in a group, 'L' last in group, ' ' none */
  char SegmentStatus;      /* out: 'S' segment, 'L' last segment, ' ' none */
  char Segmentation;       /* not used */
  char Reserved2;
  KXLONG ReturnedLength;   /* out: bytes placed in the buffer */
} KXGMO;
QRX_STATIC_ASSERT(sizeof(KXGMO) == 80, "KXGMO is 80 bytes");
QRX_STATIC_ASSERT(offsetof(KXGMO, MatchOptions) == 68, "KXGMO MatchOptions offset");

#define KXGMO_DEFAULT \
  {{'G', 'M', 'O', ' '}, 1, KXGMO_NO_WAIT, 0, 0, {0}, \
   KXMO_MATCH_MSG_ID | KXMO_MATCH_CORREL_ID, ' ', ' ', ' ', 0, -1}

/* Put-message options. */
typedef struct tagKXPMO {
  char StrucId[4];
  KXLONG Version;
  KXLONG Options;
  KXLONG Timeout;             /* not used */
  char ResolvedQName[48];     /* out */
  char ResolvedQMgrName[48];  /* out */
} KXPMO;
QRX_STATIC_ASSERT(sizeof(KXPMO) == 112, "KXPMO is 112 bytes");

#define KXPMO_DEFAULT {{'P', 'M', 'O', ' '}, 1, KXPMO_NONE, -1, {0}, {0}}

/* Object descriptor. ObjectQMgrName empty: the connected queue manager;
 * another queue manager of the same daemon: its queue, for output only. */
typedef struct tagKXOD {
  char StrucId[4];
  KXLONG Version;
  KXLONG ObjectType;        /* KXOT_Q or KXOT_Q_MGR (ObjectName empty) */
  char ObjectName[48];
  char ObjectQMgrName[48];
} KXOD;
QRX_STATIC_ASSERT(sizeof(KXOD) == 108, "KXOD is 108 bytes");

#define KXOD_DEFAULT {{'O', 'D', ' ', ' '}, 1, KXOT_Q, {0}, {0}}

/* Client channel definition (libkxic_r). */
typedef struct tagKXCD {
  char StrucId[4];
  KXLONG Version;
  char ChannelName[20];
  KXLONG ChannelType;
  KXLONG TransportType;
  char ConnectionName[264];      /* "host(port)" or "host" */
  char ShortConnectionName[20];
  char QMgrName[48];
  KXLONG MaxMsgLength;
} KXCD;
QRX_STATIC_ASSERT(sizeof(KXCD) == 372, "KXCD is 372 bytes");
QRX_STATIC_ASSERT(offsetof(KXCD, ConnectionName) == 36, "KXCD ConnectionName offset");

#define KXCD_DEFAULT \
  {{'C', 'D', ' ', ' '}, 1, {0}, KXCHT_CLNTCONN, KXXPT_TCP, {0}, {0}, {0}, 104857600}

/* Connect options: 200 bytes, zero-filled apart from what is set. */
typedef struct tagKXCNO {
  char StrucId[4];
  KXLONG Version;        /* 5 or more: ClientConnPtr is read */
  KXLONG Options;        /* not used */
  KXLONG Reserved1;
  KXCD* ClientConnPtr;
  char Reserved2[176];
} KXCNO;
QRX_STATIC_ASSERT(sizeof(KXCNO) == 200, "KXCNO is 200 bytes");
QRX_STATIC_ASSERT(offsetof(KXCNO, ClientConnPtr) == 16, "KXCNO ClientConnPtr offset");

#define KXCNO_DEFAULT {{'C', 'N', 'O', ' '}, KXCNO_VERSION_1, 0, 0, NULL, {0}}

/* Connects to a queue manager (name: 48 characters, padded). On success
 * *hconn is a new non-zero handle that the caller ends with KXDISC. On
 * failure *hconn is 0. */
QRX_EXPORT void KXCONN(const char* qmgrName, KXHCONN* hconn, KXLONG* compCode, KXLONG* reason);

/* KXCONN with connect options (may be null: as KXCONN). */
QRX_EXPORT void KXCONNX(const char* qmgrName, const KXCNO* options, KXHCONN* hconn,
                        KXLONG* compCode, KXLONG* reason);

/* Ends the connection: commits its open unit of work, closes its objects and
 * sets *hconn to 0. A broken connection is released here too (with
 * KXRC_CONNECTION_BROKEN). */
QRX_EXPORT void KXDISC(KXHCONN* hconn, KXLONG* compCode, KXLONG* reason);

/* Opens a queue or the queue manager (KXOT_Q_MGR, for inquiry). *hobj is
 * non-zero on success. Input options need a queue of the connected queue
 * manager; KXOO_INQUIRE alone is what a queue manager object accepts. */
QRX_EXPORT void KXOPEN(KXHCONN hconn, const KXOD* od, KXLONG options, KXHOBJ* hobj,
                       KXLONG* compCode, KXLONG* reason);

/* Closes an object handle (options: 0) and sets *hobj to 0. The browse
 * cursor and the logical-order positions of the handle end with it; work
 * done through it stays in the unit of work. */
QRX_EXPORT void KXCLOSE(KXHCONN hconn, KXHOBJ* hobj, KXLONG options, KXLONG* compCode,
                        KXLONG* reason);

/* Puts one message. md is read as version 1 (324 bytes) or 2 (364 bytes)
 * by its Version field and written back with the stored message's fields
 * (identifiers, group fields, context, resolved priority and persistence).
 * pmo may be null (defaults). */
QRX_EXPORT void KXPUT(KXHCONN hconn, KXHOBJ hobj, KXMD* md, KXPMO* pmo, KXLONG bufferLength,
                      const void* buffer, KXLONG* compCode, KXLONG* reason);

/* Gets or browses one message into buffer (bufferLength bytes). md gives
 * the selection (MsgId, CorrelId, GroupId, MsgSeqNumber, Offset as
 * MatchOptions say) and receives the message's descriptor (its own version's
 * length); *dataLength receives the message's full length, also on 2080.
 * gmo is updated with ReturnedLength, ResolvedQName and the statuses. */
QRX_EXPORT void KXGET(KXHCONN hconn, KXHOBJ hobj, KXMD* md, KXGMO* gmo, KXLONG bufferLength,
                      void* buffer, KXLONG* dataLength, KXLONG* compCode, KXLONG* reason);

/* Inquires attributes of an object opened with KXOO_INQUIRE. Integer
 * selectors fill intAttrs in selector order (intCount of them); text
 * selectors fill charAttrs one after another, each blank-padded to 48
 * characters (charLength bytes in all). */
QRX_EXPORT void KXINQ(KXHCONN hconn, KXHOBJ hobj, KXLONG selectorCount, const KXLONG* selectors,
                      KXLONG intCount, KXLONG* intAttrs, KXLONG charLength, char* charAttrs,
                      KXLONG* compCode, KXLONG* reason);

/* Commits the connection's unit of work. Nothing open: KXCC_OK. */
QRX_EXPORT void KXCMIT(KXHCONN hconn, KXLONG* compCode, KXLONG* reason);

/* Backs out the connection's unit of work. Nothing open: KXCC_OK. */
QRX_EXPORT void KXBACK(KXHCONN hconn, KXLONG* compCode, KXLONG* reason);

/* Not one of the product's calls, an addition of these bindings: the
 * daemon's own words on why the calling thread's last call above failed,
 * where it gave any (a connection it refuses says which user it will not
 * serve and why; an open that may not set a message's context, likewise);
 * "" after a call that succeeded or failed without words. Copies at most
 * size - 1 bytes and a NUL into buffer (when size > 0) and returns the
 * text's whole length, so a caller may ask again with room for it all. */
QRX_EXPORT KXLONG KXREASONTEXT(char* buffer, KXLONG size);

#ifdef __cplusplus
}
#endif

#endif /* QRX_PLATFORM_KX_H */
