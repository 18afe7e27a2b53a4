// The process's one list of what its logs must never be written into, and
// of its live logs (see include/sysio/logopen.h). Inside sysio only.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace sysio {

struct NamedPath {
  std::string path;
  std::string what;
  std::string logKind;  // the kind of log this file is, if any: that log may open it
};

struct LiveLog {
  int fd;
  dev_t dev;
  ino_t ino;
  std::string kind;
  bool created;  // made by this open: it holds this server's lines only
};

struct LogRegistry {
  std::mutex mu;
  std::vector<NamedPath> files;    // read or kept by the server
  std::vector<NamedPath> folders;  // watched: inputs come from there
  std::vector<LiveLog> live;       // this process's logs held open
  std::vector<std::string> refused;
};

}  // namespace sysio

// The program's list; every library's copy of sysio binds to it.
extern "C" __attribute__((visibility("default"))) sysio::LogRegistry* qrx_sysio_log_registry();
