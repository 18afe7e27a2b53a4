// Reading answers from standard input, with echo switched off for secrets
// when the input is a terminal.
#pragma once

#include <string>

// Reads one line (without its line end) into answer. False at end of input.
// With hidden set and a terminal on standard input, the typed text is not
// echoed; echo comes back even when a signal ends the program mid-read.
bool ReadAnswer(std::string& answer, bool hidden);
