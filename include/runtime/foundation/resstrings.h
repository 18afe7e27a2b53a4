// Access to the resource-string bundle "qrixres": every user-visible text of
// the runtime is a key looked up here.
// Threads: init_qrixICU and close_qrixICU run at process start and end; any
// thread may call GetStringFromResource in between.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern void* dih;             // the open bundle, null while closed
extern char szicuBuf[2000];   // the shared text buffer of start-up reports

// Opens the bundle; 1 when it is open, else 0. A bundle already open is
// kept: a second call opens nothing and returns 1.
int init_qrixICU(void);
// Closes the bundle (a closed bundle is accepted).
void close_qrixICU(void);
// Copies the text of key into buffer (size bytes, NUL-terminated; "" for a
// key without text or a closed bundle) and returns buffer.
char* GetStringFromResource(void* ignored, const char* key, char* buffer, int size);

#ifdef __cplusplus
}
#endif
