// Audit output helpers (see auditout.h).
#include "runtime/commandrun/auditout.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/secrets.h"
#include "runtime/cardio/statuscodes.h"

namespace commandrun {

Outcome Classify(int code, uint32_t failMask) {
  int16_t shown = 0;
  if (!IsSuccess(&shown, failMask, static_cast<int16_t>(code))) return Outcome::kError;
  return shown == 0 ? Outcome::kValid : Outcome::kWarning;
}

bool SectionOn(int level, Outcome o) {
  return level == 1 || (o == Outcome::kWarning && level == 3) ||
         (o == Outcome::kError && (level == 2 || level == 3));
}

std::string XmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  va_end(ap);
  return out;
}

AuditOut::AuditOut(TavrIO* io) : io_(io) {
  if (io_ == nullptr || io_->lpState == nullptr) return;
  st_ = io_->lpState;
  m_ = st_->lpMapsToRun;
  ok_ = m_ != nullptr && m_->hAuditFile > 0;
}

namespace {

// The text with its secrets masked, keeping its length. A command nested in
// quotes (a RUN's card override "-ID1 '-PASSWORD x'", escaped or not) is
// masked too: the quotes are read as blanks for a second look, and what
// that look masks is masked in the text.
std::string MaskEveryCommand(std::string_view raw) {
  std::string masked = base::MaskSecretsKeepingLength(raw);
  std::string blind(raw);
  for (const char* entity : {"&apos;", "&quot;"})
    for (size_t at = blind.find(entity); at != std::string::npos; at = blind.find(entity, at))
      blind.replace(at, std::strlen(entity), std::strlen(entity), ' ');
  for (char& c : blind)
    if (c == '\'' || c == '"') c = ' ';
  const std::string seen = base::MaskSecretsKeepingLength(blind);
  for (size_t i = 0; i < masked.size() && i < seen.size(); ++i)
    if (seen[i] == '*' && blind[i] != '*') masked[i] = '*';
  return masked;
}

}  // namespace

void AuditOut::Write(std::string_view raw) {
  // Every text the audit writer adds may carry a card's command (a RUN
  // sub-map's overrides in its command line): secrets are masked here, for
  // every section, keeping the length that positions were taken with.
  const std::string masked = MaskEveryCommand(raw);
  std::string_view text = masked;
  // The I/O layer takes 32-bit lengths: write long texts in pieces.
  while (!text.empty()) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(text.size(), 1u << 30));
    if (io_->pfnWrite(st_, handle(), text.data(), n) <= 0) return;
    text.remove_prefix(n);
  }
}

int64_t AuditOut::Pos() { return io_->pfnSeek(st_, handle(), 0, SEEK_CUR); }

int64_t AuditOut::End() {
  int64_t here = Pos();
  int64_t end = io_->pfnSeek(st_, handle(), 0, SEEK_END);
  if (here >= 0) SeekTo(here);
  return end;
}

void AuditOut::SeekTo(int64_t pos) {
  if (pos >= 0) io_->pfnSeek(st_, handle(), static_cast<uint32_t>(pos), SEEK_SET);
}

}  // namespace commandrun
