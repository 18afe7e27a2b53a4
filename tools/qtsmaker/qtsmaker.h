// qtsmaker's driver: the option slots and their global state, the probe of
// the database adapter libraries, the syntax checks and the prompts.
#pragma once

#include <string>

#include "platform/dbutil.h"

#define QTS_API extern "C" __attribute__((visibility("default")))

// Option slots: bArguments and szParms are indexed by these.
enum Slot {
  kQuery = 0, kQdqFile, kSql, kSource, kUser, kPassword, kDatabase, kQtsFile, kQttFile,
  kTable, kTypeName, kDbType, kXOptions, kPlan, kProcedure, kKind, kVariable, kSlotCount
};
constexpr int kParmSize = 2048;

// Database type numbers.
enum DbType { kNoType = 0, kOdbc = 1, kOracle = 2, kSybase = 5, kOrvix = 6, kPlgn = 8,
              kSqlmp = 11, kSqlmx = 12 };

extern "C" {
extern int bArguments[kSlotCount];
extern char szParms[kSlotCount][kParmSize];
extern int giDBType;

int FindLibraries(const char* const* names, int* found, int count, int* foundCount);
int CheckCmdSyntax(void);
int GetMissingParms(const int* found);
void ShowUsage(void);
}

// The command-line variable list and the query file's.
extern DBVariable* gCommandVariables;
extern DBVariable* gFileVariables;

// Takes the statement or table and the connection values from the query
// file (-m); ends the run when the look-up fails.
void RunQueryFileStep();

constexpr int kAdapterCount = 5;
extern const char* const kAdapterLibraries[kAdapterCount];
extern const int kAdapterTypes[kAdapterCount];

// Reads the options into the slots; ends the run on a syntax error or after
// printing the usage text.
void ReadArguments(int argc, char** argv);
// The option word from the -x letters.
int BuildOptionWord();
// Probes the adapter libraries and sets giDBType from them; fills found.
void ProbeAdapters(int* found);
// Says that the probe found no adapter library, when it found none: for a
// run that needed one (no database type to offer, a library not loaded).
void NoAdapterFound(const int* found);
// Stores text in a slot and sets its flag; ends the run when it does not fit.
void SetSlot(int slot, const std::string& text, const char* what);

// Flushes standard output and ends the process with status.
[[noreturn]] void EndRun(int status);
// Prints to standard output.
void Say(const char* format, ...) __attribute__((format(printf, 1, 2)));
