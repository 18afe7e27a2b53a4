// What a console run shows when the command parser refuses a card override
// or a map for want of memory or a bad echo card: the text between blank
// lines, signed with the application's name; other runs show nothing. The
// memory failures are made by this program's own allocation functions,
// which fail a request of one chosen size and pass every other on.
#include <dlfcn.h>

#include <atomic>
#include <string>

#include <gtest/gtest.h>

#include "platform/qrixpi.h"
#include "runtime/commandrun/tests/parser_fixture.h"

namespace {

std::atomic<size_t> gFailSize{0};

template <typename Fn>
Fn Next(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" void* GlobalAllocPtr(unsigned flags, size_t size) {
  static const auto real = Next<void* (*)(unsigned, size_t)>("GlobalAllocPtr");
  return size == gFailSize.load() ? nullptr : real(flags, size);
}

extern "C" void* UGlobalReAllocPtr(void* block, size_t size, unsigned flags) {
  static const auto real = Next<void* (*)(void*, size_t, unsigned)>("UGlobalReAllocPtr");
  return size == gFailSize.load() ? nullptr : real(block, size, flags);
}

namespace {

struct Shown {
  int code;
  std::string console;
};

Shown Parse(const std::string& text, bool console, size_t failSize) {
  commandrun::test::EnsureBundle();
  RUNPARENT parent{};
  parent.bConsole = console ? 1 : 0;
  RunRequest req{};
  req.lpRunParent = &parent;
  testing::internal::CaptureStderr();
  gFailSize = failSize;
  ParseArgs(text.c_str(), &req, 0);
  gFailSize = 0;
  Shown s{req.wError, testing::internal::GetCapturedStderr()};
  FreeRunRequest(&req);
  return s;
}

TEST(ConsoleTexts, RefusedOverridesAndMapsAreShownInConsoleRunsOnly) {
  char app[64] = "";
  commandrun::test::EnsureBundle();
  GetStringFromResource(nullptr, "ApplicationName", app, sizeof app);
  const std::string echoData(5000, 'x');  // copied into a 5120-byte buffer
  struct Case {
    std::string text;
    size_t failSize;
    int code;
    std::string shown;
  } cases[] = {
      {"/d/m -IF1 in.txt", sizeof(CARDINFO), kMapCmdLineMemFail, "Not enough memory to override card names"},
      {"/d/m -IE1 data", sizeof(EchoEntry), kMapCmdLineMemFail, "Not enough memory for echoing."},
      {"/d/m -IE1 " + echoData, 5120, kMapCmdLineMemFail, "Memory alloc failure: 5120 bytes on echo"},
      {"/d/m -IE361 data", 0, kMapBadCmdLineI, "Invalid card number for the echo-size option"},
      {"/d/m", sizeof(MAPSTORUN), kMapCmdLineMemFail, "Not enough memory to run all maps."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    Shown console = Parse(c.text, true, c.failSize);
    EXPECT_EQ(console.code, c.code);
    EXPECT_EQ(console.console, "\n" + c.shown + "\n" + app + "\n");
    Shown quiet = Parse(c.text, false, c.failSize);
    EXPECT_EQ(quiet.code, c.code);
    EXPECT_EQ(quiet.console, "");
  }
}

}  // namespace
