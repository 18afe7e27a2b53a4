// Text fields of the server's own line records (placement journals, aside
// bookings, append undo records): a field may hold any byte, so a line feed
// and the escape character itself are written escaped, and one record line
// stays one line.
#pragma once

#include <string>

namespace sysio {

// `text` with '\' written as "\\" and a line feed as "\n".
std::string EscapeRecordField(const std::string& text);

// The field as it was before EscapeRecordField.
std::string UnescapeRecordField(const std::string& text);

}  // namespace sysio
