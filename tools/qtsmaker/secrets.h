// Hides secrets inside the database messages shown to the user.
#pragma once

#include <string>

// Returns a database's message with the password used for the connection
// replaced by "****" wherever it stands as a word of its own (not inside a
// longer word), then base::MaskSecrets applied: a database may quote what it
// was handed (a password given where a user name was expected, for one) and
// such text is shown to the user.
std::string MaskDatabaseMessage(const std::string& text, const std::string& password);
