// BuildTypeDef: the column definitions of an Oracle queue payload type,
// derived from the Oracle client stand-in's type catalogue so that the object
// stream library and the stand-in read one description.
//
// Shape of the list (pre-order, every entry flagged 0x4000):
//   object type      its attributes in declaration order;
//   collection type  one item entry (occurrences = VARRAY limit, or
//                    2147483647 for a nested table);
//   object attribute or item: an entry flagged 0x1000 (external code 108,
//                    type name SCHEMA.TYPE), its attributes, and a closing
//                    entry flagged 0x2000;
//   collection attribute: an entry flagged 0x1000 (code 122, type name), its
//                    item entry (and the item's members), a closing entry.
//   RAW payload (no type name): one entry "RAW", code 23.
// Scalars: VARCHAR2 code 1, CHAR 96, LONG 8 (card type 5, value and text
// size = length); NUMBER code 2, card type 5 (string), precision and scale
// (-127 unconstrained); BINARY_FLOAT/DOUBLE code 2, card type 4, value size
// 4/8; DATE code 12, card type 12, value size 7, text size 19; RAW 23, BLOB
// 113 (sized); CLOB 112; TIMESTAMP 187/188/232 and INTERVAL 189/190 with
// the fractional digits as scale and the text size their text forms need.
#include <dlfcn.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/dbutil.h"
#include "platform/oci_catalogue.h"
#include "sysio/symbols.h"

namespace {

using DescribeFn = int (*)(OCISvcCtx*, const char*, OCISTypeEntry**, int*);

DescribeFn FindDescribe() {
  void* f = sysio::LookUpSymbol(RTLD_DEFAULT, "ocisDescribeType");
  if (f) return reinterpret_cast<DescribeFn>(f);
  void* h = dlopen("libclntsh.so", RTLD_NOW | RTLD_NOLOAD);
  return h ? reinterpret_cast<DescribeFn>(sysio::LookUpSymbol(h, "ocisDescribeType")) : nullptr;
}

char* Dup(const char* s, size_t cap) {
  size_t n = s ? strlen(s) : 0;
  char* p = static_cast<char*>(calloc(1, cap > n + 1 ? cap : n + 1));
  if (p && n) memcpy(p, s, n);
  return p;
}

Column_Def* NewDef(const char* name) {
  auto* d = static_cast<Column_Def*>(calloc(1, sizeof(Column_Def)));
  if (!d) return nullptr;
  d->name = Dup(name, DBU_NAME_CAPACITY);
  d->dbmsName = Dup("Oracle", 0);
  if (!d->name || !d->dbmsName) {
    FreeColumnDefs(d);
    return nullptr;
  }
  d->nullable = 1;
  d->structFlags = DBU_TYPE_MEMBER;
  return d;
}

void Scalar(const OCISTypeEntry& e, Column_Def* d) {
  d->extTypeCode = static_cast<int16_t>(e.sqlt);
  d->cardType = 5;
  d->scale = -1;
  switch (e.sqlt) {
    case SQLT_CHR: case SQLT_AFC: case SQLT_LNG:
      d->typeClass = 0;
      d->length = d->displaySize = static_cast<uint32_t>(e.length);
      d->valueSize = d->textSize = e.length;
      break;
    case SQLT_NUM:
      if (e.floatBytes) {
        d->typeClass = e.floatBytes == 4 ? 4 : 5;
        d->cardType = 4;
        d->valueSize = d->textSize = e.floatBytes;
        d->length = d->displaySize = static_cast<uint32_t>(e.floatBytes);
        d->sized = 1;
      } else {
        d->typeClass = 6;
        d->precision = static_cast<uint32_t>(e.precision);
        d->scale = static_cast<int16_t>(e.scale);
        d->valueSize = 22;
        d->textSize = e.precision ? e.precision + 2 : 60;
        d->length = d->displaySize = static_cast<uint32_t>(d->textSize);
      }
      break;
    case SQLT_DAT:
      d->typeClass = 12;
      d->cardType = 12;
      d->valueSize = 7;
      d->textSize = 19;
      d->length = d->displaySize = 19;
      d->scale = 0;
      break;
    case SQLT_BIN:
      d->typeClass = 7;
      d->valueSize = e.length;
      d->length = d->displaySize = static_cast<uint32_t>(e.length);
      d->sized = 1;
      d->sizedItem = 1;
      break;
    case SQLT_BLOB:
      d->typeClass = 7;
      d->sized = 1;
      d->sizedItem = 1;
      break;
    case SQLT_CLOB:
      d->typeClass = 0;
      break;
    case SQLT_TIMESTAMP: case SQLT_TIMESTAMP_LTZ: case SQLT_TIMESTAMP_TZ: {
      d->typeClass = 12;
      d->scale = static_cast<int16_t>(e.scale);
      int n = 19 + (e.scale > 0 ? 1 + e.scale : 0);
      if (e.sqlt == SQLT_TIMESTAMP_TZ) n += 1 + 6 + 1;  // " +HH:MI" and the empty zone name's blank
      d->textSize = n;
      d->valueSize = e.sqlt == SQLT_TIMESTAMP_TZ ? 13 : 11;
      d->length = d->displaySize = static_cast<uint32_t>(n);
      break;
    }
    case SQLT_INTERVAL_YM: case SQLT_INTERVAL_DS: {
      d->typeClass = 0;
      d->precision = static_cast<uint32_t>(e.precision);
      d->scale = static_cast<int16_t>(e.scale);
      int n = e.sqlt == SQLT_INTERVAL_YM ? 1 + e.precision + 3
                                          : 1 + e.precision + 9 + (e.scale > 0 ? 1 + e.scale : 0);
      d->textSize = n;
      d->valueSize = e.sqlt == SQLT_INTERVAL_YM ? 5 : 11;
      d->length = d->displaySize = static_cast<uint32_t>(n);
      break;
    }
    default:
      d->typeClass = 0;
      break;
  }
}

}  // namespace

extern "C" QRX_EXPORT Column_Def* BuildTypeDef(const char* typeName, const char* dbType,
                                               DBConnectContext* ctx, int* status, int) {
  int dummy;
  int& st = status ? *status : dummy;
  st = DBU_FAILED;
  if (!dbType || strcasecmp(dbType, "ORACLE") != 0) return nullptr;
  if (!typeName) {
    Column_Def* d = NewDef("RAW");
    if (!d) {
      st = DBU_NO_MEMORY;
      return nullptr;
    }
    d->extTypeCode = SQLT_BIN;
    d->cardType = 5;
    d->typeClass = 7;
    d->valueSize = 32767;
    d->length = d->displaySize = 32767;
    d->scale = -1;
    d->sized = 1;
    d->sizedItem = 1;
    st = DBU_OK;
    return d;
  }
  if (!ctx || !ctx->handles[4]) return nullptr;
  DescribeFn describe = FindDescribe();
  if (!describe) return nullptr;
  OCISTypeEntry* entries = nullptr;
  int count = 0;
  int rc = describe(static_cast<OCISvcCtx*>(ctx->handles[4]), typeName, &entries, &count);
  if (rc != 0) {
    st = rc == 4043 ? DBU_NOT_FOUND : DBU_FAILED;
    return nullptr;
  }
  Column_Def* head = nullptr;
  Column_Def** tail = &head;
  for (int i = 0; i < count; ++i) {
    const OCISTypeEntry& e = entries[i];
    Column_Def* d = NewDef(e.name);
    if (!d) {
      FreeColumnDefs(head);
      free(entries);
      st = DBU_NO_MEMORY;
      return nullptr;
    }
    d->occurrences = e.occurrences;
    if (e.event == 1) {
      d->structFlags |= DBU_COMPLEX_BEGIN;
      d->extTypeCode = static_cast<int16_t>(e.sqlt);
      d->typeClass = 0;
      d->scale = -1;
      d->typeName = e.typeName ? Dup(e.typeName, 0) : nullptr;
    } else if (e.event == 2) {
      d->structFlags |= DBU_COMPLEX_END;
      d->scale = -1;
    } else {
      Scalar(e, d);
    }
    *tail = d;
    tail = &d->next;
  }
  free(entries);
  st = DBU_OK;
  return head;
}
