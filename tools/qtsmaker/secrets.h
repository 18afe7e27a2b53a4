// Hides secrets inside connection texts before they are shown to the user.
#pragma once

#include <string>

// Returns text with the password of a "scheme://user:password@host" URI and
// the value of any "password=" setting replaced by "****".
std::string MaskSecrets(const std::string& text);
