// Behaviour of the string bundle calls: opening (by environment and by the
// library's own folder), look-ups, UTF-8 safe cuts, failures, and the
// code-page conversion.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/qrixicu.h"

namespace {

namespace fs = std::filesystem;

// Sets or clears an environment variable for one test and restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    if (old != nullptr) old_ = old;
    had_ = old != nullptr;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

struct Handle {
  explicit Handle(const char* bundle, const char* locale = "")
      : ptr(qrixICU_openResource(bundle, "qrixres_dat", locale, &status)) {}
  ~Handle() {
    int st = 0;
    if (ptr != nullptr) qrixICU_closeResource(ptr, &st);
  }
  int status = -99;
  void* ptr;
};

struct Lookup {
  std::string text;
  int size;
  int status;
};

Lookup Get(void* handle, const char* key, int bufSize) {
  std::vector<char> buf(static_cast<std::size_t>(bufSize) + 1, 'x');
  int size = bufSize;
  int status = -99;
  qrixICU_getCharString(handle, key, buf.data(), &size, &status);
  // The byte after the caller's buffer must stay untouched.
  EXPECT_EQ(buf[static_cast<std::size_t>(bufSize)], 'x') << key;
  return {buf.data(), size, status};
}

class FixtureBundle : public ::testing::Test {
 protected:
  ScopedEnv env_{"QRX_RES_DIR", QRXICU_FIXTURE_ROOT};
};

TEST_F(FixtureBundle, OpensAndReadsTexts) {
  Handle h("fixture");
  ASSERT_NE(h.ptr, nullptr);
  EXPECT_EQ(h.status, QRX_ICU_OK);
  auto r = Get(h.ptr, "Plain", 100);
  EXPECT_EQ(r.text, "hello");
  EXPECT_EQ(r.size, 5);
  EXPECT_EQ(r.status, QRX_ICU_OK);
  // An empty text is a text: found, empty, status 0.
  r = Get(h.ptr, "Empty", 10);
  EXPECT_EQ(r.text, "");
  EXPECT_EQ(r.status, QRX_ICU_OK);
}

TEST_F(FixtureBundle, MissingOrNonTextKeyLeavesEmptyBuffer) {
  Handle h("fixture");
  ASSERT_NE(h.ptr, nullptr);
  // "Nested" is a table and "Inner" lives inside it: neither is a text key.
  for (const char* key : {"NoSuchKey", "Nested", "Inner", "Numbers", ""}) {
    auto r = Get(h.ptr, key, 50);
    EXPECT_EQ(r.text, "") << key;
    EXPECT_EQ(r.size, 0) << key;
    EXPECT_EQ(r.status, QRX_ICU_ERR_MISSING_KEY) << key;
  }
}

TEST_F(FixtureBundle, CutsOnUtf8CharacterBoundary) {
  Handle h("fixture");
  ASSERT_NE(h.ptr, nullptr);
  // "Multi" is a (1 byte), n-tilde (2), euro sign (3), G clef (4): 10 bytes.
  const std::string a = "a", n = "\xC3\xB1", e = "\xE2\x82\xAC",
                    g = "\xF0\x9D\x84\x9E";
  struct Case {
    int bufSize;
    std::string expect;
    int status;
  } cases[] = {
      {1, "", QRX_ICU_TEXT_CUT},          {2, a, QRX_ICU_TEXT_CUT},
      {3, a, QRX_ICU_TEXT_CUT},           {4, a + n, QRX_ICU_TEXT_CUT},
      {6, a + n, QRX_ICU_TEXT_CUT},       {7, a + n + e, QRX_ICU_TEXT_CUT},
      {10, a + n + e, QRX_ICU_TEXT_CUT},  {11, a + n + e + g, QRX_ICU_OK},
      {2000, a + n + e + g, QRX_ICU_OK},
  };
  for (const auto& c : cases) {
    auto r = Get(h.ptr, "Multi", c.bufSize);
    EXPECT_EQ(r.text, c.expect) << "buffer " << c.bufSize;
    EXPECT_EQ(r.size, static_cast<int>(c.expect.size())) << c.bufSize;
    EXPECT_EQ(r.status, c.status) << c.bufSize;
  }
}

TEST_F(FixtureBundle, LocaleOverlaysRootTexts) {
  struct Case {
    const char* locale;
    const char* expect;
  } cases[] = {
      {"", "root text"},
      {"de", "deutscher Text"},
      {"de_AT", "deutscher Text"},  // no de_AT file: falls back to de
      {"fr", "root text"},          // no fr file: root texts
  };
  for (const auto& c : cases) {
    Handle h("fixture", c.locale);
    ASSERT_NE(h.ptr, nullptr) << c.locale;
    EXPECT_EQ(Get(h.ptr, "Overlaid", 100).text, c.expect) << c.locale;
    // Keys the locale does not replace still come from the root.
    EXPECT_EQ(Get(h.ptr, "Plain", 100).text, "hello") << c.locale;
  }
}

TEST_F(FixtureBundle, BadArgumentsAreRefused) {
  int st = 0;
  // Names become path components: anything that could leave the bundle
  // root is refused before the file system is touched.
  for (const char* bundle : {"../fixture", "fixture/..", "..", ".", "", "a/b"}) {
    st = 0;
    EXPECT_EQ(qrixICU_openResource(bundle, "qrixres_dat", "", &st), nullptr)
        << bundle;
    EXPECT_EQ(st, QRX_ICU_ERR_ARGUMENT) << bundle;
  }
  EXPECT_EQ(qrixICU_openResource("fixture", "../x", "", &st), nullptr);
  EXPECT_EQ(st, QRX_ICU_ERR_ARGUMENT);
  EXPECT_EQ(qrixICU_openResource("fixture", "qrixres_dat", "../de", &st),
            nullptr);
  EXPECT_EQ(st, QRX_ICU_ERR_ARGUMENT);
  EXPECT_EQ(qrixICU_openResource(nullptr, "qrixres_dat", "", &st), nullptr);
  EXPECT_EQ(st, QRX_ICU_ERR_ARGUMENT);
  EXPECT_EQ(qrixICU_openResource("fixture", "qrixres_dat", "", nullptr),
            nullptr);

  Handle h("fixture");
  ASSERT_NE(h.ptr, nullptr);
  char buf[8] = "keep";
  int size = 0;
  qrixICU_getCharString(h.ptr, "Plain", buf, &size, &st);
  EXPECT_EQ(st, QRX_ICU_ERR_ARGUMENT);
  EXPECT_STREQ(buf, "keep");  // a zero-sized buffer is never written
  size = sizeof buf;
  qrixICU_getCharString(nullptr, "Plain", buf, &size, &st);
  EXPECT_EQ(st, QRX_ICU_ERR_ARGUMENT);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(size, 0);
  size = sizeof buf;
  qrixICU_getCharString(h.ptr, nullptr, buf, &size, &st);
  EXPECT_EQ(st, QRX_ICU_ERR_ARGUMENT);
  qrixICU_closeResource(nullptr, &st);
  EXPECT_EQ(st, QRX_ICU_ERR_ARGUMENT);
}

TEST_F(FixtureBundle, ConcurrentReadersSeeTheSameTexts) {
  Handle h("fixture");
  ASSERT_NE(h.ptr, nullptr);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        char buf[32];
        int size = sizeof buf, st = -1;
        qrixICU_getCharString(h.ptr, (i % 2) ? "Plain" : "Overlaid", buf,
                              &size, &st);
        const char* want = (i % 2) ? "hello" : "root text";
        if (st != QRX_ICU_OK || std::strcmp(buf, want) != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(BundleLocation, MissingBundleGivesNullAndStatus) {
  ScopedEnv env("QRX_RES_DIR", "/nonexistent/qrx-res-root");
  int st = 0;
  void* h = qrixICU_openResource("qrixres", "qrixres_dat", "", &st);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(st, QRX_ICU_ERR_NO_BUNDLE);
}

TEST(BundleLocation, DamagedBundleGivesBadData) {
  const fs::path root =
      fs::temp_directory_path() / ("qrxicu-bad-" + std::to_string(getpid()));
  fs::create_directories(root / "broken");
  std::ofstream(root / "broken" / "root.res") << "this is not a bundle";
  ScopedEnv env("QRX_RES_DIR", root.c_str());
  int st = 0;
  void* h = qrixICU_openResource("broken", "qrixres_dat", "", &st);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(st, QRX_ICU_ERR_BAD_DATA);
  fs::remove_all(root);
}

// Without QRX_RES_DIR the library finds the bundle beside itself: the build
// puts libqrixicu.so and qrixres/ together in <build>/lib.
TEST(BundleLocation, DefaultsToFolderOfTheLibrary) {
  ScopedEnv env("QRX_RES_DIR", nullptr);
  int st = -1;
  void* h = qrixICU_openResource("qrixres", "qrixres_dat", "", &st);
  ASSERT_NE(h, nullptr) << "status " << st;
  EXPECT_EQ(st, QRX_ICU_OK);
  char buf[100];
  int size = sizeof buf;
  qrixICU_getCharString(h, "0101", buf, &size, &st);
  EXPECT_EQ(st, QRX_ICU_OK);
  EXPECT_GT(size, 0);
  qrixICU_closeResource(h, &st);
  EXPECT_EQ(st, QRX_ICU_OK);
}

TEST(BundleLocation, EmptyOverrideMeansDefault) {
  ScopedEnv env("QRX_RES_DIR", "");
  Handle h("qrixres");
  EXPECT_NE(h.ptr, nullptr);
  EXPECT_EQ(h.status, QRX_ICU_OK);
}

// ---- code-page conversion ----

struct Conversion {
  const char* locale;  // value of LC_ALL; nullptr clears the locale settings
  std::string in;
  int outSize;
  int expectResult;
  std::string expectOut;
};

TEST(CodePage, ConvertsFromTheEnvironmentsCodeSet) {
  const std::string eAcute = "\xC3\xA9", euro = "\xE2\x82\xAC";
  const Conversion cases[] = {
      // Latin-1 bytes become two-byte UTF-8 sequences.
      {"de_DE.ISO-8859-1", "caf\xE9", 16, 5, "caf" + eAcute},
      {"de_DE.iso88591", "caf\xE9", 16, 5, "caf" + eAcute},
      {"de_DE.ISO-8859-15@euro", "\xA4", 16, 3, euro},
      // A named code set is honoured even for input that is valid UTF-8.
      {"de_DE.ISO-8859-1", "caf" + eAcute, 16, 7, "caf\xC3\x83\xC2\xA9"},
      // UTF-8 is checked and copied as it is.
      {"en_US.UTF-8", "caf" + eAcute, 16, 5, "caf" + eAcute},
      {"en_US.utf8", "caf" + eAcute, 16, 5, "caf" + eAcute},
      {"C.UTF-8", "caf" + eAcute, 16, 5, "caf" + eAcute},
      // Invalid UTF-8 under a UTF-8 locale is refused rather than passed on.
      {"en_US.UTF-8", "bad\xC3", 16, -1, ""},
      {"en_US.UTF-8", "caf\xE9", 16, -1, ""},
      // No code set, or ASCII: UTF-8 stays, other bytes are read as Latin-1,
      // so a Latin-1 file name under LANG=C is not lost.
      {nullptr, "plain/path", 64, 10, "plain/path"},
      {"C", "abc", 64, 3, "abc"},
      {"C", "caf" + eAcute + ".qtt", 16, 9, "caf" + eAcute + ".qtt"},
      {"C", "caf\xE9.qtt", 16, 9, "caf" + eAcute + ".qtt"},
      {nullptr, "caf\xE9", 16, 5, "caf" + eAcute},
      {"POSIX", "\xFF", 16, 2, "\xC3\xBF"},
      {"de_DE", "caf\xE9", 16, 5, "caf" + eAcute},
      {"en_US.ANSI_X3.4-1968", "caf\xE9", 16, 5, "caf" + eAcute},
      {"en_US.US-ASCII", "caf" + eAcute, 16, 5, "caf" + eAcute},
      // Cut at a character boundary when the output is too small.
      {"de_DE.ISO-8859-1", "ab\xE9", 4, 2, "ab"},
      {"C", "abc" + eAcute, 5, 3, "abc"},
      {"C", "ab\xE9", 4, 2, "ab"},
      {"C", "abc", 1, 0, ""},
      // A code set nobody knows, and names that are not code set names.
      {"xx_XX.NO-SUCH-CODESET", "abc", 16, -1, ""},
      {"xx_XX./tmp/x", "abc", 16, -1, ""},
      {"en_US.UTF-8,swaplfnl", "abc", 16, -1, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv all("LC_ALL", c.locale);
    ScopedEnv ctype("LC_CTYPE", nullptr);
    ScopedEnv lang("LANG", nullptr);
    std::vector<char> out(static_cast<std::size_t>(c.outSize), 'x');
    const int rc = qrixICU_convertPlatformToUTF8(c.in.c_str(), out.data(),
                                                 c.outSize);
    const char* label = c.locale ? c.locale : "(none)";
    EXPECT_EQ(rc, c.expectResult) << label << " " << c.in;
    EXPECT_EQ(std::string(out.data()), c.expectOut) << label << " " << c.in;
  }
}

// LC_ALL over LC_CTYPE over LANG, as the C library reads them; an empty
// variable counts as unset.
TEST(CodePage, LocaleVariablesInOrder) {
  ScopedEnv lang("LANG", "C");
  char out[16];
  {
    ScopedEnv all("LC_ALL", "");
    ScopedEnv ctype("LC_CTYPE", "en_US.UTF-8");
    EXPECT_EQ(qrixICU_convertPlatformToUTF8("caf\xE9", out, sizeof out), -1);
  }
  {
    ScopedEnv all("LC_ALL", "C");
    ScopedEnv ctype("LC_CTYPE", "en_US.UTF-8");
    EXPECT_EQ(qrixICU_convertPlatformToUTF8("caf\xE9", out, sizeof out), 5);
    EXPECT_STREQ(out, "caf\xC3\xA9");
  }
  {
    ScopedEnv all("LC_ALL", nullptr);
    ScopedEnv ctype("LC_CTYPE", nullptr);
    ScopedEnv utf8("LANG", "en_US.UTF-8");
    EXPECT_EQ(qrixICU_convertPlatformToUTF8("caf\xE9", out, sizeof out), -1);
  }
}

TEST(CodePage, RefusesBadArguments) {
  char out[4] = "zz";
  // A null text is the caller's fault, not an empty text: reported, not
  // passed off as a successful conversion of nothing.
  EXPECT_EQ(qrixICU_convertPlatformToUTF8(nullptr, out, sizeof out), -1);
  EXPECT_STREQ(out, "");
  EXPECT_EQ(qrixICU_convertPlatformToUTF8("a", nullptr, 4), -1);
  EXPECT_EQ(qrixICU_convertPlatformToUTF8("a", out, 0), -1);
}

}  // namespace
