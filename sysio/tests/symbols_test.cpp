// The lookup by name hands out a library's own functions and none of the
// system libraries' file and process calls, however the name was made and
// whichever handle is searched.
#include "sysio/symbols.h"

#include <dlfcn.h>

#include <string>

#include <gtest/gtest.h>

extern "C" int SysioTestLibraryWait(int fd, int deadlineMs);  // sysio_hoststop_testlib

namespace {

TEST(LookUpSymbol, FindsALibrarysOwnFunction) {
  EXPECT_EQ(sysio::LookUpSymbol(RTLD_DEFAULT, "SysioTestLibraryWait"), reinterpret_cast<void*>(&SysioTestLibraryWait));
  EXPECT_EQ(sysio::LookUpSymbol(RTLD_DEFAULT, "NoSuchFunctionAnywhere"), nullptr);
  EXPECT_EQ(sysio::LookUpSymbol(RTLD_DEFAULT, nullptr), nullptr);
}

TEST(LookUpSymbol, NeverHandsOutTheSystemsCalls) {
  void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(libc, nullptr);
  for (const std::string first : {"op", "unl", "ren", "exe", "sys", "fop", "dls"}) {
    for (const std::string rest : {"en", "ink", "ame", "cve", "tem", "en64", "ym"}) {
      const std::string name = first + rest;  // made at run time
      SCOPED_TRACE(name);
      if (dlsym(RTLD_DEFAULT, name.c_str()) == nullptr) continue;  // no such call
      EXPECT_EQ(sysio::LookUpSymbol(RTLD_DEFAULT, name.c_str()), nullptr);
      EXPECT_EQ(sysio::LookUpSymbol(libc, name.c_str()), nullptr);
      EXPECT_EQ(sysio::LookUpSymbol(RTLD_NEXT, name.c_str()), nullptr);
    }
  }
  // The names that matter most, checked to exist, so the loop above saw them.
  for (const char* name : {"open", "unlink", "rename", "execve", "system", "fopen", "dlsym"}) {
    ASSERT_NE(dlsym(RTLD_DEFAULT, name), nullptr) << name;
    EXPECT_EQ(sysio::LookUpSymbol(RTLD_DEFAULT, name), nullptr) << name;
  }
  // Through a library that depends on the C library: its handle reaches
  // the C library's functions too.
  void* mine = dlopen("libsysio_hoststop_testlib.so", RTLD_NOW | RTLD_NOLOAD);
  if (mine != nullptr) {
    EXPECT_EQ(sysio::LookUpSymbol(mine, "unlink"), nullptr);
    EXPECT_NE(sysio::LookUpSymbol(mine, "SysioTestLibraryWait"), nullptr);
    (void)dlclose(mine);  // a reference taken above: nothing to lose
  }
  (void)dlclose(libc);  // as above
}

}  // namespace
