// A trigger card's file template: the directory to watch and the name mask
// ('*' any run of characters, '?' one character, case counting) that a file
// in it must match, and the wildcard text an arriving name carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qrx::rm {

// True when the whole name matches the whole mask.
bool MatchMask(std::string_view mask, std::string_view name);

class FileTemplate {
 public:
  // Splits "dir/mask". nullopt for an empty text, a text ending in '/', or a
  // wildcard in the directory part (only the last element is watched).
  static std::optional<FileTemplate> Parse(std::string_view text);

  const std::string& directory() const { return directory_; }
  const std::string& mask() const { return mask_; }
  bool Matches(std::string_view name) const { return MatchMask(mask_, name); }
  // The part of a matching name that the wildcards stand for; nullopt when
  // the mask has no wildcard.
  std::optional<std::string> WildcardText(std::string_view name) const;

 private:
  std::string directory_;
  std::string mask_;
};

}  // namespace qrx::rm
