// Maps a declared SQL type text to the type fields of a Column_Def; the one
// mapping both engines share (the table is in include/platform/dbutil.h).
#pragma once

#include <string>

#include "platform/dbutil.h"
#include "platform/dbutil/backend.h"

namespace dbu {

// Fills class, length, display size, precision, scale, card type, sized flag
// and sized-item mark of def from decl. timeFraction is the fraction used
// for a TIME or TIMESTAMP declared without a precision.
void ApplyDeclaredType(const std::string& decl, int optionWord, int timeFraction,
                       Column_Def* def);

// The fields of a SQLite row id: the 64-bit integer the database prints,
// whatever the declaration's name says (INTEGER alone is 10 digits).
void ApplyRowIdType(int optionWord, Column_Def* def);

// The same fields from PostgreSQL's own type facts (category, name, type
// modifier): SQLite's declared-type rule does not hold there (a name
// containing "INT" such as interval or point is no integer). The table is in
// include/platform/dbutil.h.
void ApplyPostgresType(const PgType& type, int optionWord, Column_Def* def);

}  // namespace dbu
