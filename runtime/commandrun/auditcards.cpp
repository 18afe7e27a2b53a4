// What each card reports at the end of a run: its size, time stamp,
// message and adapter return code, kept in the card's monitor area and,
// when the execution summary is written, as SourceReport / TargetReport
// elements and a WorkArea element (see auditlog.h).
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/secrets.h"
#include "platform/tavradpt.h"
#include "runtime/foundation/resstrings.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/commandrun/auditlog.h"
#include "runtime/commandrun/auditout.h"
#include "base/boundedcopy.h"

namespace commandrun {
namespace {

struct CardReport {
  std::string adapter;
  std::string settings;
  bool settingsGiven = false;
};

void SetMessage(TavrIOHandle& h, const char* key) {
  char text[2000] = "";
  GetStringFromResource(nullptr, key, text, sizeof text);
  TavrIOSetMessage(&h, text);
}

// File status: time stamp and size, or false when the file cannot be seen.
bool FileStatus(const char* path, time_t* stamp, uint64_t* size) {
  struct stat sb;
  if (path == nullptr || stat(path, &sb) != 0) return false;
  *stamp = sb.st_mtime;
  *size = static_cast<uint64_t>(sb.st_size);
  return true;
}

const char* MaskedResource(const CARDINFO& c) {
  auto* pair = static_cast<char* const*>(c.lpMasked);
  return pair != nullptr && pair[0] != nullptr ? pair[0] : nullptr;
}

std::string AdapterName(int type) {
  char name[41] = "";
  GetAdptString(name, type, ADPT_NAME_DISPLAY, sizeof name, nullptr);
  return name;
}

// The status of the file an input card read: the file at its name while
// that is still the one read; else, once the run consumed it (claimed or
// removed before this report) or another file took its name, the version
// the run noted when it opened it. False when the card read no known file
// and nothing stands at its name.
bool ReadFileStatus(const CARDINFO& c, const CardRunRecord& r, time_t* stamp, uint64_t* size) {
  const bool known = r.nReadFile == 1 && r.bReadVersion;
  struct stat sb;
  const bool named = stat(c.szResource, &sb) == 0;
  if (named && (!known || (static_cast<uint64_t>(sb.st_dev) == r.dwReadDev &&
                           static_cast<uint64_t>(sb.st_ino) == r.dwReadIno))) {
    *stamp = sb.st_mtime;
    *size = static_cast<uint64_t>(sb.st_size);
    return true;
  }
  if (!known) return false;
  *stamp = static_cast<time_t>(r.tReadMtime);
  *size = r.dwReadSize;
  return true;
}

void SettleInputFile(const CARDINFO& c, const CardRunRecord& r, TavrIOHandle& h) {
  time_t stamp = 0;
  uint64_t size = 0;
  if (h.nAdapterRC != 0) {
    h.tStamp = 0;
    h.dwReportedSize = 0;
    SetMessage(h, "SourceNotAvailable");
  } else if (!ReadFileStatus(c, r, &stamp, &size)) {
    h.tStamp = 0;
    h.dwReportedSize = 0;
    h.nAdapterRC = -1;
    SetMessage(h, "SourceNotAvailable");
  } else {
    h.tStamp = stamp;
    h.dwReportedSize = size;
    h.nAdapterRC = 0;
    SetMessage(h, "DataReadSuccessfully");
  }
  h.dwBurstBase = h.dwReportedSize;
}

void SettleOutputFile(const CARDINFO& c, const CardRunRecord& r, TavrIOHandle& h) {
  time_t stamp = 0;
  uint64_t size = 0;
  if (h.nAdapterRC != 0 && h.szAdapterMsg[0] != '\0') {
    h.tStamp = 0;
    h.dwReportedSize = 0;
  } else if (FileStatus(c.szResource, &stamp, &size)) {
    h.tStamp = stamp;
    h.dwReportedSize = size;
    h.nAdapterRC = 0;
    SetMessage(h, "DataWrittenSuccessfully");
  } else if (r.wActionIndex == 1 || r.wActionIndex == 2) {
    // Not created on purpose: that is success.
    h.nAdapterRC = 0;
    SetMessage(h, "DataWrittenSuccessfully");
  } else {
    h.tStamp = 0;
    h.dwReportedSize = 0;
    h.nAdapterRC = -1;
    SetMessage(h, "TargetNotAvailable");
  }
}

// Settles one card's handle by its adapter type; fills the report texts.
void Settle(const CARDINFO& c, const CardRunRecord& r, TavrIOHandle& h, bool input,
            CardReport* rep) {
  const int type = c.wAdapterType;
  rep->settings = c.szResource;
  rep->settingsGiven = true;
  switch (type) {
    case ADAPTER_FILE:
    case ADAPTER_FILLED_FILE:
      // A file an adapter fills is judged by the file too: a run that could
      // not open it must not report the card a success.
      rep->adapter = "File";
      input ? SettleInputFile(c, r, h) : SettleOutputFile(c, r, h);
      break;
    case ADAPTER_DATABASE: rep->adapter = "DB"; break;
    case ADAPTER_HANDLE:
      rep->adapter = "Handle";
      h.dwBurstBase = h.dwDataSize;
      break;
    case ADAPTER_ECHO:
      rep->adapter = "Echo";
      rep->settingsGiven = false;
      h.nAdapterRC = 0;
      SetMessage(h, input ? "DataRetrievedSuccessfully" : "DataPutSuccessfully");
      if (input) h.dwBurstBase = h.dwDataSize;
      break;
    case ADAPTER_APPLICATION:
      rep->adapter = "App";
      if (input) h.dwBurstBase = h.dwDataSize;
      break;
    case ADAPTER_STREAM:
      rep->adapter = "Stream";
      rep->settingsGiven = false;
      if (input) h.dwBurstBase = h.dwDataSize;
      else h.dwReportedSize = h.dwDataSize;
      break;
    default:
      rep->adapter = AdapterName(type);
      if (type < ADAPTER_NAMED_FIRST) break;   // no settling for other kinds
      if (!input && type == 113) rep->settingsGiven = false;
      if (!input) h.dwReportedSize = h.dwDataSize;
      else if (h.bKeepsData) h.dwBurstBase = h.dwReportedSize = h.dwDataSize;
      break;
  }
  if (const char* masked = MaskedResource(c)) rep->settings = masked;
  // An adapter card's settings are its command: its secrets are masked.
  if (type != ADAPTER_FILE) rep->settings = base::MaskSecrets(rep->settings);
  if (rep->settings.empty()) rep->settingsGiven = false;
}

std::string TimeText(time_t t) {
  char ct[32] = "", date[64] = "";
  ctime_r(&t, ct);
  GetDate(date, t);
  return std::string(ct + 11, 8) + " " + date;
}

std::string ReportText(const CardReport& rep, const TavrIOHandle& h, bool input, int number) {
  const char* tag = input ? "SourceReport" : "TargetReport";
  std::string s = Format("\n<%s   card=\"%d\"   adapter=\"%s\"   bytes=\"%lu\"   adapterreturn=\"%d\">"
                         "\n   <Message>%s</Message>", tag, number, XmlEscape(rep.adapter).c_str(),
                         static_cast<unsigned long>(static_cast<uint32_t>(h.dwBurstBase)),
                         h.nAdapterRC, XmlEscape(TavrIOMessage(&h)).c_str());
  std::string settings = rep.settingsGiven
      ? Format("\n   <Settings>%s</Settings>", XmlEscape(rep.settings).c_str()) : "";
  if (h.nAdapterRC < 0) return s + settings + Format("\n</%s>\n", tag);
  return s + settings + Format("\n   <TimeStamp>%s</TimeStamp>\n</%s>\n",
                               TimeText(h.tStamp).c_str(), tag);
}

void SettleSide(AuditOut& out, bool input, bool write) {
  MAPSTORUN* m = out.map();
  TavrIOState* st = out.state();
  int total = static_cast<int>(m->optBlock.dwCardCount);
  int first = input ? 0 : m->nInputCards;
  int last = input ? std::min(m->nInputCards, total) : total;
  for (int i = first; i < last; ++i) {
    if (!m->lpCardRun[i].bOpened) break;
    int32_t item = FindIOindex(out.io(), i);
    if (item <= 0 || item >= st->wHandles) break;
    TavrIOHandle& h = st->lpHandles[item];
    CARDINFO& c = m->optBlock.lpCards[i];
    CardReport rep;
    Settle(c, m->lpCardRun[i], h, input, &rep);
    if (c.wAdapterType < ADAPTER_NAMED_FIRST && c.wAdapterType != ADAPTER_FILE &&
        c.wAdapterType != ADAPTER_FILLED_FILE &&
        c.wAdapterType != ADAPTER_ECHO && c.wAdapterType != ADAPTER_DATABASE &&
        c.wAdapterType != ADAPTER_APPLICATION && c.wAdapterType != ADAPTER_HANDLE &&
        c.wAdapterType != ADAPTER_STREAM) {
      // Other kinds get no settling and no monitor area; still reported.
    } else {
      DoLauncherBLF(&c, &h);
    }
    if (write) out.Write(ReportText(rep, h, input, input ? i + 1 : i - m->nInputCards + 1));
  }
}

std::string WorkLine(const MAPSTORUN* m, int i, bool input, int number, char suffix[4]) {
  const CardRunRecord& r = m->lpCardRun[i];
  const char* tag = input ? "\n<inputarea  card" : "\n<outputarea card";
  if (m->bWorkInMemory) {
    if (r.dwWorkSize == 0) return "";
    return Format("%s=\"%d\"   bytes=\"%ld\"/>", tag, number, static_cast<long>(r.dwWorkSize));
  }
  std::string name = std::string(m->szWorkDir) + suffix;
  struct stat sb;
  if (stat(name.c_str(), &sb) != 0) return "";
  std::string shown = name;
  const char* masked = m->lpszCmdCopy[2];
  if (masked != nullptr && *masked) {
    size_t slash = name.rfind('/');
    shown = std::string(masked) + "/" + (slash == std::string::npos ? name : name.substr(slash + 1));
  }
  return Format("%s=\"%d\"   Path=\"%s\" TimeStamp=\"%s\" bytes=\"%ld\"/>", tag, number,
                XmlEscape(shown).c_str(), TimeText(sb.st_mtime).c_str(),
                static_cast<long>(r.dwWorkSize));
}

void WriteWorkArea(AuditOut& out) {
  MAPSTORUN* m = out.map();
  int total = static_cast<int>(m->optBlock.dwCardCount);
  bool opened = false;
  for (int i = 0; i < total; ++i) {
    bool input = i < m->nInputCards;
    int number = input ? i + 1 : i - m->nInputCards + 1;
    char suffix[4];
    WorkFileSuffix(input, number, suffix);
    std::string line = WorkLine(m, i, input, number, suffix);
    if (line.empty()) continue;
    if (!opened)
      out.Write(Format("\n<WorkArea type=\"%s\">", m->bWorkInMemory ? "Memory" : "File"));
    opened = true;
    out.Write(line);
  }
  if (opened) out.Write("\n</WorkArea>\n");
}

}  // namespace
}  // namespace commandrun

using namespace commandrun;

extern "C" int DoAuditPlus(TavrIO* io, int write) {
  AuditOut out(io);
  MAPSTORUN* m = out.map();
  // The bookkeeping runs whether or not an audit log is open.
  if (m == nullptr || m->optBlock.lpCards == nullptr || m->lpCardRun == nullptr) return 1;
  bool writing = write == 1 && out.ok();
  SettleSide(out, true, writing);
  SettleSide(out, false, writing);
  if (writing) WriteWorkArea(out);
  return 1;
}

extern "C" int DoLauncherBLF(CARDINFO* card, TavrIOHandle* handle) {
  if (card == nullptr || handle == nullptr) return 1;
  uint8_t area[20] = {};
  int32_t stamp = static_cast<int32_t>(static_cast<int64_t>(handle->tStamp));
  int32_t bytes = static_cast<int32_t>(static_cast<uint32_t>(handle->dwBurstBase));
  std::memcpy(area, &stamp, 4);
  std::memcpy(area + 4, &bytes, 4);
  std::memcpy(reinterpret_cast<uint8_t*>(card) + offsetof(CARDINFO, abyOverride), area, 20);
  return 1;
}

extern "C" int GetDate(char* buffer, time_t t) {
  static const char* const kMonths[12] = {"January", "February", "March",     "April",
                                          "May",     "June",     "July",      "August",
                                          "September", "October", "November", "December"};
  struct tm tmv;
  if (localtime_r(&t, &tmv) == nullptr) {
    buffer[0] = '\0';
    return 1;
  }
  std::snprintf(buffer, 32, "%s %d, %d", kMonths[tmv.tm_mon % 12], tmv.tm_mday,
                tmv.tm_year + 1900);
  return 1;
}

extern "C" int SplitDirectoryAndFile(const char* path, char* dir, char* file) {
  const char* p = path ? path : "";
  const char* slash = std::strrchr(p, '/');
  // A piece longer than its field is not cut: both come back empty and the
  // caller learns it from the 0.
  bool fits = true;
  if (slash == nullptr) {
    dir[0] = '\0';
    fits = base::CopyBounded(file, MAPSTORUN_PATH, std::string_view(p));
  } else {
    fits = base::CopyBounded(dir, MAPSTORUN_PATH, std::string_view(p, static_cast<size_t>(slash - p))) &&
           base::CopyBounded(file, MAPSTORUN_PATH, std::string_view(slash + 1));
  }
  if (fits) return 1;
  dir[0] = file[0] = '\0';
  return 0;
}
