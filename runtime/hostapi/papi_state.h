// Process-wide state of the in-process run API that its files share: whether
// InitPAPI is in force and its alias table.
// Threads: the state is read by any run; ProfileMap and DebugMapInstance must
// not overlap other runs.
#ifndef QRX_RUNTIME_HOSTAPI_PAPI_STATE_H
#define QRX_RUNTIME_HOSTAPI_PAPI_STATE_H

#ifdef __cplusplus
#include <string>

struct RunSubMapEntry;

// The path a map is loaded under: an absolute path as given, a relative one
// joined to the current directory (a leading "./" dropped); with image, the
// directory (the current one for a relative path) followed by
// "/_in_memory_". False when it does not fit a map path.
bool HostMapPath(const char* path, bool image, std::string* out);
// Frees an entry's card records and unloads its map (with a fresh I/O table).
void ReleaseEntryMap(RunSubMapEntry* e);

extern "C" {
#endif

// 1 while InitPAPI is in force.
int PAPIStarted(void);
// The alias table InitPAPI loaded, or null.
void* PAPIAliasTable(void);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif
