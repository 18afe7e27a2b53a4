// Marks the names a shared library exports. Libraries build with hidden
// visibility, so only what carries QRX_EXPORT crosses the library boundary.
#pragma once

#define QRX_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
#define QRX_EXTERN_C extern "C"
#else
#define QRX_EXTERN_C
#endif
