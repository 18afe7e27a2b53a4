// Process-wide state of the in-process run API that its files share: whether
// InitPAPI is in force, its alias table, and the profiler and debugger
// records a ProfileMap or DebugMapInstance call lends to its run.
// Threads: the state is read by any run; ProfileMap and DebugMapInstance must
// not overlap other runs.
#ifndef QRX_RUNTIME_HOSTAPI_PAPI_STATE_H
#define QRX_RUNTIME_HOSTAPI_PAPI_STATE_H

#ifdef __cplusplus
extern "C" {
#endif

// 1 while InitPAPI is in force.
int PAPIStarted(void);
// The alias table InitPAPI loaded, or null.
void* PAPIAliasTable(void);

extern void* pprofInfo;               // profiler record of the current ProfileMap
extern void* lpGlobalDebugCallBacks;  // debugger callbacks of the current DebugMapInstance

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
