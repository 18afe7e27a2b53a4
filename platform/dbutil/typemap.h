// Maps a declared SQL type text to the type fields of a Column_Def; the one
// mapping both engines share (the table is in include/platform/dbutil.h).
#pragma once

#include <string>

#include "platform/dbutil.h"

namespace dbu {

// Fills class, length, display size, precision, scale, card type, sized flag
// and sized-item mark of def from decl. timeFraction is the fraction used
// for a TIME or TIMESTAMP declared without a precision.
void ApplyDeclaredType(const std::string& decl, int optionWord, int timeFraction,
                       Column_Def* def);

}  // namespace dbu
