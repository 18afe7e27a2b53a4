// The descriptor record the Oracle queue adapter exports as t4aq_config: the
// engine's 160-byte AdapterConfig layout (six life-cycle slots, a reserved
// pointer, the resource-name template and 22 integers). Kept here until the
// shared AdapterConfig header is on the main line; the layout is the same.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qrx_static_assert.h"

class CVpiBase;

extern "C" {
typedef struct TaqAdapterConfig {
  uint64_t size;                                                     // 0: 160
  int (*InitializeLibrary)(void);                                    // 8
  int (*DestroyLibrary)(void);                                       // 16
  int (*CreateAdapterInstance)(CVpiBase** adapter, CVpiBase* card);  // 24
  int (*DestroyAdapterInstance)(CVpiBase* adapter);                  // 32
  int (*CreateConnectionInstance)(CVpiBase** connection);            // 40
  int (*DestroyConnectionInstance)(CVpiBase* connection);            // 48
  void* reserved;                                                    // 56
  const char* resourceTemplate;                                      // 64
  int32_t values[22];                                                // 72
} TaqAdapterConfig;
}

QRX_STATIC_ASSERT(sizeof(TaqAdapterConfig) == 160, "AdapterConfig size");
QRX_STATIC_ASSERT(offsetof(TaqAdapterConfig, CreateAdapterInstance) == 24, "CreateAdapterInstance");
QRX_STATIC_ASSERT(offsetof(TaqAdapterConfig, reserved) == 56, "reserved");
QRX_STATIC_ASSERT(offsetof(TaqAdapterConfig, resourceTemplate) == 64, "resourceTemplate");
QRX_STATIC_ASSERT(offsetof(TaqAdapterConfig, values) == 72, "values");
