// Catalogue ids of the messages the resource manager logs through the host's
// log callback. Each block's first two ids are the level's on/off notices, so
// the manager's own messages start at block+4 (block+3 is the level's general
// text).
#pragma once

#include "platform/tavrrmgr.h"

namespace qrx::rm {

constexpr int kMsgUnusableTemplate = 3304;  // warning: a trigger card's name cannot be watched
constexpr int kMsgLinkRefused = RM_LOG_LINK_REFUSED;  // warning: a symbolic link is not taken as an input
constexpr int kMsgNoLease = 3306;           // warning: no lease tells whether a file is still written
constexpr int kMsgHardLinkRefused = RM_LOG_HARDLINK_REFUSED;  // warning: a hard-linked file in a shared folder waits
constexpr int kMsgNotRegular = RM_LOG_NOT_REGULAR;  // warning: a pipe, socket or device is not taken as an input
constexpr int kMsgSourceUnreachable = RM_LOG_SOURCE_UNREACHABLE;  // warning: a queue watch cannot listen
constexpr int kMsgSourceReachable = RM_LOG_SOURCE_REACHABLE;      // information: it listens again
constexpr int kMsgWatchError = 4304;        // error: a watched directory failed
constexpr int kMsgThreadsFailed = 5304;     // fatal: a manager thread did not start

}  // namespace qrx::rm
