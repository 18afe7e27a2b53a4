// qrixpi: the platform-interface library as the runtime, the event server and
// the adapters call it. This header declares the base services: critical
// sections, counting semaphores, thread and process ids, thread-local slots,
// loading libraries by base name, zero-filled memory blocks, file creation,
// the INI (private-profile) reader, and platform objects with numbered
// properties, streams, maps, cards and adapters.
//
// Decisions taken here and kept everywhere
//   Result codes: 0 or positive is success, negative is failure, unless a
//   call says otherwise.
//   Library names: vpiLoadLibrary takes a base name "x" and loads "libx.so";
//   a name that contains '/' or already ends in ".so" is used unchanged.
//   Libraries are searched the dynamic loader's way (LD_LIBRARY_PATH, this
//   library's run path, the system folders), then in the folder that holds
//   libqrixpi.so itself.
//   Memory: GlobalAllocPtr and UGlobalReAllocPtr hand out plain heap blocks
//   with no header; the receiver releases them with free(). Every byte of a
//   block, including the tail added by a re-allocation, reads as zero until
//   written.
//   INI files: "[Section]" lines, "key=value" lines, ';' or '#' start a
//   comment line. Section and key names compare without regard to case;
//   values are trimmed of surrounding blanks; the first occurrence of a key in
//   a section counts.
//
// Threading contract
//   Every call may be made from any thread. A critical section or semaphore
//   may be used by many threads at once once it is initialised; initialising
//   and destroying are the owner's job and must not race with use. A profile
//   handle is read-only after myOpenPrivateProfile and may be read from many
//   threads; myClosePrivateProfile must not race with reads.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include "platform/vpiprops.h"  // the property ids
#include "qrx_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Critical sections ----------------------------------------------------
// A process-private, non-recursive lock. A record that embeds one as its first
// member may be passed in its place.
typedef struct VPICRITSECT {
  pthread_mutex_t mutex;
} VPICRITSECT;

// Each returns 0, or -1 for a null pointer or a failed mutex call.
// REQUIRES: Enter is never called by a thread that holds the section.
QRX_EXPORT int vpiCriticalSectionInitialize(VPICRITSECT* cs);
QRX_EXPORT int vpiCriticalSectionEnter(VPICRITSECT* cs);
QRX_EXPORT int vpiCriticalSectionLeave(VPICRITSECT* cs);
QRX_EXPORT int vpiCriticalSectionDestroy(VPICRITSECT* cs);

// ---- Semaphores -------------------------------------------------------------
// A counting semaphore of this process. Created with vpiSemCreate(&sem,
// initial, maximum) it serves as a lock when both are 1.
typedef struct VpiSemaphore* VPISEM;

// Creates a semaphore; *sem receives the handle (owned by the caller, freed
// with vpiSemDestroy). Returns 0, or -1 (and *sem = null) for a null `sem`,
// initial < 0, maximum < 1, initial > maximum or no memory.
QRX_EXPORT int vpiSemCreate(VPISEM* sem, int initial, int maximum);
// Takes one unit. timeoutMs < 0 waits without limit, 0 only tries.
// Returns 0 when taken, -2 when the time ran out, -1 for a null handle.
QRX_EXPORT int vpiSemAcquire(VPISEM sem, int timeoutMs);
// Gives one unit back. Returns 0, or -1 for a null handle or when the count
// is already at its maximum (the count is left unchanged).
QRX_EXPORT int vpiSemRelease(VPISEM sem);
// Frees the semaphore. Returns 0, or -1 for a null handle.
// REQUIRES: no thread waits on it.
QRX_EXPORT int vpiSemDestroy(VPISEM sem);

// ---- Threads and processes --------------------------------------------------
// The kernel thread id of the calling thread (what ps -L shows). Never fails.
QRX_EXPORT int vpiThreadId(void);
// The process id. Never fails.
QRX_EXPORT int vpiProcessId(void);
// Suspends the calling thread for ms milliseconds (0 or less: returns at once).
QRX_EXPORT void vpiSleep(int ms);

// A thread started by vpiThreadCreate runs detached: nobody joins it, and
// what it holds is released when its procedure returns or it calls
// vpiThreadExit. The procedure owns its argument.
typedef pthread_t VPITHREAD;
typedef void (*VPITHREADPROC)(void* arg);
// Starts proc(arg) on a new thread; *thread (may be null) receives its id.
// Returns 0, or -1 for a null proc or when no thread could be started (then
// proc never runs and the caller still owns arg).
QRX_EXPORT int vpiThreadCreate(VPITHREAD* thread, VPITHREADPROC proc, void* arg);
// Ends the calling thread; the code is kept for nobody (threads are
// detached). Objects on the thread's stack are destroyed as on a return.
// REQUIRES: the calling thread was started by vpiThreadCreate.
QRX_EXPORT void vpiThreadExit(int code) __attribute__((noreturn));

// Adds one to *value atomically and returns the new value; 0 for a null
// pointer. Any thread, at any time.
QRX_EXPORT long vpiInterlockedIncrement(volatile long* value);

// ---- Thread-local slots -----------------------------------------------------
typedef struct VpiTlsSlot* VPITLS;

// A new slot (flags reserved, pass 0); null on failure. Owned by the caller,
// freed with vpiTlsDestroy. Values are not freed by the library.
QRX_EXPORT VPITLS vpiTlsCreate(int flags);
// This thread's value; null when unset or for a null slot.
QRX_EXPORT void* vpiTlsGetValue(VPITLS slot);
// Sets this thread's value. Returns 0, or -1 for a null slot or a failure.
QRX_EXPORT int vpiTlsSetValue(VPITLS slot, void* value);
// Deletes the slot. Returns 0, or -1 for a null slot.
QRX_EXPORT int vpiTlsDestroy(VPITLS slot);

// ---- Libraries --------------------------------------------------------------
typedef void* VPILIB;

// Loads a library by base name (see the decisions above). flags is reserved
// (callers pass 0 or 2). With count > 0, table[i] receives the function named
// names[i], or null when the library lacks it.
// Returns a handle (release with vpiFreeLibrary), or null when the library
// cannot be loaded (table is then left untouched).
QRX_EXPORT VPILIB vpiLoadLibrary(const char* name, int flags, int count,
                                 const char* const* names, void** table);
// The address of the exported function `name`; null when missing or for null
// arguments.
QRX_EXPORT void* vpiGetProcAddress(VPILIB lib, const char* name);
// Drops one load of the library. Returns 0, or -1 on failure.
QRX_EXPORT int vpiFreeLibrary(VPILIB lib);
// The loader's text for the last failed load on this thread ("" if none).
QRX_EXPORT const char* vpiLibraryError(void);

// ---- Memory -----------------------------------------------------------------
// A zero-filled block of `size` bytes (size 0 gives a valid 1-byte block).
// flags is accepted for compatibility (1 asks for the zero fill, which is
// always done). The caller owns the block and frees it with free().
// Returns null when out of memory.
QRX_EXPORT void* GlobalAllocPtr(unsigned flags, size_t size);
// Grows or shrinks `block` to `size` bytes, keeping its contents up to the
// smaller size; bytes beyond the old contents read as zero. A null block
// behaves like GlobalAllocPtr. On failure returns null and the old block
// stays valid (and still owned by the caller).
QRX_EXPORT void* UGlobalReAllocPtr(void* block, size_t size, unsigned flags);

// ---- Files ------------------------------------------------------------------
// Creates (or truncates) `path` for writing and reading. mode holds the
// permission bits to create with (0 means 0666), subject to the process's
// file-creation mask; a symbolic link at `path` is not followed.
// Returns a descriptor owned by the caller, or -1 (errno set).
QRX_EXPORT int _lcreat(const char* path, int mode);

// ---- INI reader -------------------------------------------------------------
typedef struct QrxProfile* HPROFILE;

// The largest INI file read: a larger one is refused as a whole.
#define QRX_PROFILE_MAX_BYTES (16u * 1024u * 1024u)

// Reads the INI file at `path` into memory. workSize is the work-buffer size
// the caller offers; lines are not limited by it. The file is opened as an
// outside-named file (sysio/opener.h): a link, a pipe, a file of another
// user or one others may write is refused, as is one larger than
// QRX_PROFILE_MAX_BYTES; each refusal is told on standard error, with the
// file's name and the reason. Returns a handle (release with
// myClosePrivateProfile), or null when the file cannot be opened or read.
QRX_EXPORT HPROFILE myOpenPrivateProfile(const char* path, int workSize);
// The integer value of `key` in `section`: its leading decimal number (sign
// allowed). `def` when the section, the key or a number is missing, or for a
// null handle.
QRX_EXPORT int myGetPrivateProfileInt(const char* section, const char* key,
                                      int def, HPROFILE prof);
// Copies the text value of `key` in `section` (or `def` when missing; a null
// def counts as "") into buf, cut to size - 1 bytes and NUL-terminated.
// Returns the number of bytes copied (0 when size < 1 or buf is null).
QRX_EXPORT int myGetPrivateProfileString(const char* section, const char* key,
                                         const char* def, char* buf, int size,
                                         HPROFILE prof);
// Releases the handle; null is accepted.
QRX_EXPORT void myClosePrivateProfile(HPROFILE prof);

// ---- Objects and properties -------------------------------------------------
// Platform objects (maps, cards, adapters, connections, streams) carry
// numbered properties, index 0 in every call here: the platform's own below
// 1000, an object's own from 1000 on. A property holds one value of one kind
// (integer, text, binary, pointer or object); setting it again replaces the
// value and its kind. Reading a property that was never set, or one of
// another kind, fails and leaves the out value untouched.
// Ownership: a map owns its cards, a card its adapter object, an adapter its
// two streams (property 319 input, 320 output, made on first request);
// destroying an owner destroys what it owns. Property 2, unless set, answers
// an object's owner (an adapter's card, a card's map), so that an adapter
// reaches its map by reading it twice. Objects stored in properties
// are not owned through them. Texts and binaries read back belong to the
// object and stay valid until that property is set again or the object is
// destroyed.
// Threads: calls on one object are serialised inside; an object must not be
// destroyed while another thread still uses it.
typedef struct VpiObject* VPIOBJ;

enum {
  VPI_OBJ_MAP = 4097, VPI_OBJ_CARD = 4098, VPI_OBJ_ADAPTER = 4099, VPI_OBJ_CONNECTION = 4100,
  VPI_OBJ_STREAM = 4101
};
// Results: 0 success; VPI_E_ARGUMENT null or dead object, VPI_E_NOT_SET
// property unset or of another kind, VPI_E_MEMORY out of memory, VPI_E_IO a
// file could not be written.
enum { VPI_E_ARGUMENT = -1, VPI_E_NOT_SET = -2, VPI_E_MEMORY = -3, VPI_E_IO = -4 };

// A new object of the kind (VPI_OBJ_*) in *out, owned by the caller.
QRX_EXPORT int vpiObjectCreate(VPIOBJ* out, int kind);
// Destroys the object and everything it owns; a card is detached from its map.
QRX_EXPORT int vpiObjectDestroy(VPIOBJ obj);
// 0 when obj is a live object of the kind (0 accepts any kind), else -1.
QRX_EXPORT int VpiCheckObjectValid(VPIOBJ obj, int kind);

QRX_EXPORT int vpiPropertySetInteger(VPIOBJ obj, int id, int index, int value);
QRX_EXPORT int vpiPropertyGetInteger(VPIOBJ obj, int id, int index, int* value);
// length 0: the text up to its NUL. The object keeps its own copy.
QRX_EXPORT int vpiPropertySetText(VPIOBJ obj, int id, int index, const char* text, int length);
// *text is NUL-terminated; *length (may be null) gets its length.
QRX_EXPORT int vpiPropertyGetText(VPIOBJ obj, int id, int index, const char** text, int* length);
QRX_EXPORT int vpiPropertySetBinary(VPIOBJ obj, int id, int index, const void* data, int length);
QRX_EXPORT int vpiPropertyGetBinary(VPIOBJ obj, int id, int index, const void** data, int* length);
QRX_EXPORT int vpiPropertySetPtr(VPIOBJ obj, int id, int index, void* value);
QRX_EXPORT int vpiPropertyGetPtr(VPIOBJ obj, int id, int index, void** value);
QRX_EXPORT int vpiPropertySetObject(VPIOBJ obj, int id, int index, VPIOBJ value);
// Adapters answer 319 and 320 with their own streams.
QRX_EXPORT int vpiPropertyGetObject(VPIOBJ obj, int id, int index, VPIOBJ* value);

// ---- Streams -------------------------------------------------------------------
// A stream is a byte sequence in memory with a position (the paged stream
// of qrixpi_classes.h): a write appends at the end and leaves the position
// there; a read consumes from the position.
QRX_EXPORT int vpiStreamWrite(VPIOBJ stream, const void* data, uint32_t length);
// *count gets the bytes read (0 at the end).
QRX_EXPORT int vpiStreamRead(VPIOBJ stream, void* buffer, uint32_t size, uint32_t* count);
// whence 0 start, 1 here, 2 end; a position outside the stream fails.
QRX_EXPORT int vpiStreamSeek(VPIOBJ stream, int64_t offset, int whence);
QRX_EXPORT int vpiStreamTell(VPIOBJ stream, uint64_t* position);
QRX_EXPORT int vpiStreamGetSize(VPIOBJ stream, uint32_t* size);
// Cuts the stream (it cannot grow this way); the position stays within it.
QRX_EXPORT int vpiStreamSetSize(VPIOBJ stream, uint32_t size);
QRX_EXPORT int vpiStreamFlush(VPIOBJ stream);
// A page: a reference to the caller's bytes, copied into the stream by
// vpiStreamWritePage (which also releases the page).
QRX_EXPORT int vpiStreamNewPageRef(VPIOBJ stream, const void* data, uint32_t length, void** page);
QRX_EXPORT int vpiStreamWritePage(VPIOBJ stream, void* page);
// Writes the whole stream to path: append 1 adds to an existing file,
// anything else replaces it. A symbolic link at path is not followed, and
// a name the placement refuses (sysio/placement.h: a file the process reads
// or keeps, say) is VPI_E_IO with nothing written.
QRX_EXPORT int vpiStreamToFile(VPIOBJ stream, const char* path, int append);

// ---- Maps, cards and adapters ---------------------------------------------------
// card records are the engine's 8072-byte CARDINFO records (runrecords.h).
typedef int (*VPIMAPSTATUSFN)(void* ignored, char* text, void* record);
// A map object for the map at path with one card object (and its adapter
// object) per record; property 100 holds the path. *map is the caller's.
QRX_EXPORT int vpiMapCreateAllObjects(VPIOBJ* map, const char* path, const void* exeOpts,
                                      const void* cards, int count, VPIMAPSTATUSFN status,
                                      void* arg);
// Gives the map's cards new records (count as at creation).
QRX_EXPORT int vpiMapUpdateCardInfos(VPIOBJ map, const void* cards);
// A further card (with its adapter object) attached to the map; the map owns
// it until vpiMapDetachCard, which destroys it.
QRX_EXPORT int vpiMapAttachCard(VPIOBJ map, VPIOBJ* card, const void* cardRecord);
QRX_EXPORT int vpiMapDetachCard(VPIOBJ map, VPIOBJ card);
QRX_EXPORT int vpiMapGetCardObject(VPIOBJ map, int index, VPIOBJ* card);
QRX_EXPORT int vpiCardGetAdapterObject(VPIOBJ card, VPIOBJ* adapter);
QRX_EXPORT int vpiAdaptGetCardObject(VPIOBJ adapter, VPIOBJ* card);
QRX_EXPORT int vpiCardGetMapObject(VPIOBJ card, VPIOBJ* map);
// Records a listener event on the map (property 150 holds the last one).
QRX_EXPORT int vpiMapReportEvent(VPIOBJ map, int event, int a, int b);
// The answer of the status procedure given to vpiMapCreateAllObjects, called
// as (its argument, NULL, NULL): 1 go on, 0 stop. 1 when the map has none or
// is not a live map.
QRX_EXPORT int vpiMapStatusProcedure(VPIOBJ map);
// A worker thread is done with the map objects it used; nothing is kept per
// thread, so this returns 0.
QRX_EXPORT int vpiMapThreadDone(void);

#ifdef __cplusplus
}
#endif
