// A name-list library of a chosen shape for the kind tests: its list names
// validation, connection and get, and a disconnect or free entry only when
// built with NAMES_DISCONNECT / NAMES_FREE. The entries do nothing.
#include "adapter_config50.h"
#include "exitparam.h"
#include "qrx_export.h"

#ifndef SHAPE
#error "SHAPE names the library's base"
#endif
#define JOIN2(a, b) a##b
#define JOIN(a, b) JOIN2(a, b)

#ifdef NAMES_DISCONNECT
#define DISCONNECT_NAME "ShapeEntry"
#else
#define DISCONNECT_NAME ""
#endif
#ifdef NAMES_FREE
#define FREE_NAME "ShapeEntry"
#else
#define FREE_NAME ""
#endif

extern "C" {

QRX_EXPORT int ShapeEntry(EXITPARAM* ep) {
  ep->nReturn = 0;
  return 0;
}

QRX_EXPORT extern const AdapterConfig50 JOIN(SHAPE, _config50);
const AdapterConfig50 JOIN(SHAPE, _config50) = {
    ADAPTER_CONFIG50_SIZE,
    {"", "", "ShapeEntry", "", "", "", "ShapeEntry", "", "ShapeEntry", DISCONNECT_NAME, "", FREE_NAME}};

}  // extern "C"
