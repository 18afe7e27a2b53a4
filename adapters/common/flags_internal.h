// Helpers shared by the option engine's source files.
#pragma once

#include <string>
#include <vector>

#include "flags.h"

bool FlagsArePseudonyms(const FlagDef& first, const FlagDef& second);
void FlagsStoreValue(FlagDef& e, int slot, const char* value, int len, bool append);
void FlagsClearValue(FlagDef& e, int slot);
int FlagsRebuild(char* text, int length, FlagDef* table, int flags);
// The options set, as DoFlagsGetHelper lists them.
std::vector<std::string> FlagsListSet(FlagDef* table, bool useAbbrev, int flags);
// Splits an option text in place (the XML form when `xml`), as MakeArgVBin
// and MakeArgVBin_XML do; values[i] (when not null) becomes 1 for an argument
// that is a value only: a quoted word, or an element's content.
int SplitOptionWords(char* text, int length, bool xml, char** argv, int* lengths, unsigned char* values,
                     int max);
