// The numbered properties of platform objects (maps, cards, adapters), by
// name: the one list that the runtime, the event server, the adapters and
// the platform's stand-ins share. Ids below 1000 are the platform's; an
// object's own properties are numbered from 1000 on by its adapter. A
// property means the same to whoever sets and reads it, so code that sets or
// reads one names it here, never by its number.
#ifndef QRX_PLATFORM_VPIPROPS_H
#define QRX_PLATFORM_VPIPROPS_H

enum {
  // Every object.
  VPI_P_RC = 0,                 // integer: the object's last result (0 success)
  VPI_P_ERRTEXT = 1,            // text: the object's last error
  VPI_P_OWNER = 2,              // object: the owner (unless set, answered by the platform)
  VPI_P_OBJECT_TABLE = -1,      // pointer: an adapter object's table (the platform's own)

  // A map.
  VPI_P_MAP_PATH = 100,         // text: the compiled map's path
  VPI_P_MAP_INSTANCE = 101,     // integer: the run's instance number
  VPI_P_MAP_WATCH = 102,        // integer: an in-process listener's watch number
  VPI_P_MAP_TXN_ID = 103,
  VPI_P_MAP_TXN_MANAGER = 104,
  VPI_P_MAP_LISTENER_EVENT = 150,  // integer: the last listener event recorded on the map
  VPI_P_STATUS_TEXT = 151,      // text: the last status the map was told of
  VPI_P_MAP_PENDING_HIGH = 160, // integer: the watch's pending high mark
  VPI_P_MAP_PENDING_LOW = 161,  // integer: the watch's pending low mark
  VPI_P_MAP_TRACE_MODE = 165,   // integer: adapter trace mode (1 own, 2 ..., 3 to a file)
  VPI_P_MAP_TRACE_TARGET = 166, // integer: 2 when the trace goes to the file of 167
  VPI_P_MAP_TRACE_FILE = 167,   // text: the adapter trace file
  // text: the adapter trace file a RUN sub-map takes from its parent (with
  // 169). The message-queue adapter reads the same property as the name of
  // the host environment ("HBX": the host ends the units of work).
  VPI_P_MAP_RUN_TRACE_FILE = 168,
  VPI_P_MAP_RUN_TRACE_SWITCH = 169,  // integer: the parent's adapter trace switch

  // A card.
  VPI_P_CARD_NUMBER = 201,      // integer: the card's number in its map
  VPI_P_CARD_DIRECTION = 202,   // integer: 1 input, 0 output
  VPI_P_CARD_MODE = 212,

  // An adapter object.
  VPI_P_SERVING_KIND = 300,     // integer: the adapter kind that serves the card
  VPI_P_CONTEXT = 305,          // integer: the call's role (14 source, 15 trigger, 16 target, ...)
  VPI_P_ON_SUCCESS = 306,
  VPI_P_TXN_RULE = 307,
  VPI_P_RETRY = 308,            // integer: 1 when a failed call is retried
  VPI_P_RETRY_COUNT = 309,
  VPI_P_RETRY_INTERVAL = 310,
  VPI_P_SCOPE = 311,
  VPI_P_LAST_RC = 315,          // integer: the adapter's last result (-1 none yet)
  VPI_P_MSG_COLL = 316,         // pointer: the map's message collection
  VPI_P_COMMAND = 318,          // text: the card's adapter command
  VPI_P_INPUT_STREAM = 319,     // object: made on first request
  VPI_P_OUTPUT_STREAM = 320,    // object: made on first request
  VPI_P_QUERY = 322,            // text: a database function's query
  VPI_P_TRACE_OBJECT = 323,
  VPI_P_MSG_AVAILABLE = 324,    // integer: a listener has a message waiting
  VPI_P_DATA = 325,             // pointer: the database card's information or the function's data
  VPI_P_GLOBAL_TXN = 326,
  VPI_P_ALIAS_TABLE = 327,      // pointer: the run's resource-name alias table
  VPI_P_ALIAS_CONTEXT = 328,    // pointer: the alias context of the run
  VPI_P_EXIT_RECORD = 330,      // text: the address of the call's exit record, in decimal
  VPI_P_EXIT_READS = 331,       // integer: 1 when the record of 330 belongs to a read
  VPI_P_EXIT_WRITES = 332,      // integer: 1 when it belongs to a write
  VPI_P_IN_USE = 401
};

#endif
