// qslwrite: writes a launcher system file from a text description.
//
//   qslwrite <description-file | -> <output.qsl>
//
// The description format is documented in tests/support/qsl/qsltext.h. Exit
// status: 0 written, 1 usage, 2 the description cannot be read or has a
// fault (reported with its line number), 3 the output cannot be written.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/support/qsl/qsltext.h"

namespace {

bool ReadAll(const std::string& name, std::string* text) {
  std::ostringstream buf;
  if (name == "-") {
    buf << std::cin.rdbuf();
  } else {
    std::ifstream in(name, std::ios::binary);
    if (!in) return false;
    buf << in.rdbuf();
  }
  *text = buf.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: qslwrite <description-file | -> <output.qsl>\n");
    return 1;
  }
  std::string text, error;
  if (!ReadAll(argv[1], &text)) {
    std::fprintf(stderr, "qslwrite: cannot read %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  qrx::test::qsl::QslFile file;
  if (!qrx::test::qsl::ParseQslText(text, &file, &error)) {
    std::fprintf(stderr, "qslwrite: %s: %s\n", argv[1], error.c_str());
    return 2;
  }
  if (!file.Write(argv[2])) {
    std::fprintf(stderr, "qslwrite: cannot write %s: %s\n", argv[2], std::strerror(errno));
    return 3;
  }
  return 0;
}
