// The trace of the fuzz targets: open at verbose and programmer level on
// /dev/null, so that every trace line is formatted without filling a disk.
// The adapter opens only regular files as logs, so the stream is handed to
// the log already open.
#pragma once

#include <stdio.h>

#include "adapters/common/log.h"

inline LogInfo* FuzzTraceLog() {
  static LogInfo log{};
  static const bool opened = [] {
    log.file = fopen("/dev/null", "w");
    return log.file != nullptr && loOpenLog(&log, "/dev/null", LOG_VERBOSE | LOG_PGMR, nullptr, nullptr) != 0;
  }();
  (void)opened;
  return &log;
}
