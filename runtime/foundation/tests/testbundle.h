// Test helper: compiles a small string bundle with genrb so that a test
// controls exactly which texts and catalogue ids the runtime finds.
#pragma once

#include <map>
#include <string>

namespace qrx::test {

// Writes <root>/qrixres/root.res holding the given key/text pairs; the test
// points QRX_RES_DIR at root. Returns false when genrb fails.
bool MakeBundle(const std::string& root, const std::map<std::string, std::string>& texts);

}  // namespace qrx::test
