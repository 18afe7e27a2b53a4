// Builds and frees Column_Def lists, and makes the malloc'd texts the
// interface hands to callers.
#pragma once

#include <string>

#include "platform/dbutil.h"
#include "platform/dbutil/backend.h"

namespace dbu {

// A malloc'd copy of text (null when memory runs out).
char* HeapText(const std::string& text);

// Turns specs into a Column_Def list; null (with err set) when memory runs out
// or specs is empty.
Column_Def* MakeColumnList(const ColumnSpecs& specs, const char* dbms, int optionWord,
                           int timeFraction, std::string& err);

}  // namespace dbu
