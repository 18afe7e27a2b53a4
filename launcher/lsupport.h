// Small helpers shared by the event server's sources: bounded text copies and
// the two log channels (debug records and catalogue messages) with the
// launcher's source tags filled in.
#pragma once

#include <cstddef>
#include <string>

// Copies text into a fixed buffer of `size` bytes, always terminated; returns
// false when the text had to be cut.
bool CopyBounded(char* dest, size_t size, const std::string& text);

// A debug record (written only while debugging is on): message plus extra text.
void LauncherDebug(const char* message, const char* extra = nullptr, long error = 0);
// A catalogue message of the message log with the launcher's source tag.
void LauncherLogMsg(int id, const char* detail);
// Reports the resource text of an error key as message 5116.
void ReportKeyError(const char* key);
