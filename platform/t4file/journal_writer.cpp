// Journal and log lines of the file adapter (see journal_writer.h).
#include "journal_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "sysio/logopen.h"

namespace qrx::t4file {
namespace {

// The words a line of this library begins with (after the run marker in
// the log).
constexpr const char* kLineWords[] = {"SetJournalDir", "SetT4FileExtras", "JournalInput",
                                      "JournalOutput", "JournalFileTrigger", "FileDelete"};

bool BeginsWithLineWord(const std::string& text) {
  for (const char* word : kLineWords) {
    const std::string w = std::string(word) + ' ';
    if (text.compare(0, w.size(), w) == 0) return true;
  }
  return false;
}

// An earlier journal or log of this library: its first line is one of its
// lines (in the log, after the run marker, which holds no blank). Appending
// to anything else (an operator's file, a map, another run's output) would
// spoil it, so it is refused as the one opener of logs refuses it.
bool LooksLikeOurLines(int fd) {
  const auto first = sysio::LogHead(fd, 159);
  if (!first || first->empty()) return first.has_value();
  const std::string line = first->substr(0, first->find('\n'));
  if (BeginsWithLineWord(line)) return true;
  const size_t blank = line.find(' ');
  return blank != std::string::npos && BeginsWithLineWord(line.substr(blank + 1));
}

// A refused log or journal is said on standard error, once per refusal
// (every call would try it again). REQUIRES the library lock held.
void SayRefused(const std::string& error, bool isLog) {
  // A plain array: a standard container's template code would be exported
  // from the library beside its four entries.
  static std::string said[64];
  static size_t count = 0;
  for (size_t i = 0; i < count; ++i)
    if (said[i] == error) return;
  if (count == sizeof said / sizeof said[0]) return;
  said[count++] = error;
  (void)std::fprintf(stderr, "%s %s\n", isLog ? "file adapter log" : "file adapter journal", error.c_str());
}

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
  req.looksLike = LooksLikeOurLines;
  // An appended log may be discarded into the null device, where it stands.
  req.how.nullDevice = true;
  const sysio::Opened o = sysio::OpenLog(path, req);
  if (!o.ok()) {
    SayRefused(o.error, isLog);
    return;
  }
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
