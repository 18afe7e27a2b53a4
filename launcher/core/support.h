// Small helpers shared by the event server's sources: the two log channels
// (debug records and catalogue messages) with the launcher's source tags
// filled in.
#pragma once

#include <cstddef>
#include <string>

// A debug record (written only while debugging is on): message plus extra
// text, tagged with the calling source file and line.
void LauncherDebugAt(const char* file, int line, const char* message, const char* extra = nullptr, long error = 0);
// The source name the logs show: the file's own name, unless the file sets
// LAUNCHER_SOURCE_TAG before including this header.
#ifndef LAUNCHER_SOURCE_TAG
#define LAUNCHER_SOURCE_TAG __FILE__
#endif
#define LauncherDebug(...) LauncherDebugAt(LAUNCHER_SOURCE_TAG, __LINE__, __VA_ARGS__)
// A catalogue message of the message log, tagged with the calling source.
void LauncherLogMsgAt(const char* file, int line, int id, const char* detail);
#define LauncherLogMsg(id, detail) LauncherLogMsgAt(LAUNCHER_SOURCE_TAG, __LINE__, id, detail)
