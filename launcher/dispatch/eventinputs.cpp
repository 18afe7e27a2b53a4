// Event inputs of a run (see eventinputs.h).
#include "launcher/core/shownname.h"
#include "launcher/dispatch/eventinputs.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "launcher/core/globals.h"
#include "launcher/record/reportlog.h"
#include "launcher/dispatch/threadparam.h"
#include "platform/tavrrmgr.h"
#include "runtime/foundation/msglog.h"
#include "runtime/foundation/sysreason.h"
#include "runtime/cardio/eventinput.h"
#include "runtime/foundation/msgids.h"
#include "sysio/own_files.h"

void BindEventInputs(const THREADPARAM* tp, MAPSTORUN* m) {
  if (tp == nullptr || tp->lpIO == nullptr || m == nullptr || m->lpCardRun == nullptr) return;
  for (uint16_t i = 0; i < tp->wInputs && i < m->optBlock.dwCardCount; ++i) {
    const THREADIO& io = tp->lpIO[i];
    if (io.bNeverArrived) {
      SetEventInputMissing(&m->lpCardRun[i]);
      continue;
    }
    if (!io.bRegistered || io.wType != ADAPTER_FILE) continue;
    uint64_t dev = 0, ino = 0;
    int32_t follows = 0;
    bool known = RMGetPendingFile(hrm, io.hPendingEntry, &dev, &ino, &follows) == 0;
    SetEventInput(&m->lpCardRun[i], follows, known ? 1 : 0, dev, ino);
  }
}

std::string UnremovedInputLine(const std::string& name, int error, const std::string& map, bool unrecorded) {
  const std::string fate = unrecorded ? "Input could not be removed after its run, and no record of the run could be "
                                        "kept; its outputs stand, and the next start runs it again unless it is "
                                        "removed first: "
                                      : "Input could not be removed after its run; its outputs stand, and the next "
                                        "start removes it unless it changes: ";
  return fate + name + ": " + std::strerror(error) + " (map " + map + ")";
}

namespace {

// Why the file at `name` is the server's own, or "": such a file was left
// by the card's removal on purpose (sysio/own_files.h), and stays.
std::string OwnFileReason(const std::string& name) {
  struct stat st {};
  if (lstat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  return sysio::OwnFileProblem(st, name);
}

// The line for a card's file its run was to delete and did not.
std::string UndeletedLine(const CardRunRecord& r, const std::string& name, const std::string& map, bool unrecorded) {
  if (const std::string own = OwnFileReason(name); !own.empty())
    return std::string(r.bInputSide ? "Input" : "Output") + " not deleted after its run, and never will be: " + name +
           ": " + own + " (map " + map + ")";
  if (!r.bInputSide)
    return "Output not deleted after its run: " + name + ": " + std::strerror(r.nConsumeError) + " (map " + map + ")";
  return UnremovedInputLine(name, r.nConsumeError, map, unrecorded);
}

}  // namespace

void ReportUnconsumedInputs(const THREADPARAM* tp, const MAPSTORUN* m, bool unrecorded) {
  if (m == nullptr || m->lpCardRun == nullptr || m->optBlock.lpCards == nullptr) return;
  const std::string map = tp && tp->lpszMapPath ? tp->lpszMapPath : "";
  for (uint32_t i = 0; i < m->optBlock.dwCardCount; ++i) {
    const CardRunRecord& r = m->lpCardRun[i];
    // The name as the operator knows it, without the map folder's "../".
    const std::string name = std::filesystem::path(m->optBlock.lpCards[i].szResource).lexically_normal().string();
    if (r.bInputChanged)
      LLogNote(("Input changed while its run was in flight, left in place to run again: " + name).c_str());
    if (r.nConsumeError != 0) LLogNote(UndeletedLine(r, name, map, unrecorded).c_str());
  }
}

void ReportMissingInputs(const THREADPARAM* tp, const MAPSTORUN* m, bool runFailed) {
  if (m == nullptr || m->lpCardRun == nullptr || m->optBlock.lpCards == nullptr) return;
  for (uint32_t i = 0; i < m->optBlock.dwCardCount; ++i) {
    if (m->lpCardRun[i].nInputRefused != kInputNeverArrived) continue;
    // Its card holds no name of a file: the card is named by its number.
    const std::string text = "input " + std::to_string(i + 1) + " of map " +
                             (tp && tp->lpszMapPath ? tp->lpszMapPath : "") + ": " +
                             EventInputRefusal(kInputNeverArrived);
    ZN_LOG_MSG(kMsgInputNotRead, text.c_str(), tp ? static_cast<int>(tp->dwInstance) : -1, "eventinputs");
    // A map may treat the input as optional and succeed without it.
    LLogNote(((runFailed ? "Input missing, its run fails: " : "Input missing, its run went on without it: ") + text)
                 .c_str());
  }
}

void ReportRefusedInputs(const THREADPARAM* tp, const MAPSTORUN* m) {
  if (m == nullptr || m->lpCardRun == nullptr || m->optBlock.lpCards == nullptr) return;
  for (uint32_t i = 0; i < m->optBlock.dwCardCount; ++i) {
    const CardRunRecord& r = m->lpCardRun[i];
    if (r.nInputRefused == kInputReadAsBooked) continue;
    if (r.nInputRefused == kInputNeverArrived) continue;  // ReportMissingInputs, once the run is judged
    std::string text = qrx::launcher::ShownName(m->optBlock.lpCards[i].szResource) + ": " + EventInputRefusal(r.nInputRefused);
    // The opener's own reason, noted first on this run's thread.
    const std::string why = qrx::runtime::SystemReason();
    if (r.nInputRefused == kInputRefused && !why.empty()) text += ": " + qrx::launcher::ShownName(why);
    ZN_LOG_MSG(kMsgInputNotRead, text.c_str(), tp ? static_cast<int>(tp->dwInstance) : -1, "eventinputs");
    LLogNote(("Input not read, left in place: " + text).c_str());
  }
}
