// Leftovers of killed runs (see leftovers.h).
#include "launcher/core/shownname.h"
#include "launcher/lifecycle/leftovers.h"

#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <set>

#include "launcher/config/qslfile.h"
#include "launcher/core/support.h"
#include "launcher/lifecycle/homelock.h"
#include "launcher/lifecycle/mainloop.h"
#include "launcher/record/reportlog.h"
#include "launcher/dispatch/triggers.h"
#include "runtime/cardio/maprun_services.h"
#include "runtime/cardio/runfiles.h"
#include "runtime/commandrun/placementjournal.h"
#include "runtime/commandrun/placementrecovery.h"
#include "runtime/foundation/debuglog.h"
#include "runtime/foundation/msgids.h"
#include "sysio/aside_book.h"
#include "sysio/consume.h"
#include "sysio/folder.h"
#include "sysio/own_files.h"

namespace {

// The home's private folder for what the server writes for itself.
constexpr char kJournalFolder[] = ".launcherJournals";

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// A location of a watch: relative ones lie under the map's directory. Both
// the location (when it is a directory) and its directory are searched.
void AddLocation(std::set<std::string>* dirs, const std::string& mapDir, const char* location) {
  if (location == nullptr || *location == '\0') return;
  std::string path = std::filesystem::path(location[0] == '/' ? std::string(location) : mapDir + "/" + location)
                         .lexically_normal()
                         .string();
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dirs->insert(path);
  std::string dir = DirName(path);
  if (!dir.empty()) dirs->insert(dir);
}

std::set<std::string> WatchDirectories() {
  std::set<std::string> dirs;
  for (uint32_t w = 0; w < se.dwCount; ++w) {
    const EVENT_TRIGGER& e = (*se.lpWatches)[w];
    const TIMETORUN& t = ttr[w];
    std::string mapDir = DirName(e.szMapFile);
    if (!mapDir.empty()) dirs.insert(mapDir);
    const auto locations = std::initializer_list<const char*>{
        t.lpszWorkPath, t.lpszAuditPath, t.lpszTracePath, t.MapOptions.szWorkDir, t.MapOptions.szAuditLocation,
        t.MapOptions.szTraceLocation};
    for (const char* p : locations) AddLocation(&dirs, mapDir, p);
    for (uint16_t i = 0; i < e.wInputCount; ++i) AddLocation(&dirs, mapDir, e.lpInputCards[i].szSource);
    for (uint16_t o = 0; o < e.wOutputCount; ++o) AddLocation(&dirs, mapDir, e.lpOutputCards[o].szTarget);
    for (uint16_t k = 0; t.lpCardInfo && k < t.wCards; ++k) AddLocation(&dirs, mapDir, t.lpCardInfo[k].szResource);
  }
  return dirs;
}

// An entry under a consumer's aside name that no booking of this home
// names: which input it was, and whether it was the one a run consumed, is
// not known, so it is left as it is and the operator hears of it.
void TellUnbookedAside(const sysio::Folder& folder, const std::string& name) {
  if (sysio::AsideBooked(name)) return;  // named already by the recovery of the bookings
  LLogNote(("Left as it is: a file moved aside to be removed by a server that no longer runs, with no record of "
            "which input it was: " + folder.PathOf(name)).c_str());
}

// Files under a leftover's name that a kept journal still names (its
// settling at a later start needs them) stay, and the report says so.
bool NamedByKeptJournal(const struct stat& st, const std::vector<sysio::FileId>& kept, const std::string& shown) {
  if (std::find(kept.begin(), kept.end(), sysio::FileId::Of(st)) == kept.end()) return false;
  LLogNote(("Kept a file left by an earlier run of this home: a journal kept for the next start names it: " + shown)
               .c_str());
  return true;
}

void RemoveFrom(const std::string& dir, const std::vector<std::string>& markers, const std::vector<sysio::FileId>& kept) {
  const sysio::Folder folder = sysio::Folder::Open(dir);
  if (!folder.ok()) return;
  for (const std::string& name : folder.Names()) {
    if (IsAbandonedAside(name)) {
      TellUnbookedAside(folder, name);
      continue;
    }
    if (!IsLeftoverName(name, markers)) continue;
    const std::string path = folder.PathOf(name);
    // A leftover's name carries the name of the input it came from.
    const std::string shown = qrx::launcher::ShownName(path);
    struct stat st {};
    // Never through a link, never anything but a plain file.
    if (folder.Status(name, &st) != 0 || !S_ISREG(st.st_mode) || NamedByKeptJournal(st, kept, shown)) continue;
    // Runs leave only files of the server's user: another user's file under
    // such a name is theirs, whatever its name says.
    if (const int rc = folder.RemoveOwn(name); rc == 0) {
      LauncherLogMsg(kMsgLeftoverRemoved, shown.c_str());
      LLogNote(("Removed a file left by an earlier run of this home: " + shown).c_str());
    } else {
      const bool theirs = rc == EPERM && st.st_uid != geteuid();
      std::string text = shown + ": " + (theirs ? "it belongs to another user (uid " + std::to_string(st.st_uid) +
                                                      "), not to this server: it stays"
                                                : std::string(strerror(rc)));
      LauncherLogMsg(kMsgLeftoverNotRemoved, text.c_str());
      LLogNote(((theirs ? "Kept a file under a name runs of this home use: "
                        : "Cannot remove a file left by an earlier run of this home: ") + text).c_str());
    }
  }
}

// Where the open folder really is, as the kernel names it; empty when it
// cannot tell.
std::string WhereItIs(const sysio::Folder& f) {
  std::error_code ec;
  const std::string real = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(f.fd()), ec).string();
  return ec ? std::string() : real;
}

// The folders recovery may act in: those the home's watches name and any
// folder below them or below the home (outputs of RUN sub-maps lie there),
// each compared by where it really is. Each is reached along a trusted
// path: a link of another user on the way makes no root of its target.
std::vector<std::string> RecoveryRoots(const std::set<std::string>& dirs) {
  std::vector<std::string> roots;
  std::set<std::string> candidates = dirs;
  if (gszTavrHomeDir[0] != '\0') candidates.insert(gszTavrHomeDir);
  for (const std::string& d : candidates) {
    const sysio::Folder folder = sysio::Folder::Open(d);
    const std::string real = folder.ok() ? WhereItIs(folder) : std::string();
    if (!real.empty()) roots.push_back(real);
  }
  return roots;
}

bool Below(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

// Journals of killed runs' placements come first: they put back what those
// runs placed, or consume what they had read, and need the copies the
// removal below takes away. They live in the home's private folder, where
// no other user can plant one.
void RecoverPlacements(const std::set<std::string>& dirs, std::vector<sysio::FileId>* kept) {
  const std::vector<std::string> roots = RecoveryRoots(dirs);
  auto mayTouch = [&roots](const sysio::Folder& f) {
    const std::string real = WhereItIs(f);
    if (real.empty()) return false;
    return std::any_of(roots.begin(), roots.end(), [&](const std::string& r) { return Below(real, r); });
  };
  std::vector<std::string> notes;
  commandrun::RecoverPlacements(mayTouch, &notes, kept);
  for (const std::string& note : notes) LLogNote(note.c_str());
}

// Records a folder a RUN sub-map writes an output in, as an absolute path,
// for the next start's look for what a killed run left there.
void RecordSubMapFolder(const char* dir) {
  std::string path = dir != nullptr ? dir : "";
  if (path.empty()) return;
  if (path[0] != '/') {
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd) == nullptr) return;
    path = std::string(cwd) + "/" + path;
  }
  path = std::filesystem::path(path).lexically_normal().string();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (!RecordRunFolder(path)) TAVR_DEBUG(errno, "Error - cannot record a RUN sub-map's output folder: ", path.c_str());
}

// The home's private folder for the placement journals of its runs.
void UseJournalFolder() {
  if (gszTavrHomeDir[0] == '\0') return;
  std::string why;
  // No card takes a file from it or places one in it.
  sysio::NoteKeptFolder(std::string(gszTavrHomeDir) + "/" + kJournalFolder, "journal folder");
  if (commandrun::SetPlacementJournalFolder(std::string(gszTavrHomeDir) + "/" + kJournalFolder, &why)) return;
  // Without its journals a killed run's appends and replaced targets could
  // not be put right: the server does not run so.
  const std::string cause = "the placement journal folder cannot be used: " + why;
  LLogNote(cause.c_str());
  StartupFailed(cause.c_str());
}

// Every input this server moves aside to remove it is booked in the home's
// private folder first, beside the placement journals; the bookings that
// earlier servers left are acted on here, before anything else is recovered.
void RecoverAsides() {
  if (gszTavrHomeDir[0] == '\0') return;
  const sysio::Folder books = sysio::Folder::OpenPrivate(std::string(gszTavrHomeDir) + "/" + kJournalFolder);
  if (!books.ok() || !sysio::SetAsideBookFolder(books)) {
    // Unbooked, an input a kill leaves aside would never be found again.
    const std::string cause = "the folder of inputs moved aside cannot be used: " +
                              (books.ok() ? std::string(strerror(errno)) : books.why());
    LLogNote(cause.c_str());
    StartupFailed(cause.c_str());
  }
  // A run that must leave a file aside says so in the report as it happens.
  sysio::SetAsideNoteSink(LLogNote);
  std::vector<std::string> notes;
  sysio::RecoverAsides(&notes);
  for (const std::string& note : notes) LLogNote(note.c_str());
}

// Runs of this server record the folders their RUN sub-maps write outputs
// in, so that the next start recovers what a kill left there.
void RecordSubMapFoldersFromNowOn() {
  EditMapRunServices([](MapRunServices* s, void*) { s->SubMapOutputFolder = RecordSubMapFolder; }, nullptr);
}

}  // namespace

bool IsLeftoverName(const std::string& name, const std::vector<std::string>& markers) {
  if (name.compare(0, 4, "Tav_") != 0 && name.compare(0, 4, "Run_") != 0) return false;
  // A run's finished audit log and backups carry its name too, when the
  // watch asks for unique names: they are the operator's to keep, never
  // scratch (scratch ends otherwise: ".tmp", ".hfn", a work-file letter).
  for (const char* kept : {".log", ".bak"})
    if (name.size() > 4 && name.compare(name.size() - 4, 4, kept) == 0) return false;
  for (const std::string& m : markers)
    if (m.size() > 2 && name.find(m, 4) != std::string::npos) return true;
  return false;
}

// An input a consumer had moved aside to remove it, when that consumer is
// gone: it was killed between the move and the removal. No consumer of this
// process has run before its start-up, so an aside of its own number was
// left by a killed server that had the number (one started the same way in
// a container gets the same number each time); nothing else would remove it.
bool IsAbandonedAside(const std::string& name) {
  const pid_t consumer = sysio::ConsumerOfAside(name);
  if (consumer == 0) return false;
  if (consumer == getpid()) return true;
  return kill(consumer, 0) != 0 && errno == ESRCH;
}

void RemoveLeftovers() {
  std::vector<std::string> earlier = RecordedRunMarkers();
  std::vector<std::string> mine{szPIDandTIME};
  std::vector<std::string> all = earlier;
  all.push_back(szPIDandTIME);
  // This run's marker goes on record before its first run can start; the
  // earlier ones stay until their files are gone.
  RecordRunMarkers(all);
  UseJournalFolder();
  RecoverAsides();
  RecordSubMapFoldersFromNowOn();
  std::set<std::string> dirs = WatchDirectories();
  // Folders RUN sub-maps of earlier runs wrote outputs in: their targets are
  // recovered and their leftovers removed like those of the watches.
  for (const std::string& dir : RecordedRunFolders()) dirs.insert(dir);
  std::vector<sysio::FileId> kept;
  RecoverPlacements(dirs, &kept);
  for (const std::string& dir : dirs) RemoveFrom(dir, earlier, kept);
  // While a journal is kept, the earlier markers stay on record: the start
  // that settles it removes the files it named then.
  RecordRunMarkers(kept.empty() ? mine : all);
}
