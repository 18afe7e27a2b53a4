// Result texts of the layer: the status text written to szErrMsg for each
// result code, and the kind words of trace entries.
#pragma once

namespace xmlcard {

// Text of a failure code -1..-12; null for any other code.
const char* errorMessage(int code);
extern const char* const kWarningMessage;
extern const char* const kSuccessMessage;
// "Fatal error", "Error", "Warning" for kinds 0, 1, 2.
const char* kindWord(int kind);

}  // namespace xmlcard
