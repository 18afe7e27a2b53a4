// QRX_RM_FAIL: how many of the first pending and run bookings fail.
#include "rm_envfail.h"

#include <cstdlib>
#include <cstring>

namespace qrx::rm {

namespace {

// Splits a comma-separated switch text into items and turns each usable one into a booking call
// name and a capped count, dropping the others singly so that one bad item does not spoil the
// rest.
constexpr int kMaxCount = 1000000;

const char* CallFor(const std::string& key) {
  if (key == "pending") return "RMAddPendingEntry";
  if (key == "run") return "RMAddRunEntry";
  return nullptr;
}

// One "<key>:<n>" item; false when it is not usable.
bool ParseItem(const std::string& item, std::string& call, int& count) {
  size_t colon = item.find(':');
  if (colon == std::string::npos || colon + 1 >= item.size()) return false;
  const char* name = CallFor(item.substr(0, colon));
  if (name == nullptr) return false;
  const std::string digits = item.substr(colon + 1);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
  long n = std::strtol(digits.c_str(), nullptr, 10);
  // Eight digits or more take the cap by length alone, whatever strtol returned for them; 2000000
  // has seven and is cut by the comparison.
  if (digits.size() > 7 || n > kMaxCount) n = kMaxCount;
  call = name;
  count = static_cast<int>(n);
  return true;
}

}  // namespace

std::map<std::string, int> ParseFailSwitch(const char* text) {
  std::map<std::string, int> out;
  if (text == nullptr) return out;
  std::string s(text);
  size_t at = 0;
  while (at <= s.size()) {
    size_t comma = s.find(',', at);
    if (comma == std::string::npos) comma = s.size();
    std::string call;
    int count = 0;
    // A later item for the same key replaces the earlier one: "run:2,run:5" leaves 5.
    if (ParseItem(s.substr(at, comma - at), call, count)) out[call] = count;
    at = comma + 1;
  }
  return out;
}

}  // namespace qrx::rm
