// The card listing of -L, the no-op of -E and the help topics of -? (see
// cmdmode.h). Every text is a resource text; the help topics name ranges of
// the "UCSHelp<n>" keys.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/coreapi.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/hostapi/cmdmode.h"
#include "runtime/cardio/statuscodes.h"

// Turns resource texts into console output: Resource looks a text up, Format fills it in and Print
// sends it out. ListCardInfo reads a map's card records through a short-lived I/O table and prints
// one row per card under the headings. DoExtendedHelpUsage turns an option letter into a topic
// number, and DoHelp prints that topic's lines and then sets bUsage, which stays set afterwards.
int bUsage = 0;

namespace {

// {first line number, line count} per topic; topic 10 has no lines.
struct HelpTopic {
  int first, count;
};
// Topic 1, {38, 19}, covers UCSHelp38 to UCSHelp56, and topic 2 goes on at 57. A change to one
// count therefore moves the start of the topics behind it.
constexpr HelpTopic tavrhelp[16] = {
    {0, 38},   {38, 19},  {57, 7},   {64, 27},  {91, 13},  {104, 60}, {164, 7},  {171, 57},
    {228, 13}, {241, 7},  {0, 0},    {254, 18}, {272, 12}, {284, 10}, {294, 12}, {306, 14}};

std::string Resource(const char* key) {
  char buf[2000] = "";
  GetStringFromResource(nullptr, key, buf, sizeof buf);
  return buf;
}

// A resource text used as a format with the given arguments.
template <typename... Args>
std::string Format(const char* key, Args... args) {
  char buf[2400];
  std::snprintf(buf, sizeof buf, Resource(key).c_str(), args...);
  return buf;
}

void Print(const std::string& s) { tavr_printf(s.c_str()); }

char KindLetter(uint16_t type) {
  if (type == ADAPTER_DATABASE) return 'D';
  if (type == ADAPTER_APPLICATION) return 'A';
  return 'F';
}

}  // namespace

extern "C" int EditCards(MAPSTORUN*) { return 1; }

extern "C" int ListCardInfo(MAPSTORUN* m) {
  TavrIO* io = InitTavrIO();
  if (io == nullptr) {
    TAVR_DEBUG(0, "Error - ListCardInfo(); Unable To Get Memory For 'pmio'", "");
    return 0;
  }
  io->lpState->lpRequest = m->lpRunRequest;
  uint16_t count = 0;
  int16_t error = 0;
  CARDINFO* cards = GetCardInfo(m->szMapPath, &count, io, nullptr, &error);
  // The card array does not go with the table: it is read below and released by its own free at
  // the end.
  FreeTavrIO(&io);
  if (cards == nullptr) {
    TAVR_DEBUG(0, "Unable To Get Card Info; map name: ", m->szMapPath);
    char msg[256] = "";
    GetMessage(108, msg);
    Print(std::string(msg) + "\n");
    return 0;
  }
  // The inputs are counted first because output rows subtract them: with 2 inputs, an output whose
  // wCardNumber is 3 is listed as 1, while an input keeps its number.
  int inputs = 0;
  for (uint16_t i = 0; i < count; ++i)
    if (cards[i].byCardFlags & CARD_FLAG_INPUT) ++inputs;
  Print(Format("ListCardInformation", m->szMapPath));
  Print(Format("ListColumn", "\n", "\n"));
  Print(Format("ListTHeader", "\n"));
  Print("              ----                 - ----\n");
  std::string in = Resource("ListInput"), out = Resource("ListOutput");
  for (uint16_t i = 0; i < count; ++i) {
    const CARDINFO& c = cards[i];
    bool input = (c.byCardFlags & CARD_FLAG_INPUT) != 0;
    char line[2300];
    std::snprintf(line, sizeof line, "%6s # %3d  %-20s %c %s%s", input ? in.c_str() : out.c_str(),
                  input ? int(c.wCardNumber) : int(c.wCardNumber) - inputs, c.szCardName,
                  KindLetter(c.wAdapterType), c.szResource, "\n");
    Print(line);
  }
  Print("\n");
  std::free(cards);
  return 1;
}

extern "C" void DoHelp(int topic) {
  if (topic < 0 || topic >= 16) return;
  const HelpTopic& t = tavrhelp[topic];
  for (int n = t.first; n < t.first + t.count; ++n) {
    std::string key = "UCSHelp" + std::to_string(n);
    Print(Resource(key.c_str()) + "\n");
  }
  // Topic 10 sets this too although it prints nothing; a topic outside 0 to 15 has already
  // returned.
  bUsage = 1;
}

extern "C" int DoExtendedHelpUsage(const char* option) {
  if (option == nullptr || option[0] == '\0') return 0;
  // One leading backslash is skipped, so "\a" and "A" both select topic 1, and whatever follows
  // the letter is ignored. A lone backslash leaves the terminating zero, which matches no case and
  // gives 0.
  char letter = option[0] == '\\' ? option[1] : option[0];
  int topic = -1;
  // The cast keeps toupper defined for characters whose char value is negative.
  switch (std::toupper(static_cast<unsigned char>(letter))) {
    case '@': topic = 14; break;
    case 'A': topic = 1; break;
    case 'E': topic = 3; break;
    case 'G': topic = 4; break;
    case 'I': topic = 5; break;
    case 'L': topic = 6; break;
    case 'O': topic = 7; break;
    case 'P': topic = 8; break;
    case 'R': topic = 9; break;
    case 'T': topic = 11; break;
    case 'V': topic = 13; break;
    case 'W': topic = 12; break;
    case 'Y': topic = 15; break;
    default: return 0;
  }
  DoHelp(topic);
  return 1;
}
