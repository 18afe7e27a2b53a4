// Journal and log lines of the file adapter (see journal_writer.h).
#include "journal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sysio/logopen.h"

namespace qrx::t4file {
namespace {

// Appends text with one write, so that lines of several processes sharing
// the file never interleave. Links are not followed: the path comes from
// settings, and a planted link must not redirect the writes.
// The log and the journal (a setting of the server, and a folder a setting
// names) go through the one opener of logs, which never writes a file the
// server reads or keeps, nor another live log.
void Append(const std::string& path, const std::string& text, bool isLog) {
  if (path.empty() || text.empty()) return;
  sysio::LogRequest req;
  req.kind = isLog ? "file adapter log" : "file adapter journal";
  req.how = sysio::ForAppending(0600);
  const sysio::Opened o = sysio::OpenLog(path, req);
  if (!o.ok()) return;
  const int fd = o.fd;
  ssize_t n = ::write(fd, text.data(), text.size());
  (void)n;
  (void)::close(fd);
}

std::string JournalPath(const Settings& s) {
  const char* env = std::getenv("QRX_T4FILE_JOURNAL");
  if (env != nullptr && *env != '\0') return env;
  if (s.journalDir.empty()) return "";
  return s.journalDir + "/t4file.journal";
}

}  // namespace

Line& Line::Num(const char* key, int64_t value) {
  text_ += ' ';
  text_ += key;
  text_ += '=';
  // snprintf rather than std::to_string: the latter brings a unique-binding
  // symbol of the C++ library into the export table.
  char digits[24];
  std::snprintf(digits, sizeof digits, "%lld", static_cast<long long>(value));
  text_ += digits;
  return *this;
}

Line& Line::Text(const char* key, const char* value) {
  text_ += ' ';
  text_ += key;
  text_ += '=';
  if (value == nullptr) {
    text_ += '-';
    return *this;
  }
  for (const char* p = value; *p; ++p) {
    switch (*p) {
      case '\\': text_ += "\\\\"; break;
      case '\n': text_ += "\\n"; break;
      case ' ': text_ += "\\s"; break;
      default: text_ += *p;
    }
  }
  return *this;
}

void WriteLines(const Settings& s, const std::vector<Line>& lines) {
  std::string journal, log;
  for (const Line& l : lines) {
    journal += l.str() + '\n';
    log += s.runMarker + ' ' + l.str() + '\n';
  }
  Append(JournalPath(s), journal, false);
  Append(s.logPath, log, true);
}

}  // namespace qrx::t4file
