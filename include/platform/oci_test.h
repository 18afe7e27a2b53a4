/* Test controls of the OCI stand-in. Never included by the system's code.
 *
 * Threading: as the handles they take (one thread per environment). */
#pragma once

#include "platform/oci.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the service context's connection as lost (broken != 0) or back:
 * every call on it then fails with ORA-03113 and a rollback undoes the open
 * transaction. */
QRX_EXPORT void ocisTestBreakConnection(OCISvcCtx* svc, int broken);

/* Marks every connection to the declared database name as lost (down != 0)
 * or back, as when the database goes away: calls on its sessions fail with
 * ORA-03113. */
QRX_EXPORT void ocisTestBreakDatabase(const char* name, int down);

/* Makes the next `count` reads of attribute `attr` (OCI_ATTR_*) from an AQ
 * notification descriptor fail: OCI_ERROR with ORA-24300 on the error
 * handle given. A count of 0 or less cancels what is left. Any thread. */
QRX_EXPORT void ocisTestFailNotifyAttr(ub4 attr, int count);

/* Makes every LOB read bring at most perCall bytes, and report no more
 * data once total bytes of the LOB lie before its offset, as a client that
 * delivers a LOB in pieces or loses its end. 0 lifts a limit. Any thread. */
QRX_EXPORT void ocisTestLimitLobReads(ub4 perCall, ub4 total);

/* Forgets the loaded declarations; the next attach reads
 * QRX_OCI_DECLARATIONS again. REQUIRES: no handle of any environment is in
 * use. */
QRX_EXPORT void ocisTestReloadDeclarations(void);

/* Stores a payload as a ready message of queue (OWNER.NAME) in the open
 * transaction of svc, as an enqueue stores it: LOB attributes are stored
 * with their current contents (empty for a new object). payload is the
 * object instance, the OCIColl* of a collection, or the OCIRaw* of a RAW
 * queue; ind its indicator structure (may be null). msgid receives the
 * message id as 32 upper-case hexadecimal digits and a NUL. */
QRX_EXPORT sword ocisTestStorePayload(OCISvcCtx* svc, OCIError* err, const char* queue,
                                      OCIType* tdo, void* payload, void* ind, char msgid[33]);

#ifdef __cplusplus
}
#endif
