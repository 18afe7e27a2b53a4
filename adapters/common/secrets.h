// Masking of secrets in command texts before they reach a trace or the debug
// log: the value after -pass, -p and -secret, and the content of the XML-form
// elements pass, p and secret, becomes asterisks.
#pragma once

#include <string>

std::string MaskSecrets(const char* text);
