// The resource manager journal's name, judged at start-up (see
// rmjournalname.h).
#include "launcher/lifecycle/rmjournalname.h"

#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <sstream>

#include "sysio/opener.h"

namespace qrx::launcher {
namespace {

std::string Plain(const std::string& path) {
  std::error_code ec;
  return std::filesystem::absolute(path, ec).lexically_normal().string();
}

// Whether `line` is a journal line: a call's name, then key=value words.
bool JournalLine(const std::string& line) {
  std::istringstream words(line);
  std::string word;
  if (!(words >> word) || !std::isalpha(static_cast<unsigned char>(word[0]))) return false;
  for (char c : word)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  while (words >> word)
    if (word.find('=') == std::string::npos || word[0] == '=') return false;
  return true;
}

// The file of `known` that `path` (standing as `st`, or not at all)
// reaches, as a reason, or "".
std::string KnownFileReached(const std::string& path, const struct stat* st,
                             const std::vector<std::pair<std::string, std::string>>& known) {
  const std::string plain = Plain(path);
  for (const auto& [file, what] : known) {
    if (file.empty()) continue;
    struct stat os {};
    const bool same = st != nullptr && stat(file.c_str(), &os) == 0 && os.st_dev == st->st_dev &&
                      os.st_ino == st->st_ino;
    if (same || Plain(file) == plain) return "it is the server's own " + what + " " + file;
  }
  return "";
}

}  // namespace

std::string RmJournalProblem(const std::string& path,
                             const std::vector<std::pair<std::string, std::string>>& known) {
  struct stat st {};
  const bool stands = stat(path.c_str(), &st) == 0;
  if (std::string own = KnownFileReached(path, stands ? &st : nullptr, known); !own.empty()) return own;
  if (!stands || !S_ISREG(st.st_mode) || st.st_size == 0) return "";
  // An earlier journal begins with a journal line; anything else is a file
  // of someone else's that the journal's lines would be added to.
  const sysio::FileText head = sysio::ReadWholeFile(path, 4096);
  if (!head.ok) return "";  // the journal's own opener refuses it with its reason
  const std::string first = head.text.substr(0, head.text.find('\n'));
  if (!JournalLine(first)) return "it holds something other than a resource manager journal";
  return "";
}

}  // namespace qrx::launcher
