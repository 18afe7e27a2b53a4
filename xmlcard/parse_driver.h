// The parse of one XML input card: a parser for the instance's document
// handler, set up from the card's metadata; the grammar (schema or DTD) is
// looked for beside the map; the bytes come through the engine's callbacks,
// and whatever happens ends up as the call record's result.
#pragma once

#include <string>

#include "exitparam.h"

namespace xmlcard {

class QrixSAXParser;
class QrixXMLDocHandlerImpl;
class QrixEntityResolver;

// Entity expansions allowed in one card (internal-subset entities included),
// unless QRX_XML_MAX_ENTITY_EXPANSIONS (read at each parse) says fewer.
constexpr unsigned kEntityExpansionLimit = 100000;
constexpr const char kEntityExpansionVariable[] = "QRX_XML_MAX_ENTITY_EXPANSIONS";
// Element nesting allowed in one card, unless QRX_XML_MAX_DEPTH (read at
// each parse) says otherwise. The library's parse time grows with the square
// of the depth (200,000 levels take minutes), so deeper cards are refused.
constexpr size_t kMaxElementDepth = 5000;
constexpr const char kMaxDepthVariable[] = "QRX_XML_MAX_DEPTH";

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
  // For a DTD card without a DOCTYPE of its own: the card's bytes before its
  // root element followed by a DOCTYPE declaration that names the root and
  // the card's DTD (its location as the parse finds it), in a malloc'd
  // buffer the caller frees (its length in *length; a NUL follows). The
  // engine's read position is left at the root element, so that reading on
  // completes the card. Null (and the read position unchanged) when the card
  // names no DTD, declares its own DOCTYPE or has no root element; throws
  // QrixXMLException -2 when out of memory. The parse itself supplies the
  // declaration on its own and never calls this.
  static char* getDTDLocation(EXITPARAM* record, uint32_t* length);
};

}  // namespace xmlcard
