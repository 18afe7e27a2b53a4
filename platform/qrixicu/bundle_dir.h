// Finds the folder of a string bundle: $QRX_RES_DIR/<bundle>/ when the
// variable is set, else <folder of libqrixicu.so>/<bundle>/. Also checks the
// names that become part of that path, so a caller can never make the
// library read outside the bundle root.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qrx::icu {

// True for a name made only of letters, digits, '_', '-' and '.', not empty
// and not "." or "..": safe to use as one path component.
bool IsPlainName(std::string_view name);

// True for "" or a locale id made of letters, digits, '_' and '-'.
bool IsPlainLocale(std::string_view locale);

// The folder (ending in '/') that holds the bundle's .res files, or nothing
// when the root folder cannot be determined. `bundle` must be a plain name.
std::optional<std::string> BundleDir(std::string_view bundle);

}  // namespace qrx::icu
