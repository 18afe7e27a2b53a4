// The trace of the fuzz targets: open at verbose and programmer level on
// /dev/null, so that every trace line is formatted without filling a disk.
#pragma once

#include "adapters/common/log.h"

inline LogInfo* FuzzTraceLog() {
  static LogInfo log{};
  static const bool opened = loOpenLog(&log, "/dev/null", LOG_VERBOSE | LOG_PGMR, nullptr, nullptr) != 0;
  (void)opened;
  return &log;
}
