// File, line, text and number helpers shared by qtsmaker's driver, script
// writer and query-file readers. Files are plain descriptors in a caller's
// int (0 = not open); failures are codes, never exceptions. Every function
// is exported from the executable by its C name.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DB_FILE_OPEN_FAILED (-10003)
#define DB_FILE_CREATE_FAILED (-10004)
#define DB_LINE_TOO_LONG (-10005)
#define DB_END_OF_INPUT (-1)
#define DB_LINE_BUFFER_SIZE 4096

typedef struct DBLineReader {
  int* handle;
  uint32_t count;     /* bytes in the buffer */
  uint32_t position;  /* next byte to deliver */
  char buffer[DB_LINE_BUFFER_SIZE];
} DBLineReader;

void* AllocAndClear(size_t size);
int DBOpenFile(const char* path, int mode, int* handle);
int DBCreateFile(const char* path, int unused, int* handle);
int DBDeleteFile(const char* path);
int DBCloseFile(int* handle);
int DBReadFile(int* handle, void* buffer, int size);
int DBWriteFile(int* handle, const void* data, int length);
int DBFileSeek(int* handle, long offset, int origin);
int DBCopyFile(void);
void DBInitLineRead(int* handle, DBLineReader* reader);
int GetDBChar(DBLineReader* reader, char* out);
int DBReadLine(DBLineReader* reader, char* line, int limit);
int WriteToLog(const char* path, const char* text);
int MYATOI(const char* text);
long MYATOL(const char* text);
int MYSPRINTF(char* out, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void GetEnvironmentVar(const char* name, char* out, int size, int* length);
char* FindMBChar(const char* text, const char* character);
char* MakeUpper(char* out, const char* in);
int StringToUppercase(char* text);
int StringToLowercase(char* text);
int StringKlipLeft(char* text, const char* characters);

#ifdef __cplusplus
}
static_assert(sizeof(DBLineReader) == 8 + 4 + 4 + 4096, "DBLineReader layout");
#endif
