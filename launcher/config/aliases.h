// The event server's use of the resource-name alias library: the table
// loaded at start-up from the ResourceCfgFile setting, and name resolution
// against it. Called on the main thread during start-up and shut-down.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/qresname.h"
#include "runtime/cardio/resalias.h"  // mrah, the loaded alias table or null

// Loads the alias file into mrah; *report receives the library's report word.
void LoadAliasTable(const char* file, uint16_t* report);
// Resolves the aliases of `name` in place (the system file path is the alias
// context); `masked` receives the masked form, empty when no alias was named.
// kind is the adapter type in and out; *failure is non-zero when a name was
// not resolved (the text is then used as it is).
void ResolveAlias(const char* qslPath, char* name, size_t nameSize, char* masked, size_t maskedSize,
                  uint16_t* kind, uint16_t* failure);
void FreeAliasTable();
