// AdapterConfig: the 160-byte descriptor record that every adapter library
// exports under its adapter name with the suffix "_config". The mapping
// engine reads it to bind the library: six life-cycle functions, a
// resource-name template and 22 integers whose rows each adapter fixes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "qrx_static_assert.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AdapterConfig {
  uint64_t size;  // 160
  int (*InitializeLibrary)(void);
  int (*DestroyLibrary)(void);
  int (*CreateAdapterInstance)(void* outAdapter, void* card);
  int (*DestroyAdapterInstance)(void* adapter);
  int (*CreateConnectionInstance)(void* outConnection);
  int (*DestroyConnectionInstance)(void* connection);
  void* reserved;                // null
  const char* resourceTemplate;  // options naming the resource, each followed by "%"
  int32_t values[22];
} AdapterConfig;

QRX_STATIC_ASSERT(sizeof(AdapterConfig) == 160, "AdapterConfig is 160 bytes");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, InitializeLibrary) == 8, "InitializeLibrary at 8");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, DestroyConnectionInstance) == 48, "last slot at 48");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, reserved) == 56, "reserved at 56");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, resourceTemplate) == 64, "template at 64");
QRX_STATIC_ASSERT(offsetof(AdapterConfig, values) == 72, "values at 72");

#ifdef __cplusplus
}
#endif
