// The library loaded by name with dlopen and its entries bound by name, as
// the runtime's validator exit binds them; shared by the tests that call the
// layer through its exports.
#pragma once

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <string>

#include "exitparam.h"
#include "tests/support/testenv.h"

namespace xmlcard::test {

using Entry = int (*)(EXITPARAM*);

// The library and its entries, bound as the validator exit binds them.
class Layer {
 public:
  Layer() {
    std::string path = qrx::test::LibDir() + "/libqrixxmlparser.so";
    lib_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(lib_, nullptr) << dlerror();
    auto init = reinterpret_cast<int (*)(int)>(sym("InitiateLibrary"));
    if (init) init(0);
  }
  ~Layer() {
    if (!lib_) return;
    EXITPARAM ep;
    ExitParamInit(&ep);
    call("TerminateLibrary", &ep);
    // Not unloaded: leak reports name the library's frames.
  }
  void* sym(const char* name) { return lib_ ? dlsym(lib_, name) : nullptr; }
  int call(const char* name, EXITPARAM* ep) {
    auto f = reinterpret_cast<Entry>(sym(name));
    EXPECT_NE(f, nullptr) << name;
    return f ? f(ep) : -999;
  }

 private:
  void* lib_ = nullptr;
};

inline Layer& layer() {
  static Layer l;
  return l;
}

}  // namespace xmlcard::test
