/* The OCI stand-in's type catalogue as the database utility stand-in reads
 * it to build column definitions (BuildTypeDef), so that both describe a
 * type from one source. Not part of the vendor's interface.
 *
 * Threading: any thread; the catalogue is read-only once loaded. */
#pragma once

#include "platform/oci.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One entry of a type description, in pre-order. */
typedef struct OCISTypeEntry {
  int event;              /* 0 a scalar, 1 opens a complex entry, 2 closes it */
  const char* name;       /* attribute name; a collection item: the element
                             type's name ("NUMBER", "PERSON", ...) */
  int sqlt;               /* external code: SQLT_* (108 object, 122 collection) */
  int length;             /* characters or bytes of CHAR, VARCHAR2 and RAW */
  int precision;          /* NUMBER precision; interval leading precision */
  int scale;              /* NUMBER scale (-127 unconstrained); fractional digits */
  int floatBytes;         /* 4 BINARY_FLOAT, 8 BINARY_DOUBLE, else 0 */
  unsigned occurrences;   /* 0 an attribute; a collection item: its limit, or
                             2147483647 for a nested table */
  const char* typeName;   /* SCHEMA.TYPE of a complex entry, else null */
} OCISTypeEntry;

/* Describes the members of a type of the database svc is attached to:
 * an object type's attributes, or a collection type's item. Complex members
 * are opened (event 1), described and closed (event 2). Returns 0 with a
 * malloc'd array in *out (the caller frees it; the texts belong to the
 * catalogue), or an ORA code: 4043 no such type, 3113/3114/1012 no usable
 * session. */
QRX_EXPORT int ocisDescribeType(OCISvcCtx* svc, const char* qualified, OCISTypeEntry** out,
                                int* count);

#ifdef __cplusplus
}
#endif
