// Hooks the exit handlers into the card I/O callbacks (adapter get and put)
// and the runtime's start and exit (the exit-library table).
// Threads: call before the first run; safe to call more than once.
#ifndef QRX_RUNTIME_EXITS_EXITSERVICES_H
#define QRX_RUNTIME_EXITS_EXITSERVICES_H

#ifdef __cplusplus
extern "C" {
#endif

void InstallExitServices(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
