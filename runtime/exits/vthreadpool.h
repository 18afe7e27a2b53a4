// The validation thread pool the engine may hand validation work to (I/O
// slots 15, 16 and 23). A RUN sub-run uses its parent's pool.
// Threads: any thread.
#ifndef QRX_RUNTIME_EXITS_VTHREADPOOL_H
#define QRX_RUNTIME_EXITS_VTHREADPOOL_H

#ifdef __cplusplus
extern "C" {
#endif

// The process's pool record (prvt), or null while no pool exists.
void* ValidationPool(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
