// Platform-object calls (properties, adapter objects, errors, status, streams)
// as the adapter runtime uses them. They serve an adapter driven through a
// platform object (no call record). Every function returns the platform's
// result.
#pragma once

#include <stdint.h>

int VpiPropertyGetInteger(void* obj, int id, int32_t* out);
int VpiPropertyGetObject(void* obj, int id, void** out);
int VpiPropertyGetPtr(void* obj, int id, void** out);
int VpiPropertyGetText(void* obj, int id, char** out, int32_t* length);
int VpiPropertySetPtr(void* obj, int id, void* value);
int VpiAdapterCreate(void** obj, void* card, void* operations);
int VpiObjectNewPropColl(void* obj, int first, int count, const int32_t* kinds);
int VpiPropertyAttachExternalText(void* obj, int id, char* buffer, int size);
int VpiPropertyAttachExternalInteger(void* obj, int id, int32_t* value);
int VpiObjectSetError(void* obj, int code, const char* text);
int VpiMapReportStatus(void* map, const char* text, int32_t* out);
int VpiStreamGetSize(void* stream, int64_t* size);
int VpiStreamSeek(void* stream, int64_t offset, int whence);
int VpiStreamRead(void* stream, void* buffer, int64_t size, int64_t* count);
int VpiStreamWrite(void* stream, const void* data, int64_t length);
int VpiStreamFlush(void* stream);
