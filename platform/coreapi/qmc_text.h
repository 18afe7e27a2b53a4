// Small text helpers shared by the compiled-map parser: quoted values
// with escapes, and strict integer parsing (trimming is base/text.h's). Every helper reports a
// malformed value instead of guessing, so a damaged map is refused as a whole.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qrx::coreapi {

// Decodes a value: either a double-quoted text with the escapes \n \r \t \0
// \\ \" and \xHH, or the bare text as it stands. Nothing may follow the
// closing quote. Returns nullopt when the quoting or an escape is broken.
std::optional<std::string> DecodeValue(std::string_view value);

// Decodes a quoted text starting at value[pos] == '"'; on success pos is left
// just past the closing quote.
std::optional<std::string> DecodeQuoted(std::string_view value, size_t& pos);

// Parses a whole decimal integer within [lo, hi]; nullopt otherwise.
std::optional<int64_t> ParseInt(std::string_view s, int64_t lo, int64_t hi);

// Splits "key rest" at the first blank run.
void SplitKey(std::string_view line, std::string_view& key, std::string_view& rest);

}  // namespace qrx::coreapi
