// The registry dump of registry_dump.h.
#include "runtime/filelock/registry_dump.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstring>
#include <sstream>

#include "runtime/filelock/registry_internal.h"
#include "sysio/opener.h"

namespace qrx::filelock {

namespace {

// Read whoever owns them: the dump describes what it finds, and only reads.
std::string ReadRegistryFile(const std::string& tmpDir, const std::string& name, bool* found) {
  // A failed read sets *found to false and so is shown as missing, whatever its cause; an empty
  // file that was read keeps it true.
  sysio::OpenSpec how = sysio::ForReading();
  how.anyOwner = true;
  how.shared = 0022;
  const sysio::FileText t = sysio::ReadWholeFile(tmpDir + "/" + name, 1 << 20, how);
  *found = t.ok;
  return t.text;
}

std::string Liveness(long pid) {
  // Pid -1 names no process, so it is sorted out before the liveness probe.
  if (pid == -1) return "placeholder";
  return ProcessAlive(pid) ? "alive" : "dead";
}

// The pid records of a pid file: "uid|pid (alive)" each.
void DescribePidFile(std::ostream& out, const std::string& tmpDir, const std::string& name) {
  bool found = false;
  const std::string data = ReadRegistryFile(tmpDir, name, &found);
  out << "  " << name << ":";
  if (!found) out << " (missing)";
  else if (data.empty()) out << " (empty)";
  for (size_t at = 0; at + TAVR_PID_RECORD <= data.size(); at += TAVR_PID_RECORD) {
    long uid, pid;
    ParsePidRecord(data.data() + at, &uid, &pid);
    out << " " << uid << "|" << pid << " (" << Liveness(pid) << ")";
  }
  // A length that is no multiple of the record size points to a torn write: 50 bytes print two
  // records and 2 stray bytes.
  if (data.size() % TAVR_PID_RECORD != 0) out << " +" << data.size() % TAVR_PID_RECORD << " stray bytes";
  out << "\n";
}

// Whether the segment exists, who is attached, and its lists when sound.
void DescribeSegment(std::ostream& out, int shmId) {
  out << "    segment " << shmId << ":";
  struct shmid_ds ds;
  if (shmId < 0 || shmctl(shmId, IPC_STAT, &ds) != 0) {
    out << " gone\n";
    return;
  }
  // These figures are taken before the dump attaches, so its own attachment is not counted. A
  // segment marked for removal lives on until its last user detaches, which is why it can still be
  // found here.
  out << " size=" << ds.shm_segsz << " owner=" << ds.shm_perm.uid << " attached=" << ds.shm_nattch
      << " creator=" << ds.shm_cpid << ((ds.shm_perm.mode & SHM_DEST) ? " marked-for-removal" : "");
  // The mapping is read-only, while RegistryView hands out writable references: a store through
  // the view below would crash the process.
  void* at = shmat(shmId, nullptr, SHM_RDONLY);
  if (at == reinterpret_cast<void*>(-1)) {
    out << " (cannot attach: " << std::strerror(errno) << ")\n";
    return;
  }
  ShmRegistry* shm = static_cast<ShmRegistry*>(at);
  // The view computes the place of the lock counts from the pid list size, so a damaged size would
  // lead its reads outside the segment. Hence the check before any list is touched.
  if (!SegmentIsSound(shm, ds.shm_segsz)) {
    out << " damaged (guard or counts)\n";
  } else {
    RegistryView v{shm};
    out << " pids=" << v.pidCount() << "/" << v.pidSize() << " [";
    for (int i = 0; i < v.pidCount(); ++i)
      out << (i ? " " : "") << v.pids()[i] << "(" << Liveness(v.pids()[i]) << ")";
    out << "] locks=" << v.lockCount() << "/" << v.lockSize() << "\n";
  }
  // Reached for damaged segments too; without it the dump would stay attached and be counted as a
  // user.
  shmdt(at);
}

void DescribeIdRecord(std::ostream& out, const char* record, size_t length) {
  const ShmIdInfo info = ParseIdRecord(record, length);
  // The InUse byte is taken from the raw record, and anything but Y or N, or an empty record,
  // shows as a question mark.
  const char inUse = length > 0 && (record[0] == 'Y' || record[0] == 'N') ? record[0] : '?';
  out << " inUse=" << inUse
      << " cleanup=" << info.nCleanupType << " uid=" << info.nUid << " id=" << info.nShmId
      << "\n";
  // Id -1 marks a record that names no segment, so there is nothing to look up.
  if (info.nShmId != -1) DescribeSegment(out, info.nShmId);
}

}  // namespace

std::string DumpRegistry(const std::string& tmpDir) {
  std::ostringstream out;
  out << "registry in " << tmpDir << "\n";
  bool found = false;
  const std::string id = ReadRegistryFile(tmpDir, kShmFile, &found);
  out << "  " << kShmFile << ":";
  if (id.empty()) out << (found ? " (empty)\n" : " (missing)\n");
  else DescribeIdRecord(out, id.data(), id.size());
  DescribePidFile(out, tmpDir, kPidFile);
  const std::string old = ReadRegistryFile(tmpDir, kOldShmFile, &found);
  out << "  " << kOldShmFile << ": " << (found ? std::to_string(old.size() / TAVR_SHM_ID_RECORD) + " slots" : "(missing)") << "\n";
  // Only whole records are shown: 70 bytes give slots 0 and 1.
  for (size_t slot = 0; (slot + 1) * TAVR_SHM_ID_RECORD <= old.size(); ++slot) {
    out << "  slot " << slot << ":";
    DescribeIdRecord(out, old.data() + slot * TAVR_SHM_ID_RECORD, TAVR_SHM_ID_RECORD);
    // Only a slot that names a segment has its numbered pid file listed.
    if (ParseIdRecord(old.data() + slot * TAVR_SHM_ID_RECORD, TAVR_SHM_ID_RECORD).nShmId != -1)
      DescribePidFile(out, tmpDir, std::string(kPidFile) + std::to_string(slot));
  }
  // The note of a segment being made: its id record, then the intent.
  const std::string note = ReadRegistryFile(tmpDir, kNewShmFile, &found);
  out << "  " << kNewShmFile << ":";
  if (note.size() < TAVR_SHM_ID_RECORD) out << (found ? " (no record)\n" : " (missing)\n");
  else DescribeIdRecord(out, note.data(), TAVR_SHM_ID_RECORD);
  // The intent fills a second record-sized block. Its first two bytes and its last one are left
  // out: with 30-byte records, the 27 bytes from offset 32 are printed.
  if (note.size() >= 2 * TAVR_SHM_ID_RECORD)
    out << "  intent: " << note.substr(TAVR_SHM_ID_RECORD + 2, TAVR_SHM_ID_RECORD - 3) << "\n";
  return out.str();
}

}  // namespace qrx::filelock
