// Runs the parser on many mutated command strings (fixed seed, so a failure
// repeats) and checks it never crashes, never reads past the text and always
// ends with a documented code. The sanitizer build turns any stray read or
// leak into a failure.
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/commandrun/cmdparser.h"

namespace {

const std::vector<std::string> kSeeds = {
    "/d/m -AEDR2UMSPCWB+='/tmp/a/' -P64:8 -F!14:21 -Z18",
    "/d/m -IE1S3 abc -IE2 'x y' -OE1S -OE2X -IF3W!WX0 in",
    "/d/m -OF2+BR3:10K1+u'bk' out -IA'EMAIL'1X box -IMSOCKET2 h:1",
    "/d/m -TI5:9OC2S='/tr/' -WDUM='/w/' -Y3:10 -D1999 -GRSPT -V5 -U7 -R9",
    "; comment\n/d/a -L /d/b -EIF2 'q''q' -EOF1 c @cmdfile",
    "/d/abcdefghijklmnopqrstuvwxyz0123456 -? x",
};

const std::set<int> kCodes = {0, 55, 56, 57, 59, 60, 61, 62, 63, 64, 65, 66, 68, 70, 71, 72, 74, 77};

std::string Mutate(std::string s, std::mt19937& rng) {
  static const std::string alphabet = "-'!+:=@;/ \n\t0123456789AaBCDEFGHIJKLMNOPQRSTUVWXYZux";
  std::uniform_int_distribution<int> op(0, 4);
  int steps = 1 + static_cast<int>(rng() % 6);
  for (int i = 0; i < steps; ++i) {
    size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    char c = alphabet[rng() % alphabet.size()];
    switch (op(rng)) {
      case 0: s.insert(at, 1, c); break;
      case 1: if (at < s.size()) s.erase(at, 1); break;
      case 2: if (at < s.size()) s[at] = c; break;
      case 3: s.insert(at, s.substr(0, rng() % (s.size() + 1))); break;   // repeat a part
      default: s.resize(at); break;                                     // cut short
    }
  }
  return s;
}

TEST(CmdParserMutation, NeverCrashesAndReportsOnlyDocumentedCodes) {
  std::mt19937 rng(20261214);
  for (int i = 0; i < 20000; ++i) {
    std::string text = Mutate(kSeeds[i % kSeeds.size()], rng);
    RunRequest req{};
    // Every fourth run states the length, so embedded NULs are data.
    if (i % 4 == 0) {
      text.insert(rng() % (text.size() + 1), 1, '\0');
      ParseArgsN(text.data(), text.size(), &req, i % 8 == 0);
    } else {
      ParseArgs(text.c_str(), &req, i % 3 == 0);
    }
    ASSERT_TRUE(kCodes.count(req.wError)) << "code " << req.wError << " for: " << text;
    ASSERT_EQ(req.bError != 0, req.wError != 0) << text;
    for (int m = 0; m < req.wMapCount; ++m) {
      ASSERT_LT(std::string(req.lpMaps[m].szMapPath).size(), sizeof req.lpMaps[m].szMapPath);
      for (int e = 0; e < req.lpMaps[m].nEcho; ++e) {
        const EchoEntry& item = req.lpMaps[m].lpEcho[e];
        if (!item.bNotOwned || item.dwSize == 0) continue;
        // Data taken in place lies inside the text.
        ASSERT_GE(item.lpData, text.data());
        ASSERT_LE(item.lpData + item.dwSize, text.data() + text.size());
      }
    }
    FreeRunRequest(&req);
  }
}

}  // namespace
