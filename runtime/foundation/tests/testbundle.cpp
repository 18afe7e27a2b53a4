// Compiles a string bundle for a test with the ICU bundle compiler.
#include "runtime/foundation/tests/testbundle.h"

#include "tests/support/subprocess.h"
#include "tests/support/testenv.h"

namespace qrx::test {

namespace {

// Makes a genrb string literal: a quote or backslash gets a backslash before it, and a line break
// becomes the two characters \n, so a"b turns into "a\"b".
std::string Quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

}  // namespace

bool MakeBundle(const std::string& root, const std::map<std::string, std::string>& texts) {
  const std::string dir = root + "/qrixres";
  MakeDirs(dir);
  std::string source = "root:table(nofallback) {\n";
  // Only the text is quoted; the key goes in as it is, so it must be a name genrb accepts bare.
  for (const auto& [key, text] : texts) source += "  " + key + " { " + Quote(text) + " }\n";
  source += "}\n";
  WriteFile(dir + "/root.txt", source);
  const ProcessResult r =
      RunProcess({QRX_GENRB_PATH, "-q", "-k", "-e", "UTF-8", "-d", dir, dir + "/root.txt"});
  return r.exit_code == 0 && FileExists(dir + "/root.res");
}

}  // namespace qrx::test
