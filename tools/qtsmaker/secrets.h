// Hides secrets inside connection texts before they are shown to the user.
#pragma once

#include <string>

// Returns text with the password of a "scheme://user:password@host" URI and
// the value of any "password=" setting replaced by "****".
std::string MaskSecrets(const std::string& text);

// Returns a database's message with the password used for the connection
// replaced by "****" wherever it stands as a word of its own (not inside a
// longer word), then MaskSecrets applied: a
// database may quote what it was handed (a password given where a user
// name was expected, for one) and such text is shown to the user.
std::string MaskDatabaseMessage(const std::string& text, const std::string& password);
