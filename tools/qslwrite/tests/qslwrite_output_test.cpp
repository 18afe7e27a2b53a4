// Where qslwrite writes its system file, through the real program: an
// earlier system file is replaced; a character device (a private stand-in
// for the null device) takes the file where it stands and stays a device;
// the description it reads, a map, an INI file or an empty file (anything
// that is no system file) and a socket are refused with the reason and keep their
// bytes; exit 2 then, as for any unwritable output.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace {

using qrx::test::ReadFile;
using qrx::test::RunProcess;
using qrx::test::WriteFile;

const char kDescription[] =
    "section version=25 system=HOME\nwatch map=maps/upper.qmc name=upper\n"
    "input source=in/*.txt trigger=1\noutput target=out/*.txt\n";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(QslWriteOutput, ReplacesOnlyWhatIsASystemFileAndNeverADevice) {
  qrx::test::TempDir dir;
  const std::string tool = qrx::test::BinPath("qslwrite");
  WriteFile(dir / "a.txt", kDescription);
  // An earlier system file is replaced.
  auto r = RunProcess({tool, dir / "a.txt", dir / "a.qsl"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string written = ReadFile(dir / "a.qsl");
  r = RunProcess({tool, dir / "a.txt", dir / "a.qsl"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(ReadFile(dir / "a.qsl"), written);

  // A character device: written into, never replaced.
  ASSERT_EQ(mknod((dir / "null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
  r = RunProcess({tool, dir / "a.txt", dir / "null"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(lstat((dir / "null").c_str(), &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode)) << std::oct << st.st_mode;

  struct Refused {
    const char* what;
    std::string path;
    std::string text;
    const char* reason;
  };
  const Refused cases[] = {
      {"its own description", dir / "a.txt", kDescription, "it is the description it is written from,"},
      {"a map", dir / "upper.qmc", "QRXMAP 1\ninput\n  type echo\nend\n", "it holds something other than a system file"},
      {"an INI file", dir / "qrx.ini", "[Launcher]\nLauncherLog=CSEWH\n", "it holds something other than a system file"},
      // Empty, so not an earlier system file (qslwrite never leaves one so).
      {"an empty file", dir / "empty.qsl", "", "it is an empty file, not a system file"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.path != dir / "a.txt") WriteFile(c.path, c.text);
    r = RunProcess({tool, dir / "a.txt", c.path});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_TRUE(Has(r.err, "cannot write " + c.path + ": " + c.reason)) << r.err;
    EXPECT_EQ(ReadFile(c.path), c.text);
  }

  // A socket is no file to replace.
  const int s = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  const std::string sock = dir / "sock";
  ASSERT_LT(sock.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock.c_str(), sock.size());
  ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  r = RunProcess({tool, dir / "a.txt", sock});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_TRUE(Has(r.err, "cannot write " + sock + ": it is a socket")) << r.err;
  ASSERT_EQ(lstat(sock.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  (void)close(s);
}

}  // namespace
