// A compiled map as the engine holds it after parsing: the map's execution
// settings (EXEOPTS), its cards with every setting the runtime reads
// (CARDINFO, inputs first) plus what only the engine needs (record
// terminator, database details, the output rule). The text format is
// described in FORMAT.md. A parsed map is never changed afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qmc_rule.h"
#include "runrecords.h"

namespace qrx::coreapi {

constexpr const char* kMapMagic = "QRXMAP";
constexpr int kMapFormatVersion = 1;

struct MapCard {
  CARDINFO info{};             // the record GetCardInfo hands out
  bool input = true;
  std::string terminator = "\n";  // record end for burst reads
  std::string dbInfo;          // database details of a database card
  bool hasDbInfo = false;
  bool hasRule = false;
  bool optional = false;       // the map does without the card when it cannot be opened
  std::string ruleText;
  Expr rule;                   // outputs only
};

struct MapProgram {
  EXEOPTS options{};
  std::vector<MapCard> cards;  // inputs first
  int inputCount = 0;
  std::string xmlDeclaration;  // the map's xmlcard/xmltype lines (FORMAT.md)
  // Input records between two calls of the status procedure at the bursts'
  // phases; 0: a call at both phases of every burst.
  uint32_t statusFrequency = 0;

  int OutputCount() const { return static_cast<int>(cards.size()) - inputCount; }
};

// Parses a whole map text. Returns 0, 4 (not a map or malformed) or 15 (a
// map of another format version); error names the line on failure.
int ParseMap(std::string_view text, MapProgram& out, std::string& error);

}  // namespace qrx::coreapi
