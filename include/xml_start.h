// The XML library (Xerces-C) is started and stopped for the whole process
// through these calls only. The library's own start and stop are not safe to
// call from several threads at once, and more than one of our libraries uses
// it (the XML card layer, the query-file readers of the database utility and
// of qtsmaker): one lock in one shared library serialises every start and
// stop in the process, whichever library asks.
// Threads: any thread may call any of these at any time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// Starts the library, or counts one more user when it runs already. Every
// call that returns 0 is matched by one qrxXmlStop. 0 on success, -1 when
// the library could not be started (nothing is counted then).
int qrxXmlStart(void);
// Drops one start; the library stops with the last. 0 on success, -1 when
// the library failed while stopping.
int qrxXmlStop(void);
// Starts the library once for the life of the process and never stops it:
// for readers that many threads call in turn, so that no call pays for a
// start and none can stop the library under another. Later calls give the
// first call's result at once.
int qrxXmlKeepStarted(void);

#ifdef __cplusplus
}  // extern "C"
#endif
