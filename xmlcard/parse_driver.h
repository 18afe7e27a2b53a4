// Parses one XML input card: builds the parser around the instance's document
// handler, configures it from the card's metadata, locates the card's schema
// or DTD in the map's directory, feeds it the card data through the engine's
// callbacks, and maps every outcome onto the result in the call record.
#pragma once

#include <string>

#include "exitparam.h"

namespace xmlcard {

class QrixSAXParser;
class QrixXMLDocHandlerImpl;
class QrixEntityResolver;

// Entity expansions allowed in one card (internal-subset entities included).
constexpr unsigned kEntityExpansionLimit = 100000;

struct QrixXMLDocHandlerHelper {
  static void parse(EXITPARAM* record, QrixXMLDocHandlerImpl* client);

  static void setParserFeatures(QrixSAXParser* parser, const void* parserInfo, void* instanceSet);
  // Sets the external schema location: a plain location is the
  // no-namespace location of an XML Schema card, anything else a list of
  // namespace/location pairs (and every location of a DTD card).
  static void setXMLSchemaLocation(QrixSAXParser* parser, int kind, const std::string& text);
  static bool namespacesUsedInSchema(const char* text);
  static bool isWhiteSpaceChar(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }
  static void splitDirectoryAndFile(const std::string& path, std::string& dir, std::string& file);
  static bool isRelativePath(const std::string& path);
  // The location text of a card: metadata location (or its override) with
  // a relative file joined to the map's directory, blanks there as %20.
  static std::string composeLocation(const std::string& metadata, const std::string& overrideText,
                                     const std::string& mapPath);
};

}  // namespace xmlcard
