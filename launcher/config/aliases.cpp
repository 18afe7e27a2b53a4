// Resource-name aliases for the event server: loading the table and
// resolving names with a capacity that fits both buffers handed in.
#include "launcher/config/aliases.h"

void LoadAliasTable(const char* file, uint16_t* report) {
  *report = 0;
  mrah = LoadResourceNameAliases(file, 1, report, 0);
}

void ResolveAlias(const char* qslPath, char* name, size_t nameSize, char* masked, size_t maskedSize,
                  uint16_t* kind, uint16_t* failure) {
  if (maskedSize) masked[0] = '\0';
  *failure = 0;
  if (!mrah) return;
  uint32_t size = static_cast<uint32_t>(nameSize < maskedSize ? nameSize : maskedSize);
  ResolveCommandLineAlias(mrah, qslPath, name, name, masked, &size, kind, failure);
}

void FreeAliasTable() {
  FreeResourceAliasTable(mrah);
  mrah = nullptr;
}
