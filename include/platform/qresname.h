// Resource-name aliases (libqresname): site-defined names for paths, queue
// names, hosts or credentials that cards, system files and exits refer to,
// so that a design stays the same while the resources behind it change.
//
// Alias file (a text file, UTF-8 or ASCII, one entry per line):
//   # comment                      lines starting with '#' or ';' are ignored
//   [aliases]                      entries for every context (also the default
//                                  before any section header)
//   [aliases /site/systems/a.qsl]  entries only for that context (the launcher
//                                  system file path a watch came from); the
//                                  header may name the file's base name alone
//   NAME = value                   an alias; blanks around both are dropped,
//                                  a value in double quotes keeps its blanks
//   NAME:106 = value               the alias also names the adapter type (106)
//                                  of the resource; see `type` below
//   !NAME = value                  a secret: its value is never shown in the
//                                  masked text (written as "********")
// NAME is letters, digits, '_', '.' and '-'; names are case-insensitive. A
// name defined twice in one section keeps its last value. A context entry
// hides a global entry of the same name.
//
// A text refers to an alias as ${NAME}. Resolution replaces every reference
// once, left to right; alias values are not resolved again (no recursion, so
// no loops). A reference to an unknown name stays as it is and is reported.
//
// Threads: every call may be made from any thread. A table may be resolved
// from several threads at once and reloaded (UpdateResourceAliasTable) while
// others resolve; each resolution sees either the old or the new entries.
#ifndef QRX_PLATFORM_QRESNAME_H
#define QRX_PLATFORM_QRESNAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ResAliasTable* HRESALIAS;

// Report and failure values.
enum {
  RESALIAS_OK = 0,
  RESALIAS_CANNOT_READ = 1,     // load: the file cannot be opened or read
  RESALIAS_BAD_LINES = 2,       // load: some lines were not entries (skipped)
  RESALIAS_UNKNOWN_NAME = 1,    // resolve: a ${NAME} names no alias
  RESALIAS_TOO_LONG = 2,        // resolve: the result does not fit; text kept
  RESALIAS_BAD_ARGUMENT = 3     // resolve: null table, text or size
};

// Loads an alias file. mode and flag are recorded and have no further effect
// (the event server passes 1 and 0, the in-process API 3 and 1). *report (when
// not null) becomes RESALIAS_OK, RESALIAS_BAD_LINES (the table holds the good
// lines) or RESALIAS_CANNOT_READ (null is returned). The caller owns the table
// and releases it with FreeResourceAliasTable.
HRESALIAS LoadResourceNameAliases(const char* path, int mode, uint16_t* report,
                                  int flag);

// Reads the file again into the table: path, or the table's own file when
// path is null or empty. 0 on success; on failure the table keeps its entries
// and the result is RESALIAS_CANNOT_READ (a file with bad lines still loads
// its good ones and answers RESALIAS_BAD_LINES).
int UpdateResourceAliasTable(HRESALIAS table, const char* path);

// Releases a table (null is allowed). No resolution may be running on it.
void FreeResourceAliasTable(HRESALIAS table);

// Resolves the aliases in `in` and writes the result to `out` (in and out may
// be the same buffer). *size is the capacity of out and of masked, in bytes.
// masked (may be null) receives the result with the values of secret aliases
// written as "********", or "" when the text holds no alias reference; it is
// the form to show in logs and monitors. context is the alias context (the
// launcher system file path) or null. *type (may be null) is the caller's
// adapter type on entry; when a resolved alias names a type, *type becomes the
// type of the last such alias. *failure (may be null) gets RESALIAS_OK or a
// failure value; the same value is returned.
// On RESALIAS_UNKNOWN_NAME the known aliases are still resolved. On
// RESALIAS_TOO_LONG and RESALIAS_BAD_ARGUMENT out holds the unchanged text
// (copied and cut to the capacity when in and out differ) and masked is "".
int ResolveCommandLineAlias(HRESALIAS table, const char* context,
                            const char* in, char* out, char* masked,
                            const uint32_t* size, uint16_t* type,
                            uint16_t* failure);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // QRX_PLATFORM_QRESNAME_H
