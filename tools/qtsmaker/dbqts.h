// The type tree script writer: turns a Column_Def list into a .qts script of
// CR LF tagged lines, and the name rules the type tree tool requires.
#pragma once

#include "platform/dbutil.h"

#ifdef __cplusplus
extern "C" {
#endif

#define QTS_CANNOT_CREATE (-1024)
#define QTS_FIXED_VARIABLE_BINARY (-1085)
#define QTS_FIXED_COMPLEX (-1098)
#define QTS_WRITE_FAILED (-1099)

#define QTS_KIND_QUERY 0
#define QTS_KIND_TABLE 1
#define QTS_KIND_PROCEDURE 2
#define QTS_OPT_FIXED 0x04

/* Writes the script; 0 when written. On any failure the script file is
 * removed, so no partial script is left behind. Names in the list must be
 * heap blocks of DBU_NAME_CAPACITY bytes: they are rewritten in place. */
int BuildDBTreeScript(const char* typeName, Column_Def* columns, const char* qtsPath,
                      const char* qttPath, int kind, int optionWord);
int MakeNameValid(char* name, int optionWord);
int MakeColumnNamesValid(Column_Def* columns, int optionWord, const char* typeName);
int MakeColumnNamesUnique(Column_Def* columns);
void AddReleasesToFileName(const char* text, char* out, int size);

#ifdef __cplusplus
}

#include <string>

// Why the last BuildDBTreeScript did not write its script at the path
// ("" when it wrote it, or failed before it came to write): the file or
// folder refused and the reason, for the program's message.
const std::string& LastScriptWriteError();
#endif
