// The text of a C or C++ source as the compiler reads it once lines are
// joined and comments are gone, for the guard tests that read the product's
// sources (the layer scans, the named-codes scan, the direct-call scan).
// The compiler first joins a line that ends in a backslash to the next, then
// takes each comment for one space; a scan that strips comments without
// joining first reads "*\<newline>/" as still inside a comment, where the
// compiler has closed it.
#pragma once

#include <string>
#include <vector>

namespace qrx::test {

// What becomes of string and character literals.
enum class Literals {
  kKeep,   // as written (an #include "name" stays readable)
  kEmpty,  // "" and ' ' (the literal's place is kept, its contents go)
  kSpace,  // one space each
};

// The text with continued lines joined and comments replaced by a space.
// Lines keep their numbers: the line breaks taken out by a join or inside a
// block comment are put back after the end of the joined line, so that line
// n of the result starts where line n of the source did. A literal left
// open ends with its line; a quote between digits (1'000) is a separator.
// The contents of string literals go to *strings when it is given.
std::string CodeText(const std::string& text, Literals literals, std::vector<std::string>* strings = nullptr);

}  // namespace qrx::test
