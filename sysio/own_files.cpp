// The server's own files, recognised without a system call (see
// include/sysio/own_files.h).
#include "sysio/own_files.h"

#include <limits.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "log_registry.h"
#include "sysio/bookkeeping_name.h"

namespace sysio {
namespace {

// `path` made absolute against `cwd` and without its "." and "..": two
// spellings of one name through no link compare equal.
std::string Plain(std::string_view path, const std::string& cwd) {
  std::filesystem::path p{std::string(path)};
  if (p.is_relative() && !cwd.empty()) p = std::filesystem::path(cwd) / p;
  std::string out = p.lexically_normal().string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Takes the identity a look at the name found (null: nothing stood there).
void TakeIdentity(const struct stat* st, OwnFile* o) {
  o->known = st != nullptr && S_ISREG(st->st_mode);
  o->dev = o->known ? st->st_dev : 0;
  o->ino = o->known ? st->st_ino : 0;
}

// Reads the identity of what `path` names now into `o`.
void Identify(const std::string& path, OwnFile* o) {
  struct stat st {};
  TakeIdentity(stat(path.c_str(), &st) == 0 ? &st : nullptr, o);
}

// Adds the file noted as `f`, as `looked` found it (null: not there); a
// file noted again (a map at each of its runs) takes its new look, since a
// map compiled anew is renamed over the old one: the old inode is no
// longer the server's, and may be given to another file. REQUIRES the
// registry's lock.
void AddOwnLocked(LogRegistry& r, const NamedPath& f, const struct stat* looked) {
  if (f.watchInput || f.path.empty()) return;
  const std::string plain = Plain(f.path, r.ownCwd);
  for (OwnFile& known : r.own) {
    if (known.path != plain) continue;
    TakeIdentity(looked, &known);
    return;
  }
  OwnFile o;
  o.path = plain;
  o.what = f.what;
  TakeIdentity(looked, &o);
  r.own.push_back(std::move(o));
}

// AddOwnLocked with a look made now (start-up's gathering).
void AddOwnLookedNowLocked(LogRegistry& r, const NamedPath& f) {
  if (f.watchInput || f.path.empty()) return;
  struct stat st {};
  AddOwnLocked(r, f, stat(f.path.c_str(), &st) == 0 ? &st : nullptr);
}

// Why the plain name `plain` lies in a folder kept for bookkeeping, or "".
// REQUIRES the registry's lock.
std::string KeptFolderLocked(const LogRegistry& r, const std::string& plain) {
  for (const NamedPath& f : r.keptFolders)
    if (plain.size() > f.path.size() && plain.compare(0, f.path.size(), f.path) == 0 && plain[f.path.size()] == '/')
      return "it lies in the server's own " + f.what + " " + f.path + ", which holds its bookkeeping alone";
  return "";
}

// Whether `o`, known by identity, is still what its name holds: a file
// renamed over it or its removal leaves the old inode to another name, or
// to another file once freed, and neither is the server's. A stale
// identity is read again. Only asked when a file has that identity.
// REQUIRES the registry's lock.
bool StillNamed(OwnFile& o, const struct stat& st) {
  Identify(o.path, &o);
  return o.known && o.dev == st.st_dev && o.ino == st.st_ino;
}

std::string Leaf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// Called by NoteServerFile (logopen.cpp) under the registry's lock: a file
// noted once the configuration is loaded (a RUN sub-map), or noted again,
// takes the look its note made just before.
void NoteOwnFileLocked(LogRegistry& r, const NamedPath& f, const struct stat* looked) {
  if (r.ownGathered) AddOwnLocked(r, f, looked);
}

void GatherOwnFileIdentities() {
  LogRegistry& r = *qrx_sysio_log_registry();
  char cwd[PATH_MAX];
  std::lock_guard<std::mutex> g(r.mu);
  if (r.ownCwd.empty() && getcwd(cwd, sizeof cwd) != nullptr) r.ownCwd = cwd;
  r.ownGathered = true;
  for (const NamedPath& f : r.files) AddOwnLookedNowLocked(r, f);
}

std::string OwnFileProblem(const struct stat& st, std::string_view path) {
  const std::string leaf = Leaf(path);
  if (IsBookkeepingName(leaf)) return "the name " + leaf + " is kept for the server's own bookkeeping";
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (const LiveLog& l : r.live)
    if (l.dev == st.st_dev && l.ino == st.st_ino) return "it is the server's own " + l.kind;
  if (r.own.empty() && r.keptFolders.empty()) return "";
  const std::string plain = Plain(path, r.ownCwd);
  if (std::string kept = KeptFolderLocked(r, plain); !kept.empty()) return kept;
  for (OwnFile& o : r.own)
    if ((o.known && o.dev == st.st_dev && o.ino == st.st_ino && StillNamed(o, st)) || o.path == plain)
      return "it is the server's own " + o.what + " " + o.path;
  return "";
}

std::vector<OwnName> OwnFileNames() {
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  std::vector<OwnName> out;
  for (const OwnFile& o : r.own) out.push_back({o.path, o.what, false});
  for (const NamedPath& f : r.keptFolders) out.push_back({f.path, f.what, true});
  return out;
}

void NoteKeptFolder(const std::string& path, const std::string& what) {
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  const std::string plain = Plain(path, r.ownCwd);
  for (const NamedPath& f : r.keptFolders)
    if (f.path == plain) return;
  r.keptFolders.push_back({plain, what, ""});
}

std::string KeptFolderProblem(std::string_view path) {
  LogRegistry& r = *qrx_sysio_log_registry();
  std::lock_guard<std::mutex> g(r.mu);
  if (r.keptFolders.empty()) return "";
  return KeptFolderLocked(r, Plain(path, r.ownCwd));
}

}  // namespace sysio
