// The engine's optional call journal: one line per callback the engine
// makes, so tests of the runtime can check the order of calls. Off unless a
// test switches it on (coreapi_test.h) or QRX_ENGINE_JOURNAL names a file.
#pragma once

#include <string>
#include <string_view>

namespace qrx::coreapi {

// True when lines are being recorded; cheap enough to ask before every call.
bool JournalOn();

// Appends one line (a newline is added). Safe from any thread.
void JournalWrite(const std::string& line);

// Quotes a text for a journal field.
std::string JournalQuote(std::string_view text);

// Switches the journal to path (nullptr: off). False when it cannot open.
bool JournalEnable(const char* path);

}  // namespace qrx::coreapi
