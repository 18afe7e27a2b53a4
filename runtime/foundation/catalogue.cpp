// The message catalogue: 18 blocks of numbered messages read from the bundle,
// the block starts found from breaks in the id sequence, and the filter that
// routes an id to its block and checks its level bit.
#include "runtime/foundation/catalogue.h"

#include <stdio.h>
#include <string.h>

#include "runtime/foundation/resstrings.h"

extern "C" {
LogCatalogEntry esLog[LOG_CATALOG_SIZE];
int nlogOffset[LOG_BLOCKS + 1];
int nhighestLogOffset = 0;
}

namespace {

constexpr int kBlocks[LOG_BLOCKS] = {100,  300,  500,  1100, 1300, 1500, 2100, 2300, 2500,
                                     3100, 3300, 3500, 4100, 4300, 4500, 5100, 5300, 5500};

// The slot an id is routed to: the last block base at or below the id, with
// ids below 300 in slot 0. Blocks of the same level share a thousands range,
// so a plain scan of the sorted bases is the range test.
int SlotOf(int id) {
  int slot = 0;
  for (int i = 1; i < LOG_BLOCKS; ++i) {
    if (id >= kBlocks[i]) slot = i;
  }
  return slot;
}

const char* ComponentLetters(int id) {
  switch ((id / 100) % 10) {
    case 1: return "LN";
    case 3: return "RM";
    case 5: return "CM";
    default: return "";
  }
}

const char* LevelLetter(int id) {
  static const char* const letters[] = {"T", "D", "I", "W", "E", "F"};
  const int level = (id / 1000) % 10;
  return level <= 5 ? letters[level] : "";
}

// Mask word and bit of a slot: components rotate fastest.
int SlotMaskWord(int slot) { return slot % 3; }
unsigned SlotMaskBit(int slot) { return 1u << (slot / 3); }

}  // namespace

extern "C" {

void FormatLogCode(int id, char* code) {
  char digits[12];
  snprintf(digits, sizeof digits, "%04d", id);
  snprintf(code, 20, "%s%s%s%s", "QRX", ComponentLetters(id), digits, LevelLetter(id));
}

int GetLogMessageOffset(int id, const LoggingFlags* masks) {
  const int slot = SlotOf(id);
  const long index = static_cast<long>(id) - kBlocks[slot] - 1 + nlogOffset[slot];
  // Ids at or below a block base and ids past the block's last message are
  // both outside the catalogue.
  if (index < 0 || index > nhighestLogOffset || index >= LOG_CATALOG_SIZE) return -1;
  if (esLog[index].id != id || id == 0) return -1;
  if (masks == nullptr) return -2;
  // The control port may replace the masks while any thread logs.
  const unsigned mask = __atomic_load_n(&masks->wMask[SlotMaskWord(slot)], __ATOMIC_RELAXED);
  return (mask & SlotMaskBit(slot)) ? static_cast<int>(index) : -2;
}

void InitLogArray(void) {
  BuildLogCatalogue([](const char* key) {
    char text[100];
    GetStringFromResource(nullptr, key, text, sizeof text);
    return std::string(text);
  });
}

void InitLogMsgs(void) { InitLogArray(); }

}  // extern "C"

// Reads each block from its first id up to the first id without text, and
// never past the next block's base, so a block that fills its whole range
// cannot run into the neighbouring block. One entry stays for the terminator.
void BuildLogCatalogue(const std::function<std::string(const char* key)>& lookup) {
  memset(esLog, 0, sizeof esLog);
  int entry = 0;
  for (int b = 0; b < LOG_BLOCKS; ++b) {
    nlogOffset[b] = entry;
    const int limit = (b + 1 < LOG_BLOCKS) ? kBlocks[b + 1] : 10000;
    for (int id = kBlocks[b] + 1; id < limit && entry < LOG_CATALOG_SIZE - 1; ++id) {
      char key[12];
      snprintf(key, sizeof key, "%04d", id);
      const std::string text = lookup(key);
      if (text.empty()) break;
      LogCatalogEntry& e = esLog[entry++];
      e.id = id;
      FormatLogCode(id, e.code);
      snprintf(e.text, sizeof e.text, "%s", text.c_str());
    }
  }
  nhighestLogOffset = entry;  // the zeroed terminator
  nlogOffset[LOG_BLOCKS] = entry;
}
