// Masking of secrets in command texts before they reach a trace, the debug
// log or the event server's logs: the value after -pass, -p, -secret, -pw,
// -pwd and -password, and the content of the XML-form elements pass, p and
// secret, becomes asterisks.
#pragma once

#include <string>

std::string MaskSecrets(const char* text);
