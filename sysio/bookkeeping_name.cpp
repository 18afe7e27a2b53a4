// The names kept for the server's bookkeeping (see bookkeeping_name.h).
#include "sysio/bookkeeping_name.h"

#include <array>

namespace sysio {
namespace {

// Every bookkeeping name outside the private journal folder begins so.
constexpr std::array<std::string_view, 3> kKeptPrefixes = {".qrx", ".tavr", ".launcher"};

bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// "run", then digits and underscores, then ".place": a placement journal
// ("run_<process and time>_<number>.place").
bool IsJournalShape(std::string_view leaf) {
  constexpr std::string_view kEnd = ".place";
  if (leaf.size() <= 3 + kEnd.size() || leaf.substr(0, 3) != "run" || !EndsWith(leaf, kEnd)) return false;
  const std::string_view middle = leaf.substr(3, leaf.size() - 3 - kEnd.size());
  if (middle.empty()) return false;
  for (const char c : middle)
    if ((c < '0' || c > '9') && c != '_') return false;
  return true;
}

// "<digits>.<digits>.aside": the booking of an input moved aside.
bool IsBookingShape(std::string_view leaf) {
  constexpr std::string_view kEnd = ".aside";
  if (!EndsWith(leaf, kEnd)) return false;
  const std::string_view stem = leaf.substr(0, leaf.size() - kEnd.size());
  const size_t dot = stem.find('.');
  return dot != std::string_view::npos && AllDigits(stem.substr(0, dot)) && AllDigits(stem.substr(dot + 1));
}

}  // namespace

bool IsBookkeepingName(std::string_view leaf) {
  for (const std::string_view p : kKeptPrefixes)
    if (leaf.substr(0, p.size()) == p) return true;
  return IsJournalShape(leaf) || IsBookingShape(leaf);
}

}  // namespace sysio
