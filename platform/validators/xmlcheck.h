// The check both outside validator stand-ins apply: the card's data must be
// well-formed markup as far as tags go (every start tag closed by its own end
// tag, one root element); comments, processing instructions, declarations
// and CDATA sections are skipped. Not a full XML parser: attribute values and
// entities are not examined.
#pragma once

#include <string>

#include "exitparam.h"

namespace qrx::validators {

// Empty when the text passes, else a message naming the line.
std::string CheckMarkup(const std::string& text);

// Validates lpDataToApp (dwToLen bytes, up to its first NUL): nReturn 0, or
// -1 with the message in szErrMsg and a heap copy in lpDataFromApp.
void ValidateRecord(EXITPARAM* ep, const char* who);

}  // namespace qrx::validators
