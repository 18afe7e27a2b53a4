// Reading the resource manager's settings (see rm_settings.h).
#include "rm_settings.h"

#include "platform/qrixpi.h"

namespace qrx::rm {
namespace {

constexpr const char* kSection = "ResourceManager";
constexpr int kMaxMs = 3600000;

// A value in range replaces the default; zero only where it means "none".
void ReadMs(HPROFILE prof, const char* key, uint32_t& value, bool zeroOk = false) {
  int v = myGetPrivateProfileInt(kSection, key, -1, prof);
  if ((v > 0 || (zeroOk && v == 0)) && v <= kMaxMs) value = static_cast<uint32_t>(v);
}

}  // namespace

void ReadSettings(const char* iniPath, FileTimings& timings) {
  if (iniPath == nullptr || *iniPath == '\0') return;
  HPROFILE prof = myOpenPrivateProfile(iniPath, 1024);
  if (prof == nullptr) return;
  ReadMs(prof, "RescanMs", timings.rescanMs);
  ReadMs(prof, "StableMs", timings.stableMs);
  ReadMs(prof, "SettleMs", timings.settleMs, true);
  ReadMs(prof, "NoLeaseStableMs", timings.noLeaseStableMs);
  timings.followLinks = myGetPrivateProfileInt(kSection, "FollowLinks", 0, prof) != 0;
  myClosePrivateProfile(prof);
}

}  // namespace qrx::rm
