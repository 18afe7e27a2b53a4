// Header text outside US-ASCII for an outbound message: SMTP here speaks
// plain HELO with no SMTPUTF8, so display names and subjects that hold
// 8-bit bytes go out as encoded words (RFC 2047, UTF-8 in Base64), each at
// most 75 characters and folded onto lines of their own.
#pragma once

#include <string>

// Whether the text holds a byte outside US-ASCII.
bool HasEightBit(const std::string& text);
// Whether the text is well-formed UTF-8 (US-ASCII included).
bool IsUtf8(const std::string& text);
// The text as encoded words ("=?utf-8?B?...?="), split between characters
// and joined by a fold (line feed and blank), so that no word exceeds 75
// characters. Bytes that are no UTF-8 are declared as unknown-8bit.
std::string EncodedWords(const std::string& text);
