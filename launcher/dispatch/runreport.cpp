// The report log's block on a run that ended with errors or warnings: the
// watch, the map, the run time, the return code and why, each card and the
// audit file. Written when that kind (E or W) is on.
#include "launcher/dispatch/runreport.h"

#include <cstring>
#include <string>

#include "launcher/config/qslfile.h"
#include "launcher/core/globals.h"
#include "launcher/core/triggertable.h"
#include "launcher/dispatch/runinfo.h"
#include "launcher/dispatch/threadparam.h"
#include "launcher/record/reportformat.h"
#include "launcher/record/reportlog.h"
#include "runtime/foundation/sysreason.h"

using namespace record;
using qrx::launcher::CaptureInstanceCards;
using qrx::launcher::GetRunInfo;
using qrx::launcher::RunInfo;
using qrx::launcher::ShownCardName;

std::string WatchShown(uint32_t watch) {
  const EVENT_TRIGGER& e = (*se.lpWatches)[watch];
  return "watch " + std::to_string(watch + 1) + " (" + std::string(e.szMapName, strnlen(e.szMapName, sizeof e.szMapName)) +
         ")";
}

namespace {

// The card that failed the run, named as the block's card lines name it
// (inputs and outputs numbered apart), and its text.
ReportBlock ReasonLine(const RunInfo& info, const std::string& system) {
  size_t index = static_cast<size_t>(info.failedCard - 1);
  long number = info.failedCard;
  bool input = true;
  if (index < info.cards.size()) {
    input = (info.cards[index].byCardFlags & 1) != 0;
    number = 0;
    for (size_t i = 0; i <= index; ++i)
      if (((info.cards[i].byCardFlags & 1) != 0) == input) ++number;
  }
  std::string card = BundleText(input ? "LnchLogWarningInput" : "LnchLogWarningOutput") + " " + std::to_string(number);
  // The system's reason is added where the card's text does not give it.
  std::string text = info.failure;
  const size_t colon = system.rfind(": ");
  const std::string why = colon == std::string::npos ? system : system.substr(colon + 2);
  if (!system.empty() && text.find(why) == std::string::npos) text += " (" + system + ")";
  return Line("LnchLogMapReason", 1, {card, text});
}

ReportSource RunSource(uint32_t watch, const std::string& kind, const std::string& what) {
  ReportSource source;
  source.watch = watch;
  source.kind = kind;
  source.what = what;
  source.others = "blocks and lines of runs of " + WatchShown(watch) + " of kinds not counted apart";
  return source;
}

}  // namespace


void LLogWatchNote(uint32_t watch, const std::string& kind, const std::string& what, const std::string& text) {
  if (LLogPath()[0] == '\0') return;
  if (watch >= se.dwCount) {
    LLogNote(text.c_str());
    return;
  }
  WriteRunBlock(ReportBlock::Inserted(text) + "\n", RunSource(watch, kind, what + " of " + WatchShown(watch)));
}

void LLogRunNote(const THREADPARAM* tp, const std::string& kind, const std::string& what, const std::string& text) {
  if (tp == nullptr) {
    LLogNote(text.c_str());
    return;
  }
  LLogWatchNote(tp->dwWatch, kind, what, text);
}

extern "C" int LLogWarningsAndErrors(THREADPARAM* tp, uint32_t elapsedMs, int errors, int status) {
  if (gnStopLauncher || tp == nullptr) return 0;
  if (!ReportKindOn(errors ? kReportErrors : kReportWarnings)) return 0;
  CaptureInstanceCards(tp);
  const RunInfo info = GetRunInfo(tp);
  const TIMETORUN& t = ttr[tp->dwWatch];
  const EVENT_TRIGGER& e = (*se.lpWatches)[tp->dwWatch];
  ReportBlock b = Line(errors ? "LnchLogMapError" : "LnchLogMapWarning", 2);
  b += Line("LnchLogSystem", 1, {t.szSystemName});
  b += Line("LnchLogComponent", 1, {std::string(e.szMapName, strnlen(e.szMapName, sizeof e.szMapName))});
  b += Line("LnchLogMapName", 1, {tp->lpszMapPath ? tp->lpszMapPath : e.szMapFile});
  b += Line("LnchLogMapStartTime", 1, {CtimeNow()});
  b += Line("LnchLogStartInstance", 1, {static_cast<long>(info.watchRun)});
  b += Line("LnchLogRunTime", 1, {LLogGetSeconds(elapsedMs)});
  auto code = static_cast<int16_t>(status);
  // The failing card's own line (below) carries the system's reason when the
  // card has a text; else it follows the return code.
  const std::string system = qrx::runtime::SystemReason();
  const std::string reason = info.failure.empty() ? system : std::string();
  if (reason.empty()) {
    b += Line("LnchLogMapReturn", 2, {static_cast<long>(code), ReturnText(code)});
  } else {
    b += Line("LnchLogMapReturn", 1, {static_cast<long>(code), ReturnText(code)});
    b += FormatText("\tSystem reason: %s\n\n", {reason});
  }
  if (info.cards.empty() || (info.cards.size() == 1 && info.cards[0].wCardNumber == 0xFFFF)) {
    b += Line("LnchLogMapNoSources", 2);
  } else {
    long outputs = 0;
    for (size_t i = 0; i < info.cards.size(); ++i) {
      const CARDINFO& c = info.cards[i];
      // An adapter card's command comes masked for its adapter; a file's
      // name is masked with the block.
      const std::string shown = ShownCardName(c);
      const ReportBlock name =
          c.wAdapterType == ADAPTER_FILE ? ReportBlock::Inserted(shown) : ReportBlock::Card(shown);
      if (c.byCardFlags & 1)
        b += Line("LnchLogMapInput", 1, {static_cast<long>(i + 1), TypeName(c.wAdapterType), name});
      else
        b += Line("LnchLogMapOutput", 1, {++outputs, TypeName(c.wAdapterType), name});
    }
  }
  // The map's own reason is the cause; a card's text follows it.
  if (!info.mapFailure.empty()) b += Line("LnchLogMapFailReason", 1, {info.mapFailure});
  if (!info.failure.empty()) b += ReasonLine(info, system);
  b += "\n";
  b += Line("LnchLogMapAudit", 2, {info.auditOn ? info.auditPath : NoneWord()});
  b += kReportSeparator;
  b += "\n\n";
  // One peer whose every message fails its run would add a block per
  // message: the watch's blocks of one kind pass the report log's budget.
  const std::string kind = std::string(errors ? "failed" : "warned") + " with return code " + std::to_string(code);
  const ReportSource source = RunSource(tp->dwWatch, kind, "blocks of runs of " + WatchShown(tp->dwWatch) + " that " + kind);
  WriteRunBlock(b, source);
  return 1;
}
