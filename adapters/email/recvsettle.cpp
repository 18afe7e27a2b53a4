// The warning text of a receive whose settlement left messages on the server.
#include "recvsettle.h"

namespace {

constexpr size_t kRoom = 99;  // an answer's text

std::string Numbers(const std::vector<int>& numbers) {
  std::string text;
  for (const int n : numbers) text += (text.empty() ? "" : ", ") + std::to_string(n);
  return text;
}

std::string RefusedText(const std::vector<int>& refused) {
  if (refused.size() == 1)
    return "Message " + std::to_string(refused.front()) +
           " not deleted: the server refused DELE; it may be received again";
  // The fixed words take 67 characters and leave 32 for the list: eight two-digit numbers (30 with
  // their commas) fit, nine (34) fall through to the count.
  std::string text = "Messages " + Numbers(refused) + " not deleted: the server refused DELE; they may come again";
  if (text.size() <= kRoom) return text;
  return std::to_string(refused.size()) + " messages not deleted (trace): the server refused DELE; they may come again";
}

std::string QuitText() {
  return "QUIT not confirmed: the messages taken may stay on the server and be received again";
}

}  // namespace

std::string SettlementWarning(const ReceiveSettlement& s) {
  if (s.Clean()) return "";
  // Not clean and no doubt about QUIT means `refused` holds at least one number, which RefusedText
  // relies on for a sensible sentence.
  if (!s.quitUnconfirmed) return RefusedText(s.refused);
  if (s.refused.empty()) return QuitText();
  const std::string both = RefusedText(s.refused) + "; " + QuitText();
  return both.size() <= kRoom ? both : QuitText();
}
