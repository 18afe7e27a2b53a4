// The id-file reader of semsets.h.
#include "tests/support/semsets.h"

#include <sys/ipc.h>
#include <sys/sem.h>

#include <fstream>

namespace qrx::test {

int PublishedSemaphoreSet(const std::string& dir, int project) {
  std::ifstream in(dir + "/.tavrSem" + std::to_string(project));
  long id = -1;
  // A missing or empty file, or one not starting with a number, fails here; the ready time is not
  // read.
  if (!(in >> id) || id < 0) return -1;
  struct semid_ds ds;
  // IPC_STAT fails once the set is removed, so a leftover id file gives -1.
  return semctl(static_cast<int>(id), 0, IPC_STAT, &ds) == 0 ? static_cast<int>(id) : -1;
}

}  // namespace qrx::test
