// Failures a test asks for through the environment, so that a whole process
// (not only a test linked with the controls) can be driven into them.
#pragma once

#include <map>
#include <string>

namespace qrx::rm {

// Parses "pending:<n>,run:<n>" (either part may be left out) into call
// names and counts. Unknown names, missing or non-numeric counts are
// ignored item by item; a count above 1000000 is cut to that.
std::map<std::string, int> ParseFailSwitch(const char* text);

}  // namespace qrx::rm
