// The run details of the long abort report: when a thread that registered a
// status record dies by a fatal signal during a map run, the report names
// the component, the map, every card (with the adapter call in progress) and
// the exit being dispatched, also for a RUN sub-map in progress.
// Threads: installed once by any thread; the writer runs inside a signal
// handler and only formats into a fixed buffer and writes.
#ifndef QRX_RUNTIME_CARDIO_ABORTDETAILS_H
#define QRX_RUNTIME_CARDIO_ABORTDETAILS_H

#ifdef __cplusplus
extern "C" {
#endif

// Makes the abort report describe run records (MAPSTORUN) through
// gpfnAbortRunDetails. Idempotent.
void InstallAbortRunDetails(void);

#ifdef __cplusplus
}
#endif

#endif
