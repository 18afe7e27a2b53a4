// AdapterConfig50: the name list an adapter of the name-list kind exports
// under its adapter name with the suffix "_config50" (t4email_config50,
// t4sockt_config50). It names, in a fixed role order, the exported entries the
// host looks up by name; each entry takes one EXITPARAM* and returns an int.
// A role the adapter does not provide holds "" (an empty text), never null.
// Layout fixed: 104 bytes, little-endian, 64-bit pointers.
#ifndef QRX_ADAPTER_CONFIG50_H
#define QRX_ADAPTER_CONFIG50_H

#include <stddef.h>
#include <stdint.h>

#include "exitparam.h"
#include "qrx_static_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ADAPTER_CONFIG50_SIZE = 104 };

// Role order of the twelve names.
typedef enum AdapterRole {
  ADAPTER_ROLE_INITIALIZE = 0,
  ADAPTER_ROLE_SHUTDOWN = 1,
  ADAPTER_ROLE_GET = 2,
  ADAPTER_ROLE_PUT = 3,
  ADAPTER_ROLE_PAUSE = 4,
  ADAPTER_ROLE_CONTINUE = 5,
  ADAPTER_ROLE_VALIDATE_COMMAND = 6,
  ADAPTER_ROLE_COMPARE_CONNECTIONS = 7,
  ADAPTER_ROLE_CONNECT = 8,
  ADAPTER_ROLE_DISCONNECT = 9,
  ADAPTER_ROLE_VALIDATE_CONNECTION = 10,
  ADAPTER_ROLE_FREE_PARMS = 11,
  ADAPTER_ROLE_COUNT = 12
} AdapterRole;

// The type of every named entry.
typedef int (*ADAPTERENTRY)(EXITPARAM* record);

typedef struct AdapterConfig50 {
  uint64_t size;                               // 0: 104
  const char* names[ADAPTER_ROLE_COUNT];       // 8 + 8*role
} AdapterConfig50;

#ifdef __cplusplus
}  // extern "C"
#endif

QRX_STATIC_ASSERT(sizeof(AdapterConfig50) == 104, "AdapterConfig50 size");
QRX_STATIC_ASSERT(offsetof(AdapterConfig50, names) == 8, "names");

#endif  // QRX_ADAPTER_CONFIG50_H
