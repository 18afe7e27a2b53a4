// Calls that leave the engine: RUN, GET/PUT, database functions, library,
// function-library and command exits, validators. Each builds the 808-byte
// EXITPARAM the runtime expects for its exit type, calls the exit callback
// given at load, and takes back the callee's data (which the engine frees).
#pragma once

#include <string>
#include <vector>

#include "engine_io.h"
#include "platform/coreapi_xml.h"
#include "qmc_rule.h"
#include "tavrio.h"

namespace qrx::coreapi {

struct ExitOutcome {
  bool ok = false;
  std::string data;   // lpDataFromApp of the callee
  std::string error;  // "<nReturn> <message>" on failure
};

// Runs the exit of rule node e (an exit kind) with the evaluated values of
// its sub-expressions. mapPath is handed to the callee as the map's path.
// A map that declares XML cards (xmlDeclaration, FORMAT.md) validates with
// row 1 through the engine's full XML card records (xml_validate.cpp).
ExitOutcome CallExit(LPFNTAVREXIT proc, EngineIo& io, const std::string& mapPath, const Expr& e,
                     const std::vector<std::string>& values, const std::string& xmlDeclaration = {});

// Validates the first value as XML card 1 of the map's declaration: the
// XML card layer's row 1, then its rows 13 (end of the instance) and 5 (end
// of the map's parser objects).
ExitOutcome CallXmlValidator(LPFNTAVREXIT proc, EngineIo& io, const std::string& mapPath,
                             const std::string& xmlDeclaration, const std::vector<std::string>& values);

// Writes output card e.number (xml(card, root, item...)) of the map's
// declaration from root type e.number2, the values being the data of the
// items' types in the rule's order; the card's bytes are the outcome's data.
ExitOutcome CallXmlWriter(LPFNTAVREXIT proc, EngineIo& io, const std::string& mapPath,
                          const std::string& xmlDeclaration, const Expr& e, const std::vector<std::string>& values);

// Calls validator row `row` with the engine's record ep (lpv is the row
// record during the call and null afterwards); the callback's answer.
int32_t CallValidatorRow(LPFNTAVREXIT proc, EngineIo& io, uint16_t row, EXITPARAM* ep);

// The engine's XML records of the map's declaration (mapPath: the map's
// file) and one instance of them; null with "-3 ..." in error when the
// declaration is bad.
CoreXmlInstance* MakeXmlRecords(const std::string& xmlDeclaration, const std::string& mapPath, CoreXmlMap*& map,
                                std::string& error);
// Ends an XML card's records through the layer's rows 13 (the instance) and
// 5 (the map's parser objects), then frees them.
void EndXmlRecords(LPFNTAVREXIT proc, EngineIo& io, CoreXmlMap* map, CoreXmlInstance* inst);

// The RUN data block: bytes 0-263 are the runtime's work area, the options
// follow; each value becomes a sized echo input of the sub-map.
std::string BuildRunOptions(const std::string& options, const std::vector<std::string>& values);

}  // namespace qrx::coreapi
