// File templates of trigger cards: splitting, matching, wildcard text.
#include "file_template.h"

namespace qrx::rm {

bool MatchMask(std::string_view mask, std::string_view name) {
  // Greedy walk with one back-track point (the last '*'): linear in practice
  // and never recursive, so a long name cannot exhaust the stack.
  size_t m = 0, n = 0;
  size_t starM = std::string_view::npos, starN = 0;
  while (n < name.size()) {
    if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++m;
      ++n;
    } else if (m < mask.size() && mask[m] == '*') {
      starM = m++;
      starN = n;
    } else if (starM != std::string_view::npos) {
      m = starM + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

std::optional<FileTemplate> FileTemplate::Parse(std::string_view text) {
  size_t slash = text.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? "." : text.substr(0, slash);
  std::string_view mask = slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (slash == 0) dir = "/";
  if (mask.empty() || dir.find_first_of("*?") != std::string_view::npos) {
    return std::nullopt;
  }
  FileTemplate t;
  t.directory_ = dir;
  t.mask_ = mask;
  return t;
}

std::optional<std::string> FileTemplate::WildcardText(std::string_view name) const {
  size_t first = mask_.find('*');
  if (first == std::string::npos) first = mask_.find('?');
  if (first == std::string::npos) return std::nullopt;
  size_t last = mask_.find_last_of("*?");
  size_t suffix = mask_.size() - last - 1;
  if (name.size() < first + suffix) return std::string();
  return std::string(name.substr(first, name.size() - first - suffix));
}

}  // namespace qrx::rm
