// Writing audit text through a run's I/O table: positions, seeks, the
// outcome rule that decides whether a section is written, and XML escaping.
#ifndef QRX_RUNTIME_COMMANDRUN_AUDITOUT_H
#define QRX_RUNTIME_COMMANDRUN_AUDITOUT_H

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/cardio/maprun_records.h"
#include "tavrio.h"

namespace commandrun {

enum class Outcome { kValid, kWarning, kError };

// Valid: success with adjusted code 0; warning: success otherwise; error.
Outcome Classify(int code, uint32_t failMask);
// Level 1 always, 2 on error, 3 on warning or error, else never.
bool SectionOn(int level, Outcome o);

// &, <, >, " and ' as entities.
std::string XmlEscape(std::string_view text);
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

class AuditOut {
 public:
  explicit AuditOut(TavrIO* io);
  bool ok() const { return ok_; }
  MAPSTORUN* map() const { return m_; }
  TavrIOState* state() const { return st_; }
  TavrIO* io() const { return io_; }
  int32_t handle() const { return m_->hAuditFile; }

  void Write(std::string_view text);
  int64_t Pos();
  int64_t End();
  void SeekTo(int64_t pos);

 private:
  TavrIO* io_;
  TavrIOState* st_ = nullptr;
  MAPSTORUN* m_ = nullptr;
  bool ok_ = false;
};

}  // namespace commandrun

#endif  // QRX_RUNTIME_COMMANDRUN_AUDITOUT_H
