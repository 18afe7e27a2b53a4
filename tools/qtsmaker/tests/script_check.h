// Structural check of a type tree script: every line ends with CR LF and
// every sequence component names an item or group the script defines.
#pragma once

#include <string>
#include <vector>

namespace qtstest {

// Problems found; empty when the script is consistent.
std::vector<std::string> CheckScript(const std::string& script);

}  // namespace qtstest
