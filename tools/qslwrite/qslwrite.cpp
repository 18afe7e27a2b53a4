// qslwrite: writes a launcher system file from a text description.
//
//   qslwrite <description-file | -> <output.qsl>
//
// The description has one record per line ('#' starts a comment line):
//   section version=25 system=HOME
//   watch map=maps/upper.qmc name=upper priority=3 maxinstances=0 delay=0 ...
//   time on=1 interval=5 unit=4 options=0 delay=H,M,S onthe=H,M,S ...
//   exec workmode=0 retry=0 retrycount=0 retrysecs=0 audit=T trace=T workdir=T
//   input source=in/*.txt type=0 trigger=1 delete=1 backup=T scope=1 ...
//   output target=out/*.txt type=0 delete=0 append=0 backup=T scope=1 ...
// A watch belongs to the last section; time, exec, input and output lines to
// the last watch. Every key is optional (0 or empty; priority 3). Numbers are
// decimal or 0x hex; texts with blanks go in double quotes (\" and \\ inside).
// The full list of keys per record is in tools/qslwrite/qsltext.h.
//
// Exit status: 0 written, 1 usage, 2 the description cannot be read or has a
// fault (reported with its line number), or the output cannot be written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>

#include "sysio/opener.h"
#include "sysio/placement.h"
#include "tools/qslwrite/qsltext.h"

namespace {

bool ReadAll(const std::string& name, std::string* text, std::string* why) {
  std::ostringstream buf;
  if (name == "-") {
    buf << std::cin.rdbuf();
  } else {
    // A name its user gives: a link is followed, but a pipe or a device
    // would only hold the tool, and is refused.
    sysio::OpenSpec how = sysio::ForInput();
    how.followLink = true;
    const sysio::FileText file = sysio::ReadWholeFile(name, size_t(256) << 20, how);
    if (!file.ok || file.truncated) {
      *why = file.truncated ? "file '" + name + "' holds more than 256 MiB" : file.error;
      return false;
    }
    buf << file.text;
  }
  *text = buf.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: qslwrite <description-file | -> <output.qsl>\n"
                "Writes a launcher system file from its readable description (- reads standard input).\n"
                "The keys of each description line are listed in docs/watches-and-cards.md\n"
                "(\"The system file's text form\").\n"
                "Exit status: 0 written, 1 usage, 2 a fault in the description or an unwritable output.\n");
    return 0;
  }
  if (argc != 3) {
    (void)std::fprintf(stderr, "usage: qslwrite <description-file | -> <output.qsl>\n");
    return 1;
  }
  std::string text, error;
  if (!ReadAll(argv[1], &text, &error)) {
    (void)std::fprintf(stderr, "qslwrite: cannot read %s: %s\n", argv[1], error.c_str());
    return 2;
  }
  qrx::qsl::QslFile file;
  if (!qrx::qsl::ParseQslText(text, &file, &error)) {
    (void)std::fprintf(stderr, "qslwrite: %s: %s\n", argv[1], error.c_str());
    return 2;
  }
  // Warnings only: the file is written as described.
  for (const std::string& line : qrx::qsl::NeverRunWarnings(file))
    (void)std::fprintf(stderr, "qslwrite: warning: %s\n", line.c_str());
  // The output passes the one placement: never the description it was
  // read from, never an existing file that is no system file (a map, the
  // INI); a device is written into where it stands, never replaced.
  if (std::strcmp(argv[1], "-") != 0) sysio::NoteRunFile(argv[1], "description it is written from,");
  sysio::Placing placing;
  placing.kind = "system file";
  placing.intoDevice = true;
  placing.looksLike = qrx::qsl::LooksLikeQslFile;
  placing.emptyIsForeign = true;  // a system file is never empty
  std::string why;
  if (!file.Write(argv[2], placing, &why)) {
    (void)std::fprintf(stderr, "qslwrite: %s\n", why.c_str());
    return 2;
  }
  return 0;
}
