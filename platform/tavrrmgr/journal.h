// The call journal: one line per resource-manager call, appended to the file
// named by QRX_RM_JOURNAL, so that tests running the event server as a
// separate process can see which calls reached the resource manager, in order.
#pragma once

#include <cstdint>
#include <string>

namespace qrx::rm {

class JournalLine {
 public:
  explicit JournalLine(const char* call);
  JournalLine& Num(const char* key, int64_t value);
  JournalLine& Text(const char* key, const char* value);
  // Appends the line when the journal is switched on; one write per line.
  void Write() const;

 private:
  std::string path_;  // empty: the journal is off and nothing is formatted
  std::string line_;
};

}  // namespace qrx::rm
