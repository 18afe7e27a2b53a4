// The in-memory copy of one opened string bundle: every text of the bundle,
// already in UTF-8, keyed by its resource key. Reading the whole bundle at
// open time keeps look-ups free of ICU state, so any number of threads may
// read one table at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qrx::icu {

class StringTable {
 public:
  // Loads the texts of `dir` (a folder ending in '/' with root.res and
  // optional <locale>.res files). Locale "" reads the root texts only; any
  // other locale overlays its own files, most general first (de, then de_AT).
  // Returns 0 or one of the positive QRX_ICU_ERR_* values.
  int Load(const std::string& dir, std::string_view locale);

  // The text of `key`, or nullptr when the bundle has none.
  const std::string* Find(std::string_view key) const;

  std::size_t size() const { return texts_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const {
      return std::hash<std::string_view>{}(s);
    }
  };
  int LoadOne(const std::string& dir, const std::string& name, bool required);

  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> texts_;
};

}  // namespace qrx::icu
