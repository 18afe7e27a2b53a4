// Rewrites the undo of a killed server's append in the form the previous
// version (d0987f2) kept it, for the upgrade rounds of the crash matrices:
// that version's record carried the file's length before the append, the
// bytes added and the shadows itself, and stood beside the file where no
// one but the server's user may write its folder, else in the private
// folder .qrxAppendUndo of its temporary folder, named <device>-<inode>;
// its journal recorded the same length and bytes and no shadows ("S"
// records), and there was no record on the file. Done under the file's
// lock, as a server settles records, so that no other server reads the
// records halfway rewritten.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/testenv.h"

namespace qrx::test {

// The lines of `text`, without their line feeds.
inline std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The journal `path` in the earlier form: its appended targets' lengths
// before set to `oldLength` where the target is (dev, ino), their shadows
// left out; what the shadows were is returned, as the earlier record's "S"
// lines. Written in place: the record names the journal by its identity.
inline std::string JournalInEarlierForm(const std::string& path, const std::string& dev, const std::string& ino,
                                        const std::string& oldLength) {
  const std::vector<std::string> l = LinesOf(ReadFile(path));
  std::string kept, shadows;
  size_t count = 0;
  for (size_t i = 0; i < l.size();) {
    if (l[i].rfind("S ", 0) == 0 && i + 2 < l.size()) {
      shadows += l[i] + "\n" + l[i + 1] + "\n" + l[i + 2] + "\n";
      ++count;
      i += 3;
    } else if (l[i].rfind("T ", 0) == 0 && i + 3 < l.size()) {
      std::vector<std::string> w;
      std::istringstream words(l[i]);
      for (std::string word; words >> word;) w.push_back(word);
      // T kind folderDev folderIno dev ino size oldLength added ...
      if (w.size() == 13 && w[4] == dev && w[5] == ino) w[7] = oldLength;
      std::string line;
      for (const std::string& word : w) line += (line.empty() ? "" : " ") + word;
      kept += line + "\n" + l[i + 1] + "\n" + l[i + 2] + "\n" + l[i + 3] + "\n";
      i += 4;
    } else {
      kept += l[i] + "\n";
      ++i;
    }
  }
  const int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd >= 0) {
    (void)!write(fd, kept.data(), kept.size());
    (void)close(fd);
  }
  return std::to_string(count) + "\n" + shadows;
}

// The added bytes of the target (dev, ino) as the journal's "T" line says.
inline std::string AddedIn(const std::string& journal, const std::string& dev, const std::string& ino) {
  for (const std::string& line : LinesOf(ReadFile(journal))) {
    std::vector<std::string> w;
    std::istringstream words(line);
    for (std::string word; words >> word;) w.push_back(word);
    if (w.size() == 13 && w[0] == "T" && w[4] == dev && w[5] == ino) return w[8];
  }
  return "0";
}

// Puts the undo of a killed append to `log` (a record on the file) into the
// earlier form, `tmp` being its writer's temporary folder; every journal of
// `journals` loses its shadows. True when a record was rewritten.
inline bool UndoInEarlierForm(const std::string& log, const std::string& journals, const std::string& tmp) {
  const int fd = open(log.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  bool rewritten = false;
  if (fcntl(fd, F_OFD_SETLKW, &lk) == 0) {
    char attr[4096];
    const ssize_t n = fgetxattr(fd, "user.qrxundo", attr, sizeof attr);
    const std::vector<std::string> l =
        n > 0 ? LinesOf(std::string(attr, static_cast<size_t>(n))) : std::vector<std::string>{};
    std::vector<std::string> a;
    if (l.size() == 5 && l[0] == "QRXUNDO 3") {
      std::istringstream words(l[1]);
      for (std::string word; words >> word;) a.push_back(word);
    }
    // A dev ino pid journalDev journalIno oldLength
    const std::string journal = a.size() == 7 ? l[2] + "/" + l[3] : std::string();
    struct stat js {};
    if (!journal.empty() && stat(journal.c_str(), &js) == 0) {
      const std::string shadows = JournalInEarlierForm(journal, a[1], a[2], a[6]);
      const size_t nl = shadows.find('\n');
      const std::string record = "QRXUNDO 1\nA " + a[1] + " " + a[2] + " " + a[6] + " " + AddedIn(journal, a[1], a[2]) +
                                 " " + a[3] + " " + a[4] + " " + a[5] + " " + shadows.substr(0, nl) + "\n" + l[2] +
                                 "\n" + l[3] + "\n" + shadows.substr(nl + 1) + "E\n";
      struct stat folder {};
      const std::string dir = log.substr(0, log.rfind('/'));
      const bool onlyOurs = stat(dir.c_str(), &folder) == 0 && folder.st_uid == geteuid() &&
                            (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
      std::string at;
      if (onlyOurs) {
        at = dir + "/.qrxundo-" + a[1] + "-" + a[2];
      } else {
        (void)mkdir((tmp + "/.qrxAppendUndo").c_str(), 0700);
        at = tmp + "/.qrxAppendUndo/" + a[1] + "-" + a[2];
      }
      WriteFile(at, record);
      (void)chmod(at.c_str(), 0600);
      (void)fremovexattr(fd, "user.qrxundo");
      rewritten = true;
    }
  }
  for (const std::string& name : ListDir(journals))
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".place") == 0)
      (void)JournalInEarlierForm(journals + "/" + name, "", "", "");
  (void)close(fd);  // the lock goes with it
  return rewritten;
}

}  // namespace qrx::test
