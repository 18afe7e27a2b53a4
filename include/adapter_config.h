// AdapterConfig: the descriptor record an adapter library exports under its
// adapter name with the suffix "_config" (for example t4email_config). The
// engine and the resource manager find it by name and read it in place, so its
// layout is fixed: 160 bytes, little-endian, 64-bit pointers.
//
// Adapters of the descriptor kind fill the six life-cycle slots; adapters of
// the name-list kind (which also export an AdapterConfig50) leave them null.
// The 22 integers carry values whose meaning is the engine's; each adapter
// exports its own fixed row.
#ifndef QRX_ADAPTER_CONFIG_H
#define QRX_ADAPTER_CONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "qrx_static_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { ADAPTER_CONFIG_SIZE = 160, ADAPTER_CONFIG_VALUES = 22 };

typedef struct AdapterConfig {
  uint64_t size;                                    // 0: 160
  int (*InitializeLibrary)(void);                   // 8: once per process, first
  int (*DestroyLibrary)(void);                      // 16: last
  int (*CreateAdapterInstance)(void** adapter, void* card);  // 24
  int (*DestroyAdapterInstance)(void* adapter);     // 32
  int (*CreateConnectionInstance)(void** connection);        // 40
  int (*DestroyConnectionInstance)(void* connection);        // 48
  void* reserved;                                   // 56: null
  const char* resourceTemplate;                     // 64: "-opt % -opt %"
  int32_t values[ADAPTER_CONFIG_VALUES];            // 72: the engine's integers
} AdapterConfig;

#ifdef __cplusplus
}  // extern "C"
#endif

QRX_STATIC_ASSERT(sizeof(AdapterConfig) == 160, "AdapterConfig size");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, InitializeLibrary) == 8, "InitializeLibrary");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, DestroyLibrary) == 16, "DestroyLibrary");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, CreateAdapterInstance) == 24, "CreateAdapterInstance");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, DestroyAdapterInstance) == 32, "DestroyAdapterInstance");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, CreateConnectionInstance) == 40, "CreateConnectionInstance");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, DestroyConnectionInstance) == 48, "DestroyConnectionInstance");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, reserved) == 56, "reserved");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, resourceTemplate) == 64, "resourceTemplate");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, values) == 72, "values");

#endif  // QRX_ADAPTER_CONFIG_H
