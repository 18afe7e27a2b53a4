/* tavradp: the Oracle object stream library. Converts Oracle object and
 * collection values to and from object text, writes LOB contents after an
 * enqueue, and carries the Oracle error logging and connection probe of the
 * Oracle queue adapter.
 *
 * Built twice from one source (libtavradp.so and libtavradp10g.so). The
 * returning forms (adp*) catch every CVpiException, record it with
 * VpiSetLastException and return its rc (0 success); the throwing forms
 * (Adp*) let it pass.
 *
 * Threading: no threads, no locks; a context serves one thread at a time.
 * Ownership: the context owns the objects it makes, its element tree, its
 * own stream and trace; streams and traces passed in stay the caller's. The
 * stream of the last AdpProcessStream must stay unchanged until
 * AdpWriteLobs returns. */
#pragma once

#include "platform/dbutil.h"
#include "platform/oci.h"
#include "platform/qrixpi_classes.h"
#include "qrx_export.h"

typedef struct TAVRADP TAVRADP;

/* Error codes with a text of their own. */
#define ADP_ERR_UNSUPPORTED_TYPE (-1101)
#define ADP_ERR_RELEASE_POSITION (-1102)
#define ADP_ERR_BAD_FORMAT (-1103)

extern "C" {

QRX_EXPORT int adpCreateContext(TAVRADP** out, CVpiTrace* trace, DB_SPECIAL_STRINGS* special);
QRX_EXPORT int adpDestroyContext(TAVRADP* ctx, CVpiTrace* trace);
QRX_EXPORT int adpProcessObject(TAVRADP* ctx, CVpiTrace* trace, CVpiStream* out, Column_Def** defs,
                                OCIEnv* env, OCIError* err, OCISvcCtx* svc, void* object,
                                short* ind, short nullInd, OCIType* type);
QRX_EXPORT int adpProcessStream(TAVRADP* ctx, CVpiTrace* trace, CVpiStream* in, Column_Def** defs,
                                OCIEnv* env, OCIError* err, OCISvcCtx* svc, void** object,
                                short** ind, short* nullInd, OCIType* type, int* lobPending);
QRX_EXPORT int adpProcessBuffer(TAVRADP* ctx, CVpiTrace* trace, const void** data,
                                unsigned long length, Column_Def** defs, OCIEnv* env,
                                OCIError* err, OCISvcCtx* svc, void** object, short** ind,
                                short* nullInd, OCIType* type, int* lobPending);
QRX_EXPORT int adpWriteLobs(TAVRADP* ctx, CVpiTrace* trace, const char* select);
/* Traces the error records of a failed OCI call and maps its status: 0 for
 * success (and for success with information, whose records are traced),
 * 25228 and 25237 passed through, -13 when the connection is gone, else -24. */
QRX_EXPORT int adpOraLogError(CVpiTrace* trace, OCIEnv* env, OCIError* err, OCISvcCtx* svc,
                              const char* call, int status);
/* 0 when "select 1 from dual" runs on the connection, else -13. */
QRX_EXPORT int adpOraCheckConnection(OCIEnv* env, OCIError* err, OCISvcCtx* svc);

QRX_EXPORT void AdpProcessObject(TAVRADP* ctx, CVpiTrace* trace, CVpiStream& out,
                                 Column_Def*& defs, OCIEnv* env, OCIError* err, OCISvcCtx* svc,
                                 void* object, short* ind, short nullInd, OCIType* type);
QRX_EXPORT int AdpProcessStream(TAVRADP* ctx, CVpiTrace* trace, CVpiStream& in, Column_Def*& defs,
                                OCIEnv* env, OCIError* err, OCISvcCtx* svc, void*& object,
                                short*& ind, short& nullInd, OCIType* type);
QRX_EXPORT int AdpProcessBuffer(TAVRADP* ctx, CVpiTrace* trace, const void* data,
                                unsigned long length, Column_Def*& defs, OCIEnv* env,
                                OCIError* err, OCISvcCtx* svc, void*& object, short*& ind,
                                short& nullInd, OCIType* type);
QRX_EXPORT void AdpWriteLobs(TAVRADP* ctx, CVpiTrace* trace, const char* select);

}  // extern "C"
