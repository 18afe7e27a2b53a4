// Call journal lines: "<call> key=value ...", texts masked and escaped so a
// line never shows a card's password, never breaks and its values never
// contain a space.
#include "journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "base/secrets.h"
#include "sysio/opener.h"

namespace qrx::rm {

JournalLine::JournalLine(const char* call) {
  const char* path = std::getenv("QRX_RM_JOURNAL");
  if (path == nullptr || *path == '\0') return;
  path_ = path;
  line_ = call;
}

JournalLine& JournalLine::Num(const char* key, int64_t value) {
  if (path_.empty()) return *this;
  line_ += ' ';
  line_ += key;
  line_ += '=';
  line_ += std::to_string(value);
  return *this;
}

JournalLine& JournalLine::Text(const char* key, const char* value) {
  if (path_.empty()) return *this;
  line_ += ' ';
  line_ += key;
  line_ += '=';
  if (value == nullptr) {
    line_ += '-';
    return *this;
  }
  // A value may be a card's command: its passwords are masked before the
  // blanks that tell its words apart are escaped.
  const std::string masked = base::MaskSecretsKeepingLength(value);
  for (const char* p = masked.c_str(); *p; ++p) {
    switch (*p) {
      case '\\': line_ += "\\\\"; break;
      case '\n': line_ += "\\n"; break;
      case ' ': line_ += "\\s"; break;
      default: line_ += *p;
    }
  }
  return *this;
}

void JournalLine::Write() const {
  if (path_.empty()) return;
  // The journal's name is a setting: no link, pipe or foreign file.
  const sysio::Opened o = sysio::OpenFile(path_, sysio::ForAppending(0600));
  if (!o.ok()) return;
  const int fd = o.fd;
  std::string out = line_ + '\n';
  // O_APPEND makes the single write land whole at the end, even when several
  // processes share the journal.
  ssize_t n = ::write(fd, out.data(), out.size());
  (void)n;
  (void)::close(fd);
}

}  // namespace qrx::rm
