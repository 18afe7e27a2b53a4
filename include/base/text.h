// Text helpers for names, keywords and lines of setting files: trimming,
// unquoting and upper-casing. One signature each, for every layer: texts come in as
// string_view; a trimmed text is a view into its input (the caller keeps the
// input alive while it uses the view), an upper-cased text is a new string.
// Upper-casing is ASCII only and ignores the locale, so that a keyword or a
// name compares alike in every process whatever locale it runs in.
//
// Threads: every call is safe from any thread; nothing is shared.
#pragma once

#include <string>
#include <string_view>

namespace base {

// Blanks within a line and the line ends (a CRLF file read line by line):
// what the setting, map and declaration files of the product trim.
inline constexpr std::string_view kLineBlanks = " \t\r\n";
// The characters isspace() takes for blanks in the C locale.
inline constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
// Blanks within a line only.
inline constexpr std::string_view kSpaceTab = " \t";

// `text` without the characters of `blanks` at either end.
std::string_view Trim(std::string_view text, std::string_view blanks = kLineBlanks);

// A setting's value written in double quotes ("/a b/c.log") without them,
// as a shell would take it; any other text as it is. Only one pair that
// encloses the whole text goes: a quote inside stays part of the value.
std::string_view Unquoted(std::string_view text);

// 'a'..'z' as 'A'..'Z'; every other character as it is.
char Upper(char c);
// `text` with Upper applied to each character.
std::string Upper(std::string_view text);

}  // namespace base
