// The result tables of the layer (status texts by code).
#include "result_messages.h"

namespace xmlcard {

namespace {
// The order is fixed: code -1 picks the first text and -12 the last, so a new text also needs the
// range test in errorMessage widened.
const char* const kErrorMessages[12] = {
    "XMLParser: Input XML data is invalid.",
    "XMLParser: Error allocating memory.",
    "XMLParser: Invalid input parameters.",
    "XMLParser: Error initializing VELDRA library.",
    "XMLParser: Error instantiating SAX2Parser.",
    "XMLParser: Error instantiating MemBufInputSource.",
    "XMLParser: DTD metadata location not in 'root_element DTD_URI' format.",
    "XMLParser: Unexpected parser error.",
    "XMLParser: Could not find type to assign XML data.",
    "XMLParser: Could not find type to assign attribute XML data.",
    "XMLParser: Url of the DTD against which the input instance is validated, is Malformed",
    "XMLParser: User Aborted the execution",
};
}  // namespace

// A namespace-level const is local to its file by default; the extern declaration in the header
// makes these two visible elsewhere.
const char* const kWarningMessage = "XMLParser: XML data is valid but warning(s) occurred.";
const char* const kSuccessMessage = "XMLParser: XML data is valid.";

const char* errorMessage(int code) {
  // Checked before indexing: -12 gives index 11, while 0 gives null.
  if (code > -1 || code < -12) return nullptr;
  return kErrorMessages[-code - 1];
}

const char* kindWord(int kind) {
  switch (kind) {
    case 0: return "Fatal error";
    case 1: return "Error";
    // Values other than 0 and 1 end here too.
    default: return "Warning";
  }
}

}  // namespace xmlcard
