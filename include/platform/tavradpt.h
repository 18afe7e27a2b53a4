// Adapter names (libtavradpt): the registry of source and target types that
// the runtime, the event server and the report log ask for names, library
// base names, entry names and adapter traits.
//
// The registry is a fixed, read-only table, so every call is thread-safe and
// may be made from any thread; nothing is allocated.
//
// Types: 0 file, 5 database (library t4db, served through platform objects),
// 6 application, and the named adapters from 100
// on (100 e-mail, 101 socket, 102 message queue with server bindings, 103
// message queue with client bindings, 104 database queue, 105 HTTP: an
// adapter outside this system, named for the clean-up of RUN sub-maps).
//
// Name kinds (GetAdptString, GetAdptFromString):
//   0 display name ("File", "E-mail", ...)
//   1 long name (the display name with its role, for reports)
//   2 short name, the adapter's alias in command texts ("EMAIL", "SOCKET")
//   5 library base name: the library is "lib" + base + ".so" ("t4email")
//   8 name of the GET (input) entry in that library
//   9 name of the PUT (output) entry in that library
// A type without a value for a kind answers as unknown.
//
// Conditions (AdptTestCondition):
//   6 the adapter works through platform adapter objects, driven by the
//     resource manager (RMGetResource / RMPutResource)
//   7 the adapter keeps a card's data across bursts
//   8 an event's wildcard text is itself the source name of other cards of
//     this type (message ids, not file names)
//   9 the adapter's output is held in a unit of work until its clean-up
//     commits it (a database or a queue): a failed run can still take it
//     back, so it is committed after every output that cannot be
// Any other condition is false for every type.
#ifndef QRX_PLATFORM_TAVRADPT_H
#define QRX_PLATFORM_TAVRADPT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ADPT_NAME_DISPLAY = 0,
  ADPT_NAME_LONG = 1,
  ADPT_NAME_SHORT = 2,
  ADPT_NAME_LIBRARY = 5,
  ADPT_NAME_GET = 8,
  ADPT_NAME_PUT = 9
};

enum {
  ADPT_COND_OBJECTS = 6,
  ADPT_COND_KEEPS_DATA = 7,
  ADPT_COND_WILDCARD_IS_SOURCE = 8,
  ADPT_COND_TRANSACTIONAL = 9
};

enum {
  ADPT_TYPE_FILE = 0,
  ADPT_TYPE_DATABASE = 5,
  ADPT_TYPE_APPLICATION = 6,
  ADPT_TYPE_EMAIL = 100,
  ADPT_TYPE_SOCKET = 101,
  ADPT_TYPE_QUEUE_SERVER = 102,
  ADPT_TYPE_QUEUE_CLIENT = 103,
  ADPT_TYPE_DB_QUEUE = 104,
  ADPT_TYPE_HTTP = 105
};

// Writes the name of the given kind for the type into buffer (at most
// size - 1 characters, always zero-terminated; a longer name is cut) and its
// length into *length when length is not null. Returns buffer, or null when
// the type or kind is unknown or buffer is null or size is 0 (buffer then
// holds "" when it can, *length is 0). The caller owns the buffer.
char* GetAdptString(char* buffer, int type, int kind, uint32_t size,
                    uint32_t* length);

// The type whose name of the given kind equals name (case-insensitive, blanks
// around it ignored). 0 when no type has that name (also for a null name).
int GetAdptFromString(const char* name, int kind);

// Non-zero when the condition holds for the type, else 0.
int AdptTestCondition(int type, int condition);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QRX_PLATFORM_TAVRADPT_H
