// Where the file adapter's journal and log lines go, and how a line is
// written: "<what> key=value ...", escaped so a line never breaks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qrx::t4file {

class Line {
 public:
  explicit Line(const char* what) : text_(what) {}
  Line& Num(const char* key, int64_t value);
  Line& Text(const char* key, const char* value);
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

// Settings kept between calls. Every member is read and written under the
// library's lock (Writer::Lock).
struct Settings {
  std::string journalDir;
  std::string logPath;
  std::string runMarker;
};

// Appends the lines of one call: to the journal (QRX_T4FILE_JOURNAL, else
// <journal dir>/t4file.journal) and, with the run marker in front, to the
// log file when one is set. REQUIRES the library lock held.
void WriteLines(const Settings& s, const std::vector<Line>& lines);

}  // namespace qrx::t4file
